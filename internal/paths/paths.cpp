/*
 * Builds the program's folder and file paths and picks where its local sockets live. Default or
 * Under fills a Dirs, and the file methods then only join a fixed name to one of its folders.
 * Ensure creates those three folders, while the socket methods may create a separate private
 * folder when the configuration path is too long. No state is kept between calls, so the same
 * folders and environment lead to the same names.
 */
#include "internal/paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/config/files.h"
#include "internal/platform/known_folders.h"

namespace davevizida::paths {
namespace {

namespace fs = std::filesystem;

// An absolute name would replace dir instead of being added to it, so names passed here must be
// relative.
std::string Join(std::string_view dir, std::string_view name) {
  return (fs::path(std::string(dir)) / std::string(name)).string();
}

// Makes dir (and missing parents) with mode 0700 and checks afterwards that
// it is a real folder owned by this user and open to no one else. False
// means the folder could not be made at all; an error, that it is there but
// not safe to use.
base::Result<bool> PrivateDir(const std::string& dir) {
  // The last folder is made separately by a plain mkdir, which creates one level only, so its
  // parents must exist first.
  if (config::MkdirAll(fs::path(dir).parent_path().string(), 0700)) return false;
  // A folder that already exists is accepted here, since an earlier run may have made it; the
  // checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder fails the folder test below
  // instead of passing as its target.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode))
    return base::Fail(base::Newf(
        "the socket folder {} is not a folder (it may have been put there by someone else); "
        "remove it and try again",
        dir));
  if (st.st_uid != ::geteuid())
    return base::Fail(
        base::Newf("the socket folder {} belongs to another user (uid {}); remove it and try again",
                   dir, st.st_uid));
  // An existing folder may have a wider mode such as 0755, and the umask can take bits from a new
  // one. The mode is read again after chmod to confirm that the change took effect.
  if ((st.st_mode & 0777) != 0700) {
    if (::chmod(dir.c_str(), 0700) != 0 || ::lstat(dir.c_str(), &st) != 0 ||
        (st.st_mode & 0777) != 0700)
      return base::Fail(base::Newf("the socket folder {} cannot be made private to you (mode {:o})",
                                   dir, st.st_mode & 0777));
  }
  return true;
}

// The error_code form reports a bad temporary folder without throwing, and "/tmp" then takes its
// place.
std::string TempDir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) return "/tmp";
  return tmp.string();
}

// Each socket is placed by its own length. With a Config of 88 bytes, "rclone.sock" gives exactly
// 100 and stays there, while "control.sock" gives 101 and moves to the short folder.
base::Result<std::string> Socket(const Dirs& d, std::string_view name) {
  std::string p = Join(d.Config, name);
  if (p.size() <= kMaxSocketPath) return p;
  // Only Config is hashed, not the socket's name, so both sockets of one configuration share a
  // folder and different configurations get different ones.
  const std::string hash = base::SHA256Hex(d.Config).substr(0, 12);
  std::vector<std::string> bases;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0')
    bases.emplace_back(xdg);
  bases.push_back(TempDir());
  for (const std::string& b : bases) {
    std::string dir = Join(b, "davevizida-" + hash);
    std::string candidate = Join(dir, name);
    // The length is tested before anything is created, so a base that is too long leaves no folder
    // behind. For "control.sock" a base without a trailing slash may have up to 63 bytes.
    if (candidate.size() > kMaxSocketPath) continue;
    base::Result<bool> made = PrivateDir(dir);
    // The first base that is short enough decides: neither a refusal nor a failed creation moves
    // on to the next one.
    if (!made) return base::Fail(made.error());
    if (!*made) return p;
    return candidate;
  }
  return p;
}

}  // namespace

base::Error Dirs::Ensure() const {
  // Folders made before a failure stay in place.
  for (const std::string* dir : {&Config, &Cache, &Logs}) {
    if (base::Error err = config::MkdirAll(*dir, 0700))
      return base::Wrapf(err, "create {}: {}", *dir, err);
  }
  return {};
}

std::string Dirs::SettingsFile() const {
  return Join(Config, "settings.json");
}
std::string Dirs::CredentialsFile() const {
  return Join(Config, "credentials.json");
}
std::string Dirs::RclonePIDFile() const {
  return Join(Config, "rclone.pid");
}
std::string Dirs::PinsFile() const {
  return Join(Config, "pinned.json");
}
std::string Dirs::StorageLevelsFile() const {
  return Join(Config, "storage-levels.json");
}
std::string Dirs::RcloneConfig() const {
  return Join(Config, "rclone.conf");
}
std::string Dirs::UpdateState() const {
  return Join(Config, "update-state.json");
}
std::string Dirs::LegacyImport() const {
  return Join(Config, "legacy-nimbo.config");
}
std::string Dirs::VFSCache() const {
  return Join(Cache, "vfs");
}
std::string Dirs::UpdateDir() const {
  return Join(Cache, "updates");
}
std::string Dirs::BadgesCache() const {
  return Join(Cache, "badges");
}
std::string Dirs::AppLog() const {
  return Join(Logs, "davevizida.log");
}
std::string Dirs::RcloneLog() const {
  return Join(Logs, "rclone.log");
}
// Unlike the file names above, asking for a socket path can create a folder and can fail.
base::Result<std::string> Dirs::ControlSocket() const {
  return Socket(*this, "control.sock");
}
base::Result<std::string> Dirs::RcloneSocket() const {
  return Socket(*this, "rclone.sock");
}

base::Result<Dirs> Default() {
  if (const char* home = std::getenv("NIMBOGO_HOME"); home != nullptr && *home != '\0')
    return Under(home);
  base::Result<std::string> roaming = platform::RoamingAppData();
  if (!roaming) return base::Fail(base::Wrap(roaming.error(), "locate config dir"));
  base::Result<std::string> local = platform::LocalAppData();
  if (!local) return base::Fail(base::Wrap(local.error(), "locate cache dir"));
  Dirs d;
  d.Config = Join(*roaming, "Nimbo Zovaz");
  d.Cache = Join(*local, "Nimbo Zovaz");
  // Built from d.Cache, which must therefore be set first.
  d.Logs = Join(d.Cache, "logs");
  return d;
}

Dirs Under(std::string_view root) {
  // The values are matched by position to Config, Cache and Logs; all three are strings, so a
  // swapped order would still compile.
  return Dirs{Join(root, "config"), Join(root, "cache"), Join(root, "logs")};
}

}  // namespace davevizida::paths
