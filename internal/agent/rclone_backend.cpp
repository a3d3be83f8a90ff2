// The drive mode: the account's storage as a drive letter or a new folder,
// served by one rclone remote-control daemon that this backend keeps running.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/drive_internal.h"
#include "internal/agent/internal.h"
#include "internal/agent/mount_point.h"
#include "internal/agent/native_internal.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/drives.h"
#include "internal/rclone/binary.h"
#include "internal/rclone/client.h"
#include "internal/rclone/daemon.h"
#include "internal/rclone/dirty_files.h"
#include "internal/rclone/upload_log.h"
#include "internal/version/version.h"

namespace davevizida::agent {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotMounted = "zovaz is not mounted";

// The record of the mount folder this backend made, in the configuration
// folder: a folder that a crash left behind is still known as ours at the
// next start, and only then removed.
constexpr std::string_view kMadeFolderFile = "mount-folder.json";

// An rclone without "vfs/queue" answers 404 "couldn't find method"; such a
// daemon can never report a queue, which counts as having none mounted.
bool noQueueMethod(const base::Error& err) {
  // The cast gives null for errors that are not an answer from rclone, so a broken connection is
  // not mistaken for a missing method.
  auto* e = base::As<rclone::Error>(err);
  return e != nullptr && e->Status == 404;
}

}  // namespace

// Drives one rclone daemon through its whole life. Start launches or reuses it and mounts, Check
// polls it, and Stop ends it and tidies the mount folder. Calls fetch the daemon through live(),
// which hands out a shared pointer, so a request can finish without holding mu while Stop takes
// the daemon away. Background tasks follow the upload log and delete remote files whose upload was
// cancelled too late.
class rcloneBackend : public Backend, public Keeper {
 public:
  // reach_ is built from deps_.Clock, which works because members are initialized in declaration
  // order and deps_ is declared earlier.
  rcloneBackend(paths::Dirs dirs, Deps deps, logging::Logger log)
      : dirs_(std::move(dirs)), deps_(std::move(deps)), log_(std::move(log)), reach_(deps_.Clock) {}

  // The daemon is killed first, since the watcher ends only when the daemon does; joining before
  // that would wait forever. Tasks hold a bare this pointer, so they must be joined before any
  // member goes.
  ~rcloneBackend() override {
    std::shared_ptr<rclone::Daemon> d;
    {
      base::MutexLock lock(mu);
      d = std::move(daemon);
    }
    if (d) d->Kill();
    joinTasks(true);
    reach_.join();
  }

  std::optional<Stats> Check(const base::Context& ctx) override;
  base::WithError<int> Expedite(const base::Context& ctx) override;
  base::Error Forget(const base::Context& ctx) override;
  std::string Name() override;
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) override;
  base::Error Refresh(const base::Context& ctx) override;
  base::Result<Started> Start(const base::Context& ctx, const nimbo::Account& account,
                              const config::Settings& settings, const nimbo::Info& info) override;
  base::Error Stop(const base::Context& ctx) override;

  base::Result<KeepResult> Keep(const base::Context& ctx, std::string_view path) override;
  base::Result<bool> Lookup(const base::Context& ctx, std::string_view path) override;
  base::Error Release(const base::Context& ctx, std::string_view path) override;

 private:
  // The EXCLUDES marks matter: these methods lock mu themselves, and calling one with mu held
  // would deadlock.
  std::string location() EXCLUDES(mu);
  std::string metaFolder() EXCLUDES(mu);
  void refreshPinned(const base::Context& ctx, const std::string& mountPoint,
                     std::string_view path);
  std::shared_ptr<rclone::Daemon> live() EXCLUDES(mu);
  base::Result<std::shared_ptr<rclone::Daemon>> ensureDaemon(const base::Context& ctx,
                                                             const nimbo::Account& account,
                                                             const config::Settings& settings)
      EXCLUDES(mu);
  void mounted(const std::string& mountPoint, const std::string& remote) EXCLUDES(mu);
  void probe(const std::shared_ptr<rclone::Daemon>& d) EXCLUDES(mu);
  void watchLeftovers(const base::Context& ctx, const leftoverRC& rc, const std::string& logPath);
  void quotaRefused(const std::string& name, base::Time at) EXCLUDES(mu);
  void checkLeftover(const base::Context& ctx, const leftoverRC& rc, const std::string& name,
                     base::Time noticed) EXCLUDES(mu);
  base::Error detachDeadMounts(std::string_view settingsMountPoint) EXCLUDES(mu);
  base::Result<std::string> makeMountFolder(const std::string& mountPoint, bool& made);
  void removeMadeFolder(const std::string& folder);
  std::string madeFolderRecord() const;
  void recordMadeFolder(const std::string& folder);
  void spawn(std::function<void()> fn) EXCLUDES(tasksMu);
  void joinTasks(bool all) EXCLUDES(tasksMu);
  // Without a configured clock the system one is used. Waits in checkLeftover go through it, so a
  // test clock can drive them.
  base::Clock& clock() { return deps_.Clock ? *deps_.Clock : base::SystemClock(); }

  const paths::Dirs dirs_;
  const Deps deps_;
  const logging::Logger log_;

  // Guards the fields below up to madeFolder. It is held only to copy or change them, not during
  // requests to the daemon, so a slow rclone does not block other callers.
  base::Mutex mu;
  std::shared_ptr<rclone::Daemon> daemon GUARDED_BY(mu);
  // Set when a daemon starts and kept after it ends, so Name still shows it.
  std::string version GUARDED_BY(mu);
  std::string mountPoint GUARDED_BY(mu);
  // Stop leaves this in place, because Pending needs it to shorten file names after the unmount.
  std::string remote GUARDED_BY(mu);
  // Zero until the first refusal, then the newest one.
  base::Time refusedAt GUARDED_BY(mu);
  // The folder this backend made for the mount, removed after the unmount.
  std::string madeFolder GUARDED_BY(mu);

  reachability reach_;

  // The thread and the list entry share the done flag, which lets others see that the thread has
  // finished without joining it.
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Separate from mu and not held together with it, so a task may lock mu while another thread
  // adds or collects tasks.
  base::Mutex tasksMu;
  std::list<task> tasks GUARDED_BY(tasksMu);
};

