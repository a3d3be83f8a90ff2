// The front of the synced folder: a FUSE file system served in this process
// in which every request of another program is one file call of the
// simulated platform made as that program, so that its reads fetch missing
// data, its deletes and renames ask the provider, and its writes go through
// the platform's handles.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/text.h"
#include "internal/platform/cloud_front.h"
#include "internal/platform/drives.h"
#include "internal/platform/move_items.h"
#include "internal/platform/remove_all.h"
#include "internal/platform/win_types.h"

namespace davevizida::platform {

int ErrnoForWin32(uint32_t code) {
  switch (code) {
    case win32::kFileNotFound:
    case win32::kPathNotFound:
      return ENOENT;
    case win32::kAccessDenied:
    case win32::kCloudFileNotInSync:  // the provider refused the change
      return EACCES;
    case win32::kSharingViolation:
    case win32::kLockViolation:
      return EBUSY;
    case win32::kFileExists:
    case win32::kAlreadyExists:
      return EEXIST;
    case win32::kDirNotEmpty:
      return ENOTEMPTY;
    case win32::kInvalidName:
    case win32::kInvalidParameter:
      return EINVAL;
    case win32::kDirectory:
      return ENOTDIR;
    default:
      return EIO;  // a fetch that failed, and anything else the platform says
  }
}

namespace {

int errnoOf(const base::Error& err) {
  return -ErrnoForWin32(Win32Number(err));
}

// A name a Windows program could not make: a "\", a character Windows
// refuses, or bytes that are not UTF-8.
bool refusedName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!base::ValidUTF8(name)) return true;
  for (unsigned char c : name) {
    if (c < 32) return true;
    if (std::strchr("<>:\"\\|?*", c) != nullptr && c != 0) return true;
  }
  return false;
}

// The thread group of a calling thread: the process Windows would name.
uint32_t processOf(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Tgid:")) return static_cast<uint32_t>(std::atoi(line.c_str() + 5));
  return static_cast<uint32_t>(tid);
}

int64_t filetimeOf(const timespec& ts) {
  if (ts.tv_nsec == UTIME_OMIT) return 0;
  timespec t = ts;
  if (ts.tv_nsec == UTIME_NOW) ::clock_gettime(CLOCK_REALTIME, &t);
  return kFiletimeUnixEpoch + static_cast<int64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100;
}

}  // namespace

// What tells one content of a file from another: the file, its version
// (a placeholder's identity), its size and last write. The platform's own
// data writes (hydration) change none of them.
struct contentKey {
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime = 0;
  std::string identity;
  bool operator==(const contentKey&) const = default;
};

struct CloudFront::served {
  SimPlatform& sim;
  std::string windowsRoot;
  std::string mountPoint;
  std::string backing;  // the Linux folder of windowsRoot

  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<SimProgram>> programs;
  // By path, the content the kernel's cached pages of the file hold: a file
  // read while it stayed the same; an open that finds it unchanged keeps
  // those pages, any other drops them.
  std::map<std::string, contentKey> cachedPages;

  // One open file of a program.
  struct file {
    std::shared_ptr<SimProgram> program;
    Handle h = kInvalidHandle;
    bool append = false;
    std::string path;
    std::optional<contentKey> opened;  // the content as the open found it
    std::mutex mu;                     // the handle's position is one per handle
  };
  // The open files, owned here rather than by the kernel's handles: a lazy
  // unmount sends no release for the files still open, and these go with
  // the session instead.
  std::map<const file*, std::unique_ptr<file>> open;

  file* keep(std::unique_ptr<file> f) {
    file* raw = f.get();
    std::lock_guard lock(mu);
    open.emplace(raw, std::move(f));
    return raw;
  }
  std::unique_ptr<file> let(const file* f) {
    std::lock_guard lock(mu);
    auto it = open.find(f);
    if (it == open.end()) return nullptr;
    std::unique_ptr<file> out = std::move(it->second);
    open.erase(it);
    return out;
  }

