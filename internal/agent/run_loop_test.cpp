#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/internal.h"
#include "internal/agent/testing/fixture.h"
#include "internal/base/text.h"
#include "internal/testkit/fake_clock.h"
#include "pkg/nimbo/errors.h"

namespace davevizida::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentFixture;
using testing::kEmail;
using testing::Recorder;
using testkit::PendingFile;

// The run loop on a fake clock: each step moves the clock by one poll and
// returns once the loop has polled and gone back to sleep.
class RunLoopTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    deps.Clock = &fake;
    deps.PollInterval = 3s;
  }
  void TearDown() override {
    stop();
    loop.reset();
  }
  // Agents live as long as the fixture, so that a loop never outlives one.
  Agent* NewAgent(logging::Logger log = {}) {
    agents.push_back(MakeAgent(std::move(log)));
    return agents.back().get();
  }
  void StartLoop(Agent& a) {
    a.OnChange(rec.Listener());
    loop.emplace([this, &a] { a.Run(runCtx); });
    Settle();
  }
  // The loop and the keep loop both sleep on the clock when idle.
  void Settle() { ASSERT_TRUE(fake.WaitForSleepers(2)); }
  // One poll interval later, once the loop has polled and waits again.
  void Tick() {
    int checks = drive->Count("Check");
    fake.Advance(3s);
    PolledAgain(checks);
  }
  // The loop has polled since it had polled `checks` times, and sleeps again.
  // A wait for it to sleep alone is not enough after a wake-up: the loop may
  // not have woken yet, and a sleep it starts after the clock next moves
  // would end one interval late.
  void PolledAgain(int checks) {
    for (int i = 0; i < 1000 && drive->Count("Check") == checks; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_GT(drive->Count("Check"), checks) << "the loop did not poll";
    Settle();
  }

  testkit::FakeClock fake;
  Recorder rec;
  std::vector<std::unique_ptr<Agent>> agents;
  base::CancelableContext run = base::WithCancel(base::Context());
  base::Context runCtx = run.ctx;
  base::CancelFunc stop = run.cancel;
  std::optional<std::jthread> loop;
};

TEST_F(RunLoopTest, MountsAtStartOnlyWithAnAccountAndAutoMount) {
  WriteLogin(kEmail, testing::kPassword, [](config::Settings& s) { s.AutoMount = false; });
  Agent* a = NewAgent();
  StartLoop(*a);
  fake.Advance(3s);
  Settle();
  EXPECT_EQ(drive->Count("Start"), 0);
  EXPECT_EQ(drive->Count("Check"), 0) << "no mount is wanted, so nothing is polled";
  ASSERT_OK(a->Mount(runCtx));
  PolledAgain(0);  // the mount wakes the loop, which polls at once
  Tick();
  EXPECT_EQ(a->Status().State, kStateMounted);
  stop();
  loop.reset();

  WriteLogin();  // defaults: auto_mount on
  drive->ClearCalls();
  Agent* b = NewAgent();
  rec.Clear();
  run = base::WithCancel(base::Context());
  runCtx = run.ctx;
  stop = run.cancel;
  StartLoop(*b);
  EXPECT_EQ(drive->Count("Start"), 1) << "mounted before the first tick";
  EXPECT_EQ(b->Status().State, kStateMounted);
}

TEST_F(RunLoopTest, WithoutAWantedMountTheLoopOnlyWaits) {
  Agent* a = NewAgent();  // signed out
  a->OnChange(rec.Listener());
  loop.emplace([&] { a->Run(runCtx); });
  Settle();
  for (int i = 0; i < 3; ++i) {
    fake.Advance(3s);
    Settle();
  }
  EXPECT_EQ(drive->Count("Check"), 0);
  EXPECT_TRUE(rec.Seen().empty());
}