void rcloneBackend::spawn(std::function<void()> fn) {
  base::MutexLock lock(tasksMu);
  // Dropping an entry joins its thread, which is brief because done is set as the thread's last
  // step. A task that calls spawn still has its own flag false, so it cannot end up joining
  // itself.
  tasks.remove_if([](const task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks.push_back(task{std::jthread([fn = std::move(fn), done] {
                         fn();
                         done->store(true);
                       }),
                       done});
}

// With all, waits for everything, including tasks added meanwhile; otherwise collects only
// finished ones. Do not call it with mu held, since tasks lock mu, nor with all from inside a
// task, which would join itself.
void rcloneBackend::joinTasks(bool all) {
  std::list<task> ending;
  {
    base::MutexLock lock(tasksMu);
    if (all) {
      // A watcher still running may add a re-check; take those as well.
      while (!tasks.empty()) {
        ending.splice(ending.end(), tasks);
        // Unlocked while joining, because a running watcher may need tasksMu in spawn before it
        // can end.
        lock.unlock();
        for (auto& t : ending)
          if (t.thread.joinable()) t.thread.join();
        lock.lock();
      }
    } else {
      for (auto it = tasks.begin(); it != tasks.end();) {
        auto next = std::next(it);
        if (it->done->load()) ending.splice(ending.end(), tasks, it);
        it = next;
      }
    }
  }
  // In the partial case the threads are joined here, by the jthread destructors, after the lock is
  // released.
  ending.clear();
}

std::string rcloneBackend::Name() {
  base::MutexLock lock(mu);
  return version.empty() ? "rclone" : "rclone " + version;
}

void rcloneBackend::mounted(const std::string& mp, const std::string& r) {
  base::MutexLock lock(mu);
  mountPoint = mp;
  // Check knows the mount point but not the remote and passes an empty text, which must not erase
  // the one Start stored.
  if (!r.empty()) remote = r;
}

std::string rcloneBackend::location() {
  base::MutexLock lock(mu);
  return mountPoint;
}

std::string rcloneBackend::metaFolder() {
  std::string r;
  {
    base::MutexLock lock(mu);
    r = remote;
  }
  // Empty as long as no mount has set a remote.
  return agent::metaRoot(dirs_.VFSCache(), r);
}

base::Result<bool> rcloneBackend::Lookup(const base::Context&, std::string_view path) {
  // Without a daemon nothing serves the mount folder, and a look at it would report each path as
  // missing instead of the drive as stopped.
  if (!live()) return base::Fail(base::New("the drive is not running"));
  return lookupLocal(location(), path);
}

base::Result<KeepResult> rcloneBackend::Keep(const base::Context& ctx, std::string_view path) {
  if (!live()) return base::Fail(base::New("the drive is not running"));
  std::string mp = location();
  // The mount caches folder listings for ten minutes, so files added elsewhere could be overlooked
  // by the keep. A failed refresh does not stop it; it then works with the listings it has.
  refreshPinned(ctx, mp, path);
  return keepAnswer(driveKeep(ctx, {mp, metaFolder()}, path));
}

base::Error rcloneBackend::Release(const base::Context&, std::string_view) {
  // The drive's cache lets unpinned content go by its own rules; the budget
  // shrinks at the next mount.
  return {};
}

void rcloneBackend::refreshPinned(const base::Context& ctx, const std::string& mp,
                                  std::string_view path) {
  std::shared_ptr<rclone::Daemon> d = live();
  if (!d) return;
  // Parents are refreshed from the top down, because a folder must be known before one inside it
  // can be. For "Docs/Tax/a.pdf" the list is "", "Docs", "Docs/Tax"; a path without "/" gives the
  // root alone.
  std::vector<std::string> dirs{""};
  for (size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1))
    dirs.emplace_back(path.substr(0, at));
  for (const std::string& dir : dirs) {
    if (base::Error err = d->Client.RefreshDir(ctx, "", dir, false)) {
      log_.Debug("refresh before keeping", {{"dir", dir}, {"err", err}});
      return;
    }
  }
  // Asked only now, since the parents' fresh listings decide whether the path exists. A folder
  // then has its whole tree refreshed; a file is already covered by its parent.
  auto folder = lookupLocal(mp, path);
  if (!folder || !*folder) return;
  if (base::Error err = d->Client.RefreshDir(ctx, "", path, true))
    log_.Debug("refresh before keeping", {{"dir", std::string(path)}, {"err", err}});
}

// Returns the running daemon or null. An exit is noticed here, on the next call, rather than when
// it happens.
std::shared_ptr<rclone::Daemon> rcloneBackend::live() {
  base::Error exitErr;
  {
    base::MutexLock lock(mu);
    if (!daemon) return nullptr;
    if (!daemon->Exited()) return daemon;
    exitErr = daemon->ExitErr();
    // Dropping the daemon makes the warning appear once for each exit. The mount point and made
    // folder stay recorded, so Stop can still clean up after a crash.
    daemon.reset();
  }
  log_.Warn("rclone exited unexpectedly", {{"err", exitErr}});
  return nullptr;
}

base::Result<std::shared_ptr<rclone::Daemon>> rcloneBackend::ensureDaemon(
    const base::Context& ctx, const nimbo::Account& account, const config::Settings& settings) {
  // A running daemon is reused as it is, so a changed Transfers setting takes effect only with a
  // new daemon.
  if (auto d = live()) return d;
  auto found = findRclone(ctx, deps_.RcloneBinary);
  // A missing or too old rclone is reported as configError, unlike a daemon that fails to start,
  // whose error is passed on unchanged.
  if (!found) return base::Fail(base::MakeError<configError>(found.error()));

  rclone::Options opts;
  opts.Binary = found->path;
  if (deps_.RemoteEnv) opts.Env = deps_.RemoteEnv(account);
  opts.ConfigFile = dirs_.RcloneConfig();
  opts.CacheDir = dirs_.VFSCache();
  opts.LogFile = dirs_.RcloneLog();
  if (auto sock = dirs_.RcloneSocket()) opts.Socket = *sock;
  opts.PIDFile = dirs_.RclonePIDFile();
  opts.Transfers = settings.Transfers;
  opts.UserAgent = version::UserAgent();
  // The daemon's own waits are for a real program: the system clock.
  auto started = rclone::Start(ctx, opts);
  if (!started) return base::Fail(started.error());
  std::shared_ptr<rclone::Daemon> d(std::move(*started));
  {
    base::MutexLock lock(mu);
    daemon = d;
    version = found->version;
  }
  // Collects finished tasks of an earlier daemon without waiting for those still running.
  joinTasks(false);
  // The watchers end with the daemon: its Done context ends when it exits.
  spawn([this, d, logPath = dirs_.RcloneLog()] { watchLeftovers(d->Done(), d->Client, logPath); });
  return d;
}

base::Result<Started> rcloneBackend::Start(const base::Context& ctx, const nimbo::Account& account,
                                           const config::Settings& settings,
                                           const nimbo::Info& info) {
  std::string diskSize;
  // Asked only when the account info has no quota and the older lookup is configured. The limit of
  // 20 seconds and the mere warning keep a slow or failing lookup from preventing the mount.
  if (info.QuotaBytes == 0 && !deps_.APIBaseURL.empty() && deps_.LegacyQuota) {
    auto [qctx, cancel] = base::WithTimeout(ctx, 20s);
    auto quota = deps_.LegacyQuota(qctx, deps_.APIBaseURL, account);
    cancel();
    if (!quota)
      log_.Warn("quota lookup failed; drive will show rclone's default capacity",
                {{"err", quota.error()}});
    else
      diskSize = *quota;
  }
  auto d = ensureDaemon(ctx, account, settings);
  if (!d) return base::Fail(d.error());
  std::string accountRemote = deps_.Remote ? deps_.Remote(account) : account.Remote();

  // A reused daemon may still have its mount, which is then taken over. The request below is not
  // sent in that case, so a new cache size or mount point waits for the next real mount. A failed
  // listing falls through to mounting.
  if (auto mounts = (*d)->Client.ListMounts(ctx); mounts && !mounts->empty()) {
    mounted(mounts->front().MountPoint, accountRemote);
    return Started{mounts->front().MountPoint, ""};
  }

  // Detaching comes before removing the folder, because rmdir refuses a folder that is still a
  // mount point. Both come before the new mount point is prepared, which may be the same place.
  if (auto err = detachDeadMounts(settings.MountPoint); err)
    log_.Warn("could not detach a dead mount", {{"err", err}});
  // A folder made for an earlier mount that a crash left behind.
  if (std::string left = madeFolderRecord(); !left.empty()) removeMadeFolder(left);

  auto mp = prepareMountPoint(settings.MountPoint);
  if (!mp) return base::Fail(base::MakeError<configError>(mp.error()));
  bool made = false;
  auto folder = makeMountFolder(*mp, made);
  if (!folder) return base::Fail(base::MakeError<configError>(folder.error()));
  const std::string& target = *folder;

  rclone::MountRequest req;
  req.Remote = accountRemote;
  req.MountPoint = target;
  req.MountType = deps_.MountType;
  req.VolumeName = "Nimbo";
  req.CacheMode = "full";
  req.CacheMaxAge = 1h;
  // Already includes the pinned bytes; the agent raises the size before calling Start.
  req.CacheMaxSize = settings.CacheMaxSize;
  req.CacheMinFreeSpace = "2G";
  // The reason refreshPinned exists: a change made on another device may stay unseen this long.
  req.DirCacheTime = 10min;
  req.WriteBack = 5s;
  req.NoModTime = true;
  // Stays empty when no lookup was made or it failed.
  req.DiskSpaceTotalSize = diskSize;
  auto answered = (*d)->Client.Mount(ctx, req);
  if (!answered) {
    // Only a folder created above is removed; a letter's folder that was already there stays.
    if (made) removeMadeFolder(target);
    return base::Fail(base::Wrap(answered.error(), "mount drive"));
  }
  // rclone answers the folder, which is where the files are on this system.
  std::string location = *answered;
  log_.Info("mounted", {{"mount_point", location}, {"rclone_pid", (*d)->Pid()}});
  mounted(location, accountRemote);
  // Remembered only now that the mount worked; until then the record on disk is what survives a
  // crash.
  if (made) {
    base::MutexLock lock(mu);
    madeFolder = target;
  }
  std::string note;
  // The mount is brand new, so anything already queued was left over in the cache from before. A
  // failed query only costs the note.
  if (auto queue = (*d)->Client.Queue(ctx, ""); queue && !queue->empty())
    note = fmt::format("Resuming {} upload(s) from your last session", queue->size());
  return Started{location, note};
}

// No value means there is no mount, which includes a daemon that does not answer the mount listing
// in time. All requests of one poll share the limit of five seconds.
std::optional<Stats> rcloneBackend::Check(const base::Context& ctx) {
  auto d = live();
  if (!d) return std::nullopt;
  auto [cctx, cancel] = base::WithTimeout(ctx, 5s);
  auto mounts = d->Client.ListMounts(cctx);
  if (!mounts || mounts->empty()) {
    cancel();
    return std::nullopt;
  }
  Stats s;
  s.Location = mounts->front().MountPoint;
  mounted(s.Location, "");
  {
    base::MutexLock lock(mu);
    s.QuotaRefusedAt = refusedAt;
  }
  auto vfs = d->Client.VFSStats(cctx, "");
  // Without these statistics the caller still gets the location and the time of the last quota
  // refusal; the rest keeps its default values.
  if (!vfs) {
    cancel();
    return s;
  }
  if (auto queue = d->Client.Queue(cctx, ""))
    for (const auto& item : *queue) s.PendingBytes += item.Size;
  s.UploadsQueued = vfs->DiskCache.UploadsQueued;
  s.UploadsInProgress = vfs->DiskCache.UploadsInProgress;
  s.ErroredFiles = vfs->DiskCache.ErroredFiles;
  s.CacheOutOfSpace = vfs->DiskCache.OutOfSpace;
  if (auto n = d->Client.Transferring(cctx)) s.Transfers = *n;
  cancel();
  // Uses its own context, so the cancel above does not touch it. The state read next can come from
  // an earlier probe if this one is still running.
  probe(d);
  auto st = reach_.state();
  s.Offline = st.Offline;
  s.OfflineSince = st.Since;
  s.OfflineReason = st.Reason;
  return s;
}

void rcloneBackend::probe(const std::shared_ptr<rclone::Daemon>& d) {
  std::string r;
  {
    base::MutexLock lock(mu);
    r = remote;
  }
  // The client is copied: the probe may outlive this poll.
  reach_.maybeProbe([client = d->Client, r](const base::Context& ctx) -> base::Error {
    auto about = client.About(ctx, r);
    if (about) return {};
    // Some storage kinds cannot report usage. That answer says nothing against the connection, so
    // it counts as reachable.
    if (about.error().Text().find("not implemented") != std::string::npos) return {};
    return about.error();
  });
}

// Cleans up even when the daemon fails to stop properly, and returns that error at the end.
// Without a daemon it still detaches and removes what a crashed one left.
base::Error rcloneBackend::Stop(const base::Context& ctx) {
  std::shared_ptr<rclone::Daemon> d;
  std::string made, mp;
  {
    base::MutexLock lock(mu);
    // Taken in one step under the lock, so other calls at once see no daemon and checkLeftover
    // sees an empty mount point. The remote is kept for Pending. The explicit clears matter
    // because a moved-from string has no defined content.
    d = std::move(daemon);
    daemon.reset();
    mp = std::move(mountPoint);
    mountPoint.clear();
    made = std::move(madeFolder);
    madeFolder.clear();
  }
  reach_.reset();
  base::Error err;
  // Called without mu, since the watchers may need it before they can end.
  if (d) err = d->Stop(ctx);
  // The watchers end with the daemon; wait for them here.
  if (d) joinTasks(true);
  // An rclone that was killed left its mount behind; a failed detach is
  // tried again before the next mount.
  for (const std::string& dead : platform::DeadFuseMounts())
    if (dead == mp || dead == made) base::Ignore(platform::DetachMount(dead));
  if (!made.empty()) removeMadeFolder(made);
  return err;
}

base::Error rcloneBackend::detachDeadMounts(std::string_view settingsMountPoint) {
  std::string wanted;
  // "*" and an empty setting name no fixed folder, so wanted stays empty and matches nothing. A
  // letter is changed to upper case before it is turned into its folder.
  if (!settingsMountPoint.empty() && settingsMountPoint != "*")
    wanted = ZovazFolder(IsZovazLetter(settingsMountPoint) ? base::ToUpper(settingsMountPoint)
                                                           : std::string(settingsMountPoint));
  std::string made = madeFolderRecord();
  base::Error first;
  for (const std::string& dead : platform::DeadFuseMounts()) {
    // Only the places this backend mounts: the letters' folders, the
    // configured folder and the one it made.
    if (platform::DriveOfFolder(dead).empty() && dead != wanted && dead != made) continue;
    if (auto err = platform::DetachMount(dead); err) {
      // One stubborn mount does not keep the others from being detached; the first error is
      // reported after the loop.
      if (!first) first = err;
      continue;
    }
    log_.Info("detached a dead mount", {{"mount_point", dead}});
  }
  return first;
}

// made tells the caller who owns the folder: it is true only when this call created it, and only
// then may it be removed later.
base::Result<std::string> rcloneBackend::makeMountFolder(const std::string& mp, bool& made) {
  made = false;
  // FUSE mounts on an existing folder; rclone's own choice is a fresh folder
  // of the drive layer.
  if (mp == "*") {
    auto folder = platform::NewMountFolder();
    if (!folder) return base::Fail(base::Wrap(folder.error(), "prepare mount point"));
    made = true;
    // Recorded before the mount is tried, so a crash in between still leaves a trace for the next
    // start.
    recordMadeFolder(*folder);
    return folder;
  }
  std::string folder = ZovazFolder(mp);
  // Only a letter's parent is created on demand. For a configured folder the parent must exist,
  // otherwise mkdir fails and so does the mount.
  if (IsZovazLetter(mp)) {
    std::string parent = folder.substr(0, folder.rfind('/'));
    if (auto err = config::MkdirAll(parent); err)
      return base::Fail(base::Wrap(err, "prepare mount point"));
  }
  if (::mkdir(folder.c_str(), 0700) == 0) {
    made = true;
    recordMadeFolder(folder);
    return folder;
  }
  // Saved at once, because later calls may overwrite errno. A configured folder that already
  // exists is an error, even if it is empty.
  int e = errno;
  // A letter's folder belongs to the drive layer and may be there already.
  if (e == EEXIST && IsZovazLetter(mp)) return folder;
  return base::Fail(
      base::Wrap(base::PathErrorFromErrno("mkdir", folder, e), "prepare mount point"));
}

void rcloneBackend::removeMadeFolder(const std::string& folder) {
  // Never recursive: a folder with files in it is not ours to remove.
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT)
    log_.Warn("could not remove the mount folder",
              {{"path", folder}, {"err", base::PathErrorFromErrno("rmdir", folder, errno)}});
  // Forgotten even if rmdir failed: a folder that has gained files is given up, not tried again at
  // each start.
  recordMadeFolder("");
}

