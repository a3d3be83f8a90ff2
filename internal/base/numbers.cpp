// Numbers from outside input and their texts, as Go's strconv and
// encoding/hex have them.
#include "internal/base/text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "internal/base/text_internal.h"

namespace davevizida::base {

using namespace internal;

namespace {

// kBase and kBitSize blame the caller's arguments, kSyntax and kRange the text being parsed.
enum class NumFailure { kNone, kSyntax, kRange, kBase, kBitSize };

// The syntax and range cases hand ErrSyntax or ErrRange to Errorf along with the text; the two
// argument failures become plain new errors. base and bitSize matter only to those last two, so
// ParseFloat passes zeros.
Error NumError(std::string_view fn, std::string_view num, NumFailure failure, int base,
               int bitSize) {
  std::string head = fmt::format("strconv.{}: parsing {}: ", fn, Quote(num));
  switch (failure) {
    case NumFailure::kNone:
      break;
    case NumFailure::kSyntax:
      return Errorf({ErrSyntax}, head + ErrSyntax.Text());
    case NumFailure::kRange:
      return Errorf({ErrRange}, head + ErrRange.Text());
    case NumFailure::kBase:
      return New(fmt::format("{}invalid base {}", head, base));
    case NumFailure::kBitSize:
      return New(fmt::format("{}invalid bit size {}", head, bitSize));
  }
  return Error();
}

// Sets the one bit by which ASCII letter cases differ. Other bytes change too ('[' becomes '{'),
// but none turns into a letter, so comparing the result with lower-case letters is exact.
char Lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

// Whether the underscores of s sit only between digits (or after a base
// prefix), as Go's number literals allow.
bool UnderscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit, '_' for an underscore, '!'
  // for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1" passes.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// On kRange, value holds the largest number that fits the bit size, and ParseIntAs relies on that;
// on the other failures it is 0.
struct UintParse {
  uint64_t value = 0;
  NumFailure failure = NumFailure::kNone;
};

// Takes no sign: a '+' or '-' ends in kSyntax, so ParseIntAs strips it first. Base 0 picks the
// base from the prefix and is the only base that admits underscores.
UintParse ParseUintRaw(std::string_view s, int base, int bitSize) {
  if (s.empty()) return {0, NumFailure::kSyntax};
  bool base0 = base == 0;
  // UnderscoreOK needs the text with its prefix, which is cut from s below.
  std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A lone "0" also lands here: nothing is left for the loop and the result is 0. "0x"
        // without digits lands here too and fails, because 'x' is no octal digit.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, NumFailure::kBase};
  }
  if (bitSize == 0) {
    bitSize = 64;
  } else if (bitSize < 0 || bitSize > 64) {
    return {0, NumFailure::kBitSize};
  }
  const uint64_t maxUint = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits 64 bits. For base 10 it is
  // 1844674407370955162, which times 10 is just above the maximum.
  const uint64_t cutoff = maxUint / static_cast<uint64_t>(base) + 1;
  // 64 is kept apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t maxVal = bitSize == 64 ? maxUint : (uint64_t{1} << bitSize) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return {0, NumFailure::kSyntax};
    }
    if (d >= base) return {0, NumFailure::kSyntax};
    // Must come before the multiplication, which would wrap silently. Returning at once means that
    // bad characters after the overflow go unreported: twenty nines followed by "x" is a range
    // failure.
    if (n >= cutoff) return {maxVal, NumFailure::kRange};
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches a wrapped addition, the second a narrower bitSize: with 8 bits "256"
    // gives 250 + 6 > 255, so 255 comes back with kRange.
    if (n1 < n || n1 > maxVal) return {maxVal, NumFailure::kRange};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, NumFailure::kSyntax};
  return {n, NumFailure::kNone};
}

Result<int64_t> ParseIntAs(std::string_view fn, std::string_view s, int base, int bitSize) {
  if (s.empty()) return Fail(NumError(fn, s, NumFailure::kSyntax, base, bitSize));
  std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  UintParse u = ParseUintRaw(s, base, bitSize);
  // A range failure goes on to the signed limits below. With 8 bits "300" arrives as 255, which
  // exceeds 128 with either sign, and is reported there with the full text, sign included.
  if (u.failure != NumFailure::kNone && u.failure != NumFailure::kRange) {
    return Fail(NumError(fn, s0, u.failure, base, bitSize));
  }
  if (bitSize == 0) bitSize = 64;
  // ParseUintRaw has already refused a bitSize outside 0 to 64, so the shift is between 0 and 63.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && u.value >= cutoff) return Fail(NumError(fn, s0, NumFailure::kRange, base, bitSize));
  // The negative side reaches one further: with 8 bits -128 passes while 128 does not.
  if (neg && u.value > cutoff) return Fail(NumError(fn, s0, NumFailure::kRange, base, bitSize));
  // Negating in unsigned arithmetic keeps -2^63 defined.
  uint64_t v = neg ? ~u.value + 1 : u.value;
  return static_cast<int64_t>(v);
}

