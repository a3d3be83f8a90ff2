// UTF-8 runes and Unicode-aware string functions (Go's unicode/utf8,
// unicode and strings), from the generated Unicode tables.
#include "internal/base/text.h"

#include <algorithm>

#include "internal/base/text_internal.h"

namespace davevizida::base {

using namespace internal;

namespace {

// Both ends belong to the range. The fold table uses the same type as a pair instead: lo is a rune
// and hi the next one in its cycle.
struct RuneRange {
  char32_t lo, hi;
};
// A range of runes that share their case mapping. upper and lower are added to the rune, unless
// they hold kUpperLower.
struct CaseRange {
  char32_t lo, hi;
  int32_t upper, lower;
};
// Marks ranges where upper and lower case alternate. It is one past the last code point, so no
// real distance between two runes can equal it.
constexpr int32_t kUpperLower = 0x110000;

#include "internal/base/unicode_tables.inc"

template <size_t N>
bool InRanges(const RuneRange (&table)[N], char32_t r) {
  // The table must be sorted and free of overlaps. upper_bound finds the first range that begins
  // after r, so only the range before it can hold r, and there is none if that is the first.
  const RuneRange* end = table + N;
  const RuneRange* it =
      std::upper_bound(table, end, r, [](char32_t v, const RuneRange& g) { return v < g.lo; });
  return it != table && r <= (it - 1)->hi;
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
  // A sequence has at most four bytes, so the search for its first byte goes back three bytes at
  // most.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t w;
  char32_t r = DecodeRune(s, start, &w);
  // The sequence found must end exactly at the end of s. In C3 A9 80 the search reaches C3, but
  // that rune is two bytes long, so the stray 80 counts as an invalid byte of its own.
  if (start + w != end) {
    *width = 1;
    return kRuneError;
  }
  *width = w;
  return r;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InRanges(kPrintRanges, r);
}

// Returns the rune at i and stores its length in bytes. The width is 0 past the end and 1 for an
// invalid byte, and since every valid rune from 0x80 up takes at least two bytes, callers spot bad
// input by a width of 1 on a non-ASCII byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  size_t ignored;
  if (width == nullptr) width = &ignored;
  if (i >= s.size()) {
    *width = 0;
    return kRuneError;
  }
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c0 = at(0);
  const size_t n = s.size() - i;
  *width = 1;
  if (c0 < 0x80) return c0;
  // 80 to BF can't begin a rune, C0 and C1 could only begin overlong forms, and anything above F4
  // lies past 0x10FFFF. The width of 1 set above serves this and the later error returns.
  if (c0 < 0xC2 || c0 > 0xF4) return kRuneError;
  if (c0 < 0xE0) {
    if (n < 2 || (at(1) & 0xC0) != 0x80) return kRuneError;
    *width = 2;
    // C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
    return static_cast<char32_t>((c0 & 0x1F) << 6 | (at(1) & 0x3F));
  }
  // Four first bytes narrow the range of the second: E0 and F0 to refuse overlong forms, ED to
  // refuse the surrogates from 0xD800, and F4 to stay within 0x10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (n < 2 || at(1) < lo || at(1) > hi) return kRuneError;
  if (c0 < 0xF0) {
    if (n < 3 || (at(2) & 0xC0) != 0x80) return kRuneError;
    *width = 3;
    return static_cast<char32_t>((c0 & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F));
  }
  if (n < 4 || (at(2) & 0xC0) != 0x80 || (at(3) & 0xC0) != 0x80) return kRuneError;
  *width = 4;
  return static_cast<char32_t>((c0 & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 |
                               (at(3) & 0x3F));
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // Must come before the length is chosen, because the branches below go by the size of r.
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
  // The last byte of every multi-byte form is the same, so all three branches share it.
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
    // ASCII was skipped above, so a width of 1 can only mean an invalid byte.
    if (w == 1) return false;
    i += w;
  }
  return true;
}

// A run of invalid bytes gets one replacement, not one for each byte: with "?" the bytes a FF FE b
// become "a?b". An empty replacement just drops them.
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

// Each invalid byte counts as one rune.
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
  if (r < 0x100) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return InRanges(kSpaceRanges, r);
}

// The result is a view into the caller's text, which must outlive it. Text made only of spaces is
// used up by the first loop and comes back empty.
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
// Finds the range that holds r in a table sorted by lo, or null if r has no entry.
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
  // In an alternating range the even distances from lo are upper case and the odd ones lower case.
  // Setting the lowest bit gives the lower one: with lo 0x100, 0x102 is at distance 2 and becomes
  // 0x103, and 0x103 stays.
  if (c->lower == kUpperLower) return c->lo + ((r - c->lo) | 1);
  // The sum is done in signed numbers because the distance can be negative.
  return static_cast<char32_t>(static_cast<int32_t>(r) + c->lower);
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 32 : r;
  const CaseRange* c = FindCase(r);
  if (c == nullptr) return r;
  // The reverse of the step in ToLowerRune: clearing the lowest bit takes 0x103 back to 0x102.
  if (c->upper == kUpperLower) return c->lo + ((r - c->lo) & ~char32_t{1});
  return static_cast<char32_t>(static_cast<int32_t>(r) + c->upper);
}

// Gives the next rune among those that differ only in case, so repeated calls go round in a
// circle. The table holds the runes that the plain step between lower and upper case would not
// cover.
char32_t SimpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  const RuneRange* end = std::end(kFoldOrbit);
  const RuneRange* it = std::lower_bound(std::begin(kFoldOrbit), end, r,
                                         [](const RuneRange& o, char32_t v) { return o.lo < v; });
  if (it != end && it->lo == r) return it->hi;
  if (char32_t l = ToLowerRune(r); l != r) return l;
  return ToUpperRune(r);
}

namespace {
// The mapping must send ASCII to ASCII, because that branch stores its result as a single byte.
// Other runes are encoded anew and may change length.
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

// Applies the same byte rules as DecodeRune but returns 0 for an invalid sequence and also for an
// ASCII byte, so callers must handle ASCII themselves. i must be inside s, as the first byte is
// read unchecked.
size_t ValidSequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const size_t n = s.size();
  const unsigned c = at(i);
  const auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < n && at(k) >= lo && at(k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Folds only A to Z; other bytes must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each text has its own index, because runes that match may differ in length.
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
    // Puts the smaller rune in sr, so testing tr alone shows that both are ASCII, and an ASCII
    // match can only be upper case in sr with lower case in tr.
    if (tr < sr) std::swap(sr, tr);
    if (tr < 0x80) {
      if (sr >= 'A' && sr <= 'Z' && tr == sr + 'a' - 'A') continue;
      return false;
    }
    // Walks the fold cycle upwards from the smaller rune until it meets tr, goes past it or comes
    // back to the start.
    char32_t r = SimpleFold(sr);
    while (r != sr && r < tr) r = SimpleFold(r);
    if (r == tr) continue;
    return false;
  }
  // Text left over on one side makes them unequal.
  return i == a.size() && j == b.size();
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no field is open. Runs of spaces therefore yield no empty strings, and " a  b
  // " gives "a" and "b".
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
  // An empty separator gives one string for each rune, so empty text gives an empty list. With any
  // other separator empty text gives one empty string, and "a,,b" gives "a", "" and "b".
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
  out.emplace_back(s.substr(start));
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  // Without this return the size minus one below would wrap around for an empty list.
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

}  // namespace davevizida::base
