/*
 * Checks the text helpers against results recorded from Go. Most tests loop over one named group
 * of cases in kText, run the input through a helper and compare; an empty recorded error means
 * that the call must succeed, otherwise the failure's text or sentinel is checked. Round trips
 * (quote and unquote, escape and unescape, format and parse) also tie pairs of helpers together.
 * One test folds the Unicode tables into a single digest, and the last feeds random strings to the
 * parsers with a fixed seed. The tests share no mutable state, so they can run in any order.
 */
#include "internal/base/text.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "internal/base/testing/golden_test_util.h"

namespace davevizida::base {
namespace {

using golden::BytesOfHex;
using golden::Cases;
using golden::Field;

constexpr std::string_view kText = "text_golden.json";

// Pieces of a text may hold bytes that are not UTF-8, which JSON strings cannot carry, so the file
// gives them in hex.
std::vector<std::string> HexList(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& h : list) out.push_back(BytesOfHex(h.get<std::string>()));
  return out;
}

Values ValuesOf(const nlohmann::json& j) {
  Values v;
  for (const auto& [key, list] : j.items()) v[key] = list.get<std::vector<std::string>>();
  return v;
}

TEST(QuoteTest, MatchesGo) {
  for (const auto& c : Cases(kText, "quote")) {
    std::string in = Field(c, "in");
    EXPECT_EQ(Quote(in), Field(c, "out")) << c.dump();
    // Every text, valid UTF-8 or not, comes back from its quoted form.
    Result<std::string> back = Unquote(Quote(in));
    // Stops the test before *back would be read without a value; the ASSERTs on has_value() below
    // do the same for *got and got.error().
    ASSERT_TRUE(back.has_value()) << c.dump();
    EXPECT_EQ(*back, in) << c.dump();
  }
}

TEST(QuoteTest, QuoteRuneMatchesGo) {
  struct Case {
    char32_t r;
    std::string want;
  };
  const std::vector<Case> cases = {
      {'a', "'a'"},
      {':', "':'"},
      {'"', "'\"'"},
      {'\'', "'\\''"},
      {'\\', "'\\\\'"},
      {'\t', "'\\t'"},
      {'\a', "'\\a'"},
      {1, "'\\x01'"},
      {0x7F, "'\\x7f'"},
      {0x85, "'\\u0085'"},
      {0xE9, "'\u00e9'"},
      {0x2028, "'\\u2028'"},
      {0xFFFD, "'\uFFFD'"},
      {0xD800, "'\uFFFD'"},
      {0x110000, "'\uFFFD'"},
      {0x1F600, "'\U0001F600'"},
      {0xE0001, "'\\U000e0001'"},
      {' ', "' '"},
  };
  // The cast is there because C++20 deletes operator<< of a char stream for char32_t.
  for (const Case& c : cases) EXPECT_EQ(QuoteRune(c.r), c.want) << static_cast<uint32_t>(c.r);
}

TEST(QuoteTest, UnquoteMatchesGo) {
  for (const auto& c : Cases(kText, "unquote")) {
    Result<std::string> got = Unquote(Field(c, "in"));
    if (c["err"] == "") {
      ASSERT_TRUE(got.has_value()) << c.dump();
      EXPECT_EQ(*got, Field(c, "out")) << c.dump();
    } else {
      ASSERT_FALSE(got.has_value()) << c.dump();
      EXPECT_TRUE(Is(got.error(), ErrSyntax)) << c.dump();
    }
  }
}

// PathUnescape undoes both PathEscape and EscapePath; QueryEscape needs its own reverse, since it
// turns a blank into "+". The "<error>" fallback makes a failed unescape show up as a plain
// mismatch.
TEST(URLTest, EscapesMatchGo) {
  for (const auto& c : Cases(kText, "escape")) {
    std::string in = Field(c, "in");
    EXPECT_EQ(PathEscape(in), Field(c, "path")) << c.dump();
    EXPECT_EQ(QueryEscape(in), Field(c, "query")) << c.dump();
    EXPECT_EQ(EscapePath(in), Field(c, "escaped_path")) << c.dump();
    EXPECT_EQ(PathUnescape(PathEscape(in)).value_or("<error>"), in);
    EXPECT_EQ(QueryUnescape(QueryEscape(in)).value_or("<error>"), in);
    EXPECT_EQ(PathUnescape(EscapePath(in)).value_or("<error>"), in);
  }
}

// Each input goes to both decoders, which differ on "+": "a+b" stays as it is in a path and
// becomes "a b" in a query. Hence the separate results and errors for the two.
TEST(URLTest, UnescapesMatchGo) {
  for (const auto& c : Cases(kText, "unescape")) {
    std::string in = Field(c, "in");
    Result<std::string> path = PathUnescape(in);
    Result<std::string> query = QueryUnescape(in);
    if (c["path_err"] == "") {
      EXPECT_EQ(path.value_or("<error>"), Field(c, "path")) << c.dump();
    } else {
      ASSERT_FALSE(path.has_value()) << c.dump();
      EXPECT_EQ(path.error().Text(), c["path_err"]);
    }
    if (c["query_err"] == "") {
      EXPECT_EQ(query.value_or("<error>"), Field(c, "query")) << c.dump();
    } else {
      ASSERT_FALSE(query.has_value()) << c.dump();
      EXPECT_EQ(query.error().Text(), c["query_err"]);
    }
  }
}

TEST(URLTest, EncodeQueryMatchesGo) {
  for (const auto& c : Cases(kText, "encode_query")) {
    EXPECT_EQ(EncodeQuery(ValuesOf(c["values"])), c["out"]) << c.dump();
  }
}

TEST(URLTest, ParseQueryMatchesGo) {
  for (const auto& c : Cases(kText, "parse_query")) {
    Result<Values> got = ParseQuery(c["in"].get<std::string>());
    if (c["err"] == "") {
      ASSERT_TRUE(got.has_value()) << c.dump();
      EXPECT_EQ(*got, ValuesOf(c["values"])) << c.dump();
    } else {
      // Go hands back the good pairs with the first error; our callers get
      // the error.
      ASSERT_FALSE(got.has_value()) << c.dump();
      EXPECT_EQ(got.error().Text(), c["err"]);
    }
  }
}

// The values hold the delimiters of a query themselves, so they survive only if EncodeQuery
// escapes them; {""} checks that a key with an empty value isn't dropped. A parse error gives an
// empty map, which differs from v.
TEST(URLTest, QueryRoundTrip) {
  Values v = {{"prefix", {"a b/c+d"}}, {"é", {"%", "&", "="}}, {"x", {""}}};
  EXPECT_EQ(ParseQuery(EncodeQuery(v)).value_or(Values{}), v);
}

// Numbers -------------------------------------------------------------------------

void ExpectNumError(const Error& err, const std::string& text, const std::string& ctx) {
  EXPECT_EQ(err.Text(), text) << ctx;
  // The expected sentinel follows from the recorded text. Both are checked, so a syntax error must
  // not pass as a range error too, and a text with neither ending must match neither.
  bool syntax = text.ends_with(": invalid syntax"), range = text.ends_with(": value out of range");
  EXPECT_EQ(Is(err, ErrSyntax), syntax) << ctx;
  EXPECT_EQ(Is(err, ErrRange), range) << ctx;
}

TEST(NumberTest, ParseIntAndUintMatchGo) {
  for (const auto& c : Cases(kText, "parse_int")) {
    std::string in = Field(c, "in");
    int base = c["base"], bits = c["bits"];
    Result<int64_t> i = ParseInt(in, base, bits);
    if (c["int_err"] == "") {
      ASSERT_TRUE(i.has_value()) << c.dump() << " " << i.error().Text();
      // The file keeps integers as decimal text, which is exact for all 64 bits.
      EXPECT_EQ(std::to_string(*i), c["int"]) << c.dump();
    } else {
      ASSERT_FALSE(i.has_value()) << c.dump();
      ExpectNumError(i.error(), c["int_err"], c.dump());
    }
    Result<uint64_t> u = ParseUint(in, base, bits);
    if (c["uint_err"] == "") {
      ASSERT_TRUE(u.has_value()) << c.dump() << " " << u.error().Text();
      EXPECT_EQ(std::to_string(*u), c["uint"]) << c.dump();
    } else {
      ASSERT_FALSE(u.has_value()) << c.dump();
      ExpectNumError(u.error(), c["uint_err"], c.dump());
    }
  }
}

TEST(NumberTest, AtoiMatchesGoWithinInt) {
  for (const auto& c : Cases(kText, "atoi")) {
    Result<int> got = Atoi(c["in"].get<std::string>());
    if (c["err"] == "") {
      ASSERT_TRUE(got.has_value()) << c.dump();
      EXPECT_EQ(*got, c["out"].get<int>());
    } else {
      ASSERT_FALSE(got.has_value()) << c.dump();
      ExpectNumError(got.error(), c["err"], c.dump());
    }
  }
  // int has 32 bits here, so what Go's 64-bit int takes is out of range.
  Result<int> big = Atoi("2147483648");
  ASSERT_FALSE(big.has_value());
  ExpectNumError(big.error(), "strconv.Atoi: parsing \"2147483648\": value out of range", "");
}

// Reads a float64 from the hex of its bit pattern, so that -0, infinities and NaN can stand in the
// file: "3ff0000000000000" is 1.0.
double FromBits(const std::string& hex) {
  return std::bit_cast<double>(static_cast<uint64_t>(std::stoull(hex, nullptr, 16)));
}

TEST(NumberTest, ParseFloatMatchesGo) {
  for (const auto& c : Cases(kText, "parse_float")) {
    Result<double> got = ParseFloat(c["in"].get<std::string>());
    if (c["err"] == "") {
      ASSERT_TRUE(got.has_value()) << c.dump() << " " << got.error().Text();
      double want = FromBits(c["bits"]);
      // NaN equals nothing, itself included, and its payload bits may differ, so only its being
      // NaN counts.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(*got)) << c.dump();
      } else {
        // Compares bits, since == would take -0.0 for 0.0.
        EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(want)) << c.dump();
      }
    } else {
      ASSERT_FALSE(got.has_value()) << c.dump();
      ExpectNumError(got.error(), c["err"], c.dump());
    }
  }
}

