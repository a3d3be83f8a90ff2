/*
 * Checks how the account records turn into JSON and back, and how session operations treat an
 * answer they cannot read. In the record tests, text goes through ParseJson and FromJSON into a
 * struct, then through ToJSON and Marshal back to text, so one comparison covers reader and writer
 * together. Failing times and wrong types are tested apart, because there the error itself is the
 * expected result. The last test needs a signed-in session and a fake service: it plants one bad
 * answer at a time and looks at the error that comes out of the call.
 */
#include "internal/apiv2/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apiv2/testing/signed_in.h"
#include "internal/base/json.h"
#include "internal/testkit/matchers.h"

namespace davevizida::apiv2 {
namespace {

using ::testing::ElementsAre;
using testkit::account::Fault;
using testkit::account::Reply;

// Keeps the order in which the object yields its members, so that ElementsAre checks the position
// of a key as well as its presence.
std::vector<std::string> Keys(const base::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// What a writer gave, whether it can fail or not.
base::Json Written(base::Json j) {
  return j;
}
// Takes the ToJSON overloads that can fail; the return type of ToJSON picks between the two. A
// failure is recorded without ending the test, and the caller goes on with a default Json.
base::Json Written(base::Result<base::Json> j) {
  EXPECT_OK(j);
  return j ? *j : base::Json();
}

// Starts from a default-built record, so a key missing from the text shows up as the member's
// initial value. Text that does not parse is recorded as a failure, and a default Json is decoded
// in its place.
template <class T>
T Decoded(std::string_view text) {
  base::Result<base::Json> j = base::ParseJson(text);
  EXPECT_OK(j);
  T out;
  EXPECT_OK(FromJSON(j ? *j : base::Json(), out));
  return out;
}

// The record read from text and written again, compact.
template <class T>
std::string RoundTrip(std::string_view text) {
  return base::Marshal(Written(ToJSON(Decoded<T>(text))));
}

TEST(RecordJSONTest, KeysInOrderAndEmptyOnesLeftOut) {
  // With nothing set, only the keys that are never dropped remain. A false current_session is
  // among them, while a zero count is left out.
  ActivityEvent bare;
  EXPECT_THAT(Keys(Written(ToJSON(bare))),
              ElementsAre("id", "at", "action", "category", "current_session", "detail"));
  // The input lists the known keys in exactly the reverse of the expected order and adds an
  // unknown one. The order that comes out must therefore be the writer's own, and "unknown" must
  // vanish.
  ActivityEvent full = Decoded<ActivityEvent>(
      R"({"detail":"d","count":2,"mfa_method":"totp","user_agent":"ua","ip":"192.0.2.1",
          "platform":"windows","device_name":"pc","current_session":true,"session_id":"s",
          "item_name":"n","item_id":"i","category":"files","action":"file_uploaded",
          "at":"2026-01-01T00:00:00Z","id":"e1","unknown":[1,2]})");
  EXPECT_THAT(Keys(Written(ToJSON(full))),
              ElementsAre("id", "at", "action", "category", "item_id", "item_name", "session_id",
                          "current_session", "device_name", "platform", "ip", "user_agent",
                          "mfa_method", "count", "detail"));

  EXPECT_THAT(Keys(Written(ToJSON(Item{}))), ElementsAre("id", "parent_id", "name", "path", "kind",
                                                         "size", "modified_at", "shared"));
  // An empty permission is written for a share but left out for an item, so the two writers cannot
  // share one rule for that key.
  EXPECT_THAT(Keys(Written(ToJSON(Share{}))),
              ElementsAre("id", "kind", "status", "item_id", "item", "url", "permission",
                          "allow_download", "has_password", "expires_at", "max_downloads",
                          "downloads", "views", "recipient_email", "created_at"));
  EXPECT_THAT(Keys(Written(ToJSON(Subscription{}))),
              ElementsAre("plan", "status", "source", "quota_bytes", "auto_renew", "renews_at",
                          "expires_at", "grace_ends_at", "downgrade_at", "manage_url"));
  EXPECT_THAT(Keys(Written(ToJSON(SearchPage{}))), ElementsAre("items", "next_cursor", "index"));
  EXPECT_THAT(Keys(Written(ToJSON(SignedInDevice{}))),
              ElementsAre("id", "device", "created_at", "last_seen_at", "last_ip", "current"));
  // Unlike the optionals of Share, which become null, those of a new share disappear from the
  // request body when absent.
  EXPECT_THAT(Keys(Written(ToJSON(ShareCreate{}))), ElementsAre("item_id", "kind"));
}

TEST(RecordJSONTest, AbsentOptionalsAreNullAndListsKeepNullOrEmpty) {
  struct Case {
    std::string name;
    // RoundTrip of the record under test; the whole text is compared, so key order, nulls and zero
    // values all count. In "share with optionals", max_downloads 0 must stay 0 and not become
    // null, and 12:00:00.5+02:00 must keep both its fraction and its offset.
    std::function<std::string(std::string_view)> roundTrip;
    std::string in, want;
  } cases[] = {
      {"share without optionals", RoundTrip<Share>, R"({"id":"s","item":null})",
       R"({"id":"s","kind":"","status":"","item_id":"","item":null,"url":"","permission":"",)"
       R"("allow_download":false,"has_password":false,"expires_at":null,"max_downloads":null,)"
       R"("downloads":0,"views":0,"recipient_email":"","created_at":"0001-01-01T00:00:00Z"})"},
      {"share with optionals", RoundTrip<Share>,
       R"({"max_downloads":0,"expires_at":"2026-06-01T12:00:00.5+02:00","item":{"id":"i"}})",
       R"({"id":"","kind":"","status":"","item_id":"","item":{"id":"i","parent_id":"",)"
       R"("name":"","path":"","kind":"","size":0,"modified_at":"0001-01-01T00:00:00Z",)"
       R"("shared":false},"url":"","permission":"","allow_download":false,)"
       R"("has_password":false,"expires_at":"2026-06-01T12:00:00.5+02:00","max_downloads":0,)"
       R"("downloads":0,"views":0,"recipient_email":"","created_at":"0001-01-01T00:00:00Z"})"},
      {"items null", RoundTrip<ItemPage>, R"({"items":null})",
       R"({"items":null,"next_cursor":null})"},
      {"items absent", RoundTrip<ItemPage>, R"({})", R"({"items":null,"next_cursor":null})"},
      {"items empty", RoundTrip<ItemPage>, R"({"items":[],"next_cursor":""})",
       R"({"items":[],"next_cursor":""})"},
      {"events empty", RoundTrip<ActivityPage>, R"({"events":[],"next_cursor":"c"})",
       R"({"events":[],"next_cursor":"c"})"},
      {"features null", RoundTrip<Plan>, R"({"id":"p","features":null})",
       R"({"id":"p","name":"","quota_bytes":0,"price":"","currency":"","period":"",)"
       R"("web_available":false,"features":null})"},
      {"features empty", RoundTrip<Plan>, R"({"id":"p","features":[]})",
       R"({"id":"p","name":"","quota_bytes":0,"price":"","currency":"","period":"",)"
       R"("web_available":false,"features":[]})"},
      {"index without update", RoundTrip<SearchIndex>, R"({"state":"ready","complete":true})",
       R"({"state":"ready","complete":true,"folders_indexed":0,"folders_pending":0,)"
       R"("updated_at":null})"},
      {"subscription", RoundTrip<Subscription>,
       R"({"status":"active","renews_at":"2027-03-05T00:00:00Z","manage_url":null})",
       R"({"plan":{"id":"","name":"","quota_bytes":0,"price":"","currency":"","period":"",)"
       R"("web_available":false,"features":null},"status":"active","source":"",)"
       R"("quota_bytes":0,"auto_renew":false,"renews_at":"2027-03-05T00:00:00Z",)"
       R"("expires_at":null,"grace_ends_at":null,"downgrade_at":null,"manage_url":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.roundTrip(c.in), c.want) << c.name;
}

TEST(RecordJSONTest, ABadByteInANameIsReplacedNotThrown) {
  Item item;
  item.Name = "bad\xff<name>";
  std::string out;
  ASSERT_NO_THROW(out = base::Marshal(Written(ToJSON(item))));
  EXPECT_THAT(out, ::testing::HasSubstr(R"("name":"bad\ufffd\u003cname\u003e")"));
}

TEST(RecordJSONTest, ATimeGoCannotWriteFailsTheWholeRecord) {
  // Year 10000 is the first one past the permitted range, which ends at 9999.
  const base::Time far = base::Time::Date(10000, 1, 1, 0, 0, 0, 0);
  Share nested;
  nested.Item = Item{};
  nested.Item->ModifiedAt = far;
  ActivityPage listed;
  // The first event keeps the zero time, which can be written, so the failure has to come from the
  // second element and pass up through the page.
  listed.Events = std::vector<ActivityEvent>(2);
  (*listed.Events)[1].At = far;
  ShareCreate create;
  create.ExpiresAt = far;
  Subscription optional;
  optional.GraceEndsAt = far;
  // The four records hold the bad time in different places: inside an optional item, in a list
  // element, and directly in an optional member of a request and of an answer.
  for (const base::Result<base::Json>& j :
       {ToJSON(nested), ToJSON(listed), ToJSON(create), ToJSON(optional)}) {
    ASSERT_FALSE(j);
    // The text is the same at any depth: no record or key name is put in front of it.
    EXPECT_EQ(j.error().Text(), "Time.MarshalJSON: year outside of range [0,9999]");
  }
}

TEST(RecordJSONTest, AWrongTypeFailsTheDecode) {
  struct Case {
    std::string name;
    // FromJSON is chosen by the type of its output argument, so each lambda declares the record it
    // wants and keeps only the error.
    std::function<base::Error(const base::Json&)> decode;
    std::string text;
  } cases[] = {
      {"count as text",
       [](const base::Json& j) {
         ActivityEvent e;
         return FromJSON(j, e);
       },
       R"({"count":"3"})"},
      {"events as object",
       [](const base::Json& j) {
         ActivityPage p;
         return FromJSON(j, p);
       },
       R"({"events":{}})"},
      {"item as list",
       [](const base::Json& j) {
         Share s;
         return FromJSON(j, s);
       },
       R"({"item":[]})"},
      {"a bad time",
       [](const base::Json& j) {
         // The value has the right JSON type, a string, but cannot be read as a time; that must
         // fail too, not leave the optional absent.
         Subscription s;
         return FromJSON(j, s);
       },
       R"({"renews_at":"tomorrow"})"},
      {"a page as list",
       [](const base::Json& j) {
         SearchPage p;
         return FromJSON(j, p);
       },
       R"([1])"},
      {"a fraction",
       [](const base::Json& j) {
         Usage u;
         return FromJSON(j, u);
       },
       R"({"used_bytes":1.5})"},
  };
  for (const Case& c : cases) {
    base::Result<base::Json> j = base::ParseJson(c.text);
    // The text itself must parse, so that the failure expected next can only come from the
    // decoder.
    ASSERT_OK(j);
    // An Error converts to true when it holds a failure.
    EXPECT_TRUE(c.decode(*j)) << c.name;
  }
}

// Every operation turns an answer of the wrong form, or one cut at 1 MiB,
// into an Unreachable, never a crash or a half-read value.
class BadAnswerTest : public fixture::SignedInTest {};

TEST_F(BadAnswerTest, EveryOperationReportsUnreachable) {
  // The method and path say where the bad answer is planted, so they must match the request that
  // call sends. The path carries no query: child asks for /files/p/children with a limit and a
  // name, and is listed here without them.
  struct Op {
    std::string method, path;
    std::function<base::Error(Session&, const base::Context&)> call;
  };
  std::vector<Op> ops = {
      {"GET", "/activity",
       [](Session& s, const base::Context& c) {
         return fixture::ErrorOf(s.Activity(c, "", "", 0));
       }},
      {"GET", "/auth/sessions",
       [](Session& s, const base::Context& c) { return fixture::ErrorOf(s.Sessions(c)); }},
      {"DELETE", "/auth/sessions",
       [](Session& s, const base::Context& c) {
         return fixture::ErrorOf(s.RevokeOtherSessions(c));
       }},
      {"GET", "/plans",
       [](Session& s, const base::Context& c) { return fixture::ErrorOf(s.Client.Plans(c)); }},
      {"POST", "/billing/web/checkout",
       [](Session& s, const base::Context& c) { return fixture::ErrorOf(s.WebCheckout(c, "")); }},
      {"GET", "/billing/subscription",
       [](Session& s, const base::Context& c) { return fixture::ErrorOf(s.Subscription(c)); }},
      {"GET", "/account/usage",
       [](Session& s, const base::Context& c) { return fixture::ErrorOf(s.Usage(c)); }},
      {"GET", "/changes/cursor",
       [](Session& s, const base::Context& c) { return fixture::ErrorOf(s.ChangesCursor(c)); }},
      {"GET", "/changes",
       [](Session& s, const base::Context& c) { return s.EntitlementChanged(c, "").err; }},
      {"GET", "/search",
       [](Session& s, const base::Context& c) {
         SearchQuery q;
         q.Text = "x";
         return fixture::ErrorOf(s.Search(c, q));
       }},
      {"GET", "/files/root",
       [](Session& s, const base::Context& c) { return fixture::ErrorOf(s.Root(c)); }},
      {"GET", "/files/p/children",
       [](Session& s, const base::Context& c) { return fixture::ErrorOf(s.child(c, "p", "x")); }},
      {"POST", "/shares",
       [](Session& s, const base::Context& c) {
         ShareCreate create;
         create.ItemID = "i";
         return fixture::ErrorOf(s.CreateShare(c, create));
       }},
      {"GET", "/shares",
       [](Session& s, const base::Context& c) { return fixture::ErrorOf(s.ListShares(c, "i")); }},
  };
  // Valid JSON longer than 1 MiB: cut there, it no longer parses.
  std::string huge = R"({"items":[)";
  while (huge.size() <= kMaxAnswer) huge += R"("padding padding padding padding",)";
  // Closes the list with an element after the last comma. Without it the full text would be
  // invalid anyway, and the case would no longer show that the cut is what breaks it.
  huge += R"("end"]})";
  // One object of wrong member types serves all the operations, since decoders ignore keys they do
  // not know. Usage, for example, trips over quota_bytes as text, and a folder listing over items
  // as text.
  std::vector<std::pair<std::string, Reply>> answers = {
      {"a list", Reply::JSON(200, testkit::account::Json::array({1, 2}))},
      {"wrong member types",
       Reply::Raw(200,
                  R"({"events":7,"sessions":"x","revoked":"1","plans":{},"url":5,"plan":[],)"
                  R"("quota_bytes":"9","cursor":3,"changes":{},"items":"x","shares":1,)"
                  R"("id":false})",
                  "application/json")},
      {"more than 1 MiB", Reply::Raw(200, huge, "application/json")},
      {"an empty body", Reply::Raw(200, "", "application/json")},
  };
  // Runs 14 operations against 4 answers, 56 combinations in all. The checks inside do not stop
  // the test, so one run reports each combination that fails.
  for (const Op& op : ops) {
    for (const auto& [what, answer] : answers) {
      // Removes the answer planted in the previous round, so that only the current one is in
      // force.
      fake.ClearFaults();
      fake.Inject(op.method, op.path, Fault::Answer(answer));
      base::Error err = op.call(session, ctx);
      // Null when the call succeeded or failed with another kind of error, hence the guard before
      // the inner error is read.
      const Unreachable* u = base::As<Unreachable>(err);
      EXPECT_NE(u, nullptr) << op.method << " " << op.path << ", " << what << ": " << err.Text();
      if (u != nullptr) {
        // The inner text names the service's base URL and nothing about the operation or the parse
        // failure, so it is identical for all combinations.
        EXPECT_EQ(u->Err.Text(), "unexpected answer from " + session.Client.BaseURL);
      }
    }
  }
}

}  // namespace
}  // namespace davevizida::apiv2
