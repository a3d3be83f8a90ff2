// The calling side's HTTP/1.1, spoken straight over the control socket: one
// connection per request, closed after its answer. A one-shot command that
// only talks to the running instance thus never loads the HTTP library the
// account and storage calls need, and a Client needs no lock to be used
// from several threads at once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
// g++ 12 with the sanitizers takes a boost::optional inside Beast's parser
// for uninitialised where the parser inlines into this file: a false alarm
// in the library's code, which would otherwise stop the sanitizer build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <fmt/format.h>
#include <boost/beast/http.hpp>

#include "internal/base/http.h"
#include "internal/ipc/internal.h"

namespace davevizida::ipc {

namespace http = boost::beast::http;

namespace {

// What an answer's header may take; ours are a few lines.
constexpr uint32_t kAnswerHeaderLimit = 64 << 10;

// An answer's body as it arrives: the string grows with the bytes, never
// with what a Content-Length claims (the parser's limit refuses a claim
// above it before any byte is taken).
struct growingBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

struct AnswerReader::Parser {
  http::response_parser<growingBody> p;
};

AnswerReader::AnswerReader(size_t limit) : limit_(limit) {
  restart();
}

AnswerReader::~AnswerReader() = default;

void AnswerReader::restart() {
  parser_ = std::make_unique<Parser>();
  parser_->p.header_limit(kAnswerHeaderLimit);
  parser_->p.body_limit(limit_);
  // Not eager until the header is done: an eager parse that finds the body
  // in the same bytes as the header goes on into it and forgets the header's
  // refusal of a length above the limit.
  parser_->p.eager(false);
}

base::Error AnswerReader::fail(std::string message) {
  err_ = base::New(std::move(message));
  return err_;
}

base::Error AnswerReader::tooLarge() {
  tooLarge_ = true;
  err_ = base::Newf("answer body is larger than the limit of {} bytes", limit_);
  return err_;
}

base::Error AnswerReader::Feed(std::string_view bytes) {
  if (err_ || done_) return err_;
  if (!bytes.empty()) got_ = true;
  held_.append(bytes);
  size_t off = 0;
  while (off < held_.size() && !done_) {
    boost::beast::error_code ec;
    size_t used = parser_->p.put(boost::asio::buffer(held_.data() + off, held_.size() - off), ec);
    off += used;
    if (ec == http::error::need_more) ec = {};
    if (ec == http::error::body_limit) return tooLarge();
    if (ec) return fail("malformed HTTP answer: " + ec.message());
    if (parser_->p.is_header_done() && !parser_->p.eager()) {
      if (parser_->p.get().result_int() < 100)
        return fail(
            fmt::format("malformed HTTP answer: status {:03}", parser_->p.get().result_int()));
      if (auto length = parser_->p.content_length(); length && *length > limit_) return tooLarge();
      parser_->p.eager(true);
    }
    if (parser_->p.is_done()) {
      int status = parser_->p.get().result_int();
      // An interim answer (100 Continue) comes before the real one.
      if (status / 100 == 1 && status != 101) {
        restart();
        continue;
      }
      status_ = status;
      body_ = std::move(parser_->p.get().body());
      done_ = true;
      break;
    }
    // What the parser holds back inside a body is an unfinished chunk line:
    // past the limit it counts as a body too large.
    if (used == 0) {
      if (parser_->p.is_header_done() && held_.size() - off > limit_) return tooLarge();
      // The parser judges no start line shorter than an HTTP version and
      // waits for more; a header that has ended is all there is to judge,
      // and a peer that keeps the connection open would leave us waiting.
      if (!parser_->p.is_header_done() && held_.find("\r\n\r\n", off) != std::string::npos)
        return fail("malformed HTTP answer: bad start line");
      break;
    }
  }
  held_.erase(0, off);
  return {};
}

base::Error AnswerReader::End() {
  if (err_ || done_) return err_;
  if (!got_) return fail("Empty reply from server");
  if (!parser_->p.is_header_done()) return fail("connection closed before the answer's headers");
  if (parser_->p.need_eof() && held_.empty()) {
    boost::beast::error_code ec;
    parser_->p.put_eof(ec);
    if (!ec && parser_->p.is_done()) {
      status_ = parser_->p.get().result_int();
      body_ = std::move(parser_->p.get().body());
      done_ = true;
      return {};
    }
  }
  if (auto left = parser_->p.content_length_remaining(); left && *left > 0)
    return fail(fmt::format("transfer closed with {} bytes remaining to read", *left));
  return fail("transfer closed with outstanding read data remaining");
}

namespace {

// Readable once the context has ended: what every wait of a request polls
// beside its socket.
class endSignal {
 public:
  explicit endSignal(const base::Context& ctx) : wake_(ctx.AfterFunc([this] { ended_.Set(); })) {}
  int fd() const { return ended_.fd(); }

