// The file manager's "Copy Nimbo link" verb: a context-menu entry on the
// files and folders inside the program's folders that runs the program's
// share command on the chosen item.
//
// The verb is registered per user under the user's classes, for all files
// and for folders, and limited to the given folders by a condition, so it
// shows nowhere else.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::explorermenu {

// The two verb keys under HKEY_CURRENT_USER, files first. The machine-wide
// uninstall reads the same list to clean other users' classes.
inline constexpr std::array<std::string_view, 2> VerbKeys = {
    "Software\\Classes\\*\\shell\\DavevIzida.CopyLink",
    "Software\\Classes\\Directory\\shell\\DavevIzida.CopyLink",
};

// Writes both verb keys for the executable and the folders. With no usable
// folder or no executable it removes them instead. A path holding a double
// quote cannot be quoted on the verb's command line: nothing is written and
// the error says so.
base::Error Register(const std::string& executable, const std::vector<std::string>& folders);

// Removes both verb keys; keys that are not there are no error. Every
// deletion is tried and the failures joined.
base::Error Unregister();

// The condition limiting the verb to items below the folders: one
// "System.ItemPathDisplay:~<" term per folder, joined by " OR "; empty when
// no folder is usable.
std::string AppliesTo(const std::vector<std::string>& folders);

// The verb's command line: the quoted executable, "share --copy --notify"
// and the quoted item.
std::string Command(const std::string& executable);

}  // namespace davevizida::explorermenu
