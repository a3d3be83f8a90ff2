// The simulation's core: volumes and path resolution, placeholder records,
// sync-root registrations, the test hooks, and SimPlatform / SimProgram.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/cloud_sim_internal.h"
#include "internal/platform/root.h"

namespace davevizida::platform {

namespace {

// Placeholder records on disk are found under this name alone; with another one, existing
// placeholders would read as plain files.
constexpr const char* kRecordAttribute = "user.davevizida.placeholder";
// Identities above this size go to a file of their own first: ext4 keeps
// about 4 KiB of extended attributes per inode.
constexpr size_t kInlineIdentityLimit = 1024;

// Backslash and slash are not listed because SplitComponents has already cut the path at them. The
// cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and count as
// control characters.
bool InvalidNameChar(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' ||
         c == '|' || c == '?' || c == '*';
}

// Cuts at both kinds of slash, drops empty parts and resolves dots by text alone, without looking
// at the disk. A ".." at the top is ignored, so "a\..\..\b" gives just "b" and no path climbs out
// of its volume's folder this way.
std::vector<std::string> SplitComponents(std::string_view rest) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : rest) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  std::vector<std::string> out;
  for (auto& p : parts) {
    if (p == ".") continue;
    if (p == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// FILETIME counts units of 100 ns, so the digits below that are lost: 1234 ns come back from
// NsFromFiletime as 1200.
int64_t FiletimeFromNs(int64_t ns) {
  return ns / 100 + kFiletimeUnixEpoch;
}
int64_t NsFromFiletime(int64_t filetime) {
  return (filetime - kFiletimeUnixEpoch) * 100;
}

// Names are compared without regard to case; the exact comparison comes first and spares the two
// converted copies.
bool SameName(std::string_view a, std::string_view b) {
  return a == b || base::ToUpper(a) == base::ToUpper(b);
}

// Matches the whole name, without regard to case, where ? stands for one character and * for any
// run, also an empty one.
bool MatchPattern(std::string_view pattern, std::string_view name) {
  std::string p = base::ToUpper(pattern), n = base::ToUpper(name);
  // Iterative glob with one backtrack point.
  size_t pi = 0, ni = 0, star = std::string::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string::npos) {
      // Lets the last star swallow one more character and tries again from there. With "*.txt" and
      // "a.b.txt" the first dot matches, "b" fails against "t", and the star grows until it covers
      // "a.b".
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

SimCore::SimCore(SimOptions options) : opt(std::move(options)) {
  // A clock from the options is borrowed, so it has to outlive the core.
  clock = opt.clock != nullptr ? opt.clock : &base::SystemClock();
  if (opt.stateDir.empty()) opt.stateDir = Root() + "/cloudfiles";
}

// Fails what is still waiting, then joins the callback threads. ~SimPlatform calls it first and
// ~SimCore calls it again, when the list of threads has already been emptied.
void SimCore::endCallbacks() {
  SimLock lock(mu);
  connections.clear();
  sendingAhead.clear();
  for (auto& [id, req] : requests) {
    // Both flags are set, so a waiter sees an end to its wait and knows that no provider answered.
    req->answered = true;
    req->failed = true;
    if (req->wake) req->wake();
  }
  cv.notify_all();
  // The list is moved out and the lock released before the joins: a callback thread that needs the
  // lock to finish would otherwise never end.
  std::vector<CallbackThread> threads = std::move(callbackThreads);
  lock.unlock();
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

SimCore::~SimCore() {
  endCallbacks();
  SimLock lock(mu);
  for (auto& [h, rec] : handles)
    if (rec.fd >= 0) ::close(rec.fd);
}

// The volume with the longest folder wins, so one mounted inside another takes the paths below it.
// The check for a slash after the prefix keeps "/data/cc" out of a volume at "/data/c".
const SimCore::Volume* SimCore::volumeOf(const std::string& linuxPath) const {
  const Volume* best = nullptr;
  for (const Volume& v : volumes) {
    if (linuxPath == v.folder || (linuxPath.size() > v.folder.size() &&
                                  linuxPath.compare(0, v.folder.size(), v.folder) == 0 &&
                                  linuxPath[v.folder.size()] == '/')) {
      if (best == nullptr || v.folder.size() > best->folder.size()) best = &v;
    }
  }
  return best;
}

// Puts the drive in place of the volume's folder: with C: at "/data/c", "/data/c/Root/a.txt"
// becomes "C:\Root\a.txt", and the folder itself "C:\". A path outside the volumes gives an empty
// string.
std::string SimCore::windowsPathOf(const std::string& linuxPath) const {
  const Volume* v = volumeOf(linuxPath);
  if (v == nullptr) return "";
  std::string rest = linuxPath.substr(v->folder.size());
  std::replace(rest.begin(), rest.end(), '/', '\\');
  if (rest.empty()) rest = "\\";
  return v->drive + rest;
}

// Picks the innermost registered root, by the same prefix rule as volumeOf. The pointer leads into
// roots and is good only while that list stays unchanged.
const SyncRoot* SimCore::rootOf(const std::string& linuxPath) const {
  const SyncRoot* best = nullptr;
  for (const SyncRoot& r : roots) {
    if (linuxPath == r.linuxPath || (linuxPath.size() > r.linuxPath.size() &&
                                     linuxPath.compare(0, r.linuxPath.size(), r.linuxPath) == 0 &&
                                     linuxPath[r.linuxPath.size()] == '/')) {
      if (best == nullptr || r.linuxPath.size() > best->linuxPath.size()) best = &r;
    }
  }
  return best;
}

// Only the innermost root counts: if it has no connection the result is null, even when a root
// around it is connected.
Connection* SimCore::connectionOf(const std::string& linuxPath) {
  const SyncRoot* root = rootOf(linuxPath);
  if (root == nullptr) return nullptr;
  for (auto& [key, conn] : connections)
    if (conn.linuxRoot == root->linuxPath) return &conn;
  return nullptr;
}

// Turns a Windows path into a Linux one, part by part, taking the spelling found on disk. A
// missing last part is no error: exists is false and linuxPath is where the entry would be
// created. A missing part before it gives kPathNotFound. The volume pointer in the result leads
// into volumes, so it lasts only until a volume is added.
base::Result<SimCore::Resolved> SimCore::resolve(std::string_view windowsPath) {
  // Only full paths pass: "C:" and "C:\x" do, while "C:x", which Windows takes as relative to the
  // drive's current folder, is refused.
  if (windowsPath.size() < 2 || windowsPath[1] != ':' ||
      (windowsPath.size() > 2 && windowsPath[2] != '\\' && windowsPath[2] != '/'))
    return base::Fail(Win32(win32::kInvalidName));
  std::string_view drive = windowsPath.substr(0, 2);
  const Volume* volume = nullptr;
  for (const Volume& v : volumes)
    if (SameName(v.drive, drive)) volume = &v;
  if (volume == nullptr) return base::Fail(Win32(win32::kPathNotFound));
  std::vector<std::string> parts = SplitComponents(windowsPath.substr(2));
  Resolved out;
  out.volume = volume;
  std::string cur = volume->folder;
  if (parts.empty()) {
    out.linuxPath = cur;
    out.parentLinux = cur;
    out.exists = true;
    out.isRoot = true;
    return out;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    bool last = i + 1 == parts.size();
    for (char c : name)
      if (InvalidNameChar(c)) return base::Fail(Win32(win32::kInvalidName));
    std::string found;
    struct stat st;
    // The exact spelling is tried first. It spares the scan of the folder and decides between
    // names such as "A" and "a", which Linux can hold side by side.
    if (::lstat((cur + "/" + name).c_str(), &st) == 0) {
      found = name;
    } else if (DIR* d = ::opendir(cur.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        if (SameName(n, name)) {
          found = n;
          break;
        }
      }
      ::closedir(d);
    }
    if (found.empty()) {
      if (!last) return base::Fail(Win32(win32::kPathNotFound));
      out.parentLinux = cur;
      out.name = name;
      out.linuxPath = cur + "/" + name;
      out.exists = false;
      return out;
    }
    std::string next = cur + "/" + found;
    if (!last) {
      struct stat ds;
      // Uses stat and not lstat, so a symbolic link to a folder may stand in the middle of a path.
      if (::stat(next.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode))
        return base::Fail(Win32(win32::kPathNotFound));
    }
    if (last) {
      out.parentLinux = cur;
      out.name = found;
      out.linuxPath = next;
      out.exists = true;
      return out;
    }
    cur = next;
  }
  return out;
}

HandleRec* SimCore::handle(Handle h) {
  auto it = handles.find(h);
  return it == handles.end() ? nullptr : &it->second;
}

// Asks the kernel where the open file is now, so the answer follows a rename made after the open.
// An empty string means that the link could not be read.
std::string SimCore::linuxPathOf(const HandleRec& rec) const {
  char buf[4096];
  std::string link = fmt::format("/proc/self/fd/{}", rec.fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n < 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // Linux adds this to the link once the file is unlinked; it is cut off to get the last path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

// A planned failure works once: it is removed as it is handed out. Zero means that none was
// planned.
uint32_t SimCore::takeFailure(std::string_view function) {
  auto it = failNext.find(std::string(function));
  if (it == failNext.end()) return 0;
  uint32_t code = it->second;
  failNext.erase(it);
  return code;
}

// Placeholder records ---------------------------------------------------------

namespace {

// Packs the record into JSON with short keys, to save room in the attribute. On failure it sets
// err and returns an empty string, so the caller has to look at err before it uses the text.
std::string EncodeRecord(const PlaceholderRecord& rec, const std::string& spillDir,
                         base::Error* err) {
  base::Json j = base::Json::object();
  j["r"] = rec.syncRoot;
  j["s"] = rec.inSync;
  j["d"] = rec.populationDisabled;
  j["p"] = rec.pin;
  j["m"] = rec.snapMtime;
  j["z"] = rec.snapSize;
  base::Json ranges = base::Json::array();
  for (auto [s, e] : rec.ranges) ranges.push_back({s, e});
  j["g"] = std::move(ranges);
  if (rec.identity.size() > kInlineIdentityLimit) {
    // The file is named by the hash of its content, so equal identities share one file, and one
    // that exists needs no second write.
    std::string name = base::SHA256Hex(rec.identity);
    std::string path = spillDir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (base::Error e = config::MkdirAll(spillDir)) {
        *err = e;
        return "";
      }
      // Written before the record that names it, so a stored record never points to a file still
      // to be made.
      if (base::Error e = config::WriteFileAtomic(path, rec.identity, 0600)) {
        *err = e;
        return "";
      }
    }
    j["x"] = name;
  } else {
    j["i"] = base::Base64Encode(rec.identity);
  }
  return base::Marshal(j);
}

// Reverses EncodeRecord with the same spill folder. A missing key takes its default, while a value
// of the wrong type throws and comes back as an error.
base::Result<PlaceholderRecord> DecodeRecord(std::string_view text, const std::string& spillDir) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "placeholder record"));
  const base::Json& j = *parsed;
  PlaceholderRecord rec;
  try {
    rec.syncRoot = j.value("r", false);
    rec.inSync = j.value("s", false);
    rec.populationDisabled = j.value("d", false);
    rec.pin = j.value("p", 0u);
    rec.snapMtime = j.value("m", int64_t{0});
    rec.snapSize = j.value("z", int64_t{0});
    if (j.contains("g"))
      for (const auto& r : j["g"])
        rec.ranges.emplace_back(r[0].get<int64_t>(), r[1].get<int64_t>());
    if (j.contains("x")) {
      std::string path = spillDir + "/" + j["x"].get<std::string>();
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", path, errno));
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0)
        rec.identity.append(buf, static_cast<size_t>(n));
      ::close(fd);
    } else {
      auto id = base::Base64Decode(j.value("i", std::string()));
      if (!id) return base::Fail(base::Wrap(id.error(), "placeholder record"));
      rec.identity = std::move(*id);
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Newf("placeholder record: {}", e.what()));
  }
  return rec;
}

}  // namespace

namespace {

// The record's text, or none; sized by asking first, as a record of many
// ranges may be longer than a page.
base::Result<std::optional<std::string>> ReadAttribute(
    const std::function<ssize_t(void*, size_t)>& get) {
  // The size is asked and the value read in two steps, and another writer may enlarge the value in
  // between. The read then fails with ERANGE and the size is asked again, three rounds at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t size = get(nullptr, 0);
    if (size < 0) break;
    std::string text(static_cast<size_t>(size), '\0');
    ssize_t n = get(text.data(), text.size());
    if (n >= 0) {
      // The value may also have shrunk since its size was asked, so the text is cut to what was
      // read.
      text.resize(static_cast<size_t>(n));
      return std::optional<std::string>(std::move(text));
    }
    if (errno != ERANGE) break;
  }
  // No attribute is a normal answer, a file that is no placeholder, and is kept apart from a
  // failed read.
  if (errno == ENODATA) return std::optional<std::string>();
  return base::Fail(base::Wrap(base::ErrnoError(errno), "read placeholder record"));
}

}  // namespace

// Three outcomes: an error, an empty optional for a file without a record, or the decoded record.
// Callers have to check both layers.
base::Result<std::optional<PlaceholderRecord>> SimCore::readRecord(int fd) {
  auto text = ReadAttribute(
      [&](void* buf, size_t size) { return ::fgetxattr(fd, kRecordAttribute, buf, size); });
  if (!text) return base::Fail(text.error());
  if (!text->has_value()) return std::optional<PlaceholderRecord>();
  auto rec = DecodeRecord(**text, opt.stateDir + "/spill");
  if (!rec) return base::Fail(rec.error());
  return std::optional<PlaceholderRecord>(std::move(*rec));
}

base::Result<std::optional<PlaceholderRecord>> SimCore::readRecordAt(const std::string& linuxPath) {
  // Symbolic links hold no user attributes: they are never placeholders.
  struct stat st;
  if (::lstat(linuxPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::optional<PlaceholderRecord>();
  auto text = ReadAttribute([&](void* buf, size_t size) {
    return ::lgetxattr(linuxPath.c_str(), kRecordAttribute, buf, size);
  });
  if (!text) return base::Fail(text.error());
  if (!text->has_value()) return std::optional<PlaceholderRecord>();
  auto rec = DecodeRecord(**text, opt.stateDir + "/spill");
  if (!rec) return base::Fail(rec.error());
  return std::optional<PlaceholderRecord>(std::move(*rec));
}

// Replaces the record as a whole, so a caller that changes one field has to pass all the others
// too. If encoding fails, the old record stays.
base::Error SimCore::writeRecord(int fd, const PlaceholderRecord& rec) {
  base::Error err;
  std::string text = EncodeRecord(rec, opt.stateDir + "/spill", &err);
  if (err) return err;
  // One setxattr replaces the whole record, so a reader never sees half.
  if (::fsetxattr(fd, kRecordAttribute, text.data(), text.size(), 0) != 0)
    return base::Wrap(base::ErrnoError(errno), "write placeholder record");
  return {};
}

// Removing a record that is not there counts as success. A spilled identity stays on disk, as
// another record may name the same file.
base::Error SimCore::removeRecord(int fd) {
  if (::fremovexattr(fd, kRecordAttribute) != 0 && errno != ENODATA)
    return base::Wrap(base::ErrnoError(errno), "remove placeholder record");
  return {};
}

// The stored flag alone is not enough: size and time must also equal those of the last snapshot. A
// write that changes either one takes the file out of sync without touching the record.
bool SimCore::inSync(const PlaceholderRecord& rec, int64_t mtime, int64_t size) {
  return rec.inSync && rec.snapMtime == mtime && rec.snapSize == size;
}

bool SimCore::inSync(const PlaceholderRecord& rec, const struct stat& st) {
  // A folder's time changes whenever an entry is added or removed, so only the flag counts there.
  if (S_ISDIR(st.st_mode)) return rec.inSync;
  return inSync(rec, StatMtimeNs(st), st.st_size);
}

// Changes the record in memory only; it takes effect on disk with the next writeRecord.
void SimCore::snapshot(PlaceholderRecord& rec, int64_t mtime, int64_t size) {
  rec.snapMtime = mtime;
  rec.snapSize = size;
}

int64_t SimCore::presentBytes(const PlaceholderRecord& rec, int64_t size) {
  int64_t total = 0;
  // Ranges may reach past the end of a file that was cut. With a size of 6, a range from 0 to 11
  // counts 6 bytes and one from 8 to 11 counts none.
  for (auto [s, e] : rec.ranges) total += std::max<int64_t>(0, std::min(e, size) - s);
  return total;
}

// Keeps the ranges sorted, apart from each other and half-open, the order missing relies on. Empty
// ranges are dropped.
void SimCore::addRange(PlaceholderRecord& rec, int64_t start, int64_t end) {
  if (start >= end) return;
  rec.ranges.emplace_back(start, end);
  std::sort(rec.ranges.begin(), rec.ranges.end());
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (auto r : rec.ranges) {
    // Ranges that only touch are joined too: 0 to 4096 and 4096 to 8192 become 0 to 8192, which
    // keeps the record short.
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  rec.ranges = std::move(merged);
}

// Walks the sorted ranges and collects the gaps between start and end. With 0 to 100 and 200 to
// 300 present, asking for 50 to 250 gives the one gap from 100 to 200.
std::vector<std::pair<int64_t, int64_t>> SimCore::missing(const PlaceholderRecord& rec,
                                                          int64_t start, int64_t end) {
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t at = start;
  for (auto [s, e] : rec.ranges) {
    if (e <= at) continue;
    if (s >= end) break;
    if (s > at) out.emplace_back(at, s);
    at = std::max(at, e);
    if (at >= end) break;
  }
  // What lies behind the last range is missing as well; with no ranges at all this is the whole
  // request.
  if (at < end) out.emplace_back(at, end);
  return out;
}

int64_t StatMtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Builds what a Windows directory search would show for one entry. If the entry is gone it returns
// the name alone.
FindData SimCore::findData(const std::string& linuxPath, const std::string& name) {
  FindData d;
  d.FileName = name;
  struct stat st;
  if (::lstat(linuxPath.c_str(), &st) != 0) return d;
  bool link = S_ISLNK(st.st_mode);
  if (link) {
    struct stat target;
    // A link to a folder carries both the directory and the reparse point attribute; a broken link
    // carries only the second.
    if (::stat(linuxPath.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
      d.FileAttributes |= kFileAttributeDirectory;
    d.FileAttributes |= kFileAttributeReparsePoint;
    d.Reserved0 = kIoReparseTagSymlink;
  } else if (S_ISDIR(st.st_mode)) {
    d.FileAttributes |= kFileAttributeDirectory;
  } else {
    d.FileAttributes |= kFileAttributeArchive;
    // The size is split into two 32-bit halves: 5 GiB, or 5368709120 bytes, gives a high part of 1
    // and a low part of 1073741824.
    d.FileSizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) >> 32);
    d.FileSizeLow = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
  }
  int64_t mtime = StatMtimeNs(st);
  d.LastWriteTime = FiletimeFromNs(mtime);
  // The stat structure has no creation time, so the time of the last write stands in for it.
  d.CreationTime = d.LastWriteTime;
  d.LastAccessTime =
      FiletimeFromNs(static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec);
  if (!link) {
    auto rec = readRecordAt(linuxPath);
    // An entry whose record cannot be read is shown as a plain file or folder, as this function
    // has no way to report an error.
    if (rec && rec->has_value()) {
      const PlaceholderRecord& r = **rec;
      // The cloud reparse tag shows only in this mode; the pin and recall attributes below do not
      // depend on it.
      if (compatMode == kPhcmExposePlaceholders) {
        d.FileAttributes |= kFileAttributeReparsePoint;
        d.Reserved0 = kIoReparseTagCloud;
      }
      if (r.pin == kCfPinStatePinned) d.FileAttributes |= kFileAttributePinned;
      if (r.pin == kCfPinStateUnpinned) d.FileAttributes |= kFileAttributeUnpinned;
      // One missing byte is enough for the recall attribute. An empty file has nothing missing and
      // never gets it.
      if (!S_ISDIR(st.st_mode) && presentBytes(r, st.st_size) < st.st_size)
        d.FileAttributes |= kFileAttributeRecallOnDataAccess | kFileAttributeSparseFile;
    }
  }
  if (d.FileAttributes == 0) d.FileAttributes = kFileAttributeNormal;
  return d;
}

// Registrations ---------------------------------------------------------------

base::Error SimCore::loadRoots() {
  std::string path = opt.stateDir + "/syncroots.json";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet means no registrations, which is the normal first start.
    if (errno == ENOENT) return {};
    return base::PathErrorFromErrno("open", path, errno);
  }
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Wrapf(parsed.error(), "read {}: {}", path, parsed.error());
  try {
    for (const auto& r : *parsed) {
      SyncRoot root;
      root.windowsPath = r.value("windows_path", std::string());
      root.linuxPath = r.value("linux_path", std::string());
      root.providerName = r.value("provider_name", std::string());
      root.providerVersion = r.value("provider_version", std::string());
      auto id = base::Base64Decode(r.value("identity", std::string()));
      if (id) root.identity = *id;
      // Entries are added as they are read, so those before a broken one stay in roots although
      // the load reports an error.
      roots.push_back(std::move(root));
    }
  } catch (const std::exception& e) {
    return base::Newf("read {}: {}", path, e.what());
  }
  return {};
}

base::Error SimCore::saveRoots() {
  // After a failed load the list in memory may be incomplete, and writing it would overwrite the
  // registrations still in the file.
  if (rootsError) return rootsError;
  base::Json list = base::Json::array();
  for (const SyncRoot& r : roots) {
    base::Json j = base::Json::object();
    j["windows_path"] = r.windowsPath;
    j["linux_path"] = r.linuxPath;
    j["provider_name"] = r.providerName;
    j["provider_version"] = r.providerVersion;
    j["identity"] = base::Base64Encode(r.identity);
    list.push_back(std::move(j));
  }
  if (base::Error err = config::MkdirAll(opt.stateDir)) return err;
  return config::WriteFileAtomic(opt.stateDir + "/syncroots.json", base::MarshalIndent(list), 0600);
}

// SimPlatform -----------------------------------------------------------------

namespace {

class SimProcess final : public ProcessIdentity {
 public:
  explicit SimProcess(SimCore& core) : core_(core) {}
  uint32_t CurrentProcessId() override { return core_.opt.processId; }
  base::Result<std::string> CurrentUserSid() override { return core_.opt.userSid; }

 private:
  SimCore& core_;
};

// Stands in for the Windows shell: calls leave a line in the core's log and have no other effect.
class SimShell final : public Shell {
 public:
  explicit SimShell(SimCore& core) : core_(core) {}
  void SHChangeNotify(int32_t eventId, uint32_t flags, const void*, const void*) override {
    SimLock lock(core_.mu);
    core_.log(fmt::format("SHChangeNotify 0x{:08X} {}", static_cast<uint32_t>(eventId), flags));
  }
  HRESULT SetCurrentProcessExplicitAppUserModelID(const char16_t* appID) override {
    SimLock lock(core_.mu);
    // The planned code is returned unchanged as the HRESULT, and the failed call is not logged.
    if (uint32_t code = core_.takeFailure("SetCurrentProcessExplicitAppUserModelID")) return code;
    core_.log("SetCurrentProcessExplicitAppUserModelID " + UTF16PtrToString(appID));
    return S_OK;
  }

 private:
  SimCore& core_;
};

}  // namespace

// The facilities work on one SimCore, which is how a file made through Fs() is seen by Cf().
struct SimFacilities {
  std::unique_ptr<Files> files;
  std::unique_ptr<CloudFiles> cf;
  std::unique_ptr<Combase> com;
  std::unique_ptr<SimProcess> process;
  std::unique_ptr<SimShell> shell;
};

SimPlatform::SimPlatform(SimOptions options)
    : core_(std::make_unique<SimCore>(std::move(options))), f_(std::make_unique<SimFacilities>()) {
  SimFacilities& f = *f_;
  f.files = NewSimFiles(*core_, core_->opt.processId);
  f.cf = NewSimCloudFiles(*core_);
  f.com = NewSimCombase(*core_);
  f.process = std::make_unique<SimProcess>(*core_);
  f.shell = std::make_unique<SimShell>(*core_);
  // Taken only after the facilities are made, to guard the load into the shared lists.
  SimLock lock(core_->mu);
  // A registrations file that cannot be read is kept as it is: the
  // functions that would rewrite it fail instead (rootsError).
  core_->rootsError = core_->loadRoots();
}

SimPlatform::~SimPlatform() {
  // The callback threads end first, while the core they may still call
  // into through the facilities is in place; a reset would clear the
  // pointer to it before its destructor joins them.
  core_->endCallbacks();
  core_.reset();
  f_.reset();
}

// Ties a drive to an existing folder, after a test that the folder can hold placeholder records.
// The test runs without the lock, which is taken only to add the volume.
base::Error SimPlatform::AddVolume(std::string_view drive, std::string_view folder,
                                   std::string_view fileSystem) {
  if (drive.size() != 2 || drive[1] != ':')
    return base::Newf("invalid drive {}", base::Quote(drive));
  char real[PATH_MAX];
  std::string f(folder);
  // Links are resolved here because volumeOf compares path text, and linuxPathOf gets resolved
  // paths from the kernel.
  if (::realpath(f.c_str(), real) == nullptr) return base::PathErrorFromErrno("open", f, errno);
  std::string linux = real;
  // Placeholders keep their state in user extended attributes; a folder
  // that cannot hold them would lose every placeholder silently.
  std::string probe = linux + "/.davevizida-xattr-probe";
  int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathErrorFromErrno("open", probe, errno);
  int rc = ::fsetxattr(fd, "user.davevizida.probe", "1", 1, 0);
  // Saved now, as the close and the unlink may overwrite errno before it is looked at.
  int saved = errno;
  ::close(fd);
  ::unlink(probe.c_str());
  if (rc != 0)
    return base::Wrapf(base::ErrnoError(saved),
                       "the folder {} cannot hold user extended attributes, which the simulated "
                       "placeholders need: {}",
                       linux, base::ErrnoError(saved));
  SimLock lock(core_->mu);
  SimCore::Volume v;
  v.drive = base::ToUpper(drive);
  v.folder = linux;
  v.fileSystem = std::string(fileSystem);
  // Numbered by position: the first volume gets 0x1000, the second 0x1001.
  v.serial = 0x1000u + static_cast<uint32_t>(core_->volumes.size());
  core_->volumes.push_back(std::move(v));
  return {};
}

// Fails for what MakeUnresolvable has marked, first the whole library and then the single
// function. The library's name is compared without regard to case, the function's exactly.
base::Error SimPlatform::Resolve(std::string_view dll, std::string_view function) {
  SimLock lock(core_->mu);
  std::string d = base::ToLower(dll);
  if (core_->unresolvable.count(d + "!*")) return LoaderModuleError(dll);
  if (core_->unresolvable.count(d + "!" + std::string(function)))
    return LoaderProcError(dll, function);
  return {};
}

CloudFiles& SimPlatform::Cf() {
  return *f_->cf;
}
Files& SimPlatform::Fs() {
  return *f_->files;
}
Combase& SimPlatform::Com() {
  return *f_->com;
}
ProcessIdentity& SimPlatform::Process() {
  return *f_->process;
}
Shell& SimPlatform::ShellNotify() {
  return *f_->shell;
}
base::Clock& SimPlatform::Clock() {
  return *core_->clock;
}

// The lock covers only the path lookup; the record is read afterwards, so an entry removed in
// between comes back as an error.
base::Result<SimPlaceholderState> SimPlatform::State(std::string_view windowsPath) {
  std::string linuxPath;
  {
    SimLock lock(core_->mu);
    auto r = core_->resolve(windowsPath);
    if (!r) return base::Fail(r.error());
    if (!r->exists) return base::Fail(Win32(win32::kFileNotFound));
    linuxPath = std::move(r->linuxPath);
  }
  struct stat st;
  if (::lstat(linuxPath.c_str(), &st) != 0)
    return base::Fail(base::PathErrorFromErrno("stat", linuxPath, errno));
  return StateOf(linuxPath, st);
}

// For a file without a record only the size is filled in. A folder counts as size 0, so its onDisk
// is 0 too.
base::Result<SimPlaceholderState> SimPlatform::StateOf(const std::string& linuxPath,
                                                       const struct stat& st) {
  SimPlaceholderState out;
  out.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  auto rec = core_->readRecordAt(linuxPath);
  if (!rec) return base::Fail(rec.error());
  if (!rec->has_value()) return out;
  const PlaceholderRecord& p = **rec;
  out.placeholder = true;
  out.syncRoot = p.syncRoot;
  out.inSync = SimCore::inSync(p, st);
  out.populationDisabled = p.populationDisabled;
  out.pinState = p.pin;
  out.identity = p.identity;
  out.onDisk = SimCore::presentBytes(p, out.size);
  out.ranges = p.ranges;
  return out;
}

// Also answers for a last part that does not exist yet, with the path it would get.
base::Result<std::string> SimPlatform::LinuxPath(std::string_view windowsPath) {
  SimLock lock(core_->mu);
  auto r = core_->resolve(windowsPath);
  if (!r) return base::Fail(r.error());
  return r->linuxPath;
}

std::vector<std::string> SimPlatform::CfCalls() {
  SimLock lock(core_->mu);
  return core_->cfLog;
}

// Holds one code for each function; a second call before the first was used replaces it.
void SimPlatform::FailNext(std::string_view function, uint32_t code) {
  SimLock lock(core_->mu);
  core_->failNext[std::string(function)] = code;
}

// An empty function name is stored as "*", the mark by which Resolve refuses the whole library.
void SimPlatform::MakeUnresolvable(std::string_view dll, std::string_view function) {
  SimLock lock(core_->mu);
  core_->unresolvable.insert(base::ToLower(dll) + "!" +
                             (function.empty() ? std::string("*") : std::string(function)));
}

base::Error SimPlatform::LoadError() {
  SimLock lock(core_->mu);
  return core_->rootsError;
}

int8_t SimPlatform::CompatibilityMode() {
  SimLock lock(core_->mu);
  return core_->compatMode;
}

void SimPlatform::RegisterClass(std::string_view name, SimClass cls) {
  SimLock lock(core_->mu);
  core_->classes[std::string(name)] = std::move(cls);
}

// Asks the connected provider to fill a folder. An error means that no answer came; any status the
// provider did answer with, a refusal too, is returned as the value.
base::Result<NTSTATUS> SimPlatform::RaiseFetchPlaceholders(std::string_view windowsFolder) {
  SimLock lock(core_->mu);
  auto r = core_->resolve(windowsFolder);
  if (!r) return base::Fail(r.error());
  if (!r->exists) return base::Fail(Win32(win32::kPathNotFound));
  Connection* conn = core_->connectionOf(r->linuxPath);
  if (conn == nullptr) return base::Fail(Win32(win32::kCloudFileProviderNotRunning));
  SimCore::Raised raised = core_->raise(*conn, kCfCallbackTypeFetchPlaceholders, r->linuxPath,
                                        core_->opt.processId + 1, [](CfCallbackParameters& p) {
                                          p.ParamSize = 16;
                                          p.FetchPlaceholders.Flags = 0;
                                          p.FetchPlaceholders.Pattern = u"*";
                                        });
  if (!raised.replied) return base::Fail(Win32(raised.win32));
  return raised.status;
}

// Counts the requests without an answer; tests poll it to learn that a read has reached the
// provider.
int SimPlatform::PendingRequests() {
  SimLock lock(core_->mu);
  int n = 0;
  for (auto& [id, req] : core_->requests)
    if (!req->answered) ++n;
  return n;
}

// SimProgram ------------------------------------------------------------------

SimProgram::SimProgram(SimPlatform& platform, uint32_t processId)
    : pid_(processId), files_(NewSimFiles(*platform.core_, processId)) {}
SimProgram::~SimProgram() = default;

Files& SimProgram::Fs() {
  return *files_;
}

base::Result<std::string> SimProgram::ReadAll(std::string_view path) {
  // Sharing is as wide as it can be, so this read does not stop others from opening, renaming or
  // deleting the file.
  auto h = files_->CreateFile(
      path, kGenericRead, kFileShareRead | kFileShareWrite | kFileShareDelete, kOpenExisting, 0);
  if (!h) return base::Fail(h.error());
  std::string out;
  char buf[65536];
  base::Error err;
  for (;;) {
    auto n = files_->ReadFile(*h, buf, sizeof buf);
    if (!n) {
      err = n.error();
      break;
    }
    // Zero bytes mean the end of the file, not an error.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  base::Ignore(files_->CloseHandle(*h));  // a read-only handle: nothing to lose
  // A failure in the middle drops what was read so far, so a caller never takes a part for the
  // whole.
  if (err) return base::Fail(err);
  return out;
}

base::Error SimProgram::WriteAll(std::string_view path, std::string_view data) {
  // Creates the file or empties an existing one; while it is open, others may read it but not
  // write to it.
  auto h = files_->CreateFile(path, kGenericWrite, kFileShareRead, kCreateAlways, 0);
  if (!h) return h.error();
  base::Error err;
  size_t at = 0;
  while (at < data.size()) {
    auto n = files_->WriteFile(*h, data.data() + at, static_cast<uint32_t>(data.size() - at));
    if (!n)
      err = n.error();
    else
      at += *n;
  }
  base::Error closeErr = files_->CloseHandle(*h);
  return err ? err : closeErr;
}

// Windows has separate calls for files and folders, so the attributes decide which one is used.
base::Error SimProgram::Delete(std::string_view path) {
  auto attrs = files_->GetFileAttributes(path);
  if (!attrs) return attrs.error();
  if (*attrs & kFileAttributeDirectory) return files_->RemoveDirectory(path);
  return files_->DeleteFile(path);
}

// With no flags set, a target that exists is not replaced and the move fails.
base::Error SimProgram::Move(std::string_view from, std::string_view to) {
  return files_->MoveFileEx(from, to, 0);
}

base::Result<std::vector<std::string>> SimProgram::List(std::string_view folder) {
  std::string pattern = std::string(folder) + "\\*";
  auto first = files_->FindFirstFile(pattern);
  if (!first) return base::Fail(first.error());
  std::vector<std::string> names;
  FindData d = first->data;
  for (;;) {
    // The search also lists the folder itself and its parent, which are no entries of it.
    if (d.FileName != "." && d.FileName != "..") names.push_back(d.FileName);
    auto next = files_->FindNextFile(first->search);
    if (!next) break;
    d = *next;
  }
  base::Ignore(files_->FindClose(first->search));  // a search handle holds nothing
  return names;
}

}  // namespace davevizida::platform
