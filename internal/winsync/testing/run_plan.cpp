/*
 * Runs one plan on an executor wired to local helpers, so no state of theirs carries over to the
 * next call.
 */
#include "internal/winsync/testing/run_plan.h"

#include <chrono>

#include "internal/winsync/executor.h"

namespace davevizida::winsync {

planOutcome runPlan(const base::Context& ctx, syncengine::Engine& eng, localFS& fs,
                    const std::vector<Action>& actions, int64_t chunk, std::string device) {
  base::Clock& clock = base::SystemClock();
  quiet gate(clock, std::chrono::seconds(1));
  winsync::index idx;
  tracker track(clock);
  attempts tried;
  executor x;
  // The executor gets pointers to locals, which is enough because run() is finished before they
  // go.
  x.eng = &eng;
  x.fs = &fs;
  x.idx = &idx;
  x.track = &track;
  x.device = std::move(device);
  x.now = [] { return base::Now(); };
  x.quiet = &gate;
  x.tried = &tried;
  x.chunk = chunk;
  runResult r = x.run(ctx, actions, {}, false, false);
  // The tracker is read after the run, when its problems are in.
  return planOutcome{r.done, r.failed, r.busy.size(), r.again, r.drift, track.snapshot(0).Problems};
}

}  // namespace davevizida::winsync
