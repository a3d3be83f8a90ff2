/*
 * Reads lines and passwords from standard input in UTF-8 or, if a byte order mark says so, UTF-16,
 * and asks for them on a terminal. Bytes pass from the descriptor through a reader that picks a
 * decoder by the first bytes, then through a second buffer that hands out lines. That chain exists
 * once, because bytes already buffered would be lost to a second one. While echo is off, the
 * terminal's settings sit in file-level variables for the signal handler, so only one hidden read
 * may run at a time.
 */
#include "internal/cli/prompter.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/text.h"

namespace davevizida::cli {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr size_t kBufferSize = 4096;

// Passes a buffered reader on undecoded (empty or failed input).
class PassReader : public Reader {
 public:
  explicit PassReader(Reader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  Reader& r_;
};

// Turns source bytes into UTF-8 a chunk at a time; the part of a sequence
// cut by the chunk's end waits for the next chunk.
class DecodingReader : public Reader {
 public:
  explicit DecodingReader(Reader& source) : src_(source) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    // Goes round again while a chunk yields no text, as when it holds only the first byte of a
    // sequence. A source error is kept until the text before it has been delivered: a lone C3 at
    // the end comes out as U+FFFD first, and the next call reports the error.
    while (out_.size() == pos_) {
      if (err_) return base::Fail(err_);
      out_.clear();
      pos_ = 0;
      char chunk[kBufferSize];
      auto got = src_.Read(chunk, sizeof chunk);
      bool final = false;
      if (got) {
        pending_.append(chunk, *got);
      } else {
        err_ = got.error();
        final = true;
      }
      size_t used = decode(pending_, final, out_);
      // Keeps the undecoded tail, so the next chunk is appended right behind it.
      pending_.erase(0, used);
    }
    size_t k = std::min(n, out_.size() - pos_);
    std::memcpy(buf, out_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 protected:
  // Decodes in into out; gives how many bytes were used (all when final).
  virtual size_t decode(std::string_view in, bool final, std::string& out) = 0;

 private:
  Reader& src_;
  std::string pending_;
  std::string out_;
  size_t pos_ = 0;
  base::Error err_;
};

// Well-formed UTF-8 passes; each maximal ill-formed subpart becomes one
// U+FFFD, as the Unicode Standard recommends.
class UTF8Reader : public DecodingReader {
 public:
  using DecodingReader::DecodingReader;

 protected:
  size_t decode(std::string_view s, bool final, std::string& out) override {
    size_t i = 0, n = s.size();
    while (i < n) {
      auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        out += static_cast<char>(b);
        i++;
        continue;
      }
      int need = 0;
      // Bounds for the second byte only. Narrowing them after some lead bytes rejects overlong
      // forms (E0 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
      unsigned char lo = 0x80, hi = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
      } else if (b == 0xE0) {
        need = 2, lo = 0xA0;
      } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        need = 2;
      } else if (b == 0xED) {
        need = 2, hi = 0x9F;
      } else if (b == 0xF0) {
        need = 3, lo = 0x90;
      } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
      } else if (b == 0xF4) {
        need = 3, hi = 0x8F;
      } else {
        out += kReplacement;
        i++;
        continue;
      }
      size_t j = i + 1;
      bool bad = false;
      for (int got = 0; got < need; got++, j++) {
        if (j >= n) {
          if (!final) return i;  // the rest comes with the next chunk
          bad = true;
          break;
        }
        auto c = static_cast<unsigned char>(s[j]);
        if (c < lo || c > hi) {
          bad = true;
          break;
        }
        lo = 0x80, hi = 0xBF;
      }
      if (bad) {
        out += kReplacement;
      } else {
        out.append(s.substr(i, j - i));
      }
      // A byte that broke a sequence is not consumed: E2 41 gives U+FFFD and then "A".
      i = j;
    }
    return n;
  }
};

class UTF16Reader : public DecodingReader {
 public:
  UTF16Reader(Reader& source, bool bigEndian) : DecodingReader(source), big_(bigEndian) {}

