// The uninstall commands: the built program against a real daemon and a
// scripted control socket, and the sequence itself with fakes where a real
// instance cannot be made to misbehave on cue.
#include "internal/cli/uninstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "internal/agent/testing/fixture.h"
#include "internal/autostart/autostart.h"
#include "internal/base/json.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/testing/program.h"
#include "internal/config/files.h"
#include "internal/explorermenu/explorermenu.h"
#include "internal/ipc/ipc.h"
#include "internal/platform/registry.h"
#include "internal/platform/root.h"
#include "internal/testkit/captured_file.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fakerclone/fake_rclone.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/scripted_server.h"
#include "internal/testkit/temp_dir.h"
#include "internal/winnotify/winnotify.h"

namespace davevizida::cli {
namespace {

using testing::Eventually;

namespace fs = std::filesystem;
namespace reg = platform::registry;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testkit::PendingFile;

const std::string kFinal =
    "Nimbo Zovaz is uninstalled for this user. Your files in Nimbo were not changed.\n";
const std::string kVerbLine = "Removed \"Copy Nimbo link\" from File Explorer\n";
// Starts with a full stop because it continues the sentence that counts the pending files.
const std::string kAdvice =
    ".\nRun `davevizida uploads --now --wait` to finish them, then uninstall again. Or add "
    "--discard-pending (with --keep-data they stay in the cache and upload if Nimbo Zovaz is "
    "installed again; with --remove-data they are lost).\n";

// The registry entries an earlier use of the program leaves for the user.
void WriteRegistrations() {
  // Uses the program's own functions for the first two entries, so they have the form that the
  // uninstall looks for. They go into the current ScopedRoot, which must be set before.
  ASSERT_OK(autostart::ForExecutable("/opt/davevizida")->Enable());
  ASSERT_OK(explorermenu::Register("/opt/davevizida", {"/home/ana/Nimbo"}));
  ASSERT_OK(reg::Key::Create(reg::Hive::CurrentUser(), winnotify::kIdentityKey)
                ->SetString("DisplayName", "Nimbo Zovaz"));
}
// True as soon as one entry is left. EXPECT_FALSE therefore proves that all are gone, while
// EXPECT_TRUE proves only that not all of them are.
bool AnyRegistration() {
  for (std::string_view k : {explorermenu::VerbKeys[0], explorermenu::VerbKeys[1],
                             std::string_view(winnotify::kIdentityKey)})
    if (reg::Key::Open(reg::Hive::CurrentUser(), k)) return true;
  return *autostart::ForExecutable("/opt/davevizida")->Enabled();
}

// Runs the built program in a home and a platform root of its own. The test process looks into the
// same folders, so it can prepare the state and check what the program left.
class BuiltUninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root comes first, as WriteRegistrations below writes into it.
    root.emplace(tmp.file("platform"));
    dirs = paths::Under(home);
    auto s = dirs.ControlSocket();
    ASSERT_OK(s);
    sock = *s;
    WriteRegistrations();
  }
  // The child gets the paths the fixture uses itself, so its registry entries, data folders and
  // control socket are the ones checked here. It is also given the fake rclone, and a loopback
  // address that keeps requests on this machine.
  testing::Launch launch(std::vector<std::string> args) {
    testing::Launch l;
    l.args = std::move(args);
    l.env = {{"NIMBOGO_HOME", home},
             {"DAVEVIZIDA_PLATFORM_ROOT", tmp.file("platform")},
             {"NIMBOGO_RCLONE", testkit::FakeRclonePath()},
             {"DIROZOV_OZO_VUZ", "http://127.0.0.1:1/v2"}};
    return l;
  }
  // The file store keeps the password inside the test's folders, under the same address as in the
  // settings. AutoMount is off so that a started daemon does not mount with this login.
  void SaveLogin() {
    ASSERT_OK(dirs.Ensure());
    config::Settings s = config::Defaults();
    s.Email = "ana@example.com";
    s.CredentialStore = "file";
    s.AutoMount = false;
    ASSERT_OK(config::Save(dirs.SettingsFile(), s));
    ASSERT_OK(creds::File(dirs.CredentialsFile()).Set("ana@example.com", "pw"));
  }
  // Waits for an answered Status and not just for a connection, so that the command started next
  // finds a daemon that handles requests.
  bool Serving() {
    return Eventually([&] {
      auto c = ipc::Dial(sock);
      return c && (*c)->Status(base::Context()).has_value();
    });
  }
  std::string kept() {
    return "Kept settings and cache in " + dirs.Config + " and " + dirs.Cache +
           " (run `davevizida uninstall --remove-data` to delete them)\n";
  }

