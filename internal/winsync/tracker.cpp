#include "internal/winsync/tracker.h"

#include <algorithm>
#include <chrono>

#include "internal/winsync/names.h"

namespace davevizida::winsync {

namespace {

// A batch of remote deletions that has been complete for longer than this
// is over: the next queued deletion starts a batch of its own.
constexpr base::Duration kBatchOver = std::chrono::seconds(10);
// The status stays small however many paths fail.
constexpr size_t kMaxProblems = 100;

// Times come from the clock, inside the years JSON times can hold; the
// record must encode whatever happens, so a time beyond them reads as zero.
base::Json TimeOrZero(const base::Time& t) {
  base::Result<base::Json> j = base::TimeJson(t);
  return j ? *j : *base::TimeJson(base::Time());
}

}  // namespace

base::Json ToJSON(const Status& s) {
  base::Json j = base::Json::object();
  j["waiting"] = s.Waiting;
  j["uploading"] = s.Uploading;
  j["errors"] = s.Errors;
  if (!s.Problems.empty()) {
    base::Json list = base::Json::array();
    for (const Problem& p : s.Problems) list.push_back(ToJSON(p));
    j["problems"] = std::move(list);
  }
  j["last_sync"] = TimeOrZero(s.LastSync);
  base::SetOmitEmpty(j, "last_error", s.LastError);
  j["last_error_at"] = TimeOrZero(s.LastErrorAt);
  base::SetOmitEmpty(j, "offline", s.Offline);
  // omitempty never drops a struct, but an unset time is what "empty" means
  // here: the record says the store is reachable.
  if (!s.OfflineSince.IsZero()) j["offline_since"] = TimeOrZero(s.OfflineSince);
  base::SetOmitEmpty(j, "offline_error", s.OfflineError);
  j["deleting"] = s.Deleting;
  j["deletes_total"] = s.DeletesTotal;
  j["deletes_done"] = s.DeletesDone;
  j["deletes_failed"] = s.DeletesFailed;
  return j;
}

void tracker::startUpload(const std::string& rel) {
  base::MutexLock lock(mu);
  uploading.insert(foldKey(rel));
}

void tracker::endUpload(const std::string& rel) {
  base::MutexLock lock(mu);
  uploading.erase(foldKey(rel));
}

void tracker::fail(const std::string& path, const base::Error& err, base::Time at) {
  std::string text = err.Text();
  base::MutexLock lock(mu);
  problems[path] = Problem{path, text, at};
  lastErr = path + ": " + text;
  lastErrAt = at;
}

void tracker::ok(const std::string& path) {
  base::MutexLock lock(mu);
  problems.erase(path);
}

void tracker::generalError(const base::Error& err, base::Time at) {
  std::string text = err.Text();
  base::MutexLock lock(mu);
  lastErr = std::move(text);
  lastErrAt = at;
}

void tracker::clearProblems() {
  base::MutexLock lock(mu);
  problems.clear();
}

void tracker::remoteFailed(const base::Error& err, base::Time at) {
  std::string text = err.Text();
  base::MutexLock lock(mu);
  if (offSince.IsZero()) offSince = at;
  offErr = std::move(text);
}

void tracker::remoteOK() {
  base::MutexLock lock(mu);
  offSince = base::Time();
  offErr.clear();
}

void tracker::deleteQueued(int64_t n) {
  base::Time now = clock_.Now();
  base::MutexLock lock(mu);
  if (delDone >= delTotal && now.Sub(delEnded) > kBatchOver) {
    delTotal = 0;
    delDone = 0;
    delFailed = 0;
  }
  delTotal += n;
}

void tracker::deleteFinished(bool failed) {
  base::Time now = clock_.Now();
  base::MutexLock lock(mu);
  delDone += 1;
  if (failed) delFailed += 1;
  if (delDone >= delTotal) delEnded = now;
}

void tracker::deleteDropped(int64_t n) {
  base::Time now = clock_.Now();
  base::MutexLock lock(mu);
  delTotal -= n;
  if (delDone >= delTotal) {
    delTotal = delDone;
    delEnded = now;
  }
}

void tracker::synced(base::Time at) {
  base::MutexLock lock(mu);
  lastSync = at;
}

Status tracker::snapshot(int64_t waiting) {
  base::MutexLock lock(mu);
  Status s;
  s.Waiting = waiting;
  s.Uploading = static_cast<int64_t>(uploading.size());
  s.Errors = static_cast<int64_t>(problems.size());
  s.LastSync = lastSync;
  s.LastError = lastErr;
  s.LastErrorAt = lastErrAt;
  s.Offline = !offSince.IsZero();
  s.OfflineSince = offSince;
  s.OfflineError = offErr;
  // A finish counted for a deletion that was withdrawn meanwhile can put
  // done above total; the display never shows a negative count.
  s.Deleting = std::max<int64_t>(0, delTotal - delDone);
  s.DeletesTotal = delTotal;
  s.DeletesDone = delDone;
  s.DeletesFailed = delFailed;
  // The map is ordered by std::string's byte-wise comparison already.
  s.Problems.reserve(std::min(problems.size(), kMaxProblems));
  for (const auto& [path, problem] : problems) {
    if (s.Problems.size() == kMaxProblems) break;
    s.Problems.push_back(problem);
  }
  return s;
}

}  // namespace davevizida::winsync
