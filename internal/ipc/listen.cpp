// Taking the control socket: the dial test, the lock beside the socket, and
// the socket file's own rules (only a socket is ever replaced, and only our
// own is removed at close).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/ipc/internal.h"
#include "internal/ipc/ipc.h"

namespace davevizida::ipc {

base::Result<int> connectUnix(std::string_view path, int timeoutMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    return std::unexpected(base::Newf("dial unix {}: socket path too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(base::PathErrorFromErrno("socket", std::string(path), errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return std::unexpected(base::PathErrorFromErrno("dial", std::string(path), e));
    }
    // A full backlog: wait for the listener to take us.
    pollfd p{fd, POLLOUT, 0};
    int soErr = 0;
    socklen_t len = sizeof(soErr);
    if (::poll(&p, 1, timeoutMs) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
      ::close(fd);
      return std::unexpected(base::Newf("dial unix {}: no answer", path));
    }
  }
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

base::Result<std::unique_ptr<Listener>> Listen(std::string_view pathView) {
  std::string path(pathView);
  if (answers(path)) return std::unexpected(ErrAlreadyRunning);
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
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    return std::unexpected(base::Newf("listen unix {}: socket path too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  l->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd_ < 0) return std::unexpected(base::PathErrorFromErrno("socket", path, errno));
  if (::bind(l->fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(l->fd_);
    l->fd_ = -1;
    return std::unexpected(base::PathErrorFromErrno("listen", path, e));
  }
  if (::lstat(path.c_str(), &st) == 0) {
    l->dev_ = st.st_dev;
    l->ino_ = st.st_ino;
  }
  // Owner only; a failure here leaves the folder's own protection (0700).
  (void)::chmod(path.c_str(), 0600);
  if (::listen(l->fd_, 128) != 0)
    return std::unexpected(base::PathErrorFromErrno("listen", path, errno));
  return l;
}

base::Result<std::unique_ptr<Client>> Dial(std::string_view path) {
  // The dial error is not passed on: callers only need to know nobody runs.
  if (!answers(path)) return std::unexpected(ErrNotRunning);
  return newClient(path);
}

}  // namespace davevizida::ipc
