// The plan entry points and the mass-delete guard.
//
// A full reconcile compares everything with everything (planFull); the
// start-up scan and settled local paths compare scanned entries with the
// engine (planLocal); the change feed compares what changed in Nimbo with the
// local tree (planChanges). Every caller passes the plan through a guard
// before running it: when Nimbo suddenly no longer lists a large share of
// what was synced, the local copies stay, because an empty or partial answer
// from the service looks exactly like a mass deletion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/winsync/index.h"
#include "internal/winsync/local_entry.h"
#include "internal/winsync/planner.h"
#include "pkg/syncengine/item.h"

namespace davevizida::winsync {

// The local entry at a path, as a fresh scan gives it (for a folder with its
// Dirty flag); nullopt when nothing is there.
using lookupFunc = std::function<std::optional<LocalEntry>(std::string_view)>;
// Where an item was last synced locally (pathOf of the index).
using pathOfFunc = std::function<std::optional<std::string>(std::string_view)>;

// local: the whole tree as scanned (after markDirty); items: every live item
// of Nimbo. All decisions come before all placeholders, which come out folder
// by folder, parents first.
plan planFull(const std::vector<LocalEntry>& local, std::vector<syncengine::Item> items,
              const knownFunc& known);
// local: one scanned subtree, or the whole tree at start-up. Only the Nimbo
// items that new local items collided with are placed. The plan comes with
// the first error the view met; a plan with an error must not be run.
base::WithError<plan> planLocal(const std::vector<LocalEntry>& local, remoteView& rv,
                                const knownFunc& known, const existsFunc& exists);
// changes: a batch of the engine's change feed. The plan comes with the first
// error the view met; a plan with an error must not be run.
base::WithError<plan> planChanges(const std::vector<syncengine::Change>& changes, remoteView& rv,
                                  const knownFunc& known, const lookupFunc& lookup,
                                  const pathOfFunc& pathOf);

// The plan as the guard lets it run, and how many synced items it held back
// (0: nothing held).
struct guarded {
  winsync::plan plan;
  uint64_t held = 0;
};
// Held when victims >= 20 and either more than half of total or more than
// 5000: every delete-local goes, the rest keeps its order.
guarded holdDeletes(plan p, uint64_t victims, uint64_t total);
// Victims: the local placeholders the delete-local actions take (a folder
// with everything below it); total: the local placeholders.
guarded guardMassDelete(plan p, const std::vector<LocalEntry>& local);
// Victims: the index entries the delete-local actions take (1 for a path
// without entries); total: the index's entries.
guarded guardMassDeleteIndexed(plan p, index& idx);

}  // namespace davevizida::winsync
