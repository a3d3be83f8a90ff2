// The Explorer folder mode of the built program end to end: the daemon in a
// temporary home against the local Swift, with the synced folder served to
// real programs through FUSE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/cli/testing/program.h"
#include "internal/config/settings.h"
#include "internal/paths/paths.h"
#include "internal/platform/cloud_front.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/shell.h"
#include "internal/testkit/swift/swift_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::cli {
namespace {

namespace swift = testkit::swift;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits (at most a minute: the sync loop's steps take their quiet periods)
// until cond holds.
template <class Cond>
bool Within(Cond cond) {
  // The steady clock keeps the limit true when the wall clock is moved. cond is tried before the
  // limit is looked at, so it runs at least once, and a slow cond can carry the wait past the
  // minute.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

testkit::ShellRun sh(const std::string& command) {
  return testkit::Shell(command);
}
std::string q(const std::string& s) {
  return testkit::ShellQuote(s);
}

// The spaces around the folder make it match a whole field, so /x/Nimbo is not found in /x/Nimbo2.
// The path must hold no space itself: the kernel writes one as \040 in this table.
bool mounted(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + folder + " ") != std::string::npos) return true;
  return false;
}

class NativeModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DZ_REQUIRE_SWIFT();
    // Without usable FUSE the tests skip. They fail instead when the services are demanded and
    // this machine has /dev/fuse and root, where FUSE is expected to work.
    if (base::Error why = platform::CloudFrontUnusable(tmp.path())) {
      if (std::getenv("DZ_REQUIRE_SERVICES") != nullptr && ::access("/dev/fuse", F_OK) == 0 &&
          ::geteuid() == 0)
        FAIL() << why.Text();
      GTEST_SKIP() << "no usable FUSE here: " << why.Text();
    }
    auto lease = swift::AcquireUser();
    ASSERT_TRUE(lease) << lease.error().Text();
    // Kept in the fixture because user() reads through it, from the sign-in below to the clean-up
    // in TearDown.
    lease_.emplace(std::move(*lease));
    auto direct = swift::Direct::SignIn(user());
    ASSERT_TRUE(direct) << direct.error().Text();
    direct_.emplace(std::move(*direct));
    // Deleting before creating gives each test an empty container, even when an earlier run left
    // objects in it.
    ASSERT_OK(direct_->DeleteContainer(user().email));
    ASSERT_OK(direct_->CreateContainer(user().email));
    fs::create_directories(tmp.file("user"));
    fs::create_directories(tmp.file("tmp"));
  }
  void TearDown() override {
    // Whatever happened, no mount outlives the test.
    daemon.reset();
    // The daemon is gone by now, so a mount still listed is a leftover. -z detaches it even while
    // something holds a file open there.
    if (mounted(folder)) sh("fusermount3 -u -z " + q(folder));
    // TearDown also runs after SetUp skipped or failed, when there may be no connection yet.
    if (direct_) base::Ignore(direct_->DeleteContainer(user().email));  // the next lease's
  }
  const swift::User& user() const { return lease_->user(); }

  // Each program started by a test gets the same home, platform root and temporary directory, all
  // inside tmp. That is how a separate `status` or `quit` reaches the daemon of this test and no
  // other.
  testing::Launch launch(std::vector<std::string> args, std::string input = "") {
    testing::Launch l;
    l.args = std::move(args);
    l.input = std::move(input);
    l.env = {{"NIMBOGO_HOME", tmp.file("home")},
             {"DAVEVIZIDA_PLATFORM_ROOT", tmp.file("platform")},
             {"DZ_SWIFT_AUTH_URL", swift::GetEnv()->authURL},
             {"HOME", tmp.file("user")},
             {"TMPDIR", tmp.file("tmp")}};
    return l;
  }
  testing::Outcome run(std::vector<std::string> args, std::string input = "") {
    return testing::RunProgram(hosted(launch(std::move(args), std::move(input))));
  }
  // The program's own road with the store's sign-in aimed at the local
  // Swift, which only a host can move.
  static testing::Launch hosted(testing::Launch l) {
    l.program = testing::SwiftHostPath();
    return l;
  }
  void SignIn() {
    testing::Outcome got =
        run({"login", "--email", user().email, "--password-stdin"}, user().password + "\n");
    ASSERT_EQ(got.code, 0) << got.err;
    paths::Dirs dirs = paths::Under(tmp.file("home"));
    auto settings = config::Load(dirs.SettingsFile());
    ASSERT_OK(settings.err);
    // Only the mode changes; the other loaded settings are written back. This has to happen before
    // StartDaemon, so the daemon starts in this mode.
    settings.value.Mode = "native";
    ASSERT_OK(config::Save(dirs.SettingsFile(), settings.value));
  }
  void StartDaemon() {
    daemon.emplace(hosted(launch({"daemon"})));
    ASSERT_TRUE(Within([&] {
      // The label is padded to 13 characters, the width of "Mounted at:" and two spaces, so the
      // match depends on the layout of the whole status table.
      return run({"status"}).out.find("State:       mounted") != std::string::npos;
    })) << run({"status"}).out
        << daemon->Screen();
  }
  void Quit() {
    testing::Outcome got = run({"quit"});
    EXPECT_EQ(got.code, 0) << got.err;
    // Waiting for the process to end, not just for `quit` to answer, lets the callers check at
    // once that the mount is gone.
    EXPECT_EQ(daemon->Wait(), 0) << daemon->Screen();
    daemon.reset();
  }
  // A failed request and any status but 200 both give nullopt. That never equals a string, so a
  // Within comparing contents simply tries again.
  std::optional<std::string> object(const std::string& name) {
    auto got = direct_->Do("GET", user().email, name);
    if (!got || got->status != 200) return std::nullopt;
    return got->body;
  }

  testkit::TempDir tmp;
  // Built from tmp, so it must stay declared after it. The daemon comes last and is therefore
  // destroyed first, while its directories still exist.
  std::string folder = tmp.file("user") + "/Nimbo";
  std::optional<swift::UserLease> lease_;
  std::optional<swift::Direct> direct_;
  std::optional<testing::PtyRun> daemon;
};

