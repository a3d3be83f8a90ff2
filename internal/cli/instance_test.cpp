// The control-socket commands as users meet them: the built program run
// against a real control server around a real agent (with a fake
// presentation backend), on the socket its folders name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/native_root.h"
#include "internal/agent/testing/fixture.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cli/control.h"
#include "internal/cli/storage_path.h"
#include "internal/cli/testing/program.h"
#include "internal/ipc/ipc.h"
#include "internal/platform/drives.h"
#include "internal/testkit/scoped_env.h"

namespace davevizida::cli {
namespace {

using ::testing::HasSubstr;
using testing::Launch;
using testing::Outcome;
using testing::RunProgram;

// The password the login tests send. Its inner space would expose splitting at blanks, and the
// text is distinctive enough to search for in files and on the screen.
constexpr char kMarker[] = "Marker-Pass 5521?";

// Reads in binary mode so the bytes stay as stored. A file that cannot be opened gives an empty
// string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Serves the control socket from a thread of the test process while the commands run as separate
// processes. A test can therefore check what a command printed and also look directly at the agent
// and the fake drive behind it. Anything the agent must find at its creation is set up before
// start().
class InstanceTest : public agent::testing::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // The program runs as the real user on the same platform root, so that
    // both sides see the same drive-letter folders.
    root_.reset();
    root_.emplace(tmp_.file("platform"));
    drive = testkit::FakeBackend::Make("fake drive", testkit::kKeeper | testkit::kLogoutNoter);
    // The fakes have to be in deps before start() makes the agent.
    deps.Drive = drive->Factory();
    native = testkit::FakeBackend::Make("fake native");
    deps.Backends["native"] = native->Factory();
    WriteLogin();
  }
  // The thread must be joined before the members it uses are destroyed; destroying a joinable
  // std::thread ends the process.
  void TearDown() override { stop(); }

  // Listening begins before the thread starts and before this returns, so a test can run a command
  // right away without waiting for the socket.
  void start() {
    a = MakeAgent();
    ASSERT_TRUE(a);
    host.Agent = a.get();
    // Records the request without ending anything, so the test process outlives a quit. Without
    // force the answer is the agent's own check for pending uploads, which is how quit comes to be
    // refused.
    host.Quit = [this](bool force) -> base::Error {
      quits.push_back(force);
      return force ? base::Error() : a->CheckPending(ctx);
    };
    // The folders must exist before a socket can be created at the path they give.
    ASSERT_OK(dirs.Ensure());
    auto path = dirs.ControlSocket();
    ASSERT_OK(path);
    auto l = ipc::Listen(*path);
    ASSERT_OK(l);
    listener = std::move(*l);
    // Set before the thread starts, because the thread reads the context from this member.
    serving = base::WithCancel(base::Context::Background());
    srv = std::make_unique<ipc::Server>(host);
    server = std::thread([this] { served = srv->Serve(serving.ctx, *listener); });
  }
  // Cancelling makes Serve return, the join waits for that, and only then is the server freed.
  // With no thread running it does nothing, so a second call is harmless.
  void stop() {
    if (!server.joinable()) return;
    serving.cancel();
    server.join();
    srv.reset();
    EXPECT_OK(served);
  }

  // Points the program at the test's temporary folders, so it finds the socket opened by start()
  // and keeps out of the real home. It is separate from run() so that a test can change the launch
  // first, for example to redirect its output.
  Launch launch(std::vector<std::string> args, std::string input = "") {
    Launch l;
    l.args = std::move(args);
    l.env = {{"NIMBOGO_HOME", tmp_.file("home")},
             {"DAVEVIZIDA_PLATFORM_ROOT", tmp_.file("platform")},
             {"DIROZOV_OZO_VUZ", "http://127.0.0.1:1/v2"},
             {"HOME", tmp_.file("user")}};
    l.input = std::move(input);
    return l;
  }
  Outcome run(std::vector<std::string> args, std::string input = "") {
    return RunProgram(launch(std::move(args), std::move(input)));
  }
  // A run that should succeed silently.
  void quiet(std::vector<std::string> args) {
    // Standard error must be empty too, so a stray warning fails the run even when the exit code
    // is 0.
    Outcome got = run(args);
    EXPECT_EQ(got.code, 0) << args[0] << ": " << got.err;
    EXPECT_EQ(got.out, "") << args[0];
    EXPECT_EQ(got.err, "") << args[0];
  }

