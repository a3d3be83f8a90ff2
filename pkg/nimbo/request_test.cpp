// The sign-in and the request routine against scripted answers: the
// conditions a real object store cannot be made to produce (5xx, 429, odd
// sign-in answers, redirects, broken connections).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/text.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"
#include "pkg/nimbo/testing/test_support.h"

namespace davevizida::nimbo {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeStore;
using testing::ReadAll;
using testkit::RecordedRequest;
using testkit::ScriptedResponse;

// Shared by the tests and not cancelled by them; the test that needs an ended context derives its
// own from this one.
base::Context ctx;

// One Stat on a new client gives two requests, because the client signs in when it first needs a
// token. The store answers the sign-in by itself, so the answer queued here is the one for the
// HEAD.
TEST(SignIn, SendsThePasswordFormAndUsesTheTokenOnStorageRequests) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(200, "", {{"Content-Length", "0"}}));
  ASSERT_TRUE(client->Stat(ctx, "a.txt"));

  std::vector<RecordedRequest> all = store.server.Requests();
  // An assertion rather than an expectation, since the lines below index both entries.
  ASSERT_EQ(all.size(), 2u);
  const RecordedRequest& signIn = all[0];
  EXPECT_EQ(signIn.method, "POST");
  EXPECT_EQ(signIn.target, "/v2.0/tokens");  // the trailing "/" of AuthURL is dropped
  EXPECT_EQ(signIn.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(signIn.header.Get("Accept"), "application/json");
  EXPECT_EQ(signIn.header.Get("User-Agent"), "DavevIzida/3.2.3");
  // The body is compared as text, so the order of the members and the absence of spaces are part
  // of what is checked.
  EXPECT_EQ(signIn.body,
            R"({"auth":{"passwordCredentials":{"username":"me+x@example.com","password":"secret"},)"
            R"("tenantName":"storage"}})");

  const RecordedRequest& head = all[1];
  EXPECT_EQ(head.method, "HEAD");
  EXPECT_EQ(head.target, store.ObjectPath("a.txt"));
  EXPECT_EQ(head.header.Get("X-Auth-Token"), "tok1");
  EXPECT_EQ(head.header.Get("User-Agent"), "DavevIzida/3.2.3");
}

// Answers one sign-in with the given status and body.
base::Result<KeystoneSession> SignInWith(int status, const std::string& body, base::Clock& clock) {
  // The server lives for this one call. keystone has finished with it by the time it is destroyed,
  // and so have the references that the handler holds to status and body.
  testkit::ScriptedServer server;
  server.Route("POST", "/v2.0/tokens",
               [&](const RecordedRequest&) { return Answer(status, body); });
  return keystone(ctx, server.URL() + "/v2.0", "a@b.c", "pw", "UA", clock);
}

// Builds the JSON by joining strings, with nothing escaped: id and expires land inside quotes,
// while entries is raw JSON, one or more catalog members already separated by commas.
std::string Catalog(const std::string& id, const std::string& expires, const std::string& entries) {
  return R"({"access":{"token":{"id":")" + id + R"(","expires":")" + expires +
         R"("},"serviceCatalog":[)" + entries + "]}}";
}

// Each row must end in an error. Refused logins are matched by the sentinel and their fixed text,
// the other rows by the start of their text.
TEST(SignIn, AnswersThatGiveNoSession) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string text;  // expected error text ("" when the sentinel is checked)
    bool badLogin;
  };
  // A usable entry, so that in the row with the empty token id the id is the sole reason to fail.
  const std::string good = R"({"type":"object-store","endpoints":[{"publicURL":"http://s/v1"}]})";
  // In the row that is cut inside the token the body has 38 characters: 25 up to the opening quote
  // of the id, then that quote and 12 characters of token. The parser runs out one place further
  // on, hence column 39.
  const Case cases[] = {
      {"refused", 401, "", "", true},
      {"forbidden", 403, "", "", true},
      {"server trouble", 500, "oops", "contact Nimbo: sign-in service returned HTTP 500", false},
      {"redirect", 302, "", "contact Nimbo: sign-in service returned HTTP 302", false},
      {"not JSON", 200, "<html>", "contact Nimbo: unreadable sign-in response: ", false},
      // Cut inside the token: the error names where and why, not the token.
      {"cut inside the token", 200, R"({"access":{"token":{"id":"gAAAA-s3cr3t)",
       "contact Nimbo: unreadable sign-in response: json: parse error at line 1, column 39: "
       "syntax error while parsing value - invalid string: missing closing quote",
       false},
      {"wrong member type", 200, R"({"access":{"token":{"id":5}}})",
       "contact Nimbo: unreadable sign-in response: ", false},
      {"empty token id", 200, Catalog("", "", good),
       "contact Nimbo: sign-in response has no storage endpoint", false},
      {"type differs in case", 200,
       Catalog("t", "", R"({"type":"Object-Store","endpoints":[{"publicURL":"http://s/v1"}]})"),
       "contact Nimbo: sign-in response has no storage endpoint", false},
      {"no endpoints", 200, Catalog("t", "", R"({"type":"object-store","endpoints":[]})"),
       "contact Nimbo: sign-in response has no storage endpoint", false},
  };
  testkit::FakeClock clock{testkit::FakeClock::Mode::kRecord};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Result<KeystoneSession> s = SignInWith(c.status, c.body, clock);
    ASSERT_FALSE(s);
    if (c.badLogin) {
      EXPECT_TRUE(base::Is(s.error(), ErrBadLogin));
      EXPECT_EQ(s.error().Text(), "Nimbo did not accept that email and password");
    } else {
      // A prefix is enough here because some rows leave out the parser's own wording, which
      // follows the colon.
      EXPECT_TRUE(base::HasPrefix(s.error().Text(), c.text)) << s.error().Text();
    }
    // Runs for all rows, though the text it looks for is sent just in the one that is cut inside
    // the token.
    EXPECT_EQ(s.error().Text().find("s3cr3t"), std::string::npos) << s.error().Text();
  }
}

// Covers which catalog entry gives the storage URL, and what the session's expiry becomes when the
// answer has a good one, an empty one or one that can't be read.
TEST(SignIn, CatalogAndExpiry) {
  testkit::FakeClock clock{testkit::FakeClock::Mode::kRecord};
  const base::Time now = clock.Now();
  const std::string later =
      R"({"type":"object-store","endpoints":[{"publicURL":"http://second/v1"},{"publicURL":"http://third"}]})";
  // Two entries that must be passed over: one has the right type but no endpoints, the other has
  // an endpoint but the wrong type. They are put ahead of the usable entry, so taking the first
  // entry blindly would fail the test.
  const std::string skipped = R"({"type":"object-store","endpoints":[]},{"type":"identity",)"
                              R"("endpoints":[{"publicURL":"http://id"}]})";

  // The first usable object-store entry wins; its first endpoint is used.
  base::Result<KeystoneSession> s =
      SignInWith(200, Catalog("tok", "2030-01-02T03:04:05.25Z", skipped + "," + later), clock);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->storage, "http://second/v1");
  EXPECT_EQ(s->token, "tok");
  // The fraction .25 of a second is 250000000 nanoseconds.
  EXPECT_TRUE(s->expires.Equal(base::Time::Date(2030, 1, 2, 3, 4, 5, 250000000)));

  // Neither value is a time, yet the sign-in succeeds and the session is given one hour from the
  // clock's present time. The exact comparison with now needs a clock that stands still during the
  // sign-in.
  for (const char* expires : {"", "tomorrow"}) {
    SCOPED_TRACE(expires);
    s = SignInWith(200, Catalog("tok", expires, later), clock);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(s->expires.Equal(now.Add(1h)));
  }
}

