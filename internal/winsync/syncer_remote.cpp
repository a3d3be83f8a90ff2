// What the user did to placeholders, carried out in Nimbo: the deletion of a
// file or a folder tree (for the deletion queue), and renames and moves
// asked for inside the NOTIFY_RENAME callback.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/winsync/identity.h"
#include "internal/winsync/names.h"
#include "internal/winsync/syncer.h"
#include "internal/winsync/task_group.h"
#include "pkg/syncengine/errors.h"

namespace davevizida::winsync {

using namespace std::chrono_literals;

namespace {

// Each engine operation done for a Windows callback, and each deletion.
constexpr base::Duration kRemoteLimit = 50s;

// Counts separators, so "Docs" has depth 0 and "Docs/Sub/b.txt" has depth 2.
int64_t depth(std::string_view rel) {
  return std::count(rel.begin(), rel.end(), '/');
}

// One item of a tree deletion.
struct item {
  std::string path;
  Identity id;
  bool isDir = false;
};

}  // namespace

// Deletes ------------------------------------------------------------------------

base::Error syncer::deleteRemote(const base::Context& ctx, std::string_view rel,
                                 std::string_view blob, bool isDir) {
  auto id = DecodeIdentity(blob);
  if (!id) return {};  // not ours: nothing to delete
  // The one limit covers the whole operation, including a folder's local scan.
  auto [limited, cancel] = base::WithTimeout(ctx, kRemoteLimit);
  // Every deletion comes through the queue, once its path is gone locally.
  base::Error err = isDir ? deleteRemoteTree(limited, rel, id->ID, id->Version, true)
                          : deleteRemoteFile(limited, id->ID, id->Version);
  cancel();
  if (err) {
    // Wakes the loop, so that a refusal because of a change in Nimbo is followed by a poll that
    // picks the change up.
    kick();
    return err;
  }
  // Only after Nimbo has confirmed: on an error the index keeps the entry, which still describes
  // an item that may exist.
  idx_.remove(rel);
  return {};
}

// Deletes against a base version. If the engine's record has the same content as the blob's
// version, the record's own version string is sent; if the content differs or the lookup fails,
// the blob's version goes out unchanged, so a newer version is never passed off as the one the
// user deleted.
base::Error syncer::deleteRemoteFile(const base::Context& ctx, std::string_view id,
                                     std::string_view version) {
  std::string baseVersion(version);
  if (auto rec = eng.Item(ctx, id); rec && sameContent(rec->Version, version))
    baseVersion = rec->Version;
  return eng.Delete(ctx, id, baseVersion, false);
}

// Scans what is left of the folder locally before anything is deleted. The scan can list rel
// itself, so an empty result means that the folder is gone and not merely empty.
base::Error syncer::deleteRemoteTree(const base::Context& ctx, std::string_view rel,
                                     std::string_view id, std::string_view version, bool queued) {
  auto scanned = scanIn(*cfs, rel);
  if (!scanned) return scanned.error();
  // Folders are deleted without a base version; only files carry one.
  if (scanned->empty()) return eng.Delete(ctx, id, "", false);
  // Part of the folder is there, perhaps restored since the deletion was queued, so nothing is
  // deleted in Nimbo.
  if (queued) return errStillPresent;

  std::vector<item> files, folders;
  const std::string key = foldKey(rel);
  for (const LocalEntry& e : *scanned) {
    if (foldKey(e.Path) == key) {
      folders.push_back({e.Path, Identity{std::string(id), std::string(version)}, true});
    } else if (e.Placeholder && e.Identity) {
      (e.IsDir ? folders : files).push_back({e.Path, *e.Identity, e.IsDir});
    }
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const item& a, const item& b) { return depth(a.path) > depth(b.path); });
  std::vector<std::vector<item>> groups;
  if (!files.empty()) groups.push_back(std::move(files));
  // Each run of folders of equal depth becomes one group. Groups run one after another, so depths
  // 2, 1, 1, 0 give three groups after the files, and no parent starts before its subfolders are
  // done.
  for (size_t from = 0; from < folders.size();) {
    size_t to = from;
    while (to < folders.size() && depth(folders[to].path) == depth(folders[from].path)) ++to;
    groups.emplace_back(folders.begin() + from, folders.begin() + to);
    from = to;
  }

