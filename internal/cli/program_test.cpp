// The program as its users meet it: the built executable, run with its
// arguments, environment and standard input; its output, messages and exit
// code compared whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/cli/cli.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/testing/program.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::cli {
namespace {

using testing::Launch;
using testing::Outcome;
using testing::RunProgram;

// Runs the program with its directories below a temporary one and its service address on port 1 of
// the loopback interface, where normally nothing listens. Tests here thus depend neither on the
// developer's own account nor on a network.
class ProgramTest : public ::testing::Test {
 protected:
  // Only describes the run. A test that needs something unusual, such as a closed descriptor, can
  // change the description before starting it.
  Launch launch(std::vector<std::string> args, std::string input = "") {
    Launch l;
    l.args = std::move(args);
    l.env = {{"NIMBOGO_HOME", home.file("home")},
             {"DAVEVIZIDA_PLATFORM_ROOT", home.file("platform")},
             {"DIROZOV_OZO_VUZ", "http://127.0.0.1:1/v2"}};
    l.input = std::move(input);
    return l;
  }
  Outcome run(std::vector<std::string> args, std::string input = "") {
    return RunProgram(launch(std::move(args), std::move(input)));
  }

  testkit::TempDir home;
};

TEST_F(ProgramTest, HelpAndVersionPrintOnStandardOutput) {
  for (std::string arg : {"help", "-h", "--help"}) {
    // Words after a help word are ignored and do not turn it into a usage error.
    Outcome got = run({arg, "whatever", "follows"});
    EXPECT_EQ(got.code, 0) << arg;
    EXPECT_EQ(got.out, usageText()) << arg;
    EXPECT_EQ(got.err, "") << arg;
  }
  for (std::string arg : {"version", "-v", "--version"}) {
    Outcome got = run({arg});
    EXPECT_EQ(got.code, 0);
    // Compared literally, so a change of the version or the build mark has to be made here too.
    EXPECT_EQ(got.out, "Nimbo Zovaz 3.2.3 (03f24fa2a6)\n");
    EXPECT_EQ(got.err, "");
  }
}

TEST_F(ProgramTest, UsageTextLinesUpItsDescriptions) {
  std::string usage = usageText();
  // Descriptions start in column 34. "  davevizida password forgot [--email E]" is already 40
  // characters wide, so its description cannot line up and follows after two blanks.
  EXPECT_THAT(usage, ::testing::StartsWith(
                         "davevizida keeps your Nimbo cloud storage mounted as a drive.\n\nUsage:\n"
                         "  davevizida                      start the Nimbo Zovaz app (desktop "
                         "builds)\n"));
  // Longer than the column: two blanks. Said to be on the next line: 34.
  EXPECT_THAT(usage, ::testing::HasSubstr("  davevizida password forgot [--email E]  email a link "
                                          "to choose a new password\n"));
  EXPECT_THAT(usage, ::testing::HasSubstr(
                         "  davevizida badges [--all] [--json]\n" + std::string(34, ' ') +
                         "the badges you have earned and how close you are to the rest\n"));
  EXPECT_THAT(usage, ::testing::EndsWith("  davevizida doctor\n  davevizida version\n"));
  // Words starting this way must stay out of the help text, whether or not the program accepts
  // them.
  EXPECT_EQ(usage.find("shortcut-appid"), std::string::npos);
  EXPECT_EQ(usage.find("uninstall-"), std::string::npos);
}

TEST_F(ProgramTest, UnknownAndMisspelledCommandsAreUsageErrors) {
  // Names are case-sensitive; "-help" is not a help spelling; a word that
  // merely begins with "--autostart" is not the app.
  for (std::string arg : {"Status", "-help", "--autostartx", "frobnicate", "a\tb\xff"}) {
    Outcome got = run({arg});
    EXPECT_EQ(got.code, 2) << arg;
    EXPECT_EQ(got.out, "") << arg;
  }
  Outcome got = run({"a\tb\xff"});
  // The word comes back quoted and escaped, the tab as \t and the stray byte as \xff, so what was
  // typed cannot upset the terminal. The full usage follows after a blank line.
  EXPECT_EQ(got.err, "unknown command \"a\\tb\\xff\"\n\n" + usageText());
}

// The built program has the desktop app: a build without it is Main's road
// with RunApp empty, as in this test binary.
TEST_F(ProgramTest, WithoutTheDesktopAppAStartWithoutCommandIsAUsageError) {
  // A precondition: with RunApp set, the calls below would be starts of the app and not usage
  // errors.
  ASSERT_FALSE(RunApp);
  // "--autostart" counts as a start of the app even with more words behind it, so it gets the
  // plain usage here and no "unknown command" line.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--autostart"}, {"--autostart", "more"}}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    mainIO io;
    io.out = out;
    io.err = err;
    Outcome got;
    // Runs in this process, since the built executable has the app; temporary files stand in for
    // the two output streams.
    got.code = mainWith(args, io);
    got.out = testing::ReadBack(out);
    got.err = testing::ReadBack(err);
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, usageText());
  }
}

