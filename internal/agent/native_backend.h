// The Explorer-folder mode ("native"): the storage as the folder "Nimbo" in
// the user's home folder, a Cloud Files sync root served by this program.
#pragma once

#include <memory>

#include "internal/agent/agent.h"
#include "internal/agent/backend.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace davevizida::agent {

// The backend of the mode, for Backends of Deps under "native". Besides
// Backend it keeps files on this computer (Keeper), releases its sync roots
// (SyncRootUnregisterer) and leaves a note after sign-out.
std::shared_ptr<Backend> NewNativeBackend(const paths::Dirs& dirs, const Deps& deps,
                                          const logging::Logger& log);

}  // namespace davevizida::agent
