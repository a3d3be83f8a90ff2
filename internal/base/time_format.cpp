// Go's time layouts: Time::Format, the layout parser and the wire formats
// built on them (RFC 3339, HTTP dates).
#include "internal/base/time.h"

#include <ctime>
#include <string>

#include "internal/base/time_internal.h"

namespace davevizida::base {

using namespace internal;

namespace internal {

// Go's time package quotes the texts of its errors this way: non-ASCII and
// control bytes as \x escapes.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    // The cast comes first because plain char may be signed: a byte such as 0xC3 would then be
    // negative and c >> 4 would index outside kHex. A newline, 0x0a, comes out as \x0a.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

// Leading decimal digits of s (Go's leadingInt): false on overflow.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  *x = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Checked before the multiplication, so that *x * 10 can't wrap around. The second check below
    // still lets 2^63 itself through; callers that need a signed value must refuse it themselves.
    // On overflow s keeps its digits, because the prefix is removed only after the loop.
    if (*x > (uint64_t{1} << 63) / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(c - '0');
    if (*x > (uint64_t{1} << 63)) return false;
  }
  // With no digit at the front this removes nothing and the result is true with *x at 0, so a
  // caller that needs a digit has to compare the length of s before and after.
  s.remove_prefix(i);
  return true;
}

}  // namespace internal

namespace {

// Indexed by Civil's weekday, so Sunday must stay at 0. The month tables start at 0 for January
// while months count from 1, hence the -1 in Format and the ++month in ParseLayout.
constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonthNames[] = {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};

// The kinds of layout element that NextChunk can report. Format and ParseLayout both switch over
// them without a default, so a new kind needs a case in each. The kISO8601 zones are those written
// with a leading Z in the layout, which print as a bare "Z" at offset 0; the kNum zones are
// written with "-" and print digits even then.
enum class Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// The first element of a layout with the text around it. The views point into the layout, so a
// Chunk is valid only as long as that string is. When an element was found, prefix, text and
// suffix joined give the layout back; with kNone the whole layout is in prefix.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = Std::kNone;
  std::string_view text;  // the element as written in the layout
  std::string_view suffix;
  int digits = 0;  // of a fraction
  char separator = '.';
};