TEST_F(RunLoopTest, RetriesWithADoublingWait) {
  WriteLogin(kEmail, testing::kPassword, [](config::Settings& s) { s.AutoMount = false; });
  drive->SetStart(base::Fail(base::New("contact Nimbo: connection refused")));
  Agent* a = NewAgent();
  StartLoop(*a);
  EXPECT_TRUE(a->Mount(runCtx));
  EXPECT_EQ(a->Status().State, kStateRetrying);

  // The waits, read from each status whose message a failed retry set.
  std::vector<std::string> waits;
  std::string last;
  for (int i = 0; i < 200 && waits.size() < 8; ++i) {
    size_t seen = rec.Seen().size();
    Tick();
    std::vector<Status> all = rec.Seen();
    for (size_t j = seen; j < all.size(); ++j) {
      const std::string m = all[j].Message;
      if (m == last) continue;
      last = m;
      size_t at = m.find(" \u2014 retrying in ");
      if (at != std::string::npos) {
        EXPECT_EQ(m.substr(0, at), "connection refused");
        waits.push_back(m.substr(at + std::string(" \u2014 retrying in ").size()));
      }
    }
  }
  EXPECT_EQ(waits,
            (std::vector<std::string>{"2s", "4s", "8s", "16s", "32s", "1m4s", "2m0s", "2m0s"}));
  std::vector<std::string> states = rec.States();
  ASSERT_GE(states.size(), 4u);
  for (size_t i = 0; i + 1 < states.size(); ++i) {
    if (states[i] == "retrying") {
      EXPECT_EQ(states[i + 1], "starting");
    } else if (states[i] == "starting") {
      EXPECT_EQ(states[i + 1], "retrying");
    }
  }

  // One success sets the wait back to 2 s.
  drive->SetStart(Started{"/m", ""});
  for (int i = 0; i < 100 && a->Status().State != kStateMounted; ++i) Tick();
  ASSERT_EQ(a->Status().State, kStateMounted);
  drive->SetStart(base::Fail(base::New("lost again")));
  drive->SetCheck(std::optional<Stats>());  // the presentation has gone
  rec.Clear();
  Tick();
  EXPECT_TRUE(
      rec.WaitFor([](const Status& s) { return s.Message == "lost again \u2014 retrying in 2s"; }));
}

TEST_F(RunLoopTest, UnrecoverableFailuresEndTheRetries) {
  WriteLogin(kEmail, testing::kPassword, [](config::Settings& s) { s.AutoMount = false; });
  Agent* a = NewAgent();
  StartLoop(*a);
  probe.Once(base::New("contact Nimbo: timeout"));
  EXPECT_TRUE(a->Mount(runCtx));
  probe.Once(nimbo::ErrBadLogin);
  Tick();
  EXPECT_EQ(a->Status().State, kStateNeedsLogin);
  int probes = static_cast<int>(probe.Calls().size());
  for (int i = 0; i < 5; ++i) {
    fake.Advance(60s);
    Settle();
  }
  EXPECT_EQ(static_cast<int>(probe.Calls().size()), probes) << "no further retries";
  EXPECT_EQ(a->Status().State, kStateNeedsLogin);
}

