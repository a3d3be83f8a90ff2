/*
 * Finds the user's folders and expands %NAME% references from the process environment, read afresh
 * on each call. The folder functions try their variables in a fixed order and take the first
 * usable value; only the last resort builds a path below Home(), so an unknown home is an error at
 * that step alone. Nothing here creates a folder or checks that one exists.
 */
#include "internal/platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <strings.h>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace davevizida::platform {
namespace {

namespace fs = std::filesystem;

// An XDG variable counts only when it holds an absolute path.
std::string XdgEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

base::Result<std::string> UnderHome(std::initializer_list<const char*> parts) {
  base::Result<std::string> home = Home();
  if (!home) return home;
  fs::path p(*home);
  for (const char* part : parts) p /= part;
  return p.string();
}

}  // namespace

std::string WindowsEnv(std::string_view name) {
  // An exact name wins even with an empty value: an empty AppData hides a filled APPDATA, and
  // RoamingAppData then moves on to XDG_CONFIG_HOME.
  if (const char* exact = std::getenv(std::string(name).c_str()); exact != nullptr) return exact;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // The "=" must follow exactly name.size() characters, so APP can't match APPDATA and the
    // comparison below stays inside the name.
    if (eq == std::string_view::npos || eq != name.size()) continue;
    if (::strncasecmp(entry.data(), name.data(), name.size()) == 0)
      return std::string(entry.substr(eq + 1));
  }
  return {};
}

base::Result<std::string> Home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no size to suggest. pw_dir points into buf, so it is copied out
  // before buf goes.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return std::string(found->pw_dir);
  return base::Fail(ErrNoHome);
}

base::Result<std::string> RoamingAppData() {
  if (std::string v = WindowsEnv("AppData"); !v.empty()) return v;
  if (std::string v = XdgEnv("XDG_CONFIG_HOME"); !v.empty()) return v;
  return UnderHome({".config"});
}

base::Result<std::string> LocalAppData() {
  if (std::string v = WindowsEnv("LocalAppData"); !v.empty()) return v;
  if (std::string v = XdgEnv("XDG_DATA_HOME"); !v.empty()) return v;
  return UnderHome({".local", "share"});
}

base::Result<std::string> Documents() {
  if (std::string v = XdgEnv("XDG_DOCUMENTS_DIR"); !v.empty()) return v;
  return UnderHome({"Documents"});
}

base::Result<std::string> ExpandEnvironment(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    // Without a closing percent sign the rest is literal: "100% sure" comes back unchanged.
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 1, close - open - 1));
    std::string value = name.empty() ? "" : WindowsEnv(name);
    // Unset and empty variables look alike here; both leave the reference as written, and so does
    // "%%".
    if (value.empty()) {
      out.append(text.substr(open, close - open + 1));
    } else {
      out += value;
    }
    i = close + 1;
  }
  return out;
}

}  // namespace davevizida::platform
