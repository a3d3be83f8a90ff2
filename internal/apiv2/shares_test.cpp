/*
 * Runs Session's share operations against a fake account service and checks both ends: the result
 * or error the caller gets, and the requests the service recorded. The fixture gives the signed-in
 * account two files. From there a test lets the fake answer from its stored shares, injects a
 * fault ahead of a call, or replaces a route with its own handler. Recorded requests pile up
 * within a test, so steps that count them after earlier traffic clear the record first.
 */
#include "internal/apiv2/shares.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/apiv2/testing/signed_in.h"
#include "internal/base/text.h"
#include "internal/testkit/matchers.h"

namespace davevizida::apiv2 {
namespace {

using fixture::kEmail;
using ::testing::ElementsAre;
using testkit::account::Account;
using testkit::account::Call;
using testkit::account::FileItem;
using testkit::account::Json;
using testkit::account::Reply;
using testkit::account::ShareRecord;

// Link passwords are secrets: a test that fails must not print them either,
// so they are only ever compared inside EXPECT_TRUE.
constexpr const char* kLinkPassword = "open sesame 42";

// Returns the keys in the order the object iterates them, so a test can pin the order of the
// fields as well as their presence.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Holds two files in one account, so that a listing filtered by one item can be shown to leave out
// shares of the other.
class SharesTest : public fixture::SignedInTest {
 protected:
  SharesTest() {
    FileItem f;
    f.name = "report.pdf";
    item = fake.AddItem(kEmail, f);
    f.name = "other.pdf";
    otherItem = fake.AddItem(kEmail, f);
  }

