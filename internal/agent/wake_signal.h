// A wake-up signal for a background loop: it holds at most one pending
// signal, so a send never blocks and repeats collapse into one wake-up.
#pragma once

#include <functional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"

namespace davevizida::agent {

class WakeSignal {
 public:
  // Waits out a duration, or ends early with the context's error.
  using SleepFunc = std::function<base::Error(const base::Context&, base::Duration)>;

  // Any task, any time, also before anybody waits.
  void Poke() EXCLUDES(mu);
  // Waits until poked, until d has passed on the clock, or until ctx ends;
  // true when poked (the signal is taken).
  bool Wait(const base::Context& ctx, base::Clock& clock, base::Duration d) EXCLUDES(mu);
  // The same with the wait of d done by sleep.
  bool Wait(const base::Context& ctx, const SleepFunc& sleep, base::Duration d) EXCLUDES(mu);
  // Takes a pending signal without waiting; true when there was one.
  bool Take() EXCLUDES(mu);

 private:
  base::Mutex mu;
  bool pending GUARDED_BY(mu) = false;
  base::CancelFunc sleeper GUARDED_BY(mu);
};

}  // namespace davevizida::agent
