// The in-process sign-in with nothing running: the real store probe of the
// one-shot core against the local Swift, driven through Main's streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/prompter.h"
#include "internal/config/settings.h"
#include "internal/paths/paths.h"
#include "internal/platform/root.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/swift/swift_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::cli {
namespace {

namespace swift = testkit::swift;

// Rewinds first because the program left the position at the end of what it wrote. It also closes
// the stream, so a file can be drained once and its pointer is dead afterwards.
std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// A file that cannot be opened reads as an empty string, because the failed stream's iterator is
// already at its end.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct LoginRun {
  int code = -1;
  std::string out, err;
};

// Gives a test its own Swift user, home folder and platform root. When an assertion in SetUp
// fails, googletest skips the test body, so the optionals are filled whenever a body runs.
class InProcessLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    DZ_REQUIRE_SWIFT();
    auto lease = swift::AcquireUser();
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_.emplace(std::move(*lease));
    home_.emplace("NIMBOGO_HOME", tmp.file("home"));
    root_.emplace(tmp.file("platform"));
  }

  // Runs the login command in this process with the given input as its standard input. The readers
  // are stacked by reference, so they must stay alive until mainWith returns.
  LoginRun login(std::vector<std::string> args, std::string input) {
    StringReader raw(std::move(input));
    BOMReader decoded(raw);
    BufferedReader lines(decoded);
    mainIO io;
    io.in = &lines;
    io.out = std::tmpfile();
    io.err = std::tmpfile();
    // Sends the sign-in to the local Swift and puts a no-op in place of the login-start manager,
    // so that a test run leaves the user's autostart alone.
    io.adjustDeps = [](agent::Deps& deps) {
      deps.AuthURL = swift::GetEnv()->authURL;
      deps.Autostart = std::make_shared<autostart::Noop>();
    };
    args.insert(args.begin(), "login");
    LoginRun r;
    r.code = mainWith(args, io);
    r.out = drain(io.out);
    r.err = drain(io.err);
    return r;
  }
  const swift::User& user() const { return lease_->user(); }

  // Declared first, so destroyed last: the environment and the platform root that point into this
  // folder are undone before it goes.
  testkit::TempDir tmp;
  std::optional<swift::UserLease> lease_;
  std::optional<testkit::ScopedEnv> home_;
  std::optional<platform::ScopedRoot> root_;
};

TEST_F(InProcessLogin, SignsInWithTheStoreAndSavesTheAccount) {
  LoginRun got = login({}, user().email + "\n" + user().password + "\n");
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "Signed in as " + user().email +
                         ". Start Nimbo Zovaz (or `davevizida daemon`) to mount the drive.\n");
  EXPECT_THAT(got.err, ::testing::StartsWith("Nimbo email: "));
  paths::Dirs dirs = paths::Under(tmp.file("home"));
  auto settings = config::Load(dirs.SettingsFile());
  ASSERT_FALSE(settings.err) << settings.err.Text();
  EXPECT_EQ(settings.value.Email, user().email);
  // The one-shot core was closed: its log is complete and holds no secret.
  std::string log = slurp(dirs.AppLog());
  // Finding this word shows that the log was really read; without it the search for the password
  // below would also succeed on a missing file.
  EXPECT_THAT(log, ::testing::HasSubstr("starting"));
  EXPECT_EQ(log.find(user().password), std::string::npos);
  EXPECT_EQ(got.err.find(user().password), std::string::npos);
}

TEST_F(InProcessLogin, AWrongPasswordSavesNothingAndIsNotShown) {
  // An unusual text, so that a match in the output or the log cannot be chance.
  const std::string wrong = "Wrong-Marker 8812";
  LoginRun got = login({"--email", user().email, "--password-stdin"}, wrong + "\n");
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_THAT(got.err, ::testing::StartsWith("davevizida: "));
  EXPECT_EQ(got.err.find(wrong), std::string::npos) << got.err;
  paths::Dirs dirs = paths::Under(tmp.file("home"));
  auto settings = config::Load(dirs.SettingsFile());
  // Either outcome means no account was saved: the settings do not load, or they load without an
  // email.
  EXPECT_TRUE(settings.err || settings.value.Email.empty());
  EXPECT_EQ(slurp(dirs.AppLog()).find(wrong), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dirs.CredentialsFile()) &&
               slurp(dirs.CredentialsFile()).find(wrong) != std::string::npos);
}

}  // namespace
}  // namespace davevizida::cli
