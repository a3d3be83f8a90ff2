// Sign-up, password reset and terms against the fake account service, run as
// the built program with piped input and on a pseudo-terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "internal/cli/testing/program.h"
#include "internal/cli/testing/signed_in.h"
#include "internal/config/settings.h"
#include "internal/creds/creds.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::cli {
namespace {

using ::testing::HasSubstr;
using testing::Launch;
using ::testing::Not;
using testing::Outcome;
using testing::PtyRun;
using testing::RunProgram;
using testing::WaitQuiet;
namespace fake = testkit::account;

// An unusual string with a blank and punctuation, so finding it in a program's output can only
// mean that the password leaked there.
constexpr char kMarker[] = "Marker-Pass 8917!";

// Gives each test its own home directory and fake service. Each launch is a separate process, so
// what one run leaves for the next within a test lives in the home directory or in the service.
class AccountCommands : public ::testing::Test {
 protected:
  // The current versions are t-2 and p-2, so an account that a test creates with t-1 or p-1 has
  // something left to accept.
  AccountCommands() {
    service.SetLegal({"t-2", "Terms of Service", "https://nimbo.example/terms", "", ""},
                     {"p-2", "Privacy Policy", "https://nimbo.example/privacy", "", ""});
  }

  // Only describes a run. Tests with piped input pass it to RunProgram through run, and the
  // terminal tests hand it to PtyRun.
  Launch launch(std::vector<std::string> args, std::string input = "") {
    Launch l;
    l.args = std::move(args);
    l.env = {{"NIMBOGO_HOME", home.file("home")},
             {"DAVEVIZIDA_PLATFORM_ROOT", home.file("platform")},
             // Blanks and a trailing "/" are not part of the address.
             {"DIROZOV_OZO_VUZ", "  " + service.BaseURL() + "/ "}};
    l.input = std::move(input);
    return l;
  }
  Outcome run(std::vector<std::string> args, std::string input = "") {
    return RunProgram(launch(std::move(args), std::move(input)));
  }

  // Fills in the saved login on the program's side only; the test must also add the matching
  // account to the service.
  void signIn(const std::string& email, const std::string& password) {
    testing::SaveLogin(home, email, password);
  }

  // Has the two-space indent that runSignup prints. The terms command prints the same lines
  // without it, so its test spells them out.
  std::string documents() const {
    return "  Terms of Service (version t-2): https://nimbo.example/terms\n"
           "  Privacy Policy (version p-2): https://nimbo.example/privacy\n";
  }

  testkit::TempDir home;
  fake::FakeService service;
};

// The documents must appear even though the run fails, because the error tells the user to read
// them. The zero count proves that the refusal came before any request to create the account.
TEST_F(AccountCommands, SignupPipedNeedsTheAcceptFlagAndSendsNothingWithoutIt) {
  Outcome got = run({"signup", "--name", "Ann", "--email", "ann@example.com", "--password-stdin"},
                    std::string(kMarker) + "\n");
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "Creating a Nimbo account means agreeing to:\n" + documents());
  EXPECT_EQ(got.err,
            "davevizida: read the documents above, then run again with --accept-terms to agree "
            "to them\n");
  EXPECT_EQ(service.Count("POST", "/account/signup"), 0u);
}

TEST_F(AccountCommands, SignupPipedKeepsThePasswordsBlanksAndDropsTheLineEnd) {
  // Starts with two blanks and ends with a blank and a tab, and the input then adds "\r\n". Only
  // those last two characters may go, while the name and email given with outer blanks must arrive
  // trimmed.
  std::string password = std::string("  ") + kMarker + " \t";
  Outcome got = run({"signup", "--name", " Ann ", "--email", " ann@example.com ",
                     "--password-stdin", "--accept-terms", "--marketing"},
                    password + "\r\n");
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "Creating a Nimbo account means agreeing to:\n" + documents() +
                         "Account created. We sent a confirmation email to ann@example.com: open "
                         "the link in it (check your spam folder too),\nthen sign in with "
                         "`davevizida login`.\n");
  EXPECT_EQ(got.err, "");
  auto account = service.FindAccount("ann@example.com");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->password, password);
  EXPECT_EQ(account->name, "Ann");
  EXPECT_TRUE(account->marketingOptIn);
  EXPECT_EQ(account->termsVersion, "t-2");
  EXPECT_EQ(account->privacyVersion, "p-2");
}

