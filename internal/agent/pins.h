// Files and folders kept on this computer (pins): the record of one pin, the
// path rule, and the drive cache's size budget that pinned bytes raise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace davevizida::agent {

// Pin states.
inline constexpr std::string_view kPinWaiting = "waiting";
inline constexpr std::string_view kPinSyncing = "syncing";
inline constexpr std::string_view kPinKept = "kept";
inline constexpr std::string_view kPinIncomplete = "incomplete";
inline constexpr std::string_view kPinMissing = "missing";

// One pinned path: an element of "pinned.json" and of the control API's
// pinned list.
struct PinStatus {
  // Relative to the storage root, "/"-separated, no leading or trailing "/".
  std::string Path;
  base::Time Added;  // written in UTC
  bool Folder = false;
  int64_t Files = 0;                    // files under the pin at the last finished keep
  int64_t LocalFiles = 0;               // of those, local at its end
  int64_t Bytes = 0;                    // their total size
  std::string State;                    // one of the kPin states
  std::string Error;                    // of the last finished keep
  std::optional<base::Time> CheckedAt;  // end of the last finished keep

  bool operator==(const PinStatus&) const = default;
};

// Times in UTC with "Z" and at most nine fraction digits; "folder",
// "error" and "checked_at" are left out when empty.
base::Json ToJSON(const PinStatus& pin);
base::Error FromJSON(const base::Json& json, PinStatus& pin);

inline const base::Error ErrCannotKeep =
    base::New("this drive mode cannot keep files on this computer");
inline const base::Error ErrNotPinned = base::New("that is not kept on this computer");

// Unpinning a path that is kept only because a pinned folder covers it.
// Found with base::As<ErrPinInherited>.
class ErrPinInherited : public base::ErrorDetail {
 public:
  ErrPinInherited(std::string path, std::string by) : Path(std::move(path)), By(std::move(by)) {}
  std::string Text() const override;
  std::string Path;
  std::string By;
};

// The canonical pin path: split at "/" and "\", empty pieces and "." dropped;
// ".." and control characters are refused, as is a path naming the root.
base::Result<std::string> CleanPinPath(std::string_view path);

// Reads an rclone size text ("10G", "1.5g", "512" in KiB); nullopt when it
// is refused.
std::optional<int64_t> parseRcloneSize(std::string_view text);

// The drive cache's size raised by the pinned bytes, rounded up to whole
// MiB ("10241M"); the text unchanged when nothing is pinned, the text is not
// a size or the sum overflows.
std::string cacheBudget(std::string_view size, int64_t pinnedBytes);

}  // namespace davevizida::agent