// Separates two failures: a service that can't be reached gets the contact prefix, while a URL
// that can't be used at all is reported without it.
TEST(SignIn, UnreachableServiceAndMalformedURL) {
  testkit::FakeClock clock{testkit::FakeClock::Mode::kRecord};
  base::Result<KeystoneSession> s =
      keystone(ctx, "http://127.0.0.1:1/v2.0", "a@b.c", "pw", "UA", clock);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::HasPrefix(s.error().Text(), "contact Nimbo: ")) << s.error().Text();

  // The line break inside the URL makes it malformed, so the error is about the address and not
  // about contacting the service.
  s = keystone(ctx, "http://127.0.0.1:1/v2\n.0", "a@b.c", "pw", "UA", clock);
  ASSERT_FALSE(s);
  EXPECT_FALSE(base::HasPrefix(s.error().Text(), "contact Nimbo")) << s.error().Text();
}

// Pins the edge of the renewal rule. With exactly 300s left the session already counts as due, so
// each of the two requests signs in; one millisecond more and the first sign-in serves both.
TEST(Session, RenewsWhenNoMoreThanFiveMinutesRemain) {
  struct Case {
    base::Duration left;
    int signIns;  // for two requests
  };
  for (Case c : {Case{300s, 2}, Case{300s + 1ms, 1}, Case{1h, 1}}) {
    SCOPED_TRACE(base::FormatDuration(c.left));
    FakeStore store;
    // The store hands out this same expiry at each sign-in, so in the 300s case the renewed
    // session is as short as the first. The request still goes ahead with it instead of signing in
    // over and over.
    store.expires = base::FormatRFC3339Nano(store.clock.Now().Add(c.left));
    auto client = store.NewClient();
    store.server.Enqueue(Answer(204));
    store.server.Enqueue(Answer(204));
    ASSERT_TRUE(client->Stat(ctx, "a"));
    ASSERT_TRUE(client->Stat(ctx, "a"));
    EXPECT_EQ(store.signIns, c.signIns);
  }
}

// A sign-in that fails must not wipe the session the client already holds. The second Stat meets a
// refused token and then a refused password; the third must go out with tok1 and without a further
// sign-in.
TEST(Session, FailedSignInKeepsThePreviousSession) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(204));
  ASSERT_TRUE(client->Stat(ctx, "a"));
  // The token is refused and the password no longer works.
  store.refuseSignIn = 401;
  // One answer is enough: the sign-in that follows this 401 fails, so the HEAD is not sent a
  // second time.
  store.server.Enqueue(Answer(401));
  base::Result<Object> s = client->Stat(ctx, "a");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrBadLogin));
  store.refuseSignIn = 0;
  store.server.Enqueue(Answer(204));
  ASSERT_TRUE(client->Stat(ctx, "a"));
  EXPECT_EQ(store.StorageRequests().back().header.Get("X-Auth-Token"), "tok1");
}

// Calls doRequest directly, so that the retry flag can be set by hand. Three attempts is the
// limit, and a status that isn't transient ends the call at the first.
TEST(Request, RetriesTransientStatusesWithGrowingWaits) {
  struct Case {
    int status;
    bool retry;
    size_t requests;
  };
  // 429, 500, 503 and 507 are tried again; 400, 403, 413 and 302 are not. The last row shows that
  // a transient status is final as well when the call doesn't allow retries.
  const Case cases[] = {
      {503, true, 3}, {429, true, 3}, {500, true, 3}, {507, true, 3},  {400, true, 1},
      {403, true, 1}, {413, true, 1}, {302, true, 1}, {503, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} retry={}", c.status, c.retry));
    FakeStore store;
    auto client = store.NewClient();
    // Three answers are queued even where one request is expected, so a wrong extra attempt would
    // get an ordinary answer and show up in the count.
    for (int i = 0; i < 3; ++i) store.server.Enqueue(Answer(c.status, " busy \n"));
    Client::Call call{.method = "GET", .object = "a/b.txt", .retry = c.retry, .accepted = {200}};
    base::Result<std::unique_ptr<base::Response>> r = client->doRequest(ctx, call);
    ASSERT_FALSE(r);
    const HTTPError* h = base::As<HTTPError>(r.error());
    ASSERT_NE(h, nullptr) << r.error().Text();
    EXPECT_EQ(h->Status, c.status);
    EXPECT_EQ(h->Method, "GET");
    EXPECT_EQ(h->Object, "a/b.txt");
    // The blank space around the answer's text is trimmed.
    EXPECT_EQ(h->Body, "busy");
    EXPECT_EQ(store.StorageRequests().size(), c.requests);
    std::vector<base::Duration> waits = store.clock.Sleeps();
    // Three attempts have two gaps, 500ms and then 2s; there is no wait after the last failure.
    if (c.requests == 3)
      EXPECT_EQ(waits, (std::vector<base::Duration>{500ms, 2s}));
    else
      EXPECT_TRUE(waits.empty());
  }
}

// The second attempt succeeds, so one wait is recorded and the caller sees no trace of the 503.
// The quotes around the Etag are not part of the hash.
TEST(Request, TransientFailureThenSuccess) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(503));
  store.server.Enqueue(Answer(200, "", {{"Content-Length", "0"}, {"Etag", "\"abc\""}}));
  base::Result<Object> s = client->Stat(ctx, "a");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Hash, "abc");
  EXPECT_EQ(store.clock.Sleeps(), (std::vector<base::Duration>{500ms}));
}

// The error text is method, quoted name, status and the start of the answer's body. Callers can
// also test for sentinels, which depend on the status.
TEST(Request, ErrorTextsAndStorageFull) {
  const std::string body(600, 'x');
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(413, body));
  base::Result<Download> d = client->Get(ctx, "dir/\"q\".txt", 0, -1);
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), ErrStorageFull));
  const std::string text = d.error().Text();
  // Of the 600 bytes sent, 512 are kept. The quotes in the name are escaped, so the name can't be
  // mistaken for the text around it.
  EXPECT_EQ(text, "Nimbo storage GET \"dir/\\\"q\\\".txt\": HTTP 413 " + std::string(512, 'x'));
  EXPECT_NE(base::ToLower(text).find("http 413"), std::string::npos);

  store.server.Enqueue(Answer(400));
  base::Result<Object> s = client->Stat(ctx, "");
  ASSERT_FALSE(s);
  // With an empty body the text ends in the space that follows the status.
  EXPECT_EQ(s.error().Text(), "Nimbo storage HEAD \"\": HTTP 400 ");
  EXPECT_FALSE(base::Is(s.error(), ErrStorageFull));

  // 507 is transient, so one Stat uses up three answers. It isn't reported as full storage, unlike
  // the 413 above.
  for (int i = 0; i < 3; ++i) store.server.Enqueue(Answer(507));
  s = client->Stat(ctx, "a");
  ASSERT_FALSE(s);
  EXPECT_FALSE(base::Is(s.error(), ErrStorageFull));

  store.server.Enqueue(Answer(404, "gone"));
  s = client->Stat(ctx, "a");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrNotFound));
}

