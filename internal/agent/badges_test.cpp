/*
 * Checks the wording of badge notices and the timing and filtering of the watcher, without a
 * service or real waiting. The fixture replaces the hooks with scripted ones that count calls and
 * store what they receive, and runs the watcher on a fake clock. Most of its tests call Step
 * directly and move the clock between calls; the last two run the loop on a second thread and
 * synchronise through the clock's count of sleeps. Because hooks can run on that thread, they lock
 * the fixture's mutex, which a test must release before it calls Step.
 */
#include "internal/agent/badges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"

namespace davevizida::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Unseen by default, because the watcher considers just the unseen records of an answer.
apiv2::EarnedBadge earned(std::string id, int64_t level, bool seen = false,
                          std::optional<std::string> period = std::nullopt) {
  apiv2::EarnedBadge e;
  e.ID = std::move(id);
  e.Level = level;
  e.Seen = seen;
  e.Period = std::move(period);
  return e;
}

// Gives each badge the levels 1 and 2 with empty names; the titles expected below then show them
// as Bronze and Silver.
apiv2::Catalog catalogOf(std::vector<std::pair<std::string, std::string>> badges) {
  apiv2::Catalog c;
  c.CatalogVersion = "v7";
  // The list is optional, so it has to be created before the loop can append to it.
  c.Badges.emplace();
  for (auto& [id, name] : badges) {
    apiv2::Badge b;
    b.ID = id;
    b.Name = name;
    b.Levels = std::vector<apiv2::BadgeLevel>{{1, "", 1, "files", ""}, {2, "", 10, "files", ""}};
    c.Badges->push_back(b);
  }
  return c;
}

TEST(BadgeNotice, NamesOneOrTheFirstThree) {
  apiv2::Catalog catalog = catalogOf({{"reader", "Reader"},
                                      {"saver", "Saver"},
                                      {"sharer", "Sharer"},
                                      {"early", ""},
                                      {"bad", "Bad\xff name"}});
  struct Case {
    std::string name;
    std::vector<apiv2::EarnedBadge> fresh;
    Notice want;
  };
  // The rows go around the limit of three names: three records are all named, four end in "and 1
  // more", five in "and 2 more". Records missing from the catalog carry no level in their title,
  // while a badge that is listed without a name still does.
  const Case cases[] = {
      {"one, with its level and period",
       {earned("reader", 2, false, "2026-03")},
       {"New Nimbo badge",
        "You earned the Reader (Silver) \u2014 March 2026 badge. See it in Nimbo Zovaz \u2192 "
        "Badges."}},
      {"one missing from the catalog is named by its ID",
       {earned("ghost", 1)},
       {"New Nimbo badge", "You earned the ghost badge. See it in Nimbo Zovaz \u2192 Badges."}},
      {"a badge without a name is named by its ID",
       {earned("early", 1)},
       {"New Nimbo badge",
        "You earned the early (Bronze) badge. See it in Nimbo Zovaz \u2192 Badges."}},
      {"invalid UTF-8 is passed on as it is",
       {earned("bad", 1)},
       {"New Nimbo badge",
        "You earned the Bad\xff name (Bronze) badge. See it in Nimbo Zovaz \u2192 Badges."}},
      {"exactly three",
       {earned("reader", 1), earned("saver", 1), earned("sharer", 2)},
       {"New Nimbo badges",
        "You earned 3 new badges: Reader (Bronze), Saver (Bronze), Sharer (Silver)."}},
      {"five",
       {earned("reader", 1), earned("saver", 1), earned("ghost", 1), earned("sharer", 1),
        earned("early", 1)},
       {"New Nimbo badges",
        "You earned 5 new badges: Reader (Bronze), Saver (Bronze), ghost, and 2 more."}},
      {"four",
       {earned("a", 1), earned("b", 1), earned("c", 1), earned("d", 1)},
       {"New Nimbo badges", "You earned 4 new badges: a, b, c, and 1 more."}},
  };
  for (const Case& c : cases) EXPECT_EQ(BadgeNotice(c.fresh, catalog), c.want) << c.name;
  EXPECT_EQ(BadgeNotice({earned("reader", 1), earned("saver", 2)}, apiv2::Catalog{}).Body,
            "You earned 2 new badges: reader, saver.")
      << "an empty catalog names every badge by its ID";
}

