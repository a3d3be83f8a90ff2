// The syncer: the sync loop of one sync root. A single long-lived task
// decides when the local folder and Nimbo are compared, plans with the
// planners, passes each plan through the mass-delete guard and has an
// executor carry it out. It owns the engine's change anchor and keeps it
// across runs in the state file "winsync.json".
//
// Other tasks reach the loop only through small operations: mark a path as
// changed (localChanged, localOverflow), wake it, ask for a poll (kick) or a
// full reconcile (needFullAsync), and read the status. Signals collapse: any
// number of them before the loop looks are one wake-up.
//
// Every wait and every time stamp comes from one clock, so the ticker, the
// debounce timer, the 60 s gate of full reconciles and the 120 s gone marks
// all run on a test's fake clock.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/syncer.h is private to the winsync package"
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "internal/platform/win_platform.h"
#include "internal/winsync/debouncer.h"
#include "internal/winsync/executor.h"
#include "internal/winsync/hashing.h"
#include "internal/winsync/hydrate.h"
#include "internal/winsync/index.h"
#include "internal/winsync/local_fs.h"
#include "internal/winsync/options.h"
#include "internal/winsync/plan.h"
#include "internal/winsync/planner.h"
#include "internal/winsync/quiet.h"
#include "internal/winsync/sync_loop.h"
#include "internal/winsync/task_counter.h"
#include "internal/winsync/tracker.h"
#include "pkg/syncengine/engine.h"

namespace davevizida::winsync {

// The record of the state file.
struct providerState {
  int format = 1;
  // The absolute root folder the anchor belongs to.
  std::string root;
  // The engine's change anchor; empty: none.
  std::string anchor;

  bool operator==(const providerState&) const = default;
};
// {"format":1,"root":...,"anchor":...}: format always 1.
base::Json ToJSON(const providerState& st);

// "winsync.json" in the state folder.
std::string statePath(std::string_view dir);
// The state of root kept in dir. A missing file, and a file of another
// root, another format or that does not parse, give a fresh state (format
// 1, root, no anchor) and no error; a file that cannot be read gives a
// fresh state and "read sync state: %w".
base::WithError<providerState> loadState(std::string_view dir, std::string_view root);
// Compact JSON without a final newline, through a temporary file
// "winsync.json.<n>.tmp" in dir that is flushed to disk before the rename;
// the folder is made with mode 0700 ("create sync state folder: %w"), the
// file has mode 0600; every later failure is "write sync state: %w" and
// leaves no temporary file.
base::Error saveState(std::string_view dir, const providerState& st);

// One approved local deletion, carried to Nimbo by the deletion task once
// Windows has reported it done.
struct deletion {
  // As Windows reported it, its case kept.
  std::string rel;
  // The placeholder's identity blob, undecoded.
  std::string blob;
  bool isDir = false;
  // When approved (or queued by a move out); it names the approval: a later
  // step acts on the map's entry only while it still carries this time.
  base::Time at;
  // When Windows reported the local deletion complete; zero until then.
  base::Time done;
  // Remote attempts that failed so far.
  int64_t tries = 0;
  // Earliest time of the next attempt; zero: at once.
  base::Time retry;
  // Added to the tracker's deletion total.
  bool counted = false;
};

// A queued deletion whose local path is there again: it waits, and no
// attempt is counted.
inline const base::Error errStillPresent =
    base::New("still present in the Nimbo folder; it is looked at again later");

class syncer final : public syncLoop {
 public:
  // The platform gives the clock and the directory-change functions.
  syncer(platform::Platform& p, syncengine::Engine& eng, std::shared_ptr<localFS> view,
         std::string root, Options opt);
  ~syncer() override;