// A store that quotes what it was sent: neither the token nor the password
// reaches the error's text, even where the 512-byte cut would split it.
TEST(Request, SecretsTheStoreEchoesAreRedacted) {
  // One client serves all rows, so its token has to be tok1 to the end. A 403 causes no new
  // sign-in; if it did, tok2 in the last row would be the live token and would be redacted too.
  FakeStore store;
  auto client = store.NewClient();
  struct Case {
    std::string body;
    // In the third row the 512-byte cut falls after the first two letters of the token. The
    // expected text shows the whole mark and nothing of what came after the token. In the last row
    // the password is replaced inside a longer word, which leaves the s behind.
    std::string want;  // the error text after "HTTP 403 "
  } cases[] = {
      {"token tok1 refused for secret", "token [redacted] refused for [redacted]"},
      {"tok1secret", "[redacted]"},
      {std::string(510, 'x') + "tok1 and more", std::string(510, 'x') + "[redacted]"},
      {"secrets of others: tok2", "[redacted]s of others: tok2"},
  };
  for (const Case& c : cases) {
    store.server.Enqueue(Answer(403, c.body));
    base::Result<Download> d = client->Get(ctx, "a", 0, -1);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "Nimbo storage GET \"a\": HTTP 403 " + c.want);
    const HTTPError* h = base::As<HTTPError>(d.error());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Body, c.want);
  }
}

// A 401 means the token is stale: the client signs in and sends the request again, once for each
// call. The second half shows that a fresh token refused in turn is an ordinary HTTP error.
TEST(Request, SignsInAgainOnceAfterA401) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(401));
  store.server.Enqueue(Answer(204));
  ASSERT_TRUE(client->Stat(ctx, "a"));
  std::vector<RecordedRequest> sent = store.StorageRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.Get("X-Auth-Token"), "tok1");
  EXPECT_EQ(sent[1].header.Get("X-Auth-Token"), "tok2");
  EXPECT_TRUE(store.clock.Sleeps().empty());  // no attempt was used up

  store.server.Enqueue(Answer(401));
  store.server.Enqueue(Answer(401));
  base::Result<Object> s = client->Stat(ctx, "a");
  ASSERT_FALSE(s);
  const HTTPError* h = base::As<HTTPError>(s.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 401);
  // One sign-in for the first request, one after the first 401, and one after the 401 that opens
  // the second call; the 401 that ends that call adds none.
  EXPECT_EQ(store.signIns, 3);
  // Two calls with two requests each.
  EXPECT_EQ(store.StorageRequests().size(), 4u);
}

// A 503 is followed by a refused token, so the two kinds of repeat meet in one call.
TEST(Request, RefusedTokenAfterAWaitKeepsTheWait) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(503));
  store.server.Enqueue(Answer(401));
  store.server.Enqueue(Answer(204));
  ASSERT_TRUE(client->Stat(ctx, "a"));
  // The first wait follows the 503. After the new sign-in the request waits 500ms again, not 2s:
  // the 401 didn't count as an attempt, but the store that was busy is still given its pause.
  EXPECT_EQ(store.clock.Sleeps(), (std::vector<base::Duration>{500ms, 500ms}));
}

// Tasks that share one client must not each renew the token when it is refused.
TEST(Request, ManyTasksWithARefusedTokenSignInOnce) {
  FakeStore store;
  auto client = store.NewClient();
  // Only the newest token is accepted.
  store.server.Route("HEAD", store.ObjectPath("a"), [&](const RecordedRequest& r) {
    // The accepted token follows the store's sign-in count, so raising the count by hand revokes
    // the token the client holds.
    return Answer(r.header.Get("X-Auth-Token") == fmt::format("tok{}", store.signIns.load()) ? 204
                                                                                             : 401);
  });
  ASSERT_TRUE(client->Stat(ctx, "a"));
  EXPECT_EQ(store.signIns, 1);
  // The token is revoked while eight tasks use it: each sees a 401, and one
  // sign-in serves them all.
  store.signIns = 5;
  // The client still holds tok1 while the store now accepts tok5. The next sign-in is number 6 and
  // gives tok6, which suits the tasks as long as none of them signs in once more.
  std::vector<std::jthread> tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    tasks.emplace_back([&] {
      if (client->Stat(ctx, "a")) ++ok;
    });
  // Destroying a jthread joins it, so the tasks are done before the counts are read.
  tasks.clear();
  EXPECT_EQ(ok, 8);
  // 5 was set by hand and one sign-in came on top; a second renewal would make it 7.
  EXPECT_EQ(store.signIns, 6);
}

// No request came before the burst, so the client has no session at all, and the eight tasks find
// that out at about the same time. One sign-in has to serve them all.
TEST(Request, ExpiredTokenBurstCausesOneSignIn) {
  FakeStore store;
  auto client = store.NewClient();
  // A route instead of queued answers, because the tasks' requests arrive in no fixed order.
  store.server.Route("HEAD", store.ObjectPath("a"),
                     [](const RecordedRequest&) { return Answer(204); });
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 8; ++i) tasks.emplace_back([&] { EXPECT_TRUE(client->Stat(ctx, "a")); });
  tasks.clear();
  EXPECT_EQ(store.signIns, 1);
}

// The reader given here can't go back to its start, so once the PUT has gone out its bytes are
// used up. A second try would send a shortened or empty body, hence the error instead.
TEST(Request, OneShotUploadBodyIsNeverSentTwice) {
  FakeStore store;
  auto client = store.NewClient();
  // Container check, object lookup, then the upload meets a refused token.
  store.server.Enqueue(Answer(204));
  store.server.Enqueue(Answer(404));
  store.server.Enqueue(Answer(401));
  base::StringReader body("hello");
  base::Result<Object> put = client->Put(ctx, "a b.txt", body, 5, "", base::Time());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "PUT a b.txt: token expired during upload");
  // The session is renewed all the same, so the next call starts with a good token; it's the body
  // that isn't sent again.
  EXPECT_EQ(store.signIns, 2);
  EXPECT_EQ(store.StorageRequests().size(), 3u);

  // A 503 is not retried either.
  store.server.Enqueue(Answer(204));
  store.server.Enqueue(Answer(404));
  store.server.Enqueue(Answer(503));
  base::StringReader again("hello");
  put = client->Put(ctx, "a.txt", again, 5, "", base::Time());
  ASSERT_FALSE(put);
  ASSERT_NE(base::As<HTTPError>(put.error()), nullptr);
  EXPECT_EQ(base::As<HTTPError>(put.error())->Status, 503);
  // Each of the two calls makes three requests: container check, lookup and a single PUT.
  EXPECT_EQ(store.StorageRequests().size(), 6u);
}