 protected:
  size_t decode(std::string_view s, bool final, std::string& out) override {
    size_t i = 0, n = s.size();
    auto unit = [&](size_t at) -> char32_t {
      auto a = static_cast<unsigned char>(s[at]), b = static_cast<unsigned char>(s[at + 1]);
      return big_ ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
    };
    while (i + 1 < n) {
      char32_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        // A pair takes four bytes. If they are not all here yet, the high half waits for the next
        // chunk; at the end of the input it is replaced alone.
        if (i + 3 >= n) {
          if (!final) return i;
          out += kReplacement;
          i += 2;
          continue;
        }
        char32_t v = unit(i + 2);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          i += 4;
        } else {
          out += kReplacement;
          i += 2;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        out += kReplacement;
        i += 2;
      } else {
        base::AppendRune(out, u);
        i += 2;
      }
    }
    if (i < n) {
      if (!final) return i;
      out += kReplacement;  // a lone last byte
    }
    return n;
  }

 private:
  bool big_;
};

}  // namespace

base::Result<size_t> FdReader::Read(char* buf, size_t n) {
  // A read interrupted by a signal is tried again; end of input is reported as ErrEOF, never as a
  // successful read of 0 bytes.
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return base::Fail(ErrEOF);
    if (errno != EINTR) return base::Fail(base::Wrap(base::ErrnoError(errno), "read"));
  }
}

base::Result<size_t> StringReader::Read(char* buf, size_t n) {
  if (pos_ >= text_.size()) return base::Fail(ErrEOF);
  size_t k = std::min(n, text_.size() - pos_);
  std::memcpy(buf, text_.data() + pos_, k);
  pos_ += k;
  return k;
}

// Makes at most one read from the source. Moving unread bytes to the front invalidates views
// handed out by Peek, and an error, once seen, is returned by each later call.
base::Error BufferedReader::fill() {
  if (err_) return err_;
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ == buf_.size()) return {};
  auto got = src_.Read(buf_.data() + w_, buf_.size() - w_);
  if (!got) {
    err_ = got.error();
    return err_;
  }
  w_ += *got;
  return {};
}

base::Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  if (r_ == w_) {
    if (err_) return base::Fail(err_);
    if (auto err = fill(); err && r_ == w_) return base::Fail(err);
  }
  size_t k = std::min(n, w_ - r_);
  std::memcpy(buf, buf_.data() + r_, k);
  r_ += k;
  return k;
}

base::WithError<std::string_view> BufferedReader::Peek(size_t n) {
  // A full buffer makes fill succeed without adding anything, so asking for more than the buffer
  // holds would loop forever.
  n = std::min(n, buf_.size());
  base::Error err;
  while (w_ - r_ < n) {
    if ((err = fill())) break;
  }
  return {std::string_view(buf_.data() + r_, std::min(n, w_ - r_)), err};
}

void BufferedReader::Discard(size_t n) {
  r_ += std::min(n, w_ - r_);
}

base::WithError<std::string> BufferedReader::ReadLine() {
  std::string line;
  while (true) {
    std::string_view ahead(buf_.data() + r_, w_ - r_);
    size_t nl = ahead.find('\n');
    if (nl != std::string_view::npos) {
      line.append(ahead.substr(0, nl + 1));
      r_ += nl + 1;
      return {line, {}};
    }
    line.append(ahead);
    // Marks the copied part as read before filling, which gives fill the whole buffer; a line may
    // thus be longer than the buffer. Input ending without a newline comes back together with the
    // error.
    r_ = w_;
    if (auto err = fill()) return {line, err};
  }
}

BOMReader::~BOMReader() = default;

base::Result<size_t> BOMReader::Read(char* buf, size_t n) {
  // The encoding is settled at the first read, not on construction, so building the chain does not
  // wait for input.
  if (!src_) {
    auto* buffered = dynamic_cast<BufferedReader*>(&r_);
    if (!buffered || buffered->Size() < kBufferSize) {
      buffered_ = std::make_unique<BufferedReader>(r_, kBufferSize);
      buffered = static_cast<BufferedReader*>(buffered_.get());
    }
    src_ = BOMDecode(*buffered);
  }
  return src_->Read(buf, n);
}

std::unique_ptr<Reader> BOMDecode(BufferedReader& source) {
  // Looks at one byte first. Asking for three at once would leave a user who pressed just Enter
  // waiting.
  auto first = source.Peek(1);
  if (first.value.empty()) return std::make_unique<PassReader>(source);
  auto b = static_cast<unsigned char>(first.value[0]);
  if (b == 0xEF) {
    if (source.Peek(3).value == "\xEF\xBB\xBF") source.Discard(3);
    return std::make_unique<UTF8Reader>(source);
  }
  if (b == 0xFE || b == 0xFF) {
    std::string_view two = source.Peek(2).value;
    if (two == "\xFF\xFE") {
      source.Discard(2);
      return std::make_unique<UTF16Reader>(source, false);
    }
    if (two == "\xFE\xFF") {
      source.Discard(2);
      return std::make_unique<UTF16Reader>(source, true);
    }
  }
  return std::make_unique<UTF8Reader>(source);
}

