/*
 * Runs AutoInstaller against a scripted app on a fake clock, so hours of waiting cost no real
 * time. The app's answers depend on the time since its FakeEnv was made, and the installer's
 * sleeps move that same clock, so an answer can change while Run waits. Notices and install
 * attempts are recorded with their time and compared as one ordered list, which makes a missing,
 * extra or late step fail. The last tests check the notice text, the durations and the tick
 * arithmetic without Run.
 */
#include "internal/update/auto_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"

namespace davevizida::update {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// An app whose answers come from functions of the fake clock's time since
// the start, and which records what the installer did, with the time.
class FakeEnv : public AutoEnv {
 public:
  // The start is read once here, so a FakeEnv built later on the same clock counts from 0 s again.
  // The clock is held by reference and has to outlive this object.
  explicit FakeEnv(testkit::FakeClock& clock) : clock_(clock), start_(clock.Now()) {}

  // An error set in busyErr wins over the busy function; with neither set the app reports nothing
  // to wait for.
  base::Result<update::Busy> Busy(const base::Context&) override {
    if (busyErr) return base::Fail(busyErr);
    return busy ? busy(elapsed()) : update::Busy{};
  }
  bool Enabled() override { return enabled ? enabled(elapsed()) : true; }
  // Unset means nullopt, "not known", which is a different answer from an idle time of zero: the
  // installer goes ahead on the first and waits on the second.
  std::optional<base::Duration> Idle() override { return idle ? idle(elapsed()) : std::nullopt; }
  // The attempt is recorded before the error is returned, so a failed install shows in events just
  // like a successful one.
  base::Error Install(const base::Context&) override {
    events.push_back("install at " + base::FormatDuration(elapsed()));
    return installErr;
  }
  void Notify(const std::string& text) override {
    events.push_back("notice at " + base::FormatDuration(elapsed()));
    notices.push_back(text);
  }
  std::optional<AutoTarget> Target() override {
    if (target) return target(elapsed());
    return AutoTarget{"3.2.4", false};
  }

  base::Duration elapsed() { return clock_.Now().Sub(start_); }

  std::function<update::Busy(base::Duration)> busy;
  base::Error busyErr;
  std::function<bool(base::Duration)> enabled;
  std::function<std::optional<base::Duration>(base::Duration)> idle;
  std::function<std::optional<AutoTarget>(base::Duration)> target;
  base::Error installErr;
  std::vector<std::string> events;
  std::vector<std::string> notices;

