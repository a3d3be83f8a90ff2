/*
 * Tests the S3 key code on two levels. The plain tests run tables of inputs through the name and
 * expiry checks, the display texts and the types that hold a secret, with no session involved. The
 * tests on the signed-in fixture drive a session's key calls and compare the returned values as
 * well as the requests that were recorded, so a call that succeeds with a wrong body or one
 * request too many still fails. Tests that set the local zone change TZ within a scope and call
 * tzset inside and after it, because the C library keeps the zone for the whole process.
 */
#include "internal/apiv2/s3keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "internal/apiv2/testing/signed_in.h"
#include "internal/base/text.h"
#include "internal/logging/logger.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"

namespace davevizida::apiv2 {
namespace {

using fixture::kEmail;
using fixture::kPassword;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::account::Account;
using testkit::account::Fault;
using testkit::account::Json;
using testkit::account::Reply;
using testkit::account::S3KeyRecord;

// The typed password and a new key's secret are never printed, also not by
// a failing test: they are only compared inside EXPECT_TRUE.
bool Holds(std::string_view text, std::string_view secret) {
  // An empty secret is found in any text, so a check that a text does not hold the secret fails,
  // instead of passing unnoticed, when the secret itself got lost.
  return text.find(secret) != std::string_view::npos;
}

// Runs f under each of two zones: one where a late evening in UTC is
// already the next day locally.
template <class F>
void InTwoZones(F f) {
  // POSIX TZ offsets count westwards, so EAST-14 lies 14 hours ahead of UTC: 23:30 UTC on 7 March
  // is 13:30 on 8 March there.
  for (const char* tz : {"UTC0", "EAST-14"}) {
    testkit::ScopedEnv env("TZ", std::string(tz));
    tzset();
    // f gets true in the UTC round, which lets it pick the day it expects.
    f(std::string_view(tz) == "UTC0");
  }
  // The last override has gone out of scope by now. Without this call the C library could keep the
  // zone of the last round and pass it on to later tests.
  tzset();
}

TEST(S3KeyChecksTest, Names) {
  std::string nonASCII64;
  // Each round adds one character of two bytes, 128 bytes in the end. That the name passes shows
  // that the limit of 64 counts characters.
  for (int i = 0; i < 64; ++i) nonASCII64 += "\xC3\xA9";
  // An empty want marks a name that is accepted. A tab inside the name is refused but one at its
  // end is not, since blanks around a name don't count. The bytes C2 85 are the control character
  // U+0085, and a byte that is no valid UTF-8 gets the message about the length. The literals with
  // \x7f and \x85 are split before the b because a hex escape would otherwise take the b in as one
  // more digit.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"backup", ""},
      {nonASCII64, ""},
      {nonASCII64 + "e", "Key names can be at most 64 characters."},
      {"   ", "Give the key a name, such as the app that will use it."},
      {"", "Give the key a name, such as the app that will use it."},
      {"a\tb", "Key names can't contain control characters."},
      {"ab\t", ""},
      {"a\x7f"
       "b",
       "Key names can't contain control characters."},
      {"a\xC2\x85"
       "b",
       "Key names can't contain control characters."},
      {"a\xff", "Key names can be at most 64 characters."},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateS3KeyName(c.name);
    EXPECT_EQ(err ? err.Text() : "", c.want) << base::Quote(c.name);
    if (err) {
      // The type counts as much as the text: callers tell refused input from other failures by
      // finding InvalidInput in the error.
      EXPECT_NE(base::As<InvalidInput>(err), nullptr);
    }
  }
}

TEST(S3KeyChecksTest, Expiries) {
  // 7 March 2026, 15:20 two hours east of UTC.
  const base::Time now = base::Time::Date(2026, 3, 7, 15, 20, 0, 0, 7200);
  // A year after 29 February 2028 there is no such day, so the expected expiry rolls over to 1
  // March 2029.
  const base::Time leap = base::Time::Date(2028, 2, 29, 9, 0, 0, 0);
  // The custom text counts just for the custom choice: "nonsense" beside "30 days" does no harm.
  // The fixed spans keep the time of day, so 30 days after 7 March 15:20 is 6 April 15:20, while a
  // custom date means the midnight that starts it. Today is therefore refused and tomorrow is the
  // earliest date. At the far end 2031-03-07 still passes and the next day does not. The choice
  // must match exactly: three dots in place of the ellipsis character make it unknown.
  struct Case {
    std::string choice, custom;
    base::Time from;
    std::optional<base::Time> want;
    std::string error;
  } cases[] = {
      {"", "", now, std::nullopt, ""},
      {"Never", "2026-05-01", now, std::nullopt, ""},
      {"30 days", "nonsense", now, base::Time::Date(2026, 4, 6, 15, 20, 0, 0, 7200), ""},
      {"90 days", "", now, base::Time::Date(2026, 6, 5, 15, 20, 0, 0, 7200), ""},
      {"1 year", "", now, base::Time::Date(2027, 3, 7, 15, 20, 0, 0, 7200), ""},
      {"1 year", "", leap, base::Time::Date(2029, 3, 1, 9, 0, 0, 0), ""},
      {"Custom date\u2026", " 2026-03-08 ", now, base::Time::Date(2026, 3, 8, 0, 0, 0, 0, 7200),
       ""},
      {"Custom date\u2026", "2026-03-07", now, std::nullopt, "Choose a date after today."},
      {"Custom date\u2026", "2025-12-31", now, std::nullopt, "Choose a date after today."},
      {"Custom date\u2026", "2026-02-30", now, std::nullopt,
       "Enter the date as YYYY-MM-DD, for example 2026-09-07."},
      {"Custom date\u2026", "2026-2-3", now, std::nullopt,
       "Enter the date as YYYY-MM-DD, for example 2026-09-07."},
      {"Custom date\u2026", "", now, std::nullopt,
       "Enter the date as YYYY-MM-DD, for example 2026-09-07."},
      {"Custom date\u2026", "2031-03-07", now, base::Time::Date(2031, 3, 7, 0, 0, 0, 0, 7200), ""},
      {"Custom date\u2026", "2031-03-08", now, std::nullopt,
       "A key can last at most 5 years. Choose an earlier date."},
      {"Custom date...", "2026-05-01", now, std::nullopt, "Choose when the key expires."},
      {"2 weeks", "", now, std::nullopt, "Choose when the key expires."},
  };
  for (const Case& c : cases) {
    base::Result<std::optional<base::Time>> got = S3ExpiryFor(c.choice, c.custom, c.from);
    // The error text decides which way a row must go. An empty want can't, because no expiry is
    // also the right answer for "Never".
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.choice << " " << c.custom;
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_NE(base::As<InvalidInput>(got.error()), nullptr);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want) << c.choice << " " << c.custom;
  }
}

