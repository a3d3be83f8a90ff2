// A gate that a test opens once, for a server thread or a task it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace davevizida::testkit {

// Waiting on it is bounded, so that code that never gets there fails the
// test instead of hanging it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // False when the gate stayed shut for the whole limit.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace davevizida::testkit
