/*
 * Checks that starts, clean stops and crashes of a version are recorded, that a crash loop brings
 * back the previous one, and that the daemon serves, refuses and quits as asked. The tests form
 * three layers over temporary folders: a Runtime driven directly with a fake clock, runDaemon on a
 * thread with a fake drive and a real client on its socket, and the built program run as a
 * process. The health file on disk links successive starts, so a test acts out a crash by dropping
 * a Runtime or killing the program without a clean stop. Helper threads and the daemon's thread
 * must be joined before what they use goes away.
 */
#include "internal/cli/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/testing/fixture.h"
#include "internal/base/crypto.h"
#include "internal/cli/runtime.h"
#include "internal/cli/testing/program.h"
#include "internal/config/files.h"
#include "internal/config/settings.h"
#include "internal/ipc/ipc.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/platform/registry.h"
#include "internal/platform/root.h"
#include "internal/platform/shell.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/temp_dir.h"
#include "internal/update/health.h"
#include "internal/version/version.h"

namespace davevizida::cli {
namespace {

using testing::Eventually;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An agent over temporary folders with the fake drive, and Runtimes built
// around it as a process would build them.
class RuntimeTest : public agent::testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // The folders must exist before a test writes a login, an installer or the health file into
    // them.
    ASSERT_OK(dirs.Ensure());
  }
  // Ends the Runtime while the health clock it points to is still alive.
  void TearDown() override { rt.reset(); }

  // A new Runtime (a new process start) with the health clock.
  Runtime& NewRuntime() {
    // The assignment destroys the previous Runtime, so a reference from an earlier call dangles.
    // No StopHealth runs here, which is why the next StartHealth finds the earlier run still
    // marked as running and counts it as a crash.
    rt = std::make_unique<Runtime>();
    rt->Dirs = dirs;
    rt->Log = log.logger();
    // Must be set before StartHealth, which starts the 30-minute mark on this clock; otherwise the
    // tests would wait in real time.
    rt->HealthClock = &healthClock;
    return *rt;
  }
  Runtime& NewRuntimeWithAgent() {
    Runtime& r = NewRuntime();
    // Changes to the agent's construction values, such as the drive or the probe, have to be made
    // before this call.
    r.Agent = MakeAgent(log.logger());
    return r;
  }

  update::HealthState State() {
    // Reads the file from disk rather than asking the Runtime, so a test sees what the next
    // process start would see. A failed read fails the test and gives a default state, so the
    // caller can go on without a null check.
    base::Result<update::HealthState> s =
        update::LoadHealth(dirs.Config + "/" + std::string(update::kHealthFile));
    EXPECT_OK(s);
    return s ? *s : update::HealthState{};
  }

  // An update from 3.2.2 to the running version is under verification, with
  // the previous installer kept.
  void BeginUpdate() {
    std::string previous = tmp_.file("davevizida-3.2.2-setup.exe");
    std::string next = tmp_.file("davevizida-" + version::Version() + "-setup.exe");
    // Each temporary stream closes at the end of its statement, so both files are complete on disk
    // before BeginUpdate is given their paths.
    std::ofstream(previous) << "the installer of 3.2.2";
    std::ofstream(next) << "the installer of the running version";
    // The digest and the size describe exactly the bytes written to the next installer: its text
    // is 36 characters long. Changing that text means changing both.
    update::Artifact artifact{"https://example.com/setup.exe",
                              base::SHA256Hex("the installer of the running version"), 36, "nsis"};
    auto h = update::NewHealth(dirs.Config, dirs.UpdateDir());
    // Puts the update's own times on the same fake clock as the Runtimes that follow, so that
    // advancing it moves both.
    h->Now = [this] { return healthClock.Now(); };
    ASSERT_OK(h->BeginUpdate("3.2.2", version::Version(), next, artifact, previous));
  }

  // Declared before the Runtime, and so destroyed after it, because the Runtime keeps a pointer to
  // it.
  testkit::FakeClock healthClock;
  logging::Capture log;
  std::unique_ptr<Runtime> rt;
};

TEST_F(RuntimeTest, AStartIsRecordedAndACleanStopEndsIt) {
  Runtime& r = NewRuntime();
  // False means the start goes on; true would mean that a revert was started and this process
  // should end.
  EXPECT_FALSE(r.StartHealth());
  ASSERT_NE(r.Health(), nullptr);
  update::HealthState s = State();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Version, version::Version());
  r.StopHealth();
  EXPECT_FALSE(State().Running);
}

