/*
 * Renders log records as single lines of key=value pairs and passes them through spdlog, which
 * here serves only to filter by level and to spread a line over its sinks. A Logger checks the
 * level, renders the line with its stored context before the call's own fields, and hands it on.
 * From there it goes to a rotating file and, if asked, to stderr, or to a buffer in memory that
 * tests can search. Failures to write are swallowed on the way, so a caller never has to handle
 * them.
 */
#include "internal/logging/logger.h"

#include <cstdlib>
#include <functional>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace davevizida::logging {
namespace {

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  // Reached only by a value outside the enum, which is then treated as info.
  return spdlog::level::info;
}

// A key or value is quoted when it is empty or holds a blank, "=", a quote
// or anything unprintable (invalid UTF-8 too).
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x21 || c == 0x7f) return true;
      ++i;
      continue;
    }
    size_t width = 0;
    char32_t r = base::DecodeRune(s, i, &width);
    // The decoder reports a bad byte as U+FFFD with a width of 1. A real U+FFFD in the text is
    // three bytes wide, so the width tells them apart.
    if ((r == 0xFFFD && width == 1) || base::IsSpace(r) || !base::IsPrint(r)) return true;
    i += width;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out += s;
  }
}

void AppendPair(std::string& out, const Field& f) {
  out += ' ';
  AppendText(out, f.key);
  out += '=';
  AppendText(out, f.value);
}

// Takes finished lines and hands them to a RotatingFile.
class FileSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit FileSink(std::shared_ptr<RotatingFile> file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Takes the raw payload and not spdlog's formatted text, so the pattern does not matter for
    // the file. The line feed is added before the write so that a record goes out in one piece.
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    // A record that cannot be written is lost; logging never fails its caller.
    base::Ignore(file_->Write(line));
  }
  void flush_() override {}

 private:
  std::shared_ptr<RotatingFile> file_;
};

std::shared_ptr<spdlog::logger> MakeOut(std::vector<spdlog::sink_ptr> sinks, Level level) {
  auto out = std::make_shared<spdlog::logger>("davevizida", sinks.begin(), sinks.end());
  // The line already has its time and level, so sinks that do use the pattern must print the
  // message alone.
  out->set_pattern("%v");
  out->set_level(ToSpd(level));
  // Trace is the lowest level, so a flush follows each record and none waits in a buffer.
  out->flush_on(spdlog::level::trace);
  return out;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

Level ParseLevel(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t == "debug") return Level::kDebug;
  if (t == "warn") return Level::kWarn;
  if (t == "error") return Level::kError;
  // Anything unknown, an empty text included, means info and is not an error.
  return Level::kInfo;
}

Level LevelFromEnv() {
  const char* v = std::getenv("DAVEVIZIDA_LOG_LEVEL");
  return ParseLevel(v ? v : "");
}

Field::Field(std::string_view k, double v) : key(k), value(base::FormatFloat(v)) {}
Field::Field(std::string_view k, const base::Error& err)
    : key(k), value(err ? err.Text() : "<nil>") {}
Field::Field(std::string_view k, const base::Time& t)
    : key(k), value(t.Format("2006-01-02T15:04:05.000Z07:00")) {}
Field::Field(std::string_view k, const std::vector<std::string>& list)
    : key(k), value("[" + base::JoinStrings(list, " ") + "]") {}
Field::Field(std::string_view k, base::Duration d, DurationTag)
    : key(k), value(base::FormatDuration(d)) {}

namespace {
std::string Render(const base::Time& time, Level level, std::string_view msg,
                   std::string_view context, const Field* begin, const Field* end) {
  std::string line = "time=" + time.Format("2006-01-02T15:04:05.000Z07:00");
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  // The context is appended as it stands. It has been quoted already and begins with a blank,
  // because AppendPair puts one before each pair.
  line += context;
  for (const Field* f = begin; f != end; ++f) AppendPair(line, *f);
  return line;
}
}  // namespace

std::string FormatRecord(const base::Time& time, Level level, std::string_view msg,
                         const std::vector<Field>& fields) {
  return Render(time, level, msg, "", fields.data(), fields.data() + fields.size());
}

Logger::Logger(std::shared_ptr<spdlog::logger> out, Level min) : out_(std::move(out)), min_(min) {}

bool Logger::Enabled(Level level) const {
  // A Logger without an output is off at every level, which is what makes the use of out_ in Log
  // valid.
  return out_ != nullptr && level >= min_;
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  // Works on a copy, so the original keeps its context. The fields are turned into text here,
  // once, and not again for each record.
  Logger l = *this;
  for (const Field& f : fields) AppendPair(l.context_, f);
  return l;
}

void Logger::Log(Level level, std::string_view msg, const Field* begin, const Field* end) const {
  if (!Enabled(level)) return;
  std::string line = Render(base::Now(), level, msg, context_, begin, end);
  try {
    // Passed as a string view, the line is taken as a finished message and not as a format string,
    // so braces in it come out unchanged.
    out_->log(ToSpd(level), spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    // A record that cannot be written is lost.
  }
}

Opened NewOn(std::shared_ptr<RotatingFile> file, bool alsoStderr, Level level) {
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<FileSink>(file)};
  if (alsoStderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // The file is shared by the sink and the result, so the caller can still reach it. It is moved
  // only here, after the sink took its own reference.
  return Opened{Logger(MakeOut(std::move(sinks), level), level), std::move(file)};
}

Opened New(std::string_view path, bool alsoStderr, Level level) {
  return NewOn(std::make_shared<RotatingFile>(RotatingFile::Options{.Path = std::string(path)}),
               alsoStderr, level);
}

struct Capture::Buffer {
  base::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
};

namespace {
class CaptureSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit CaptureSink(std::function<void(std::string)> put) : put_(std::move(put)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    put_(std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::function<void(std::string)> put_;
};
}  // namespace

Capture::Capture(Level min) : buffer_(std::make_shared<Buffer>()) {
  // The sink holds the buffer weakly: a copy of the logger may outlive the Capture, and its lines
  // are then dropped. The lock is taken in the callback because a sink with null_mutex does no
  // locking itself.
  std::weak_ptr<Buffer> weak = buffer_;
  auto sink = std::make_shared<CaptureSink>([weak](std::string line) {
    if (auto b = weak.lock()) {
      base::MutexLock lock(b->mu);
      b->lines.push_back(std::move(line));
    }
  });
  logger_ = Logger(MakeOut({sink}, min), min);
}

std::vector<std::string> Capture::Lines() const {
  base::MutexLock lock(buffer_->mu);
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // logging.
  return buffer_->lines;
}

bool Capture::Has(std::string_view msg) const {
  // The blanks on both sides make this a match of the whole message: "disk" does not match "
  // msg=disk_full". Lines are padded below because the message may come last.
  std::string plain = " msg=" + std::string(msg) + " ";
  std::string quoted = " msg=" + base::Quote(msg) + " ";
  for (const std::string& line : Lines()) {
    std::string padded = line + " ";
    if (padded.find(NeedsQuoting(msg) ? quoted : plain) != std::string::npos) return true;
  }
  return false;
}

}  // namespace davevizida::logging