TEST(NumberTest, FormatFloatMatchesGo) {
  for (const auto& c : Cases(kText, "format_float")) {
    EXPECT_EQ(FormatFloat(FromBits(c["bits"])), c["out"]) << c.dump();
  }
}

TEST(NumberTest, FormatFloatRoundTripsThroughParseFloat) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns spread over all exponents, and the fixed seed gives the same ones on
    // each run.
    double f = std::bit_cast<double>(rng());
    // The text of a NaN doesn't carry its payload bits, so it could not come back bit for bit.
    if (std::isnan(f)) continue;
    std::string text = FormatFloat(f);
    Result<double> back = ParseFloat(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(f)) << text;
  }
}

TEST(NumberTest, HexMatchesGo) {
  for (const auto& c : Cases(kText, "hex_decode")) {
    Result<std::string> got = HexDecode(c["in"].get<std::string>());
    if (c["err"] == "") {
      ASSERT_TRUE(got.has_value()) << c.dump();
      EXPECT_EQ(*got, Field(c, "out"));
      // HexEncode writes lower case, so the input is lowered before the comparison: "4A" comes
      // back as "4a".
      EXPECT_EQ(HexEncode(*got), ToLower(c["in"].get<std::string>()));
    } else {
      ASSERT_FALSE(got.has_value()) << c.dump();
      EXPECT_EQ(got.error().Text(), c["err"]);
    }
  }
}