TEST_F(RuntimeTest, StopHealthActsOnceAndNotBeforeAStart) {
  Runtime& r = NewRuntime();
  EXPECT_EQ(r.Health(), nullptr);
  EXPECT_THAT(r.RevertNotices(), IsEmpty());
  // With no tracker there is nothing to record and no file appears, but the call still uses up the
  // once flag. The StopHealth after the real start is therefore the second one and leaves the run
  // marked as running.
  r.StopHealth();
  EXPECT_FALSE(fs::exists(dirs.Config + "/update-health.json"));
  EXPECT_FALSE(r.StartHealth());
  r.StopHealth();
  EXPECT_TRUE(State().Running) << "the second StopHealth did nothing";
}

TEST_F(RuntimeTest, ThirtyMinutesOfRunningConfirmTheUpdateAndAShorterRunNever) {
  BeginUpdate();
  {
    Runtime& r = NewRuntime();
    EXPECT_FALSE(r.StartHealth());
    // The timer waits on a thread of its own. Advancing before it sleeps could move the clock
    // before its deadline is set, and the mark would then come late or not at all.
    ASSERT_TRUE(healthClock.WaitForSleepers(1));
    // One minute short of the limit: the clean stop ends the run, but the update stays pending.
    healthClock.Advance(std::chrono::minutes(29));
    r.StopHealth();
    EXPECT_TRUE(State().Pending) << "a run under 30 minutes is not healthy";
  }
  Runtime& r = NewRuntime();
  EXPECT_FALSE(r.StartHealth());
  ASSERT_TRUE(healthClock.WaitForSleepers(1));
  // Exactly 30 minutes is enough. The 29 minutes of the first run do not count towards it, since
  // each start has its own timer.
  healthClock.Advance(std::chrono::minutes(30));
  // The mark is written on the timer's thread, so the file changes some time after Advance
  // returns.
  EXPECT_TRUE(Eventually([&] { return !State().Pending; }));
  update::HealthState s = State();
  ASSERT_TRUE(s.Current);
  EXPECT_EQ(s.Current->Version, version::Version());
}

TEST_F(RuntimeTest, ThreeCrashesRevertThroughTheShellAndTheStartEnds) {
  BeginUpdate();
  // Three unclean runs use up the version's chances. Each of these starts still goes on, and only
  // the fourth, below, turns into a revert.
  for (int start = 0; start < 3; ++start) {
    // Each run ends without a clean stop.
    EXPECT_FALSE(NewRuntime().StartHealth());
    // Three runs of a minute stay far below the 30 minutes, so none of them confirms the update in
    // between.
    healthClock.Advance(std::chrono::minutes(1));
  }
  Runtime& r = NewRuntime();
  EXPECT_TRUE(r.StartHealth());
  // The platform layer keeps a list of the launches asked of the shell, which shows what was
  // started without an installer running.
  base::Result<std::vector<platform::shell::ExecuteRequest>> ran = platform::shell::Executed();
  ASSERT_OK(ran);
  ASSERT_EQ(ran->size(), 1u);
  EXPECT_EQ((*ran)[0].Verb, "runas");
  // The installer started is the kept copy, whose name is the version, a dash and the original
  // file name; hence 3.2.2 appears twice.
  EXPECT_THAT((*ran)[0].File, HasSubstr("3.2.2-davevizida-3.2.2-setup.exe"));
  EXPECT_EQ((*ran)[0].Parameters, "/S /RELAUNCH");
  EXPECT_EQ((*ran)[0].Directory, "");
  EXPECT_EQ((*ran)[0].Show, platform::shell::kShowNormal);
  update::HealthState s = State();
  // A start that ends in a revert is not left marked as running, or it would look like one more
  // crash to the next start.
  EXPECT_FALSE(s.Running);
  ASSERT_TRUE(s.Pending);
  EXPECT_TRUE(s.Pending->Reverting);
  // The failing version is blocked as well as reverted.
  EXPECT_THAT(s.Blocked, ElementsAre(version::Version()));
  ASSERT_EQ(s.Reverts.size(), 1u);
  EXPECT_EQ(s.Reverts[0].To, "3.2.2");
  EXPECT_THAT(log.Lines(), ::testing::Contains(HasSubstr("restoring previous version")));

  // The notice is told once.
  auto notices = r.RevertNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].From, version::Version());
  EXPECT_THAT(r.RevertNotices(), IsEmpty());
}

