/*
 * Provides text primitives that follow Go's standard library: URL escaping, number parsing and
 * printing, quoting, UTF-8 handling, case mapping, splitting and hexadecimal. Nearly all rune-wise
 * work rests on DecodeRune: a loop decodes at an offset and advances by the returned width, and
 * width 1 on a byte of 0x80 or more marks invalid input. Case, space and print questions are
 * answered by binary search in sorted constant tables. Parsers check their input by hand and
 * return a Result whose error often carries the offending text through Quote. The functions share
 * no changing state apart from one C locale created on first use.
 */
#include "internal/base/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

namespace davevizida::base {
namespace {

// Both ends are inclusive. Tables of this type must be sorted by lo, because they are searched by
// bisection; the fold table reuses the type with another meaning, lo being a rune and hi the next
// rune in its fold cycle.
struct RuneRange {
  char32_t lo, hi;
};
// One stretch of runes with the same case rule. upper and lower are signed distances added to the
// rune, unless they hold kUpperLower.
struct CaseRange {
  char32_t lo, hi;
  int32_t upper, lower;
};
// Marks a range where upper and lower case alternate, starting with an upper case rune at lo. The
// value lies just above the largest rune, so it cannot be mistaken for a real distance.
constexpr int32_t kUpperLower = 0x110000;

#include "internal/base/unicode_tables.inc"

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// upper_bound finds the first range that starts after r, so only the one before it can hold r.
// With ranges 10-20 and 30-40, r = 25 lands on the second, and the first ends at 20, so the answer
// is false. The ranges must be sorted and must not overlap.
template <size_t N>
bool InRanges(const RuneRange (&table)[N], char32_t r) {
  const RuneRange* end = table + N;
  const RuneRange* it =
      std::upper_bound(table, end, r, [](char32_t v, const RuneRange& g) { return v < g.lo; });
  return it != table && r <= (it - 1)->hi;
}

// Surrogates are excluded because UTF-8 has no encoding for them.
bool ValidRune(char32_t r) {
  return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF);
}

// The rune that ends at s.size() (utf8.DecodeLastRuneInString).
char32_t DecodeLastRune(std::string_view s, size_t* width) {
  if (s.empty()) {
    *width = 0;
    return kRuneError;
  }
  size_t end = s.size();
  size_t start = end - 1;
  auto c = static_cast<unsigned char>(s[start]);
  if (c < 0x80) {
    *width = 1;
    return c;
  }
  // A rune has at most four bytes, so the walk back over continuation bytes stops three before the
  // last one. This bounds the work on a long run of stray continuation bytes.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t w;
  char32_t r = DecodeRune(s, start, &w);
  // The rune found must end exactly at the end of s. For "a" followed by 0x80 the walk reaches the
  // "a", which is only one byte wide, so the stray last byte is reported alone as an error of
  // width 1.
  if (start + w != end) {
    *width = 1;
    return kRuneError;
  }
  *width = w;
  return r;
}

// Returns -1 for anything but a hexadecimal digit, so callers have to test the sign before they
// shift the result into a value.
int UnHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL escaping ---------------------------------------------------------------

enum class Encoding { kPath, kPathSegment, kQueryComponent };

// Letters, digits and four marks stay bare in each mode. The reserved characters depend on the
// mode: "/" stays in a path but is escaped in a segment, where it would otherwise split it. All
// other bytes, including space, "%" and those from 0x80 up, are escaped.
constexpr bool ShouldEscape(unsigned char c, Encoding mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kQueryComponent:
          return true;
      }
  }
  return true;
}

struct EscapeTable {
  std::array<bool, 256> escape{};
};

// Runs ShouldEscape for all 256 byte values at compile time, so that Escape needs only an array
// lookup for each byte.
constexpr EscapeTable MakeTable(Encoding mode) {
  EscapeTable t;
  for (int c = 0; c < 256; ++c) t.escape[c] = ShouldEscape(static_cast<unsigned char>(c), mode);
  return t;
}

