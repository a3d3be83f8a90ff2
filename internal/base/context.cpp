/*
 * Builds a context from a shared State, which holds the reason for ending and a stop source, and
 * an immutable chain of values beside it. The cancel function, the parent's end and the deadline
 * all lead to State::Cancel, which records the reason before it requests the stop, so whoever the
 * token wakes finds Err set. A state is tied to its parent by a stop callback and, if it has a
 * deadline of its own, to one timer thread. These links are weak and keep no state alive.
 */
#include "internal/base/context.h"

#include <map>
#include <thread>

namespace davevizida::base {

namespace {

// Ends contexts at their deadlines. One thread serves the whole process; it
// is joined when the last owner (the static instance, or a context that
// outlives it at exit) lets go.
class TimerService {
 public:
  using Entry = std::multimap<SteadyClock::time_point, std::weak_ptr<Context::State>>::iterator;

  TimerService() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~TimerService() {
    thread_.request_stop();
    cv_.notify_all();
  }

  // The timer fields of a state are guarded by this service's lock.
  void Arm(const std::shared_ptr<Context::State>& state, SteadyClock::time_point when);
  void Disarm(Context::State* state);

  static std::shared_ptr<TimerService> Get() {
    static std::shared_ptr<TimerService> instance = std::make_shared<TimerService>();
    return instance;
  }

 private:
  void Run(std::stop_token stop);

  Mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<SteadyClock::time_point, std::weak_ptr<Context::State>> entries_ GUARDED_BY(mu_);
  // Declared last, so the thread starts after the members it uses exist and is joined before they
  // are destroyed.
  std::jthread thread_;
};

}  // namespace

// Immutable once made, shared by a context and its descendants.
struct Context::Values {
  const void* key = nullptr;
  std::shared_ptr<void> value;
  std::shared_ptr<const Values> parent;
};

struct Context::State {
  Mutex mu;
  Error err GUARDED_BY(mu);
  std::shared_ptr<TimerService> timers;
  bool timerArmed = false;  // guarded by the timer service's lock
  // Valid only while timerArmed is true; other entries coming and going do not disturb a multimap
  // iterator.
  TimerService::Entry timerEntry;
  std::stop_source source;
  std::optional<SteadyClock::time_point> deadline;
  // Goes with the state and so unregisters itself; a long-lived parent does not collect callbacks
  // of dead children.
  std::optional<std::stop_callback<std::function<void()>>> onParent;

  // Ends the context with the given reason; only the first call counts.
  void Cancel(const Error& reason, bool fromTimer) {
    {
      MutexLock lock(mu);
      if (err) return;
      err = reason;
    }
    // Must run outside mu: it calls the stop callbacks on this thread, and a child's callback
    // locks this same mutex to read the reason.
    source.request_stop();
    // With fromTimer the entry is already erased or was never made, so there is nothing to disarm.
    if (timers && !fromTimer) timers->Disarm(this);
  }

  ~State() {
    // The map holds just a weak pointer, which would leave a dead entry behind. Run relies on this
    // call to remove it.
    if (timers) timers->Disarm(this);
  }
};

void TimerService::Run(std::stop_token stop) {
  MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    if (entries_.empty()) {
      cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return !entries_.empty(); });
      continue;
    }
    // A copy, because the front entry may be erased during the wait.
    auto when = entries_.begin()->first;
    if (SteadyClock::now() < when) {
      // An earlier entry armed meanwhile changes the front; wake for it.
      cv_.wait_until(lock, stop, when, [&]() REQUIRES(mu_) {
        return entries_.empty() || entries_.begin()->first != when;
      });
      continue;
    }
    std::weak_ptr<Context::State> weak = entries_.begin()->second;
    std::shared_ptr<Context::State> state = weak.lock();
    if (!state) {
      // Its state is being destroyed and will erase the entry itself.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
      continue;
    }
    // Cleared under the same lock as the erase, so a later Disarm does not use the dead iterator.
    state->timerArmed = false;
    entries_.erase(entries_.begin());
    // Cancel runs stop callbacks, and a child ended by one may call Disarm, which takes this lock.
    lock.unlock();
    state->Cancel(ErrDeadlineExceeded, true);
    // This may be the last reference, and the destructor calls Disarm, so it has to go before the
    // lock is taken again.
    state.reset();
    lock.lock();
  }
}