TEST_F(RuntimeTest, ADeclinedRevertIsRecordedAndTheStartGoesOn) {
  BeginUpdate();
  for (int start = 0; start < 3; ++start) EXPECT_FALSE(NewRuntime().StartHealth());
  // From here the shell answers as if the user had refused the elevation prompt, so the kept
  // installer cannot start.
  ASSERT_OK(platform::shell::SetDeclineElevation(true));
  Runtime& r = NewRuntime();
  // A revert that could not start must not leave the user without a program: the start goes on
  // with the version at hand and is recorded as an ordinary run.
  EXPECT_FALSE(r.StartHealth());
  EXPECT_TRUE(State().Running);
  auto notices = r.RevertNotices();
  ASSERT_EQ(notices.size(), 1u);
  // The notice carries the reason, so that a refused revert can be told from one that started.
  EXPECT_EQ(notices[0].Error, platform::shell::ErrCancelled.Text());
  EXPECT_THAT(log.Lines(), ::testing::Contains(HasSubstr("automatic revert failed")));
}

TEST(ExplorerRootsTest, TheFoldersThatShowTheStorage) {
  struct Case {
    std::string name;
    std::string state, statusMount, email, settingsMount, mode;
    std::vector<std::string> want;
  } cases[] = {
      {"signed out in the settings", "mounted", "Z:", "", "Z:", "", {}},
      {"signed out in the status", "signed_out", "Z:", "ana@example.com", "Z:", "", {}},
      {"both mount points, the same folder twice",
       "mounted",
       "Z:",
       "ana@example.com",
       "Z:",
       "",
       {"Z:", "Z:"}},
      {"a star is no folder", "stopped", "", "ana@example.com", "*", "", {}},
      {"native adds the home folder's Nimbo",
       "stopped",
       "",
       "ana@example.com",
       "",
       "native",
       {"/home/ana/Nimbo"}},
      {"needs login still covers", "needs_login", "", "ana@example.com", "Y:", "", {"Y:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent::Status st;
    st.State = agent::State(c.state);
    st.MountPoint = c.statusMount;
    config::Settings s;
    s.Email = c.email;
    s.MountPoint = c.settingsMount;
    s.Mode = c.mode;
    // The native root is passed in every case, but only the case with the native mode expects it
    // back. Equal mount points are not merged: Z: from the status and Z: from the settings give
    // two entries, in that order.
    EXPECT_EQ(explorerRoots(st, s, "/home/ana/Nimbo"), c.want);
  }
}

TEST_F(RuntimeTest, TheMenuVerbFollowsTheFolderListAndRetriesAFailure) {
  WriteLogin(agent::testing::kEmail, agent::testing::kPassword,
             [](config::Settings& s) { s.MountPoint = "/mnt/nimbo"; });
  Runtime& r = NewRuntimeWithAgent();
  // Guards the recorded calls and the error to return, as a registration may come from a thread
  // other than the test's.
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  base::Error fail;
  r.RegisterMenu = [&](const std::string& program,
                       const std::vector<std::string>& roots) -> base::Error {
    std::lock_guard lock(mu);
    EXPECT_FALSE(program.empty());
    calls.push_back(roots);
    return fail;
  };
  // The first registration is made before this returns, which is why the calls are checked at once
  // and not waited for.
  r.StartExplorerMenu();
  std::vector<std::string> mounted = {"/mnt/nimbo"};
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(calls, ElementsAre(mounted));
  }
  // An unchanged list registers nothing.
  r.Agent->SetUsage(1, 2);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls.size(), 1u);
    fail = base::New("registry refused");
  }
  // The sign-out empties the list; its failed registration is tried again
  // at the next status, although the list is the same.
  ASSERT_OK(r.Agent->Logout(ctx, true));
  size_t afterLogout = 0;
  {
    std::lock_guard lock(mu);
    afterLogout = calls.size();
    // A sign-out may publish more than one status, and each would retry the failing registration.
    // The count is therefore noted here instead of being fixed at two, and the last check is made
    // against it.
    ASSERT_GE(afterLogout, 2u);
    EXPECT_THAT(calls.back(), IsEmpty());
    fail = {};
  }
  // The first of these statuses makes the one retry, which now succeeds; the second finds the list
  // already registered and adds no call.
  r.Agent->SetUsage(3, 4);
  r.Agent->SetUsage(5, 6);
  std::lock_guard lock(mu);
  EXPECT_EQ(calls.size(), afterLogout + 1) << "retried once, then the key holds";
  EXPECT_THAT(log.Lines(), ::testing::Contains(HasSubstr("file manager menu not updated")));
}

