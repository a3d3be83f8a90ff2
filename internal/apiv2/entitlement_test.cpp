/*
 * Checks how a session reads the account's change feed and how it waits there for an entitlement
 * change. Some tests let the fake service keep a real list of changes with cursors such as
 * "chg_0_5"; others script the pages to produce failures and feeds that do not end. The waits
 * mostly run on StepClock, whose sleeps return at once and let the test change the account between
 * two rounds. The cursors sent, in order, and the recorded sleeps then show which path the wait
 * took.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "internal/apiv2/testing/signed_in.h"
#include "internal/testkit/matchers.h"

namespace davevizida::apiv2 {
namespace {

using fixture::kEmail;
using testkit::account::Account;
using testkit::account::Call;
using testkit::account::Json;
using testkit::account::Reply;
using namespace std::chrono_literals;

// A clock whose sleeps return at once after running the test's next step, so
// that a wait's rounds run on the test's own thread.
class StepClock : public base::Clock {
 public:
  std::function<void(int)> onSleep;  // given the sleep's number, from 1
  std::vector<base::Duration> slept;

  // Both readings stand still; the tests follow a wait by the number of its sleeps, not by elapsed
  // time.
  base::Time Now() override { return base::Time::Unix(1767225600, 0); }
  base::SteadyClock::time_point Steady() override { return {}; }
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    // An ended context returns before the sleep is recorded, so slept counts only the sleeps that
    // began.
    if (base::Error err = ctx.Err()) return err;
    slept.push_back(d);
    if (onSleep) onSleep(static_cast<int>(slept.size()));
    // Read again because the step just run may have ended the context, and the wait must learn of
    // it from this sleep.
    return ctx.Err();
  }
};

class EntitlementTest : public fixture::SignedInTest {
 protected:
  // The cursors the change feed was read with, in order.
  std::vector<std::string> SentCursors() const {
    std::vector<std::string> out;
    // The exact comparison of the path keeps requests for /changes/cursor out of the list.
    for (const Call& c : Calls("GET", "/changes"))
      if (c.path == "/changes") out.push_back(c.Query("cursor"));
    return out;
  }

  // Answers the change feed from a script of pages, one per request; past
  // its end, the last page again.
  void ScriptFeed(std::vector<Reply> pages) {
    // The script and its position are shared through pointers because the handler outlives this
    // call, and any copies of it must advance the same position.
    auto script = std::make_shared<std::vector<Reply>>(std::move(pages));
    auto next = std::make_shared<size_t>(0);
    fake.RouteSignedIn("GET", "/changes", [script, next](const Call&, Account&) {
      // With two pages, the first request gets index 0 and the second and later ones index 1. The
      // script needs at least one page, since size() - 1 would wrap around for an empty one.
      size_t i = std::min(*next, script->size() - 1);
      ++*next;
      return (*script)[i];
    });
  }

  static Reply Page(std::vector<std::string> kinds, std::string cursor, bool hasMore) {
    Json changes = Json::array();
    for (const std::string& k : kinds) changes.push_back({{"kind", k}});
    return Reply::JSON(200, {{"changes", changes}, {"cursor", cursor}, {"has_more", hasMore}});
  }
};

TEST_F(EntitlementTest, ReadsEveryPageFromTheCursor) {
  // Five changes in pages of two take three requests, from positions 0, 2 and 4, and end at 5. The
  // entitlement change is the third, on the middle page, so the flag must survive the last page,
  // which has none.
  fake.SetChangesPageSize(2);
  base::Result<std::string> start = session.ChangesCursor(ctx);
  ASSERT_OK(start);
  EXPECT_EQ(*start, "chg_0_0");
  for (const char* kind :
       {"file_changed", "file_changed", "entitlement_changed", "file_changed", "file_changed"})
    fake.AddChange(kEmail, kind);

  base::WithError<EntitlementResult> r = session.EntitlementChanged(ctx, *start);
  ASSERT_OK(r.err);
  EXPECT_TRUE(r.value.Changed);
  EXPECT_EQ(r.value.Cursor, "chg_0_5");
  EXPECT_THAT(SentCursors(), ::testing::ElementsAre("chg_0_0", "chg_0_2", "chg_0_4"));

  // From the end nothing has changed, and the cursor stays.
  r = session.EntitlementChanged(ctx, r.value.Cursor);
  ASSERT_OK(r.err);
  EXPECT_FALSE(r.value.Changed);
  EXPECT_EQ(r.value.Cursor, "chg_0_5");
}

TEST_F(EntitlementTest, AnEmptyCursorIsStillSent) {
  ASSERT_OK(session.EntitlementChanged(ctx, "").err);
  std::vector<Call> calls = Calls("GET", "/changes");
  ASSERT_EQ(calls.size(), 1u);
  // The key is present with an empty value; leaving it out would be a different request.
  EXPECT_EQ(calls[0].target, "/v2/changes?cursor=");
  EXPECT_TRUE(calls[0].HasQuery("cursor"));
}

TEST_F(EntitlementTest, AFailedPageComesWithTheFlagAndItsCursor) {
  // The first page moves the cursor to "c1" and the request from there fails. The result then
  // carries the error together with the flag and "c1", so a caller can go on from the page that
  // failed.
  ScriptFeed({Page({"entitlement_changed"}, "c1", true),
              Reply::Problem(500, "internal", "Something broke")});
  base::WithError<EntitlementResult> r = session.EntitlementChanged(ctx, "c0");
  const Problem* p = base::As<Problem>(r.err);
  ASSERT_NE(p, nullptr) << r.err.Text();
  EXPECT_EQ(p->Code, "internal");
  EXPECT_TRUE(r.value.Changed);
  EXPECT_EQ(r.value.Cursor, "c1");
  EXPECT_THAT(SentCursors(), ::testing::ElementsAre("c0", "c1"));
}

// Each feed here says has_more for ever. A page that repeats the cursor sent, or brings none, ends
// the call after one request with "c0" kept; new cursors run up to the page limit, where request
// number 999, counted from 0, brings "c1000".
TEST_F(EntitlementTest, AFeedThatNeverEndsStopsAsASuccess) {
  struct Case {
    std::string name;
    std::function<Reply(size_t)> page;  // the answer to the n-th request
    size_t wantRequests;
    std::string wantCursor;
  } cases[] = {
      {"the cursor just sent", [](size_t) { return Page({}, "c0", true); }, 1, "c0"},
      {"no cursor", [](size_t) { return Page({"file_changed"}, "", true); }, 1, "c0"},
      {"a new cursor on every page",
       [](size_t n) {
         return Page(
             n == 0 ? std::vector<std::string>{"entitlement_changed"} : std::vector<std::string>{},
             "c" + std::to_string(n + 1), true);
       },
       1000, "c1000"},
  };
  for (const Case& c : cases) {
    fake.ClearRequests();
    // A new counter for each case, so that its first request is number 0 again.
    auto n = std::make_shared<size_t>(0);
    fake.RouteSignedIn("GET", "/changes",
                       [&c, n](const Call&, Account&) { return c.page((*n)++); });
    base::WithError<EntitlementResult> r = session.EntitlementChanged(ctx, "c0");
    EXPECT_OK(r.err);
    EXPECT_EQ(SentCursors().size(), c.wantRequests) << c.name;
    EXPECT_EQ(r.value.Cursor, c.wantCursor) << c.name;
    if (c.wantRequests == 1000) {
      EXPECT_TRUE(r.value.Changed) << "a change seen on the first page is kept";
    }
  }
}

TEST_F(EntitlementTest, WaitEndsWhenTheEntitlementChanges) {
  base::Result<std::string> start = session.ChangesCursor(ctx);
  ASSERT_OK(start);
  fake.AddChange(kEmail, "file_changed");
  StepClock clock;
  // Round one reads the file change and moves to "chg_0_1", round two finds nothing, and the
  // second sleep adds the entitlement change that round three sees. That makes three requests and
  // two sleeps.
  clock.onSleep = [&](int n) {
    if (n == 2) fake.AddChange(kEmail, "entitlement_changed");
  };
  EXPECT_OK(session.WaitEntitlementChange(ctx, *start, 5s, clock));
  EXPECT_THAT(clock.slept, ::testing::ElementsAre(5s, 5s));
  EXPECT_THAT(SentCursors(), ::testing::ElementsAre("chg_0_0", "chg_0_1", "chg_0_1"));
}

TEST_F(EntitlementTest, WaitKeepsAFreshCursorAfterItsCursorExpired) {
  fake.AddChange(kEmail, "file_changed");
  fake.ExpireChangeCursors(kEmail);
  StepClock clock;
  // The first round fails as expired and fetches "chg_1_1" before it sleeps. The change is added
  // at the second sleep, after that cursor was taken, so reading on from it finds the change.
  clock.onSleep = [&](int n) {
    if (n == 2) fake.AddChange(kEmail, "entitlement_changed");
  };
  EXPECT_OK(session.WaitEntitlementChange(ctx, "chg_0_0", 5s, clock));
  EXPECT_EQ(fake.Count("GET", "/changes/cursor"), 1u);
  // The fresh cursor serves the next round and the one after it.
  EXPECT_THAT(SentCursors(), ::testing::ElementsAre("chg_0_0", "chg_1_1", "chg_1_1"));
}

TEST_F(EntitlementTest, WaitRidesOutFailuresButNotAFailedFreshCursor) {
  // Two rounds fail in different ways, a problem answer and a cut connection. Each costs one sleep
  // and leaves the cursor as it was, and the third round sees the change.
  fake.Inject("GET", "/changes",
              testkit::account::Fault::Answer(Reply::Problem(503, "unavailable"), 1));
  fake.Inject("GET", "/changes", testkit::account::Fault::Cut(10, 1));
  fake.AddChange(kEmail, "entitlement_changed");
  StepClock clock;
  EXPECT_OK(session.WaitEntitlementChange(ctx, "", 5s, clock));
  EXPECT_EQ(clock.slept.size(), 2u);

  fake.ExpireChangeCursors(kEmail);
  fake.Inject("GET", "/changes/cursor",
              testkit::account::Fault::Answer(Reply::Problem(403, "billing_disabled")));
  // When the fresh cursor can't be fetched, the wait has no position to go on from, so this
  // failure is returned instead of waited out.
  base::Error err = session.WaitEntitlementChange(ctx, "chg_0_1", 5s, clock);
  EXPECT_TRUE(IsCode(err, "billing_disabled")) << err.Text();
}

TEST_F(EntitlementTest, WaitEndsAtOnceWhenAChangeCameBeforeALaterPageFailed) {
  ScriptFeed({Page({"entitlement_changed"}, "c1", true), Reply::Raw(502, "<html>bad gateway")});
  StepClock clock;
  // The flag is looked at before the error, so the wait succeeds in its first round; with an
  // interval of an hour, a single sleep would delay the news that long.
  EXPECT_OK(session.WaitEntitlementChange(ctx, "c0", 1h, clock));
  EXPECT_TRUE(clock.slept.empty());
}

TEST_F(EntitlementTest, WaitEndsWithItsContextNotAfterTheInterval) {
  // An interval of an hour on the real clock: the context's end must cut it.
  auto [cancelable, cancel] = base::WithCancel(ctx);
  // Cancelling from inside the handler ends the context while the first round is under way.
  // Whether that round fails or still gets its page, the sleep after it returns the context's
  // error.
  fake.RouteSignedIn("GET", "/changes", [&cancel](const Call&, Account&) {
    cancel();
    return Page({}, "c1", false);
  });
  base::Error err = session.WaitEntitlementChange(cancelable, "c0", 1h);
  EXPECT_THAT(err, testkit::ErrorIs(base::ErrCanceled));

  // A context that has ended already: one round, then its error.
  err = session.WaitEntitlementChange(cancelable, "c0", 1h);
  // The round's own failure is treated like any other and only leads to the sleep, which is where
  // the ended context stops the wait.
  EXPECT_THAT(err, testkit::ErrorIs(base::ErrCanceled));
}

}  // namespace
}  // namespace davevizida::apiv2
