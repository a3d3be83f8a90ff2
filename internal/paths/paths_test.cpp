/*
 * Checks the folder, file and socket paths that Dirs produces, mostly by computing them from
 * controlled inputs and comparing exact strings. The first tests cover Under, Default and the file
 * names; the later ones work on the real file system, creating folders with Ensure and short
 * socket folders with ControlSocket. Each test gets its own fixture, whose temporary folder serves
 * both as the root of long configuration paths and as a base for short socket folders. Environment
 * variables are set through ScopedEnv values before the call under test, because Default and the
 * socket functions read them.
 */
#include "internal/paths/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::paths {
namespace {

namespace fs = std::filesystem;

using testkit::ScopedEnv;

class PathsTest : public ::testing::Test {
 protected:
  // A configuration folder path of exactly n bytes below tmp_.
  std::string ConfigOfLength(size_t n) {
    // The length n counts bytes of the whole path, the temporary folder and its slash included. It
    // must be at least p.size(), since the unsigned subtraction below would otherwise wrap to a
    // huge count.
    std::string p = tmp_ + "/";
    p += std::string(n - p.size(), 'c');
    return p;
  }

  // A short private temporary folder, so that the socket tests control the
  // length of every candidate.
  testkit::TempDir dir_{"/tmp"};
  // Members are initialized in declaration order, so dir_ has to stay above tmp_, which reads its
  // path.
  std::string tmp_ = dir_.path();
};

TEST_F(PathsTest, UnderPutsTheThreeFoldersBelowTheRoot) {
  Dirs d = Under("/srv/r");
  EXPECT_EQ(d.Config, "/srv/r/config");
  EXPECT_EQ(d.Cache, "/srv/r/cache");
  EXPECT_EQ(d.Logs, "/srv/r/logs");
  EXPECT_FALSE(fs::exists("/srv/r")) << "nothing is created";
}

TEST_F(PathsTest, DefaultFollowsNimbogoHomeThenTheApplicationDataFolders) {
  {
    ScopedEnv home("NIMBOGO_HOME", "/opt/nz");
    base::Result<Dirs> d = Default();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Config, "/opt/nz/config");
    EXPECT_EQ(d->Cache, "/opt/nz/cache");
    EXPECT_EQ(d->Logs, "/opt/nz/logs");
  }
  ScopedEnv empty("NIMBOGO_HOME", "");
  ScopedEnv roaming("AppData", "/home/u/roam");
  ScopedEnv local("LocalAppData", "/home/u/local");
  base::Result<Dirs> d = Default();
  ASSERT_TRUE(d);
  // Config follows the roaming folder, while Cache and Logs both hang below the local one.
  EXPECT_EQ(d->Config, "/home/u/roam/Nimbo Zovaz");
  EXPECT_EQ(d->Cache, "/home/u/local/Nimbo Zovaz");
  EXPECT_EQ(d->Logs, "/home/u/local/Nimbo Zovaz/logs");
}

TEST_F(PathsTest, DefaultFallsBackToTheLinuxFolders) {
  // Environment names are case-sensitive on Linux, so both spellings of the two Windows variables
  // are taken out. A value inherited from the machine running the test would otherwise steer
  // Default away from HOME.
  ScopedEnv nh("NIMBOGO_HOME", std::nullopt);
  ScopedEnv roaming("AppData", std::nullopt);
  ScopedEnv roamingUpper("APPDATA", std::nullopt);
  ScopedEnv local("LocalAppData", std::nullopt);
  ScopedEnv localUpper("LOCALAPPDATA", std::nullopt);
  ScopedEnv xdgConfig("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv xdgData("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/ana");
  base::Result<Dirs> d = Default();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Config, "/home/ana/.config/Nimbo Zovaz");
  EXPECT_EQ(d->Cache, "/home/ana/.local/share/Nimbo Zovaz");
  EXPECT_EQ(d->Logs, "/home/ana/.local/share/Nimbo Zovaz/logs");
}