  std::shared_ptr<testkit::FakeBackend> native;
  std::unique_ptr<agent::Agent> a;
  ipc::Host host;
  // The force flag of each quit request, in order of arrival.
  std::vector<bool> quits;
  std::unique_ptr<ipc::Listener> listener;
  base::CancelableContext serving;
  std::unique_ptr<ipc::Server> srv;
  std::thread server;
  // What Serve returned. The server thread writes it, so it may be read only after the join in
  // stop().
  base::Error served;
};

TEST_F(InstanceTest, StatusPrintsTheInstancesStateAsTextAndAsJSON) {
  start();
  Outcome got = run({"status"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.err, "");
  // Values line up two spaces after the longest label: column 10 here for "Account:", column 13
  // below once "Mounted at:" appears. The mount line and the drive's name show only while mounted.
  EXPECT_EQ(got.out,
            "State:    stopped\n"
            "Account:  ana@example.com\n"
            "Uploads:  0 in progress, 0 queued (0 B)\n"
            "Version:  3.2.3\n");

  quiet({"mount"});
  ASSERT_EQ(a->Status().State, agent::kStateMounted);
  got = run({"status"});
  EXPECT_EQ(got.out,
            "State:       mounted\n"
            "Account:     ana@example.com\n"
            "Mounted at:  /fake/mount\n"
            "Uploads:     0 in progress, 0 queued (0 B)\n"
            "Version:     3.2.3 (fake drive)\n");

  got = run({"status", "--json"});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, base::MarshalIndent(agent::ToJSON(a->Status())));
  // The comparison above uses the same conversion on both sides, so this fixes the layout and the
  // first key independently.
  EXPECT_THAT(got.out, ::testing::StartsWith("{\n  \"state\": \"mounted\",\n"));
}

TEST_F(InstanceTest, MountRefreshUnmountAndQuitDriveTheInstance) {
  start();
  // Extra words after the command are ignored, not refused.
  quiet({"mount", "ignored", "words"});
  EXPECT_TRUE(drive->Running());
  quiet({"refresh"});
  EXPECT_EQ(drive->Count("Refresh"), 1);
  quiet({"unmount"});
  EXPECT_FALSE(drive->Running());
  EXPECT_EQ(a->Status().State, agent::kStateStopped);
  quiet({"quit", "-force"});
  // One entry shows that exactly one request arrived, and true shows that -force was carried
  // through the socket.
  EXPECT_EQ(quits, std::vector<bool>{true});
}

