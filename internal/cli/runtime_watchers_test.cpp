// The runtime's watchers with a real agent over the fake drive backend,
// signed in against the fake account service, on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "internal/agent/testing/fixture.h"
#include "internal/cli/cli.h"
#include "internal/cli/runtime.h"
#include "internal/config/files.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/gate.h"
#include "internal/testkit/scoped_env.h"

namespace davevizida::cli {
namespace {

using namespace std::chrono_literals;
using agent::testing::kEmail;
using agent::testing::kPassword;
using ::testing::HasSubstr;
namespace fake = testkit::account;

constexpr char kOther[] = "bo@example.com";

// Puts a Runtime together around a fake clock that the watchers sleep on. A test moves time with
// Advance and learns that a task has finished its round when the clock counts another sleep. The
// service's handlers and the notify callbacks run on other threads, so what they record is guarded
// by mu.
class WatcherWiring : public agent::testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    home.emplace("NIMBOGO_HOME", tmp_.file("home"));
    for (const char* email : {kEmail, kOther}) {
      fake::Account a;
      a.email = email;
      a.password = kPassword;
      service.AddAccount(a);
    }
    SetUsage(kEmail, 100, 1000);
    WriteLogin(kEmail, kPassword, [&](config::Settings& s) {
      s.APIURL = service.BaseURL();
      // The badge watcher's Enabled hook returns this setting.
      s.BadgeNotifications = true;
    });
    // The usage answers, each with the fake clock's time of the request.
    service.RouteSignedIn("GET", "/account/usage", [this](const fake::Call&, fake::Account& a) {
      {
        std::lock_guard lock(mu);
        usageReads.push_back({a.email, watchClock.Steady()});
      }
      return fake::Reply::JSON(200, {{"quota_bytes", a.quotaBytes}, {"used_bytes", a.usedBytes}});
    });
  }
  // Destroying the Runtime joins its tasks while the fixture's members are still alive. Left to
  // the destructors, the service, declared last, would go before the tasks that call it.
  void TearDown() override { rt.reset(); }

  // A new process over the same folders.
  Runtime& NewRuntime() {
    // The old agent goes before the new one is made, so two of them do not work over the same
    // folders at once.
    rt.reset();
    // Filled by hand instead of by newRuntime: there is no log file for Close to close, and
    // RegisterMenu is empty until a test sets it.
    rt = std::make_unique<Runtime>();
    rt->Dirs = dirs;
    rt->Log = log.logger();
    rt->Agent = MakeAgent(log.logger());
    rt->Clock = &watchClock;
    return *rt;
  }

  // Changes only what the service will answer. The agent learns of it at the watcher's next usage
  // read, unlike a call of the agent's own SetUsage.
  void SetUsage(const std::string& email, int64_t used, int64_t quota) {
    service.UpdateAccount(email, [&](fake::Account& a) {
      a.usedBytes = used;
      a.quotaBytes = quota;
    });
  }

  std::function<void(storagelevel::Level, const std::string&, const std::string&)> StorageNotify() {
    return [this](storagelevel::Level level, const std::string& title, const std::string&) {
      {
        std::lock_guard lock(mu);
        storageNotices.push_back({level, title});
      }
      cv.notify_all();
    };
  }
  std::function<void(const std::string&, const std::string&)> BadgeNotify() {
    return [this](const std::string& title, const std::string& body) {
      {
        std::lock_guard lock(mu);
        badgeNotices.push_back(title + ": " + body);
        // The loop is inside its check now: it sleeps next when the check
        // is over.
        sleepsAtNotice.push_back(watchClock.Sleeps().size());
      }
      cv.notify_all();
    };
  }
  // Waits (at most 10 s) until n badge notices were given and the check of
  // the last one is over.
  bool WaitBadgeNotices(size_t n) {
    size_t sleeps = 0;
    {
      std::unique_lock lock(mu);
      // The predicate is tested before the first sleep too, so a notice given earlier is not
      // missed.
      if (!cv.wait_for(lock, 10s, [&] { return badgeNotices.size() >= n; })) return false;
      sleeps = sleepsAtNotice[n - 1];
    }
    // The count is a total over the clock's life. If notice 1 was given with 0 sleeps counted, its
    // check is over once the total reaches 1.
    return watchClock.WaitForSleepCalls(sleeps + 1);
  }
  std::vector<std::pair<storagelevel::Level, std::string>> StorageNotices() {
    std::lock_guard lock(mu);
    return storageNotices;
  }
  size_t UsageReads() {
    std::lock_guard lock(mu);
    return usageReads.size();
  }

