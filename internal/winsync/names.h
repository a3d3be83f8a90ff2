// The rules at the boundary between the synced tree and Windows: relative
// paths and their case-blind keys, Windows paths, the names Windows refuses,
// the local names that are never synced, conflict-copy names and version
// texts. Everything here is pure and may be called from any task.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace davevizida::winsync {

inline const base::Error ErrOutsideRoot = base::New("path is outside the Nimbo folder");
inline const base::Error ErrBadWindowsName = base::New("name cannot be used on Windows");

// Hash tables keyed by text that take a string_view for lookups.
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using textMap = std::unordered_map<std::string, V, textHash, std::equal_to<>>;
using textSet = std::unordered_set<std::string, textHash, std::equal_to<>>;

// A hash table from text to a small value for tables of a whole tree (one
// entry per path or item ID): the keys live in one store of the table's own,
// the slots in one array, so that a table of 100,000 paths costs two
// allocations instead of 200,000 and a lookup touches one slot. Entries are
// never removed (a caller that forgets an entry resets its value). A value
// reference holds until the next insertion.
template <class V>
class keyTable {
 public:
  // hint: about how many keys; keyBytes: about how long they are together.
  explicit keyTable(size_t hint = 0, size_t keyBytes = 0) { reserve(hint, keyBytes); }

  // The value at key, value-initialised when the key is new; and whether it
  // is.
  std::pair<V&, bool> emplace(std::string_view key) {
    if ((count + 1) * 4 > slots.size() * 3) grow(slots.size() * 2);
    const uint32_t h = hashOf(key);
    slot* s = probe(key, h);
    const bool added = s->hash == 0;
    if (added) {
      s->hash = h;
      s->at = static_cast<uint32_t>(keys.size());
      s->len = static_cast<uint32_t>(key.size());
      keys.append(key);
      ++count;
    }
    return {s->value, added};
  }
  V& operator[](std::string_view key) { return emplace(key).first; }
  V* find(std::string_view key) {
    if (count == 0) return nullptr;
    slot* s = probe(key, hashOf(key));
    return s->hash == 0 ? nullptr : &s->value;
  }
  const V* find(std::string_view key) const { return const_cast<keyTable*>(this)->find(key); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  // Room for n keys of keyBytes together, so that neither the slots nor the
  // store of keys is copied to a larger one while the table fills (which
  // for a moment holds both).
  void reserve(size_t n, size_t keyBytes = 0) {
    size_t want = std::bit_ceil(std::max<size_t>(16, n + n / 3 + 1));
    if (want > slots.size()) grow(want);
    keys.reserve(keyBytes);
  }

 private:
  // Small, so that a slot is one quarter of a cache line: the keys of one
  // table stay below 4 GiB (a whole tree's paths are some MiB).
  struct slot {
    uint32_t hash = 0;  // 0: empty
    uint32_t at = 0, len = 0;
    V value{};
  };
  static uint32_t hashOf(std::string_view key) {
    uint64_t h = std::hash<std::string_view>{}(key);
    auto folded = static_cast<uint32_t>(h ^ (h >> 32));
    return folded == 0 ? 1 : folded;
  }
  slot* probe(std::string_view key, uint32_t h) {
    const size_t mask = slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      slot& s = slots[i];
      if (s.hash == 0) return &s;
      if (s.hash == h && std::string_view(keys).substr(s.at, s.len) == key) return &s;
    }
  }
  void grow(size_t n) {
    std::vector<slot> old = std::exchange(slots, std::vector<slot>(n));
    const size_t mask = n - 1;
    for (slot& s : old) {
      if (s.hash == 0) continue;
      size_t i = s.hash & mask;
      while (slots[i].hash != 0) i = (i + 1) & mask;
      slots[i] = std::move(s);
    }
  }

  std::vector<slot> slots;
  std::string keys;
  size_t count = 0;
};

