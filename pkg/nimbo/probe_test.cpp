// The storage probe: usage and quota read from the local Swift through the
// Identity v2 sign-in, and the answers a real store will not give on demand
// from a scripted one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/testkit/swift/swift_env.h"
#include "internal/version/version.h"
#include "pkg/nimbo/errors.h"
#include "pkg/nimbo/probe.h"
#include "pkg/nimbo/testing/test_support.h"

namespace davevizida::nimbo {
namespace {

namespace swift = testkit::swift;
using testing::Answer;
using testing::FakeStore;

// Passed to every Probe call below; no test cancels it or sets a deadline on it.
base::Context ctx;

// The probe reads the container named by the e-mail address, so each test
// holds a user of its own and empties that container before and after.
class SwiftProbe : public swift::SwiftTest {
 protected:
  void SetUp() override {
    SwiftTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before user() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    account = Account{user().email, user().password};
    base::Result<swift::Direct> d = swift::Direct::SignIn(user());
    ASSERT_TRUE(d) << d.error().Text();
    direct.emplace(std::move(*d));
    // Objects left by an interrupted run would add to the usage, and the new-account test needs
    // the container to be absent altogether.
    ASSERT_TRUE(direct->DeleteContainer(account.Email).ok());
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and then direct may still be empty. The result
    // is ignored because the next SetUp deletes the container again.
    if (direct) (void)direct->DeleteContainer(account.Email);
  }

  Account account;
  // Empty until the sign-in in SetUp succeeds.
  std::optional<swift::Direct> direct;
};

TEST_F(SwiftProbe, ANewAccountWithoutContainerHasNothingStored) {
  // The HEAD gets a 404, which Probe turns into a zero Info instead of an error.
  base::Result<Info> info = Probe(ctx, env().authURL, account);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->UsedBytes, 0);
  EXPECT_EQ(info->QuotaBytes, 0);
  EXPECT_EQ(info->Objects, 0);
}

TEST_F(SwiftProbe, ReadsUsageAndQuotaOfTheE_mailContainer) {
  // Two objects of 5 and 1000 bytes make the 1005 bytes expected below.
  ASSERT_TRUE(direct->CreateContainer(account.Email).ok());
  ASSERT_TRUE(direct->PutObject(account.Email, "a.txt", "hello").ok());
  ASSERT_TRUE(direct->PutObject(account.Email, "docs/b.bin", std::string(1000, 'x')).ok());
  // Another container of the account does not count.
  std::string other = swift::UniqueContainer("probe-other");
  // If this container were counted too, the probe would report 1082 bytes and 3 objects.
  ASSERT_TRUE(direct->CreateContainer(other).ok());
  ASSERT_TRUE(direct->PutObject(other, "c", std::string(77, 'c')).ok());

  base::Result<Info> info = Probe(ctx, env().authURL, account);
  (void)direct->DeleteContainer(other);
  // The other container is already deleted here, since a fatal assertion leaves the test at once
  // and would skip the cleanup.
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->UsedBytes, 1005);
  EXPECT_EQ(info->Objects, 2);
  EXPECT_EQ(info->QuotaBytes, 0) << "no quota set on the container";

  base::Result<swift::Answer> set =
      direct->Do("POST", account.Email, "", {{"X-Container-Meta-Quota-Bytes", "1073741824"}});
  ASSERT_TRUE(set) << set.error().Text();
  ASSERT_EQ(set->status, 204) << set->body;

  // Each Probe signs in and reads afresh, so the second call sees the new quota, while the usage
  // stays at 1005.
  info = Probe(ctx, env().authURL, account);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->QuotaBytes, 1073741824);
  EXPECT_EQ(info->UsedBytes, 1005);
}

TEST_F(SwiftProbe, AWrongPasswordIsTheBadLoginItself) {
  // Only the password differs, so the failure comes from the sign-in, before the container is
  // read.
  Account wrong{account.Email, account.Password + "-not"};
  base::Result<Info> info = Probe(ctx, env().authURL, wrong);
  ASSERT_FALSE(info);
  // Not wrapped: the agent and the desktop app show their own advice for it.
  EXPECT_TRUE(info.error().SameAs(ErrBadLogin)) << info.error().Text();
}

TEST(Probe, AnUnreachableSignInIsASignInError) {
  // Nothing normally listens on port 1 of the loopback address, so the connection fails quickly.
  // The expected prefix is the sign-in's own; a failed container read would start with "read Nimbo
  // storage info: ".
  base::Result<Info> info = Probe(ctx, "http://127.0.0.1:1/v2.0", Account{"a@b.c", "pw"});
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Text().starts_with("contact Nimbo: ")) << info.error().Text();
}

