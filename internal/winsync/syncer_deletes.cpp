// The syncer's share of deletions, remote renames, hydration and background
// downloads. Until the deletion queue and hydration are in place, these let
// every plan through unchanged, refuse what they cannot carry to Nimbo yet
// (a refused deletion or move leaves the item where it is, which the next
// plan keeps in step), and the deletion task only waits for its end.
#include <condition_variable>

#include "internal/winsync/syncer.h"

namespace davevizida::winsync {

namespace {
const base::Error errNotCarried =
    base::New("deletions and moves in the Nimbo folder are not carried to Nimbo yet");
const base::Error errNoDownload = base::New("files cannot be downloaded on opening yet");
}  // namespace

std::vector<Action> syncer::notDeleting(std::vector<Action> actions) {
  return actions;
}

bool syncer::placeholderStale(const base::Context&, const syncengine::Item&) {
  return false;
}

bool syncer::deletingLocked(std::string_view) {
  return false;
}

void syncer::downloadLater(std::string_view) {}

void syncer::runDeletes(const base::Context& ctx) {
  base::Mutex mu;
  std::condition_variable_any never;
  base::MutexLock lock(mu);
  ctx.Wait(never, lock, [] { return false; });
}

hydrateResult syncer::hydrate(const base::Context&, std::string_view, std::string_view, int64_t,
                              int64_t offset, int64_t length, const sendFunc&) {
  return {offset, offset + length, errNoDownload};
}

void syncer::refreshStale(std::string_view, const syncengine::Item&) {}

base::Result<std::vector<syncengine::Item>> syncer::populate(const base::Context&,
                                                             std::string_view) {
  // The loop places every item itself.
  return std::vector<syncengine::Item>{};
}

base::Error syncer::approveDelete(const base::Context&, std::string_view, std::string_view, bool) {
  return errNotCarried;
}

void syncer::undoDelete(std::string_view) {}

void syncer::deleted(std::string_view) {}

renameResult syncer::renameRemote(const base::Context&, std::string_view, std::string_view, bool,
                                  bool, std::string_view) {
  return {[] {}, errNotCarried};
}

}  // namespace davevizida::winsync
