// The sync root's entry in Explorer's navigation pane, as the provider's
// start and unregistration see it. The shell registration fills it; tests
// give a stand-in.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/explorer_entry.h is private to the winsync package"
#endif

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/logging/logger.h"
#include "internal/winsync/options.h"

namespace davevizida::winsync {

inline constexpr std::string_view kRouteSyncRootManager = "StorageProviderSyncRootManager";
inline constexpr std::string_view kRouteRegistry = "registry";

class explorerEntry {
 public:
  virtual ~explorerEntry() = default;
  // Creates the entry for the root; gives the route that took effect.
  virtual base::Result<std::string> registerShell(std::string_view root, const logging::Logger& log,
                                                  const Options& opt) = 0;
  // Removes every trace of the entry; missing pieces are no error.
  virtual base::Error unregisterShell(const logging::Logger& log, const Options& opt) = 0;
};

}  // namespace davevizida::winsync
