/*
 * Runs the agent's mount, stop, mode switch and upload-wait operations against scripted fakes of
 * the account probe, the backends and the clock. OperationsTest saves a login before each test, so
 * that Mount finds an account, and SwitchModeTest adds a second backend under the key "native".
 * Answers and failures are scripted on a fake before the call they are meant for. Results are then
 * read from the agent's status, the recorded state changes and the fakes' call logs. Tests of the
 * operation lock hold a fake inside Start or Stop on one thread while other callers wait.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/internal.h"
#include "internal/agent/testing/fixture.h"
#include "pkg/nimbo/errors.h"

namespace davevizida::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentFixture;
using testing::kEmail;
using testing::kPassword;
using testing::Recorder;
using testkit::PendingFile;

class OperationsTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    WriteLogin();
  }
  // Agents made in one test report to the same recorder, so a test that needs the states of one
  // step clears it first.
  std::unique_ptr<Agent> Start() {
    auto a = MakeAgent();
    a->OnChange(rec.Listener());
    return a;
  }
  Recorder rec;
};

TEST_F(OperationsTest, MountPresentsTheSavedAccount) {
  probe.Always(nimbo::Info{850, 1000, 3});
  drive->SetStart(Started{"Z:", "Resuming 2 upload(s) from your last session"});
  deps.RcloneBinary = "ignored";
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  Status s = a->Status();
  EXPECT_EQ(s.State, kStateMounted);
  EXPECT_EQ(s.MountPoint, "Z:");
  // The note that Start returns travels through mountLocked into the status message.
  EXPECT_EQ(s.Message, "Resuming 2 upload(s) from your last session");
  EXPECT_EQ(s.Backend, "fake drive");
  EXPECT_EQ(s.UsedBytes, 850);
  EXPECT_EQ(s.QuotaBytes, 1000);
  // 850 of 1000 bytes is 85 percent, past the 80 of this level.
  EXPECT_EQ(s.StorageLevel, "warn_80");
  EXPECT_EQ(rec.States(), (std::vector<std::string>{"starting", "mounted"}));
  auto started = drive->LastStart();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Account.Email, kEmail);
  EXPECT_EQ(started->Account.Password, kPassword);
  EXPECT_EQ(started->Info.QuotaBytes, 1000);
  // With nothing pinned, cacheBudget hands back the configured cache size as it is, so the backend
  // gets the settings unchanged.
  EXPECT_EQ(started->Settings, a->Settings());
  EXPECT_EQ(probe.Calls().size(), 1u);
}

// The three mounts use up the three probes in order. 100 bytes without a quota are taken, as no
// quota is known yet; 700 of 1000 sets both figures; 200 without a quota is dropped, because
// mountLocked leaves the use alone once QuotaBytes is not 0.
TEST_F(OperationsTest, ProbeWithoutQuotaSetsUsedBytesOnlyWhileNoneIsKnown) {
  probe.Once(nimbo::Info{100, 0, 1});
  probe.Once(nimbo::Info{700, 1000, 1});
  probe.Once(nimbo::Info{200, 0, 1});
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  EXPECT_EQ(a->Status().UsedBytes, 100);
  EXPECT_EQ(a->Status().StorageLevel, "");
  ASSERT_OK(a->Mount(ctx));
  ASSERT_OK(a->Mount(ctx));
  EXPECT_EQ(a->Status().UsedBytes, 700) << "a known quota keeps its use";
  EXPECT_EQ(a->Status().QuotaBytes, 1000);
}

TEST_F(OperationsTest, MountFailuresAreClassified) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    State state;
    std::string message;
    bool retried;
  };
  // The status is expected to show this without its "contact Nimbo: " prefix, after userMessage
  // has worked on it.
  base::Error plain = base::New("contact Nimbo: connection refused");
  // The error type makes the difference here: isConfigError recognises it and the agent stops,
  // where a plain error would lead to a retry.
  base::Error config = base::MakeError<configError>(base::New("rclone is too old"));
  const Case cases[] = {
      {"bad login", [&] { probe.Once(base::Wrap(nimbo::ErrBadLogin, "sign in")); },
       kStateNeedsLogin, "sign in: Nimbo did not accept that email and password", false},
      {"config", [&] { drive->ScriptStart(base::Fail(config)); }, kStateStopped,
       "rclone is too old", false},
      {"other", [&] { drive->ScriptStart(base::Fail(plain)); }, kStateRetrying,
       "connection refused", true},
      {"probe unreachable", [&] { probe.Once(plain); }, kStateRetrying, "connection refused", true},
  };
  // A new agent for each case keeps the account and the mount wish that one failure gave up from
  // reaching the next.
  for (const Case& c : cases) {
    auto a = Start();
    c.arrange();
    base::Error err = a->Mount(ctx);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(a->Status().State, c.state) << c.name;
    EXPECT_EQ(a->Status().Message, c.message) << c.name;
  }

  // Without a saved password: signed out, and nothing is retried.
  ASSERT_OK(FileStore().Delete(kEmail));
  // An agent that had mounted before could still hold the account in memory and would not notice
  // the deleted password. A new one fails in loadAccount, before the probe and before Start.
  auto a = Start();
  base::Error err = a->Mount(ctx);
  EXPECT_TRUE(base::Is(err, ErrSignedOut));
  EXPECT_EQ(a->Status().State, kStateSignedOut);
  EXPECT_EQ(a->Status().Message, "not signed in to Nimbo");
}

// loadAccount answers from memory after the first mount, so a password changed in the store goes
// unseen until ErrBadLogin makes mountAndClassify drop the held account.
TEST_F(OperationsTest, BadLoginDropsTheCachedAccount) {
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  ASSERT_OK(FileStore().Set(kEmail, "changed elsewhere"));
  ASSERT_OK(a->Mount(ctx));
  EXPECT_EQ(probe.Calls().back().Password, kPassword) << "the account stays cached";
  probe.Once(nimbo::ErrBadLogin);
  EXPECT_TRUE(base::Is(a->Mount(ctx), nimbo::ErrBadLogin));
  EXPECT_EQ(a->Status().State, kStateNeedsLogin);
  ASSERT_OK(a->Mount(ctx));
  EXPECT_EQ(probe.Calls().back().Password, "changed elsewhere")
      << "the next mount reads the credential store again";
}

TEST_F(OperationsTest, UnmountRefusesWhileUploadsWaitUnlessForced) {
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  drive->SetPending({PendingFile("a.txt", 1000), PendingFile("b.txt", 500000)});
  base::Error err = a->Unmount(ctx, false);
  const auto* p = base::As<PendingUploadsError>(err);
  ASSERT_NE(p, nullptr) << err.Text();
  EXPECT_EQ(p->Files, 2);
  // The sizes are added up: 1000 + 500000.
  EXPECT_EQ(p->Bytes, 501000);
  // checkPending runs before wantMounted is cleared and before stopBackend, so a refusal leaves
  // the mount both running and wanted.
  EXPECT_EQ(a->Status().State, kStateMounted);
  EXPECT_TRUE(drive->Running());
  EXPECT_EQ(drive->Count("Stop"), 0);

  // Force skips checkPending, so the two files still in the queue no longer hold up the stop.
  ASSERT_OK(a->Unmount(ctx, true));
  Status s = a->Status();
  EXPECT_EQ(s.State, kStateStopped);
  EXPECT_EQ(s.MountPoint, "");
  EXPECT_EQ(s.Email, kEmail) << "stopping keeps the account shown";
  // One "stopping" in the list: the refused call changed no state.
  EXPECT_EQ(rec.States(), (std::vector<std::string>{"starting", "mounted", "stopping", "stopped"}));
}

TEST_F(OperationsTest, GuardLooksTwice750msApart) {
  auto a = Start();
  // The first look finds nothing and the second finds late.txt, so the refusal below can come only
  // from the look after the sleep.
  drive->ScriptPending(std::vector<rclone::QueueItem>{});
  drive->ScriptPending(std::vector<rclone::QueueItem>{PendingFile("late.txt", 2048)});
  base::Error err = a->CheckPending(ctx);
  const auto* p = base::As<PendingUploadsError>(err);
  ASSERT_NE(p, nullptr) << err.Text();
  EXPECT_EQ(p->Files, 1);
  EXPECT_EQ(p->Bytes, 2048);
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>{750ms});

  // An unreadable queue refuses like a full one, since nobody can tell whether files are waiting.
  drive->SetPendingError(base::New("queue unreadable"));
  EXPECT_EQ(a->CheckPending(ctx).Text(), "queue unreadable");
  drive->SetPending({});
  EXPECT_OK(a->CheckPending(ctx));

  // The queue is empty here. The guard must still not answer "nothing pending" when its context
  // ended before the second look.
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  drive->SetPending({});
  EXPECT_TRUE(base::Is(a->CheckPending(ended), base::ErrCanceled));
}

TEST_F(OperationsTest, ShutdownNeverRefusesAndEndsByTheAccount) {
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  drive->SetPending({PendingFile("a", 1)});
  ASSERT_OK(a->Shutdown(ctx));
  EXPECT_EQ(a->Status().State, kStateStopped);
  base::Time since = a->Status().Since;
  // The state is already stopped, which stoppable does not list, so stopBackend sets no "stopping"
  // in between and writes the same state again.
  ASSERT_OK(a->Shutdown(ctx));
  EXPECT_EQ(a->Status().Since, since) << "a second shutdown changes no state";

  drive->SetStop(base::New("unmount failed"));
  // A shut-down agent can mount again.
  ASSERT_OK(a->Mount(ctx));
  EXPECT_EQ(a->Shutdown(ctx).Text(), "unmount failed");
  EXPECT_EQ(a->Status().State, kStateStopped) << "the target state is set whatever Stop said";

  ASSERT_OK(FileStore().Delete(kEmail));
  // Without a saved e-mail the status has none either, and resting picks "signed_out" instead of
  // "stopped".
  ASSERT_OK(config::Save(dirs.SettingsFile(), config::Defaults()));
  auto b = Start();
  // The fake drive belongs to the fixture and not to one agent, so the failure scripted above has
  // to be taken back for b.
  drive->SetStop({});
  ASSERT_OK(b->Shutdown(ctx));
  EXPECT_EQ(b->Status().State, kStateSignedOut);
}

TEST_F(OperationsTest, EveryWaitForTheOperationLockEndsWithItsContext) {
  // SwitchMode turns down an unknown mode before it asks for the lock. With "native" present, the
  // call below gets as far as waiting.
  deps.Backends["native"] = testkit::FakeBackend::Make("native")->Factory();
  auto a = Start();
  drive->Hold("Start");
  std::jthread mount([&] { EXPECT_OK(a->Mount(ctx)); });
  // Once Start is held, the mount surely owns the operation lock. Without this wait, Shutdown
  // could get the lock first and stop the drive.
  ASSERT_TRUE(drive->WaitHeld("Start"));

  auto [shortCtx, cancel] = base::WithTimeout(ctx, 50ms);
  EXPECT_TRUE(base::Is(a->Shutdown(shortCtx), base::ErrDeadlineExceeded));
  cancel();
  EXPECT_EQ(drive->Count("Stop"), 0) << "nothing was done";
  for (auto op : std::vector<std::function<base::Error(const base::Context&)>>{
           [&](const base::Context& c) { return a->Unmount(c, true); },
           [&](const base::Context& c) { return a->Logout(c, true); },
           [&](const base::Context& c) { return a->SwitchMode(c, "native"); },
           [&](const base::Context& c) { return a->SaveLogin(c, kEmail, "x", ""); },
           [&](const base::Context& c) { return a->Mount(c); },
       }) {
    auto [c, stop] = base::WithTimeout(ctx, 20ms);
    base::Error err = op(c);
    stop();
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Text();
  }
  // The held Start stands alone: none of the calls that timed out reached the backend.
  EXPECT_EQ(drive->Actions(), std::vector<std::string>{"Start"});

  drive->Release("Start");
  // The join makes sure the mount has ended before its state is read.
  mount.join();
  EXPECT_EQ(a->Status().State, kStateMounted);
}

TEST_F(OperationsTest, FlushRefreshAndWait) {
  auto a = Start();
  // Expedite can start some uploads and fail on others, so the count and the error must both come
  // through.
  drive->SetExpedite({2, base::New("one failed")});
  base::WithError<int> flushed = a->FlushUploads(ctx);
  EXPECT_EQ(flushed.value, 2);
  EXPECT_EQ(flushed.err.Text(), "one failed");

  drive->SetRefresh(base::New("listing failed"));
  EXPECT_EQ(a->Refresh(ctx).Text(), "listing failed");

  // Two looks find files, 10 + 5 = 15 bytes and then 5, and the third finds none. Progress is
  // reported before each sleep, which gives two reports and two sleeps of 1 s.
  drive->ScriptPending(std::vector<rclone::QueueItem>{PendingFile("a", 10), PendingFile("b", 5)});
  drive->ScriptPending(std::vector<rclone::QueueItem>{PendingFile("b", 5)});
  std::vector<std::pair<int64_t, int64_t>> progress;
  ASSERT_OK(a->WaitForUploads(ctx, [&](int64_t f, int64_t b) { progress.push_back({f, b}); }));
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{2, 15}, {1, 5}}));
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{1s, 1s}));

  // While a file stays in the queue, the loop goes on until the context ends it. The null progress
  // function is allowed, as WaitForUploads tests it before the call.
  drive->SetPending({PendingFile("stuck", 1)});
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(base::Is(a->WaitForUploads(ended, nullptr), base::ErrCanceled));
  // A failed look ends the wait with its error and is not tried again.
  drive->SetPendingError(base::New("no queue"));
  EXPECT_EQ(a->WaitForUploads(ctx, nullptr).Text(), "no queue");
}

// The second backend is made with kUnregisterer, so that tests can read from Unregistered() which
// accounts a mode switch released.
class SwitchModeTest : public OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    native = testkit::FakeBackend::Make("Windows Cloud Files", testkit::kUnregisterer);
    deps.Backends["native"] = native->Factory();
  }
  std::shared_ptr<testkit::FakeBackend> native;
};

TEST_F(SwitchModeTest, StoppingEndsSignedOutWhenNoAccountIsSaved) {
  struct Path {
    std::string name;
    std::function<base::Error(Agent&)> stop;
  } paths[] = {
      {"unmount", [&](Agent& a) { return a.Unmount(ctx, false); }},
      {"forced unmount", [&](Agent& a) { return a.Unmount(ctx, true); }},
      {"mode switch", [&](Agent& a) { return a.SwitchMode(ctx, "native"); }},
      {"shutdown", [&](Agent& a) { return a.Shutdown(ctx); }},
  };
  for (const Path& p : paths) {
    for (bool signedIn : {true, false}) {
      SCOPED_TRACE(p.name + (signedIn ? ", signed in" : ", signed out"));
      // A round that signs out leaves no login for the next one, so it is written anew each time.
      WriteLogin();
      auto a = Start();
      if (signedIn) {
        ASSERT_OK(a->Mount(ctx));
        // A mount wish would bring the mode switch back up; this is about
        // where stopping rests.
        ASSERT_OK(a->Unmount(ctx, true));
      } else {
        ASSERT_OK(a->Logout(ctx, false));
      }
      ASSERT_OK(p.stop(*a));
      Status s = a->Status();
      EXPECT_EQ(s.State, signedIn ? kStateStopped : kStateSignedOut);
      EXPECT_EQ(s.Email, signedIn ? kEmail : "");
    }
  }
}

TEST_F(SwitchModeTest, UnknownAndCurrentModesDoNothing) {
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  drive->ClearCalls();
  // A waiting file would make checkPending refuse. The two successes below therefore show that
  // asking for the mode in use is answered before that check.
  drive->SetPending({PendingFile("a", 1)});
  EXPECT_EQ(a->SwitchMode(ctx, "fuse").Text(), "mode \"fuse\" is not available on this computer");
  // The empty setting is the drive mode.
  EXPECT_OK(a->SwitchMode(ctx, "zovaz"));
  EXPECT_OK(a->SwitchMode(ctx, ""));
  EXPECT_TRUE(drive->Calls().empty()) << "no pending check, no stop";
  EXPECT_EQ(a->Status().State, kStateMounted);
  // The setting stays empty and does not become "zovaz", because SwitchMode returns before
  // UpdateSettings.
  EXPECT_EQ(a->Settings().Mode, "");
}

TEST_F(SwitchModeTest, FromTheMountedDriveToNative) {
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  fs::create_directories(dirs.VFSCache());
  rec.Clear();
  ASSERT_OK(a->SwitchMode(ctx, "native"));
  // stopBackend gives the first two states and the resumed Mount the last two. The mount is
  // resumed because it was wanted when the switch began.
  EXPECT_EQ(rec.States(), (std::vector<std::string>{"stopping", "stopped", "starting", "mounted"}));
  EXPECT_EQ(a->Settings().Mode, "native");
  EXPECT_EQ(a->Status().Backend, "Windows Cloud Files");
  EXPECT_TRUE(native->Running());
  EXPECT_FALSE(drive->Running());
  EXPECT_EQ(drive->Actions(), (std::vector<std::string>{"Start", "Stop", "Forget"}))
      << "the drive's cache is cleared when another mode is chosen";
  EXPECT_TRUE(native->Unregistered().empty()) << "the current mode is not released";

  // And back: the native presentation is released for the account.
  ASSERT_OK(a->SwitchMode(ctx, "zovaz"));
  // Now native is the mode left behind. releaseOthers runs after the new mode is saved, so it
  // spares the drive and releases native.
  EXPECT_EQ(native->Unregistered(), std::vector<std::string>{kEmail});
  EXPECT_TRUE(drive->Running());
  // The drive mode is now saved by name, where it was empty at the start; SwitchMode reads both
  // alike.
  EXPECT_EQ(a->Settings().Mode, "zovaz");
}

TEST_F(SwitchModeTest, PendingUploadsRefuseBeforeAnythingStops) {
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  drive->SetPending({PendingFile("a", 1)});
  // The guard refuses before the mount wish, the backend or the saved mode is touched, so there is
  // nothing to put back.
  EXPECT_NE(base::As<PendingUploadsError>(a->SwitchMode(ctx, "native")), nullptr);
  EXPECT_TRUE(drive->Running());
  EXPECT_EQ(a->Settings().Mode, "");
  EXPECT_EQ(a->Status().State, kStateMounted);
}

TEST_F(SwitchModeTest, FilesWrittenWhileStoppingKeepTheDrive) {
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  fs::create_directories(dirs.VFSCache() + "/vfs/nimbo");
  // The guard finds nothing; a file is saved into the drive while it stops.
  drive->OnCall("Stop", [&] { drive->SetPending({PendingFile("saved-late.docx", 4096)}); });
  // checkPending finds the queue empty both times, Stop fills it, and keepWhenPending finds the
  // file afterwards. That step restores the mount wish, mounts the drive again and returns the
  // refusal, all before the backend or the setting is replaced.
  base::Error err = a->SwitchMode(ctx, "native");
  const auto* p = base::As<PendingUploadsError>(err);
  ASSERT_NE(p, nullptr) << err.Text();
  EXPECT_EQ(p->Files, 1);
  EXPECT_TRUE(fs::exists(dirs.VFSCache() + "/vfs/nimbo")) << "the drive's cache is kept";
  EXPECT_EQ(a->Settings().Mode, "");
  EXPECT_TRUE(drive->Running()) << "the wanted mount is restarted";
  EXPECT_EQ(a->Status().State, kStateMounted);
  EXPECT_EQ(native->Count("Start"), 0);
  // A Forget would mean that the drive's cache, with the file not yet uploaded, was given up.
  EXPECT_EQ(drive->Count("Forget"), 0);
}

TEST_F(SwitchModeTest, ConcurrentSwitchesDoTheWorkOnce) {
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  drive->Hold("Stop");
  std::jthread first([&] { EXPECT_OK(a->SwitchMode(ctx, "native")); });
  // From here the first switch sits inside Stop with the operation lock held, and the settings
  // still name the old mode.
  ASSERT_TRUE(drive->WaitHeld("Stop"));
  // The second switch read the old mode before the lock; under the lock it
  // finds the first one's work.
  std::jthread second([&] { EXPECT_OK(a->SwitchMode(ctx, "native")); });
  // The counts below hold whichever way the threads run: a second switch that starts late is
  // answered by the mode test before the lock, an early one by the test after it.
  drive->Release("Stop");
  first.join();
  second.join();
  EXPECT_EQ(native->Count("Start"), 1);
  EXPECT_EQ(drive->Count("Stop"), 1);
  EXPECT_EQ(a->Settings().Mode, "native");

  // Switching back while the second request for the drive waits: both
  // answer success and the drive runs once.
  native->Hold("Stop");
  std::jthread back1([&] { EXPECT_OK(a->SwitchMode(ctx, "zovaz")); });
  ASSERT_TRUE(native->WaitHeld("Stop"));
  // An empty request means "zovaz", so it matches the mode that the other thread saves.
  std::jthread back2([&] { EXPECT_OK(a->SwitchMode(ctx, "")); });
  native->Release("Stop");
  back1.join();
  back2.join();
  // One Start is the mount at the top and one is the switch back; doing the work twice would make
  // three.
  EXPECT_EQ(drive->Count("Start"), 2);
  EXPECT_TRUE(drive->Running());
}

TEST_F(SwitchModeTest, AFailedSaveKeepsTheNewBackendStopped) {
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  fs::remove(dirs.SettingsFile());
  // A folder where the settings file belongs makes the save fail.
  fs::create_directories(dirs.SettingsFile());
  // By the time the save fails, the old backend is stopped and replaced and the mount wish is
  // cleared. SwitchMode returns the error before it reaches Mount.
  EXPECT_TRUE(a->SwitchMode(ctx, "native"));
  EXPECT_EQ(a->Status().State, kStateStopped);
  EXPECT_EQ(native->Count("Start"), 0) << "no mount is resumed";
  fs::remove_all(dirs.SettingsFile());
  // Mount takes the backend that is in place and does not look at the saved mode, so native
  // starts.
  ASSERT_OK(a->Mount(ctx));
  EXPECT_TRUE(native->Running()) << "the new backend is in place";
}

}  // namespace
}  // namespace davevizida::agent