TEST(Probe, SendsOneSignedHeadForTheE_mailContainer) {
  FakeStore store;
  // Three different values, so that a header read into the wrong field shows up.
  store.server.Enqueue(Answer(204, "",
                              {{"X-Container-Bytes-Used", "123"},
                               {"X-Container-Object-Count", "4"},
                               {"X-Container-Meta-Quota-Bytes", "5000"}}));
  base::Result<Info> info =
      Probe(ctx, store.server.URL() + "/v2.0", Account{FakeStore::kEmail, FakeStore::kPassword});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->UsedBytes, 123);
  EXPECT_EQ(info->Objects, 4);
  EXPECT_EQ(info->QuotaBytes, 5000);

  std::vector<testkit::RecordedRequest> requests = store.StorageRequests();
  // StorageRequests leaves out the sign-in, so exactly one request is left: the HEAD.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, store.ContainerPath());
  // Probe sends the token of the session it was given, so this value shows that the sign-in's
  // answer reached the HEAD.
  EXPECT_EQ(requests[0].header.Get("X-Auth-Token"), "tok1");
  EXPECT_EQ(requests[0].header.Get("User-Agent"), version::UserAgent());
  ASSERT_FALSE(store.server.Requests().empty());
  // The first request of the full record is the sign-in, which must carry the same User-Agent as
  // the HEAD.
  EXPECT_EQ(store.server.Requests()[0].header.Get("User-Agent"), version::UserAgent());
}

// Each case scripts one answer to the HEAD and expects either an Info or the start of an error
// text. Only the start is compared, because an unreadable number's message goes on with the
// parser's own words.
TEST(Probe, ContainerAnswers) {
  struct Case {
    std::string name;
    testkit::ScriptedResponse answer;
    std::optional<Info> want;  // else an error with this text start
    std::string error;
  };
  const std::string prefix = "read Nimbo storage info: ";
  // Info's fields are in the order used, quota, objects, so Info{9, 0, 1} means 9 bytes, no quota
  // and one object. The last three cases show that both counters are required, whereas a bad quota
  // is accepted. A 403 gets no special treatment: it is reported as an HTTP error just like the
  // 500.
  std::vector<Case> cases = {
      {"missing container", Answer(404), Info{}, ""},
      {"no quota header",
       Answer(200, "", {{"X-Container-Bytes-Used", "9"}, {"X-Container-Object-Count", "1"}}),
       Info{9, 0, 1}, ""},
      {"unreadable quota counts as none",
       Answer(204, "",
              {{"X-Container-Bytes-Used", "9"},
               {"X-Container-Object-Count", "1"},
               {"X-Container-Meta-Quota-Bytes", "lots"}}),
       Info{9, 0, 1}, ""},
      {"server error", Answer(500, "busy"), std::nullopt,
       prefix + "Nimbo storage HEAD \"\": HTTP 500 "},
      {"refused token", Answer(403), std::nullopt, prefix + "Nimbo storage HEAD \"\": HTTP 403 "},
      {"no usage header", Answer(204, "", {{"X-Container-Object-Count", "1"}}), std::nullopt,
       prefix + "missing X-Container-Bytes-Used header"},
      {"no count header", Answer(204, "", {{"X-Container-Bytes-Used", "1"}}), std::nullopt,
       prefix + "missing X-Container-Object-Count header"},
      {"usage not a number",
       Answer(204, "", {{"X-Container-Bytes-Used", "12k"}, {"X-Container-Object-Count", "1"}}),
       std::nullopt, prefix + "X-Container-Bytes-Used header: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that the queued answer and the request count belong to that
    // case alone.
    FakeStore store;
    store.server.Enqueue(c.answer);
    base::Result<Info> info =
        Probe(ctx, store.server.URL() + "/v2.0", Account{FakeStore::kEmail, FakeStore::kPassword});
    if (c.want) {
      ASSERT_TRUE(info) << info.error().Text();
      EXPECT_EQ(info->UsedBytes, c.want->UsedBytes);
      EXPECT_EQ(info->QuotaBytes, c.want->QuotaBytes);
      EXPECT_EQ(info->Objects, c.want->Objects);
    } else {
      ASSERT_FALSE(info);
      EXPECT_TRUE(info.error().Text().starts_with(c.error)) << info.error().Text();
    }
    // One HEAD, never repeated.
    EXPECT_EQ(store.StorageRequests().size(), 1u);
  }
}

TEST(Probe, ARefusedSignInIsNotWrapped) {
  FakeStore store;
  // The refusal happens at the sign-in, so Probe returns before readContainer and no storage
  // request may be recorded.
  store.refuseSignIn = 401;
  base::Result<Info> info =
      Probe(ctx, store.server.URL() + "/v2.0", Account{FakeStore::kEmail, FakeStore::kPassword});
  ASSERT_FALSE(info);
  // SameAs checks for the error itself, which would not hold if Probe added its storage prefix
  // here.
  EXPECT_TRUE(info.error().SameAs(ErrBadLogin)) << info.error().Text();
  EXPECT_TRUE(store.StorageRequests().empty());
}

}  // namespace
}  // namespace davevizida::nimbo