  // The order of these members counts: home is built from tmp, and root is destroyed before the
  // folder it lies in.
  testkit::TempDir tmp;
  std::optional<platform::ScopedRoot> root;
  std::string home = tmp.file("home");
  paths::Dirs dirs;
  std::string sock;
};

// The Explorer folder's release runs in every mode, and succeeds where the
// folder cannot be served.
const std::string kNativeLine =
    "Unregistered Windows Cloud Files (downloaded files were kept as ordinary files)\n";

// The daemon runs on a terminal of its own, while RunProgram gives the uninstall none, which is
// why no question appears.
TEST_F(BuiltUninstallTest, StopsTheRunningDaemonAndPrintsEachStep) {
  testing::PtyRun daemon(launch({"daemon"}));
  ASSERT_TRUE(Serving()) << daemon.Screen();

  testing::Outcome got = testing::RunProgram(launch({"uninstall"}));
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "Stopped Nimbo Zovaz\nDisconnected the drive\n" + kNativeLine +
                         "Removed start at login\n" + kVerbLine + kept() + kFinal);
  EXPECT_EQ(got.err, "") << "a script is not asked";
  // The exit code 0 shows that the daemon ended in order after the quit request.
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Screen();
  EXPECT_FALSE(AnyRegistration());
  EXPECT_TRUE(fs::exists(dirs.Config)) << "the data stays";

  // No instance any more: nothing to stop, nothing printed about it.
  got = testing::RunProgram(launch({"uninstall", "--keep-data"}));
  EXPECT_EQ(got.code, 0) << got.err;
  // The entries are already gone, yet the same steps are reported and succeed, so an uninstall can
  // be repeated. Only the line about the stopped instance is missing.
  EXPECT_EQ(got.out, "Disconnected the drive\n" + kNativeLine + "Removed start at login\n" +
                         kVerbLine + kept() + kFinal);
}

TEST_F(BuiltUninstallTest, RemovingDataDeletesTheSecretsAndTheFolders) {
  SaveLogin();
  testing::PtyRun daemon(launch({"daemon"}));
  ASSERT_TRUE(Serving()) << daemon.Screen();
  testing::Outcome got = testing::RunProgram(launch({"uninstall", "--remove-data", "--yes"}));
  EXPECT_EQ(got.code, 0) << got.err;
  // The password line appears because SaveLogin stored one, and the removal line takes the place
  // of the one about kept settings.
  EXPECT_EQ(got.out, "Stopped Nimbo Zovaz\nDisconnected the drive\n" + kNativeLine +
                         "Removed start at login\n" + kVerbLine +
                         "Removed the saved password for ana@example.com\n"
                         "Removed settings, cache and logs\n" +
                         kFinal);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Screen();
  EXPECT_FALSE(fs::exists(dirs.Config));
  EXPECT_FALSE(fs::exists(dirs.Cache));
  EXPECT_FALSE(fs::exists(dirs.Logs));
  EXPECT_FALSE(AnyRegistration());
}

TEST_F(BuiltUninstallTest, ChoosingBothDataOptionsIsRefused) {
  testing::Outcome got = testing::RunProgram(launch({"uninstall", "--keep-data", "--remove-data"}));
  // The refusal comes before the instance is looked for, so no output is written and the entries
  // stay.
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "davevizida: choose either --keep-data or --remove-data\n");
  EXPECT_TRUE(AnyRegistration());

  // The per-user command run by the clean-up takes both and removes.
  SaveLogin();
  got = testing::RunProgram(launch({"uninstall-user", "--keep-data", "--remove-data"}));
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_THAT(got.out, HasSubstr("Removed settings, cache and logs\n"));
  EXPECT_FALSE(fs::exists(dirs.Config));
}

