/*
 * Keeps one local folder and its remote side in step by running a single loop that sleeps until a
 * signal, a due local change or a poll tick. Other threads do not do the loop's work: they record
 * a path or a request, set a flag under sigMu and cancel the sleep. Each step scans or fetches,
 * plans against the index, holds back mass deletions and executes the rest. What a step could not
 * finish is kept as a retry of the path or as needFull, which a later poll turns into a full
 * reconcile.
 */
#include "internal/winsync/syncer.h"

#include <algorithm>
#include <chrono>

#include "internal/winsync/local_entry.h"
#include "internal/winsync/names.h"
#include "internal/winsync/watcher.h"
#include "pkg/syncengine/errors.h"

namespace davevizida::winsync {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kSettle = 1s;
constexpr base::Duration kLongestRetry = 300s;
// The debounce timer's period while nothing waits.
constexpr base::Duration kIdleTimer = 1h;
// A wanted full reconcile comes no sooner than this after the last one.
constexpr base::Duration kFullGap = 60s;
// How long a path deleted in Nimbo stays out of the waiting count.
constexpr base::Duration kGoneFor = 120s;
// Bounds the repetition when a pass asks for another one; what is still open after the third is
// left to a later poll.
constexpr int kFullPasses = 3;
// Later passes of a full reconcile reuse the first pass's listing.
constexpr base::Duration kLaterPassAge = 1h;
constexpr std::string_view kPollLabel = "check Nimbo for changes";

// Fills in defaults on a copy, so that the constructor's later initializers can read finished
// options. Members are initialized in the order of their declaration, so opt has to be declared
// before deb and log.
Options withDefaults(Options opt) {
  setDefaults(opt);
  return opt;
}

bool canceled(const base::Error& err) {
  return base::Is(err, base::ErrCanceled);
}

}  // namespace

syncer::syncer(platform::Platform& platform, syncengine::Engine& engine,
               std::shared_ptr<localFS> view, std::string r, Options o)
    : p(platform),
      clock(platform.Clock()),
      eng(engine),
      fs(view),
      cfs(view),
      quiet_(clock, kSettle),
      opt(withDefaults(std::move(o))),
      root(std::move(r)),
      track_(clock),
      deb(opt.Debounce, kLongestRetry),
      log(opt.Logger) {}

syncer::~syncer() = default;

std::unique_ptr<syncLoop> newSyncer(platform::Platform& p, syncengine::Engine& eng,
                                    std::shared_ptr<localFS> view, std::string_view root,
                                    const Options& opt) {
  return std::make_unique<syncer>(p, eng, std::move(view), std::string(root), opt);
}

void syncer::useView(std::shared_ptr<localFS> view) {
  // No lock guards this pointer, which the loop reads in its steps, so it must not be swapped
  // while a step is running. cfs keeps the view given to the constructor.
  fs = std::move(view);
}

// Signals ---------------------------------------------------------------------

namespace {
// A one-slot signal: setting a full slot again is the same signal.
void raise(bool& slot, const base::CancelFunc& interrupt) {
  // Callers hold sigMu. If the loop is not sleeping there is nothing to interrupt, and the slot
  // stays set until its next wait.
  slot = true;
  if (interrupt) interrupt();
}
}  // namespace

void syncer::localChanged(std::string_view rel) {
  // The path must be recorded before the signal. The other way round, the loop could wake, read
  // the old schedule and sleep again without knowing about this path.
  deb.touch(rel, now());
  base::MutexLock lock(sigMu);
  raise(wake, interrupt);
}

void syncer::localOverflow() {
  log.Info("local change notifications overflowed; a full reconcile will follow");
  // The empty path is the root, so when it comes due processLocal scans the whole folder.
  deb.touch("", now());
  base::MutexLock lock(sigMu);
  raise(wake, interrupt);
}

void syncer::expedite() {
  deb.expedite(now());
  {
    // The block ends before kick, which takes sigMu too. Both slots end up set: the loop polls
    // first, then takes the wake-up, and then finds the local changes due.
    base::MutexLock lock(sigMu);
    raise(wake, interrupt);
  }
  kick();
}

void syncer::kick() {
  base::MutexLock lock(sigMu);
  raise(pollNow, interrupt);
}

void syncer::needFullAsync() {
  // Set before the kick so that the poll it causes finds the request. Other threads set fullReq
  // and leave needFull to the loop.
  fullReq = true;
  kick();
}

