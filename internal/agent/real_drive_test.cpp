// The drive on a real FUSE mount: Debian's rclone (1.60.1, through the shim
// that lets the daemon's start accept it) on a local remote. 1.60.1 reads the
// mount's durations as numbers only, so the mounts here are raw
// "mount/mount" calls with nanoseconds.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/drive_internal.h"
#include "internal/agent/errors.h"
#include "internal/agent/internal.h"
#include "internal/agent/mount_point.h"
#include "internal/base/json.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/platform/drives.h"
#include "internal/platform/root.h"
#include "internal/rclone/daemon.h"
#include "internal/rclone/testing/debian_rclone.h"
#include "internal/rclone/upload_log.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace fs = std::filesystem;

constexpr int64_t kSecond = 1000000000;

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

bool Listed(const std::string& folder) {
  auto table = platform::MountTable();
  if (!table) return false;
  for (const auto& e : *table)
    if (e.MountPoint == folder) return true;
  return false;
}

class RealDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool fuse = ::access("/dev/fuse", R_OK | W_OK) == 0 &&
                ::access("/usr/bin/fusermount3", X_OK) == 0 &&
                ::access(rclone::testing::kDebianRclone, X_OK) == 0;
    if (!fuse) {
      // Where FUSE could work (the device and root) it is a requirement of
      // the full test run.
      if (rclone::testing::RequireServices() && ::access("/dev/fuse", F_OK) == 0 &&
          ::geteuid() == 0)
        FAIL() << "FUSE with Debian's rclone and fusermount3 required (DZ_REQUIRE_SERVICES=1)";
      GTEST_SKIP() << "no FUSE mount with Debian's rclone here";
    }
    dirs = paths::Under(tmp.file("home"));
    ASSERT_OK(dirs.Ensure());
    fs::create_directories(tmp.file("files"));
    shim = rclone::testing::WriteDebianShim(tmp.path());
  }
  void TearDown() override {
    if (daemon) base::Ignore(daemon->Stop(ctx));  // the folders go with the test anyway
    for (const std::string& f : folders)
      if (Listed(f)) base::Ignore(platform::DetachMount(f));  // a test that failed midway
  }

  rclone::Options Options() {
    rclone::Options o;
    o.Binary = shim;
    o.Env = {"RCLONE_CONFIG_NIMBO_TYPE=local"};
    o.ConfigFile = dirs.RcloneConfig();
    o.CacheDir = dirs.VFSCache();
    o.LogFile = dirs.RcloneLog();
    o.PIDFile = dirs.RclonePIDFile();
    return o;
  }
  std::string Remote() { return "nimbo:" + tmp.file("files"); }

  // Starts a daemon and mounts the local remote on folder (made here) with
  // numeric durations, as 1.60.1 reads them.
  void RawMount(const std::string& folder, int64_t writeBack = 5 * kSecond) {
    auto d = rclone::Start(ctx, Options());
    ASSERT_OK(d);
    daemon = std::move(*d);
    fs::create_directories(folder);
    folders.push_back(folder);
    Json params = {{"fs", Remote()},
                   {"mountPoint", folder},
                   {"mountOpt", {{"VolumeName", "Nimbo"}}},
                   {"vfsOpt",
                    {{"CacheMode", "full"},
                     {"CacheMaxAge", 3600 * kSecond},
                     {"DirCacheTime", 600 * kSecond},
                     {"WriteBack", writeBack},
                     {"NoModTime", true}}}};
    ASSERT_OK(daemon->Client.Call(ctx, "mount/mount", params));
    ASSERT_TRUE(Listed(folder));
  }

  testkit::TempDir tmp;
  platform::ScopedRoot root{tmp.file("platform"), "ana"};
  paths::Dirs dirs;
  std::string shim;
  std::unique_ptr<rclone::Daemon> daemon;
  std::vector<std::string> folders;
  logging::Capture capture;
  base::Context ctx;
};

TEST_F(RealDriveTest, ALetterMountedForRealIsInUse) {
  std::string e = platform::DriveFolder('E');
  fs::create_directories(fs::path(e).parent_path());
  RawMount(e);
  EXPECT_TRUE(zovazInUse("E:"));
  auto free = FreeZovazLetters();
  EXPECT_EQ(std::find(free.begin(), free.end(), "E:"), free.end());
  auto refused = prepareMountPoint("e:");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "zovaz E: is already in use; choose another drive letter");
  EXPECT_THAT(platform::DeadFuseMounts(), ::testing::Not(::testing::Contains(e)))
      << "a live mount is not dead";

  ASSERT_OK(daemon->Stop(ctx));
  EXPECT_FALSE(zovazInUse("E:"));
}