// Two kinds of refusal are told apart by their exit codes. "3x" is no duration, so the flag parser
// prints the usage and ends with 2. "-5s" parses, and the command itself then refuses it with 1.
TEST_F(BuiltUninstallTest, TheMachineWideCommandsRefuseBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errStart;
  } cases[] = {
      {{"uninstall-all-users", "--wait", "3x"},
       2,
       "invalid value \"3x\" for flag -wait: parse error\nUsage of uninstall-all-users:\n"},
      {{"uninstall-all-users", "--wait=-5s"},
       1,
       "davevizida: invalid value \"-5s\" for --wait: must not be negative\n"},
      {{"uninstall-all-users", "--keep-data", "--remove-data"},
       1,
       "davevizida: choose either --keep-data or --remove-data\n"},
  };
  for (const Case& c : cases) {
    testing::Outcome got = testing::RunProgram(launch(c.args));
    EXPECT_EQ(got.code, c.code) << c.args[1];
    EXPECT_EQ(got.out, "") << c.args[1];
    // Only the start is compared, because the full usage text follows in the first case.
    EXPECT_EQ(got.err.substr(0, c.errStart.size()), c.errStart) << got.err;
  }
  EXPECT_FALSE(fs::exists(platform::MachineDir() + "/ProgramData"));

  testing::Outcome help = testing::RunProgram(launch({"uninstall-all-users", "-h"}));
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err,
            "Usage of uninstall-all-users:\n"
            "  -keep-data\n    \tkeep their settings, saved password, cache and logs (default)\n"
            "  -remove-data\n    \talso delete their settings, saved password, cache and logs\n"
            "  -wait duration\n    \thow long to wait for signed-in users (default 3m0s)\n");

  // Nobody else on this machine: said so, nothing made.
  testing::Outcome got = testing::RunProgram(launch({"uninstall-all-users", "--wait", "0"}));
  // Zero is a valid wait, since only values below it are refused.
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "No other user of this computer has used Nimbo Zovaz.\n");
  EXPECT_FALSE(fs::exists(platform::MachineDir() + "/ProgramData"));

  // The sweep without the machine-wide folder cannot open its log.
  got = testing::RunProgram(launch({"uninstall-sweep"}));
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "davevizida: open " + platform::MachineDir() +
                         "/ProgramData/Nimbo Zovaz/cleanup.log: no such file or directory\n");
}

