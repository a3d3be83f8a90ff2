// The executor: carries out, in order, the actions of one plan. It calls the
// sync engine's file operations, writes placeholders and their identities
// through the syncer's (pausing) local file system, keeps the synced-item
// index in step with what it did, reports every step's outcome to the status
// tracker, and tells the syncer what to retry, whether to plan again and
// whether a full reconcile is due.
//
// The syncer builds a fresh executor for every plan (exec below) and calls
// run once. Every step (one action, or one batch of placeholder creations
// with the same parent) runs inside the quiet gate. The index is written only
// after what its entry records has been done.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/executor.h is private to the winsync package"
#endif

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "internal/winsync/debouncer.h"
#include "internal/winsync/hashing.h"
#include "internal/winsync/index.h"
#include "internal/winsync/local_fs.h"
#include "internal/winsync/names.h"
#include "internal/winsync/planner.h"
#include "internal/winsync/quiet.h"
#include "internal/winsync/tracker.h"
#include "pkg/syncengine/engine.h"

namespace davevizida::winsync {

// What one plan's execution tells the syncer.
struct runResult {
  // Steps that succeeded.
  int64_t done = 0;
  // Steps that failed and were reported as problems.
  int64_t failed = 0;
  // Paths whose step found a file in use: retried later.
  std::vector<std::string> busy;
  // The plan rested on a view that changed under it, or a step changed the
  // local tree itself: plan again.
  bool again = false;
  // The local tree, the index and Nimbo disagree in a way only a full
  // reconcile repairs.
  bool drift = false;
};

// Schedules a background download of a placeholder's content.
using downloadFunc = std::function<void(std::string_view rel)>;
// Whether a remote item was deleted or moved in Nimbo since the plan was
// made, or lies under a local deletion in progress.
using staleFunc = std::function<bool(const base::Context&, const syncengine::Item&)>;

// What an executor works with, set by the builder; the pointers are not
// owned and must outlive the run. download and stale may be absent.
struct executorDeps {
  syncengine::Engine* eng = nullptr;
  localFS* fs = nullptr;
  winsync::index* idx = nullptr;
  tracker* track = nullptr;
  logging::Logger log;
  std::string device;
  std::function<base::Time()> now;
  winsync::quiet* quiet = nullptr;
  downloadFunc download;
  attempts* tried = nullptr;
  staleFunc stale;
  // The object-store client's ChunkSize (0: its default), so that the
  // hashes of large uploads can be told in the form Nimbo reports them.
  int64_t chunk = 0;
};

class executor : public executorDeps {
 public:
  // Folders created, adopted or moved by this run: folded path to ID.
  textMap<std::string> folders;
  runResult res;

  runResult run(const base::Context& ctx, const std::vector<Action>& actions,
                const std::vector<Problem>& problems, bool again, bool drift);
  // Classifies one step's outcome.
  void finish(std::string_view path, const base::Error& err, const Action& a);
  // Dispatches one action by its kind.
  base::Error doAction(const base::Context& ctx, const Action& a);

  // The steps of the dispatch.
  base::Error markInSync(const base::Context& ctx, std::string_view id, const LocalEntry& local);
  base::Error moveRemote(const base::Context& ctx, std::string_view id, const LocalEntry& local);
  base::Error renameLocal(std::string_view from, std::string_view to);
  base::Error refresh(const base::Context& ctx, std::string_view id, const LocalEntry& local);
  base::Error rebind(const base::Context& ctx, std::string_view id, const LocalEntry& local);
  base::Error deleteLocal(const base::Context& ctx, const LocalEntry& local);
  void createPlaceholders(const base::Context& ctx, std::span<const Action> batch);
  base::Result<bool> stillInNimbo(const base::Context& ctx, const LocalEntry& local);

  // Shared with the uploads.
  base::Result<std::string> parentID(const base::Context& ctx, std::string_view rel);
  // Binds the open file to the item and records it in the index.
  base::Error commit(localFile& file, std::string_view rel, const syncengine::Item& item);
  // Binds a local folder to a folder item.
  base::Error bindFolder(std::string_view rel, const syncengine::Item& item);

  // Uploads, updates and conflict copies (upload.cpp).
  base::Error upload(const base::Context& ctx, const LocalEntry& local);
  base::Error collide(const base::Context& ctx, std::string_view id, const LocalEntry& local);
  base::Error updateRemote(const base::Context& ctx, std::string_view id, std::string base,
                           const LocalEntry& local);
  base::Error overOwnAttempt(const base::Context& ctx, localFile& file, const LocalEntry& local,
                             const syncengine::Item& item);
  base::Error uploadConflictCopy(const base::Context& ctx, localFile& file,
                                 std::string_view parentID, const LocalEntry& local);
  base::Error moveToCopy(std::string_view rel, const syncengine::Item& copy);
  base::Error renameAside(const LocalEntry& local);
  base::Error applyUpdate(localFile& file, const LocalEntry& local,
                          const syncengine::UpdateResult& result);

 private:
  // The attempt memory, when there is one.
  contentHash remembered(std::string_view key);
  void remember(std::string_view key, contentHash hash);
  bool ours(std::string_view key, std::string_view version);
  // Commits a successful upload or update and keeps its key until the
  // commit has succeeded: a file that could not be bound stays known as this
  // program's own object, so the next pass overwrites it rather than copy
  // beside it.
  base::Error commitUploaded(localFile& file, std::string_view rel, const syncengine::Item& item,
                             std::string_view key, hashingFile& hashed);
};

// The ID of the folder at rel: the root, this run's folders, the local
// placeholder's identity, the engine's record, or the folder's marker in the
// store; else "folder %s is not in Nimbo yet".
base::Result<std::string> resolveFolder(const base::Context& ctx, syncengine::Engine& eng,
                                        localFS& fs, const textMap<std::string>& folders,
                                        std::string_view rel);

// UpdateFile of the engine with the file as the byte source.
base::Result<syncengine::UpdateResult> updateFile(const base::Context& ctx, syncengine::Engine& eng,
                                                  std::string_view id, std::string_view base,
                                                  localFile& file);

// The parent, "/" and the name; the name alone at the root.
std::string joinRel(std::string_view parent, std::string_view name);
Identity identityOf(const syncengine::Item& item);

// What the syncer lends each executor, and what exec needs of the syncer.
struct execEnv : executorDeps {
  debouncer* deb = nullptr;
  // Whether a local deletion is approved or in flight at exactly this folded
  // path (absent: none).
  std::function<bool(std::string_view key)> deletingAt;
};

// Executes one plan: drops the creations at or under a local deletion that
// is approved or in flight, runs a fresh executor once, and queues every busy
// path again through the debouncer's retry with one retry counted.
runResult exec(const base::Context& ctx, const execEnv& env, std::vector<Action> actions,
               const std::vector<Problem>& problems, bool again, bool drift);

}  // namespace davevizida::winsync
