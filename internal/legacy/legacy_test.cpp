/*
 * Checks the parser and the drive normaliser against tables of input and expected output. The
 * parser's tables cover logins that are found and inputs that hold none, and a separate test walks
 * the edge of the line length limit.
 */
#include "internal/legacy/legacy.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/error.h"

namespace davevizida::legacy {
namespace {

TEST(Parse, ReadsTheThreeNames) {
  struct Case {
    std::string name, content, user, key, zovaz;
  };
  // The expected values show the order of the steps: only double quotes are stripped, so 'k' keeps
  // its single ones, and a line is split at its first "=", so k=v stays whole as a value.
  const Case cases[] = {
      {"plain", "user = ana@example.com\nkey = s3cret\nzovaz = Z:\n", "ana@example.com", "s3cret",
       "Z:"},
      {"quoted key keeps inner blanks", "user=ana@example.com\nkey=\" pass word \"\n",
       "ana@example.com", " pass word ", ""},
      {"one lower-case letter", "user=a@b\nkey=k\nzovaz=x\n", "a@b", "k", "X:"},
      {"remote name kept", "user=a@b\nkey=k\nzovaz=nimbo:\n", "a@b", "k", "nimbo:"},
      {"crlf and other names", "[section]\r\nuser=a@b\r\nother=1\r\nkey=k\r\n", "a@b", "k", ""},
      {"later line wins, value with =", "user=x@y\nuser=a@b\nkey=k=v\n", "a@b", "k=v", ""},
      {"no final line feed", "user=a@b\nkey=k", "a@b", "k", ""},
      {"all quotes at the ends go", "user=\"\"a@b\"\nkey='k'\n", "a@b", "'k'", ""},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.content);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->User, c.user) << c.name;
    EXPECT_EQ(got->Key, c.key) << c.name;
    EXPECT_EQ(got->Zovaz, c.zovaz) << c.name;
  }
}

TEST(Parse, NoLogin) {
  // Names in capitals do not count, and a key made only of quotes is empty once they are stripped.
  const std::string cases[] = {
      "", "user=a@b\n", "key=k\n", "USER=a@b\nKEY=k\n", "user=a@b\nkey=\"\"\n", "user a@b\nkey k\n",
  };
  for (const std::string& c : cases) {
    auto got = Parse(c);
    ASSERT_FALSE(got) << c;
    EXPECT_TRUE(base::Is(got.error(), ErrNoLogin)) << c;
    EXPECT_EQ(got.error().Text(), "legacy config has no login");
  }
}

TEST(Parse, StopsAtAnOverlongLine) {
  std::string longest(64 * 1024 - 1, 'x');  // with its line feed exactly 64 KiB
  auto got = Parse("user=a@b\n" + longest + "\nkey=k\n");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Key, "k");

  // One character more than above, which makes 64 KiB plus 1 with the line feed.
  std::string tooLong(64 * 1024, 'x');
  got = Parse("user=a@b\n" + tooLong + "\nkey=k\n");
  EXPECT_FALSE(got) << "reading ends at the long line, so the key after it is not read";
  got = Parse("user=a@b\nkey=k\n" + tooLong + "\nkey=other\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key, "k") << "what came before the long line counts";
}

TEST(NormaliseZovaz, Forms) {
  // A fourth character, as in e:\x, makes a value a path and no longer a drive root. The first
  // byte of é is no ASCII letter, so it stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"z", "Z:"},
      {"Z", "Z:"},
      {"e:", "E:"},
      {"e:\\", "E:"},
      {"e:/", "E:"},
      {"e:\\x", "e:\\x"},
      {"nimbo:", "nimbo:"},
      {"", ""},
      {"1", "1"},
      {"é", "é"},
      {"/mnt/nimbo", "/mnt/nimbo"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normaliseZovaz(in), want) << in;
}

}  // namespace
}  // namespace davevizida::legacy