bool syncer::idle() {
  base::MutexLock lock(sigMu);
  // After a signal sleeping stays true until the loop has really woken, so the two slots are
  // checked as well.
  return sleeping && !wake && !pollNow;
}

base::SteadyClock::time_point syncer::sleepsUntil() {
  base::MutexLock lock(sigMu);
  return sleepUntil;
}

// The failure callback captures this, so the watcher has to be stopped before the syncer is
// destroyed.
base::Result<std::unique_ptr<watcher>> syncer::startWatcher(
    std::string_view dir, std::function<void(std::string_view)> onChange,
    std::function<void()> onOverflow, const logging::Logger& logger) {
  // A watch that failed is also the status's last error: until the next
  // full reconcile nothing else notices local changes.
  auto onFail = [this](const base::Error& err) {
    track_.generalError(
        base::Wrapf(err,
                    "watching the Nimbo folder stopped; local changes are picked up by periodic "
                    "rescans only: {}",
                    err),
        now());
  };
  return winsync::startWatcher(p.Fs(), dir, std::move(onChange), std::move(onOverflow), onFail,
                               logger);
}

// The loop --------------------------------------------------------------------

void syncer::run(const base::Context& ctx) {
  // Clearing these makes a second run behave like a first one: the position comes from the state
  // file, and the zero lastFull forces an early full reconcile.
  anchor.clear();
  needFull = false;
  lastFull = base::Time();
  if (!opt.StateDir.empty()) {
    auto loaded = loadState(opt.StateDir, root);
    if (loaded.err) log.Warn("sync state unreadable; starting over", {{"err", loaded.err}});
    anchor = loaded.value.anchor;
  }
  if (!anchor.empty()) {
    // With a saved position, local changes made while the loop was not running are handled before
    // the remote side is asked. Failures here are logged and the loop starts anyway.
    logErr(startupScan(ctx), "start-up scan");
    logErr(pollRemote(ctx, true), kPollLabel);
  } else {
    // If this fails the anchor is still empty, which makes the next poll try a full reconcile
    // again.
    logErr(fullReconcile(ctx), "initial sync");
  }
  base::SteadyClock::time_point tick = clock.Steady() + opt.PollInterval;
  for (;;) {
    switch (wait(ctx, tick)) {
      case event::ended:
        return;
      // Nothing to do here: going round again is the point, since the next wait reads the
      // debouncer's new schedule.
      case event::woken:
        break;
      case event::timer:
        processLocal(ctx);
        break;
      case event::tick:
        logErr(pollRemote(ctx, false), kPollLabel);
        break;
      case event::pollNow:
        logErr(pollRemote(ctx, true), kPollLabel);
        break;
    }
  }
}

syncer::event syncer::wait(const base::Context& ctx, base::SteadyClock::time_point& tick) {
  // The debounce timer is set once per turn: a wake-up ends the turn, so a
  // changed schedule is taken up by the next one.
  base::Duration left = kIdleTimer;
  // A zero time means no path is waiting. A due time already past is clamped to no delay, so the
  // timer fires at once unless a signal comes first.
  base::Time due = deb.next();
  if (!due.IsZero()) left = std::max(base::Duration::zero(), due.Sub(now()));
  const base::SteadyClock::time_point timerAt = clock.Steady() + left;
  for (;;) {
    if (ctx.Done()) return event::ended;
    // Every round needs a fresh cancelable context, because one that a signal has canceled would
    // end the next sleep immediately.
    auto [turn, stop] = base::WithCancel(ctx);
    base::SteadyClock::time_point until = std::min(timerAt, tick);
    {
      // Checking the slots and publishing interrupt under one lock closes the gap between them: a
      // signal is either seen here or finds a sleep it can cancel. Signals come before the local
      // timer, and the timer before the tick.
      base::MutexLock lock(sigMu);
      if (pollNow) {
        pollNow = false;
        return event::pollNow;
      }
      if (wake) {
        wake = false;
        return event::woken;
      }
      const base::SteadyClock::time_point at = clock.Steady();
      if (at >= timerAt) return event::timer;
      if (at >= tick) {
        // Ticks missed while a step ran are dropped, as a ticker drops them.
        tick += opt.PollInterval;
        // With an interval of 60 s, a tick due at 100 and seen at 230 would move to 160, which is
        // past as well, so the next one is set to 290. One poll runs instead of three.
        if (tick <= at) tick = at + opt.PollInterval;
        return event::tick;
      }
      interrupt = stop;
      sleeping = true;
      sleepUntil = until;
    }
    base::Ignore(clock.Sleep(turn, until - clock.Steady()));  // ended by a signal or the context
    base::MutexLock lock(sigMu);
    sleeping = false;
    interrupt = nullptr;
    ++wakes;
  }
}