// A missing, unreadable or malformed record gives an empty text, so nothing is removed on its
// account. The last argument of parse turns exceptions off; bad JSON then yields a value that is
// not an object.
std::string rcloneBackend::madeFolderRecord() const {
  auto data = config::ReadFile(dirs_.Config + "/" + std::string(kMadeFolderFile));
  if (!data) return "";
  base::Json j = base::Json::parse(*data, nullptr, false);
  if (!j.is_object() || !j.contains("folder") || !j["folder"].is_string()) return "";
  return j["folder"].get<std::string>();
}

void rcloneBackend::recordMadeFolder(const std::string& folder) {
  std::string path = dirs_.Config + "/" + std::string(kMadeFolderFile);
  // An empty folder means forget, and a record that is already gone is fine. Failures here are
  // only logged, since the mount itself does not depend on the record.
  if (folder.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      log_.Warn("could not forget the mount folder",
                {{"err", base::PathErrorFromErrno("remove", path, errno)}});
    return;
  }
  base::Json j = {{"folder", folder}};
  if (auto err = config::WriteFileAtomic(path, base::MarshalIndent(j), 0600); err)
    log_.Warn("could not record the mount folder", {{"err", err}});
}

// Asks the daemon first, as it knows the current queue. The cache's metadata on disk is read when
// there is no daemon, nothing mounted or no queue method. Other errors are returned, so that an
// unknown queue is not taken for an empty one.
base::Result<std::vector<rclone::QueueItem>> rcloneBackend::Pending(const base::Context& ctx) {
  if (auto d = live()) {
    auto queue = d->Client.Queue(ctx, "");
    if (queue) return queue;
    if (!rclone::IsNoVFS(queue.error())) {
      if (!noQueueMethod(queue.error())) {
        log_.Warn("reading rclone's upload queue failed", {{"err", queue.error()}});
        return base::Fail(queue.error());
      }
    }
  }
  auto dirty = rclone::DirtyFiles(dirs_.VFSCache());
  if (dirty.err) return base::Fail(dirty.err);
  // The metadata names files below "<remote name>/<path in the remote>/";
  // the queue names them from the drive's root, and so does this list.
  std::string r;
  {
    base::MutexLock lock(mu);
    r = remote;
  }
  // With the remote "nimbo:files" the prefix is "nimbo/files/", and "nimbo/files/Docs/a.txt"
  // becomes "Docs/a.txt". Names outside the prefix, and all names while no remote is known, stay
  // as they are.
  if (std::string meta = metaRoot(dirs_.VFSCache(), r); !meta.empty()) {
    std::string prefix =
        meta.substr(dirs_.VFSCache().size() + std::string("/vfsMeta/").size()) + "/";
    for (auto& item : dirty.value)
      if (base::HasPrefix(item.Name, prefix)) item.Name.erase(0, prefix.size());
  }
  return dirty.value;
}