// A watcher on a fake clock with scripted hooks that record their calls.
class BadgeWatcherTest : public ::testing::Test {
 protected:
  BadgeWatcherTest() {
    w.Account = [this] {
      std::lock_guard lock(mu);
      ++accountCalls;
      return account;
    };
    w.Enabled = [this] {
      std::lock_guard lock(mu);
      return enabled;
    };
    w.Fetch = [this](const base::Context& ctx) -> base::Result<apiv2::BadgesResponse> {
      std::lock_guard lock(mu);
      ++fetches;
      // Kept so that a test can verify the time limit that the watcher puts on the context.
      fetchDeadline = ctx.Deadline();
      if (fetchErr) return base::Fail(fetchErr);
      // An account without a scripted answer gets an empty response, which is a successful check
      // with nothing to announce.
      return answers[account];
    };
    w.Catalog = [this](const base::Context&,
                       const std::string& version) -> base::WithError<apiv2::Catalog> {
      std::lock_guard lock(mu);
      versions.push_back(version);
      // Hands over the catalog and the error together, since the watcher uses the catalog even
      // when an error comes with it.
      return {catalog, catalogErr};
    };
    w.MarkSeen = [this](const base::Context&, const std::vector<std::string>& ids) {
      std::lock_guard lock(mu);
      marked.push_back(ids);
      return markErr;
    };
    w.Notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(mu);
      notices.push_back(title + ": " + body);
    };
    w.Log = log.logger();
    w.Now = [this] { return clock.Now(); };
    w.After = [this](const base::Context& ctx, base::Duration d) { return clock.Sleep(ctx, d); };
    catalog = catalogOf({{"reader", "Reader"}, {"saver", "Saver"}});
  }

  void SetAnswer(const std::string& forAccount, std::vector<apiv2::EarnedBadge> badges) {
    std::lock_guard lock(mu);
    apiv2::BadgesResponse r;
    r.CatalogVersion = "v7";
    r.Earned = std::move(badges);
    answers[forAccount] = r;
  }
  // The notices given since the last call.
  std::vector<std::string> Notices() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    // Swapping empties the record, so each step of a table is compared with its own notices and
    // not with those of earlier steps.
    out.swap(notices);
    return out;
  }
  std::vector<std::vector<std::string>> Marked() {
    std::lock_guard lock(mu);
    std::vector<std::vector<std::string>> out;
    out.swap(marked);
    return out;
  }

  testkit::FakeClock clock;
  logging::Capture log;
  BadgeWatcher w;
  base::Context ctx;

  // Held by the hooks while they touch the fields below. It is not recursive: calling Step with it
  // held would block in the Account hook.
  std::mutex mu;
  std::string account = "ana@example.com";
  bool enabled = true;
  int accountCalls = 0;
  int fetches = 0;
  std::optional<base::SteadyClock::time_point> fetchDeadline;
  base::Error fetchErr, catalogErr, markErr;
  std::map<std::string, apiv2::BadgesResponse> answers;
  apiv2::Catalog catalog;
  std::vector<std::string> versions;
  std::vector<std::vector<std::string>> marked;
  std::vector<std::string> notices;
};

TEST_F(BadgeWatcherTest, ChecksWhenDue) {
  struct Step {
    std::string name;
    std::function<void()> before;
    bool checks;
  };
  // The rows share one watcher and one clock, so their order matters. 1 min and then 28 min 59 s
  // make 29:59, one second short of the interval, and the next row completes the 30 minutes. While
  // notifications are off, last stays put, so the 31 minutes that passed make the check due as
  // soon as they are on again.
  const Step steps[] = {
      {"at start", [] {}, true},
      {"a minute later", [&] { clock.Advance(1min); }, false},
      {"just before the interval", [&] { clock.Advance(28min + 59s); }, false},
      {"at the interval", [&] { clock.Advance(1s); }, true},
      {"the clock set back an hour", [&] { clock.Set(clock.Now().Add(-1h)); }, true},
      {"right after", [] {}, false},
      {"notifications off",
       [&] {
         enabled = false;
         clock.Advance(31min);
       },
       false},
      {"turned on again: last was not moved", [&] { enabled = true; }, true},
      {"signed out",
       [&] {
         // Signing out is itself a change of account and clears last, which is why the same
         // account is checked at once when it comes back.
         account = "";
         clock.Advance(31min);
       },
       false},
      {"signed in again checks at once", [&] { account = "ana@example.com"; }, true},
      {"another account checks at once", [&] { account = "bo@example.com"; }, true},
      {"and then waits", [&] { clock.Advance(10min); }, false},
  };
  for (const Step& s : steps) {
    {
      // The scope ends before Step, whose hooks take this mutex themselves.
      std::lock_guard lock(mu);
      s.before();
    }
    int before = fetches;
    EXPECT_EQ(w.Step(ctx), s.checks) << s.name;
    EXPECT_EQ(fetches - before, s.checks ? 1 : 0) << s.name;
  }
}

TEST_F(BadgeWatcherTest, AnIntervalOfItsOwn) {
  w.Interval = 5min;
  EXPECT_TRUE(w.Step(ctx));
  // 4 minutes fall short of the interval of 5 and one more reaches it. With the negative interval,
  // 29 minutes are still too few, which shows the default of 30 at work.
  clock.Advance(4min);
  EXPECT_FALSE(w.Step(ctx));
  clock.Advance(1min);
  EXPECT_TRUE(w.Step(ctx));
  w.Interval = -1s;  // 0 or less: 30 minutes
  clock.Advance(29min);
  EXPECT_FALSE(w.Step(ctx));
}