// Relative paths ---------------------------------------------------------------
//
// Inside the provider a path is relative to the sync root, "/"-separated,
// without a leading or trailing separator; "" is the root itself.

// The key under which tables hold a path, so that paths differing only in
// letter case share one: every character mapped to the lower case of its
// upper case. NTFS compares names in upper case, so characters that share an
// upper case ("ς" and "σ", "ſ" and "s") must share a key as well; for every
// other character this is its simple lower-case mapping. Bytes that are not
// valid UTF-8 stay as they are.
std::string foldKey(std::string_view rel);
// foldKey into out, whose old content goes: for loops that fold many paths
// into one buffer.
void foldKeyInto(std::string& out, std::string_view rel);
// foldKey of rel appended to out.
void foldKeyAppend(std::string& out, std::string_view rel);
// Folds paths one after another, reusing the key of the folder the last one
// was in: paths that come parents first, or a folder's entries one after
// another, fold only their names.
class pathKeys {
 public:
  // foldKey of path, valid until the next call.
  const std::string& of(std::string_view path);

 private:
  std::string parent;  // the last path's folder, as given
  std::string key;     // the last path's key
  size_t folderKeyBytes = 0;
  bool any = false;
};
// The path without its last element; "" for a top-level path and the root.
std::string_view parentRel(std::string_view rel);
// The last element once trailing "/" are removed; "." for the root.
std::string_view baseName(std::string_view rel);
// Whether path lies strictly below folder ("a/b" is under "a", "a" is not,
// nor is "ab"). Both are compared as given (callers pass folded keys).
bool under(std::string_view path, std::string_view folder);
// path equals folder or lies below it.
bool atOrUnder(std::string_view path, std::string_view folder);

// path with its first elements, as many as from has, replaced by to: where
// path lies once from has moved to to. Elements are counted rather than
// bytes, because path may hold a case variant of from that differs from it
// in UTF-8 length.
std::string movedPath(std::string_view path, std::string_view from, std::string_view to);
// movedPath into out, whose old content goes; path must not be out.
void movedPathInto(std::string& out, std::string_view path, std::string_view from,
                   std::string_view to);

// Parents before children: fewer "/" first, then byte order.
bool parentsFirstLess(std::string_view a, std::string_view b);
// Sorts stably by parentsFirstLess on the path that pathOf gives for each
// element. The depth of every path is counted once.
template <class T, class PathOf>
void sortParentsFirst(std::vector<T>& list, PathOf pathOf);
void sortParentsFirst(std::vector<std::string>& paths);
// The positions of list's elements in the order sortParentsFirst would put
// them, for a list that is not to move: each position is sorted beside its
// path's depth and a view of it, so that a comparison reads no element.
template <class T, class PathOf>
std::vector<uint32_t> parentsFirstOrder(const std::vector<T>& list, PathOf pathOf);
// parentsFirstOrder for a list that is in order at each depth already but
// not as a whole, as a tree listed folder by folder (each folder's entries
// after it) is: the positions are put by depth first, and only a depth
// whose paths are out of order is sorted.
template <class T, class PathOf>
std::vector<uint32_t> parentsFirstOrderByDepth(const std::vector<T>& list, PathOf pathOf);

// Windows paths ----------------------------------------------------------------

// Whether a relative path read from outside input names a place inside the
// root: it has no "." or ".." element, which would name the folder itself or
// one above it, and no NUL, at which the file system would cut the name.
bool staysInside(std::string_view rel);
// The relative path of an absolute Windows path inside root; the root itself
// is "". Roots are compared character by character under Unicode case
// folding. Outside the root, or not staying inside it once there: "path is
// outside the Nimbo folder: <path>".
base::Result<std::string> relFromWindows(std::string_view root, std::string_view path);
// The absolute Windows path of rel inside root.
std::string windowsPath(std::string_view root, std::string_view rel);

// Names ------------------------------------------------------------------------

