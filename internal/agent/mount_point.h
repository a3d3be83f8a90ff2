// Drive letters as mount points.
#pragma once

#include <string_view>

namespace davevizida::agent {

// Exactly two bytes: an ASCII letter in either case, then ":".
bool IsZovazLetter(std::string_view s);

}  // namespace davevizida::agent