  // Kicks the usage task and waits until it has gone back to sleep.
  void KickAndSettle(const std::function<void()>& kick) {
    // Taken before the kick: the task may be back asleep by the time kick returns, and a count
    // taken then would wait for a further sleep that nobody causes.
    size_t sleeps = watchClock.Sleeps().size();
    kick();
    ASSERT_TRUE(watchClock.WaitForSleepCalls(sleeps + 1));
  }

  // Starts the storage watcher and waits for the read at start.
  std::function<void()> StartStorage() {
    std::function<void()> kick = rt->StartStorageWatcher(ctx, StorageNotify());
    // The refresher's timer is due at once, so it reads before it first sleeps, and one counted
    // sleep means that read is over. The total runs on across runtimes, so this helper suits only
    // the first start on a clock; a later start must count from the present total.
    EXPECT_TRUE(watchClock.WaitForSleepCalls(1));
    return kick;
  }

  struct Read {
    std::string email;
    base::SteadyClock::time_point at;
  };

  std::optional<testkit::ScopedEnv> home;
  testkit::FakeClock watchClock;
  logging::Capture log;
  std::unique_ptr<Runtime> rt;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Read> usageReads;
  std::vector<std::pair<storagelevel::Level, std::string>> storageNotices;
  std::vector<std::string> badgeNotices;
  // Entry i belongs to badgeNotices[i]; both are pushed under one lock.
  std::vector<size_t> sleepsAtNotice;
  // Last, so that it stops first: its handlers write to the members above,
  // and a delayed one still runs when it stops.
  fake::FakeService service;
};

TEST_F(WatcherWiring, AWarningIsGivenOnceAndNotAgainAfterARestart) {
  // 850 of 1000 is 85%, which falls in the 80% level; the notice names the level, not the exact
  // share.
  SetUsage(kEmail, 850, 1000);
  NewRuntime();
  ASSERT_OK(rt->Agent->Mount(ctx));
  StartStorage();
  EXPECT_EQ(UsageReads(), 1u);
  EXPECT_EQ(rt->Agent->Status().UsedBytes, 850);
  EXPECT_EQ(rt->Agent->Status().StorageLevel, "warn_80");
  EXPECT_EQ(StorageNotices(), (std::vector<std::pair<storagelevel::Level, std::string>>{
                                  {storagelevel::kWarn80, "Your Nimbo is 80% full"}}));
  // The level is saved under the account's e-mail. This file is what the second runtime has in
  // common with the first, whose watcher is gone by then.
  EXPECT_THAT(*config::ReadFile(dirs.StorageLevelsFile()),
              HasSubstr("\"ana@example.com\": \"warn_80\""));

  // A new process over the same folders: the same use tells nothing.
  NewRuntime();
  ASSERT_OK(rt->Agent->Mount(ctx));
  // The clock outlives the first runtime, so its sleeps are already in the total.
  size_t sleeps = watchClock.Sleeps().size();
  rt->StartStorageWatcher(ctx, StorageNotify());
  ASSERT_TRUE(watchClock.WaitForSleepCalls(sleeps + 1));
  EXPECT_EQ(UsageReads(), 2u);
  EXPECT_EQ(rt->Agent->Status().UsedBytes, 850);
  EXPECT_EQ(StorageNotices().size(), 1u);
  rt->Close();
  EXPECT_EQ(UsageReads(), 2u);
}

