#include "internal/winsync/index.h"

#include "internal/winsync/names.h"

namespace davevizida::winsync {

void index::setLocked(std::string_view path, std::string_view id, std::string_view version) {
  setKeyLocked(foldKey(path), path, id, version);
}

void index::setKeyLocked(std::string key, std::string_view path, std::string_view id,
                         std::string_view version) {
  if (auto it = byPath.find(key); it != byPath.end()) {
    if (auto b = byID.find(it->second.id.ID); b != byID.end() && b->second == key) byID.erase(b);
  }
  if (auto b = byID.find(id); b != byID.end() && b->second != key) {
    // The item has moved: its old path goes.
    byPath.erase(b->second);
  }
  Entry& e = byPath[key];
  e.rel.assign(path);
  e.id.ID.assign(id);
  e.id.Version.assign(version);
  byID[std::string(id)] = std::move(key);
}

index::Table::iterator index::eraseLocked(Table::iterator it) {
  if (auto b = byID.find(it->second.id.ID); b != byID.end() && b->second == it->first)
    byID.erase(b);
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
  for (const LocalEntry& e : entries) {
    std::string key = foldKey(e.Path);
    auto it = byPath.find(key);
    if (e.Placeholder && e.Identity) {
      const Identity& id = *e.Identity;
      // The usual case of a rescan: recorded just so already.
      if (it == byPath.end() || it->second.rel != e.Path || !(it->second.id == id)) {
        setKeyLocked(key, e.Path, id.ID, id.Version);
        it = byPath.find(key);
      }
    }
    if (it != byPath.end()) it->second.seen = scan;
  }
  auto drop = [&](Table::iterator first, Table::iterator last) REQUIRES(mu) {
    while (first != last)
      first = first->second.seen == scan ? std::next(first) : eraseLocked(first);
  };
  if (under.empty()) {
    drop(byPath.begin(), byPath.end());
    return;
  }
  std::string key = foldKey(under);
  if (auto it = byPath.find(key); it != byPath.end()) drop(it, std::next(it));
  auto [first, last] = belowLocked(key);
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
  if (auto it = byPath.find(key); it != byPath.end()) {
    moved.push_back(std::move(it->second));
    eraseLocked(it);
  }
  auto [first, last] = belowLocked(key);
  while (first != last) {
    moved.push_back(std::move(first->second));
    first = eraseLocked(first);
  }
  // The moved item lands at to; what lies below keeps the letter case of its
  // own stored path.
  for (const Entry& e : moved) setLocked(movedPath(e.rel, from, to), e.id.ID, e.id.Version);
}

std::optional<Identity> index::at(std::string_view path) {
  base::MutexLock lock(mu);
  auto it = byPath.find(foldKey(path));
  if (it == byPath.end()) return std::nullopt;
  return it->second.id;
}

std::optional<std::string> index::pathOf(std::string_view id) {
  base::MutexLock lock(mu);
  auto b = byID.find(id);
  if (b == byID.end()) return std::nullopt;
  auto it = byPath.find(b->second);
  if (it == byPath.end()) return std::nullopt;
  return it->second.rel;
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
