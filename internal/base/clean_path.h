// Relative "/"-separated paths cleaned lexically, as Go's path.Clean does.
#pragma once

#include <string>
#include <string_view>

namespace davevizida::base {

// path.Clean of "/" followed by path, without the leading "/", backslashes
// counting as "/": repeated separators become one, "." elements go, each
// ".." removes the element before it (never above the root), a trailing
// separator goes; the root is "".
std::string CleanSlashPath(std::string_view path);

}  // namespace davevizida::base