const EscapeTable& TableFor(Encoding mode) {
  static constexpr EscapeTable kPath = MakeTable(Encoding::kPath);
  static constexpr EscapeTable kSegment = MakeTable(Encoding::kPathSegment);
  static constexpr EscapeTable kQuery = MakeTable(Encoding::kQueryComponent);
  switch (mode) {
    case Encoding::kPath:
      return kPath;
    case Encoding::kPathSegment:
      return kSegment;
    case Encoding::kQueryComponent:
      break;
  }
  return kQuery;
}

// Two passes: the first counts the bytes that grow from one to three, so that the second fills a
// string reserved at its exact final size. In query mode "a b&c" has one such byte, 5 + 2 = 7, and
// becomes "a+b%26c"; the space turns into a single "+" and is not counted.
std::string Escape(std::string_view s, Encoding mode) {
  const EscapeTable& table = TableFor(mode);
  size_t hexCount = 0;
  for (unsigned char c : s) {
    if (table.escape[c] && !(c == ' ' && mode == Encoding::kQueryComponent)) ++hexCount;
  }
  std::string out;
  out.reserve(s.size() + 2 * hexCount);
  for (unsigned char c : s) {
    if (!table.escape[c]) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

// The first loop checks every escape and the second decodes. The second reads two bytes past each
// "%" without a bounds check and relies on the first for that. Decoding happens once, so "%2541"
// yields "%41", and the resulting bytes need not be valid UTF-8.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // The length test comes first to keep the two reads inside s. Both "%4" at the end and "%zz"
      // fail, and substr shortens the quoted excerpt when fewer than three bytes remain.
      if (i + 2 >= s.size() || UnHex(s[i + 1]) < 0 || UnHex(s[i + 2]) < 0) {
        return Fail(Newf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      i += 3;
    } else {
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(UnHex(s[i + 1]) << 4 | UnHex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Numbers --------------------------------------------------------------------

enum class NumFailure { kNone, kSyntax, kRange, kBase, kBitSize };

// Syntax and range failures pass ErrSyntax or ErrRange to Errorf along with the message, while a
// bad base or bit size gets a plain new error. num should be the caller's whole input, sign
// included, since it is quoted in the message.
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

// Sets the ASCII case bit without checking that c is a letter, so the result is meaningful only
// when compared with a lower case letter or a range of them.
char Lower(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

// Whether the underscores of s sit only between digits (or after a base
// prefix), as Go's number literals allow.
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: "^" for the start, "0" for a digit or base
  // prefix, "_" for an underscore and "!" for anything else. An underscore is accepted only after
  // "0" and must be followed by a digit, so "0x_1" passes while "1__0", "_1" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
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

// On kRange, value holds the largest number the bit size allows; on the other failures it is 0.
struct UintParse {
  uint64_t value = 0;
  NumFailure failure = NumFailure::kNone;
};

// Parses digits without a sign. Base 0 takes the base from the prefix and is the only case that
// permits underscores; bit size 0 means 64. Parsing stops at the first failure, so an overflow is
// reported even if a bad character follows later.
UintParse ParseUintRaw(std::string_view s, int base, int bitSize) {
  if (s.empty()) return {0, NumFailure::kSyntax};
  bool base0 = base == 0;
  std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only if something follows it. A bare "0x" falls to the octal branch, where
      // "x" is no digit and gives a syntax error; a lone "0" leaves no digits there and yields 0.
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
  // The smallest n whose product with base no longer fits 64 bits. For base 10 it is
  // 1844674407370955162, and comparing before the multiplication avoids a wrapped product.
  const uint64_t cutoff = maxUint / static_cast<uint64_t>(base) + 1;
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
    if (n >= cutoff) return {maxVal, NumFailure::kRange};
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches a wrap in the addition, the second a number that fits 64 bits but not
    // bitSize, such as 256 for 8 bits.
    if (n1 < n || n1 > maxVal) return {maxVal, NumFailure::kRange};
    n = n1;
  }
  // The check needs s0, with its prefix still on, because an underscore may directly follow the
  // prefix.
  if (underscores && !UnderscoreOK(s0)) return {0, NumFailure::kSyntax};
  return {n, NumFailure::kNone};
}

// Strips one sign, parses the rest as unsigned and then applies the signed limits. A second sign,
// as in "+-5", is no digit and fails as syntax. fn is the function name shown in the error, which
// lets ParseInt and Atoi share this code.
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
  // A range failure passes on because its value is already capped: "300" with 8 bits arrives as
  // 255, and the limits below turn that into a range error.
  if (u.failure != NumFailure::kNone && u.failure != NumFailure::kRange) {
    return Fail(NumError(fn, s0, u.failure, base, bitSize));
  }
  if (bitSize == 0) bitSize = 64;
  // The negative side reaches one further than the positive. For 8 bits cutoff is 128, so "127"
  // and "-128" are accepted while "128" and "-129" are range errors.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && u.value >= cutoff) return Fail(NumError(fn, s0, NumFailure::kRange, base, bitSize));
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
  // Requires a character after the prefix. A bare "0x" is read as decimal, stops at the "x" and
  // fails the test that all input was used.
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
  // Hexadecimal floats use "p", since "e" is one of their digits: "0x1p-2" is 0.25, while "0x1"
  // without an exponent is refused.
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
  // The scans above skip underscores wherever they stand; their placement is judged here over the
  // whole literal, so "1_.5" fails.
  if (underscores && !UnderscoreOK(s)) return false;
  clean.clear();
  clean.reserve(n);
  for (char c : s)
    if (c != '_') clean.push_back(c);
  return true;
}

// The length of the common prefix of s and word, ignoring ASCII case.
size_t CommonPrefixFold(std::string_view s, std::string_view word) {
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
    // Only the unsigned form is accepted: with a sign the text goes on to the infinity test, where
    // "+nan" matches nothing.
    if (s.size() == 3 && CommonPrefixFold(s, "nan") == 3) {
      *f = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  size_t n = CommonPrefixFold(rest, "infinity");
  // The match must be one of the two full words. "infin" shares five letters with "infinity" and
  // is refused, as is "infx", which matches three but is four long.
  if ((n == 3 && rest.size() == 3) || (n == 8 && rest.size() == 8)) {
    *f = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Lets ParseFloat read "." as the decimal point whatever locale the process has set. It is created
// once, on first use, and kept for the life of the process.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Sixteen bytes hold any 32-bit int, at most ten digits and a sign, so to_chars cannot run out of
// room.
void AppendInt(std::string& out, int v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Quoting --------------------------------------------------------------------

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InRanges(kPrintRanges, r);
}

// Copies runs of printable ASCII in one append and handles everything else one character at a
// time. Empty input gives just the two quotes. i always moves by at least one byte, since
// DecodeRune returns width 0 only at the end of s.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      size_t j = i + 1;
      while (j < n) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    // Every ASCII byte left over from the run above needs a backslash, so it is written before the
    // switch chooses what follows; a code without a letter of its own, such as 0x01, becomes \x01.
    if (c < 0x80) {
      out.push_back('\\');
      switch (c) {
        case '"':
        case '\\':
          out.push_back(static_cast<char>(c));
          break;
        case '\a':
          out.push_back('a');
          break;
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        case '\v':
          out.push_back('v');
          break;
        default:
          out.push_back('x');
          out.push_back(kLowerHex[c >> 4]);
          out.push_back(kLowerHex[c & 15]);
      }
      ++i;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (w == 1) {  // an invalid byte
      // The raw byte is shown, not U+FFFD, so that different invalid inputs stay distinct. A
      // properly encoded U+FFFD has width 3 and takes one of the branches below.
      out.append("\\x");
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 15]);
    } else if (IsPrint(r)) {
      out.append(s.data() + i, w);
    } else if (r < 0x10000) {
      out.append("\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 15]);
    } else {
      out.append("\\U");
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 15]);
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

// Undoes Quote, and also accepts single-quoted characters and raw backquoted text. in is the body
// between the quotes, and each escape is consumed whole before the loop looks at the next
// character.
Result<std::string> Unquote(std::string_view s) {
  if (s.size() < 2 || s.front() != s.back()) return Fail(ErrSyntax);
  const char quote = s.front();
  std::string_view in = s.substr(1, s.size() - 2);
  if (quote == '`') {
    if (in.find('`') != std::string_view::npos) return Fail(ErrSyntax);
    std::string out;
    out.reserve(in.size());
    // Raw text has no escapes, but carriage returns are dropped, so a literal with CRLF line ends
    // gives the same value as one with LF.
    for (char c : in)
      if (c != '\r') out.push_back(c);
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(ErrSyntax);
  // Such a body decodes to itself and can be copied at once. Invalid UTF-8 has to take the loop,
  // where each bad byte is replaced by the three-byte encoding of U+FFFD.
  if (quote == '"' && in.find_first_of("\\\n\"") == std::string_view::npos && ValidUTF8(in)) {
    return std::string(in);
  }
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  int chars = 0;
  while (i < in.size()) {
    if (quote == '\'' && chars == 1) return Fail(ErrSyntax);
    ++chars;
    auto c = static_cast<unsigned char>(in[i]);
    if (c == quote || c == '\n') return Fail(ErrSyntax);
    if (c >= 0x80) {
      size_t w;
      AppendRune(out, DecodeRune(in, i, &w));
      i += w;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) return Fail(ErrSyntax);
    char e = in[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\'':
      case '"':
        // Only the quote that encloses the text may be escaped: \' is an error within double
        // quotes, and \" within single ones.
        if (e != quote) return Fail(ErrSyntax);
        out.push_back(e);
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // i is at most in.size() here, so the subtraction cannot wrap, and the digits read below
        // stay inside in.
        if (in.size() - i < digits) return Fail(ErrSyntax);
        uint32_t v = 0;
        for (size_t j = 0; j < digits; ++j) {
          int x = UnHex(in[i + j]);
          if (x < 0) return Fail(ErrSyntax);
          v = v << 4 | static_cast<uint32_t>(x);
        }
        i += digits;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (!ValidRune(v)) return Fail(ErrSyntax);
          AppendRune(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        uint32_t v = static_cast<uint32_t>(e - '0');
        if (in.size() - i < 2) return Fail(ErrSyntax);
        for (size_t j = 0; j < 2; ++j) {
          char d = in[i + j];
          if (d < '0' || d > '7') return Fail(ErrSyntax);
          v = v << 3 | static_cast<uint32_t>(d - '0');
        }
        i += 2;
        // Octal escapes take exactly three digits and must fit one byte, so \377 is the largest
        // accepted.
        if (v > 255) return Fail(ErrSyntax);
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        return Fail(ErrSyntax);
    }
  }
  if (quote == '\'' && chars != 1) return Fail(ErrSyntax);
  return out;
}

// URLs -----------------------------------------------------------------------

std::string PathEscape(std::string_view s) {
  return Escape(s, Encoding::kPathSegment);
}
std::string QueryEscape(std::string_view s) {
  return Escape(s, Encoding::kQueryComponent);
}
std::string EscapePath(std::string_view path) {
  // "*" alone is the request target that addresses the server as a whole, so it must not become
  // "%2A" as it does inside a longer path.
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}
Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Encoding::kPathSegment);
}
Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Encoding::kQueryComponent);
}

// Writes each value as its own key=value pair, so a key with two values appears twice and a key
// with an empty list leaves no trace. The key is escaped once for all its values.
std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    if (list.empty()) continue;
    std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      // Every pair adds at least "=", so out is empty only before the first one, even if that pair
      // has an empty key and value.
      if (!out.empty()) out.push_back('&');
      out.append(k);
      out.push_back('=');
      out.append(QueryEscape(v));
    }
  }
  return out;
}

// Splits on "&" and then on the first "=" before unescaping, so an escaped %26 or %3D remains
// data. Repeated keys collect their values in input order. Any bad pair makes the whole call fail,
// with the first error met.
Result<Values> ParseQuery(std::string_view query) {
  Values values;
  Error first;
  while (!query.empty()) {
    std::string_view pair = query;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    }
    // A semicolon is not taken as a separator: "a=1;b=2" is an error. An escaped one, %3B, passes
    // because this test sees the text before decoding.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view rawKey = pair, rawValue;
    // Without "=" the whole pair is the key and the value is empty. Later "=" signs belong to the
    // value, so "a=b=c" gives "b=c" for a.
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    Result<std::string> key = QueryUnescape(rawKey);
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    Result<std::string> value = QueryUnescape(rawValue);
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    values[*key].push_back(std::move(*value));
  }
  if (first) return Fail(first);
  return values;
}

