// The table layout and the decoding of piped input.
#include <gtest/gtest.h>

#include "internal/cli/prompter.h"
#include "internal/cli/tabwriter.h"

namespace davevizida::cli {
namespace {

TEST(TabWriter, LaysOutBlocksAsGoDoes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"State:\tmounted\nUploads:\t0\n", "State:    mounted\nUploads:  0\n"},
      // Widths count code points; an empty cell is two wide.
      {"\xC3\xA9t\xC3\xA9\tx\n\ty\n", "\xC3\xA9t\xC3\xA9  x\n     y\n"},
      {"a\t\tb\nccc\t\td\n", "a      b\nccc    d\n"},
      // A tab-ended last cell is padded; text after the last tab never.
      {"a\tb\t\nlonger\tc\t\n", "a       b  \nlonger  c  \n"},
      // A line without tabs ends the block.
      {"a\tb\nno tabs here\nlonger\tc\n", "a  b\nno tabs here\nlonger  c\n"},
      // Lines with fewer cells end the inner column's block.
      {"x\ty\tz\nxx\ty\nx\tyyy\tz\n", "x   y  z\nxx  y\nx   yyy  z\n"},
      {"a\tb", "a  b"},
  };
  for (const Case& c : cases) {
    TabWriter w;
    w.Write(c.in);
    EXPECT_EQ(w.Flush(), c.out) << c.in;
  }
  TabWriter split;
  split.Write("STATE\tPA");
  split.Write("TH\nkept\tPhotos/\n");
  EXPECT_EQ(split.Flush(), "STATE  PATH\nkept   Photos/\n");
}

std::string readAll(Reader& r) {
  std::string out;
  char buf[777];  // an odd size, so reads cross the decoder's chunks
  while (true) {
    auto got = r.Read(buf, sizeof buf);
    if (!got) break;
    out.append(buf, *got);
  }
  return out;
}

std::string decode(std::string bytes) {
  StringReader raw(std::move(bytes));
  BOMReader bom(raw);
  return readAll(bom);
}

constexpr char kFFFD[] = "\xEF\xBF\xBD";

TEST(BOMReader, ChoosesTheDecodingFromTheFirstBytes) {
  using namespace std::string_literals;
  std::string r = kFFFD;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain\n", "plain\n"},
      {"\xEF\xBB\xBFwith mark\n", "with mark\n"},
      {"\xFF\xFE"
       "a\0\xE9\0=\xD8\x00\xDE\n\0"s,
       "a\xC3\xA9\xF0\x9F\x98\x80\n"},
      {"\xFE\xFF\0a\0\xE9"s, "a\xC3\xA9"},
      // Not a mark: read as UTF-8.
      {"\xFF\x41", r + "A"},
      {"\xFE", r},
      {"\xEF\xBB", r},
      {"", ""},
      // A mark later on is a character.
      {"\xFF\xFE\xFF\xFE"
       "a\0"s,
       "\xEF\xBB\xBF"
       "a"},
      // Unpaired surrogates and a lone last byte.
      {"\xFF\xFE\x00\xD8"
       "a\0\x00\xDC\x41"s,
       r + "a" + r + r},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
}

TEST(BOMReader, ReplacesEachMaximalIllFormedSubpart) {
  std::string r = kFFFD;
  struct Case {
    std::string in, out;
  } cases[] = {
      // The Unicode Standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xE0\x80\x80", r + r + r},  // overlong: every byte on its own
      {"\xED\xA0\x80", r + r + r},  // a surrogate in UTF-8
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xC0\xAF", r + r},
      {"\xE2\x82", r},  // cut short at the end: one
      {"ok \xE2\x82\xAC", "ok \xE2\x82\xAC"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
}

TEST(BOMReader, SequencesSplitAcrossTheBuffersStayWhole) {
  // The 4096-byte chunks end inside a sequence and a surrogate pair.
  for (size_t pad = 4090; pad < 4100; pad++) {
    std::string text = std::string(pad, 'x') + "\xF0\x9F\x98\x80\xE2\x82\xAC";
    EXPECT_EQ(decode(text), text) << pad;
    std::string utf16 = "\xFF\xFE";
    for (size_t i = 0; i + 1 < pad; i++) utf16 += std::string{'x', '\0'};
    utf16 += std::string("\x3D\xD8\x00\xDE", 4);
    EXPECT_EQ(decode(utf16), std::string(pad - 1, 'x') + "\xF0\x9F\x98\x80") << pad;
  }
}

TEST(Prompter, LinesAndPipedPasswords) {
  StringReader raw("  Ann  \n\xEF\xBB\xBF  pw \r\n");
  BufferedReader lines(raw);
  prompter p;
  p.in = &lines;
  EXPECT_EQ(p.line(""), "Ann");
  auto pw = p.password("");
  ASSERT_TRUE(pw);
  EXPECT_EQ(*pw, "  pw ");
  auto none = p.password("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "read password: EOF");
  EXPECT_EQ(p.line(""), "");

  StringReader last("no line end");
  BufferedReader one(last);
  p.in = &one;
  EXPECT_EQ(p.password("").value_or("?"), "no line end");

  EXPECT_EQ(passwordLine("pw\r\n\r\n"), "pw");
  EXPECT_EQ(passwordLine("\xEF\xBB\xBF\t"), "\t");
  EXPECT_EQ(passwordLine("\xEF\xBB"), "\xEF\xBB");
}

}  // namespace
}  // namespace davevizida::cli
