#include "internal/winsync/quiet.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testkit/fake_clock.h"

namespace davevizida::winsync {
namespace {

using namespace std::chrono_literals;

// Waits (without a time limit of its own) for a condition another thread
// makes true; the test's own limit ends a hang.
template <class Pred>
void waitUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

class QuietTest : public ::testing::Test {
 protected:
  // A callback's begin polls while the stepper's step runs and returns once
  // release lets the step end.
  void beginWaitsForTheStep(std::atomic<bool>& release, std::jthread& stepper) {
    std::atomic<bool> begun = false;
    std::jthread callback([&] {
      gate.begin(2s);
      begun = true;
    });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_FALSE(begun);
    release = true;
    stepper.join();
    clock.Advance(5ms);
    callback.join();
    EXPECT_TRUE(begun);
  }

  testkit::FakeClock clock;
  quiet gate{clock, 1s};
};

TEST_F(QuietTest, StepWaitsUntilSettleAfterTheCallbackEnds) {
  gate.begin(2s);  // no step runs: at once
  EXPECT_EQ(gate.counted(), 1);

  std::atomic<bool> ran = false;
  std::jthread stepper([&] { gate.step([&] { ran = true; }); });
  gate.end();
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the settle timer
  clock.Advance(999ms);
  EXPECT_EQ(gate.counted(), 1);
  EXPECT_FALSE(ran);
  clock.Advance(1ms);
  stepper.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(gate.counted(), 0);
}

TEST_F(QuietTest, BeginGivesUpWaitingForAStepAfterItsWait) {
  std::atomic<bool> inside = false, release = false;
  std::jthread stepper([&] {
    gate.step([&] {
      inside = true;
      waitUntil([&] { return release.load(); });  // never touches the file system
    });
  });
  waitUntil([&] { return inside.load(); });

  std::atomic<bool> begun = false;
  std::jthread callback([&] {
    gate.begin(2s);
    begun = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  EXPECT_FALSE(begun);  // cannot return before its deadline
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  callback.join();
  EXPECT_TRUE(begun);
  EXPECT_EQ(gate.counted(), 1);
  release = true;
  stepper.join();
  gate.end();
}

TEST_F(QuietTest, AStepYieldsAtItsNextFileSystemAccess) {
  std::atomic<bool> inside = false, paused = false, resumed = false;
  std::jthread stepper([&] {
    gate.step([&] {
      inside = true;
      waitUntil([&] { return gate.counted() == 1; });
      paused = true;
      gate.pause();
      resumed = true;
    });
  });
  waitUntil([&] { return inside.load(); });
  std::atomic<bool> begun = false;
  std::jthread callback([&] {
    gate.begin(1h);
    begun = true;
  });
  // begin polls every 5 ms; it returns long before its hour once the step
  // has yielded.
  waitUntil([&] { return paused.load(); });
  base::Duration waited{};
  while (!begun) {
    if (clock.Sleepers() == 0) {
      std::this_thread::yield();
      continue;
    }
    clock.Advance(5ms);
    waited += 5ms;
    ASSERT_LT(waited, 1h);
  }
  callback.join();
  EXPECT_FALSE(resumed);
  gate.end();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  stepper.join();
  EXPECT_TRUE(resumed);
}

TEST_F(QuietTest, OverlappingCallbacksHoldStepsUntilTheLaterSettles) {
  gate.begin(2s);
  gate.begin(2s);
  EXPECT_EQ(gate.counted(), 2);
  std::atomic<bool> ran = false;
  std::jthread stepper([&] { gate.step([&] { ran = true; }); });

  gate.end();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(500ms);
  gate.end();  // settles at 1.5 s
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(500ms);  // the first settles
  waitUntil([&] { return gate.counted() == 1; });
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the timer sleeps for the second
  clock.Advance(499ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(gate.counted(), 1);
  clock.Advance(1ms);
  stepper.join();
  EXPECT_TRUE(ran);
}

TEST_F(QuietTest, PauseWithoutCallbacksReturnsAndKeepsTheStepMarked) {
  std::atomic<bool> paused = false, release = false;
  std::jthread stepper([&] {
    gate.step([&] {
      gate.pause();  // nothing counted: at once
      paused = true;
      waitUntil([&] { return release.load(); });
    });
  });
  waitUntil([&] { return paused.load(); });
  // The step is still marked as running: begin has to poll for it.
  beginWaitsForTheStep(release, stepper);
  gate.end();
}

// The loop's view is also read by other tasks (the deletion task's existence
// checks): their pause must neither lift a running step's mark, so that a
// callback goes ahead beside that step, nor set it again after the step has
// ended, so that every later callback waits out its whole limit.
TEST_F(QuietTest, APauseOutsideAStepLeavesAnotherTasksStepAlone) {
  std::atomic<bool> inside = false, release = false;
  std::jthread stepper([&] {
    gate.step([&] {
      inside = true;
      waitUntil([&] { return release.load(); });
    });
  });
  waitUntil([&] { return inside.load(); });
  gate.begin(0s);  // counted; the step still runs
  std::atomic<bool> paused = false;
  std::jthread other([&] {
    gate.pause();  // not inside a step: returns at once
    paused = true;
  });
  other.join();
  EXPECT_TRUE(paused);
  // The step's mark is still there: a second callback has to wait for it.
  beginWaitsForTheStep(release, stepper);
  gate.end();
  gate.end();
  // Once both have settled, nothing is marked: a new callback begins at once
  // on the fake clock, which would never move for it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  waitUntil([&] { return gate.counted() == 0; });
  gate.begin(2s);
  gate.end();
}

TEST_F(QuietTest, AStepThatThrowsIsMarkedFinished) {
  EXPECT_THROW(gate.step([] { throw std::runtime_error("step failed"); }), std::runtime_error);
  gate.begin(2s);  // would poll for ever on the fake clock if the step still counted
  EXPECT_EQ(gate.counted(), 1);
  gate.end();
}

TEST(QuietLifetimeTest, AGateWithPendingTimersStopsPromptly) {
  testkit::FakeClock clock;
  {
    quiet gate(clock, 1s);
    gate.begin(2s);
    gate.end();
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  EXPECT_EQ(clock.Sleepers(), 0);
}

}  // namespace
}  // namespace davevizida::winsync