void TimerService::Arm(const std::shared_ptr<Context::State>& state, SteadyClock::time_point when) {
  MutexLock lock(mu_);
  state->timerEntry = entries_.emplace(when, state);
  state->timerArmed = true;
  // Only a new front entry shortens the thread's current wait; a later one is found in its turn.
  if (state->timerEntry == entries_.begin()) cv_.notify_all();
}

void TimerService::Disarm(Context::State* state) {
  MutexLock lock(mu_);
  if (!state->timerArmed) return;
  entries_.erase(state->timerEntry);
  state->timerArmed = false;
}

Error Context::Err() const {
  if (!state_) return Error();
  MutexLock lock(state_->mu);
  return state_->err;
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::stop_token Context::StopToken() const {
  if (!state_) return std::stop_token();
  return state_->source.get_token();
}

Error Context::Sleep(Duration d) const {
  if (Error err = Err()) return err;
  if (d <= Duration::zero()) return Error();
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  // The predicate is constantly false, so stray wake-ups do not cut the sleep short and the wait
  // returns false both on time-out and on stop. Err tells the two apart: it is empty after a full
  // sleep.
  if (cv.wait_for(lock, StopToken(), d, [] { return false; })) return Error();
  return Err();
}

std::unique_ptr<Context::Callback> Context::AfterFunc(std::function<void()> fn) const {
  return std::make_unique<Callback>(StopToken(), std::move(fn));
}

std::shared_ptr<void> Context::Value(const void* key) const {
  for (const Values* v = values_.get(); v != nullptr; v = v->parent.get())
    if (v->key == key) return v->value;
  return nullptr;
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  auto values = std::make_shared<Context::Values>();
  values->key = key;
  values->value = std::move(value);
  values->parent = parent.values_;
  return Context(parent.state_, std::move(values));
}

Context WithoutCancel(const Context& parent) {
  return Context(nullptr, parent.values_);
}

CancelableContext WithCancel(const Context& parent) {
  // The maximum time point stands for no deadline, so no timer is armed for it.
  return WithDeadline(parent, SteadyClock::time_point::max());
}

CancelableContext WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  auto state = std::make_shared<Context::State>();
  auto pd = parent.Deadline();
  // A parent that ends no later makes a timer needless, as its end reaches the child anyway. With
  // a parent at 40 ms and a child at 1 h, the child reports the 40 ms deadline and arms nothing.
  bool ownDeadline = deadline != SteadyClock::time_point::max() && !(pd && *pd <= deadline);
  state->deadline = ownDeadline ? std::optional(deadline) : pd;
  // Set before the link to the parent, because from then on Cancel may run on another thread and
  // reads this pointer.
  if (ownDeadline) state->timers = TimerService::Get();
  if (parent.state_) {
    std::weak_ptr<Context::State> weakChild = state;
    std::weak_ptr<Context::State> weakParent = parent.state_;
    // If the parent has already ended, the callback runs right here and the child comes back
    // ended.
    state->onParent.emplace(parent.state_->source.get_token(),
                            std::function<void()>([weakChild, weakParent] {
                              auto child = weakChild.lock();
                              if (!child) return;
                              Error reason = ErrCanceled;
                              if (auto par = weakParent.lock()) {
                                MutexLock lock(par->mu);
                                if (par->err) reason = par->err;
                              }
                              child->Cancel(reason, false);
                            }));
  }
  if (ownDeadline) {
    // A limit of zero or less ends the context before it is returned. If the parent's reason came
    // first, it stays.
    if (SteadyClock::now() >= deadline) {
      state->Cancel(ErrDeadlineExceeded, true);
    } else {
      state->timers->Arm(state, deadline);
      // A parent that ended meanwhile cancelled the state, maybe before the
      // timer was armed.
      bool ended;
      {
        MutexLock lock(state->mu);
        ended = static_cast<bool>(state->err);
      }
      if (ended) state->timers->Disarm(state.get());
    }
  }
  std::weak_ptr<Context::State> weak = state;
  // Weak, so keeping the cancel function does not keep the context alive, and calling it after the
  // state is gone does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled, false);
  };
  return {Context(std::move(state), parent.values_), std::move(cancel)};
}

CancelableContext WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent,
                      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d));
}

}  // namespace davevizida::base
