/*
 * Turns a status into JSON and back, and settles how full the account's storage is reported to be.
 * applyUsage stores fresh usage figures, may withdraw an earlier refusal flag, and then caches the
 * text of Level() in StorageLevel. ToJSON sends that cached text instead of working it out again,
 * so code that changes the figures or the flag by other means has to refresh it.
 */
#include "internal/agent/status.h"

#include <limits>

#include "internal/agent/internal.h"

namespace davevizida::agent {

bool State::Up() const {
  return *this == kStateMounted || *this == kStateReconnecting;
}

storagelevel::Level Status::Level() const {
  // The refusal is tested first because it counts even when no quota was read.
  if (StorageFull) return storagelevel::kFull;
  if (QuotaBytes <= 0) return storagelevel::kUnknown;
  return storagelevel::Of(UsedBytes, QuotaBytes);
}

void applyUsage(Status& status, int64_t used, int64_t quota) {
  status.UsedBytes = used;
  status.QuotaBytes = quota;
  // Without a positive quota there is nothing to measure against, so the flag stands.
  if (status.StorageFull && quota > 0) {
    // The same 2 % slack as the notifier's, so the flag does not flap while
    // use hovers just below the quota (saturating near the largest counts).
    int64_t slack = 2 * (quota / 100);
    // Dividing before multiplying keeps the slack from overflowing and rounds it down, so a quota
    // under 100 gets none. With a quota of 1000 the slack is 20: 985 is raised to 1005 and keeps
    // the flag, 979 to 999 and clears it.
    int64_t raised = used > std::numeric_limits<int64_t>::max() - slack
                         ? std::numeric_limits<int64_t>::max()
                         : used + slack;
    if (storagelevel::Of(raised, quota) < storagelevel::kFull) status.StorageFull = false;
  }
  // Comes last, because Level() reads the figures and the flag settled above.
  status.StorageLevel = storagelevel::String(status.Level());
}

base::Json ToJSON(const Status& s) {
  base::Json j = base::Json::object();
  // The order of these assignments is the order of the keys in the answer.
  j["state"] = s.State.String();
  base::SetOmitEmpty(j, "email", s.Email);
  base::SetOmitEmpty(j, "mount_point", s.MountPoint);
  j["uploads_queued"] = s.UploadsQueued;
  j["uploads_in_progress"] = s.UploadsInProgress;
  j["pending_bytes"] = s.PendingBytes;
  j["errored_files"] = s.ErroredFiles;
  base::SetOmitEmpty(j, "transfers", s.Transfers);
  base::SetOmitEmpty(j, "quota_bytes", s.QuotaBytes);
  base::SetOmitEmpty(j, "used_bytes", s.UsedBytes);
  base::SetOmitEmpty(j, "cache_out_of_space", s.CacheOutOfSpace);
  base::SetOmitEmpty(j, "message", s.Message);
  j["version"] = s.Version;
  base::SetOmitEmpty(j, "backend", s.Backend);
  // Since comes from the clock, inside the years JSON times can hold; the
  // answer must encode whatever happens, so a time beyond them reads as the
  // zero time.
  base::Result<base::Json> since = base::TimeJson(s.Since);
  j["since"] = since ? *since : *base::TimeJson(base::Time());
  j["deletes_queued"] = s.DeletesQueued;
  j["deletes_done"] = s.DeletesDone;
  base::SetOmitEmpty(j, "deletes_failed", s.DeletesFailed);
  base::SetOmitEmpty(j, "storage_full", s.StorageFull);
  base::SetOmitEmpty(j, "storage_level", s.StorageLevel);
  return j;
}

base::Error FromJSON(const base::Json& json, Status& s) {
  std::string state;
  base::JsonReader r(json, "status");
  r.Get("state", state)
      .Get("email", s.Email)
      .Get("mount_point", s.MountPoint)
      .Get("uploads_queued", s.UploadsQueued)
      .Get("uploads_in_progress", s.UploadsInProgress)
      .Get("pending_bytes", s.PendingBytes)
      .Get("errored_files", s.ErroredFiles)
      .Get("transfers", s.Transfers)
      .Get("quota_bytes", s.QuotaBytes)
      .Get("used_bytes", s.UsedBytes)
      .Get("cache_out_of_space", s.CacheOutOfSpace)
      .Get("message", s.Message)
      .Get("version", s.Version)
      .Get("backend", s.Backend)
      .Get("since", s.Since)
      .Get("deletes_queued", s.DeletesQueued)
      .Get("deletes_done", s.DeletesDone)
      .Get("deletes_failed", s.DeletesFailed)
      .Get("storage_full", s.StorageFull)
      .Get("storage_level", s.StorageLevel);
  // State is set only after a clean read, while the other fields were handed to the reader
  // directly and may have changed on an error. The text is not checked against the known states.
  if (base::Error err = r.Err()) return err;
  s.State = State(state);
  return {};
}

}  // namespace davevizida::agent
