// The agent's own helpers, shared by its files and its tests.
#pragma once

#ifndef DZ_PACKAGE_AGENT
#error "internal/agent/internal.h is private to the agent package"
#endif

#include <memory>
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/backend.h"
#include "internal/agent/status.h"
#include "internal/base/error.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"

namespace davevizida::agent {

// The status text of an error: "Nimbo drive error: " and the message of an
// rclone error found inside it, else the error's text without one leading
// "contact Nimbo: ".
std::string userMessage(const base::Error& err);

// "Can't reach Nimbo[ since HH:MM]: files on this computer still open, and
// changes upload when the connection is back[ (reason)]", the time in the
// local zone.
std::string offlineMessage(const Stats& stats);

// The message of a failed retry: "<message> — retrying in 4s".
std::string retryMessage(const base::Error& err, base::Duration wait);

// Puts used bytes and quota into a status being changed, clears a storage
// full flag that use plus 2 % of the quota no longer reaches, and names the
// level.
void applyUsage(Status& status, int64_t used, int64_t quota);

// The refusal for a list of unfinished uploads (files and their bytes).
base::Error pendingError(const std::vector<rclone::QueueItem>& items);

// The built-in drive backend of the "zovaz" mode.
std::shared_ptr<Backend> newRcloneBackend(const paths::Dirs& dirs, const Deps& deps,
                                          const logging::Logger& log);

}  // namespace davevizida::agent
