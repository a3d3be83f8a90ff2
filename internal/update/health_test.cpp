/*
 * Exercises the crash bookkeeping that decides whether a freshly installed version is rolled back.
 * The fixture drives one Health object with a clock set by the minute, so a row of starts without
 * a stop looks like a crash loop. Results are checked twice over: by the decision a call returns,
 * and by the JSON state file, read through LoadHealth or as raw text. The usual path is
 * BeginUpdate, then Started for each launch, then a revert, a clean stop or Healthy, with what one
 * call saves feeding the next.
 */
#include "internal/update/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/config/files.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"
#include "internal/update/internal.h"

namespace davevizida::update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

// Given with an offset of 3600 seconds, so a test that expects 08:00:00Z in the file also proves
// the conversion to UTC.
const base::Time kStart = base::Time::Date(2026, 3, 1, 9, 0, 0, 0, 3600);  // 08:00 UTC

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Regular files cannot grow past a few bytes while one lives, so that every
// write of the state file fails (also for root, whom file modes don't stop).
class FailingWrites {
 public:
  FailingWrites() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG instead.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_;
    // The soft limit alone is lowered; the hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    small.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FailingWrites() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    health_ = NewHealth(config_, updates_);
    // The lambda reads now_ at each call, so At takes effect on the existing object without
    // rebuilding it.
    health_->Now = [this] { return now_; };
    ASSERT_OK(config::WriteFileAtomic(setupCopy_, "installer 3.2.3", 0600));
    ASSERT_OK(config::WriteFileAtomic(downloaded_, "installer 3.2.4", 0600));
  }
  void At(int minutes) { now_ = kStart.Add(std::chrono::minutes(minutes)); }
  std::string File() { return config::ReadFile(health_->Path).value_or("<none>"); }
  // Reads the file instead of asking health_, so a change that was decided but not saved does not
  // show here. A failed load marks the test as failed and goes on with an empty state.
  HealthState State() {
    base::Result<HealthState> s = LoadHealth(health_->Path);
    EXPECT_OK(s);
    return s.value_or(HealthState{});
  }
  // An update from 3.2.3 to 3.2.4 with the setup copy of 3.2.3 kept.
  void BeginUpdate() {
    ASSERT_OK(health_->BeginUpdate("3.2.3", "3.2.4", downloaded_, artifact_, setupCopy_));
  }
  // Starts of a version that never stop cleanly, at the given minutes; the
  // decision of the last.
  StartDecision CrashingStarts(std::string_view version, std::vector<int> minutes) {
    // No Stopped comes between the starts, so each one after the first finds the earlier run still
    // marked as running and counts it as a crash. Whether the first counts one too depends on how
    // the run before this call ended.
    StartDecision last;
    for (int m : minutes) {
      At(m);
      base::WithError<StartDecision> d = health_->Started(version);
      EXPECT_OK(d.err);
      last = d.value;
    }
    return last;
  }

  testkit::TempDir dir_;
  const std::string config_ = dir_.file("config");
  const std::string updates_ = dir_.file("cache/updates");
  const std::string setupCopy_ = dir_.file("program/setup/davevizida-3.2.3-setup.exe");
  const std::string downloaded_ = updates_ + "/davevizida-3.2.4-setup.exe";
  const Artifact artifact_{"https://x/davevizida-3.2.4-setup.exe",
                           base::SHA256Hex("installer 3.2.4"), 15, "nsis"};
  base::Time now_ = kStart;
  std::shared_ptr<Health> health_;
};

