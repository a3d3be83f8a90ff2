/*
 * Deletes a folder tree and lists one. Deletion starts from a descriptor of the parent folder and
 * goes depth first with calls relative to open folders, so renaming a folder higher up cannot
 * redirect it; the listing goes by full path names instead. Both read all names of a folder before
 * they act on the first child.
 */
#include "internal/platform/remove_all.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace davevizida::platform {
namespace {

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The names in the folder open as fd (which is consumed).
base::Result<std::vector<std::string>> names(int fd, const std::string& path) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // On success the stream owns fd and closedir closes it; here it is still ours. errno is saved
    // first because close may change it.
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathErrorFromErrno("open", path, e));
  }
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error, and only errno tells the two apart, so
  // it has to be zero beforehand.
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(base::PathErrorFromErrno("readdirent", path, e));
  return out;
}

// Removes name inside the folder parent; path is its full name for errors.
base::Error removeAt(int parent, const std::string& name, const std::string& path) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Linux answers EISDIR for a folder and POSIX allows EPERM. EPERM can also mean a file that may
  // not be deleted; O_DIRECTORY then makes the open below fail and that error is reported.
  if (errno != EISDIR && errno != EPERM) return base::PathErrorFromErrno("unlinkat", path, errno);
  // A folder: open it without following a link that replaced it meanwhile.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::PathErrorFromErrno("unlinkat", path, errno);
  }
  // names closes fd together with its stream, so a second descriptor is needed to reach the
  // children.
  int keep = ::dup(fd);
  base::Result<std::vector<std::string>> entries = names(fd, path);
  base::Error first;
  if (!entries) {
    first = entries.error();
  } else {
    for (const std::string& child : *entries) {
      base::Error err = removeAt(keep, child, join(path, child));
      if (err && !first) first = err;
    }
  }
  if (keep >= 0) ::close(keep);
  // Tried even after a child failed; the "not empty" error that follows then does not replace the
  // child's error in first.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return first;
  if (!first) first = base::PathErrorFromErrno("unlinkat", path, errno);
  return first;
}

void walk(const std::string& path, std::vector<std::string>& out) {
  struct stat st {};
  // lstat makes a link show up as a link: it is listed but not entered.
  if (::lstat(path.c_str(), &st) != 0) return;
  out.push_back(path);
  if (!S_ISDIR(st.st_mode)) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  base::Result<std::vector<std::string>> entries = names(fd, path);
  if (!entries) return;
  for (const std::string& child : *entries) walk(join(path, child), out);
}

}  // namespace

base::Error RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "/a/b/" has become "/a/b" and splits into "/a" and "b"; "x" gives "." and "x"; "/x" gives "/"
  // and "x". "/" leaves an empty name and is refused with EINVAL.
  size_t slash = p.rfind('/');
  std::string parentPath =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return base::PathErrorFromErrno("unlinkat", p, EINVAL);
  int parent = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno == ENOENT) return {};
    return base::PathErrorFromErrno("unlinkat", p, errno);
  }
  base::Error err = removeAt(parent, name, p);
  ::close(parent);
  return err;
}

std::vector<std::string> WalkTree(std::string_view path) {
  std::vector<std::string> out;
  walk(std::string(path), out);
  return out;
}

}  // namespace davevizida::platform
