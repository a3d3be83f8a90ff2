/*
 * Turns the bytes that pass through an upload into a hash a later version can be compared with.
 * Each write feeds one digest of the whole content and one of the current segment. A wrapped file
 * feeds the hasher from its reads and restarts it on a seek to the start, while the comparison
 * with an item runs a hasher of its own. The hashes of failed uploads are kept by key under a
 * lock, so one found in a version afterwards can be recognised.
 */
#include "internal/winsync/hashing.h"

#include <cstdio>
#include <string>

#include "internal/base/text.h"
#include "internal/winsync/names.h"
#include "pkg/nimbo/client.h"

namespace davevizida::winsync {

namespace {

int64_t effectiveChunk(int64_t chunk) {
  return chunk > 0 ? chunk : nimbo::kDefaultChunkSize;
}

}  // namespace

std::string versionETag(std::string_view version) {
  VersionParts parts = splitVersion(version);
  return parts.ok ? std::string(parts.hash) : std::string();
}

bool contentHash::matches(std::string_view etag) const {
  // Two empty texts would compare equal, so an unknown hash or a version without a hash part must
  // be refused first.
  if (md5.empty() || etag.empty()) return false;
  return base::EqualFold(etag, md5) || (!segmented.empty() && base::EqualFold(etag, segmented));
}

contentHasher::contentHasher(int64_t chunk) : chunk(effectiveChunk(chunk)) {}

void contentHasher::write(std::string_view data) {
  whole.Write(data);
  total += static_cast<int64_t>(data.size());
  while (!data.empty()) {
    // With a chunk of 4, writing "abc" then "def" takes "d" alone to fill the first segment, then
    // "ef" starts the second.
    size_t take = static_cast<size_t>(std::min<int64_t>(chunk - inSegment, data.size()));
    segment.Write(data.substr(0, take));
    inSegment += static_cast<int64_t>(take);
    data.remove_prefix(take);
    if (inSegment == chunk) {
      digests += segment.HexSum();
      segment = base::Hasher(base::Hasher::Kind::kMD5);
      inSegment = 0;
    }
  }
}

contentHash contentHasher::sum(int64_t size) {
  contentHash out;
  out.md5 = whole.HexSum();
  // The client stores a file of more than one chunk as segments of a chunk
  // each (the last one shorter) behind a manifest.
  if (size > chunk) {
    std::string joined = digests;
    // Content ending on a boundary has no open segment: 8 bytes in chunks of 4 join two digests,
    // not a third of nothing.
    if (inSegment > 0) joined += segment.HexSum();
    out.segmented = base::MD5Hex(joined);
  }
  return out;
}

base::Result<size_t> hashingFile::Read(char* buf, size_t n) {
  base::Result<size_t> got = f.Read(buf, n);
  if (got && *got > 0) {
    h.write(std::string_view(buf, *got));
    read += static_cast<int64_t>(*got);
  }
  return got;
}

base::Result<int64_t> hashingFile::Seek(int64_t offset, int whence) {
  base::Result<int64_t> at = f.Seek(offset, whence);
  if (!at) return at;
  // Asking the position mid-read lands on the read count and changes nothing; once broken, the
  // sequence recovers only at 0.
  if (*at == 0) {
    h = contentHasher(chunk);
    read = 0;
    bad = false;
  } else if (*at != read) {
    bad = true;
  }
  return at;
}

contentHash hashingFile::sum() {
  if (bad || read != f.Size()) return {};
  return h.sum(read);
}

base::Result<bool> sameAsNimbo(localFile& file, const syncengine::Item& item, int64_t chunk) {
  std::string etag = versionETag(item.Version);
  if (etag.empty() || item.Size != file.Size()) return false;
  contentHasher h(chunk);
  std::string buf(256 * 1024, '\0');
  for (;;) {
    base::Result<size_t> got = file.Read(buf.data(), buf.size());
    if (!got) return base::Fail(got.error());
    if (*got == 0) break;
    h.write(std::string_view(buf.data(), *got));
  }
  if (base::Result<int64_t> back = file.Seek(0, SEEK_SET); !back) return base::Fail(back.error());
  // A read that did not start at the beginning describes part of the file.
  if (h.written() != file.Size()) return false;
  return h.sum(h.written()).matches(etag);
}

// The differing prefixes keep a path from colliding with an equal item ID.
std::string attemptKeyNew(std::string_view rel) {
  return "new:" + foldKey(rel);
}

std::string attemptKeyItem(std::string_view id) {
  return "id:" + std::string(id);
}

contentHash attempts::get(std::string_view key) {
  base::MutexLock lock(mu);
  auto it = m.find(key);
  return it == m.end() ? contentHash{} : it->second;
}

void attempts::set(std::string_view key, contentHash hash) {
  base::MutexLock lock(mu);
  if (hash.empty()) {
    if (auto it = m.find(key); it != m.end()) m.erase(it);
    return;
  }
  m.insert_or_assign(std::string(key), std::move(hash));
}

bool attempts::ours(std::string_view key, std::string_view version) {
  std::string etag = versionETag(version);
  base::MutexLock lock(mu);
  auto it = m.find(key);
  return it != m.end() && it->second.matches(etag);
}

}  // namespace davevizida::winsync