TEST_F(ProgramTest, OptionErrorsPrintTheMessageAndTheOptionListThenExit2) {
  const std::string forgotUsage =
      "Usage of password forgot:\n  -email string\n    \tthe account's email address\n";
  // These commands exit with 2 and print the parser's message once, with no "davevizida: " line
  // after it; the terms and plan commands hand the error back instead and exit with 1. Asking for
  // help prints the same option list but exits with 0.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"password", "forgot", "--nope"}, 2, "flag provided but not defined: -nope\n" + forgotUsage},
      {{"password", "forgot", "--email"}, 2, "flag needs an argument: -email\n" + forgotUsage},
      {{"password", "forgot", "---email=a"}, 2, "bad flag syntax: ---email=a\n" + forgotUsage},
      {{"password", "forgot", "-h"}, 0, forgotUsage},
      {{"password", "forgot", "--help"}, 0, forgotUsage},
      {{"signup", "--accept-terms=maybe"},
       2,
       "invalid boolean value \"maybe\" for -accept-terms: parse error\nUsage of signup:\n"
       "  -accept-terms\n    \tyou have read and agree to the Terms of Service and Privacy "
       "Policy shown\n  -email string\n    \temail address for the new account\n  -marketing\n"
       "    \treceive occasional news and offers from Nimbo by email\n  -name string\n"
       "    \tyour name\n  -password-stdin\n    \tread the password from standard input (one "
       "line)\n"},
  };
  for (const Case& c : cases) {
    Outcome got = run(c.args);
    EXPECT_EQ(got.code, c.code) << c.args.back();
    EXPECT_EQ(got.out, "") << c.args.back();
    EXPECT_EQ(got.err, c.err) << c.args.back();
  }
}

TEST_F(ProgramTest, PasswordWithoutForgotIsRefusedWithItsUsageLine) {
  // The word "forgot" must come first: an option in its place is refused like a wrong word, with
  // one line and no option list.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"password"}, {"password", "reset"}, {"password", "--email=a@b"}}) {
    Outcome got = run(args);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, "davevizida: usage: nimbodrive password forgot [--email E]\n");
  }
}

// The parser prints its message and the usage, then the returned error is printed again with the
// program's name. A stray word is found after parsing, so there the error comes first and the
// usage after it.
TEST_F(ProgramTest, TermsReturnsItsOptionErrorsAndTakesNoStrayWords) {
  const std::string usage =
      "Usage:\n"
      "  nimbodrive terms              show Nimbo's Terms of Service and Privacy Policy and "
      "accept them\n"
      "  nimbodrive terms --accept     accept them without being asked (you have read them and "
      "agree)\n\n"
      "Nimbo asks every account to accept the current versions once before it shows\n"
      "plans, searches or makes links. Your drive itself works either way.\n";
  Outcome help = run({"terms", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, usage);
  Outcome bad = run({"terms", "-x"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "flag provided but not defined: -x\n" + usage +
                         "davevizida: flag provided but not defined: -x\n");
  Outcome stray = run({"terms", "--accept", "now"});
  EXPECT_EQ(stray.code, 1);
  EXPECT_EQ(stray.err, "davevizida: unexpected \"now\"\n\n" + usage + "\n");
}

TEST_F(ProgramTest, NoSavedAccountFailsBeforeAnyRequest) {
  // The service address leads nowhere: a request would fail differently.
  Outcome got = run({"terms", "--accept"});
  EXPECT_EQ(got.code, 1);
  // The advice to log in, and not a connection error, is what shows that the saved account is
  // looked up before the service is contacted.
  EXPECT_EQ(got.err, "davevizida: Nimbo Zovaz is not signed in; run `davevizida login` first\n");
}

TEST_F(ProgramTest, ClosedStandardDescriptorsGetAStandIn) {
  // Without one, the next file the program opens (here the connection to
  // the service) takes descriptor 1 and output meant for the user goes
  // there. The prompt on standard error keeps the program waiting.
  Launch l = launch({"password", "forgot"});
  l.closeStdout = true;
  l.env["DIROZOV_OZO_VUZ"] = "http://127.0.0.1:1/v2";
  testing::PtyRun pty(l);
  // Once the prompt is out, start-up is over and descriptor 1 has its final target, while the
  // program is still alive for its entry under /proc to be read.
  ASSERT_TRUE(pty.WaitFor("Email: "));
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pty.pid()) + "/fd/1", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(target, "/dev/null");
}

}  // namespace
}  // namespace davevizida::cli