// Contrast with the reader that can be read once: here both a 401 and a 503 lead to another PUT
// with the full body.
TEST(Request, SeekableUploadIsResentFromItsStart) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(204));
  store.server.Enqueue(Answer(404));
  store.server.Enqueue(Answer(401));
  store.server.Enqueue(Answer(503));
  store.server.Enqueue(Answer(201));
  // After the stored upload the object is read back with a HEAD, which is the sixth request.
  store.server.Enqueue(Answer(200, "", {{"Content-Length", "3"}}));
  BytesReader body("0123456789");
  // The start of the upload is where the reader stands when Put is called, not byte 0. From
  // position 2 a length of 3 gives 234, and each of the three PUTs must carry just that; going
  // back to 0 would send 012.
  ASSERT_TRUE(body.Seek(2, SEEK_SET));
  base::Result<Object> put =
      client->Put(ctx, "a.txt", body, 3, "text/plain", base::Time::Unix(1700000000, 500000000));
  ASSERT_TRUE(put) << put.error().Text();
  std::vector<RecordedRequest> sent = store.StorageRequests();
  ASSERT_EQ(sent.size(), 6u);
  // Requests 0 and 1 are the container check and the lookup; 2 to 4 are the PUT answered with 401,
  // 503 and 201.
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(sent[i].method, "PUT");
    EXPECT_EQ(sent[i].body, "234");
    EXPECT_EQ(sent[i].header.Get("Content-Length"), "3");
    EXPECT_EQ(sent[i].header.Get("Content-Type"), "text/plain");
    // Seconds, a dot and nine digits of nanoseconds, so the half second is written out in full.
    EXPECT_EQ(sent[i].header.Get("X-Object-Meta-Mtime"), "1700000000.500000000");
  }
}

// The container is looked for before the write and made when the check gives 404. The order of the
// four requests matters, since a marker sent before its container exists would have nowhere to go.
TEST(Request, ContainerIsMadeOnFirstWrite) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(404));  // container check
  store.server.Enqueue(Answer(202));  // container creation
  store.server.Enqueue(Answer(201));  // the marker
  store.server.Enqueue(Answer(200, "", {{"Content-Type", "application/directory"}}));
  base::Result<Object> marker = client->PutDirMarker(ctx, "docs/");
  ASSERT_TRUE(marker) << marker.error().Text();
  EXPECT_EQ(marker->Name, "docs/");
  EXPECT_TRUE(marker->IsDirMarker);
  std::vector<RecordedRequest> sent = store.StorageRequests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "HEAD " + store.ContainerPath());
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "PUT " + store.ContainerPath());
  // The length is stated even though there is no body, here and for the marker below.
  EXPECT_EQ(sent[1].header.Get("Content-Length"), "0");
  EXPECT_EQ(sent[2].method + " " + sent[2].target, "PUT " + store.ObjectPath("docs/"));
  EXPECT_EQ(sent[2].header.Get("Content-Type"), "application/directory");
  EXPECT_EQ(sent[2].header.Get("Content-Length"), "0");
  EXPECT_EQ(sent[3].method + " " + sent[3].target, "HEAD " + store.ObjectPath("docs/"));
}

// Copy reads the source first, because the modification time has to be sent along with the PUT,
// and it reads the result back last.
TEST(Request, CopyNamesItsSourceEscaped) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(200, "", {{"X-Object-Meta-Mtime", "1700000000.5"}}));
  store.server.Enqueue(Answer(201));
  store.server.Enqueue(Answer(200));
  ASSERT_TRUE(client->Copy(ctx, "a b/c?.txt", "d"));
  std::vector<RecordedRequest> sent = store.StorageRequests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "PUT " + store.ObjectPath("d"));
  // The source is given as container and name. Slashes stay as separators, the space becomes %20
  // and the question mark %3F, while the plus and at signs of the container are left as they are.
  EXPECT_EQ(sent[1].header.Get("X-Copy-From"), "/me+x@example.com/a%20b/c%3F.txt");
  // The source said 1700000000.5; the time is parsed and written anew with nine digits, not passed
  // on as text.
  EXPECT_EQ(sent[1].header.Get("X-Object-Meta-Mtime"), "1700000000.500000000");
  EXPECT_EQ(sent[1].header.Get("Content-Length"), "0");
}

// A storage request carries the token in a header, so following a redirect would hand the token to
// whatever host the answer names. The 302 is returned as an error after a single request.
TEST(Request, RedirectIsAnErrorAndTheTokenStaysHome) {
  testkit::ScriptedServer elsewhere;
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(302, "", {{"Location", elsewhere.URL() + "/steal"}}));
  base::Result<Download> d = client->Get(ctx, "a.txt", 0, -1);
  ASSERT_FALSE(d);
  const HTTPError* h = base::As<HTTPError>(d.error());
  ASSERT_NE(h, nullptr) << d.error().Text();
  EXPECT_EQ(h->Status, 302);
  // The second server has nothing queued; the count of 0 is the proof that it was not contacted.
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
  EXPECT_EQ(store.StorageRequests().size(), 1u);
}

// When no connection can be made the request counts as transient and gets the usual three
// attempts, but a context that has ended stops the call without further waits.
TEST(Request, TransportFailuresAreRetriedUnlessTheContextEnded) {
  // The catalog names a storage URL where nothing listens.
  testkit::ScriptedServer identity;
  identity.Route("POST", "/v2.0/tokens", [](const RecordedRequest&) {
    return Answer(
        200,
        Catalog("t", "2099-01-01T00:00:00Z",
                R"({"type":"object-store","endpoints":[{"publicURL":"http://127.0.0.1:1/v1"}]})"));
  });
  testkit::FakeClock clock{testkit::FakeClock::Mode::kRecord};
  auto client = NewClient("a@b.c", "pw");
  client->AuthURL = identity.URL() + "/v2.0";
  client->Clock = &clock;
  base::Result<Object> s = client->Stat(ctx, "a");
  ASSERT_FALSE(s);
  EXPECT_NE(base::As<base::TransportError>(s.error()), nullptr) << s.error().Text();
  // The same two waits as for a transient status.
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{500ms, 2s}));

  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  s = client->Stat(cancelled, "a");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled)) << s.error().Text();
  // Still the two waits of the first Stat: the cancelled one added none.
  EXPECT_EQ(clock.Sleeps().size(), 2u);
}

// The body is a function that supplies a reader. When that function fails, the fault is on the
// caller's side, so its own error comes back and no PUT is sent.
TEST(Request, BodySourceFailureIsReturnedAtOnce) {
  FakeStore store;
  auto client = store.NewClient();
  const base::Error broken = base::New("disk on fire");
  Client::Call call{
      .method = "PUT",
      .object = "a",
      .body = [&]() -> base::Result<std::unique_ptr<base::Reader>> { return base::Fail(broken); },
      .length = 1,
      .accepted = {201}};
  base::Result<std::unique_ptr<base::Response>> r = client->doRequest(ctx, call);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), broken));
  // This list leaves out sign-ins, so being empty means that nothing was sent to storage.
  EXPECT_TRUE(store.StorageRequests().empty());
}