TEST_F(BadgeWatcherTest, AnnouncesEachEarnedLevelOncePerAccount) {
  struct Step {
    std::string name;
    std::string account;
    std::vector<apiv2::EarnedBadge> answer;
    std::vector<std::string> notices;
    std::vector<std::vector<std::string>> marked;
  };
  const std::string one = "New Nimbo badge: You earned the ";
  const std::string tail = " badge. See it in Nimbo Zovaz \u2192 Badges.";
  // The rows build on each other through the levels remembered for the current account. After
  // level 2 was announced, level 1 of the same badge is old news; a new account begins with
  // nothing remembered, and so does the first one on its return. In the row with duplicates,
  // reader 1 is already known and the second ghost repeats the first, which leaves ghost, minus
  // and saver at levels 1 and 2: four records, three named and one counted.
  const Step steps[] = {
      {"a new badge",
       "ana@example.com",
       {earned("reader", 1), earned("saver", 1, true)},
       {one + "Reader (Bronze)" + tail},
       {{"reader"}}},
      {"still unseen: marking it failed or raced",
       "ana@example.com",
       {earned("reader", 1)},
       {},
       {}},
      {"a higher level",
       "ana@example.com",
       {earned("reader", 2)},
       {one + "Reader (Silver)" + tail},
       {{"reader"}}},
      {"the first level again", "ana@example.com", {earned("reader", 1)}, {}, {}},
      {"another account hears of it too",
       "bo@example.com",
       {earned("reader", 1)},
       {one + "Reader (Bronze)" + tail},
       {{"reader"}}},
      {"duplicates, unknown IDs and odd levels",
       "bo@example.com",
       {earned("reader", 1), earned("ghost", 0), earned("ghost", 0), earned("minus", -3),
        earned("saver", 1), earned("saver", 2)},
       {"New Nimbo badges: You earned 4 new badges: ghost, minus, Saver (Bronze), and 1 more."},
       {{"ghost", "minus", "saver", "saver"}}},
      {"those again",
       "bo@example.com",
       {earned("ghost", 0), earned("minus", -3), earned("saver", 2)},
       {},
       {}},
      {"back to the first account, which starts afresh",
       "ana@example.com",
       {earned("reader", 2)},
       {one + "Reader (Silver)" + tail},
       {{"reader"}}},
  };
  for (const Step& s : steps) {
    {
      std::lock_guard lock(mu);
      account = s.account;
    }
    SetAnswer(s.account, s.answer);
    // A full interval passes before each step, so a missing notice comes from the filtering and
    // not from a check that was not due.
    clock.Advance(30min);
    EXPECT_TRUE(w.Step(ctx)) << s.name;
    EXPECT_EQ(Notices(), s.notices) << s.name;
    EXPECT_EQ(Marked(), s.marked) << s.name;
  }
  EXPECT_THAT(log.Lines(), ::testing::Contains(AllOf(HasSubstr("msg=\"badges: new\""),
                                                     HasSubstr("ids=ghost,minus,saver,saver"))));
  EXPECT_EQ(versions.front(), "v7");
  ASSERT_TRUE(fetchDeadline);
  // The deadline was set a moment ago for 60 seconds ahead, so what remains can be at most that.
  EXPECT_LE(*fetchDeadline - base::SteadyClock::now(), 60s) << "one check has 60 s";
}

TEST_F(BadgeWatcherTest, FailuresTellNothingOrDegrade) {
  SetAnswer("ana@example.com", {earned("reader", 1)});
  fetchErr = base::New("service down");
  EXPECT_TRUE(w.Step(ctx));
  EXPECT_EQ(Notices(), std::vector<std::string>{});
  EXPECT_EQ(Marked(), std::vector<std::vector<std::string>>{});
  EXPECT_THAT(log.Lines(), ::testing::Contains(AllOf(HasSubstr("badges: could not check"),
                                                     HasSubstr("service down"))));
  // No time has passed and last was moved before the fetch began, so the failure counts as the
  // latest check.
  EXPECT_FALSE(w.Step(ctx)) << "a failed check is not repeated before the interval";

  fetchErr = {};
  catalogErr = base::New("catalog unreadable");
  // The empty catalog comes along with the error, so the notice has to fall back to the ID:
  // "reader" in lower case rather than "Reader (Bronze)".
  catalog = apiv2::Catalog{};
  markErr = base::New("mark failed");
  clock.Advance(30min);
  EXPECT_TRUE(w.Step(ctx));
  EXPECT_EQ(Notices(), std::vector<std::string>{
                           "New Nimbo badge: You earned the reader badge. See it in Nimbo Zovaz "
                           "\u2192 Badges."});
  EXPECT_TRUE(log.Has("badges: could not mark seen"));
  EXPECT_TRUE(log.Has("badges: new"));
  // The record is still unseen in the answer, as marking it failed. What keeps it quiet is the
  // level remembered by the watcher.
  clock.Advance(30min);
  EXPECT_TRUE(w.Step(ctx));
  EXPECT_EQ(Notices(), std::vector<std::string>{}) << "not again in this run";

  // No hooks at all but the account: nothing breaks.
  BadgeWatcher bare;
  bare.Account = [] { return std::string("ana@example.com"); };
  // Without a Fetch hook the check fails, but Step still returns true: it reports that a check
  // ran, not that it succeeded.
  EXPECT_TRUE(bare.Step(ctx));
  BadgeWatcher nobody;
  // Without an Account hook the account is empty, so no check is due.
  EXPECT_FALSE(nobody.Step(ctx));
}

