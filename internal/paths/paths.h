// Where the program keeps its state: the configuration, cache and logs
// folders, and the name of every state file in them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace davevizida::paths {

// The three folders (absolute paths). A plain value; it holds no handles.
struct Dirs {
  std::string Config;  // settings, credentials, pins, storage levels, update state
  std::string Cache;   // rclone's cache, downloads, badges, the native mode's state
  std::string Logs;    // the program's and rclone's logs

  bool operator==(const Dirs&) const = default;

  // Creates Config, Cache and Logs (mode 0700, with missing parents), in that
  // order; the first failure ("create <folder>: ...") ends the call.
  base::Error Ensure() const;

  std::string SettingsFile() const;       // Config/settings.json
  std::string CredentialsFile() const;    // Config/credentials.json
  std::string RclonePIDFile() const;      // Config/rclone.pid
  std::string PinsFile() const;           // Config/pinned.json
  std::string StorageLevelsFile() const;  // Config/storage-levels.json
  std::string RcloneConfig() const;       // Config/rclone.conf
  std::string UpdateState() const;        // Config/update-state.json
  std::string LegacyImport() const;       // Config/legacy-nimbo.config
  std::string VFSCache() const;           // Cache/vfs
  std::string UpdateDir() const;          // Cache/updates
  std::string BadgesCache() const;        // Cache/badges
  std::string AppLog() const;             // Logs/davevizida.log
  std::string RcloneLog() const;          // Logs/rclone.log

  // The local sockets "control.sock" and "rclone.sock": in Config when that
  // path is at most 100 bytes, else in a short folder "davevizida-<hash>" of
  // XDG_RUNTIME_DIR or the temporary folder, the hash taken from Config so
  // that every process finds the same one. The short folder is made private
  // (mode 0700) and checked to be a real folder owned by this user; one that
  // someone else made is refused with an error, because whoever owns it could
  // put their own socket in our place. When the folder cannot be made, or no
  // base is short enough, the long path comes back and creating the socket
  // reports the problem.
  base::Result<std::string> ControlSocket() const;
  base::Result<std::string> RcloneSocket() const;
};

// The current user's folders: all below NIMBOGO_HOME when it is set and not
// empty; else "Nimbo Zovaz" in the roaming application-data folder (Config)
// and in the local one (Cache, with Logs in its "logs").
base::Result<Dirs> Default();

// The three folders "config", "cache" and "logs" below root (taken as it
// is); nothing is created.
Dirs Under(std::string_view root);

// The longest socket path kept in the configuration folder.
inline constexpr size_t kMaxSocketPath = 100;

}  // namespace davevizida::paths
