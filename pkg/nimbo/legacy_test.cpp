// The legacy quota lookup: the quota texts as rclone takes them, the two
// requests against the fake legacy account API, their failures, and that no
// failure ever shows the password that travels in the sign-in's query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/testkit/legacy/fake_api.h"
#include "internal/version/version.h"
#include "pkg/nimbo/legacy.h"
#include "pkg/nimbo/legacy_internal.h"

namespace davevizida::nimbo {
namespace {

namespace legacy = testkit::legacy;

// The root context that the tests hand to the lookup. The cancellation test derives a child from
// it and cancels that one, so the other tests keep a live context.
base::Context ctx;

// One quotaSuffix input with its outcome. The want text is compared with the value or, when fails
// is set, with the error's whole text.
struct QuotaCase {
  std::string raw;   // the "quota" member's JSON text
  std::string want;  // the result, or the error text when failing
  bool fails = false;
};

TEST(QuotaSuffix, TurnsTheAPIsQuotaIntoASize) {
  // Strings are cleaned before they are judged: "50 GB" loses its blank and its B and leaves 50G.
  // A refused string is quoted in its cleaned form, while a refused value of another type appears
  // unquoted, as sent. 9223372036854775807 is the largest signed 64-bit integer, so one more must
  // fail instead of wrapping round.
  std::vector<QuotaCase> cases = {
      {"500", "500"},
      {"0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {R"("50 GB")", "50G"},
      {R"("1.5 TB")", "1.5T"},
      {R"("200")", "200"},
      {R"(" 10 24 K ")", "1024K"},
      {R"("2 g")", "2G"},
      {R"("7E")", "7E"},
      // Only the upper-case B goes before the upper-casing.
      {R"("50 gb")", R"(unexpected quota value "50GB")", true},
      {R"("5XG")", R"(unexpected quota value "5XG")", true},
      {R"("G")", R"(unexpected quota value "G")", true},
      {R"("1G5")", R"(unexpected quota value "1G5")", true},
      {R"("5GG")", R"(unexpected quota value "5GG")", true},
      {R"("-5G")", R"(unexpected quota value "-5G")", true},
      {R"("")", "empty quota", true},
      {R"("  B ")", "empty quota", true},
      {"null", "empty quota", true},
      {"1.5", "unexpected quota value 1.5", true},
      {"5e2", "unexpected quota value 5e2", true},
      {"9223372036854775808", "unexpected quota value 9223372036854775808", true},
      {"true", "unexpected quota value true", true},
      {R"({"bytes": 5})", R"(unexpected quota value {"bytes": 5})", true},
      {"", "unexpected quota value ", true},
  };
  for (const QuotaCase& c : cases) {
    base::Result<std::string> got = quotaSuffix(c.raw);
    if (c.fails) {
      // The streamed text is evaluated only when the assertion fails, so *got is read only when
      // there is a value. The same holds for got.error() in the other branch.
      ASSERT_FALSE(got) << c.raw << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.want) << c.raw;
    } else {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.raw;
    }
  }
}

// The text has to survive unparsed because quotaSuffix tells 500 from 5e2 by its spelling; a
// parsed number would lose that difference.
TEST(RawMember, KeepsTheMembersJSONTextAsSent) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The nested cases show that only the top level counts: {"used": {"quota": 1}, ...} must not
  // yield 1. Brackets and escaped quotes inside strings must not end a value early.
  std::vector<Case> cases = {
      {R"({"quota": 5e2})", "5e2"},
      {R"({"quota":-0})", "-0"},
      {R"({"quota" : [1, "]}", {"x": []}] , "used": 3})", R"([1, "]}", {"x": []}])"},
      {R"({"used": {"quota": 1}, "quota": "a\"}b"})", R"("a\"}b")"},
      {R"({"q\u0075ota": 7})", "7"},
      {R"({"QUOTA": 1})", "1"},
      // The exactly named member wins over one differing in case only.
      {R"({"quota": 1, "Quota": 2})", "1"},
      {R"({"Quota": 1, "quota": 2})", "2"},
      {R"({"quota": 1, "quota": 2})", "2"},
      {R"({"quota": null})", "null"},
      {R"({"used": 1})", ""},
      {"{}", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = rawMember(c.doc, "quota");
    // An absent member is a success with empty text, which keeps it apart from a JSON null, whose
    // text is "null".
    ASSERT_TRUE(got) << c.doc << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.doc;
  }
  // A document cut after the colon is an error, not an absent member.
  EXPECT_FALSE(rawMember(R"({"quota": )", "quota"));
}

// GoogleTest builds a new fixture for each test, so the fake's accounts, faults and recorded calls
// start afresh every time.
class LegacyQuotaTest : public ::testing::Test {
 protected:
  // The plus sign and the @ are escaped in a query but may stand as they are in a path, so one
  // address checks both encodings.
  static constexpr const char* kEmail = "me+x@example.com";
  // Every character that a query must escape, so that a leak in any form
  // would show.
  static constexpr const char* kPassword = "p&ss=w rd?#%/";

