// The maintenance commands: start at login and the shortcut's identity as
// users run them, the update check against a signed feed on loopback, and
// the doctor in-process with the store's sign-in aimed at a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/maintenance.h"
#include "internal/cli/testing/program.h"
#include "internal/paths/paths.h"
#include "internal/platform/registry.h"
#include "internal/platform/root.h"
#include "internal/rclone/testing/debian_rclone.h"
#include "internal/testkit/loopback_server.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"
#include "internal/update/testing/release_feed.h"

namespace davevizida::cli {
namespace {

using testing::Launch;
using testing::Outcome;
using ::testing::StartsWith;
namespace reg = platform::registry;

// Starts the built program as a separate process for each command. The runs of one test share a
// home and a platform root, so what one run stores the next one finds.
class Maintenance : public ::testing::Test {
 protected:
  Outcome run(std::vector<std::string> args) {
    Launch l;
    l.args = std::move(args);
    l.env = {{"NIMBOGO_HOME", home.file("home")},
             {"DAVEVIZIDA_PLATFORM_ROOT", home.file("platform")}};
    return testing::RunProgram(l);
  }
  testkit::TempDir home;
  // The test process uses the same root as the programs it starts, which is how it can read the
  // registry value they wrote. It is built from home and so must be declared after it.
  platform::ScopedRoot root{home.file("platform")};
};

TEST_F(Maintenance, AutostartSwitchesTheRunValue) {
  // The flag package's help text, expected on standard error both for an unknown flag (exit code
  // 2) and for -h (exit code 0).
  const std::string usage =
      "Usage of autostart:\n  -headless\n    \tstart the headless daemon "
      "(systemd user service) instead of the app\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"autostart"},
       1,
       "",
       "davevizida: usage: nimbodrive autostart enable|disable|status [--headless]\n"},
      {{"autostart", "--headless", "enable"},
       1,
       "",
       "davevizida: unknown autostart action \"--headless\"\n"},
      {{"autostart", "status", "--bogus"},
       2,
       "",
       "flag provided but not defined: -bogus\n" + usage},
      {{"autostart", "status", "-h"}, 0, "", usage},
      {{"autostart", "status"}, 0, "disabled\n", ""},
      {{"autostart", "enable", "--headless"}, 0, "", ""},
      {{"autostart", "status"}, 0, "enabled\n", ""},
      {{"autostart", "disable"}, 0, "", ""},
      {{"autostart", "status"}, 0, "disabled\n", ""},
      {{"autostart", "disable"}, 0, "", ""},  // nothing to remove is no error
      {{"autostart", "enable"}, 0, "", ""},
      {{"autostart", "restart"}, 1, "", "davevizida: unknown autostart action \"restart\"\n"},
  };
  for (const Case& c : cases) {
    Outcome got = run(c.args);
    EXPECT_EQ(got.code, c.code) << c.args.back();
    EXPECT_EQ(got.out, c.out) << c.args.back();
    EXPECT_EQ(got.err, c.err) << c.args.back();
  }
  // Checks the state after the last row. The plain enable wrote the value, and the refused
  // "restart" after it must have left it in place.
  auto key = reg::Key::Open(reg::Hive::CurrentUser(), autostart::kRunKey);
  ASSERT_TRUE(key) << key.error().Text();
  auto value = key->GetString(autostart::kValueName);
  ASSERT_TRUE(value) << value.error().Text();
  // The program's path stands in quotes so that a space in it does not split the command. It is
  // compared in canonical form, with links resolved.
  EXPECT_EQ(*value,
            "\"" + std::filesystem::canonical(testing::ProgramPath()).string() + "\" --autostart");
  // The settings are not this command's business.
  EXPECT_FALSE(std::filesystem::exists(home.file("home") + "/config/settings.json"));
}

TEST_F(Maintenance, ShortcutAppIDStampsTheShortcut) {
  std::string shortcut = home.file("Nimbo Zovaz.desktop");
  std::ofstream(shortcut) << "[Desktop Entry]\nName=Nimbo Zovaz\nExec=davevizida\n";
  // A surplus argument is refused before the shortcut is opened, which the unchanged content below
  // confirms.
  Outcome two = run({"shortcut-appid", shortcut, shortcut});
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.err, "davevizida: usage: nimbodrive shortcut-appid <shortcut.lnk>\n");
  std::ifstream before(shortcut);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}),
            "[Desktop Entry]\nName=Nimbo Zovaz\nExec=davevizida\n");

  // The identity is added as one more line at the end, and the existing entries stay as they were.
  Outcome got = run({"shortcut-appid", shortcut});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, shortcut + ": AppUserModelID com.nimbo.zovaz\n");
  std::ifstream after(shortcut);
  EXPECT_EQ(
      std::string(std::istreambuf_iterator<char>(after), {}),
      "[Desktop Entry]\nName=Nimbo Zovaz\nExec=davevizida\nX-AppUserModelID=com.nimbo.zovaz\n");

  // Only the start of the message is compared, up to the path; the reason that follows is left
  // open.
  Outcome missing = run({"shortcut-appid", home.file("none.desktop")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, StartsWith("davevizida: open " + home.file("none.desktop")));
}

