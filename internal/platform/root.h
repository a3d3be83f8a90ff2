// Where the stand-ins of the Windows facilities keep their state, and who the
// current user is.
//
// The registry, the credential manager and data protection have no Linux
// counterpart, so their stand-ins keep files under one platform root folder:
//
//   <root>/machine/            machine-wide state (HKEY_LOCAL_MACHINE)
//   <root>/users/<user>/       one user's state (HKEY_CURRENT_USER, the
//                              data-protection key, generic credentials)
//
// The root is DAVEVIZIDA_PLATFORM_ROOT when set, else ".davevizida-platform"
// in the user's home folder. Tests point it at a temporary folder with
// ScopedRoot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace davevizida::platform {

// The platform root folder (absolute unless the setting says otherwise).
std::string Root();
// Overrides the root for this process; an empty text restores the default.
void SetRoot(std::string_view root);

// The current user's name: the login name (or "uid-N" without one).
std::string CurrentUser();
// The login name of a uid in the password database; none when it has none.
std::optional<std::string> LoginNameOf(uint32_t uid);
// Overrides the current user for this process (tests act as another user on
// the same root); an empty text restores the real one.
void SetCurrentUser(std::string_view user);

// <root>/users/<user> (the name made safe as one folder name) and
// <root>/machine. Nothing is created.
std::string UserDir(std::string_view user);
std::string MachineDir();

// Sets the root (and optionally the user) for the lifetime of the value and
// restores the previous ones afterwards.
class ScopedRoot {
 public:
  explicit ScopedRoot(std::string_view root, std::string_view user = "");
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

 private:
  std::optional<std::string> oldRoot_;
  std::optional<std::string> oldUser_;
};

}  // namespace davevizida::platform