TEST_F(InstanceTest, PendingUploadsRefuseWithEachCommandsAdviceAndExit3) {
  start();
  quiet({"mount"});
  // Sizes are in decimal units: 1000 + 500 bytes make 1.5 KB in the refusal, and the list below
  // shows 1.0 KB and 500 B.
  drive->SetPending({testkit::PendingFile("a.txt", 1000), testkit::PendingFile("b/c.txt", 500)});
  const std::string head = "2 file(s) (1.5 KB) have not finished uploading to Nimbo.\n";
  // unmount and quit share this advice. In this test the name hides the fixture's stop().
  const std::string stop =
      "Run `davevizida uploads --now --wait` to finish them, or use --force to stop anyway (they "
      "upload next time Nimbo Zovaz starts).\n";
  struct Case {
    std::vector<std::string> args;
    std::string advice;
  } cases[] = {
      {{"unmount"}, stop},
      {{"quit"}, stop},
      {{"mode", "native"},
       "Run `davevizida uploads --now --wait` to finish them, then try again.\n"},
      // The saved mode is the drive's: the files would be deleted.
      {{"logout"},
       "Run `davevizida uploads --now --wait` to finish them, then log out. Or add "
       "--discard-pending to log out anyway: the unfinished files are deleted.\n"},
  };
  // The cases run one after another against the same instance, so each refusal must leave the
  // drive mounted and the account signed in for the next. Exit code 3 sets this refusal apart from
  // the general failure code 1.
  for (const Case& c : cases) {
    Outcome got = run(c.args);
    EXPECT_EQ(got.code, 3) << c.args[0];
    EXPECT_EQ(got.out, "") << c.args[0];
    EXPECT_EQ(got.err, head + c.advice) << c.args[0];
  }
  EXPECT_TRUE(drive->Running());
  EXPECT_EQ(a->Status().Email, agent::testing::kEmail);

  Outcome list = run({"uploads"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out,
            "queued        1.0 KB  a.txt\n"
            "queued         500 B  b/c.txt\n");

  // The fake reports two uploads started, and the emptied pending list lets the command go on to
  // say that all files are uploaded.
  drive->SetExpedite({2, {}});
  drive->SetPending({});
  Outcome now = run({"uploads", "--now"});
  EXPECT_EQ(now.code, 0) << now.err;
  EXPECT_EQ(now.out, "Started 2 upload(s)\nAll files are uploaded to Nimbo.\n");
  EXPECT_EQ(now.err, "");

  quiet({"unmount", "--force"});
  EXPECT_FALSE(drive->Running());
}

TEST_F(InstanceTest, PinsAreKeptListedAndReleasedThroughTheSocket) {
  start();
  quiet({"mount"});
  drive->SetLookup(true);

  // With nothing pinned, JSON output is still an array, while the text form explains how to pin
  // something.
  Outcome empty = run({"pinned", "--json"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");
  EXPECT_EQ(run({"pinned"}).out,
            "Nothing is kept on this computer. Use `davevizida pin <path>` to keep a file or "
            "folder.\n");

  // A path under the mount point, and a path in the storage's own words.
  Outcome pin = run({"pin", "/fake/mount/Docs", "nimbo:/Docs//Tax/"});
  // The first path loses its mount point and becomes Docs. The second is cleaned from /Docs//Tax/
  // to Docs/Tax, which the first pin already covers, so it adds no pin of its own.
  EXPECT_EQ(pin.code, 0) << pin.err;
  EXPECT_EQ(pin.out,
            "Keeping Docs on this computer. It downloads in the background: see `davevizida "
            "pinned`.\n"
            "Docs/Tax is already kept on this computer (inside Docs).\n");
  EXPECT_EQ(pin.err, "");

  // A pin still waiting has no file count, shown as "-". The table marks a folder with a trailing
  // slash, which the JSON path does not have.
  Outcome table = run({"pinned"});
  EXPECT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out,
            "STATE    FILES  SIZE  PATH\n"
            "waiting  -      0 B   Docs/\n");
  Outcome json = run({"pinned", "-json"});
  auto parsed = base::ParseJson(json.out);
  ASSERT_OK(parsed);
  ASSERT_TRUE(parsed->is_array());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0]["path"], "Docs");
  EXPECT_EQ(json.out, base::MarshalIndent(base::Json::array({agent::ToJSON(a->Pinned()[0])})));

  // The first failure stops the run and names what was typed.
  Outcome bad = run({"unpin", "Docs", "nimbo:Docs/../x", "Other"});
  // Docs was released before the second path failed, so its line stays on standard output although
  // the command exits with 1. Other is not attempted.
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out,
            "Docs is no longer kept on this computer. Downloaded copies are freed when space is "
            "needed.\n");
  EXPECT_THAT(bad.err, ::testing::StartsWith("davevizida: nimbo:Docs/../x: "));
  EXPECT_TRUE(a->Pinned().empty());
}