// Paths and queries follow different escaping rules, and names must reach the store exactly as
// given. The answers are queued in the order of the calls; Exists takes two of them.
TEST(Request, NamesAndQueriesAreEscaped) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(204));
  store.server.Enqueue(Answer(204));
  store.server.Enqueue(Answer(200, "[]"));
  store.server.Enqueue(Answer(404));
  store.server.Enqueue(Answer(200, "[]"));
  store.server.Enqueue(Answer(200, "[]"));
  ASSERT_TRUE(client->Stat(ctx, "a b/c?d#e%41"));
  ASSERT_TRUE(client->Stat(ctx, "x/../y//z"));
  ASSERT_FALSE(client->ListDir(ctx, "docs & more/").err);
  // The slash is dropped for the HEAD on f. After its 404 a listing limited to one row asks
  // whether anything lies under f/, and the empty answer makes the result false.
  EXPECT_EQ(client->Exists(ctx, "f/"), false);
  // Looks the name up through a listing with the name as its prefix, so an empty page means not
  // found.
  EXPECT_TRUE(base::Is(client->Listed(ctx, "f g").error(), ErrNotFound));
  std::vector<RecordedRequest> sent = store.StorageRequests();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[3].method + " " + sent[3].target, "HEAD " + store.ObjectPath("f"));
  EXPECT_EQ(sent[4].target, store.ContainerPath() + "?format=json&limit=1&prefix=f%2F");
  // In a query a space becomes a plus sign, whereas in a path it is %20.
  EXPECT_EQ(sent[5].target, store.ContainerPath() + "?format=json&limit=1&prefix=f+g");
  // The percent sign is escaped as well, so %41 in a name goes out as %2541 and isn't read as the
  // letter A.
  EXPECT_EQ(sent[0].target, store.ObjectPath("a%20b/c%3Fd%23e%2541"));
  // Dots and double slashes are ordinary parts of an object name; tidying the path would address a
  // different object.
  EXPECT_EQ(sent[1].target, store.ObjectPath("x/../y//z"));
  EXPECT_EQ(sent[2].target, store.ContainerPath() +
                                "?delimiter=%2F&format=json&limit=10000&prefix=docs+%26+more%2F");
}

// A large object's manifest names the container that holds its segments. Get refuses when that
// isn't the client's own container or one derived from its name.
TEST(Request, GetRefusesLargeObjectsOfAnotherContainer) {
  struct Case {
    std::string manifest;
    int status;
    bool foreign;
  };
  // The first three rows show that the manifest counts whatever the status is. The others are
  // spellings that must be accepted: with a leading space and slash, in capitals with a _segments
  // ending, with a +Segments ending, and percent-encoded.
  const Case cases[] = {
      {"other/.file-segments/a.txt/x", 200, true},
      {"other/.file-segments/a.txt/x", 404, true},
      {"other", 500, true},
      {" /me+x@example.com/.file-segments/a", 200, false},
      {"ME+X@EXAMPLE.COM_segments/a", 200, false},
      {"me+x@example.com+Segments/a", 200, false},
      {"me%2Bx%40example.com/a", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    FakeStore store;
    auto client = store.NewClient();
    store.server.Enqueue(Answer(c.status, "", {{"X-Object-Manifest", c.manifest}}));
    base::Result<Download> d = client->Get(ctx, "a.txt", 0, -1);
    if (c.foreign) {
      ASSERT_FALSE(d);
      EXPECT_TRUE(base::Is(d.error(), ErrForeignLargeObject));
      EXPECT_EQ(d.error().Text(), "a.txt: large object refers to another container");
      // Holds for the 500 row too, which by its status alone would have been tried three times.
      EXPECT_EQ(store.StorageRequests().size(), 1u);
    } else {
      ASSERT_TRUE(d) << d.error().Text();
      EXPECT_TRUE(d->object.IsLarge);
    }
  }
  // A HEAD is not refused.
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(200, "", {{"X-Object-Manifest", "other/x"}}));
  base::Result<Object> s = client->Stat(ctx, "a.txt");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsLarge);
}

// The store ignores the Range header here and sends the whole object with a 200, so the client has
// to cut out the part that was asked for.
TEST(Download, RangeHeaderAndWholeObjectAnswers) {
  std::string whole;
  // Letters in a cycle of 26, so a slice that starts a few bytes off reads differently.
  for (int i = 0; i < 1000; ++i) whole += static_cast<char>('a' + i % 26);
  struct Case {
    int64_t offset, length;
    const char* range;  // "" for none
    std::string want;
  };
  // The last byte in the header is inclusive: offset 100 and length 50 end at 149. A length of -1
  // leaves the end open, and with offset 0 no header is sent. A range past the end, 990 to 1039,
  // gives the 10 bytes there are.
  const Case cases[] = {
      {0, -1, "", whole},
      {100, 50, "bytes=100-149", whole.substr(100, 50)},
      // A whole-object answer to a range from 0 is cut too, not handed on
      // as if it were the range.
      {0, 10, "bytes=0-9", whole.substr(0, 10)},
      {5, -1, "bytes=5-", whole.substr(5)},
      {990, 50, "bytes=990-1039", whole.substr(990)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    FakeStore store;
    auto client = store.NewClient();
    store.server.Enqueue(Answer(200, whole, {{"Etag", "\"e\""}}));
    base::Result<Download> d = client->Get(ctx, "a", c.offset, c.length);
    ASSERT_TRUE(d) << d.error().Text();
    // The size is that of the whole object, however small the part asked for.
    EXPECT_EQ(d->object.Size, 1000);
    base::Result<std::string> got = ReadAll(*d->body);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    RecordedRequest sent = store.StorageRequests().at(0);
    EXPECT_EQ(sent.header.Get("Range"), c.range);
    // Tells a missing header from one sent with an empty value.
    EXPECT_EQ(sent.header.Has("Range"), *c.range != '\0');
  }
}

// Here the store honours the range with a 206, and the client has to check Content-Range before it
// trusts the body.
TEST(Download, PartialAnswers) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(
      Answer(206, std::string(50, 'p'), {{"Content-Range", "bytes 100-149/1000"}}));
  base::Result<Download> d = client->Get(ctx, "a", 100, 50);
  ASSERT_TRUE(d) << d.error().Text();
  // Taken from the total after the slash; the body itself has 50 bytes.
  EXPECT_EQ(d->object.Size, 1000);
  EXPECT_EQ(*ReadAll(*d->body), std::string(50, 'p'));

  // A part that starts elsewhere than asked is refused.
  store.server.Enqueue(Answer(206, std::string(50, 'p'), {{"Content-Range", "bytes 0-49/1000"}}));
  // Passing this body on would put bytes 0 to 49 where 100 to 149 belong, so Get itself fails.
  d = client->Get(ctx, "a", 100, 50);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Text().find("not from 100"), std::string::npos) << d.error().Text();

  // An unreadable total keeps the part's own length.
  store.server.Enqueue(Answer(206, std::string(50, 'p'), {{"Content-Range", "bytes 100-149/*"}}));
  d = client->Get(ctx, "a", 100, 50);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->object.Size, 50);

  // A whole object shorter than the offset cannot be skipped forward.
  store.server.Enqueue(Answer(200, std::string(50, 'w')));
  // The skip takes place inside Get, so the shortfall is known before the caller reads anything.
  d = client->Get(ctx, "a", 100, 50);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Text().find("skip to offset 100"), std::string::npos) << d.error().Text();
}