  // syncLoop -----------------------------------------------------------------
  winsync::quiet& quiet() override { return quiet_; }
  tracker& track() override { return track_; }
  winsync::index& idx() override { return idx_; }
  base::Time now() override { return clock.Now(); }
  void useView(std::shared_ptr<localFS> view) override;
  void run(const base::Context& ctx) override;
  void runDeletes(const base::Context& ctx) override;
  void localChanged(std::string_view rel) override;
  void localOverflow() override;
  void expedite() override;
  void needFullAsync() override;
  void kick() override;
  Status status() override EXCLUDES(delMu);
  hydrateResult hydrate(const base::Context& ctx, std::string_view rel, std::string_view identity,
                        int64_t fileSize, int64_t offset, int64_t length,
                        const sendFunc& send) override;
  void refreshStale(std::string_view rel, const syncengine::Item& item) override;
  base::Result<std::vector<syncengine::Item>> populate(const base::Context& ctx,
                                                       std::string_view rel) override;
  base::Error approveDelete(const base::Context& ctx, std::string_view rel,
                            std::string_view identity, bool folder) override;
  void undoDelete(std::string_view rel) override;
  void deleted(std::string_view rel) override;
  renameResult renameRemote(const base::Context& ctx, std::string_view rel, std::string_view to,
                            bool folder, bool inScope, std::string_view identity) override;
  base::Result<std::unique_ptr<watcher>> startWatcher(
      std::string_view root, std::function<void(std::string_view)> onChange,
      std::function<void()> onOverflow, const logging::Logger& log) override;

  // The loop's steps --------------------------------------------------------

  // A local path is there: found, or the lookup failed (look again later
  // rather than take a failure for "absent").
  bool exists(std::string_view rel);
  // Scan of the view; a missing path is an empty list; another failure is
  // "read the Nimbo folder: %w"; the list comes marked (markDirty).
  base::Result<std::vector<LocalEntry>> scanIn(localFS& view, std::string_view rel);
  // The path or one of its folders was deleted in Nimbo lately.
  bool goneLocked(std::string_view rel) REQUIRES(delMu);

  base::Error startupScan(const base::Context& ctx);
  base::Error pollRemote(const base::Context& ctx, bool forced);
  base::Error fullReconcile(const base::Context& ctx);
  void processLocal(const base::Context& ctx);
  runResult exec(const base::Context& ctx, const plan& p);
  void massDeleteHeld(uint64_t count);
  void logErr(const base::Error& err, std::string_view label);
  void reachable(const base::Error& err);
  void saveAnchor(std::string_view next);

  // Waits for the next event of run: ends the turn with the context, a
  // wake-up, a due debounce timer, a tick or a forced poll.
  enum class event { ended, woken, timer, tick, pollNow };
  event wait(const base::Context& ctx, base::SteadyClock::time_point& tick);

  // Deletions: approval, the queue and its task ------------------------------

  bool drainDeletes(const base::Context& ctx) EXCLUDES(delMu);
  bool deleteBatch(const base::Context& ctx, const std::vector<deletion>& batch) EXCLUDES(delMu);
  bool deleteQueued(const base::Context& ctx, const deletion& d) EXCLUDES(delMu);
  void dropLocked(std::string_view key) REQUIRES(delMu);
  bool deletingLocked(std::string_view rel) REQUIRES(delMu);
  bool pendingBelowLocked(std::string_view key) REQUIRES(delMu);
  // Drops the approvals that will not be carried out: those older than 1 h
  // and those whose completion has not come within 60 s.
  void purgeLocked(base::Time at) REQUIRES(delMu);
  void signalDeletes() EXCLUDES(delMu);
  std::vector<Action> notDeleting(std::vector<Action> actions) EXCLUDES(delMu);
  bool placeholderStale(const base::Context& ctx, const syncengine::Item& item) EXCLUDES(delMu);
  // For tests: the deletion task waits (timed: for its re-check), and how
  // many drains it made.
  bool deletesIdle(bool* timed = nullptr) EXCLUDES(delMu);
  int64_t drains() const { return drained.load(); }

  // Deletes and moves in Nimbo ------------------------------------------------

