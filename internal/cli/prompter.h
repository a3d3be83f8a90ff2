// The terminal dialogue of the command line: line and hidden-password
// prompts over standard input, which may be a console or a pipe carrying
// UTF-8 or UTF-16 with a byte-order mark.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/prompter.h is private to the cli package"
#endif

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace davevizida::cli {

// The end of the input; a read that gives no bytes and no other error.
inline const base::Error ErrEOF = base::New("EOF");

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes; 0 bytes only together with an error (ErrEOF at the end).
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a file descriptor; it is not closed.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Reads a fixed text (for tests and for callers that hold the input).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// A buffered reader over another one.
class BufferedReader : public Reader {
 public:
  explicit BufferedReader(Reader& source, size_t size = 4096) : src_(source), buf_(size) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  // At least n bytes ahead without consuming them, or fewer with the
  // error that stopped the filling.
  base::WithError<std::string_view> Peek(size_t n);
  void Discard(size_t n);
  // Up to and including the next '\n'; at the end of input (or a failure)
  // what was read so far comes with the error.
  base::WithError<std::string> ReadLine();
  size_t Size() const { return buf_.size(); }

 private:
  base::Error fill();

  Reader& src_;
  std::vector<char> buf_;
  size_t r_ = 0, w_ = 0;
  base::Error err_;
};

// Standard input as text: UTF-8 (a leading byte-order mark dropped) or,
// after FF FE or FE FF, UTF-16 in that byte order, always handed on as
// UTF-8 with each ill-formed part replaced by U+FFFD. The decoding is
// chosen at the first read.
class BOMReader : public Reader {
 public:
  explicit BOMReader(Reader& raw) : r_(raw) {}
  ~BOMReader() override;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  Reader& r_;
  std::unique_ptr<Reader> buffered_;
  std::unique_ptr<Reader> src_;
};

// The reader that decodes source, chosen from its first bytes.
std::unique_ptr<Reader> BOMDecode(BufferedReader& source);

// The cleaned password line: trailing "\r" and "\n" removed, then a leading
// UTF-8 byte-order mark; other white space stays.
std::string passwordLine(std::string_view line);

// The one line reader over standard input of a process (4096-byte buffer
// over the decoding reader): made on first use, shared by every caller, so
// that no bytes are lost between two readers of the same pipe.
BufferedReader& stdinLines();

// Reads one line from the console with echo off (the line end dropped). A
// termination signal during the read restores the terminal first, then
// ends the process as the signal would.
base::Result<std::string> readHiddenLine(BufferedReader& in, int fd);

struct prompter {
  BufferedReader* in = nullptr;
  std::FILE* out = nullptr;
  bool terminal = false;
  std::function<base::Result<std::string>()> readSecret;
  // Standard input is a console even where the dialogue is not
  // interactive: a piped-style read of a password still hides the typing.
  std::function<base::Result<std::string>()> readHidden;

  std::string line(std::string_view prompt);
  base::Result<std::string> password(std::string_view prompt);
};

prompter stdPrompter();

}  // namespace davevizida::cli
