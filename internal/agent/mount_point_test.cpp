/*
 * Checks how a mount point is chosen, validated and translated to a folder and back, how mount
 * tables and failure texts are read, and when the reachability probe runs. The mount point cases
 * share a fixture that points the platform layer at a temporary directory and marks drives present
 * by hand. The reachability cases pair a clock moved by hand with a probe that blocks until it is
 * answered, so the test decides both when a probe falls due and when it ends. There a probe must
 * be started, answered and joined before the state is read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/drive_internal.h"
#include "internal/agent/mount_point.h"
#include "internal/base/text.h"
#include "internal/platform/drives.h"
#include "internal/platform/root.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::agent {
namespace {

using namespace std::chrono_literals;

class MountPointTest : public ::testing::Test {
 protected:
  // A failed assertion leaves this helper only: the remaining letters go unmarked, but the calling
  // test runs on.
  void Present(std::string_view letters) {
    for (char c : letters) ASSERT_OK(platform::SetDrivePresent(c, true));
  }
  // Declared before the scope that takes its path, since members are built in this order;
  // destruction runs the other way, so the directory outlives the scope.
  testkit::TempDir root;
  platform::ScopedRoot scoped{root.path(), "ana"};
};

TEST_F(MountPointTest, FreeLettersRunFromZDownToDAndSkipPresentOnes) {
  Present("DZ");
  auto free = FreeZovazLetters();
  ASSERT_FALSE(free.empty());
  EXPECT_EQ(free.front(), "Y:");
  // A:, B: and C: were not marked present, yet they are not offered either: the list stops at D:.
  for (const char* never : {"D:", "C:", "B:", "A:", "Z:"})
    EXPECT_THAT(free, ::testing::Not(::testing::Contains(never)));
  // D to Z is 23 letters; with D and Z present, 21 remain.
  EXPECT_EQ(free.size(), 21u);  // E: .. Y:
  EXPECT_EQ(DefaultMountPoint(), "Y:");
  // An empty choice is answered with the default mount point.
  EXPECT_EQ(*prepareMountPoint(""), "Y:");
}

TEST_F(MountPointTest, EveryLetterTakenLetsRcloneChoose) {
  // A, B and C stay unmarked, so an empty list below also shows that they do not count as free.
  for (char c = 'D'; c <= 'Z'; ++c) ASSERT_OK(platform::SetDrivePresent(c, true));
  EXPECT_TRUE(FreeZovazLetters().empty());
  EXPECT_EQ(DefaultMountPoint(), "*");
  EXPECT_EQ(*prepareMountPoint(""), "*");
}

TEST_F(MountPointTest, PrepareFollowsTheRules) {
  Present("E");
  // A real folder gives the table three positions to try: the folder itself (refused as existing),
  // a new name in it (accepted), and a name below that new one (refused, as its parent is
  // missing).
  std::string existing = root.file("here");
  ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
  std::string fresh = existing + "/nimbo";
  struct Case {
    std::string in;
    std::string want;  // answered mount point, or empty for a failure
    std::string err;
  };
  // Only E: is present, so F: is free and G: has no folder to be a parent. A letter is answered in
  // upper case, while an accepted path comes back as typed, with its ".." kept. For the climb
  // check, "f:/a/../../x" goes one level down, back to the root, then above it, and is refused for
  // that although F: is not present.
  std::vector<Case> cases = {
      {"*", "*", ""},
      {"f:", "F:", ""},
      {"F:", "F:", ""},
      {"e:", "", "zovaz E: is already in use; choose another drive letter"},
      {"E:", "", "zovaz E: is already in use; choose another drive letter"},
      // A letter and a backslash is a folder: the root of an existing drive.
      {"E:\\", "", "E:\\ already exists; choose a folder that does not exist yet"},
      {"E:\\Nimbo", "E:\\Nimbo", ""},
      {"G:\\Nimbo", "", "parent folder of G:\\Nimbo does not exist"},
      {existing, "", existing + " already exists; choose a folder that does not exist yet"},
      {fresh, fresh, ""},
      {fresh + "/deeper", "", "parent folder of " + fresh + "/deeper does not exist"},
      {"nimbo", "", "nimbo is not a full folder path; choose a folder that does not exist yet"},
      // ".." stays within the drive; a path that climbs above its root is
      // refused before anything is looked at.
      {"E:\\a\\..\\Nimbo", "E:\\a\\..\\Nimbo", ""},
      {"E:\\..\\..\\..\\x", "",
       "E:\\..\\..\\..\\x reaches above the root of drive E:; choose a folder that does not "
       "exist yet"},
      {"f:/a/../../x", "",
       "f:/a/../../x reaches above the root of drive F:; choose a folder that does not exist yet"},
  };
  // The err column picks the branch: empty means the call must succeed and answer want, otherwise
  // its error text must match exactly.
  for (const Case& c : cases) {
    auto got = prepareMountPoint(c.in);
    if (c.err.empty()) {
      ASSERT_OK(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    }
  }
  struct stat st {};
  EXPECT_NE(::stat(fresh.c_str(), &st), 0) << "preparing creates nothing";
}

TEST_F(MountPointTest, LettersStandForFoldersOfThePlatformLayer) {
  // The letter's case makes no difference to the folder: 'e' leads to "drives/E".
  std::string e = platform::DriveFolder('e');
  EXPECT_EQ(e, platform::UserDir("ana") + "/drives/E");
  EXPECT_EQ(ZovazFolder("E:"), e);
  EXPECT_EQ(ZovazFolder("e:\\"), e);
  EXPECT_EQ(ZovazFolder("E:\\a\\b c"), e + "/a/b c");
  EXPECT_EQ(ZovazFolder("/mnt/nimbo"), "/mnt/nimbo");
  EXPECT_EQ(ZovazFolder("*"), "*");
  // With no separator after the colon this is neither a bare letter nor a path on one, so it stays
  // as it is.
  EXPECT_EQ(ZovazFolder("E:x"), "E:x");
  // "." is dropped, "b" is cancelled by the ".." after it, and the closing backslash adds nothing,
  // which leaves "a" and "c".
  EXPECT_EQ(ZovazFolder("E:\\a\\.\\b\\..\\c\\"), e + "/a/c");
  // Translation stops at the letter's root where prepareMountPoint refuses the same kind of path,
  // so this function alone does not tell whether a path was acceptable.
  EXPECT_EQ(ZovazFolder("E:\\..\\..\\x"), e + "/x") << "never outside the letter's folder";
  EXPECT_EQ(platform::DriveOfFolder(e), "E:");
  // DriveOfFolder knows the letter's folder itself only; for a path below it the caller needs
  // ZovazLocation.
  EXPECT_EQ(platform::DriveOfFolder(e + "/a"), "");
  // And back, as settings and texts write it.
  EXPECT_EQ(ZovazLocation(e), "E:");
  EXPECT_EQ(ZovazLocation(e + "/a/b c"), "E:\\a\\b c");
  // A shared prefix is not enough: the match must end at a separator, or a sibling folder such as
  // "Ex" would be written as part of E:.
  EXPECT_EQ(ZovazLocation(e + "x"), e + "x");
  EXPECT_EQ(ZovazLocation("/mnt/nimbo"), "/mnt/nimbo");
  EXPECT_EQ(ZovazLocation("*"), "*");
  EXPECT_EQ(ZovazLocation(""), "");
}

TEST_F(MountPointTest, AFolderMountOfALetterMakesItPresent) {
  std::string f = platform::DriveFolder('F');
  // The first line has an optional field ("master:1") before the lone dash and the second has
  // none, so the file system type can only be found by looking after the dash. The third line is
  // malformed and must be dropped without losing the other two.
  std::string info =
      "36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 - ext3 /dev/root rw\n"
      "37 35 0:50 / " +
      f +
      " rw - fuse.rclone nimbo: rw,user_id=0\n"
      "broken line\n";
  auto entries = platform::ParseMountInfo(info);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].MountPoint, "/mnt/a b");
  EXPECT_EQ(entries[0].FSType, "ext3");
  EXPECT_EQ(entries[1].MountPoint, f);
  EXPECT_EQ(entries[1].FSType, "fuse.rclone");
  // Three octal digits after a backslash make one byte: 011 is a tab, 012 a newline, 134 a
  // backslash. "\04" has only two digits and is kept as written.
  EXPECT_EQ(platform::UnescapeMountField("a\\011b\\012c\\134d\\04"), "a\tb\nc\\d\\04");
}

TEST(ShortReason, ShortensByKind) {
  struct Case {
    std::string in, want;
  };
  std::string long200(200, 'x');
  // An e-acute straddling byte 117 is cut before it, not through it.
  std::string accented = std::string(116, 'a') + "\xC3\xA9" + std::string(100, 'b');
  // A text of no known kind is kept when short. The 200 byte one is cut to 117 bytes plus three
  // dots, 120 in all; the accented one keeps 116, as its two-byte letter takes offsets 116 and
  // 117.
  std::vector<Case> cases = {
      {"", ""},
      {"Get \"https://x\": dial tcp: lookup x: no such host", "no network connection"},
      {"connect: Network is unreachable", "no network connection"},
      {"context deadline exceeded", "Nimbo is not answering"},
      {"i/o timeout", "Nimbo is not answering"},
      {"HTTP 503 Service Unavailable", "Nimbo storage is unavailable"},
      {"status 401", "Nimbo did not accept the sign-in"},
      {"Something Odd", "Something Odd"},
      {long200, std::string(117, 'x') + "..."},
      {accented, std::string(116, 'a') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(shortReason(c.in), c.want) << c.in;
}

// A probe the test answers by hand.
class HeldProbe {
 public:
  // The function counts its start, wakes WaitStarted, then blocks until there are as many answers
  // as starts: after one start it waits with 0 answers and returns once there is 1. It captures
  // this, so the HeldProbe must outlive any probe still running.
  reachability::ProbeFunc Func() {
    return [this](const base::Context&) {
      std::unique_lock lock(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return answered_ >= started_; });
      return answer_;
    };
  }
  // The count only grows, so a probe that started before this call is not missed.
  void WaitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  // The answer and its count change under one lock, so a woken probe never sees the new count with
  // the old answer.
  void Answer(base::Error err) {
    std::unique_lock lock(mu_);
    answer_ = err;
    ++answered_;
    cv_.notify_all();
  }
  int Started() {
    std::unique_lock lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0, answered_ = 0;
  base::Error answer_;
};

// Waits until the probe that was answered has been recorded.
void WaitRecorded(reachability& r, const std::function<bool(const reachability::State&)>& done) {
  // The join comes after the answer: a probe still held would never finish, and the join would
  // wait for it forever.
  r.join();
  EXPECT_TRUE(done(r.state()));
}

// The interval runs from the start of the last probe, not from its answer: 30 s while reachable,
// 10 s while not. On the test's clock, probes start at 0, 30, 40 and 50 s, and the calls at 3, 6
// and 39 s start none.
TEST(Reachability, ProbesOnItsRhythmAndRemembersSince) {
  testkit::FakeClock clock;
  HeldProbe probe;
  {
    reachability r(&clock);
    r.maybeProbe(probe.Func());
    probe.WaitStarted(1);
    clock.Advance(3s);
    r.maybeProbe(probe.Func());  // one is running
    probe.Answer({});
    WaitRecorded(r, [](const auto& s) { return !s.Offline; });
    clock.Advance(3s);
    r.maybeProbe(probe.Func());  // 6 s after the last start: not due
    EXPECT_EQ(probe.Started(), 1);

    clock.Advance(24s);  // 30 s after the first start
    // The clock stands still from here until the answer is recorded, so Since can be compared for
    // equality.
    base::Time failedAt = clock.Now();
    r.maybeProbe(probe.Func());
    probe.WaitStarted(2);
    probe.Answer(base::New("dial tcp: lookup nimbo: no such host"));
    WaitRecorded(r, [](const auto& s) { return s.Offline; });
    auto s = r.state();
    EXPECT_TRUE(s.Offline);
    EXPECT_EQ(s.Since, failedAt);
    EXPECT_EQ(s.Reason, "no network connection");

    clock.Advance(9s);
    r.maybeProbe(probe.Func());  // unreachable: due 10 s after the failed start
    EXPECT_EQ(probe.Started(), 2);
    clock.Advance(1s);
    r.maybeProbe(probe.Func());
    probe.WaitStarted(3);
    // A second failure of another kind replaces the reason, while Since stays at the first
    // failure.
    probe.Answer(base::New("context deadline exceeded"));
    WaitRecorded(r, [](const auto& s) { return s.Reason == "Nimbo is not answering"; });
    EXPECT_EQ(r.state().Since, failedAt) << "a failure while offline keeps since";

    clock.Advance(10s);
    r.maybeProbe(probe.Func());
    probe.WaitStarted(4);
    probe.Answer({});
    WaitRecorded(r, [](const auto& s) { return !s.Offline; });
    EXPECT_EQ(r.state().Reason, "");
  }
}

TEST(Reachability, ResetVoidsARunningProbe) {
  testkit::FakeClock clock;
  HeldProbe probe;
  // Declared after the probe and so destroyed before it, since the running probes use the
  // HeldProbe's address.
  reachability r(&clock);
  r.maybeProbe(probe.Func());
  probe.WaitStarted(1);
  r.reset();
  // The next call after a reset probes at once, beside the voided one.
  r.maybeProbe(probe.Func());
  probe.WaitStarted(2);
  probe.Answer(base::New("connection refused"));
  probe.Answer({});
  r.join();
  // Had the voided failure been recorded, the state would be offline.
  EXPECT_FALSE(r.state().Offline);
}

}  // namespace
}  // namespace davevizida::agent
