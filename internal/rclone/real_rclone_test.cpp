// The daemon and the client against Debian's rclone 1.60.1, through a shim
// that reports 1.67.0 and leaves out the log-rotation flags 1.60.1 refuses.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/platform/process_lifetime.h"
#include "internal/rclone/binary.h"
#include "internal/rclone/daemon.h"
#include "internal/rclone/testing/debian_rclone.h"
#include "internal/rclone/testing/fake_daemon.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace davevizida::rclone {
namespace {

using namespace std::chrono_literals;
using testing::AwaitGone;
using testing::ProcessGone;

// Reads to the end of the stream instead of asking for a size, which files under /proc report as
// 0. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool IsLowerHex48(std::string_view s) {
  return s.size() == 48 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Gives each test its own folder with a shim, configuration, cache, log and PID file. Tests start
// daemons through StartReal, which notes their process IDs so that TearDown can check that none
// outlives its test.
class RealRcloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DZ_REQUIRE_DEBIAN_RCLONE();
    shim_ = testing::WriteDebianShim(dir_.path());
    std::filesystem::create_directories(dir_.file("files"));
  }
  // Runs after the test body's locals are destroyed. A test that never calls Stop therefore still
  // requires its rclone to end with its Daemon object.
  void TearDown() override {
    for (int64_t pid : pids_) {
      EXPECT_TRUE(AwaitGone(pid)) << "rclone " << pid << " was left running";
      // Reached with a live process only after the expectation above has failed; the kill keeps it
      // from disturbing later tests.
      if (!ProcessGone(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
    }
    if (mounted_) {
      // A dead rclone leaves its mount behind until it is lazily unmounted.
      std::string cmd = "fusermount3 -uz '" + dir_.file("mnt") + "' 2>/dev/null";
      int rc = std::system(cmd.c_str());
      (void)rc;  // nothing mounted is fine too
    }
  }

  Options RealOptions() {
    Options o;
    o.Binary = shim_;
    // rclone takes remotes from variables of this form, so "nimbo:" works as a local remote
    // without an entry in the configuration file.
    o.Env = {"RCLONE_CONFIG_NIMBO_TYPE=local"};
    o.ConfigFile = dir_.file("rclone.conf");
    o.CacheDir = dir_.file("cache");
    o.LogFile = dir_.file("rclone.log");
    o.PIDFile = dir_.file("rclone.pid");
    o.UserAgent = "DavevIzida/test";
    o.Transfers = 2;
    return o;
  }

  std::unique_ptr<Daemon> StartReal() {
    auto d = Start(base::Context(), RealOptions());
    // The message is built even on success, so error() may be asked for only when there is no
    // value.
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Text());
    if (!d) return nullptr;
    // Noted before the daemon is handed over, so the check in TearDown covers it even if the test
    // stops at a failed assertion.
    pids_.push_back((*d)->Pid());
    return std::move(*d);
  }

  // The local remote over the test's "files" folder.
  std::string Files() { return "nimbo:" + dir_.file("files"); }

  testkit::TempDir dir_;
  std::string shim_;
  std::vector<int64_t> pids_;
  bool mounted_ = false;
  base::Context ctx_;
};

TEST_F(RealRcloneTest, StartsAndIsReadyWithItsCredentialsEnvironmentAndPIDFile) {
  auto d = StartReal();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Client.Version(ctx_).value_or("?"), "v1.60.1-DEV");
  // The shim ran Debian's rclone in its own place.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(d->Pid()) + "/exe"),
            testing::kDebianRclone);
  // An exact comparison: the file holds the number alone, without a newline.
  EXPECT_EQ(ReadFile(dir_.file("rclone.pid")), std::to_string(d->Pid()));

  // Entries in /proc's environ end with a NUL byte. The explicit length of 1 is needed because a
  // view made from the plain literal would be empty.
  std::vector<std::string> env = base::Split(
      ReadFile("/proc/" + std::to_string(d->Pid()) + "/environ"), std::string_view("\0", 1));
  // The NUL after the last entry leaves an empty piece at the end of the split.
  if (!env.empty() && env.back().empty()) env.pop_back();
  // The shell of the shim orders the environment its own way (the order is
  // shown with the fake); what reached rclone is all there.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    // The "=" belongs to the prefix, so a longer variable name that merely begins with the wanted
    // one does not match.
    for (const std::string& e : env)
      if (e.starts_with(std::string(name) + "=")) return e.substr(name.size() + 1);
    return std::nullopt;
  };
  EXPECT_EQ(value("RCLONE_CONFIG_NIMBO_TYPE"), "local");
  EXPECT_TRUE(IsLowerHex48(value("RCLONE_RC_USER").value_or("")));
  EXPECT_TRUE(IsLowerHex48(value("RCLONE_RC_PASS").value_or("")));
  EXPECT_EQ(value("RCLONE_TRANSFERS"), "2");

  // rclone itself refuses other credentials.
  std::string addr = d->Client.BaseURL().substr(7, d->Client.BaseURL().size() - 8);
  base::Error err = Client(addr, "someone", "else").Call(ctx_, "core/version");
  const Error* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Status, 401);
}

