// The single user-visible status of the agent, and its JSON form: the answer
// of the control API's status route, read by the command line, the MCP server
// and the desktop app.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/storagelevel/level.h"

namespace davevizida::agent {

// The state of the presentation, a text on the wire.
class State {
 public:
  State() = default;
  explicit State(std::string_view value) : value_(value) {}

  const std::string& String() const { return value_; }
  // The drive or folder is there: "mounted" or "reconnecting".
  bool Up() const;

  bool operator==(const State&) const = default;

 private:
  std::string value_;
};

inline const State kStateSignedOut{"signed_out"};       // no account is saved
inline const State kStateStopped{"stopped"};            // an account, nothing presented
inline const State kStateStarting{"starting"};          // a mount is under way
inline const State kStateMounted{"mounted"};            // presented, last poll found it running
inline const State kStateReconnecting{"reconnecting"};  // presented, service unreachable
inline const State kStateRetrying{"retrying"};          // a wanted mount failed; retried
inline const State kStateNeedsLogin{"needs_login"};     // the store refused the saved login
inline const State kStateStopping{"stopping"};          // the backend is being stopped

// Fields in the order of the JSON answer. Counts are 64-bit.
struct Status {
  agent::State State;
  std::string Email;              // omitted when empty
  std::string MountPoint;         // omitted when empty
  int64_t UploadsQueued = 0;      // files waiting to upload
  int64_t UploadsInProgress = 0;  // uploads running now
  int64_t PendingBytes = 0;       // bytes still to upload
  int64_t ErroredFiles = 0;       // files whose upload failed
  int64_t Transfers = 0;          // omitted when 0
  int64_t QuotaBytes = 0;         // omitted when 0; 0 while no quota was read
  int64_t UsedBytes = 0;          // omitted when 0
  bool CacheOutOfSpace = false;   // omitted when false
  std::string Message;            // one sentence for the user; omitted when empty
  std::string Version;            // the program's version
  std::string Backend;            // Name of the backend that last reported; omitted when empty
  base::Time Since;               // when State last changed
  int64_t DeletesQueued = 0;      // deletions in the current batch
  int64_t DeletesDone = 0;        // of those, finished
  int64_t DeletesFailed = 0;      // of those, failed; omitted when 0
  bool StorageFull = false;       // the store refused an upload for a full account; omitted
  std::string StorageLevel;       // "ok", "warn_80", ...; omitted when empty

  // Uploads waiting or running.
  int64_t Pending() const { return UploadsQueued + UploadsInProgress; }
  // Deletions of the batch not done yet.
  int64_t Deleting() const { return DeletesQueued - DeletesDone; }
  // Full when the store refused an upload; unknown without a quota.
  storagelevel::Level Level() const;

  bool operator==(const Status&) const = default;
};

// The JSON object with the keys "state", "email", "mount_point", ...;
// "since" is RFC 3339 with nanoseconds and the zone offset. Marshal it with
// base::Marshal, which never throws (invalid UTF-8 becomes U+FFFD).
base::Json ToJSON(const Status& status);
// Reads what ToJSON writes; unknown keys are ignored, missing ones stay zero.
base::Error FromJSON(const base::Json& json, Status& status);

}  // namespace davevizida::agent
