/*
 * Exercises contexts with real threads and the real clock. Limits of a few milliseconds mark what
 * should run out and an hour marks what should not, so a broken wake-up shows as a hang or a wrong
 * reason and not as a small timing difference. Most tests end a context by cancel or deadline and
 * then check both the reason and which related contexts it reached.
 */
#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace davevizida::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  // A default stop token has no stop source behind it, so waits on it can end only by their
  // condition or time limit.
  EXPECT_FALSE(bg.StopToken().stop_possible());
  EXPECT_FALSE(bg.Sleep(1ms));
}

TEST(Context, CancelEndsTheContextAndItsChildrenOnly) {
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  auto [sibling, cancelSibling] = WithCancel(Context());
  EXPECT_FALSE(child.Err());
  cancelParent();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_FALSE(sibling.Err());
  EXPECT_EQ(child.Err().Text(), "context canceled");
  // The repeat and the child's own cancel come after the reason is recorded, so they change
  // nothing.
  cancelParent();  // idempotent
  cancelChild();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(Context, ChildOfAnEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  // The link to the parent fires while the child is being made, so the reason is the cancellation
  // and not the hour's limit.
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(Context, DeadlineEndsASleepEarly) {
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  auto start = SteadyClock::now();
  Error err = ctx.Sleep(1h);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  // A wide margin for slow machines, yet far below the hour that an unbroken sleep would take.
  EXPECT_LT(SteadyClock::now() - start, 30s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Context(), 40ms);
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child takes over the parent's 40 ms time point exactly, since its own hour would end
  // later.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(Is(child.Sleep(1h), ErrDeadlineExceeded)) << "the parent's reason reaches the child";
  auto [shorter, cancelShorter] = WithTimeout(Context(), 1h);
  auto [inner, cancelInner] = WithTimeout(shorter, 20ms);
  EXPECT_TRUE(Is(inner.Sleep(1h), ErrDeadlineExceeded));
  EXPECT_FALSE(shorter.Err()) << "a child's deadline does not end its parent";
}

TEST(Context, CancelFromAnotherThreadWakesAWait) {
  auto [ctx, cancel] = WithCancel(Context());
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::jthread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  std::unique_lock lock(mu);
  // If the cancel comes before the wait begins, the wait sees the stop already requested and
  // returns, so no wake-up is lost.
  EXPECT_FALSE(ctx.Wait(cv, lock, [&] { return ready; }));
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(Context, WaitReturnsWhenTheConditionHolds) {
  auto [ctx, cancel] = WithTimeout(Context(), 1h);
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::jthread setter([&] {
    std::this_thread::sleep_for(10ms);
    {
      // Changing the flag under the mutex keeps the notify from falling between the waiter's check
      // and its sleep.
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(ctx.Wait(cv, lock, [&] { return ready; }));
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.WaitFor(cv, lock, 5ms, [] { return false; })) << "gives up at its own limit";
  // WaitFor returns false both for its own limit and for an ended context; the empty Err shows it
  // was the limit.
  EXPECT_FALSE(ctx.Err());
}

TEST(Context, WaitsReleaseAndRetakeABaseMutex) {
  auto [ctx, cancel] = WithTimeout(Context(), 1h);
  Mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  // Asked from another thread: try_lock on a mutex this thread holds is undefined.
  auto lockedNow = [&] {
    bool locked = true;
    std::jthread([&] {
      if (mu.try_lock()) {
        locked = false;
        mu.unlock();
      }
    }).join();
    return locked;
  };
  {
    MutexLock lock(mu);
    // The setter can only take the lock while the wait has let it go.
    std::jthread setter([&] {
      MutexLock setterLock(mu);
      ready = true;
      cv.notify_all();
    });
    EXPECT_TRUE(ctx.Wait(cv, lock, [&] { return ready; }));
    EXPECT_FALSE(ctx.WaitFor(cv, lock, 5ms, [] { return false; })) << "gives up at its own limit";
    EXPECT_TRUE(lockedNow()) << "held again after the wait";
  }
  {
    std::unique_lock<Mutex> lock(mu);
    // A child is cancelled here so that ctx itself keeps running.
    auto [done, cancelDone] = WithCancel(ctx);
    cancelDone();
    EXPECT_FALSE(done.Wait(cv, lock, [] { return false; }));
    // The context has already ended, so the wait returns at once in spite of its hour.
    EXPECT_FALSE(done.WaitFor(cv, lock, 1h, [] { return false; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  EXPECT_FALSE(lockedNow()) << "each scope released the lock";
}

TEST(Context, AfterFuncRunsOnceAndNotAfterUnregistering) {
  std::atomic<int> calls{0};
  auto [ctx, cancel] = WithCancel(Context());
  // The handle has to be kept: dropping it would unregister the function before the cancel.
  auto handle = ctx.AfterFunc([&] { ++calls; });
  auto [other, cancelOther] = WithCancel(Context());
  std::atomic<int> otherCalls{0};
  auto otherHandle = other.AfterFunc([&] { ++otherCalls; });
  otherHandle.reset();
  cancel();
  cancel();
  cancelOther();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(otherCalls.load(), 0);
  // Registering on an ended context runs at once.
  auto late = ctx.AfterFunc([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, WithoutCancelOutlivesItsParent) {
  auto [parent, cancel] = WithCancel(Context());
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_FALSE(detached.Err());
}

TEST(Context, ValuesReachDescendantsAndEndWithTheParent) {
  // Keys are compared by address, so two variables with the same value are still different keys.
  static const int keyA = 0, keyB = 0;
  auto [parent, cancel] = WithCancel(Context());
  Context a = WithValue(parent, &keyA, std::make_shared<int>(1));
  // The cancel function of the temporary is dropped here without being called, which does not end
  // the context; b shares its state and keeps it alive.
  Context b = WithValue(WithTimeout(a, std::chrono::hours(1)).ctx, &keyB, std::make_shared<int>(2));
  // Adds a new link in front of b's chain, so b itself still finds 1 under keyA.
  Context shadow = WithValue(b, &keyA, std::make_shared<int>(3));
  EXPECT_EQ(parent.Value(&keyA), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<int>(a.Value(&keyA)), 1);
  EXPECT_EQ(a.Value(&keyB), nullptr);
  EXPECT_EQ(*std::static_pointer_cast<int>(b.Value(&keyA)), 1);
  EXPECT_EQ(*std::static_pointer_cast<int>(b.Value(&keyB)), 2);
  EXPECT_EQ(*std::static_pointer_cast<int>(shadow.Value(&keyA)), 3);
  // Work that must outlive the caller keeps what the caller carried.
  Context detached = WithoutCancel(b);
  EXPECT_EQ(*std::static_pointer_cast<int>(detached.Value(&keyB)), 2);
  EXPECT_EQ(Context().Value(&keyA), nullptr);
  cancel();
  // The cancellation passes from the parent to the state made by WithTimeout, which b shares. The
  // detached context has no state to end.
  EXPECT_TRUE(base::Is(b.Err(), ErrCanceled));
  EXPECT_FALSE(detached.Err());
}

TEST(Context, ManyShortLivedContextsAcrossThreads) {
  // Contexts with deadlines made, cancelled and dropped from many threads at
  // once must neither crash nor leave timers behind that fire into freed state.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        // Limits run from 0 to 299 microseconds: i = 0 with t = 0 has expired when it is made,
        // while i = 43 with t = 0 gives 301 % 300 = 1. Some timers therefore fire while their
        // context is being cancelled or dropped.
        auto [ctx, cancel] = WithTimeout(Context(), std::chrono::microseconds((i * 7 + t) % 300));
        auto [child, cancelChild] = WithCancel(ctx);
        // Cancels every third context; the others expire or are dropped while still armed.
        if (i % 3 == 0) cancel();
        (void)child.Err();
      }
    });
  }
  // Destroying the threads joins them, so the churn is over before the last check.
  threads.clear();
  // Shows that the shared timer thread still serves deadlines after all that.
  auto [ctx, cancel] = WithTimeout(Context(), 5ms);
  EXPECT_TRUE(Is(ctx.Sleep(1h), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace davevizida::base
