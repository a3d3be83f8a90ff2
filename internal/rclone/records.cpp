/*
 * Converts between the rclone records and JSON, builds the parameters of a mount call and
 * classifies refused calls. Each FromJSON chains its reads on one JsonReader and asks for the
 * error once at the end, while the ToJSON functions assign members one by one under the same keys.
 * Nested records go through the overload of their own type. Key spelling is part of the protocol:
 * some records use lower camel case and others start with a capital.
 */
#include "internal/rclone/records.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace davevizida::rclone {

namespace {

// rclone reads durations as whole hours, minutes and seconds, each with its
// unit letter, from the largest unit that is not zero: Go's own text for
// these whole values.
base::Json DurationParam(base::Duration d) {
  // 90 minutes, for example, become "1h30m0s".
  return base::Json(base::FormatDuration(d));
}

// An optional count: absent or null stays absent, a wrong type fails.
base::Error DecodeOptionalInt64(const base::Json& v, std::optional<int64_t>& out) {
  int64_t n = 0;
  // Decoded into a local first, so that a failure leaves out as it was.
  if (base::Error err = base::DecodeInt64(v, n)) return err;
  out = n;
  return {};
}

}  // namespace

// Members with a meaningful "unset" value are left out when unset, so rclone sees only choices
// that were made. Remote, MountPoint, CacheMode and NoModTime are sent whatever they hold, so the
// caller has to fill in the first three.
base::Json Params(const MountRequest& req) {
  base::Json p = base::Json::object();
  p["fs"] = req.Remote;
  p["mountPoint"] = req.MountPoint;
  if (!req.MountType.empty()) p["mountType"] = req.MountType;
  base::Json mountOpt = base::Json::object();
  if (!req.VolumeName.empty()) mountOpt["VolumeName"] = req.VolumeName;
  base::Json vfsOpt = base::Json::object();
  vfsOpt["CacheMode"] = req.CacheMode;
  // Zero counts as unset and negative values are dropped with it, so a request cannot ask for an
  // explicit duration of 0.
  if (req.CacheMaxAge > base::Duration::zero())
    vfsOpt["CacheMaxAge"] = DurationParam(req.CacheMaxAge);
  if (!req.CacheMaxSize.empty()) vfsOpt["CacheMaxSize"] = req.CacheMaxSize;
  if (!req.CacheMinFreeSpace.empty()) vfsOpt["CacheMinFreeSpace"] = req.CacheMinFreeSpace;
  if (req.DirCacheTime > base::Duration::zero())
    vfsOpt["DirCacheTime"] = DurationParam(req.DirCacheTime);
  if (req.WriteBack > base::Duration::zero()) vfsOpt["WriteBack"] = DurationParam(req.WriteBack);
  vfsOpt["NoModTime"] = req.NoModTime;
  if (!req.DiskSpaceTotalSize.empty()) vfsOpt["DiskSpaceTotalSize"] = req.DiskSpaceTotalSize;
  // Added last and without a check for emptiness. Members keep the order of insertion, which shows
  // in the marshalled text that the tests compare.
  p["mountOpt"] = std::move(mountOpt);
  p["vfsOpt"] = std::move(vfsOpt);
  return p;
}

std::string Error::Text() const {
  // The status is not part of the text; code that needs it has to look at the Error itself.
  return fmt::format("rclone {}: {}", Method, Msg);
}

base::Error MakeError(std::string method, int64_t status, std::string msg) {
  return base::MakeError<Error>(std::move(method), status, std::move(msg));
}

// The type is checked first, so an error that merely carries the same words does not count. Then
// both the method prefix and the message must fit: "operations/list" with "no VFS active" gives
// false. The message is searched, not compared, because rclone may add more after the phrase.
bool IsNoVFS(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e != nullptr && e->Method.starts_with("vfs/") &&
         e->Msg.find("no VFS active") != std::string::npos;
}

base::Json ToJSON(const QueueItem& q) {
  base::Json j = base::Json::object();
  j["name"] = q.Name;
  j["id"] = q.ID;
  j["size"] = q.Size;
  j["expiry"] = q.Expiry;
  j["tries"] = q.Tries;
  j["uploading"] = q.Uploading;
  return j;
}