TEST_F(InstanceTest, ADriveLetterRootMatchesAsTypedAndThroughItsFolder) {
  // Makes the fake report a drive letter as its mount point; this has to be set before the mount.
  drive->SetStart(agent::Started{"X:", ""});
  start();
  quiet({"mount"});
  ASSERT_EQ(a->Status().MountPoint, "X:");
  drive->SetLookup(true);
  // The folder that stands for the letter on this platform. The program sees the same one because
  // both sides share the platform root.
  std::string folder = platform::DriveFolder('X');
  std::filesystem::create_directories(folder + "/Photos/Trips");
  // The letter matches in either case and with backslashes: x:\Photos\a.jpg becomes Photos/a.jpg.
  // That file is not created here, so a path typed with the letter need not exist on disk.
  Outcome got = run({"pin", "x:\\Photos\\a.jpg", folder + "/Photos/Trips"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "Keeping Photos/a.jpg on this computer. It downloads in the background: see "
            "`davevizida pinned`.\n"
            "Keeping Photos/Trips on this computer. It downloads in the background: see "
            "`davevizida pinned`.\n");

  // Something that exists here but outside the drive is refused.
  std::ofstream(tmp_.file("outside.txt")) << "x";
  Outcome outside = run({"pin", tmp_.file("outside.txt")});
  EXPECT_EQ(outside.code, 1);
  EXPECT_EQ(outside.err, "davevizida: " + tmp_.file("outside.txt") +
                             " is not inside your Nimbo drive (X:\\), so it is not in Nimbo (for "
                             "the path in Nimbo storage, write nimbo:" +
                             tmp_.file("outside.txt") + ")\n");
}

TEST_F(InstanceTest, ModeShowsAndSwitchesTheWordAsGiven) {
  start();
  Outcome got = run({"mode"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "zovaz (available: zovaz, native)\n");
  quiet({"mode", "native", "extra"});
  EXPECT_EQ(a->Settings().Mode, "native");
  EXPECT_EQ(run({"mode"}).out, "native (available: zovaz, native)\n");
  // Mode names are matched exactly. The capital N is refused, and the mode saved before it stays.
  Outcome bad = run({"mode", "Native"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, ::testing::StartsWith("davevizida: "));
  EXPECT_EQ(a->Settings().Mode, "native");
}

TEST_F(InstanceTest, LoginThroughTheInstanceReadsBothLinesFromOnePipe) {
  start();
  // The input has a byte order mark and blanks around the e-mail, then a password line ending in
  // CR LF. The mark and the blanks are dropped from the e-mail. Both lines must come through one
  // reader, since a second would miss what the first had already buffered.
  Outcome got = run({"login"}, std::string("\xEF\xBB\xBF ana@example.com \n") + kMarker + "\r\n");
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "Signed in as ana@example.com; Nimbo is mounted at /fake/mount\n");
  // The e-mail prompt has no line end, so the note follows it directly. There is no password
  // prompt, because standard input is a pipe.
  EXPECT_EQ(got.err,
            "Nimbo email: Note: no usable OS keyring (none installed, or locked as in an "
            "ssh session); the password is saved in " +
                dirs.CredentialsFile() + ", readable only by you.\n");
  ASSERT_FALSE(probe.Calls().empty());
  // The line end goes; the rest of the line is the password.
  EXPECT_EQ(probe.Calls().back().Password, kMarker);
  EXPECT_TRUE(drive->Running());
  // credentials.json is the one place where the password may be stored; it must not turn up in
  // another file under the home folder, such as settings or a log.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_.file("home"))) {
    if (!entry.is_regular_file() || entry.path().filename() == "credentials.json") continue;
    EXPECT_EQ(slurp(entry.path()).find(kMarker), std::string::npos) << entry.path();
  }
}

TEST_F(InstanceTest, LoginOnATerminalReadsThePasswordUnseen) {
  start();
  // A pseudo-terminal makes the program take its interactive path, with a password prompt and
  // hidden reading.
  testing::PtyRun pty(launch({"login"}));
  ASSERT_TRUE(pty.WaitFor("Nimbo email: "));
  pty.Type("ana@example.com\n");
  ASSERT_TRUE(pty.WaitFor("Password: "));
  // The prompt is printed before echo is switched off, so typing at once could still show the
  // password. This waits up to 2000 × 5 ms = 10 seconds for echo to go off.
  for (int i = 0; i < 2000 && pty.Echoing(); i++) usleep(5000);
  EXPECT_FALSE(pty.Echoing());
  pty.Type(std::string(kMarker) + "\n");
  EXPECT_EQ(pty.Wait(), 0) << pty.Screen();
  // The terminal turns the program's "\n" into "\r\n".
  EXPECT_THAT(pty.Screen(),
              HasSubstr("Signed in as ana@example.com; Nimbo is mounted at /fake/mount\r\n"));
  EXPECT_THAT(pty.Screen(), ::testing::Not(HasSubstr(kMarker)));
  ASSERT_FALSE(probe.Calls().empty());
  EXPECT_EQ(probe.Calls().back().Password, kMarker);
}

TEST_F(InstanceTest, AMountFolderThatIsNotTextIsRefusedBeforeAnything) {
  // Settings and requests carry text: the byte would arrive as U+FFFD and
  // the drive would be mounted at a folder of another name.
  start();
  // A lone 0xE9 opens a three-byte UTF-8 sequence that is not continued, so the name is not valid
  // text.
  const std::string folder = tmp_.file("caf\xe9");
  // Taken before the run: an unchanged count afterwards shows that the folder was refused before a
  // sign-in was tried.
  const size_t probes = probe.Calls().size();
  Outcome got = run({"login", "--email", agent::testing::kEmail, "--mount", folder},
                    std::string(kMarker) + "\n");
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "davevizida: " + base::Quote(folder) +
                         " is not a valid place to mount at: it is not UTF-8 text\n");
  EXPECT_EQ(probe.Calls().size(), probes);
  // These three bytes are U+FFFD in UTF-8, the replacement that a lossy conversion would have
  // saved.
  EXPECT_EQ(a->Settings().MountPoint.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(InstanceTest, AnAnswerThatCannotBeWrittenFailsTheCommand) {
  // A full disk (or a closed pipe where SIGPIPE is ignored) loses the
  // answer; the exit code must say so.
  start();
  // The first entry spells out its type because the loop deduces the list's element type from it;
  // bare braces give nothing to deduce from.
  for (std::vector<std::string> args : {std::vector<std::string>{"status"},
                                        {"status", "--json"},
                                        {"mode"},
                                        {"pinned"},
                                        {"uploads"},
                                        {"uploads", "--now"}}) {
    Launch l = launch(args);
    // This device opens normally but fails each write with "no space left on device", so the error
    // appears only once the output is really written.
    l.stdoutPath = "/dev/full";
    Outcome got = RunProgram(l);
    EXPECT_EQ(got.code, 1) << args.back();
    EXPECT_EQ(got.err, "davevizida: write: no space left on device\n") << args.back();
  }
}

TEST_F(InstanceTest, LogoutThroughTheInstancePrintsItsNote) {
  start();
  quiet({"mount"});
  // The note reaches the user in a second request: after Logout succeeds the command asks for the
  // status and prints its message, so the message must outlast the sign-out.
  drive->SetLogoutNote("3 files that were only on this computer are in Nimbo Zovaz leftovers.");
  Outcome got = run({"logout"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "3 files that were only on this computer are in Nimbo Zovaz leftovers.\n");
  EXPECT_EQ(a->Status().State, agent::kStateSignedOut);
}

TEST_F(InstanceTest, RootsComeFromTheInstanceAndTheSavedSettings) {
  // zovazRoots runs in this process, not in a launched program, so the variables that launch()
  // passes along have to be set here as well.
  testkit::ScopedEnv home("NIMBOGO_HOME", tmp_.file("home"));
  testkit::ScopedEnv user("HOME", tmp_.file("user"));
  WriteLogin(agent::testing::kEmail, agent::testing::kPassword, [](config::Settings& s) {
    s.MountPoint = "y:";
    s.Mode = "native";
  });
  // With no instance running, the roots are the saved mount point, with "y:" completed to "y:\",
  // and then the Nimbo folder in the user's home.
  EXPECT_EQ(zovazRoots(ctx), (std::vector<std::string>{"y:\\", tmp_.file("user") + "/Nimbo"}));
  start();
  quiet({"mount"});
  // A mounted instance puts its actual mount point first, and the saved and default roots stay
  // behind it.
  EXPECT_EQ(zovazRoots(ctx),
            (std::vector<std::string>{"/fake/mount", "y:\\", tmp_.file("user") + "/Nimbo"}));
  EXPECT_EQ(agent::NativeRoot(), tmp_.file("user") + "/Nimbo");
}

}  // namespace
}  // namespace davevizida::cli
