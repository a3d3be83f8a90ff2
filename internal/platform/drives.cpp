/*
 * Maps Windows drive-letter paths onto folders below the user's "drives" directory and tells which
 * letters exist. A letter counts as present if the "present" file lists it or something is mounted
 * on its folder; C is present in any case. Both sources are read again on each call, so nothing is
 * cached in memory. The mount table also serves to find FUSE mounts whose server has gone, which
 * DetachMount can then remove.
 */
#include "internal/platform/drives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/process_lifetime.h"
#include "internal/platform/root.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace davevizida::platform {

namespace {

// ASCII only and independent of the locale, unlike std::toupper.
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isLetter(char c) {
  c = upper(c);
  return c >= 'A' && c <= 'Z';
}

std::string drivesDir() {
  return UserDir(CurrentUser()) + "/drives";
}

// The letters the stand-in's state marks present.
std::string presentFile() {
  return drivesDir() + "/present";
}

// A missing or unreadable file means no letters. Other characters, such as the final newline, are
// skipped, and the result is upper case, which keeps the shifts in GetLogicalDrives within 0 to
// 25.
std::string readPresent() {
  auto data = config::ReadFile(presentFile());
  if (!data) return "";
  std::string letters;
  for (char c : *data)
    if (isLetter(c)) letters.push_back(upper(c));
  return letters;
}

}  // namespace

std::string DriveFolder(char letter) {
  return drivesDir() + "/" + std::string(1, upper(letter));
}

namespace {

// A drive-letter path ("X:", "X:\\", "X:\\a\\b", "X:/a").
bool isDrivePath(std::string_view path) {
  if (path.size() < 2 || path[1] != ':' || !isLetter(path[0])) return false;
  // "X:a", which Windows reads relative to the drive's current folder, does not count as a drive
  // path.
  return path.size() == 2 || path[2] == '\\' || path[2] == '/';
}

// The pieces of a drive-letter path below its root, "." and ".." resolved
// within the drive; climbed tells whether a ".." reached above the root
// (where it is dropped, as Windows reads such a path).
std::vector<std::string_view> drivePieces(std::string_view path, bool& climbed) {
  // The path must have passed isDrivePath, as its first two characters are skipped unseen. For
  // "C:\a\..\..\b", "a" is added and removed, the second ".." sets climbed, and {"b"} remains. The
  // pieces are views into path.
  climbed = false;
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(2);
  while (!rest.empty()) {
    size_t cut = rest.find_first_of("\\/");
    std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (out.empty())
        climbed = true;
      else
        out.pop_back();
      continue;
    }
    out.push_back(piece);
  }
  return out;
}

}  // namespace

// Works on the text alone, without touching the disk: "c:\a\.\b" becomes the folder of C plus
// "/a/b", and a path without a drive letter comes back unchanged.
std::string DrivePath(std::string_view path) {
  if (!isDrivePath(path)) return std::string(path);
  bool climbed = false;
  std::string out = DriveFolder(path[0]);
  for (std::string_view piece : drivePieces(path, climbed)) {
    out += '/';
    out += piece;
  }
  return out;
}

bool ClimbsAboveDrive(std::string_view path) {
  if (!isDrivePath(path)) return false;
  bool climbed = false;
  drivePieces(path, climbed);
  return climbed;
}

// The reverse of DriveFolder: exactly one upper-case letter may follow the directory. The folder
// "D" there gives "D:", while a folder from NewMountFolder gives an empty string.
std::string DriveOfFolder(std::string_view folder) {
  std::string dir = drivesDir() + "/";
  if (folder.size() != dir.size() + 1 || !base::HasPrefix(folder, dir)) return "";
  char c = folder.back();
  if (c < 'A' || c > 'Z') return "";
  return std::string(1, c) + ":";
}

