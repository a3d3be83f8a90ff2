// The user's settings, kept in "settings.json" in the configuration folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace davevizida::config {

// The settings file's record. A value-initialised record holds the zero
// values; Defaults() gives the values a new user starts with.
struct Settings {
  std::string Email;                // "email"; empty = signed out
  std::string Mode;                 // "mode": "zovaz" or "native"; empty means "zovaz"
  std::string MountPoint;           // "mount_point"; empty lets the drive choose
  bool AutoMount = false;           // "auto_mount"
  bool AutoStart = false;           // "auto_start"
  bool AutoUpdate = false;          // "auto_update"
  std::string UpdateChannel;        // "update_channel"
  std::string CacheMaxSize;         // "cache_max_size", rclone's size notation
  int64_t Transfers = 0;            // "transfers"
  std::string CredentialStore;      // "credential_store": "keyring" or "file"
  std::string APIURL;               // "api_url"
  bool BadgeNotifications = false;  // "badge_notifications"

  bool operator==(const Settings&) const = default;
};

Settings Defaults();

// Reads the settings file. A missing file gives the defaults and no error.
// Any failure gives a fresh Defaults() record together with the error
// ("read settings: ...", "parse settings <path>: ..."); the file on disk is
// left as it is.
base::WithError<Settings> Load(std::string_view path);

// Writes the record (two-space indent, final newline, mode 0600) through
// WriteFileAtomic. A settings file that is there but cannot be parsed is
// first kept beside it as "<name>.broken" (or "<name>.broken-N"), so that
// saving never silently throws away what the user had.
base::Error Save(std::string_view path, const Settings& settings);

// The JSON form, as Save writes it (two-space indent, final newline). Keys
// are read regardless of letter case; unknown keys are ignored and missing
// ones keep the field's value.
base::Json ToJSON(const Settings& settings);
base::Error FromJSON(const base::Json& json, Settings& settings);

}  // namespace davevizida::config
