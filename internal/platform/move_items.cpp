/*
 * Moves an item by renaming it, and falls back to copy and delete when source and target lie on
 * different file systems. MoveNoReplace tries the rename, copyItem then copies the tree depth
 * first, and RemoveAll clears either the half copy or the original. The made flag ties these steps
 * together: it tells whether this call created the target, and so whether it may delete it.
 */
#include "internal/platform/move_items.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/remove_all.h"

namespace davevizida::platform {

namespace {

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

base::Result<std::vector<std::string>> names(const std::string& dir) {
  // O_NOFOLLOW turns a folder swapped for a link after copyItem's lstat into an error instead of a
  // walk outside the tree.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", dir, errno));
  // On success the DIR owns fd and closedir closes it; only after a failure must fd be closed by
  // hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathErrorFromErrno("open", dir, e));
  }
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error, so errno is cleared before each call to
  // tell the two apart.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(base::PathErrorFromErrno("readdirent", dir, e));
  std::sort(out.begin(), out.end());
  return out;
}

base::Error copyFile(const std::string& from, const std::string& to, mode_t mode, bool& made) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return base::PathErrorFromErrno("open", from, errno);
  // O_EXCL refuses a name that exists, even a dangling link, so made is set only for a file
  // created here.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::PathErrorFromErrno("open", to, e);
  }
  made = true;
  base::Error err;
  char buf[64 * 1024];
  while (!err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::PathErrorFromErrno("read", from, errno);
      break;
    }
    if (n == 0) break;
    // write may take less than asked: with n = 100 and a first w of 60, the next round writes 40
    // bytes from buf + 60.
    for (ssize_t done = 0; done < n && !err;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = base::PathErrorFromErrno("write", to, errno);
      } else {
        done += w;
      }
    }
  }
  // Sync and close can each report a late write error, and the original may be deleted only after
  // both succeed.
  if (!err && ::fsync(out) != 0) err = base::PathErrorFromErrno("sync", to, errno);
  if (::close(out) != 0 && !err) err = base::PathErrorFromErrno("close", to, errno);
  ::close(in);
  return err;
}

// made: the target was created (a taken target is not).
base::Error copyItem(const std::string& from, const std::string& to, bool& made) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return base::PathErrorFromErrno("lstat", from, errno);
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return base::PathErrorFromErrno("readlink", from, errno);
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0)
      return base::PathErrorFromErrno("symlink", to, errno);
    made = true;
    return {};
  }
  if (S_ISREG(st.st_mode)) return copyFile(from, to, st.st_mode, made);
  if (!S_ISDIR(st.st_mode)) return base::Newf("copy {}: not a file, folder or link", from);
  // The folder starts with full access for its owner, so it can be filled even when the source is
  // read-only; the source's mode follows once the contents are in.
  if (::mkdir(to.c_str(), 0700) != 0) return base::PathErrorFromErrno("mkdir", to, errno);
  made = true;
  auto listed = names(from);
  if (!listed) return listed.error();
  for (const std::string& n : *listed) {
    // inner is not passed up: made is already true for this folder, and removing the top target
    // takes the nested items along.
    bool inner = false;
    if (base::Error err = copyItem(join(from, n), join(to, n), inner)) return err;
  }
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0)
    return base::PathErrorFromErrno("chmod", to, errno);
  return {};
}

}  // namespace

base::Error MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EEXIST)
    return base::Wrapf(ErrTargetTaken, "move {} to {}: {}", from, to, ErrTargetTaken);
  if (e != EXDEV) return base::PathErrorFromErrno("rename", from, e);
  bool made = false;
  base::Error err = copyItem(from, to, made);
  // Once made is true, an ErrExist comes from a name inside the new folder, not from a taken
  // target.
  if (err && !made && base::Is(err, base::ErrExist))
    return base::Wrapf(ErrTargetTaken, "move {} to {}: {}", from, to, ErrTargetTaken);
  if (err) {
    if (made) base::Ignore(RemoveAll(to));  // the half copy; the original stays whole
    return err;
  }
  // The copy is complete and stays from here on, even if the original can be removed only in part.
  if (base::Error gone = RemoveAll(from))
    return base::Wrapf(gone, "copied to {}, but the original stays: {}", to, gone);
  return {};
}

}  // namespace davevizida::platform