// A custom date is that day's midnight in the local zone, also across a
// change of summer time.
TEST(S3KeyChecksTest, ExpiryMidnightAcrossSummerTime) {
  {
    // The rule puts local time one hour ahead of UTC, and two hours from the last Sunday in March
    // to the last Sunday in October.
    testkit::ScopedEnv env("TZ", std::string("CET-1CEST,M3.5.0,M10.5.0/3"));
    tzset();
    const base::Time now = base::Time::Date(2026, 3, 7, 12, 0, 0, 0, 3600);
    base::Result<std::optional<base::Time>> got =
        S3ExpiryFor("Custom date\u2026", "2026-04-02", now);
    // This must not become an ASSERT: that would leave the test at once and skip the tzset at its
    // end, with this zone still loaded.
    EXPECT_OK(got);
    if (got) {
      // Summer time starts on 29 March 2026, between now and the chosen day, so midnight on 2
      // April is 22:00 UTC the evening before. Taking over the offset of now, one hour, would give
      // 23:00 UTC and an expiry one hour late.
      EXPECT_EQ(*got, base::Time::Date(2026, 4, 2, 0, 0, 0, 0, 7200));
    }
  }
  tzset();
}

TEST(S3KeyChecksTest, UTCOrNil) {
  EXPECT_EQ(utcOrNil(std::nullopt), Json(nullptr));
  // 14:30:15 two hours east is 12:30:15 UTC. The fraction is cut, as rounding would show second
  // 16.
  EXPECT_EQ(utcOrNil(base::Time::Date(2026, 3, 7, 14, 30, 15, 999999999, 7200)),
            Json("2026-03-07T12:30:15Z"));
}

