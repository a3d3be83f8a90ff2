#include "internal/agent/wake_signal.h"

namespace davevizida::agent {

void WakeSignal::Poke() {
  base::CancelFunc wakeSleeper;
  {
    base::MutexLock lock(mu);
    pending = true;
    wakeSleeper = sleeper;
  }
  if (wakeSleeper) wakeSleeper();
}

bool WakeSignal::Wait(const base::Context& ctx, base::Clock& clock, base::Duration d) {
  return Wait(
      ctx, [&clock](const base::Context& c, base::Duration left) { return clock.Sleep(c, left); },
      d);
}

bool WakeSignal::Wait(const base::Context& ctx, const SleepFunc& sleep, base::Duration d) {
  auto [sleepCtx, cancel] = base::WithCancel(ctx);
  {
    base::MutexLock lock(mu);
    if (pending) {
      pending = false;
      return true;
    }
    sleeper = cancel;
  }
  // Ends early when poked (the sleep's context is cancelled) or when ctx
  // ends; which of them it was is read below.
  base::Ignore(sleep(sleepCtx, d));
  bool poked = Take();
  {
    base::MutexLock lock(mu);
    sleeper = nullptr;
  }
  cancel();
  return poked;
}

bool WakeSignal::Take() {
  base::MutexLock lock(mu);
  bool was = pending;
  pending = false;
  return was;
}

}  // namespace davevizida::agent
