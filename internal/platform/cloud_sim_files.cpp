// The simulated Windows file functions: opens with access and share modes
// per file, searches, moves that never replace, deletions at the last close.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "internal/platform/cloud_sim_internal.h"

namespace davevizida::platform {

namespace {

// Execute access counts as reading in the share checks below, so it is tested next to
// kFileReadData there.
constexpr uint32_t kFileExecute = 0x20;
constexpr uint32_t kDataAccess = kFileReadData | kFileWriteData | kFileAppendData | kFileExecute;

// Turns the two generic rights into the specific bits they stand for and then drops them, so later
// checks test specific bits alone. Asking for kGenericRead, for example, leaves kFileReadData and
// kFileReadAttributes set.
uint32_t NormalizeAccess(uint32_t access) {
  if (access & kGenericRead) access |= kFileReadData | kFileReadAttributes;
  if (access & kGenericWrite) access |= kFileWriteData | kFileAppendData | kFileWriteAttributes;
  return access & ~(kGenericRead | kGenericWrite);
}

// Gives a failed Linux call the Win32 code a caller of the real function would look for. An errno
// without a case of its own becomes kInvalidParameter, with the errno kept beside it so that the
// cause still shows.
base::Error FromErrno(int e) {
  switch (e) {
    case ENOENT:
      return Win32(win32::kFileNotFound);
    case ENOTDIR:
      return Win32(win32::kPathNotFound);
    case EEXIST:
      return Win32(win32::kAlreadyExists);
    case ENOTEMPTY:
      return Win32(win32::kDirNotEmpty);
    case EACCES:
    case EPERM:
      return Win32(win32::kAccessDenied);
    case EXDEV:
      return Win32(win32::kNotSameDevice);
    default:
      return base::Errorf({Win32(win32::kInvalidParameter), base::ErrnoError(e)},
                          fmt::format("{}", base::ErrnoError(e)));
  }
}

// A folder that cannot be opened counts as empty here. The rmdir at the last close still refuses a
// folder that has entries.
bool DirEmpty(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return true;
  bool empty = true;
  // Every folder lists "." and "..", so only a third name makes it non-empty, and the first such
  // name ends the scan.
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

}  // namespace

// Tells whether a new open clashes with the handles already on the file. The test runs both ways:
// the old share mode must admit the new access, and the new share mode must admit the old access.
// If a reader shared only kFileShareRead, a writer is refused at the second test, whatever it
// shares itself.
bool SimCore::shareConflict(const OpenFile& file, uint32_t access, uint32_t share) const {
  // As NTFS counts them: only opens for data or delete access take part.
  if ((access & (kDataAccess | kDelete)) == 0) return false;
  for (Handle other : file.handles) {
    auto it = handles.find(other);
    if (it == handles.end()) continue;
    const HandleRec& e = it->second;
    // A handle opened for attributes alone restricts nobody, whatever share mode it was given.
    if ((e.access & (kDataAccess | kDelete)) == 0) continue;
    if ((access & (kFileReadData | kFileExecute)) && !(e.share & kFileShareRead)) return true;
    if ((access & (kFileWriteData | kFileAppendData)) && !(e.share & kFileShareWrite)) return true;
    if ((access & kDelete) && !(e.share & kFileShareDelete)) return true;
    // From here the roles are swapped: what the older handle may already do must be allowed by the
    // newcomer's share mode.
    if ((e.access & (kFileReadData | kFileExecute)) && !(share & kFileShareRead)) return true;
    if ((e.access & (kFileWriteData | kFileAppendData)) && !(share & kFileShareWrite)) return true;
    if ((e.access & kDelete) && !(share & kFileShareDelete)) return true;
  }
  return false;
}

// Opens or creates the file, then checks it against the other opens of the same inode, and only
// then hands out a handle. Both the handle table and the file's own list get the new handle, and
// close() relies on finding it in both.
base::Result<Handle> SimCore::open(uint32_t pid, std::string_view path, uint32_t access,
                                   uint32_t share, uint32_t disposition, uint32_t flags) {
  // Asked before the path is resolved, so a call made to fail this way leaves the disk and the
  // tables as they were.
  if (uint32_t code = takeFailure("CreateFile")) return base::Fail(Win32(code));
  auto r = resolve(path);
  if (!r) return base::Fail(r.error());
  access = NormalizeAccess(access);
  int fd = -1;
  bool isDir = false;
  bool created = false;
  if (r->exists) {
    if (disposition == kCreateNew) return base::Fail(Win32(win32::kFileExists));
    struct stat st;
    if (::stat(r->linuxPath.c_str(), &st) != 0) return base::Fail(FromErrno(errno));
    isDir = S_ISDIR(st.st_mode);
    // As on Windows, a folder opens only when the caller passes the backup semantics flag.
    if (isDir && !(flags & kFileFlagBackupSemantics))
      return base::Fail(Win32(win32::kAccessDenied));
    if (isDir) {
      // Linux refuses to open a folder for writing, so the descriptor is read-only whatever access
      // was asked.
      fd = ::open(r->linuxPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      // The descriptor is opened for reading and writing even when less was asked. The methods
      // check rec.access themselves, so a handle without write access still cannot write through
      // WriteFile.
      fd = ::open(r->linuxPath.c_str(), O_RDWR | O_CLOEXEC);
      // A file whose mode forbids writing can still be opened, with a descriptor that only reads.
      if (fd < 0 && errno == EACCES) fd = ::open(r->linuxPath.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return base::Fail(FromErrno(errno));
  } else {
    if (disposition == kOpenExisting || r->isRoot) return base::Fail(Win32(win32::kFileNotFound));
    // O_EXCL makes the open fail if the name has appeared since resolve() looked, so `created` is
    // true only for a file made right here. The cleanup below depends on that before it unlinks.
    fd = ::open(r->linuxPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(FromErrno(errno));
    created = true;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return base::Fail(FromErrno(errno));
  }
  // Device and inode identify the file, so opens through different paths meet in one OpenFile and
  // see each other's share modes, locks and pending deletion.
  FileKey key{st.st_dev, st.st_ino};
  // This adds an empty entry when the file was not open yet, so each failure below must take an
  // entry without handles out again.
  OpenFile& of = files[key];
  of.isDir = isDir;
  // A file waiting for its last close accepts no new opens. That case reports access denied, while
  // a share clash reports a sharing violation.
  if (of.deletePending || shareConflict(of, access, share)) {
    // Copied first, because erasing the entry leaves `of` dangling.
    bool pending = of.deletePending;
    if (of.handles.empty()) files.erase(key);
    ::close(fd);
    if (created) ::unlink(r->linuxPath.c_str());
    return base::Fail(Win32(pending ? win32::kAccessDenied : win32::kSharingViolation));
  }
  // Truncation waits until the share check has passed, so a refused open leaves the contents
  // alone.
  if (!created && !isDir && (disposition == kCreateAlways) && ::ftruncate(fd, 0) != 0) {
    // Saved because close() may overwrite errno.
    int e = errno;
    if (of.handles.empty()) files.erase(key);
    ::close(fd);
    return base::Fail(FromErrno(e));
  }
  // Files and searches draw their handles from this one counter, so a number stands for one or the
  // other, not both.
  Handle h = nextHandle;
  nextHandle += 4;
  HandleRec rec;
  rec.fd = fd;
  rec.key = key;
  rec.isDir = isDir;
  rec.access = access;
  rec.share = share;
  rec.flags = flags;
  rec.pid = pid;
  handles[h] = std::move(rec);
  of.handles.push_back(h);
  return h;
}

// Ends a handle and, when it was the last one on a file marked for deletion, removes the file.
// With handles A and B open, marking through A and closing A leaves the file in place; closing B
// removes it.
base::Error SimCore::close(Handle h) {
  HandleRec* rec = handle(h);
  if (rec == nullptr) return Win32(win32::kInvalidHandle);
  // A search has no descriptor and no OpenFile, so dropping its record is enough.
  if (rec->kind == HandleRec::Kind::kSearch) {
    handles.erase(h);
    return {};
  }
  closeWatch(*rec);
  // Everything needed later is copied out now, since erasing the handle destroys the record that
  // `rec` points to.
  FileKey key = rec->key;
  int fd = rec->fd;
  uint32_t pid = rec->pid;
  std::string path = linuxPathOf(*rec);
  handles.erase(h);
  auto it = files.find(key);
  bool last = false;
  bool remove = false;
  bool wasDir = false;
  if (it != files.end()) {
    auto& hs = it->second.handles;
    // The handle leaves the file's list and its byte locks go with it, so a caller that closes
    // without unlocking does not block others.
    hs.erase(std::remove(hs.begin(), hs.end(), h), hs.end());
    auto& locks = it->second.locks;
    locks.erase(
        std::remove_if(locks.begin(), locks.end(), [&](const ByteLock& l) { return l.h == h; }),
        locks.end());
    if (hs.empty()) {
      last = true;
      // Read before the entry is erased. Erasing also clears the pending mark, so a later file
      // with the same inode number starts afresh.
      remove = it->second.deletePending;
      wasDir = it->second.isDir;
      files.erase(it);
      endSendingAhead(key);
    }
  }
  bool placeholder = false;
  if (remove) {
    // The placeholder record is read through the descriptor, so this must come before the close.
    // The answer decides whether a completion notice is due after the removal.
    auto record = readRecord(fd);
    placeholder = record && record->has_value();
  }
  ::close(fd);
  // Without a known path there is nothing to remove by name, and the close still succeeds.
  if (last && remove && !path.empty()) {
    int rc = wasDir ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    // A failed removal returns here, so the provider is told of completion only once the file is
    // really gone.
    if (rc != 0) return FromErrno(errno);
    if (placeholder) {
      if (Connection* conn = connectionOf(path))
        notify(*conn, kCfCallbackTypeNotifyDeleteCompletion, path, pid,
               [&](CfCallbackParameters& p) {
                 p.ParamSize = 8;
                 p.DeleteCompletion.Flags = 0;
               });
    }
  }
  return {};
}

namespace {

// The Files interface as one process sees it. Handles, open files and volumes live in the shared
// core, so share modes and locks work between instances; the instance itself adds only its pid.
// The public methods take core_.mu themselves, so they must not be called with it held.
class SimFiles final : public Files {
 public:
  SimFiles(SimCore& core, uint32_t pid) : core_(core), pid_(pid) {}

  base::Result<Handle> CreateFile(std::string_view path, uint32_t desiredAccess, uint32_t shareMode,
                                  uint32_t creationDisposition,
                                  uint32_t flagsAndAttributes) override {
    SimLock lock(core_.mu);
    return core_.open(pid_, path, desiredAccess, shareMode, creationDisposition,
                      flagsAndAttributes);
  }

  base::Error CloseHandle(Handle h) override {
    SimLock lock(core_.mu);
    return core_.close(h);
  }

  // Reads at the handle's own position and moves it by the bytes read. Data is fetched first for
  // the range wanted, so the pread finds it in the local file.
  base::Result<uint32_t> ReadFile(Handle h, void* buffer, uint32_t length) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("ReadFile")) return base::Fail(Win32(code));
    HandleRec* rec = fileHandle(h);
    if (rec == nullptr) return base::Fail(Win32(win32::kInvalidHandle));
    if (rec->isDir || !(rec->access & kFileReadData))
      return base::Fail(Win32(win32::kAccessDenied));
    struct stat st;
    if (::fstat(rec->fd, &st) != 0) return base::Fail(FromErrno(errno));
    int64_t start = rec->position;
    // The range is cut at the end of the file. With size 10, position 8 and length 5, end is 10
    // and two bytes are read.
    int64_t end = std::min<int64_t>(start + length, st.st_size);
    // Reading at or past the end succeeds with zero bytes, which is how the caller learns that the
    // file is finished.
    if (start >= end) return 0u;
    if (lockedByOther(*rec, h, start, end - start)) return base::Fail(Win32(win32::kLockViolation));
    if (uint32_t code = core_.fetch(h, pid_, start, end)) return base::Fail(Win32(code));
    // The pointer from before the fetch is not used again: the handle is looked up anew, and the
    // read fails if it has gone meanwhile.
    rec = fileHandle(h);
    if (rec == nullptr) return base::Fail(Win32(win32::kInvalidHandle));
    // pread takes the offset from `start` and leaves the descriptor's own offset alone;
    // rec->position is the only file pointer.
    ssize_t n = ::pread(rec->fd, buffer, static_cast<size_t>(end - start), start);
    if (n < 0) return base::Fail(FromErrno(errno));
    rec->position += n;
    return static_cast<uint32_t>(n);
  }

  // Writes at the handle's position. For a placeholder the order is fetch, write, then record the
  // written range as present, so that the record matches the data in the file.
  base::Result<uint32_t> WriteFile(Handle h, const void* buffer, uint32_t length) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("WriteFile")) return base::Fail(Win32(code));
    HandleRec* rec = fileHandle(h);
    if (rec == nullptr) return base::Fail(Win32(win32::kInvalidHandle));
    if (rec->isDir || !(rec->access & (kFileWriteData | kFileAppendData)))
      return base::Fail(Win32(win32::kAccessDenied));
    int64_t start = rec->position;
    if (lockedByOther(*rec, h, start, length)) return base::Fail(Win32(win32::kLockViolation));
    auto record = core_.readRecord(rec->fd);
    if (!record) return base::Fail(record.error());
    if (record->has_value()) {
      // A placeholder is filled whole before it is changed, as Windows does.
      struct stat st;
      if (::fstat(rec->fd, &st) != 0) return base::Fail(FromErrno(errno));
      // The handle is looked up again after this for the same reason as in ReadFile.
      if (uint32_t code = core_.fetch(h, pid_, 0, st.st_size)) return base::Fail(Win32(code));
      rec = fileHandle(h);
      if (rec == nullptr) return base::Fail(Win32(win32::kInvalidHandle));
    }
    ssize_t n = ::pwrite(rec->fd, buffer, length, start);
    if (n < 0) return base::Fail(FromErrno(errno));
    rec->position += n;
    if (record->has_value()) {
      // The fetch may have changed the record, so it is read again; writing back the copy from
      // before would lose those changes.
      auto again = core_.readRecord(rec->fd);
      if (again && again->has_value()) {
        PlaceholderRecord r = **again;
        // Only bytes really written are added. Position 100 with 50 bytes written adds the range
        // from 100 up to, not including, 150.
        SimCore::addRange(r, start, start + n);
        if (base::Error err = core_.writeRecord(rec->fd, r)) return base::Fail(err);
      }
    }
    return static_cast<uint32_t>(n);
  }

  // Changes only the stored position and does not touch the file. With size 100, kFileEnd and
  // distance -10 give 90. A position past the end is allowed, and SetEndOfFile can then grow the
  // file to it.
  base::Result<int64_t> SetFilePointer(Handle h, int64_t distance, uint32_t moveMethod) override {
    SimLock lock(core_.mu);
    HandleRec* rec = fileHandle(h);
    if (rec == nullptr) return base::Fail(Win32(win32::kInvalidHandle));
    int64_t base = 0;
    if (moveMethod == kFileCurrent) {
      base = rec->position;
    } else if (moveMethod == kFileEnd) {
      struct stat st;
      if (::fstat(rec->fd, &st) != 0) return base::Fail(FromErrno(errno));
      base = st.st_size;
    } else if (moveMethod != kFileBegin) {
      return base::Fail(Win32(win32::kInvalidParameter));
    }
    // A target before the start of the file is refused and the old position stays.
    if (base + distance < 0) return base::Fail(Win32(131));  // ERROR_NEGATIVE_SEEK
    rec->position = base + distance;
    return rec->position;
  }

  base::Result<FileInformation> GetFileInformationByHandle(Handle h) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("GetFileInformationByHandle"))
      return base::Fail(Win32(code));
    HandleRec* rec = fileHandle(h);
    if (rec == nullptr) return base::Fail(Win32(win32::kInvalidHandle));
    std::string path = core_.linuxPathOf(*rec);
    // Attributes, times and size come from the path, as in a search; the link count and file index
    // come from the descriptor.
    FindData d = core_.findData(path, "");
    struct stat st;
    if (::fstat(rec->fd, &st) != 0) return base::Fail(FromErrno(errno));
    FileInformation info;
    info.FileAttributes = d.FileAttributes;
    info.CreationTime = d.CreationTime;
    info.LastAccessTime = d.LastAccessTime;
    info.LastWriteTime = d.LastWriteTime;
    const SimCore::Volume* v = core_.volumeOf(path);
    info.VolumeSerialNumber = v != nullptr ? v->serial : 0;
    info.FileSizeHigh = d.FileSizeHigh;
    info.FileSizeLow = d.FileSizeLow;
    info.NumberOfLinks = static_cast<uint32_t>(st.st_nlink);
    // The 64-bit inode number is split into two halves: inode 0x100000002 gives high 1 and low 2.
    info.FileIndexHigh = static_cast<uint32_t>(static_cast<uint64_t>(st.st_ino) >> 32);
    info.FileIndexLow = static_cast<uint32_t>(st.st_ino);
    return info;
  }

