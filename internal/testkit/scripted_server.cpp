/*
 * Runs an HTTP/1.1 test server on its own threads: one accepts connections, and each connection
 * gets a thread that loops over reading a request, choosing an answer and writing it. A fully read
 * request is recorded before its answer is chosen, from the routes, then the queue, and at last as
 * a 599. Two mutexes split the shared state: mu guards routes, queue and records, connMu the
 * connection list and the count of ended connections. Listening starts in the constructor, and the
 * destructor joins the threads in a fixed order.
 */
#include "internal/testkit/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/text.h"

namespace davevizida::testkit {

// RecordedRequest ------------------------------------------------------------

std::string RecordedRequest::Header(std::string_view name) const {
  return header.Get(name);
}

bool RecordedRequest::HasQuery(std::string_view key) const {
  auto values = base::ParseQuery(query);
  return values && values->contains(std::string(key));
}

// A query that does not parse, an absent key and a key without values give "" alike.
std::string RecordedRequest::Query(std::string_view key) const {
  auto values = base::ParseQuery(query);
  if (!values) return "";
  auto it = values->find(std::string(key));
  return it == values->end() || it->second.empty() ? "" : it->second.front();
}

// With exceptions off, bad input comes back as a discarded value, which becomes a plain null here;
// a body holding the literal null therefore looks the same as a broken one.
base::Json RecordedRequest::JSON() const {
  base::Json j = base::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? base::Json(nullptr) : j;
}

std::string RecordedRequest::Bearer() const {
  std::string auth = Header("Authorization");
  // The scheme must match in this exact case; its 7 characters are then cut off, so "Bearer abc"
  // gives "abc".
  if (!auth.starts_with("Bearer ")) return "";
  return auth.substr(7);
}

namespace {

// Folds only the ASCII letters, whatever the locale; other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Tries each start at which the needle still fits: "close" in "keep-alive, close" (5 in 17
// characters) is compared at offsets 0 to 12 and found at the last.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (EqualFold(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // An unlisted code, 599 among them, gets an empty phrase, and the status line ends in the
    // space after the number.
    default:
      return "";
  }
}

// A client connection: buffered reads, whole writes.
class Wire {
 public:
  // Borrows the descriptor and does not close it; Reap or Shutdown does that once the thread is
  // joined.
  explicit Wire(int fd) : fd_(fd) {}

  // One line without its CRLF (or LF); nullopt at the end or on an error.
  std::optional<std::string> ReadLine() {
    for (;;) {
      // Bytes that an earlier recv brought in beyond the last line, such as the start of a body or
      // a further request, are used before the socket is read again.
      size_t nl = in_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = in_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Gives up on a peer that sends more than 1 MiB without a newline, which would otherwise
      // keep the buffer growing.
      if (in_.size() - pos_ > kMaxLine) return std::nullopt;
      if (!Fill()) return std::nullopt;
    }
  }

  // Appends to out, which is how chunks add up to one body. On false nothing has been appended or
  // consumed.
  bool ReadExactly(size_t n, std::string& out) {
    while (in_.size() - pos_ < n) {
      if (!Fill()) return false;
    }
    out.append(in_, pos_, n);
    pos_ += n;
    return true;
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns
      // a write to a closed connection into an error return instead of a SIGPIPE that would end
      // the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  static constexpr size_t kMaxLine = 1 << 20;

  bool Fill() {
    // Drops consumed bytes before reading more: for free when all are used up, otherwise only once
    // more than 64 KiB have piled up, so that the unread tail is not moved on each call.
    if (pos_ > 0 && pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    } else if (pos_ > 64 * 1024) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string in_;
  size_t pos_ = 0;
};

struct RouteEntry {
  std::string method;
  std::string path;
  ScriptedServer::Handler handler;
  std::function<bool(const RecordedRequest&)> match;  // in place of method and path
};

// Held through a unique_ptr, so its address stays the same for the thread that works on it.
struct Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> finished{false};
};

}  // namespace

struct ScriptedServer::Impl {
  int listenFd = -1;
  // A pipe whose read end is polled beside the listening socket; a byte written to the other end
  // wakes the accept loop.
  int wakeRead = -1;
  int wakeWrite = -1;
  int port = 0;
  std::string unixPath;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> connectionCount{0};

  // stopping is atomic for the loops that test it, yet it is set under this mutex so that a delay
  // about to wait on stopCv cannot miss the change.
  mutable std::mutex mu;
  std::condition_variable stopCv;  // wakes delays at shutdown
  std::vector<RouteEntry> routes;
  std::deque<ScriptedResponse> queue;
  std::vector<RecordedRequest> requests;