base::Error SetDrivePresent(char letter, bool present) {
  if (!isLetter(letter))
    return base::New("not a drive letter: " + base::Quote(std::string(1, letter)));
  letter = upper(letter);
  if (letter == 'C' && !present) return base::New("drive C: cannot be removed");
  std::string letters = readPresent();
  // Removed first in either case, so adding a letter twice leaves it once. Adding D to "CE" writes
  // "CDE".
  std::erase(letters, letter);
  if (present) letters.push_back(letter);
  std::sort(letters.begin(), letters.end());
  if (auto err = config::MkdirAll(drivesDir()); err) return err;
  return config::WriteFileAtomic(presentFile(), letters + "\n", 0600);
}

// The kernel writes spaces, tabs, newlines and backslashes in these fields as three octal digits:
// "\040" is 0 * 64 + 4 * 8 + 0 = 32, a space.
std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size()) {
      if (oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
        int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
        // Three octal digits reach 511, so a value that does not fit a byte is kept as written.
        if (v < 256) {
          out.push_back(static_cast<char>(v));
          i += 3;
          continue;
        }
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  for (const std::string& line : base::Split(text, "\n")) {
    // id parent major:minor root mount-point options [optional...] - fstype source super
    std::vector<std::string> f = base::Split(line, " ");
    auto dash = std::find(f.begin(), f.end(), "-");
    // The number of optional fields varies, so the "-" is searched for. Six fields must stand
    // before it, and the type and source after it; other lines, the empty last one included, are
    // skipped.
    if (dash == f.end() || std::distance(f.begin(), dash) < 6 || std::distance(dash, f.end()) < 3)
      continue;
    MountEntry e;
    e.MountPoint = UnescapeMountField(f[4]);
    e.FSType = *(dash + 1);
    e.Source = UnescapeMountField(*(dash + 2));
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<MountEntry>> MountTable() {
  auto data = config::ReadFile("/proc/self/mountinfo");
  if (!data) return base::Fail(data.error());
  return ParseMountInfo(*data);
}

base::Result<uint32_t> GetLogicalDrives() {
  // Bit 0 stands for A, so C alone is 1 << 2 = 4, and with D it is 12.
  uint32_t mask = 1u << ('C' - 'A');
  for (char c : readPresent()) mask |= 1u << (c - 'A');
  auto table = MountTable();
  if (!table) return base::Fail(table.error());
  for (const MountEntry& e : *table) {
    std::string letter = DriveOfFolder(e.MountPoint);
    if (!letter.empty()) mask |= 1u << (letter[0] - 'A');
  }
  return mask;
}

base::Result<std::string> NewMountFolder() {
  if (auto err = config::MkdirAll(drivesDir()); err) return base::Fail(err);
  // mkdtemp replaces the X's in this string, so it holds the real name afterwards.
  std::string templ = drivesDir() + "/mount-XXXXXX";
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr)
    return base::Fail(base::PathErrorFromErrno("mkdtemp", templ, errno));
  return templ;
}

std::vector<std::string> DeadFuseMounts() {
  std::vector<std::string> out;
  auto table = MountTable();
  if (!table) return out;
  for (const MountEntry& e : *table) {
    if (e.FSType != "fuse" && !base::HasPrefix(e.FSType, "fuse.")) continue;
    struct stat st {};
    // stat on a FUSE mount whose server process has ended fails with ENOTCONN; other errors do not
    // mark a mount as dead.
    if (::stat(e.MountPoint.c_str(), &st) != 0 && errno == ENOTCONN) out.push_back(e.MountPoint);
  }
  return out;
}

namespace {

// fusermount3 from an absolute folder of PATH, else where Debian puts it.
std::string fusermountPath() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) dirs = base::Split(path, ":");
  dirs.push_back("/usr/bin");
  dirs.push_back("/bin");
  for (const std::string& dir : dirs) {
    // Empty and relative entries would depend on the current folder, so they are skipped.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/fusermount3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/fusermount3";
}

}  // namespace

base::Error DetachMount(const std::string& folder) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // "-u" unmounts and "-z" does it lazily: the folder is detached at once, even while files below
  // it are open.
  auto child = StartChild({.Path = fusermountPath(), .Args = {"-u", "-z", folder}, .Env = env});
  if (!child) return base::Wrap(child.error(), "detach " + folder);
  if (auto err = (*child)->Wait(); err) return base::Wrap(err, "detach " + folder);
  return {};
}

}  // namespace davevizida::platform
