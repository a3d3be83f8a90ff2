// A clock for tests: time moves only when the test says so, or (in the
// recording mode) by exactly the waits the code under test asks for.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/base/time.h"

namespace davevizida::testkit {

class FakeClock : public base::Clock {
 public:
  enum class Mode {
    // Sleep blocks until Advance moves the clock far enough.
    kWait,
    // Sleep returns at once, having moved both clocks by its duration: for
    // code whose waits a test checks (Sleeps) rather than times.
    kRecord,
  };
  explicit FakeClock(base::Time start = base::Time::Unix(1767225600, 0), Mode mode = Mode::kWait);
  explicit FakeClock(Mode mode) : FakeClock(base::Time::Unix(1767225600, 0), mode) {}
  base::Time Now() override;
  base::SteadyClock::time_point Steady() override;
  // Blocks until Advance has moved the clock past now + d, or ctx ends (in
  // the recording mode: moves the clock by d and returns).
  base::Error Sleep(const base::Context& ctx, base::Duration d) override;

  // Moves both the wall clock and the steady clock, waking due sleepers.
  void Advance(base::Duration d);
  // Sets the wall clock only (a step of the system time): sleepers and
  // Steady() are not moved.
  void Set(base::Time t);
  // How many Sleep calls are waiting now (so a test can advance once a
  // worker is asleep).
  int Sleepers();
  // Blocks until at least n sleepers wait (or 10 s pass; then false).
  bool WaitForSleepers(int n);
  // Blocks until at least n Sleep calls have been made and one is waiting
  // (or 10 s pass; then false): a single worker has gone back to sleep
  // after the wake-up that Advance gave it.
  bool WaitForSleepCalls(size_t n);
  // The duration of every Sleep call made so far (unless its context had
  // already ended), in order.
  std::vector<base::Duration> Sleeps();

 private:
  const Mode mode_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  base::Time now_;
  base::Duration elapsed_{};
  int sleepers_ = 0;
  std::vector<base::Duration> sleeps_;
};

}  // namespace davevizida::testkit
