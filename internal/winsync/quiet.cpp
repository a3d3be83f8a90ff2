#include "internal/winsync/quiet.h"

#include <mutex>

namespace davevizida::winsync {

namespace {
constexpr base::Duration kBeginPoll = std::chrono::milliseconds(5);
// The gate whose step runs on this task, if any: the step mark is the
// task's own, and only that task may lift it while it waits.
thread_local const quiet* stepping = nullptr;
}  // namespace

quiet::quiet(base::Clock& clock, base::Duration settle) : clock(clock), settle(settle) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopTimers = cancel;
  timerTask = std::jthread([this, ctx = ctx] { runTimers(ctx); });
}

quiet::~quiet() {
  stopTimers();  // wakes the task's wait and its sleep
  timerTask.join();
}

void quiet::begin(base::Duration wait) {
  base::MutexLock lock(mu);
  ++ops;
  const auto deadline = clock.Steady() + wait;
  while (inStep && clock.Steady() < deadline) {
    lock.unlock();
    // The gate never ends this wait early: a callback must get its turn.
    base::Ignore(clock.Sleep(base::Context::Background(), kBeginPoll));
    lock.lock();
  }
}

void quiet::end() {
  {
    base::MutexLock lock(timerMu);
    timers.push_back(clock.Steady() + settle);
  }
  timerWake.notify_all();
}

void quiet::settled() {
  bool zero;
  {
    base::MutexLock lock(mu);
    --ops;
    zero = ops == 0;
  }
  if (zero) cond.notify_all();
}

void quiet::runTimers(const base::Context& ctx) {
  while (true) {
    base::SteadyClock::time_point due;
    {
      base::MutexLock lock(timerMu);
      if (!ctx.Wait(timerWake, lock, [&]() REQUIRES(timerMu) { return !timers.empty(); })) return;
      due = timers.front();
    }
    for (auto left = due - clock.Steady(); left > base::Duration::zero();
         left = due - clock.Steady()) {
      if (clock.Sleep(ctx, left)) return;  // the gate is going away
    }
    {
      base::MutexLock lock(timerMu);
      timers.pop_front();
    }
    settled();
  }
}

void quiet::step(const std::function<void()>& fn) {
  {
    base::MutexLock lock(mu);
    cond.wait(lock, [&]() REQUIRES(mu) { return ops == 0; });
    inStep = true;
  }
  struct Finish {
    quiet* q;
    const quiet* outer;
    ~Finish() {
      stepping = outer;
      base::MutexLock lock(q->mu);
      q->inStep = false;
    }
  } finish{this, stepping};
  stepping = this;
  fn();
}

void quiet::pause() {
  // Outside a step of this task there is no mark to lift: the mark may be
  // another task's, which would let a callback run beside that step.
  if (stepping != this) return;
  base::MutexLock lock(mu);
  if (ops == 0) return;
  bool was = inStep;
  inStep = false;
  cond.wait(lock, [&]() REQUIRES(mu) { return ops == 0; });
  inStep = was;
}

int quiet::counted() {
  base::MutexLock lock(mu);
  return ops;
}

}  // namespace davevizida::winsync
