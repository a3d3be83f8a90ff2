/*
 * Runs an unattended update as one loop that ends in an outcome and, where there is one, an error.
 * Each pass checks that updating is enabled with a target, that no transfers are pending and that
 * the user is idle, then gives notice, waits, and repeats all but the idle check before
 * installing. An unmet busy or idle condition costs one poll interval and restarts the pass, while
 * a missing target or disabled setting ends the run as manual. The remaining functions word the
 * notice and measure idleness.
 */
#include "internal/update/auto_install.h"

#include <fmt/format.h>

namespace davevizida::update {

using namespace std::chrono_literals;

std::string String(AutoOutcome outcome) {
  switch (outcome) {
    case AutoOutcome::kInstalled:
      return "installed";
    case AutoOutcome::kManual:
      return "manual";
    case AutoOutcome::kFailed:
      return "failed";
    case AutoOutcome::kCancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators, which is shown as its number.
  return fmt::format("AutoOutcome({})", static_cast<int>(outcome));
}

// Fills in the timings alone; Env must also be set before Run, which dereferences it.
AutoInstaller DefaultAutoPolicy() {
  AutoInstaller a;
  a.NoticeDelay = 60s;
  a.PollInterval = 120s;
  a.MinIdle = 300s;
  a.MaxIdleWait = 4h;
  return a;
}

// A failed check counts as busy, so an unknown transfer state postpones the install.
bool AutoInstaller::ready(const base::Context& ctx) const {
  base::Result<update::Busy> busy = Env->Busy(ctx);
  if (!busy) {
    Log.Info("automatic update waits: could not check uploads", {{"err", busy.error().Text()}});
    return false;
  }
  if (busy->Any()) {
    Log.Info("automatic update waits for transfers to finish",
             {{"pending_files", busy->PendingFiles},
              {"pending_bytes", busy->PendingBytes},
              {"transfers", busy->Transfers}});
    return false;
  }
  return true;
}

AutoResult AutoInstaller::Run(const base::Context& ctx) const {
  auto now = [this] { return Now ? Now() : base::Now(); };
  auto wait = [&](base::Duration d) -> base::Error {
    base::Error err = After ? After(ctx, d) : base::SystemClock().Sleep(ctx, d);
    // The context's own error wins over the one the sleep reported.
    if (err) return ctx.Err() ? ctx.Err() : err;
    return {};
  };
  // Taken once, so time spent waiting for transfers also counts towards MaxIdleWait.
  const base::Time start = now();
  for (;;) {
    if (base::Error err = ctx.Err()) return {AutoOutcome::kCancelled, err};
    if (!Env->Enabled() || !Env->Target()) return {AutoOutcome::kManual, {}};
    if (!ready(ctx)) {
      if (base::Error err = wait(PollInterval)) return {AutoOutcome::kCancelled, err};
      continue;
    }
    // An idle time that cannot be read counts as idle enough.
    std::optional<base::Duration> idle = Env->Idle();
    // Once MaxIdleWait has passed, the install goes ahead even if the user is active; with the
    // default policy that is after four hours.
    if (idle && *idle < MinIdle && now().Sub(start) < MaxIdleWait) {
      auto seconds = std::chrono::round<std::chrono::seconds>(*idle);
      Log.Info("automatic update waits for the computer to be idle",
               {{"idle", base::FormatDuration(seconds)}});
      if (base::Error err = wait(PollInterval)) return {AutoOutcome::kCancelled, err};
      continue;
    }
    std::optional<AutoTarget> target = Env->Target();
    if (!target) return {AutoOutcome::kManual, {}};
    Env->Notify(AutoNotice(target->Version, target->Rollback, NoticeDelay, System));
    if (base::Error err = wait(NoticeDelay)) return {AutoOutcome::kCancelled, err};
    // The setting, transfers and target may all have changed during the notice delay, so they are
    // checked again.
    if (!Env->Enabled()) return {AutoOutcome::kManual, {}};
    if (!ready(ctx)) {
      // Busy again: the notice is given anew once the conditions are met.
      if (base::Error err = wait(PollInterval)) return {AutoOutcome::kCancelled, err};
      continue;
    }
    if (!Env->Target()) return {AutoOutcome::kManual, {}};
    Log.Info("installing update automatically",
             {{"version", target->Version}, {"rollback", target->Rollback}});
    base::Error err = Env->Install(ctx);
    if (!err) return {AutoOutcome::kInstalled, {}};
    if (base::Is(err, base::ErrCanceled)) return {AutoOutcome::kCancelled, err};
    return {AutoOutcome::kFailed, err};
  }
}

std::string AutoNotice(std::string_view version, bool rollback, base::Duration delay,
                       std::string_view system) {
  std::string when = "in " + humanDuration(delay);
  std::string out = rollback ? fmt::format(
                                   "Nimbo has withdrawn this version. Nimbo Zovaz will go "
                                   "back to {} {}.",
                                   version, when)
                             : fmt::format("Nimbo Zovaz will update to {} {}.", version, when);
  out += " Your files stay safe and it starts again by itself.";
  if (system == "windows") out += " Windows will ask for permission once.";
  return out;
}

std::string humanDuration(base::Duration d) {
  if (d <= base::Duration::zero()) return "a moment";
  base::Duration unit = 1min;
  std::string name = "minute";
  if (d < 60s) {
    unit = 1s;
    name = "second";
  } else if (d >= 1h) {
    unit = 1h;
    name = "hour";
  }
  // Halves away from zero (d is above zero here).
  int64_t n = (d + unit / 2) / unit;
  if (n == 1) return "1 " + name;
  return fmt::format("{} {}s", n, name);
}

std::optional<base::Duration> UserIdle() {
  // The desktop sessions here offer no last-input count to read.
  return std::nullopt;
}

// Unsigned subtraction stays right when the counter wraps past 32 bits: now 5 and lastInput
// 0xFFFFFFFB give 10.
uint32_t tickDifference(uint32_t now, uint32_t lastInput) {
  return now - lastInput;
}

}  // namespace davevizida::update
