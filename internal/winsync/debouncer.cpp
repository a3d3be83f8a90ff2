/*
 * Holds changed paths in a locked map until their time comes, and decodes raw directory-change
 * reads into such paths. touch and retry file a path under its folded key, next tells how long to
 * wait, and due takes the ripe entries out. A path whose processing then fails is gone from the
 * map until retry puts it back, with the attempt count the caller kept. parseNotifications shares
 * no state with the map.
 */
#include "internal/winsync/debouncer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "internal/base/text.h"

namespace davevizida::winsync {

namespace {
// Bounds the loop for huge attempt counts; 2 s doubled 16 times is already 131072 s.
constexpr int kMaxDoublings = 16;
}  // namespace

void debouncer::touch(std::string_view rel, const base::Time& now) {
  base::MutexLock lock(mu);
  std::string key = foldKey(rel);
  auto it = pending.find(key);
  if (it == pending.end()) {
    pending.emplace(std::move(key), debounced{std::string(rel), now.Add(quiet), 0});
    return;
  }
  it->second.rel.assign(rel);
  // Replaces a later back-off too: with 2 s of quiet, a path due in 256 s and touched after 10 s
  // is due at 12 s.
  it->second.due = now.Add(quiet);
}

base::Duration debouncer::backoff(int attempts) const {
  base::Duration wait = quiet;
  for (int i = 0; i < std::min(attempts, kMaxDoublings); ++i) {
    if (wait > base::Duration::max() / 2) return maxWait;  // would overflow
    wait *= 2;
  }
  // A quiet time of zero stays zero however often it is doubled; maxWait keeps such a path from
  // being retried at once.
  if (wait <= base::Duration::zero() || wait > maxWait) return maxWait;
  return wait;
}

void debouncer::retry(std::string_view rel, int attempts, const base::Time& now) {
  base::Time due = now.Add(backoff(attempts));
  base::MutexLock lock(mu);
  std::string key = foldKey(rel);
  auto it = pending.find(key);
  // The earlier entry stays whole, so the new attempt count is dropped with the later time.
  if (it != pending.end() && it->second.due.Before(due)) return;
  pending.insert_or_assign(std::move(key), debounced{std::string(rel), due, attempts});
}

void debouncer::expedite(const base::Time& now) {
  base::MutexLock lock(mu);
  for (auto& [key, d] : pending) d.due = now;
}

std::vector<debounced> debouncer::due(const base::Time& now) {
  std::vector<debounced> out;
  {
    base::MutexLock lock(mu);
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.due.After(now)) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->second));
      it = pending.erase(it);
    }
  }
  sortParentsFirst(out, [](const debounced& d) -> const std::string& { return d.rel; });
  return out;
}

base::Time debouncer::next() {
  base::MutexLock lock(mu);
  base::Time first;
  bool any = false;
  for (const auto& [key, d] : pending) {
    // The flag is needed because the zero time would come before any real due time and win.
    if (!any || d.due.Before(first)) first = d.due;
    any = true;
  }
  return first;
}

std::vector<std::string> debouncer::rels() {
  base::MutexLock lock(mu);
  std::vector<std::string> out;
  out.reserve(pending.size());
  for (const auto& [key, d] : pending) out.push_back(d.rel);
  return out;
}

size_t debouncer::len() {
  base::MutexLock lock(mu);
  return pending.size();
}

namespace {

uint32_t le32(std::string_view b, uint64_t at) {
  unsigned char raw[4];
  std::memcpy(raw, b.data() + at, 4);
  // Assembled byte by byte, so neither alignment nor the host's byte order matters; the caller has
  // checked the range.
  return uint32_t{raw[0]} | uint32_t{raw[1]} << 8 | uint32_t{raw[2]} << 16 | uint32_t{raw[3]} << 24;
}

uint16_t le16(std::string_view b, uint64_t at) {
  unsigned char raw[2];
  std::memcpy(raw, b.data() + at, 2);
  return static_cast<uint16_t>(raw[0] | raw[1] << 8);
}

}  // namespace

std::vector<std::string> parseNotifications(std::string_view bytes) {
  constexpr uint64_t kHeader = 12;
  const uint64_t size = bytes.size();
  std::vector<std::string> out;
  uint64_t offset = 0;
  // Offsets and lengths come from the buffer: every check is done in 64 bits
  // against what is left, before anything is read.
  while (offset <= size && size - offset >= kHeader) {
    uint32_t next = le32(bytes, offset);
    uint32_t length = le32(bytes, offset + 8);
    if (length % 2 != 0 || length > size - offset - kHeader) break;
    std::string path;
    path.reserve(length / 2);
    const uint64_t name = offset + kHeader;
    for (uint64_t i = 0; i < length / 2; ++i) {
      char32_t u = le16(bytes, name + 2 * i);
      if (u >= 0xD800 && u < 0xDC00 && i + 1 < length / 2) {
        char32_t low = le16(bytes, name + 2 * (i + 1));
        if (low >= 0xDC00 && low < 0xE000) {
          // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is 0x1F600.
          base::AppendRune(path, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;  // an unpaired surrogate
      if (u == '\\') u = '/';
      base::AppendRune(path, u);
    }
    // A name the watched folder cannot hold is no change inside it.
    if (staysInside(path)) out.push_back(std::move(path));
    // Zero marks the last record; going on would read the same one forever.
    if (next == 0) break;
    offset += next;
  }
  return out;
}

}  // namespace davevizida::winsync
