// Drive letters. Windows reports its drives as a bit mask (GetLogicalDrives,
// bit 0 = A:); here each letter stands for a folder of the current user under
// the platform root ("<user folder>/drives/<L>"), and the letter exists while
// that folder is a mount point of this system or the stand-in's state marks
// it present. C: always exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::platform {

// The bit mask of existing drives, bit 0 = A:.
base::Result<uint32_t> GetLogicalDrives();

// The folder that stands for a drive letter (either case); nothing is
// created.
std::string DriveFolder(char letter);

// Turns a drive-letter path ("X:", "X:\", "X:\a\b", "X:/a") into the folder
// path it stands for ("<folder of X>/a/b"), with "." and ".." pieces resolved
// within the drive: the result never leaves the letter's folder (a ".." at
// the root stays there, as Windows reads it). Any other text is answered
// unchanged.
std::string DrivePath(std::string_view path);

// Whether a drive-letter path climbs above its drive's root ("X:\..\y").
bool ClimbsAboveDrive(std::string_view path);

// The drive letter ("X:") whose folder a path is, or empty.
std::string DriveOfFolder(std::string_view folder);

// Marks a letter present or absent in the stand-in's state (tests, and a
// drive that has no folder mount). C: cannot be removed.
base::Error SetDrivePresent(char letter, bool present);

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::string MountPoint;  // unescaped
  std::string FSType;      // e.g. "fuse.rclone"
  std::string Source;
};

// A fresh, empty folder (mode 0700) among the current user's drive folders,
// for a mount whose place rclone chooses on Windows ("*").
base::Result<std::string> NewMountFolder();

// The FUSE mounts whose program has gone (a look at the folder answers
// ENOTCONN), as a killed rclone leaves them: they block their folder until
// they are detached.
std::vector<std::string> DeadFuseMounts();

// Detaches a mount lazily ("fusermount3 -u -z <folder>") and waits for that
// to finish.
base::Error DetachMount(const std::string& folder);

// The mount table of this process's namespace.
base::Result<std::vector<MountEntry>> MountTable();
// Parses mountinfo text; lines that cannot be read are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// Undoes mountinfo's octal escapes (\040 blank, \011 tab, \012 newline,
// \134 backslash).
std::string UnescapeMountField(std::string_view field);

}  // namespace davevizida::platform
