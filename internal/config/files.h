// Files of the program's state: the one way every small state file is
// replaced, and the helpers that go with it.
#pragma once

#include <sys/types.h>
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
base::Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode);

// Creates the folder and its missing parents, each new one with the mode
// (existing folders are left as they are); a path that exists but is not a
// folder fails.
base::Error MkdirAll(std::string_view dir, mode_t mode = 0700);

// The whole content of a file; a missing file fails with an error that
// base::Is matches to base::ErrNotExist.
base::Result<std::string> ReadFile(std::string_view path);

}  // namespace davevizida::config
