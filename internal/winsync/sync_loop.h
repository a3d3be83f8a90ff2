// The provider's side of its sync loop: what the provider's lifecycle and its
// Cloud Files handlers ask of the sync state of one root (the syncer), and
// the directory watcher the provider starts for it. The syncer fills it;
// tests give a scripted loop.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/sync_loop.h is private to the winsync package"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "internal/winsync/index.h"
#include "internal/winsync/local_fs.h"
#include "internal/winsync/options.h"
#include "internal/winsync/quiet.h"
#include "internal/winsync/tracker.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/item.h"

namespace davevizida::winsync {

// A placeholder's identity names a version Nimbo no longer holds.
inline const base::Error ErrStalePlaceholder = base::New(
    "Nimbo has a newer version of this file than this computer has listed; it will be updated "
    "shortly, then open it again");
// A delete or rename refused because the item changed in Nimbo after its
// placeholder was synced.
inline const base::Error ErrChangedRemotely =
    base::New("changed in Nimbo since this computer last synced it");
// A download ended before the placeholder's size.
inline const base::Error ErrShortData =
    base::New("Nimbo returned less data than the placeholder's size");

// A hydration met a newer version of the item: Item is what Nimbo holds
// now. Text: the item's path, ": " and ErrStalePlaceholder's text; it
// matches ErrStalePlaceholder.
class staleError : public base::ErrorDetail {
 public:
  explicit staleError(syncengine::Item item) : Item(std::move(item)) {}
  std::string Text() const override;
  bool Is(const base::Error& target) const override;
  syncengine::Item Item;
};
base::Error newStaleError(syncengine::Item item);

// Hands one chunk of a hydration to Windows at the file offset at.
using sendFunc = std::function<base::Error(std::span<const char> data, int64_t at)>;

// What a hydration reached: the first byte not delivered, the end of the
// aligned range, and why it stopped short.
struct hydrateResult {
  int64_t reached = 0;
  int64_t end = 0;
  base::Error err;
};

// A rename carried out in Nimbo, and how to put it back.
struct renameResult {
  std::function<void()> undo;
  base::Error err;
};

// A running directory watcher.
class watcher {
 public:
  virtual ~watcher() = default;
  // Ends the watcher's task and waits for it.
  virtual void stop() = 0;
};

class syncLoop {
 public:
  virtual ~syncLoop() = default;

  // The loop's parts the provider and its handlers reach: the quiet gate,
  // the status tracker, the synced-item index and the loop's clock.
  virtual winsync::quiet& quiet() = 0;
  virtual tracker& track() = 0;
  virtual winsync::index& idx() = 0;
  virtual base::Time now() = 0;
  // Replaces the view the loop's scans and its executor use (the provider
  // gives it one that pauses on the quiet gate); the callbacks' view stays
  // the one the loop was made with.
  virtual void useView(std::shared_ptr<localFS> fs) = 0;

  // The sync loop and the deletion task; each returns when ctx ends.
  virtual void run(const base::Context& ctx) = 0;
  virtual void runDeletes(const base::Context& ctx) = 0;
  // From the watcher: a path changed; the notifications overflowed.
  virtual void localChanged(std::string_view rel) = 0;
  virtual void localOverflow() = 0;
  // Every waiting local change due now, and a poll of Nimbo at once.
  virtual void expedite() = 0;
  // A full reconcile is wanted, and a poll at once.
  virtual void needFullAsync() = 0;
  // A poll of Nimbo at once; never blocks.
  virtual void kick() = 0;
  virtual Status status() = 0;

  // The handlers' work. hydrate streams [offset aligned down, offset +
  // length aligned up, at most fileSize) of the item the identity names
  // through send.
  virtual hydrateResult hydrate(const base::Context& ctx, std::string_view rel,
                                std::string_view identity, int64_t fileSize, int64_t offset,
                                int64_t length, const sendFunc& send) = 0;
  // Brings the placeholder at rel to the item's version.
  virtual void refreshStale(std::string_view rel, const syncengine::Item& item) = 0;
  // The folder's remote children without a local entry, each with its Path.
  virtual base::Result<std::vector<syncengine::Item>> populate(const base::Context& ctx,
                                                               std::string_view rel) = 0;
  virtual base::Error approveDelete(const base::Context& ctx, std::string_view rel,
                                    std::string_view identity, bool folder) = 0;
  virtual void undoDelete(std::string_view rel) = 0;
  virtual void deleted(std::string_view rel) = 0;
  virtual renameResult renameRemote(const base::Context& ctx, std::string_view rel,
                                    std::string_view to, bool folder, bool inScope,
                                    std::string_view identity) = 0;

  // Watches the root's subtree: onChange for each changed relative path,
  // onOverflow when changes were lost. Failure "watch %s: %w".
  virtual base::Result<std::unique_ptr<watcher>> startWatcher(
      std::string_view root, std::function<void(std::string_view)> onChange,
      std::function<void()> onOverflow, const logging::Logger& log) = 0;
};

// Builds the sync loop of a provider over the engine, with the callbacks'
// view of the root as both its views at first.
using loopMaker =
    std::function<std::unique_ptr<syncLoop>(syncengine::Engine& engine, std::shared_ptr<localFS> fs,
                                            std::string_view root, const Options& opt)>;

}  // namespace davevizida::winsync
