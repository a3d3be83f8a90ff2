// The Explorer folder mode's place in the process core until its backend
// comes to this build: the mode is offered, and starting it fails as a
// configuration error that no retry can fix.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/native_standin.h is private to the cli package"
#endif

#include "internal/agent/agent.h"

namespace davevizida::cli {

agent::BackendFactory nativeStandIn();

}  // namespace davevizida::cli
