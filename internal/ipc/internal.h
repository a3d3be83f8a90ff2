// The control API's own helpers, shared by its files and its tests.
#pragma once

#ifndef DZ_PACKAGE_IPC
#error "internal/ipc/internal.h is private to the ipc package"
#endif

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/ipc/ipc.h"

namespace davevizida::ipc {

// An event that, once set, stays set: poll sees it readable for ever.
class Latch {
 public:
  Latch() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Latch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;
  void Set() {
    uint64_t one = 1;
    // A failed write means the counter is already full: still readable.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof(one));
  }
  // -1 when no event could be made.
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A connected, non-blocking AF_UNIX stream socket, within timeoutMs (-1: no
// limit); a wait for a full backlog also ends when wakeFd becomes readable.
base::Result<int> connectUnix(std::string_view path, int timeoutMs, int wakeFd = -1);
// Whether something accepts a connection at path within 1 s.
bool answers(std::string_view path);
// A Client of the socket at path, without the dial test.
std::unique_ptr<Client> newClient(std::string_view path);

// The URL a request names, whatever socket it goes to.
inline constexpr std::string_view kBaseURL = "http://davevizida";

// Reads one HTTP/1.1 answer from a connection's bytes as they arrive, in
// any pieces: a Content-Length, chunked or closed-connection body, interim
// (1xx) answers passed over. A body above the limit is refused, whatever it
// claims or sends; an answer cut short is an error, never a success.
class AnswerReader {
 public:
  explicit AnswerReader(size_t limit);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Takes the next bytes; an error for a malformed answer or a body above
  // the limit. Bytes after a complete answer are ignored.
  base::Error Feed(std::string_view bytes);
  // The connection has ended: an error unless the answer is complete.
  base::Error End();

  bool Done() const { return done_; }
  // Whether any byte has come.
  bool Started() const { return got_; }
  // Whether the error is the refusal of a body above the limit.
  bool TooLarge() const { return tooLarge_; }
  int Status() const { return status_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  struct Parser;
  void restart();
  base::Error fail(std::string message);
  base::Error tooLarge();

  size_t limit_;
  std::unique_ptr<Parser> parser_;
  std::string held_;  // bytes the parser has not taken yet
  std::string body_;
  int status_ = 0;
  bool done_ = false;
  bool got_ = false;
  bool tooLarge_ = false;
  base::Error err_;
};

struct RawAnswer {
  int status = 0;
  std::string body;
};

// One request on a connection of its own to the socket at path, its answer
// read whole (at most limit bytes of body). A transport failure is a
// base::TransportError, the context's error its cause when the context
// ended first; a body above the limit gives the limit's error.
base::Result<RawAnswer> roundTrip(const base::Context& ctx, std::string_view path,
                                  std::string_view method, std::string_view route,
                                  const std::string* body, size_t limit);

}  // namespace davevizida::ipc