// UTF-8 ----------------------------------------------------------------------

char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  // Callers that do not need the width may pass null; pointing it at a local spares the code below
  // further tests.
  size_t ignored;
  if (width == nullptr) width = &ignored;
  if (i >= s.size()) {
    *width = 0;
    return kRuneError;
  }
  // Width is set to 1 before any check, so each failure return below consumes a single byte and
  // callers can resume at the next one. A genuine U+FFFD has width 3, which tells it from an
  // error.
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c0 = at(0);
  const size_t n = s.size() - i;
  *width = 1;
  if (c0 < 0x80) return c0;
  // Rejects stray continuation bytes, C0 and C1, which could only start overlong forms, and F5
  // upwards, which would exceed 0x10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return kRuneError;
  if (c0 < 0xE0) {
    if (n < 2 || (at(1) & 0xC0) != 0x80) return kRuneError;
    *width = 2;
    return static_cast<char32_t>((c0 & 0x1F) << 6 | (at(1) & 0x3F));
  }
  // For four lead bytes the second byte has a narrower range. The raised lower limits after E0 and
  // F0 exclude overlong forms, the lowered upper limit after ED excludes surrogates, and the one
  // after F4 excludes values past 0x10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (n < 2 || at(1) < lo || at(1) > hi) return kRuneError;
  if (c0 < 0xF0) {
    if (n < 3 || (at(2) & 0xC0) != 0x80) return kRuneError;
    *width = 3;
    // Drops the marker bits and joins the rest: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    return static_cast<char32_t>((c0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F));
  }
  if (n < 4 || (at(2) & 0xC0) != 0x80 || (at(3) & 0xC0) != 0x80) return kRuneError;
  *width = 4;
  return static_cast<char32_t>((c0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                               (at(3) & 0x3F));
}