// The daemon's body in-process, on the fake drive: the test ends it by
// ending the signals context or through the quit route.
class DaemonTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    drive = testkit::FakeBackend::Make("fake drive");
    // The drive must be in place before Start builds the agent.
    deps.Drive = drive->Factory();
    // The tests mount when they mean to: the run loop's own mount at its
    // start would land anywhere among their steps, even after the stop.
    WriteLogin(agent::testing::kEmail, agent::testing::kPassword,
               [](config::Settings& s) { s.AutoMount = false; });
  }
  void TearDown() override {
    // Ending the signals makes runDaemon return if a test left it running. The join has to come
    // before the Runtime is destroyed, since the thread uses it, and a thread destroyed while
    // joinable would end the whole test program.
    signals.cancel();
    if (daemon.joinable()) daemon.join();
    RuntimeTest::TearDown();
  }
  void Start() {
    Runtime& r = NewRuntimeWithAgent();
    // The result is written on this thread and read only after the join in Wait, so it needs no
    // lock.
    daemon = std::thread([this, &r] { result = runDaemon(r, signals.ctx); });
    auto sock = dirs.ControlSocket();
    ASSERT_OK(sock);
    base::Result<std::unique_ptr<ipc::Client>> c = base::Fail(ipc::ErrNotRunning);
    // The socket appears some time after the thread starts, so dialling is repeated until it
    // succeeds; the connection that worked becomes the client.
    ASSERT_TRUE(Eventually([&] { return static_cast<bool>(c = ipc::Dial(*sock)); }));
    client = std::move(*c);
  }
  base::Error Wait() {
    // Can be called once per Start, because a joined thread cannot be joined again; TearDown
    // checks for that.
    daemon.join();
    return result;
  }

  base::CancelableContext signals = base::WithCancel(base::Context::Background());
  std::thread daemon;
  base::Error result;
  std::unique_ptr<ipc::Client> client;
};

TEST_F(DaemonTest, QuitWaitsForUploadsUnlessForcedAndASecondQuitChangesNothing) {
  Start();
  // A queue that cannot be read refuses the quit with its error.
  drive->SetPendingError(base::New("the upload queue cannot be read"));
  EXPECT_EQ(client->Quit(ctx, false).Text(), "the upload queue cannot be read");
  drive->SetPendingError({});
  drive->SetPending({testkit::PendingFile("a.txt", 1000), testkit::PendingFile("b.txt", 24)});
  base::Error refused = client->Quit(ctx, false);
  // The refusal keeps its type and its numbers across the socket, not just its text: two files,
  // and 1000 + 24 = 1024 bytes.
  const auto* pending = base::As<agent::PendingUploadsError>(refused);
  ASSERT_NE(pending, nullptr) << refused.Text();
  EXPECT_EQ(pending->Files, 2);
  EXPECT_EQ(pending->Bytes, 1024);
  EXPECT_OK(client->Status(ctx)) << "the daemon keeps running";

  // The daemon has only the quit hook.
  EXPECT_EQ(client->Notify(ctx, "hello").Text(), "this Nimbo Zovaz shows no notifications");
  EXPECT_OK(client->Show(ctx));

  // With the storage mounted, the quit has a real drive to stop, and holding that stop keeps the
  // daemon in its shutdown for the next steps.
  ASSERT_OK(client->Mount(ctx));
  drive->Hold("Stop");
  EXPECT_OK(client->Quit(ctx, true));
  ASSERT_TRUE(drive->WaitHeld("Stop"));
  // While the stop runs, another quit is answered and disturbs nothing.
  EXPECT_OK(client->Quit(ctx, false));
  drive->Release("Stop");
  EXPECT_OK(Wait());
  // The second quit did not start a second stop.
  EXPECT_EQ(drive->Count("Stop"), 1);
  EXPECT_FALSE(State().Running) << "the stop was recorded";
  EXPECT_THAT(log.Lines(), ::testing::Contains(
                               HasSubstr("stopping; any unfinished uploads resume on next start")));
}

