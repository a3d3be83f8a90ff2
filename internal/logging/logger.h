// The process logger: structured records of a message plus key/value pairs,
// one line of text each, at the levels debug, info, warn and error.
//
//   log.Info("mounted", {{"path", mountPoint}, {"backend", name}});
//   log.Warn("mount failed", {{"err", err}, {"tries", tries}});
//
// A line reads like
//   time=2026-12-18T19:44:05.123Z level=WARN msg="mount failed" err="..." tries=3
// with values quoted (Go-style escapes) when they hold blanks, "=", quotes or
// anything unprintable, so that every record stays on one line.
//
// A Logger is a cheap handle; copies share the output. A default-constructed
// Logger discards everything, so a package can hold one before it is given
// the real one.
#pragma once

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/rotating_file.h"

namespace spdlog {
class logger;
}

namespace davevizida::logging {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);
// debug, info, warn or error in any letter case, blanks around ignored;
// anything else (also the empty text) is info.
Level ParseLevel(std::string_view text);
// ParseLevel of DAVEVIZIDA_LOG_LEVEL.
Level LevelFromEnv();

// One key/value pair of a record. Values of the common types turn into text
// here: texts, booleans, numbers, errors (their text, "<nil>" for none),
// durations (Go's form, "1.5s"), times (RFC 3339 with milliseconds) and lists
// of texts ("[a b]").
struct Field {
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);
  Field(std::string_view k, const base::Error& err);
  Field(std::string_view k, const base::Time& t);
  Field(std::string_view k, const std::vector<std::string>& list);
  template <class Rep, class Period>
  Field(std::string_view k, std::chrono::duration<Rep, Period> d)
      : Field(k, std::chrono::duration_cast<base::Duration>(d), DurationTag{}) {}

  std::string key;
  std::string value;

 private:
  struct DurationTag {};
  Field(std::string_view k, base::Duration d, DurationTag);
};

class Logger {
 public:
  // Discards every record.
  Logger() = default;

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kDebug, msg, fields.begin(), fields.end());
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kInfo, msg, fields.begin(), fields.end());
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kWarn, msg, fields.begin(), fields.end());
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(Level::kError, msg, fields.begin(), fields.end());
  }
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const {
    Log(level, msg, fields.begin(), fields.end());
  }
  void Log(Level level, std::string_view msg, const std::vector<Field>& fields) const {
    Log(level, msg, fields.data(), fields.data() + fields.size());
  }

  // A logger that adds these pairs to every record, after the message.
  Logger With(std::initializer_list<Field> fields) const;

  // Whether records of the level are written at all.
  bool Enabled(Level level) const;

  // The handle over an spdlog logger whose sinks take finished lines (no
  // line break) as messages; for building other outputs.
  Logger(std::shared_ptr<spdlog::logger> out, Level min);

 private:
  void Log(Level level, std::string_view msg, const Field* begin, const Field* end) const;

  std::shared_ptr<spdlog::logger> out_;
  Level min_ = Level::kInfo;
  std::string context_;  // " k=v" pairs added by With
};

// The process logger on a rotating log file (5 MiB, 5 compressed old files),
// also copied to standard error when alsoStderr is set. Building it never
// fails; the file is opened at the first record, and a record that cannot be
// written is lost without troubling the caller. Closing the file closes the
// log.
struct Opened {
  Logger logger;
  std::shared_ptr<RotatingFile> file;
};
Opened New(std::string_view path, bool alsoStderr, Level level);
// The same on a writer with other limits.
Opened NewOn(std::shared_ptr<RotatingFile> file, bool alsoStderr, Level level);

// A logger that keeps its lines in memory, for tests of code that logs.
class Capture {
 public:
  explicit Capture(Level min = Level::kDebug);
  Logger logger() const { return logger_; }
  std::vector<std::string> Lines() const;
  // Whether some line has this message.
  bool Has(std::string_view msg) const;

 private:
  struct Buffer;
  std::shared_ptr<Buffer> buffer_;
  Logger logger_;
};

// The text of one record as the logger writes it (no line break).
std::string FormatRecord(const base::Time& time, Level level, std::string_view msg,
                         const std::vector<Field>& fields);

}  // namespace davevizida::logging