// Each branch writes all bytes but the last, which has the same form for every multi-byte length
// and is added at the end. 0x20AC becomes E2 82 and then AC. An invalid rune is written as U+FFFD,
// so the output stays valid UTF-8.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t w;
    DecodeRune(s, i, &w);
    // The byte is not ASCII, so width 1 means a failed decode. Testing the rune instead would
    // wrongly reject a properly encoded U+FFFD.
    if (w == 1) return false;
    i += w;
  }
  return true;
}

// A run of adjacent invalid bytes yields one replacement, not one for each byte: with "?" the
// bytes "a", FF, FE, "b" become "a?b". The invalid flag remembers that the run was already
// replaced, and any valid character resets it. An empty replacement deletes the bad bytes.
std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool invalid = false;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      invalid = false;
      continue;
    }
    size_t w;
    DecodeRune(s, i, &w);
    if (w == 1) {
      if (!invalid) out.append(replacement);
      invalid = true;
      ++i;
      continue;
    }
    invalid = false;
    out.append(s.data() + i, w);
    i += w;
  }
  return out;
}

// Each invalid byte counts as one rune, so the two bytes FF FE count as 2. This matches how Split
// cuts text with an empty separator.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t w;
    DecodeRune(s, i, &w);
    i += w;
  }
  return count;
}

