// What sign-out does with the files that were only on this computer: they
// move out of the released folder into a leftovers folder in Documents,
// never over anything already there, and never through a link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/native_internal.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/known_folders.h"
#include "internal/platform/move_items.h"
#include "internal/platform/remove_all.h"

namespace davevizida::agent {

namespace {

constexpr std::string_view kLeftovers = "Nimbo Zovaz leftovers";

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  return out + std::string(name);
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The names in a folder opened without following a link, sorted; an error
// when it cannot be read whole.
base::Result<std::vector<std::string>> listAt(int dirFd, const std::string& shown) {
  int fd = ::dup(dirFd);
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathErrorFromErrno("open", shown, e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(base::PathErrorFromErrno("readdirent", shown, e));
  std::sort(names.begin(), names.end());
  return names;
}

// What a walk below one entry met.
struct tally {
  int64_t files = 0;     // not scratch files; links and other items count too
  bool complete = true;  // every folder was read
};

// Counts below an entry, links never followed; deleteJunk also removes the
// scratch files met on the way.
void walk(int parentFd, const std::string& name, const std::string& shown, bool deleteJunk,
          tally& t) {
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) t.complete = false;
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode) && junkName(name)) {
      if (deleteJunk && ::unlinkat(parentFd, name.c_str(), 0) == 0) return;
      if (deleteJunk && errno == ENOENT) return;
      if (!deleteJunk) return;
      // A scratch file that stays counts as nothing; the folder holding it
      // is then no longer known to be empty of the user's files.
      t.complete = false;
      return;
    }
    ++t.files;
    return;
  }
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    t.complete = false;
    return;
  }
  auto names = listAt(fd, shown);
  if (!names) {
    t.complete = false;
  } else {
    for (const std::string& n : *names) walk(fd, n, join(shown, n), deleteJunk, t);
  }
  ::close(fd);
}

tally tallyOf(std::string_view path, bool deleteJunk) {
  tally t;
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string parent = p.find('/') == std::string::npos ? "." : p.substr(0, p.rfind('/'));
  if (parent.empty()) parent = "/";
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    t.complete = false;
    return t;
  }
  walk(fd, baseName(p), p, deleteJunk, t);
  ::close(fd);
  return t;
}

// The name with " (n)" before its extension.
std::string numbered(std::string_view name, int n) {
  if (n < 2) return std::string(name);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

bool taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

bool junkName(std::string_view name) {
  std::string n = base::ToLower(name);
  if (n == "desktop.ini" || n == "thumbs.db") return true;
  if (n.starts_with("~$")) return true;
  return n.starts_with(".~lock.") && n.ends_with("#");
}

int64_t countFiles(std::string_view path) {
  return tallyOf(path, false).files;
}

std::string freeName(std::string_view dir, std::string_view name) {
  for (int n = 1;; ++n) {
    std::string path = join(dir, numbered(name, n));
    if (!taken(path)) return path;
  }
}

base::Result<std::string> moveNoReplace(const std::string& from, std::string_view dir,
                                        std::string_view name) {
  std::string first = freeName(dir, name);
  // freeName looked; the name can still be taken before the move lands, so
  // the move itself refuses to replace and the next number is tried.
  int n = 1;
  while (join(dir, numbered(name, n)) != first) ++n;
  for (;; ++n) {
    std::string to = join(dir, numbered(name, n));
    base::Error err = platform::MoveNoReplace(from, to);
    if (!err) return to;
    if (!base::Is(err, platform::ErrTargetTaken)) return base::Fail(err);
  }
}

std::string localOnlyDest() {
  std::string docs;
  if (auto d = platform::Documents(); d && !d->empty()) {
    docs = *d;
  } else if (auto home = platform::Home(); home && !home->empty()) {
    docs = join(*home, "Documents");
  } else {
    docs = "Documents";
  }
  return join(docs, kLeftovers);
}

base::WithError<int64_t> moveLocalOnly(std::string_view folderView, std::string_view destView) {
  std::string folder(folderView), dest(destView);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {0, {}};
    return {0, base::PathErrorFromErrno("open", folder, errno)};
  }
  auto listed = listAt(fd, folder);
  if (!listed) {
    ::close(fd);
    return {0, listed.error()};
  }
  // Scratch files go first, so that they neither move nor keep a folder.
  for (const std::string& n : *listed) {
    tally ignored;
    walk(fd, n, join(folder, n), true, ignored);
  }
  std::vector<std::string> left;
  for (const std::string& n : *listed) {
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) left.push_back(n);
  }
  ::close(fd);
  if (!left.empty()) {
    if (base::Error err = config::MkdirAll(dest))
      return {0, base::Wrapf(err, "make {}: {}", dest, err)};
  }
  int64_t moved = 0;
  std::vector<base::Error> errs;
  for (const std::string& n : left) {
    std::string from = join(folder, n);
    tally t = tallyOf(from, false);
    struct stat st {};
    bool isDir = ::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // A folder is deleted only when a walk that saw all of it met nothing
    // but folders (and scratch files): a count cut short by an unreadable
    // folder says nothing about what is inside.
    if (isDir && t.files == 0 && t.complete && !platform::RemoveAll(from)) continue;
    auto to = moveNoReplace(from, dest, n);
    if (!to) {
      errs.push_back(to.error());
      continue;
    }
    moved += t.files;
  }
  if (errs.empty() && ::rmdir(folder.c_str()) != 0 && errno != ENOENT)
    errs.push_back(base::PathErrorFromErrno("remove", folder, errno));
  return {moved, base::Join(std::move(errs))};
}

std::string localOnlyNote(int64_t moved, std::string_view dest, std::string_view folder,
                          const base::Error& err) {
  if (moved <= 0) {
    if (!err) return "";
    return fmt::format("Files that were only on this computer, not in Nimbo, were kept in {}.",
                       folder);
  }
  std::string count = moved == 1 ? "1 file" : fmt::format("{} files", moved);
  std::string_view verb = moved == 1 ? "was" : "were";
  if (!err)
    return fmt::format("{} that {} only on this computer, not in Nimbo, {} moved to {}.", count,
                       verb, verb, dest);
  return fmt::format(
      "{} that {} only on this computer, not in Nimbo, {} moved to {}; some could not be moved "
      "and are still in {}.",
      count, verb, verb, dest, folder);
}

}  // namespace davevizida::agent