TEST_F(RunLoopTest, PollsRepublishTheCountsAndTheOfflineState) {
  WriteLogin();
  Agent* a = NewAgent();
  StartLoop(*a);
  ASSERT_EQ(a->Status().State, kStateMounted);

  Stats stats;
  stats.UploadsQueued = 2;
  stats.UploadsInProgress = 1;
  stats.PendingBytes = 300;
  stats.ErroredFiles = 1;
  stats.Transfers = 4;
  stats.DeletesQueued = 5;
  stats.DeletesDone = 2;
  stats.DeletesFailed = 1;
  stats.CacheOutOfSpace = true;
  stats.Offline = true;
  stats.OfflineSince = base::Time::Date(2026, 1, 2, 9, 5, 0, 0, 0).Local();
  drive->SetStats(stats);
  drive->SetName("rclone 1.67.0");
  rec.Clear();
  Tick();
  Status s = a->Status();
  EXPECT_EQ(s.State, kStateReconnecting);
  EXPECT_EQ(s.Message,
            "Can't reach Nimbo since 09:05: files on this computer still open, and changes "
            "upload when the connection is back");
  EXPECT_EQ(s.UploadsQueued, 2);
  EXPECT_EQ(s.UploadsInProgress, 1);
  EXPECT_EQ(s.PendingBytes, 300);
  EXPECT_EQ(s.ErroredFiles, 1);
  EXPECT_EQ(s.Transfers, 4);
  EXPECT_EQ(s.DeletesQueued, 5);
  EXPECT_EQ(s.DeletesDone, 2);
  EXPECT_EQ(s.DeletesFailed, 1);
  EXPECT_TRUE(s.CacheOutOfSpace);
  EXPECT_EQ(s.MountPoint, "/fake/mount");
  EXPECT_EQ(s.Backend, "rclone 1.67.0");

  stats.Offline = false;
  drive->SetStats(stats);
  Tick();
  EXPECT_EQ(a->Status().State, kStateMounted);
  EXPECT_EQ(a->Status().Message, "");

  // Each poll reaches the listeners, changed or not.
  size_t before = rec.Seen().size();
  Tick();
  EXPECT_EQ(rec.Seen().size(), before + 1);

  // Stopping clears the queue counts and the mount point and keeps the rest.
  a->SetUsage(400, 1000);
  ASSERT_OK(a->Unmount(runCtx, true));
  Status stopped = a->Status();
  EXPECT_EQ(stopped.State, kStateStopped);
  EXPECT_EQ(stopped.MountPoint, "");
  EXPECT_EQ(stopped.UploadsQueued + stopped.UploadsInProgress + stopped.PendingBytes, 0);
  EXPECT_EQ(stopped.DeletesQueued + stopped.DeletesDone + stopped.DeletesFailed, 0);
  EXPECT_EQ(stopped.Email, kEmail);
  EXPECT_EQ(stopped.ErroredFiles, 1);
  EXPECT_EQ(stopped.Transfers, 4);
  EXPECT_TRUE(stopped.CacheOutOfSpace);
  EXPECT_EQ(stopped.QuotaBytes, 1000);
  EXPECT_EQ(stopped.UsedBytes, 400);
  EXPECT_EQ(stopped.StorageLevel, "ok");
  EXPECT_EQ(stopped.Backend, "rclone 1.67.0");
  EXPECT_EQ(stopped.Since, fake.Now());
}

TEST_F(RunLoopTest, ResumingNoteGoesWhenNothingIsPending) {
  WriteLogin();
  drive->SetStart(Started{"Z:", "Resuming 3 upload(s) from your last session"});
  Stats busy;
  busy.UploadsQueued = 3;
  drive->SetStats(busy);
  Agent* a = NewAgent();
  StartLoop(*a);
  Tick();
  EXPECT_EQ(a->Status().Message, "Resuming 3 upload(s) from your last session");
  drive->SetStats(Stats{});
  Tick();
  EXPECT_EQ(a->Status().Message, "");
}

