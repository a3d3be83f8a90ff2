// An awaitable group of owned tasks: each task runs on a thread of its own,
// which the group joins. Closing the group refuses new tasks, so a waiter
// knows that none starts after it has seen the count reach zero.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/task_counter.h is private to the winsync package"
#endif

#include <condition_variable>
#include <functional>
#include <list>
#include <thread>

#include "internal/base/mutex.h"

namespace davevizida::winsync {

class taskCounter {
 public:
  taskCounter() = default;
  // Waits for every task.
  ~taskCounter();
  taskCounter(const taskCounter&) = delete;
  taskCounter& operator=(const taskCounter&) = delete;

  // Counts one more member that is not a task of the group (a callback
  // running on the platform's thread); false, counting nothing, once closed.
  bool enter() EXCLUDES(mu);
  // That member is done.
  void leave() EXCLUDES(mu);
  // Runs fn on a new thread counted by the group; with adopt, the thread
  // takes over the count of an earlier enter instead of raising it. False,
  // with nothing started and the count unchanged, once closed.
  bool go(std::function<void()> fn, bool adopt = false) EXCLUDES(mu);

  // Refuses new members from now on; reopen takes them again.
  void close() EXCLUDES(mu);
  void reopen() EXCLUDES(mu);
  // Returns when no member is counted, every finished thread joined.
  void wait() EXCLUDES(mu);
  int running() EXCLUDES(mu);

 private:
  void reap() EXCLUDES(mu);

  base::Mutex mu;
  std::condition_variable_any idle;
  int count GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  // Threads whose task has ended and that wait to be joined.
  std::list<std::thread> finished GUARDED_BY(mu);
  std::list<std::thread> live GUARDED_BY(mu);
};

}  // namespace davevizida::winsync