TEST(S3KeyTextsTest, InTheLocalZone) {
  InTwoZones([](bool utc) {
    const base::Time late = base::Time::Date(2026, 3, 7, 23, 30, 0, 0);
    const std::string day = utc ? "7 Mar 2026" : "8 Mar 2026";
    // An expired key shows its expiry date if it has one, else the revocation date, else the bare
    // word. The first expired row has both dates, two days apart, to prove that order. A known
    // reason is put in words in brackets, an unknown one such as "whim" is left out, and an
    // unknown status is shown as it came.
    struct Case {
      std::string status;
      std::optional<base::Time> expires, revoked;
      std::optional<std::string> reason;
      std::string want;
    } cases[] = {
        {"active", std::nullopt, std::nullopt, std::nullopt, "Never expires"},
        {"active", late, std::nullopt, std::nullopt, "Expires " + day},
        {"expired", late, late.Add(std::chrono::hours(-48)), std::nullopt, "Expired " + day},
        {"expired", std::nullopt, late, std::nullopt, "Expired " + day},
        {"expired", std::nullopt, std::nullopt, std::nullopt, "Expired"},
        {"revoked", std::nullopt, late, "account_closed", "Revoked " + day + " (account closed)"},
        {"revoked", std::nullopt, std::nullopt, "create_failed", "Revoked (not created)"},
        {"revoked", std::nullopt, late, "account_deleted", "Revoked " + day + " (account deleted)"},
        {"revoked", std::nullopt, std::nullopt, "whim", "Revoked"},
        {"suspended", late, std::nullopt, std::nullopt, "suspended"},
    };
    for (const Case& c : cases) {
      S3Key k;
      k.Status = c.status;
      k.ExpiresAt = c.expires;
      k.RevokedAt = c.revoked;
      k.RevokeReason = c.reason;
      EXPECT_EQ(k.StatusText(), c.want);
    }
    // This goes the opposite way to S3ExpiryFor: a stored expiry becomes the two inputs of the
    // form. The date is the local day, so the same instant gives 7 March in one zone and 8 March
    // in the other.
    EXPECT_EQ(S3ExpiryChoiceOf(late),
              std::make_pair(std::string("Custom date\u2026"),
                             std::string(utc ? "2026-03-07" : "2026-03-08")));
    EXPECT_EQ(S3ExpiryChoiceOf(std::nullopt), std::make_pair(std::string("Never"), std::string()));
  });
}

TEST(S3KeyTextsTest, CountsHelpAndAddressing) {
  // With a limit the plural follows the limit, without one it follows the active count: "0 of 1
  // active key" but "0 active keys". A limit of 0 is a real limit that is reached at once, whereas
  // no limit is never reported as reached here.
  struct Case {
    std::optional<int64_t> limit;
    int64_t active;
    std::string want;
    bool atLimit;
  } cases[] = {
      {1, 0, "0 of 1 active key", false},        {5, 2, "2 of 5 active keys", false},
      {2, 2, "2 of 2 active keys", true},        {std::nullopt, 1, "1 active key", false},
      {std::nullopt, 0, "0 active keys", false}, {0, 0, "0 of 0 active keys", true},
  };
  for (const Case& c : cases) {
    S3KeyList l;
    l.Limit = c.limit;
    l.ActiveCount = c.active;
    EXPECT_EQ(l.CountText(), c.want);
    EXPECT_EQ(l.AtLimit(), c.atLimit) << c.want;
  }
  S3KeyList l;
  EXPECT_EQ(l.HelpLines(), std::vector<std::string>(s3HelpLines.begin(), s3HelpLines.end()));
  l.RestrictedAvailable = true;
  std::vector<std::string> lines = l.HelpLines();
  // Has to stop the test on failure, because entries 0 and 3 are read next.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "A normal key reaches all of your Nimbo storage, read and write. Advanced has keys "
            "that reach less.");
  EXPECT_EQ(lines[3], "S3 apps must use path-style addressing.");
  // Spelled as bytes, this ties the fifth choice to the ellipsis character U+2026, which the
  // expiry check insists on.
  EXPECT_EQ(expiryChoices[4], "Custom date\xE2\x80\xA6");

  // An empty style reads as path style. The comparison minds upper and lower case, so "Path" is
  // passed through like any unknown style.
  for (auto [style, want] : {std::pair{"", "Path-style"},
                             {"path", "Path-style"},
                             {"virtual", "virtual"},
                             {"Path", "Path"}}) {
    S3Connection c;
    c.Addressing = style;
    EXPECT_EQ(c.AddressingText(), want);
  }
}

