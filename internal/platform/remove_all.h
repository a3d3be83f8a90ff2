// Deleting a folder with everything in it without ever leaving it: links
// inside are removed as links, and a link given as the path is removed
// itself, never what it points to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::platform {

// Removes the path and, when it is a folder, everything below it. A path
// that does not exist is success. Every entry is tried; the first failure
// is returned ("unlinkat <path>: <reason>").
base::Error RemoveAll(std::string_view path);

// Every path that is left under the folder, the folder itself first, then
// each folder before its contents (links not followed). Nothing for a path
// that does not exist.
std::vector<std::string> WalkTree(std::string_view path);

}  // namespace davevizida::platform
