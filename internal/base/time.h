// Instants, wire formats of times and durations, and the injectable clock.
//
// Time is an instant with nanoseconds plus the zone offset it was read or made
// with. The zero Time is the first instant of year 1 in UTC, as the stored
// formats expect; it lies outside std::chrono's nanosecond range, so
// differences saturate instead of overflowing.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace davevizida::base {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;

  // From seconds and nanoseconds since 1970-01-01T00:00:00Z (nanoseconds may
  // be outside [0, 1e9) and are normalised), with a zone offset in seconds
  // east of UTC.
  static Time Unix(int64_t sec, int64_t nsec, int offsetSeconds = 0);
  static Time UnixMilli(int64_t msec) { return Unix(msec / 1000, (msec % 1000) * 1000000); }
  static Time FromSys(std::chrono::system_clock::time_point tp, int offsetSeconds = 0);
  // A calendar date and time in the given offset (values outside their
  // ranges are normalised, as Go's time.Date does).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                   int offsetSeconds = 0);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;          // seconds since 1970
  int64_t UnixMilli() const;     // saturating
  int64_t UnixNano() const;      // saturating
  int Nanosecond() const { return nsec_; }
  int Offset() const { return offset_; }  // seconds east of UTC
  std::chrono::system_clock::time_point Sys() const;  // saturating

  // The same instant shown in another offset.
  Time UTC() const { return In(0); }
  Time In(int offsetSeconds) const;
  // The same instant in the machine's local zone (offset valid at that instant).
  Time Local() const;

  // Calendar fields in this time's own offset.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366

  Time Add(Duration d) const;
  Time AddDate(int years, int months, int days) const;
  // t - u, saturating at the limits of Duration.
  Duration Sub(const Time& u) const;
  Time Truncate(Duration d) const;  // as Go: relative to the zero time

  // Instants compared; offsets ignored.
  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  bool Before(const Time& u) const { return (*this <=> u) < 0; }
  bool After(const Time& u) const { return (*this <=> u) > 0; }
  std::strong_ordering operator<=>(const Time& u) const {
    if (auto c = sec_ <=> u.sec_; c != 0) return c;
    return nsec_ <=> u.nsec_;
  }
  // Same instant and same offset (what a round trip through a format keeps).
  bool operator==(const Time& u) const = default;

  // Go's layout formatting ("2006-01-02T15:04:05.999999999Z07:00",
  // "Mon, 02 Jan 2006 15:04:05 GMT", "2006-01-02 15.04.05"...).
  std::string Format(std::string_view layout) const;

  // Seconds since 0001-01-01T00:00:00Z, the internal form.
  int64_t AbsSeconds() const { return sec_; }

 private:
  int64_t sec_ = 0;   // since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // [0, 1e9)
  int32_t offset_ = 0;
};

// Go's layouts used on the wire.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
// HTTP dates: RFC 1123 in GMT.
inline constexpr std::string_view kHTTPDate = "Mon, 02 Jan 2006 15:04:05 GMT";

std::string FormatRFC3339Nano(const Time& t);
std::string FormatRFC3339(const Time& t);
// Accepts RFC 3339 with or without fractional seconds, "Z" or "±hh:mm".
Result<Time> ParseRFC3339(std::string_view text);
// Go's time.Parse for a layout (the subset of layout elements Format knows).
Result<Time> ParseLayout(std::string_view layout, std::string_view text);
// HTTP dates (RFC 1123, RFC 850 and asctime forms), as net/http reads them.
Result<Time> ParseHTTPDate(std::string_view text);
std::string FormatHTTPDate(const Time& t);

// Go's Duration.String: "0s", "1.5s", "500ms", "1m30s", "1h0m0s", "-2s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns us µs ms s m h.
Result<Duration> ParseDuration(std::string_view text);

// The clock that code which reads the time or waits takes, so that tests can
// drive it (testkit::FakeClock).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;  // in the local zone
  virtual SteadyClock::time_point Steady() = 0;
  // Sleeps for d or until the context ends (then returns ctx.Err()).
  virtual Error Sleep(const Context& ctx, Duration d) = 0;
};

// The real clock.
Clock& SystemClock();
// The current time in the local zone.
Time Now();

}  // namespace davevizida::base
