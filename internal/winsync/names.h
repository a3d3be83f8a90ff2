// The rules at the boundary between the synced tree and Windows: relative
// paths and their case-blind keys, Windows paths, the names Windows refuses,
// the local names that are never synced, conflict-copy names and version
// texts. Everything here is pure and may be called from any task.
#pragma once

#include <algorithm>
#include <cstddef>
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

// Parents before children: fewer "/" first, then byte order.
bool parentsFirstLess(std::string_view a, std::string_view b);
// Sorts stably by parentsFirstLess on the path that pathOf gives for each
// element. The depth of every path is counted once.
template <class T, class PathOf>
void sortParentsFirst(std::vector<T>& list, PathOf pathOf);
void sortParentsFirst(std::vector<std::string>& paths);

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

template <class T, class PathOf>
void sortParentsFirst(std::vector<T>& list, PathOf pathOf) {
  struct Key {
    size_t depth;
    size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) keys.push_back({pathDepth(pathOf(list[i])), i});
  std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    return std::string_view(pathOf(list[a.at])) < std::string_view(pathOf(list[b.at]));
  });
  std::vector<T> sorted;
  sorted.reserve(list.size());
  for (const Key& k : keys) sorted.push_back(std::move(list[k.at]));
  list = std::move(sorted);
}

}  // namespace davevizida::winsync
