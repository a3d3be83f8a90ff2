/*
 * Turns storage objects into items and items into the texts and keys that the store keeps. An
 * object becomes an item, gets an ID from a shared random pool, and is written as a JSON record
 * with its generation at the end. That layout lets other functions compare a record or read its
 * generation without parsing it. Paths are checked for storability, then mapped to keys of bounded
 * length, with the full path kept in the value when the key cannot hold it. The writer and the
 * matcher of records must stay in step, byte for byte.
 */
#include "pkg/syncengine/item.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/clean_path.h"
#include "internal/base/text.h"
#include "pkg/syncengine/item_internal.h"

namespace davevizida::syncengine {

// Path and Name stay empty. As the root is its own parent, a walk up the tree has to stop at
// kRootID: following ParentID alone would never end.
Item RootItem() {
  Item root;
  root.ID = std::string(kRootID);
  root.ParentID = std::string(kRootID);
  root.IsFolder = true;
  root.Version = std::string(kFolderVersion);
  return root;
}

// The time is converted first because it is the one field that can fail, so an error leaves no
// half-built object. An empty content type is left out.
base::Result<base::Json> ToJSON(const Item& item) {
  auto modified = base::TimeJson(item.Modified);
  if (!modified) return modified;
  base::Json j = base::Json::object();
  j["id"] = item.ID;
  j["parent_id"] = item.ParentID;
  j["path"] = item.Path;
  j["name"] = item.Name;
  j["is_folder"] = item.IsFolder;
  j["size"] = item.Size;
  j["modified"] = std::move(*modified);
  j["version"] = item.Version;
  base::SetOmitEmpty(j, "content_type", item.ContentType);
  return j;
}

// The fields are read straight into item and the error is collected at the end, so item must not
// be used before the returned error has been checked.
base::Error FromJSON(const base::Json& json, Item& item) {
  base::JsonReader r(json, "item");
  r.Get("id", item.ID)
      .Get("parent_id", item.ParentID)
      .Get("path", item.Path)
      .Get("name", item.Name)
      .Get("is_folder", item.IsFolder)
      .Get("size", item.Size)
      .Get("modified", item.Modified)
      .Get("version", item.Version)
      .Get("content_type", item.ContentType);
  return r.Err();
}

// A deletion carries only its ID and the flag; "deleted" is left out when false and "item" when
// there is none.
base::Result<base::Json> ToJSON(const Change& change) {
  base::Json j = base::Json::object();
  base::SetOmitEmpty(j, "deleted", change.Deleted);
  j["id"] = change.ID;
  if (change.Item) {
    auto item = ToJSON(*change.Item);
    if (!item) return item;
    j["item"] = std::move(*item);
  }
  return j;
}

// Helpers ---------------------------------------------------------------------

namespace {

// Twelve bytes give an ID of 24 hex digits.
constexpr size_t kIDBytes = 12;

// New IDs are cut from random bytes drawn in bulk: a first full listing makes
// one per item, and a call of the random source for each took a tenth of its
// time. Each byte is handed out once, under the lock.
class idPool {
 public:
  // A forked child starts with the parent's pool in its memory and would
  // hand out the very IDs the parent is about to: it drops what is left. The
  // lock is held across the fork, so the pool is never copied half-taken.
  idPool() { pthread_atfork(&beforeFork, &afterForkParent, &afterForkChild); }

  // Never destroyed: a fork late in the exit must still find it.
  static idPool& pool() {
    static idPool* p = new idPool();
    return *p;
  }