TEST_F(RealRcloneTest, RefusalsOfTheRealProgram) {
  auto d = StartReal();
  ASSERT_NE(d, nullptr);
  const Client& c = d->Client;

  // 1.60.1 has no upload queue.
  auto q = c.Queue(ctx_, "");
  ASSERT_FALSE(q);
  const Error* e = base::As<Error>(q.error());
  ASSERT_NE(e, nullptr) << q.error().Text();
  EXPECT_EQ(e->Status, 404);
  EXPECT_EQ(e->Msg, "couldn't find method \"vfs/queue\"");
  // The method starts with "vfs/", but the message lacks the "no VFS active" text, so an unknown
  // method is not taken for a missing mount.
  EXPECT_FALSE(IsNoVFS(q.error()));

  // Nothing is mounted.
  auto stats = c.VFSStats(ctx_, "");
  ASSERT_FALSE(stats);
  e = base::As<Error>(stats.error());
  ASSERT_NE(e, nullptr) << stats.error().Text();
  EXPECT_EQ(e->Status, 500);
  EXPECT_EQ(e->Msg, "no VFS active and \"fs\" parameter not supplied");
  EXPECT_TRUE(IsNoVFS(stats.error()));
  EXPECT_TRUE(IsNoVFS(c.Refresh(ctx_, "", false)));

  // 1.60.1 reads durations as numbers only.
  MountRequest req;
  req.Remote = Files();
  req.MountPoint = dir_.file("mnt");
  req.CacheMode = "full";
  // Sent as the text "1h0m0s", which this version refuses with status 400 before anything is
  // mounted; mounted_ therefore stays false.
  req.CacheMaxAge = 1h;
  auto m = c.Mount(ctx_, req);
  ASSERT_FALSE(m);
  e = base::As<Error>(m.error());
  ASSERT_NE(e, nullptr) << m.error().Text();
  EXPECT_EQ(e->Method, "mount/mount");
  EXPECT_EQ(e->Status, 400);
  EXPECT_NE(e->Msg.find("CacheMaxAge"), std::string::npos) << e->Msg;
}

TEST_F(RealRcloneTest, OperationsOnALocalRemote) {
  auto d = StartReal();
  ASSERT_NE(d, nullptr);
  const Client& c = d->Client;
  std::ofstream(dir_.file("files/a.txt")) << "hello";

  auto about = c.About(ctx_, Files());
  ASSERT_OK(about);
  EXPECT_TRUE(about->Total.has_value());
  EXPECT_TRUE(about->Free.has_value());

  ASSERT_OK(c.Mkdir(ctx_, Files(), "Docs"));
  ASSERT_OK(c.CopyFile(ctx_, Files(), "a.txt", Files(), "Docs/b.txt"));
  auto list = c.List(ctx_, Files(), "", true);
  ASSERT_OK(list);
  std::vector<std::string> paths;
  // Folders get a trailing slash so that one comparison checks both path and kind. The sort makes
  // the test independent of the order in which rclone lists entries.
  for (const Entry& e : *list) paths.push_back(e.Path + (e.IsDir ? "/" : ""));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"Docs/", "Docs/b.txt", "a.txt"}));

  auto stat = c.Stat(ctx_, Files(), "Docs/b.txt");
  ASSERT_OK(stat);
  ASSERT_TRUE(stat->has_value());
  EXPECT_EQ((*stat)->Size, 5);
  EXPECT_FALSE((*stat)->ModTime.IsZero());
  ASSERT_OK(c.DeleteFile(ctx_, Files(), "Docs/b.txt"));
  // A missing file is a successful answer holding no entry, so the call and its content are
  // checked separately.
  stat = c.Stat(ctx_, Files(), "Docs/b.txt");
  ASSERT_OK(stat);
  EXPECT_FALSE(stat->has_value());
  // The fallback of -1 keeps a failed call from passing as zero transfers.
  EXPECT_EQ(c.Transferring(ctx_).value_or(-1), 0);
}

