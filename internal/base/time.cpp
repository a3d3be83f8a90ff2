// Instants: construction, calendar fields, arithmetic, and the real clock.
#include "internal/base/time.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "internal/base/time_internal.h"

namespace davevizida::base {

using namespace internal;

namespace internal {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years run from March here, so that the leap day is the last day of its year and one formula
  // gives the month lengths. 1970-01-01 becomes year 1969, with era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil CivilFromSeconds(int64_t absSeconds, int offset) {
  // Seconds since 1970 in the time's own offset.
  int128 local = int128{absSeconds} + offset - kUnixToInternal;
  // The floor keeps secOfDay in 0..86399 before 1970 too: one second before it is day -1, second
  // 86399.
  int64_t days = Clamp64(FloorDiv(local, kSecondsPerDay));
  int64_t secOfDay = static_cast<int64_t>(local - int128{days} * kSecondsPerDay);
  Civil c{};
  // The reverse of DaysFromCivil; mp counts months from March, so 10 and 11 are January and
  // February of the next year.
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(secOfDay / 3600);
  c.minute = static_cast<int>(secOfDay / 60 % 60);
  c.second = static_cast<int>(secOfDay % 60);
  // Sunday is 0. The + 7 is needed as days + 4 can be negative: day -5 gives -1, then 6, a
  // Saturday.
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

bool IsLeap(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// month must be 1..12, as it indexes the table unchecked.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

}  // namespace internal

namespace {

// Moves whole multiples of base from lo into hi so that 0 <= lo < base.
void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  // Rounds the borrow up, so that lo ends at 0 or more: lo -13 with base 12 takes 2 from hi and
  // leaves 11.
  if (lo < 0) {
    int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

Time FromAbsNanos(int128 total, int offset) {
  // Floor division leaves nsec in 0..999999999 for a negative total as well: -1 gives second -1
  // and 999999999.
  int128 sec = FloorDiv(total, kNanosPerSecond);
  int64_t nsec = static_cast<int64_t>(total - sec * kNanosPerSecond);
  if (sec > kInt64Max) return Time::Unix(kInt64Max - kUnixToInternal, 999999999, offset);
  if (sec < kInt64Min) return Time::Unix(kInt64Min + kUnixToInternal, 0, offset);
  return Time::Unix(static_cast<int64_t>(sec) - kUnixToInternal, nsec, offset);
}

}  // namespace

// nsec may be negative or more than a second; its whole seconds are carried into sec. A sum beyond
// 64 bits stops at the first or last nanosecond that can be held.
Time Time::Unix(int64_t sec, int64_t nsec, int offsetSeconds) {
  const int128 carry = FloorDiv(nsec, kNanosPerSecond);
  int128 s = int128{sec} + kUnixToInternal + carry;
  int64_t ns = static_cast<int64_t>(int128{nsec} - carry * kNanosPerSecond);
  Time t;
  if (s > kInt64Max) {
    t.sec_ = kInt64Max;
    ns = 999999999;
  } else if (s < kInt64Min) {
    t.sec_ = kInt64Min;
    ns = 0;
  } else {
    t.sec_ = static_cast<int64_t>(s);
  }
  t.nsec_ = static_cast<int32_t>(ns);
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp, int offsetSeconds) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns, offsetSeconds);
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                int offsetSeconds) {
  int64_t y = year, m = int64_t{month} - 1, d = day, h = hour, mi = min, s = sec, ns = nsec;
  // Fields out of range are carried: month 14 of 2023 is February 2024.
  Norm(y, m, 12);
  Norm(s, ns, kNanosPerSecond);
  Norm(mi, s, 60);
  Norm(h, mi, 60);
  Norm(d, h, 24);
  // Only the first of the month goes through the calendar and the days are added to it, so day 31
  // of February 2023 becomes March 3. The offset is taken off because sec_ counts in UTC.
  int64_t days = DaysFromCivil(y, m + 1, 1) + (d - 1) + kDaysToUnix;
  int128 abs = int128{days} * kSecondsPerDay + h * 3600 + mi * 60 + s - offsetSeconds;
  Time t;
  t.sec_ = Clamp64(abs);
  t.nsec_ = static_cast<int32_t>(ns);
  t.offset_ = offsetSeconds;
  return t;
}

int64_t Time::Unix() const {
  return Clamp64(int128{sec_} - kUnixToInternal);
}

int64_t Time::UnixMilli() const {
  return Clamp64((int128{sec_} - kUnixToInternal) * 1000 + nsec_ / 1000000);
}

int64_t Time::UnixNano() const {
  return Clamp64((int128{sec_} - kUnixToInternal) * kNanosPerSecond + nsec_);
}

std::chrono::system_clock::time_point Time::Sys() const {
  using SysClock = std::chrono::system_clock;
  using SysDuration = SysClock::duration;
  const int128 ns = (int128{sec_} - kUnixToInternal) * kNanosPerSecond + nsec_;
  // The clock's own limits, in nanoseconds.
  const int128 maxNs = int128{SysDuration::max().count()} * SysDuration::period::num *
                       kNanosPerSecond / SysDuration::period::den;
  const int128 minNs = int128{SysDuration::min().count()} * SysDuration::period::num *
                       kNanosPerSecond / SysDuration::period::den;
  if (ns >= maxNs) return SysClock::time_point::max();
  if (ns <= minNs) return SysClock::time_point::min();
  // floor, not a truncating cast, so that a coarser clock rounds times before 1970 towards the
  // past as well.
  return SysClock::time_point(
      std::chrono::floor<SysDuration>(std::chrono::nanoseconds(Clamp64(ns))));
}

Time Time::In(int offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

// Takes the zone's offset at this very instant, daylight saving included. The result holds a fixed
// offset, which a later Add keeps even across a clock change.
Time Time::Local() const {
  time_t secs = static_cast<time_t>(Unix());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return In(0);
  return In(static_cast<int>(tm.tm_gmtoff));
}

// This and the other field getters work out the whole date anew from sec_ and offset_ at each
// call.
int Time::Year() const {
  return static_cast<int>(CivilFromSeconds(sec_, offset_).year);
}
int Time::Month() const {
  return CivilFromSeconds(sec_, offset_).month;
}
int Time::Day() const {
  return CivilFromSeconds(sec_, offset_).day;
}
int Time::Hour() const {
  return CivilFromSeconds(sec_, offset_).hour;
}
int Time::Minute() const {
  return CivilFromSeconds(sec_, offset_).minute;
}
int Time::Second() const {
  return CivilFromSeconds(sec_, offset_).second;
}
int Time::Weekday() const {
  return CivilFromSeconds(sec_, offset_).weekday;
}
int Time::YearDay() const {
  return CivilFromSeconds(sec_, offset_).yday;
}

Time Time::Add(Duration d) const {
  return FromAbsNanos(int128{sec_} * kNanosPerSecond + nsec_ + d.count(), offset_);
}

// Keeps the wall-clock time and the offset, and lets Date carry a day beyond the month's end:
// January 31 plus one month in 2023 is March 3.
Time Time::AddDate(int years, int months, int days) const {
  Civil c = CivilFromSeconds(sec_, offset_);
  // Months go into years first, so that every sum fits in an int again.
  int64_t y = c.year + years, m0 = int64_t{c.month} - 1 + months, d = int64_t{c.day} + days;
  Norm(y, m0, 12);
  auto clampInt = [](int64_t v) {
    return static_cast<int>(
        std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  return Date(clampInt(y), static_cast<int>(m0 + 1), clampInt(d), c.hour, c.minute, c.second, nsec_,
              offset_);
}

// Saturates at the limits of a 64-bit nanosecond count, about 292 years either way.
Duration Time::Sub(const Time& u) const {
  int128 d = (int128{sec_} - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return Duration(Clamp64(d));
}

// Multiples of d are counted from the zero of sec_, a UTC midnight, so 24 hours cuts to the start
// of the UTC day whatever the offset. A d of zero or less changes nothing.
Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  int128 total = int128{sec_} * kNanosPerSecond + nsec_;
  int128 r = total % d.count();
  if (r < 0) r += d.count();
  return FromAbsNanos(total - r, offset_);
}

namespace {
class RealClock final : public Clock {
 public:
  // The base:: is needed: a plain Now() here would find this method and call itself without end.
  Time Now() override { return base::Now(); }
  SteadyClock::time_point Steady() override { return SteadyClock::now(); }
  Error Sleep(const Context& ctx, Duration d) override { return ctx.Sleep(d); }
};
}  // namespace

// Built once, at the first call, even when threads race for it; all callers share the one object.
Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Time Now() {
  return Time::FromSys(std::chrono::system_clock::now()).Local();
}

}  // namespace davevizida::base
