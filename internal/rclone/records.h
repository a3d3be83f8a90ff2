// The records rclone's remote control sends back, the options of a mount,
// and the one error type of every refused call.
//
// Readers follow Go's encoding/json: unknown members are ignored, a missing
// member or null leaves the zero value (a null list is an empty list), and a
// member of the wrong type fails the whole decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace davevizida::rclone {

// One file waiting to be uploaded: an element of rclone's upload queue, and
// the form in which both presentation modes report pending uploads (the
// folder mode and the cache-metadata fallback fill only Name and Size).
struct QueueItem {
  std::string Name;        // "name": the path inside the remote, "/"-separated
  int64_t ID = 0;          // "id": rclone's queue identifier (for Expedite)
  int64_t Size = 0;        // "size": bytes
  double Expiry = 0;       // "expiry": seconds until the upload starts, negative when overdue
  int64_t Tries = 0;       // "tries": upload attempts so far
  bool Uploading = false;  // "uploading": the upload runs now

  bool operator==(const QueueItem&) const = default;
};

// The disk cache part of the "vfs/stats" answer.
struct DiskCacheStats {
  int64_t BytesUsed = 0;          // "bytesUsed"
  int64_t ErroredFiles = 0;       // "erroredFiles"
  int64_t Files = 0;              // "files"
  bool OutOfSpace = false;        // "outOfSpace"
  int64_t UploadsInProgress = 0;  // "uploadsInProgress"
  int64_t UploadsQueued = 0;      // "uploadsQueued"
  std::string Path;               // "path"

  bool operator==(const DiskCacheStats&) const = default;
};

// The answer of "vfs/stats".
struct VFSStats {
  DiskCacheStats DiskCache;  // "diskCache"

  bool operator==(const VFSStats&) const = default;
};

// One active mount, an element of "mountPoints" of "mount/listmounts".
struct ActiveMount {
  std::string Fs;          // "Fs": the remote
  std::string MountPoint;  // "MountPoint"

  bool operator==(const ActiveMount&) const = default;
};

// The answer of "operations/about"; a count the remote does not report is
// absent.
struct About {
  std::optional<int64_t> Total;  // "total"
  std::optional<int64_t> Used;   // "used"
  std::optional<int64_t> Free;   // "free"

  bool operator==(const About&) const = default;
};

// One file or folder of "operations/list" (and the "item" of
// "operations/stat").
struct Entry {
  std::string Path;      // "Path": relative to the remote
  std::string Name;      // "Name"
  int64_t Size = 0;      // "Size"
  std::string MimeType;  // "MimeType"
  base::Time ModTime;    // "ModTime": RFC 3339
  bool IsDir = false;    // "IsDir"

  bool operator==(const Entry&) const = default;
};

// The options of one mount. Params gives the remote-control parameters.
struct MountRequest {
  std::string Remote{};              // "fs", always
  std::string MountPoint{};          // "mountPoint", always
  std::string MountType{};           // "mountType", when not empty
  std::string VolumeName{};          // "VolumeName" in "mountOpt", when not empty
  std::string CacheMode{};           // "CacheMode" in "vfsOpt", always
  base::Duration CacheMaxAge{};      // "CacheMaxAge" in "vfsOpt", when above 0
  std::string CacheMaxSize{};        // "CacheMaxSize" in "vfsOpt", when not empty
  std::string CacheMinFreeSpace{};   // "CacheMinFreeSpace" in "vfsOpt", when not empty
  base::Duration DirCacheTime{};     // "DirCacheTime" in "vfsOpt", when above 0
  base::Duration WriteBack{};        // "WriteBack" in "vfsOpt", when above 0
  bool NoModTime = false;            // "NoModTime" in "vfsOpt", always
  std::string DiskSpaceTotalSize{};  // "DiskSpaceTotalSize" in "vfsOpt", when not empty
};

// The parameters of "mount/mount" for the request. "mountOpt" is sent even
// when empty; durations go as rclone reads them ("1h0m0s", "10m0s", "5s").
base::Json Params(const MountRequest& req);

// A remote-control answer other than HTTP 200 (and a folder that
// "vfs/refresh" could not refresh, with Status 200). Found with
// base::As<rclone::Error>; user texts are built from Msg.
class Error : public base::ErrorDetail {
 public:
  Error(std::string method, int64_t status, std::string msg)
      : Method(std::move(method)), Status(status), Msg(std::move(msg)) {}
  // "rclone <Method>: <Msg>"
  std::string Text() const override;

  std::string Method;  // the remote-control path, such as "vfs/queue"
  int64_t Status;      // the HTTP status
  std::string Msg;     // rclone's error text
};

// An Error with these fields as a base::Error.
base::Error MakeError(std::string method, int64_t status, std::string msg);

// Whether err is an Error of a "vfs/" call saying that no VFS is active
// (nothing is mounted): the caller falls back to the cache metadata.
bool IsNoVFS(const base::Error& err);

base::Json ToJSON(const QueueItem& q);
base::Json ToJSON(const DiskCacheStats& d);
base::Json ToJSON(const VFSStats& s);
base::Json ToJSON(const ActiveMount& m);
base::Json ToJSON(const About& a);
// Fails for a time that RFC 3339 cannot hold.
base::Result<base::Json> ToJSON(const Entry& e);

base::Error FromJSON(const base::Json& j, QueueItem& out);
base::Error FromJSON(const base::Json& j, DiskCacheStats& out);
base::Error FromJSON(const base::Json& j, VFSStats& out);
base::Error FromJSON(const base::Json& j, ActiveMount& out);
base::Error FromJSON(const base::Json& j, About& out);
base::Error FromJSON(const base::Json& j, Entry& out);

}  // namespace davevizida::rclone
