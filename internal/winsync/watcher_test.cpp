/*
 * Starts the watcher on a folder of a simulated Windows file system, makes changes there through a
 * simulated program or straight on the Linux directory behind it, and checks what the callbacks
 * received. The callbacks run on the watcher's thread, so they store under a mutex and the tests
 * read copies taken under the same one. Reports arrive some time after a change, so the tests poll
 * for them or write a marker file and wait for its path. The last test runs the whole sync loop
 * instead and reads the failure from its status.
 */
#include "internal/winsync/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "internal/platform/cloud_sim.h"
#include "internal/testkit/matchers.h"
#include "internal/winsync/names.h"
#include "internal/winsync/testing/loop_world.h"

namespace davevizida::winsync {
namespace {

namespace pf = platform;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::Not;

// The mutex guards paths, failures and overflows. The onChange hook is read on the watcher's
// thread without it, so a test sets the hook before start().
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (base::Error e = w.ready()) GTEST_SKIP() << e.Text();
    ASSERT_OK(w.sim->Fs().CreateDirectory("C:\\Nimbo"));
    ASSERT_OK(w.sim->Fs().CreateDirectory("C:\\Nimbo\\a"));
  }
  void TearDown() override {
    // The watcher has to stop here: members are destroyed in reverse order, so the mutex and the
    // lists its callbacks use would be gone before watch is. The pointer is null when a test was
    // skipped or never started one.
    if (watch) watch->stop();
  }
  void start() {
    auto started = startWatcher(
        w.sim->Fs(), "C:\\Nimbo",
        [this](std::string_view rel) {
          // Runs before the lock is taken, so a hook that blocks does not keep the test from
          // reading the results so far.
          if (onChange) onChange();
          std::lock_guard lock(mu);
          paths.emplace_back(rel);
        },
        [this] {
          std::lock_guard lock(mu);
          ++overflows;
        },
        [this](const base::Error& err) {
          std::lock_guard lock(mu);
          failures.push_back(err.Text());
        },
        w.logs.logger());
    ASSERT_OK(started);
    watch = std::move(*started);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return paths;
  }
  int overflowed() {
    std::lock_guard lock(mu);
    return overflows;
  }
  bool sawPath(std::string_view rel) {
    return loopWorld::eventually([&] {
      for (const std::string& p : seen())
        if (p == rel) return true;
      return false;
    });
  }
  std::string linux(std::string_view rel) { return w.linuxPath(windowsPath(kWorldRoot, rel)); }
  // Changes made after all before it have been reported.
  bool drained() {
    // A fresh name on every call (mark1, mark2), so that the report of an earlier mark cannot end
    // the wait too soon.
    std::string name = "mark" + std::to_string(++marks);
    std::ofstream(linux(name)) << "x";
    return sawPath(name);
  }

  providerWorld w;
  std::unique_ptr<watcher> watch;
  std::function<void()> onChange;
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::string> failures;
  int overflows = 0;
  int marks = 0;
};

TEST_F(WatcherTest, ReportsChangedPathsBelowTheRootInRecordOrder) {
  start();
  pf::SimProgram editor(*w.sim, 6100);
  ASSERT_OK(editor.WriteAll("C:\\Nimbo\\a\\b.txt", "text"));
  ASSERT_TRUE(drained());
  std::vector<std::string> before = seen();
  EXPECT_THAT(before, Contains("a/b.txt"));
  ASSERT_OK(editor.Move("C:\\Nimbo\\a\\b.txt", "C:\\Nimbo\\a\\c.txt"));
  ASSERT_TRUE(drained());
  std::vector<std::string> got = seen();
  // The rename reports the old name and the new one, once per record.
  std::vector<std::string> after(got.begin() + static_cast<long>(before.size()), got.end());
  EXPECT_THAT(after, Contains("a/b.txt"));
  EXPECT_THAT(after, Contains("a/c.txt"));
  EXPECT_LT(std::find(after.begin(), after.end(), "a/b.txt"),
            std::find(after.begin(), after.end(), "a/c.txt"));
  EXPECT_EQ(overflowed(), 0);
}