  // The Linux path of a path under the mount and its lstat, or -errno. The
  // name as it is on disk is found without the simulation; only a name in
  // another case goes through its case-insensitive lookup.
  int locate(const char* path, std::string& linux, struct stat& st) {
    linux = backing + path;
    if (::lstat(linux.c_str(), &st) == 0) return 0;
    if (errno != ENOENT && errno != ENOTDIR) return -errno;
    auto found = sim.LinuxPath(windows(path));
    if (!found) return errnoOf(found.error());
    linux = std::move(*found);
    return ::lstat(linux.c_str(), &st) == 0 ? 0 : -errno;
  }

  // As getattr shows the item: on disk is the data that is here, not the
  // placeholder's own record (which would show as a block).
  void show(const std::string& linux, struct stat& st, SimPlaceholderState* state = nullptr) {
    if (!S_ISREG(st.st_mode)) return;
    auto got = sim.StateOf(linux, st);
    if (!got) return;
    if (got->placeholder) st.st_blocks = (got->onDisk + 4095) / 4096 * 8;
    if (state != nullptr) *state = std::move(*got);
  }

  std::optional<contentKey> contentOf(const char* path) {
    std::string linux;
    struct stat st;
    if (locate(path, linux, st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    SimPlaceholderState state;
    show(linux, st, &state);
    return contentKey{st.st_ino, st.st_size,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      state.identity};
  }

  std::string windows(const char* path) const {
    std::string out = windowsRoot;
    for (const char* p = path; *p != '\0'; ++p) out += *p == '/' ? '\\' : *p;
    while (out.size() > windowsRoot.size() && out.back() == '\\') out.pop_back();
    return out;
  }

  std::shared_ptr<SimProgram> caller() {
    uint32_t pid = processOf(fuse_get_context()->pid);
    std::lock_guard lock(mu);
    auto& p = programs[pid];
    if (!p) {
      if (programs.size() > 512) {
        // Programs that ended leave their entries; a program that still
        // has files open keeps its own through them.
        std::erase_if(programs, [&](const auto& e) { return e.first != pid; });
      }
      p = std::make_shared<SimProgram>(sim, pid);
    }
    return p;
  }
};

namespace {

CloudFront::served& me() {
  return *static_cast<CloudFront::served*>(fuse_get_context()->private_data);
}

using file = CloudFront::served::file;

file* fileOf(fuse_file_info* fi) {
  return reinterpret_cast<file*>(fi->fh);
}

int doGetattr(const char* path, struct stat* st, fuse_file_info*) {
  std::string linux;
  if (int rc = me().locate(path, linux, *st); rc != 0) return rc;
  if (S_ISLNK(st->st_mode)) return -ENOENT;  // not something a Windows program meets
  me().show(linux, *st);
  return 0;
}

int doReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
  // The folder's entries as they are on disk, which is what a listing of it
  // through the platform gives, read without its lock: a walk of a large
  // tree asks for nothing else. Each comes with its kind, so that the walk
  // need not look every file up.
  std::string linux;
  struct stat st;
  if (int rc = me().locate(path, linux, st); rc != 0) return rc;
  DIR* d = ::opendir(linux.c_str());
  if (d == nullptr) return -errno;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat one;
      if (::fstatat(::dirfd(d), e->d_name, &one, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = IFTODT(one.st_mode);
    }
    if (type == DT_LNK) continue;  // not something a Windows program meets
    struct stat kind {};
    kind.st_mode = DTTOIF(type);
    fill(buf, e->d_name, &kind, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  ::closedir(d);
  return 0;
}

uint32_t accessOf(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return kGenericWrite;
    case O_RDWR:
      return kGenericRead | kGenericWrite;
    default:
      return kGenericRead;
  }
}

constexpr uint32_t kShareAll = kFileShareRead | kFileShareWrite | kFileShareDelete;

int openAs(const char* path, fuse_file_info* fi, uint32_t disposition) {
  auto program = me().caller();
  auto h = program->Fs().CreateFile(me().windows(path), accessOf(fi->flags), kShareAll, disposition,
                                    kFileAttributeNormal);
  if (!h) return errnoOf(h.error());
  auto f = std::make_unique<file>();
  f->program = program;
  f->h = *h;
  f->append = (fi->flags & O_APPEND) != 0;
  f->path = path;
  f->opened = me().contentOf(path);
  if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY) {
    base::Error err = program->Fs().SetEndOfFile(*h);  // the position is 0 after the open
    if (err) {
      base::Ignore(program->Fs().CloseHandle(*h));  // the truncation's error says it
      return errnoOf(err);
    }
  }
  {
    std::lock_guard lock(me().mu);
    auto it = me().cachedPages.find(f->path);
    fi->keep_cache = f->opened && it != me().cachedPages.end() && it->second == *f->opened;
  }
  fi->fh = reinterpret_cast<uint64_t>(me().keep(std::move(f)));
  return 0;
}

int doOpen(const char* path, fuse_file_info* fi) {
  return openAs(path, fi, kOpenExisting);
}

int doCreate(const char* path, mode_t, fuse_file_info* fi) {
  if (refusedName(path)) return -EINVAL;
  return openAs(path, fi, (fi->flags & O_EXCL) ? kCreateNew : kOpenAlways);
}

int doRead(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  file* f = fileOf(fi);
  std::lock_guard lock(f->mu);
  Files& fs = f->program->Fs();
  if (auto at = fs.SetFilePointer(f->h, off, kFileBegin); !at) return errnoOf(at.error());
  size_t done = 0;
  while (done < size) {
    auto n = fs.ReadFile(f->h, buf + done, static_cast<uint32_t>(size - done));
    if (!n) return done > 0 ? static_cast<int>(done) : errnoOf(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return static_cast<int>(done);
}

int doWrite(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  file* f = fileOf(fi);
  std::lock_guard lock(f->mu);
  Files& fs = f->program->Fs();
  auto at =
      f->append ? fs.SetFilePointer(f->h, 0, kFileEnd) : fs.SetFilePointer(f->h, off, kFileBegin);
  if (!at) return errnoOf(at.error());
  size_t done = 0;
  while (done < size) {
    auto n = fs.WriteFile(f->h, buf + done, static_cast<uint32_t>(size - done));
    if (!n) return done > 0 ? static_cast<int>(done) : errnoOf(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return static_cast<int>(done);
}

int doRelease(const char*, fuse_file_info* fi) {
  std::unique_ptr<file> f = me().let(fileOf(fi));
  if (!f) return 0;
  base::Ignore(f->program->Fs().CloseHandle(f->h));  // close(2) has been answered already
  // What was read through this handle is of one content only if the file
  // stayed as the open found it.
  std::optional<contentKey> now = me().contentOf(f->path.c_str());
  std::lock_guard lock(me().mu);
  if (f->opened && now == f->opened) {
    if (me().cachedPages.size() >= 4096) me().cachedPages.clear();
    me().cachedPages[f->path] = *now;
  } else {
    me().cachedPages.erase(f->path);
  }
  return 0;
}

int doTruncate(const char* path, off_t size, fuse_file_info* fi) {
  auto cut = [&](Files& fs, Handle h) -> int {
    if (auto at = fs.SetFilePointer(h, size, kFileBegin); !at) return errnoOf(at.error());
    base::Error err = fs.SetEndOfFile(h);
    return err ? errnoOf(err) : 0;
  };
  if (fi != nullptr && fi->fh != 0) {
    file* f = fileOf(fi);
    std::lock_guard lock(f->mu);
    return cut(f->program->Fs(), f->h);
  }
  auto program = me().caller();
  auto h = program->Fs().CreateFile(me().windows(path), kGenericWrite, kShareAll, kOpenExisting, 0);
  if (!h) return errnoOf(h.error());
  int rc = cut(program->Fs(), *h);
  base::Ignore(program->Fs().CloseHandle(*h));  // the truncation's answer is what counts
  return rc;
}

int doUtimens(const char* path, const timespec tv[2], fuse_file_info*) {
  auto program = me().caller();
  auto h = program->Fs().CreateFile(me().windows(path), kFileWriteAttributes, kShareAll,
                                    kOpenExisting, kFileFlagBackupSemantics);
  if (!h) return errnoOf(h.error());
  base::Error err = program->Fs().SetFileTime(*h, 0, filetimeOf(tv[0]), filetimeOf(tv[1]));
  base::Ignore(program->Fs().CloseHandle(*h));  // the time change's answer is what counts
  return err ? errnoOf(err) : 0;
}

int doUnlink(const char* path) {
  base::Error err = me().caller()->Fs().DeleteFile(me().windows(path));
  return err ? errnoOf(err) : 0;
}

int doRmdir(const char* path) {
  base::Error err = me().caller()->Fs().RemoveDirectory(me().windows(path));
  return err ? errnoOf(err) : 0;
}

int doMkdir(const char* path, mode_t) {
  if (refusedName(path)) return -EINVAL;
  base::Error err = me().caller()->Fs().CreateDirectory(me().windows(path));
  return err ? errnoOf(err) : 0;
}

int doRename(const char* from, const char* to, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  if (refusedName(to)) return -EINVAL;
  auto program = me().caller();
  Files& fs = program->Fs();
  std::string target = me().windows(to);
  auto attrs = fs.GetFileAttributes(target);
  if (attrs) {
    if (flags & RENAME_NOREPLACE) return -EEXIST;
    if (*attrs & kFileAttributeDirectory) return -EEXIST;  // Windows never replaces a folder
    // The file in the way goes first, asked of its owner like any delete;
    // a refusal leaves both as they were.
    if (base::Error err = fs.DeleteFile(target)) return errnoOf(err);
  }
  base::Error err = fs.MoveFileEx(me().windows(from), target, 0);
  return err ? errnoOf(err) : 0;
}

int doStatfs(const char* path, struct statvfs* st) {
  auto linux = me().sim.LinuxPath(me().windows(path));
  if (!linux) return errnoOf(linux.error());
  return ::statvfs(linux->c_str(), st) == 0 ? 0 : -errno;
}

int doChmod(const char*, mode_t, fuse_file_info*) {
  return 0;  // Windows files have no modes to change
}

int doChown(const char*, uid_t, gid_t, fuse_file_info*) {
  return 0;
}

int doFlush(const char*, fuse_file_info*) {
  return 0;
}

int doFsync(const char*, int, fuse_file_info*) {
  return 0;
}

void* doInit(fuse_conn_info* conn, fuse_config* cfg) {
  // The provider changes the folder behind the kernel's back: no name or
  // attribute is cached that could be out of date.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 0;
  // Pages are: each open keeps them only when the file is the one they were
  // read from (see cachedPages). Without this the kernel would ask for the
  // attributes before every read, as none are cached.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  return fuse_get_context()->private_data;
}

fuse_operations makeOps() {
  fuse_operations ops{};
  ops.getattr = doGetattr;
  ops.readdir = doReaddir;
  ops.open = doOpen;
  ops.create = doCreate;
  ops.read = doRead;
  ops.write = doWrite;
  ops.release = doRelease;
  ops.truncate = doTruncate;
  ops.utimens = doUtimens;
  ops.unlink = doUnlink;
  ops.rmdir = doRmdir;
  ops.mkdir = doMkdir;
  ops.rename = doRename;
  ops.statfs = doStatfs;
  ops.chmod = doChmod;
  ops.chown = doChown;
  ops.flush = doFlush;
  ops.fsync = doFsync;
  ops.init = doInit;
  return ops;
}

const fuse_operations kOps = makeOps();

}  // namespace

struct CloudFront::session {
  std::unique_ptr<served> state;
  struct fuse* f = nullptr;
  std::jthread loop;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

CloudFront::CloudFront() = default;

CloudFront::~CloudFront() {
  base::Ignore(Unmount());  // nothing is left to tell at the end
  std::lock_guard lock(mu_);
  for (auto& s : draining_) {
    if (s->loop.joinable()) s->loop.join();
    fuse_destroy(s->f);
  }
  draining_.clear();
}

base::Error CloudFront::Mount(SimPlatform& sim, std::string_view windowsRoot,
                              std::string_view mountPoint) {
  std::lock_guard lock(mu_);
  reap();
  if (live_) return base::New("the Nimbo folder is served already");
  auto backing = sim.LinuxPath(windowsRoot);
  if (!backing) return base::Wrap(backing.error(), "serve the Nimbo folder");
  auto s = std::make_unique<session>();
  s->state = std::make_unique<served>(sim, std::string(windowsRoot), std::string(mountPoint));
  s->state->backing = std::move(*backing);
  while (s->state->backing.size() > 1 && s->state->backing.back() == '/')
    s->state->backing.pop_back();
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, "davevizida");
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, "fsname=nimbo,subtype=davevizida");
  s->f = fuse_new(&args, &kOps, sizeof kOps, s->state.get());
  fuse_opt_free_args(&args);
  if (s->f == nullptr) return base::New("serve the Nimbo folder: FUSE refused the file system");
  std::string mp(mountPoint);
  if (fuse_mount(s->f, mp.c_str()) != 0) {
    fuse_destroy(s->f);
    return base::Newf("serve the Nimbo folder: FUSE could not mount it at {}", mp);
  }
  struct fuse* f = s->f;
  auto done = s->done;
  s->loop = std::jthread([f, done] {
    // One thread per waiting request: a read that waits for its data holds
    // up no other.
    fuse_loop_mt(f, 0);
    done->store(true);
  });
  live_ = std::move(s);
  return {};
}

base::Error CloudFront::Unmount() {
  std::unique_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    s = std::move(live_);
  }
  if (!s) return {};
  fuse_exit(s->f);
  // Lazily, so that no program that is still in the folder holds this up;
  // the session ends once the last of them has let go.
  base::Error err = DetachMount(s->state->mountPoint);
  for (int i = 0; i < 200 && !s->done->load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(mu_);
  draining_.push_back(std::move(s));
  reap();
  return err;
}

void CloudFront::reap() {
  for (auto it = draining_.begin(); it != draining_.end();) {
    if (!(*it)->done->load()) {
      ++it;
      continue;
    }
    (*it)->loop.join();
    fuse_destroy((*it)->f);
    it = draining_.erase(it);
  }
}

base::Error PrepareFrontFolder(const std::string& userFolder, const std::string& backing) {
  struct stat st {};
  if (::stat(userFolder.c_str(), &st) != 0 && errno == ENOTCONN) {
    if (base::Error err = DetachMount(userFolder)) return err;
  }
  if (::mkdir(userFolder.c_str(), 0700) != 0 && errno != EEXIST)
    return base::PathErrorFromErrno("mkdir", userFolder, errno);
  // What a user left in the folder while it was not served joins the synced
  // folder as new files.
  for (const std::string& path : WalkTree(userFolder)) {
    if (path == userFolder || path.find('/', userFolder.size() + 1) != std::string::npos) continue;
    std::string name = path.substr(userFolder.size() + 1);
    base::Error err = MoveNoReplace(path, backing + "/" + name);
    if (base::Is(err, ErrTargetTaken))
      return base::Errorf({err}, path + " is in the way of the Nimbo folder; move it elsewhere");
    if (err) return err;
  }
  return {};
}

}  // namespace davevizida::platform
