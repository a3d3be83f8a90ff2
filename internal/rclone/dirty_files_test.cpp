/*
 * Tests the listing of pending uploads against metadata trees written into a temporary folder, and
 * once against a cache filled by the fake daemon. The cases cover a missing folder, records to be
 * skipped, links and a walk that fails halfway. The failing walk is provoked by a folder chain too
 * deep to be named by one path, which a helper class builds and removes.
 */
#include "internal/rclone/dirty_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/rclone/testing/fake_daemon.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::rclone {
namespace {

namespace fs = std::filesystem;

class DirtyFilesTest : public ::testing::Test {
 protected:
  // Writes one record below "vfsMeta", creating its parent folders first because ofstream does
  // not. The temporary stream is closed at the end of the statement, so the content is on disk
  // before the listing runs.
  void Meta(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(dir_.path()) / "vfsMeta" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  testkit::TempDir dir_;
};

TEST_F(DirtyFilesTest, NoMetadataFolderIsNothingPending) {
  auto r = DirtyFiles(dir_.path());
  EXPECT_OK(r.err);
  EXPECT_TRUE(r.value.empty());
}

TEST_F(DirtyFilesTest, ListsDirtyRecordsInLexicalOrderAndPassesOverTheRest) {
  Meta("nimbo/Docs/b.txt", R"({"Size": 20, "Dirty": true, "ModTime": "x"})");
  Meta("nimbo/Docs/a.txt", R"({"Size": 10, "Dirty": true})");
  Meta("nimbo/clean.txt", R"({"Size": 5, "Dirty": false})");
  Meta("nimbo/broken.txt", R"({"Size": 5, "Dirty": tr)");
  Meta("nimbo/wrong-type.txt", R"({"Size": "5", "Dirty": true})");
  Meta("nimbo/array.txt", R"([1, 2])");
  // On Linux a backslash is part of a name.
  Meta("nimbo/back\\slash.txt", R"({"Size": 1, "Dirty": true})");
  auto r = DirtyFiles(dir_.path());
  EXPECT_OK(r.err);
  // The fields are Name, ID, Size, Expiry, Tries and Uploading. "Docs" precedes "back\slash.txt"
  // because the order is by byte value, where upper case comes before lower case.
  std::vector<QueueItem> want = {
      {"nimbo/Docs/a.txt", 0, 10, 0, 0, false},
      {"nimbo/Docs/b.txt", 0, 20, 0, 0, false},
      {"nimbo/back\\slash.txt", 0, 1, 0, 0, false},
  };
  EXPECT_EQ(r.value, want);
}

TEST_F(DirtyFilesTest, LinksAreNotFollowed) {
  testkit::TempDir outside;
  fs::create_directories(fs::path(outside.path()) / "sub");
  std::ofstream(outside.file("sub/x")) << R"({"Size": 1, "Dirty": true})";
  std::ofstream(outside.file("y")) << R"({"Size": 2, "Dirty": true})";
  Meta("nimbo/real.txt", R"({"Size": 3, "Dirty": true})");
  // One link to a folder and one to a file, each leading to a dirty record, so following either
  // would add a second item.
  fs::create_directory_symlink(fs::path(outside.path()) / "sub",
                               fs::path(dir_.path()) / "vfsMeta/nimbo/linked");
  fs::create_symlink(outside.file("y"), fs::path(dir_.path()) / "vfsMeta/nimbo/file-link");
  auto r = DirtyFiles(dir_.path());
  EXPECT_OK(r.err);
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].Name, "nimbo/real.txt");
}

// Folders nested below dir until their path passes PATH_MAX, made and
// removed through descriptors (no path of them can be opened whole).
class DeepChain {
 public:
  // Each descriptor is closed once its child is open, so at most two are held at a time. 24 levels
  // of 201 bytes, slash included, add 4824 bytes, above Linux's PATH_MAX of 4096.
  explicit DeepChain(const std::string& dir) : top_(dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < kDepth && fd >= 0; ++i) {
      mkdirat(fd, kName.c_str(), 0700);
      int next = openat(fd, kName.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
    }
    if (fd >= 0) close(fd);
  }
  ~DeepChain() { Remove(open(top_.c_str(), O_RDONLY | O_DIRECTORY), 0); }

 private:
  // Goes down first and removes on the way back, since a folder must be empty to be unlinked. At
  // the deepest level there is no child, and the failing unlinkat there is harmless.
  static void Remove(int fd, int depth) {
    if (fd < 0) return;
    if (depth < kDepth) Remove(openat(fd, kName.c_str(), O_RDONLY | O_DIRECTORY), depth + 1);
    unlinkat(fd, kName.c_str(), AT_REMOVEDIR);
    close(fd);
  }
  static constexpr int kDepth = 24;
  // 200 bytes stay below the usual limit of 255 for a single name.
  inline static const std::string kName = std::string(200, 'd');
  std::string top_;
};

TEST_F(DirtyFilesTest, AWalkFailureComesBackWithWhatWasFound) {
  Meta("nimbo/a/one.txt", R"({"Size": 1, "Dirty": true})");
  Meta("nimbo/b/two.txt", R"({"Size": 2, "Dirty": true})");
  // Built after Meta has created "b". The chain's name starts with "d" and sorts before "two.txt",
  // so the walk fails before it reaches that record. The chain is destroyed before the fixture's
  // dir_, which leaves a tree that ordinary paths can reach.
  DeepChain deep(dir_.path() + "/vfsMeta/nimbo/b");
  auto r = DirtyFiles(dir_.path());
  EXPECT_FALSE(r.err.ok());
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].Name, "nimbo/a/one.txt");
}

// The fake rclone writes cache metadata on request, as the real one does
// while files wait for their upload.
class DirtyFilesOfAFakeTest : public testing::FakeDaemonTest {};

TEST_F(DirtyFilesOfAFakeTest, ReadsWhatTheDaemonLeftInItsCache) {
  Options o = testing::FakeOptions(fake_);
  o.LogFile = fake_.file("rclone.log");
  auto d = StartFake(o);
  ASSERT_NE(d, nullptr);
  base::Json meta = {{"path", "nimbo/Docs/a.txt"}, {"record", {{"Size", 7}, {"Dirty", true}}}};
  ASSERT_OK(d->Client.Call(base::Context(), "fake/meta", meta));
  base::Json log = {
      {"lines", {"2024/05/01 10:00:00 INFO  : a.txt: vfs cache: queuing for upload"}}};
  ASSERT_OK(d->Client.Call(base::Context(), "fake/log", log));
  // The daemon is stopped first, so the listing shows what remains on disk without it.
  ASSERT_OK(d->Stop(base::Context()));
  auto r = DirtyFiles(o.CacheDir);
  EXPECT_OK(r.err);
  EXPECT_EQ(r.value, (std::vector<QueueItem>{{"nimbo/Docs/a.txt", 0, 7, 0, 0, false}}));
  std::ifstream in(o.LogFile);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "2024/05/01 10:00:00 INFO  : a.txt: vfs cache: queuing for upload");
}

}  // namespace
}  // namespace davevizida::rclone