 private:
  testkit::FakeClock& clock_;
  base::Time start_;
};

class AutoInstallTest : public ::testing::Test {
 protected:
  // Now and After must use the same clock: a sleep then moves both the installer's idea of the
  // time and the elapsed time that the FakeEnv functions get.
  AutoInstallTest() {
    installer = DefaultAutoPolicy();
    installer.System = "windows";
    installer.Env = env;
    installer.Now = [this] { return clock.Now(); };
    installer.After = [this](const base::Context& ctx, base::Duration d) {
      return clock.Sleep(ctx, d);
    };
  }
  // Declared before env because env's initializer passes this clock to FakeEnv; members are
  // initialized in the order of declaration.
  testkit::FakeClock clock{testkit::FakeClock::Mode::kRecord};
  std::shared_ptr<FakeEnv> env = std::make_shared<FakeEnv>(clock);
  AutoInstaller installer;
  base::Context ctx;
};

TEST_F(AutoInstallTest, DefaultsAndOutcomeNames) {
  AutoInstaller d = DefaultAutoPolicy();
  EXPECT_EQ(d.NoticeDelay, 60s);
  EXPECT_EQ(d.PollInterval, 120s);
  EXPECT_EQ(d.MinIdle, 300s);
  EXPECT_EQ(d.MaxIdleWait, 14400s);
  // The policy sets the durations only. System and Env stay empty until the caller fills them, as
  // the fixture does.
  EXPECT_EQ(d.System, "");
  EXPECT_EQ(d.Env, nullptr);
  EXPECT_EQ(String(AutoOutcome::kInstalled), "installed");
  EXPECT_EQ(String(AutoOutcome::kManual), "manual");
  EXPECT_EQ(String(AutoOutcome::kFailed), "failed");
  EXPECT_EQ(String(AutoOutcome::kCancelled), "cancelled");
}

TEST_F(AutoInstallTest, UnknownIdleAndNothingBusyNoticeAtOnceAndInstallAMinuteLater) {
  AutoResult r = installer.Run(ctx);
  EXPECT_EQ(r.Outcome, AutoOutcome::kInstalled);
  EXPECT_OK(r.Err);
  EXPECT_THAT(env->events, ElementsAre("notice at 0s", "install at 1m0s"));
  // The closing sentence about permission comes from System being "windows"; NoticeTexts shows it
  // absent for other names.
  EXPECT_THAT(env->notices,
              ElementsAre("Nimbo Zovaz will update to 3.2.4 in 1 minute. Your files stay safe "
                          "and it starts again by itself. Windows will ask for permission once."));
}

// 299 s is one second short of MinIdle, so Run sleeps one poll of 120 s, sees 1 h idle, gives
// notice at 2 min and installs at 3 min. Exactly 300 s is already enough.
TEST_F(AutoInstallTest, IdleBelowTheMinimumWaitsOnePoll) {
  struct Case {
    base::Duration idle;
    std::vector<std::string> events;
  } cases[] = {
      {299s, {"notice at 2m0s", "install at 3m0s"}},
      {300s, {"notice at 0s", "install at 1m0s"}},
  };
  for (const Case& c : cases) {
    // The clock has moved on since the previous case; a new FakeEnv brings elapsed() back to 0 s,
    // which the expected times rely on.
    auto e = std::make_shared<FakeEnv>(clock);
    installer.Env = e;
    // The user comes back to the keyboard only in the first poll.
    e->idle = [&](base::Duration at) { return at == 0s ? c.idle : 1h; };
    EXPECT_EQ(installer.Run(ctx).Outcome, AutoOutcome::kInstalled);
    EXPECT_EQ(e->events, c.events) << base::FormatDuration(c.idle);
  }
}

TEST_F(AutoInstallTest, AnAlwaysActiveUserIsUpdatedOnceTheIdleRuleLapses) {
  // One second never reaches the 300 s minimum, so only the lapse of the idle rule can end the
  // wait. After 120 polls of 120 s the clock stands at 14400 s, which equals MaxIdleWait and
  // already counts as lapsed.
  env->idle = [](base::Duration) { return 1s; };
  EXPECT_EQ(installer.Run(ctx).Outcome, AutoOutcome::kInstalled);
  EXPECT_THAT(env->events, ElementsAre("notice at 4h0m0s", "install at 4h1m0s"));
}

TEST_F(AutoInstallTest, UploadsStartingDuringTheNoticeGiveANewNoticeLater) {
  // Busy from 30 s to 2 min.
  env->busy = [](base::Duration at) {
    // At 0 s nothing is busy and the notice goes out. At 60 s the second look finds one file
    // waiting, so nothing is installed and Run sleeps a poll of 120 s. At 180 s it starts over
    // with a new notice and a full minute of delay.
    return at > 30s && at < 2min ? update::Busy{1, 10, 0} : update::Busy{};
  };
  EXPECT_EQ(installer.Run(ctx).Outcome, AutoOutcome::kInstalled);
  EXPECT_THAT(env->events, ElementsAre("notice at 0s", "notice at 3m0s", "install at 4m0s"));
}

TEST_F(AutoInstallTest, ReadinessFollowsFilesAndTransfersNotBytes) {
  struct Case {
    update::Busy busy;
    bool any;
  } cases[] = {
      {{0, 4096, 0}, false},
      {{1, 0, 0}, true},
      {{0, 0, 2}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.busy.Any(), c.any) << c.busy.PendingFiles;

  // Bytes without a waiting file must not hold up the whole run either, not just Any().
  env->busy = [](base::Duration) { return update::Busy{0, 4096, 0}; };
  EXPECT_EQ(installer.Run(ctx).Outcome, AutoOutcome::kInstalled);
  EXPECT_THAT(env->events, ElementsAre("notice at 0s", "install at 1m0s"));
}

TEST_F(AutoInstallTest, AFailingBusyCheckOnlyDelays) {
  env->busyErr = base::New("control socket closed");
  logging::Capture logs;
  installer.Log = logs.logger();
  auto [cancel, stop] = base::WithCancel(ctx);
  // Ending the context here is what lets the test finish, since a failing busy check only makes
  // Run wait again. The rounds at 0, 2 and 4 min each sleep 120 s; the one at 6 min cancels, which
  // leaves three sleeps on record.
  env->enabled = [&](base::Duration at) {
    if (at >= 6min) stop();
    return true;
  };
  AutoResult r = installer.Run(cancel);
  EXPECT_EQ(r.Outcome, AutoOutcome::kCancelled);
  EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled));
  EXPECT_TRUE(env->events.empty());
  EXPECT_TRUE(logs.Has("automatic update waits: could not check uploads"));
  EXPECT_THAT(clock.Sleeps(), ElementsAre(120s, 120s, 120s));
}

