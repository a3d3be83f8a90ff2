// A presentation mode of the storage: the drive served by rclone ("zovaz")
// or the Explorer folder ("native"). The agent drives exactly one backend at
// a time through this interface; a backend may offer more (keeping files on
// this computer, releasing its sync roots, a note after sign-out), which the
// agent finds by asking the backend value (AbilityOf).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/settings.h"
#include "internal/rclone/records.h"
#include "pkg/nimbo/account.h"
#include "pkg/nimbo/probe.h"

namespace davevizida::agent {

// What a backend reports at each poll.
struct Stats {
  std::string Location;           // where the storage is presented (becomes MountPoint)
  int64_t UploadsQueued = 0;      // files waiting to upload
  int64_t UploadsInProgress = 0;  // uploads running
  int64_t PendingBytes = 0;       // bytes still to upload
  int64_t ErroredFiles = 0;       // files whose upload failed
  bool CacheOutOfSpace = false;   // the local cache has run out of room
  int64_t Transfers = 0;          // transfers in flight
  bool Offline = false;           // the service cannot be reached
  base::Time OfflineSince;        // since when; zero when the backend gives no time
  std::string OfflineReason;      // short reason; empty when none
  int64_t DeletesQueued = 0;      // deletions in the current batch
  int64_t DeletesDone = 0;        // of those, finished
  int64_t DeletesFailed = 0;      // of those, failed
  base::Time QuotaRefusedAt;      // the latest refusal for a full account; zero when never

  bool operator==(const Stats&) const = default;
};

// What Start gives: the location becomes the status's MountPoint, the note
// its Message.
struct Started {
  std::string Location;
  std::string Note;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Fresh counters while the presentation runs; nullopt when it is not
  // running or has gone. Bounds its own calls in time.
  virtual std::optional<Stats> Check(const base::Context& ctx) = 0;
  // Starts waiting uploads now; how many were started (kept also when an
  // error cut the work short).
  virtual base::WithError<int> Expedite(const base::Context& ctx) = 0;
  // Removes the local data kept for the signed-out account.
  virtual base::Error Forget(const base::Context& ctx) = 0;
  // Display name of the implementation in use.
  virtual std::string Name() = 0;
  // Uploads not finished yet, each with Name and Size; answered also while
  // the backend is stopped.
  virtual base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) = 0;
  // Re-reads the remote tree now.
  virtual base::Error Refresh(const base::Context& ctx) = 0;
  // Presents the storage. A failure that no retry can fix comes wrapped in
  // configError.
  virtual base::Result<Started> Start(const base::Context& ctx, const nimbo::Account& account,
                                      const config::Settings& settings,
                                      const nimbo::Info& info) = 0;
  // Stops presenting.
  virtual base::Error Stop(const base::Context& ctx) = 0;
};

// What one keep of a pinned path reports.
struct KeepResult {
  bool Folder = false;
  int64_t Files = 0;
  int64_t LocalFiles = 0;
  int64_t Bytes = 0;

  bool operator==(const KeepResult&) const = default;
};

// A backend that can keep files on this computer.
class Keeper {
 public:
  virtual ~Keeper() = default;
  // Makes everything under the pinned path local now.
  virtual base::Result<KeepResult> Keep(const base::Context& ctx, std::string_view path) = 0;
  // Whether the path is a folder; a missing path gives an error that
  // base::Is matches to base::ErrNotExist.
  virtual base::Result<bool> Lookup(const base::Context& ctx, std::string_view path) = 0;
  // The path is no longer pinned.
  virtual base::Error Release(const base::Context& ctx, std::string_view path) = 0;
};

// A backend that registered sync roots with the system.
class SyncRootUnregisterer {
 public:
  virtual ~SyncRootUnregisterer() = default;
  // Stops the provider and unregisters the account's sync roots; folders and
  // downloaded files become ordinary files.
  virtual base::Error Unregister(const base::Context& ctx, std::string_view email) = 0;
};

// A backend with a note to show after sign-out.
class logoutNoter {
 public:
  virtual ~logoutNoter() = default;
  virtual std::string LogoutNote() = 0;
};

// The ability T of a backend, or nullptr when it has none.
template <class T>
T* AbilityOf(Backend* backend) {
  return dynamic_cast<T*>(backend);
}

}  // namespace davevizida::agent
