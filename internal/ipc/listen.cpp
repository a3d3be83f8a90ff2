// Taking the control socket: the dial test, the lock beside the socket, and
// the socket file's own rules (only a socket is ever replaced, and only our
// own is removed at close). Another user must never reach the socket, not
// even between its bind and its chmod: its folder is ours and closed to
// others before anything is made there, and the socket is bound in a fresh
// private folder and only then renamed into place.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "internal/ipc/internal.h"
#include "internal/ipc/ipc.h"

namespace davevizida::ipc {

base::Result<int> connectUnix(std::string_view path, int timeoutMs, int wakeFd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    return std::unexpected(base::Newf("dial unix {}: socket path too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(base::PathErrorFromErrno("socket", std::string(path), errno));
  auto noAnswer = [&] {
    ::close(fd);
    return std::unexpected(base::Newf("dial unix {}: no answer", path));
  };
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) break;
    if (errno != EAGAIN) {
      int e = errno;
      ::close(fd);
      return std::unexpected(base::PathErrorFromErrno("dial", std::string(path), e));
    }
    // A full backlog: Linux refuses at once and leaves the socket
    // unconnected (poll would call it writable all the same), so ask again
    // until the listener has taken others, the time is up or we are woken.
    int waitMs = 10;
    if (timeoutMs >= 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
      if (spent >= timeoutMs) return noAnswer();
      waitMs = static_cast<int>(std::min<int64_t>(waitMs, timeoutMs - spent));
    }
    pollfd wake{wakeFd, POLLIN, 0};
    int n = ::poll(&wake, wakeFd >= 0 ? 1 : 0, waitMs);
    if (n > 0) return noAnswer();
  }
  // Kept for a socket that connects in the background.
  pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
  int soErr = 0;
  socklen_t len = sizeof(soErr);
  int n;
  do {
    n = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n < 1 || p[0].revents == 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 ||
      soErr != 0)
    return noAnswer();
  return fd;
}

bool answers(std::string_view path) {
  base::Result<int> fd = connectUnix(path, 1000);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

Listener::~Listener() {
  Close();
}

void Listener::Close() {
  closeSocket();
  if (lockFd_ >= 0) {
    // The lock file stays: removing it would let two holders lock two files.
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

void Listener::closeSocket() {
  if (fd_ >= 0) {
    // Only the file this listener bound goes: a newer instance may have
    // replaced it after ours was taken for a leftover.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The socket's folder must be ours; it is then made private, so that no
// other user can even look up a name in it.
base::Error privateFolder(const std::string& path) {
  std::string dir = folderOf(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::PathErrorFromErrno("listen", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::Newf("listen unix {}: {} is not a folder", path, dir);
  if (st.st_uid != ::geteuid())
    return base::Newf("listen unix {}: the folder {} belongs to another user", path, dir);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return base::PathErrorFromErrno("chmod", dir, errno);
  return {};
}

bool fillAddress(sockaddr_un& addr, const std::string& path) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Binds fd at path and listens, the socket file having mode 0600 from its
// first instant: made in a fresh 0700 folder beside it and renamed into
// place once it listens. Where that longer path would not fit, it is bound
// in place, in the folder already closed to others.
base::Error listenPrivate(int fd, const std::string& path) {
  sockaddr_un addr{};
  if (!fillAddress(addr, path)) return base::Newf("listen unix {}: socket path too long", path);
  std::string stage = folderOf(path) + "/.sXXXXXX";
  sockaddr_un staged{};
  if (!fillAddress(staged, stage + "/s")) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
      return base::PathErrorFromErrno("listen", path, errno);
    // Owner only; the folder is already closed to others.
    (void)::chmod(path.c_str(), 0600);
    if (::listen(fd, 128) != 0) return base::PathErrorFromErrno("listen", path, errno);
    return {};
  }
  if (::mkdtemp(stage.data()) == nullptr) return base::PathErrorFromErrno("mkdtemp", stage, errno);
  std::string inside = stage + "/s";
  fillAddress(staged, inside);
  base::Error err;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&staged), sizeof(staged)) != 0) {
    err = base::PathErrorFromErrno("listen", path, errno);
  } else if (::chmod(inside.c_str(), 0600) != 0) {
    err = base::PathErrorFromErrno("chmod", path, errno);
  } else if (::listen(fd, 128) != 0) {
    err = base::PathErrorFromErrno("listen", path, errno);
  } else if (::rename(inside.c_str(), path.c_str()) != 0) {
    err = base::PathErrorFromErrno("listen", path, errno);
  }
  if (err) ::unlink(inside.c_str());
  ::rmdir(stage.c_str());
  return err;
}

}  // namespace

base::Result<std::unique_ptr<Listener>> Listen(std::string_view pathView) {
  std::string path(pathView);
  if (answers(path)) return std::unexpected(ErrAlreadyRunning);
  if (base::Error err = privateFolder(path)) return std::unexpected(err);
  std::unique_ptr<Listener> l(new Listener());
  l->path_ = path;
  // The check and the take are made one step by a lock held for the
  // listener's life; close-on-exec, so a child never keeps it.
  std::string lockPath = path + ".lock";
  l->lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (l->lockFd_ < 0) return std::unexpected(base::PathErrorFromErrno("open", lockPath, errno));
  if (::flock(l->lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(ErrAlreadyRunning);
    return std::unexpected(base::PathErrorFromErrno("lock", lockPath, errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A leftover of an instance that ended without closing. Anything other
    // than a socket is the user's file: never delete it.
    if (!S_ISSOCK(st.st_mode))
      return std::unexpected(
          base::Newf("listen unix {}: the path is taken by a file that is not a socket", path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(base::PathErrorFromErrno("remove", path, errno));
  }
  l->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd_ < 0) return std::unexpected(base::PathErrorFromErrno("socket", path, errno));
  if (base::Error err = listenPrivate(l->fd_, path)) {
    ::close(l->fd_);
    l->fd_ = -1;
    return std::unexpected(err);
  }
  if (::lstat(path.c_str(), &st) == 0) {
    l->dev_ = st.st_dev;
    l->ino_ = st.st_ino;
  }
  return l;
}

base::Result<std::unique_ptr<Client>> Dial(std::string_view path) {
  // The dial error is not passed on: callers only need to know nobody runs.
  if (!answers(path)) return std::unexpected(ErrNotRunning);
  return newClient(path);
}

}  // namespace davevizida::ipc