// The words are compared exactly, so "Yes" declines just as an empty answer does. Declining is an
// error with exit code 1.
TEST_F(BuiltUninstallTest, OnATerminalOnlyYesConfirms) {
  struct Case {
    std::string answer;
    bool confirmed;
  } cases[] = {{"Yes", false}, {"", false}, {"no", false}, {"y", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("answer " + base::Quote(c.answer));
    // Written anew in each round, so that no round depends on what the one before it left.
    WriteRegistrations();
    testing::PtyRun run(launch({"uninstall"}));
    // Typing starts only after the whole question is on the screen, which also checks its short
    // form, the one without --remove-data.
    ASSERT_TRUE(
        run.WaitFor("Remove Nimbo Zovaz from this computer? Your files in Nimbo are not "
                    "affected. [y/N] "))
        << run.Screen();
    run.Type(c.answer + "\n");
    int code = run.Wait();
    if (c.confirmed) {
      EXPECT_EQ(code, 0) << run.Screen();
      EXPECT_THAT(run.Screen(), HasSubstr("Nimbo Zovaz is uninstalled for this user."));
      EXPECT_FALSE(AnyRegistration());
    } else {
      EXPECT_EQ(code, 1) << run.Screen();
      EXPECT_THAT(run.Screen(), HasSubstr("davevizida: cancelled"));
      EXPECT_TRUE(AnyRegistration()) << "nothing changed";
    }
  }
  // "--yes" asks nothing on a terminal either.
  testing::PtyRun yes(launch({"uninstall", "--yes", "--remove-data"}));
  // Nothing is typed here, so a question would leave the program waiting.
  EXPECT_EQ(yes.Wait(), 0) << yes.Screen();
  EXPECT_THAT(yes.Screen(), ::testing::Not(HasSubstr("[y/N]")));
}

// An instance that answers as the script says.
class ScriptedUninstallTest : public BuiltUninstallTest {
 protected:
  // Adds a scripted server at the socket where the program looks for a running instance. The
  // folders are made before the server opens its socket.
  void SetUp() override {
    BuiltUninstallTest::SetUp();
    ASSERT_OK(dirs.Ensure());
    server = std::make_unique<testkit::ScriptedServer>(sock);
  }
  std::unique_ptr<testkit::ScriptedServer> server;
};

testkit::ScriptedResponse Answer(int status, std::string body) {
  testkit::ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The refusal has its own exit code 3 and no program name in front, unlike ordinary errors, which
// end with 1. The sizes add up to 2000 bytes, shown as 2.0 KB.
TEST_F(ScriptedUninstallTest, PendingUploadsAtTheInstanceRefuseWithTheAdviceAndExit3) {
  server->Route("GET", "/v1/pending", [](const testkit::RecordedRequest&) {
    return Answer(200, R"([{"name":"a.txt","size":1000},{"name":"b","size":500},)"
                       R"({"name":"c","size":500}])");
  });
  testing::Outcome got = testing::RunProgram(launch({"uninstall"}));
  EXPECT_EQ(got.code, 3);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "3 file(s) (2.0 KB) have not finished uploading to Nimbo" + kAdvice);
  // The check must come before the quit request, or a refused uninstall would already have stopped
  // the instance.
  for (const auto& r : server->Requests()) EXPECT_NE(r.path, "/v1/quit");
  EXPECT_TRUE(AnyRegistration());
}

// The text in the "error" field of the answer ends up in the message, after the words that name
// the failed step.
TEST_F(ScriptedUninstallTest, AnInstanceThatRefusesToQuitStopsTheUninstall) {
  server->Route("POST", "/v1/quit", [](const testkit::RecordedRequest&) {
    return Answer(500, R"({"error":"quit not supported","code":"","files":0,"bytes":0})");
  });
  testing::Outcome got = testing::RunProgram(launch({"uninstall", "--discard-pending"}));
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "davevizida: stop Nimbo Zovaz: quit not supported\n");
  auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u) << "no pending check when discarding";
  // The default is false, so a body without the field fails the test as well.
  EXPECT_EQ(base::ParseJson(requests[0].body)->value("Force", false), true);
  EXPECT_TRUE(AnyRegistration());
}

// The sequence with fakes: an instance, and the one-shot core over the
// agent fixture's folders.
class FakeInstance : public engine {
 public:
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context&) override {
    return pending;
  }
  // Records the request and agrees to it, but does not make the instance go. That is up to the
  // counter answering in the fixture below.
  base::Error Quit(const base::Context&, bool force) override {
    quits.push_back(force);
    return {};
  }
  std::vector<rclone::QueueItem> pending;
  std::vector<bool> quits;
};

// Replaces the outer steps of runUninstall, while the agent and its folders come from the fixture.
// Tests set answering, removeErr and the drive's queue, then look at the recorded quits, sleeps,
// runtimes and removals.
class RunUninstallTest : public agent::testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    WriteLogin();
    WriteRegistrations();
    env.running = [this]() -> base::Result<std::unique_ptr<engine>> {
      // The counter is a budget of successful dials: 0 means no instance at all, a positive number
      // is used up one by one, and a negative one lasts.
      if (answering == 0) return base::Fail(ipc::ErrNotRunning);
      if (answering > 0) --answering;
      // runUninstall owns and destroys each engine it gets. This thin view can go after every
      // dial, while the instance behind it stays and keeps its record of quits.
      struct view : engine {
        FakeInstance* i;
        base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& c) override {
          return i->Pending(c);
        }
        base::Error Quit(const base::Context& c, bool f) override { return i->Quit(c, f); }
      };
      auto v = std::make_unique<view>();
      v->i = &instance;
      return v;
    };
    env.runtime = [this]() -> base::Result<std::unique_ptr<Runtime>> {
      // Counted because each run of the agent's steps asks for a Runtime of its own; zero shows
      // that the sequence stopped before them.
      ++runtimes;
      auto rt = std::make_unique<Runtime>();
      rt->Dirs = dirs;
      rt->Agent = MakeAgent();
      return rt;
    };
    // No further managers, so start at login is switched off by the agent's own one.
    env.autostart = [] { return std::vector<std::shared_ptr<autostart::Manager>>{}; };
    env.removeDomain = removeFileProviderDomain;
    // The folder is recorded before the outcome is chosen, so a removal made to fail is counted
    // too.
    env.removeData = [this](Runtime& rt) {
      removals.push_back(rt.Dirs.Config);
      return removeErr ? removeErr : RemoveDataAndClose(rt);
    };
    env.out = out.get();
    // The sleeps are recorded and move the fake time on, so the minute of waiting passes at once.
    env.clock = &clock;
  }
  testkit::CapturedFile out;

  testkit::FakeClock clock{testkit::FakeClock::Mode::kRecord};
  FakeInstance instance;
  int answering = 0;  // dials that still answer (-1: always)
  int runtimes = 0;
  std::vector<std::string> removals;
  base::Error removeErr;
  uninstallEnv env;
};

