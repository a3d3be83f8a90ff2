#include "internal/logging/rotating_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/config/files.h"

namespace davevizida::logging {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGz = ".gz";
// The time of rotation in UTC, to the millisecond.
constexpr std::string_view kStampLayout = "2006-01-02T15-04-05.000";
constexpr size_t kStampSize = kStampLayout.size();

struct Name {
  fs::path dir;
  std::string stem;  // "davevizida"
  std::string ext;   // ".log"
};

Name Split(const std::string& path) {
  fs::path p(path);
  return Name{p.parent_path(), p.stem().string(), p.extension().string()};
}

// Milliseconds since 1970 as a stamp.
std::string Stamp(int64_t ms) {
  return base::Time::UnixMilli(ms).UTC().Format(kStampLayout);
}

// The instant of a stamp, in milliseconds since 1970.
std::optional<int64_t> ParseStamp(const std::string& stamp) {
  base::Result<base::Time> t = base::ParseLayout(kStampLayout, stamp);
  if (!t) return std::nullopt;
  return t->UnixMilli();
}

bool Exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

struct Backup {
  std::string stamp;
  fs::path path;
  bool compressed;
};

// The last stamp there is: no old file could be named after it in order, so
// a name with it is no backup of ours.
constexpr std::string_view kLastStamp = "9999-12-31T23-59-59.999";

// A stamp this writer could have made: it reads as a time and back as itself.
bool IsBackupStamp(const std::string& stamp) {
  if (stamp >= kLastStamp) return false;
  std::optional<int64_t> ms = ParseStamp(stamp);
  return ms && Stamp(*ms) == stamp;
}

// The compressor's temporary of an old file: "<log>-<stamp>.log.gz.tmp<pid>".
constexpr std::string_view kTmp = ".tmp";
bool IsCompressorTemporary(const Name& n, std::string_view name) {
  const std::string prefix = n.stem + "-";
  const std::string tail = n.ext + std::string(kGz) + std::string(kTmp);
  if (!name.starts_with(prefix) || name.size() < prefix.size() + kStampSize + tail.size())
    return false;
  name.remove_prefix(prefix.size() + kStampSize);
  return name.starts_with(tail) && config::AllDigits(name.substr(tail.size()));
}

void RemoveStaleCompressorTemporaries(const Name& n) {
  config::RemoveStaleTemporaries(
      n.dir.string(), [&](std::string_view name) { return IsCompressorTemporary(n, name); });
}

// The old files of the log, oldest first. Other files with the log's name
// and some text in place of a stamp are left alone and not counted: sorted
// among the backups they would be kept as the newest while every real one
// was pruned.
std::vector<Backup> ListBackups(const Name& n) {
  std::vector<Backup> out;
  std::error_code ec;
  const std::string prefix = n.stem + "-";
  for (const auto& entry : fs::directory_iterator(n.dir.empty() ? "." : n.dir, ec)) {
    std::string name = entry.path().filename().string();
    bool compressed = name.ends_with(n.ext + std::string(kGz));
    if (!compressed && !name.ends_with(n.ext)) continue;
    if (!name.starts_with(prefix)) continue;
    size_t tail = n.ext.size() + (compressed ? kGz.size() : 0);
    if (name.size() != prefix.size() + kStampSize + tail) continue;
    std::string stamp = name.substr(prefix.size(), kStampSize);
    if (!IsBackupStamp(stamp)) continue;
    out.push_back({std::move(stamp), entry.path(), compressed});
  }
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    return a.compressed > b.compressed;
  });
  return out;
}

// A name for the next old file that sorts after every old file there is (and
// after last, the newest this writer made, which may have been removed since):
// the time of rotation, moved on by a millisecond as often as needed.
fs::path BackupName(const Name& n, std::string& last, base::Clock& clock) {
  std::vector<Backup> backups = ListBackups(n);
  std::string newest = last;
  if (!backups.empty() && backups.back().stamp > newest) newest = backups.back().stamp;
  int64_t ms = clock.Now().UnixMilli();
  // An old file from a clock that was ahead (or one that went back) is
  // passed in one step, not a millisecond at a time.
  if (Stamp(ms) <= newest) {
    if (std::optional<int64_t> after = ParseStamp(newest)) ms = std::max(ms, *after + 1);
  }
  // Past the last stamp there is (year 9999), order gives way to a free name.
  for (int step = 0;; ++step, ++ms) {
    std::string stamp = Stamp(ms);
    fs::path p = n.dir / (n.stem + "-" + stamp + n.ext);
    if ((stamp > newest || step >= 1000) && !Exists(p) && !Exists(p.string() + std::string(kGz))) {
      last = stamp;
      return p;
    }
  }
}

// Writes src compressed to src.gz (through a temporary name, so a half
// written archive never looks finished) and removes src once the archive is
// durable.
bool Compress(const fs::path& src) {
  const std::string dst = src.string() + std::string(kGz);
  // Another process writing the same log may compress the same file at once.
  const std::string tmp = dst + std::string(kTmp) + std::to_string(::getpid());
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // Held past gzclose and the rename, so that no cleaner takes it for a
  // killed compressor's.
  const config::TemporaryHold hold(out);
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(tmp.c_str());
    return false;
  }
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ok = (::gzclose(gz) == Z_OK) && ok;
  ::close(in);
  // The plain file goes only once the archive and its name are on disk, so
  // that a crash leaves one of the two whole, never neither.
  ok = ok && hold.fd() >= 0 && ::fsync(hold.fd()) == 0;
  if (!ok || ::rename(tmp.c_str(), dst.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  config::SyncDir(src.parent_path().string());
  ::unlink(src.c_str());
  return true;
}

}  // namespace

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {
  // Old files left uncompressed by an earlier process are finished off.
  base::MutexLock lock(mu_);
  RemoveStaleCompressorTemporaries(Split(options_.Path));
  if (!ListBackups(Split(options_.Path)).empty()) StartMillLocked();
}