  base::Result<std::string> take() EXCLUDES(mu_) {
    // The bytes are copied out under the lock and turned into hex after it is released, which
    // keeps the locked part short.
    std::array<unsigned char, kIDBytes> raw;
    {
      base::MutexLock lock(mu_);
      // next_ never passes the end, so the subtraction cannot wrap. The pool holds 340 * 12 = 4080
      // bytes: after 340 IDs next_ is 4080, nothing is left and a new draw is made. If that draw
      // fails, next_ stays as it is and the next call tries again.
      if (bytes_.size() - next_ < kIDBytes) {
        auto fresh = base::RandomBytes(bytes_.size());
        if (!fresh) return base::Fail(fresh.error());
        std::memcpy(bytes_.data(), fresh->data(), bytes_.size());
        next_ = 0;
      }
      std::memcpy(raw.data(), bytes_.data() + next_, kIDBytes);
      next_ += kIDBytes;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(2 * kIDBytes, '\0');
    for (size_t i = 0; i < kIDBytes; ++i) {
      // High half first: the byte 0xa7 becomes "a7".
      id[2 * i] = kHex[raw[i] >> 4];
      id[2 * i + 1] = kHex[raw[i] & 0xf];
    }
    return id;
  }

 private:
  // The lock taken here is released in one of the two handlers below, a pairing across functions
  // that the thread safety analysis cannot follow.
  static void beforeFork() NO_THREAD_SAFETY_ANALYSIS { pool().mu_.lock(); }
  static void afterForkParent() NO_THREAD_SAFETY_ANALYSIS { pool().mu_.unlock(); }
  static void afterForkChild() NO_THREAD_SAFETY_ANALYSIS {
    idPool& p = pool();
    // Marks the child's copy as used up, so its next ID comes from a new draw. This must happen
    // before the unlock, or another take could still cut from the parent's bytes.
    p.next_ = p.bytes_.size();
    p.mu_.unlock();
  }

  base::Mutex mu_;
  // 340 IDs per draw.
  std::array<unsigned char, 340 * kIDBytes> bytes_ GUARDED_BY(mu_){};
  // Starts at the end, meaning empty, so the first take() draws the bytes.
  size_t next_ GUARDED_BY(mu_) = bytes_.size();
};

}  // namespace

base::Result<std::string> newID() {
  return idPool::pool().take();
}

// "a/b/c" gives "a/b", and a top-level name gives the empty path, which is the root. The result is
// a view into the argument and lives no longer than it does.
std::string_view parentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash);
}

// A path that ends in a slash has an empty last element, so folder names must come without their
// slash.
std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  return path.substr(slash + 1);
}

// ID and ParentID are left empty for the caller to fill in. The fixed version means that a folder
// never looks changed by its version.
Item folderItem(std::string_view path) {
  Item item;
  item.Path = std::string(path);
  item.Name = std::string(lastElement(path));
  item.IsFolder = true;
  item.Version = std::string(kFolderVersion);
  return item;
}

Item objectItem(const nimbo::Object& object) {
  Item item;
  item.Path = object.Name;
  item.Name = std::string(lastElement(object.Name));
  item.Size = object.Size;
  // The file's own time wins when the object carries one; otherwise the storage's time is used. An
  // object seen through a listing without its own time can therefore give another Modified than a
  // HEAD does.
  item.Modified = object.ModTime.IsZero() ? object.LastModified : object.ModTime;
  item.Version = object.Version();
  item.ContentType = object.ContentType;
  return item;
}

// Does the same as the copying overload but takes over the strings. The version and the last
// element are read before Name is moved away, as a moved-from name has no dependable content.
Item objectItem(nimbo::Object&& object) {
  Item item;
  item.Version = object.Version();
  item.Name = std::string(lastElement(object.Name));
  item.Path = std::move(object.Name);
  item.Size = object.Size;
  item.Modified = object.ModTime.IsZero() ? object.LastModified : object.ModTime;
  item.ContentType = std::move(object.ContentType);
  return item;
}

// Drops the map's keys and sorts by path, the order that findListed's binary search needs.
OrderedListing orderedListing(const Listing& listing) {
  OrderedListing out;
  out.reserve(listing.size());
  for (const auto& entry : listing) out.push_back(entry.second);
  std::sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return a.Path < b.Path; });
  return out;
}