bool StartsWithLowerCase(std::string_view s) {
  return !s.empty() && s[0] >= 'a' && s[0] <= 'z';
}
bool IsDigitAt(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Finds the first layout element in layout (Go's nextStdChunk).
Chunk NextChunk(std::string_view layout) {
  // Cuts the layout at the element of len characters that starts at i. The fraction fields keep
  // their defaults; only the '.' and ',' case sets them afterwards.
  auto found = [&](size_t i, size_t len, Std std) {
    return Chunk{layout.substr(0, i), std, layout.substr(i, len), layout.substr(i + len)};
  };
  auto at = [&](size_t i, std::string_view word) { return layout.substr(i).starts_with(word); };
  // The first position where an element fits wins, and at one position the longer spelling must be
  // tried before its own prefix: "January" before "Jan", "15" before "1", "-07:00:00" before
  // "-07:00". Swapping such a pair would leave the tail of the longer element behind as literal
  // text or as further elements.
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return found(i, 7, Std::kLongMonth);
          // A lower-case letter after the three letters makes it an ordinary word: "Janet" stays
          // literal text, while "Jan-06" holds a month.
          if (!StartsWithLowerCase(layout.substr(i + 3))) return found(i, 3, Std::kMonth);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return found(i, 6, Std::kLongWeekDay);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return found(i, 3, Std::kWeekDay);
        }
        if (at(i, "MST")) return found(i, 3, Std::kTZ);
        break;
      case '0':
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit less one, so the order follows "01" to "06": month, day,
          // 12-hour clock, minute, second and two-digit year. "002" can't get here, since its
          // second character is '0'.
          static constexpr Std kZero[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                          Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return found(i, 2, kZero[layout[i + 1] - '1']);
        }
        if (at(i, "002")) return found(i, 3, Std::kZeroYearDay);
        break;
      case '1':
        if (at(i, "15")) return found(i, 2, Std::kHour);
        return found(i, 1, Std::kNumMonth);
      case '2':
        if (at(i, "2006")) return found(i, 4, Std::kLongYear);
        return found(i, 1, Std::kDay);
      case '_':
        // Tested before "__2", which is no conflict: at the first blank of "__2" the second
        // character is another '_', so this test fails there.
        if (at(i, "_2")) {
          // "_2006" is a literal "_" and the long year.
          if (at(i + 1, "2006")) return found(i + 1, 4, Std::kLongYear);
          return found(i, 2, Std::kUnderDay);
        }
        if (at(i, "__2")) return found(i, 3, Std::kUnderYearDay);
        break;
      case '3':
        return found(i, 1, Std::kHour12);
      case '4':
        return found(i, 1, Std::kMinute);
      case '5':
        return found(i, 1, Std::kSecond);
      case 'P':
        if (at(i, "PM")) return found(i, 2, Std::kPM);
        break;
      case 'p':
        if (at(i, "pm")) return found(i, 2, Std::kpm);
        break;
      case '-':
        if (at(i, "-070000")) return found(i, 7, Std::kNumSecondsTz);
        if (at(i, "-07:00:00")) return found(i, 9, Std::kNumColonSecondsTZ);
        if (at(i, "-0700")) return found(i, 5, Std::kNumTZ);
        if (at(i, "-07:00")) return found(i, 6, Std::kNumColonTZ);
        if (at(i, "-07")) return found(i, 3, Std::kNumShortTZ);
        break;
      case 'Z':
        if (at(i, "Z070000")) return found(i, 7, Std::kISO8601SecondsTZ);
        if (at(i, "Z07:00:00")) return found(i, 9, Std::kISO8601ColonSecondsTZ);
        if (at(i, "Z0700")) return found(i, 5, Std::kISO8601TZ);
        if (at(i, "Z07:00")) return found(i, 6, Std::kISO8601ColonTZ);
        if (at(i, "Z07")) return found(i, 3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // ".000", ",999": a fraction of a second, if the run of one digit
        // is not followed by another digit.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // In "15.04.05" the '.' is followed by a run of one '0' that ends at '4', a digit, so
          // the dot stays literal and "04" is found as the minute on a later turn. In "05.000Z"
          // the run ends at 'Z' and is a fraction of three digits.
          if (!IsDigitAt(layout, j)) {
            Chunk c = found(i, j - i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9);
            c.digits = static_cast<int>(j - (i + 1));
            c.separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // No element is left. An empty layout ends up here too, with an empty prefix, so callers need no
  // special case for it.
  return Chunk{layout, Std::kNone, {}, {}};
}

// Appends x in decimal, zero-padded to width digits (a sign comes first).
void AppendInt(std::string& out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out.push_back('-');
    // Negated as an unsigned number, which also holds for the smallest int64_t, whose positive
    // counterpart does not fit in int64_t.
    u = ~u + 1;
  }
  char buf[24];
  int n = 0;
  // Digits are collected from the last to the first and written out in reverse. The do loop gives
  // 0 one digit even at width 0. The sign is not counted in the width: -5 at width 4 becomes
  // "-0005".
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// The zone abbreviation of a time, when one is known: "UTC" for offset 0,
// the local zone's own when the time carries the local offset of its instant.
std::string ZoneName(const Time& t) {
  // A Time keeps only an offset and no zone, so a name has to be worked out again. Offset 0 is
  // settled before the local zone is asked, so a machine whose zone has another name at offset 0
  // still yields "UTC".
  if (t.Offset() == 0) return "UTC";
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  // The name is used only if the local zone has this very offset at this instant; otherwise it
  // would label the time with a zone it was not made in. The empty result tells Format to write
  // digits instead.
  if (localtime_r(&secs, &tm) != nullptr && tm.tm_gmtoff == t.Offset() && tm.tm_zone != nullptr) {
    return tm.tm_zone;
  }
  return {};
}

bool IsISOZone(Std std) {
  return std == Std::kISO8601TZ || std == Std::kISO8601ShortTZ || std == Std::kISO8601ColonTZ ||
         std == Std::kISO8601SecondsTZ || std == Std::kISO8601ColonSecondsTZ;
}

void AppendZone(std::string& out, Std std, int offset) {
  if (offset == 0 && IsISOZone(std)) {
    out.push_back('Z');
    return;
  }
  // Whole minutes, from which hours and minutes are split below. An offset of -19800 seconds gives
  // -330, so '-' is written, then 330 / 60 = 5 and 330 % 60 = 30: "-05:30" in the forms with a
  // colon, "-0530" in those without.
  int zone = offset / 60;
  int absOffset = offset;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
    absOffset = -absOffset;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  if (std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ ||
      std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ) {
    out.push_back(':');
  }
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) AppendInt(out, zone % 60, 2);
  if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTz ||
      std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ) {
    if (std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ) out.push_back(':');
    AppendInt(out, absOffset % 60, 2);
  }
}

void AppendFraction(std::string& out, int nsec, const Chunk& c) {
  const bool trim = c.std == Std::kFracSecond9;
  // A fraction of nines vanishes along with its separator when there is nothing to show, so a
  // whole second prints as "05" and not "05.".
  if (trim && (c.digits == 0 || nsec == 0)) return;
  char digits[9];
  // All nine places are filled, leading zeros included, because the fraction is cut from the left:
  // 5000000 ns becomes "005000000", which ".000" prints as ".005". Digits beyond the requested
  // count are dropped, not rounded.
  for (int i = 8, v = nsec; i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
  size_t n = c.digits < 9 ? static_cast<size_t>(c.digits) : 9;
  if (trim) {
    while (n > 0 && digits[n - 1] == '0') --n;
    // The kept digits can be all zeros although nsec is not: 500 ns under ".999" keeps "000", is
    // trimmed to nothing and writes no separator either.
    if (n == 0) return;
  }
  out.push_back(c.separator);
  out.append(digits, n);
}

// Go's time.atoi: an optional sign and digits, all of s.
bool Atoi(std::string_view s, int64_t* x) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q;
  // Anything left in s after the digits makes the text no number. The bound is needed because
  // LeadingInt lets 2^63 through, which the cast could not represent. Text without digits passes
  // and gives 0.
  if (!LeadingInt(s, &q) || !s.empty() || q > static_cast<uint64_t>(kInt64Max)) return false;
  *x = neg ? -static_cast<int64_t>(q) : static_cast<int64_t>(q);
  return true;
}

// One or two digits (exactly two when fixed); false leaves s alone.
bool GetNum(std::string_view& s, bool fixed, int64_t* x) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    *x = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *x = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits, exactly three when fixed, for the day of the year. As with GetNum, failure
// leaves s and *x alone.
bool GetNum3(std::string_view& s, bool fixed, int64_t* x) {
  int64_t n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  *x = n;
  s.remove_prefix(i);
  return true;
}

// Finds the first name in table that value begins with, ignoring ASCII case, stores its index
// counted from 0 and cuts it off value. A miss changes neither value nor *index.
bool Lookup(const char* const* table, size_t n, std::string_view& value, int64_t* index) {
  for (size_t i = 0; i < n; ++i) {
    std::string_view v = table[i];
    if (value.size() < v.size()) continue;
    bool match = true;
    for (size_t k = 0; k < v.size() && match; ++k) {
      char c1 = value[k], c2 = v[k];
      if (c1 != c2) {
        c1 = static_cast<char>(c1 | ('a' - 'A'));
        c2 = static_cast<char>(c2 | ('a' - 'A'));
        // Setting the 0x20 bit lowers a letter but also makes some other characters equal, such as
        // '@' and '`'. The range test keeps the match to letters.
        match = c1 == c2 && c1 >= 'a' && c1 <= 'z';
      }
    }
    if (match) {
      *index = static_cast<int64_t>(i);
      value.remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

// Removes prefix from value; a run of blanks in prefix matches any run of
// blanks in value.
bool Skip(std::string_view& value, std::string_view prefix) {
  auto cutSpace = [](std::string_view s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    return s;
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A blank in prefix needs at least one blank in value, or the end of value. Thus a layout
      // ending in a blank accepts text without it, while "a b" still fails on "a" at the 'b'.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = cutSpace(prefix);
      value = cutSpace(value);
      continue;
    }
    // On a mismatch value has already lost the part that matched, so the error ParseLayout builds
    // quotes the text from the point of failure.
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

bool CommaOrPeriod(char c) {
  return c == '.' || c == ',';
}

// kBad becomes a "cannot parse" error in ParseLayout, kRange an "out of range" one.
enum class NanoResult { kOK, kBad, kRange };

// The fraction at value[0:nbytes], separator included, in nanoseconds.
NanoResult ParseNanoseconds(std::string_view value, size_t nbytes, int64_t* ns) {
  // value must not be empty here; the callers check its length before the call.
  if (!CommaOrPeriod(value[0])) return NanoResult::kBad;
  // The separator and nine digits are all that nanoseconds can hold, so further digits are dropped
  // without rounding.
  if (nbytes > 10) nbytes = 10;
  if (!Atoi(value.substr(1, nbytes - 1), ns)) return NanoResult::kBad;
  if (*ns < 0) return NanoResult::kRange;
  // Scales up for the digits that were not written. For ".5" nbytes is 2 and Atoi gives 5; the
  // loop runs for i from 2 to 9, eight times, and makes it 500000000.
  for (size_t i = nbytes; i < 10; ++i) *ns *= 10;
  return NanoResult::kOK;
}

// Length of a sign and an hour count at the start of value, or 0 if there is none or the hour is
// above 12. "+3" gives 2, so TimeZoneLength returns 5 for "GMT+3"; for "GMT+13" it returns 3 and
// leaves "+13" in the text.
size_t SignedOffsetLength(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  std::string_view rest = value.substr(1);
  uint64_t x;
  // An unchanged length after the sign means no digit followed it, which LeadingInt itself reports
  // as success.
  if (!LeadingInt(rest, &x) || rest.size() == value.size() - 1 || x > 12) return 0;
  return value.size() - rest.size();
}

// The length of a zone abbreviation at the start of value, 0 for none.
size_t TimeZoneLength(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.starts_with("ChST") || value.starts_with("MeST")) return 4;
  if (value.starts_with("GMT")) {
    if (value.size() == 3) return 3;
    return 3 + SignedOffsetLength(value.substr(3));
  }
  if (value[0] == '+' || value[0] == '-') return SignedOffsetLength(value);
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return value[3] == 'T' || value.starts_with("WITA") ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// The offset the local zone has under the abbreviation name around the
// instant unix, if it uses that name there.
bool LocalOffsetByName(std::string_view name, int64_t unix, int* offset) {
  time_t secs = static_cast<time_t>(unix);
  struct tm tm {};
  // unix is a clock reading taken as if it were UTC, so this first look is off by the zone's own
  // offset and serves as a guess.
  if (localtime_r(&secs, &tm) == nullptr || tm.tm_zone == nullptr || name != tm.tm_zone) {
    return false;
  }
  *offset = static_cast<int>(tm.tm_gmtoff);
  // With the guessed offset taken away this is the real instant, or close to it. Its offset
  // replaces the guess only if the zone still goes by the same name there, which matters near a
  // change of the zone's rules.
  secs = static_cast<time_t>(unix - *offset);
  if (localtime_r(&secs, &tm) != nullptr && tm.tm_zone != nullptr && name == tm.tm_zone) {
    *offset = static_cast<int>(tm.tm_gmtoff);
  }
  return true;
}

bool TakesZ(Std std) {
  return std == Std::kISO8601TZ || std == Std::kISO8601ShortTZ || std == Std::kISO8601ColonTZ;
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  std::string out;
  out.reserve(layout.size() + 16);
  Civil c{};
  // The calendar fields are worked out once, at the first element; a layout of pure literal text
  // never needs them.
  bool haveCivil = false;
  while (!layout.empty()) {
    Chunk chunk = NextChunk(layout);
    out.append(chunk.prefix);
    // The prefix just appended was all that remained. layout is not advanced in this case, so
    // without the break the loop would not end.
    if (chunk.std == Std::kNone) break;
    layout = chunk.suffix;
    if (!haveCivil) {
      c = CivilFromSeconds(sec_, offset_);
      haveCivil = true;
    }
    switch (chunk.std) {
      case Std::kNone:
        break;
      case Std::kYear:
        // As Go: the last two digits of the year without its sign.
        AppendInt(out, (c.year < 0 ? -c.year : c.year) % 100, 2);
        break;
      case Std::kLongYear:
        AppendInt(out, c.year, 4);
        break;
      case Std::kMonth:
        out.append(kShortMonthNames[c.month - 1]);
        break;
      case Std::kLongMonth:
        out.append(kLongMonthNames[c.month - 1]);
        break;
      case Std::kNumMonth:
        AppendInt(out, c.month, 0);
        break;
      case Std::kZeroMonth:
        AppendInt(out, c.month, 2);
        break;
      case Std::kWeekDay:
        out.append(kShortDayNames[c.weekday]);
        break;
      case Std::kLongWeekDay:
        out.append(kLongDayNames[c.weekday]);
        break;
      case Std::kDay:
        AppendInt(out, c.day, 0);
        break;
      case Std::kUnderDay:
        if (c.day < 10) out.push_back(' ');
        AppendInt(out, c.day, 0);
        break;
      case Std::kZeroDay:
        AppendInt(out, c.day, 2);
        break;
      case Std::kUnderYearDay:
        if (c.yday < 100) out.push_back(' ');
        if (c.yday < 10) out.push_back(' ');
        AppendInt(out, c.yday, 0);
        break;
      case Std::kZeroYearDay:
        AppendInt(out, c.yday, 3);
        break;
      case Std::kHour:
        AppendInt(out, c.hour, 2);
        break;
      case Std::kHour12:
      case Std::kZeroHour12: {
        // Midnight and noon both give 0 and are shown as 12; 13 becomes 1.
        int hr = c.hour % 12;
        if (hr == 0) hr = 12;
        AppendInt(out, hr, chunk.std == Std::kZeroHour12 ? 2 : 0);
        break;
      }
      case Std::kMinute:
        AppendInt(out, c.minute, 0);
        break;
      case Std::kZeroMinute:
        AppendInt(out, c.minute, 2);
        break;
      case Std::kSecond:
        AppendInt(out, c.second, 0);
        break;
      case Std::kZeroSecond:
        AppendInt(out, c.second, 2);
        break;
      case Std::kPM:
        out.append(c.hour >= 12 ? "PM" : "AM");
        break;
      case Std::kpm:
        out.append(c.hour >= 12 ? "pm" : "am");
        break;
      case Std::kTZ: {
        std::string name = ZoneName(*this);
        if (!name.empty()) {
          out.append(name);
          break;
        }
        // No name is known for this offset, so it is written as digits in the "-0700" form: 19800
        // gives "+0530".
        int zone = offset_ / 60;
        if (zone < 0) {
          out.push_back('-');
          zone = -zone;
        } else {
          out.push_back('+');
        }
        AppendInt(out, zone / 60, 2);
        AppendInt(out, zone % 60, 2);
        break;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ColonSecondsTZ:
      case Std::kNumTZ:
      case Std::kNumSecondsTz:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ:
        AppendZone(out, chunk.std, offset_);
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9:
        AppendFraction(out, nsec_, chunk);
        break;
    }
  }
  return out;
}
std::string FormatRFC3339Nano(const Time& t) {
  return t.Format(kRFC3339Nano);
}
std::string FormatRFC3339(const Time& t) {
  return t.Format(kRFC3339);
}

Result<Time> ParseLayout(std::string_view layout, std::string_view text) {
  // The loop eats into layout and value, so the full strings are kept for the error messages.
  const std::string_view alayout = layout, avalue = text;
  std::string_view value = text;
  // -1 marks a month, day or day of the year that the text did not give. The checks after the loop
  // tell these from real values before filling in defaults; a year that was not given stays 0.
  int64_t year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false, haveOffset = false, pmSet = false, amSet = false;
  int64_t zoneOffset = 0;
  std::string_view zoneName;

  auto cannotParse = [&](std::string_view elem, std::string_view rest) {
    return Fail(Newf("parsing time {} as {}: cannot parse {} as {}", TimeQuote(avalue),
                     TimeQuote(alayout), TimeQuote(rest), TimeQuote(elem)));
  };
  auto message = [&](std::string_view msg) {
    return Fail(Newf("parsing time {}{}", TimeQuote(avalue), msg));
  };

  while (true) {
    Chunk chunk = NextChunk(layout);
    // Literal text must match before the element is read. At the end of the layout the prefix is
    // all that is left to match, and any text beyond it is an error.
    if (!Skip(value, chunk.prefix)) return cannotParse(chunk.prefix, value);
    if (chunk.std == Std::kNone) {
      if (!value.empty()) return message(": extra text: " + TimeQuote(value));
      break;
    }
    layout = chunk.suffix;
    bool ok = true;
    std::string_view rangeErr;
    const Std std = chunk.std;
    switch (std) {
      case Std::kNone:
        break;
      case Std::kYear:
        if (value.size() < 2 || !Atoi(value.substr(0, 2), &year)) {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        // Two-digit years run from 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
        year += year >= 69 ? 1900 : 2000;
        break;
      case Std::kLongYear:
        // The first character is tested for a digit because Atoi would also take a sign, and
        // "-123" would pass as a year.
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 4), &year);
        value.remove_prefix(4);
        break;
      case Std::kMonth:
        ok = Lookup(kShortMonthNames, 12, value, &month);
        ++month;
        break;
      case Std::kLongMonth:
        ok = Lookup(kLongMonthNames, 12, value, &month);
        ++month;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = GetNum(value, std == Std::kZeroMonth, &month);
        // Tested only after a successful read, since month may still be -1 and a plain parse
        // failure would then be reported as out of range.
        if (ok && (month <= 0 || month > 12)) rangeErr = "month";
        break;
      case Std::kWeekDay: {
        int64_t ignored;
        // The name must be a weekday, but it is not compared with the date, so a wrong weekday is
        // accepted.
        ok = Lookup(kShortDayNames, 7, value, &ignored);
        break;
      }
      case Std::kLongWeekDay: {
        int64_t ignored;
        ok = Lookup(kLongDayNames, 7, value, &ignored);
        break;
      }
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        if (std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The day's range can't be checked yet, because month and year may come later in the
        // layout. That happens after the loop.
        ok = GetNum(value, std == Std::kZeroDay, &day);
        break;
      case Std::kUnderYearDay:
      case Std::kZeroYearDay:
        for (int i = 0; i < 2; ++i) {
          if (std == Std::kUnderYearDay && !value.empty() && value[0] == ' ') {
            value.remove_prefix(1);
          }
        }
        ok = GetNum3(value, std == Std::kZeroYearDay, &yday);
        break;
      case Std::kHour:
        ok = GetNum(value, false, &hour);
        if (hour < 0 || hour >= 24) rangeErr = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = GetNum(value, std == Std::kZeroHour12, &hour);
        if (hour < 0 || hour > 12) rangeErr = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = GetNum(value, std == Std::kZeroMinute, &min);
        if (min < 0 || min >= 60) rangeErr = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = GetNum(value, std == Std::kZeroSecond, &sec);
        // 60 is refused, so a leap second such as "23:59:60" does not parse.
        if (sec < 0 || sec >= 60) {
          rangeErr = "second";
          break;
        }
        // A fraction in the text that the layout does not name is taken all
        // the same.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          // If the layout's next element is a fraction, the digits are left for it. Otherwise they
          // are taken here, which is how kRFC3339, a layout without a fraction, reads "05.25Z" as
          // 5 seconds and 250000000 ns.
          Std next = NextChunk(layout).std;
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) break;
          size_t n = 2;
          while (n < value.size() && IsDigitAt(value, n)) ++n;
          NanoResult r = ParseNanoseconds(value, n, &nsec);
          if (r == NanoResult::kRange) rangeErr = "fractional second";
          ok = r != NanoResult::kBad;
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        // The letters must have the case the layout uses: "PM" in the layout does not accept "pm".
        if (p == (std == Std::kPM ? "PM" : "pm")) {
          pmSet = true;
        } else if (p == (std == Std::kPM ? "AM" : "am")) {
          amSet = true;
        } else {
          ok = false;
        }
        break;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonSecondsTZ:
      case Std::kNumTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumSecondsTz:
      case Std::kNumColonSecondsTZ: {
        if (TakesZ(std) && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // ss starts as "00" so that the forms without seconds share the conversion below. Each
        // branch checks the length before slicing; in "+05:30" the sign is at 0, the hours at 1,
        // the colon at 3 and the minutes at 4.
        std::string_view sign, hh, mm, ss = "00";
        if (std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (std == Std::kNumShortTZ || std == Std::kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int64_t hr = 0, mn = 0, sc = 0;
        ok = GetNum(hh, true, &hr) && GetNum(mm, true, &mn) && GetNum(ss, true, &sc);
        // An offset of more than a day, or with more than 60 minutes or
        // seconds, is refused rather than read as some other instant.
        if (hr > 24) rangeErr = "time zone offset hour";
        if (mn > 60) rangeErr = "time zone offset minute";
        if (sc > 60) rangeErr = "time zone offset second";
        // Seconds east of UTC before the sign is applied: "05:30" gives (5 * 60 + 30) * 60 =
        // 19800.
        zoneOffset = (hr * 60 + mn) * 60 + sc;
        haveOffset = true;
        if (sign[0] == '-') {
          zoneOffset = -zoneOffset;
        } else if (sign[0] != '+') {
          ok = false;
        }
        break;
      }
      case Std::kTZ: {
        // Handled apart from other names because it needs no lookup: the clock reading already is
        // the instant.
        if (value.starts_with("UTC")) {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = TimeZoneLength(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zoneName = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond0: {
        // A fraction of zeros wants the separator and exactly as many digits as the layout shows;
        // a shorter text is an error.
        size_t ndigit = 1 + static_cast<size_t>(chunk.digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        NanoResult r = ParseNanoseconds(value, ndigit, &nsec);
        if (r == NanoResult::kRange) rangeErr = "fractional second";
        ok = r != NanoResult::kBad;
        value.remove_prefix(ndigit);
        break;
      }
      case Std::kFracSecond9: {
        // A fraction of nines is optional, so its absence is no error and leaves nsec as it is. If
        // present, all its digits are taken, however many nines the layout has.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) break;
        size_t i = 0;
        while (i + 1 < value.size() && IsDigitAt(value, i + 1)) ++i;
        NanoResult r = ParseNanoseconds(value, 1 + i, &nsec);
        if (r == NanoResult::kRange) rangeErr = "fractional second";
        ok = r != NanoResult::kBad;
        value.remove_prefix(1 + i);
        break;
      }
    }
    // Tested before ok, so a field that is out of range is named in the error even when the same
    // element also failed to parse.
    if (!rangeErr.empty()) return message(fmt::format(": {} out of range", rangeErr));
    if (!ok) return cannotParse(chunk.text, value);
  }
  // 12 PM stays 12 and 12 AM becomes 0; 3 PM becomes 15. This waits until the loop is done because
  // the marker may come before the hour in the layout.
  if (pmSet && hour < 12) {
    hour += 12;
  } else if (amSet && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    static constexpr int kDaysBefore[] = {0,   31,  59,  90,  120, 151, 181,
                                          212, 243, 273, 304, 334, 365};
    int64_t d = 0, m = 0;
    // The table is for a common year. In a leap year day 60 is 29 February and is settled
    // directly; later days move back by one to fit the table. Day 61 becomes 60, which the code
    // below turns into 1 March.
    if (IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    // Comes after the leap year shift, so day 366 passes in a leap year, where it is 365 by now,
    // and fails in a common one.
    if (yday < 1 || yday > 365) return message(": day-of-year out of range");
    if (m == 0) {
      // Dividing by 31 gives the right month or the one before it, as no month is longer, and the
      // table then corrects it. For day 60 the guess is 59 / 31 + 1 = 2; kDaysBefore[2] is 59,
      // below 60, so m becomes 3 and d is 60 - 59 = 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) ++m;
      d = yday - kDaysBefore[m - 1];
    }
    if (month >= 0 && month != m) return message(": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return message(": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Time::Date would normalise 30 February into March, so an impossible day has to be refused
  // before the call.
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) {
    return message(": day out of range");
  }

  // Every field came from at most four digits, so each fits in an int.
  Time t = Time::Date(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                      static_cast<int>(hour), static_cast<int>(min), static_cast<int>(sec),
                      static_cast<int>(nsec), 0);
  if (utc) return t;
  if (haveOffset) {
    // t holds the clock reading as if it were UTC. Taking the offset away gives the instant: 12:00
    // at +01:00 is 11:00 UTC. The offset is kept so that the time still shows as 12:00.
    return Time::Unix(t.Unix() - zoneOffset, t.Nanosecond(), static_cast<int>(zoneOffset));
  }
  if (!zoneName.empty()) {
    int offset = 0;
    if (LocalOffsetByName(zoneName, t.Unix(), &offset)) {
      return Time::Unix(t.Unix() - offset, t.Nanosecond(), offset);
    }
    // An unknown abbreviation leaves the clock reading as UTC; "GMT+3" names
    // an offset, which then only changes how the time shows.
    if (zoneName.size() > 3 && zoneName.starts_with("GMT")) {
      int64_t hours = 0;
      Atoi(zoneName.substr(3), &hours);
      offset = static_cast<int>(hours * 3600);
    }
    // Unlike the returns above, the instant is not shifted here. "12:00 GMT+3" is the instant
    // 12:00 UTC with an offset of 10800 seconds, and so shows as 15:00.
    return t.In(offset);
  }
  return t;
}

Result<Time> ParseRFC3339(std::string_view text) {
  // The strict form directly; anything else goes through the layout parser,
  // which takes the looser forms Go takes and words the error.
  bool ok = true;
  // Reads a field of digits only and clears ok if it is malformed or outside lo to hi. It returns
  // lo then, so that the fields read next, such as the day whose limit is DaysIn(month, year), are
  // still computed from a month in range.
  auto num = [&ok](std::string_view s, int lo, int hi) {
    int x = 0;
    for (char c : s) {
      if (c < '0' || c > '9') {
        ok = false;
        return lo;
      }
      x = x * 10 + (c - '0');
    }
    if (x < lo || x > hi) {
      ok = false;
      return lo;
    }
    return x;
  };
  // The date and time take 19 characters and the zone at least one, so the fixed positions below
  // all exist.
  if (text.size() >= 20) {
    int year = num(text.substr(0, 4), 0, 9999);
    int month = num(text.substr(5, 2), 1, 12);
    int day = num(text.substr(8, 2), 1, DaysIn(month, year));
    int hour = num(text.substr(11, 2), 0, 23);
    int minute = num(text.substr(14, 2), 0, 59);
    int second = num(text.substr(17, 2), 0, 59);
    if (ok && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':' &&
        text[16] == ':') {
      std::string_view rest = text.substr(19);
      int64_t nsec = 0;
      if (rest.size() >= 2 && rest[0] == '.' && IsDigitAt(rest, 1)) {
        size_t n = 2;
        while (n < rest.size() && IsDigitAt(rest, n)) ++n;
        // The result can be ignored: the slice is a '.' followed by digits only, which is neither
        // bad nor negative.
        ParseNanoseconds(rest, n, &nsec);
        rest.remove_prefix(n);
      }
      Time t = Time::Date(year, month, day, hour, minute, second, static_cast<int>(nsec), 0);
      if (rest == "Z") return t;
      if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int hh = num(rest.substr(1, 2), 0, 23);
        int mm = num(rest.substr(4, 2), 0, 59);
        // A zone outside these limits clears ok and falls through to the layout parser, as does
        // any text that is not in the strict form, for instance one with a single-digit hour or a
        // comma before the fraction.
        if (ok) {
          int offset = (hh * 60 + mm) * 60 * (rest[0] == '-' ? -1 : 1);
          return Time::Unix(t.Unix() - offset, t.Nanosecond(), offset);
        }
      }
    }
  }
  Result<Time> t = ParseLayout(kRFC3339, text);
  if (!t) return t;
  // The layout parser takes a zone offset up to "24:60", which the writer
  // can't write back ("+24:60" would come out as "+25:00", and refused): as
  // Go's strict RFC 3339 reading, an offset hour past 23 or minute past 59 is
  // refused.
  if (text.size() >= 6 && text.back() != 'Z') {
    // The layout parser has accepted the text, so without a final 'Z' it ends in a sign and
    // "hh:mm". The last five characters are thus known to be digits around a colon, and num2 need
    // not check them.
    const std::string_view zone = text.substr(text.size() - 5);
    const auto num2 = [](std::string_view d) { return (d[0] - '0') * 10 + (d[1] - '0'); };
    if (num2(zone) >= 24)
      return Fail(Newf("parsing time {}: timezone hour out of range", TimeQuote(text)));
    if (num2(zone.substr(3)) >= 60)
      return Fail(Newf("parsing time {}: timezone minute out of range", TimeQuote(text)));
  }
  return t;
}

namespace {
constexpr std::string_view kRFC850 = "Monday, 02-Jan-06 15:04:05 MST";
constexpr std::string_view kANSIC = "Mon Jan _2 15:04:05 2006";
}  // namespace

Result<Time> ParseHTTPDate(std::string_view text) {
  // "GMT" in this layout is literal text and not a zone element, so the result is in UTC. The more
  // common form is tried first.
  Result<Time> t = ParseLayout(kHTTPDate, text);
  if (t) return t;
  t = ParseLayout(kRFC850, text);
  if (t) return t;
  // This form has no zone, so the reading is taken as UTC. If it fails as well, the caller gets
  // the error of this last attempt, which quotes the asctime layout.
  return ParseLayout(kANSIC, text);
}

std::string FormatHTTPDate(const Time& t) {
  // The layout prints "GMT" whatever the offset is, so the time has to be moved to offset 0 first
  // or the clock reading would be wrong.
  return t.UTC().Format(kHTTPDate);
}

}  // namespace davevizida::base
