// The machine-wide uninstall: every other user of the computer who used the
// program is cleaned up, at once for what their registry holds and, through
// a scheduled task, in their own session for the rest (at once for users
// who are signed in, at their next sign-in for the others).
//
// The machine-wide folder, "Nimbo Zovaz" in ProgramData, holds the pending
// record of each user still to clean ("users\<SID>.json"), the program copy
// the task runs ("cleanup\davevizida.exe") and the task's log
// ("cleanup.log").
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace davevizida::allusers {

// Records every other user who used the program, cleans their registry,
// copies the program and schedules the clean-up task; then waits up to wait
// for the signed-in users' clean-up and prints one line per user to out
// (none: no output). ctx bounds the waiting.
base::Error UninstallOthers(const base::Context& ctx, bool removeData, std::string_view program,
                            std::FILE* out, base::Duration wait);

// The task's run: cleans every pending user who is signed in, in their own
// session, and when nobody is left removes the task and the machine-wide
// folder. Progress is appended to the log at logPath.
base::Error Sweep(const base::Context& ctx, std::string_view logPath);

// The machine-wide folder.
base::Result<std::string> Dir();
// "cleanup.log" in it, together with Dir's error; "cleanup.log" alone when
// the folder cannot be had.
base::WithError<std::string> LogPath();

}  // namespace davevizida::allusers
