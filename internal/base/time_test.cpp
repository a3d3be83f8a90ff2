/*
 * Checks times, durations and the clock against cases in a golden JSON file and against values
 * worked out by hand. The golden tests walk one named section of that file, build the input from
 * each record and compare the result, or the exact error text when the record's err field is not
 * empty. Tests that depend on the local zone hold a ScopedZone for their whole body; it changes TZ
 * for the process, so they must not share it with threads that read the zone. The last test feeds
 * seeded random text to the parsers and checks that what one layout accepts survives a round trip.
 */
#include "internal/base/time.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing/golden_test_util.h"

namespace davevizida::base {
namespace {

using golden::Cases;
using golden::Field;
using namespace std::chrono_literals;

constexpr std::string_view kTimes = "time_golden.json";

// Runs a test under a given local zone (a POSIX TZ text, so that no zone
// files are needed) and puts the old one back.
class ScopedZone {
 public:
  // The old value is copied into old_ before setenv runs, because the pointer from getenv may go
  // stale once the environment changes. tzset then makes the C library read the new TZ.
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    // A TZ that was not set at all is removed again rather than set to an empty text, which the C
    // library treats differently. The second tzset is needed so that later tests don't keep the
    // zone of this one.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset on entry, which is not the same as TZ set to "".
  std::optional<std::string> old_;
};

// POSIX counts offsets westward, so CET-1 is one hour east of UTC, and CEST is one hour further by
// default. Summer time runs from the last Sunday of March (month 3, week 5, day 0) to the last
// Sunday of October, ending at 03:00 local time.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Each record must carry all three keys, since operator[] on a const json does not add a missing
// one. The offset is in seconds.
Time TimeOf(const nlohmann::json& c) {
  return Time::Unix(c["sec"].get<int64_t>(), c["nsec"].get<int64_t>(), c["offset"].get<int>());
}

TEST(TimeFormatTest, MatchesGo) {
  // Go prints an unnamed offset as digits; keep the machine's zone from
  // naming one.
  ScopedZone zone("UTC0");
  for (const auto& c : Cases(kTimes, "format")) {
    EXPECT_EQ(TimeOf(c).Format(c["layout"].get<std::string>()), c["out"]) << c.dump();
  }
}

// Go prints the two-digit year of a year before 1 without its sign, and the
// long year with it.
TEST(TimeFormatTest, YearsOutsideOneToNineThousandAsGo) {
  // The short year is the year without its sign, modulo 100: -12345 gives 45 and -100 gives 00.
  // The long year is padded to four digits with the sign outside the padding, so -1 gives -0001,
  // and longer years are not cut.
  struct Case {
    int year;
    std::string_view shortYear, longYear;
  } cases[] = {
      {-1, "01", "-0001"},      {0, "00", "0000"}, {-100, "00", "-0100"},  {-2001, "01", "-2001"},
      {-12345, "45", "-12345"}, {1, "01", "0001"}, {10000, "00", "10000"}, {123456, "56", "123456"},
  };
  for (const Case& c : cases) {
    Time t = Time::Date(c.year, 6, 15, 12, 0, 0, 0);
    EXPECT_EQ(t.Format("06"), c.shortYear) << c.year;
    EXPECT_EQ(t.Format("2006"), c.longYear) << c.year;
    EXPECT_EQ(t.Format("02-Jan-06"), "15-Jun-" + std::string(c.shortYear)) << c.year;
  }
}

TEST(TimeFormatTest, CalendarFieldsMatchGo) {
  // The fields are read at the record's offset, not in UTC, and the same offset goes back into
  // Date below. Without it the rebuilt time would differ, as == compares the offset too.
  for (const auto& c : Cases(kTimes, "calendar")) {
    Time t = TimeOf(c);
    EXPECT_EQ(t.Year(), c["year"]) << c.dump();
    EXPECT_EQ(t.Month(), c["month"]) << c.dump();
    EXPECT_EQ(t.Day(), c["day"]) << c.dump();
    EXPECT_EQ(t.Hour(), c["hour"]) << c.dump();
    EXPECT_EQ(t.Minute(), c["minute"]) << c.dump();
    EXPECT_EQ(t.Second(), c["second"]) << c.dump();
    EXPECT_EQ(t.Weekday(), c["weekday"]) << c.dump();
    EXPECT_EQ(t.YearDay(), c["yday"]) << c.dump();
    // A time made from its own calendar fields is the same instant.
    EXPECT_EQ(Time::Date(t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(),
                         t.Nanosecond(), t.Offset()),
              t);
  }
}

TEST(TimeParseTest, MatchesGo) {
  ScopedZone zone("UTC0");
  for (const auto& c : Cases(kTimes, "parse")) {
    std::string layout = c["layout"], value = c["value"];
    // An ASSERT in this lambda leaves only the lambda, so one bad record does not stop the loop
    // over the others.
    auto check = [&](const Result<Time>& r) {
      if (c["err"] == "") {
        ASSERT_TRUE(r.has_value()) << c.dump() << " " << r.error().Text();
        EXPECT_EQ(r->Unix(), c["unix"].get<int64_t>()) << c.dump();
        EXPECT_EQ(r->Nanosecond(), c["nsec"].get<int>()) << c.dump();
        EXPECT_EQ(r->Offset(), c["offset"].get<int>()) << c.dump();
      } else {
        ASSERT_FALSE(r.has_value()) << c.dump();
        EXPECT_EQ(r.error().Text(), c["err"]) << c.dump();
      }
    };
    check(ParseLayout(layout, value));
    // Records with this layout go through both parsers, which must agree on the value and on the
    // error text, word for word.
    if (layout == kRFC3339) check(ParseRFC3339(value));
  }
}

TEST(TimeParseTest, RFC3339RoundTripKeepsOffsetAndNanoseconds) {
  // Each text is already in the form the writer produces, with no trailing zeros in the fraction
  // and Z for a zero offset, so it can be compared as text after one round trip.
  for (std::string_view text : {"2024-02-29T12:34:56.123456789+05:30", "0001-01-01T00:00:00Z",
                                "2021-05-06T07:08:09.5-07:00", "9999-12-31T23:59:59.999999999Z",
                                "1969-12-31T23:59:59.000001-00:30"}) {
    Result<Time> t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << " " << t.error().Text();
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
    // A failed parse turns into the zero time here instead of reading a value that is not there.
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(*t)).value_or(Time()), *t);
  }
  Time t = ParseRFC3339("2024-06-01T08:00:00.5+02:00").value_or(Time());
  // The plain form drops the half second and the nano form keeps it. UTC() moves 08:00 at +02:00
  // to 06:00 and prints Z, with the instant unchanged.
  EXPECT_EQ(FormatRFC3339(t), "2024-06-01T08:00:00+02:00");
  EXPECT_EQ(FormatRFC3339Nano(t.UTC()), "2024-06-01T06:00:00.5Z");
}

