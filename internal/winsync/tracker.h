// The sync status tracker: what the user and the agent need to know about one
// sync root (running uploads, per-path problems, the last error, the store's
// reachability, the last sync, the progress of remote deletions). It holds no
// timers and does no work of its own; every change comes from a caller, and
// every operation holds the lock for its whole duration and calls nothing
// outside, so it may be called while the caller holds locks of its own.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/winsync/planner.h"  // Problem

namespace davevizida::winsync {

// One sync root's state as the agent reads it.
struct Status {
  int64_t Waiting = 0;
  int64_t Uploading = 0;
  int64_t Errors = 0;             // every path with a problem
  std::vector<Problem> Problems;  // sorted by Path, at most 100
  base::Time LastSync;
  std::string LastError;
  base::Time LastErrorAt;
  bool Offline = false;
  base::Time OfflineSince;
  std::string OfflineError;
  int64_t Deleting = 0;
  int64_t DeletesTotal = 0;
  int64_t DeletesDone = 0;
  int64_t DeletesFailed = 0;

  bool operator==(const Status&) const = default;
};

// Keys in the record's order; "problems", "last_error", "offline",
// "offline_since" and "offline_error" are left out when empty. Marshal it with
// base::Marshal, which never throws.
base::Json ToJSON(const Status& status);

class tracker {
 public:
  // The clock gives "now" of the deletion counters.
  explicit tracker(base::Clock& clock) : clock_(clock) {}
  tracker(const tracker&) = delete;
  tracker& operator=(const tracker&) = delete;

  void startUpload(const std::string& rel) EXCLUDES(mu);
  void endUpload(const std::string& rel) EXCLUDES(mu);
  void fail(const std::string& path, const base::Error& err, base::Time at) EXCLUDES(mu);
  void ok(const std::string& path) EXCLUDES(mu);
  void generalError(const base::Error& err, base::Time at) EXCLUDES(mu);
  void clearProblems() EXCLUDES(mu);
  void remoteFailed(const base::Error& err, base::Time at) EXCLUDES(mu);
  void remoteOK() EXCLUDES(mu);
  void deleteQueued(int64_t n) EXCLUDES(mu);
  void deleteFinished(bool failed) EXCLUDES(mu);
  void deleteDropped(int64_t n) EXCLUDES(mu);
  void synced(base::Time at) EXCLUDES(mu);
  Status snapshot(int64_t waiting) EXCLUDES(mu);

 private:
  base::Clock& clock_;
  base::Mutex mu;
  std::set<std::string> uploading GUARDED_BY(mu);          // lower-cased relative paths
  std::map<std::string, Problem> problems GUARDED_BY(mu);  // keyed by the exact path
  base::Time lastSync GUARDED_BY(mu);
  std::string lastErr GUARDED_BY(mu);
  base::Time lastErrAt GUARDED_BY(mu);
  base::Time offSince GUARDED_BY(mu);
  std::string offErr GUARDED_BY(mu);
  int64_t delTotal GUARDED_BY(mu) = 0;
  int64_t delDone GUARDED_BY(mu) = 0;
  int64_t delFailed GUARDED_BY(mu) = 0;
  base::Time delEnded GUARDED_BY(mu);
};

}  // namespace davevizida::winsync
