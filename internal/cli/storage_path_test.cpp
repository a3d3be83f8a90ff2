/*
 * Checks the path handling behind nimboPath from two sides. The first test works with drive-letter
 * and "nimbo:" text, comparing exact results and cleaning each expected path a second time. The
 * second builds folders, files and a symbolic link in a temporary directory, because resolving
 * links and refusing an outside path both depend on what exists on disk.
 */
#include "internal/cli/storage_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/testkit/temp_dir.h"

namespace davevizida::cli {
namespace {

TEST(NimboPath, DriveRootsAndStoragePaths) {
  const std::vector<std::string> drive{"X:\\"};
  struct Case {
    std::string arg;
    std::string want;
  } cases[] = {
      {"X:\\Photos\\a.jpg", "Photos/a.jpg"},
      {"x:\\photos", "photos"},  // the root matches in any case; the rest stays as typed
      {"X:\\", ""},
      {"X:/Photos/./b/../c", "Photos/c"},
      {"nimbo:/Photos//Trips/", "Photos/Trips"},
      {"nimbo:", ""},
      {"nimbo:a\\.\\b", "a/b"},
      // Nothing by that name here: a storage path as written.
      {"Photos\\Trips", "Photos/Trips"},
      {"Y:\\Photos", "Y:/Photos"},
  };
  for (const Case& c : cases) {
    auto got = nimboPath(c.arg, drive, true);
    ASSERT_TRUE(got) << c.arg << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.arg;
  }
  // Cleaning is lexical and settles at once, also where an element of a
  // relative path looks like a drive.
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"X:\\a\\..\\..\\b", "X:/b"},
           {"a/../../b", "../b"},
           {"./X:./b", "./X:./b"},
           {"", "."},
       }) {
    EXPECT_EQ(cleanPath(path), want) << path;
    // Without its "./", the path "./X:./b" would be read as drive X: on a second pass and become
    // "X:b".
    EXPECT_EQ(cleanPath(want), want) << want;
  }
  EXPECT_TRUE(underRoot("X:\\Photos", "x:", true).second);
  EXPECT_FALSE(underRoot("X:\\Photos", "x:", false).second);
  // The root is compared as "X:/Photos/", so a sibling that merely shares its first letters stays
  // outside.
  EXPECT_FALSE(underRoot("X:\\Photoshop", "X:\\Photos", true).second);

  // The UTF-8 check comes before the prefix is looked at, so "nimbo:" does not bypass it.
  auto bad = nimboPath("nimbo:caf\xe9", drive, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "\"nimbo:caf\\xe9\" is not a valid name: it is not UTF-8 text");
}

TEST(NimboPath, RealFoldersThroughLinksAndOutside) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.file("Nimbo/Photos"));
  std::filesystem::create_symlink(dir.file("Nimbo"), dir.file("link"));
  std::ofstream(dir.file("outside.txt")) << "x";
  const std::vector<std::string> roots{dir.file("Nimbo")};
  EXPECT_EQ(nimboPath(dir.file("Nimbo/Photos"), roots, true).value_or("?"), "Photos");
  // The file must exist before the next check: realpath fails on a missing path, and the link
  // would stay unresolved.
  std::ofstream(dir.file("Nimbo/Photos/a.jpg")) << "x";
  EXPECT_EQ(nimboPath(dir.file("link/Photos/a.jpg"), roots, true).value_or("?"), "Photos/a.jpg");
  // Nothing exists at this path and it lies outside the root, so it is taken as a storage path,
  // losing only its leading slash.
  EXPECT_EQ(nimboPath(dir.file("Photos"), {dir.file("link")}, true).value_or("?"),
            dir.file("Photos").substr(1));
  auto outside = nimboPath(dir.file("outside.txt"), roots, true);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(),
            dir.file("outside.txt") + " is not inside your Nimbo drive (" + dir.file("Nimbo") +
                "), so it is not in Nimbo (for the path in Nimbo storage, write nimbo:" +
                dir.file("outside.txt") + ")");
  // With no roots there is no folder to name, so the message leaves out the parentheses.
  auto none = nimboPath(dir.file("outside.txt"), {}, true);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("is not inside your Nimbo drive, so"), std::string::npos);
}

}  // namespace
}  // namespace davevizida::cli