// Remote polls and full reconciles ----------------------------------------------

base::Error syncer::pollRemote(const base::Context& ctx, bool forced) {
  // Moves a request from other threads into the loop's own flag, which stays set until a full
  // reconcile finishes without leftovers. A request 20 s after the last full one yields an
  // ordinary poll now; the first poll at 60 s or later honours it.
  if (fullReq.exchange(false)) needFull = true;
  // The zero lastFull makes since the largest duration: the first poll of
  // every run is a full reconcile.
  base::Duration since = now().Sub(lastFull);
  if (anchor.empty() || since >= opt.FullReconcileInterval || (needFull && since >= kFullGap))
    return fullReconcile(ctx);
  // With an interval of 60 s a regular poll accepts data up to 54 s old, so the data fetched at
  // the previous tick is already too old. A forced poll accepts no age.
  base::Duration maxAge = forced ? base::Duration::zero() : opt.PollInterval * 9 / 10;
  auto batch = eng.Changes(ctx, anchor, maxAge);
  // Handled before reachable, because an expired anchor is an answer from the remote side and no
  // sign that it cannot be reached.
  if (base::Is(batch.err, syncengine::ErrAnchorExpired)) {
    log.Info("change anchor expired; reconciling the whole folder");
    return fullReconcile(ctx);
  }
  reachable(batch.err);
  if (batch.err) return batch.err;
  if (batch.value.changes.empty()) {
    // The position can move without any changes. Synced is not reported while a full reconcile is
    // still wanted.
    if (batch.value.anchor != anchor) saveAnchor(batch.value.anchor);
    if (!needFull) track_.synced(now());
    return {};
  }

  // Collects errors from the lookups below, which can return no more than an entry or nothing.
  // Without the check after planning, a failed lookup would pass for a file that does not exist
  // locally.
  engineView view(ctx, eng);
  auto lookup = [&](std::string_view rel) -> std::optional<LocalEntry> {
    LookupResult found = fs->Lookup(rel);
    if (found.err) {
      view.fail(found.err);
      return std::nullopt;
    }
    if (!found.found) return std::nullopt;
    if (!found.entry.IsDir) return found.entry;
    // A folder's entry carries its Dirty mark only from a scan below it.
    auto scanned = scanIn(*fs, rel);
    if (!scanned) {
      view.fail(scanned.error());
      return std::nullopt;
    }
    // The folder was found a moment ago but is gone by the time of the scan, so it counts as
    // absent.
    if (scanned->empty()) return std::nullopt;
    // Relies on the scan listing the folder itself before its contents.
    return scanned->front();
  };
  auto planned = planChanges(
      batch.value.changes, view, [this](std::string_view rel) { return idx_.at(rel); }, lookup,
      [this](std::string_view id) { return idx_.pathOf(id); });
  base::Error viewErr = planned.err ? planned.err : view.err();
  if (viewErr) return base::Wrapf(viewErr, "compare with Nimbo: {}", viewErr);

  guarded g = guardMassDeleteIndexed(std::move(planned.value), idx_);
  if (g.held > 0) massDeleteHeld(g.held);
  runResult r = exec(ctx, g.plan);
  // The anchor is not saved when the step was cut off, so the same changes are fetched again next
  // time.
  if (ctx.Done()) return ctx.Err();
  // Saved even if some actions failed: the batch will not come again, and needFull covers what was
  // missed. If the process ends before that, the first poll of the next run is a full reconcile
  // anyway.
  saveAnchor(batch.value.anchor);
  if (g.plan.drift || r.again || r.drift || r.failed > 0 || g.held > 0) {
    needFull = true;
  } else if (!needFull) {
    track_.synced(now());
  }
  return {};
}

