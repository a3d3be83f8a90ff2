// The serving side of the control API: one thread per connection (agent
// calls can block for minutes), HTTP parsed with Beast over the raw socket so
// that every wait also watches for shutdown, the route table, and the
// answers. Nothing a caller sends decides what is allocated: a declared body
// above the limit is refused before any of it is read, a request has a
// fixed time from its first byte, and the connections served at once are
// capped.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
// g++ 12 with the sanitizers takes a boost::optional inside Beast's parser
// for uninitialised where the parser inlines into this file: a false alarm
// in the library's code, which would otherwise stop the sanitizer build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/ipc/internal.h"
#include "internal/ipc/ipc.h"

namespace davevizida::ipc {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr size_t kBodyLimit = 65536;
constexpr size_t kHeaderLimit = 1 << 20;
// How long, and how much, a refused request's unread rest is passed over
// before its connection closes.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kDrainBytes = 4 << 20;

struct Answer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::string allow;
};

struct apiError {
  std::string error;
  std::string code;
  int64_t files = 0;
  int64_t bytes = 0;
};

std::string jsonLine(const base::Json& v) {
  return base::Marshal(v) + "\n";
}

Answer writeJSON(const base::Json& v, int status = 200) {
  Answer a;
  a.status = status;
  a.body = jsonLine(v);
  return a;
}

Answer writeErr(const base::Error& err) {
  base::Json j = base::Json::object();
  j["error"] = err.Text();
  int status = 500;
  if (const agent::PendingUploadsError* p = base::As<agent::PendingUploadsError>(err)) {
    status = 409;
    j["code"] = "pending_uploads";
    base::SetOmitEmpty(j, "files", p->Files);
    base::SetOmitEmpty(j, "bytes", p->Bytes);
  }
  return writeJSON(j, status);
}

Answer ok() {
  base::Json j = base::Json::object();
  j["ok"] = true;
  return writeJSON(j);
}

Answer writeResult(const base::Error& err) {
  return err ? writeErr(err) : ok();
}

// The fields a request body may carry; keys match without regard to case.
struct Body {
  std::string Email, Password, MountPoint, Path, Mode, Message;
  bool Force = false, Discard = false;
};

// Decodes the (already cut) body; empty or blank is the empty record.
base::Error readJSON(std::string_view text, Body& b) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  base::Result<base::Json> doc = base::ParseJson(text);
  if (!doc) return doc.error();
  base::JsonReader r(*doc);
  r.Get("Email", b.Email).Get("Password", b.Password).Get("MountPoint", b.MountPoint);
  r.Get("Path", b.Path).Get("Mode", b.Mode).Get("Message", b.Message);
  r.Get("Force", b.Force).Get("Discard", b.Discard);
  return r.Err();
}

struct Route {
  std::string_view method;
  bool readsBody;
  // Whether the call may block long: then a hang-up of the caller is
  // watched for while it runs.
  bool watch;
  std::function<Answer(const base::Context&, const Host&, const Body&)> handle;
};