TEST(S3KeyTextsTest, ErrorTexts) {
  // The problems made here share status 400, so the different texts in the table can't come from
  // the HTTP status; the code and the detail decide.
  auto problem = [](std::string code, std::string detail = "") {
    return MakeProblem(Problem(400, std::move(code), "A title", std::move(detail)));
  };
  // The deadline error sits two layers down and the outer message says just "timed out". The long
  // text in the table appears if the whole chain is searched for it.
  base::Error deadline = MakeUnreachable(
      base::Errorf({base::New("timed out"), base::ErrDeadlineExceeded}, "timed out"), kStartPage);
  // For most codes the server's detail wins over the built-in text, but not_found ignores it. For
  // s3_key_limit the detail is kept and advice is added, with the dots at its end reduced to one:
  // "2 keys..." becomes "2 keys. Revoke". An unknown code shows its detail, or its title if there
  // is none. A bare invalid_credentials shows the server's words; the text about the typed
  // password needs the wrongPassword wrapper.
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {{}, ""},
      {wrongPassword(problem("invalid_credentials")),
       "That password isn't right. Enter the password you use to sign in to Nimbo."},
      {ErrNotSignedIn, ErrNotSignedIn.Text()},
      {base::Wrap(ErrNeedsTerminal, "sign in"), "sign in: " + ErrNeedsTerminal.Text()},
      {deadline, "Nimbo took too long to answer. Check your internet connection and try again."},
      {MakeUnreachable(problem("unavailable"), kStartPage),
       "S3 keys can't be changed right now. Try again in a moment."},
      {MakeUnreachable(problem("unavailable", "Down for maintenance."), kStartPage),
       "Down for maintenance."},
      {MakeUnreachable(base::New("no route"), kStartPage),
       "Nimbo can't be reached right now. Check your internet connection and try again."},
      {base::New("plain"), "plain"},
      {problem("forbidden"), "This account can't make S3 keys."},
      {problem("forbidden", "Ask your admin."), "Ask your admin."},
      {problem("not_found", "ignored"), "That key no longer exists."},
      {problem("rate_limited"), "Too many attempts. Wait a few minutes and try again."},
      {problem("s3_key_limit", "Your plan allows 2 keys..."),
       "Your plan allows 2 keys. Revoke a key you no longer use, or upgrade your plan for more."},
      {problem("s3_key_limit"),
       "Your plan's S3 keys are all in use. Revoke a key you no longer use, or upgrade your plan "
       "for more."},
      {problem("session_revoked", "Gone."), "Gone."},
      {MakeProblem(Problem(401, "invalid_credentials", "Bad", "", "Try again.")),
       "Bad. Try again."},
      {problem("odd", "Odd detail."), "Odd detail."},
      {problem("odd"), "A title"},
  };
  for (const Case& c : cases) EXPECT_EQ(S3KeyErrorText(c.err), c.want);
}

TEST(S3KeySecretTest, NeverShownAndWipedOnClear) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  base::Result<base::Json> doc = base::ParseJson(
      R"({"id":"k1","name":"Back\"up","access_key_id":"AKID1","status":"active",)"
      R"("created_at":"2026-03-01T00:00:00Z","expires_at":null,"secret_access_key":")" +
      secret + R"(","connection":{"endpoint":"https://s3.test","addressing":""}})");
  ASSERT_OK(doc);
  NewS3Key key;
  ASSERT_OK(FromJSON(*doc, key));
  EXPECT_TRUE(key.SecretAccessKey.View() == secret);
  // The name is quoted and escaped, so a quotation mark inside it can't blur where the name ends.
  EXPECT_EQ(key.String(), "S3 key \"Back\\\"up\" (AKID1, secret hidden)");
  std::ostringstream printed;
  printed << key;
  EXPECT_EQ(printed.str(), key.String());
  base::Result<base::Json> j = ToJSON(key);
  ASSERT_OK(j);
  // Searching the whole marshalled text finds the secret under whatever field it might turn up.
  // The endpoint check after it shows that the other fields are still written.
  EXPECT_FALSE(Holds(base::Marshal(*j), secret));
  EXPECT_EQ(j->at("connection").at("endpoint"), "https://s3.test");

  logging::Capture capture;
  // The argument "key" becomes the prefix of each field checked below, as in key.id.
  capture.logger().Log(logging::Level::kInfo, "key created", key.LogFields("key"));
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_THAT(capture.Lines()[0], HasSubstr("key.id=k1 key.access_key_id=AKID1"));
  EXPECT_FALSE(Holds(capture.Lines()[0], secret));

  // A move hands the secret on and leaves nothing behind.
  NewS3Key moved = std::move(key);
  EXPECT_TRUE(moved.SecretAccessKey.View() == secret);
  // The standard leaves the content of a moved-from string open, so being empty here is a promise
  // that the secret type has to keep by itself.
  EXPECT_TRUE(key.SecretAccessKey.empty());
  moved.Clear();
  EXPECT_TRUE(moved.SecretAccessKey.empty());
  // Checked at compile time: a copy would be a second place that holds the secret and that Clear
  // on the first one never reaches.
  static_assert(!std::is_copy_constructible_v<NewS3Key>);
  static_assert(!std::is_copy_assignable_v<SecretText>);

  // Common string implementations keep short text inside the object, where a move copies the
  // characters. This case fails if the source isn't emptied explicitly.
  std::string shortSecret = "short";
  SecretText taken(std::move(shortSecret));
  EXPECT_TRUE(shortSecret.empty());
  EXPECT_TRUE(taken.View() == "short");
}

