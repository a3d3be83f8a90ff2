// The control-socket commands against answers a real agent would not give
// on demand: a scripted server on the control socket's path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "internal/agent/status.h"
#include "internal/agent/testing/fixture.h"
#include "internal/base/json.h"
#include "internal/cli/control.h"
#include "internal/cli/testing/program.h"
#include "internal/ipc/ipc.h"
#include "internal/paths/paths.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scripted_server.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::cli {
namespace {

using testing::Launch;
using testing::Outcome;
using testing::RunProgram;
using testkit::RecordedRequest;
using testkit::ScriptedResponse;

// Only status and body are set; the other fields keep the defaults of ScriptedResponse.
ScriptedResponse answer(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ScriptedResponse json(const base::Json& value) {
  return answer(200, base::Marshal(value) + "\n");
}

// What a file written by a test run holds.
std::string contents(std::FILE* f) {
  // The stream has just been written, so its position is at the end. The rewind moves it back to
  // the start, and C also requires such a repositioning between writing and reading one stream.
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// Gives each test its own home directory with a scripted server on the control socket's path in
// it. Tests script the answers first, then call run, and afterwards look at the output or at the
// requests the server recorded.
class ScriptedInstance : public ::testing::Test {
 protected:
  // The order matters: Ensure prepares the directories before the server takes its path inside
  // them. A failed assertion ends SetUp early with server still null, and googletest then skips
  // the test body.
  void SetUp() override {
    dirs = paths::Under(tmp.file("home"));
    ASSERT_OK(dirs.Ensure());
    auto path = dirs.ControlSocket();
    ASSERT_OK(path);
    socket = *path;
    server = std::make_unique<testkit::ScriptedServer>(socket);
  }

  Launch launch(std::vector<std::string> args, std::string input = "") {
    Launch l;
    l.args = std::move(args);
    // The home must be the directory SetUp passed to paths::Under, or the program would look for a
    // different socket. The last entry is a loopback URL, so a request sent to it stays on this
    // machine.
    l.env = {{"NIMBOGO_HOME", tmp.file("home")},
             {"DAVEVIZIDA_PLATFORM_ROOT", tmp.file("platform")},
             {"DIROZOV_OZO_VUZ", "http://127.0.0.1:1/v2"}};
    l.input = std::move(input);
    return l;
  }
  Outcome run(std::vector<std::string> args, std::string input = "") {
    return RunProgram(launch(std::move(args), std::move(input)));
  }

  // Members are destroyed in reverse order, so the server goes away before the temporary directory
  // that holds its socket. Keep tmp first and server last.
  testkit::TempDir tmp;
  paths::Dirs dirs;
  std::string socket;
  std::unique_ptr<testkit::ScriptedServer> server;
};

TEST_F(ScriptedInstance, StatusAndModeShowWhatTheInstanceSays) {
  agent::Status st;
  st.State = agent::kStateMounted;
  st.Email = "ana@example.com";
  st.MountPoint = "X:";
  // The table counts done out of queued, so 7 and 5 become "5 of 7". The upload counts are not set
  // here and show as zeros.
  st.DeletesQueued = 7;
  st.DeletesDone = 5;
  st.Version = "3.2.3";
  st.Backend = "rclone";
  // The handler holds st by reference. That works because run returns, with its request answered,
  // before st leaves scope.
  server->Route("GET", "/v1/status",
                [&](const RecordedRequest&) { return json(agent::ToJSON(st)); });
  server->Route("GET", "/v1/mode", [](const RecordedRequest&) {
    return answer(200, R"({"mode":"drive","available":["drive","native"]})");
  });

  Outcome got = run({"status"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "State:       mounted\n"
            "Account:     ana@example.com\n"
            "Mounted at:  X:\n"
            "Uploads:     0 in progress, 0 queued (0 B)\n"
            "Deletions:   5 of 7 deleted in Nimbo\n"
            "Version:     3.2.3 (rclone)\n");
  // Another instance's mode word is shown as it came.
  got = run({"mode"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "drive (available: drive, native)\n");
}

// Covers four kinds of bad answer: a refusal with a code, an error with only a text, a body that
// is not JSON, and JSON that breaks off. In each case standard output stays empty and the exit
// code is not zero.
TEST_F(ScriptedInstance, RefusalsAndBrokenAnswersBecomeOneMessage) {
  // The pending_uploads code is what sets this refusal apart: it exits with 3 and adds advice on
  // what to run, while the plain error of the mount route exits with 1 and gets the program's
  // prefix.
  server->Route("POST", "/v1/mode", [](const RecordedRequest&) {
    return answer(409, R"({"error":"2 file(s) (1.5 KB) have not finished uploading to Nimbo",)"
                       R"("code":"pending_uploads","files":2,"bytes":1500})");
  });
  server->Route("POST", "/v1/mount", [](const RecordedRequest&) {
    return answer(500, R"({"error":"rclone is not installed"})");
  });
  // The status is 200 but the body stops inside a string, so the failure can only come from
  // reading the JSON.
  server->Route("GET", "/v1/status",
                [](const RecordedRequest&) { return answer(200, "{\"state\": \"mou"); });
  // This body holds no error text to show, so the message falls back to the HTTP status.
  server->Route("GET", "/v1/pinned",
                [](const RecordedRequest&) { return answer(502, "<html>bad gateway</html>"); });
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"mode", "native"},
       3,
       "2 file(s) (1.5 KB) have not finished uploading to Nimbo.\nRun `davevizida uploads --now "
       "--wait` to finish them, then try again.\n"},
      {{"mount"}, 1, "davevizida: rclone is not installed\n"},
      {{"pinned"}, 1, "davevizida: Nimbo Zovaz returned HTTP 502\n"},
  };
  // The cases run in order against one server, which is why the first recorded request below is
  // the one from "mode native".
  for (const Case& c : cases) {
    Outcome got = run(c.args);
    EXPECT_EQ(got.code, c.code) << c.args[0];
    EXPECT_EQ(got.out, "") << c.args[0];
    EXPECT_EQ(got.err, c.err) << c.args[0];
  }
  // The mode word went as typed.
  auto sent = server->Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].JSON(), base::Json::parse(R"({"Mode":"native"})"));