// A missing or different word after "update" gives the usage line, and "--check" does not pass for
// "check".
TEST_F(Maintenance, UpdateCheckUsageAndABuildWithoutAKey) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"update"}, {"update", "now"}, {"update", "--check"}}) {
    Outcome got = run(args);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, "davevizida: usage: nimbodrive update check\n");
  }
  // The rest expects the message of a build without a key; one that has a key would go on to ask
  // the feed.
  if (!update::PublicKeys().empty()) GTEST_SKIP() << "this build has a release key";
  // The surplus word does not bring up the usage line, so this run gets as far as the missing key.
  Outcome got = run({"update", "check", "whatever"});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "davevizida: updates disabled: this build has no release signing key\n");
}

// Calls runUpdateCheck directly instead of starting the program, since the feed address, the keys
// and the running version have to be replaced in the checker.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the ordinary stable checker and then overrides what ties it to the real feed:
    // the address, the trusted key, the version it takes itself for, and the HTTP client, which
    // must accept the test server's certificate authority.
    checker = update::NewChecker("stable", dir.file("config/update-state.json"));
    checker.FeedURL = feed.URL() + "/Releases/DavevIzida/";
    checker.Keys = {key.Public()};
    checker.Current = "3.2.3";
    base::ClientOptions options;
    options.caFile = update::testing::Tls().CA;
    checker.HTTP = std::make_shared<base::HttpClient>(options);
  }
  // The extra text is spliced in behind the artifacts object, just before the closing brace, so it
  // has to begin with a comma, as in ,"rollout":150.
  void publish(const std::string& version, const std::string& extra = "") {
    std::string m = R"({"product":"davevizida","channel":"stable","version":")" + version +
                    R"(","issued":"2026-03-01T10:00:00Z","artifacts":{"windows-amd64":)" +
                    R"({"url":"https://example.invalid/s.exe","sha256":")" + std::string(64, 'a') +
                    R"(","size":10,"kind":"nsis"}})" + extra + "}";
    feed.Set("/Releases/DavevIzida/stable/manifest.json", {200, m, {}});
    // The signature covers the exact bytes of m, so manifest and signature are always set as a
    // pair here; a change to one alone makes the check fail.
    feed.Set("/Releases/DavevIzida/stable/manifest.json.sig", {200, key.Sign(m), {}});
  }
  // Returns the printed text and hands the error back through the pointer, so a test can compare
  // both. The error is overwritten on every call, which lets one variable serve several checks.
  std::string check(base::Error* err) {
    std::FILE* out = std::tmpfile();
    *err = runUpdateCheck(base::Context::Background(), checker, out);
    return testing::ReadBack(out);
  }
  testkit::TempDir dir;
  // Built from dir's path, so it must be declared after dir.
  update::testing::ReleaseKey key{dir.path()};
  update::testing::HttpsFeed feed;
  update::Checker checker;
};

// Rollout values outside the percentage range are included: 150 counts as released to everyone,
// and -5 is shown as 0% and holds the update back.
TEST_F(UpdateCheck, OneLineForEachOffer) {
  struct Case {
    std::string version, extra;
    std::vector<std::string> blocked;
    // The last two rows publish the same 3.2.6, first with it on the blocked list and then with
    // the list empty. The second is offered normally, so the block comes from the list and not
    // from something remembered in the state file.
    std::string line;
  } cases[] = {
      {"3.2.4", "", {}, "Nimbo Zovaz 3.2.4 is available (you have 3.2.3).\n"},
      {"3.2.4", R"(,"rollout":150)", {}, "Nimbo Zovaz 3.2.4 is available (you have 3.2.3).\n"},
      {"3.2.5",
       R"(,"rollout":-5)",
       {},
       "Nimbo Zovaz 3.2.5 is being released gradually (0% of computers so far); this one will get "
       "it later. You have 3.2.3.\n"},
      {"3.2.6",
       "",
       {"3.2.6"},
       "Nimbo Zovaz 3.2.6 was reverted on this computer after it kept stopping; waiting for a "
       "newer release. You have 3.2.3.\n"},
      {"3.2.6", "", {}, "Nimbo Zovaz 3.2.6 is available (you have 3.2.3).\n"},
  };
  // The rows share one checker and one state file, and their versions never go down.
  for (const Case& c : cases) {
    publish(c.version, c.extra);
    checker.Blocked = c.blocked;
    base::Error err;
    EXPECT_EQ(check(&err), c.line) << c.version << c.extra;
    EXPECT_FALSE(err) << err.Text();
  }
}

