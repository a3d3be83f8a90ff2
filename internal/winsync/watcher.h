// The directory watcher's start: the root's subtree watched for file and
// folder names, attributes, size and last writes.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/watcher.h is private to the winsync package"
#endif

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/logging/logger.h"
#include "internal/platform/win_files.h"
#include "internal/winsync/sync_loop.h"

namespace davevizida::winsync {

// Opens the root for listing and starts the watcher's task: onChange for
// each changed relative path in record order, onOverflow when changes were
// lost. When watching fails the error is logged, handed to onFail (may be
// empty) and onOverflow is called once; then the task ends. Failure "watch
// %s: %w".
base::Result<std::unique_ptr<watcher>> startWatcher(platform::Files& files, std::string_view root,
                                                    std::function<void(std::string_view)> onChange,
                                                    std::function<void()> onOverflow,
                                                    std::function<void(const base::Error&)> onFail,
                                                    const logging::Logger& log);

}  // namespace davevizida::winsync