  // Cuts or extends the file to the handle's position, so callers set the length with
  // SetFilePointer first. Append access alone is not enough here.
  base::Error SetEndOfFile(Handle h) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("SetEndOfFile")) return Win32(code);
    HandleRec* rec = fileHandle(h);
    if (rec == nullptr) return Win32(win32::kInvalidHandle);
    if (rec->isDir || !(rec->access & kFileWriteData)) return Win32(win32::kAccessDenied);
    int64_t size = rec->position;
    struct stat st;
    if (::fstat(rec->fd, &st) != 0) return FromErrno(errno);
    // The locks that matter are those on the bytes that vanish or appear. Cutting size 100 to 40
    // checks 40 up to 100. When the size does not change, one byte is still checked, so the length
    // is not zero.
    if (lockedByOther(*rec, h, std::min<int64_t>(size, st.st_size),
                      std::max<int64_t>(std::abs(st.st_size - size), 1)))
      return Win32(win32::kLockViolation);
    auto record = core_.readRecord(rec->fd);
    if (!record) return record.error();
    if (record->has_value() && size > 0) {
      // What stays of a placeholder is made local first, as for a write.
      if (uint32_t code = core_.fetch(h, pid_, 0, std::min<int64_t>(size, st.st_size)))
        return Win32(code);
      rec = fileHandle(h);
      if (rec == nullptr) return Win32(win32::kInvalidHandle);
    }
    if (::ftruncate(rec->fd, size) != 0) return FromErrno(errno);
    if (record->has_value()) {
      auto again = core_.readRecord(rec->fd);
      if (again && again->has_value()) {
        PlaceholderRecord r = **again;
        std::vector<std::pair<int64_t, int64_t>> kept;
        // Ranges past the new end are dropped and one that crosses it is cut: with size 40, a
        // range 0 to 100 becomes 0 to 40. Otherwise the record would claim data the file no longer
        // has.
        for (auto [s0, e0] : r.ranges)
          if (s0 < size) kept.emplace_back(s0, std::min(e0, size));
        r.ranges = std::move(kept);
        // st still holds the old size. Growing from 100 to 150 marks 100 to 150 as present,
        // because those zeros belong to the local file.
        if (size > st.st_size) SimCore::addRange(r, st.st_size, size);
        if (base::Error err = core_.writeRecord(rec->fd, r)) return err;
      }
    }
    return {};
  }

  base::Error SetFileTime(Handle h, int64_t creation, int64_t lastAccess,
                          int64_t lastWrite) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("SetFileTime")) return Win32(code);
    HandleRec* rec = fileHandle(h);
    if (rec == nullptr) return Win32(win32::kInvalidHandle);
    if (!(rec->access & kFileWriteAttributes) && !(rec->access & kGenericWrite))
      return Win32(win32::kAccessDenied);
    (void)creation;  // Linux keeps no creation time to set
    // Converts a FILETIME to a timespec. Zero means "leave this time as it is", which futimens
    // expresses as UTIME_OMIT.
    auto spec = [](int64_t filetime) {
      timespec ts{};
      if (filetime == 0) {
        ts.tv_nsec = UTIME_OMIT;
        return ts;
      }
      int64_t since = filetime - kFiletimeUnixEpoch;  // 100 ns units
      int64_t sec = since / 10000000, rest = since % 10000000;
      // Division in C++ rounds toward zero, but tv_nsec must not be negative. One unit before 1970
      // gives sec 0 and rest -1, which becomes sec -1 and rest 9999999, or 999999900 ns.
      if (rest < 0) {
        rest += 10000000;
        --sec;
      }
      ts.tv_sec = sec;
      ts.tv_nsec = rest * 100;
      return ts;
    };
    // futimens expects the access time first and the modification time second.
    timespec times[2] = {spec(lastAccess), spec(lastWrite)};
    if (::futimens(rec->fd, times) != 0) return FromErrno(errno);
    return {};
  }

  // NOTIFY_DELETE for a placeholder under a connected root; nothing to ask
  // (a reply of success) for anything else.
  SimCore::Raised raiseDelete(const HandleRec& rec, const std::string& path, uint32_t flags)
      REQUIRES(core_.mu) {
    SimCore::Raised none;
    none.replied = true;
    none.status = kStatusSuccess;
    auto record = core_.readRecord(rec.fd);
    // A sync root's own folder carries a record too, but its deletion is not put to the provider.
    if (!record || !record->has_value() || (*record)->syncRoot) return none;
    Connection* conn = core_.connectionOf(path);
    if (conn == nullptr) return none;
    if (rec.isDir) flags |= kCfCallbackDeleteFlagIsDirectory;
    return core_.raise(*conn, kCfCallbackTypeNotifyDelete, path, pid_,
                       [&](CfCallbackParameters& p) {
                         p.ParamSize = 8;
                         p.Delete.Flags = flags;
                       });
  }

  // Only marks the file or takes the mark back; the removal itself happens in SimCore::close when
  // the last handle goes.
  base::Error SetFileDisposition(Handle h, bool deleteFile) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("SetFileInformationByHandle")) return Win32(code);
    HandleRec* rec = fileHandle(h);
    if (rec == nullptr) return Win32(win32::kInvalidHandle);
    if (!(rec->access & kDelete)) return Win32(win32::kAccessDenied);
    std::string path = core_.linuxPathOf(*rec);
    FileKey key = rec->key;
    if (!deleteFile) {
      // The old mark is kept so that the provider hears of a rollback only when a deletion was
      // really pending.
      bool wasPending = files()[key].deletePending;
      files()[key].deletePending = false;
      // A deletion rolled back is told to the provider that approved it.
      if (!wasPending) return {};
      SimCore::Raised r = raiseDelete(*rec, path, kCfCallbackDeleteFlagIsUndelete);
      // The rollback stands whatever status the provider answers; only a missing reply is reported
      // as an error.
      return r.replied ? base::Error{} : Win32(r.win32);
    }
    // Checked before the provider is asked, so it is not asked about a folder that could not be
    // removed anyway.
    if (rec->isDir && !DirEmpty(path)) return Win32(win32::kDirNotEmpty);
    SimCore::Raised r = raiseDelete(*rec, path, 0);
    if (!r.replied) return Win32(r.win32);
    // A refusal becomes access denied, except that "not in sync" keeps its own code so callers can
    // tell the two apart.
    if (r.status != kStatusSuccess)
      return Win32(r.status == kStatusCloudFileNotInSync ? win32::kCloudFileNotInSync
                                                         : win32::kAccessDenied);
    // The entry is looked up only after the provider has answered, and the mark is set last, so a
    // refused or unanswered request leaves the file unmarked.
    auto it = core_.files.find(key);
    if (it == core_.files.end()) return Win32(win32::kInvalidHandle);
    it->second.deletePending = true;
    return {};
  }

  base::Error LockFile(Handle h, int64_t offset, int64_t length) override {
    SimLock lock(core_.mu);
    HandleRec* rec = fileHandle(h);
    if (rec == nullptr) return Win32(win32::kInvalidHandle);
    OpenFile& of = files()[rec->key];
    // Ranges are half-open, so neighbours do not clash. With 0 to 10 locked, a lock at offset 10
    // is granted and one at offset 5 is refused. The handle's own locks count as well, so it
    // cannot lock the same bytes twice.
    for (const ByteLock& l : of.locks)
      if (l.offset < offset + length && offset < l.offset + l.length)
        return Win32(win32::kLockViolation);
    of.locks.push_back({h, offset, length});
    return {};
  }

  base::Error UnlockFile(Handle h, int64_t offset, int64_t length) override {
    SimLock lock(core_.mu);
    HandleRec* rec = fileHandle(h);
    if (rec == nullptr) return Win32(win32::kInvalidHandle);
    auto& locks = files()[rec->key].locks;
    for (auto it = locks.begin(); it != locks.end(); ++it) {
      // Offset and length must be exactly those of the lock; part of a locked range cannot be
      // released.
      if (it->h == h && it->offset == offset && it->length == length) {
        locks.erase(it);
        return {};
      }
    }
    return Win32(158);  // ERROR_NOT_LOCKED
  }

  // Gathers all matches at once and keeps them in the search record. FindNextFile then walks this
  // list, so changes made to the folder meanwhile do not show.
  base::Result<FindFirst> FindFirstFile(std::string_view pattern) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("FindFirstFile")) return base::Fail(Win32(code));
    size_t cut = pattern.find_last_of("\\/");
    // The pattern needs a folder part of at least a drive: in "C:\*" the separator is at index 2,
    // the lowest accepted.
    if (cut == std::string_view::npos || cut < 2) return base::Fail(Win32(win32::kInvalidName));
    std::string_view folder = pattern.substr(0, cut);
    std::string_view last = pattern.substr(cut + 1);
    std::vector<FindData> entries;
    // Without a wildcard the pattern names one item, which is resolved like any path instead of
    // listing the folder.
    if (last.find_first_of("*?") == std::string_view::npos) {
      auto r = core_.resolve(pattern);
      if (!r) return base::Fail(r.error());
      if (!r->exists || r->isRoot) return base::Fail(Win32(win32::kFileNotFound));
      entries.push_back(core_.findData(r->linuxPath, r->name));
    } else {
      std::string folderPath(folder);
      // A bare "C:" gets its separator back, so that it names the root of the drive.
      if (folderPath.size() == 2) folderPath += "\\";
      auto r = core_.resolve(folderPath);
      if (!r) return base::Fail(r.error());
      struct stat st;
      if (!r->exists || ::stat(r->linuxPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return base::Fail(Win32(win32::kPathNotFound));
      // The root of a volume lists no dot entries, as on Windows. Elsewhere they must match the
      // pattern too, and they appear as plain folders even when the folder itself is a
      // placeholder.
      if (!r->isRoot) {
        for (const char* dot : {".", ".."})
          if (MatchPattern(last, dot)) {
            FindData d = core_.findData(r->linuxPath, dot);
            d.FileAttributes = kFileAttributeDirectory;
            d.Reserved0 = 0;
            entries.push_back(std::move(d));
          }
      }
      DIR* d = ::opendir(r->linuxPath.c_str());
      if (d == nullptr) return base::Fail(FromErrno(errno));
      // Names are collected first and looked up after closedir, so the folder is not held open
      // while findData runs.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        if (MatchPattern(last, n)) names.emplace_back(n);
      }
      ::closedir(d);
      for (const std::string& n : names)
        entries.push_back(core_.findData(r->linuxPath + "/" + n, n));
    }
    if (entries.empty()) return base::Fail(Win32(win32::kFileNotFound));
    Handle h = core_.nextHandle;
    core_.nextHandle += 4;
    HandleRec rec;
    rec.kind = HandleRec::Kind::kSearch;
    rec.pid = pid_;
    rec.entries = std::move(entries);
    // Entry 0 is returned right here, so the next call starts at entry 1.
    rec.next = 1;
    FindFirst out;
    out.search = h;
    out.data = rec.entries[0];
    core_.handles[h] = std::move(rec);
    return out;
  }

  base::Result<FindData> FindNextFile(Handle search) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("FindNextFile")) return base::Fail(Win32(code));
    HandleRec* rec = core_.handle(search);
    if (rec == nullptr || rec->kind != HandleRec::Kind::kSearch)
      return base::Fail(Win32(win32::kInvalidHandle));
    // The index stays at the end, so further calls give the same answer until the search is
    // closed.
    if (rec->next >= rec->entries.size()) return base::Fail(Win32(win32::kNoMoreFiles));
    return rec->entries[rec->next++];
  }

  base::Error FindClose(Handle search) override {
    SimLock lock(core_.mu);
    HandleRec* rec = core_.handle(search);
    if (rec == nullptr || rec->kind != HandleRec::Kind::kSearch)
      return Win32(win32::kInvalidHandle);
    core_.handles.erase(search);
    return {};
  }

  // Checks source, target, open handles and folder contents first, then renames, either from
  // within the provider's notification or directly at the end.
  base::Error MoveFileEx(std::string_view from, std::string_view to, uint32_t flags) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("MoveFileEx")) return Win32(code);
    auto src = core_.resolve(from);
    if (!src) return src.error();
    if (!src->exists) return Win32(win32::kFileNotFound);
    if (src->isRoot) return Win32(win32::kAccessDenied);
    auto dst = core_.resolve(to);
    if (!dst) return dst.error();
    if (src->volume != dst->volume) return Win32(win32::kNotSameDevice);
    struct stat ss;
    if (::lstat(src->linuxPath.c_str(), &ss) != 0) return FromErrno(errno);
    bool caseOnly = false;
    if (dst->exists) {
      struct stat ds;
      // The target resolves to the source itself, as when "a.txt" is renamed to "A.txt". That is a
      // change of spelling and not a collision, so it needs no replace flag.
      if (::lstat(dst->linuxPath.c_str(), &ds) == 0 && ds.st_ino == ss.st_ino &&
          ds.st_dev == ss.st_dev) {
        caseOnly = true;
      } else if (!(flags & kMoveFileReplaceExisting)) {
        return Win32(win32::kAlreadyExists);
      }
    }
    FileKey key{ss.st_dev, ss.st_ino};
    if (auto it = core_.files.find(key); it != core_.files.end()) {
      if (it->second.deletePending) return Win32(win32::kAccessDenied);
      // The move is tested like an open for delete access that shares everything. It therefore
      // fails only when a handle with data or delete access did not share deletion.
      if (core_.shareConflict(it->second, kDelete,
                              kFileShareRead | kFileShareWrite | kFileShareDelete))
        return Win32(win32::kSharingViolation);
    }
    if (S_ISDIR(ss.st_mode)) {
      // A folder does not move while something inside it is open.
      std::string prefix = src->linuxPath + "/";
      for (auto& [other, rec] : core_.handles)
        if (rec.kind == HandleRec::Kind::kFile && core_.linuxPathOf(rec).starts_with(prefix))
          return Win32(win32::kAccessDenied);
    }
    std::string target =
        dst->parentLinux + "/" + (caseOnly ? std::string(LastName(to)) : dst->name);
    if (target == src->linuxPath) return {};
    // RENAME_NOREPLACE lets the kernel refuse a target that appeared after the check above; the
    // EEXIST then comes back as kAlreadyExists.
    unsigned int how = (flags & kMoveFileReplaceExisting) || caseOnly ? 0 : RENAME_NOREPLACE;
    // Windows cannot tell a provider that the rename it acknowledged then
    // failed; the simulation renames as the acknowledgement arrives and
    // fails the acknowledgement when the rename fails.
    bool renamed = false;
    uint32_t renameFailed = 0;
    auto doRename = [&]() REQUIRES(core_.mu) -> uint32_t {
      // Set even if the rename then fails, so the fallback at the end does not try a second time.
      renamed = true;
      renameFailed = core_.takeFailure("LocalRename");
      if (renameFailed == 0 &&
          ::renameat2(AT_FDCWD, src->linuxPath.c_str(), AT_FDCWD, target.c_str(), how) != 0)
        renameFailed = Win32Number(FromErrno(errno));
      return renameFailed;
    };
    auto record = core_.readRecordAt(src->linuxPath);
    if (record && record->has_value() && !(*record)->syncRoot) {
      if (Connection* conn = core_.connectionOf(src->linuxPath)) {
        bool dir = S_ISDIR(ss.st_mode);
        const SyncRoot* root = core_.rootOf(src->linuxPath);
        // The target counts as in scope only when it lies under the same sync root as the source.
        const SyncRoot* targetRoot = core_.rootOf(target);
        uint32_t renameFlags = kCfCallbackRenameFlagSourceInScope |
                               (dir ? kCfCallbackRenameFlagIsDirectory : 0) |
                               (targetRoot == root ? kCfCallbackRenameFlagTargetInScope : 0);
        std::string targetWindows = core_.windowsPathOf(target);
        SimCore::Raised r = core_.raise(
            *conn, kCfCallbackTypeNotifyRename, src->linuxPath, pid_,
            [&](CfCallbackParameters& p) {
              p.ParamSize = 16;
              p.Rename.Flags = renameFlags;
            },
            0, 0, targetWindows, doRename);
        if (!r.replied) return Win32(r.win32);
        if (r.status != kStatusSuccess)
          return Win32(r.status == kStatusCloudFileNotInSync ? win32::kCloudFileNotInSync
                                                             : win32::kAccessDenied);
      }
    }
    // Reached without a rename when the source is no placeholder or has no connected provider, so
    // it is done here.
    if (!renamed) doRename();
    return renameFailed != 0 ? Win32(renameFailed) : base::Error{};
  }

  base::Error CreateDirectory(std::string_view path) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("CreateDirectory")) return Win32(code);
    auto r = core_.resolve(path);
    if (!r) return r.error();
    if (r->exists) return Win32(win32::kAlreadyExists);
    if (::mkdir(r->linuxPath.c_str(), 0700) != 0) return FromErrno(errno);
    return {};
  }

  base::Error RemoveDirectory(std::string_view path) override { return removeItem(path, true); }
  base::Error DeleteFile(std::string_view path) override { return removeItem(path, false); }

  base::Result<uint32_t> GetFileAttributes(std::string_view path) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("GetFileAttributes")) return base::Fail(Win32(code));
    auto r = core_.resolve(path);
    if (!r) return base::Fail(r.error());
    if (!r->exists) return base::Fail(Win32(win32::kFileNotFound));
    return core_.findData(r->linuxPath, r->name).FileAttributes;
  }

  base::Result<std::string> GetVolumeFileSystemName(std::string_view volume) override {
    SimLock lock(core_.mu);
    if (uint32_t code = core_.takeFailure("GetVolumeInformation")) return base::Fail(Win32(code));
    if (volume.size() < 2) return base::Fail(Win32(win32::kInvalidName));
    // Only the first two characters are compared, so "C:" and "C:\" find the same volume.
    for (const SimCore::Volume& v : core_.volumes)
      if (SameName(v.drive, volume.substr(0, 2))) return v.fileSystem;
    return base::Fail(Win32(win32::kPathNotFound));
  }

  base::Error ReadDirectoryChanges(Handle directory, void* buffer, uint32_t length,
                                   bool watchSubtree, uint32_t notifyFilter) override {
    SimLock lock(core_.mu);
    return core_.readDirectoryChanges(directory, buffer, length, watchSubtree, notifyFilter);
  }
  base::Result<uint32_t> GetOverlappedResult(Handle directory, bool wait) override {
    SimLock lock(core_.mu);
    return core_.getOverlappedResult(directory, wait);
  }
  base::Error CancelIoEx(Handle directory) override {
    SimLock lock(core_.mu);
    return core_.cancelIo(directory);
  }

 private:
  // Gives the last part of a path with its case kept. Trailing separators are dropped first, so
  // "C:\dir\B\" gives "B".
  static std::string_view LastName(std::string_view path) {
    while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
    size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
  }

  // Returns null for search handles as well as unknown ones, so file methods answer both with
  // kInvalidHandle.
  HandleRec* fileHandle(Handle h) REQUIRES(core_.mu) {
    HandleRec* rec = core_.handle(h);
    return rec != nullptr && rec->kind == HandleRec::Kind::kFile ? rec : nullptr;
  }

  std::map<FileKey, OpenFile>& files() REQUIRES(core_.mu) { return core_.files; }

  // Tests the half-open range against locks held through other handles. A handle's own locks do
  // not stop it, but a second handle of the same process is blocked like any other.
  bool lockedByOther(const HandleRec& rec, Handle h, int64_t offset, int64_t length)
      REQUIRES(core_.mu) {
    auto it = core_.files.find(rec.key);
    if (it == core_.files.end()) return false;
    for (const ByteLock& l : it->second.locks)
      if (l.h != h && l.offset < offset + length && offset < l.offset + l.length) return true;
    return false;
  }

  // Deletes by path through a handle, so share modes, the provider's say and the wait for the last
  // close apply as they do for callers with handles. If others still have the file open, this
  // succeeds and the file goes when they close.
  base::Error removeItem(std::string_view path, bool dir) {
    std::string p(path);
    base::Result<Handle> h;
    {
      SimLock lock(core_.mu);
      auto r = core_.resolve(p);
      if (!r) return r.error();
      if (!r->exists) return Win32(win32::kFileNotFound);
      struct stat st;
      if (::lstat(r->linuxPath.c_str(), &st) != 0) return FromErrno(errno);
      // RemoveDirectory accepts only folders and DeleteFile only other items; each mismatch has
      // its own error code.
      if (dir != S_ISDIR(st.st_mode)) return Win32(dir ? win32::kDirectory : win32::kAccessDenied);
      // Backup semantics let this one call open folders too, and sharing everything keeps it from
      // clashing with handles that allow deletion.
      h = core_.open(pid_, p, kDelete | kFileReadAttributes,
                     kFileShareRead | kFileShareWrite | kFileShareDelete, kOpenExisting,
                     kFileFlagBackupSemantics);
      if (!h) return h.error();
    }
    base::Error err = SetFileDisposition(*h, true);
    // The handle is closed even when marking failed, so it does not leak. The marking error is the
    // one reported if both fail.
    base::Error closeErr = CloseHandle(*h);
    return err ? err : closeErr;
  }

  SimCore& core_;
  uint32_t pid_;
};

}  // namespace

// The result keeps a reference to the core, so the core must outlive it.
std::unique_ptr<Files> NewSimFiles(SimCore& core, uint32_t pid) {
  return std::make_unique<SimFiles>(core, pid);
}

}  // namespace davevizida::platform
