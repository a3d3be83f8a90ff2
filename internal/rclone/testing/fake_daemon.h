// Daemons of the fake rclone for the package's tests, and the checks that no
// test leaves an rclone behind.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/rclone/daemon.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fakerclone/fake_rclone.h"
#include "internal/testkit/matchers.h"

namespace davevizida::rclone::testing {

// Whether the process is gone (or a zombie nobody reaped yet).
inline bool ProcessGone(int64_t pid) {
  if (kill(static_cast<pid_t>(pid), 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits (up to 10 s) until the process is gone.
inline bool AwaitGone(int64_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Options that start the fake with its script and record.
inline Options FakeOptions(const testkit::FakeRclone& fake) {
  Options o;
  o.Binary = testkit::FakeRclonePath();
  o.Env = fake.Env();
  o.ConfigFile = fake.file("rclone.conf");
  o.CacheDir = fake.file("cache");
  return o;
}

// A fixture whose fake's every started daemon must be gone at the end.
class FakeDaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const base::Json& start : fake_.Records("start")) {
      int64_t pid = start.value("pid", int64_t{0});
      EXPECT_TRUE(AwaitGone(pid)) << "rclone " << pid << " was left running";
      if (!ProcessGone(pid)) kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }

  std::unique_ptr<Daemon> StartFake(Options opts) {
    auto d = Start(base::Context(), opts);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Text());
    return d ? std::move(*d) : nullptr;
  }
  std::unique_ptr<Daemon> StartFake() { return StartFake(FakeOptions(fake_)); }

  // Start on a fake clock: a readiness pause passes once the fake listens,
  // so the next call finds it.
  std::unique_ptr<Daemon> StartFake(Options opts, testkit::FakeClock& clock) {
    opts.Clock = &clock;
    std::atomic<bool> started{false};
    std::unique_ptr<Daemon> d;
    std::jthread starter([&] {
      d = StartFake(opts);
      started = true;
    });
    size_t listening = fake_.Records("listening").size();
    while (!started) {
      if (clock.Sleepers() > 0 && fake_.Records("listening").size() > listening)
        clock.Advance(std::chrono::milliseconds(200));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return d;
  }

  testkit::FakeRclone fake_;
};

}  // namespace davevizida::rclone::testing
