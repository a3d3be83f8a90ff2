// A bounded set of owned threads for queued work: at most a limit of tasks
// run at once, in the order they were posted. Threads start as work comes
// and end when none is left, so an idle pool holds none; a burst costs at
// most the limit in threads, never one per task.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/task_pool.h is private to the winsync package"
#endif

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "internal/base/mutex.h"

namespace davevizida::winsync {

class taskPool {
 public:
  explicit taskPool(int limit);
  // Waits for every queued and running task.
  ~taskPool();
  taskPool(const taskPool&) = delete;
  taskPool& operator=(const taskPool&) = delete;

  // Queues fn; it runs on one of the pool's threads once fewer than the
  // limit run.
  void post(std::function<void()> fn) EXCLUDES(mu);
  // Returns when nothing is queued or running, every thread joined.
  void wait() EXCLUDES(mu);
  // Tasks running now, and tasks waiting for a thread.
  int running() EXCLUDES(mu);
  int queued() EXCLUDES(mu);

 private:
  void work(std::list<std::thread>::iterator self) EXCLUDES(mu);
  void reap() EXCLUDES(mu);

  const int limit;
  base::Mutex mu;
  std::condition_variable_any idle;
  std::deque<std::function<void()>> pending GUARDED_BY(mu);
  int busy GUARDED_BY(mu) = 0;
  // Threads that still look for work; a thread leaves for finished only
  // when it has found none, under the lock, so no posted task is left
  // without a thread to run it.
  std::list<std::thread> live GUARDED_BY(mu);
  std::list<std::thread> finished GUARDED_BY(mu);
};

}  // namespace davevizida::winsync