// Returns how many waiting uploads were asked to start now. Having no daemon, no mount or no queue
// method counts as zero without an error.
base::WithError<int> rcloneBackend::Expedite(const base::Context& ctx) {
  auto d = live();
  if (!d) return {};
  auto queue = d->Client.Queue(ctx, "");
  if (!queue) {
    if (rclone::IsNoVFS(queue.error()) || noQueueMethod(queue.error())) return {};
    return {0, queue.error()};
  }
  int asked = 0;
  for (const auto& item : *queue) {
    if (item.Uploading) continue;
    // The count goes out with the error: if the third request fails, the caller gets 2 and the
    // reason.
    if (auto err = d->Client.Expedite(ctx, "", item.ID); err) return {asked, err};
    ++asked;
  }
  return {asked, {}};
}

base::Error rcloneBackend::Refresh(const base::Context& ctx) {
  auto d = live();
  if (!d) return base::New(std::string(kNotMounted));
  return d->Client.RefreshDir(ctx, "", "", true);
}

// Removes the daemon's whole cache, including changed files that were not uploaded yet. It looks
// neither for a running daemon nor for pending uploads, so both have to be settled before the
// call. A cache folder that does not exist is no error.
base::Error rcloneBackend::Forget(const base::Context&) {
  std::error_code ec;
  std::filesystem::remove_all(dirs_.VFSCache(), ec);
  if (ec) return base::PathErrorFromErrno("remove", dirs_.VFSCache(), ec.value());
  return {};
}