TEST_F(HealthTest, AFreshStartIsRecordedInTheFilesOwnForm) {
  base::WithError<StartDecision> d = health_->Started("3.2.3");
  ASSERT_OK(d.err);
  EXPECT_FALSE(d.value.Revert);
  EXPECT_EQ(d.value.Reason, "");
  EXPECT_EQ(File(),
            "{\n  \"running\": true,\n  \"started_at\": \"2026-03-01T08:00:00Z\",\n  \"version\": "
            "\"3.2.3\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(health_->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A stop alone in a fresh file still writes the zero start time.
  std::shared_ptr<Health> other = NewHealth(dir_.file("other"), updates_);
  // No start came before, so there is no version to write and that key is left out, unlike
  // started_at.
  other->Stopped();
  EXPECT_THAT(config::ReadFile(other->Path),
              Optional(std::string(
                  "{\n  \"running\": false,\n  \"started_at\": \"0001-01-01T00:00:00Z\"\n}")));
}

TEST_F(HealthTest, WritesEveryKeyInOrderWithItsOmitRules) {
  // The values cover both sides of the omit rules: the unset version, the pending update's missing
  // previous installer and its false reverting mark leave no key, and of the two reverts one has
  // no error and the other no notified mark.
  HealthState s;
  s.Current = Installer{"3.2.2", "/r/3.2.2-a.exe", std::string(64, 'a'), "nsis"};
  s.Pending = PendingVerification{"3.2.4",
                                  "3.2.3",
                                  Installer{"3.2.4", "/u/b.exe", std::string(64, 'b'), "nsis"},
                                  std::nullopt,
                                  base::Time::Unix(1772352000, 500000000),
                                  false};
  s.Running = true;
  s.StartedAt = base::Time::Unix(1772352060, 0);
  s.Crashes = {base::Time::Unix(1772352001, 0)};
  s.Blocked = {"3.2.1"};
  s.Reverts = {Revert{"3.2.1", "3.2.0", base::Time::Unix(1772000000, 0), "why", "", true},
               Revert{"3.2.4", "3.2.3", base::Time::Unix(1772000001, 0), "why", "shell", false}};
  base::Result<base::Json> j = ToJSON(s);
  ASSERT_OK(j);
  EXPECT_EQ(
      base::Marshal(*j),
      R"({"current":{"version":"3.2.2","path":"/r/3.2.2-a.exe","sha256":")" + std::string(64, 'a') +
          R"(","kind":"nsis"},"pending":{"version":"3.2.4","from":"3.2.3","installer":{"version":"3.2.4","path":"/u/b.exe","sha256":")" +
          std::string(64, 'b') +
          R"(","kind":"nsis"},"since":"2026-03-01T08:00:00.5Z"},"running":true,"started_at":"2026-03-01T08:01:00Z","crashes":["2026-03-01T08:00:01Z"],"blocked":["3.2.1"],"reverts":[{"from":"3.2.1","to":"3.2.0","at":"2026-02-25T06:13:20Z","reason":"why","notified":true},{"from":"3.2.4","to":"3.2.3","at":"2026-02-25T06:13:21Z","reason":"why","error":"shell"}]})");
  HealthState back;
  ASSERT_OK(FromJSON(*j, back));
  EXPECT_EQ(back, s);
}

