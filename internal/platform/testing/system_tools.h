// The stand-ins of the system's tools (reg.exe, schtasks.exe) put where
// the program looks for them, in the current platform root's system folder.
#pragma once

#include "internal/base/error.h"

namespace davevizida::platform::testing {

base::Error InstallSystemTools();

}  // namespace davevizida::platform::testing
