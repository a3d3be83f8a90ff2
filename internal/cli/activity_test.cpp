// The activity and badges commands as users run them, against the fake
// account service; local times in a zone two hours east of UTC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/activity.h"
#include "internal/cli/testing/signed_in.h"

namespace davevizida::cli {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;
using testing::SignedIn;
using ::testing::StartsWith;
namespace fake = testkit::account;

// Builds one activity entry as the service would send it. The fields in more are laid over the
// four common ones after they are set, so a key given in both places takes its value from more.
fake::Json event(std::string id, std::string at, std::string action, std::string category,
                 fake::Json more = fake::Json::object()) {
  // The nested braces become a JSON object because each inner pair starts with a string.
  fake::Json e = {{"id", id}, {"at", at}, {"action", action}, {"category", category}};
  for (auto& [k, v] : more.items()) e[k] = v;
  return e;
}

// Each test starts signed in, so its first command already has a session to use. The list given to
// events() replaces the account's activity as a whole instead of adding to it, which is why
// events({}) gives an account with no activity.
class ActivityCommand : public SignedIn {
 protected:
  void SetUp() override { signIn(); }
  void events(std::vector<fake::Json> list) {
    update([&](fake::Account& a) { a.activity = list; });
  }
};

// The second event shows that the date moves with the zone: 23:30 UTC on 4 March is printed as
// 01:30 on 5 March. Control characters in the service's texts come out as one "?" each, so the
// escape sequences in the file name and in the detail reach the terminal as plain text.
TEST_F(ActivityCommand, TableOfEventsNewestFirst) {
  events({
      event("e1", "2026-03-05T12:07:00Z", "sign_in", "security",
            {{"current_session", true},
             {"platform", "windows"},
             {"ip", "192.0.2.1"},
             {"mfa_method", "totp"},
             {"detail", "first time"}}),
      event("e2", "2026-03-04T23:30:00Z", "file_uploaded", "files",
            {{"item_name", "report\x1b[2J.pdf"}, {"detail", "\x1b]52;c;aGk=\x07"}}),
      event("e3", "2026-03-01T08:00:00Z", "bulk_deleted", "files", {{"count", 3}}),
  });
  Outcome got = run({"activity"});
  EXPECT_EQ(got.code, 0) << got.err;
  // The widest middle cell, in the first row, is 71 characters, and two spaces separate it from
  // the detail. The second row's cell has 24, hence 71 - 24 + 2 = 49 spaces, and the third has 15,
  // hence 58. The dash and the dots count as one character each although they take several bytes
  // in UTF-8. The last column gets no padding, but an empty detail still leaves the spaces in
  // front of it.
  EXPECT_EQ(got.out,
            "2026-03-05 14:07  Signed in \u2014 This device \u00b7 windows \u00b7 192.0.2.1 \u00b7 "
            "with authenticator code  first time\n"
            "2026-03-05 01:30  Uploaded: report?[2J.pdf" +
                std::string(49, ' ') +
                "?]52;c;aGk=?\n"
                "2026-03-01 10:00  3 items deleted" +
                std::string(58, ' ') + "\n");
  EXPECT_EQ(got.err, "");
}

// Checks both the number of lines printed and the limit that was put in each request, since a
// right count alone could come from asking for too much and dropping the rest.
TEST_F(ActivityCommand, PagesUpToTheLimitAndFiltersByCategory) {
  std::vector<fake::Json> list;
  for (int i = 0; i < 25; i++) {
    // Indexes 0, 5, 10, 15 and 20 become "security", which gives the five lines expected from the
    // filtered run.
    list.push_back(event("e" + std::to_string(i), "2026-03-01T08:00:00Z", "sign_in",
                         i % 5 == 0 ? "security" : "files"));
  }
  events(list);
  Outcome five = run({"activity", "--category", "security"});
  EXPECT_EQ(std::count(five.out.begin(), five.out.end(), '\n'), 5u);
  Outcome twenty = run({"activity", "--limit", "20"});
  EXPECT_EQ(std::count(twenty.out.begin(), twenty.out.end(), '\n'), 20u);
  // More is asked for than a page may hold, so the request carries 1000. The account has only 25
  // events, and the run must stop after that one answer.
  Outcome all = run({"activity", "--limit=5000"});
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 25u);
  std::vector<std::string> limits;
  for (const auto& r : service.Requests()) {
    if (r.path == "/activity") limits.push_back(r.Query("category") + ":" + r.Query("limit"));
  }
  // Three runs, one request each, in the order they were made. The first run names no limit and so
  // shows the default of 30; an empty category stands before the colon in the other two.
  EXPECT_EQ(limits, (std::vector<std::string>{"security:30", ":20", ":1000"}));
}