// The upload log --------------------------------------------------------------

void rcloneBackend::watchLeftovers(const base::Context& ctx, const leftoverRC& rc,
                                   const std::string& logPath) {
  base::Error err = rclone::WatchUploadLog(
      ctx, logPath, 500ms,
      [&](const std::string& name, const std::string& newName, base::Time at) {
        log_.Debug("upload cancelled by delete/rename", {{"path", name}, {"new_path", newName}});
        // Runs as its own task because the check waits up to 30 seconds, which would hold up
        // reading the log. Everything is captured by copy, since the check outlives this callback.
        spawn([this, ctx, rc, name, at] { checkLeftover(ctx, rc, name, at); });
      },
      [this](const std::string& name, base::Time at) { quotaRefused(name, at); }, deps_.Clock);
  if (err) log_.Warn("not watching for cancelled uploads", {{"err", err}});
}

void rcloneBackend::quotaRefused(const std::string& name, base::Time at) {
  bool first;
  {
    base::MutexLock lock(mu);
    // Retries are refused again and again, so only the first refusal is logged as a warning.
    // Nothing sets the time back to zero, which makes it one warning for the life of this backend.
    first = refusedAt.IsZero();
    if (at.After(refusedAt)) refusedAt = at;
  }
  if (first)
    log_.Warn("Nimbo refused an upload: storage full; it stays on this computer and is retried",
              {{"path", name}});
}

