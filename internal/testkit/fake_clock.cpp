#include "internal/testkit/fake_clock.h"

namespace davevizida::testkit {

FakeClock::FakeClock(base::Time start, Mode mode) : mode_(mode), now_(start) {}

base::Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

base::SteadyClock::time_point FakeClock::Steady() {
  std::lock_guard lock(mu_);
  // An arbitrary origin, as the real steady clock has; only differences
  // between readings mean anything.
  return base::SteadyClock::time_point(
      std::chrono::duration_cast<base::SteadyClock::duration>(elapsed_));
}

base::Error FakeClock::Sleep(const base::Context& ctx, base::Duration d) {
  if (base::Error err = ctx.Err()) return err;
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  if (d <= base::Duration::zero()) return base::Error();
  if (mode_ == Mode::kRecord) {
    now_ = now_.Add(d);
    elapsed_ += d;
    return base::Error();
  }
  base::Duration wakeAt = elapsed_ + d;
  ++sleepers_;
  cv_.notify_all();  // WaitForSleepers
  bool woke = cv_.wait(lock, ctx.StopToken(), [&] { return elapsed_ >= wakeAt; });
  --sleepers_;
  cv_.notify_all();
  if (woke) return base::Error();
  lock.unlock();
  return ctx.Err();
}

void FakeClock::Advance(base::Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
    elapsed_ += d;
  }
  cv_.notify_all();
}

void FakeClock::Set(base::Time t) {
  // Moves the wall clock only: sleepers wait on the steady clock, which a
  // wall-clock step does not move (as on a real machine).
  std::lock_guard lock(mu_);
  now_ = t;
}

int FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sleepers_ >= n; });
}

bool FakeClock::WaitForSleepCalls(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return sleeps_.size() >= n && sleepers_ > 0; });
}

std::vector<base::Duration> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace davevizida::testkit