TEST_F(HealthTest, ThreeCrashesWithin15MinutesRevertToTheKeptInstaller) {
  BeginUpdate();
  const HealthState begun = State();
  ASSERT_TRUE(begun.Pending);
  // The kept name is the version, a hyphen and the name of the source file, which is why 3.2.3
  // occurs twice.
  const std::string kept = updates_ + "/rollback/3.2.3-davevizida-3.2.3-setup.exe";
  EXPECT_EQ(begun.Pending->Previous,
            (Installer{"3.2.3", kept, base::SHA256Hex("installer 3.2.3"), "nsis"}));
  EXPECT_THAT(config::ReadFile(kept), Optional(std::string("installer 3.2.3")));

  // The start at 0 finds no open run; those at 1, 2 and 3 count one each, so the third crash and
  // the decision come with the last.
  StartDecision d = CrashingStarts("3.2.4", {0, 1, 2, 3});
  ASSERT_TRUE(d.Revert);
  EXPECT_EQ(d.Revert->Path, kept);
  EXPECT_EQ(d.Reason,
            "Nimbo Zovaz 3.2.4 stopped unexpectedly 3 times within 15m0s of being installed");
  HealthState s = State();
  EXPECT_THAT(s.Blocked, ElementsAre("3.2.4"));
  EXPECT_EQ(s.Crashes.size(), 3u);  // the decision leaves the crashes as they were
  EXPECT_TRUE(s.Pending->Reverting);
  ASSERT_EQ(s.Reverts.size(), 1u);
  EXPECT_EQ(s.Reverts[0], (Revert{"3.2.4", "3.2.3", now_.UTC(), d.Reason, "", false}));
  // The checker no longer offers the reverted version.
  EXPECT_THAT(NewChecker("stable", config_ + "/update-state.json").Blocked, ElementsAre("3.2.4"));

  // The restore did not happen and 3.2.4 keeps starting: no second decision.
  d = CrashingStarts("3.2.4", {4, 5});
  EXPECT_FALSE(d.Revert);
  EXPECT_EQ(d.Reason, "");
  EXPECT_EQ(State().Reverts.size(), 1u);

  // 3.2.3 starts: the rollback is complete.
  d = CrashingStarts("3.2.3", {6});
  EXPECT_FALSE(d.Revert);
  s = State();
  EXPECT_FALSE(s.Pending);
  EXPECT_TRUE(s.Crashes.empty());
  EXPECT_EQ(s.Current, begun.Pending->Previous);
  EXPECT_THAT(s.Blocked, ElementsAre("3.2.4"));
}

TEST_F(HealthTest, OnlyCrashesInsideTheWindowCount) {
  // A crash is dated by the start of the run that crashed, not by the start that notices it. At 15
  // the runs of 0, 5 and 10 count, the first exactly on the edge; at 16 the run of 0 has fallen
  // out, leaving 6 and 12. At 30 the edge is 15, so just the run of 20 is left.
  struct Case {
    const char* what;
    std::vector<int> minutes;
    bool revert;
  } cases[] = {
      {"every 10 minutes", {0, 10, 20, 30}, false},
      {"every 7.5 minutes, the oldest exactly 15 minutes back", {0, 5, 10, 15}, true},
      {"the oldest 16 minutes back", {0, 6, 12, 16}, false},
  };
  for (const Case& c : cases) {
    // Removing the folder takes the state file with it; otherwise the crashes of one case would
    // count in the next.
    fs::remove_all(config_);
    BeginUpdate();
    EXPECT_EQ(CrashingStarts("3.2.4", c.minutes).Revert.has_value(), c.revert) << c.what;
  }
}

TEST_F(HealthTest, ACleanStopDoesNotForgetEarlierCrashes) {
  BeginUpdate();
  CrashingStarts("3.2.4", {0, 1});  // the start at 1 counts the run of 0
  health_->Stopped();
  // 2 follows a clean stop, so only 3 counts a crash (the run of 2).
  EXPECT_FALSE(CrashingStarts("3.2.4", {2, 3}).Revert);
  // The runs of 0, 2 and 3 are now the three crashes within the window; the run of 1 is absent
  // because it stopped cleanly.
  StartDecision d = CrashingStarts("3.2.4", {4});
  ASSERT_TRUE(d.Revert);
  EXPECT_EQ(State().Crashes.size(), 3u);
}

TEST_F(HealthTest, ACrashLoopWithoutAUsableInstallerOnlyExplains) {
  // No installer to go back to.
  ASSERT_OK(health_->BeginUpdate("3.2.3", "3.2.4", downloaded_, artifact_, ""));
  // Without a setup copy or a current installer on record, the pending update has nothing to
  // return to. The threshold is still met, so the reason is given while Revert stays empty.
  StartDecision d = CrashingStarts("3.2.4", {0, 1, 2, 3});
  EXPECT_FALSE(d.Revert);
  EXPECT_EQ(d.Reason,
            "Nimbo Zovaz 3.2.4 stopped unexpectedly 3 times within 15m0s of being installed; the "
            "previous installer is not available, so it cannot be restored automatically");

  // The kept installer was changed after it was kept.
  fs::remove_all(config_);
  BeginUpdate();
  // The state file holds the digest of the original content. The kept file still exists, so it is
  // the comparison of digests that must fail here, not the opening.
  ASSERT_OK(config::WriteFileAtomic(State().Pending->Previous->Path, "tampered", 0600));
  d = CrashingStarts("3.2.4", {0, 1, 2, 3});
  EXPECT_FALSE(d.Revert);
  EXPECT_EQ(d.Reason,
            "Nimbo Zovaz 3.2.4 stopped unexpectedly 3 times within 15m0s of being installed; the "
            "kept installer for 3.2.3 is missing or damaged");
  HealthState s = State();
  EXPECT_THAT(s.Blocked, IsEmpty());
  EXPECT_THAT(s.Reverts, IsEmpty());
  EXPECT_FALSE(s.Pending->Reverting);
}

