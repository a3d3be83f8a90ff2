// The provider: one Cloud Files sync root served by this process, the
// Explorer folder of the native mode. It registers the root with Windows,
// connects the callbacks, runs the sync loop, the deletion task and the
// directory watcher, and answers the agent's backend; it also releases sync
// roots, its own and every one the user registered under the provider's
// name.
//
// States: made, serving (connected and running), stopped, released. The
// provider lock serialises Start, Stop, SyncNow, Refresh and Unregister;
// Status, Pending, SetPinned and Hydrate take no lock. Stopping cancels the
// loop context first (running fetches and remote calls end), stops the
// watcher, waits for the two loop tasks, then disconnects and only after
// that waits for the callback handlers, so that no handler is left holding
// the provider when its registry key goes.
//
// Callback handlers run on lanes of bounded threads: other programs' reads
// on one, this program's own reads on another (a move out of the folder
// downloads what it moves and waits for those reads, which the first lane
// may be full of), deletes and renames on lanes of their own, so that they
// never wait behind a fetch. What needs no decision (this program's own
// deletes and renames) is answered on the platform's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/logging/logger.h"
#include "internal/platform/win_platform.h"
#include "internal/winsync/local_entry.h"
#include "internal/winsync/options.h"
#include "internal/winsync/tracker.h"
#include "pkg/syncengine/engine.h"

namespace davevizida::winsync {

class explorerEntry;
class syncLoop;
class taskCounter;
class taskGroup;
class taskPool;
class transfers;
class watcher;
class winFS;
struct providerParts;
struct request;
struct pendingFetch;
class providerRef;

// Where the work of a callback runs.
enum class handlerLane {
  caller,      // on the platform's thread, for answers that need no decision
  fetches,     // other programs' reads and folder listings
  ownFetches,  // this program's own
  deletes,
  renames,
};

class Provider {
 public:
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Registers, connects and starts serving; nothing when already running.
  // ctx bounds the start only: the loop runs until Stop or Unregister.
  base::Error Start(const base::Context& ctx) EXCLUDES(mu);
  // Always succeeds; the sync root stays registered with its placeholders.
  base::Error Stop() EXCLUDES(mu);
  winsync::Status Status();
  // The files under the root that Nimbo does not have; needs no engine and
  // no start.
  base::Result<std::vector<PendingFile>> Pending();
  base::Error SyncNow() EXCLUDES(mu);
  base::Error Refresh() EXCLUDES(mu);
  // Pins (always on this computer) or unpins an item, a folder with
  // everything below it.
  base::Error SetPinned(std::string_view rel, bool pinned);
  // Fetches the whole of a file; works only while the root is served.
  base::Error Hydrate(std::string_view rel);
  // Releases the placeholders by the mode and removes the registration, the
  // Explorer entry and the state file.
  base::Error Unregister(UnregisterMode mode) EXCLUDES(mu);

  // The root as the provider uses it: absolute, clean, without a trailing
  // "\".
  const std::string& Root() const { return root; }

 private:
  friend std::unique_ptr<Provider> newProvider(platform::Platform& p, syncengine::Engine* engine,
                                               std::string_view root, Options opt,
                                               const providerParts& parts);
  friend void onFetchData(const platform::CfCallbackInfo*, const platform::CfCallbackParameters*);
  friend void onCancelFetchData(const platform::CfCallbackInfo*,
                                const platform::CfCallbackParameters*);
  friend void onFetchPlaceholders(const platform::CfCallbackInfo*,
                                  const platform::CfCallbackParameters*);
  friend void onNotifyDelete(const platform::CfCallbackInfo*,
                             const platform::CfCallbackParameters*);
  friend void onNotifyDeleteDone(const platform::CfCallbackInfo*,
                                 const platform::CfCallbackParameters*);
  friend void onNotifyRename(const platform::CfCallbackInfo*,
                             const platform::CfCallbackParameters*);
  friend class providerRef;
  friend void spawnHandler(Provider* prov, handlerLane lane,
                           std::function<void(bool& answered)> work, std::function<void()> refuse);
  friend std::shared_ptr<pendingFetch> registerFetch(Provider* prov, const request& req,
                                                     int64_t offset, int64_t length);
  friend struct providerTesting;
  friend providerRef providerFor(uintptr_t key);
  friend uintptr_t addProvider(Provider* provider, platform::Platform& p);

