// Other users' sync-root registrations, for the machine-wide clean-up at
// uninstall: their machine-wide records, which name each user's sync roots,
// and the navigation-pane entries in their own registry hives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/registry.h"

namespace davevizida::winsync {

// One machine-wide sync-root record of a user.
struct UserRegistration {
  std::string ID;     // the record's key name: the sync-root ID
  std::string Root;   // the user's sync-root folder; empty when unreadable
  std::string CLSID;  // the navigation-pane CLSID; empty when unreadable
  bool operator==(const UserRegistration&) const = default;
};

// The records of the provider for the user (SID in its text form), in the
// order the machine's registry lists them. The SID is matched without
// regard to letter case. No records at all is an empty list.
base::Result<std::vector<UserRegistration>> UserRegistrations(std::string_view providerName,
                                                              std::string_view sid);

// Deletes every record UserRegistrations lists; every one is tried and the
// failures come back joined.
base::Error RemoveUserRegistrations(std::string_view providerName, std::string_view sid);

// Removes the registry-route navigation-pane entries of the CLSIDs from a
// user's hives, given by their names under HKEY_USERS (the user's tree and
// its classes). A value that is not a CLSID names no entry and is passed
// over. Every step is tried; the failures come back joined.
base::Error RemoveUserShell(std::string_view userRoot, std::string_view classesRoot,
                            const std::vector<std::string>& clsids);

// Deletes a registry key with every subkey; a missing key is no error.
base::Error DeleteTree(const platform::registry::Hive& hive, std::string_view path);

}  // namespace davevizida::winsync
