// Short tasks the kit and the app start without waiting for them (a
// notification, a browser start, a post to the UI thread), each on a thread
// of its own, all joined when the group goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace davevizida::toolkit {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn; returns at once. Finished tasks are forgotten on the way.
  void Spawn(std::function<void()> fn) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    std::erase_if(tasks_, [](const std::shared_ptr<Task>& t) { return t->done.load(); });
    auto t = std::make_shared<Task>();
    t->thread = std::jthread([done = &t->done, fn = std::move(fn)] {
      fn();
      *done = true;
    });
    tasks_.push_back(std::move(t));
  }

  // Waits for every task started so far.
  void Join() EXCLUDES(mu_) {
    std::vector<std::shared_ptr<Task>> all;
    {
      base::MutexLock lock(mu_);
      all.swap(tasks_);
    }
    all.clear();
  }

 private:
  struct Task {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  base::Mutex mu_;
  std::vector<std::shared_ptr<Task>> tasks_ GUARDED_BY(mu_);
};

}  // namespace davevizida::toolkit