  Account account{kEmail, kPassword};
  legacy::FakeAPI api;
};

TEST_F(LegacyQuotaTest, SignsInAndReadsThePlanQuota) {
  // The quota is given as raw JSON, so the inner quotes make it a string; without them it would be
  // a number.
  api.AddAccount(kEmail, kPassword, R"("50 GB")");
  base::Result<std::string> quota = LegacyQuota(ctx, api.BaseURL(), account);
  ASSERT_TRUE(quota) << quota.error().Text();
  EXPECT_EQ(*quota, "50G");

  std::vector<legacy::Call> calls = api.Calls();
  // This must stop the test on a mismatch, since both calls are indexed below.
  ASSERT_EQ(calls.size(), 2u);
  const legacy::Call& signIn = calls[0];
  EXPECT_EQ(signIn.method, "POST");
  // In the query a blank becomes + and a real plus becomes %2B, so the two stay distinct.
  EXPECT_EQ(signIn.target,
            "/api/users/tokens?email=me%2Bx%40example.com&password=p%26ss%3Dw+rd%3F%23%25%2F");
  EXPECT_EQ(signIn.body, "");
  EXPECT_EQ(signIn.Header("User-Agent"), version::UserAgent());

  const legacy::Call& usage = calls[1];
  EXPECT_EQ(usage.method, "GET");
  // The path keeps + and @ unescaped, and the token travels in a header, not in the URL.
  EXPECT_EQ(usage.target, "/api/users/usage/me+x@example.com");
  EXPECT_EQ(usage.Header("Content-Type"), "application/json");
  EXPECT_EQ(usage.Header("User-Agent"), version::UserAgent());
  EXPECT_EQ(usage.Header("Token"), "legacy-token-1");
}

TEST_F(LegacyQuotaTest, ANumericQuotaIsAByteCount) {
  api.AddAccount(kEmail, kPassword, "500");
  base::Result<std::string> quota = LegacyQuota(ctx, api.BaseURL(), account);
  ASSERT_TRUE(quota) << quota.error().Text();
  EXPECT_EQ(*quota, "500");
}

TEST_F(LegacyQuotaTest, AnE_mailWithASlashStaysOnePathSegment) {
  Account odd{"a/b@example.com", "pw"};
  api.AddAccount(odd.Email, odd.Password, "1");
  base::Result<std::string> quota = LegacyQuota(ctx, api.BaseURL(), odd);
  ASSERT_TRUE(quota) << quota.error().Text();
  EXPECT_EQ(api.Calls().back().target, "/api/users/usage/a%2Fb@example.com");
}