bool IsSpace(char32_t r) {
  // The range from tab to carriage return also covers line feed, vertical tab and form feed. 0x85
  // and 0xA0 are code points, not bytes, so callers must decode first.
  if (r < 0x100) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return InRanges(kSpaceRanges, r);
}

// Trims forwards from the front, then backwards with DecodeLastRune. An invalid byte decodes to
// U+FFFD, which is no space, so it ends the trimming. The result is a view into s and must not
// outlive its storage.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t w;
    char32_t r = DecodeRune(s, start, &w);
    if (!IsSpace(r)) break;
    start += w;
  }
  s.remove_prefix(start);
  while (!s.empty()) {
    size_t w;
    char32_t r = DecodeLastRune(s, &w);
    if (!IsSpace(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

namespace {
// Searches as InRanges does but returns the range itself, or null when r has no case mapping.
const CaseRange* FindCase(char32_t r) {
  const CaseRange* end = std::end(kCaseRanges);
  const CaseRange* it = std::upper_bound(std::begin(kCaseRanges), end, r,
                                         [](char32_t v, const CaseRange& c) { return v < c.lo; });
  if (it == std::begin(kCaseRanges) || r > (it - 1)->hi) return nullptr;
  return it - 1;
}
}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  const CaseRange* c = FindCase(r);
  if (c == nullptr) return r;
  // In an alternating range even offsets from lo are upper case and odd ones lower case, so
  // setting the lowest bit of the offset gives the lower case partner. With lo = 0x100, both 0x100
  // and 0x101 give 0x101.
  if (c->lower == kUpperLower) return c->lo + ((r - c->lo) | 1);
  // The distance can be negative, so the sum is formed in signed arithmetic before going back to a
  // rune.
  return static_cast<char32_t>(static_cast<int32_t>(r) + c->lower);
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
  const CaseRange* c = FindCase(r);
  if (c == nullptr) return r;
  // Clears the lowest bit of the offset, not of the rune, so ranges that start at an odd lo work
  // too.
  if (c->upper == kUpperLower) return c->lo + ((r - c->lo) & ~char32_t{1});
  return static_cast<char32_t>(static_cast<int32_t>(r) + c->upper);
}

// Steps to the next rune that is equal apart from case; repeated calls go round a cycle and return
// to the start. The orbit table is asked first because a cycle such as K, k and U+212A has more
// members than the two case mappings can link.
char32_t SimpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  const RuneRange* end = std::end(kFoldOrbit);
  const RuneRange* it = std::lower_bound(std::begin(kFoldOrbit), end, r,
                                         [](const RuneRange& o, char32_t v) { return o.lo < v; });
  if (it != end && it->lo == r) return it->hi;
  // Outside the table a cycle has at most a lower and an upper form, so trying lower first makes
  // "A" give "a" and "a" give "A". A rune without case, such as "1", returns itself.
  if (char32_t l = ToLowerRune(r); l != r) return l;
  return ToUpperRune(r);
}

namespace {
// ASCII skips the decoder. For other runes the encoded length may change under map, so the size
// reserved is only an estimate.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (w == 1) {
      out.push_back(static_cast<char>(c));  // invalid bytes stay as they are
    } else {
      AppendRune(out, map(r));
    }
    i += w;
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) {
  return MapRunes(s, ToLowerRune);
}
std::string ToUpper(std::string_view s) {
  return MapRunes(s, ToUpperRune);
}