TEST_F(AccountCommands, PipedInputInUTF16IsReadAsText) {
  // Writes the byte order mark and then widens each character to two bytes: "B" becomes 00 42 in
  // big-endian order and 42 00 in little-endian. This holds for ASCII only. The braces build the
  // string from a list of characters, which keeps the zero byte.
  auto utf16 = [](std::string_view ascii, bool big) {
    std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : ascii) {
      out += big ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
  };
  std::string text = std::string("Bo\r\nbo@example.com\r\n") + kMarker + "\r\n";
  // The little-endian run goes first and creates the account, so the big-endian run can succeed in
  // decoding and still exit with 1.
  for (bool big : {false, true}) {
    std::string email = big ? "bo@example.com" : "bo@example.com";
    Outcome got = run({"signup", "--password-stdin", "--accept-terms"}, utf16(text, big));
    EXPECT_EQ(got.code, big ? 1 : 0) << got.err;  // the second time the address is taken
    EXPECT_EQ(got.err.find(kMarker), std::string::npos);
    if (!big) {
      // Questions go to stderr even when the input is piped, and the password line is read without
      // a prompt of its own.
      EXPECT_EQ(got.err, "Your name: Email: ");
      auto account = service.FindAccount(email);
      ASSERT_TRUE(account);
      EXPECT_EQ(account->name, "Bo");
      EXPECT_EQ(account->password, kMarker);
    } else {
      // The same lines arrived: the address was refused as taken, not as
      // malformed.
      EXPECT_EQ(service.Count("POST", "/account/signup"), 2u);
    }
  }
}

// An address without "@" must fail before any request, so the count stays at zero. The second run
// reads the address from input and must trim it, which the printed message shows.
TEST_F(AccountCommands, PasswordForgotChecksTheAddressFirst) {
  Outcome bad = run({"password", "forgot", "--email", "no-at-sign"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "davevizida: Enter a valid email address.\n");
  EXPECT_EQ(service.Count("POST", "/account/password/forgot"), 0u);

  Outcome good = run({"password", "forgot"}, "  ann@example.com \n");
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(good.err, "Email: ");
  EXPECT_EQ(good.out,
            "If ann@example.com has a Nimbo account, we've emailed it a link to choose a new "
            "password.\nCheck your inbox (and spam folder); the link works for 24 hours.\n");
  EXPECT_EQ(service.Count("POST", "/account/password/forgot"), 1u);
}

TEST_F(AccountCommands, TermsPipedAcceptsOnlyWithTheFlag) {
  fake::Account a;
  a.email = "cy@example.com";
  a.password = kMarker;
  a.termsVersion = "t-1";
  a.privacyVersion = "p-1";
  service.AddAccount(a);
  signIn(a.email, kMarker);

  // The piped "y" must not count as an answer: without a terminal only the flag accepts, and the
  // account stays at t-1.
  Outcome asked = run({"terms"}, "y\n");
  EXPECT_EQ(asked.code, 1);
  EXPECT_EQ(asked.out,
            "Terms of Service (version t-2): https://nimbo.example/terms\n"
            "Privacy Policy (version p-2): https://nimbo.example/privacy\n");
  EXPECT_EQ(asked.err,
            "davevizida: read the documents above, then run again with --accept to agree to "
            "them\n");
  EXPECT_EQ(service.FindAccount(a.email)->termsVersion, "t-1");

  Outcome accepted = run({"terms", "--accept"});
  EXPECT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_THAT(accepted.out, ::testing::EndsWith("Accepted. Plans, search and links work now.\n"));
  EXPECT_EQ(service.FindAccount(a.email)->termsVersion, "t-2");
  EXPECT_EQ(service.FindAccount(a.email)->privacyVersion, "p-2");
  EXPECT_THAT(accepted.out + accepted.err, Not(HasSubstr(kMarker)));
}

TEST_F(AccountCommands, TwoStepWithoutATerminalFailsAtOnceEvenWithInputWaiting) {
  fake::Account a;
  a.email = "dee@example.com";
  a.password = kMarker;
  a.mfaCode = "123456";
  service.AddAccount(a);
  signIn(a.email, kMarker);
  // The waiting line holds the correct code, so the sign-in could go through if the program read
  // it. The failure and the zero count show that it was not used.
  Outcome got = run({"terms", "--accept"}, "123456\n");
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err,
            "davevizida: this Nimbo account uses two-step sign-in; run the command in a terminal "
            "once to enter your code\n");
  EXPECT_EQ(service.Count("POST", "/auth/mfa"), 0u);
}