// Returns positions in path order and leaves the listing itself alone. If a path occurs more than
// once, the last entry wins: for paths b, a, b the sorted positions are 1, 0, 2, and dropping 0
// leaves 1, 2. Positions are 32 bits wide, which bounds the listing's length.
std::vector<uint32_t> pathOrder(const OrderedListing& listing) {
  std::vector<uint32_t> out(listing.size());
  for (uint32_t i = 0; i < out.size(); ++i) out[i] = i;
  bool ordered = true;
  // The comparison is strict, so a repeated path also ends the short way out and reaches the
  // removal of duplicates below.
  for (size_t i = 1; i < listing.size() && ordered; ++i)
    ordered = listing[i - 1].Path < listing[i].Path;
  if (ordered) return out;
  // The sort must be stable: entries with equal paths stay in listing order, which is what makes
  // "the last one" meaningful.
  std::stable_sort(out.begin(), out.end(),
                   [&](uint32_t a, uint32_t b) { return listing[a].Path < listing[b].Path; });
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && listing[out[i]].Path == listing[out[i + 1]].Path) continue;
    // Writes into the same vector; kept never runs ahead of i, so no position is overwritten
    // before it was read.
    out[kept++] = out[i];
  }
  out.resize(kept);
  return out;
}

// The listing must be sorted by path. The result points into it and is good only until the listing
// changes; null means that the path is not listed.
const Item* findListed(const OrderedListing& listing, std::string_view path) {
  auto it = std::lower_bound(listing.begin(), listing.end(), path,
                             [](const Item& a, std::string_view p) { return a.Path < p; });
  return it != listing.end() && it->Path == path ? &*it : nullptr;
}

// The zero byte ends the parent's ID, so "a" + "bc" and "ab" + "c" give different keys, and a scan
// from the parent's ID and that byte meets its children only, in order of their IDs.
std::string childKey(std::string_view parentID, std::string_view childID) {
  std::string key;
  key.reserve(parentID.size() + 1 + childID.size());
  key.append(parentID);
  key.push_back('\0');
  key.append(childID);
  return key;
}

// ID, ParentID and Path are not compared: the caller must already know that both stand for the
// same place. Times are compared with Equal and not field by field.
bool sameItem(const Item& a, const Item& b) {
  return a.Name == b.Name && a.IsFolder == b.IsFolder && a.Size == b.Size &&
         a.Version == b.Version && a.ContentType == b.ContentType && a.Modified.Equal(b.Modified);
}

// Puts every folder before what lies in it: "b" has no slash and comes before "a/z", which has
// one. Byte order settles ties, so the order is the same on every run.
bool depthLess(std::string_view a, std::string_view b) {
  auto da = std::count(a.begin(), a.end(), '/');
  auto db = std::count(b.begin(), b.end(), '/');
  if (da != db) return da < db;
  return a < b;
}

std::string cleanPath(std::string_view path) {
  return base::CleanSlashPath(path);
}

namespace {

bool longKey(std::string_view key) {
  // Only a shortened key has both this exact length and a zero byte at this place, since storable
  // paths contain no zero byte. It holds as long as kMaxKeyBytes is kLongPathHead + 1 + 64, the
  // length that pathKey builds.
  return key.size() == kMaxKeyBytes && key[kLongPathHead] == '\0';
}

}  // namespace

// A short path is its own key. A longer one becomes its first kLongPathHead bytes, a zero byte and
// the 64 hex digits of its SHA-256, so paths with the same head still get different keys. The
// result views either path or scratch, so both must outlive it, and path must not itself view
// scratch.
std::string_view pathKey(std::string_view path, std::string& scratch) {
  if (path.size() <= kMaxKeyBytes) return path;
  scratch.assign(path.substr(0, kLongPathHead));
  scratch.push_back('\0');
  scratch += base::SHA256Hex(path);
  return scratch;
}

