// The drive mode's own pieces: the mount-point rules and the reachability
// prober, shared by the drive backend and its tests.
#pragma once

#ifndef DZ_PACKAGE_AGENT
#error "internal/agent/drive_internal.h is private to the agent package"
#endif

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "internal/rclone/client.h"

namespace davevizida::agent {

// Whether the system has that drive (an upper-cased "X:"); false when it
// cannot report its drives.
bool zovazInUse(std::string_view letter);

// The mount point to hand to rclone for the settings' mount_point, or the
// reason it cannot be used. Nothing is created or changed on disk.
base::Result<std::string> prepareMountPoint(std::string_view mountPoint);

// The remote-control calls the leftover reaper needs (DeleteFile,
// ListMounts, Queue, Stat).
using leftoverRC = rclone::Client;

// Removes the object of an upload that was cancelled by a delete or rename,
// after making sure, with fresh looks, that it is one: the drive is mounted
// at mountPoint, the name is not queued, the file is absent through the
// mount, and the object exists and was not written after noticed. Answers
// whether an object was removed.
base::WithError<bool> reapLeftover(const base::Context& ctx, const leftoverRC& rc,
                                   std::string_view remote, std::string_view mountPoint,
                                   const logging::Logger& log, std::string_view name,
                                   base::Time noticed);

struct foundRclone {
  std::string path;
  std::string version;
};
// The configured rclone (else the one found) and its version; refused when
// older than the drive mode needs.
base::Result<foundRclone> findRclone(const base::Context& ctx, std::string_view configured);

// The local path of a drive path ("a/b", "/"-separated, relative to the
// drive's root) below a mount point: a drive letter or a path on one stands
// for its folder here, so "Z:" and "a/b" give the folder of Z with "/a/b".
std::string localPath(std::string_view root, std::string_view path);

// The folder of rclone's cache metadata for the files of a remote
// ("nimbo:ana@example.com" gives "<cacheDir>/vfsMeta/nimbo/ana@example.com");
// empty when the remote has no name before its ":".
std::string metaRoot(std::string_view cacheDir, std::string_view remote);

// A short text for the status message from an error's text.
std::string shortReason(std::string_view text);

// Whether the storage service can be reached, from a cheap probe run now and
// then beside the agent's poll. The probe runs on a task of its own, at most
// one at a time; the destructor waits for every probe still running.
class reachability {
 public:
  using ProbeFunc = std::function<base::Error(const base::Context&)>;

  // The clock for the probes' spacing and the offline time; none means the
  // system clock. Not owned.
  explicit reachability(base::Clock* clock = nullptr) : now_(clock) {}
  ~reachability();
  reachability(const reachability&) = delete;
  reachability& operator=(const reachability&) = delete;

  // Starts a probe when one is due: 30 s after the last one started while
  // reachable, 10 s while unreachable.
  void maybeProbe(ProbeFunc probe) EXCLUDES(mu);

  struct State {
    bool Offline = false;
    base::Time Since;
    std::string Reason;
  };
  State state() EXCLUDES(mu);

  // Back to online and never probed; a probe still running is void.
  void reset() EXCLUDES(mu);

  // Waits for every probe task to end (the backend's end, and tests).
  void join() EXCLUDES(tasksMu);

 private:
  void run(uint64_t gen, const ProbeFunc& probe);
  void record(uint64_t gen, const base::Error& err) EXCLUDES(mu);
  base::Clock& clock();

  base::Clock* now_;
  base::Mutex mu;
  uint64_t gen GUARDED_BY(mu) = 0;
  bool probing GUARDED_BY(mu) = false;
  bool haveLast GUARDED_BY(mu) = false;
  base::SteadyClock::time_point last GUARDED_BY(mu);
  base::Time since GUARDED_BY(mu);
  std::string reason GUARDED_BY(mu);

  // The probe tasks; finished ones are joined when the next probe starts.
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex tasksMu;
  std::list<task> tasks GUARDED_BY(tasksMu);
};

}  // namespace davevizida::agent