TEST_F(WatcherTest, ANameWindowsCannotShowIsReportedAsItsFolder) {
  start();
  // Linux allows a backslash or a byte that is not UTF-8 in a name. The expected report is the
  // folder "a", with no part of either name.
  std::ofstream(linux("a") + "/back\\slash.txt") << "x";
  std::ofstream(linux("a") + "/bad\xff.txt") << "x";
  ASSERT_TRUE(drained());
  std::vector<std::string> got = seen();
  EXPECT_THAT(got, Contains("a"));
  for (const std::string& p : got) {
    EXPECT_EQ(p.find("slash"), std::string::npos) << p;
    EXPECT_EQ(p.find("bad"), std::string::npos) << p;
  }
}

TEST_F(WatcherTest, MoreChangesThanTheBufferHoldsAreOneOverflow) {
  // The first report holds the watcher's task while the burst is made, so
  // that all of it waits for a single read.
  std::atomic<bool> hold = true, held = false;
  // Once hold is false the hook returns at once, so the reports after the burst pass freely.
  onChange = [&] {
    if (!hold) return;
    held = true;
    while (hold) std::this_thread::yield();
  };
  start();
  std::ofstream(linux("first")) << "x";
  ASSERT_TRUE(loopWorld::eventually([&] { return held.load(); }));
  std::string longName(60, 'n');
  // Each name has at least 61 characters, 122 bytes in UTF-16, so 1500 of them need 183000 bytes
  // or more against a buffer of 65536.
  for (int i = 0; i < 1500; ++i) std::ofstream(linux(longName + std::to_string(i))) << "x";
  hold = false;
  ASSERT_TRUE(loopWorld::eventually([&] { return overflowed() == 1; }));
  EXPECT_THAT(seen(), Each(Not(testing::StartsWith(longName))));
}

TEST_F(WatcherTest, StopWithoutChangesEndsQuietlyAndASecondStopReturnsAtOnce) {
  start();
  watch->stop();
  watch->stop();
  // Destroying the watcher calls stop a third time, which must be just as quiet.
  watch.reset();
  EXPECT_THAT(w.logs.Lines(), IsEmpty());
  EXPECT_THAT(seen(), IsEmpty());
  EXPECT_EQ(overflowed(), 0);
}

TEST_F(WatcherTest, ARootThatGoesAwayFailsOnceAndThenWatchingEnds) {
  start();
  ASSERT_EQ(std::rename(linux("").c_str(), (linux("") + ".moved").c_str()), 0);
  // The watcher logs, then calls onFail, then onOverflow, so an overflow count of one means the
  // log line and the failure are already there.
  ASSERT_TRUE(loopWorld::eventually([&] { return overflowed() == 1; }));
  std::ofstream(linux("") + ".moved/late.txt") << "x";
  watch->stop();  // the loop has ended already
  EXPECT_EQ(overflowed(), 1);
  EXPECT_THAT(seen(), Not(Contains("late.txt")));
  int errors = 0;
  for (const std::string& line : w.logs.Lines())
    if (line.find("watching the Nimbo folder stopped; local changes are picked up by periodic "
                  "rescans only") != std::string::npos)
      ++errors;
  EXPECT_EQ(errors, 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(WatcherTest, ARootThatCannotBeOpenedIsNamed) {
  // Empty callbacks will do, because the open fails before a watcher exists to call them.
  auto started = startWatcher(w.sim->Fs(), "C:\\Missing", {}, {}, {}, w.logs.logger());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Text(), testing::StartsWith("watch C:\\Missing: "));
}

// The sync loop's watcher: a failed watch is also the status's last error.
TEST(LoopWatcherTest, AFailedWatchIsShownInTheStatus) {
  loopWorld l;
  if (base::Error e = l.ready()) GTEST_SKIP() << e.Text();
  auto prov = l.make();
  ASSERT_OK(prov->Start(base::Context()));
  ASSERT_TRUE(l.eventually([&] { return !l.stateFile().empty(); }));
  std::string root = l.local("");
  ASSERT_EQ(std::rename(root.c_str(), (root + ".moved").c_str()), 0);
  ASSERT_TRUE(l.eventually([&] {
    return prov->Status().LastError.starts_with(
        "watching the Nimbo folder stopped; local changes are picked up by periodic rescans "
        "only: ");
  }));
  // A failed watch also reports an overflow, which is what makes the loop plan a full reconcile.
  EXPECT_TRUE(l.w.logs.Has("local change notifications overflowed; a full reconcile will follow"));
  ASSERT_OK(prov->Stop());
}

}  // namespace
}  // namespace davevizida::winsync