base::Error syncer::fullReconcile(const base::Context& ctx) {
  for (int pass = 0; pass < kFullPasses; ++pass) {
    // An empty anchor asks for the complete listing. The first pass wants it fresh.
    auto batch = eng.Changes(ctx, "", pass == 0 ? base::Duration::zero() : kLaterPassAge);
    reachable(batch.err);
    if (batch.err) {
      needFull = true;
      return base::Wrapf(batch.err, "list Nimbo: {}", batch.err);
    }
    std::vector<syncengine::Item> items;
    items.reserve(batch.value.changes.size());
    for (syncengine::Change& c : batch.value.changes)
      if (!c.Deleted && c.Item) items.push_back(std::move(*c.Item));
    auto scanned = scanIn(*fs, "");
    if (!scanned) {
      needFull = true;
      return scanned.error();
    }
    // The planner and the executor read the index, so it has to match this scan before either
    // runs.
    idx_.refresh("", *scanned);
    // Cleared once, so that problems recorded by an earlier pass are not wiped by a later one.
    if (pass == 0) track_.clearProblems();
    plan planned =
        planFull(*scanned, std::move(items), [this](std::string_view rel) { return idx_.at(rel); });
    guarded g = guardMassDelete(std::move(planned), *scanned);
    if (g.held > 0) massDeleteHeld(g.held);
    runResult r = exec(ctx, g.plan);
    if (ctx.Done()) return ctx.Err();
    if (r.again && pass < kFullPasses - 1) continue;
    saveAnchor(batch.value.anchor);
    lastFull = now();
    // Reached on the last pass even if it asked for another, in which case the wish is carried
    // over here. Busy files do not call for a full reconcile, but they do keep the folder from
    // being reported as synced.
    needFull = r.again || r.failed > 0 || r.drift || g.held > 0;
    if (!needFull && r.busy.empty()) track_.synced(now());
    return {};
  }
  return {};  // not reached: the last pass always returns
}

// Local changes -----------------------------------------------------------------

base::Error syncer::startupScan(const base::Context& ctx) {
  auto scanned = scanIn(*fs, "");
  if (!scanned) return scanned.error();
  idx_.refresh("", *scanned);
  engineView view(ctx, eng);
  auto planned = planLocal(
      *scanned, view, [this](std::string_view rel) { return idx_.at(rel); },
      [this](std::string_view rel) { return exists(rel); });
  base::Error viewErr = planned.err ? planned.err : view.err();
  if (viewErr) {
    needFull = true;
    return base::Wrapf(viewErr, "compare with Nimbo: {}", viewErr);
  }
  guarded g = guardMassDelete(std::move(planned.value), *scanned);
  if (g.held > 0) massDeleteHeld(g.held);
  runResult r = exec(ctx, g.plan);
  // This scan has no debounced path to retry, so even a plain request to try again becomes a full
  // reconcile.
  if (r.again || r.drift || r.failed > 0 || g.held > 0) needFull = true;
  return {};
}

void syncer::processLocal(const base::Context& ctx) {
  // Takes the due paths out of the debouncer. From here each one must be handled or put back, or
  // its change would be noticed only by a later full reconcile.
  std::vector<debounced> due = deb.due(now());
  for (size_t i = 0; i < due.size(); ++i) {
    if (ctx.Done()) {
      // Every path taken out and not handled waits again, not only this one.
      for (size_t j = i; j < due.size(); ++j) deb.touch(due[j].rel, now());
      return;
    }
    const debounced& d = due[i];
    // Passing on a raised count lets the debouncer lengthen the delay, up to the limit given in
    // the constructor.
    auto retry = [&] { deb.retry(d.rel, d.retries + 1, now()); };
    auto scanned = scanIn(*fs, d.rel);
    if (!scanned) {
      logErr(scanned.error(), "scan " + d.rel);
      retry();
      continue;
    }
    idx_.refresh(d.rel, *scanned);
    engineView view(ctx, eng);
    auto planned = planLocal(
        *scanned, view, [this](std::string_view rel) { return idx_.at(rel); },
        [this](std::string_view rel) { return exists(rel); });
    base::Error viewErr = planned.err ? planned.err : view.err();
    if (viewErr) {
      logErr(viewErr, "compare " + d.rel + " with Nimbo");
      retry();
      continue;
    }
    guarded g = guardMassDelete(std::move(planned.value), *scanned);
    if (g.held > 0) massDeleteHeld(g.held);
    runResult r = exec(ctx, g.plan);
    if (r.again) retry();
    // Retrying this one path would not settle drift or held deletions, so they are left to a
    // comparison of the whole folder.
    if (r.drift || g.held > 0) needFull = true;
  }
}

