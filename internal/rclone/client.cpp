/*
 * Talks to a running rclone daemon over its HTTP remote control, one POST with a JSON body for
 * each call. reply() sends the request, bounds the answer and turns any status but 200 into an
 * Error. Call() adds parsing into a JSON tree, and small answers are read from that tree, while
 * lists are decoded straight from the body text to avoid building one. Refusals and transport
 * errors pass through unchanged; an answer that can't be decoded is reported through ReplyError
 * with the method's name.
 */
#include "internal/rclone/client.h"

#include <algorithm>
#include <map>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/json_list.h"
#include "internal/base/text.h"

namespace davevizida::rclone {

namespace {

// The parameters of a "vfs/" call: "fs" only when a remote is named.
base::Json VFSParams(std::string_view remote) {
  // Starts as an object, so that without a remote the call still sends "{}" and leaves the choice
  // of file system to the daemon.
  base::Json p = base::Json::object();
  if (!remote.empty()) p["fs"] = remote;
  return p;
}

// The pair of parameters that the "operations/" calls on a single path share: the remote, and the
// path inside it.
base::Json FsRemote(std::string_view fs, std::string_view path) {
  base::Json p = base::Json::object();
  p["fs"] = fs;
  p["remote"] = path;
  return p;
}

// This and the next two fix the item type of the overloaded FromJSON, so that DecodeList can be
// given a plain function.
base::Error DecodeQueueItem(const base::Json& v, QueueItem& q) {
  return FromJSON(v, q);
}
base::Error DecodeMount(const base::Json& v, ActiveMount& m) {
  return FromJSON(v, m);
}
base::Error DecodeEntry(const base::Json& v, Entry& e) {
  return FromJSON(v, e);
}

// A decoding problem of one call's answer.
base::Error ReplyError(std::string_view method, const base::Error& err) {
  // Wraps err as well as printing it, so callers can still test for the cause.
  return base::Wrapf(err, "rclone {}: read reply: {}", method, err);
}

// The "error" member of a refusal, read without the document's tree.
class ErrorMember : public base::ListSink {
 public:
  // Part keeps nothing unless this was told the match is exact.
  void Begin(bool exact) override { exact_ = exact; }
  void Part(const base::Json& doc) override {
    // Reads the first member directly, so a part must be an object with at least one. A value that
    // isn't a string leaves text as it was.
    const base::Json& v = doc.begin().value();
    if (exact_ && v.is_string()) text = v.get<std::string>();
  }
  void End() override {}
  std::string text;

