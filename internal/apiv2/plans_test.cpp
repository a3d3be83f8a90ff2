/*
 * Checks the texts of plans.cpp directly, then the plan, checkout, subscription and usage calls
 * against a fake account service. The call tests first put the fake into the wanted state, then
 * call through the fixture's session, and last compare both the decoded result and the request the
 * fake recorded. Most tests are tables whose failure output names the row. The zone test changes
 * the process-wide TZ setting, so it has to put the C library's zone back when it ends.
 */
#include "internal/apiv2/plans.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "internal/apiv2/testing/signed_in.h"
#include "internal/base/text.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"

namespace davevizida::apiv2 {
namespace {

using fixture::kEmail;
using testkit::account::Json;

// The rows sit on both sides of the rounding and unit limits. 999,949 is 999.949 KB, rounds to
// 999.9 and stays in KB; 999,950 would round to 1000.0 KB, so it is divided once more and shows as
// 1 MB. Negative sizes, down to the smallest int64, skip the units altogether.
TEST(FormatBytesTest, Rows) {
  struct Case {
    int64_t bytes;
    std::string want;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {999, "999 bytes"},
      {-5000, "-5000 bytes"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 bytes"},
      {1000, "1 KB"},
      {1049, "1 KB"},
      {1050, "1.1 KB"},  // 1.05 lies just above the tie as a double
      {1150, "1.1 KB"},  // 1.15 lies just below it
      {1250, "1.2 KB"},  // an exact tie goes to the even digit
      {1350, "1.4 KB"},
      {1500, "1.5 KB"},
      {999'949, "999.9 KB"},
      {999'950, "1 MB"},  // never "1000 KB"
      {1'234'567, "1.2 MB"},
      {999'950'000, "1 GB"},
      {1'000'000'000'000'000'000, "1 EB"},
      {std::numeric_limits<int64_t>::max(), "9.2 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.want) << c.bytes;
}

// Each status is checked in two zones, because a text built from the UTC date would pass in the
// first and fail in the second.
TEST(SubscriptionTextTest, StatusTextInTheLocalZone) {
  // 23:30 UTC on 5 March is already 6 March fourteen hours east.
  const base::Time late = base::Time::Date(2027, 3, 5, 23, 30, 0, 0);
  // The sign in a POSIX TZ string counts westward, so EAST-14 means UTC+14 and turns 23:30 into
  // 13:30 on the next day.
  struct Zone {
    const char* tz;
    std::string day;
  } zones[] = {{"UTC0", "5 March 2027"}, {"EAST-14", "6 March 2027"}};
  for (const Zone& z : zones) {
    testkit::ScopedEnv env("TZ", std::string(z.tz));
    // The C library may go on using the zone it parsed last, so it has to reread TZ after the
    // change and before a date is formatted.
    tzset();
    struct Case {
      Subscription sub;
      std::string want;
    };
    // Starts from a default Subscription and applies the row's own change, so a date the row does
    // not set stays absent and the shorter text is tested.
    auto with = [](std::string status, auto set) {
      Subscription s;
      s.Status = std::move(status);
      set(s);
      return s;
    };
    auto none = [](Subscription&) {};
    // The last row has a status the table in plans.cpp does not know: it is shown as received, and
    // the downgrade date is still added.
    std::vector<Case> cases = {
        {with("free", none), "Free plan"},
        {with("grace", [&](Subscription& s) { s.GraceEndsAt = late; }),
         "Payment problem: update your payment method by " + z.day},
        {with("grace", none), "Payment problem: update your payment method"},
        {with("active",
              [&](Subscription& s) {
                // Both dates are set to prove their order: StatusText looks at RenewsAt first, so
                // the 2030 expiry must not show.
                s.RenewsAt = late;
                s.ExpiresAt = base::Time::Date(2030, 1, 1, 12, 0, 0, 0);
              }),
         "Renews on " + z.day},
        {with("active", [&](Subscription& s) { s.ExpiresAt = late; }), "Paid until " + z.day},
        {with("active", none), "Active"},
        {with("cancelled", [&](Subscription& s) { s.ExpiresAt = late; }),
         "Cancelled; paid until " + z.day},
        {with("cancelled", none), "Cancelled"},
        {with("paused", [&](Subscription& s) { s.DowngradeAt = late; }),
         "Paused; becomes the free plan on " + z.day},
        {with("billing_retry", none), "Payment failed"},
        {with("on_hold", none), "Payment failed"},
        {with("pending", none), "Payment pending"},
        {with("expired", none), "Expired"},
        {with("refunded", none), "Refunded"},
        {with("revoked", none), "Access removed"},
        {with("frozen", [&](Subscription& s) { s.DowngradeAt = late; }),
         "frozen; becomes the free plan on " + z.day},
    };
    for (const Case& c : cases)
      EXPECT_EQ(c.sub.StatusText(), c.want) << z.tz << " " << c.sub.Status;
    // Every month by its English name, whatever the locale says.
    for (int m = 1; m <= 12; ++m) {
      Subscription s;
      s.Status = "active";
      // Midnight UTC on the 15th is 14:00 of the same day in the eastern zone, so one expected day
      // serves both passes.
      s.RenewsAt = base::Time::Date(2027, m, 15, 0, 0, 0, 0);
      static const char* kNames[] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};
      EXPECT_EQ(s.StatusText(), std::string("Renews on 15 ") + kNames[m - 1] + " 2027");
    }
  }
  tzset();  // back to the zone the test began in
}

// Sources are matched exactly, case included. Unlike an unknown status, an unknown source gives an
// empty text and not its raw value.
TEST(SubscriptionTextTest, SourceText) {
  struct Case {
    std::string source, want;
  } cases[] = {
      {"apple", "App Store"},
      {"google", "Google Play"},
      {"web", "nimbo.cloud"},
      {"", ""},
      {"Web", ""},
      {"stripe", ""},
  };
  for (const Case& c : cases) {
    Subscription s;
    s.Source = c.source;
    EXPECT_EQ(s.SourceText(), c.want) << c.source;
  }
}

class PlansTest : public fixture::SignedInTest {};

TEST_F(PlansTest, PlansNeedNoSignIn) {
  base::Result<std::vector<Plan>> plans = session.Client.Plans(ctx);
  ASSERT_OK(plans);
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[1].ID, "plus");
  EXPECT_EQ((*plans)[1].QuotaBytes, 1'000'000'000'000);
  EXPECT_EQ((*plans)[1].Price, "4.99");
  EXPECT_TRUE((*plans)[1].WebAvailable);
  // An absent feature list becomes an empty one here, so the match fails cleanly where
  // dereferencing the optional would be undefined.
  EXPECT_THAT((*plans)[1].Features.value_or(std::vector<std::string>{}),
              ::testing::ElementsAre("1 TB", "Link passwords"));
  std::vector<testkit::account::Call> calls = fake.Requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/v2/plans");
  // The fixture is signed in, yet the call goes through the session's Client, and the empty header
  // shows that no credentials went with it.
  EXPECT_EQ(calls[0].Header("Authorization"), "");
}

TEST_F(PlansTest, CheckoutSendsThePlanOnlyWhenGiven) {
  base::Result<Checkout> plus = session.WebCheckout(ctx, "plus");
  ASSERT_OK(plus);
  EXPECT_EQ(plus->URL, "https://checkout.nimbo.test/pay/c_1");
  EXPECT_TRUE(plus->ExpiresAt.Equal(base::Time::Date(2026, 1, 1, 0, 15, 0, 0)));
  ASSERT_OK(session.WebCheckout(ctx, ""));
  // Taken before the "gold" call below, so just the two accepted checkouts are counted.
  std::vector<testkit::account::Call> calls = Calls("POST", "/billing/web/checkout");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].JSON(), Json({{"plan_id", "plus"}}));
  // An empty plan ID leaves the member out; the body is {} and not a plan_id of "".
  EXPECT_EQ(calls[1].JSON(), Json::object());

  // The service's refusal comes back as its own Problem, because WebCheckout returns a failed call
  // before it looks at the URL.
  base::Error unknown = fixture::ErrorOf(session.WebCheckout(ctx, "gold"));
  EXPECT_TRUE(IsCode(unknown, "not_found")) << unknown.Text();
}

TEST_F(PlansTest, CheckoutRefusesAnUnusableURL) {
  struct Case {
    std::string url;
    bool usable;
  } cases[] = {
      {"https://pay.example/c/1?x=1", true},
      {"HTTPS://Pay.Example/c/1", true},
      {"http://pay.example/c/1", false},
      {"https://", false},
      {"https:///c/1", false},
      {"javascript:alert(1)", false},
      {"pay.example/c/1", false},
      {"https://pay example/\x01", false},
      {"", false},
  };
  for (const Case& c : cases) {
    fake.SetCheckoutURL(c.url);
    base::Result<Checkout> got = session.WebCheckout(ctx, "plus");
    if (c.usable) {
      EXPECT_OK(got);
      continue;
    }
    // Stops the test if the URL was accepted, since error() has no meaning on a successful result.
    ASSERT_FALSE(got) << base::Quote(c.url);
    const Unreachable* u = base::As<Unreachable>(got.error());
    ASSERT_NE(u, nullptr) << got.error().Text();
    EXPECT_EQ(u->Fallback, kStartPage);
    EXPECT_EQ(u->Err.Text(), "checkout answered an unusable URL " + base::Quote(c.url));
  }
}

TEST_F(PlansTest, SubscriptionAndUsage) {
  fake.UpdateAccount(kEmail, [](testkit::account::Account& a) {
    a.quotaBytes = 1'000'000'000'000;
    a.usedBytes = 123'456'789;
    a.subscription = {{"plan", {{"id", "plus"}, {"name", "Plus"}, {"features", nullptr}}},
                      {"status", "active"},
                      {"source", "web"},
                      {"quota_bytes", 1'000'000'000'000},
                      {"auto_renew", true},
                      {"renews_at", "2027-03-05T12:00:00Z"},
                      {"expires_at", nullptr},
                      {"manage_url", "https://nimbo.test/manage"}};
  });
  base::Result<Subscription> sub = session.Subscription(ctx);
  ASSERT_OK(sub);
  EXPECT_EQ(sub->Plan.Name, "Plus");
  // The fake sends features as null, which must stay apart from an empty list.
  EXPECT_FALSE(sub->Plan.Features);
  EXPECT_TRUE(sub->AutoRenew);
  ASSERT_TRUE(sub->RenewsAt);
  // expires_at is sent as null and grace_ends_at not at all; both must leave the optional unset.
  EXPECT_FALSE(sub->ExpiresAt);
  EXPECT_FALSE(sub->GraceEndsAt);
  EXPECT_EQ(sub->ManageURL.value_or(""), "https://nimbo.test/manage");
  EXPECT_EQ(sub->SourceText(), "nimbo.cloud");

  base::Result<Usage> usage = session.Usage(ctx);
  ASSERT_OK(usage);
  EXPECT_EQ(usage->QuotaBytes, 1'000'000'000'000);
  EXPECT_EQ(usage->UsedBytes, 123'456'789);
  EXPECT_EQ(Target("GET", "/billing/subscription"), "/v2/billing/subscription");
  EXPECT_EQ(Target("GET", "/account/usage"), "/v2/account/usage");
}

}  // namespace
}  // namespace davevizida::apiv2