TEST_F(UpdateCheck, UpToDateAndAWayBack) {
  // Running and published version are equal, which is neither an update nor a way back.
  checker.Current = "3.3.0";
  publish("3.3.0");
  base::Error err;
  EXPECT_EQ(check(&err), "Nimbo Zovaz 3.3.0 is up to date (latest 3.3.0).\n");
  // A fresh state file, or the older issue time would be refused.
  checker.StatePath = dir.file("config/other-state.json");
  // 3.2.9 is older than the running 3.3.0 and is offered because the manifest marks it as a
  // rollback.
  publish("3.2.9", R"(,"rollback":true)");
  EXPECT_EQ(check(&err), "Nimbo has withdrawn 3.3.0; version 3.2.9 is available to go back to.\n");
  // Replaces the signature and leaves the manifest as it was. The check must then print nothing
  // and return the error alone.
  feed.Set("/Releases/DavevIzida/stable/manifest.json.sig", {200, "bm90IGEgc2lnbmF0dXJl", {}});
  EXPECT_EQ(check(&err), "");
  EXPECT_EQ(err.Text(), "update manifest signature is not valid");
}

// Runs the doctor in this process against a loopback server, with a home, a platform root and a
// PATH of its own, so that the machine's real installation does not decide the results.
class Doctor : public ::testing::Test {
 protected:
  Doctor() {
    // The handler reads the status member when a request arrives, so a test can change the answer
    // between two runs without a new server.
    server = std::make_unique<testkit::LoopbackServer>(
        "identity",
        [this](const httplib::Request&, httplib::Response& res) { res.status = status; });
    url = server->URL();
    std::filesystem::create_directories(bin);
  }
  // Runs the command as Main does, with the sign-in aimed at the server.
  Outcome doctor(std::vector<std::string> args = {"doctor"}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    mainIO io;
    io.out = out;
    io.err = err;
    // The path is added to the url member, which keeps the address even after a test has shut the
    // server down.
    io.adjustDeps = [this](agent::Deps& d) { d.AuthURL = url + "/v2.0/tokens"; };
    Outcome got;
    got.code = mainWith(args, io);
    got.out = testing::ReadBack(out);
    got.err = testing::ReadBack(err);
    return got;
  }
  // Registers an install folder under the given key, so that winfspPath finds it. The assertions
  // leave this helper only; the calling test goes on.
  void winfsp(const std::string& key, const std::string& dir) {
    auto k = reg::Key::Create(reg::Hive::LocalMachine(), key);
    ASSERT_TRUE(k) << k.error().Text();
    ASSERT_FALSE(k->SetString("InstallDir", dir));
  }
  // Builds the expected line apart from the program's own formatting, so a change to the layout
  // shows up as a difference.
  std::string line(bool ok, std::string name, std::string detail) {
    // The larger of the two sizes is used because resize(22) alone would cut a longer name, which
    // the program does not do.
    name.resize(std::max<size_t>(name.size(), 22), ' ');
    return std::string("[") + (ok ? "ok  " : "FAIL") + "] " + name + " " + detail + "\n";
  }

  // The members below take their paths from this folder, so it has to be declared before them and
  // outlive them.
  testkit::TempDir home;
  platform::ScopedRoot root{home.file("platform")};
  testkit::ScopedEnv nimboHome{"NIMBOGO_HOME", home.file("home")};
  std::string bin = home.file("bin");
  testkit::ScopedEnv path{"PATH", bin};  // no fusermount3 here
  // An address that does not exist on the server still proves that it answers, so 404 is the
  // passing default.
  int status = 404;
  std::unique_ptr<testkit::LoopbackServer> server;
  std::string url;
};