const std::multimap<std::string_view, Route>& routes() {
  static const auto* table = new std::multimap<std::string_view, Route>{
      {"/v1/status",
       {"GET", false, false,
        [](const base::Context&, const Host& h, const Body&) {
          return writeJSON(agent::ToJSON(h.Agent->Status()));
        }}},
      {"/v1/pending",
       {"GET", false, true,
        [](const base::Context& ctx, const Host& h, const Body&) {
          auto items = h.Agent->Pending(ctx);
          if (!items) return writeErr(items.error());
          base::Json list = base::Json::array();
          for (const auto& q : *items) list.push_back(rclone::ToJSON(q));
          return writeJSON(list);
        }}},
      {"/v1/login",
       {"POST", true, true,
        [](const base::Context& ctx, const Host& h, const Body& b) {
          return writeResult(h.Agent->Login(ctx, b.Email, b.Password, b.MountPoint));
        }}},
      {"/v1/mount",
       {"POST", false, true,
        [](const base::Context& ctx, const Host& h, const Body&) {
          return writeResult(h.Agent->Mount(ctx));
        }}},
      {"/v1/unmount",
       {"POST", true, true,
        [](const base::Context& ctx, const Host& h, const Body& b) {
          return writeResult(h.Agent->Unmount(ctx, b.Force));
        }}},
      {"/v1/logout",
       {"POST", true, true,
        [](const base::Context& ctx, const Host& h, const Body& b) {
          return writeResult(h.Agent->Logout(ctx, b.Discard));
        }}},
      {"/v1/flush",
       {"POST", false, true,
        [](const base::Context& ctx, const Host& h, const Body&) {
          base::WithError<int> n = h.Agent->FlushUploads(ctx);
          if (n.err) return writeErr(n.err);
          base::Json j = base::Json::object();
          j["started"] = n.value;
          return writeJSON(j);
        }}},
      {"/v1/refresh",
       {"POST", false, true,
        [](const base::Context& ctx, const Host& h, const Body&) {
          return writeResult(h.Agent->Refresh(ctx));
        }}},
      {"/v1/pinned",
       {"GET", false, false,
        [](const base::Context&, const Host& h, const Body&) {
          base::Json list = base::Json::array();
          for (const auto& p : h.Agent->Pinned()) list.push_back(agent::ToJSON(p));
          return writeJSON(list);
        }}},
      {"/v1/pin",
       {"POST", true, true,
        [](const base::Context& ctx, const Host& h, const Body& b) {
          auto pin = h.Agent->Pin(ctx, b.Path);
          if (!pin) return writeErr(pin.error());
          return writeJSON(agent::ToJSON(*pin));
        }}},
      {"/v1/unpin",
       {"POST", true, true,
        [](const base::Context& ctx, const Host& h, const Body& b) {
          return writeResult(h.Agent->Unpin(ctx, b.Path));
        }}},
      {"/v1/mode",
       {"GET", false, false,
        [](const base::Context&, const Host& h, const Body&) {
          ModeInfo info;
          info.Mode = h.Agent->Settings().Mode;
          if (info.Mode.empty()) info.Mode = "zovaz";
          info.Available = h.Agent->Modes();
          return writeJSON(ToJSON(info));
        }}},
      {"/v1/mode",
       {"POST", true, true,
        [](const base::Context& ctx, const Host& h, const Body& b) {
          return writeResult(h.Agent->SwitchMode(ctx, b.Mode));
        }}},
      {"/v1/show",
       {"POST", false, false,
        [](const base::Context&, const Host& h, const Body&) {
          if (h.Show) h.Show();
          return ok();
        }}},
      {"/v1/notify",
       {"POST", true, false,
        [](const base::Context&, const Host& h, const Body& b) {
          if (!h.Notify) return writeErr(ErrNoNotifications);
          if (!b.Message.empty()) h.Notify(b.Message);
          return ok();
        }}},
      {"/v1/quit",
       {"POST", true, true,
        [](const base::Context&, const Host& h, const Body& b) {
          if (!h.Quit) return writeErr(base::New("quit not supported"));
          return writeResult(h.Quit(b.Force));
        }}},
  };
  return *table;
}

std::string_view reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

Answer refusal(int status, std::string_view text) {
  base::Json j = base::Json::object();
  j["error"] = text;
  return writeJSON(j, status);
}

}  // namespace

// The server's shared state: the host, the shutdown signals and the live
// connections.
struct Server::State {
  Host host;
  Limits limits;
  Latch draining;  // no new requests; idle connections close
  Latch cut;       // the grace is over: every wait ends
  base::CancelableContext hard = base::WithCancel(base::Context::Background());

  base::Mutex mu;
  std::condition_variable_any cv;
  struct Conn {
    int fd = -1;
    bool done = false;
    // Kept after an answer, waiting for the first byte of its next request:
    // may be closed to make room for a new connection.
    bool idle = false;
    bool evicted = false;
    std::thread thread;
  };
  std::list<Conn> conns GUARDED_BY(mu);
  // Started when serving ends; only Serve's caller and Wait touch it.
  std::thread cutter;

  bool allDone() const REQUIRES(mu) {
    for (const auto& c : conns)
      if (!c.done) return false;
    return true;
  }

