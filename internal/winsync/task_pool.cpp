#include "internal/winsync/task_pool.h"

#include <utility>

namespace davevizida::winsync {

taskPool::taskPool(int n) : limit(n > 0 ? n : 1) {}

taskPool::~taskPool() {
  wait();
}

void taskPool::post(std::function<void()> fn) {
  reap();
  base::MutexLock lock(mu);
  pending.push_back(std::move(fn));
  if (static_cast<int>(live.size()) >= limit) return;  // a live thread takes it next
  live.emplace_back();
  auto self = std::prev(live.end());
  // The list node stays put while the thread runs, so the thread can move
  // itself to finished as its last act.
  *self = std::thread([this, self] { work(self); });
}

void taskPool::work(std::list<std::thread>::iterator self) {
  for (;;) {
    std::function<void()> fn;
    {
      base::MutexLock lock(mu);
      if (pending.empty()) {
        finished.splice(finished.end(), live, self);
        if (live.empty()) idle.notify_all();
        return;
      }
      fn = std::move(pending.front());
      pending.pop_front();
      ++busy;
    }
    fn();
    fn = nullptr;  // what the task holds goes before it counts as done
    base::MutexLock lock(mu);
    --busy;
  }
}

void taskPool::wait() {
  {
    base::MutexLock lock(mu);
    idle.wait(lock, [&]() REQUIRES(mu) { return pending.empty() && live.empty(); });
  }
  reap();
}

int taskPool::running() {
  base::MutexLock lock(mu);
  return busy;
}

int taskPool::queued() {
  base::MutexLock lock(mu);
  return static_cast<int>(pending.size());
}

void taskPool::reap() {
  std::list<std::thread> done;
  {
    base::MutexLock lock(mu);
    done.swap(finished);
  }
  for (std::thread& t : done) t.join();
}

}  // namespace davevizida::winsync
