// The deletion queue: a placeholder the user deletes is approved inside the
// NOTIFY_DELETE callback and deleted in Nimbo afterwards, by the deletion
// task, once Windows has reported the local deletion done. Nothing here is
// stored: a stop forgets what has not been carried out, and the next plan
// treats the Nimbo item like any other.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "internal/winsync/identity.h"
#include "internal/winsync/names.h"
#include "internal/winsync/syncer.h"
#include "internal/winsync/task_group.h"
#include "pkg/syncengine/errors.h"

namespace davevizida::winsync {

using namespace std::chrono_literals;

namespace {

// An approval that is not running is forgotten after this.
constexpr base::Duration kApprovalLife = 1h;
// Windows reports the end of a deletion when its last handle closes; an
// approval whose report never comes (a child refused, a file locked) would
// otherwise hold placeholders at and under its path back for an hour.
constexpr base::Duration kCompletionWait = 60s;
// While work remains, the task looks again this often.
constexpr base::Duration kRecheck = 500ms;
// Before retry 1, 2, ...; its length is the number of retries.
constexpr base::Duration kBackoff[] = {10s, 30s, 60s, 2min, 5min};
constexpr int64_t kRetries = std::size(kBackoff);

int64_t depth(std::string_view rel) {
  return std::count(rel.begin(), rel.end(), '/');
}

// Deletions the queue gives up on at once: trying again cannot change them.
bool final(const base::Error& err) {
  return base::Is(err, syncengine::ErrChanged) || base::Is(err, ErrLocalChanged) ||
         base::Is(err, ErrChangedRemotely);
}

}  // namespace

// Approval -------------------------------------------------------------------

base::Error syncer::approveDelete(const base::Context& ctx, std::string_view rel,
                                  std::string_view blob, bool isDir) {
  auto id = DecodeIdentity(blob);
  if (!id) return {};  // not ours: Windows deletes it, Nimbo is not asked
  if (!isDir) {
    auto item = eng.Item(ctx, id->ID);
    if (!item) {
      if (!base::Is(item.error(), syncengine::ErrItemNotFound)) return item.error();
    } else if (!sameContent(item->Version, id->Version)) {
      kick();
      return base::Wrapf(ErrChangedRemotely, "{}: {}", rel, ErrChangedRemotely);
    }
  }
  const base::Time at = now();
  base::MutexLock lock(delMu);
  purgeLocked(at);
  std::string key = foldKey(rel);
  dropLocked(key);
  deletion d;
  d.rel = std::string(rel);
  d.blob = std::string(blob);
  d.isDir = isDir;
  d.at = at;
  approved[key] = std::move(d);
  log.Debug("deletion approved", {{"path", rel}});
  return {};
}

void syncer::undoDelete(std::string_view rel) {
  {
    base::MutexLock lock(delMu);
    dropLocked(foldKey(rel));
  }
  log.Debug("deletion undone", {{"path", rel}});
}

void syncer::deleted(std::string_view rel) {
  bool found = false;
  {
    base::MutexLock lock(delMu);
    if (auto it = approved.find(foldKey(rel)); it != approved.end()) {
      found = true;
      if (it->second.done.IsZero()) it->second.done = now();
    }
  }
  log.Debug("deletion reported done", {{"path", rel}, {"approved", found}});
  if (found) signalDeletes();
}

void syncer::dropLocked(std::string_view key) {
  auto it = approved.find(key);
  if (it == approved.end()) return;
  bool counted = it->second.counted;
  approved.erase(it);
  if (counted) track_.deleteDropped(1);
}

void syncer::purgeLocked(base::Time at) {
  std::vector<std::string> old;
  for (const auto& [key, d] : approved) {
    if (inflight.contains(key)) continue;
    base::Duration age = at.Sub(d.at);
    if (age > kApprovalLife || (d.done.IsZero() && age > kCompletionWait)) old.push_back(key);
  }
  for (const std::string& key : old) dropLocked(key);
}

// The task ----------------------------------------------------------------------

void syncer::signalDeletes() {
  base::MutexLock lock(delMu);
  delWake = true;
  if (delInterrupt) delInterrupt();
  delSignal.notify_all();
}

void syncer::runDeletes(const base::Context& ctx) {
  // The background downloads end with the same context; the provider's stop
  // waits for this task, and so for them.
  struct joinDownloads {
    taskCounter& tasks;
    ~joinDownloads() { tasks.wait(); }
  } join{dlTasks};
  for (;;) {
    bool again = drainDeletes(ctx);
    ++drained;
    if (ctx.Done()) return;
    base::MutexLock lock(delMu);
    if (!delWake) {
      delSleeping = true;
      delTimed = again;
      if (again) {
        auto [turn, stop] = base::WithCancel(ctx);
        delInterrupt = stop;
        lock.unlock();
        base::Ignore(clock.Sleep(turn, kRecheck));  // ended by a signal or the context
        lock.lock();
        delInterrupt = nullptr;
      } else {
        ctx.Wait(delSignal, lock, [&]() REQUIRES(delMu) { return delWake; });
      }
      delSleeping = false;
    }
    delWake = false;
    if (ctx.Done()) return;
  }
}

bool syncer::deletesIdle(bool* timed) {
  base::MutexLock lock(delMu);
  if (timed != nullptr) *timed = delTimed;
  return delSleeping && !delWake;
}

bool syncer::drainDeletes(const base::Context& ctx) {
  std::vector<deletion> ready;
  bool waiting = false;
  {
    base::MutexLock lock(delMu);
    purgeLocked(now());
    for (const auto& [key, d] : approved) {
      if (!d.done.IsZero()) ready.push_back(d);
    }
    // An approval waiting for its completion is looked at again, so that it
    // expires even when nothing else happens.
    if (ready.size() < approved.size()) waiting = true;
  }
  std::stable_sort(ready.begin(), ready.end(),
                   [](const deletion& a, const deletion& b) { return a.done.Before(b.done); });

  bool again = waiting;
  const base::Time at = now();
  std::vector<deletion> candidates, files, folders;
  for (deletion& d : ready) {
    if (ctx.Done()) return false;
    if (exists(d.rel)) {
      again = true;
      continue;
    }
    candidates.push_back(d);
    if (at.Before(d.retry)) {
      again = true;
      continue;
    }
    (d.isDir ? folders : files).push_back(std::move(d));
  }
  {
    base::MutexLock lock(delMu);
    int64_t count = 0;
    for (const deletion& d : candidates) {
      auto it = approved.find(foldKey(d.rel));
      if (it == approved.end() || it->second.at != d.at || it->second.counted) continue;
      it->second.counted = true;
      ++count;
    }
    if (count > 0) track_.deleteQueued(count);
  }

  if (deleteBatch(ctx, files)) again = true;
  std::stable_sort(folders.begin(), folders.end(), [](const deletion& a, const deletion& b) {
    return depth(a.rel) > depth(b.rel);
  });
  for (size_t from = 0; from < folders.size();) {
    size_t to = from;
    while (to < folders.size() && depth(folders[to].rel) == depth(folders[from].rel)) ++to;
    std::vector<deletion> run(folders.begin() + from, folders.begin() + to);
    if (deleteBatch(ctx, run)) again = true;
    from = to;
  }
  return again;
}

bool syncer::deleteBatch(const base::Context& ctx, const std::vector<deletion>& batch) {
  if (batch.empty()) return false;
  const int slots = opt.DeleteWorkers > 0 ? opt.DeleteWorkers : 8;
  std::mutex mu;
  std::condition_variable_any freed;
  int busy = 0;
  bool again = false;
  {
    taskGroup workers;
    for (const deletion& d : batch) {
      if (ctx.Done()) break;
      deletion running;
      {
        base::MutexLock lock(delMu);
        std::string key = foldKey(d.rel);
        auto it = approved.find(key);
        if (it == approved.end() || it->second.at != d.at) continue;  // dropped or replaced
        if (d.isDir && pendingBelowLocked(key)) {
          std::lock_guard l(mu);
          again = true;
          continue;
        }
        running = std::move(it->second);
        approved.erase(it);
        inflight.insert(key);
      }
      {
        std::unique_lock lock(mu);
        // A deletion taken from the map runs even when the context ends
        // meanwhile: deleteQueued then reports it dropped.
        freed.wait(lock, [&] { return busy < slots; });
        ++busy;
      }
      workers.Go([&, running](const base::Context&) {
        bool more = deleteQueued(ctx, running);
        std::lock_guard lock(mu);
        if (more) again = true;
        --busy;
        freed.notify_all();
      });
    }
    workers.Wait(base::Context());
  }
  std::lock_guard lock(mu);
  return again;
}

bool syncer::pendingBelowLocked(std::string_view key) {
  std::string prefix = std::string(key) + "/";
  for (const auto& [k, d] : approved)
    if (k.starts_with(prefix) && !d.done.IsZero()) return true;
  for (const std::string& k : inflight)
    if (k.starts_with(prefix)) return true;
  return false;
}

bool syncer::deleteQueued(const base::Context& ctx, const deletion& d) {
  // The drain saw the path absent, but a folder may have been restored since;
  // its placeholders are the user's again.
  base::Error err = exists(d.rel) ? errStillPresent : deleteRemote(ctx, d.rel, d.blob, d.isDir);
  std::string key = foldKey(d.rel);
  base::MutexLock lock(delMu);
  inflight.erase(key);
  if (base::Is(err, errStillPresent)) {
    // Not an attempt: it waits like any present path.
    if (approved.contains(key)) {
      if (d.counted) track_.deleteDropped(1);
      return false;
    }
    approved[key] = d;
    return true;
  }
  if (!err) {
    gone[key] = now();
    track_.deleteFinished(false);
    return false;
  }
  if (!ctx.Done() && !final(err) && d.tries < kRetries) {
    log.Warn("deletion in Nimbo failed; will retry",
             {{"path", d.rel}, {"err", err}, {"attempt", d.tries + 1}});
    deletion next = d;
    next.retry = now().Add(kBackoff[d.tries]);
    ++next.tries;
    if (approved.contains(key)) {
      // Approved anew meanwhile: the newer approval decides.
      track_.deleteDropped(1);
      return false;
    }
    approved[key] = std::move(next);
    return true;
  }
  if (ctx.Done()) {
    track_.deleteDropped(1);
    return false;
  }
  log.Warn("deleted locally, but not in Nimbo", {{"path", d.rel}, {"err", err}});
  track_.fail(d.rel, err, now());
  track_.deleteFinished(true);
  return false;
}

// Queries for the loop -----------------------------------------------------------

bool syncer::deletingLocked(std::string_view rel) {
  for (std::string key = foldKey(rel); !key.empty(); key = std::string(parentRel(key))) {
    if (approved.contains(key) || inflight.contains(key)) return true;
  }
  return false;
}

std::vector<Action> syncer::notDeleting(std::vector<Action> actions) {
  base::MutexLock lock(delMu);
  if (approved.empty() && inflight.empty()) return actions;
  std::erase_if(actions, [&](const Action& a) REQUIRES(delMu) {
    return a.Kind == ActionKind::kCreatePlaceholder && deletingLocked(a.Item.Path);
  });
  return actions;
}

bool syncer::placeholderStale(const base::Context& ctx, const syncengine::Item& item) {
  bool deleting, wasGone;
  {
    base::MutexLock lock(delMu);
    deleting = deletingLocked(item.Path);
    wasGone = goneLocked(item.Path);
  }
  if (deleting) return true;
  auto rec = eng.Item(ctx, item.ID);
  if (!rec) {
    if (base::Is(rec.error(), syncengine::ErrItemNotFound)) return true;
  } else if (rec->Path != item.Path) {
    return true;  // moved since the plan was made
  }
  if (!wasGone) return false;
  syncengine::Engine::Confirmed c =
      item.IsFolder ? eng.ConfirmFolder(ctx, item.Path) : eng.Confirm(ctx, item.Path);
  if (c.err) return false;
  return !c.found;
}

}  // namespace davevizida::winsync