TEST_F(ActivityCommand, FiveThousandAsksForFullPagesWhileTheyCome) {
  int pages = 0;
  service.Route("GET", "/activity", [&](const fake::Call& c) {
    pages++;
    fake::Json page = {{"events", fake::Json::array()}};
    for (int i = 0; i < std::stoi(c.Query("limit")); i++) {
      page["events"].push_back(event("x", "2026-03-01T08:00:00Z", "payment", "billing"));
    }
    page["next_cursor"] = "c" + std::to_string(pages);
    return fake::Reply::JSON(200, page);
  });
  Outcome got = run({"activity", "--limit", "5000", "--json"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(pages, 5);
}

TEST_F(ActivityCommand, JSONKeepsTheServiceTextsAndNoEventsIsNull) {
  // The name is split into two literals because a hex escape takes in as many hex digits as follow
  // it: written together, the final "b" would become part of the escape.
  events({event("e1", "2026-03-05T12:07:00Z", "file_uploaded", "files",
                {{"item_name",
                  "a\x1b"
                  "b"},
                 {"detail", "d"}})});
  Outcome got = run({"activity", "--json"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, R"([
  {
    "id": "e1",
    "at": "2026-03-05T12:07:00Z",
    "action": "file_uploaded",
    "category": "files",
    "item_name": "a\u001bb",
    "current_session": false,
    "detail": "d"
  }
]
)");
  // With nothing to list, the JSON form prints null and not an empty array, and the text form
  // prints a sentence.
  events({});
  Outcome none = run({"activity", "--json"});
  EXPECT_EQ(none.out, "null\n");
  Outcome text = run({"activity"});
  EXPECT_EQ(text.out, "No activity yet.\n");
}

// First the table is checked against a fixed answer, then signing out is checked against sessions
// the fake service really keeps, since those have to disappear once they are signed out.
TEST_F(ActivityCommand, DevicesTableAndSignOuts) {
  // The second session's time carries its own offset: 09:05 at +01:00 is 08:05 UTC and is shown as
  // 10:05 local time. Its empty platform drops the dot and the platform from the device cell. The
  // final argument limits this answer to one request, so later runs see the service's own
  // sessions.
  service.Inject(
      "GET", "/auth/sessions",
      fake::Fault::Answer(
          fake::Reply::JSON(
              200,
              {{"sessions",
                {{{"id", "ses_1"},
                  {"device", {{"install_id", "i1"}, {"name", "Desk"}, {"platform", "windows"}}},
                  {"created_at", "2026-01-01T00:00:00Z"},
                  {"last_seen_at", "2026-03-05T12:07:00Z"},
                  {"last_ip", "192.0.2.1"},
                  {"current", true}},
                 {{"id", "ses_22"},
                  {"device", {{"install_id", "i2"}, {"name", "Phone\x1b[31m"}, {"platform", ""}}},
                  {"created_at", "2026-01-01T00:00:00Z"},
                  {"last_seen_at", "2026-02-01T09:05:00+01:00"},
                  {"last_ip", "2001:db8::7"},
                  {"current", false}}}}}),
          1));
  Outcome table = run({"activity", "--devices"});
  EXPECT_EQ(table.code, 0) << table.err;
  // Here the last column is padded too: the longest address has 11 characters, so each address
  // cell is 13 wide with its two spaces.
  EXPECT_EQ(table.out,
            "ID      DEVICE                        LAST ACTIVE       ADDRESS      \n"
            "ses_1   Desk (this device) \u00b7 windows  2026-03-05 14:07  192.0.2.1    \n"
            "ses_22  Phone?[31m                    2026-02-01 10:05  2001:db8::7  \n");

  // Real sessions: the command's own and two others.
  service.IssueRefreshToken(testing::kEmail);
  service.IssueRefreshToken(testing::kEmail);
  Outcome devices = run({"activity", "--devices", "--json"});
  ASSERT_EQ(devices.code, 0) << devices.err;
  auto list = base::ParseJson(devices.out);
  ASSERT_TRUE(list && list->is_array()) << devices.out;
  // The steps below need this to be a session other than the command's own, otherwise signing it
  // out would end the session that the next runs depend on.
  std::string other = (*list)[0]["id"];

  Outcome one = run({"activity", "--sign-out", other});
  EXPECT_EQ(one.out, "Signed out.\n");
  // The ID is no longer among the signed-in devices, so repeating the sign-out is an error with
  // exit code 1, not a silent success.
  Outcome again = run({"activity", "--sign-out", other});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "davevizida: no signed-in device has ID \"" + other +
                           "\" (see `davevizida activity --devices`)\n");
  Outcome others = run({"activity", "--sign-out-others"});
  // The runs share one session through the saved refresh token: the
  // others are the two issued ones, less the one signed out, and the first
  // run's password sign-in before its token was saved.
  EXPECT_EQ(others.out, "Signed out 2 other devices.\n");
  // Unlike an unknown ID, having no other device left is not treated as a mistake: the command
  // says so on standard output.
  Outcome none = run({"activity", "--sign-out-others"});
  EXPECT_EQ(none.out, "No other devices were signed in.\n");
}

// The limits 0 and 5001 lie just outside the accepted range of 1 to 5000. Category names must
// match in case, so "Security" is refused. The last two cases cover two of the ways in which the
// device options exclude each other.
TEST_F(ActivityCommand, ArgumentsAreCheckedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--limit", "0"}, "davevizida: --limit must be between 1 and 5000\n"},
      {{"--limit", "5001"}, "davevizida: --limit must be between 1 and 5000\n"},
      {{"--category", "Security"},
       "davevizida: --category must be one of security, sharing, billing, files\n"},
      {{"--devices", "--sign-out-others"},
       "davevizida: --devices, --sign-out and --sign-out-others don't go together\n"},
      {{"--devices", "--sign-out", "x"},
       "davevizida: --devices, --sign-out and --sign-out-others don't go together\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"activity"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome got = run(args);
    EXPECT_EQ(got.code, 1) << c.args[0];
    EXPECT_EQ(got.err, c.err) << c.args[0];
  }
  // A stray word is answered with the usage text after the message, whereas the bad option values
  // above give a single line.
  Outcome stray = run({"activity", "now"});
  EXPECT_THAT(stray.err, ::testing::StartsWith("davevizida: unexpected \"now\"\n\nUsage:\n"));
  // Help goes to standard error but counts as success.
  Outcome help = run({"activity", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, HasSubstr("whether a two-step code was used.\n  -category string\n    "
                                  "\tonly this kind of activity: security, sharing, billing, "
                                  "files\n  -devices\n"));
  EXPECT_THAT(help.err, HasSubstr("  -limit int\n    \thow many entries to show (at most 5000) "
                                  "(default 30)\n"));
  // "--sign-out" with an empty value counts as not given.
  events({});
  // If the empty value counted as given, this would clash with --devices and fail as in the cases
  // above.
  Outcome empty = run({"activity", "--devices", "--sign-out="});
  EXPECT_EQ(empty.code, 0) << empty.err;
  // Listing devices does not ask for activity, so the count stays at zero, which also shows that
  // the refused runs earlier in this test did not reach this path.
  EXPECT_EQ(service.Count("GET", "/activity"), 0u);
}

// Every account command meets an unusable answer the same way: as the
// service out of reach, nothing printed on standard output.
TEST_F(ActivityCommand, UnusableAnswersOfEveryCommand) {
  // Each entry pairs a command with the first request that matters to it, so that a fault put on
  // that request is certain to be met.
  struct Case {
    std::vector<std::string> args;
    std::string method, path;
  } commands[] = {
      {{"activity"}, "GET", "/activity"},     {{"activity", "--devices"}, "GET", "/auth/sessions"},
      {{"badges"}, "GET", "/account/badges"}, {{"plan", "--plans"}, "GET", "/plans"},
      {{"search", "x"}, "GET", "/search"},    {{"share", "--list"}, "GET", "/shares"},
  };
  // The first answer gives all the list fields a number at once, so that one body serves the six
  // commands: each reads its own field and finds the wrong type.
  const fake::Fault faults[] = {
      // Each command's list of the wrong type.
      fake::Fault::Answer(fake::Reply::JSON(200, {{"events", 5},
                                                  {"sessions", 5},
                                                  {"earned", 5},
                                                  {"plans", 5},
                                                  {"items", 5},
                                                  {"shares", 5}})),
      fake::Fault::Cut(7),
      fake::Fault::Answer(fake::Reply::Raw(502, "<html>bad gateway</html>", "text/html")),
  };
  for (const Case& c : commands) {
    for (const fake::Fault& f : faults) {
      // Removes the fault of the previous round, which could otherwise still be waiting and answer
      // in place of the one being tested.
      service.ClearFaults();
      service.Inject(c.method, c.path, f);
      Outcome got = run(c.args);
      EXPECT_EQ(got.code, 1) << c.path;
      EXPECT_EQ(got.out, "") << c.path;
      EXPECT_THAT(got.err,
                  StartsWith("davevizida: Nimbo's account service can't be reached right now ("))
          << c.path;
    }
  }
}

// Badges -------------------------------------------------------------------------------------

class BadgesCommand : public SignedIn {
 protected:
  // The three badges cover different cases: one with two levels, one with a single level and an
  // escape sequence in its name, and one hidden until earned, which must not turn up in the lists
  // or counts of badges still to earn.
  void SetUp() override {
    signIn();
    service.SetBadgeCatalog(
        {{"catalog_version", "v1"},
         {"categories", {{{"id", "use"}, {"name", "Using Nimbo"}}}},
         {"badges",
          {{{"id", "uploader"},
            {"category", "use"},
            {"name", "Uploader"},
            {"description", "Upload files"},
            {"levels",
             {{{"level", 1},
               {"label", ""},
               {"threshold", 10},
               {"unit", "count"},
               {"text", "10 files"}},
              {{"level", 2},
               {"label", ""},
               {"threshold", 100},
               {"unit", "count"},
               {"text", "100 files"}}}},
            {"icon", ""},
            {"hidden_until_earned", false}},
           {{"id", "sharer"},
            {"category", "use"},
            {"name", "Sharer\x1b[5m"},
            {"description", "Share a link"},
            {"levels",
             {{{"level", 1}, {"label", ""}, {"threshold", 1}, {"unit", "count"}, {"text", ""}}}},
            {"icon", ""},
            {"hidden_until_earned", false}},
           {{"id", "secret"},
            {"category", "use"},
            {"name", "Secret"},
            {"description", "?"},
            {"levels", fake::Json::array()},
            {"icon", ""},
            {"hidden_until_earned", true}}}}});
  }
};

// "uploader" is both earned and in progress, so it is listed once, under the earned ones, with its
// next level below. Levels without a label are named Bronze and Silver. The target of 0 for
// "sharer" must give 0% and not a division by zero. The earning time, 23:30 UTC on 4 March, is
// dated 5 March locally, and a badge not yet seen is marked NEW.
TEST_F(BadgesCommand, EarnedThenStillToEarn) {
  update([](fake::Account& a) {
    a.badges = {
        {{"id", "uploader"}, {"level", 1}, {"earned_at", "2026-03-04T23:30:00Z"}, {"seen", false}}};
    a.badgeProgress = {
        {{"id", "uploader"},
         {"next_level", 2},
         {"current", 37},
         {"target", 100},
         {"unit", "count"}},
        {{"id", "sharer"}, {"next_level", 1}, {"current", 0}, {"target", 0}, {"unit", "count"}}};
  });
  Outcome got = run({"badges", "--all"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "Earned (1)\n"
            "  Uploader (Bronze)          5 Mar 2026            NEW\n"
            "    next: [####------]  37%  37 of 100 for Silver  \n"
            "    [x] Bronze               10 files              \n"
            "    [ ] Silver               100 files             \n"
            "\n"
            "Still to earn (1)\n"
            "  Sharer?[5m  Share a link  [----------]   0%  0 of 0\n");
  // --all adds nothing for a badge of one level: without it only the level
  // lines go.
  Outcome plain = run({"badges"});
  EXPECT_EQ(plain.out,
            "Earned (1)\n"
            "  Uploader (Bronze)          5 Mar 2026            NEW\n"
            "    next: [####------]  37%  37 of 100 for Silver  \n"
            "\n"
            "Still to earn (1)\n"
            "  Sharer?[5m  Share a link  [----------]   0%  0 of 0\n");
}

// With no progress reported, the badges are still listed from the catalog but without bars. The
// count is 2, not 3, because the hidden badge stays out.
TEST_F(BadgesCommand, ANewAccountHasNoneYet) {
  Outcome got = run({"badges"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "No badges yet. Keep using Nimbo: your first ones are close.\n\nStill to earn (2)\n"
            "  Uploader    Upload files  \n"
            "  Sharer?[5m  Share a link  \n");
}

TEST_F(BadgesCommand, JSONIsTheServicesAnswerAndWithAllTheCatalogToo) {
  Outcome account = run({"badges", "--json"});
  EXPECT_EQ(account.code, 0) << account.err;
  EXPECT_EQ(account.out,
            "{\n  \"catalog_version\": \"v1\",\n  \"earned\": [],\n  \"progress\": [],\n  "
            "\"evaluated_at\": \"2026-03-01T12:00:00Z\"\n}\n");
  // This has to be checked before the next run, which does fetch the catalog. Plain --json passes
  // on the account's answer and needs no badge names.
  EXPECT_EQ(service.Count("GET", "/badges/catalog"), 0u);
  Outcome all = run({"badges", "--all", "--json"});
  EXPECT_EQ(all.code, 0) << all.err;
  auto both = base::ParseJson(all.out);
  ASSERT_TRUE(both) << all.out;
  EXPECT_EQ((*both)["account"]["catalog_version"], "v1");
  // The name is compared with its escape character still in it: JSON keeps what the service sent.
  EXPECT_EQ((*both)["catalog"]["badges"][1]["name"], "Sharer\x1b[5m");
  EXPECT_EQ(both->begin().key(), "account");
}

// The table takes the badge names from the catalog, so it cannot be printed without one. The
// --json run succeeds under the same fault because it does not ask for the catalog.
TEST_F(BadgesCommand, ACatalogThatCannotBeHadFailsTheTable) {
  service.Inject("GET", "/badges/catalog", fake::Fault::Answer(fake::Reply::Raw(503, "down")));
  Outcome got = run({"badges"});
  EXPECT_EQ(got.code, 1);
  EXPECT_THAT(got.err, HasSubstr("HTTP 503 from"));
  Outcome json = run({"badges", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
}

TEST(ProgressBar, RoundsTheBarAndCutsThePercentage) {
  EXPECT_EQ(progressBar(0.37), "[####------]  37%");
  EXPECT_EQ(progressBar(0.95), "[##########]  95%");
  EXPECT_EQ(progressBar(0), "[----------]   0%");
  EXPECT_EQ(progressBar(1), "[##########] 100%");
  EXPECT_EQ(progressBar(0.04), "[----------]   4%");
  EXPECT_EQ(progressBar(0.05), "[#---------]   5%");
}

}  // namespace
}  // namespace davevizida::cli