TEST_F(HealthTest, EditsFromManyThreadsAreNeverLost) {
  BeginUpdate();
  // The starts share one unchanging now_, so no crash can leave the window. An edit that overwrote
  // another's result would show as fewer than 15 crashes, and a decision taken on old state as a
  // second revert.
  constexpr int kStarts = 16;
  std::atomic<int> reverts{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kStarts; ++i) {
      threads.emplace_back([&] {
        base::WithError<StartDecision> d = health_->Started("3.2.4");
        EXPECT_OK(d.err);
        if (d.value.Revert) ++reverts;
      });
    }
  }
  // Every start but the first counted the one before it; one decided.
  EXPECT_EQ(State().Crashes.size(), static_cast<size_t>(kStarts - 1));
  EXPECT_EQ(reverts.load(), 1);
}

TEST_F(HealthTest, ADecisionStandsWhenTheFileCannotBeWritten) {
  BeginUpdate();
  CrashingStarts("3.2.4", {0, 1, 2});
  const std::string before = File();
  At(3);
  base::WithError<StartDecision> d;
  {
    FailingWrites failing;
    d = health_->Started("3.2.4");
  }
  // Error and decision come back together: a caller that saw the error and dropped the value would
  // lose the rollback. The file keeps the two crashes saved before.
  EXPECT_TRUE(d.err);
  ASSERT_TRUE(d.value.Revert);
  EXPECT_EQ(File(), before);
}

TEST_F(HealthTest, HealthyKeepsTheNewInstallerAndPrunesTheRest) {
  BeginUpdate();
  ASSERT_OK(config::WriteFileAtomic(updates_ + "/rollback/stray.exe", "x", 0600));
  const std::string before = File();
  ASSERT_OK(health_->Healthy("3.2.5"));  // not the pending version: nothing changes
  EXPECT_EQ(File(), before);

  CrashingStarts("3.2.4", {0, 1});
  // Confirming the pending version keeps its download in the rollback folder, makes it current and
  // removes the other files there, here stray.exe and the kept 3.2.3. The crash counted at minute
  // 1 is dropped as well.
  ASSERT_OK(health_->Healthy("3.2.4"));
  HealthState s = State();
  EXPECT_FALSE(s.Pending);
  EXPECT_TRUE(s.Crashes.empty());
  const std::string kept = updates_ + "/rollback/3.2.4-davevizida-3.2.4-setup.exe";
  EXPECT_EQ(s.Current, (Installer{"3.2.4", kept, artifact_.SHA256, "nsis"}));
  EXPECT_THAT(Names(updates_ + "/rollback"), ElementsAre("3.2.4-davevizida-3.2.4-setup.exe"));

  // The next update takes "current" as its way back, without a setup copy
  // (kept once more under the version's prefix).
  ASSERT_OK(health_->BeginUpdate("3.2.4", "3.2.5", downloaded_, artifact_, ""));
  EXPECT_EQ(State().Pending->Previous->Path,
            updates_ + "/rollback/3.2.4-3.2.4-davevizida-3.2.4-setup.exe");
  EXPECT_EQ(State().Pending->Previous->SHA256, artifact_.SHA256);
}