// Unicode -------------------------------------------------------------------------

TEST(UnicodeTest, TablesMatchGoForEveryRune) {
  // FNV-1a over each rune's classes and case mappings, as the generator
  // computes it from Go's unicode package.
  uint64_t h = 14695981039346656037ull;
  // XOR first, then multiply, is what makes it FNV-1a; the product wraps modulo 2^64.
  auto add = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  auto add32 = [&](char32_t v) {
    // Low byte first by shifting, so the digest is the same on machines of either byte order.
    for (int i = 0; i < 4; ++i) add(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Each value, surrogates included, adds 13 bytes in a fixed order, which must be the
  // generator's. For "A" these are 1 (printable, no space) and then 0x61, 0x41 and 0x61 as four
  // bytes each.
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    add(static_cast<uint8_t>((IsPrint(r) ? 1 : 0) | (IsSpace(r) ? 2 : 0)));
    add32(ToLowerRune(r));
    add32(ToUpperRune(r));
    add32(SimpleFold(r));
  }
  auto cases = Cases(kText, "unicode_digest");
  ASSERT_FALSE(cases.empty());
  // A single wrong rune changes the digest, but the failure does not tell which one.
  EXPECT_EQ(fmt::format("{:016x}", h), cases[0]["fnv64a"]);
}

TEST(UnicodeTest, CaseMappingMatchesGo) {
  for (const auto& c : Cases(kText, "case")) {
    EXPECT_EQ(ToLower(c["in"].get<std::string>()), c["lower"]) << c.dump();
    EXPECT_EQ(ToUpper(c["in"].get<std::string>()), c["upper"]) << c.dump();
  }
  // Bytes that are not UTF-8 (a name from a foreign disk) stay as they are.
  EXPECT_EQ(ToLower("\xff"
                    "AB\xc3"),
            "\xff"
            "ab\xc3");
  EXPECT_EQ(ToUpper("a\xe2\x82"), "A\xe2\x82");
}

TEST(UnicodeTest, EqualFoldMatchesGo) {
  for (const auto& c : Cases(kText, "equal_fold")) {
    EXPECT_EQ(EqualFold(c["a"].get<std::string>(), c["b"].get<std::string>()), c["out"])
        << c.dump();
  }
  // Two different invalid bytes are different names.
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
  EXPECT_TRUE(EqualFold("A\xff", "a\xff"));
  // DecodeRune gives U+FFFD for the byte 0xff as well, so comparing decoded runes alone would take
  // these two for equal.
  EXPECT_FALSE(EqualFold("\xef\xbf\xbd", "\xff"));
}

TEST(UnicodeTest, SpacesMatchGo) {
  for (const auto& c : Cases(kText, "space")) {
    std::string in = Field(c, "in");
    EXPECT_EQ(TrimSpace(in), Field(c, "trim")) << c.dump();
    EXPECT_EQ(Fields(in), HexList(c["fields_hex"])) << c.dump();
  }
}

TEST(UnicodeTest, SplitMatchesGo) {
  for (const auto& c : Cases(kText, "split")) {
    std::string in = Field(c, "in"), sep = c["sep"];
    std::vector<std::string> parts = Split(in, sep);
    EXPECT_EQ(parts, HexList(c["parts_hex"])) << c.dump();
    // Joining must give back the text, so Split has to keep empty pieces: "a," at "," is "a" and
    // "".
    EXPECT_EQ(JoinStrings(parts, sep), in) << c.dump();
  }
  // Splitting into runes keeps a bad byte as it is, so that joining gives
  // the text back.
  EXPECT_EQ(Split("a\xff\xc3\xa9", ""), (std::vector<std::string>{"a", "\xff", "\xc3\xa9"}));
}

TEST(UnicodeTest, UTF8HelpersMatchGo) {
  for (const auto& c : Cases(kText, "utf8")) {
    std::string in = Field(c, "in");
    EXPECT_EQ(ValidUTF8(in), c["valid"]) << c.dump();
    EXPECT_EQ(RuneCount(in), c["count"].get<size_t>()) << c.dump();
    // A run of bad bytes becomes one "?", while RuneCount counts each of its bytes: "a\xff\xfe"
    // gives "a?" but 3.
    EXPECT_EQ(ToValidUTF8(in, "?"), Field(c, "valid_form")) << c.dump();
  }
}

// Width tells apart what the rune alone cannot: U+FFFD with width 0 is the end of the text, with 1
// a bad byte, with 3 a real U+FFFD.
TEST(UnicodeTest, DecodeAndAppendRune) {
  struct Case {
    std::string_view text;
    char32_t rune;
    size_t width;
  };
  const Case cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\x80", 0xFFFD, 1},          // overlong
      {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xe2\x82", 0xFFFD, 1},          // cut short
      {"\xef\xbf\xbd", 0xFFFD, 3},      // a real U+FFFD
  };
  for (const Case& c : cases) {
    size_t width = 99;
    EXPECT_EQ(DecodeRune(c.text, 0, &width), c.rune) << Quote(c.text);
    EXPECT_EQ(width, c.width) << Quote(c.text);
  }
  std::string out;
  AppendRune(out, 0x1F600);
  AppendRune(out, 0xD800);  // not a scalar value
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace davevizida::base

namespace davevizida::base {
namespace {

// Outside input of any shape gets a value or an error, never a crash or a
// read past its end (the sanitizer build checks the latter).
TEST(ParserRobustnessTest, RandomInputsEndInAValueOrAnError) {
  // Made of characters that the parsers treat specially, such as prefixes, signs, escapes and
  // quotes, plus a bad byte and a two-byte rune, so that even short strings reach deep into them.
  constexpr std::string_view kAlphabet =
      "0123456789abcdefxXoObB_+-.eEpP%&=;\\\"'`\nuU\xff\xc3\xa9 ";
  std::mt19937 rng(7);
  // Lengths run from 0 to 11. ParseUint also gets bases 0 to 39 and sizes 0 to 69, so that values
  // beyond 36 and 64 are tried.
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = kAlphabet[rng() % kAlphabet.size()];
    (void)Unquote(s);
    (void)Unquote("\"" + s + "\"");
    (void)PathUnescape(s);
    (void)ParseQuery(s);
    (void)ParseInt(s, 0, 64);
    (void)ParseUint(s, static_cast<int>(rng() % 40), static_cast<int>(rng() % 70));
    (void)ParseFloat(s);
    (void)HexDecode(s);
    EXPECT_EQ(Unquote(Quote(s)).value_or("<error>"), s);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(s)));
  }
}

}  // namespace
}  // namespace davevizida::base
