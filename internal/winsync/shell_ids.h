// The identifiers of one sync-root registration that the Cloud Files
// registration, the Explorer entry and the clean-up of old registrations
// share: the provider's GUID, the sync-root ID and the sync-root identity.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/shell_ids.h is private to the winsync package"
#endif

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/win_types.h"

namespace davevizida::winsync {

// A GUID as 16 bytes in the order of its text form.
using guidBytes = std::array<uint8_t, 16>;

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", blanks around it and one pair of
// braces allowed, hexadecimal digits in either case; else "invalid GUID %q"
// of the text as given.
base::Result<guidBytes> parseGUID(std::string_view text);
// The Windows GUID record of the bytes: the first three groups as numbers,
// the last eight bytes as they are.
platform::Guid windowsGUID(const guidBytes& b);

// "<provider>!<SID>!<account>", each part with "!" and "\" turned into "_",
// so that the two separators stay the only ones. An empty account gives the
// prefix every sync root of that user and provider begins with.
std::string syncRootID(std::string_view provider, std::string_view sid, std::string_view account);

// The bytes both registrations carry to tell this program's sync roots:
// "davevizida:" followed by the account.
std::string syncRootIdentity(std::string_view account);

// The machine-wide key under which Windows keeps one subkey per sync root.
inline constexpr std::string_view kSyncRootManagerKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";

}  // namespace davevizida::winsync
