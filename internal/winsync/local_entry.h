// The local side of the comparison: one local file or folder as a scan sees
// it, whether it waits for upload, which folders must stay because of what
// lies below them, and the list of files waiting for upload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/winsync/identity.h"

namespace davevizida::winsync {

struct LocalEntry {
  // The last element in the letter case found on disk (a scan gives every
  // element as found; a lookup keeps the parent part as asked).
  std::string Path;
  bool IsDir = false;
  // A Cloud Files placeholder (file or folder).
  bool Placeholder = false;
  bool InSync = false;
  // Absent for plain items and for placeholders whose blob does not decode.
  std::optional<winsync::Identity> Identity;
  int64_t Size = 0;
  base::Time ModTime;
  // Folders only: something below, at any depth, keeps the folder. A scan
  // returns it false; markDirty sets it.
  bool Dirty = false;
  // A reparse point that is not a placeholder (a link, a junction, another
  // program's); a scan does not look inside.
  bool Foreign = false;
  // File placeholders only: data not on this computer; pinned (always
  // here); unpinned (online only, space may be freed).
  bool Online = false;
  bool Pinned = false;
  bool Unpinned = false;

  bool operator==(const LocalEntry&) const = default;
};

// One local file waiting for upload, as the pending list writes it.
struct PendingFile {
  std::string Path;
  int64_t Size = 0;
  // "new" (never synced) or "modified" (a placeholder changed locally).
  std::string Reason;

  bool operator==(const PendingFile&) const = default;
};
// {"path", "size", "reason"}.
base::Json ToJSON(const PendingFile& f);
base::Error FromJSON(const base::Json& j, PendingFile& out);

inline constexpr std::string_view kPendingNew = "new";
inline constexpr std::string_view kPendingModified = "modified";

// "new", "modified", or "" when the entry does not wait for upload.
std::string_view pending(const LocalEntry& e);
// Whether the entry keeps the folder it is in: it waits for upload, is
// foreign, or is a plain item with an ignored name.
bool keepsFolder(const LocalEntry& e);
// Sets Dirty of every folder entry to whether something in the list keeps it
// (and clears a stale Dirty); files are left alone.
void markDirty(std::vector<LocalEntry>& entries);
// The files waiting for upload, by path in byte order.
std::vector<PendingFile> pendingFiles(const std::vector<LocalEntry>& entries);

}  // namespace davevizida::winsync