TEST_F(NativeModeTest, TheFolderServesTheStorageToOrdinaryPrograms) {
  std::string big(200000, 'b');
  // The letters repeat every 26 bytes, which does not divide a 4096-byte page: data read one page
  // off would be 14 letters out and fail the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_OK(direct_->PutObject(user().email, "Docs/a.txt", "hello\n"));
  ASSERT_OK(direct_->PutObject(user().email, "Docs/big.bin", big));
  ASSERT_OK(direct_->PutObject(user().email, "Docs/gone.txt", "g"));
  ASSERT_OK(direct_->PutObject(user().email, "Docs/old.txt", "o"));
  SignIn();
  StartDaemon();
  std::string status = run({"status"}).out;
  EXPECT_THAT(status, ::testing::HasSubstr("Mounted at:  " + folder + "\n"));
  EXPECT_THAT(status, ::testing::HasSubstr("(Windows Cloud Files)"));

  // Placeholders: the sizes of the store, nothing on disk.
  ASSERT_TRUE(Within([&] { return fs::exists(folder + "/Docs/big.bin"); }));
  EXPECT_EQ(fs::file_size(folder + "/Docs/big.bin"), big.size());
  EXPECT_EQ(sh("du -k " + q(folder + "/Docs/big.bin")).out, "0\t" + folder + "/Docs/big.bin\n");
  testkit::ShellRun cat = sh("cat " + q(folder + "/Docs/big.bin"));
  EXPECT_EQ(cat.code, 0);
  EXPECT_EQ(cat.out, big);
  // 200000 bytes are a little over 195 KiB, so 190 leaves some slack. atoi stops at the tab that
  // du puts before the path.
  EXPECT_GE(std::atoi(sh("du -k " + q(folder + "/Docs/big.bin")).out.c_str()), 190);

  // Changes made by programs reach the store.
  EXPECT_EQ(sh("echo more >> " + q(folder + "/Docs/a.txt")).code, 0);
  EXPECT_EQ(sh("printf new > " + q(tmp.file("new.txt")) + " && cp " + q(tmp.file("new.txt")) + " " +
               q(folder + "/new.txt"))
                .code,
            0);
  EXPECT_EQ(sh("rm " + q(folder + "/Docs/gone.txt")).code, 0);
  EXPECT_EQ(sh("mv " + q(folder + "/Docs/old.txt") + " " + q(folder + "/moved.txt")).code, 0);
  // The old line has to survive the append, so the upload must hold the stored content and the
  // added text together.
  EXPECT_TRUE(Within([&] { return object("Docs/a.txt") == "hello\nmore\n"; }));
  EXPECT_TRUE(Within([&] { return object("new.txt") == "new"; }));
  EXPECT_TRUE(Within([&] { return !object("Docs/gone.txt"); }));
  // Both names are checked in one try: the move is complete only when the new object exists and
  // the old one is gone.
  EXPECT_TRUE(Within([&] { return object("moved.txt") == "o" && !object("Docs/old.txt"); }));

  // Another client's upload shows after a refresh.
  ASSERT_OK(direct_->PutObject(user().email, "Docs/theirs.txt", "t"));
  EXPECT_EQ(run({"refresh"}).code, 0);
  EXPECT_TRUE(Within([&] { return fs::exists(folder + "/Docs/theirs.txt"); }));

  // A pinned folder ends with every file on disk.
  EXPECT_EQ(run({"pin", "Docs"}).code, 0);
  EXPECT_TRUE(Within([&] {
    return run({"pinned"}).out.find("on this computer") != std::string::npos;
  })) << run({"pinned"}).out;
  // du rounds even a one-byte file up to at least 1 once it has disk blocks; a placeholder shows
  // 0.
  EXPECT_GE(std::atoi(sh("du -k " + q(folder + "/Docs/theirs.txt")).out.c_str()), 1);

  // Quit takes the folder away; a restart serves the same one.
  Quit();
  EXPECT_FALSE(mounted(folder));
  // The directory itself has to stay: is_empty throws when the path does not exist.
  EXPECT_TRUE(fs::is_empty(folder));
  StartDaemon();
  ASSERT_TRUE(Within([&] { return fs::exists(folder + "/Docs/a.txt"); }));
  EXPECT_EQ(sh("cat " + q(folder + "/Docs/a.txt")).out, "hello\nmore\n");
  Quit();
  EXPECT_FALSE(mounted(folder));
}