TEST_F(HealthTest, ACopyCutShortByAKilledRunGoesAtTheNextKeep) {
  // A run killed while it copied an installer into the rollback folder
  // leaves the copy; a crash-looping update may never reach the prune.
  const std::string stale = updates_ + "/rollback/.keep-a1B2c3";
  ASSERT_OK(config::WriteFileAtomic(stale, "half an installer", 0600));
  // The times are set after the write, which would otherwise renew them. An hour's age makes the
  // file look left by an earlier run and not by one still copying.
  const timespec hourAgo{::time(nullptr) - 3600, 0};
  const timespec times[2] = {hourAgo, hourAgo};
  ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
  BeginUpdate();
  EXPECT_THAT(Names(updates_ + "/rollback"), ElementsAre("3.2.3-davevizida-3.2.3-setup.exe"));
}

TEST_F(HealthTest, APreviousInstallerThatCannotBeKeptChangesNothing) {
  // The rollback folder cannot be made where a file is.
  ASSERT_OK(config::WriteFileAtomic(dir_.file("blocked"), "a file where the folder goes", 0600));
  std::shared_ptr<Health> health = NewHealth(config_, dir_.file("blocked"));
  health->Stopped();
  const std::string before = File();
  base::Error err = health->BeginUpdate("3.2.3", "3.2.4", downloaded_, artifact_, setupCopy_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("keep previous installer: "));
  EXPECT_EQ(File(), before);
}

TEST_F(HealthTest, RevertNoticesAreHandedOutOnceAndCarryAFailedRestore) {
  BeginUpdate();
  CrashingStarts("3.2.4", {0, 1, 2, 3});
  // The text is stored with the revert and later put into the message as it is, full stop
  // included.
  health_->RevertFailed(base::New("The operation was canceled by the user."));
  health_->RevertFailed(base::Error());  // no text: nothing to add

  std::vector<Revert> notices;
  {
    FailingWrites failing;
    // The notices are returned although the mark cannot be saved: one may be shown twice, but it
    // is not lost.
    notices = health_->Unnotified();
  }
  ASSERT_EQ(notices.size(), 1u);  // handed out, but the mark was not saved
  notices = health_->Unnotified();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_FALSE(notices[0].Notified);
  EXPECT_EQ(
      notices[0].Message(),
      "Nimbo Zovaz 3.2.4 kept stopping unexpectedly and could not be restored to 3.2.3 "
      "automatically (The operation was canceled by the user.). Please reinstall 3.2.3 from " +
          std::string(SiteHost()) + ".");
  EXPECT_THAT(health_->Unnotified(), IsEmpty());
  EXPECT_TRUE(State().Reverts[0].Notified);

  Revert restored{"3.2.4", "3.2.3", now_, "why", "", false};
  EXPECT_EQ(
      restored.Message(),
      "Nimbo Zovaz 3.2.4 kept stopping unexpectedly, so version 3.2.3 was restored. You'll be "
      "offered a fixed version when it is ready.");
}

TEST_F(HealthTest, ADamagedFileIsSetAsideBeforeItIsReplaced) {
  const std::string damaged = R"({"blocked":["3.2.4"],"reverts":[{"from":"3.2.4")";
  ASSERT_OK(config::WriteFileAtomic(health_->Path, damaged, 0600));
  base::Result<HealthState> loaded = LoadHealth(health_->Path);
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().Text(), ::testing::StartsWith("parse " + health_->Path + ": "));

  // Started goes on from an empty state and reports no error; the old bytes survive under the name
  // with .corrupt.
  EXPECT_OK(health_->Started("3.2.3").err);
  EXPECT_THAT(config::ReadFile(health_->Path + ".corrupt"), Optional(damaged));
  EXPECT_EQ(State().Version, "3.2.3");

  // A wrong type is damage too.
  ASSERT_OK(config::WriteFileAtomic(health_->Path, R"({"running":"yes"})", 0600));
  health_->Stopped();
  EXPECT_THAT(config::ReadFile(health_->Path + ".corrupt"),
              Optional(std::string(R"({"running":"yes"})")));
}

}  // namespace
}  // namespace davevizida::update