// Looks twice, as an upload already under way can still reach the storage after the first look.
void rcloneBackend::checkLeftover(const base::Context& ctx, const leftoverRC& rc,
                                  const std::string& name, base::Time noticed) {
  auto start = clock().Steady();
  for (base::Duration delay : {base::Duration(3s), base::Duration(30s)}) {
    // Both delays count from the start, not from the previous look: if the first look at 3 seconds
    // takes 5, the second wait is 22. A sleep cut short means the daemon has ended, and with it
    // the check.
    auto wait = start + delay - clock().Steady();
    if (wait > base::Duration::zero() && clock().Sleep(ctx, wait)) return;
    if (ctx.Done()) return;
    // Read again for each look, because Stop may have cleared the mount point since; reapLeftover
    // then does nothing.
    std::string r, mp;
    {
      base::MutexLock lock(mu);
      r = remote;
      mp = mountPoint;
    }
    auto [cctx, cancel] = base::WithTimeout(ctx, 30s);
    auto got = reapLeftover(cctx, rc, r, mp, log_, name, noticed);
    cancel();
    if (got.err) log_.Warn("checking a cancelled upload", {{"path", name}, {"err", got.err}});
    // Stops only after a deletion. An error or nothing to delete leads to the second look.
    if (got.value) return;
  }
}