TEST_F(RunLoopTest, ANewQuotaRefusalMarksTheStorageFullOnce) {
  WriteLogin();
  probe.Always(nimbo::Info{500, 1000, 1});
  logging::Capture logs;
  Agent* a = NewAgent(logs.logger());
  StartLoop(*a);
  Stats stats;
  stats.QuotaRefusedAt = base::Time::Unix(1767225000, 0);
  drive->SetStats(stats);
  Tick();
  EXPECT_TRUE(a->Status().StorageFull);
  EXPECT_EQ(a->Status().StorageLevel, "full");
  auto refusals = [&] {
    int n = 0;
    for (const std::string& l : logs.Lines())
      n += l.find("the account's storage is full") != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(refusals(), 1);

  // The same refusal again: no new warning; usage read later may clear it.
  a->SetUsage(500, 1000);
  EXPECT_FALSE(a->Status().StorageFull);
  Tick();
  EXPECT_FALSE(a->Status().StorageFull) << "an old refusal is not taken in again";
  EXPECT_EQ(refusals(), 1);
}

TEST_F(RunLoopTest, ALostPresentationIsRetriedAtOnce) {
  WriteLogin();
  Agent* a = NewAgent();
  StartLoop(*a);
  ASSERT_EQ(a->Status().State, kStateMounted);
  drive->ScriptCheck(std::nullopt);  // gone once; the remount works
  rec.Clear();
  Tick();
  EXPECT_EQ(rec.States(), (std::vector<std::string>{"retrying", "starting", "mounted"}));
  EXPECT_EQ(drive->Count("Start"), 2);
}

TEST_F(RunLoopTest, APollOrRetryOverlappingAnUnmountDoesNotUndoIt) {
  WriteLogin();
  Agent* a = NewAgent();
  StartLoop(*a);
  ASSERT_EQ(a->Status().State, kStateMounted);

  // A poll that read the counters just before the drive was stopped.
  drive->SetCheck(std::optional<Stats>(Stats{}));
  drive->Hold("Check");
  fake.Advance(3s);
  ASSERT_TRUE(drive->WaitHeld("Check"));
  ASSERT_OK(a->Unmount(runCtx, true));
  drive->Release("Check");
  Settle();
  EXPECT_EQ(a->Status().State, kStateStopped) << "the stale poll is dropped";

  // A retry that was due when the user unmounted.
  ASSERT_OK(a->Mount(runCtx));
  // The mount wakes the loop; the clock moves on once it waits again, or
  // its next poll would be a whole interval later.
  Settle();
  drive->SetCheck(std::optional<Stats>());  // the presentation has gone
  drive->Hold("Check");
  fake.Advance(3s);
  ASSERT_TRUE(drive->WaitHeld("Check"));
  ASSERT_OK(a->Unmount(runCtx, true));
  int starts = drive->Count("Start");
  drive->Release("Check");
  Settle();
  EXPECT_EQ(drive->Count("Start"), starts) << "the unmount is not followed by a remount";
  EXPECT_EQ(a->Status().State, kStateStopped);
}

TEST_F(RunLoopTest, APollWhileAMountIsUnderWayDoesNotMountAgain) {
  WriteLogin(kEmail, testing::kPassword, [](config::Settings& s) { s.AutoMount = false; });
  Agent* a = NewAgent();
  StartLoop(*a);
  drive->Hold("Start");
  base::Error mounted;
  std::thread user([&] { mounted = a->Mount(runCtx); });
  ASSERT_TRUE(drive->WaitHeld("Start"));
  // A tick while the drive is still starting: nothing is presented yet, so
  // the poll fails and the loop waits for the mount to finish.
  int checks = drive->Count("Check");
  fake.Advance(3s);
  for (int i = 0; i < 1000 && drive->Count("Check") == checks; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(drive->Count("Check"), checks) << "the loop did not poll";
  rec.Clear();
  drive->Release("Start");
  user.join();
  ASSERT_OK(mounted);
  Settle();
  EXPECT_EQ(drive->Count("Start"), 1) << "the drive that had just come up was mounted again";
  EXPECT_EQ(rec.States(), std::vector<std::string>{"mounted"});
}

TEST_F(RunLoopTest, FlushWakesTheLoopForAPollAtOnce) {
  WriteLogin();
  Agent* a = NewAgent();
  StartLoop(*a);
  int checks = drive->Count("Check");
  drive->SetExpedite({3, {}});
  EXPECT_EQ(a->FlushUploads(runCtx).value, 3);
  for (int i = 0; i < 1000 && drive->Count("Check") == checks; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(drive->Count("Check"), checks + 1) << "polled without the clock moving";
}

}  // namespace
}  // namespace davevizida::agent
