/*
 * Runs the file helpers in a real temporary folder and provokes failures with means of the system:
 * a folder in the target's place, a file-size limit, SIGKILL and a lock held elsewhere. After a
 * failure the tests look at the target's content and at the temporaries beside it. base::Error is
 * true when it holds an error, so ASSERT_FALSE around a call means that it worked.
 */
#include "internal/config/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "internal/base/text.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::config {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // Names in the folder that look like our temporary files.
  std::vector<std::string> Temps(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".tmp") != std::string::npos)
        out.push_back(e.path().string());
    return out;
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // tmp_ must stay above dir_, whose initialiser calls tmp_.path().
  testkit::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(FilesTest, CreatesMissingFoldersPrivateAndTheFileWithItsMode) {
  std::string path = (dir_ / "a" / "b" / "state.json").string();
  ASSERT_FALSE(WriteFileAtomic(path, "{}\n", 0600));
  EXPECT_EQ(*ReadFile(path), "{}\n");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode((dir_ / "a").string()), 0700u);
  EXPECT_EQ(Mode((dir_ / "a" / "b").string()), 0700u);

  // The second write asks for 0640 and gets it, so the mode comes from the call and not from the
  // file replaced.
  ASSERT_FALSE(WriteFileAtomic(path, "two", 0640));
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_TRUE(Temps(dir_ / "a" / "b").empty());
}

TEST_F(FilesTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
  fs::path target = dir_ / "target";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced
  base::Error err = WriteFileAtomic(target.string(), "data", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.Text(), "rename ")) << err.Text();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_TRUE(Temps(dir_).empty());
}

TEST_F(FilesTest, FailedWriteLeavesOldContentAndNoTemporaryFile) {
  std::string path = (dir_ / "state.json").string();
  ASSERT_FALSE(WriteFileAtomic(path, "old", 0600));

  // A file-size limit makes the write itself fail part-way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the old value can be set again without privileges. With
  // SIGXFSZ ignored, a write past the limit returns EFBIG instead of ending the process. Of the
  // 100000 bytes 4096 fit; WriteAll's next call for the other 95904 fails.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Error err = WriteFileAtomic(path, std::string(100000, 'x'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrnoError(EFBIG)) ||
              err.Text().find("too large") != std::string::npos)
      << err.Text();
  EXPECT_EQ(*ReadFile(path), "old");
  EXPECT_TRUE(Temps(dir_).empty());
}

TEST_F(FilesTest, KilledWriterLeavesTheOldOrTheNewFileWhole) {
  std::string path = (dir_ / "state.json").string();
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  ASSERT_FALSE(WriteFileAtomic(path, a, 0600));
  std::mt19937 gen(42);
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit, so the child never runs the rest of the test; SIGKILL ends it. It
      // starts with b because the file first holds a.
      for (int i = 0;; ++i) (void)WriteFileAtomic(path, i % 2 ? a : b, 0600);
    }
    ::usleep(std::uniform_int_distribution<int>(0, 4000)(gen));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string got = *ReadFile(path);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes";
    // A temporary file left by the kill was never open to others.
    for (const std::string& t : Temps(dir_)) {
      EXPECT_EQ(Mode(t) & 077, 0u) << t;
      // kProcessStart is inherited through fork and older than these leftovers, so the writer's
      // own cleanup would leave them; the test removes them to check each round alone.
      fs::remove(t);
    }
  }
}

// Makes a file as a writer killed an hour ago would have left it.
void LeaveOld(const fs::path& p) {
  // The stream is a temporary object and closes at the end of this statement, so no later flush
  // undoes the times set below.
  ASSERT_TRUE(std::ofstream(p) << "sealed secret");
  const timespec hourAgo{::time(nullptr) - 3600, 0};
  const timespec times[2] = {hourAgo, hourAgo};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(FilesTest, StaleTemporariesOfTheSameFileGoAtTheNextWrite) {
  // Each of the other names fails one condition of the cleanup: held is locked, fresh was changed
  // after the process started, otherFile has another prefix and notOurs has "-mine" where digits
  // belong.
  const fs::path stale = dir_ / ".credentials.json.tmp123";
  const fs::path held = dir_ / ".credentials.json.tmp456";
  const fs::path fresh = dir_ / ".credentials.json.tmp789";
  const fs::path otherFile = dir_ / ".settings.json.tmp1";
  const fs::path notOurs = dir_ / ".credentials.json.tmp-mine";
  for (const fs::path& p : {stale, held, otherFile, notOurs}) LeaveOld(p);
  ASSERT_TRUE(std::ofstream(fresh) << "a live writer's");
  // Another live writer's temporary, however old, is held.
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The cleanup opens the file anew, and flocks from separate opens conflict even within one
  // process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  ASSERT_FALSE(WriteFileAtomic((dir_ / "credentials.json").string(), "{}\n", 0600));
  EXPECT_FALSE(fs::exists(stale));
  for (const fs::path& p : {held, fresh, otherFile, notOurs}) EXPECT_TRUE(fs::exists(p)) << p;
  ::close(fd);
  EXPECT_EQ(*ReadFile((dir_ / "credentials.json").string()), "{}\n");
}

TEST_F(FilesTest, ReadFileReportsMissingAsNotExist) {
  base::Result<std::string> r = ReadFile((dir_ / "none").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << r.error().Text();
}

TEST_F(FilesTest, MkdirAllRefusesAFileInTheWay) {
  std::ofstream(dir_ / "file") << "x";
  // The first call fails in the recursion, on the parent "file"; the second fails on the path
  // itself.
  EXPECT_TRUE(MkdirAll((dir_ / "file" / "sub").string()));
  EXPECT_TRUE(MkdirAll((dir_ / "file").string()));
  EXPECT_FALSE(MkdirAll((dir_ / "new" / "sub").string()));
  EXPECT_FALSE(MkdirAll((dir_ / "new" / "sub").string())) << "existing folders are fine";
}

}  // namespace
}  // namespace davevizida::config