// The tests below work with what the signed-in fixture provides: session makes the calls, fake
// plays the server and its account, and Calls and Target read back what was sent.
class S3KeyEndpointsTest : public fixture::SignedInTest {
 protected:
  std::string Body(const std::string& method, const std::string& path) {
    std::vector<testkit::account::Call> calls = Calls(method, path);
    return calls.empty() ? "" : calls.back().body;
  }
};

TEST_F(S3KeyEndpointsTest, CreateSendsThePasswordOnlyInTheBody) {
  // The arguments are untidy on purpose of the check: blanks around the name, a zone two hours
  // east and 500 nanoseconds. The checks below expect all three to be normalised in the request.
  base::WithError<NewS3Key> created = session.CreateS3Key(
      ctx, "  laptop backup \t", base::Time::Date(2026, 4, 1, 14, 30, 5, 500, 7200), kPassword);
  ASSERT_OK(created.err);
  // A reference into created, not a copy. Once created is assigned again further down, key shows
  // the second key, so the checks on the first one must come before that.
  NewS3Key& key = created.value;
  EXPECT_EQ(key.Name, "laptop backup");
  EXPECT_FALSE(key.AccessKeyID.empty());
  EXPECT_FALSE(key.SecretAccessKey.empty());
  EXPECT_EQ(key.Connection.Endpoint, "https://s3.nimbo.test");
  ASSERT_TRUE(key.ExpiresAt);
  // 14:30:05 two hours east is 12:30:05 UTC, and the nanoseconds are gone.
  EXPECT_EQ(*key.ExpiresAt, base::Time::Date(2026, 4, 1, 12, 30, 5, 0));
  std::vector<testkit::account::Call> posts = Calls("POST", "/account/s3-keys");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/v2/account/s3-keys");
  // Compares the whole body, so a field too many fails as well as a missing one.
  EXPECT_TRUE(posts[0].JSON() == Json({{"name", "laptop backup"},
                                       {"expires_at", "2026-04-01T12:30:05Z"},
                                       {"password", kPassword}}));
  EXPECT_FALSE(Holds(posts[0].target, kPassword));
  // The login before it carried the saved password; the create's own
  // headers hold nothing of it.
  for (const auto& [name, value] : posts[0].rawHeaders) EXPECT_FALSE(Holds(value, kPassword));
  EXPECT_FALSE(Holds(key.String(), key.SecretAccessKey.View()));

  // Without an expiry the key is still sent, as null.
  created = session.CreateS3Key(ctx, "b", std::nullopt, kPassword);
  ASSERT_OK(created.err);
  EXPECT_TRUE(Calls("POST", "/account/s3-keys").back().JSON()["expires_at"].is_null());

  base::Result<S3KeyList> list = session.S3Keys(ctx);
  ASSERT_OK(list);
  ASSERT_EQ(list->Keys.size(), 2u);
  EXPECT_EQ(list->ActiveCount, 2);
  // Asks whether a limit is present, not whether it is zero: a limit of 0 would count as true
  // here.
  EXPECT_FALSE(list->Limit);
  EXPECT_TRUE(list->RestrictedAvailable);
  EXPECT_FALSE(list->Keys[0].Restricted());
}

