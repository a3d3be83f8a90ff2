// Stand-ins for the provider's two seams in tests: a sync loop whose
// handler work is scripted by the test (with a real quiet gate, tracker and
// index), and an Explorer entry that records its calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/winsync/explorer_entry.h"
#include "internal/winsync/sync_loop.h"

namespace davevizida::winsync {

class scriptedLoop final : public syncLoop {
 public:
  explicit scriptedLoop(base::Clock& clock, std::shared_ptr<localFS> callbacksView = nullptr);
  ~scriptedLoop() override;

  // Scripts: each may be left empty for the default named beside it.
  // Default: content() of the identity's item ID, served in 1 MiB chunks
  // over the aligned range.
  std::function<hydrateResult(const base::Context&, std::string_view rel, std::string_view identity,
                              int64_t size, int64_t offset, int64_t length, const sendFunc&)>
      onHydrate;
  // Default: no items.
  std::function<base::Result<std::vector<syncengine::Item>>(const base::Context&, std::string_view)>
      onPopulate;
  // Default: approved.
  std::function<base::Error(const base::Context&, std::string_view, std::string_view, bool)>
      onApproveDelete;
  // Default: allowed, undo records "undo <from> <to>".
  std::function<renameResult(const base::Context&, std::string_view, std::string_view, bool, bool,
                             std::string_view)>
      onRename;
  std::function<void(std::string_view, const syncengine::Item&)> onRefreshStale;
  // The watcher's start fails with this error while it is set.
  base::Error watcherFails;
  // Runs as the watcher starts: after the provider connected, before its
  // start returns.
  std::function<void()> onStartWatcher;

  // What the hydration default serves for an item ID.
  void serve(std::string id, std::string data) EXCLUDES(mu);
  // Every call the provider made, in order: "run", "runDeletes",
  // "localChanged <rel>", "expedite", "needFullAsync", "kick",
  // "refreshStale <rel> <version>", "populate <rel>", "approveDelete <rel>
  // <folder>", "undoDelete <rel>", "deleted <rel>", "rename <rel> <to>
  // <folder> <inScope>", "undo <rel> <to>", "watch <root>", "stop watch".
  std::vector<std::string> calls() EXCLUDES(mu);
  int count(std::string_view call) EXCLUDES(mu);
  // Waits (bounded) until a call beginning with prefix has been made.
  // With n, until n such calls have been made.
  bool waitFor(std::string_view prefix, int n = 1) EXCLUDES(mu);
  // Loop tasks and hydrations running now.
  int loopsRunning() const { return loops.load(); }
  // The view the provider gave the loop for its own steps.
  std::shared_ptr<localFS> loopView() EXCLUDES(mu);

  winsync::quiet& quiet() override { return gate; }
  tracker& track() override { return tracker_; }
  winsync::index& idx() override { return index_; }
  base::Time now() override { return clock.Now(); }
  void useView(std::shared_ptr<localFS> fs) override EXCLUDES(mu);
  void run(const base::Context& ctx) override EXCLUDES(mu);
  void runDeletes(const base::Context& ctx) override EXCLUDES(mu);
  void localChanged(std::string_view rel) override EXCLUDES(mu);
  void localOverflow() override EXCLUDES(mu);
  void expedite() override EXCLUDES(mu);
  void needFullAsync() override EXCLUDES(mu);
  void kick() override EXCLUDES(mu);
  Status status() override;
  hydrateResult hydrate(const base::Context& ctx, std::string_view rel, std::string_view identity,
                        int64_t fileSize, int64_t offset, int64_t length,
                        const sendFunc& send) override EXCLUDES(mu);
  void refreshStale(std::string_view rel, const syncengine::Item& item) override EXCLUDES(mu);
  base::Result<std::vector<syncengine::Item>> populate(const base::Context& ctx,
                                                       std::string_view rel) override EXCLUDES(mu);
  base::Error approveDelete(const base::Context& ctx, std::string_view rel,
                            std::string_view identity, bool folder) override EXCLUDES(mu);
  void undoDelete(std::string_view rel) override EXCLUDES(mu);
  void deleted(std::string_view rel) override EXCLUDES(mu);
  renameResult renameRemote(const base::Context& ctx, std::string_view rel, std::string_view to,
                            bool folder, bool inScope, std::string_view identity) override
      EXCLUDES(mu);
  base::Result<std::unique_ptr<watcher>> startWatcher(
      std::string_view root, std::function<void(std::string_view)> onChange,
      std::function<void()> onOverflow, const logging::Logger& log) override EXCLUDES(mu);

  // Records a call (also for the watcher).
  void record(std::string call) EXCLUDES(mu);

 private:
  void blockUntilDone(const base::Context& ctx, std::string name) EXCLUDES(mu);

  base::Clock& clock;
  winsync::quiet gate;
  tracker tracker_;
  winsync::index index_;
  std::atomic<int> loops{0};

  base::Mutex mu;
  std::condition_variable_any changed;
  std::vector<std::string> log_ GUARDED_BY(mu);
  std::map<std::string, std::string> content GUARDED_BY(mu);
  std::shared_ptr<localFS> view GUARDED_BY(mu);
};

// A loopMaker that hands out the given loop once (the provider owns it
// afterwards); *made points at it for the test.
loopMaker scriptedMaker(base::Clock& clock, scriptedLoop** made);

class recordingEntry final : public explorerEntry {
 public:
  base::Result<std::string> registerShell(std::string_view root, const logging::Logger& log,
                                          const Options& opt) override EXCLUDES(mu);
  base::Error unregisterShell(const logging::Logger& log, const Options& opt) override EXCLUDES(mu);

  // "register <root> <account>", "unregister <account>".
  std::vector<std::string> calls() EXCLUDES(mu);
  // While set, the calls fail with it.
  void failRegister(base::Error err) EXCLUDES(mu);
  void failUnregister(base::Error err) EXCLUDES(mu);

 private:
  base::Mutex mu;
  std::vector<std::string> log_ GUARDED_BY(mu);
  base::Error registerErr GUARDED_BY(mu);
  base::Error unregisterErr GUARDED_BY(mu);
};

}  // namespace davevizida::winsync
