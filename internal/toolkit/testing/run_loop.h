// Driving a real kit's loop from a test: the loop runs on the test's thread
// (the UI thread) while the test's steps run on another.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

#include "internal/toolkit/app.h"

namespace davevizida::toolkit {

// Runs the app's loop until steps return (then quits it); false when the
// steps had not ended within 60 s (the loop is quit all the same).
inline bool RunWhile(App& app, const std::function<void()>& steps) {
  using namespace std::chrono_literals;
  std::atomic<bool> done{false};
  std::jthread driver([&] {
    steps();
    done = true;
    app.Quit();
  });
  std::jthread limit([&](std::stop_token stop) {
    for (int i = 0; i < 600 && !stop.stop_requested() && !done; i++) {
      std::this_thread::sleep_for(100ms);
    }
    if (!done) app.Quit();
  });
  app.Run();
  driver.join();
  limit.request_stop();
  return done;
}

// Runs fn on the UI thread and gives its result, from a step.
template <class Fn>
auto OnUI(App& app, Fn fn) {
  using R = decltype(fn());
  std::promise<R> p;
  app.Post([&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return p.get_future().get();
}

}  // namespace davevizida::toolkit