  Outcome garbled = run({"status", "--json"});
  EXPECT_EQ(garbled.code, 1);
  EXPECT_EQ(garbled.out, "");
  EXPECT_THAT(garbled.err, ::testing::StartsWith("davevizida: "));
  // The first line end is also the last character, so the message is exactly one line. Empty text
  // would pass this check as well, since npos equals 0 - 1, but the StartsWith check above
  // excludes it.
  EXPECT_EQ(garbled.err.find('\n'), garbled.err.size() - 1) << garbled.err;
}

// Each pin tests one row shape: 3 of 5 local files gives "3/5", 2500000 bytes gives "2.5 MB", and
// a folder gets a trailing slash. "Gone" has a three-line error of which only the first line is
// printed. "New" has an unknown state, shown as "waiting", and no checked_at, so its file count is
// "-" where "Big", which was checked, shows "0/0".
TEST_F(ScriptedInstance, PinnedTableShowsEachStateAndTheFirstLineOfErrors) {
  base::Json pins = base::Json::parse(R"([
    {"path": "Photos", "added": "2026-01-01T00:00:00Z", "folder": true, "files": 5,
     "local_files": 3, "bytes": 2500000, "state": "syncing", "checked_at": "2026-01-01T00:05:00Z"},
    {"path": "Taxes/2025.pdf", "added": "2026-01-01T00:00:00Z", "files": 1, "local_files": 1,
     "bytes": 999, "state": "kept", "checked_at": "2026-01-01T00:05:00Z"},
    {"path": "Gone", "added": "2026-01-01T00:00:00Z", "folder": true, "state": "missing",
     "error": "not found in Nimbo\nsecond line\nthird", "checked_at": "2026-01-01T00:05:00Z"},
    {"path": "Big", "added": "2026-01-01T00:00:00Z", "bytes": 0, "state": "incomplete",
     "error": "disk full", "checked_at": "2026-01-01T00:05:00Z"},
    {"path": "New", "added": "2026-01-01T00:00:00Z", "state": "something newer"}
  ])");
  server->Route("GET", "/v1/pinned", [&](const RecordedRequest&) { return json(pins); });
  Outcome got = run({"pinned"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "STATE             FILES  SIZE    PATH\n"
            "downloading       3/5    2.5 MB  Photos/\n"
            "on this computer  1/1    999 B   Taxes/2025.pdf\n"
            "not in Nimbo      0/0    0 B     Gone/\n"
            "incomplete        0/0    0 B     Big\n"
            "waiting           -      0 B     New\n"
            "Gone: not found in Nimbo\n"
            "Big: disk full\n");
}

