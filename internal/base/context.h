// Cancellation and time limits.
//
// A Context carries cancellation and an optional deadline to every operation
// that can block. It is a cheap handle; copies share one state. A child ends
// when its parent ends, when its cancel function is called, or at its
// deadline, whichever comes first:
//
//   auto [ctx, cancel] = base::WithTimeout(parent, 120s);
//   if (base::Error err = ctx.Sleep(2s)) return err;   // ended early
//
// Waits on a condition variable end with the context through its stop token:
//
//   base::MutexLock lock(mu);
//   if (!ctx.Wait(cv, lock, [&]() REQUIRES(mu) { return ready; })) return ctx.Err();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace davevizida::base {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

inline const Error ErrCanceled = New("context canceled");
inline const Error ErrDeadlineExceeded = New("context deadline exceeded");

struct CancelableContext;

class Context {
 public:
  // The background context: never ends, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<SteadyClock::time_point> Deadline() const;

  // Requested when the context ends; a token that can never stop for the
  // background context.
  std::stop_token StopToken() const;

  // Sleeps for d; returns Err() when the context ended first, else empty.
  Error Sleep(Duration d) const;

  // Waits on cv until pred() holds or the context ends; returns pred(). The
  // lock is a base::MutexLock, a std::unique_lock<base::Mutex> or (in tests)
  // a std::unique_lock<std::mutex>.
  template <class Pred>
  bool Wait(std::condition_variable_any& cv, MutexLock& lock, Pred pred) const {
    return cv.wait(lock, StopToken(), std::move(pred));
  }
  template <class Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<Mutex>& lock, Pred pred) const {
    return cv.wait(lock, StopToken(), std::move(pred));
  }
  template <class Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    return cv.wait(lock, StopToken(), std::move(pred));
  }
  // The same, but also gives up at the time limit.
  template <class Pred>
  bool WaitFor(std::condition_variable_any& cv, MutexLock& lock, Duration d, Pred pred) const {
    return cv.wait_for(lock, StopToken(), d, std::move(pred));
  }
  template <class Pred>
  bool WaitFor(std::condition_variable_any& cv, std::unique_lock<Mutex>& lock, Duration d,
               Pred pred) const {
    return cv.wait_for(lock, StopToken(), d, std::move(pred));
  }
  template <class Pred>
  bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Duration d,
               Pred pred) const {
    return cv.wait_for(lock, StopToken(), d, std::move(pred));
  }

  // Runs fn once when the context ends (at once, on this thread, when it has
  // already ended). Destroying the handle unregisters fn; after that it is
  // never called.
  using Callback = std::stop_callback<std::function<void()>>;
  [[nodiscard]] std::unique_ptr<Callback> AfterFunc(std::function<void()> fn) const;

  // The value stored under key by WithValue in this context or an ancestor
  // (the nearest one wins); nullptr when there is none.
  std::shared_ptr<void> Value(const void* key) const;

  struct State;
  struct Values;

 private:
  Context(std::shared_ptr<State> state, std::shared_ptr<const Values> values)
      : state_(std::move(state)), values_(std::move(values)) {}
  std::shared_ptr<State> state_;
  // Beside the state, not in it: a context with a value ends exactly when
  // its parent does, through the parent's own state.
  std::shared_ptr<const Values> values_;

  friend CancelableContext WithDeadline(const Context&, SteadyClock::time_point);
  friend CancelableContext WithCancel(const Context&);
  friend Context WithValue(const Context&, const void*, std::shared_ptr<void>);
  friend Context WithoutCancel(const Context&);
};

// Ends the context it came with (idempotent; safe from any thread).
using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithTimeout(const Context& parent, Duration d);
CancelableContext WithDeadline(const Context& parent, SteadyClock::time_point deadline);
// A context that ends with the parent and carries value under key besides
// the parent's values: what the pieces of one operation share, such as a
// memory of what they learnt. The key is the address of something of the
// package that owns the value.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);
// A context that never ends, for work that must finish even when the caller
// gives up (a clean-up after cancellation); it keeps the caller's values.
Context WithoutCancel(const Context& parent);

}  // namespace davevizida::base
