// The one-time import of the older desktop client's login.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/internal.h"
#include "internal/agent/mount_point.h"
#include "internal/base/text.h"
#include "internal/legacy/legacy.h"

namespace davevizida::agent {

namespace {

// The file is read up to this size; a real login file is a few lines.
constexpr size_t kMaxLegacyFile = 1 << 20;

// The legacy file, opened without following a link. Whatever happens, it is
// overwritten with as many zero bytes as were read and removed when this
// goes out of scope (best effort: not a secure erase). A link, or anything
// else that is not a regular file, is only removed, never written through.
class LegacyFile {
 public:
  explicit LegacyFile(std::string path) : path_(std::move(path)) {}
  ~LegacyFile() {
    if (fd_ >= 0) {
      wipe();
      ::close(fd_);
    }
    if (present_) ::unlink(path_.c_str());
  }
  LegacyFile(const LegacyFile&) = delete;
  LegacyFile& operator=(const LegacyFile&) = delete;

  // The content, or nothing when there is no readable regular file.
  std::optional<std::string> Read() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // A link (ELOOP) or an unreadable entry still goes; a missing one has
      // nothing to remove.
      present_ = errno != ENOENT;
      return std::nullopt;
    }
    present_ = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    fd_ = fd;
    std::string content;
    char buf[8192];
    while (content.size() < kMaxLegacyFile) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    read_ = content.size();
    return content;
  }

 private:
  // Overwrites the bytes read with zeros through a second descriptor of the
  // same file: opened again without following links and checked to be the
  // very file that was read.
  void wipe() {
    struct stat was {};
    if (::fstat(fd_, &was) != 0) return;
    ::fchmod(fd_, 0600);
    int w = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) return;
    struct stat now {};
    if (::fstat(w, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == was.st_dev &&
        now.st_ino == was.st_ino) {
      std::string zeros(read_, '\0');
      size_t done = 0;
      while (done < zeros.size()) {
        ssize_t n = ::pwrite(w, zeros.data() + done, zeros.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::fsync(w);
    }
    ::close(w);
  }

  std::string path_;
  int fd_ = -1;
  size_t read_ = 0;
  bool present_ = false;
};

}  // namespace

void Agent::importLegacy() {
  LegacyFile file(dirs.LegacyImport());
  std::optional<std::string> content = file.Read();
  if (!content) return;
  base::Result<legacy::Login> login = legacy::Parse(*content);
  if (!login) return;
  // An existing sign-in is never replaced.
  if (!Settings().Email.empty()) return;

  std::unique_ptr<creds::Store> store = openStore(deps.CredentialStore);
  if (base::Error err = store->Set(login->User, login->Key)) {
    log.Warn("legacy import: save password", {{"err", err}});
    return;
  }
  // A drive letter or a folder; any other value ending in a colon names an
  // rclone remote, not a place on this computer.
  std::string mountPoint = login->Zovaz;
  if (!IsZovazLetter(mountPoint) && base::HasSuffix(mountPoint, ":")) mountPoint.clear();
  std::string kind = store->Kind();
  if (base::Error err = UpdateSettings([&](config::Settings& s) {
        s.Email = login->User;
        s.CredentialStore = kind;
        s.MountPoint = mountPoint;
      })) {
    log.Warn("legacy import: save settings", {{"err", err}});
    return;
  }
  setStatus([&](agent::Status& s) {
    s.State = kStateStopped;
    s.Email = login->User;
  });
  log.Info("imported the login of the older Nimbo client (2.x)", {{"email", login->User}});
}

}  // namespace davevizida::agent
