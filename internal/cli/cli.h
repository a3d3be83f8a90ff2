// The command line: the program's roles, the dispatcher of every
// subcommand, and the builder of signed-in account sessions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/apiv2/session.h"
#include "internal/base/error.h"

namespace davevizida::cli {

class Runtime;

// Runs the program for the arguments without the program name; the result is
// the process exit code (0, 1, 2 or 3).
int Main(const std::vector<std::string>& args);

// The desktop app's entry, set by the program entry in builds that have the
// app: it takes the process's Runtime and whether "--autostart" was given,
// and gives the exit code. Empty in a build without the app.
inline std::function<int(Runtime&, bool)> RunApp;

// A new signed-in session for the saved account. It can renew its tokens and
// sign in with the saved password, but an account that asks for a two-step
// code fails with ErrNeedsTerminal: nothing here can ask for one.
base::Result<std::unique_ptr<apiv2::Session>> APISession();

}  // namespace davevizida::cli
