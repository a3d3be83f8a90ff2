// What the time files of this package share: the internal epoch, calendar
// arithmetic and the pieces of Go's time texts that layouts and durations
// both use. Private to the package.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace davevizida::base::internal {

using int128 = __int128;

inline constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01 to 1970-01-01, and the same in days.
inline constexpr int64_t kUnixToInternal = 62135596800;
inline constexpr int64_t kDaysToUnix = kUnixToInternal / kSecondsPerDay;
inline constexpr int64_t kNanosPerSecond = 1000000000;

inline constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

inline int64_t Clamp64(int128 v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<int64_t>(v);
}

inline int128 FloorDiv(int128 a, int128 b) {
  int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);

struct Civil {
  int64_t year;
  int month, day, hour, minute, second, weekday, yday;
};

Civil CivilFromSeconds(int64_t absSeconds, int offset);
bool IsLeap(int64_t year);
int DaysIn(int month, int64_t year);

// Go's time package quotes the texts of its errors this way: non-ASCII and
// control bytes as \x escapes.
std::string TimeQuote(std::string_view s);
// Leading decimal digits of s (Go's leadingInt): false on overflow.
bool LeadingInt(std::string_view& s, uint64_t* x);

}  // namespace davevizida::base::internal
