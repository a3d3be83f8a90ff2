// Where the drive shows: a free drive letter, a new folder, or rclone's own
// choice. On this system each letter stands for a folder of the platform
// layer (see internal/platform/drives.h).
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "internal/agent/drive_internal.h"
#include "internal/agent/mount_point.h"
#include "internal/base/text.h"
#include "internal/platform/drives.h"

namespace davevizida::agent {

namespace {

// A path on a drive letter: "X:" followed by a separator.
bool onDriveLetter(std::string_view path) {
  return path.size() >= 3 && IsZovazLetter(path.substr(0, 2)) &&
         (path[2] == '\\' || path[2] == '/');
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// Whether the path can be read. The root of a drive letter exists while the
// drive does.
bool exists(std::string_view path) {
  std::string folder = ZovazFolder(path);
  if (onDriveLetter(path) && folder == platform::DriveFolder(path[0]))
    return zovazInUse(base::ToUpper(path.substr(0, 2)));
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0;
}

// The path without its last element ("/a/b" → "/a", "/a" → "/",
// "E:\a" → "E:\").
std::string parentOf(std::string_view path) {
  size_t end = path.size();
  while (end > 1 && isSeparator(path[end - 1])) --end;
  size_t cut = end;
  while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
  if (cut == 0) return ".";
  size_t keep = cut;
  while (keep > 1 && isSeparator(path[keep - 1]) && !(keep == 3 && onDriveLetter(path))) --keep;
  return std::string(path.substr(0, keep));
}

}  // namespace

bool zovazInUse(std::string_view letter) {
  auto mask = platform::GetLogicalDrives();
  if (!mask || letter.empty()) return false;
  unsigned bit = static_cast<unsigned char>(letter[0]) - static_cast<unsigned>('A');
  return bit < 32 && (*mask & (1u << bit)) != 0;
}

std::vector<std::string> FreeZovazLetters() {
  std::vector<std::string> out;
  auto mask = platform::GetLogicalDrives();
  if (!mask) return out;
  for (char c = 'Z'; c >= 'D'; --c)
    if ((*mask & (1u << (c - 'A'))) == 0) out.push_back(std::string(1, c) + ":");
  return out;
}

std::string DefaultMountPoint() {
  auto free = FreeZovazLetters();
  return free.empty() ? "*" : free.front();
}

std::string ZovazFolder(std::string_view mountPoint) {
  return platform::DrivePath(mountPoint);
}

std::string ZovazLocation(std::string_view folder) {
  size_t cut = folder.size();
  std::string letter = platform::DriveOfFolder(folder);
  while (letter.empty()) {
    cut = folder.rfind('/', cut == 0 ? 0 : cut - 1);
    if (cut == std::string_view::npos || cut == 0) return std::string(folder);
    letter = platform::DriveOfFolder(folder.substr(0, cut));
  }
  std::string out = letter;
  for (char c : folder.substr(cut)) out.push_back(c == '/' ? '\\' : c);
  return out;
}

base::Result<std::string> prepareMountPoint(std::string_view mountPoint) {
  std::string mp(mountPoint);
  if (mp.empty()) mp = DefaultMountPoint();
  if (mp == "*") return mp;
  if (IsZovazLetter(mp)) {
    mp = base::ToUpper(mp);
    if (zovazInUse(mp))
      return base::Fail(
          base::New("zovaz " + mp + " is already in use; choose another drive letter"));
    return mp;
  }
  // FUSE mounts on a folder named from the root; a relative one would depend
  // on where the program happened to start.
  if (!onDriveLetter(mp) && !base::HasPrefix(mp, "/"))
    return base::Fail(
        base::New(mp + " is not a full folder path; choose a folder that does not exist yet"));
  // Its ".." pieces would reach past the drive into the folders that stand
  // for the drives here, or beyond.
  if (platform::ClimbsAboveDrive(mp))
    return base::Fail(base::New(mp + " reaches above the root of drive " +
                                base::ToUpper(mp.substr(0, 2)) +
                                "; choose a folder that does not exist yet"));
  if (exists(mp))
    return base::Fail(base::New(mp + " already exists; choose a folder that does not exist yet"));
  if (exists(parentOf(mp))) return mp;
  return base::Fail(base::New("parent folder of " + mp + " does not exist"));
}

}  // namespace davevizida::agent