base::Json ToJSON(const DiskCacheStats& d) {
  base::Json j = base::Json::object();
  j["bytesUsed"] = d.BytesUsed;
  j["erroredFiles"] = d.ErroredFiles;
  j["files"] = d.Files;
  j["outOfSpace"] = d.OutOfSpace;
  j["uploadsInProgress"] = d.UploadsInProgress;
  j["uploadsQueued"] = d.UploadsQueued;
  j["path"] = d.Path;
  return j;
}

base::Json ToJSON(const VFSStats& s) {
  base::Json j = base::Json::object();
  j["diskCache"] = ToJSON(s.DiskCache);
  return j;
}

base::Json ToJSON(const ActiveMount& m) {
  base::Json j = base::Json::object();
  j["Fs"] = m.Fs;
  j["MountPoint"] = m.MountPoint;
  return j;
}

base::Json ToJSON(const About& a) {
  base::Json j = base::Json::object();
  // An absent count leaves its key out instead of writing null or 0, so "unknown" stays distinct
  // from an empty remote.
  if (a.Total) j["total"] = *a.Total;
  if (a.Used) j["used"] = *a.Used;
  if (a.Free) j["free"] = *a.Free;
  return j;
}

base::Result<base::Json> ToJSON(const Entry& e) {
  // Converted before the object is built, because the time is the one member that can fail; this
  // is why this overload alone returns a Result.
  auto modTime = base::TimeJson(e.ModTime);
  if (!modTime) return base::Fail(modTime.error());
  base::Json j = base::Json::object();
  j["Path"] = e.Path;
  j["Name"] = e.Name;
  j["Size"] = e.Size;
  j["MimeType"] = e.MimeType;
  j["ModTime"] = std::move(*modTime);
  j["IsDir"] = e.IsDir;
  return j;
}

base::Error FromJSON(const base::Json& j, QueueItem& out) {
  base::JsonReader r(j, "queue item");
  // Members are written straight into out, so a caller should not use the record when an error
  // comes back.
  r.Get("name", out.Name).Get("id", out.ID).Get("size", out.Size).Get("expiry", out.Expiry);
  r.Get("tries", out.Tries).Get("uploading", out.Uploading);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, DiskCacheStats& out) {
  base::JsonReader r(j, "disk cache");
  r.Get("bytesUsed", out.BytesUsed).Get("erroredFiles", out.ErroredFiles).Get("files", out.Files);
  r.Get("outOfSpace", out.OutOfSpace).Get("uploadsInProgress", out.UploadsInProgress);
  r.Get("uploadsQueued", out.UploadsQueued).Get("path", out.Path);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, VFSStats& out) {
  base::JsonReader r(j, "vfs stats");
  // The lambda is needed because FromJSON is overloaded, and an overloaded name cannot be passed
  // where the parameter type is deduced. It picks the disk cache version.
  r.Get("diskCache", out.DiskCache,
        [](const base::Json& v, DiskCacheStats& d) { return FromJSON(v, d); });
  return r.Err();
}

base::Error FromJSON(const base::Json& j, ActiveMount& out) {
  base::JsonReader r(j, "mount");
  r.Get("Fs", out.Fs).Get("MountPoint", out.MountPoint);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, About& out) {
  base::JsonReader r(j, "about");
  // The decoder is given explicitly so that each count ends up in an optional, where a reported 0
  // differs from no report.
  r.Get("total", out.Total, DecodeOptionalInt64).Get("used", out.Used, DecodeOptionalInt64);
  r.Get("free", out.Free, DecodeOptionalInt64);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Entry& out) {
  base::JsonReader r(j, "entry");
  r.Get("Path", out.Path).Get("Name", out.Name).Get("Size", out.Size);
  r.Get("MimeType", out.MimeType).Get("ModTime", out.ModTime).Get("IsDir", out.IsDir);
  return r.Err();
}

}  // namespace davevizida::rclone