  // Joins the connections that have ended (all of them: every one).
  void reap(bool all) EXCLUDES(mu) {
    std::list<Conn> finished;
    {
      base::MutexLock lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        auto next = std::next(it);
        if (all || it->done) finished.splice(finished.end(), conns, it);
        it = next;
      }
    }
    for (auto& c : finished) c.thread.join();
  }

  // Room for one more connection: under the cap, or made by closing the
  // oldest idle one.
  bool room() REQUIRES(mu) {
    size_t serving = 0;
    for (const auto& c : conns)
      if (!c.done && !c.evicted) ++serving;
    if (serving < limits.MaxConnections) return true;
    for (auto& c : conns) {
      if (c.done || c.evicted || !c.idle) continue;
      c.evicted = true;
      // Its thread sees the end of the stream and closes the descriptor.
      ::shutdown(c.fd, SHUT_RDWR);
      return true;
    }
    return false;
  }

  void admit(int fd) EXCLUDES(mu);

  // After the end of serving: what still runs gets the grace, then is cut.
  void cutAfterGrace() EXCLUDES(mu) {
    base::MutexLock lock(mu);
    cv.wait_for(lock, limits.ShutdownGrace, [&]() NO_THREAD_SAFETY_ANALYSIS { return allDone(); });
    hard.cancel();
    cut.Set();
    for (const auto& c : conns)
      if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
  }
};

namespace {

using Conn = Server::State::Conn;

// One connection: reads requests and answers them in turn until the peer
// closes, a request asks to close, a request is late, or the server shuts
// down.
class Connection {
 public:
  Connection(Server::State& s, Conn& c, int fd) : s_(s), c_(c), fd_(fd) {}

  void Run() {
    while (serveOne()) {
    }
  }

 private:
  enum class Wait { kReady, kTimeout, kStop };
  using Deadline = std::optional<Clock::time_point>;

  // Waits for the socket to be readable (or writable); while idle also for
  // the start of the shutdown.
  Wait waitFor(short events, bool idle, Deadline deadline) {
    for (;;) {
      pollfd p[3] = {{fd_, events, 0}, {s_.cut.fd(), POLLIN, 0}, {s_.draining.fd(), POLLIN, 0}};
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return Wait::kTimeout;
        timeout = static_cast<int>(left.count());
      }
      int n = ::poll(p, idle ? 3 : 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Wait::kStop;
      if (n == 0) return Wait::kTimeout;
      if (p[1].revents != 0 || (idle && p[2].revents != 0)) return Wait::kStop;
      return Wait::kReady;
    }
  }

