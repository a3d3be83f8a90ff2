// The commands that drive the running instance, and the in-process sign-in
// and sign-out when none runs.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/control.h is private to the cli package"
#endif

#include <string>
#include <vector>

#include "internal/agent/status.h"
#include "internal/base/error.h"

namespace davevizida::cli {

inline const base::Error ErrNotRunning = base::New("Nimbo Zovaz is not running");

// Whether an instance answers on the control socket: ErrNotRunning when none
// does, the folder's error when the folders cannot be located, none when one
// answers.
base::Error probeInstance();

// The "mode" of the settings file; empty when it cannot be read.
std::string configuredMode();

// After a sign-in: where the password went when no keyring serves.
void noteFileStore();

// The control-socket commands by name (mount, refresh, unmount, quit,
// status, uploads, pin, unpin, pinned, mode): options checked, then the
// running instance asked.
base::Error cmdControl(const std::string& name, const std::vector<std::string>& args);

// The status block of "davevizida status".
std::string statusText(const agent::Status& status);

base::Error cmdLogin(const std::vector<std::string>& args);
base::Error cmdLogout(const std::vector<std::string>& args);

}  // namespace davevizida::cli
