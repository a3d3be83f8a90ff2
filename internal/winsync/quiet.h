// The quiet gate: keeps sync steps from running while Explorer's delete and
// rename callbacks are being decided, and for a settle time after each,
// because both work on the same placeholders and the same remote items.
//
// A callback raises the count at once (begin), so no new step starts; a step
// in progress yields at its next file-system access (pause) and waits there.
// When the step reaches none within the callback's wait, the callback goes
// ahead anyway and the step stops at its next access. Steps resume settle
// after the last counted callback has ended.
//
// The settle timers run on one task that the gate owns and joins when it is
// destroyed; a timer may outlive the provider that started it, never its
// gate. No lock is held while a step runs or while begin waits.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/quiet.h is private to the winsync package"
#endif

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"

namespace davevizida::winsync {

class quiet {
 public:
  // The syncer makes its gate with a settle time of 1 s.
  quiet(base::Clock& clock, base::Duration settle);
  ~quiet();
  quiet(const quiet&) = delete;
  quiet& operator=(const quiet&) = delete;

  // A delete or rename callback starts: returns when no step is running, or
  // after wait at the latest (callers pass 2 s).
  void begin(base::Duration wait) EXCLUDES(mu);
  // That callback has finished; takes effect settle later.
  void end() EXCLUDES(mu, timerMu);
  // Runs one sync step as soon as no callback is counted. The step is marked
  // finished on every way out, also when fn throws.
  void step(const std::function<void()>& fn) EXCLUDES(mu);
  // Called before each file-system access that may run inside a step: lets
  // counted callbacks go first.
  void pause() EXCLUDES(mu);

  // The callbacks counted now (each from its begin until settle after its
  // end).
  int counted() EXCLUDES(mu);

 private:
  void runTimers(const base::Context& ctx) EXCLUDES(mu, timerMu);
  void settled() EXCLUDES(mu);

  base::Clock& clock;
  const base::Duration settle;

  base::Mutex mu;
  // Woken when ops returns to 0.
  std::condition_variable_any cond;
  int ops GUARDED_BY(mu) = 0;
  bool inStep GUARDED_BY(mu) = false;

  // The settle timers: due points in the order they were started (all have
  // the same settle, so also in the order they fall due).
  // Never held together with mu.
  base::Mutex timerMu;
  std::condition_variable_any timerWake;
  std::deque<base::SteadyClock::time_point> timers GUARDED_BY(timerMu);

  base::CancelFunc stopTimers;
  std::jthread timerTask;
};

}  // namespace davevizida::winsync
