// Go's duration texts: Duration.String and time.ParseDuration.
#include <string>

#include "internal/base/time.h"
#include "internal/base/time_internal.h"

namespace davevizida::base {

using namespace internal;

// Text is built from the end of buf towards the front, so the smallest unit is written first and w
// marks the start. The longest result, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t v = d.count();
  uint64_t u = static_cast<uint64_t>(v);
  const bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude 2^63 has no
  // positive signed form.
  if (neg) u = ~u + 1;

  // Writes the last prec digits of u as a fraction without trailing zeros
  // (and without the point when all are zero); leaves u with the rest.
  auto frac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      auto digit = static_cast<char>(u % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto integer = [&](uint64_t x) {
    // The body runs at least once, so a zero still gives a digit: one hour prints as "1h0m0s".
    do {
      buf[--w] = static_cast<char>('0' + x % 10);
      x /= 10;
    } while (x > 0);
  };

  // Below a second a single smaller unit is used. For 1500 ns prec is 3: frac writes ".5" and
  // leaves 1, giving "1.5µs".
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    frac(prec);
    integer(u);
  } else {
    buf[--w] = 's';
    // For 90.5 seconds frac writes ".5" and leaves 90; 90 % 60 gives "30" and the remaining minute
    // makes "1m30.5s".
    frac(9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  auto invalid = [&] { return Fail(Newf("time: invalid duration {}", TimeQuote(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // The magnitude may reach 2^63, which only a negative result can hold; the positive case is
  // checked at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  // Each round takes one number with its unit and adds it to d, so "1h30m" needs two. Units may
  // repeat and come in any order.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    const size_t before = s.size();
    uint64_t v;
    if (!LeadingInt(s, &v)) return invalid();
    const bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t i = 0;
      bool overflow = false;
      // Digits past what 63 bits hold add no precision and are skipped.
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, a lone "." does not.
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail(Newf("time: missing unit in duration {}", TimeQuote(orig)));
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") {
      unit = 1000;  // "µs" with the micro sign or the Greek mu
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000;
    } else if (unitText == "m") {
      unit = 60 * uint64_t{1000000000};
    } else if (unitText == "h") {
      unit = 3600 * uint64_t{1000000000};
    } else {
      return Fail(
          Newf("time: unknown unit {} in duration {}", TimeQuote(unitText), TimeQuote(orig)));
    }
    // Dividing the limit tests the product before it can overflow.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns to the 3.6e12 from v.
      // A remainder below one nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    // Go lets 2^63 + 2^63 wrap around to zero here; refuse it instead.
    if (v > kLimit - d) return invalid();
    d += v;
  }
  // For d == 2^63 this yields the lowest int64_t, so the text of the most negative duration can be
  // read back.
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace davevizida::base