TEST_F(NativeModeTest, SignOutMovesWhatNimboRefusedIntoTheLeftovers) {
  ASSERT_OK(direct_->PutObject(user().email, "kept.txt", "k"));
  // With a quota of 100 bytes the one-byte kept.txt fits and the 5000-byte report below does not.
  auto full = direct_->Do("POST", user().email, "", {{"X-Container-Meta-Quota-Bytes", "100"}});
  ASSERT_TRUE(full && full->status / 100 == 2);
  SignIn();
  StartDaemon();
  ASSERT_TRUE(Within([&] { return fs::exists(folder + "/kept.txt"); }));
  std::string big(5000, 'x');
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // log is searched.
  std::ofstream(folder + "/report.pdf") << big;
  std::string log = paths::Under(tmp.file("home")).AppLog();
  ASSERT_TRUE(Within([&] {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("Nimbo refused an upload: the account's storage is full") != std::string::npos;
  })) << run({"status"}).out;
  EXPECT_THAT(run({"uploads"}).out, ::testing::HasSubstr("report.pdf"));
  // The refused file is listed as an upload but has not reached the store, so the local copy is
  // the only one when sign-out begins.
  EXPECT_FALSE(object("report.pdf"));

  testing::Outcome got = run({"logout", "--discard-pending"});
  EXPECT_EQ(got.code, 0) << got.err;
  std::string leftovers = tmp.file("user") + "/Documents/Nimbo Zovaz leftovers";
  // The notice may come from `logout` itself or from the next `status`, so the two outputs are
  // searched as one.
  EXPECT_THAT(got.out + run({"status"}).out,
              ::testing::HasSubstr("1 file that was only on this computer, not in Nimbo, was "
                                   "moved to " +
                                   leftovers + "."));
  std::ifstream moved(leftovers + "/report.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), big);
  EXPECT_FALSE(fs::exists(folder + "/kept.txt")) << "synced content goes at sign-out";
  EXPECT_FALSE(mounted(folder));
  // The daemon goes on running after sign-out and still has to end cleanly when told to.
  Quit();
}

TEST_F(NativeModeTest, WithoutFUSETheModeStopsWithItsReason) {
  SignIn();
  testing::Launch l = hosted(launch({"daemon"}));
  l.env["PATH"] = tmp.file("no-tools");  // no fusermount3
  // Started without StartDaemon, which would wait for a mount that cannot come.
  daemon.emplace(l);
  const std::string why =
      "the Explorer folder mode needs 64-bit Windows 10 or newer: Windows Cloud Files sync is "
      "not available on this system: ";
  // Kept outside the lambda so the last answer serves both the failure message and the check of
  // its first line.
  std::string status;
  EXPECT_TRUE(Within([&] {
    status = run({"status"}).out;
    return status.find(why) != std::string::npos;
  })) << status;
  EXPECT_THAT(status, ::testing::StartsWith("State:    stopped\n"));
  EXPECT_FALSE(mounted(folder));
}

}  // namespace
}  // namespace davevizida::cli
