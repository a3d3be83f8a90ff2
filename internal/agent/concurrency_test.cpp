// Operations, the run loop and the status readers side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/testing/fixture.h"
#include "internal/base/json.h"

namespace davevizida::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentFixture;
using testing::kEmail;
using testing::kPassword;

// The real time, with every wait cut to a millisecond, so the loops turn
// quickly without spinning.
class QuickClock : public base::Clock {
 public:
  base::Time Now() override { return base::SystemClock().Now(); }
  base::SteadyClock::time_point Steady() override { return base::SystemClock().Steady(); }
  // A wait below a millisecond keeps its length. One for the 2 ms poll interval ends after about 1
  // ms, so the steady time has moved less than the caller asked for.
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    return base::SystemClock().Sleep(ctx, std::min<base::Duration>(d, 1ms));
  }
};

class ConcurrencyTest : public AgentFixture {
 protected:
  // The fixture's SetUp runs first, so it cannot overwrite the values set here. deps.Clock points
  // at a member of the fixture, which outlives the agents that the tests hold as locals.
  void SetUp() override {
    AgentFixture::SetUp();
    deps.Clock = &quick;
    deps.PollInterval = 2ms;
  }
  QuickClock quick;
};

TEST_F(ConcurrencyTest, SignInMountPollUnmountAndSignOut) {
  // The drive is given one queued upload, so the unmounts and sign-outs below run against
  // unfinished work.
  Stats busy;
  busy.UploadsQueued = 1;
  drive->SetStats(busy);
  auto a = MakeAgent();
  // Atomic, because the run loop and five workers use the agent at once and the listener is not
  // tied to one thread.
  std::atomic<int> listened{0};
  a->OnChange([&](const Status& s) {
    // A listener may read the agent, and the answer must always encode.
    EXPECT_FALSE(base::Marshal(ToJSON(a->Status())).empty());
    EXPECT_FALSE(s.State.String().empty());
    ++listened;
  });
  auto [runCtx, stopRun] = base::WithCancel(ctx);
  std::jthread loop([&, c = runCtx] { a->Run(c); });

  constexpr int kRounds = 40;
  std::vector<std::jthread> workers;
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) base::Ignore(a->Login(ctx, kEmail, kPassword, ""));
  });
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) base::Ignore(a->Mount(ctx));
  });
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) base::Ignore(a->Unmount(ctx, i % 2 == 0));
  });
  // Rounds 0, 3, 6 and so on pass false, 14 of the 40; the other 26 pass true.
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) base::Ignore(a->Logout(ctx, i % 3 != 0));
  });
  workers.emplace_back([&] {
    for (int i = 0; i < kRounds * 5; ++i) {
      (void)a->Pending(ctx);
      base::Ignore(a->FlushUploads(ctx).err);
      base::Ignore(a->Refresh(ctx));
      a->SetUsage(i, 1000);
      (void)a->Status();
      (void)a->Settings();
      (void)a->Account();
    }
  });
  // Destroying a jthread joins it, so from here on the run loop is the one thread still working
  // beside the test's own.
  workers.clear();  // joins

  // Whatever the interleaving, a last sign-out leaves nothing behind.
  ASSERT_OK(a->Logout(ctx, true));
  EXPECT_EQ(a->Status().State, kStateSignedOut);
  EXPECT_EQ(a->Settings().Email, "");
  EXPECT_TRUE(base::Is(a->Account().error(), ErrSignedOut));
  EXPECT_FALSE(drive->Running());
  // The loop sees no wanted mount any more: the status stays put.
  Status settled = a->Status();
  // At least 20 ms pass, about ten poll intervals, which gives the loop time to change the status
  // if it were going to.
  for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(a->Status(), settled);
  // Run does not see the jthread's own stop token, so the context has to be cancelled before the
  // join.
  stopRun();
  loop.join();
  EXPECT_GT(listened.load(), 0);
}

TEST_F(ConcurrencyTest, TwoAccountsSigningInAtOnceCannotBothWin) {
  auto a = MakeAgent();
  // A barrier starts over once both have arrived, so this one serves all 30 rounds.
  std::barrier together(2);
  deps.Probe = nullptr;
  // Both probes answer at the same moment, so both sign-ins reach the
  // address check together.
  ProbeFunc probe = [&](const base::Context&, std::string_view,
                        const nimbo::Account&) -> base::Result<nimbo::Info> {
    together.arrive_and_wait();
    return nimbo::Info{};
  };
  auto b = Agent::New(dirs, {}, [&] {
    Deps d = deps;
    d.Probe = probe;
    return d;
  }());
  ASSERT_TRUE(b);
  Agent& agent = **b;
  a.reset();
  for (int round = 0; round < 30; ++round) {
    base::Error errs[2];
    {
      // The inner block ends by joining both threads, so errs is read only after both have written
      // their own slot.
      std::jthread first([&] { errs[0] = agent.SaveLogin(ctx, "a@example.com", "pa", ""); });
      std::jthread second([&] { errs[1] = agent.SaveLogin(ctx, "b@example.com", "pb", ""); });
    }
    // An error converts to true when it is set, so unequal values mean one failure and one
    // success.
    ASSERT_NE(static_cast<bool>(errs[0]), static_cast<bool>(errs[1]))
        << "round " << round << ": exactly one sign-in succeeds: " << errs[0].Text() << " / "
        << errs[1].Text();
    std::string winner = agent.Settings().Email;
    const base::Error& lost = errs[0] ? errs[0] : errs[1];
    EXPECT_EQ(lost.Text(), "already signed in as " + winner + "; log out first");
    auto acc = agent.Account();
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->Email, winner) << "the cached account is the saved one";
    EXPECT_EQ(acc->Password, winner == "a@example.com" ? "pa" : "pb");
    EXPECT_EQ(agent.Status().Email, winner);
    // Without this sign-out the next round would start with an account already saved, and neither
    // sign-in could win.
    ASSERT_OK(agent.Logout(ctx, true));
  }
}

}  // namespace
}  // namespace davevizida::agent
