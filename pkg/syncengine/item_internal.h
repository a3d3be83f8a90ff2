// The package-private face of item.cpp: the pieces of items, paths and
// stored records that the store, the engine and the package's tests share.
#pragma once

#ifndef DZ_PACKAGE_SYNCENGINE
#error "pkg/syncengine/item_internal.h is private to the syncengine package"
#endif

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "pkg/nimbo/object.h"
#include "pkg/syncengine/item.h"

namespace davevizida::syncengine {

// Items by path: a listing, or the paths seen in one. Looked up by views of
// keys read from the database, without copying them.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Listing = std::unordered_map<std::string, Item, PathHash, std::equal_to<>>;

// A full listing as the store applies it: the items in byte order of their
// paths, which is the order of the "paths" index, so that the store walks
// the two in step. The store copes with any order, and of two entries for
// one path takes the later, but a listing already in order costs it no sort.
using OrderedListing = std::vector<Item>;
// The items of a listing by path, in byte order.
OrderedListing orderedListing(const Listing& listing);
// The positions of a listing's entries in byte order of their paths, the
// later of two entries for one path only. A listing in that order already is
// taken as it is.
std::vector<uint32_t> pathOrder(const OrderedListing& listing);
// The entry at a path of a listing in byte order, null when there is none.
const Item* findListed(const OrderedListing& listing, std::string_view path);

// The longest path the store keeps: the longest object name the object store
// takes.
inline constexpr size_t kMaxPathBytes = 1024;

// The "paths" index. Its keys hold at most kMaxKeyBytes bytes, the
// database's limit; a path that fits is its own key (as every path was before
// longer ones were kept). A longer path is kept under its first
// kLongPathHead bytes, one NUL byte (which no path holds) and the SHA-256 of
// the whole path in hexadecimal, kMaxKeyBytes in all, with the ID, a NUL and
// the whole path as the value.
inline constexpr size_t kMaxKeyBytes = 511;
inline constexpr size_t kLongPathHead = kMaxKeyBytes - 1 - 64;
// The key of a path: the path itself, or its long form built in scratch.
std::string_view pathKey(std::string_view path, std::string& scratch);
// The value of a path's entry: the ID, or for a long path the ID, a NUL and
// the path.
std::string pathValue(std::string_view path, std::string_view id);
// The path and ID of an entry; false for a long entry that is not whole.
bool pathEntry(std::string_view key, std::string_view value, std::string_view& path,
               std::string_view& id);
// The key prefix that every path beginning with prefix has: the prefix, cut
// to kLongPathHead bytes when it is longer (a scan then checks the paths).
std::string_view pathKeyPrefix(std::string_view prefix);

// 12 random bytes as 24 lower-case hexadecimal digits.
base::Result<std::string> newID();
// The folder item of a path, without ID and parent.
Item folderItem(std::string_view path);
// The file item of an object, without ID and parent: the object's own
// modification time when it has one, else the store's time of last change.
Item objectItem(const nimbo::Object& object);
// The same, taking the object's texts over.
Item objectItem(nimbo::Object&& object);
// The path without its last element; empty for a top-level path.
std::string_view parentPath(std::string_view path);
// The last element of a path.
std::string_view lastElement(std::string_view path);
// Parent ID, one 0x00 byte, child ID: the key of the "children" index.
std::string childKey(std::string_view parentID, std::string_view childID);
// Same name, kind, size, version, content type and instant of modification.
bool sameItem(const Item& a, const Item& b);
// Fewer "/" first, then byte order.
bool depthLess(std::string_view a, std::string_view b);
// A caller's path in store form: "\" as "/", cleaned lexically as if rooted,
// no leading or trailing "/"; the root is the empty path.
std::string cleanPath(std::string_view path);
// The MIME type of a file name's extension, "application/octet-stream" when
// it has none that we know.
std::string contentType(std::string_view name);

// Whether a path can be stored as an item's path: not empty, every element
// non-empty and neither "." nor "..", valid UTF-8, no NUL, and short enough
// for the index. Names that fail this cannot become local files without
// aliasing another path, so they never enter the store.
bool storablePath(std::string_view path);

// The stored forms ------------------------------------------------------------

struct record {
  Item item;
  uint64_t gen = 0;
};
struct tomb {
  uint64_t gen = 0;
  base::Time at;
};

// {"item":{...},"gen":N} and {"gen":N,"at":"..."}, as Go's encoder writes
// them; a time it refuses fails the record.
base::Result<std::string> encodeRecord(const record& r);
// The record's text up to and including `"gen":`, appended to out: a stored
// record that begins with it holds exactly this item.
base::Error appendRecordHead(std::string& out, const Item& item);
// The same for the item under another ID and parent.
base::Error appendRecordHead(std::string& out, const Item& item, std::string_view id,
                             std::string_view parentID);
// Whether the stored text is exactly encodeRecord's text of the item under
// the ID and parent, at any generation, found without writing that text
// (scratch serves texts that need escaping); false for an item that cannot
// be encoded.
bool recordHolds(std::string_view stored, const Item& item, std::string_view id,
                 std::string_view parentID, std::string& scratch);
base::Error decodeRecord(std::string_view data, record& r);
base::Result<std::string> encodeTomb(const tomb& t);
base::Error decodeTomb(std::string_view data, tomb& t);
// The generation of a record written by encodeRecord, read from its tail
// without decoding the rest; false when the text does not end that way.
bool recordGen(std::string_view data, uint64_t& gen);

// 8 bytes, most significant first.
std::string put64(uint64_t v);
// A value of exactly 8 bytes; anything else reads as 0.
uint64_t u64(std::string_view data);

}  // namespace davevizida::syncengine