TEST_F(WatcherWiring, KicksCoalesceIntoOneReadAMinuteAfterTheLast) {
  NewRuntime();
  ASSERT_OK(rt->Agent->Mount(ctx));
  std::function<void()> kick = StartStorage();
  ASSERT_EQ(UsageReads(), 1u);
  SetUsage(kEmail, 200, 1000);
  // The clock stands still here, so each kick finds the last read less than 60 s old. It leaves
  // the read due and sets the timer to the last read plus 60 s, and the ten kicks end in one
  // pending read.
  for (int i = 0; i < 10; ++i) KickAndSettle(kick);
  EXPECT_EQ(UsageReads(), 1u) << "no read inside the minute";
  watchClock.Advance(30s);
  KickAndSettle(kick);
  EXPECT_EQ(UsageReads(), 1u);
  size_t sleeps = watchClock.Sleeps().size();
  // No kick this time: 30 s and 30 s reach the timer, and the read left due by the earlier kicks
  // is made at exactly 60 s.
  watchClock.Advance(30s);
  ASSERT_TRUE(watchClock.WaitForSleepCalls(sleeps + 1));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(usageReads.size(), 2u);
    EXPECT_EQ(usageReads[1].at - usageReads[0].at, 60s);
  }
  EXPECT_EQ(rt->Agent->Status().UsedBytes, 200);

  // Nothing asks: the next read is an hour later.
  sleeps = watchClock.Sleeps().size();
  // The hourly tick counts from the task's start, not from the last read. The clock stands at 60
  // s, so these 59 minutes already reach 3600 s and make the read due; the extra minute adds no
  // second one, as the next tick is at 7200 s.
  watchClock.Advance(59min);
  watchClock.Advance(1min);
  ASSERT_TRUE(watchClock.WaitForSleepCalls(sleeps + 1));
  EXPECT_EQ(UsageReads(), 3u);

  // The status asks too: the drive came up again.
  watchClock.Advance(1min);
  // The minute that just passed leaves room for this read. Inside it, the kick from the status
  // would only have set the timer.
  ASSERT_OK(rt->Agent->Unmount(ctx, true));
  KickAndSettle([&] { ASSERT_OK(rt->Agent->Mount(ctx)); });
  EXPECT_EQ(UsageReads(), 4u);
}

