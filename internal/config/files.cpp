/*
 * Reads state files whole and replaces them through a temporary beside the target. WriteFileAtomic
 * makes the folder, clears leftovers, then writes, sets the mode, flushes, closes and renames;
 * this order keeps a half-written file from bearing the target's name. Writers and cleanup in
 * different processes cooperate through the temporary's name, its change time and an flock.
 * RandomSuffix and AllDigits must therefore agree on the name's form.
 */
#include "internal/config/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

namespace davevizida::config {
namespace {

namespace fs = std::filesystem;

// Parents are made by recursion before the folder itself. An empty path ends the climb for a
// relative name such as "a/b", and the comparison with parent_path ends it at "/", which is its
// own parent.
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
  // Another process may create the folder between the stat above and this call, so EEXIST counts
  // as success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return base::PathErrorFromErrno("mkdir", dir.string(), errno);
  return {};
}

// At most ten decimal digits, the form AllDigits accepts. Two writers may draw the same number;
// O_EXCL in WriteFileAtomic then makes one of them draw again.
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

// When this process started, near enough: a temporary last changed before it
// can't be one of this process's writers.
const std::time_t kProcessStart = std::time(nullptr);

}  // namespace

void SyncDir(std::string_view dir) {
  const std::string path = dir.empty() ? std::string(".") : std::string(dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

TemporaryHold::TemporaryHold(int fd) {
  if (fd < 0) return;
  // An flock belongs to the open file description, which a duplicate shares. The lock therefore
  // stays until this copy is closed too, even though the writer closes fd before the rename.
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

TemporaryHold::~TemporaryHold() {
  if (fd_ >= 0) ::close(fd_);
}

void RemoveStaleTemporaries(std::string_view dirText,
                            const std::function<bool(std::string_view name)>& ours) {
  const fs::path dir = dirText.empty() ? fs::path(".") : fs::path(std::string(dirText));
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!ours(name)) continue;
    const std::string path = it->path().string();
    // With a process start at 1000, a change at 998 passes the test below and one at 999 is left
    // alone. lstat with S_ISREG keeps links and folders out.
    struct stat st {};
    // Two seconds of slack for the file system's coarse clock.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_mtim.tv_sec + 2 > kProcessStart)
      continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // A live writer holds its temporary; a killed one's lock went with it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
  }
}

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

  // A killed writer's temporary (for "credentials.json" a copy of the sealed
  // secret) is removed here, or it would outlive every later write.
  const std::string tmpPrefix = "." + path.filename().string() + ".tmp";
  // For "state.json" this accepts ".state.json.tmp42" but neither ".state.json.tmp" nor
  // ".state.json.tmp-x".
  RemoveStaleTemporaries(dir.string(), [&](std::string_view name) {
    return name.starts_with(tmpPrefix) && AllDigits(name.substr(tmpPrefix.size()));
  });

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = (dir / (tmpPrefix + RandomSuffix())).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return base::PathErrorFromErrno("open", tmp, errno);
  const TemporaryHold hold(fd);

  // The caller builds err before this runs, so the close and unlink here can't change the errno it
  // reports.
  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (base::Error err = WriteAll(fd, data, tmp)) return fail(err);
  // The mode given to open is cut by the umask, that of fchmod isn't. It comes before fsync so
  // that the mode is flushed with the data.
  if (::fchmod(fd, mode) != 0) return fail(base::PathErrorFromErrno("chmod", tmp, errno));
  if (::fsync(fd) != 0) return fail(base::PathErrorFromErrno("sync", tmp, errno));
  int closed = ::close(fd);
  // Cleared before the result is checked, so that fail doesn't close the number a second time,
  // when another thread may already own it.
  fd = -1;
  if (closed != 0) return fail(base::PathErrorFromErrno("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error cause = base::ErrnoError(errno);
    return fail(base::Wrapf(cause, "rename {} {}: {}", tmp, path.string(), cause));
  }
  SyncDir(dir.string());
  return {};
}

}  // namespace davevizida::config