// The lone byte E9 is not valid UTF-8. Both output forms must show U+FFFD, the bytes EF BF BD, in
// its place instead of failing or passing the raw byte on.
TEST_F(ScriptedInstance, ABadByteInAPinnedNameBecomesAReplacementCharacter) {
  server->Route("GET", "/v1/pinned", [](const RecordedRequest&) {
    return answer(200,
                  "[{\"path\": \"caf\xe9\", \"added\": \"2026-01-01T00:00:00Z\", "
                  "\"state\": \"kept\"}]\n");
  });
  Outcome got = run({"pinned", "--json"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "[\n  {\n    \"path\": \"caf\xEF\xBF\xBD\",\n    \"added\": \"2026-01-01T00:00:00Z\",\n"
            "    \"files\": 0,\n    \"local_files\": 0,\n    \"bytes\": 0,\n    \"state\": "
            "\"kept\"\n  }\n]\n");
  // The same pin as a table row: its state is known, but without checked_at the file count is
  // still "-".
  got = run({"pinned"});
  EXPECT_EQ(
      got.out,
      "STATE             FILES  SIZE  PATH\non this computer  -      0 B   caf\xEF\xBF\xBD\n");
}

// The sign-in itself worked, so a failing status read must change neither the exit code nor the
// output, and nothing goes to standard error.
TEST_F(ScriptedInstance, LoginSucceedsEvenWhenTheStatusReadAfterItFails) {
  server->Route("POST", "/v1/login", [](const RecordedRequest&) { return answer(200, "{}\n"); });
  server->Route("GET", "/v1/status", [](const RecordedRequest&) { return answer(500, "oops"); });
  Outcome got = run({"login", "--email", "a@b", "--mount", "X:"}, "pass word  \r\n");
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "Signed in as a@b.\n");
  EXPECT_EQ(got.err, "");
  auto sent = server->Requests();
  ASSERT_GE(sent.size(), 1u);
  // Trailing blanks belong to the password; the Windows line end does not.
  EXPECT_EQ(sent[0].JSON(),
            base::Json::parse(R"({"Email":"a@b","Password":"pass word  ","MountPoint":"X:"})"));
}

// Calls runUploads directly instead of starting the program, so a test can pass its own clock and
// check the sleeps asked for without a real wait.
class UploadsWait : public ScriptedInstance {
 protected:
  // Runs "uploads" in-process over the given answers of GET /v1/pending.
  base::Error wait(const std::vector<std::string>& answers) {
    // Enqueued answers are used up one per request, in order, unlike a route, which answers every
    // time.
    for (const std::string& a : answers) server->Enqueue(answer(200, a));
    auto client = ipc::Dial(socket);
    if (!client) return client.error();
    out = std::tmpfile();
    errOut = std::tmpfile();
    base::Error err = runUploads(base::Context(), **client, false, true, clock, out, errOut);
    // Both files must be read before they are closed, because closing a tmpfile deletes it.
    outText = contents(out);
    errText = contents(errOut);
    std::fclose(out);
    std::fclose(errOut);
    return err;
  }

  agent::testing::AutoClock clock;
  std::FILE* out = nullptr;
  std::FILE* errOut = nullptr;
  std::string outText, errText;
};

// One file of 1000 bytes, which the progress line shows as "1.0 KB" because units go in steps of
// 1000.
constexpr char kOne[] = R"([{"name":"a.txt","size":1000,"uploading":true}])";

// Four requests with three sleeps of two seconds means one sleep between each pair of requests and
// none after the last. The progress line appears once, for the only non-empty answer.
TEST_F(UploadsWait, EndsAtTheThirdEmptyAnswerInARow) {
  ASSERT_OK(wait({kOne, "[]", "[]", "[]"}));
  EXPECT_EQ(outText, "All files are uploaded to Nimbo.\n");
  EXPECT_EQ(errText, "\r1 file(s), 1.0 KB remaining...   ");
  EXPECT_EQ(server->RequestCount(), 4u);
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(3, std::chrono::seconds(2)));
}

// Three of the four answers are empty, but only two follow the upload. A count that did not start
// again would end successfully at the fourth request; instead a fifth is made.
TEST_F(UploadsWait, ANonEmptyAnswerStartsTheCountAgain) {
  // With nothing scripted after these, the server's next answer is a
  // failure: had two empty answers after the upload been enough, it would
  // not be asked.
  base::Error err = wait({"[]", kOne, "[]", "[]"});
  EXPECT_EQ(err.Text(), "Nimbo Zovaz returned HTTP 599");
  EXPECT_EQ(server->RequestCount(), 5u);
  EXPECT_EQ(outText, "");
}

TEST_F(ScriptedInstance, CtrlCEndsTheWaitWithALineEnd) {
  // A route gives the same answer at every poll, so this wait can only end through the signal.
  server->Route("GET", "/v1/pending", [](const RecordedRequest&) { return answer(200, kOne); });
  testing::PtyRun pty(launch({"uploads", "--wait"}));
  // Waiting for the progress text makes sure the wait is under way before the signal is sent.
  ASSERT_TRUE(pty.WaitFor("remaining...   "));
  pty.Signal(SIGINT);
  EXPECT_EQ(pty.Wait(), 1);
  // The progress line has no line end of its own, so one must come before the error, or both would
  // share a line. On the terminal each line end reads as "\r\n".
  EXPECT_THAT(pty.Screen(),
              ::testing::EndsWith("remaining...   \r\ndavevizida: context canceled\r\n"));
}

}  // namespace
}  // namespace davevizida::cli
