// A log file that starts afresh when a write would take it past a size
// limit, keeping a few gzip-compressed old files beside it.
//
// Old files are named after the file with the time of rotation in UTC:
// "davevizida.log" becomes "davevizida-2026-12-18T19-44-05.123.log", which a
// background task compresses to "...log.gz" and, when more than MaxBackups
// old files exist, removes the oldest. No record is lost across a rotation:
// the full file is renamed away whole and writing goes on in a new one.
// Several processes may write the same log; each follows the file when
// another one rotates it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"

namespace davevizida::logging {

class RotatingFile {
 public:
  struct Options {
    std::string Path;
    int64_t MaxBytes = 5 * 1048576;  // 5 MiB
    int MaxBackups = 5;
    // Names the old files; the system clock when null.
    base::Clock* Clock = nullptr;
  };

  // Opens nothing yet: the file is opened (or created, mode 0600) by the first
  // write.
  explicit RotatingFile(Options options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one whole record; safe from any thread. A record that would take
  // the file past MaxBytes goes into a fresh file (a record larger than
  // MaxBytes on its own still gets written, alone in its file).
  base::Error Write(std::string_view record);

  // Closes the file and waits for pending compression. A later Write opens
  // the file again.
  base::Error Close();

  const Options& options() const { return options_; }

 private:
  base::Error OpenLocked() REQUIRES(mu_);
  base::Error RotateLocked() REQUIRES(mu_);
  bool StillCurrentLocked() const REQUIRES(mu_);
  base::Error LockCurrentLocked() REQUIRES(mu_);
  void StartMillLocked() REQUIRES(mu_);
  void Mill(std::stop_token stop) EXCLUDES(mu_);
  void MillOnce() EXCLUDES(mu_);
  base::Clock& clock() const;

  const Options options_;
  base::Mutex mu_ ACQUIRED_BEFORE(millMu_);
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  dev_t dev_ GUARDED_BY(mu_) = 0;  // the open file's identity
  ino_t ino_ GUARDED_BY(mu_) = 0;
  std::string lastStamp_ GUARDED_BY(mu_);  // of the newest old file made here
  std::jthread mill_ GUARDED_BY(mu_);      // started with the first rotation

  base::Mutex millMu_;
  std::condition_variable_any millCv_;
  bool millWanted_ GUARDED_BY(millMu_) = false;
};

}  // namespace davevizida::logging