RotatingFile::~RotatingFile() {
  // A destructor has no one to report a failed close to.
  base::Ignore(Close());
}

base::Clock& RotatingFile::clock() const {
  return options_.Clock != nullptr ? *options_.Clock : base::SystemClock();
}

base::Error RotatingFile::OpenLocked() {
  if (base::Error err = config::MkdirAll(fs::path(options_.Path).parent_path().string(), 0700))
    return err;
  fd_ = ::open(options_.Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return base::PathErrorFromErrno("open", options_.Path, errno);
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    size_ = st.st_size;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  } else {
    size_ = 0;
    dev_ = 0;
    ino_ = 0;
  }
  return {};
}

bool RotatingFile::StillCurrentLocked() const {
  struct stat st {};
  return ::stat(options_.Path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

// Holds a shared lock on the current log file, following the file when
// another process has rotated it. Several processes may write the same log
// (the app and a command); the lock keeps a writer from appending to a file
// that another one is renaming away to compress.
base::Error RotatingFile::LockCurrentLocked() {
  for (int attempt = 0;; ++attempt) {
    if (fd_ < 0) {
      if (base::Error err = OpenLocked()) return err;
    }
    while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (StillCurrentLocked() || attempt >= 10) {
      if (::fstat(fd_, &st) == 0) size_ = st.st_size;
      return {};
    }
    ::close(fd_);
    fd_ = -1;
  }
}

base::Error RotatingFile::RotateLocked() {
  // Only the holder of the exclusive lock renames, and only while the file is
  // still the current one; otherwise someone else rotated it just now.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  if (!StillCurrentLocked()) {
    ::close(fd_);
    fd_ = -1;
    return LockCurrentLocked();
  }
  const Name n = Split(options_.Path);
  fs::path backup = BackupName(n, lastStamp_, clock());
  if (::rename(options_.Path.c_str(), backup.c_str()) != 0) {
    // The records keep going to the same file rather than being dropped; the
    // next write tries again.
    base::Error err = base::PathErrorFromErrno("rename", options_.Path, errno);
    while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
    return err;
  }
  ::close(fd_);
  fd_ = -1;
  StartMillLocked();
  return LockCurrentLocked();
}

void RotatingFile::StartMillLocked() {
  {
    base::MutexLock lock(millMu_);
    millWanted_ = true;
  }
  if (!mill_.joinable()) {
    mill_ = std::jthread([this](std::stop_token stop) { Mill(stop); });
  } else {
    millCv_.notify_all();
  }
}

void RotatingFile::Mill(std::stop_token stop) {
  for (;;) {
    {
      base::MutexLock lock(millMu_);
      millCv_.wait(lock, stop, [&]() REQUIRES(millMu_) { return millWanted_; });
      if (!millWanted_) return;  // stopped with nothing left to do
      millWanted_ = false;
    }
    MillOnce();
  }
}

void RotatingFile::MillOnce() {
  const Name n = Split(options_.Path);
  RemoveStaleCompressorTemporaries(n);
  std::vector<Backup> backups = ListBackups(n);
  // Drop the oldest first so that nothing is compressed only to be removed.
  size_t keep = options_.MaxBackups > 0 ? static_cast<size_t>(options_.MaxBackups) : 0;
  std::vector<Backup> kept;
  std::string lastStamp;
  size_t distinct = 0;
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    if (it->stamp != lastStamp) {
      ++distinct;
      lastStamp = it->stamp;
    }
    if (distinct > keep) {
      ::unlink(it->path.c_str());
    } else {
      kept.push_back(*it);
    }
  }
  // An uncompressed file beside its archive means an earlier compression
  // stopped before removing it; the uncompressed one is complete, so it is
  // simply compressed again.
  for (const Backup& b : kept)
    if (!b.compressed) Compress(b.path);
}

base::Error RotatingFile::Write(std::string_view record) {
  base::MutexLock lock(mu_);
  if (base::Error err = LockCurrentLocked()) return err;
  base::Error rotateErr;
  if (size_ > 0 && size_ + static_cast<int64_t>(record.size()) > options_.MaxBytes)
    rotateErr = RotateLocked();
  if (fd_ < 0) return rotateErr;
  base::Error writeErr;
  std::string_view rest = record;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      writeErr = base::PathErrorFromErrno("write", options_.Path, errno);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
    size_ += n;
  }
  ::flock(fd_, LOCK_UN);
  return writeErr ? writeErr : rotateErr;
}

base::Error RotatingFile::Close() {
  base::Error err;
  {
    base::MutexLock lock(mu_);
    if (fd_ >= 0 && ::close(fd_) != 0)
      err = base::PathErrorFromErrno("close", options_.Path, errno);
    fd_ = -1;
  }
  // Let the mill finish what it was asked to do, then end it.
  std::jthread mill;
  {
    base::MutexLock lock(mu_);
    mill = std::move(mill_);
  }
  if (mill.joinable()) {
    // Pending work is done before the stop is seen: the wait predicate runs
    // first, and a stop only ends the loop when nothing is wanted.
    mill.request_stop();
    millCv_.notify_all();
    mill.join();
  }
  return err;
}

}  // namespace davevizida::logging
