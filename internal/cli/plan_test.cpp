// The plan command as users run it, against the fake account service; the
// wait for a purchase in-process on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/apiv2/errors.h"
#include "internal/cli/plan.h"
#include "internal/cli/plan_command.h"
#include "internal/cli/testing/signed_in.h"
#include "internal/testkit/fake_clock.h"

namespace davevizida::cli {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;
using testing::SignedIn;
namespace fake = testkit::account;

// Signs in before each test, so that a refusal or a wrong line seen here comes from the plan
// command itself and not from a missing account.
class PlanCommand : public SignedIn {
 protected:
  void SetUp() override { signIn(); }

  // Overwrites all three fields together, so that nothing of one table case survives into the
  // next. Left out, the subscription becomes null, which the program reports as status "free" with
  // the quota taken from the usage.
  void usage(int64_t quota, int64_t used, fake::Json subscription = nullptr) {
    update([&](fake::Account& a) {
      a.quotaBytes = quota;
      a.usedBytes = used;
      a.subscription = subscription;
    });
  }

  // A web subscription in good standing. It carries its own 1 TB quota, which is why cases built
  // on it can pass an account quota of 0 and still expect "of 1 TB" in the storage line.
  static fake::Json paid(std::string name = "Plus") {
    return {{"plan", {{"id", "plus"}, {"name", name}, {"quota_bytes", 1'000'000'000'000}}},
            {"status", "active"},
            {"source", "web"},
            {"quota_bytes", 1'000'000'000'000},
            {"auto_renew", true},
            {"renews_at", "2027-03-05T10:00:00Z"},
            {"manage_url", "https://nimbo.cloud/account/billing"}};
  }
};

// Compares the whole output, so the order of the lines is part of the contract: plan, storage, the
// fill warning if there is one, status, manage address, and last the offer of more space.
TEST_F(PlanCommand, SummaryLinesByPlanAndFill) {
  // Expected on the free plan however empty it is, and on other plans as soon as a fill warning
  // shows. The paid case at 70 % and the paused one at 0 % must go without it.
  const std::string more = "More space: nimbodrive plan --upgrade\n";
  struct Case {
    std::string name;
    // Bytes in decimal units. The largest case, 190 PB, is 1.9e17 and fits in int64_t, but times
    // 100 it is 1.9e19, which is past even the unsigned 64-bit limit of about 1.84e19. Widening to
    // uint64_t would therefore not be enough to get its 95 %.
    int64_t quota, used;
    fake::Json subscription;
    std::string out;
  } cases[] = {
      {"free at 10 %: no manage line even with an address",
       10'000'000'000,
       1'000'000'000,
       {{"plan", {{"id", "free"}, {"name", "Free"}}},
        {"status", "free"},
        {"source", "web"},
        {"quota_bytes", 10'000'000'000},
        {"manage_url", "https://nimbo.cloud/account/billing"}},
       "Plan: Free\nStorage: 1 GB of 10 GB used (10%)\nStatus: Free plan\n" + more},
      {"paid at 85 %: the 80 % warning", 0, 850'000'000'000, paid(),
       "Plan: Plus (bought on nimbo.cloud)\nStorage: 850 GB of 1 TB used (85%)\nYour Nimbo is 80% "
       "full. Get more space or tidy up anytime.\nStatus: Renews on 5 March 2027\nManage: "
       "https://nimbo.cloud/account/billing\n" +
           more},
      {"paid at 70 %: nothing to warn of", 0, 700'000'000'000, paid(),
       "Plan: Plus (bought on nimbo.cloud)\nStorage: 700 GB of 1 TB used (70%)\nStatus: Renews on "
       "5 March 2027\nManage: https://nimbo.cloud/account/billing\n"},
      {"99 % is not full yet", 0, 990'000'000'000, paid(),
       "Plan: Plus (bought on nimbo.cloud)\nStorage: 990 GB of 1 TB used (99%)\nYour Nimbo is 95% "
       "full: you're almost out of space. Get more space now to keep your uploads going.\nStatus: "
       "Renews on 5 March 2027\nManage: https://nimbo.cloud/account/billing\n" +
           more},
      {"used equal to the quota is full", 0, 1'000'000'000'000, paid(),
       "Plan: Plus (bought on nimbo.cloud)\nStorage: 1 TB of 1 TB used (100%)\nYour Nimbo storage "
       "is full: new uploads are paused. Free up space or get more storage.\nStatus: Renews on 5 "
       "March 2027\nManage: https://nimbo.cloud/account/billing\n" +
           more},
      {"a plan without a name shows its quota; control characters show as ?",
       0,
       0,
       {{"plan", {{"id", "x"}}},
        {"status", "paused"},
        {"quota_bytes", 2'000'000'000'000},
        {"manage_url", "https://nimbo.cloud/\x1b]52;c;aGk=\x07"}},
       "Plan: 2 TB\nStorage: 0 bytes of 2 TB used (0%)\nStatus: Paused\nManage: "
       "https://nimbo.cloud/?]52;c;aGk=?\n"},
      // used × 100 passes 2^63 here: the percentage must still be exact.
      {"200 PB at 95 %",
       0,
       190'000'000'000'000'000,
       {{"plan", {{"id", "big"}, {"name", "Vault"}}},
        {"status", "active"},
        {"quota_bytes", 200'000'000'000'000'000}},
       "Plan: Vault\nStorage: 190 PB of 200 PB used (95%)\nYour Nimbo is 95% full: you're almost "
       "out of space. Get more space now to keep your uploads going.\nStatus: Active\n" +
           more},
  };
  for (const Case& c : cases) {
    // The cases share one signed-in account, so each sets its figures before the program runs.
    usage(c.quota, c.used, c.subscription);
    Outcome got = run({"plan"});
    EXPECT_EQ(got.code, 0) << c.name << "\n" << got.err;
    EXPECT_EQ(got.out, c.out) << c.name;
    // The warning about space is part of the summary on standard output and must not leak to
    // standard error.
    EXPECT_EQ(got.err, "") << c.name;
  }
}

// Usage is a nicety: when only that request fails, the command still succeeds with what the
// subscription tells it.
TEST_F(PlanCommand, WithoutUsageTheSummaryHasNoPercentageAndNoLevel) {
  usage(0, 0, paid());
  // Given without a count, the fault stays in place and meets both the text run and the JSON run
  // below.
  service.Inject("GET", "/account/usage",
                 fake::Fault::Answer(fake::Reply::Raw(503, "down for maintenance")));
  Outcome text = run({"plan"});
  EXPECT_EQ(text.code, 0) << text.err;
  // The storage line falls back to the bare quota, "1 TB", since a share worked out from an
  // unknown use would mislead.
  EXPECT_EQ(text.out,
            "Plan: Plus (bought on nimbo.cloud)\nStorage: 1 TB\nStatus: Renews on 5 March "
            "2027\nManage: https://nimbo.cloud/account/billing\n");
  Outcome json = run({"plan", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  // Here used_bytes is 0 because nothing is known; usage_known false is what tells a reader this
  // apart from an empty account, and storage_level is left out altogether. Fields the service did
  // not send, such as price and features, still appear, as empty strings, false or null.
  EXPECT_EQ(json.out, R"({
  "subscription": {
    "plan": {
      "id": "plus",
      "name": "Plus",
      "quota_bytes": 1000000000000,
      "price": "",
      "currency": "",
      "period": "",
      "web_available": false,
      "features": null
    },
    "status": "active",
    "source": "web",
    "quota_bytes": 1000000000000,
    "auto_renew": true,
    "renews_at": "2027-03-05T10:00:00Z",
    "expires_at": null,
    "grace_ends_at": null,
    "downgrade_at": null,
    "manage_url": "https://nimbo.cloud/account/billing"
  },
  "used_bytes": 0,
  "usage_known": false
}
)");
}

TEST_F(PlanCommand, JSONNamesTheLevelAndTheQuotaFromTheUsage) {
  // No subscription is set, so the quota must come from the usage: 9.1 GB of 10 GB is 91 %, which
  // lies in the level named warn_90.
  usage(10'000'000'000, 9'100'000'000);
  Outcome got = run({"plan", "--json"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_THAT(got.out, HasSubstr("\"status\": \"free\",\n    \"source\": \"\",\n    "
                                 "\"quota_bytes\": 10000000000,"));
  // Matching up to the closing brace pins storage_level as the last key, the counterpart of the
  // test above, where usage_known ends the object.
  EXPECT_THAT(got.out,
              ::testing::EndsWith("  \"used_bytes\": 9100000000,\n  \"usage_known\": true,\n  "
                                  "\"storage_level\": \"warn_90\"\n}\n"));
}

// IDs are padded to 12 characters and names to 8, each followed by a blank. The 15 characters of
// "max-yearly-2026" overflow their column and keep just that one blank, so nothing is cut. A
// period with no wording, here "week", leaves its column empty, and the tab in a name prints as
// "?".
TEST_F(PlanCommand, PlansListPadsItsColumns) {
  service.SetPlans({{{"id", "free"}, {"name", "Free"}, {"period", "free"}},
                    {{"id", "plus"}, {"name", "Plus"}, {"period", "month"}},
                    {{"id", "max-yearly-2026"}, {"name", "Maximum"}, {"period", "year"}},
                    {{"id", "wk"}, {"name", "Week\tly"}, {"period", "week"}}});
  Outcome got = run({"plan", "--plans"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "free         Free     free\n"
            "plus         Plus     monthly\n"
            "max-yearly-2026 Maximum  yearly\n"
            "wk           Week?ly  \n");
}

TEST_F(PlanCommand, UpgradePrintsTheAddressAndOpensTheBrowser) {
  // A browser opener that records its arguments, first on the search path.
  std::string bin = home.file("bin");
  ::mkdir(bin.c_str(), 0700);
  std::string record = home.file("opened");
  {
    std::ofstream script(bin + "/xdg-open");
    // Writes each argument on a line of its own, so an extra argument, or an address split in two
    // by a shell, would show up in the record.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << record << "\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0700);
  // Ends in a newline because the program prints the address as a line and the recorder does the
  // same; one string then serves for both comparisons.
  const std::string url = "https://checkout.nimbo.test/pay/c_1\n";

  auto l = launch({"plan", "plus", "--upgrade"});  // the word before the flag
  l.env["PATH"] = bin + ":/usr/bin:/bin";
  Outcome opened = testing::RunProgram(l);
  EXPECT_EQ(opened.code, 0) << opened.err;
  EXPECT_EQ(opened.out, url);
  std::ifstream in(record);
  std::string args((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(args, url);
  auto requests = service.Requests();
  ASSERT_FALSE(requests.empty());
  // The plan ID given as a word has to reach the service in the body of the last request made.
  EXPECT_EQ(requests.back().JSON(), base::Json({{"plan_id", "plus"}}));

  l.args = {"plan", "--upgrade", "--no-browser"};
  Outcome printed = testing::RunProgram(l);
  EXPECT_EQ(printed.out, url);
  // Without a plan ID the body is an empty object, not a plan_id with an empty value.
  EXPECT_EQ(service.Requests().back().JSON(), base::Json::object());

  // With no opener to be found on the search path, the upgrade still counts as a success: the
  // address is printed as before, and a line asks the user to open it by hand.
  l.env["PATH"] = home.file("nowhere");
  l.args = {"plan", "--upgrade"};
  Outcome noBrowser = testing::RunProgram(l);
  EXPECT_EQ(noBrowser.code, 0);
  EXPECT_EQ(noBrowser.out,
            url + "Open that address in your browser to upgrade (it works for 15 minutes).\n");
}

// With --json the answer is the address and its expiry alone; --wait is accepted but does not hold
// the answer back.
TEST_F(PlanCommand, UpgradeAsJSONWithWaitAnswersAtOnce) {
  Outcome got = run({"plan", "--upgrade", "--json", "--wait"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "{\n  \"url\": \"https://checkout.nimbo.test/pay/c_1\",\n  \"expires_at\": "
            "\"2026-01-01T00:15:00Z\"\n}\n");
  // The wait polls the change feed, so no request to it shows that the wait never began.
  EXPECT_EQ(service.Count("GET", "/changes"), 0u);
}

TEST_F(PlanCommand, ArgumentsAndRefusals) {
  const std::string usage =
      "Usage:\n"
      "  nimbodrive plan [--json]               show your Nimbo plan, storage used and renewal\n"
      "  nimbodrive plan --upgrade [<plan id>] [--wait]\n"
      "                                         open the nimbo.cloud upgrade page in your "
      "browser\n"
      "                                         (--wait: wait for the purchase, then show the "
      "new plan)\n"
      "  nimbodrive plan --plans                list the plans\n"
      "\n"
      "--upgrade prints the address too (add --no-browser to only print it). The page\n"
      "asks you to sign in to your Nimbo account; your plan changes as soon as the\n"
      "payment goes through.\n";
  const std::string flags =
      "  -json\n    \tprint JSON\n  -no-browser\n    \twith --upgrade: print the address, don't "
      "open it\n  -plans\n    \tlist the plans\n  -upgrade\n    \topen the upgrade page\n  "
      "-wait\n    \twith --upgrade: wait (up to 30 minutes) for the purchase, then show the new "
      "plan\n";
  // Four forms of answer. Help prints usage and options and exits 0. An option the parser rejects
  // appears twice, first from the parser above the usage, then as the program's own error. A
  // misplaced plan ID brings the usage without the option list, and a clash between options gets a
  // single line.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"plan", "-h"}, 0, usage + flags},
      {{"plan", "--bogus"},
       1,
       "flag provided but not defined: -bogus\n" + usage + flags +
           "davevizida: flag provided but not defined: -bogus\n"},
      {{"plan", "plus"}, 1, "davevizida: a plan ID goes with --upgrade\n\n" + usage + "\n"},
      {{"plan", "--upgrade", "a", "b"},
       1,
       "davevizida: a plan ID goes with --upgrade\n\n" + usage + "\n"},
      {{"plan", "--upgrade", "--plans"},
       1,
       "davevizida: --upgrade and --plans don't go together\n"},
      {{"plan", "--wait"}, 1, "davevizida: --wait goes with --upgrade\n"},
  };
  for (const Case& c : cases) {
    Outcome got = run(c.args);
    EXPECT_EQ(got.code, c.code) << c.args.back();
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err) << c.args.back();
  }
  // Counted over the whole table: arguments are judged before the service is asked for anything.
  EXPECT_EQ(service.Requests().size(), 0u);
}

TEST_F(PlanCommand, ServiceRefusalsAreWordedForTheUser) {
  // A refusal is normally worded as our text, ": " and the service's own sentence. For
  // terms_required the advice on how to accept replaces that sentence, so "Accept the terms." must
  // not show up.
  struct Case {
    fake::Reply reply;
    std::string err;
  } cases[] = {
      {fake::Reply::Problem(503, "billing_disabled", "", "Billing is off."),
       "davevizida: upgrades are paused right now; try again later: Billing is off.\n"},
      {fake::Reply::Problem(401, "session_revoked", "", "This device was signed out."),
       "davevizida: Nimbo Zovaz could not sign in: This device was signed out.\n"},
      {fake::Reply::Problem(403, "terms_required", "", "Accept the terms."),
       "davevizida: accept Nimbo's Terms of Service and Privacy Policy first: run `davevizida "
       "terms`, or in the Nimbo Zovaz app choose Settings > Review terms\n"},
      // The service's words never drive the terminal.
      {fake::Reply::Problem(503, "billing_disabled", "", "Off\x1b]0;owned\x07 for\x1b[2J now."),
       "davevizida: upgrades are paused right now; try again later: Off?]0;owned? for?[2J now.\n"},
  };
  for (const Case& c : cases) {
    // Drops the previous case's standing answer, which would otherwise still be in force for the
    // same path.
    service.ClearFaults();
    service.Inject("GET", "/billing/subscription", fake::Fault::Answer(c.reply));
    Outcome got = run({"plan"});
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  // A subscription of the wrong shape is an answer that cannot be used.
  service.ClearFaults();
  // The HTTP status is 200 and the JSON is well formed, but the status field holds a number where
  // text belongs. That must end in an error, not in a summary with a gap.
  service.Inject("GET", "/billing/subscription",
                 fake::Fault::Answer(fake::Reply::JSON(200, {{"status", 7}})));
  Outcome bad = run({"plan"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("unexpected answer from"));
}

// Calls runPlan directly with a session built by hand, which skips the argument parser and the
// saved account and lets a test supply the clock and the browser opener.
class PlanWait : public SignedIn {
 protected:
  PlanWait() {
    session.Client = apiv2::New(service.BaseURL());
    session.Email = testing::kEmail;
    session.Password = [] { return std::string(testing::kPassword); };
  }
  // Returns what the command printed and hands its error back through result, so that a test can
  // check both even when the wait fails.
  std::string runWait(testkit::FakeClock& clock, planOpts opts, base::Error* result,
                      const std::function<void()>& purchase) {
    // Does what the parser would have done for --upgrade --wait. The browser must stay enabled,
    // since the opener is the hook through which the purchase happens.
    opts.upgrade = true;
    opts.wait = true;
    opts.noBrowser = false;
    std::FILE* out = std::tmpfile();
    *result = runPlan(
        base::Context::Background(), session, out,
        [&](const std::string&) {
          // Runs at the moment a user would have the checkout page open. The empty error then
          // reports that the browser started, so no hint to open the address by hand is printed.
          purchase();
          return base::Error();
        },
        opts, clock);
    return testing::ReadBack(out);
  }
  apiv2::Session session;
};

TEST_F(PlanWait, APurchaseShowsTheNewPlan) {
  testkit::FakeClock clock(testkit::FakeClock::Mode::kRecord);
  // The feed misses once; the next round, 5 s later, sees the change.
  service.Inject("GET", "/changes", fake::Fault::Answer(fake::Reply::Raw(502, "bad gateway"), 1));
  base::Error err;
  std::string out = runWait(clock, {}, &err, [&] {
    // Two things have to change: the feed entry is what ends the wait, and the larger quota is
    // what the new summary shows. The plan stays "Free" because no subscription is set.
    update([](fake::Account& a) { a.quotaBytes = 1'000'000'000'000; });
    service.AddChange(testing::kEmail, "entitlement_changed");
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out,
            "https://checkout.nimbo.test/pay/c_1\nWaiting for your purchase to go through\u2026\n"
            "Your plan changed:\nPlan: Free\nStorage: 0 bytes of 1 TB used (0%)\nStatus: Free "
            "plan\nMore space: nimbodrive plan --upgrade\n");
  // One sleep of 5 s shows both that a poll of 0 means the default and that the failed round was
  // retried instead of ending the wait.
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>{std::chrono::seconds(5)});
}

TEST_F(PlanWait, NoPurchaseWithinTheLimit) {
  testkit::FakeClock clock;  // never advanced: only the limit ends the wait
  planOpts opts;
  // Replaces the default of 30 minutes that 0 stands for, so that the test is over in a fraction
  // of a second.
  opts.waitFor = std::chrono::milliseconds(200);
  base::Error err;
  std::string out = runWait(clock, opts, &err, [] {});
  EXPECT_EQ(err.Text(), "no purchase arrived in 30 minutes; run `davevizida plan` later to check");
  // When the limit passes, the output stops after the waiting line; the old plan is not shown as
  // if it were news.
  EXPECT_EQ(out,
            "https://checkout.nimbo.test/pay/c_1\nWaiting for your purchase to go through\u2026\n");
}

}  // namespace
}  // namespace davevizida::cli
