// The control-socket commands with nothing running, the in-process sign-in's
// reading of its input, and the refusals' advice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/errors.h"
#include "internal/apiv2/errors.h"
#include "internal/cli/control.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/testing/program.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::cli {
namespace {

using testing::Launch;
using testing::Outcome;
using testing::RunProgram;

class ControlCommands : public ::testing::Test {
 protected:
  // Runs the program with its folders under the test's temporary directory, so a real installation
  // is not touched. The URL names a port on this machine, so no request meant for it goes out to
  // the network.
  Outcome run(std::vector<std::string> args, std::string input = "") {
    Launch l;
    l.args = std::move(args);
    l.env = {{"NIMBOGO_HOME", home.file("home")},
             {"DAVEVIZIDA_PLATFORM_ROOT", home.file("platform")},
             {"DIROZOV_OZO_VUZ", "http://127.0.0.1:1/v2"}};
    l.input = std::move(input);
    return RunProgram(l);
  }

  // Each test gets its own fixture and so a fresh directory. The "home" folder inside it is not
  // made beforehand, which lets a test check whether a command created it.
  testkit::TempDir home;
};

TEST_F(ControlCommands, WithNothingRunningTheyRefuseAndTouchNothing) {
  const std::string advice =
      "davevizida: Nimbo Zovaz is not running; start the Nimbo Zovaz app or run `davevizida "
      "daemon`\n";
  // These refusals share exit code 1 and an empty stdout. "uploads" dials without withClient and
  // so lacks the advice, while "pin" and "unpin" with no path answer with their usage instead of
  // the dial's error. "mount extra" shows that a spare argument is ignored, and "-json" that one
  // dash serves as well as two.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"mount", "extra"}, advice},
      {{"refresh"}, advice},
      {{"status"}, advice},
      {{"status", "--json"}, advice},
      {{"pinned", "-json"}, advice},
      {{"unmount", "--force"}, advice},
      {{"quit"}, advice},
      {{"mode", "native"}, advice},
      {{"pin", "Photos"}, advice},
      {{"uploads", "--wait"}, "davevizida: Nimbo Zovaz is not running\n"},
      {{"pin"}, "davevizida: usage: nimbodrive pin <path>...\n"},
      {{"unpin"}, "davevizida: usage: nimbodrive unpin <path>...\n"},
  };
  for (const Case& c : cases) {
    Outcome got = run(c.args);
    EXPECT_EQ(got.code, 1) << c.args[0];
    EXPECT_EQ(got.out, "") << c.args[0];
    EXPECT_EQ(got.err, c.err) << c.args[0];
  }
  // Checked after the whole table: looking up the socket and failing to dial must not create the
  // program's folders.
  EXPECT_FALSE(std::filesystem::exists(home.file("home")));