TEST_F(S3KeyEndpointsTest, AWrongPasswordIsBothErrors) {
  const std::string typed = "not my password 9f8e";
  base::WithError<NewS3Key> created = session.CreateS3Key(ctx, "x", std::nullopt, typed);
  ASSERT_TRUE(created.err);
  // One error has to answer to both lookups: the sentinel lets callers ask for the password again,
  // and the server's Problem with its code stays reachable behind it.
  EXPECT_THAT(created.err, testkit::ErrorIs(ErrWrongPassword));
  const Problem* p = base::As<Problem>(created.err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Code, "invalid_credentials");
  EXPECT_EQ(created.err.Text(),
            "wrong password: The password is not right. Enter the password you sign in with.");
  EXPECT_FALSE(Holds(created.err.Text(), typed));
  // On failure the value beside the error stays empty, so nobody takes it for a created key.
  EXPECT_TRUE(created.value.ID.empty());
  EXPECT_EQ(S3KeyErrorText(created.err),
            "That password isn't right. Enter the password you use to sign in to Nimbo.");
  // A wrong typed password is final: no second sign-in, no second POST.
  EXPECT_EQ(Calls("POST", "/account/s3-keys").size(), 1u);
  EXPECT_EQ(Calls("POST", "/auth/login").size(), 1u);
}

TEST_F(S3KeyEndpointsTest, NoTokenNoPassword) {
  // Makes the sign-in itself fail while the password typed for the create is right. Without a
  // token the create must not go out, or the typed password would be sent for nothing.
  session.Password = []() -> base::Result<std::string> { return std::string("stale saved one"); };
  base::WithError<NewS3Key> created = session.CreateS3Key(ctx, "x", std::nullopt, kPassword);
  ASSERT_TRUE(created.err);
  EXPECT_TRUE(IsCode(created.err, "invalid_credentials"));
  // The saved password was refused, not the typed one. Matching ErrWrongPassword would make
  // callers ask the user for the wrong thing.
  EXPECT_FALSE(base::Is(created.err, ErrWrongPassword));
  EXPECT_TRUE(Calls("POST", "/account/s3-keys").empty());

  Session none;
  // Borrowing the client sends anything this session might request to the same fake, so the empty
  // list of calls below really proves something.
  none.Client = session.Client;
  created = none.CreateS3Key(ctx, "x", std::nullopt, kPassword);
  EXPECT_THAT(created.err, testkit::ErrorIs(ErrNotSignedIn));
  EXPECT_TRUE(Calls("POST", "/account/s3-keys").empty());
}

TEST_F(S3KeyEndpointsTest, LimitsAndIncompleteAnswers) {
  fake.UpdateAccount(kEmail, [](Account& a) { a.s3KeyLimit = 1; });
  ASSERT_OK(session.CreateS3Key(ctx, "one", std::nullopt, kPassword).err);
  base::WithError<NewS3Key> refused = session.CreateS3Key(ctx, "two", std::nullopt, kPassword);
  EXPECT_TRUE(IsCode(refused.err, "s3_key_limit"));
  // The odd plural comes from the server's detail, which is passed on as it is; CountText below
  // builds its own "1 active key".
  EXPECT_EQ(S3KeyErrorText(refused.err),
            "Your plan allows 1 active keys. Revoke a key you no longer use, or upgrade your plan "
            "for more.");
  base::Result<S3KeyList> list = session.S3Keys(ctx);
  ASSERT_OK(list);
  EXPECT_TRUE(list->AtLimit());
  EXPECT_EQ(list->CountText(), "1 of 1 active key");

  // Three answers that claim success: one without a secret, one without an access key ID and one
  // with an empty secret. None of them is a key that could be used.
  for (Json answer :
       {Json{{"id", "k"}, {"access_key_id", "AK"}}, Json{{"id", "k"}, {"secret_access_key", "S"}},
        Json{{"id", "k"}, {"access_key_id", "AK"}, {"secret_access_key", ""}}}) {
    // The account is at its limit already, so the injected answer has to come before the fake's
    // own, which would be s3_key_limit.
    fake.Inject("POST", "/account/s3-keys", Fault::Answer(Reply::JSON(201, answer), 1));
    base::WithError<NewS3Key> got = session.CreateS3Key(ctx, "x", std::nullopt, kPassword);
    const Unreachable* u = base::As<Unreachable>(got.err);
    ASSERT_NE(u, nullptr) << answer.dump();
    EXPECT_EQ(u->Err.Text(), "the new key came back incomplete");
    // The answer did carry an ID, yet the half-filled key is not handed out.
    EXPECT_TRUE(got.value.ID.empty());
  }
}