TEST_F(PathsTest, StateFileNames) {
  Dirs d = Under("/r");
  // The root is short on purpose: "/r/config/control.sock" has 22 bytes, far below the 100 at
  // which sockets move, so both socket results stay inside the configuration folder.
  const std::pair<std::string, std::string> cases[] = {
      {d.SettingsFile(), "/r/config/settings.json"},
      {d.CredentialsFile(), "/r/config/credentials.json"},
      {d.RclonePIDFile(), "/r/config/rclone.pid"},
      {d.PinsFile(), "/r/config/pinned.json"},
      {d.StorageLevelsFile(), "/r/config/storage-levels.json"},
      {d.RcloneConfig(), "/r/config/rclone.conf"},
      {d.UpdateState(), "/r/config/update-state.json"},
      {d.LegacyImport(), "/r/config/legacy-nimbo.config"},
      {d.VFSCache(), "/r/cache/vfs"},
      {d.UpdateDir(), "/r/cache/updates"},
      {d.BadgesCache(), "/r/cache/badges"},
      {d.AppLog(), "/r/logs/davevizida.log"},
      {d.RcloneLog(), "/r/logs/rclone.log"},
      {*d.ControlSocket(), "/r/config/control.sock"},
      {*d.RcloneSocket(), "/r/config/rclone.sock"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST_F(PathsTest, EnsureCreatesPrivateFoldersAndAcceptsExistingOnes) {
  Dirs d = Under(tmp_ + "/root");
  // An Error converts to true when it holds a failure, so false here means that Ensure succeeded.
  ASSERT_FALSE(d.Ensure());
  for (const std::string& dir : {d.Config, d.Cache, d.Logs}) {
    struct stat st {};
    // The mode is masked with 0777 below because st_mode also carries the file type bits.
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_FALSE(d.Ensure());

  Dirs blocked = Under(tmp_ + "/blocked");
  // Config exists beforehand and Cache is taken by a file, so the failure falls on the second
  // folder and the absence of Logs shows that Ensure stops there.
  fs::create_directories(blocked.Config);
  std::FILE* f = std::fopen(blocked.Cache.c_str(), "w");  // a file where a folder goes
  std::fclose(f);
  base::Error err = blocked.Ensure();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.Text(), "create " + blocked.Cache + ": ")) << err.Text();
  EXPECT_FALSE(fs::exists(blocked.Logs)) << "later folders are not attempted";
}

TEST_F(PathsTest, SocketMovesToAShortPrivateFolderPastOneHundredBytes) {
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", tmp_);

  // "/control.sock" adds 13 bytes and "/rclone.sock" 12. A folder of 87 bytes thus gives 87 + 13 =
  // 100, still allowed, while one of 88 gives 101 for the control socket but exactly 100 for the
  // rclone socket.
  Dirs at87{ConfigOfLength(87), "", ""};
  EXPECT_EQ(*at87.ControlSocket(), at87.Config + "/control.sock");  // exactly 100 bytes
  EXPECT_EQ(at87.ControlSocket()->size(), 100u);

  Dirs at88{ConfigOfLength(88), "", ""};
  EXPECT_EQ(*at88.RcloneSocket(), at88.Config + "/rclone.sock") << "rclone.sock is shorter";
  // The folder name carries the first 12 hexadecimal digits of the SHA-256 of the configuration
  // path, which keeps it short and separate for each configuration folder.
  std::string shortDir = tmp_ + "/davevizida-" + base::SHA256Hex(at88.Config).substr(0, 12);
  EXPECT_EQ(*at88.ControlSocket(), shortDir + "/control.sock");
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(shortDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Folders differing only in letter case get their own short folders.
  std::string upper = at88.Config;
  upper.back() = 'C';
  Dirs other{upper, "", ""};
  EXPECT_NE(*other.ControlSocket(), *at88.ControlSocket());
}

TEST_F(PathsTest, SocketTriesTheRuntimeFolderFirstAndSkipsLongBases) {
  std::string runtime = tmp_ + "/run";
  fs::create_directories(runtime);
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime);
  ScopedEnv tmpdir("TMPDIR", tmp_);
  Dirs d{ConfigOfLength(120), "", ""};
  std::string hash = base::SHA256Hex(d.Config).substr(0, 12);
  EXPECT_EQ(*d.ControlSocket(), runtime + "/davevizida-" + hash + "/control.sock");

  // The 80 letters alone leave too little room: slash, letters, hashed folder and socket name add
  // 1 + 80 + 24 + 13 = 118 bytes to tmp_.
  std::string longRuntime = tmp_ + "/" + std::string(80, 'r');
  ScopedEnv xdgLong("XDG_RUNTIME_DIR", longRuntime);
  EXPECT_EQ(*d.ControlSocket(), tmp_ + "/davevizida-" + hash + "/control.sock");

  // No base short enough: the long path, for the socket itself to refuse.
  ScopedEnv tmpLong("TMPDIR", longRuntime);
  // Once the folder exists, only its length can be the reason for passing over it.
  fs::create_directories(longRuntime);
  EXPECT_EQ(*d.ControlSocket(), d.Config + "/control.sock");
}

TEST_F(PathsTest, SocketFolderOfSomeoneElseIsRefused) {
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", tmp_);
  Dirs d{ConfigOfLength(120), "", ""};
  std::string shortDir = tmp_ + "/davevizida-" + base::SHA256Hex(d.Config).substr(0, 12);

  // Another user's folder (possible to set up when the tests run as root).
  if (::geteuid() == 0) {
    fs::create_directories(shortDir);
    ASSERT_EQ(::chown(shortDir.c_str(), 4242, 4242), 0);
    base::Result<std::string> p = d.ControlSocket();
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Text().find("belongs to another user"), std::string::npos)
        << p.error().Text();
    // The same path is needed for the link below, so the foreign folder has to go first.
    fs::remove_all(shortDir);
  }

  // A link planted in its place.
  fs::create_directories(tmp_ + "/elsewhere");
  fs::create_directory_symlink(tmp_ + "/elsewhere", shortDir);
  base::Result<std::string> p = d.ControlSocket();
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Text().find("is not a folder"), std::string::npos) << p.error().Text();
  // fs::remove deletes the link itself and leaves its target, which frees the name for a real
  // folder.
  fs::remove(shortDir);

  // Our own folder left open to others is closed again.
  fs::create_directories(shortDir);
  fs::permissions(shortDir, fs::perms::all);
  ASSERT_TRUE(d.ControlSocket());
  struct stat st {};
  ASSERT_EQ(::lstat(shortDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace davevizida::paths
