// Starting a file through the Windows shell (ShellExecute), the way the
// self-updater starts an installer elevated and silent.
//
// The stand-in starts nothing. It checks the request as the shell would and
// appends it as one JSON line to <root>/users/<user>/shell/executed.jsonl, so
// that tests (and whoever stands in for the installer) can read back what
// would have run:
//   - a file that is not there fails with ErrFileNotFound, as the shell's
//     ERROR_FILE_NOT_FOUND;
//   - with the switch "decline_elevation" set in
//     <root>/users/<user>/shell/state.json, an elevated start (verb "runas")
//     fails with ErrCancelled, as a declined elevation prompt does
//     (ERROR_CANCELLED), and nothing is recorded.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::platform::shell {

// The show states the product passes (SW_HIDE, SW_SHOWNORMAL).
inline constexpr int kShowHide = 0;
inline constexpr int kShowNormal = 1;

// The shell's refusals. A missing file also matches base::ErrNotExist.
inline const base::Error ErrFileNotFound =
    base::Errorf({base::ErrNotExist}, "The system cannot find the file specified.");
inline const base::Error ErrCancelled = base::New("The operation was canceled by the user.");

// One ShellExecute call: the verb ("open", "runas", or empty for the
// default), the file, its parameters as one text, the working folder (empty:
// none) and the show state. There is no owner window.
struct ExecuteRequest {
  std::string Verb;
  std::string File;
  std::string Parameters;
  std::string Directory;
  int Show = kShowNormal;

  bool operator==(const ExecuteRequest&) const = default;
};

// Starts the file as the request says (here: records it, with File made
// absolute). Returns once it would have been started; it never waits.
base::Error Execute(const ExecuteRequest& request);

// Every request recorded for the current user, oldest first; none when no
// file was started yet.
base::Result<std::vector<ExecuteRequest>> Executed();

// Sets the switch that makes elevation prompts be declined.
base::Error SetDeclineElevation(bool decline);

}  // namespace davevizida::platform::shell
