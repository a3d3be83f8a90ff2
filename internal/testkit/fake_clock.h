// A clock for tests: time moves only when the test says so.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/time.h"

namespace davevizida::testkit {

class FakeClock : public base::Clock {
 public:
  explicit FakeClock(base::Time start = base::Time::Unix(1767225600, 0));
  base::Time Now() override;
  base::SteadyClock::time_point Steady() override;
  // Blocks until Advance has moved the clock past now + d, or ctx ends.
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

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  base::Time now_;
  base::Duration elapsed_{};
  int sleepers_ = 0;
};

}  // namespace davevizida::testkit
