#include "internal/winsync/task_counter.h"

#include <utility>

namespace davevizida::winsync {

taskCounter::~taskCounter() {
  wait();
}

bool taskCounter::enter() {
  base::MutexLock lock(mu);
  if (closed) return false;
  ++count;
  return true;
}

void taskCounter::leave() {
  base::MutexLock lock(mu);
  if (--count == 0) idle.notify_all();
}

bool taskCounter::go(std::function<void()> fn, bool adopt) {
  reap();
  base::MutexLock lock(mu);
  if (closed) return false;
  if (!adopt) ++count;
  live.emplace_back();
  auto self = std::prev(live.end());
  // The thread moves itself to the finished list as its last act, so that
  // the group can join it; the list node stays put while it runs.
  *self = std::thread([this, self, fn = std::move(fn)] {
    fn();
    base::MutexLock done(mu);
    finished.splice(finished.end(), live, self);
    if (--count == 0) idle.notify_all();
  });
  return true;
}

void taskCounter::close() {
  base::MutexLock lock(mu);
  closed = true;
}

void taskCounter::reopen() {
  base::MutexLock lock(mu);
  closed = false;
}

void taskCounter::wait() {
  {
    base::MutexLock lock(mu);
    idle.wait(lock, [&]() REQUIRES(mu) { return count == 0; });
  }
  reap();
}

int taskCounter::running() {
  base::MutexLock lock(mu);
  return count;
}

void taskCounter::reap() {
  std::list<std::thread> done;
  {
    base::MutexLock lock(mu);
    done.swap(finished);
  }
  for (std::thread& t : done) t.join();
}

}  // namespace davevizida::winsync