// Deletes the remote file only if the mount is there, the name is not queued, the local file is
// gone and the remote one is not newer. The result is true only when this call deleted it; false
// without an error means there was a reason to leave it.
base::WithError<bool> reapLeftover(const base::Context& ctx, const leftoverRC& rc,
                                   std::string_view remote, std::string_view mountPoint,
                                   const logging::Logger& log, std::string_view name,
                                   base::Time noticed) {
  if (mountPoint.empty() || remote.empty() || name.empty()) return {};
  // The remote-control requests carry names as JSON text, where bytes that
  // are not UTF-8 become U+FFFD: they would address another object.
  if (!base::ValidUTF8(name)) return {};
  // Every look is fresh and made right before the deletion: a file another
  // device uploaded, or one that came back, must never be removed.
  auto mounts = rc.ListMounts(ctx);
  if (!mounts) return {false, mounts.error()};
  std::string folder = ZovazFolder(mountPoint);
  bool listed = false;
  for (const auto& m : *mounts)
    listed = listed || m.MountPoint == mountPoint || m.MountPoint == folder;
  // In an unmounted folder each file looks deleted, so without this check the local test below
  // would condemn files that are still wanted.
  if (!listed) return {};
  auto queue = rc.Queue(ctx, "");
  if (!queue) return {false, queue.error()};
  // A queued name means that new content is waiting to be uploaded under it.
  for (const auto& item : *queue)
    if (item.Name == name) return {};
  struct stat st {};
  std::string local = localPath(mountPoint, name);
  // lstat also counts a link as present, even one whose target is missing.
  if (::lstat(local.c_str(), &st) == 0) return {};
  // Only ENOENT proves that the file is gone. A dead mount, for instance, fails with another error
  // and must not lead to a deletion.
  if (errno != ENOENT) return {false, base::PathErrorFromErrno("lstat", local, errno)};
  auto entry = rc.Stat(ctx, remote, name);
  if (!entry) return {false, entry.error()};
  if (!*entry || (*entry)->IsDir) return {};
  // An object written after the cancellation was noticed is a newer upload
  // (perhaps from another device), not the cancelled one.
  if (!noticed.IsZero() && (*entry)->ModTime.After(noticed)) return {};
  if (auto err = rc.DeleteFile(ctx, remote, name); err) {
    auto* e = base::As<rclone::Error>(err);
    // Already gone, so there is neither a deletion to report nor an error.
    if (e != nullptr && e->Status == 404) return {};
    return {false, err};
  }
  log.Info("removed a file from Nimbo that was deleted or renamed during its upload",
           {{"path", std::string(name)}, {"size", (*entry)->Size}});
  return {true, {}};
}