// Get succeeds because the head of the answer arrived in good order; the break shows up while the
// body is read. A caller therefore has to check the result of the reading too, or it would keep a
// cut file as if it were whole.
TEST(Download, ConnectionCutMidBodyIsAnError) {
  FakeStore store;
  auto client = store.NewClient();
  ScriptedResponse cut = Answer(200, std::string(100000, 'z'));
  cut.cutAfter = 5000;
  store.server.Enqueue(cut);
  base::Result<Download> d = client->Get(ctx, "a", 0, -1);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE(ReadAll(*d->body));
}

// Gives to - from rows, with from included and to left out. The padded numbers make the order of
// the names match the order of the rows, which paging relies on. bytes is 1 by default because
// rows of size 0 are looked up one by one.
std::string Rows(int from, int to, int64_t bytes = 1) {
  base::Json rows = base::Json::array();
  for (int i = from; i < to; ++i)
    rows.push_back({{"name", fmt::format("n{:05d}", i)},
                    {"bytes", bytes},
                    {"hash", "h"},
                    {"last_modified", "2024-05-06T07:08:09.123456"},
                    {"content_type", "text/plain"}});
  return base::Marshal(rows);
}

// A page with as many rows as the limit may not be the last, so another is asked for, starting
// after the last name seen.
TEST(Listing, FullPagesAreFollowedByTheMarker) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(200, Rows(0, 10000)));
  // The object count is an exact multiple of the page size, so it takes an empty page to end the
  // listing.
  store.server.Enqueue(Answer(200, "[]"));
  base::WithError<std::vector<Object>> all = client->ListAll(ctx, "");
  ASSERT_FALSE(all.err) << all.err.Text();
  ASSERT_EQ(all.value.size(), 10000u);
  EXPECT_EQ(all.value[0].Name, "n00000");
  // Six digits of fraction are microseconds, so .123456 becomes 123456000 nanoseconds.
  EXPECT_TRUE(all.value[0].LastModified.Equal(base::Time::Date(2024, 5, 6, 7, 8, 9, 123456000)));
  std::vector<RecordedRequest> sent = store.StorageRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "format=json&limit=10000");
  EXPECT_EQ(sent[1].query, "format=json&limit=10000&marker=n09999");
}

// The store sends the same page twice. Its last name equals the marker, so going on would ask for
// the same page without end; the listing stops with an error after two requests.
TEST(Listing, PageThatDoesNotAdvanceFails) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(200, Rows(0, 10000)));
  store.server.Enqueue(Answer(200, Rows(0, 10000)));
  base::WithError<std::vector<Object>> all = client->ListAll(ctx, "p");
  EXPECT_EQ(all.err.Text(), "Nimbo storage listing: page ends at \"n09999\", not after \"n09999\"");
  // The rows of the good first page are not handed back along with this error.
  EXPECT_TRUE(all.value.empty());
  EXPECT_EQ(store.StorageRequests().size(), 2u);
}

// Answers without rows are valid in some cases, while a page that can't be read in full is an
// error and not a short listing.
TEST(Listing, OddAnswers) {
  FakeStore store;
  auto client = store.NewClient();
  // No content stands for an empty listing.
  store.server.Enqueue(Answer(204));
  EXPECT_FALSE(client->ListAll(ctx, "").err);
  // For a directory listing a missing container is the same as an empty one, so there is no error.
  store.server.Enqueue(Answer(404));
  base::WithError<DirListing> dir = client->ListDir(ctx, "");
  EXPECT_FALSE(dir.err);
  EXPECT_TRUE(dir.value.objects.empty());
  store.server.Enqueue(Answer(200, "{not json"));
  base::WithError<std::vector<Object>> all = client->ListAll(ctx, "");
  EXPECT_TRUE(base::HasPrefix(all.err.Text(), "Nimbo storage listing: ")) << all.err.Text();
  // The size is given as a string; it's refused, not converted.
  store.server.Enqueue(Answer(200, R"([{"name":"a","bytes":"12"}])"));
  all = client->ListAll(ctx, "");
  EXPECT_TRUE(base::HasPrefix(all.err.Text(), "Nimbo storage listing: ")) << all.err.Text();
  // This number has 20 digits and is beyond the 64-bit range, whose upper end has 19. It must fail
  // instead of wrapping to some other size.
  store.server.Enqueue(Answer(200, R"([{"name":"a","bytes":99999999999999999999}])"));
  all = client->ListAll(ctx, "");
  EXPECT_TRUE(base::HasPrefix(all.err.Text(), "Nimbo storage listing: ")) << all.err.Text();
  // The page breaks off after 100 bytes, in the middle of its rows.
  ScriptedResponse cut = Answer(200, Rows(0, 100));
  cut.cutAfter = 100;
  store.server.Enqueue(cut);
  all = client->ListAll(ctx, "");
  EXPECT_TRUE(base::HasPrefix(all.err.Text(), "Nimbo storage listing: ")) << all.err.Text();
}

// The listing gives size 0 for a large object, so rows of size 0 are checked with a HEAD, which
// has the true size, hash and times. Routes are used, so the order of those HEADs doesn't matter.
TEST(Listing, ZeroSizeRowsAreReadAgain) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Route("GET", store.ContainerPath(), [](const RecordedRequest&) {
    return Answer(200, R"([{"name":"big","bytes":0,"hash":"d41d8cd98f00b204e9800998ecf8427e"},)"
                       R"({"name":"gone","bytes":0},{"name":"d/","bytes":0},)"
                       R"({"name":"broken","bytes":0},{"name":"small","bytes":3}])");
  });
  store.server.Route("HEAD", store.ObjectPath("big"), [](const RecordedRequest&) {
    return Answer(200, "",
                  {{"Content-Length", "25"},
                   {"Etag", "\"md5s\""},
                   {"X-Object-Manifest", "me+x@example.com/.file-segments/big/x"},
                   {"X-Object-Meta-Mtime", "1700000000.500000000"}});
  });
  store.server.Route("HEAD", store.ObjectPath("gone"),
                     [](const RecordedRequest&) { return Answer(404); });
  std::atomic<int> brokenAnswers{0};
  store.server.Route("HEAD", store.ObjectPath("broken"), [&](const RecordedRequest&) {
    ++brokenAnswers;
    return Answer(500, "down");
  });
  base::WithError<std::vector<Object>> all = client->ListAll(ctx, "");
  // All five rows come back together with the error: one row that can't be looked up doesn't cost
  // the caller the rest.
  ASSERT_EQ(all.value.size(), 5u);
  ASSERT_NE(base::As<HTTPError>(all.err), nullptr) << all.err.Text();
  EXPECT_EQ(base::As<HTTPError>(all.err)->Object, "broken");
  // The HEAD of the failing row goes through the normal three attempts before it is given up.
  EXPECT_EQ(brokenAnswers, 3);
  const Object& big = all.value[0];
  EXPECT_EQ(big.Size, 25);
  EXPECT_EQ(big.Hash, "md5s");
  EXPECT_TRUE(big.IsLarge);
  EXPECT_TRUE(big.ModTime.Equal(base::Time::Unix(1700000000, 500000000)));
  EXPECT_EQ(all.value[1].Size, 0);  // went away before its HEAD
  EXPECT_EQ(all.value[1].Name, "gone");
  // The slash at the end of the name is enough to tell a marker, so its size of 0 is taken as true
  // and no HEAD is spent on it, as the loop below confirms.
  EXPECT_TRUE(all.value[2].IsDirMarker);
  for (const RecordedRequest& r : store.StorageRequests())
    EXPECT_NE(r.target, store.ObjectPath("d/"));
  EXPECT_EQ(all.value[4].Size, 3);
}