runResult syncer::exec(const base::Context& ctx, const plan& planned) {
  std::vector<Action> actions = notDeleting(planned.actions);
  if (actions.empty() && planned.problems.empty()) {
    // Nothing to do is no step: a synced folder settles.
    runResult r;
    r.again = planned.again;
    r.drift = planned.drift;
    return r;
  }
  ++execs;
  execEnv env;
  // The environment borrows pointers to the syncer's members and owns none of them.
  env.eng = &eng;
  env.fs = fs.get();
  env.idx = &idx_;
  env.track = &track_;
  env.log = log;
  env.device = opt.DeviceName;
  env.now = [this] { return now(); };
  env.quiet = &quiet_;
  // The context is copied into the closure, so it stays valid even if the closure outlives this
  // call.
  env.download = [this, ctx](std::string_view rel) { downloadLater(ctx, rel); };
  env.tried = &tried;
  env.stale = [this](const base::Context& c, const syncengine::Item& item) {
    return placeholderStale(c, item);
  };
  env.deb = &deb;
  return winsync::exec(ctx, env, std::move(actions), planned.problems, planned.again,
                       planned.drift);
}

// Helpers of the steps ------------------------------------------------------------

bool syncer::exists(std::string_view rel) {
  // A failed lookup is no proof of absence: the caller looks again later.
  LookupResult found = fs->Lookup(rel);
  return found.found || found.err;
}

base::Result<std::vector<LocalEntry>> syncer::scanIn(localFS& view, std::string_view rel) {
  auto entries = view.Scan(rel);
  if (!entries) {
    // A path that is gone gives an empty list, which lets the planners treat it as a local
    // deletion. Other failures stay errors, so an unreadable folder is not mistaken for an empty
    // one.
    if (base::Is(entries.error(), base::ErrNotExist)) return std::vector<LocalEntry>{};
    return base::Fail(base::Wrapf(entries.error(), "read the Nimbo folder: {}", entries.error()));
  }
  markDirty(*entries);
  return entries;
}

bool syncer::goneLocked(std::string_view rel) {
  // Looks at the path and then at each parent, with delMu held by the caller. For a/b/c it tries
  // a/b/c, a/b and a, so anything below a deleted folder counts as gone too.
  for (std::string key = foldKey(rel); !key.empty() && key != "." && key != "/";
       key = std::string(parentRel(key))) {
    if (gone.contains(key)) return true;
  }
  return false;
}

void syncer::massDeleteHeld(uint64_t count) {
  // Reports only; the deletions were already taken out of the plan, and the callers set needFull
  // so that they are judged again.
  log.Warn("mass deletion held back", {{"items", count}});
  track_.generalError(base::Newf("Nimbo no longer lists {} synced items; their local copies were "
                                 "kept in case that is a Nimbo fault",
                                 count),
                      now());
}

void syncer::logErr(const base::Error& err, std::string_view label) {
  // A stop is no failure; an expired deadline is.
  if (!err || canceled(err)) return;
  log.Warn(std::string(label) + " failed", {{"err", err}});
  track_.generalError(base::Wrapf(err, "{}: {}", label, err), now());
}

void syncer::reachable(const base::Error& err) {
  // A canceled request says nothing about the remote side, so it leaves the tracker as it was.
  if (!err) {
    track_.remoteOK();
  } else if (!canceled(err)) {
    track_.remoteFailed(err, now());
  }
}

void syncer::saveAnchor(std::string_view next) {
  // The position in memory moves on even if the save below fails. The loop then continues
  // normally, and a restart begins from the older saved position.
  anchor = std::string(next);
  if (opt.StateDir.empty()) return;
  providerState st;
  st.root = root;
  st.anchor = anchor;
  if (base::Error err = saveState(opt.StateDir, st)) {
    log.Warn("could not save sync position", {{"err", err}});
    track_.generalError(err, now());
  }
}

// Status ----------------------------------------------------------------------------

Status syncer::status() {
  bool none;
  {
    base::MutexLock lock(delMu);
    const base::Time at = now();
    // Old entries are dropped here, when the status is asked for, and not by a timer. One deleted
    // exactly 120 s ago still counts.
    std::erase_if(gone, [&](const auto& entry) { return at.Sub(entry.second) > kGoneFor; });
    none = approved.empty() && inflight.empty() && gone.empty();
  }
  int64_t waiting = 0;
  if (none) {
    waiting = static_cast<int64_t>(deb.len());
  } else {
    // The paths are copied before delMu is taken, so the lock is not held while the debouncer is
    // read. A deletion that starts in between can make the count differ briefly.
    std::vector<std::string> rels = deb.rels();
    base::MutexLock lock(delMu);
    for (const std::string& rel : rels)
      if (!deletingLocked(rel) && !goneLocked(rel)) ++waiting;
  }
  return track_.snapshot(waiting);
}

}  // namespace davevizida::winsync