TEST(TimeParseTest, RejectsOffsetsBeyondADay) {
  // Just a part of the message is compared. An hour of 25 or a minute of 61 gets this wording,
  // while 24 and 60 get the wording of the next test.
  for (std::string_view text : {"2024-01-01T00:00:00+25:00", "2024-01-01T00:00:00+01:61"}) {
    Result<Time> t = ParseRFC3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_NE(t.error().Text().find("time zone offset"), std::string::npos) << t.error().Text();
  }
}

// An offset the writer can't write back is refused, so that a record read
// from a peer is never written back unreadable.
TEST(TimeParseTest, RejectsOffsetsThatDoNotWriteBack) {
  // When both parts are out of range, as in +24:60, the error names the hour. A minute of 60 is
  // named only if the hour passes, as in +23:60.
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00+24:60",
       R"(parsing time "2024-01-01T00:00:00+24:60": timezone hour out of range)"},
      {"2024-01-01T00:00:00-24:60",
       R"(parsing time "2024-01-01T00:00:00-24:60": timezone hour out of range)"},
      {"2024-01-01T00:00:00.5+24:00",
       R"(parsing time "2024-01-01T00:00:00.5+24:00": timezone hour out of range)"},
      {"2024-01-01T00:00:00+23:60",
       R"(parsing time "2024-01-01T00:00:00+23:60": timezone minute out of range)"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.text);
    // The streamed text is evaluated only when the assertion fails, which is when t holds a value,
    // so reading *t is valid there.
    ASSERT_FALSE(t.has_value()) << c.text << " read as " << FormatRFC3339Nano(*t);
    EXPECT_EQ(t.error().Text(), c.want);
  }
  // The widest offsets that do write back still read.
  for (std::string_view text : {"2024-01-01T00:00:00+23:59", "2024-01-01T00:00:00-23:59"}) {
    Result<Time> t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(FormatRFC3339(*t), text);
  }
}

