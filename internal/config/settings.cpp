/*
 * Turns the settings record into JSON text and back. Load decodes onto a record that already holds
 * Defaults(), so missing keys need no handling of their own, then mends values that are empty or
 * too small. Save decodes the present file just to learn whether it parses, and if it doesn't,
 * KeepBroken must succeed before WriteFileAtomic runs. Both go through Decode and so agree on what
 * counts as broken.
 */
#include "internal/config/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/files.h"

namespace davevizida::config {
namespace {

// The JSON keys in the file's order.
constexpr std::array<std::string_view, 12> kKeys = {
    "email",          "mode",
    "mount_point",    "auto_mount",
    "auto_start",     "auto_update",
    "update_channel", "cache_max_size",
    "transfers",      "credential_store",
    "api_url",        "badge_notifications",
};

// Settings keys match regardless of letter case; a later member wins over an
// earlier one for the same field, as a streaming decoder would leave it.
base::Json CanonicalKeys(const base::Json& doc) {
  // Anything but an object goes through as it is, for JsonReader to judge.
  if (!doc.is_object()) return doc;
  base::Json out = base::Json::object();
  for (const auto& [key, value] : doc.items()) {
    for (std::string_view known : kKeys) {
      // "Email" is stored as "email"; if both occur, the second assignment overwrites the first.
      // Keys that match no entry are dropped here.
      if (base::EqualFold(key, known)) {
        out[std::string(known)] = value;
        break;
      }
    }
  }
  return out;
}

// The file's text as a record.
base::Error Decode(const std::string& text, Settings& s) {
  base::Result<base::Json> doc = base::ParseJson(text);
  if (!doc) return doc.error();
  return FromJSON(*doc, s);
}

// Keeps an unparseable settings file under a name of its own before it is
// replaced. A hard link never overwrites an earlier kept copy.
base::Error KeepBroken(const std::string& path) {
  // The names run ".broken", ".broken-2" up to ".broken-100". The link gives the old content a
  // second name, so it survives when the rename later puts a new file at path.
  for (int n = 1; n <= 100; ++n) {
    std::string keep = path + ".broken" + (n == 1 ? "" : "-" + std::to_string(n));
    if (::link(path.c_str(), keep.c_str()) == 0) return {};
    if (errno != EEXIST)
      return base::Wrapf(base::PathErrorFromErrno("link", keep, errno),
                         "keep unreadable settings {}: {}", path,
                         base::PathErrorFromErrno("link", keep, errno));
  }
  return base::Newf("keep unreadable settings {}: too many kept copies", path);
}

}  // namespace

Settings Defaults() {
  Settings s;
  s.AutoMount = true;
  s.AutoStart = true;
  s.AutoUpdate = true;
  s.UpdateChannel = "stable";
  s.CacheMaxSize = "10G";
  s.Transfers = 8;
  s.BadgeNotifications = true;
  return s;
}

base::WithError<Settings> Load(std::string_view pathText) {
  const std::string path(pathText);
  base::Result<std::string> data = ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return {Defaults(), {}};
    return {Defaults(), base::Wrap(data.error(), "read settings")};
  }
  Settings s = Defaults();
  // s is dropped on an error, so an email read before a bad transfers doesn't slip through.
  if (base::Error err = Decode(*data, s))
    return {Defaults(), base::Wrapf(err, "parse settings {}: {}", path, err)};
  if (s.UpdateChannel.empty()) s.UpdateChannel = "stable";
  // A value written in the file replaces the default even when it is unusable, so 0 or -3 becomes
  // 8 here. A large number is kept.
  if (s.Transfers < 1) s.Transfers = 8;
  if (s.CacheMaxSize.empty()) s.CacheMaxSize = "10G";
  return {s, {}};
}

base::Json ToJSON(const Settings& s) {
  base::Json j = base::Json::object();
  base::SetOmitEmpty(j, "email", s.Email);
  base::SetOmitEmpty(j, "mode", s.Mode);
  base::SetOmitEmpty(j, "mount_point", s.MountPoint);
  // The switches are written even when false: a missing key would load as the default true.
  j["auto_mount"] = s.AutoMount;
  j["auto_start"] = s.AutoStart;
  j["auto_update"] = s.AutoUpdate;
  base::SetOmitEmpty(j, "update_channel", s.UpdateChannel);
  base::SetOmitEmpty(j, "cache_max_size", s.CacheMaxSize);
  base::SetOmitEmpty(j, "transfers", s.Transfers);
  base::SetOmitEmpty(j, "credential_store", s.CredentialStore);
  base::SetOmitEmpty(j, "api_url", s.APIURL);
  j["badge_notifications"] = s.BadgeNotifications;
  return j;
}

base::Error FromJSON(const base::Json& json, Settings& s) {
  base::Json canon = CanonicalKeys(json);
  base::JsonReader r(canon, "settings");
  // A missing or null key leaves the field as it was, so the values already in s matter.
  r.Get("email", s.Email)
      .Get("mode", s.Mode)
      .Get("mount_point", s.MountPoint)
      .Get("auto_mount", s.AutoMount)
      .Get("auto_start", s.AutoStart)
      .Get("auto_update", s.AutoUpdate)
      .Get("update_channel", s.UpdateChannel)
      .Get("cache_max_size", s.CacheMaxSize)
      .Get("transfers", s.Transfers)
      .Get("credential_store", s.CredentialStore)
      .Get("api_url", s.APIURL)
      .Get("badge_notifications", s.BadgeNotifications);
  return r.Err();
}

base::Error Save(std::string_view pathText, const Settings& settings) {
  const std::string path(pathText);
  if (base::Result<std::string> old = ReadFile(path); old) {
    Settings ignored;
    // True means that decoding failed. Well-formed JSON counts too when a type is wrong, such as
    // "transfers":"eight".
    if (Decode(*old, ignored)) {
      if (base::Error err = KeepBroken(path)) return err;
    }
  }
  return WriteFileAtomic(path, base::MarshalIndent(ToJSON(settings)), 0600);
}

}  // namespace davevizida::config