// The default wait of 60 seconds at 200 ms a poll gives 300 sleeps. The look after the last one
// finds the deadline reached and gives up.
TEST_F(RunUninstallTest, AnInstanceThatNeverGoesIsGivenAMinuteOfPolls) {
  answering = -1;
  base::Error err = runUninstall(ctx, false, false, env);
  EXPECT_EQ(err.Text(), "Nimbo Zovaz did not stop; quit it from its menu and try again");
  // One quit request is enough; the polls only look and do not ask again.
  EXPECT_EQ(instance.quits, std::vector<bool>{true});
  std::vector<base::Duration> sleeps = clock.Sleeps();
  EXPECT_EQ(sleeps.size(), 300u);
  for (base::Duration d : sleeps) ASSERT_EQ(d, 200ms);
  EXPECT_EQ(runtimes, 0) << "the agent's steps are not run";
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(AnyRegistration());
}

TEST_F(RunUninstallTest, AnInstanceThatGoesIsReportedOnce) {
  answering = 3;  // the first look, then two polls
  ASSERT_OK(runUninstall(ctx, false, false, env));
  // The first look leaves 2 dials. The poll loop uses them up with a sleep after each, and its
  // third look finds nobody, so there are two sleeps and not three.
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{200ms, 200ms}));
  EXPECT_THAT(out.Text(), ::testing::StartsWith("Stopped Nimbo Zovaz\nDisconnected the drive\n"));
}

// With removal asked for, the question has to be the long form that names settings, cache and
// logs.
TEST_F(RunUninstallTest, ARefusedQuestionChangesNothing) {
  answering = -1;
  std::vector<std::string> asked;
  env.confirm = [&](std::string_view q) {
    asked.emplace_back(q);
    return false;
  };
  EXPECT_EQ(runUninstall(ctx, true, false, env).Text(), "cancelled");
  EXPECT_EQ(asked, std::vector<std::string>{"Remove Nimbo Zovaz and its settings, cache and logs "
                                            "from this computer? Your files in Nimbo are not "
                                            "affected."});
  // The instance would answer here, so an empty list shows that the question comes before the
  // quit.
  EXPECT_TRUE(instance.quits.empty());
  EXPECT_EQ(runtimes, 0);
}

// The agent's steps are already done and printed when the removal fails, so their lines stay.
// Missing are the line about the removed data and the closing message.
TEST_F(RunUninstallTest, AFailedDataRemovalLeavesOutTheLastLines) {
  removeErr = base::New("the folder is in use");
  base::Error err = runUninstall(ctx, true, false, env);
  EXPECT_EQ(err.Text(), "remove local data: the folder is in use");
  EXPECT_EQ(out.Text(), "Disconnected the drive\nRemoved start at login\n" + kVerbLine +
                            "Removed the saved password for ana@example.com\n");
  EXPECT_EQ(removals, std::vector<std::string>{dirs.Config});
}