TEST_F(LegacyQuotaTest, Failures) {
  struct Case {
    std::string name;
    std::string quotaJSON;  // the account's quota in the usage answer
    std::string password;   // used at the lookup
    // Names the request the case is about: a reply, if set, replaces that route's answer, and
    // kTokens also turns on the check that nothing followed the sign-in.
    legacy::Route route;
    // When empty, no fault is set and the failure comes from the password or the quota alone.
    std::optional<legacy::Reply> reply;
    std::string want;  // the whole error text, or its start when prefix
    bool prefix = false;
  };
  // Status 200 makes the body the only possible cause of the failure.
  auto json = [](std::string body) { return legacy::Reply{200, std::move(body)}; };
  // Well-formed JSON that is 13 bytes over the limit, counting the text around the x's, so only
  // its size can get it refused.
  std::string bigBody = R"({"token": ")" + std::string(kLegacyAnswerLimit, 'x') + R"("})";
  // Most texts are compared whole. The answer cut inside the token is 27 characters long, so the
  // parser stops at column 28, and an error that also quoted the token's beginning would not
  // match.
  std::vector<Case> cases = {
      {"wrong password", "1", "nope", legacy::Route::kTokens, {}, "Nimbo API token: HTTP 401"},
      {"token 401", "1", kPassword, legacy::Route::kTokens, legacy::Reply{401, "{}"},
       "Nimbo API token: HTTP 401"},
      {"token 503", "1", kPassword, legacy::Route::kTokens, legacy::Reply{503, ""},
       "Nimbo API token: HTTP 503"},
      {"token redirect", "1", kPassword, legacy::Route::kTokens, legacy::Reply{302, ""},
       "Nimbo API token: HTTP 302"},
      {"empty token", "1", kPassword, legacy::Route::kTokens, json(R"({"token": ""})"),
       "Nimbo API token: empty token"},
      {"no token", "1", kPassword, legacy::Route::kTokens, json(R"({"tok": "x"})"),
       "Nimbo API token: empty token"},
      {"token of the wrong type", "1", kPassword, legacy::Route::kTokens, json(R"({"token": 5})"),
       "Nimbo API token: json: ", true},
      {"token answer not JSON", "1", kPassword, legacy::Route::kTokens, json("<html>"),
       "Nimbo API token: json: ", true},
      {"token answer cut inside the token", "1", kPassword, legacy::Route::kTokens,
       json(R"({"token": "s3cr3t-api-token)"),
       "Nimbo API token: json: parse error at line 1, column 28: syntax error while parsing "
       "value - invalid string: missing closing quote"},
      {"token answer too long", "1", kPassword, legacy::Route::kTokens, json(bigBody),
       "Nimbo API token: answer body is larger than the limit", true},
      {"usage 500", "1", kPassword, legacy::Route::kUsage, legacy::Reply{500, "busy"},
       "Nimbo API usage: HTTP 500"},
      {"usage not an object", "1", kPassword, legacy::Route::kUsage, json("[1]"),
       "Nimbo API usage: ", true},
      {"usage not JSON", "1", kPassword, legacy::Route::kUsage, json(R"({"quota": 5)"),
       "Nimbo API usage: json: ", true},
      {"no quota member", "", kPassword, legacy::Route::kUsage, {}, "unexpected quota value "},
      {"quota null", "null", kPassword, legacy::Route::kUsage, {}, "empty quota"},
      {"quota a fraction",
       "1.5",
       kPassword,
       legacy::Route::kUsage,
       {},
       "unexpected quota value 1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake of its own for each case keeps faults from carrying over and lets the calls be
    // counted per case.
    legacy::FakeAPI fake;
    fake.AddAccount(kEmail, kPassword, c.quotaJSON);
    if (c.reply) fake.SetFault(c.route, legacy::Fault{c.reply, -1, -1});
    base::Result<std::string> quota = LegacyQuota(ctx, fake.BaseURL(), Account{kEmail, c.password});
    ASSERT_FALSE(quota) << "gave " << *quota;
    // Prefix cases leave the rest of the wording open, such as the JSON parser's own message.
    if (c.prefix) {
      EXPECT_TRUE(quota.error().Text().starts_with(c.want)) << quota.error().Text();
    } else {
      EXPECT_EQ(quota.error().Text(), c.want);
    }
    // A failed sign-in never goes on to the usage request.
    if (c.route == legacy::Route::kTokens) {
      // Exactly one call also shows that a failed sign-in, even a 503, is not tried again.
      EXPECT_EQ(fake.Calls().size(), 1u);
    }
  }
}

TEST_F(LegacyQuotaTest, NoFailureTextShowsThePassword) {
  api.AddAccount(kEmail, kPassword, "1");
  // The short forms catch a password that is cut off partway, raw or escaped. "password=" catches
  // the query itself, even if its value were masked.
  const std::vector<std::string> forms = {kPassword, base::QueryEscape(kPassword), "p&ss", "p%26ss",
                                          "password="};
  struct Case {
    std::string name;
    std::string base;
    std::optional<legacy::Fault> fault;
  };
  // The first two cases fail at the fake's sign-in; the others use a base address that never
  // reaches it and so need no fault.
  std::vector<Case> cases = {
      {"refused", api.BaseURL(), legacy::Fault{legacy::Reply{403, "forbidden"}, -1, -1}},
      {"cut in the answer", api.BaseURL(),
       legacy::Fault{legacy::Reply{200, R"({"token": "abcdefgh"})"}, 5, -1}},
      // Nothing listens on port 1 of the loopback.
      {"unreachable", "http://127.0.0.1:1/api", {}},
      {"malformed base", "http://127.0.0.1:1/a\npi", {}},
      {"unknown scheme", "nimbo://127.0.0.1/api", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the fixture's fake, so a fault left by an earlier case has to go first.
    api.ClearFaults();
    if (c.fault) api.SetFault(legacy::Route::kTokens, *c.fault);
    base::Result<std::string> quota = LegacyQuota(ctx, c.base, account);
    ASSERT_FALSE(quota);
    std::string text = quota.error().Text();
    for (const std::string& form : forms)
      EXPECT_EQ(text.find(form), std::string::npos) << form << " in: " << text;
  }
}

TEST_F(LegacyQuotaTest, ACancelledCallerEndsTheLookup) {
  // The account is valid, so only the cancellation can make the lookup fail.
  api.AddAccount(kEmail, kPassword, "1");
  auto [cancelled, cancel] = base::WithCancel(ctx);
  // Cancelled before the lookup starts, so the error must come from its first step, the sign-in.
  cancel();
  base::Result<std::string> quota = LegacyQuota(cancelled, api.BaseURL(), account);
  ASSERT_FALSE(quota);
  // The added prefix must not hide the cause: callers can still recognise ErrCanceled beneath it.
  EXPECT_TRUE(base::Is(quota.error(), base::ErrCanceled)) << quota.error().Text();
  EXPECT_TRUE(quota.error().Text().starts_with("Nimbo API token: ")) << quota.error().Text();
}

}  // namespace
}  // namespace davevizida::nimbo