// Walks one installation from a failing report to a passing one, changing the driver and the
// server's answer between runs, and then swaps in an rclone that is too old.
TEST_F(Doctor, EveryCheckHasItsLineAndOnlyTheCountedOnesFail) {
  DZ_REQUIRE_DEBIAN_RCLONE();
  std::string shim = rclone::testing::WriteDebianShim(bin);
  auto dirs = paths::Default();
  ASSERT_TRUE(dirs);
  const std::string head = "Nimbo Zovaz 3.2.3 (03f24fa2a6) windows/amd64\n" +
                           line(true, "data folders", dirs->Config + " ; " + dirs->Cache);
  // The credential manager's stand-in takes the probe entry.
  const std::string keyring = line(true, "password storage", "OS keyring");
  const std::string reach404 =
      line(true, "reach Nimbo", server->URL() + "/v2.0/tokens -> HTTP 404");

  {
    // The inner block restores the variable before the next block sets another rclone.
    testkit::ScopedEnv rcloneEnv("NIMBOGO_RCLONE", shim);
    // The surplus arguments must not change the report.
    Outcome got = doctor({"doctor", "--extra", "args"});
    // The missing driver alone causes the failure here: no WinFsp is registered yet, and the PATH
    // holds no fusermount3.
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out, head + line(true, "rclone", "v1.67.0 at " + shim + " (need 1.67.0+)") +
                           line(false, "filesystem driver",
                                "FUSE not available; install the fuse3 package") +
                           keyring + reach404);
    EXPECT_EQ(got.err, "davevizida: some checks failed\n");

    // WinFsp registered (the 32-bit view first), the service down.
    winfsp("SOFTWARE\\WinFsp", "D:\\Other\\");
    // With both keys present, this one must win over D:\Other\. The blanks around the value check
    // that it is trimmed for the report.
    winfsp("SOFTWARE\\WOW6432Node\\WinFsp", " C:\\Program Files (x86)\\WinFsp\\ ");
    // The driver now passes, so the exit code of 1 comes from this status alone: 503 is not below
    // 500.
    status = 503;
    got = doctor();
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out,
              head + line(true, "rclone", "v1.67.0 at " + shim + " (need 1.67.0+)") +
                  line(true, "filesystem driver", "WinFsp at C:\\Program Files (x86)\\WinFsp\\") +
                  keyring + line(false, "reach Nimbo", server->URL() + "/v2.0/tokens -> HTTP 503"));

    // With the server answering 404 again nothing that counts fails, so the exit code is 0 and
    // standard error stays empty.
    status = 404;
    got = doctor();
    EXPECT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(got.err, "");
  }
  {
    // Uses the installed rclone directly in place of the shim. Its 1.60.1 is below the required
    // 1.67.0, so the line fails although the binary was found and ran.
    testkit::ScopedEnv rcloneEnv("NIMBOGO_RCLONE", rclone::testing::kDebianRclone);
    Outcome got = doctor();
    EXPECT_EQ(got.code, 1);
    EXPECT_THAT(got.out, ::testing::HasSubstr(
                             line(false, "rclone", "v1.60.1 at /usr/bin/rclone (need 1.67.0+)")));
  }
}

// Works on machines with and without a FUSE device: the test looks for the device itself and
// expects the matching result.
TEST_F(Doctor, FUSEServesWhenNoWinFspIsRegistered) {
  struct stat st {};
  bool device = ::stat("/dev/fuse", &st) == 0 && S_ISCHR(st.st_mode);
  std::string fusermount = bin + "/fusermount3";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable, as a PATH lookup needs.
  std::ofstream(fusermount) << "#!/bin/sh\n";
  ::chmod(fusermount.c_str(), 0755);
  auto [ok, detail] = fuseCheck();
  EXPECT_EQ(ok, device);
  EXPECT_EQ(detail,
            device ? "FUSE at " + fusermount : "FUSE not available; install the fuse3 package");
}

TEST_F(Doctor, AServiceOutOfReachIsAFailedLine) {
  server.reset();  // nothing listens there any more
  // Names a file that does not exist, so the rclone check fails at finding the binary and never
  // gets to asking its version.
  testkit::ScopedEnv rcloneEnv("NIMBOGO_RCLONE", home.file("no-rclone"));
  Outcome got = doctor();
  EXPECT_EQ(got.code, 1);
  // The 17 blanks are the padding from 6 to 22 characters and the separator. The message is
  // compared up to the place where a path would follow.
  EXPECT_THAT(got.out, ::testing::HasSubstr("[FAIL] rclone                 rclone not found next "
                                            "to "));
  // The detail is the client's own error text, which starts with the method, where an answered
  // request would show the address and its HTTP status.
  EXPECT_THAT(got.out, ::testing::HasSubstr("[FAIL] reach Nimbo            Get \""));
}

}  // namespace
}  // namespace davevizida::cli
