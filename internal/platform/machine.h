// The machine's own folders and what the system does with them: the
// ProgramData, Windows, System32 and Temp folders, access lists, and
// deletions put off until the next restart.
//
// All live under <root>/machine: "ProgramData", "Windows", "Windows/System32"
// (where the stand-ins of the system's tools are installed), "Windows/Temp";
// the deletions at restart are appended, one path a line, to
// "pending-deletes"; the folders' access lists are kept in
// "access-lists.json" (folder -> SDDL text).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::platform::machine {

base::Result<std::string> ProgramData();
// The Windows folder, its System32 and its Temp folder.
base::Result<std::string> WindowsFolder();
base::Result<std::string> SystemFolder();
std::string TempFolder();

// Gives the folder a protected access list (an SDDL text); files and
// folders below inherit it.
base::Error SetAccessList(std::string_view folder, std::string_view sddl);
// The folder's access list; empty when it has none of its own.
std::string AccessList(std::string_view folder);

// Deletes the path at the next restart.
base::Error DeleteAtRestart(std::string_view path);
// The paths waiting for the next restart, in order.
std::vector<std::string> PendingDeletes();

}  // namespace davevizida::platform::machine
