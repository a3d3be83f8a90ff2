// The local control API: HTTP/1.1 with JSON over the AF_UNIX socket
// "control.sock". The socket is also the single-instance lock of a
// configuration folder: whoever listens on it is the running instance.
//
//   Listen   takes the socket (and with it the lock);
//   Server   answers the routes under "/v1/" with the Agent and the host's
//            hooks, until its context ends;
//   Dial     gives a Client, one operation per route, for the caller side.
//
// Every answer is one JSON value and "\n". An error answer is
// {"error", "code", "files", "bytes"} with status 409 for a pending-upload
// refusal (code "pending_uploads"), 400 for a malformed body, 413 for a body
// above 64 KiB, 503 beyond the connection cap, else 500.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/pins.h"
#include "internal/agent/status.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/rclone/records.h"

namespace davevizida::ipc {

inline const base::Error ErrAlreadyRunning = base::New("Nimbo Zovaz is already running");
inline const base::Error ErrNotRunning = base::New("Nimbo Zovaz is not running");
inline const base::Error ErrNoNotifications = base::New("this Nimbo Zovaz shows no notifications");

// What Serve is given. Absent hooks are empty functions.
struct Host {
  agent::Agent* Agent = nullptr;  // shared, not owned
  // Shows the app's window (absent in the daemon).
  std::function<void()> Show;
  // Starts the quit; a PendingUploadsError refuses it while uploads wait.
  std::function<base::Error(bool force)> Quit;
  // Shows a notification (absent in the daemon).
  std::function<void(const std::string& message)> Notify;
};

// The socket taken by Listen: the listening socket, and an exclusive lock on
// "<socket>.lock" beside it, both held until the listener is destroyed. The
// lock file is never removed; the socket file is removed only while it is
// still the one this listener bound.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  const std::string& Path() const { return path_; }
  int fd() const { return fd_; }
  // Stops listening, removes the socket file and gives up the lock
  // (idempotent).
  void Close();

 private:
  friend base::Result<std::unique_ptr<Listener>> Listen(std::string_view path);
  friend class Server;
  Listener() = default;
  // Stops listening and removes the socket file; the lock stays.
  void closeSocket();
  std::string path_;
  int fd_ = -1;
  int lockFd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Takes the socket at path: ErrAlreadyRunning when another instance answers
// there (within 1 s) or holds the lock. A leftover socket file of an
// instance that ended is replaced; any other file at the path is an error,
// never deleted. The socket file gets mode 0600.
base::Result<std::unique_ptr<Listener>> Listen(std::string_view path);

// The bounds of a Server. The defaults are the control API's own; tests
// shorten them.
struct Limits {
  // Connections served at once; a connection beyond them is answered 503 and
  // closed, after an idle kept connection (waiting for its next request) has
  // been closed to make room where there is one.
  size_t MaxConnections = 64;
  // A request's header and body must arrive within this from the request's
  // first byte; an answer must be taken by the caller within it as well.
  std::chrono::milliseconds RequestTime = std::chrono::seconds(10);
  // What still runs when serving ends may finish within this; then it is cut.
  std::chrono::milliseconds ShutdownGrace = std::chrono::seconds(5);
};

// The serving side: the routes under "/v1/" answered with the host's agent
// and hooks, each connection in a thread of its own. The server owns those
// threads: when it goes, it waits for what still runs (cut once the grace
// after the end of serving is over), so declare it after everything its
// host's hooks use.
class Server {
 public:
  explicit Server(Host host, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listener until ctx ends; then the listener stops listening
  // (its socket file goes) and Serve returns at once, with no error. The
  // requests still running may finish within the grace; the lock stays with
  // the listener until it is closed or destroyed, since the process may
  // still be stopping what those requests started. Called once.
  base::Error Serve(const base::Context& ctx, Listener& listener);

  // Waits until every connection has ended, which the end of the grace
  // after serving makes sure of (idempotent; the destructor calls it).
  void Wait();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The answer of GET "/v1/mode".
struct ModeInfo {
  std::string Mode;                    // "zovaz" when none is configured
  std::vector<std::string> Available;  // "zovaz" first
};
base::Json ToJSON(const ModeInfo& info);
base::Error FromJSON(const base::Json& json, ModeInfo& info);

// The calling side: one operation per route, each bounded only by the
// caller's context. Each request has a connection of its own, closed after
// its answer, so one Client serves several threads at once.
// An error answer comes back as its "error" text, or as the same
// agent::PendingUploadsError for a pending-upload refusal; an answer that is
// not such JSON gives "Nimbo Zovaz returned HTTP <status>".
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<agent::Status> Status(const base::Context& ctx);
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx);
  base::Error Login(const base::Context& ctx, std::string_view email, std::string_view password,
                    std::string_view mountPoint);
  base::Error Mount(const base::Context& ctx);
  base::Error Unmount(const base::Context& ctx, bool force);
  base::Error Logout(const base::Context& ctx, bool discard);
  // The number of uploads started.
  base::Result<int> Flush(const base::Context& ctx);
  base::Result<std::vector<agent::PinStatus>> Pinned(const base::Context& ctx);
  base::Result<agent::PinStatus> Pin(const base::Context& ctx, std::string_view path);
  base::Error Unpin(const base::Context& ctx, std::string_view path);
  base::Result<ModeInfo> Mode(const base::Context& ctx);
  base::Error SetMode(const base::Context& ctx, std::string_view mode);
  base::Error Refresh(const base::Context& ctx);
  base::Error Show(const base::Context& ctx);
  base::Error Notify(const base::Context& ctx, std::string_view message);
  base::Error Quit(const base::Context& ctx, bool force);

 private:
  friend std::unique_ptr<Client> newClient(std::string_view path);
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  // One call: the body (null: none) sent, the 200 answer's JSON given back.
  base::Result<base::Json> doRequest(const base::Context& ctx, std::string_view method,
                                     std::string_view route, const base::Json* body,
                                     bool wantResult);
  std::unique_ptr<Impl> impl_;
};

// A Client of the instance listening at path; ErrNotRunning when nothing
// answers there within 1 s.
base::Result<std::unique_ptr<Client>> Dial(std::string_view path);

}  // namespace davevizida::ipc
