/*
 * Decides where the platform state lives and which user name it belongs to. Two process-wide
 * overrides under one mutex win over the environment and the password database; ScopedRoot swaps
 * them and puts them back. Nothing is cached, so a changed override shows in the next path that
 * UserDir or MachineDir builds.
 */
#include "internal/platform/root.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "internal/base/mutex.h"
#include "internal/platform/known_folders.h"

namespace davevizida::platform {
namespace {

base::Mutex mu;
std::optional<std::string> rootOverride GUARDED_BY(mu);
std::optional<std::string> userOverride GUARDED_BY(mu);

// A name that is safe as one folder name: letters, digits, ".", "_" and "-",
// never "." or ".."; anything else is written as "%XX".
std::string SafeName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      // The high half of the byte comes first: "/" is 0x2F and becomes "%2F". "%" itself becomes
      // "%25", so two names never share a folder.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // Gives "%", "%." and "%..", which no escaped byte can produce because two hex digits follow its
  // "%".
  if (out.empty() || out == "." || out == "..") out = "%" + out;
  return out;
}

std::string LoginName() {
  uid_t uid = ::getuid();
  if (std::optional<std::string> name = LoginNameOf(uid)) return *name;
  return "uid-" + std::to_string(uid);
}

}  // namespace

std::optional<std::string> LoginNameOf(uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0')
    return std::string(found->pw_name);
  return std::nullopt;
}

// The first hit wins: the override, a non-empty environment variable, the home folder, and last a
// temporary folder with the uid in its name, which keeps users apart. The lock covers only the
// override.
std::string Root() {
  {
    base::MutexLock lock(mu);
    if (rootOverride) return *rootOverride;
  }
  if (const char* env = std::getenv("DAVEVIZIDA_PLATFORM_ROOT"); env != nullptr && *env != '\0')
    return env;
  if (base::Result<std::string> home = Home(); home)
    return (std::filesystem::path(*home) / ".davevizida-platform").string();
  return (std::filesystem::temp_directory_path() /
          ("davevizida-platform-" + std::to_string(::getuid())))
      .string();
}

void SetRoot(std::string_view root) {
  base::MutexLock lock(mu);
  if (root.empty()) {
    rootOverride.reset();
  } else {
    rootOverride = std::string(root);
  }
}

std::string CurrentUser() {
  {
    base::MutexLock lock(mu);
    if (userOverride) return *userOverride;
  }
  return LoginName();
}

void SetCurrentUser(std::string_view user) {
  base::MutexLock lock(mu);
  if (user.empty()) {
    userOverride.reset();
  } else {
    userOverride = std::string(user);
  }
}

std::string UserDir(std::string_view user) {
  return (std::filesystem::path(Root()) / "users" / SafeName(user)).string();
}

std::string MachineDir() {
  return (std::filesystem::path(Root()) / "machine").string();
}

ScopedRoot::ScopedRoot(std::string_view root, std::string_view user) {
  base::MutexLock lock(mu);
  oldRoot_ = rootOverride;
  oldUser_ = userOverride;
  rootOverride = std::string(root);
  // Without a user, an override already in force stays.
  if (!user.empty()) userOverride = std::string(user);
}

// Puts back both values as the constructor found them, including "no override", so nested scopes
// have to end in reverse order.
ScopedRoot::~ScopedRoot() {
  base::MutexLock lock(mu);
  rootOverride = oldRoot_;
  userOverride = oldUser_;
}

}  // namespace davevizida::platform
