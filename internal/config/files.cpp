#include "internal/config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>

namespace davevizida::config {
namespace {

namespace fs = std::filesystem;

base::Error MakeDirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::PathErrorFromErrno("mkdir", dir.string(), ENOTDIR);
  }
  if (fs::path parent = dir.parent_path(); parent != dir) {
    if (base::Error err = MakeDirs(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return base::PathErrorFromErrno("mkdir", dir.string(), errno);
  return {};
}

std::string RandomSuffix() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(gen()));
}

base::Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErrorFromErrno("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes the rename itself durable. The new content is already in place when
// this runs, so a file system that cannot flush folders is not a failure.
void SyncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

base::Result<std::string> ReadFile(std::string_view pathText) {
  const std::string path(pathText);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int number = errno;
      ::close(fd);
      return base::Fail(base::PathErrorFromErrno("read", path, number));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Error MkdirAll(std::string_view dir, mode_t mode) {
  return MakeDirs(fs::path(std::string(dir)), mode);
}

base::Error WriteFileAtomic(std::string_view pathText, std::string_view data, mode_t mode) {
  const fs::path path{std::string(pathText)};
  const fs::path dir = path.parent_path();
  if (base::Error err = MakeDirs(dir, 0700)) return err;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = (dir / ("." + path.filename().string() + ".tmp" + RandomSuffix())).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return base::PathErrorFromErrno("open", tmp, errno);

  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (base::Error err = WriteAll(fd, data, tmp)) return fail(err);
  if (::fchmod(fd, mode) != 0) return fail(base::PathErrorFromErrno("chmod", tmp, errno));
  if (::fsync(fd) != 0) return fail(base::PathErrorFromErrno("sync", tmp, errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(base::PathErrorFromErrno("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error cause = base::ErrnoError(errno);
    return fail(base::Wrapf(cause, "rename {} {}: {}", tmp, path.string(), cause));
  }
  SyncDir(dir);
  return {};
}

}  // namespace davevizida::config
