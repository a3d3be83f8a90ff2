// The credential manager: generic credentials of the current user, found by
// their target name.
//
// The stand-in keeps each credential in its own file under the user's
// platform folder (<root>/users/<user>/credentials/), sealed with data
// protection and created with mode 0600, so no secret is ever on disk in the
// clear. Target names compare without regard to letter case.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace davevizida::platform {

// No credential with that target (Windows ERROR_NOT_FOUND).
inline const base::Error ErrCredentialNotFound = base::New("element not found");
// A credential the manager refuses, such as a secret over the size limit
// (Windows ERROR_INVALID_PARAMETER).
inline const base::Error ErrInvalidParameter = base::New("the parameter is incorrect");

// The largest secret a generic credential holds (5 × 512 bytes).
inline constexpr size_t kMaxCredentialBlobSize = 2560;

enum class CredentialPersist { kSession, kLocalMachine, kEnterprise };

struct Credential {
  std::string TargetName;
  std::string UserName;
  std::string Secret;  // the credential blob
  CredentialPersist Persist = CredentialPersist::kLocalMachine;
};

// The facility's interface, so that callers can be handed another manager
// (a real Windows one, or a test's).
class CredentialManager {
 public:
  virtual ~CredentialManager() = default;
  // ErrCredentialNotFound when there is none.
  virtual base::Result<Credential> Read(std::string_view target) = 0;
  // Creates or replaces the credential of its target.
  virtual base::Error Write(const Credential& credential) = 0;
  // ErrCredentialNotFound when there is none.
  virtual base::Error Delete(std::string_view target) = 0;
};

// The current user's credential manager.
CredentialManager& SystemCredentials();

}  // namespace davevizida::platform
