#include "internal/winsync/task_group.h"

#include <utility>

namespace davevizida::winsync {

taskGroup::taskGroup() {
  auto [c, stop] = base::WithCancel(base::Context());
  ctx = c;
  cancel = std::move(stop);
}

taskGroup::~taskGroup() {
  Stop();
}

void taskGroup::Go(std::function<void(const base::Context&)> fn) {
  reap();
  base::MutexLock lock(mu);
  if (stopped) return;
  uint64_t id = next++;
  // The thread waits for the lock until its own entry is in the table, so
  // that it can hand its thread object over to be joined when it ends.
  running.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                    fn(ctx);
                    base::MutexLock end(mu);
                    auto it = running.find(id);
                    done.push_back(std::move(it->second));
                    running.erase(it);
                    ended.notify_all();
                  }));
}

int taskGroup::Running() {
  base::MutexLock lock(mu);
  return static_cast<int>(running.size());
}

bool taskGroup::Wait(const base::Context& waitCtx) {
  bool idle;
  {
    base::MutexLock lock(mu);
    idle = waitCtx.Wait(ended, lock, [&]() REQUIRES(mu) { return running.empty(); });
  }
  reap();
  return idle;
}

void taskGroup::Stop() {
  {
    base::MutexLock lock(mu);
    stopped = true;
  }
  cancel();
  {
    base::MutexLock lock(mu);
    ended.wait(lock, [&]() REQUIRES(mu) { return running.empty(); });
  }
  reap();
}

void taskGroup::reap() {
  std::vector<std::thread> finished;
  {
    base::MutexLock lock(mu);
    finished = std::move(done);
    done.clear();
  }
  for (std::thread& t : finished) t.join();
}

}  // namespace davevizida::winsync