  const int slots = opt.DeleteWorkers > 0 ? opt.DeleteWorkers : 8;
  for (const std::vector<item>& group : groups) {
    auto [groupCtx, stop] = base::WithCancel(ctx);
    std::mutex mu;
    std::condition_variable_any freed;
    int busy = 0;
    base::Error first;
    {
      taskGroup tasks;
      for (const item& it : group) {
        {
          std::unique_lock lock(mu);
          freed.wait(lock, [&] { return busy < slots; });
          if (groupCtx.Done()) break;
          ++busy;
        }
        tasks.Go([&, it](const base::Context&) {
          base::Error err = it.isDir ? eng.Delete(groupCtx, it.id.ID, "", false)
                                     : deleteRemoteFile(groupCtx, it.id.ID, it.id.Version);
          std::lock_guard lock(mu);
          if (err && !first) {
            first = base::Wrapf(err, "delete {} in Nimbo: {}", it.path, err);
            stop();
          }
          --busy;
          freed.notify_all();
        });
      }
      tasks.Wait(base::Context());
    }
    stop();
    if (first) return first;
    if (ctx.Done()) return ctx.Err();
  }
  return {};
}

// Moves out of the folder -------------------------------------------------------

base::Error syncer::downloadAll(const base::Context& ctx, std::string_view rel) {
  auto scanned = scanIn(*cfs, rel);
  if (!scanned) return scanned.error();
  for (const LocalEntry& e : *scanned) {
    if (e.IsDir || !e.Online) continue;
    if (base::Error err = cfs->Download(ctx, e.Path))
      return base::Wrapf(err, "download {} before it leaves the Nimbo folder: {}", e.Path, err);
  }
  return {};
}

// Queues rel and each placeholder below it as deletions that are already complete, and returns an
// undo for the case that the move then fails. The scan and all encoding come before the lock, so
// an error leaves the queue as it was.
renameResult syncer::queueTreeDeletion(std::string_view rel, std::string_view blob, bool isDir) {
  auto noop = [] {};
  auto scanned = scanIn(*cfs, rel);
  if (!scanned) return {noop, scanned.error()};
  // One time for the whole batch: it marks the entries as belonging to this call, which the undo
  // relies on.
  const base::Time at = now();
  std::vector<deletion> list;
  deletion top;
  top.rel = std::string(rel);
  top.blob = std::string(blob);
  top.isDir = isDir;
  list.push_back(std::move(top));
  const std::string key = foldKey(rel);
  for (const LocalEntry& e : *scanned) {
    // The scan can list rel too, but that is in the list already, with the blob the caller passed.
    if (foldKey(e.Path) == key || !e.Placeholder || !e.Identity) continue;
    auto encoded = e.Identity->Encode();
    if (!encoded) return {noop, encoded.error()};
    deletion d;
    d.rel = e.Path;
    d.blob = std::move(*encoded);
    d.isDir = e.IsDir;
    list.push_back(std::move(d));
  }
  std::vector<std::string> stored;
  {
    base::MutexLock lock(delMu);
    for (deletion& d : list) {
      std::string k = foldKey(d.rel);
      // An approval that has its completion stays as it is. It is not put in stored either, so
      // undoing this move cannot take away a deletion that was asked for earlier.
      if (auto it = approved.find(k); it != approved.end() && !it->second.done.IsZero()) continue;
      dropLocked(k);
      d.at = d.done = at;
      approved[k] = std::move(d);
      stored.push_back(std::move(k));
    }
  }
  log.Debug("deletion queued for a move out of the Nimbo folder",
            {{"path", rel}, {"items", static_cast<int64_t>(stored.size())}});
  signalDeletes();
  return {[this, stored, at] {
            base::MutexLock lock(delMu);
            for (const std::string& k : stored) {
              auto it = approved.find(k);
              // A path approved again since then carries another time and is left alone.
              if (it != approved.end() && it->second.at == at) dropLocked(k);
            }
          },
          {}};
}

// Renames and moves inside ------------------------------------------------------

