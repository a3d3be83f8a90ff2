// Drive letters as mount points.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace davevizida::agent {

// Exactly two bytes: an ASCII letter in either case, then ":".
bool IsZovazLetter(std::string_view s);

// The drive letters not in use, "Z:" down to "D:", highest first; empty when
// the system cannot report its drives.
std::vector<std::string> FreeZovazLetters();

// The first free letter, or "*" (rclone chooses) when none is free.
std::string DefaultMountPoint();

// The folder a mount point stands for on this system: a drive letter ("X:")
// or a path on one ("X:\a\b") becomes the letter's folder (with "/a/b"); any
// other text is answered unchanged.
std::string ZovazFolder(std::string_view mountPoint);

// The other way: a drive letter's folder (or a path below it) as the
// letter ("X:", "X:\a\b"), as settings and texts write it; any other text
// (a folder of its own, rclone's choice) is answered unchanged.
std::string ZovazLocation(std::string_view folder);

}  // namespace davevizida::agent