TEST_F(DaemonTest, ASignalStopsWithoutTheUploadCheckAndAFreshShutdownLimit) {
  Start();
  ASSERT_OK(client->Mount(ctx));
  drive->SetPending({testkit::PendingFile("a.txt", 1)});
  // The pending file would refuse an unforced quit request, but a signal does not ask about it.
  signals.cancel();
  EXPECT_OK(Wait());
  EXPECT_EQ(drive->Count("Stop"), 1) << "the shutdown ran although the signal context ended";
  auto sock = dirs.ControlSocket();
  ASSERT_OK(sock);
  EXPECT_FALSE(fs::exists(*sock));
}

TEST_F(DaemonTest, ASignInServedWhileItStopsIsStoppedBeforeTheDaemonEnds) {
  // The store's check of a sign-in is held once asked to, so that the
  // sign-in is under way when the quit comes.
  std::mutex m;
  std::condition_variable cv;
  bool holdProbe = false, probing = false, letGo = false;
  agent::ProbeFunc inner = deps.Probe;
  // Wraps the fixture's probe, and must be set before Start builds the agent with it.
  deps.Probe = [&, inner](const base::Context& c, std::string_view url,
                          const nimbo::Account& acc) -> base::Result<nimbo::Info> {
    {
      std::unique_lock lock(m);
      if (holdProbe) {
        // Cleared at once, so only the first probe after the request is held and later ones pass
        // straight through.
        holdProbe = false;
        probing = true;
        cv.notify_all();
        // Waiting gives up the lock, so the test can set letGo. The inner probe is called after
        // the block, with the lock released.
        cv.wait(lock, [&] { return letGo; });
      }
    }
    return inner(c, url, acc);
  };
  // Nothing is mounted before: no mount is wanted, so the run loop never
  // probes the store and the only probe is the sign-in's.
  Start();
  {
    std::lock_guard lock(m);
    holdProbe = true;
  }
  auto sock = dirs.ControlSocket();
  ASSERT_OK(sock);
  // Login does not return while its probe is held, so it gets its own thread and its own
  // connection, leaving the first client free to send the quit.
  std::thread login([&] {
    auto other = ipc::Dial(*sock);
    if (other)
      base::Ignore((*other)->Login(ctx, agent::testing::kEmail, agent::testing::kPassword,
                                   ""));  // cut or not, the stop must follow
  });
  {
    std::unique_lock lock(m);
    // Only now is the sign-in certain to be under way; a quit sent earlier might come before it
    // and test nothing.
    cv.wait(lock, [&] { return probing; });
  }
  drive->Hold("Stop");
  EXPECT_OK(client->Quit(ctx, true));
  ASSERT_TRUE(drive->WaitHeld("Stop"));
  // The sign-in goes on and waits for the stop to finish; then it mounts.
  {
    std::lock_guard lock(m);
    letGo = true;
  }
  cv.notify_all();
  // Released after the sign-in was let go, so the sign-in can move on while the shutdown is still
  // in progress.
  drive->Release("Stop");
  EXPECT_OK(Wait());
  login.join();
  // If the shutdown stopped the drive only once, the sign-in's later mount would still be there.
  EXPECT_FALSE(drive->Running()) << "the daemon ended with the storage presented";
}

TEST_F(DaemonTest, ASecondDaemonIsRefusedAndTheFirstServesOn) {
  Start();
  Runtime second;
  second.Dirs = dirs;
  second.Log = log.logger();
  second.Agent = MakeAgent();
  base::CancelableContext otherSignals = base::WithCancel(base::Context::Background());
  EXPECT_THAT(runDaemon(second, otherSignals.ctx), testkit::ErrorIs(ipc::ErrAlreadyRunning));
  EXPECT_OK(client->Status(ctx));
  // Both share the same folders. A health check made before the socket was refused would find the
  // first daemon's running mark and take it for a crash.
  EXPECT_EQ(second.Health(), nullptr) << "the health check comes after the socket";
}

TEST_F(DaemonTest, ARevertAtStartClosesTheSocketAndFails) {
  BeginUpdate();
  for (int start = 0; start < 3; ++start) EXPECT_FALSE(NewRuntime().StartHealth());
  Runtime& r = NewRuntimeWithAgent();
  // Can run on the test's own thread, because the revert makes it return instead of serving.
  EXPECT_THAT(runDaemon(r, signals.ctx), testkit::ErrorIs(ErrRevertStarted));
  auto sock = dirs.ControlSocket();
  ASSERT_OK(sock);
  EXPECT_FALSE(fs::exists(*sock));
  // The matcher reads as "holds no value": dialling has to fail.
  EXPECT_THAT(ipc::Dial(*sock), ::testing::Not(::testing::Optional(::testing::_)));
}