// No instance answers here, since answering is 0, so the refusal can only come from the agent of
// the one-shot core.
TEST_F(RunUninstallTest, TheAgentsOwnPendingCheckRefusesAfterTheInstanceWent) {
  drive->SetPending({PendingFile("late.txt", 10)});
  base::Error err = runUninstall(ctx, false, false, env);
  const auto* refusal = base::As<UninstallPendingError>(err);
  ASSERT_NE(refusal, nullptr) << err.Text();
  EXPECT_EQ(err.Text(), "1 file(s) (10 B) have not finished uploading to Nimbo");
  // The wrapper must keep the agent's error within reach, as callers may look for either type.
  EXPECT_NE(base::As<agent::PendingUploadsError>(err), nullptr);
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(AnyRegistration());
}

// Removal is asked for but must not happen: the first run is refused, and the second keeps the
// data and discards the check. Two files of 1000 bytes make the 2.0 KB in the message.
TEST_F(RunUninstallTest, UnattendedWithUploadsPendingRunsAgainKeepingTheData) {
  drive->SetPending({PendingFile("a.txt", 1000), PendingFile("b.txt", 1000)});
  testkit::ScopedEnv user("USERNAME", "ana");
  ASSERT_OK(uninstallUnattended(ctx, true, env));
  std::string text = out.Text();
  size_t head = text.find(": removing Nimbo Zovaz for ana\n");
  ASSERT_NE(head, std::string::npos) << text;
  // What stands before the first colon and text is the time of the run. It changes each time, so
  // it is only parsed, and the rest is compared exactly.
  ASSERT_TRUE(base::ParseRFC3339(text.substr(0, head))) << text;
  EXPECT_EQ(text.substr(head),
            ": removing Nimbo Zovaz for ana\n"
            "2 file(s) (2.0 KB) have not finished uploading to Nimbo: keeping them on this "
            "computer (they upload if Nimbo Zovaz is installed again)\n"
            "Disconnected the drive\nRemoved start at login\n" +
                kVerbLine + "Kept settings and cache in " + dirs.Config + " and " + dirs.Cache +
                " (run `davevizida uninstall --remove-data` to delete them)\n" + kFinal);
  EXPECT_TRUE(removals.empty()) << "the data stays with the files";
  EXPECT_TRUE(creds::File(dirs.CredentialsFile()).Get(agent::testing::kEmail))
      << "and the password with it";
  // One Runtime for the refused run and a new one for the second.
  EXPECT_EQ(runtimes, 2);
}

TEST_F(RunUninstallTest, UnattendedWithoutUSERNAMENamesTheAccount) {
  // The empty option takes the variable out of the environment for this test, so the account's own
  // name has to be used.
  testkit::ScopedEnv user("USERNAME", std::nullopt);
  ASSERT_OK(uninstallUnattended(ctx, false, env));
  EXPECT_THAT(out.Text(),
              HasSubstr(": removing Nimbo Zovaz for " + platform::CurrentUser() + "\n"));
}

// The app's uninstall is two calls. The first undoes the registrations and, with removeData set,
// the saved password; the folders stay until the second.
TEST_F(RunUninstallTest, TheAppsOwnUninstallAndItsDataRemoval) {
  // A file in the configuration folder shows after the first call whether the data is still there.
  ASSERT_OK(config::WriteFileAtomic(dirs.PinsFile(), "{}\n", 0600));
  auto rt = env.runtime();
  ASSERT_OK(rt);
  auto [lines, err] = UninstallForApp(ctx, **rt, true, false);
  ASSERT_OK(err);
  EXPECT_EQ(lines, (std::vector<std::string>{"Disconnected the drive", "Removed start at login",
                                             "Removed \"Copy Nimbo link\" from File Explorer",
                                             "Removed the saved password for ana@example.com"}));
  EXPECT_FALSE(AnyRegistration());
  EXPECT_TRUE(fs::exists(dirs.PinsFile())) << "the data goes only with the next call";
  // This closes the Runtime, so nothing after it may use rt; the checks below read the fixture's
  // own dirs.
  ASSERT_OK(RemoveDataAndClose(**rt));
  EXPECT_FALSE(fs::exists(dirs.Config));
  EXPECT_FALSE(fs::exists(dirs.Cache));
  EXPECT_FALSE(fs::exists(dirs.Logs));
}

}  // namespace
}  // namespace davevizida::cli
