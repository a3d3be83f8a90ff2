// One plan run by a fresh executor, as the syncer runs it, for benchmarks
// that may use only public and testing/ headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/winsync/local_fs.h"
#include "internal/winsync/planner.h"
#include "pkg/syncengine/engine.h"

namespace davevizida::winsync {

struct planOutcome {
  int64_t done = 0;
  int64_t failed = 0;
  size_t busy = 0;
  bool again = false;
  bool drift = false;
  // The problems the tracker holds afterwards (at most 100).
  std::vector<Problem> problems;
};

// chunk: the client's ChunkSize. A quiet gate, index, tracker and attempt
// memory of its own; the system clock.
planOutcome runPlan(const base::Context& ctx, syncengine::Engine& eng, localFS& fs,
                    const std::vector<Action>& actions, int64_t chunk, std::string device);

}  // namespace davevizida::winsync
