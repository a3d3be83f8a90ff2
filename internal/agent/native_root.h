// The Explorer folder of the native mode.
#pragma once

#include <string>

namespace davevizida::agent {

// The folder that shows the storage in native mode: "Nimbo" in the user's
// home folder, or the relative name "Nimbo" when the home folder is not
// known.
std::string NativeRoot();

}  // namespace davevizida::agent