// "ye" is refused although it begins like "yes", and "  YES " is accepted. Since agrees only
// changes case, the blanks must already be gone when the answer reaches it.
TEST_F(AccountCommands, TermsOnATerminalAsksAndTakesOnlyYes) {
  fake::Account a;
  a.email = "eve@example.com";
  a.password = kMarker;
  a.termsVersion = "t-1";
  service.AddAccount(a);
  signIn(a.email, kMarker);
  struct Case {
    std::string answer;
    int code;
    std::string terms;
  } cases[] = {{"ye", 1, "t-1"}, {"  YES ", 0, "t-2"}};
  // The refusal has to come first: it leaves the account at t-1, so the second case still has an
  // older version to move on from.
  for (const Case& c : cases) {
    PtyRun pty(launch({"terms"}));
    ASSERT_TRUE(pty.WaitFor("Have you read them, and do you agree? [y/N] ")) << pty.Screen();
    pty.Type(c.answer + "\n");
    EXPECT_EQ(pty.Wait(), c.code) << pty.Screen();
    EXPECT_EQ(service.FindAccount(a.email)->termsVersion, c.terms);
    if (c.code == 1) {
      EXPECT_THAT(pty.Screen(), HasSubstr("davevizida: not accepted; nothing was changed"));
    }
  }
}

TEST_F(AccountCommands, SignupOnATerminalHidesThePasswordAndAsksTwice) {
  PtyRun pty(launch({"signup", "--name", "Fay", "--email", "fay@example.com"}));
  ASSERT_TRUE(pty.WaitFor("Choose a password: ")) << pty.Screen();
  // Seeing the prompt proves only that the text arrived. Waiting for quiet lets the program settle
  // into its hidden read before the echo state is checked.
  WaitQuiet(pty);
  EXPECT_FALSE(pty.Echoing());
  pty.Type(std::string(kMarker) + "\n");
  ASSERT_TRUE(pty.WaitFor("Repeat the password: ")) << pty.Screen();
  WaitQuiet(pty);
  EXPECT_FALSE(pty.Echoing());
  pty.Type(std::string(kMarker) + "\n");
  ASSERT_TRUE(pty.WaitFor("[y/N] ")) << pty.Screen();
  // Echo must be back for the question about the documents, which is answered in plain view.
  EXPECT_TRUE(pty.Echoing());
  pty.Type("y\n");
  EXPECT_EQ(pty.Wait(), 0) << pty.Screen();
  EXPECT_THAT(pty.Screen(), Not(HasSubstr(kMarker)));
  ASSERT_TRUE(service.FindAccount("fay@example.com"));
  EXPECT_EQ(service.FindAccount("fay@example.com")->password, kMarker);
}

// Here --password-stdin drops the repeat and --accept-terms the question, so one typed line
// completes the sign-up. Echo must still be off while it is read.
TEST_F(AccountCommands, PasswordStdinOnATerminalStillReadsUnseen) {
  PtyRun pty(launch({"signup", "--name", "Gus", "--email", "gus@example.com", "--password-stdin",
                     "--accept-terms"}));
  // No prompt in this form: wait until the terminal has gone quiet.
  WaitQuiet(pty);
  EXPECT_FALSE(pty.Echoing());
  pty.Type(std::string(kMarker) + "\n");
  EXPECT_EQ(pty.Wait(), 0) << pty.Screen();
  EXPECT_THAT(pty.Screen(), Not(HasSubstr(kMarker)));
  EXPECT_EQ(service.FindAccount("gus@example.com")->password, kMarker);
}

TEST_F(AccountCommands, AnEndSignalDuringTheHiddenReadGivesTheTerminalBack) {
  // No run gets past the password prompt, so the address is never registered and can serve for all
  // three signals.
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    PtyRun pty(launch({"signup", "--name", "Hal", "--email", "hal@example.com"}));
    ASSERT_TRUE(pty.WaitFor("Choose a password: ")) << pty.Screen();
    WaitQuiet(pty);
    ASSERT_FALSE(pty.Echoing());
    pty.Signal(sig);
    // Follows the shell convention of 128 plus the signal number, for example 143 for SIGTERM,
    // which is 15.
    EXPECT_EQ(pty.Wait(), 128 + sig);
    // Checked after the program has ended: a terminal left without echo would hide whatever the
    // user types next.
    EXPECT_TRUE(pty.Echoing()) << "signal " << sig;
  }
}

}  // namespace
}  // namespace davevizida::cli