TEST(TimeParseTest, HTTPDatesMatchGo) {
  for (const auto& c : Cases(kTimes, "http_date")) {
    Result<Time> got = ParseHTTPDate(c["in"].get<std::string>());
    if (c["err"] == "") {
      ASSERT_TRUE(got.has_value()) << c.dump() << " " << got.error().Text();
      EXPECT_EQ(got->Unix(), c["unix"].get<int64_t>()) << c.dump();
      // Every accepted record in this section has to name this one instant, whichever date form it
      // is written in.
      EXPECT_EQ(FormatHTTPDate(*got), "Sun, 06 Nov 1994 08:49:37 GMT");
    } else {
      ASSERT_FALSE(got.has_value()) << c.dump();
      EXPECT_EQ(got.error().Text(), c["err"]) << c.dump();
    }
  }
  // The one-hour offset does not shift the text, because HTTP dates are written in GMT, and the
  // 999 nanoseconds are dropped.
  EXPECT_EQ(FormatHTTPDate(Time::Unix(784111777, 999, 3600)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(TimeZoneTest, LocalUsesTheMachineZoneAtThatInstant) {
  ScopedZone zone(kBerlin);
  // This instant is 22:13:20 UTC, so standard time shows 23:13:20. The summer one is midnight UTC
  // and shows 02:00:00, as its offset is two hours.
  Time winter = Time::Unix(1700000000, 0).Local();  // 2023-11-14
  Time summer = Time::Unix(1719792000, 0).Local();  // 2024-07-01
  EXPECT_EQ(winter.Offset(), 3600);
  EXPECT_EQ(summer.Offset(), 7200);
  EXPECT_EQ(winter.Format(kRFC1123), "Tue, 14 Nov 2023 23:13:20 CET");
  EXPECT_EQ(summer.Format(kRFC1123), "Mon, 01 Jul 2024 02:00:00 CEST");
  // An offset the zone does not have then shows as digits.
  EXPECT_EQ(Time::Unix(1700000000, 0, 7200).Format(kRFC1123), "Wed, 15 Nov 2023 00:13:20 +0200");
  // Now() must already carry the local offset, so it is compared with a fresh system time moved to
  // the local zone.
  EXPECT_EQ(Now().Offset(), Time::FromSys(std::chrono::system_clock::now()).Local().Offset());

  // A zone abbreviation of the local zone gives its offset back.
  Result<Time> t = ParseLayout(kRFC1123, "Mon, 01 Jul 2024 02:00:00 CEST");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  // 02:00:00 less the two hours of CEST is midnight UTC, the summer instant above.
  EXPECT_EQ(t->Unix(), 1719792000);
  EXPECT_EQ(t->Offset(), 7200);
}

TEST(TimeTest, ZeroTimeAndSaturation) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  // The zero time is about -6.2e19 nanoseconds from 1970, and an int64_t reaches only about
  // -9.2e18, so the count sticks at the minimum.
  EXPECT_EQ(zero.UnixNano(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(zero.Sys(), std::chrono::system_clock::time_point::min());
  Time now = Time::Unix(1767225600, 0);
  // The gap is over 2000 years, while a Duration in int64_t nanoseconds covers about 292, so it
  // saturates in either direction.
  EXPECT_EQ(now.Sub(zero), Duration::max());
  EXPECT_EQ(zero.Sub(now), Duration::min());
  EXPECT_EQ(Time::Unix(1767225600, 5).Sub(now), 5ns);
  // A time may lie before the zero time: an hour down and an hour up must land exactly where it
  // began.
  EXPECT_EQ(zero.Add(-1h).Add(1h), zero);
  EXPECT_TRUE(Time::Unix(0, 0).After(zero));

  // Far ends of the range clamp instead of wrapping around.
  Time far = Time::Unix(std::numeric_limits<int64_t>::max(), 0);
  EXPECT_TRUE(far.After(now));
  // A sum that wrapped around would land before now and fail here.
  EXPECT_TRUE(far.Add(Duration::max()).After(now));
  EXPECT_EQ(far.UnixNano(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(far.Sys(), std::chrono::system_clock::time_point::max());
}

TEST(TimeTest, UnixFormsAndSystemClockRoundTrip) {
  Time t = Time::Unix(1700000000, 123456789, 3600);
  EXPECT_EQ(t.UnixNano(), 1700000000123456789);
  // The remaining 456789 nanoseconds are less than a millisecond and are cut off, not rounded.
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  // This holds down to the last digit only where the system clock ticks in nanoseconds.
  EXPECT_EQ(Time::FromSys(t.Sys(), 3600), t);
  EXPECT_EQ(Time::UnixMilli(-1500).UnixNano(), -1500000000);
  // Nanoseconds outside 0..999999999 move whole seconds: 10 s and -1 ns is 9 s and 999999999 ns,
  // while -1 s and 2500000000 ns is 1.5 s.
  EXPECT_EQ(Time::Unix(10, -1).UnixNano(), 9999999999);
  EXPECT_EQ(Time::Unix(-1, 2500000000).UnixNano(), 1500000000);
  // Instants compare, offsets don't; == also wants the same offset.
  EXPECT_TRUE(t.Equal(t.UTC()));
  EXPECT_FALSE(t == t.UTC());
  // Both sides are the same instant, so neither is before the other, whatever their offsets.
  EXPECT_FALSE(t.Before(t.In(-3600)));
}

TEST(TimeTest, DateNormalisesAndAddDateFollowsGo) {
  // Month 14 of 2024 is February 2025, and day 0 of March is the last day of February, the 29th in
  // a leap year.
  EXPECT_EQ(Time::Date(2024, 14, 1, 0, 0, 0, 0), Time::Date(2025, 2, 1, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(2024, 3, 0, 0, 0, 0, 0), Time::Date(2024, 2, 29, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(2024, 1, 1, 0, 0, 0, -1), Time::Date(2023, 12, 31, 23, 59, 59, 999999999));
  // 61 seconds leave 1 and carry a minute, 62 minutes leave 2 and carry an hour, and 26 hours
  // leave 2 and carry a day.
  EXPECT_EQ(Time::Date(2024, 1, 1, 25, 61, 61, 0), Time::Date(2024, 1, 2, 2, 2, 1, 0));
  // January 31 plus a month is "February 31", which is March 2 in 2024.
  Time jan31 = Time::Date(2024, 1, 31, 10, 0, 0, 0, 3600);
  EXPECT_EQ(FormatRFC3339(jan31.AddDate(0, 1, 0)), "2024-03-02T10:00:00+01:00");
  // One year on and 13 months back from January 2024 is December 2023, and day 31 + 1 there is
  // January 1. Years and months are settled before the day overflows.
  EXPECT_EQ(FormatRFC3339(jan31.AddDate(1, -13, 1)), "2024-01-01T10:00:00+01:00");
  EXPECT_EQ(Time::Date(-1, 1, 1, 0, 0, 0, 0).Format("2006"), "-0001");
}

TEST(TimeTest, TruncateIsRelativeToTheZeroTime) {
  // 10:45 at +05:30 is 05:15 UTC: whole hours are counted in UTC.
  Time t = ParseRFC3339("2024-01-01T10:45:30.5+05:30").value_or(Time());
  // 05:15:30.5 UTC goes down to 05:00, which shows as 10:30 at this offset and not as 10:00.
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(1h)), "2024-01-01T10:30:00+05:30");
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(1s)), "2024-01-01T10:45:30+05:30");
  // A step of zero or less leaves the time as it is, fraction included.
  EXPECT_EQ(t.Truncate(0s), t);
  EXPECT_EQ(t.Truncate(-1s), t);
}

// Durations ----------------------------------------------------------------------

TEST(DurationTest, FormatMatchesGo) {
  for (const auto& c : Cases(kTimes, "format_duration")) {
    // The count is stored as text, and stoll throws if it does not fit.
    Duration d(std::stoll(c["ns"].get<std::string>()));
    EXPECT_EQ(FormatDuration(d), c["out"]) << c.dump();
    // A failed parse yields 42ns, so it can't pass for a correct zero duration.
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value_or(Duration(42)), d) << c.dump();
  }
}

TEST(DurationTest, ParseMatchesGo) {
  for (const auto& c : Cases(kTimes, "parse_duration")) {
    Result<Duration> got = ParseDuration(Field(c, "in"));
    if (c["err"] == "") {
      ASSERT_TRUE(got.has_value()) << c.dump() << " " << got.error().Text();
      EXPECT_EQ(std::to_string(got->count()), c["ns"]) << c.dump();
    } else {
      ASSERT_FALSE(got.has_value()) << c.dump();
      EXPECT_EQ(got.error().Text(), c["err"]) << c.dump();
    }
  }
}

TEST(DurationTest, SumPastTheRangeIsAnError) {
  // Go lets two halves of 2^64 wrap around to zero.
  Result<Duration> d = ParseDuration("9223372036854775808ns9223372036854775808ns");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(),
            "time: invalid duration \"9223372036854775808ns9223372036854775808ns\"");
}

TEST(SystemClockTest, IsTheRealClock) {
  Clock& clock = SystemClock();
  // Taken before the clock under test is read, so that the difference below can't be negative
  // while the system clock runs forward.
  Time before = Time::FromSys(std::chrono::system_clock::now());
  Time now = clock.Now();
  EXPECT_FALSE(now.Before(before));
  EXPECT_LT(now.Sub(before), 10s);
  EXPECT_EQ(now.Offset(), now.Local().Offset());
  auto s1 = clock.Steady();
  // The first reading sits in its own statement, because the order in which arguments are
  // evaluated is not fixed.
  EXPECT_LE(s1, clock.Steady());

  // An error that tests false means the sleep ran to its end.
  EXPECT_FALSE(clock.Sleep(Context::Background(), 1ms));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is cancelled before the sleep begins, so an hour's sleep must return at once with
  // ErrCanceled. The ten seconds only leave room for a slow machine.
  cancel();
  auto start = SteadyClock::now();
  Error err = clock.Sleep(ctx, 1h);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

}  // namespace
}  // namespace davevizida::base

namespace davevizida::base {
namespace {

// Outside input of any shape gets a value or an error, never a crash or a
// read past its end (the sanitizer build checks the latter).
TEST(TimeParseTest, RandomInputsEndInAValueOrAnError) {
  // Besides the named layouts, three made-up ones bring in rarer elements: padded days, days of
  // the year, fractions after a dot or a comma, and offsets with seconds.
  constexpr std::string_view kLayouts[] = {kRFC3339,
                                           kRFC3339Nano,
                                           kRFC1123,
                                           kHTTPDate,
                                           "Jan _2 3:4:5",
                                           "2006 002 __2 .000 ,999 Z07 -07:00:00",
                                           "MST Monday January pm PM -070000 Z070000 06"};
  // Mostly characters that occur in dates, so that some inputs get past the first checks. The byte
  // 0xff, never valid in UTF-8, has to stay last, because a hex escape would swallow hex digits
  // after it.
  constexpr std::string_view kAlphabet = "0123456789-+:.,TZ GMTUCSPAMJanMonday\xff";
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 39, so the empty text is covered too.
    std::string s(rng() % 40, '\0');
    for (char& c : s) c = kAlphabet[rng() % kAlphabet.size()];
    for (std::string_view layout : kLayouts) {
      Result<Time> t = ParseLayout(layout, s);
      // What parses formats back to something that parses to the same instant.
      if (t && layout == kRFC3339Nano) {
        // Equal compares the instant alone, so the offset is not checked here.
        EXPECT_TRUE(ParseRFC3339(FormatRFC3339Nano(*t)).value_or(Time()).Equal(*t)) << s;
      }
    }
    (void)ParseRFC3339(s);
    (void)ParseHTTPDate(s);
    (void)ParseDuration(s);
  }
}

}  // namespace
}  // namespace davevizida::base
