// Background tasks that their owner counts, can cancel and joins: work that
// an operation starts and does not wait for (the fetch of a pinned file's new
// content after a refresh) still ends before what it uses goes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace davevizida::winsync {

class taskGroup {
 public:
  taskGroup();
  // Stop.
  ~taskGroup();
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // Runs fn on a thread of its own with the group's context, which ends at
  // Stop. After Stop nothing is started any more.
  void Go(std::function<void(const base::Context&)> fn) EXCLUDES(mu);
  // The tasks that have not ended yet.
  int Running() EXCLUDES(mu);
  // Waits until no task runs or ctx ends; false when ctx ended first.
  bool Wait(const base::Context& ctx) EXCLUDES(mu);
  // Ends the group's context and joins every task.
  void Stop() EXCLUDES(mu);

 private:
  // Joins the threads of tasks that have ended.
  void reap() EXCLUDES(mu);

  base::Context ctx;
  base::CancelFunc cancel;

  base::Mutex mu;
  std::condition_variable_any ended;
  bool stopped GUARDED_BY(mu) = false;
  uint64_t next GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::thread> running GUARDED_BY(mu);
  // Threads whose task has returned, joined by the next Go, Wait or Stop.
  std::vector<std::thread> done GUARDED_BY(mu);
};

}  // namespace davevizida::winsync