base::Result<std::string> syncer::ensureFolder(const base::Context& ctx, std::string_view rel) {
  auto found = resolveFolder(ctx, eng, *cfs, {}, rel);
  if (found || rel.empty()) return found;
  // Nothing is made in Nimbo for a path Windows could not hold.
  if (base::Error err = checkWindowsPath(rel)) return base::Fail(err);
  auto parent = ensureFolder(ctx, parentRel(rel));
  if (!parent) return parent;
  auto made = eng.CreateFolder(ctx, *parent, baseName(rel));
  // Someone else may have made the folder in the meantime. That counts as success if the existing
  // item is a folder with an ID; a file of that name is an error.
  if (made.err &&
      !(base::Is(made.err, syncengine::ErrExists) && made.value.IsFolder && !made.value.ID.empty()))
    return base::Fail(base::Wrapf(made.err, "create folder {} in Nimbo: {}", rel, made.err));
  localChanged(rel);
  return made.value.ID;
}

// Carries a rename out in Nimbo before Windows completes it. The result holds an error, which
// refuses the rename, and an undo to be run if Windows then fails to complete it; the undo does
// nothing where nothing was changed.
renameResult syncer::renameRemote(const base::Context& ctx, std::string_view rel,
                                  std::string_view to, bool isDir, bool inside,
                                  std::string_view blob) {
  auto noop = [] {};
  auto id = DecodeIdentity(blob);
  if (!id) return {noop, {}};  // not ours: Windows renames it, Nimbo is not asked
  auto [limited, cancel] = base::WithTimeout(ctx, kRemoteLimit);
  // Calls cancel on each of the many returns below.
  struct ender {
    base::CancelFunc& fn;
    ~ender() { fn(); }
  } end{cancel};

  if (!inside) {
    // Made local first, within the callback's limit; then deleted in Nimbo
    // by the queue once it has left the folder, so that a move that fails
    // locally loses nothing.
    if (base::Error err = downloadAll(limited, rel)) return {noop, err};
    return queueTreeDeletion(rel, blob, isDir);
  }

  auto rec = eng.Item(limited, id->ID);
  if (!rec) {
    // The engine has no such item, so there is nothing to move and the local rename may go ahead.
    if (base::Is(rec.error(), syncengine::ErrItemNotFound)) return {noop, {}};
    return {noop, rec.error()};
  }
  if (!isDir) {
    if (auto listed = eng.List(limited, rec->ParentID); !listed) return {noop, listed.error()};
    // Read again after the listing, so that the version check uses what the listing brought in.
    rec = eng.Item(limited, id->ID);
    if (!rec) return {noop, rec.error()};
    if (!sameContent(rec->Version, id->Version)) {
      kick();
      return {noop, base::Wrapf(ErrChangedRemotely, "{}: {}", rel, ErrChangedRemotely)};
    }
  }
  std::string name(baseName(to));
  // Checked before ensureFolder, so a refused name leaves no new folders behind in Nimbo.
  if (base::Error err = checkWindowsName(name)) return {noop, err};
  {
    // Moved into Nimbo under a folder that is about to be deleted there, the
    // item would go with it.
    base::MutexLock lock(delMu);
    if (!parentRel(to).empty() && deletingLocked(parentRel(to)))
      return {noop, base::Newf("{} is being deleted in Nimbo", parentRel(to))};
  }
  auto parent = ensureFolder(limited, parentRel(to));
  if (!parent) return {noop, parent.error()};

  // Taken before the move, as the undo needs the old place and name.
  const std::string oldParent = rec->ParentID, oldName = rec->Name;
  auto moved = eng.Move(limited, id->ID, *parent, name);
  if (moved.err) {
    // A folder moves object by object: one that failed part way leaves
    // Nimbo half moved, which only a full reconcile sees whole.
    if (isDir) needFullAsync();
    return {noop, moved.err};
  }
  idx_.move(rel, to);
  // The index keeps the version from the placeholder's blob, since a move does not change the
  // content.
  idx_.set(to, moved.value.ID, id->Version);
  kick();
  return {[this, itemID = id->ID, oldParent, oldName, from = std::string(rel),
           target = std::string(to)] {
            // The callback's own context is cancelled as soon as renameRemote returns, so the undo
            // needs a fresh one with its own limit. The paths are captured as copies for the same
            // reason: the views may not outlive the call.
            auto [undoCtx, stop] = base::WithTimeout(base::Context::Background(), kRemoteLimit);
            auto back = eng.Move(undoCtx, itemID, oldParent, oldName);
            stop();
            if (back.err) {
              log.Warn("could not undo a move in Nimbo",
                       {{"from", from}, {"to", target}, {"err", back.err}});
              needFullAsync();
              return;
            }
            idx_.move(target, from);
          },
          {}};
}

}  // namespace davevizida::winsync
