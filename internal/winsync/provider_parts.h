// What a provider is built with besides its root and options: the maker of
// its sync loop and its Explorer entry. New takes the product's; tests give
// a scripted loop and a stand-in entry.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/provider_parts.h is private to the winsync package"
#endif

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/win_platform.h"
#include "internal/winsync/explorer_entry.h"
#include "internal/winsync/options.h"
#include "internal/winsync/provider.h"
#include "internal/winsync/sync_loop.h"
#include "internal/winsync/win_fs.h"

namespace davevizida::winsync {

struct providerParts {
  // Absent: a provider with an engine gets no syncer and cannot start.
  loopMaker loop;
  // Absent: no Explorer entry is made or removed.
  std::shared_ptr<explorerEntry> shell;
};

// The product's parts: the shell registration's Explorer entry; the sync
// loop's maker is not there yet, so a provider with an engine cannot start.
providerParts defaultParts(platform::Platform& p);

std::unique_ptr<Provider> newProvider(platform::Platform& p, syncengine::Engine* engine,
                                      std::string_view root, Options opt,
                                      const providerParts& parts);
base::Error unregisterRoot(platform::Platform& p, std::string_view root, UnregisterMode mode,
                           Options opt, const providerParts& parts);
base::Error unregisterAll(platform::Platform& p, Options opt, const providerParts& parts);

// The root as a provider keeps it: made absolute where that can be done,
// cleaned as Windows cleans paths, without trailing "\".
std::string cleanRoot(std::string_view root);
// "C:" of a drive path, "\\server\share" of a UNC path, else "".
std::string volumeName(std::string_view path);

// Releases every placeholder of the view's root by the mode, children
// before their folders; failures "release %s: %w", joined.
base::Error release(const winFS& fs, UnregisterMode mode);

// The provider's state file in its state folder.
inline constexpr std::string_view kStateFile = "winsync.json";
// Removes the state file; a missing one is fine.
base::Error removeState(std::string_view stateDir);

}  // namespace davevizida::winsync