TEST_F(WatcherWiring, UsageAnswersThatSayNothingChangeNothing) {
  NewRuntime();
  ASSERT_OK(rt->Agent->Mount(ctx));
  std::function<void()> kick = StartStorage();
  ASSERT_EQ(rt->Agent->Status().UsedBytes, 100);
  // The cases run in order on one agent. Where an answer is refused, the wanted figures are those
  // the case before left behind, so moving or adding a row changes what its neighbours must
  // expect.
  struct Case {
    std::string name;
    std::optional<fake::Fault> fault;
    int64_t used, quota;  // what the account holds
    int64_t wantUsed, wantQuota;
    bool warned;
  };
  // At this size a double holds only multiples of 1024, so a figure that went through one would
  // end in 12288 instead of 12345 and fail the comparison.
  const int64_t huge = (int64_t{1} << 62) + 12345;
  // A total of 0 or less is dropped by the refresher without a warning, while use above the total
  // is passed on as it is. A failed read logs one warning and leaves the agent's figures alone.
  const Case cases[] = {
      {"a total of 0", std::nullopt, 500, 0, 100, 1000, false},
      {"a negative total", std::nullopt, 500, -1, 100, 1000, false},
      {"use above the total", std::nullopt, 1500, 1000, 1500, 1000, false},
      {"beyond 2^62", std::nullopt, huge - 1, huge, huge - 1, huge, false},
      {"the wrong type",
       fake::Fault::Answer(fake::Reply::JSON(200, {{"quota_bytes", "lots"}, {"used_bytes", 1}})), 1,
       2, huge - 1, huge, true},
      {"a service failure", fake::Fault::Answer(fake::Reply::Problem(503, "unavailable")), 1, 2,
       huge - 1, huge, true},
      {"a cut answer", fake::Fault::Cut(5), 1, 2, huge - 1, huge, true},
      {"a good answer again", std::nullopt, 300, 1000, 300, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUsage(kEmail, c.used, c.quota);
    service.ClearFaults();
    if (c.fault) service.Inject("GET", "/account/usage", *c.fault);
    // The log gathers lines over all the cases, so the warnings are counted before and after, and
    // only the difference belongs to this one.
    size_t warnings = 0;
    for (const std::string& line : log.Lines())
      if (line.find("storage: usage not read") != std::string::npos) ++warnings;
    // Puts the kick outside the one-read-a-minute limit, which counts failed reads too. Eight
    // cases take eight minutes, well short of the hourly tick, which would add a read and a sleep
    // of its own.
    watchClock.Advance(60s);
    KickAndSettle(kick);
    agent::Status s = rt->Agent->Status();
    EXPECT_EQ(s.UsedBytes, c.wantUsed);
    EXPECT_EQ(s.QuotaBytes, c.wantQuota);
    size_t now = 0;
    for (const std::string& line : log.Lines())
      if (line.find("storage: usage not read") != std::string::npos) ++now;
    EXPECT_EQ(now - warnings, c.warned ? 1u : 0u);
  }
  // 300 of 1000 is 30%, so the level has come back down after the cases with a full account.
  EXPECT_EQ(rt->Agent->Status().StorageLevel, "ok");
}

// The one test here that waits for real: the read's own time limit.
TEST_F(WatcherWiring, AUsageReadGivesUpAfterThirtySeconds) {
  NewRuntime();
  ASSERT_OK(rt->Agent->Mount(ctx));
  std::function<void()> kick = StartStorage();
  // Well beyond the refresher's limit of 30 s, so it is the limit that ends the read and not the
  // answer.
  service.Inject("GET", "/account/usage", fake::Fault::Slow(90s));
  SetUsage(kEmail, 900, 1000);
  watchClock.Advance(60s);
  size_t sleeps = watchClock.Sleeps().size();
  auto started = std::chrono::steady_clock::now();
  kick();
  bool settled = false;
  // A single wait may give up before the 30 s have passed, so it is repeated.
  for (int i = 0; i < 9 && !settled; ++i) settled = watchClock.WaitForSleepCalls(sleeps + 1);
  ASSERT_TRUE(settled);
  // Under 60 s, the read cannot have ended by the answer that comes after 90 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_THAT(log.Lines(), ::testing::Contains(AllOf(HasSubstr("storage: usage not read"),
                                                     HasSubstr("deadline exceeded"))));
  EXPECT_EQ(rt->Agent->Status().UsedBytes, 100) << "the status keeps its figures";
}

TEST_F(WatcherWiring, NoReadWhileSignedOutAndANewSessionForAnotherAccount) {
  NewRuntime();
  ASSERT_OK(rt->Agent->Logout(ctx, true));
  std::function<void()> kick = StartStorage();
  EXPECT_EQ(UsageReads(), 0u) << "signed out at start";
  // A round while signed out sends no request but still counts as the last read, so a minute must
  // pass before the next kick is acted on at once.
  watchClock.Advance(60s);
  KickAndSettle(kick);
  EXPECT_EQ(UsageReads(), 0u);

  SetUsage(kOther, 900, 1000);
  // Again past the minute limit, so the kick that the sign-in causes is answered without waiting
  // for the timer.
  watchClock.Advance(60s);
  // The sign-in changes the account: a read is due.
  size_t sleeps = watchClock.Sleeps().size();
  ASSERT_OK(rt->Agent->SaveLogin(ctx, kOther, kPassword, ""));
  ASSERT_TRUE(watchClock.WaitForSleepCalls(sleeps + 1));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(usageReads.size(), 1u);
    EXPECT_EQ(usageReads[0].email, kOther);
  }
  EXPECT_EQ(StorageNotices(), (std::vector<std::pair<storagelevel::Level, std::string>>{
                                  {storagelevel::kWarn90, "Your Nimbo is 90% full"}}));
}

