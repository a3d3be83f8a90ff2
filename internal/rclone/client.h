// The remote-control client of one rclone daemon: every operation the
// program asks of rclone is one JSON POST to the daemon's loopback address,
// with the basic authentication made for that daemon's start.
//
// Failures are returned, never retried: transport failures as the HTTP
// client gives them, JSON failures of the answer, and an rclone::Error for
// every answer other than 200. A Client keeps no changing state; copies
// share one connection pool and may be used by several tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/rclone/records.h"

namespace davevizida::rclone {

// The most bytes of an answer that are read. A longer successful answer
// that is decoded fails with ErrReplyTooLarge; a longer refusal is cut
// there. The long lists (the upload queue, a folder's entries, the mounts)
// are decoded element by element, so that an answer at the bound costs
// about its records, not a document tree of it.
inline constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;
inline const base::Error ErrReplyTooLarge = base::New("answer larger than 16 MiB");

// The expiry Expedite sets: an instant long past, in seconds.
inline constexpr int64_t kExpediteExpiry = -1000000000;

class Client {
 public:
  // address: host and port ("127.0.0.1:5572"), as Start picked it.
  Client(std::string_view address, std::string user, std::string pass);

  // One call: params as the JSON object sent (null sends {}); answer, when
  // given, receives the decoded reply of a 200 answer.
  base::Error Call(const base::Context& ctx, std::string_view method,
                   const base::Json& params = base::Json(), base::Json* answer = nullptr) const;

  // "core/version": the version text ("v1.67.0"). Answering at all means
  // the daemon is ready.
  base::Result<std::string> Version(const base::Context& ctx) const;
  // "mount/mount": the mount point rclone reports, the requested one when
  // the answer names none.
  base::Result<std::string> Mount(const base::Context& ctx, const MountRequest& req) const;
  // "mount/unmount" of one mount point.
  base::Error Unmount(const base::Context& ctx, std::string_view mountPoint) const;
  // "mount/unmountall".
  base::Error UnmountAll(const base::Context& ctx) const;
  // "mount/listmounts".
  base::Result<std::vector<ActiveMount>> ListMounts(const base::Context& ctx) const;

  // The "vfs/" calls send "fs" only when remote is not empty; empty means
  // the single mount.
  //
  // "vfs/queue": the files waiting to be uploaded.
  base::Result<std::vector<QueueItem>> Queue(const base::Context& ctx,
                                             std::string_view remote) const;
  // "vfs/queue-set-expiry": makes the queued upload due at once.
  base::Error Expedite(const base::Context& ctx, std::string_view remote, int64_t id) const;
  // "vfs/stats".
  base::Result<rclone::VFSStats> VFSStats(const base::Context& ctx, std::string_view remote) const;
  // "vfs/refresh" of one folder ("" is the root); every folder in the
  // answer must say "OK", else an Error with Status 200 and the text
  // `"<folder>": <outcome>`.
  base::Error RefreshDir(const base::Context& ctx, std::string_view remote, std::string_view folder,
                         bool recursive) const;
  // RefreshDir of the root.
  base::Error Refresh(const base::Context& ctx, std::string_view remote, bool recursive) const;

  // "core/stats": how many transfers run now.
  base::Result<int64_t> Transferring(const base::Context& ctx) const;
  // "core/quit". A transport failure counts as success (rclone may close the
  // connection as it exits); only an Error is returned.
  base::Error Quit(const base::Context& ctx) const;

  // "operations/about" ("fs" always sent).
  base::Result<rclone::About> About(const base::Context& ctx, std::string_view remote) const;
  // "operations/list" of a folder, recursive when asked.
  base::Result<std::vector<Entry>> List(const base::Context& ctx, std::string_view remote,
                                        std::string_view path, bool recurse) const;
  // "operations/stat": nothing when the path does not exist.
  base::Result<std::optional<Entry>> Stat(const base::Context& ctx, std::string_view remote,
                                          std::string_view path) const;
  // "operations/copyfile".
  base::Error CopyFile(const base::Context& ctx, std::string_view srcFs, std::string_view srcRemote,
                       std::string_view dstFs, std::string_view dstRemote) const;
  // "operations/mkdir".
  base::Error Mkdir(const base::Context& ctx, std::string_view remote, std::string_view path) const;
  // "operations/deletefile".
  base::Error DeleteFile(const base::Context& ctx, std::string_view remote,
                         std::string_view path) const;

  // "http://<address>/".
  const std::string& BaseURL() const { return base_; }

 private:
  // One call's 200 answer as its text; every other answer is an Error.
  // decoded: the caller reads the answer, so a cut one is refused.
  base::Result<std::string> reply(const base::Context& ctx, std::string_view method,
                                  const base::Json& params, bool decoded = true) const;

  std::string base_;
  std::string user_;
  std::string pass_;
  std::shared_ptr<base::HttpClient> hc_;
};

// The client of the daemon at address with its credentials.
Client NewClient(std::string_view address, std::string user, std::string pass);

}  // namespace davevizida::rclone