// The built program, run as a service manager runs it.
class BuiltDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points this process at the same platform folder that the program gets through its
    // environment, so the test can read the registry keys and shell launches the program leaves
    // there.
    root.emplace(tmp.file("platform"));
    dirs = paths::Under(home);
    auto s = dirs.ControlSocket();
    ASSERT_OK(s);
    sock = *s;
  }

  testing::Launch Daemon() {
    testing::Launch l;
    l.args = {"daemon"};
    l.env = {{"NIMBOGO_HOME", home}, {"DAVEVIZIDA_PLATFORM_ROOT", tmp.file("platform")}};
    return l;
  }
  // Whether the daemon answers a request: then its start is recorded (the
  // socket alone takes connections from the moment it listens).
  bool Serving() {
    return Eventually([&] {
      // The empty context sets no limit on the request itself; Eventually repeats it until an
      // answer comes.
      auto c = ipc::Dial(sock);
      return c && (*c)->Status(base::Context()).has_value();
    });
  }
  update::HealthState State() {
    base::Result<update::HealthState> s =
        update::LoadHealth(dirs.Config + "/" + std::string(update::kHealthFile));
    EXPECT_OK(s);
    return s ? *s : update::HealthState{};
  }

  // Declared first because the home path below is made from it.
  testkit::TempDir tmp;
  std::optional<platform::ScopedRoot> root;
  std::string home = tmp.file("home");
  paths::Dirs dirs;
  std::string sock;
};

TEST_F(BuiltDaemonTest, SignalsAndTheQuitRequestStopItCleanly) {
  struct Case {
    std::string name;
    bool quit;  // asked to quit over the socket first
    int sig;
  } cases[] = {
      {"interrupt", false, SIGINT},
      {"termination", false, SIGTERM},
      // A termination signal once the quit was accepted, wherever it falls
      // in the stop, leaves the clean exit alone.
      {"quit, then termination", true, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home folder, so each start also follows the recorded clean stop of the
    // case before.
    testing::PtyRun p(Daemon());
    ASSERT_TRUE(p.WaitFor("not signed in; run `davevizida login`")) << p.Screen();
    ASSERT_TRUE(Serving()) << p.Screen();
    if (c.quit) {
      auto client = ipc::Dial(sock);
      ASSERT_OK(client);
      // An unforced quit is accepted here, since nobody is signed in and no upload waits.
      ASSERT_OK((*client)->Quit(base::Context(), false));
    }
    p.Signal(c.sig);
    // The signal is handled and the program exits by itself with 0; a process ended by SIGTERM
    // would show 128 + 15 = 143.
    EXPECT_EQ(p.Wait(), 0) << p.Screen();
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_FALSE(State().Running) << "the clean stop was recorded";
  }
}

TEST_F(BuiltDaemonTest, ASecondDaemonFailsAndTheFirstServesOn) {
  testing::PtyRun first(Daemon());
  ASSERT_TRUE(Serving()) << first.Screen();
  // Runs to its end, unlike the first, which stays in the background; a second daemon that was not
  // refused would block here.
  testing::Outcome second = testing::RunProgram(Daemon());
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.err, ::testing::EndsWith("davevizida: Nimbo Zovaz is already running\n"));
  EXPECT_TRUE(static_cast<bool>(ipc::Dial(sock)));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Screen();
}