// Manual is an outcome without an error. The first two cases stop before a notice. The other two
// change at exactly 1 min, when the notice ends, so they pass only if the switch and the target
// are asked again just before installing.
TEST_F(AutoInstallTest, ManualWhenSwitchedOffOrTheUpdateIsGone) {
  struct Case {
    std::string name;
    std::function<void(FakeEnv&)> arrange;
    std::vector<std::string> events;
  } cases[] = {
      {"switched off", [](FakeEnv& e) { e.enabled = [](base::Duration) { return false; }; }, {}},
      {"no update", [](FakeEnv& e) { e.target = [](base::Duration) { return std::nullopt; }; }, {}},
      {"switched off during the notice",
       [](FakeEnv& e) { e.enabled = [](base::Duration at) { return at < 1min; }; },
       {"notice at 0s"}},
      {"withdrawn during the notice",
       [](FakeEnv& e) {
         // The return type is spelled out because the two returns have different types, from which
         // a lambda cannot deduce one.
         e.target = [](base::Duration at) -> std::optional<AutoTarget> {
           if (at < 1min) return AutoTarget{"3.2.4", false};
           return std::nullopt;
         };
       },
       {"notice at 0s"}},
  };
  for (const Case& c : cases) {
    auto e = std::make_shared<FakeEnv>(clock);
    c.arrange(*e);
    installer.Env = e;
    AutoResult r = installer.Run(ctx);
    EXPECT_EQ(r.Outcome, AutoOutcome::kManual) << c.name;
    EXPECT_OK(r.Err);
    EXPECT_EQ(e->events, c.events) << c.name;
  }
}

TEST_F(AutoInstallTest, InstallErrorsAreFailedUnlessACancellation) {
  // The cancellation is wrapped, so it has to be found inside the error chain rather than by
  // comparing the error itself. The outer text is kept for the caller.
  env->installErr = base::Wrap(base::ErrCanceled, "run installer");
  AutoResult r = installer.Run(ctx);
  EXPECT_EQ(r.Outcome, AutoOutcome::kCancelled);
  EXPECT_EQ(r.Err.Text(), "run installer: context canceled");

  env->installErr = base::New("the installer exited with code 2");
  r = installer.Run(ctx);
  EXPECT_EQ(r.Outcome, AutoOutcome::kFailed);
  EXPECT_EQ(r.Err.Text(), "the installer exited with code 2");
}

TEST_F(AutoInstallTest, AnEndedContextIsCancelledAtOnceAndDuringAWait) {
  // The context has ended before Run starts, so not even a notice may appear.
  auto [ended, stop] = base::WithCancel(ctx);
  stop();
  AutoResult r = installer.Run(ended);
  EXPECT_EQ(r.Outcome, AutoOutcome::kCancelled);
  EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled));
  EXPECT_TRUE(env->events.empty());

  // Ended while the notice runs: no install.
  auto [during, stop2] = base::WithCancel(ctx);
  installer.After = [&](const base::Context& c, base::Duration) {
    stop2();
    return c.Err();
  };
  r = installer.Run(during);
  EXPECT_EQ(r.Outcome, AutoOutcome::kCancelled);
  EXPECT_TRUE(base::Is(r.Err, base::ErrCanceled));
  EXPECT_THAT(env->events, ElementsAre("notice at 0s"));
}

TEST_F(AutoInstallTest, NoticeTexts) {
  EXPECT_EQ(AutoNotice("3.1.0", true, 30s, ""),
            "Nimbo has withdrawn this version. Nimbo Zovaz will go back to 3.1.0 in 30 seconds. "
            "Your files stay safe and it starts again by itself.");
  EXPECT_EQ(AutoNotice("3.2.4", false, 0s, "linux"),
            "Nimbo Zovaz will update to 3.2.4 in a moment. Your files stay safe and it starts "
            "again by itself.");
}

// The unit is chosen before rounding: 59.6 s is under a minute and becomes "60 seconds", and 3599
// s becomes "60 minutes". Zero or less is "a moment", while 400 ms is positive and rounds down to
// "0 seconds". Halves go up, so 90 s gives 2 minutes and 89 s gives 1.
TEST_F(AutoInstallTest, HumanDurations) {
  struct Case {
    base::Duration d;
    std::string want;
  } cases[] = {
      {-1s, "a moment"},       {0s, "a moment"},  {400ms, "0 seconds"},    {500ms, "1 second"},
      {59600ms, "60 seconds"}, {60s, "1 minute"}, {90s, "2 minutes"},      {89s, "1 minute"},
      {3599s, "60 minutes"},   {1h, "1 hour"},    {2h + 29min, "2 hours"}, {2h + 30min, "3 hours"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanDuration(c.d), c.want) << base::FormatDuration(c.d);
}

TEST_F(AutoInstallTest, IdleTimeAcrossTheTickCountersWrap) {
  EXPECT_EQ(tickDifference(5000, 2000), 3000u);
  // 0xFFFFFC18 lies 1000 below 2^32, and unsigned subtraction wraps, so the result is 1000 + 1500
  // = 2500.
  EXPECT_EQ(tickDifference(1500, 0xFFFFFC18u), 2500u) << "1 s before the wrap, 1.5 s after";
  EXPECT_FALSE(UserIdle()) << "not known on this desktop";
}

}  // namespace
}  // namespace davevizida::update
