// Files of the program's state: the one way every small state file is
// replaced, and the helpers that go with it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace davevizida::config {

// Replaces the file at path with data, so that a crash at any moment leaves
// either the old file or the complete new one:
//   - the file's folder is created (mode 0700) when missing;
//   - the bytes go to a fresh temporary file beside the target, created
//     exclusively with mode 0600, so it is never readable by others;
//   - the file gets the given mode, is flushed to disk, closed and renamed
//     onto the path; the folder is then flushed so the new name is durable.
// On any failure the temporary file is removed and the target is unchanged.
// A temporary that a killed writer of the same file left behind is removed
// at the next write (see RemoveStaleTemporaries).
base::Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode);

// Removes the temporary files that killed writers left in dir: those whose
// name ours accepts, last changed before this process started, and held by no
// live writer (a writer holds its temporary with a TemporaryHold until its
// rename is done). Best effort: what can't be removed stays.
void RemoveStaleTemporaries(std::string_view dir,
                            const std::function<bool(std::string_view name)>& ours);

// An exclusive flock on a writer's temporary file for the object's lifetime,
// on a descriptor of its own, so that it outlives the writer's close of fd and
// still covers the rename.
class TemporaryHold {
 public:
  explicit TemporaryHold(int fd);
  ~TemporaryHold();
  TemporaryHold(const TemporaryHold&) = delete;
  TemporaryHold& operator=(const TemporaryHold&) = delete;
  // The held descriptor (-1 when it could not be made), e.g. to flush the
  // file after the writer closed its own.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Flushes a folder, so that a rename in it is durable. Best effort: a file
// system that cannot flush folders is not a failure.
void SyncDir(std::string_view dir);

// True when s is one or more ASCII digits.
bool AllDigits(std::string_view s);

// Creates the folder and its missing parents, each new one with the mode
// (existing folders are left as they are); a path that exists but is not a
// folder fails.
base::Error MkdirAll(std::string_view dir, mode_t mode = 0700);

// The whole content of a file; a missing file fails with an error that
// base::Is matches to base::ErrNotExist.
base::Result<std::string> ReadFile(std::string_view path);

}  // namespace davevizida::config
