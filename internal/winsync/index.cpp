#include "internal/winsync/index.h"

#include "internal/winsync/names.h"

namespace davevizida::winsync {

void index::setLocked(std::string_view path, std::string_view id, std::string_view version) {
  foldKeyInto(scratch, path);
  setKeyLocked(scratch, path, id, version);
}

void index::setKeyLocked(std::string_view folded, std::string_view path, std::string_view id,
                         std::string_view version) {
  auto it = byPath.find(folded);
  if (it != byPath.end()) {
    if (auto b = byID.find(it->second.id.ID); b != byID.end() && b->second == it) byID.erase(b);
  }
  if (auto b = byID.find(id); b != byID.end() && b->second != it) {
    // The item has moved: its old path goes.
    Table::iterator old = b->second;
    byID.erase(b);
    byPath.erase(old);
  }
  if (it == byPath.end()) it = byPath.try_emplace(std::string(folded)).first;
  Entry& e = it->second;
  e.rel.assign(path);
  e.id.ID.assign(id);
  e.id.Version.assign(version);
  byID.insert_or_assign(std::string_view(e.id.ID), it);
}

index::Table::iterator index::eraseLocked(Table::iterator it) {
  if (auto b = byID.find(it->second.id.ID); b != byID.end() && b->second == it) byID.erase(b);
  return byPath.erase(it);
}

std::pair<index::Table::iterator, index::Table::iterator> index::belowLocked(
    const std::string& key) {
  // Keys below key begin with key + "/", and "0" is the byte after "/".
  return {byPath.lower_bound(key + "/"), byPath.lower_bound(key + "0")};
}

void index::refresh(std::string_view under, const std::vector<LocalEntry>& entries) {
  base::MutexLock lock(mu);
  // Every entry this scan returned is stamped with its number; what is in
  // scope and not stamped was not returned.
  const uint64_t scan = ++scans;
  // A scan lists a folder's entries one after the other, in the order of
  // their keys in the table as often as not: the entry after the last one
  // found is tried before a search from the top. It is taken when it was
  // recorded at this very path, and then the path need not be folded: a key
  // is always the folded path recorded in its entry.
  Table::iterator prev = byPath.end();
  // Entries stamped, and whether any was recorded anew (which may drop
  // another, stamped or not).
  size_t stamped = 0;
  bool recorded = false;
  // A scan comes parents first: most keys reuse their folder's.
  pathKeys keys;
  for (const LocalEntry& e : entries) {
    Table::iterator it = byPath.end();
    if (prev != byPath.end()) {
      if (auto next = std::next(prev); next != byPath.end() && next->second.rel == e.Path)
        it = next;
    }
    const std::string* key = nullptr;
    if (it == byPath.end()) {
      key = &keys.of(e.Path);
      it = byPath.find(*key);
    }
    if (e.Placeholder && e.Identity) {
      const Identity& id = *e.Identity;
      // The usual case of a rescan: recorded just so already.
      if (it == byPath.end() || it->second.rel != e.Path || !(it->second.id == id)) {
        if (!key) key = &keys.of(e.Path);
        setKeyLocked(*key, e.Path, id.ID, id.Version);
        it = byPath.find(*key);
        recorded = true;
      }
    }
    // Only setKeyLocked erases entries, and after it prev is found afresh.
    if (it == byPath.end()) continue;
    prev = it;
    if (it->second.seen != scan) ++stamped;
    it->second.seen = scan;
  }
  auto drop = [&](Table::iterator first, Table::iterator last) REQUIRES(mu) {
    while (first != last)
      first = first->second.seen == scan ? std::next(first) : eraseLocked(first);
  };
  if (under.empty()) {
    // A rescan that found every entry as recorded has nothing to drop.
    if (!recorded && stamped == byPath.size()) return;
    drop(byPath.begin(), byPath.end());
    return;
  }
  foldKeyInto(scratch, under);
  if (auto it = byPath.find(scratch); it != byPath.end()) drop(it, std::next(it));
  auto [first, last] = belowLocked(scratch);
  drop(first, last);
}

void index::set(std::string_view path, std::string_view id, std::string_view version) {
  base::MutexLock lock(mu);
  setLocked(path, id, version);
}

void index::remove(std::string_view path) {
  base::MutexLock lock(mu);
  std::string key = foldKey(path);
  if (auto it = byPath.find(key); it != byPath.end()) eraseLocked(it);
  auto [first, last] = belowLocked(key);
  while (first != last) first = eraseLocked(first);
}

void index::move(std::string_view from, std::string_view to) {
  base::MutexLock lock(mu);
  std::string key = foldKey(from);
  std::vector<Entry> moved;
  // Each entry leaves the tables before it is taken: byID holds a view of
  // its ID.
  auto take = [&](Table::iterator it) REQUIRES(mu) {
    auto b = byID.find(it->second.id.ID);
    if (b != byID.end() && b->second == it) byID.erase(b);
    moved.push_back(std::move(it->second));
    return byPath.erase(it);
  };
  if (auto it = byPath.find(key); it != byPath.end()) take(it);
  auto [first, last] = belowLocked(key);
  while (first != last) first = take(first);
  // The moved item lands at to; what lies below keeps the letter case of its
  // own stored path.
  for (const Entry& e : moved) setLocked(movedPath(e.rel, from, to), e.id.ID, e.id.Version);
}

std::optional<Identity> index::at(std::string_view path) {
  base::MutexLock lock(mu);
  foldKeyInto(scratch, path);
  auto it = byPath.find(scratch);
  if (it == byPath.end()) return std::nullopt;
  return it->second.id;
}

std::optional<std::string> index::pathOf(std::string_view id) {
  base::MutexLock lock(mu);
  auto b = byID.find(id);
  if (b == byID.end()) return std::nullopt;
  return b->second->second.rel;
}

size_t index::countUnder(std::string_view path) {
  base::MutexLock lock(mu);
  std::string key = foldKey(path);
  auto [first, last] = belowLocked(key);
  return byPath.count(key) + static_cast<size_t>(std::distance(first, last));
}

size_t index::len() {
  base::MutexLock lock(mu);
  return byPath.size();
}

std::vector<index::Entry> index::entries() {
  base::MutexLock lock(mu);
  std::vector<Entry> out;
  out.reserve(byPath.size());
  for (const auto& [key, e] : byPath) out.push_back(e);
  return out;
}

}  // namespace davevizida::winsync