TEST_F(WatcherWiring, ASlowSessionBuildNeverHoldsUpAStatus) {
  // A sign-in or a token refresh may take its 30 s; meanwhile every status
  // is published as usual.
  testkit::Gate entered, release;
  NewRuntime();
  // Called by the badge task from badgeSession::get, which holds the session lock for as long as
  // this blocks. A status listener that needed that lock would hang with it.
  rt->NewSession = [&]() -> base::Result<std::unique_ptr<apiv2::Session>> {
    entered.Open();
    release.Wait();
    return APISession();
  };
  std::shared_ptr<agent::BadgeWatcher> watcher = rt->StartBadgeWatcher(ctx, BadgeNotify());
  ASSERT_TRUE(entered.Wait());
  // Published from a second thread, so that a blocked status shows as a timeout below instead of
  // hanging the test itself.
  auto publish = std::async(std::launch::async, [&] {
    rt->Agent->SetUsage(10, 1000);
    return rt->Agent->Logout(ctx, true);
  });
  EXPECT_EQ(publish.wait_for(10s), std::future_status::ready);
  // Must come before the Runtime is closed: Close joins the badge task, and cancelling its context
  // does not wake it from this gate.
  release.Open();
  EXPECT_OK(publish.get());
}

TEST_F(WatcherWiring, AFetchThatHangsNeverHoldsUpAStatus) {
  // The badge check is in the service's hands; meanwhile the status goes on.
  testkit::Gate entered, release;
  // Unlike in the test before, the session is already built and its lock given back. The task is
  // now held in the network call, for which the hooks keep no lock.
  service.RouteSignedIn("GET", "/account/badges", [&](const fake::Call&, fake::Account&) {
    entered.Open();
    release.Wait();
    return fake::Reply::JSON(200, {{"earned", fake::Json::array()}});
  });
  NewRuntime();
  std::shared_ptr<agent::BadgeWatcher> watcher = rt->StartBadgeWatcher(ctx, BadgeNotify());
  ASSERT_TRUE(entered.Wait());
  auto publish = std::async(std::launch::async, [&] {
    rt->Agent->SetUsage(10, 1000);
    rt->Agent->SetUsage(20, 1000);
  });
  EXPECT_EQ(publish.wait_for(10s), std::future_status::ready);
  // Lets the handler answer, so that the badge task and the service can both come to an end.
  release.Open();
  publish.get();
}

TEST_F(WatcherWiring, ABadgeIsAnnouncedOncePerLevelAndAccount) {
  service.SetBadgeCatalog(
      {{"catalog_version", "v3"},
       {"badges",
        {{{"id", "reader"}, {"name", "Reader"}, {"levels", {{{"level", 1}}, {{"level", 2}}}}}}}});
  // Each badge is made unseen, so putting a new one in an account also undoes the mark left by an
  // earlier check.
  auto badge = [](int level) {
    return fake::Json{
        {"id", "reader"}, {"level", level}, {"earned_at", "2026-03-01T10:00:00Z"}, {"seen", false}};
  };
  service.UpdateAccount(kEmail, [&](fake::Account& a) { a.badges = {badge(1)}; });
  // The same badge at the same level as the first account, to show that what was announced is
  // remembered for each account apart.
  service.UpdateAccount(kOther, [&](fake::Account& a) { a.badges = {badge(1)}; });
  NewRuntime();
  std::shared_ptr<agent::BadgeWatcher> watcher = rt->StartBadgeWatcher(ctx, BadgeNotify());
  const std::string bronze =
      "New Nimbo badge: You earned the Reader (Bronze) badge. See it in Nimbo Zovaz \u2192 Badges.";
  ASSERT_TRUE(WaitBadgeNotices(1));
  auto seen = [&](const std::string& email) {
    return service.FindAccount(email)->badges.at(0).value("seen", false);
  };
  // The wait above lasted until the check was over, so the MarkSeen call that follows the notice
  // has reached the service.
  EXPECT_TRUE(seen(kEmail)) << "marked seen on the service";
  EXPECT_TRUE(std::filesystem::exists(dirs.Cache + "/badges/catalog.json"));

  // Seen now: the next check announces nothing; a higher level is news.
  watchClock.Advance(30min);
  // The first sleep came after the first check and the second comes after this one. Waiting for it
  // keeps the badge change below out of the check that should find nothing new.
  ASSERT_TRUE(watchClock.WaitForSleepCalls(2));
  service.UpdateAccount(kEmail, [&](fake::Account& a) { a.badges = {badge(2)}; });
  watchClock.Advance(30min);
  // The level 2 notice comes in the third check, with two sleeps counted, so this returns after
  // the third.
  ASSERT_TRUE(WaitBadgeNotices(2));

  // Another account signs in: the listener kicks, a new session is built.
  ASSERT_OK(rt->Agent->Logout(ctx, true));
  ASSERT_OK(rt->Agent->SaveLogin(ctx, kOther, kPassword, ""));
  // The clock is not moved here: the check comes from the listener's kick on the changed account,
  // not from the 30-minute timer.
  ASSERT_TRUE(WaitBadgeNotices(3));
  EXPECT_TRUE(seen(kOther));
  // The watcher is still running and its notify callback writes to the same list.
  std::lock_guard lock(mu);
  EXPECT_EQ(badgeNotices,
            (std::vector<std::string>{
                bronze,
                "New Nimbo badge: You earned the Reader (Silver) badge. See it in Nimbo Zovaz "
                "\u2192 Badges.",
                bronze}));
}