// Empty when Windows can hold the name (one path element); otherwise an error
// wrapping ErrBadWindowsName that says why.
base::Error checkWindowsName(std::string_view name);
// checkWindowsName of every element of a relative path: the first refusal.
// A path with a refused element must never reach the file system, where it
// can name another item (a backslash in a name is a separator there, a
// trailing dot is dropped, "*" matches other names).
base::Error checkWindowsPath(std::string_view rel);
// Local items with these names (Office lock files, Explorer's desktop.ini,
// thumbnail caches, LibreOffice locks) are never synced.
bool ignoredLocal(std::string_view name);
// "<stem> (conflicted copy from <device> <yyyy-mm-dd hhmmss>)<ext>" in at's
// own zone, shortened in the stem where needed to fit in 255 bytes. From n =
// 2 on, " <n>" comes before the extension: the name to try when the plain one
// is taken.
std::string conflictName(std::string_view name, std::string_view device, const base::Time& at,
                         int n = 1);
inline constexpr size_t kMaxNameBytes = 255;

// Versions ---------------------------------------------------------------------

struct VersionParts {
  std::string_view hash;
  std::string_view size;
  bool ok = false;
};
// "<hash>-<size>[-...]": the hash and size parts; ok false when there are
// fewer than two parts or the hash part is empty.
VersionParts splitVersion(std::string_view v);
// Whether two version texts describe the same content: equal, or the same
// hash and size.
bool sameContent(std::string_view a, std::string_view b);

// Implementation ---------------------------------------------------------------

size_t pathDepth(std::string_view path);

// Each position beside its path's depth and a view of it, so that a
// comparison reads no element.
struct parentsFirstKey {
  uint32_t depth, at;
  std::string_view path;

  bool operator<(const parentsFirstKey& o) const {
    if (depth != o.depth) return depth < o.depth;
    return path < o.path;
  }
};

template <class T, class PathOf>
std::vector<parentsFirstKey> parentsFirstKeys(const std::vector<T>& list, PathOf pathOf) {
  std::vector<parentsFirstKey> keys;
  keys.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    std::string_view path = pathOf(list[i]);
    keys.push_back({static_cast<uint32_t>(pathDepth(path)), static_cast<uint32_t>(i), path});
  }
  return keys;
}

std::vector<uint32_t> positionsOf(const std::vector<parentsFirstKey>& keys);

template <class T, class PathOf>
std::vector<uint32_t> parentsFirstOrder(const std::vector<T>& list, PathOf pathOf) {
  std::vector<parentsFirstKey> keys = parentsFirstKeys(list, pathOf);
  if (!std::is_sorted(keys.begin(), keys.end())) std::stable_sort(keys.begin(), keys.end());
  return positionsOf(keys);
}

// parentsFirstOrderByDepth once the keys are made.
std::vector<uint32_t> parentsFirstOrderByDepth(std::vector<parentsFirstKey> keys);

template <class T, class PathOf>
std::vector<uint32_t> parentsFirstOrderByDepth(const std::vector<T>& list, PathOf pathOf) {
  return parentsFirstOrderByDepth(parentsFirstKeys(list, pathOf));
}

template <class T, class PathOf>
void sortParentsFirst(std::vector<T>& list, PathOf pathOf) {
  std::vector<uint32_t> order = parentsFirstOrder(list, pathOf);
  // In place, one cycle of the permutation at a time, so that a list of
  // large records is not held twice; a list in order already (a scan's)
  // is the identity and stays as it is.
  constexpr uint32_t kPlaced = UINT32_MAX;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i || order[i] == kPlaced) continue;
    T held = std::move(list[i]);
    size_t to = i;
    while (order[to] != i) {
      size_t from = order[to];
      list[to] = std::move(list[from]);
      order[to] = kPlaced;
      to = from;
    }
    list[to] = std::move(held);
    order[to] = kPlaced;
  }
}

}  // namespace davevizida::winsync