// Compares rune by rune without building folded copies. The two texts may differ in byte length
// and still match, so each keeps its own offset, and both must be used up at the end.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa, wb;
    char32_t sr = DecodeRune(a, i, &wa);
    char32_t tr = DecodeRune(b, j, &wb);
    bool badA = sr == kRuneError && wa == 1, badB = tr == kRuneError && wb == 1;
    if (badA || badB) {
      // An invalid byte matches only the same byte.
      if (!(badA && badB && a[i] == b[j])) return false;
      i += wa;
      j += wb;
      continue;
    }
    i += wa;
    j += wb;
    if (sr == tr) continue;
    // With sr the smaller of the two, the ASCII test needs to look only at tr, and the case test
    // needs only one direction.
    if (tr < sr) std::swap(sr, tr);
    if (tr < 0x80) {
      if (sr >= 'A' && sr <= 'Z' && tr == sr + 'a' - 'A') continue;
      return false;
    }
    // Follows the fold cycle upwards from sr until it reaches or passes tr, or comes back to sr.
    // For K against U+212A it visits k, which is smaller, and then U+212A, a match.
    char32_t r = SimpleFold(sr);
    while (r != sr && r < tr) r = SimpleFold(r);
    if (r == tr) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no field is open. A field is stored when the space after it is met, so one
  // that reaches the end of s is added after the loop. Repeated, leading and trailing spaces
  // produce no empty fields.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    bool space = IsSpace(r) && !(r == kRuneError && w == 1);
    if (space) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match everywhere without advancing the search, so the text is cut
  // into single characters instead, an invalid byte counting as one.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t w;
      DecodeRune(s, i, &w);
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // The rest is added even when empty, so "a,,b" gives three parts, "a," gives two, and an empty s
  // gives one empty part.
  out.emplace_back(s.substr(start));
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  // Returning early also keeps the unsigned size() - 1 below from wrapping for an empty list.
  if (parts.empty()) return {};
  size_t total = sep.size() * (parts.size() - 1);
  for (const std::string& p : parts) total += p.size();
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