  Provider(platform::Platform& p, std::string root, Options opt);

  base::Error prepare() REQUIRES(mu);
  // The root is an absolute path on a drive or a share.
  base::Error checkRoot() const;
  base::Error checkNTFS(std::string_view root) REQUIRES(mu);
  base::Error register_() REQUIRES(mu);
  base::Error connect() REQUIRES(mu);
  void disconnect() REQUIRES(mu);
  // Runs fn on the lane for a caller that providerFor counted among the
  // handlers; the task takes that count over and gives it back when it
  // ends. A fault raised in fn is logged, and refuse answers a callback fn
  // left unanswered.
  void spawn(handlerLane lane, std::function<void(bool& answered)> fn,
             std::function<void()> refuse);
  taskPool& poolOf(handlerLane lane);
  void stopLoop() REQUIRES(mu);
  bool serving() const { return sync != nullptr; }
  // The loop context; read by the handlers without the provider lock.
  base::Context loopContext() EXCLUDES(ctxMu);

  void fetchData(int64_t offset, int64_t length, const request& req, pendingFetch& fetch,
                 bool& answered);
  void fetchPlaceholders(const request& req, bool& answered);
  void notifyDelete(uint32_t flags, const request& req, bool& answered);
  void notifyRename(uint32_t flags, const std::string& target, const request& req, bool& answered);

  platform::Platform& p;
  const std::string root;
  const Options opt;
  const logging::Logger log;
  // Owns the winFS's own tasks (the fetch of a pinned file's new content);
  // stopped before the views go.
  std::unique_ptr<taskGroup> fsTasks;
  // The provider's own view, never pausing.
  std::shared_ptr<winFS> fs;
  std::unique_ptr<syncLoop> sync;
  std::unique_ptr<winsync::transfers> transfers;
  std::shared_ptr<explorerEntry> shell;

  base::Mutex mu;
  bool running GUARDED_BY(mu) = false;
  bool connected GUARDED_BY(mu) = false;
  uintptr_t key GUARDED_BY(mu) = 0;
  int64_t connKey GUARDED_BY(mu) = 0;
  std::string shellRoute GUARDED_BY(mu);
  std::unique_ptr<watcher> watch GUARDED_BY(mu);
  std::unique_ptr<taskCounter> loop;
  // Counts every callback from its arrival until its handler ends, queued
  // or running.
  std::unique_ptr<taskCounter> handlers;
  std::unique_ptr<taskPool> fetches;
  std::unique_ptr<taskPool> ownFetches;
  std::unique_ptr<taskPool> deletes;
  std::unique_ptr<taskPool> renames;

  // The loop context, replaced at each start; ended (cancelled) while the
  // provider does not run.
  base::Mutex ctxMu;
  base::Context ctx GUARDED_BY(ctxMu);
  base::CancelFunc cancel GUARDED_BY(ctxMu);
};

// spawn of a provider that providerFor entered among its handlers.
void spawnHandler(Provider* prov, handlerLane lane, std::function<void(bool& answered)> work,
                  std::function<void()> refuse);
// Makes a FETCH_DATA known to the provider's transfers as it arrives, so
// that a CANCEL_FETCH_DATA reaches it while it still waits for a thread.
std::shared_ptr<pendingFetch> registerFetch(Provider* prov, const request& req, int64_t offset,
                                            int64_t length);

// A provider of the root; without an engine it can list pending uploads,
// pin and unregister, but not start.
std::unique_ptr<Provider> New(platform::Platform& p, syncengine::Engine* engine,
                              std::string_view root, Options opt);

// Releases a root without running a provider on it: Unregister of a
// provider made without an engine.
base::Error Unregister(platform::Platform& p, std::string_view root, UnregisterMode mode,
                       Options opt);
// Releases every sync root the current Windows user has registered under
// the provider's name; stale registrations are removed.
base::Error UnregisterAll(platform::Platform& p, Options opt);

}  // namespace davevizida::winsync