 private:
  // Declared first, so the callback that sets it goes before it.
  Latch ended_;
  std::unique_ptr<base::Context::Callback> wake_;
};

// Milliseconds for poll until the context's deadline; -1 without one.
int pollTimeout(const base::Context& ctx) {
  std::optional<base::SteadyClock::time_point> deadline = ctx.Deadline();
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::SteadyClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
}

// The context's error once it has ended, also at its deadline before the
// timer has marked it.
base::Error ended(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  std::optional<base::SteadyClock::time_point> deadline = ctx.Deadline();
  if (deadline && base::SteadyClock::now() >= *deadline) return base::ErrDeadlineExceeded;
  return {};
}

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() { ::close(fd_); }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

std::string requestText(std::string_view method, std::string_view route, const std::string* body) {
  std::string out;
  out.reserve(128 + (body != nullptr ? body->size() : 0));
  out.append(method).append(" ").append(route).append(" HTTP/1.1\r\nHost: davevizida\r\n");
  // A body-less POST still says it has none, as Go's client does.
  if (body != nullptr || method == "POST")
    out.append("Content-Length: ")
        .append(std::to_string(body != nullptr ? body->size() : 0))
        .append("\r\n");
  out.append("Connection: close\r\n\r\n");
  if (body != nullptr) out.append(*body);
  return out;
}

}  // namespace

base::Result<RawAnswer> roundTrip(const base::Context& ctx, std::string_view path,
                                  std::string_view method, std::string_view route,
                                  const std::string* body, size_t limit) {
  // Failures read as the HTTP client's did: `Get "http://davevizida/v1/status": ...`.
  std::string url = std::string(kBaseURL) + std::string(route);
  auto transportError = [&](std::string message, base::Error cause = {}) {
    return base::Fail(base::MakeError<base::TransportError>(std::string(method), url,
                                                            std::move(message), 0, cause));
  };
  auto endedError = [&](const base::Error& err) { return transportError(err.Text(), err); };
  if (base::Error err = ended(ctx)) return endedError(err);

  endSignal end(ctx);
  if (end.fd() < 0) return transportError(base::ErrnoError(errno).Text());
  base::Result<int> fd = connectUnix(path, pollTimeout(ctx), end.fd());
  if (!fd) {
    if (base::Error err = ended(ctx)) return endedError(err);
    return transportError(fd.error().Text(), fd.error());
  }
  fdCloser closeAtEnd(*fd);

  // Waits until the socket is ready for events; the context's error when it
  // ends first.
  auto wait = [&](short events) -> base::Error {
    for (;;) {
      if (base::Error err = ended(ctx)) return err;
      pollfd p[2] = {{*fd, events, 0}, {end.fd(), POLLIN, 0}};
      int n = ::poll(p, 2, pollTimeout(ctx));
      if (n < 0 && errno != EINTR) return base::ErrnoError(errno);
      if (n > 0 && p[0].revents != 0 && p[1].revents == 0) return {};
    }
  };

  std::string out = requestText(method, route, body);
  std::string_view unsent = out;
  base::Error sendErr;
  while (!unsent.empty()) {
    ssize_t n = ::send(*fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (n > 0) {
      unsent.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (base::Error err = wait(POLLOUT)) {
        if (ended(ctx)) return endedError(err);
        return transportError(err.Text());
      }
    } else {
      // The server may have answered and closed before taking it all (a
      // refusal): its answer, when there is one, says more than our write.
      sendErr = base::ErrnoError(errno);
      break;
    }
  }

  AnswerReader reader(limit);
  char buf[64 * 1024];
  while (!reader.Done()) {
    ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (base::Error err = wait(POLLIN)) {
        if (ended(ctx)) return endedError(err);
        return transportError(err.Text());
      }
      continue;
    }
    base::Error err;
    if (n < 0) {
      int e = errno;
      if (sendErr && !reader.Started()) return transportError("Send failure: " + sendErr.Text());
      err = base::New("Recv failure: " + base::ErrnoError(e).Text());
    } else if (n == 0) {
      if (sendErr && !reader.Started()) return transportError("Send failure: " + sendErr.Text());
      err = reader.End();
    } else {
      err = reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    if (err) {
      // The size limit is the reader's refusal, not a failure of the way.
      if (reader.TooLarge()) return base::Fail(err);
      return transportError(err.Text());
    }
  }
  return RawAnswer{reader.Status(), reader.TakeBody()};
}

}  // namespace davevizida::ipc