// Numbers --------------------------------------------------------------------

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) {
  return ParseIntAs("ParseInt", s, base, bitSize);
}

// Accepts no sign, since ParseUintRaw treats "+" and "-" as bad digits.
Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
  UintParse u = ParseUintRaw(s, base, bitSize);
  if (u.failure != NumFailure::kNone) {
    return Fail(NumError("ParseUint", s, u.failure, base, bitSize));
  }
  return u.value;
}

Result<int> Atoi(std::string_view s) {
  // The 32-bit limit makes the later cast to int exact, and passing the name here makes errors
  // read "strconv.Atoi".
  Result<int64_t> v = ParseIntAs("Atoi", s, 10, 32);
  if (!v) return Fail(v.error());
  return static_cast<int>(*v);
}

// Checks the syntax by hand before converting, because strtod_l also takes forms that are not
// allowed here, such as leading spaces or a hexadecimal number without an exponent.
Result<double> ParseFloat(std::string_view s) {
  double special;
  if (SpecialFloat(s, &special)) return special;
  std::string clean;
  if (!FloatSyntax(s, clean)) return Fail(NumError("ParseFloat", s, NumFailure::kSyntax, 0, 0));
  // strtod_l sets errno on failure but does not clear it on success, so an old ERANGE would
  // otherwise be mistaken for its own.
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

// Takes the shortest digits that read back as the same double and lays them out itself, with or
// without an exponent. NaN, infinities and zero return early, as they have no digits to arrange;
// zero keeps its sign.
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
  // from_chars does not accept a leading "+", so that sign is skipped, while "-" is left in for it
  // to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string out;
  out.reserve(32);
  if (neg) out.push_back('-');
  // Exponents from -4 to 5 are written plainly, the rest in scientific form with at least two
  // exponent digits: 123456 stays "123456", and 1500000 becomes "1.5e+06".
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
  // dp may be zero or negative for numbers below 1. 1234.5 has digits 12345 and exp 3, so dp is 4:
  // "1234", then one digit after the point.
  const int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    // Zeros fill the places that the shortest digits do not cover: 1200 has only the digits 12 and
    // dp 4.
    for (int i = 0; i < dp; ++i) out.push_back(static_cast<size_t>(i) < nd ? digits[i] : '0');
  } else {
    out.push_back('0');
  }
  const int prec = std::max(static_cast<int>(nd) - dp, 0);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      // A negative k stands for a zero between the point and the first digit. 0.00123 has dp -2
      // and five decimals, so k runs from -2 to 2 and gives 00123.
      int k = dp + i;
      out.push_back(k >= 0 && static_cast<size_t>(k) < nd ? digits[k] : '0');
    }
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  // The string has its final length from the start, so byte i can be written straight to places 2i
  // and 2i + 1.
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kLowerHex[c >> 4];
    out[2 * i + 1] = kLowerHex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  // The byte is treated as a code point, shown as itself only if printable: "z" gives "U+007A
  // 'z'", while a line feed gives just "U+000A".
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
  // j is the second digit of the current pair, so a lone last digit never enters the loop, and an
  // empty input gives an empty result.
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    int a = UnHex(hex[j - 1]), b = UnHex(hex[j]);
    if (a < 0) return Fail(invalid(static_cast<unsigned char>(hex[j - 1])));
    if (b < 0) return Fail(invalid(static_cast<unsigned char>(hex[j])));
    out.push_back(static_cast<char>(a << 4 | b));
  }
  // For odd lengths j - 1 is now the index of the last character. A bad character there is
  // reported in preference to the odd length.
  if (hex.size() % 2 == 1) {
    if (UnHex(hex[j - 1]) < 0) return Fail(invalid(static_cast<unsigned char>(hex[j - 1])));
    return Fail(New("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace davevizida::base