// A shortened key cannot give its path back, so the value carries the whole path after the ID and
// a zero byte. For short paths the value is the ID alone.
std::string pathValue(std::string_view path, std::string_view id) {
  std::string value(id);
  if (path.size() > kMaxKeyBytes) {
    value.push_back('\0');
    value.append(path);
  }
  return value;
}

// Undoes pathKey and pathValue. The results are views into key and value. After false they may
// already have been set and must not be used.
bool pathEntry(std::string_view key, std::string_view value, std::string_view& path,
               std::string_view& id) {
  if (!longKey(key)) {
    path = key;
    id = value;
    return true;
  }
  size_t nul = value.find('\0');
  if (nul == std::string_view::npos) return false;
  id = value.substr(0, nul);
  path = value.substr(nul + 1);
  std::string scratch;
  // The key is computed again from the stored path, so an entry whose key and value do not belong
  // together is refused.
  return path.size() > kMaxKeyBytes && pathKey(path, scratch) == key;
}

// A shortened key holds only the first kLongPathHead bytes as they are, so a longer prefix would
// miss it. With the cut prefix a scan can also meet paths outside the wanted folder, and the
// caller has to compare the full path.
std::string_view pathKeyPrefix(std::string_view prefix) {
  return prefix.substr(0, std::min(prefix.size(), kLongPathHead));
}

// Decides which names may become items. The zero byte is ruled out because keys and values use it
// as a separator. "a//b" fails on its empty middle element, while "a/..b" passes, since only an
// exact ".." is refused.
bool storablePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (!base::ValidUTF8(path)) return false;
  std::string_view rest = path;
  while (true) {
    size_t slash = rest.find('/');
    // Without a slash this takes all that is left. A trailing slash leaves an empty rest, which
    // the next round refuses.
    std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

namespace {

// The types of the extensions people keep in their storage most often; the
// rest are served as plain bytes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 70> kTypes{{
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".c", "text/x-c"},
    {".cpp", "text/x-c++src"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eml", "message/rfc822"},
    {".epub", "application/epub+zip"},
    {".exe", "application/x-msdownload"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".go", "text/x-go"},
    {".gz", "application/gzip"},
    {".h", "text/x-c"},
    {".heic", "image/heic"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar"},
    {".iso", "application/x-iso9660-image"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".key", "application/vnd.apple.keynote"},
    {".log", "text/plain"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".msi", "application/x-msi"},
    {".numbers", "application/vnd.apple.numbers"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".pages", "application/vnd.apple.pages"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".psd", "image/vnd.adobe.photoshop"},
    {".py", "text/x-python"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".zip", "application/zip"},
}};
// The lookup is a binary search and would miss entries in an unsorted table. A count above the
// real number of rows is caught too, because the empty rows at the end would break the order.
static_assert(std::is_sorted(kTypes.begin(), kTypes.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

}  // namespace

// Only the last element counts, so the dot in "v1.2/readme" is no extension. "x.tar.GZ" is looked
// up as ".gz", from the last dot on and in lower case.
std::string contentType(std::string_view name) {
  std::string_view element = lastElement(name);
  size_t dot = element.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = base::ToLower(element.substr(dot));
    auto it =
        std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                         [](const auto& entry, std::string_view e) { return entry.first < e; });
    if (it != kTypes.end() && it->first == ext) return std::string(it->second);
  }
  return "application/octet-stream";
}

// Stored forms ------------------------------------------------------------------