  base::Error deleteRemote(const base::Context& ctx, std::string_view rel, std::string_view blob,
                           bool isDir);
  base::Error deleteRemoteFile(const base::Context& ctx, std::string_view id,
                               std::string_view version);
  // queued: the deletion of a folder gone locally, for which anything found
  // locally means errStillPresent rather than items to delete one by one.
  base::Error deleteRemoteTree(const base::Context& ctx, std::string_view rel, std::string_view id,
                               std::string_view version, bool queued);
  // The item and every placeholder below it as done deletions, waiting for
  // the local path to be gone; the undo withdraws them.
  renameResult queueTreeDeletion(std::string_view rel, std::string_view blob, bool isDir)
      EXCLUDES(delMu);
  // The folder's ID, made in Nimbo from the top down where missing.
  base::Result<std::string> ensureFolder(const base::Context& ctx, std::string_view rel);
  // Every online-only file at and under rel made local.
  base::Error downloadAll(const base::Context& ctx, std::string_view rel);

  // Hydration and background downloads ----------------------------------------

  // Hydrates a pinned placeholder in the background, two at a time; the
  // task ends with ctx (the loop's) and the deletion task joins it.
  void downloadLater(const base::Context& ctx, std::string_view rel) EXCLUDES(dlMu);

  // For tests: whether the loop sleeps with nothing signalled, so that a
  // change of the fake clock reaches it.
  bool idle() EXCLUDES(sigMu);
  // Until when the loop sleeps (while idle), and how often it woke so far.
  base::SteadyClock::time_point sleepsUntil() EXCLUDES(sigMu);
  uint64_t wakeUps() const { return wakes.load(); }
  // Steps and planner runs so far (exec calls).
  int64_t steps() const { return execs.load(); }

  // Fields, in the order of the loop's record ------------------------------
  platform::Platform& p;
  base::Clock& clock;
  syncengine::Engine& eng;
  std::shared_ptr<localFS> fs;
  std::shared_ptr<localFS> cfs;
  winsync::quiet quiet_;
  Options opt;
  std::string root;
  winsync::index idx_;
  tracker track_;
  attempts tried;
  debouncer deb;
  logging::Logger log;

  // The signal slots of the loop (wake, pollNow) and its current wait.
  base::Mutex sigMu;
  bool wake GUARDED_BY(sigMu) = false;
  bool pollNow GUARDED_BY(sigMu) = false;
  base::CancelFunc interrupt GUARDED_BY(sigMu);
  bool sleeping GUARDED_BY(sigMu) = false;
  base::SteadyClock::time_point sleepUntil GUARDED_BY(sigMu);
  std::atomic<uint64_t> wakes{0};
  std::atomic<bool> fullReq{false};

  // Deletion queue: approvals by foldKey, the keys whose remote deletion
  // runs, and the gone marks (key to the time of the remote deletion).
  // delMu comes before the tracker's lock; no engine, file or store call is
  // made under it.
  base::Mutex delMu;
  textMap<deletion> approved GUARDED_BY(delMu);
  textSet inflight GUARDED_BY(delMu);
  textMap<base::Time> gone GUARDED_BY(delMu);
  // The deletion task's one-slot signal and its current wait.
  bool delWake GUARDED_BY(delMu) = false;
  base::CancelFunc delInterrupt GUARDED_BY(delMu);
  bool delSleeping GUARDED_BY(delMu) = false;
  bool delTimed GUARDED_BY(delMu) = false;
  std::condition_variable_any delSignal;
  std::atomic<int64_t> drained{0};

  // Background downloads: the keys whose task exists, and the free slots.
  base::Mutex dlMu;
  textSet dlBusy GUARDED_BY(dlMu);
  int dlSlots GUARDED_BY(dlMu) = 2;
  std::condition_variable_any dlFreed;
  taskCounter dlTasks;
  // Fetches of opened files under way.
  readAhead ahead;

  // The loop task's own.
  std::string anchor;
  bool needFull = false;
  base::Time lastFull;

  std::atomic<int64_t> execs{0};
};

// The product's sync loop of a provider.
std::unique_ptr<syncLoop> newSyncer(platform::Platform& p, syncengine::Engine& eng,
                                    std::shared_ptr<localFS> view, std::string_view root,
                                    const Options& opt);

}  // namespace davevizida::winsync