// With a chunk size of 10, the 25 bytes go out as segments of 10, 10 and 5. The third is refused,
// so the first two are deleted and no manifest is written.
TEST(Upload, FailedSegmentRemovesTheStoredOnes) {
  FakeStore store;
  auto client = store.NewClient();
  client->ChunkSize = 10;
  store.server.Enqueue(Answer(204));  // container
  store.server.Enqueue(Answer(404));  // no old object
  store.server.Enqueue(Answer(201));
  store.server.Enqueue(Answer(201));
  // A 400 is not tried again and is a plain refusal, so this segment needs no DELETE; that leaves
  // two deletes for the stored ones.
  store.server.Enqueue(Answer(400, "no"));
  store.server.Enqueue(Answer(204));
  store.server.Enqueue(Answer(204));
  // A reader that is read only once goes segment by segment.
  base::StringReader body("0123456789abcdefghijklmno");
  base::Result<Object> put = client->Put(ctx, "f.bin", body, 25, "", base::Time());
  ASSERT_FALSE(put);
  ASSERT_NE(base::As<HTTPError>(put.error()), nullptr);
  std::vector<RecordedRequest> sent = store.StorageRequests();
  // Container check, lookup, three segments and two deletes.
  ASSERT_EQ(sent.size(), 7u);
  std::vector<std::string> bodies;
  std::string prefix;
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(sent[i].method, "PUT");
    bodies.push_back(sent[i].body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"0123456789", "abcdefghij", "klmno"}));
  const std::string seg0 = sent[2].path;
  // The folder is made of the object's name and the upload's start time on the fake clock. What
  // follows the last dash isn't checked here.
  EXPECT_TRUE(base::HasPrefix(seg0, store.ObjectPath(".file-segments/f.bin/2026-01-01-000000-")))
      << seg0;
  // Segments are numbered from 0 with eight digits, so sorting by name keeps them in order; a
  // manifest joins them in that order.
  EXPECT_TRUE(base::HasSuffix(seg0, "/00000000"));
  EXPECT_TRUE(base::HasSuffix(sent[4].path, "/00000002"));
  EXPECT_EQ(sent[5].method, "DELETE");
  EXPECT_EQ(sent[5].path, seg0);
  EXPECT_EQ(sent[6].method, "DELETE");
  EXPECT_EQ(sent[6].path, sent[3].path);
}

// A manifest PUT whose every attempt was cut may have reached the store all
// the same. The segments are removed only when the name shows no manifest
// of this upload; while the store can't say, they stay.
TEST(Upload, CutManifestKeepsSegmentsUnlessPlainlyNotStored) {
  struct Case {
    const char* name;
    int headStatus;        // answer to the look at the name afterwards
    bool headNamesUpload;  // its X-Object-Manifest is this upload's
    bool segmentsRemoved;
  } cases[] = {
      {"the manifest is in place", 200, true, false},
      {"the name holds no manifest", 404, false, true},
      {"the name holds another upload's manifest", 200, false, true},
      {"the store cannot say", 503, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    auto client = store.NewClient();
    client->ChunkSize = 10;
    std::mutex mu;
    // Also tells the phases apart: while it is empty no segment has been sent, so a HEAD must be
    // the lookup before the upload. The handlers share it, hence the mutex.
    std::string prefix;                 // of the segments sent, as the request path has it
    store.server.Enqueue(Answer(204));  // container
    store.server.RouteIf(
        [](const RecordedRequest& r) {
          return r.method == "PUT" && r.path.find("/.file-segments/") != std::string::npos;
        },
        [&](const RecordedRequest& r) {
          std::lock_guard lock(mu);
          prefix = r.path.substr(0, r.path.rfind('/'));
          return Answer(201);
        });
    store.server.Route("PUT", store.ObjectPath("f.bin"), [](const RecordedRequest&) {
      ScriptedResponse cut;
      // The connection is reset without an answer, at each attempt, so the client can't know
      // whether the manifest was stored.
      cut.drop = ScriptedResponse::Drop::kReset;
      return cut;
    });
    store.server.Route("HEAD", store.ObjectPath("f.bin"), [&](const RecordedRequest&) {
      std::lock_guard lock(mu);
      // The same address is asked twice, for different reasons: before the upload to find an old
      // object, and afterwards to see whose manifest is there.
      if (prefix.empty()) return Answer(404);  // no old object
      ScriptedResponse r = Answer(c.headStatus);
      if (c.headStatus == 200) {
        // Cuts the container's path and the slash after it from the request path, which leaves the
        // segment folder as a manifest names it.
        std::string seg = prefix.substr(store.ContainerPath().size() + 1);
        // Same object name but a different upload folder, so comparing the object name alone would
        // wrongly take it for this upload's manifest.
        if (!c.headNamesUpload) seg = ".file-segments/f.bin/2020-01-01-000000-other";
        r.headers = {{"X-Object-Manifest", "me+x@example.com/" + seg}};
      }
      return r;
    });
    store.server.RouteIf([](const RecordedRequest& r) { return r.method == "DELETE"; },
                         [](const RecordedRequest&) { return Answer(204); });

    base::StringReader body("0123456789abcdefghijklmno");
    base::Result<Object> put = client->Put(ctx, "f.bin", body, 25, "", base::Time());
    ASSERT_FALSE(put);
    int deletes = 0;
    for (const RecordedRequest& r : store.StorageRequests())
      if (r.method == "DELETE") ++deletes;
    // 25 bytes in chunks of 10 make three segments, so it's all of them or none. Deleting them
    // while a manifest still points there would destroy the object.
    EXPECT_EQ(deletes, c.segmentsRemoved ? 3 : 0);
  }
}

// A segment whose first attempt was cut may be stored whole even though its
// last attempt was answered with a server error: the clean-up removes it
// too, whether the segments went one at a time or side by side.
TEST(Upload, SegmentCutBeforeAServerErrorIsRemovedToo) {
  // The same data goes through both upload paths: a reader that can just be read in turn, and one
  // that also offers ReadAt.
  for (bool offsets : {false, true}) {
    SCOPED_TRACE(offsets ? "read at offsets" : "read in turn");
    FakeStore store;
    auto client = store.NewClient();
    client->ChunkSize = 10;
    // Counts the tries for segment 1. The first is reset and may have been stored; later ones get
    // a 503, so the final error alone would suggest that nothing is there.
    std::atomic<int> attempts{0};
    store.server.Enqueue(Answer(204));  // container
    store.server.Route("HEAD", store.ObjectPath("f.bin"),
                       [](const RecordedRequest&) { return Answer(404); });
    store.server.RouteIf(
        [](const RecordedRequest& r) {
          return r.method == "PUT" && r.path.find("/.file-segments/") != std::string::npos;
        },
        [&](const RecordedRequest& r) {
          if (!base::HasSuffix(r.path, "/00000001")) return Answer(201);
          if (attempts++ > 0) return Answer(503, "busy");
          ScriptedResponse cut;
          cut.drop = ScriptedResponse::Drop::kReset;
          return cut;
        });
    store.server.RouteIf([](const RecordedRequest& r) { return r.method == "DELETE"; },
                         [](const RecordedRequest&) { return Answer(204); });

    const std::string data = "0123456789abcdefghijklmno";
    base::StringReader inTurn(data);
    BytesReader atOffsets(data);
    // The two readers have different types, so one side is cast to the common base for the
    // conditional to give a reference.
    base::Reader& body = offsets ? static_cast<base::Reader&>(atOffsets) : inTurn;
    base::Result<Object> put = client->Put(ctx, "f.bin", body, 25, "", base::Time());
    ASSERT_FALSE(put);
    std::set<std::string> deleted;
    for (const RecordedRequest& r : store.StorageRequests())
      if (r.method == "DELETE") deleted.insert(r.path.substr(r.path.size() - 8));
    EXPECT_TRUE(deleted.contains("00000000"));
    // The segment that failed is expected among the deleted ones too. Nothing is said about the
    // third, as this test doesn't settle whether it gets sent.
    EXPECT_TRUE(deleted.contains("00000001"));
  }
}

// The length promised to Put is more than the reader holds. The first segment gets its 10 bytes
// and is stored; the second finds 3 bytes of 10 and fails before it is sent, and the clean-up then
// takes the first one away.
TEST(Upload, ShortReaderFailsWithoutStoringAnything) {
  FakeStore store;
  auto client = store.NewClient();
  client->ChunkSize = 10;
  store.server.Enqueue(Answer(204));
  store.server.Enqueue(Answer(404));
  store.server.Enqueue(Answer(201));
  store.server.Enqueue(Answer(204));
  base::StringReader body("0123456789abc");  // 13 bytes where 25 were promised
  base::Result<Object> put = client->Put(ctx, "f.bin", body, 25, "", base::Time());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "read upload: unexpected EOF");
  std::vector<RecordedRequest> sent = store.StorageRequests();
  // Container check, lookup, one segment and its removal.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].method, "DELETE");
  EXPECT_EQ(sent[3].path, sent[2].path);
}