  // An unknown flag is caught before the dial, so the result is exit code 2 with the command's
  // usage, not 1 with the advice. The parser names the flag with one dash although two were typed.
  Outcome bad = run({"status", "--verbose"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err,
            "flag provided but not defined: -verbose\nUsage of status:\n  -json\n    \tprint "
            "JSON\n");
}

// The input is empty, so reading the password meets the end of the input at once; the command must
// fail there instead of going on with an empty password.
TEST_F(ControlCommands, LoginWithoutAPasswordLineFails) {
  Outcome empty = run({"login", "--email", "a@b"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "davevizida: read password: EOF\n");
  EXPECT_EQ(empty.out, "");
}

// Unlike the commands in the table above, logout succeeds without a running instance, even in a
// fresh home where no account was saved.
TEST_F(ControlCommands, LogoutWithNothingRunningSignsOutInProcess) {
  Outcome got = run({"logout"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.err, "");
  // The one-shot core made its folders and its log.
  EXPECT_TRUE(std::filesystem::exists(home.file("home") + "/logs/davevizida.log"));
  std::ifstream log(home.file("home") + "/logs/davevizida.log");
  // The empty braces give a default iterator, which marks the end of the stream, so the whole log
  // is read. A log that cannot be opened gives an empty text and fails the check below.
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_THAT(text, ::testing::HasSubstr("starting"));
}

TEST(Finish, PendingUploadsGetTheCommandsAdviceAndExit3) {
  testkit::TempDir home;
  testkit::ScopedEnv env("NIMBOGO_HOME", home.path());
  // An ofstream creates no folders; without this the settings files below would silently not be
  // written.
  std::filesystem::create_directories(home.file("config"));
  // Makes a new error for each use, since finish takes it over. Sizes go in steps of 1000, so 1500
  // bytes read "1.5 KB" in the expected text.
  auto pending = [] { return base::MakeError<agent::PendingUploadsError>(2, 1500); };
  auto finishText = [](const std::string& command, base::Error err, int* code) {
    std::FILE* out = std::tmpfile();
    *code = finish(command, std::move(err), out);
    // C requires a flush or a reposition between writing and reading the same stream, and the read
    // has to start at the beginning.
    std::rewind(out);
    char buf[4096];
    std::string text(buf, std::fread(buf, 1, sizeof buf, out));
    std::fclose(out);
    return text;
  };
  const std::string head = "2 file(s) (1.5 KB) have not finished uploading to Nimbo.\n";
  struct Case {
    std::string settings;  // "" leaves no file; "{" is unreadable
    std::string command;
    std::string advice;
  } cases[] = {
      {R"({"mode": "native"})", "logout",
       "Run `davevizida uploads --now --wait` to finish them, then log out. Or add "
       "--discard-pending to log out anyway: the unfinished files are not uploaded; they are "
       "moved to Documents\\Nimbo Zovaz leftovers.\n"},
      {R"({"mode": "zovaz"})", "logout",
       "Run `davevizida uploads --now --wait` to finish them, then log out. Or add "
       "--discard-pending to log out anyway: the unfinished files are deleted.\n"},
      {"{", "logout",
       "Run `davevizida uploads --now --wait` to finish them, then log out. Or add "
       "--discard-pending to log out anyway: the unfinished files are deleted.\n"},
      {"", "quit",
       "Run `davevizida uploads --now --wait` to finish them, or use --force to stop anyway "
       "(they upload next time Nimbo Zovaz starts).\n"},
      {"", "mode", "Run `davevizida uploads --now --wait` to finish them, then try again.\n"},
  };
  for (const Case& c : cases) {
    // Each case starts without the file, so none inherits the mode of the one before. The logout
    // advice depends on that mode: native promises that the files are moved, while an unreadable
    // file gives the same text as "zovaz", that they are deleted.
    std::filesystem::remove(home.file("config/settings.json"));
    if (!c.settings.empty()) std::ofstream(home.file("config/settings.json")) << c.settings;
    int code = 0;
    // Found anywhere in the chain.
    std::string text = finishText(c.command, base::Wrap(pending(), "log out"), &code);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(text, head + c.advice) << c.command << " " << c.settings;
  }
  int code = 0;
  // The outer error selects the uninstall advice, while the count and size in the first line still
  // come from the pending error inside it.
  EXPECT_EQ(finishText("uninstall", base::MakeError<UninstallPendingError>(pending()), &code),
            head +
                "Run `davevizida uploads --now --wait` to finish them, then uninstall again. Or "
                "add --discard-pending (with --keep-data they stay in the cache and upload if "
                "Nimbo Zovaz is installed again; with --remove-data they are lost).\n");
  EXPECT_EQ(code, 3);
}

// Starts from a status with little set, where the optional rows must be missing, then fills in the
// rest. The longest label moves from "Uploads:" to "Mounted at:", 11 characters, so the values
// shift from column 11 to column 14.
TEST(StatusText, ShowsOnlyWhatIsThereAlignedOnTheLongestLabel) {
  agent::Status st;
  st.State = agent::kStateSignedOut;
  st.Version = "3.2.3";
  EXPECT_EQ(statusText(st),
            "State:    signed_out\nUploads:  0 in progress, 0 queued (0 B)\nVersion:  3.2.3\n");
  st.State = agent::kStateMounted;
  st.Email = "a@b";
  st.MountPoint = "X:";
  st.QuotaBytes = 2'000'000'000;
  st.UsedBytes = 1'500'000;
  st.UploadsQueued = 2;
  st.UploadsInProgress = 1;
  st.PendingBytes = 1234;
  // As many done as queued means no deletion is left, so the expected text has no such row
  // although both counts are above zero.
  st.DeletesQueued = 5;
  st.DeletesDone = 5;
  st.Message = "All good.";
  st.Backend = "rclone";
  EXPECT_EQ(statusText(st),
            "State:       mounted\n"
            "Account:     a@b\n"
            "Mounted at:  X:\n"
            "Storage:     1.5 MB of 2.0 GB used\n"
            "Uploads:     1 in progress, 2 queued (1.2 KB)\n"
            "Note:        All good.\n"
            "Version:     3.2.3 (rclone)\n");
  // Two deletions are now left, so the row appears. "Deletions:" is shorter than "Mounted at:", so
  // it is padded with three spaces and the column stays where it was.
  st.DeletesQueued = 7;
  EXPECT_NE(statusText(st).find("Deletions:   5 of 7 deleted in Nimbo\n"), std::string::npos);
}

TEST(Finish, TermsRequiredBecomesTheTermsAdvice) {
  int code = 0;
  std::FILE* out = std::tmpfile();
  // The problem is found beneath the "plan" wrapping, and neither text is printed: the advice
  // replaces the whole message. Unlike pending uploads, this ends with the ordinary failure code
  // 1.
  code = finish("plan",
                base::Wrap(apiv2::MakeProblem(apiv2::Problem(403, "terms_required")), "plan"), out);
  std::rewind(out);
  char buf[4096];
  std::string text(buf, std::fread(buf, 1, sizeof buf, out));
  std::fclose(out);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text,
            "davevizida: accept Nimbo's Terms of Service and Privacy Policy first: run "
            "`davevizida terms`, or in the Nimbo Zovaz app choose Settings > Review terms\n");
}

}  // namespace
}  // namespace davevizida::cli
