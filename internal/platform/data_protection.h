// Data protection for the current user: seals bytes so that only the same
// user on the same computer can open them again (Windows keeps such blobs in
// credential files and "credentials.json").
//
// The stand-in seals with AES-256-GCM under a per-user key that lives in a
// 0600 file in the user's platform folder and is made on first use. A blob
// sealed by another user, on another computer (another platform root) or
// changed in any byte does not open.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace davevizida::platform {

// A blob that does not open for this user: damaged, changed, or sealed by
// someone else.
inline const base::Error ErrInvalidData = base::New("the data is invalid");

// Seals plain bytes for the current user.
base::Result<std::string> Protect(std::string_view plain);
// Opens a blob sealed by Protect for the current user.
base::Result<std::string> Unprotect(std::string_view blob);

}  // namespace davevizida::platform
