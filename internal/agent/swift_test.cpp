// Sign-in and mount against the local Swift: the real store probe behind
// the agent.
#include <gtest/gtest.h>

#include <optional>

#include "internal/agent/agent.h"
#include "internal/agent/testing/fixture.h"
#include "internal/testkit/swift/swift_env.h"
#include "pkg/nimbo/errors.h"

namespace davevizida::agent {
namespace {

namespace swift = testkit::swift;

class AgentSwiftTest : public testing::AgentFixture {
 protected:
  void SetUp() override {
    // The base fixture fills deps with the scripted probe, so it has to run before the last two
    // lines here, which put the real probe and the local address in place.
    AgentFixture::SetUp();
    DZ_REQUIRE_SWIFT();
    auto lease = swift::AcquireUser();
    ASSERT_TRUE(lease) << lease.error().Text();
    // Moved into a member so that the lease lasts for the whole test; user() reads from it and
    // needs it set.
    lease_.emplace(std::move(*lease));
    auto d = swift::Direct::SignIn(user());
    ASSERT_TRUE(d) << d.error().Text();
    direct.emplace(std::move(*d));
    // The container is named after the user's address. One left from an earlier run would bring
    // its own quota and files into the test.
    ASSERT_OK(direct->DeleteContainer(user().email));
    deps.Probe = nullptr;  // the real one
    deps.AuthURL = swift::GetEnv()->authURL;
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early; direct is then empty, and the lease behind
    // user() may be too.
    if (direct) base::Ignore(direct->DeleteContainer(user().email));
  }
  const swift::User& user() const { return lease_->user(); }

  std::optional<swift::UserLease> lease_;
  std::optional<swift::Direct> direct;
};

TEST_F(AgentSwiftTest, SignsInAndShowsTheQuotaAfterAMount) {
  auto a = MakeAgent();
  ASSERT_OK(a->SaveLogin(ctx, user().email, user().password, ""));
  EXPECT_EQ(a->Status().State, kStateStopped);
  EXPECT_EQ(a->Settings().Email, user().email);

  ASSERT_OK(direct->CreateContainer(user().email, {{"X-Container-Meta-Quota-Bytes", "1000"}}));
  // Stored after the sign-in, so the figures have to come from a later look at the store: 960 of
  // 1000 bytes is 96 %, hence warn_95.
  ASSERT_OK(direct->PutObject(user().email, "big.bin", std::string(960, 'x')));
  ASSERT_OK(a->Mount(ctx));
  Status s = a->Status();
  EXPECT_EQ(s.State, kStateMounted);
  EXPECT_EQ(s.QuotaBytes, 1000);
  EXPECT_EQ(s.UsedBytes, 960);
  EXPECT_EQ(s.StorageLevel, "warn_95");
  std::string json = base::Marshal(ToJSON(s));
  EXPECT_NE(json.find(R"("quota_bytes":1000,"used_bytes":960)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("storage_level":"warn_95")"), std::string::npos) << json;
}

TEST_F(AgentSwiftTest, AWrongPasswordSavesNothing) {
  auto a = MakeAgent();
  base::Error err = a->SaveLogin(ctx, user().email, user().password + "-wrong", "");
  EXPECT_TRUE(err.SameAs(nimbo::ErrBadLogin)) << err.Text();
  EXPECT_EQ(a->Settings().Email, "");
  EXPECT_EQ(a->Status().State, kStateSignedOut);
  EXPECT_FALSE(Keyring()->Get(user().email));

  // A saved password that the store no longer takes: needs_login.
  WriteLogin(user().email, "changed-elsewhere");
  // WriteLogin put the password straight on disk, past the check in SaveLogin, so the mount is the
  // first to find it refused.
  auto b = MakeAgent();
  EXPECT_TRUE(base::Is(b->Mount(ctx), nimbo::ErrBadLogin));
  EXPECT_EQ(b->Status().State, kStateNeedsLogin);
  EXPECT_EQ(b->Status().Message, "Nimbo did not accept that email and password");
}

}  // namespace
}  // namespace davevizida::agent