// Go's float literal syntax (strconv.ParseFloat without the special values):
// decimal or 0x-prefixed mantissa with digits, an exponent (required for hex),
// and "_" only between digits. Writes the text without underscores to clean.
bool FloatSyntax(std::string_view s, std::string& clean) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  int base = 10;
  if (i + 2 < n && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    base = 16;
    i += 2;
  }
  bool underscores = false, sawdot = false, sawdigits = false;
  for (; i < n; ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point stops the scan, and the check for leftover text then refuses the number.
      if (sawdot) break;
      sawdot = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawdigits = true;
      continue;
    }
    break;
  }
  if (!sawdigits) return false;
  // In hex 'e' is a digit, so the exponent is marked by 'p'.
  char expChar = base == 10 ? 'e' : 'p';
  if (i < n && Lower(s[i]) == expChar) {
    ++i;
    if (i >= n) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    for (; i < n && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (base == 16) {
    return false;
  }
  if (i != n) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  clean.clear();
  clean.reserve(n);
  for (char c : s)
    if (c != '_') clean.push_back(c);
  return true;
}

// The length of the common prefix of s and word, ignoring ASCII case.
size_t CommonPrefixFold(std::string_view s, std::string_view word) {
  // Only s is folded, so word has to be lower case.
  size_t i = 0;
  while (i < s.size() && i < word.size() && Lower(s[i]) == word[i]) ++i;
  return i;
}

// "inf", "infinity" (with an optional sign) and "nan", as Go takes them.
bool SpecialFloat(std::string_view s, double* f) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    rest.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    // Reached only without a sign; "+nan" is compared with "infinity" instead and refused.
    if (s.size() == 3 && CommonPrefixFold(s, "nan") == 3) {
      *f = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  size_t n = CommonPrefixFold(rest, "infinity");
  if ((n == 3 && rest.size() == 3) || (n == 8 && rest.size() == 8)) {
    *f = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// strtod takes its decimal point from the locale, so a fixed "C" locale keeps '.' valid whatever
// the process has set. It is created on first use and kept for the life of the process.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

void AppendInt(std::string& out, int v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) {
  return ParseIntAs("ParseInt", s, base, bitSize);
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
  UintParse u = ParseUintRaw(s, base, bitSize);
  if (u.failure != NumFailure::kNone) {
    return Fail(NumError("ParseUint", s, u.failure, base, bitSize));
  }
  return u.value;
}

Result<int> Atoi(std::string_view s) {
  // Parsing with 32 bits makes the cast to int lossless: "2147483648" is already a range error
  // here.
  Result<int64_t> v = ParseIntAs("Atoi", s, 10, 32);
  if (!v) return Fail(v.error());
  return static_cast<int>(*v);
}

Result<double> ParseFloat(std::string_view s) {
  double special;
  if (SpecialFloat(s, &special)) return special;
  std::string clean;
  // Runs before strtod_l, which would also accept leading spaces, and supplies it with text free
  // of underscores.
  if (!FloatSyntax(s, clean)) return Fail(NumError("ParseFloat", s, NumFailure::kSyntax, 0, 0));
  // strtod_l leaves errno alone on success, so an old ERANGE would otherwise be taken for its own.
  errno = 0;
  char* end = nullptr;
  double f = strtod_l(clean.c_str(), &end, CLocale());
  if (end != clean.c_str() + clean.size()) {
    return Fail(NumError("ParseFloat", s, NumFailure::kSyntax, 0, 0));
  }
  // ERANGE also reports an underflow to a subnormal or zero, which Go takes
  // without an error; only an overflow to infinity is out of range.
  if (errno == ERANGE && std::isinf(f)) {
    return Fail(NumError("ParseFloat", s, NumFailure::kRange, 0, 0));
  }
  return f;
}

// Takes the shortest digits that read back as the same double, then lays them out anew: plain for
// decimal exponents -4 to 5, otherwise scientific with at least two exponent digits. 1234567
// becomes "1.234567e+06".
std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  if (sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  char digits[32];
  size_t nd = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digits[nd++] = c;
  int exp = 0;
  // from_chars refuses a leading '+', so that is skipped, while a '-' is left for it to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string out;
  out.reserve(32);
  if (neg) out.push_back('-');
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    AppendInt(out, a);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    // Zeros fill up to the point once the digits run out: 120000 has digits "12" and dp 6.
    for (int i = 0; i < dp; ++i) out.push_back(static_cast<size_t>(i) < nd ? digits[i] : '0');
  } else {
    out.push_back('0');
  }
  const int prec = std::max(static_cast<int>(nd) - dp, 0);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      // Negative k stands for the zeros right after the point. 0.00012 has digits "12", dp -3 and
      // prec 5: k runs from -3 to 1, giving three zeros, then 1 and 2.
      int k = dp + i;
      out.push_back(k >= 0 && static_cast<size_t>(k) < nd ? digits[k] : '0');
    }
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A plain char may be negative, and its shifted value would then index before the table.
    auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kLowerHex[c >> 4];
    out[2 * i + 1] = kLowerHex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  auto invalid = [](unsigned char c) {
    std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
    if (IsPrint(c)) {
      text += " '";
      AppendRune(text, c);
      text += "'";
    }
    return New(std::move(text));
  };
  std::string out;
  out.reserve(hex.size() / 2);
  // j is the second digit of each pair, so a leftover single digit ends the loop and sits at j -
  // 1.
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    int a = UnHex(hex[j - 1]), b = UnHex(hex[j]);
    if (a < 0) return Fail(invalid(static_cast<unsigned char>(hex[j - 1])));
    if (b < 0) return Fail(invalid(static_cast<unsigned char>(hex[j])));
    out.push_back(static_cast<char>(a << 4 | b));
  }
  if (hex.size() % 2 == 1) {
    // A bad last character takes precedence over the odd length: "abz" reports the 'z', "abc" the
    // length.
    if (UnHex(hex[j - 1]) < 0) return Fail(invalid(static_cast<unsigned char>(hex[j - 1])));
    return Fail(New("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace davevizida::base