TEST_F(RealDriveTest, RcloneLogsDeletesAndRenamesInTheWordsTheWatcherReads) {
  std::string mnt = tmp.file("mnt");
  RawMount(mnt);
  // Removed and renamed before their uploads are due (5 s after close).
  std::ofstream(mnt + "/a.txt") << "hello";
  fs::remove(mnt + "/a.txt");
  std::ofstream(mnt + "/c.txt") << "hello";
  fs::rename(mnt + "/c.txt", mnt + "/b.txt");

  std::vector<std::string> messages;
  auto read = [&] {
    messages.clear();
    // Read whole each time: the offset is not needed.
    rclone::readLogFrom(dirs.RcloneLog(), 0, [&](std::string_view line) {
      if (auto m = rclone::message(line)) messages.emplace_back(*m);
    });
    return messages.size() >= 2;
  };
  const std::string deleted = "a.txt: vfs cache: removed cache file as file deleted";
  const std::string renamed = "c.txt: vfs cache: renamed in cache to \"b.txt\"";
  auto has = [&](const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  };
  ASSERT_TRUE(Eventually([&] { return read() && has(deleted) && has(renamed); }))
      << ::testing::PrintToString(messages);

  // With the cancellations that an upload under way would have logged first,
  // the parser pairs the real lines.
  rclone::cancelParser parser;
  EXPECT_FALSE(parser.line("2026/01/01 10:00:00 INFO  : a.txt: vfs cache: upload canceled"));
  EXPECT_FALSE(parser.line("2026/01/01 10:00:00 INFO  : c.txt: vfs cache: upload canceled"));
  std::vector<std::pair<std::string, std::string>> found;
  rclone::readLogFrom(dirs.RcloneLog(), 0, [&](std::string_view line) {
    if (auto c = parser.line(line)) found.emplace_back(c->Name, c->NewName);
  });
  EXPECT_THAT(found, ::testing::UnorderedElementsAre(
                         std::pair<std::string, std::string>{"a.txt", ""},
                         std::pair<std::string, std::string>{"c.txt", "b.txt"}));
}

TEST_F(RealDriveTest, AnUploadCarriesTheTimeOfItsUpload) {
  // The reaper leaves an object written after a cancellation was noticed:
  // with NoModTime an upload's object has the time it was uploaded, not the
  // file's own (older) time.
  std::string mnt = tmp.file("mnt");
  RawMount(mnt, kSecond);
  base::Time before = base::Now().Add(-1s);
  std::ofstream(mnt + "/f.txt") << "hello";
  struct timespec old[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ::utimensat(AT_FDCWD, (mnt + "/f.txt").c_str(), old, 0);
  ASSERT_TRUE(Eventually([&] { return fs::exists(tmp.file("files/f.txt")); }));
  auto entry = daemon->Client.Stat(ctx, Remote(), "f.txt");
  ASSERT_OK(entry);
  ASSERT_TRUE(entry->has_value());
  EXPECT_TRUE((*entry)->ModTime.After(before)) << (*entry)->ModTime.Unix();
}

TEST_F(RealDriveTest, AKilledRcloneLeavesADeadMountThatTheNextMountDetaches) {
  std::string e = platform::DriveFolder('E');
  fs::create_directories(fs::path(e).parent_path());
  RawMount(e);
  int64_t pid = daemon->Pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return daemon->Exited(); }));
  EXPECT_THAT(platform::DeadFuseMounts(), ::testing::Contains(e));
  EXPECT_TRUE(zovazInUse("E:")) << "a dead mount blocks its letter";
  daemon.reset();

  Deps deps;
  deps.RcloneBinary = shim;
  deps.RemoteEnv = [](const nimbo::Account&) {
    return std::vector<std::string>{"RCLONE_CONFIG_NIMBO_TYPE=local"};
  };
  deps.Remote = [this](const nimbo::Account&) { return Remote(); };
  auto backend = newRcloneBackend(dirs, deps, capture.logger());
  config::Settings settings;
  settings.MountPoint = "E:";
  settings.CacheMaxSize = "1G";
  auto started = backend->Start(ctx, nimbo::Account{"ana@example.com", "pw"}, settings, {});
  // The dead mount is gone before the mount point is judged; 1.60.1 then
  // refuses the mount request's text durations, which a newer rclone takes.
  ASSERT_FALSE(started);
  EXPECT_FALSE(isConfigError(started.error())) << started.error().Text();
  EXPECT_THAT(started.error().Text(), ::testing::StartsWith("mount drive: "));
  EXPECT_TRUE(capture.Has("detached a dead mount"));
  EXPECT_FALSE(Listed(e));
  EXPECT_FALSE(zovazInUse("E:"));
  EXPECT_OK(backend->Stop(ctx));
}

}  // namespace
}  // namespace davevizida::agent
