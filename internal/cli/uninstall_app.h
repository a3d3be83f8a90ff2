// The desktop app's own uninstall, on the core it runs: nothing has to be
// stopped, it is itself the running instance.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/runtime.h"

namespace davevizida::cli {

// The agent's uninstall steps with the program's start-at-login managers;
// the lines also come with an error. Neither stops an instance nor deletes
// data.
base::WithError<std::vector<std::string>> UninstallForApp(const base::Context& ctx, Runtime& rt,
                                                          bool removeData, bool discardPending);

// Stops the health tracking, closes the core (its log first) and deletes its
// configuration, cache and logs folders. The Runtime must not be used
// afterwards.
base::Error RemoveDataAndClose(Runtime& rt);

}  // namespace davevizida::cli