TEST_F(BuiltDaemonTest, TheDaemonRegistersTheMenuVerbForItsFoldersAndASignOutRemovesIt) {
  ASSERT_OK(dirs.Ensure());
  config::Settings s = config::Defaults();
  s.Email = "ana@example.com";
  s.MountPoint = "/mnt/nimbo";
  // Without a mount the folder can only come from the settings, which is the case this test is
  // after.
  s.AutoMount = false;
  ASSERT_OK(config::Save(dirs.SettingsFile(), s));
  namespace reg = platform::registry;
  const std::string verb = "Software\\Classes\\Directory\\shell\\DavevIzida.CopyLink";
  auto appliesTo = [&] {
    auto key = reg::Key::Open(reg::Hive::CurrentUser(), verb);
    // Tells a key that does not exist ("missing") from one that exists without the value (an empty
    // text), so the wait for removal cannot be met by a half-written key.
    return key ? key->GetString("AppliesTo").value_or("") : std::string("missing");
  };

  auto command = [&] {
    auto key = reg::Key::Open(reg::Hive::CurrentUser(), verb + "\\command");
    return key ? key->GetString("").value_or("") : std::string("missing");
  };

  testing::PtyRun p(Daemon());
  ASSERT_TRUE(Serving()) << p.Screen();
  // The folders' key is written last, its command after its values.
  EXPECT_TRUE(Eventually([&] {
    return command().ends_with(R"(davevizida" share --copy --notify "%1")");
  })) << command();
  // The path is matched as a prefix, with backslashes and one at the end, so /mnt/nimbo covers
  // what lies below it but not a sibling such as /mnt/nimbo2.
  EXPECT_EQ(appliesTo(), R"(System.ItemPathDisplay:~<"\mnt\nimbo\")");

  testing::Launch logout = Daemon();
  // Keeps the daemon's environment and changes only the command, so the sign-out acts on the same
  // home folder.
  logout.args = {"logout"};
  testing::Outcome out = testing::RunProgram(logout);
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_TRUE(Eventually([&] { return appliesTo() == "missing"; })) << appliesTo();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Screen();
}

TEST_F(BuiltDaemonTest, ACrashLoopAfterAnUpdateRestoresThePreviousVersion) {
  // 3.2.3 is being verified after an update from 3.2.2, whose installer is
  // kept intact.
  ASSERT_OK(dirs.Ensure());
  std::string previous = tmp.file("davevizida-3.2.2-setup.exe");
  std::string next = tmp.file("davevizida-" + version::Version() + "-setup.exe");
  std::ofstream(previous) << "the installer of 3.2.2";
  std::ofstream(next) << "the new installer";
  // As in the fixture above, the digest and the size of 17 belong to the text just written.
  update::Artifact artifact{"https://example.com/setup.exe", base::SHA256Hex("the new installer"),
                            17, "nsis"};
  ASSERT_OK(update::NewHealth(dirs.Config, dirs.UpdateDir())
                ->BeginUpdate("3.2.2", version::Version(), next, artifact, previous));

  for (int crash = 0; crash < 3; ++crash) {
    testing::PtyRun p(Daemon());
    // The kill must come after the start was recorded, or the run would leave no trace and not
    // count as a crash.
    ASSERT_TRUE(Serving()) << p.Screen();
    p.Signal(SIGKILL);
    // SIGKILL cannot be caught, so no clean stop is written; the exit shows as 128 + 9 = 137.
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  }
  // The fourth start reverts and ends by itself, so it needs no signal.
  testing::Outcome reverting = testing::RunProgram(Daemon());
  EXPECT_EQ(reverting.code, 1);
  EXPECT_THAT(
      reverting.err,
      ::testing::EndsWith("davevizida: this version kept stopping unexpectedly after an update; "
                          "the previous version is being restored\n"));
  base::Result<std::vector<platform::shell::ExecuteRequest>> ran = platform::shell::Executed();
  ASSERT_OK(ran);
  ASSERT_EQ(ran->size(), 1u);
  EXPECT_EQ((*ran)[0].Verb, "runas");
  EXPECT_EQ((*ran)[0].File, dirs.UpdateDir() + "/rollback/3.2.2-davevizida-3.2.2-setup.exe");
  EXPECT_EQ((*ran)[0].Parameters, "/S /RELAUNCH");
  update::HealthState s = State();
  ASSERT_TRUE(s.Pending);
  EXPECT_TRUE(s.Pending->Reverting);
  EXPECT_THAT(s.Blocked, ElementsAre(version::Version()));
  ASSERT_EQ(s.Reverts.size(), 1u);
  EXPECT_EQ(s.Reverts[0].From, version::Version());
  EXPECT_EQ(s.Reverts[0].To, "3.2.2");

  // The restore did not happen: the version starts again and serves.
  testing::PtyRun fifth(Daemon());
  ASSERT_TRUE(Serving()) << fifth.Screen();
  fifth.Signal(SIGTERM);
  EXPECT_EQ(fifth.Wait(), 0) << fifth.Screen();
  // Still the one launch from before: a start after the revert does not run the installer again.
  EXPECT_EQ(platform::shell::Executed()->size(), 1u);
}

}  // namespace
}  // namespace davevizida::cli