// Removes all trailing line ends but keeps blanks, which may belong to the password;
// prompter::line trims them.
std::string passwordLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  return std::string(line);
}

BufferedReader& stdinLines() {
  static FdReader raw(STDIN_FILENO);
  static BOMReader decoded(raw);
  static BufferedReader lines(decoded, kBufferSize);
  return lines;
}

namespace {

// The terminal's settings while echo is off, for the signal handler.
struct termios savedTerminal;
volatile sig_atomic_t savedFd = -1;

// Restores echo, then raises the signal again with its default action, so the program still ends
// by that signal and its parent can tell.
void restoreAndReraise(int sig) {
  if (savedFd >= 0) ::tcsetattr(savedFd, TCSAFLUSH, &savedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

base::Result<std::string> readHiddenLine(BufferedReader& in, int fd) {
  struct termios old;
  bool muted = false;
  struct sigaction previous[std::size(kEndSignals)];
  if (::tcgetattr(fd, &old) == 0) {
    // The settings are stored before savedFd is set and before the handlers go in, so a signal
    // never finds them half ready. If fd is no terminal, all of this is skipped and the line is
    // read as it is.
    savedTerminal = old;
    savedFd = fd;
    struct sigaction sa {};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kEndSignals); i++) {
      ::sigaction(kEndSignals[i], &sa, &previous[i]);
    }
    struct termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Line editing and Ctrl-C must work during the prompt, whatever mode the terminal was in.
    quiet.c_lflag |= ICANON | ISIG;
    muted = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  auto [line, err] = in.ReadLine();
  if (savedFd >= 0) {
    // The terminal comes first and the old handlers second, so a signal between the two still
    // meets a handler that restores echo.
    if (muted) ::tcsetattr(fd, TCSAFLUSH, &old);
    for (size_t i = 0; i < std::size(kEndSignals); i++) {
      ::sigaction(kEndSignals[i], &previous[i], nullptr);
    }
    savedFd = -1;
  }
  if (err && line.empty()) return base::Fail(err);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string prompter::line(std::string_view prompt) {
  if (out) {
    std::fwrite(prompt.data(), 1, prompt.size(), out);
    std::fflush(out);
  }
  if (!in) return "";
  // A failed read gives what came before it.
  auto [text, err] = in->ReadLine();
  base::Ignore(err);
  return std::string(base::TrimSpace(text));
}

// A terminal gets the prompt and a read without echo. Otherwise no prompt is written, and the
// password comes from readHidden if set, else from the next plain line; a last line without a
// newline is accepted.
base::Result<std::string> prompter::password(std::string_view prompt) {
  if (terminal) {
    if (out) {
      std::fwrite(prompt.data(), 1, prompt.size(), out);
      std::fflush(out);
    }
    if (!readSecret) return base::Fail(base::New("read password: no console"));
    return readSecret();
  }
  if (readHidden) {
    auto hidden = readHidden();
    if (!hidden) return base::Fail(base::Wrap(hidden.error(), "read password"));
    return passwordLine(*hidden);
  }
  if (!in) return base::Fail(base::Wrap(ErrEOF, "read password"));
  auto [text, err] = in->ReadLine();
  if (err && text.empty()) return base::Fail(base::Wrap(err, "read password"));
  return passwordLine(text);
}

prompter stdPrompter() {
  prompter p;
  p.in = &stdinLines();
  p.out = stderr;
  p.terminal = ::isatty(STDIN_FILENO) == 1;
  if (p.terminal) {
    BufferedReader* in = p.in;
    p.readSecret = [in]() {
      auto text = readHiddenLine(*in, STDIN_FILENO);
      // The user's Enter was not echoed, so later output would continue on the prompt's line.
      std::fputs("\n", stderr);
      std::fflush(stderr);
      return text;
    };
    p.readHidden = p.readSecret;
  }
  return p;
}

}  // namespace davevizida::cli
