// The run loop: polls the backend, republishes the status and retries a
// wanted mount with a doubling wait; and the keep loop it owns.
#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/internal.h"
#include "internal/base/text.h"

namespace davevizida::agent {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kFirstRetryWait = 2s;
constexpr base::Duration kLongestRetryWait = 120s;

}  // namespace

std::string offlineMessage(const Stats& stats) {
  std::string text = "Can't reach Nimbo";
  if (!stats.OfflineSince.IsZero()) {
    base::Time local = stats.OfflineSince.Local();
    text += fmt::format(" since {:02d}:{:02d}", local.Hour(), local.Minute());
  }
  text += ": files on this computer still open, and changes upload when the connection is back";
  if (!stats.OfflineReason.empty()) text += " (" + stats.OfflineReason + ")";
  return text;
}

std::string retryMessage(const base::Error& err, base::Duration wait) {
  auto seconds = std::chrono::round<std::chrono::seconds>(wait);
  return fmt::format("{} \u2014 retrying in {}", userMessage(err),
                     base::FormatDuration(std::chrono::duration_cast<base::Duration>(seconds)));
}

void Agent::Run(const base::Context& ctx) {
  config::Settings start = Settings();
  if (!start.Email.empty() && start.AutoMount) {
    // Mount has set the state that its failure calls for.
    base::Ignore(Mount(ctx));
  }
  std::jthread keeper([this, ctx] { keepLoop(ctx); });

  base::Duration wait = kFirstRetryWait;
  // No retry is due before this time; the minimum means none is waiting.
  base::SteadyClock::time_point nextRetry = base::SteadyClock::time_point::min();
  base::SteadyClock::time_point nextTick = clock().Steady() + deps.PollInterval;
  for (;;) {
    // The first of a wake-up, a tick and the end of the context.
    for (;;) {
      if (ctx.Done()) return;
      base::SteadyClock::time_point now = clock().Steady();
      if (now >= nextTick) {
        // Ticks missed while busy collapse into this one.
        while (nextTick <= now) nextTick += deps.PollInterval;
        break;
      }
      if (wake.Wait(ctx, clock(), nextTick - now)) break;
    }
    if (ctx.Done()) return;

    bool wanted = false;
    uint64_t mountsSeen = 0;
    {
      base::MutexLock lock(mu);
      wanted = wantMounted;
      mountsSeen = mounts;
    }
    if (wanted && !pollStats(ctx)) {
      if (clock().Steady() < nextRetry) continue;
      base::Error err = retryMount(ctx, mountsSeen);
      if (!err) {
        wait = kFirstRetryWait;
        nextRetry = base::SteadyClock::time_point::min();
        continue;
      }
      if (ctx.Done()) return;
      nextRetry = clock().Steady() + wait;
      std::string message = retryMessage(err, wait);
      setStatus([&](agent::Status& s) {
        if (s.State == kStateRetrying) s.Message = message;
      });
      wait = std::min(wait * 2, kLongestRetryWait);
      continue;
    }
    wait = kFirstRetryWait;
  }
}

bool Agent::pollStats(const base::Context& ctx) {
  std::shared_ptr<Backend> b = be();
  std::optional<Stats> stats = b->Check(ctx);
  if (!stats) return false;
  std::string name = b->Name();
  std::string offline = stats->Offline ? offlineMessage(*stats) : std::string();

  agent::Status copy;
  std::vector<Listener> targets;
  bool refused = false;
  {
    base::MutexLock lock(mu);
    // A sign-out, unmount or switch that ran while Check did has stopped the
    // backend and published its state; these counters are out of date.
    if (!wantMounted) return true;
    if (stats->QuotaRefusedAt.After(quotaRefused)) {
      quotaRefused = stats->QuotaRefusedAt;
      refused = true;
    }
    State before = status.State;
    agent::Status& s = status;
    if (refused) {
      s.StorageFull = true;
      s.StorageLevel = storagelevel::String(s.Level());
    }
    s.State = kStateMounted;
    if (stats->Offline) {
      s.State = kStateReconnecting;
      s.Message = offline;
    } else if (base::HasPrefix(s.Message, "Can't reach Nimbo")) {
      s.Message.clear();
    }
    s.MountPoint = stats->Location;
    s.UploadsQueued = stats->UploadsQueued;
    s.UploadsInProgress = stats->UploadsInProgress;
    s.PendingBytes = stats->PendingBytes;
    s.ErroredFiles = stats->ErroredFiles;
    s.CacheOutOfSpace = stats->CacheOutOfSpace;
    s.Transfers = stats->Transfers;
    s.DeletesQueued = stats->DeletesQueued;
    s.DeletesDone = stats->DeletesDone;
    s.DeletesFailed = stats->DeletesFailed;
    s.Backend = name;
    if (stats->UploadsQueued + stats->UploadsInProgress == 0 &&
        base::HasPrefix(s.Message, "Resuming"))
      s.Message.clear();
    if (s.State != before) s.Since = clock().Now();
    copy = s;
    targets = listeners;
  }
  if (refused) log.Warn("Nimbo refused an upload: the account's storage is full");
  deliver(copy, targets);
  return true;
}

}  // namespace davevizida::agent