TEST_F(S3KeyEndpointsTest, RenameRedateRevokeAndCurrentAddress) {
  S3KeyRecord k;
  // The slash and the blank must be escaped to stay within one path segment. Sent raw, the slash
  // would split the ID in two and address another route.
  k.id = "key/1 a";
  k.name = "old";
  k.accessKeyID = "AK";
  fake.AddS3Key(kEmail, k);
  k.id = "key2";
  fake.AddS3Key(kEmail, k);

  base::Result<S3Key> renamed = session.RenameS3Key(ctx, "key/1 a", " new name ");
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->Name, "new name");
  EXPECT_EQ(Target("PATCH", "/account/s3-keys/"), "/v2/account/s3-keys/key%2F1%20a");
  // The body names just the changed field. An expires_at of null sent along would remove the
  // expiry, as the redating below does on purpose.
  EXPECT_EQ(Calls("PATCH", "/account/s3-keys/").back().JSON(), Json({{"name", "new name"}}));

  base::Result<S3Key> redated =
      session.SetS3KeyExpiry(ctx, "key/1 a", base::Time::Date(2027, 1, 2, 3, 4, 5, 6, -3600));
  ASSERT_OK(redated);
  ASSERT_TRUE(redated->ExpiresAt);
  EXPECT_EQ(Calls("PATCH", "/account/s3-keys/").back().JSON(),
            Json({{"expires_at", "2027-01-02T04:04:05Z"}}));
  redated = session.SetS3KeyExpiry(ctx, "key/1 a", std::nullopt);
  ASSERT_OK(redated);
  EXPECT_FALSE(redated->ExpiresAt);
  EXPECT_TRUE(Calls("PATCH", "/account/s3-keys/").back().JSON()["expires_at"].is_null());

  ASSERT_OK(session.RevokeS3Key(ctx, "key/1 a"));
  base::Error gone = session.RevokeS3Key(ctx, "key/1 a");
  EXPECT_EQ(S3KeyErrorText(gone), "That key no longer exists.");
  EXPECT_TRUE(IsCode(session.RenameS3Key(ctx, "nope", "x").error(), "not_found"));

  base::Result<int64_t> all = session.RevokeAllS3Keys(ctx);
  ASSERT_OK(all);
  // Counts the keys this call revoked: key2 alone, since the other was revoked before.
  EXPECT_EQ(*all, 1);
  base::Result<S3KeyList> list = session.S3Keys(ctx);
  ASSERT_OK(list);
  EXPECT_EQ(list->ActiveCount, 0);
  // A revoked key stays in the list and just changes its status; the active count is what drops.
  EXPECT_EQ(list->Keys[0].Status, "revoked");

  base::Result<std::string> address = session.CurrentAddress(ctx);
  ASSERT_OK(address);
  EXPECT_EQ(*address, "192.0.2.10");
}

TEST_F(S3KeyEndpointsTest, AnIDThatIsNoSegmentIsRefusedWithoutARequest) {
  // "/account/s3-keys/" and what a tidying proxy makes of "/account/s3-keys/.."
  // are one step from the route that revokes every key.
  for (std::string id : {"", " ", ".", ".."}) {
    // Covers each call that puts an ID into its path. The list is complete before the first check,
    // so one bad result doesn't keep the other calls from running.
    std::vector<base::Error> errs = {
        session.RevokeS3Key(ctx, id), session.RenameS3Key(ctx, id, "x").error(),
        session.SetS3KeyExpiry(ctx, id, std::nullopt).error(),
        session.SetS3KeyAccess(ctx, id, "pw", S3Access{}).err};
    for (const base::Error& err : errs) {
      const InvalidInput* invalid = base::As<InvalidInput>(err);
      ASSERT_NE(invalid, nullptr) << base::Quote(id) << ": " << err.Text();
      EXPECT_EQ(invalid->Message, "Give the ID of the S3 key.");
    }
  }
  // A shorter path also finds calls to the routes below it, which the PATCH checks in the test
  // above rely on.
  EXPECT_TRUE(Calls("DELETE", "/account/s3-keys").empty());
  EXPECT_TRUE(Calls("PATCH", "/account/s3-keys").empty());
  EXPECT_TRUE(Calls("PUT", "/account/s3-keys").empty());
}

}  // namespace
}  // namespace davevizida::apiv2
