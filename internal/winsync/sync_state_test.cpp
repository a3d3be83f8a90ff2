/*
 * Checks the sync state file on a real file system in a temporary folder: its exact bytes, its
 * permissions, and what loading makes of content that does not fit. A save is read back both raw
 * and through loadState, and the folder is listed to show that no temporary file stays behind. The
 * failure tests put a folder or a plain file where the other kind is needed, which makes the
 * system calls fail without any mocking.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"
#include "internal/winsync/syncer.h"

namespace davevizida::winsync {
namespace {

using ::testing::StartsWith;

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lists in the order the system gives, unsorted, which is enough while the tests expect a single
// entry. A folder that cannot be opened gives an empty list.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
        out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

class StateFileTest : public ::testing::Test {
 protected:
  // Two levels below the temporary folder and not created here, so a save has to make both the
  // parent and the folder itself.
  std::string dir() { return tmp.file("account/native"); }
  void write(std::string_view content) {
    ::mkdir(tmp.file("account").c_str(), 0700);
    ::mkdir(dir().c_str(), 0700);
    // The folders are made just above without checking the result, because a test may write
    // several times and they exist from the second time on.
    std::ofstream(statePath(dir()), std::ios::binary) << content;
  }
  testkit::TempDir tmp;
};

TEST_F(StateFileTest, IsCompactWithTheKeysInOrderAndNoTemporaryLeft) {
  // The format passed in is 7, yet the file must say 1: the number written is fixed and does not
  // come from the struct. The quotes and backslashes in the root check the escaping.
  ASSERT_OK(saveState(dir(), {7, "C:\\Users\\ann\\Nimbo \"x\"", "1234"}));
  EXPECT_EQ(readAll(statePath(dir())),
            R"({"format":1,"root":"C:\\Users\\ann\\Nimbo \"x\"","anchor":"1234"})");
  EXPECT_EQ(names(dir()), std::vector<std::string>{"winsync.json"});
  struct stat st;
  ASSERT_EQ(::stat(statePath(dir()).c_str(), &st), 0);
  // The state is readable by its owner alone; the mask drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Read back as written; a save replaces the file.
  auto loaded = loadState(dir(), "c:\\users\\ANN\\nimbo \"x\"");
  // The root is asked for in another letter case than it was saved in and must still match.
  EXPECT_OK(loaded.err);
  EXPECT_EQ(loaded.value.anchor, "1234");
  ASSERT_OK(saveState(dir(), {1, "C:\\Nimbo", "1235"}));
  EXPECT_EQ(loadState(dir(), "C:\\Nimbo").value.anchor, "1235");
}

// Each case names the anchor expected back, with an empty one meaning a fresh start. The 10 MiB
// case is valid JSON for the right root, so its size alone, above the 1 MiB limit, is what rejects
// it.
TEST_F(StateFileTest, WhatIsNotAStateOfThisRootStartsOverSilently) {
  const std::string root = "C:\\Nimbo";
  struct Case {
    std::string name, content, anchor;
  } cases[] = {
      {"same root", R"({"format":1,"root":"C:\\Nimbo","anchor":"42"})", "42"},
      {"other letter case", R"({"format":1,"root":"c:\\NIMBO","anchor":"42"})", "42"},
      {"unknown keys", R"({"anchor":"42","x":[1],"root":"C:\\Nimbo","format":1})", "42"},
      {"no anchor", R"({"format":1,"root":"C:\\Nimbo"})", ""},
      {"empty", "", ""},
      {"null", "null", ""},
      {"a list", "[1,2]", ""},
      {"format 2", R"({"format":2,"root":"C:\\Nimbo","anchor":"42"})", ""},
      {"format as text", R"({"format":"1","root":"C:\\Nimbo","anchor":"42"})", ""},
      {"other root", R"({"format":1,"root":"D:\\Nimbo","anchor":"42"})", ""},
      {"invalid UTF-8 in the root", "{\"format\":1,\"root\":\"C:\\\\Nimb\xff\",\"anchor\":\"42\"}",
       ""},
      {"cut short", R"({"format":1,"root":"C:\\Nimbo","anch)", ""},
      {"10 MiB",
       "{\"format\":1,\"root\":\"C:\\\\Nimbo\",\"anchor\":\"42\",\"pad\":\"" +
           std::string(10 << 20, 'x') + "\"}",
       ""},
  };
  for (const Case& c : cases) {
    write(c.content);
    auto loaded = loadState(dir(), root);
    EXPECT_OK(loaded.err) << c.name;
    // The root returned is the one asked for, not the file's spelling, which the case with the
    // other letter case shows. The format is 1 even when the file said 2.
    EXPECT_EQ(loaded.value, (providerState{1, root, c.anchor})) << c.name;
  }
}

TEST_F(StateFileTest, AMissingFileIsAFreshStart) {
  // Neither the file nor its folders exist here, and loading must not treat that as an error.
  auto loaded = loadState(dir(), "C:\\Nimbo");
  EXPECT_OK(loaded.err);
  EXPECT_EQ(loaded.value, (providerState{1, "C:\\Nimbo", ""}));
}

TEST_F(StateFileTest, AFolderWhereTheFileShouldBeCannotBeReadNorReplaced) {
  ASSERT_EQ(::mkdir(tmp.file("account").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
  // The save can still write its temporary file beside this folder, and fails only when it renames
  // that file over the folder. The load fails because a folder cannot be read as a file.
  ASSERT_EQ(::mkdir(statePath(dir()).c_str(), 0700), 0);
  auto loaded = loadState(dir(), "C:\\Nimbo");
  EXPECT_THAT(loaded.err.Text(), StartsWith("read sync state: "));
  EXPECT_EQ(loaded.value, (providerState{1, "C:\\Nimbo", ""}));
  base::Error err = saveState(dir(), {1, "C:\\Nimbo", "1"});
  EXPECT_THAT(err.Text(), StartsWith("write sync state: "));
  EXPECT_EQ(names(dir()), std::vector<std::string>{"winsync.json"});  // no temporary left
}

TEST_F(StateFileTest, AStateFolderThatCannotBeMadeIsNamed) {
  // A plain file takes the place of the parent folder. Creating it reports that the name exists,
  // and the check that it is a folder then fails.
  std::ofstream(tmp.file("account")) << "a file";
  base::Error err = saveState(dir(), {1, "C:\\Nimbo", "1"});
  EXPECT_THAT(err.Text(), StartsWith("create sync state folder: "));
}

}  // namespace
}  // namespace davevizida::winsync
