// The operations that move the state machine: mount, unmount, shutdown, mode
// switch, the pending-upload guard, flushing and waiting for uploads, and
// refresh.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/internal.h"
#include "internal/base/text.h"
#include "pkg/nimbo/errors.h"

namespace davevizida::agent {

using namespace std::chrono_literals;

namespace {

bool stoppable(const State& s) {
  return s == kStateStarting || s == kStateMounted || s == kStateReconnecting ||
         s == kStateRetrying;
}

// Where stopping comes to rest: "stopped" only while an account is saved,
// which the status shows by its e-mail; else "signed_out".
State resting(const agent::Status& s) {
  return s.Email.empty() ? kStateSignedOut : kStateStopped;
}

}  // namespace

base::Error Agent::Mount(const base::Context& ctx) {
  if (base::Error err = op.Lock(ctx)) return err;
  OpHold hold(op);
  {
    base::MutexLock lock(mu);
    wantMounted = true;
  }
  return mountAndClassify(ctx);
}

base::Error Agent::retryMount(const base::Context& ctx, uint64_t mountsSeen) {
  if (base::Error err = op.Lock(ctx)) return err;
  OpHold hold(op);
  {
    // A user operation that ran while this retry waited for the lock may
    // have given up the mount (sign-out, unmount); it is not brought back.
    base::MutexLock lock(mu);
    if (!wantMounted) return {};
    // Or it was the mount itself, still under way when the poll failed: the
    // storage has just come up, and that mount's wake-up polls it.
    if (mounts != mountsSeen) return {};
  }
  setStatus([](agent::Status& s) { s.State = kStateRetrying; });
  return mountAndClassify(ctx);
}

base::Error Agent::mountAndClassify(const base::Context& ctx) {
  base::Error err = mountLocked(ctx);
  if (!err) return {};
  State next = kStateRetrying;
  {
    base::MutexLock lock(mu);
    if (base::Is(err, nimbo::ErrBadLogin)) {
      wantMounted = false;
      account.reset();
      next = kStateNeedsLogin;
    } else if (base::Is(err, ErrSignedOut)) {
      wantMounted = false;
      next = kStateSignedOut;
    } else if (isConfigError(err)) {
      wantMounted = false;
      next = kStateStopped;
    }
  }
  std::string message = userMessage(err);
  setStatus([&](agent::Status& s) {
    s.State = next;
    s.Message = message;
  });
  log.Error("mount failed", {{"err", err}, {"state", next.String()}});
  return err;
}

base::Error Agent::mountLocked(const base::Context& ctx) {
  base::Result<nimbo::Account> acc = loadAccount();
  if (!acc) return acc.error();
  setStatus([&](agent::Status& s) {
    s.State = kStateStarting;
    s.Email = acc->Email;
    s.Message.clear();
  });
  base::Result<nimbo::Info> info = deps.Probe(ctx, deps.AuthURL, *acc);
  if (!info) return info.error();
  setStatus([&](agent::Status& s) {
    if (info->QuotaBytes > 0) {
      applyUsage(s, info->UsedBytes, info->QuotaBytes);
    } else if (s.QuotaBytes == 0) {
      s.UsedBytes = info->UsedBytes;
    }
  });
  config::Settings copy = Settings();
  // Room in the drive's cache for what is kept on this computer; the
  // settings file keeps the configured size.
  copy.CacheMaxSize = cacheBudget(copy.CacheMaxSize, pinnedBytes());
  std::shared_ptr<Backend> b = be();
  base::Result<Started> started = b->Start(ctx, *acc, copy, *info);
  if (!started) return started.error();
  std::string name = b->Name();
  {
    base::MutexLock lock(mu);
    ++mounts;
  }
  setStatus([&](agent::Status& s) {
    s.State = kStateMounted;
    s.MountPoint = started->Location;
    s.Message = started->Note;
    s.Backend = name;
  });
  poke();
  pokeKeeper();
  return {};
}

base::Error Agent::stopBackend(const base::Context& ctx, const State& target) {
  setStatus([](agent::Status& s) {
    if (stoppable(s.State)) s.State = kStateStopping;
  });
  base::Error err = be()->Stop(ctx);
  setStatus([&](agent::Status& s) {
    s.State = target == kStateStopped ? resting(s) : target;
    s.MountPoint.clear();
    s.UploadsQueued = 0;
    s.UploadsInProgress = 0;
    s.PendingBytes = 0;
    s.DeletesQueued = 0;
    s.DeletesDone = 0;
    s.DeletesFailed = 0;
  });
  return err;
}

base::Error Agent::Unmount(const base::Context& ctx, bool force) {
  if (base::Error err = op.Lock(ctx)) return err;
  OpHold hold(op);
  if (!force) {
    if (base::Error err = checkPending(ctx)) return err;
  }
  {
    base::MutexLock lock(mu);
    wantMounted = false;
  }
  return stopBackend(ctx, kStateStopped);
}

base::Error Agent::Shutdown(const base::Context& ctx) {
  if (base::Error err = op.Lock(ctx)) return err;
  OpHold hold(op);
  {
    base::MutexLock lock(mu);
    wantMounted = false;
  }
  return stopBackend(ctx, kStateStopped);
}

base::Error Agent::SwitchMode(const base::Context& ctx, std::string_view requested) {
  std::string mode = requested.empty() ? "zovaz" : std::string(requested);
  if (mode != "zovaz" && !deps.Backends.contains(mode))
    return base::Newf("mode {} is not available on this computer", base::Quote(mode));
  auto current = [this] {
    std::string m = Settings().Mode;
    return m.empty() ? std::string("zovaz") : m;
  };
  // Asking for the mode in use stays instant: no lock, no pending check.
  if (current() == mode) return {};

  if (base::Error err = op.Lock(ctx)) return err;
  OpHold hold(op);
  // Another switch may have finished while this one waited for the lock.
  if (current() == mode) return {};
  if (base::Error err = checkPending(ctx)) return err;
  bool wanted = false;
  {
    base::MutexLock lock(mu);
    wanted = wantMounted;
    wantMounted = false;
  }
  if (base::Error err = stopBackend(ctx, kStateStopped))
    log.Warn("stop before mode switch", {{"err", err}});
  // Files may have been written into the drive while it was stopping; the
  // drive's cache is deleted below, so they are looked for once more.
  if (base::Error err = keepWhenPending(ctx, wanted)) return err;
  std::shared_ptr<Backend> next = newBackend(mode);
  {
    base::MutexLock lock(mu);
    backend = std::move(next);
  }
  // The lock is held through the save, so that a second switch reads the
  // new mode.
  if (base::Error err = UpdateSettings([&](config::Settings& s) { s.Mode = mode; })) return err;
  log.Info("presentation mode changed", {{"mode", mode}});
  releaseOthers(ctx, Settings().Email);
  hold.Release();
  if (wanted) return Mount(ctx);
  return {};
}

base::Error Agent::keepWhenPending(const base::Context& ctx, bool wanted) {
  base::Error refusal = pendingNow(ctx);
  if (!refusal) return {};
  {
    base::MutexLock lock(mu);
    wantMounted = wanted;
  }
  if (wanted) {
    // A failed restart has set its state; the caller learns of the refusal.
    base::Ignore(mountAndClassify(ctx));
  } else {
    setStatus([](agent::Status& s) { s.State = resting(s); });
  }
  return refusal;
}

base::Result<std::vector<rclone::QueueItem>> Agent::Pending(const base::Context& ctx) {
  return be()->Pending(ctx);
}

base::Error Agent::pendingNow(const base::Context& ctx) {
  base::Result<std::vector<rclone::QueueItem>> items = Pending(ctx);
  if (!items) return items.error();
  if (!items->empty()) return pendingError(*items);
  return {};
}

base::Error Agent::checkPending(const base::Context& ctx) {
  if (base::Error err = pendingNow(ctx)) return err;
  // A file saved just now may not be queued yet: look once more.
  if (base::Error err = clock().Sleep(ctx, 750ms)) return err;
  return pendingNow(ctx);
}

base::Error Agent::CheckPending(const base::Context& ctx) {
  return checkPending(ctx);
}

base::WithError<int> Agent::FlushUploads(const base::Context& ctx) {
  base::WithError<int> started = be()->Expedite(ctx);
  poke();
  return started;
}

base::Error Agent::WaitForUploads(
    const base::Context& ctx, const std::function<void(int64_t files, int64_t bytes)>& progress) {
  for (;;) {
    base::Result<std::vector<rclone::QueueItem>> items = Pending(ctx);
    if (!items) return items.error();
    if (items->empty()) return {};
    if (progress) {
      int64_t bytes = 0;
      for (const rclone::QueueItem& item : *items) bytes += item.Size;
      progress(static_cast<int64_t>(items->size()), bytes);
    }
    if (base::Error err = clock().Sleep(ctx, 1s)) return err;
  }
}

base::Error Agent::Refresh(const base::Context& ctx) {
  base::Error err = be()->Refresh(ctx);
  pokeKeeper();
  return err;
}

}  // namespace davevizida::agent