  mutable std::mutex connMu;
  mutable std::condition_variable closedCv;
  std::list<std::unique_ptr<Connection>> connections;
  // Counts from the server's start; reaping a connection does not lower it.
  size_t closedCount = 0;

  void Listen();
  void AcceptLoop();
  void Reap();
  void Serve(int fd);
  bool ReadRequest(Wire& wire, RecordedRequest& req, bool& keepAlive);
  ScriptedResponse Answer(const RecordedRequest& req);
  bool Respond(Wire& wire, const RecordedRequest& req, const ScriptedResponse& resp,
               bool keepAlive);
  void Shutdown();
};

void ScriptedServer::Impl::Listen() {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
  wakeRead = pipeFds[0];
  wakeWrite = pipeFds[1];
  if (!unixPath.empty()) {
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which is copied too. A socket file
    // already there is removed next, because bind refuses a path that exists.
    if (unixPath.size() >= sizeof addr.sun_path) std::abort();
    std::memcpy(addr.sun_path, unixPath.c_str(), unixPath.size() + 1);
    ::unlink(unixPath.c_str());
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("scripted server: bind");
      std::abort();
    }
  } else {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reports, so that parallel
    // tests do not collide.
    addr.sin_port = 0;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("scripted server: bind");
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  if (::listen(listenFd, 128) != 0) {
    std::perror("scripted server: listen");
    std::abort();
  }
  // Comes last, because the thread reads the descriptors and unixPath without a lock.
  acceptThread = std::thread([this] { AcceptLoop(); });
}

void ScriptedServer::Impl::AcceptLoop() {
  while (!stopping) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (stopping || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Respond writes the head, chunk sizes and data separately; with Nagle's algorithm on, the
    // later small writes could wait for the client's acknowledgement.
    if (unixPath.empty()) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    connectionCount++;
    // Reap locks connMu itself, so this call must come before the lock below: the mutex is not
    // recursive.
    Reap();
    std::lock_guard lock(connMu);
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* c = conn.get();
    // The new thread may end at once, but it needs connMu to report that, so it is in the list
    // before it can be marked finished.
    conn->thread = std::thread([this, c] {
      Serve(c->fd);
      // Tell the client the connection is over; the fd itself is closed
      // when the thread is joined, so that it is never reused while the
      // destructor may still shut it down.
      ::shutdown(c->fd, SHUT_RDWR);
      {
        // Under the lock: Reap joins a finished thread while it holds it.
        std::lock_guard closed(connMu);
        // Counted after the shutdown above, so a caller released by WaitForClosedConnections finds
        // the connection already ended.
        ++closedCount;
        c->finished = true;
      }
      closedCv.notify_all();
    });
    connections.push_back(std::move(conn));
  }
}