TEST_F(RealRcloneTest, MountsListsAndUnmounts) {
  // Mounting needs access to the FUSE device and the unmount helper; without them the test is
  // skipped before any daemon starts.
  if (access("/dev/fuse", R_OK | W_OK) != 0 || access("/usr/bin/fusermount3", X_OK) != 0)
    GTEST_SKIP() << "no FUSE here";
  auto d = StartReal();
  ASSERT_NE(d, nullptr);
  std::filesystem::create_directories(dir_.file("mnt"));
  MountRequest req;
  req.Remote = Files();
  req.MountPoint = dir_.file("mnt");
  req.CacheMode = "full";
  req.NoModTime = true;
  auto m = d->Client.Mount(ctx_, req);
  ASSERT_OK(m);
  // Set as soon as the mount succeeds, so that TearDown unmounts even if a later assertion ends
  // the test.
  mounted_ = true;
  // 1.60.1 answers {}: the requested mount point comes back.
  EXPECT_EQ(*m, dir_.file("mnt"));
  auto mounts = d->Client.ListMounts(ctx_);
  ASSERT_OK(mounts);
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_EQ((*mounts)[0].MountPoint, dir_.file("mnt"));
  EXPECT_EQ((*mounts)[0].Fs, Files());
  auto stats = d->Client.VFSStats(ctx_, "");
  ASSERT_OK(stats);
  EXPECT_FALSE(stats->DiskCache.Path.empty());
  EXPECT_OK(d->Client.Refresh(ctx_, "", true));
  EXPECT_OK(d->Stop(ctx_));
  mounts = d->Client.ListMounts(ctx_);
  EXPECT_FALSE(mounts.has_value());  // the daemon is gone
}

TEST_F(RealRcloneTest, StopAndKill) {
  auto d = StartReal();
  ASSERT_NE(d, nullptr);
  EXPECT_OK(d->Stop(ctx_));
  EXPECT_TRUE(d->Exited());
  EXPECT_OK(d->ExitErr());
  // An orderly stop also removes the PID file.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("rclone.pid")));

  d = StartReal();
  ASSERT_NE(d, nullptr);
  d->Kill();
  // The wait is cut short with ErrCanceled once the daemon's end is noticed; sleeping the full ten
  // seconds would not give that error. Only then is ExitErr read.
  EXPECT_TRUE(base::Is(d->Done().Sleep(10s), base::ErrCanceled));
  EXPECT_EQ(d->ExitErr().Text(), "signal: killed");
}

TEST_F(RealRcloneTest, AStaleRealRcloneIsEndedThroughThePIDFile) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Started directly, without the shim and with its own credentials and configuration. The only
  // thing tying it to the next start is its number in the PID file.
  auto stale =
      platform::StartChild({.Path = testing::kDebianRclone,
                            .Args = {"rcd", "--rc-addr", "127.0.0.1:0", "--rc-user", "x",
                                     "--rc-pass", "y", "--config", dir_.file("stale.conf")},
                            .Env = env});
  ASSERT_OK(stale);
  int64_t stalePid = (*stale)->Pid();
  // The trailing newline differs from what the daemon writes itself, so the reader has to tolerate
  // it.
  std::ofstream(dir_.file("rclone.pid")) << stalePid << "\n";
  auto d = StartReal();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(AwaitGone(stalePid));
  // The new daemon has replaced the stale number with its own.
  EXPECT_EQ(ReadFile(dir_.file("rclone.pid")), std::to_string(d->Pid()));
}

TEST_F(RealRcloneTest, DiesWithTheProgramThatStartedIt) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // The probe is a separate program that starts rclone and prints its process ID, so that the
  // starter can be killed without ending the test itself.
  auto probe = platform::StartChild({.Path = DZ_LIFETIME_PROBE,
                                     .Args = {shim_, dir_.path(), "RCLONE_CONFIG_NIMBO_TYPE=local"},
                                     .Env = env,
                                     .CaptureStdout = true});
  ASSERT_OK(probe);
  std::string line;
  // Read byte by byte up to the newline, because the probe is still running and waiting for the
  // end of its output could block.
  char ch;
  while (read((*probe)->StdoutFd(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  auto pid = base::ParseInt(line);
  ASSERT_OK(pid);
  // This rclone did not come from StartReal, so it is registered by hand for the cleanup.
  pids_.push_back(*pid);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + line + "/exe"), testing::kDebianRclone);
  // SIGKILL cannot be caught, so the probe gets no chance to stop its child; rclone has to end
  // without its help.
  kill(static_cast<pid_t>((*probe)->Pid()), SIGKILL);
  EXPECT_TRUE(AwaitGone(*pid));
}

}  // namespace
}  // namespace davevizida::rclone
