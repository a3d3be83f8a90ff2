/*
 * Tests the kit itself: temporary directories, the error matchers and the runner of child
 * processes. Matchers are checked in both directions, with gtest's EXPECT_NONFATAL_FAILURE and
 * EXPECT_FATAL_FAILURE catching the failures that are meant to happen and comparing their text.
 * The child process tests report through files and exit states, because a child's memory is not
 * shared with the parent.
 */
#include <gtest/gtest-spi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/testkit/child_processes.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::testkit {
namespace {

using ::testing::Not;

TEST(TempDir, IsFreshPrivateAndRemovedWithItsContents) {
  // Outlives the inner scope, so that the path can be checked after the directory's destructor has
  // run.
  std::string kept;
  {
    TempDir a, b;
    ASSERT_FALSE(a.path().empty());
    EXPECT_NE(a.path(), b.path());
    struct stat st {};
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits, leaving the permissions: all for the owner, none for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    EXPECT_EQ(a.file("x.json"), a.path() + "/x.json");
    EXPECT_FALSE(std::filesystem::exists(a.file("x.json")));
    std::filesystem::create_directories(a.file("deep/er"));
    std::ofstream(a.file("deep/er/f")) << "data";
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDir, UnderAGivenParent) {
  TempDir parent;
  {
    TempDir child(parent.path());
    EXPECT_EQ(std::filesystem::path(child.path()).parent_path(), parent.path());
  }
  EXPECT_TRUE(std::filesystem::is_empty(parent.path()));
}

// At namespace scope because the statement in EXPECT_FATAL_FAILURE cannot use local variables.
const base::Error kSentinel = base::New("the sentinel");

TEST(Matchers, OKPassesWithoutAnErrorAndPrintsTheErrorOtherwise) {
  EXPECT_OK(base::Error());
  EXPECT_OK(base::Result<int>(3));
  // The value is move-only, so this compiles only while the assertion takes its argument without
  // copying it.
  ASSERT_OK(base::Result<std::unique_ptr<int>>(std::make_unique<int>(1)));
  // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
  EXPECT_OK((base::WithError<int>{4, {}}));

  base::Error wrapped = base::Wrap(kSentinel, "open x");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(wrapped), "wrapped failed: open x: the sentinel");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(base::Result<int>(base::Fail(wrapped))),
                          "open x: the sentinel");
  EXPECT_FATAL_FAILURE(ASSERT_OK(base::Fail(kSentinel).error()), "failed: the sentinel");
}

TEST(Matchers, ErrorIsUnwrapsAndExplainsWithTheText) {
  base::Error wrapped = base::Wrap(kSentinel, "read a");
  EXPECT_THAT(wrapped, ErrorIs(kSentinel));
  EXPECT_THAT(base::Result<int>(base::Fail(wrapped)), ErrorIs(kSentinel));
  EXPECT_THAT(base::Error(), Not(ErrorIs(kSentinel)));
  EXPECT_THAT(base::Result<int>(1), Not(ErrorIs(kSentinel)));
  // Same text, another error: identity decides, never the text.
  EXPECT_THAT(base::New("the sentinel"), Not(ErrorIs(kSentinel)));

  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(base::New("other"), ErrorIs(kSentinel)),
                          "the error is \"other\"");
  EXPECT_EQ(::testing::PrintToString(wrapped), "read a: the sentinel");
  EXPECT_EQ(::testing::PrintToString(base::Error()), "<nil>");
}

TEST(RunInChildren, EveryChildRunsInItsOwnProcess) {
  TempDir dir;
  pid_t parent = ::getpid();
  EXPECT_TRUE(RunInChildren(3, [&](int child) {
    if (::getpid() == parent) return false;
    // One file per child, named by its index, is the trace the parent can look for afterwards.
    std::ofstream(dir.file(std::to_string(child))) << ::getpid();
    return true;
  }));
  for (int child = 0; child < 3; ++child)
    EXPECT_TRUE(std::filesystem::exists(dir.file(std::to_string(child)))) << child;
}

TEST(RunInChildren, NamesEachChildThatFailed) {
  ::testing::AssertionResult got = RunInChildren(4, [](int child) {
    // Three ways to fail: a false result and an exception both show up as exit status 1, while
    // SIGKILL ends the child with signal 9. Child 0 succeeds and must not be named.
    if (child == 1) return false;
    if (child == 2) throw std::runtime_error("boom");
    if (child == 3) ::kill(::getpid(), SIGKILL);
    return true;
  });
  EXPECT_FALSE(got);
  EXPECT_STREQ(got.message(),
               "of 4 children:\n  child 1 exited with 1\n  child 2 exited with 1\n"
               "  child 3 was killed by signal 9");
}

}  // namespace
}  // namespace davevizida::testkit