  // Reads more bytes into buf_; false at the end of the stream, a stop or
  // the deadline.
  bool fill(bool idle, Deadline deadline) {
    for (;;) {
      if (waitFor(POLLIN, idle, deadline) != Wait::kReady) return false;
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  bool writeAll(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (waitFor(POLLOUT, false, deadline) != Wait::kReady) return false;
        continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Feeds buf_ to the parser; false on a malformed message (or one over a
  // limit, ec tells).
  bool feed(http::request_parser<http::string_body>& p, boost::beast::error_code& ec) {
    while (!buf_.empty() && !p.is_done()) {
      size_t used = p.put(boost::asio::buffer(buf_.data(), buf_.size()), ec);
      buf_.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
        if (used == 0) {
          // What the parser holds back while reading a body is only an
          // unfinished chunk line or trailer, for which it has no limit of
          // its own: past the body's limit it counts as a body too large.
          if (p.is_header_done() && buf_.size() > kBodyLimit) {
            ec = http::error::body_limit;
            return false;
          }
          return true;
        }
        continue;
      }
      if (ec) return false;
      if (used == 0) return true;
    }
    return true;
  }

  // After an answer that leaves part of the request unread: the caller may
  // still be sending, and closing now would cut its write before it reads
  // the answer. Our side is shut and what still comes is passed over, for a
  // short and bounded while.
  void drainBeforeClose(Clock::time_point deadline) {
    ::shutdown(fd_, SHUT_WR);
    deadline = std::min(deadline, Clock::now() + kDrainTime);
    size_t left = kDrainBytes;
    while (left > 0) {
      if (waitFor(POLLIN, false, deadline) != Wait::kReady) return;
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return;
      left -= std::min(left, static_cast<size_t>(n));
    }
  }

  // An answer the caller must take within the request time.
  bool send(const Answer& a, bool head, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + std::string(reason(a.status)) +
                      "\r\nContent-Type: " + a.contentType +
                      "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n";
    if (!a.allow.empty()) out += "Allow: " + a.allow + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head) out += a.body;
    return writeAll(out, Clock::now() + s_.limits.RequestTime);
  }

  static Answer plain(int status, std::string body) {
    Answer a;
    a.status = status;
    a.contentType = "text/plain; charset=utf-8";
    a.body = std::move(body);
    return a;
  }

  void setIdle(bool idle) {
    base::MutexLock lock(s_.mu);
    c_.idle = idle;
  }

  // Serves one request; false when the connection is to close.
  bool serveOne() {
    http::request_parser<http::string_body> p;
    p.header_limit(kHeaderLimit);
    // A declared length above the limit fails the header here, before any
    // room is taken for it; a chunked body stops at the limit as well.
    p.body_limit(kBodyLimit);
    boost::beast::error_code ec;
    // A kept connection waits for its next request without limit (until the
    // shutdown, or until it is closed to make room), a new one for its first
    // within the limit; from the request's first byte, header and body must
    // arrive whole within the limit.
    if (buf_.empty()) {
      if (!first_) setIdle(true);
      Deadline firstByte;
      if (first_) firstByte = accepted_ + s_.limits.RequestTime;
      bool got = fill(true, firstByte);
      if (!first_) setIdle(false);
      if (!got) return false;
    }
    first_ = false;
    const auto deadline = Clock::now() + s_.limits.RequestTime;
    bool tooLarge = false;
    for (;;) {
      if (!feed(p, ec)) {
        if (ec == http::error::body_limit) {
          // The start line and the fields are read: the route still
          // decides between 404, 405 and 413.
          tooLarge = true;
          break;
        }
        // The peer may be gone already; the connection ends either way.
        if (send(plain(400, "400 Bad Request\n"), false, true)) drainBeforeClose(deadline);
        return false;
      }
      if (p.is_header_done()) break;
      if (!fill(false, deadline)) return false;
    }
    auto& req = p.get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view method(req.method_string().data(), req.method_string().size());
    bool head = method == "HEAD";
    bool close = tooLarge || !req.keep_alive();

    const Route* route = nullptr;
    std::string allow;
    auto [from, to] = routes().equal_range(path);
    for (auto it = from; it != to; ++it) {
      const Route& r = it->second;
      if (r.method == method || (head && r.method == "GET")) route = &r;
    }
    if (from != to) {
      bool hasGet = false, hasPost = false;
      for (auto it = from; it != to; ++it) (it->second.method == "GET" ? hasGet : hasPost) = true;
      allow = hasGet && hasPost ? "GET, HEAD, POST" : hasGet ? "GET, HEAD" : "POST";
    }

    Body body;
    std::optional<Answer> refused;
    if (route == nullptr || tooLarge) {
      // Nothing of the body is read: the connection closes after the answer.
      if (!tooLarge && (!feed(p, ec) || !p.is_done())) close = true;
    } else if (route->readsBody) {
      auto expect = req[http::field::expect];
      if (!p.is_done() && buf_.empty() &&
          boost::beast::iequals(expect, boost::beast::string_view("100-continue"))) {
        if (!writeAll("HTTP/1.1 100 Continue\r\n\r\n", deadline)) return false;
      }
      p.eager(true);
      bool bad = false;
      for (;;) {
        if (!feed(p, ec)) {
          bad = true;
          break;
        }
        if (p.is_done()) break;
        if (!fill(false, deadline)) return false;
      }
      if (bad && ec == http::error::body_limit) {
        tooLarge = true;
        close = true;
      } else {
        base::Error err =
            bad ? base::New("malformed request body") : readJSON(p.get().body(), body);
        if (err) {
          refused = writeErr(err);
          refused->status = 400;
          // After a refusal nothing more of this connection is trusted.
          close = true;
        }
      }
    } else {
      // A body nobody reads: whatever already came is passed over; more
      // would be read as the next request, so the connection closes.
      if (!feed(p, ec) || !p.is_done()) close = true;
    }

    Answer answer;
    if (from == to) {
      answer = plain(404, "404 page not found\n");
    } else if (route == nullptr) {
      answer = plain(405, "Method Not Allowed\n");
      answer.allow = allow;
    } else if (tooLarge) {
      answer = refusal(413, "request body too large: at most 65536 bytes are read");
    } else if (refused) {
      answer = std::move(*refused);
    } else {
      answer = call(*route, body);
    }
    if (!send(answer, head, close)) return false;
    if (close && !p.is_done()) drainBeforeClose(deadline);
    return !close;
  }

  Answer call(const Route& route, const Body& body) {
    base::CancelableContext req = base::WithCancel(s_.hard.ctx);
    if (!route.watch) return route.handle(req.ctx, s_.host, body);
    // The caller hanging up ends the request's context.
    Latch finished;
    std::thread watcher([&] {
      pollfd p[3] = {{fd_, POLLRDHUP, 0}, {finished.fd(), POLLIN, 0}, {s_.cut.fd(), POLLIN, 0}};
      for (;;) {
        int n = ::poll(p, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || p[0].revents != 0) req.cancel();
        return;
      }
    });
    Answer a = route.handle(req.ctx, s_.host, body);
    finished.Set();
    watcher.join();
    req.cancel();
    return a;
  }

  Server::State& s_;
  Conn& c_;
  int fd_;
  const Clock::time_point accepted_ = Clock::now();
  bool first_ = true;
  std::string buf_;
};

}  // namespace

void Server::State::admit(int fd) {
  base::MutexLock lock(mu);
  if (!room()) {
    // Refused without a thread: the answer fits in the socket's buffer, and
    // a caller that does not read it loses nothing but the text.
    Answer a = refusal(503, "Nimbo Zovaz is serving too many connections; try again");
    std::string out =
        "HTTP/1.1 503 " + std::string(reason(503)) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
        "\r\nConnection: close\r\n\r\n" + a.body;
    [[maybe_unused]] ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return;
  }
  Conn& c = conns.emplace_back();
  c.fd = fd;
  c.thread = std::thread([this, &c, fd] {
    Connection(*this, c, fd).Run();
    // Closed under the lock, so that the cut never shuts down a number
    // already reused.
    base::MutexLock lock(mu);
    ::close(fd);
    c.done = true;
    cv.notify_all();
  });
}

Server::Server(Host host, Limits limits) : s_(std::make_unique<State>()) {
  s_->host = std::move(host);
  s_->limits = limits;
}

Server::~Server() {
  Wait();
}

void Server::Wait() {
  if (s_->cutter.joinable()) s_->cutter.join();
  s_->reap(true);
}

base::Error Server::Serve(const base::Context& ctx, Listener& listener) {
  State& s = *s_;
  std::unique_ptr<base::Context::Callback> onEnd = ctx.AfterFunc([&s] { s.draining.Set(); });
  base::Error serveErr;
  for (;;) {
    pollfd p[2] = {{listener.fd(), POLLIN, 0}, {s.draining.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      serveErr = base::PathErrorFromErrno("poll", listener.Path(), errno);
      break;
    }
    if (p[1].revents != 0) break;
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for now: try again shortly, as Go's server does.
        pollfd d{s.draining.fd(), POLLIN, 0};
        ::poll(&d, 1, 10);
        continue;
      }
      serveErr = base::PathErrorFromErrno("accept", listener.Path(), errno);
      break;
    }
    s.reap(false);
    s.admit(fd);
  }
  // No new connections from now on. The lock stays with the listener: what
  // the running requests start is still to be stopped by this process, and
  // a new start beside it would present the same storage twice.
  listener.closeSocket();
  s.draining.Set();
  // The caller goes on with its own shutdown at once; what still runs is
  // this server's to end.
  s.cutter = std::thread([&s] { s.cutAfterGrace(); });
  return serveErr;
}

}  // namespace davevizida::ipc