void ScriptedServer::Impl::Reap() {
  std::lock_guard lock(connMu);
  for (auto it = connections.begin(); it != connections.end();) {
    // finished is set under connMu, so seeing it here means that the thread has let go of the
    // mutex and the join cannot deadlock.
    if ((*it)->finished) {
      (*it)->thread.join();
      ::close((*it)->fd);
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

// False covers a closed connection and a malformed request alike; Serve then ends the connection
// with neither a record nor a final answer.
bool ScriptedServer::Impl::ReadRequest(Wire& wire, RecordedRequest& req, bool& keepAlive) {
  std::optional<std::string> line;
  // Blank lines before a request are allowed.
  do {
    line = wire.ReadLine();
    if (!line) return false;
  } while (line->empty());
  // The target is what lies between the first and the last space, so it may hold spaces itself:
  // "GET /a b HTTP/1.1" gives "/a b". A line with fewer than two spaces is refused.
  size_t sp1 = line->find(' ');
  size_t sp2 = line->rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line->substr(0, sp1);
  req.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = line->substr(sp2 + 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);

  for (;;) {
    line = wire.ReadLine();
    if (!line) return false;
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    std::string name(Trim(std::string_view(*line).substr(0, colon)));
    std::string value(Trim(std::string_view(*line).substr(colon + 1)));
    req.rawHeaders.emplace_back(name, value);
    req.header.Add(name, value);
  }

  std::string connection = req.header.Get("Connection");
  // HTTP/1.1 connections persist unless the client says close; with another version they end
  // unless it says keep-alive.
  keepAlive = version == "HTTP/1.1" ? !ContainsFold(connection, "close")
                                    : ContainsFold(connection, "keep-alive");

  // The client may hold its body back until it sees this interim answer, so it has to go out
  // before the body is read.
  if (EqualFold(req.header.Get("Expect"), "100-continue"))
    if (!wire.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;

  if (ContainsFold(req.header.Get("Transfer-Encoding"), "chunked")) {
    for (;;) {
      line = wire.ReadLine();
      if (!line) return false;
      size_t size = 0;
      size_t i = 0;
      // Stops at the first character that is no hex digit, which passes over a chunk extension:
      // "1a;x=1" gives 1, then 1 * 16 + 10 = 26.
      for (; i < line->size(); ++i) {
        char c = (*line)[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) break;
        size = size * 16 + static_cast<size_t>(d);
      }
      if (i == 0) return false;
      if (size == 0) break;
      if (!wire.ReadExactly(size, req.body)) return false;
      // The line end after the data is no part of the body, but left unread it would be taken for
      // the next size line.
      std::string crlf;
      if (!wire.ReadExactly(2, crlf)) return false;
    }
    // Trailers up to the blank line.
    for (;;) {
      line = wire.ReadLine();
      if (!line) return false;
      if (line->empty()) break;
    }
  } else if (req.header.Has("Content-Length")) {
    size_t len = 0;
    for (char c : req.header.Get("Content-Length")) {
      if (c < '0' || c > '9') return false;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    if (!wire.ReadExactly(len, req.body)) return false;
  }
  return true;
}

ScriptedResponse ScriptedServer::Impl::Answer(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu);
    // Comes first, so that a request is on record even when it is then dropped or gets a 599.
    requests.push_back(req);
    for (const RouteEntry& r : routes) {
      // The first hit in order of adding wins. match runs while mu is held, so it must not call
      // methods that lock mu, such as Requests or Enqueue.
      if (r.match ? r.match(req)
                  : (r.method.empty() || r.method == req.method) && r.path == req.path) {
        handler = r.handler;
        break;
      }
    }
    if (!handler && !queue.empty()) {
      ScriptedResponse resp = std::move(queue.front());
      queue.pop_front();
      return resp;
    }
  }
  // The handler is a copy and runs without the lock, so it may call the server's methods, and a
  // slow one does not hold up other connections.
  if (handler) return handler(req);
  ScriptedResponse none;
  none.status = 599;
  none.body = "no scripted answer for " + req.method + " " + req.target + "\n";
  none.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return none;
}

bool ScriptedServer::Impl::Respond(Wire& wire, const RecordedRequest& req,
                                   const ScriptedResponse& resp, bool keepAlive) {
  // HEAD and 304 answers may still state the length of the body they leave out, which is why the
  // length rule below exempts only 1xx and 204.
  bool bodyless = req.method == "HEAD" || (resp.status >= 100 && resp.status < 200) ||
                  resp.status == 204 || resp.status == 304;
  bool hasLength = false, hasEncoding = false, closes = false;
  for (const auto& [name, value] : resp.headers) {
    if (EqualFold(name, "Content-Length")) hasLength = true;
    if (EqualFold(name, "Transfer-Encoding")) hasEncoding = true;
    if (EqualFold(name, "Connection") && ContainsFold(value, "close")) closes = true;
  }
  bool streamed = static_cast<bool>(resp.stream);
  bool chunked = streamed ? resp.streamLength < 0 : resp.chunked;

  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + ReasonPhrase(resp.status);
  head += "\r\n";
  for (const auto& [name, value] : resp.headers) head += name + ": " + value + "\r\n";
  if (chunked && !hasEncoding) head += "Transfer-Encoding: chunked\r\n";
  // A scripted Content-Length stays as given, even when it disagrees with the body.
  if (!chunked && !hasLength && !(resp.status >= 100 && resp.status < 200) && resp.status != 204) {
    int64_t len = streamed ? resp.streamLength : static_cast<int64_t>(resp.body.size());
    head += "Content-Length: " + std::to_string(len) + "\r\n";
  }
  if (!keepAlive && !closes) head += "Connection: close\r\n";
  head += "\r\n";
  if (!wire.Write(head)) return false;
  if (bodyless) return keepAlive && !closes;

  int64_t sent = 0;
  bool cut = false;
  // Sends one piece of the body, framed when chunked; false once the
  // connection is to be cut or is gone.
  auto send = [&](std::string_view piece) {
    // With cutAfter 5 and pieces of 3 bytes, the first passes (3 < 5) and the second (6 >= 5) is
    // trimmed to 2 before false ends the answer. A limit equal to the body's length cuts too, so a
    // chunked answer then lacks its final chunk.
    if (resp.cutAfter >= 0 && sent + static_cast<int64_t>(piece.size()) >= resp.cutAfter) {
      piece = piece.substr(0, static_cast<size_t>(resp.cutAfter - sent));
      cut = true;
    }
    // An empty piece must not be framed: a chunk of size 0 tells the client that the body is over.
    if (!piece.empty()) {
      if (chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!wire.Write(size) || !wire.Write(piece) || !wire.Write("\r\n")) return false;
      } else if (!wire.Write(piece)) {
        return false;
      }
    }
    sent += static_cast<int64_t>(piece.size());
    return !cut;
  };

  if (streamed) {
    std::string piece;
    // A stream may be endless, so shutdown is looked for between pieces; a stream stopped that way
    // gets no final chunk.
    for (bool more = true; more && !stopping;) {
      piece.clear();
      more = resp.stream(piece);
      if (!send(piece)) return false;
    }
    if (stopping) return false;
  } else {
    if (!send(resp.body)) return false;
  }
  if (chunked && !wire.Write("0\r\n\r\n")) return false;
  return keepAlive && !closes;
}

void ScriptedServer::Impl::Serve(int fd) {
  // Lives as long as the connection, so that bytes of a following request that were already read
  // are kept.
  Wire wire(fd);
  while (!stopping) {
    RecordedRequest req;
    bool keepAlive = true;
    if (!ReadRequest(wire, req, keepAlive)) return;
    ScriptedResponse resp = Answer(req);
    // A drop comes after Answer, so the request is recorded and a queued answer is used up; its
    // delay is not waited for.
    if (resp.drop == ScriptedResponse::Drop::kReset) {
      // Disconnecting an open TCP socket sends a reset (the fd itself is
      // closed when the thread is joined).
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      ::connect(fd, &unspec, sizeof unspec);
    }
    if (resp.drop != ScriptedResponse::Drop::kNone) return;
    if (resp.delay.count() > 0) {
      // wait_for gives mu back while it waits, so other connections can still be answered.
      std::unique_lock lock(mu);
      stopCv.wait_for(lock, resp.delay, [&] { return stopping.load(); });
      if (stopping) return;
    }
    if (!Respond(wire, req, resp, keepAlive)) return;
  }
}

void ScriptedServer::Impl::Shutdown() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  stopCv.notify_all();
  char b = 1;
  if (::write(wakeWrite, &b, 1) < 0) {
    // The accept loop also sees `stopping` at its next wake-up.
  }
  // With the accept thread gone, the list of connections can no longer grow or be reaped.
  if (acceptThread.joinable()) acceptThread.join();
  {
    std::lock_guard lock(connMu);
    // Ends a recv or send in which a connection thread is blocked; without it the joins below
    // could wait forever.
    for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
  }
  // Joined without connMu, because an ending thread needs it to count itself.
  for (auto& c : connections) {
    c->thread.join();
    ::close(c->fd);
  }
  connections.clear();
  ::close(listenFd);
  ::close(wakeRead);
  ::close(wakeWrite);
  if (!unixPath.empty()) ::unlink(unixPath.c_str());
}

ScriptedServer::ScriptedServer() : impl_(std::make_unique<Impl>()) {
  impl_->Listen();
}

ScriptedServer::ScriptedServer(std::string unixSocketPath) : impl_(std::make_unique<Impl>()) {
  impl_->unixPath = std::move(unixSocketPath);
  impl_->Listen();
}

ScriptedServer::~ScriptedServer() {
  impl_->Shutdown();
}

std::string ScriptedServer::URL() const {
  if (!impl_->unixPath.empty()) return "http://unix";
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

int ScriptedServer::Port() const {
  return impl_->port;
}

void ScriptedServer::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler), {}});
}

void ScriptedServer::RouteIf(std::function<bool(const RecordedRequest&)> match, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({{}, {}, std::move(handler), std::move(match)});
}

void ScriptedServer::Enqueue(ScriptedResponse response) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(response));
}

std::vector<RecordedRequest> ScriptedServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t ScriptedServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

size_t ScriptedServer::ConnectionCount() const {
  return impl_->connectionCount;
}

// n counts from the server's start, not from this call. There is no timeout, so this blocks for as
// long as fewer connections have ended.
void ScriptedServer::WaitForClosedConnections(size_t n) const {
  std::unique_lock lock(impl_->connMu);
  impl_->closedCv.wait(lock, [&] { return impl_->closedCount >= n; });
}

// Routes, queued answers and the connection counts stay.
void ScriptedServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace davevizida::testkit
