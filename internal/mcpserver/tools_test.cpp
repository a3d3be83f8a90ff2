// The storage tools' path rule, entry conversion and listing failures.
#include <gtest/gtest.h>

#include "internal/mcpserver/tools_internal.h"
#include "internal/rclone/client.h"
#include "internal/testkit/matchers.h"

namespace davevizida::mcpserver {
namespace {

// Only the outer ends are trimmed: "a b/ c " keeps the space before "c". Names that merely contain
// dots, such as "a/b..c/..d", pass because cleaning would leave them unchanged.
TEST(CleanRemote, TurnsWhatTheClientSentIntoAStoragePath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"  Photos\\2024\\  ", "Photos/2024"},
      {"/a//b/./c/", "a/b/c"},
      {"notes..txt", "notes..txt"},
      {"a/b..c/..d", "a/b..c/..d"},
      {"./a", "a"},
      {"a b/ c ", "a b/ c"},
      {"\t", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = cleanRemote(c.in);
    ASSERT_TRUE(got.has_value()) << base::Quote(c.in) << ": " << got.error().Text();
    EXPECT_EQ(*got, c.out) << base::Quote(c.in);
  }
}

TEST(CleanRemote, RefusesAnyDotDotThatIsNotAlreadyClean) {
  // "a//b..c" and "./a..b" have no parent step, yet they are refused: they hold ".." and cleaning
  // would change them, to "a/b..c" and "a..b".
  for (std::string in : {"a/../b", "..", "../x", "a/..", "a//b..c", "./a..b", "a\\..\\b"}) {
    base::Result<std::string> got = cleanRemote(in);
    ASSERT_FALSE(got.has_value()) << in;
    // The message shows the path with its slashes turned but not yet cleaned, so "a\..\b" is
    // reported as "a/../b".
    std::string shown = in;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    EXPECT_EQ(got.error().Text(), "invalid path " + base::Quote(shown));
  }
}

TEST(ToInfo, GivesSizeAndTimeForFilesOnly) {
  // The time lies two hours ahead of UTC, so 14:34:56.789 must come out as 12:34:56Z, with the
  // fraction dropped.
  rclone::Entry file{
      "a/b.txt", "b.txt", 12, "text/plain", base::Time::Date(2024, 5, 1, 14, 34, 56, 789, 2 * 3600),
      false};
  EXPECT_EQ(toInfo(file), (FileInfo{"a/b.txt", false, 12, "2024-05-01T12:34:56Z", "text/plain"}));
  rclone::Entry old = file;
  // A time that is set can still count as unknown: this one, like the default time below, gives an
  // empty Modified.
  old.ModTime = base::Time::Date(1971, 12, 31, 23, 0, 0, 0);
  EXPECT_EQ(toInfo(old).Modified, "");
  old.ModTime = base::Time();
  EXPECT_EQ(toInfo(old).Modified, "");
  // The entry carries a size of 5 and a valid time, so the zero and the empty text come from the
  // folder flag; the MIME type is kept.
  rclone::Entry folder{"a", "a", 5, "inode/directory", file.ModTime, true};
  EXPECT_EQ(toInfo(folder), (FileInfo{"a", true, 0, "", "inode/directory"}));
  EXPECT_EQ(ToJSON(toInfo(folder)),
            base::Json::parse(R"({"path":"a","is_folder":true,"mime_type":"inode/directory"})"));
}

TEST(NotFound, NamesTheFolderOnlyWhenRcloneSaidNotFound) {
  // The capitals check that the match on rclone's text ignores case.
  base::Error missing = rclone::MakeError("operations/list", 404, "directory NOT FOUND");
  EXPECT_EQ(notFound(missing, "a/b").Text(), "folder \"a/b\" not found in Nimbo");
  // The rclone error must also be found beneath added context.
  base::Error wrapped = base::Wrap(missing, "list");
  EXPECT_EQ(notFound(wrapped, "").Text(), "folder \"\" not found in Nimbo");
  base::Error other = rclone::MakeError("operations/list", 500, "timeout");
  EXPECT_EQ(notFound(other, "a").Text(), "rclone operations/list: timeout");
  base::Error big =
      base::Wrapf(rclone::ErrReplyTooLarge, "rclone operations/list: {}", rclone::ErrReplyTooLarge);
  EXPECT_EQ(notFound(big, "Photos").Text(),
            "the folder \"Photos\" is too large to list in one answer; give a smaller path");
  // The words alone are not enough: this error has no rclone origin, so the same error must come
  // back.
  base::Error plain = base::New("not found, but not from rclone");
  EXPECT_TRUE(base::Is(notFound(plain, "a"), plain));
}

}  // namespace
}  // namespace davevizida::mcpserver