  // The IDs as the fake handed them out; expected request bodies and targets are built from these.
  std::string item;
  std::string otherItem;
};

TEST_F(SharesTest, CreateSendsOnlyWhatIsSet) {
  ShareCreate plain;
  plain.ItemID = item;
  // `Kind` is left empty here, so the "link" in the answer and in the recorded body comes from the
  // default that CreateShare fills in.
  base::Result<Share> link = session.CreateShare(ctx, plain);
  ASSERT_OK(link);
  EXPECT_EQ(link->Kind, "link");
  EXPECT_EQ(link->Status, "active");
  EXPECT_TRUE(link->URL.starts_with("https://nimbo.test/s/"));
  EXPECT_FALSE(link->HasPassword);
  EXPECT_TRUE(link->AllowDownload);
  EXPECT_FALSE(link->ExpiresAt);
  EXPECT_FALSE(link->MaxDownloads);
  ASSERT_TRUE(link->Item);
  EXPECT_EQ(link->Item->Name, "report.pdf");

  ShareCreate full;
  full.ItemID = item;
  full.Kind = "link";
  full.AllowDownload = false;
  full.Password = kLinkPassword;
  // The last argument is the offset from UTC in seconds: 7200 is two hours, which is written as
  // +02:00 in the body checked below.
  full.ExpiresAt = base::Time::Date(2026, 6, 1, 12, 0, 0, 0, 7200);
  // Zero is a value that was set, unlike an empty optional, so it must reach the service. That is
  // why the answer is read with a fallback of -1, which a lost zero would show.
  full.MaxDownloads = 0;
  full.Message = "for you";
  base::Result<Share> guarded = session.CreateShare(ctx, full);
  ASSERT_OK(guarded);
  EXPECT_TRUE(guarded->HasPassword);
  EXPECT_FALSE(guarded->AllowDownload);
  EXPECT_EQ(guarded->MaxDownloads.value_or(-1), 0);
  ASSERT_TRUE(guarded->ExpiresAt);
  EXPECT_TRUE(guarded->ExpiresAt->Equal(*full.ExpiresAt));

  std::vector<Call> calls = Calls("POST", "/shares");
  ASSERT_EQ(calls.size(), 2u);
  // An exact comparison: options left unset are absent from the body, not sent as null or as a
  // default.
  EXPECT_EQ(calls[0].JSON(), Json({{"item_id", item}, {"kind", "link"}}));
  Json sent = calls[1].JSON();
  // The order matters here, and it is the order in which the fields are written, not an
  // alphabetical one.
  EXPECT_THAT(Keys(sent), ElementsAre("item_id", "kind", "allow_download", "password", "expires_at",
                                      "max_downloads", "message"));
  EXPECT_EQ(sent["allow_download"], false);
  EXPECT_EQ(sent["max_downloads"], 0);
  EXPECT_EQ(sent["expires_at"], "2026-06-01T12:00:00+02:00");
  EXPECT_TRUE(sent["password"] == kLinkPassword);
  // Shares are stored in the order they were made, so the second record belongs to the guarded
  // link.
  std::vector<ShareRecord> stored = fake.Shares(kEmail);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[1].password == kLinkPassword);
  EXPECT_EQ(stored[1].message, "for you");
}

// Covers both sides of each limit (5 and 6, 256 and 257), an empty password, which is set and
// therefore checked, and a kind other than link. The accented cases tell characters from bytes:
// five of them take 10 bytes and would pass a byte count.
TEST_F(SharesTest, LinkPasswordLengthIsCheckedWithoutARequest) {
  struct Case {
    std::string password;
    std::string kind;
    bool ok;
  } cases[] = {
      {"12345", "link", false},
      {"", "link", false},
      {std::string(257, 'p'), "link", false},
      {"12345", "invite", false},
      {"123456", "link", true},
      {std::string(256, 'p'), "link", true},
      {"\u00E9\u00E9\u00E9\u00E9\u00E9", "link", false},  // 10 bytes, 5 characters
      {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", "link", true},
  };
  for (const Case& c : cases) {
    // Accepted cases do send a POST, so without this a refused case after them would find requests
    // that are not its own.
    fake.ClearRequests();
    ShareCreate create;
    create.ItemID = item;
    create.Kind = c.kind;
    create.Password = c.password;
    base::Result<Share> got = session.CreateShare(ctx, create);
    // Failure messages name the length, which identifies the case without printing the password.
    const size_t length = base::RuneCount(c.password);
    if (c.ok) {
      EXPECT_OK(got);
      continue;
    }
    ASSERT_FALSE(got) << length << " characters";
    const InvalidInput* in = base::As<InvalidInput>(got.error());
    ASSERT_NE(in, nullptr) << length << " characters";
    // The limits are spelled out here, so a change to kMinLinkPassword or kMaxLinkPassword must be
    // carried into this text and the cases above.
    EXPECT_EQ(in->Message, "A link password needs 6 to 256 characters.");
    EXPECT_TRUE(Calls("POST", "/shares").empty()) << length << " characters";
  }
}

TEST_F(SharesTest, AnExpiryThatCannotBeWrittenIsRefusedWithoutARequest) {
  ShareCreate create;
  create.ItemID = item;
  // Year 12026 has five digits and cannot be written in the timestamp format. The error arises
  // while the body is built, before CreateShare reaches its request.
  create.ExpiresAt = base::Time::Date(12026, 1, 1, 0, 0, 0, 0);
  base::Error err = fixture::ErrorOf(session.CreateShare(ctx, create));
  EXPECT_EQ(err.Text(), "Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(SharesTest, ThePasswordStaysOutOfTextsAndErrors) {
  ShareCreate create;
  create.ItemID = "i1";
  create.Password = kLinkPassword;
  // The kind prints as nothing because the default is filled in only inside CreateShare, on its
  // own copy. Of the password, the text tells only whether one is set.
  EXPECT_EQ(create.String(), "ShareCreate{item i1, kind , password true}");
  std::ostringstream printed;
  printed << create;
  EXPECT_EQ(printed.str(), create.String());
  create.Password.reset();
  create.Kind = "link";
  EXPECT_EQ(create.String(), "ShareCreate{item i1, kind link, password false}");

  // However the request fails, the error's text does not carry it.
  create.ItemID = item;
  create.Password = kLinkPassword;
  // Each entry makes the request fail by another route: a cut exchange, a problem with a code, a
  // 500 whose body is not JSON, and a 201 with an empty ID, which CreateShare itself rejects.
  std::vector<std::function<void()>> faults = {
      [&] { fake.Inject("POST", "/shares", testkit::account::Fault::Cut(20, 1)); },
      [&] {
        fake.Inject("POST", "/shares",
                    testkit::account::Fault::Answer(Reply::Problem(400, "password_invalid"), 1));
      },
      [&] {
        fake.Inject("POST", "/shares", testkit::account::Fault::Answer(Reply::Raw(500, "oops"), 1));
      },
      [&] {
        fake.Inject("POST", "/shares",
                    testkit::account::Fault::Answer(Reply::JSON(201, {{"id", ""}}), 1));
      },
  };
  for (const auto& fault : faults) {
    // Set right before the call, so that each fault meets exactly one create.
    fault();
    base::Error err = fixture::ErrorOf(session.CreateShare(ctx, create));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().find(kLinkPassword) == std::string::npos);
    // The quoted field name is looked for as well, since finding it would mean that the request
    // body had been copied into the error.
    EXPECT_TRUE(err.Text().find("\"password\"") == std::string::npos);
  }
  // A service that quotes the link password in its problem.
  fake.Inject("POST", "/shares",
              testkit::account::Fault::Answer(
                  Reply::Problem(400, "password_invalid", "",
                                 std::string("link password ") + kLinkPassword + " is too common"),
                  1));
  base::Error echoed = fixture::ErrorOf(session.CreateShare(ctx, create));
  // Only the password is replaced; the rest of the service's message and its problem code stay
  // usable.
  EXPECT_TRUE(echoed.Text() == "link password [redacted] is too common");
  EXPECT_TRUE(IsCode(echoed, "password_invalid"));
  // Five characters, so CreateShare refuses it by itself, and that message must not quote the
  // value either.
  create.Password = "short";
  base::Error refused = fixture::ErrorOf(session.CreateShare(ctx, create));
  EXPECT_TRUE(refused.Text().find("short") == std::string::npos);
}

TEST_F(SharesTest, AnAnswerWithoutALinkIsUnreachable) {
  // Every request asks for a link, yet the verdict follows the answer: without a URL, "link" fails
  // while "invite" or no kind at all passes. An empty ID fails even with a URL present.
  struct Case {
    std::string name;
    Json answer;
    bool ok;
  } cases[] = {
      {"no ID", {{"id", ""}, {"kind", "link"}, {"url", "https://nimbo.test/s/1"}}, false},
      {"a link without URL", {{"id", "sh_1"}, {"kind", "link"}, {"url", ""}}, false},
      {"no URL, another kind", {{"id", "sh_1"}, {"kind", "invite"}}, true},
      {"no kind in the answer", {{"id", "sh_1"}}, true},
  };
  for (const Case& c : cases) {
    fake.Inject("POST", "/shares", testkit::account::Fault::Answer(Reply::JSON(201, c.answer), 1));
    ShareCreate create;
    create.ItemID = item;
    base::Result<Share> got = session.CreateShare(ctx, create);
    if (c.ok) {
      EXPECT_OK(got);
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    const Unreachable* u = base::As<Unreachable>(got.error());
    ASSERT_NE(u, nullptr) << c.name << ": " << got.error().Text();
    // `Err` holds the cause that CreateShare wrapped, and `Fallback` the page it named along with
    // it.
    EXPECT_EQ(u->Err.Text(), "the share was answered without a link");
    EXPECT_EQ(u->Fallback, kStartPage);
  }
}

TEST_F(SharesTest, ListingReadsEveryPageOfTwoHundred) {
  for (int i = 0; i < 450; ++i) {
    ShareRecord s;
    s.id = "sh_" + std::to_string(i);
    // True for 7, 157 and 307, so three of the 450 shares belong to the other file and 447 remain
    // for `item`.
    s.itemID = i % 150 == 7 ? otherItem : item;
    s.url = "https://nimbo.test/s/" + std::to_string(i);
    fake.AddShare(kEmail, s);
  }
  base::Result<std::vector<Share>> mine = session.ListShares(ctx, item);
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 447u);
  EXPECT_EQ(mine->front().ID, "sh_0");
  EXPECT_EQ(mine->back().ID, "sh_449");
  std::vector<Call> calls = Calls("GET", "/shares");
  // 447 shares at 200 a page make 200, 200 and 47; the third answer has no further cursor, so no
  // fourth request follows.
  ASSERT_EQ(calls.size(), 3u);
  // Query parameters come out sorted by name, whatever order ListShares sets them in.
  EXPECT_EQ(calls[0].target, "/v2/shares?item_id=" + base::QueryEscape(item) + "&limit=200");
  EXPECT_EQ(calls[1].target,
            "/v2/shares?cursor=shl_200&item_id=" + base::QueryEscape(item) + "&limit=200");

  fake.ClearRequests();
  // An empty item ID drops the `item_id` filter and lists the shares of the whole account.
  base::Result<std::vector<Share>> all = session.ListShares(ctx, "");
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 450u);
  EXPECT_EQ(Calls("GET", "/shares").front().target, "/v2/shares?limit=200");

  // A later page that fails leaves nothing.
  auto n = std::make_shared<int>(0);
  // The first call answers with one share and a cursor, the next with a problem. The counter is
  // shared through a pointer, so copies of the handler count together.
  fake.RouteSignedIn("GET", "/shares", [n](const Call&, Account&) {
    if ((*n)++ == 0) {
      return Reply::JSON(200, {{"shares", Json::array({{{"id", "sh_a"}}})}, {"next_cursor", "x"}});
    }
    return Reply::Problem(500, "internal");
  });
  base::Result<std::vector<Share>> cut = session.ListShares(ctx, item);
  EXPECT_FALSE(cut);
  // The error of the second page comes through with its code, and the share "sh_a" from the first
  // is not returned.
  EXPECT_TRUE(IsCode(fixture::ErrorOf(cut), "internal"));
}

TEST_F(SharesTest, CursorsThatCycleOrNeverEndStopTheListing) {
  struct Case {
    std::string name;
    // Takes the number of the answer, counted from 0, and gives the cursor that answer hands out.
    std::function<std::string(size_t)> next;
    // The first request carries no cursor. With A every time, the second answer repeats the cursor
    // it was asked with, so two requests are made; with A, B, A the third answer brings back A.
    // Cursors that never repeat are stopped only by the page cap of 1000.
    size_t wantRequests;
  } cases[] = {
      {"the cursor just used", [](size_t) { return std::string("A"); }, 2},
      {"A, B, A", [](size_t n) { return std::string(n % 2 ? "B" : "A"); }, 3},
      {"a new one every time", [](size_t n) { return "c" + std::to_string(n); }, 1000},
  };
  for (const Case& c : cases) {
    fake.ClearRequests();
    auto n = std::make_shared<size_t>(0);
    fake.RouteSignedIn("GET", "/shares", [&c, n](const Call&, Account&) {
      size_t i = (*n)++;
      return Reply::JSON(200, {{"shares", Json::array({{{"id", "sh_" + std::to_string(i)}}})},
                               {"next_cursor", c.next(i)}});
    });
    base::Result<std::vector<Share>> got = session.ListShares(ctx, item);
    ASSERT_OK(got);
    // Each answer holds one share, so equal counts show that the last page read is kept and that
    // stopping early is a success, not an error.
    EXPECT_EQ(Calls("GET", "/shares").size(), c.wantRequests) << c.name;
    EXPECT_EQ(got->size(), c.wantRequests) << c.name;
  }
}

TEST_F(SharesTest, Revoke) {
  ShareCreate create;
  create.ItemID = item;
  base::Result<Share> link = session.CreateShare(ctx, create);
  ASSERT_OK(link);
  fake.ClearRequests();

  // Empty, whitespace and dot segments are refused locally; the check after the loop shows that
  // none of them caused a request.
  for (const char* blank : {"", " ", " \t\n", ".", ".."}) {
    base::Error err = session.RevokeShare(ctx, blank);
    const InvalidInput* in = base::As<InvalidInput>(err);
    ASSERT_NE(in, nullptr) << base::Quote(blank);
    EXPECT_EQ(in->Message, "Give the ID of the share to revoke (see `davevizida share --list`).");
  }
  EXPECT_TRUE(fake.Requests().empty());

  // As typed: blanks around the ID are sent, escaped within one segment.
  base::Error padded = session.RevokeShare(ctx, " " + link->ID + " ");
  EXPECT_TRUE(IsCode(padded, "not_found")) << padded.Text();
  EXPECT_EQ(Calls("DELETE", "/shares/").back().target, "/v2/shares/%20" + link->ID + "%20");
  // Each of these characters would otherwise end the segment, start a query or fragment, or read
  // as an escape. Encoded, the whole text stays one ID, which the service then does not know.
  base::Error odd = session.RevokeShare(ctx, "a/b?c#d%e");
  EXPECT_TRUE(IsCode(odd, "not_found")) << odd.Text();
  EXPECT_EQ(Calls("DELETE", "/shares/").back().target, "/v2/shares/a%2Fb%3Fc%23d%25e");

  ASSERT_OK(session.RevokeShare(ctx, link->ID));
  EXPECT_EQ(fake.Shares(kEmail).front().status, "revoked");
  // Revoking twice is not smoothed over: the service's not_found reaches the caller.
  EXPECT_TRUE(IsCode(session.RevokeShare(ctx, link->ID), "not_found"));
}

TEST_F(SharesTest, LinkForItemReusesAnActiveLinkElseMakesOne) {
  // Stores a share for `item` directly in the fake, without a POST through the session, and
  // returns its ID.
  auto add = [&](std::string kind, std::string status, std::string url) {
    ShareRecord s;
    s.itemID = item;
    s.kind = std::move(kind);
    s.status = std::move(status);
    s.url = std::move(url);
    return fake.AddShare(kEmail, s);
  };
  // Each of these four fails exactly one condition of LinkForItem: the status twice, then the
  // missing URL, then the kind. With no match left, a new link has to be made.
  add("link", "revoked", "https://nimbo.test/s/old");
  add("link", "expired", "https://nimbo.test/s/expired");
  add("link", "active", "");
  add("invite", "active", "https://nimbo.test/s/invite");

  base::Result<LinkResult> made = session.LinkForItem(ctx, item);
  ASSERT_OK(made);
  EXPECT_FALSE(made->Reused);
  EXPECT_EQ(made->Share.ItemID, item);
  EXPECT_EQ(Calls("POST", "/shares").back().JSON(), Json({{"item_id", item}, {"kind", "link"}}));

  fake.ClearRequests();
  // The link made by the first call is now listed and active, so it is handed back and nothing is
  // posted.
  base::Result<LinkResult> again = session.LinkForItem(ctx, item);
  ASSERT_OK(again);
  EXPECT_TRUE(again->Reused);
  EXPECT_EQ(again->Share.ID, made->Share.ID);
  EXPECT_EQ(again->Share.URL, made->Share.URL);
  EXPECT_TRUE(Calls("POST", "/shares").empty());

  // A link with no status counts as active; one for another item does not
  // count even when the service lists it.
  std::string blank = add("link", "", "https://nimbo.test/s/blank");
  // The handler ignores the filter and puts the other file's link first, so taking the first
  // active link without comparing items would pick the wrong one.
  fake.RouteSignedIn("GET", "/shares", [&](const Call&, Account&) {
    return Reply::JSON(200, {{"shares", Json::array({{{"id", "sh_x"},
                                                      {"kind", "link"},
                                                      {"item_id", otherItem},
                                                      {"url", "https://nimbo.test/s/x"}},
                                                     {{"id", blank},
                                                      {"kind", "link"},
                                                      {"item_id", item},
                                                      {"url", "https://nimbo.test/s/blank"}}})}});
  });
  base::Result<LinkResult> status = session.LinkForItem(ctx, item);
  ASSERT_OK(status);
  EXPECT_TRUE(status->Reused);
  EXPECT_EQ(status->Share.ID, blank);

  // A failed listing ends LinkForItem with that error; it does not go on to create a link.
  fake.Inject("GET", "/shares",
              testkit::account::Fault::Answer(Reply::Problem(404, "not_found"), 1));
  EXPECT_TRUE(IsCode(fixture::ErrorOf(session.LinkForItem(ctx, item)), "not_found"));
}

}  // namespace
}  // namespace davevizida::apiv2
