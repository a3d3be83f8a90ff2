// The calling side of the control API.
#include <string>

#include "internal/base/json.h"
#include "internal/ipc/internal.h"
#include "internal/ipc/ipc.h"

namespace davevizida::ipc {

namespace {

// Turns each operation of the control API into one HTTP request on the local socket and its answer
// into a value or an error. An operation builds a JSON body where it has arguments and hands it to
// doRequest, which makes the round trip and sorts the answer by status; small helpers or a loop
// then decode the JSON or keep just the error. The client holds nothing but the socket's path, so
// calls need no order among themselves. The limit here, 64 << 20 or 67,108,864 bytes, bounds the
// body of an answer.
constexpr size_t kAnswerLimit = 64 << 20;

// Passes a failed request on unchanged, so callers can give it the result of doRequest directly.
// The FromJSON used is the one found for T, and a value that fails to decode is dropped, never
// returned half filled.
template <class T>
base::Result<T> decodeAs(const base::Result<base::Json>& doc) {
  if (!doc) return std::unexpected(doc.error());
  T out{};
  if (base::Error err = FromJSON(*doc, out)) return std::unexpected(err);
  return out;
}

base::Json object() {
  return base::Json::object();
}

}  // namespace

struct Client::Impl {
  std::string path;
};

// Uses new because the constructor is private: this function is a friend of Client, but
// std::make_unique is not.
std::unique_ptr<Client> newClient(std::string_view path) {
  return std::unique_ptr<Client>(new Client(std::make_unique<Client::Impl>(std::string(path))));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs the full type to delete it.
Client::~Client() = default;

base::Result<base::Json> Client::doRequest(const base::Context& ctx, std::string_view method,
                                           std::string_view route, const base::Json* body,
                                           bool wantResult) {
  // No Content-Type: the server reads every body as JSON.
  std::string payload;
  // A null pointer means a request without a body, which differs from a body holding the JSON
  // value null.
  if (body != nullptr) payload = base::Marshal(*body);
  base::Result<RawAnswer> answer = roundTrip(ctx, impl_->path, method, route,
                                             body != nullptr ? &payload : nullptr, kAnswerLimit);
  if (!answer) return std::unexpected(answer.error());
  int status = answer->status;
  // Only 200 counts as success; another 2xx status would take the error path below.
  if (status == 200) {
    // The body is not even parsed when the caller has no use for it, so its content cannot make
    // the operation fail.
    if (!wantResult) return base::Json();
    return base::ParseJson(answer->body);
  }
  // A parse failure here is not returned itself; it only leads to the general message with the
  // status.
  base::Result<base::Json> doc = base::ParseJson(answer->body);
  std::string message, code;
  int64_t files = 0, bytes = 0;
  bool ok = doc.has_value() && doc->is_object();
  if (ok) {
    base::JsonReader r(*doc);
    r.Get("error", message).Get("code", code).Get("files", files).Get("bytes", bytes);
    ok = !r.Err();
  }
  // A 502 with an HTML body, for example, gives "Nimbo Zovaz returned HTTP 502".
  if (!ok) return std::unexpected(base::Newf("Nimbo Zovaz returned HTTP {}", status));
  // Checked before the plain message so that callers can tell this refusal by its type and read
  // the number of files and bytes from it.
  if (code == "pending_uploads")
    return std::unexpected(base::MakeError<agent::PendingUploadsError>(files, bytes));
  return std::unexpected(base::New(message));
}

base::Result<agent::Status> Client::Status(const base::Context& ctx) {
  return decodeAs<agent::Status>(doRequest(ctx, "GET", "/v1/status", nullptr, true));
}

base::Result<std::vector<rclone::QueueItem>> Client::Pending(const base::Context& ctx) {
  base::Result<base::Json> doc = doRequest(ctx, "GET", "/v1/pending", nullptr, true);
  if (!doc) return std::unexpected(doc.error());
  std::vector<rclone::QueueItem> out;
  // A null answer counts as an empty list, while any other value that is not an array is an error.
  if (doc->is_null()) return out;
  if (!doc->is_array()) return std::unexpected(base::New("pending uploads: not a JSON list"));
  for (const base::Json& j : *doc) {
    rclone::QueueItem item;
    // One item that cannot be decoded fails the whole call, so a caller never takes a shortened
    // list for the full one.
    if (base::Error err = rclone::FromJSON(j, item)) return std::unexpected(err);
    out.push_back(std::move(item));
  }
  return out;
}

base::Error Client::Login(const base::Context& ctx, std::string_view email,
                          std::string_view password, std::string_view mountPoint) {
  base::Json b = object();
  // Request bodies use capitalised keys, while the keys read from answers are in lower case.
  b["Email"] = std::string(email);
  b["Password"] = std::string(password);
  b["MountPoint"] = std::string(mountPoint);
  base::Result<base::Json> r = doRequest(ctx, "POST", "/v1/login", &b, false);
  return r ? base::Error() : r.error();
}

namespace {
// For operations that have no result: keeps the error and drops the empty JSON.
base::Error errorOf(const base::Result<base::Json>& r) {
  return r ? base::Error() : r.error();
}
}  // namespace

base::Error Client::Mount(const base::Context& ctx) {
  return errorOf(doRequest(ctx, "POST", "/v1/mount", nullptr, false));
}

base::Error Client::Unmount(const base::Context& ctx, bool force) {
  base::Json b = object();
  b["Force"] = force;
  return errorOf(doRequest(ctx, "POST", "/v1/unmount", &b, false));
}

base::Error Client::Logout(const base::Context& ctx, bool discard) {
  base::Json b = object();
  b["Discard"] = discard;
  return errorOf(doRequest(ctx, "POST", "/v1/logout", &b, false));
}

base::Result<int> Client::Flush(const base::Context& ctx) {
  base::Result<base::Json> doc = doRequest(ctx, "POST", "/v1/flush", nullptr, true);
  if (!doc) return std::unexpected(doc.error());
  // The count is returned only after the reader's error has been checked, so a value of the wrong
  // kind is not passed off as a number.
  int started = 0;
  base::JsonReader r(*doc);
  r.Get("started", started);
  if (base::Error err = r.Err()) return std::unexpected(err);
  return started;
}

base::Result<std::vector<agent::PinStatus>> Client::Pinned(const base::Context& ctx) {
  base::Result<base::Json> doc = doRequest(ctx, "GET", "/v1/pinned", nullptr, true);
  if (!doc) return std::unexpected(doc.error());
  std::vector<agent::PinStatus> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return std::unexpected(base::New("pinned files: not a JSON list"));
  for (const base::Json& j : *doc) {
    agent::PinStatus pin;
    if (base::Error err = agent::FromJSON(j, pin)) return std::unexpected(err);
    out.push_back(std::move(pin));
  }
  return out;
}

// Asks for the answer's body, unlike Unpin, because the new pin's status comes back in it.
base::Result<agent::PinStatus> Client::Pin(const base::Context& ctx, std::string_view path) {
  base::Json b = object();
  b["Path"] = std::string(path);
  return decodeAs<agent::PinStatus>(doRequest(ctx, "POST", "/v1/pin", &b, true));
}

base::Error Client::Unpin(const base::Context& ctx, std::string_view path) {
  base::Json b = object();
  b["Path"] = std::string(path);
  return errorOf(doRequest(ctx, "POST", "/v1/unpin", &b, false));
}

base::Result<ModeInfo> Client::Mode(const base::Context& ctx) {
  return decodeAs<ModeInfo>(doRequest(ctx, "GET", "/v1/mode", nullptr, true));
}

// Shares its route with Mode; the HTTP method alone tells reading from setting.
base::Error Client::SetMode(const base::Context& ctx, std::string_view mode) {
  base::Json b = object();
  b["Mode"] = std::string(mode);
  return errorOf(doRequest(ctx, "POST", "/v1/mode", &b, false));
}

base::Error Client::Refresh(const base::Context& ctx) {
  return errorOf(doRequest(ctx, "POST", "/v1/refresh", nullptr, false));
}

base::Error Client::Show(const base::Context& ctx) {
  return errorOf(doRequest(ctx, "POST", "/v1/show", nullptr, false));
}

base::Error Client::Notify(const base::Context& ctx, std::string_view message) {
  base::Json b = object();
  b["Message"] = std::string(message);
  return errorOf(doRequest(ctx, "POST", "/v1/notify", &b, false));
}

base::Error Client::Quit(const base::Context& ctx, bool force) {
  base::Json b = object();
  b["Force"] = force;
  return errorOf(doRequest(ctx, "POST", "/v1/quit", &b, false));
}

// The keys must stay the same as those FromJSON reads below, since the two form the ends of one
// answer.
base::Json ToJSON(const ModeInfo& info) {
  base::Json j = object();
  j["mode"] = info.Mode;
  j["available"] = info.Available;
  return j;
}

base::Error FromJSON(const base::Json& json, ModeInfo& info) {
  base::JsonReader r(json, "mode");
  r.Get("mode", info.Mode).Get("available", info.Available);
  return r.Err();
}

}  // namespace davevizida::ipc