// A configured path is used as given, without falling back to the search if it fails. The version
// is asked for on each call, so a replaced binary is noticed at the next daemon start.
base::Result<foundRclone> findRclone(const base::Context& ctx, std::string_view configured) {
  std::string binary(configured);
  if (binary.empty()) {
    auto found = rclone::FindBinary();
    if (!found) return base::Fail(found.error());
    binary = *found;
  }
  auto ver = rclone::BinaryVersion(ctx, binary);
  if (!ver) return base::Fail(ver.error());
  if (!rclone::VersionAtLeast(*ver, rclone::kMinVersion))
    return base::Fail(rclone::TooOld(binary, *ver));
  return foundRclone{binary, *ver};
}

base::Result<std::string> Agent::RcloneBinary(const base::Context& ctx) const {
  // The same check ensureDaemon makes, so a path returned here has also passed the minimum
  // version.
  auto found = findRclone(ctx, deps.RcloneBinary);
  if (!found) return base::Fail(found.error());
  return found->path;
}

// Leading slashes are dropped so that "/Docs/a" and "Docs/a" name the same file below the root. An
// empty path gives the root itself, and a root ending in "/" gets no second one.
std::string localPath(std::string_view root, std::string_view path) {
  std::string out = ZovazFolder(root);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  if (out.empty() || out.back() != '/') out += '/';
  return out + std::string(path);
}

// "nimbo:/files/" gives "<cache>/vfsMeta/nimbo/files" and "nimbo:" gives "<cache>/vfsMeta/nimbo".
// Without a name before the colon there is no folder to point to, and the result is empty; Pending
// then leaves names unshortened.
std::string metaRoot(std::string_view cacheDir, std::string_view remote) {
  size_t colon = remote.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string out = std::string(cacheDir) + "/vfsMeta/" + std::string(remote.substr(0, colon));
  std::string_view path = remote.substr(colon + 1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty()) out += "/" + std::string(path);
  return out;
}

std::shared_ptr<Backend> newRcloneBackend(const paths::Dirs& dirs, const Deps& deps,
                                          const logging::Logger& log) {
  return std::make_shared<rcloneBackend>(dirs, deps, log);
}

}  // namespace davevizida::agent