TEST_F(WatcherWiring, CloseEndsEveryTask) {
  NewRuntime();
  ASSERT_OK(rt->Agent->Mount(ctx));
  std::function<void()> kick = StartStorage();
  std::shared_ptr<agent::BadgeWatcher> watcher = rt->StartBadgeWatcher(ctx, BadgeNotify());
  // One sleeper is the usage refresher, the other the badge watcher. With both asleep, Close has
  // to wake them by their contexts, since the clock does not move again.
  ASSERT_TRUE(watchClock.WaitForSleepers(2));
  rt->Close();
  // Needs no wait, because Close returns only after joining the tasks.
  EXPECT_EQ(watchClock.Sleepers(), 0);
  // What the app still holds stays safe to call.
  kick();
  // The caller shares ownership of the watcher, and kick holds its own share of the wake signal,
  // so both outlive the tasks that served them.
  watcher->Kick();
  // Close does not stop the agent, so its listeners still run on this change, but no task is left
  // to read the usage.
  rt->Agent->SetUsage(999, 1000);
  EXPECT_EQ(UsageReads(), 1u);
}

TEST_F(WatcherWiring, TheMenuVerbIsRemovedAtAStartSignedOutAndKeptForOneFolderTwice) {
  EXPECT_TRUE(explorerMenuSupported);
  NewRuntime();
  ASSERT_OK(rt->Agent->Logout(ctx, true));
  std::vector<std::vector<std::string>> calls;
  // Set before StartExplorerMenu and used in place of the real registration; each call's folder
  // list is kept.
  rt->RegisterMenu = [&](const std::string&, const std::vector<std::string>& roots) {
    calls.push_back(roots);
    return base::Error();
  };
  rt->StartExplorerMenu();
  // The inner braces are one empty list: exactly one call, made with no folders, which is the
  // request to remove the verb.
  EXPECT_EQ(calls, std::vector<std::vector<std::string>>{{}}) << "any old verb is removed";

  // The drive's folder is the one of the settings too: listed twice, and
  // registered once.
  ASSERT_OK(rt->Agent->SaveLogin(ctx, kEmail, kPassword, "/fake/mount"));
  ASSERT_OK(rt->Agent->Mount(ctx));
  rt->Agent->SetUsage(1, 1000);
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"/fake/mount", "/fake/mount"}));
  size_t registered = calls.size();
  // The use goes from 1 to 2, so a new status is published, but the folders are the same and the
  // verb must not be registered again.
  rt->Agent->SetUsage(2, 1000);
  ASSERT_OK(rt->Agent->Refresh(ctx));
  EXPECT_EQ(calls.size(), registered);
}

}  // namespace
}  // namespace davevizida::cli