namespace {

void appendString(std::string& out, std::string_view s) {
  base::AppendJsonString(out, s);
}

// Field names and their order must match what recordHolds expects, or unchanged items would look
// changed. id and parentID are separate arguments, so an item can be written under IDs that it
// does not hold itself. If the time cannot be written, out keeps the part already added and must
// be thrown away.
base::Error appendItem(std::string& out, const Item& item, std::string_view id,
                       std::string_view parentID) {
  out.append(R"({"id":)");
  appendString(out, id);
  out.append(R"(,"parent_id":)");
  appendString(out, parentID);
  out.append(R"(,"path":)");
  appendString(out, item.Path);
  out.append(R"(,"name":)");
  appendString(out, item.Name);
  out.append(item.IsFolder ? R"(,"is_folder":true,"size":)" : R"(,"is_folder":false,"size":)");
  out.append(std::to_string(item.Size));
  out.append(R"(,"modified":)");
  if (base::Error err = base::AppendJsonTime(out, item.Modified)) return err;
  out.append(R"(,"version":)");
  appendString(out, item.Version);
  if (!item.ContentType.empty()) {
    out.append(R"(,"content_type":)");
    appendString(out, item.ContentType);
  }
  out.push_back('}');
  return base::Error();
}

}  // namespace

base::Error appendRecordHead(std::string& out, const Item& item) {
  return appendRecordHead(out, item, item.ID, item.ParentID);
}

// Stops right after the "gen" key, so the caller adds the number and the closing brace. One head
// can thus be finished with whatever generation applies.
base::Error appendRecordHead(std::string& out, const Item& item, std::string_view id,
                             std::string_view parentID) {
  out.append(R"({"item":)");
  if (base::Error err = appendItem(out, item, id, parentID)) return err;
  out.append(R"(,"gen":)");
  return base::Error();
}

// The generation is the last field: with generation 7 the text ends in "gen":7}. recordGen depends
// on that place.
base::Result<std::string> encodeRecord(const record& r) {
  std::string out;
  out.reserve(256);
  if (base::Error err = appendRecordHead(out, r.item)) return base::Fail(err);
  out.append(std::to_string(r.gen));
  out.push_back('}');
  return out;
}

namespace {

// Bytes that the JSON writer copies as they are.
constexpr bool plainByte(unsigned char c) {
  // Whatever is not plain goes through the real writer for the comparison, so listing a byte here
  // as not plain costs only time. Passing one that the writer escapes would make equal records
  // look different.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Reads a stored text from its front against the pieces the record writer
// would write.
class recordMatch {
 public:
  // Keeps a view and a reference, so the stored text and scratch must outlive the matcher. A
  // successful step consumes its piece, so steps run in the writer's order, and after a failed one
  // the matcher is of no more use.
  recordMatch(std::string_view stored, std::string& scratch) : rest_(stored), scratch_(scratch) {}

  bool text(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }
  bool string(std::string_view s) {
    bool plain = std::all_of(s.begin(), s.end(),
                             [](char c) { return plainByte(static_cast<unsigned char>(c)); });
    if (!plain) {
      scratch_.clear();
      base::AppendJsonString(scratch_, s);
      return text(scratch_);
    }
    // The length test comes first and keeps both indexes in range. The closing quote is checked at
    // its exact place, so "ab" does not match a stored "abc".
    if (rest_.size() < s.size() + 2 || rest_[0] != '"' || rest_[s.size() + 1] != '"' ||
        rest_.substr(1, s.size()) != s)
      return false;
    rest_.remove_prefix(s.size() + 2);
    return true;
  }
  bool integer(int64_t v) {
    // An int64_t needs 20 characters at most, so the conversion cannot run out of room.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return text(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
  }
  bool time(const base::Time& t) {
    scratch_.clear();
    // A time that cannot be written is in no stored record.
    if (base::AppendJsonTime(scratch_, t)) return false;
    return text(scratch_);
  }
  // The rest is a generation as the writer puts it, and the closing brace.
  bool generation() const {
    if (rest_.size() < 2 || rest_.back() != '}') return false;
    std::string_view n = rest_.substr(0, rest_.size() - 1);
    // from_chars would accept "07", but the writer never puts a leading zero; a lone "0" is fine.
    if (n.size() > 1 && n[0] == '0') return false;
    uint64_t gen = 0;
    auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), gen);
    // Refuses a number that does not fit 64 bits as well as anything left behind the digits.
    return ec == std::errc() && ptr == n.data() + n.size();
  }