// Leftover segment folders are looked for at most once an hour: the top of
// the segment area first, then the folder of a name whose first element is
// there, each once an hour however often the name is written or deleted
// (leftovers must be a day old to go anyway).
TEST(Upload, SegmentFoldersAreLookedAtOnceAnHour) {
  FakeStore store;
  // The store answers the looks at this area by itself; the answers queued below are for the other
  // requests.
  store.SetSegmentArea({"a.txt", "docs"});
  auto client = store.NewClient();
  // Counts from the beginning of the test, so the pairs below are running totals and not the looks
  // of one call.
  auto looks = [&] {
    std::pair<int, int> n;  // at the area, at a name
    for (const RecordedRequest& r : store.server.Requests())
      if (FakeStore::IsSegmentFolderLook(r))
        ++(r.Query("prefix") == ".file-segments/" ? n.first : n.second);
    return n;
  };
  // Queues what a one-byte upload uses when it succeeds: check, lookup, PUT and the final HEAD. An
  // extra queued answer would be taken by the next call and shift the rest.
  auto put = [&](const std::string& name) {
    store.server.Enqueue(Answer(204));  // container
    store.server.Enqueue(Answer(404));  // no old object
    store.server.Enqueue(Answer(201));
    store.server.Enqueue(Answer(200, "", {{"Content-Length", "1"}}));
    BytesReader body("x");
    EXPECT_OK(client->Put(ctx, name, body, 1, "", base::Time()));
  };
  put("a.txt");
  // The first write looks at the top of the area, finds a.txt listed there and looks into its
  // folder.
  EXPECT_EQ(looks(), std::pair(1, 1));
  put("a.txt");
  store.server.Enqueue(Answer(404));  // a.txt is gone already
  EXPECT_THAT(client->Delete(ctx, "a.txt"), testkit::ErrorIs(ErrNotFound));
  put("b.txt");  // not in the area
  // Unchanged by three calls: a.txt was looked at within the hour, whether it is written or
  // deleted, and b.txt has no folder to look into.
  EXPECT_EQ(looks(), std::pair(1, 1));
  put("docs/c.txt");
  // The name's first element, docs, is in the area and hasn't been looked at yet; the top isn't
  // read again.
  EXPECT_EQ(looks(), std::pair(1, 2));
  store.clock.Advance(std::chrono::minutes(61));
  put("a.txt");
  // After 61 minutes both limits have run out, so the top and the folder of a.txt are each looked
  // at once more.
  EXPECT_EQ(looks(), std::pair(2, 3));
}

// Bad arguments are turned down before anything is sent. Refused are the empty name, a name with a
// slash at the end, and the segment area itself along with what lies under it.
TEST(Upload, RefusedNamesAndSizesMakeNoRequest) {
  FakeStore store;
  auto client = store.NewClient();
  BytesReader body("x");
  for (const char* name : {"", "dir/", ".file-segments", ".file-segments/x"}) {
    base::Result<Object> put = client->Put(ctx, name, body, 1, "", base::Time());
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Text(), "invalid file name " + base::Quote(name));
  }
  // Unlike the length given to Get, where -1 means up to the end, an upload needs its real size
  // beforehand.
  base::Result<Object> put = client->Put(ctx, "a", body, -1, "", base::Time());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "upload size must be known");
  // Counts sign-ins as well, so the client hasn't even asked for a token.
  EXPECT_EQ(store.server.RequestCount(), 0u);
}

// A client for another container uses the same token, so the two together sign in once.
TEST(Client, ForContainerSharesTheSession) {
  FakeStore store;
  auto client = store.NewClient();
  base::Result<std::unique_ptr<Client>> other = client->ForContainer(ctx, "photos");
  ASSERT_TRUE(other) << other.error().Text();
  store.server.Enqueue(Answer(204));
  ASSERT_TRUE((*other)->Stat(ctx, "a"));
  EXPECT_EQ(store.signIns, 1);
  // The first storage request is already the Stat, so making the second client sent none of its
  // own.
  RecordedRequest sent = store.StorageRequests().at(0);
  EXPECT_EQ(sent.target, "/v1/AUTH_test/photos/a");
  EXPECT_EQ(sent.header.Get("X-Auth-Token"), "tok1");
}

}  // namespace
}  // namespace davevizida::nimbo