 private:
  bool exact_ = false;
};

// The text of a refusal: the "error" member of a JSON object, else the whole
// body trimmed. Invalid UTF-8 is replaced, so that the text can go into any
// JSON answer later.
std::string RefusalText(std::string body) {
  // The member's text counts only if the whole body could be read; a broken document is shown as
  // it came.
  ErrorMember member;
  std::string msg;
  if (!base::StreamList(body, "", "error", member)) msg = std::move(member.text);
  if (msg.empty()) {
    std::string_view trimmed = base::TrimSpace(body);
    // The trimmed view points into body, so its offset is taken before body changes. The tail is
    // cut first, while the offset still fits: for "  oops\n" from is 2, the resize leaves 6
    // characters and the erase leaves "oops".
    size_t from = static_cast<size_t>(trimmed.data() - body.data());
    body.resize(from + trimmed.size());
    body.erase(0, from);
    msg = std::move(body);
  }
  return base::ToValidUTF8(msg);
}

// The daemon's own transport: never through a proxy (the basic
// authentication would travel there), at most 4 idle connections.
base::ClientOptions TransportOptions() {
  base::ClientOptions o;
  o.noProxy = true;
  o.maxIdleConns = 4;
  return o;
}

}  // namespace

// address is a host and port without a scheme. The base URL ends in a slash so that a method name
// such as "core/version" can simply be appended. Copies of a Client share the HTTP client, and
// with it the idle connections.
Client::Client(std::string_view address, std::string user, std::string pass)
    : base_("http://" + std::string(address) + "/"),
      user_(std::move(user)),
      pass_(std::move(pass)),
      hc_(std::make_shared<base::HttpClient>(TransportOptions())) {}

Client NewClient(std::string_view address, std::string user, std::string pass) {
  return Client(address, std::move(user), std::move(pass));
}

// Sends one call and returns the raw body of a 200 answer. decoded says that the caller will read
// the body, and only then is an answer beyond kMaxReplyBytes an error.
base::Result<std::string> Client::reply(const base::Context& ctx, std::string_view method,
                                        const base::Json& params, bool decoded) const {
  base::Request req;
  req.method = "POST";
  req.url = base_ + std::string(method);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Basic " + base::Base64Encode(user_ + ":" + pass_));
  // Calls without parameters pass null, which would be sent as "null"; the daemon gets an empty
  // object instead.
  req.body = base::Body::Bytes(base::Marshal(params.is_null() ? base::Json::object() : params));

  auto resp = hc_->Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  std::string body;
  // Room for what the answer announces, within the bound: the text is then
  // never copied as it grows.
  if ((*resp)->contentLength > 0)
    body.reserve(std::min(static_cast<size_t>((*resp)->contentLength), kMaxReplyBytes));
  char buf[64 * 1024];
  while (body.size() < kMaxReplyBytes) {
    // Never asks for more than the bound still allows, so the body can reach kMaxReplyBytes but
    // not pass it.
    auto n = (*resp)->Read(buf, std::min(sizeof buf, kMaxReplyBytes - body.size()));
    if (!n) return base::Fail(n.error());
    // A read of 0 bytes is the end of the answer.
    if (*n == 0) break;
    body.append(buf, *n);
  }
  int status = (*resp)->status;
  // One byte more tells a cut answer from one that fills the bound exactly.
  bool cut = false;
  // A cut refusal still makes a usable message, and a body nobody decodes may be cut freely, so
  // neither needs the extra read.
  if (status == 200 && decoded && body.size() == kMaxReplyBytes) {
    auto more = (*resp)->Read(buf, 1);
    cut = more && *more > 0;
  }
  (*resp)->Close();
  if (cut)
    return base::Fail(base::Wrapf(ErrReplyTooLarge, "rclone {}: {}", method, ErrReplyTooLarge));

  // Produces the typed Error by which callers tell a daemon that refused from one that couldn't be
  // reached; Quit depends on this.
  if (status != 200)
    return base::Fail(MakeError(std::string(method), status, RefusalText(std::move(body))));
  return body;
}

// With a null answer the body is neither parsed nor held to the size limit, and only success or
// failure is reported. *answer is written only after the parse succeeded, so it keeps its old
// value on each failure.
base::Error Client::Call(const base::Context& ctx, std::string_view method,
                         const base::Json& params, base::Json* answer) const {
  base::Result<std::string> body = reply(ctx, method, params, answer != nullptr);
  if (!body) return body.error();
  if (answer == nullptr) return {};
  auto doc = base::ParseJson(*body);
  if (!doc) return ReplyError(method, doc.error());
  *answer = std::move(*doc);
  return {};
}

base::Result<std::string> Client::Version(const base::Context& ctx) const {
  base::Json reply;
  if (base::Error err = Call(ctx, "core/version", {}, &reply)) return base::Fail(err);
  std::string version;
  // The reader gathers problems while members are read, and Err() is asked once at the end; the
  // same pattern is used for the other small answers.
  base::JsonReader r(reply, "version");
  r.Get("version", version);
  if (base::Error err = r.Err()) return base::Fail(ReplyError("core/version", err));
  return version;
}

base::Result<std::string> Client::Mount(const base::Context& ctx, const MountRequest& req) const {
  base::Json reply;
  if (base::Error err = Call(ctx, "mount/mount", Params(req), &reply)) return base::Fail(err);
  std::string mountPoint;
  base::JsonReader r(reply, "mount");
  r.Get("mountPoint", mountPoint);
  if (base::Error err = r.Err()) return base::Fail(ReplyError("mount/mount", err));
  // An answer that names no mount point means the requested one, so the caller gets a path to pass
  // to Unmount.
  if (mountPoint.empty()) mountPoint = req.MountPoint;
  return mountPoint;
}

base::Error Client::Unmount(const base::Context& ctx, std::string_view mountPoint) const {
  base::Json p = base::Json::object();
  p["mountPoint"] = mountPoint;
  return Call(ctx, "mount/unmount", p);
}

// Ends every mount of the daemon, not just those this client asked for.
base::Error Client::UnmountAll(const base::Context& ctx) const {
  return Call(ctx, "mount/unmountall");
}

// Takes the text from reply() rather than a tree from Call(), as the other list methods do. A
// failure returns no mounts, even if some were already decoded.
base::Result<std::vector<ActiveMount>> Client::ListMounts(const base::Context& ctx) const {
  base::Result<std::string> body = reply(ctx, "mount/listmounts", {});
  if (!body) return base::Fail(body.error());
  std::vector<ActiveMount> mounts;
  if (base::Error err = base::DecodeList(*body, "mounts", "mountPoints", mounts, DecodeMount))
    return base::Fail(ReplyError("mount/listmounts", err));
  return mounts;
}

// An empty remote leaves "fs" out of the request, as in the other "vfs/" calls.
base::Result<std::vector<QueueItem>> Client::Queue(const base::Context& ctx,
                                                   std::string_view remote) const {
  base::Result<std::string> body = reply(ctx, "vfs/queue", VFSParams(remote));
  if (!body) return base::Fail(body.error());
  std::vector<QueueItem> queue;
  if (base::Error err = base::DecodeList(*body, "queue", "queue", queue, DecodeQueueItem))
    return base::Fail(ReplyError("vfs/queue", err));
  return queue;
}

// Changes the expiry of one waiting upload so that it starts sooner. id is the number the daemon
// gave the item in its queue, so it has to come from a recent Queue() of the same remote.
base::Error Client::Expedite(const base::Context& ctx, std::string_view remote, int64_t id) const {
  base::Json p = VFSParams(remote);
  p["id"] = id;
  p["expiry"] = kExpediteExpiry;
  return Call(ctx, "vfs/queue-set-expiry", p);
}

// The type is written with its namespace because inside the class the bare name means this method.
base::Result<rclone::VFSStats> Client::VFSStats(const base::Context& ctx,
                                                std::string_view remote) const {
  base::Json reply;
  if (base::Error err = Call(ctx, "vfs/stats", VFSParams(remote), &reply)) return base::Fail(err);
  rclone::VFSStats stats;
  if (base::Error err = FromJSON(reply, stats)) return base::Fail(ReplyError("vfs/stats", err));
  return stats;
}

// The daemon can answer 200 although a folder failed, so success needs the outcome of each folder
// as well as the status. The first failure in name order becomes the error.
base::Error Client::RefreshDir(const base::Context& ctx, std::string_view remote,
                               std::string_view folder, bool recursive) const {
  base::Json p = VFSParams(remote);
  // Without "dir" the daemon refreshes the root.
  if (!folder.empty()) p["dir"] = folder;
  if (recursive) p["recursive"] = "true";
  base::Json reply;
  if (base::Error err = Call(ctx, "vfs/refresh", p, &reply)) return err;
  // A sorted map makes the reported folder the same on each run when several fail.
  std::map<std::string, std::string> result;
  base::JsonReader r(reply, "refresh");
  r.Get("result", result, [](const base::Json& v, std::map<std::string, std::string>& out) {
    // Other JSON values would have no folder names to go with their outcomes.
    if (!v.is_object()) return base::New("want an object of folder outcomes");
    for (const auto& [name, outcome] : v.items()) {
      // A null outcome is passed over and so counts neither as success nor as failure.
      if (outcome.is_null()) continue;
      std::string text;
      if (base::Error err = base::DecodeString(outcome, text)) return err;
      out[name] = std::move(text);
    }
    return base::Error();
  });
  if (base::Error err = r.Err()) return ReplyError("vfs/refresh", err);
  for (const auto& [name, outcome] : result) {
    // Anything but the exact text "OK" is a failure: for folder a with "file does not exist", the
    // message is "a" in quotes, a colon and that text. The status stays 200, since the HTTP call
    // itself succeeded.
    if (outcome != "OK")
      return MakeError("vfs/refresh", 200, base::Quote(name) + ": " + base::ToValidUTF8(outcome));
  }
  return {};
}

// The empty folder stands for the root of the remote.
base::Error Client::Refresh(const base::Context& ctx, std::string_view remote,
                            bool recursive) const {
  return RefreshDir(ctx, remote, "", recursive);
}

base::Result<int64_t> Client::Transferring(const base::Context& ctx) const {
  base::Json reply;
  if (base::Error err = Call(ctx, "core/stats", {}, &reply)) return base::Fail(err);
  // Stays 0 unless the answer's array replaces it, so an idle daemon counts as no transfers.
  int64_t count = 0;
  base::JsonReader r(reply, "stats");
  r.Get("transferring", count, [](const base::Json& v, int64_t& out) {
    // Without this test, size() would give a number for values that aren't lists and pass it off
    // as a count.
    if (!v.is_array()) return base::New("want an array of transfers");
    out = static_cast<int64_t>(v.size());
    return base::Error();
  });
  if (base::Error err = r.Err()) return base::Fail(ReplyError("core/stats", err));
  return count;
}

// Only the daemon's own refusal is returned. Since the daemon may exit before it answers, a broken
// connection counts as success, and so do an ended ctx and a daemon that wasn't running.
base::Error Client::Quit(const base::Context& ctx) const {
  base::Error err = Call(ctx, "core/quit");
  if (base::As<Error>(err) != nullptr) return err;
  // Anything else is the connection going away with the daemon.
  return {};
}

// As with VFSStats, the type needs its namespace because the method has the same name.
base::Result<rclone::About> Client::About(const base::Context& ctx, std::string_view remote) const {
  base::Json p = base::Json::object();
  p["fs"] = remote;
  base::Json reply;
  if (base::Error err = Call(ctx, "operations/about", p, &reply)) return base::Fail(err);
  rclone::About about;
  if (base::Error err = FromJSON(reply, about))
    return base::Fail(ReplyError("operations/about", err));
  return about;
}

// With recurse the entries of all folders below path come back in one flat list, so the answer can
// be large; it is decoded from the text for that reason.
base::Result<std::vector<Entry>> Client::List(const base::Context& ctx, std::string_view remote,
                                              std::string_view path, bool recurse) const {
  base::Json p = FsRemote(remote, path);
  base::Json opt = base::Json::object();
  opt["recurse"] = recurse;
  // Asks for modification times explicitly, so that entries carry them.
  opt["noModTime"] = false;
  p["opt"] = std::move(opt);
  base::Result<std::string> body = reply(ctx, "operations/list", p);
  if (!body) return base::Fail(body.error());
  std::vector<Entry> entries;
  if (base::Error err = base::DecodeList(*body, "list", "list", entries, DecodeEntry))
    return base::Fail(ReplyError("operations/list", err));
  return entries;
}

// Gives an empty optional, not an error, when the answer hands over no item, which lets callers
// tell an absent path from a failed call.
base::Result<std::optional<Entry>> Client::Stat(const base::Context& ctx, std::string_view remote,
                                                std::string_view path) const {
  base::Json reply;
  if (base::Error err = Call(ctx, "operations/stat", FsRemote(remote, path), &reply))
    return base::Fail(err);
  std::optional<Entry> entry;
  base::JsonReader r(reply, "stat");
  r.Get("item", entry, [](const base::Json& v, std::optional<Entry>& out) {
    // Decoded into a local first, so that a failure halfway leaves the result empty rather than
    // partly filled.
    Entry e;
    if (base::Error err = FromJSON(v, e)) return err;
    out = std::move(e);
    return base::Error();
  });
  if (base::Error err = r.Err()) return base::Fail(ReplyError("operations/stat", err));
  return entry;
}

// Each side is a remote followed by a path inside it, source before destination. The daemon does
// the copying, so no file content passes through this client. All four are plain text, so a wrong
// order compiles and copies the wrong way.
base::Error Client::CopyFile(const base::Context& ctx, std::string_view srcFs,
                             std::string_view srcRemote, std::string_view dstFs,
                             std::string_view dstRemote) const {
  base::Json p = base::Json::object();
  p["srcFs"] = srcFs;
  p["srcRemote"] = srcRemote;
  p["dstFs"] = dstFs;
  p["dstRemote"] = dstRemote;
  return Call(ctx, "operations/copyfile", p);
}

// Passes the path as given, and no answer is read beyond success or refusal.
base::Error Client::Mkdir(const base::Context& ctx, std::string_view remote,
                          std::string_view path) const {
  return Call(ctx, "operations/mkdir", FsRemote(remote, path));
}

// Removes a single file; a folder needs a different call.
base::Error Client::DeleteFile(const base::Context& ctx, std::string_view remote,
                               std::string_view path) const {
  return Call(ctx, "operations/deletefile", FsRemote(remote, path));
}

}  // namespace davevizida::rclone