 private:
  std::string_view rest_;
  std::string& scratch_;
};

}  // namespace

// Tells whether writing this item would give the stored text again, apart from the generation,
// without parsing or building a record. False can also mean that the text has another layout, so
// it says only that the record should be written anew.
bool recordHolds(std::string_view stored, const Item& item, std::string_view id,
                 std::string_view parentID, std::string& scratch) {
  recordMatch m(stored, scratch);
  if (!(m.text(R"({"item":{"id":)") && m.string(id) && m.text(R"(,"parent_id":)") &&
        m.string(parentID) && m.text(R"(,"path":)") && m.string(item.Path) &&
        m.text(R"(,"name":)") && m.string(item.Name) &&
        m.text(item.IsFolder ? R"(,"is_folder":true,"size":)" : R"(,"is_folder":false,"size":)") &&
        m.integer(item.Size) && m.text(R"(,"modified":)") && m.time(item.Modified) &&
        m.text(R"(,"version":)") && m.string(item.Version)))
    return false;
  // With an empty content type nothing is consumed here. A stored record that has one then fails
  // on the next line, where the item's closing brace is expected.
  if (!item.ContentType.empty() && !(m.text(R"(,"content_type":)") && m.string(item.ContentType)))
    return false;
  return m.text(R"(},"gen":)") && m.generation();
}

// On an error r may be partly filled, so the result must be checked before r is used.
base::Error decodeRecord(std::string_view data, record& r) {
  auto json = base::ParseJson(data);
  if (!json) return json.error();
  base::JsonReader reader(*json, "record");
  reader.Get("item", r.item, [](const base::Json& v, Item& item) { return FromJSON(v, item); })
      .Get("gen", r.gen);
  return reader.Err();
}

// A tomb keeps the generation and time of a deletion; it fails only when the time cannot be
// written.
base::Result<std::string> encodeTomb(const tomb& t) {
  auto at = base::TimeJson(t.at);
  if (!at) return base::Fail(at.error());
  base::Json j = base::Json::object();
  j["gen"] = t.gen;
  j["at"] = std::move(*at);
  return base::Marshal(j);
}

base::Error decodeTomb(std::string_view data, tomb& t) {
  auto json = base::ParseJson(data);
  if (!json) return json.error();
  base::JsonReader reader(*json, "tomb");
  reader.Get("gen", t.gen).Get("at", t.at);
  return reader.Err();
}

// Reads the number from the back, without parsing the item in front of it. For a text ending in
// ,"gen":42} it walks from the brace back over 2 and 4, then requires the key directly before
// them. On false gen keeps its old value, also when the number is too large.
bool recordGen(std::string_view data, uint64_t& gen) {
  if (data.empty() || data.back() != '}') return false;
  size_t end = data.size() - 1;
  size_t start = end;
  while (start > 0 && data[start - 1] >= '0' && data[start - 1] <= '9') --start;
  if (start == end) return false;
  constexpr std::string_view kKey = ",\"gen\":";
  if (start < kKey.size() || data.substr(start - kKey.size(), kKey.size()) != kKey) return false;
  auto [ptr, ec] = std::from_chars(data.data() + start, data.data() + end, gen);
  return ec == std::errc() && ptr == data.data() + end;
}

// The highest byte comes first, so keys sorted by bytes are sorted by number too: 258 ends in the
// bytes 1, 2. Lowest byte first would place 256 before 1.
std::string put64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Data of any other length gives 0, which a caller cannot tell from a stored zero. The bytes are
// read as unsigned, since a negative char would fill the upper bits with ones.
uint64_t u64(std::string_view data) {
  if (data.size() != 8) return 0;
  uint64_t v = 0;
  for (unsigned char c : data) v = (v << 8) | c;
  return v;
}

}  // namespace davevizida::syncengine