TEST_F(BadgeWatcherTest, AnAccountChangedDuringTheFetchGetsNoNotice) {
  SetAnswer("ana@example.com", {earned("reader", 1)});
  int calls = 0;
  // Called twice, once inside the other. The outer step fetches for ana; during that call a nested
  // step fetches for bo and makes bo the watcher's account. When the outer call then returns ana's
  // badge, the accounts differ and the answer is dropped.
  w.Fetch = [&](const base::Context&) -> base::Result<apiv2::BadgesResponse> {
    if (++calls == 1) {
      // Meanwhile another account signs in and its step begins (and
      // fetches bo's empty answer).
      {
        std::lock_guard lock(mu);
        account = "bo@example.com";
      }
      // Run on another thread with a time limit, so that a watcher holding its lock during a fetch
      // shows up as a failed expectation at this point.
      auto other = std::async(std::launch::async, [this] { return w.Step(ctx); });
      // The step runs its own check now: the watcher's lock is not held here.
      EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(other.get());
      // Locked again after the nested step has finished, since that step's hooks need the same
      // mutex.
      std::lock_guard lock(mu);
      return answers["ana@example.com"];
    }
    std::lock_guard lock(mu);
    return answers["bo@example.com"];
  };
  EXPECT_TRUE(w.Step(ctx));
  EXPECT_EQ(Notices(), std::vector<std::string>{});
  EXPECT_EQ(Marked(), std::vector<std::vector<std::string>>{});
}

TEST_F(BadgeWatcherTest, RunChecksAtStartAndOnKicksThatCoalesce) {
  // Kicks before Run are kept, and two of them are one wake-up.
  w.Kick();
  w.Kick();
  auto [runCtx, stop] = base::WithCancel(ctx);
  std::thread loop([&, c = runCtx] { w.Run(c); });
  // A sleeping loop has used up the pending kick: the first wait ended at once, a second step ran,
  // and the wait after it reached the timer. The counts below are stable from here on.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(accountCalls, 2) << "a step at start and one for the pending kick";
    // The second step came right after the first, so it looked up the account but no check was
    // due.
    EXPECT_EQ(fetches, 1);
  }
  // A single sleep is recorded, because the wait ended by the pending kick did not start the
  // timer.
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>{60s});
  // Many kicks at once from many tasks never block.
  std::vector<std::thread> kickers;
  for (int i = 0; i < 4; ++i)
    kickers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) w.Kick();
    });
  for (std::thread& k : kickers) k.join();
  // Run returns when its context ends, so cancelling has to come before the join, which would
  // otherwise wait forever.
  stop();
  loop.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(fetches, 1) << "kicks alone never force a check before the interval";
}

TEST_F(BadgeWatcherTest, TheLoopWakesEveryMinuteAndChecksAtTheInterval) {
  auto [runCtx, stop] = base::WithCancel(ctx);
  std::thread loop([&, c = runCtx] { w.Run(c); });
  for (int minute = 1; minute <= 30; ++minute) {
    // Asleep after the step of the previous minute.
    ASSERT_TRUE(clock.WaitForSleepCalls(static_cast<size_t>(minute)));
    // Advancing before the loop sleeps could let the minute pass unnoticed, so each round first
    // waits for the next sleep call. The 30th advance brings the clock to 30 minutes after the
    // first check, which makes the 31st step the second one to fetch.
    clock.Advance(60s);
  }
  // The 31st sleep begins after the 31st step is done; stopping earlier could cut that step off
  // and make the counts below uncertain.
  ASSERT_TRUE(clock.WaitForSleepCalls(31));
  stop();
  loop.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(accountCalls, 31);
  EXPECT_EQ(fetches, 2) << "at start and 30 minutes later";
}

}  // namespace
}  // namespace davevizida::agent
