/*
 * Turns one plan's ordered actions into changes on the local file system, in the engine and in the
 * index. exec drops creations under a running deletion and gives the rest to run, which sends
 * consecutive creations with one parent to createPlaceholders and passes other actions to doAction
 * one by one. Both routes end in finish, which turns the step's error into a count, a busy path, a
 * request to plan again or a reported problem. The steps share res for the outcome and folders for
 * the IDs of folders bound or moved earlier in the run, so an action on a folder has to come
 * before those that need it as parent.
 */
#include "internal/winsync/executor.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "pkg/syncengine/errors.h"

namespace davevizida::winsync {

namespace {

// A folder's delete-local asks the store about this many of its file
// placeholders at most.
constexpr size_t kConfirmAtMost = 20;

// Decides which route an action takes in run and which actions exec may drop. doAction has no step
// for this kind and answers it with an error.
bool isCreate(const Action& a) {
  return a.Kind == ActionKind::kCreatePlaceholder;
}

// Item of the engine by ID, where an ID it no longer knows means that the
// plan rested on a stale view.
base::Result<syncengine::Item> itemOrChanged(const base::Context& ctx, syncengine::Engine& eng,
                                             std::string_view id) {
  base::Result<syncengine::Item> item = eng.Item(ctx, id);
  // Only the unknown ID is translated: finish answers ErrLocalChanged with a new plan. Other
  // errors, such as an outage, pass through unchanged and end up as problems of the path.
  if (!item && base::Is(item.error(), syncengine::ErrItemNotFound))
    return base::Fail(ErrLocalChanged);
  return item;
}

// A local entry and a Nimbo item of different kinds are never bound to each
// other: the plan that paired them no longer holds.
base::Error sameKind(const LocalEntry& local, const syncengine::Item& item) {
  // The returned error still matches ErrLocalChanged, so a mismatch leads to a new plan and not to
  // a reported failure.
  if (local.IsDir == item.IsFolder) return {};
  return base::Wrapf(ErrLocalChanged, "{}: {} in Nimbo: {}", local.Path,
                     item.IsFolder ? "a folder" : "a file", ErrLocalChanged);
}

}  // namespace

// The empty parent is a case of its own because paths have no leading slash: "" and "a.txt" give
// "a.txt", while "Docs" and "a.txt" give "Docs/a.txt".
std::string joinRel(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out += '/';
  out += name;
  return out;
}

Identity identityOf(const syncengine::Item& item) {
  return Identity{item.ID, item.Version};
}

// Problems found while planning go to the tracker first and do not count in res.failed. The again
// and drift flags start from the caller's values, and the steps in this file only ever raise them.
runResult executor::run(const base::Context& ctx, const std::vector<Action>& actions,
                        const std::vector<Problem>& problems, bool again, bool drift) {
  folders.clear();
  res = runResult{};
  res.again = again;
  res.drift = drift;
  for (const Problem& p : problems) track->fail(p.Path, base::New(p.Error), now());

  size_t i = 0;
  // A stop is noticed between steps: the remaining actions are left undone and the counts so far
  // are returned.
  while (i < actions.size() && !ctx.Done()) {
    const Action& a = actions[i];
    if (!isCreate(a)) {
      quiet->step([&] {
        base::Error err = doAction(ctx, a);
        finish(a.Local.Path, err, a);
      });
      ++i;
      continue;
    }
    // Consecutive creations in one folder are handed to the platform at once.
    std::string key = foldKey(parentRel(a.Item.Path));
    // The batch grows only over neighbours, which keeps the plan's order. Creations of Docs/a,
    // Docs/b, Other/c and Docs/d make three batches, of two, one and one.
    size_t end = i + 1;
    while (end < actions.size() && isCreate(actions[end]) &&
           foldKey(parentRel(actions[end].Item.Path)) == key)
      ++end;
    std::span<const Action> batch(actions.data() + i, end - i);
    quiet->step([&] { createPlaceholders(ctx, batch); });
    i = end;
  }
  return res;
}

// The order of the checks decides the outcome. A busy or changed path is neither done nor failed
// and leaves the tracker as it was; only what remains after all the checks is counted and shown as
// a failure.
void executor::finish(std::string_view path, const base::Error& err, const Action& a) {
  log.Debug("sync step", {{"action", a.String()}, {"err", err}});
  if (!err) {
    ++res.done;
    track->ok(std::string(path));
    return;
  }
  if (base::Is(err, ErrFileInUse)) {
    res.busy.emplace_back(path);
    return;
  }
  if (base::Is(err, ErrLocalChanged)) {
    res.again = true;
    return;
  }
  // A step cut short by a stop is no failure of the path: the next run
  // does it again.
  if (base::Is(err, base::ErrCanceled)) return;
  ++res.failed;
  track->fail(std::string(path), err, now());
  log.Warn("sync step failed", {{"action", a.String()}, {"err", err}});
}

// Most steps get the item's ID and not the planned item, so they can ask the engine for its
// present state. Adopting a folder binds to the item exactly as planned.
base::Error executor::doAction(const base::Context& ctx, const Action& a) {
  switch (a.Kind) {
    case ActionKind::kUpload:
      return upload(ctx, a.Local);
    case ActionKind::kUploadCollision:
      return collide(ctx, a.Item.ID, a.Local);
    case ActionKind::kAdoptFolder:
      return bindFolder(a.Local.Path, a.Item);
    case ActionKind::kUpdateRemote:
      return updateRemote(ctx, a.Item.ID, a.Base, a.Local);
    case ActionKind::kMoveRemote:
      return moveRemote(ctx, a.Item.ID, a.Local);
    case ActionKind::kRenameLocal:
      return renameLocal(a.Local.Path, a.To);
    case ActionKind::kRefresh:
      return refresh(ctx, a.Item.ID, a.Local);
    case ActionKind::kRebind:
      return rebind(ctx, a.Item.ID, a.Local);
    case ActionKind::kDeleteLocal:
      return deleteLocal(ctx, a.Local);
    case ActionKind::kMarkInSync:
      return markInSync(ctx, a.Item.ID, a.Local);
    case ActionKind::kDownload:
      // Success here means that the download was asked for, not that it has finished. Without a
      // callback the action still counts as done.
      if (download) download(a.Local.Path);
      return {};
    case ActionKind::kDehydrate:
      return fs->Dehydrate(a.Local.Path);
    case ActionKind::kCreatePlaceholder:
      break;
  }
  return base::Newf("unknown sync action {}", String(a.Kind));
}

// Nimbo is asked once more before anything local is removed. If the question itself fails, the
// local entry stays and the error is returned.
base::Error executor::deleteLocal(const base::Context& ctx, const LocalEntry& local) {
  base::Result<bool> still = stillInNimbo(ctx, local);
  if (!still) return still.error();
  if (*still) {
    // The plan rested on a stale view of Nimbo.
    res.again = true;
    // No error is returned, so finish counts the step as done although nothing was removed; the
    // raised flag brings the new plan.
    return {};
  }
  if (base::Error err = fs->RemoveSynced(local.Path, local.IsDir)) return err;
  idx->remove(local.Path);
  return {};
}

// Answers true at the first path that Nimbo still has. A file is asked about by its own path, a
// folder through the file placeholders below it: with 50 of them, the first 20 of the scan are
// asked.
base::Result<bool> executor::stillInNimbo(const base::Context& ctx, const LocalEntry& local) {
  std::vector<std::string> paths;
  if (!local.IsDir) {
    paths.push_back(local.Path);
  } else {
    base::Result<std::vector<LocalEntry>> scanned = fs->Scan(local.Path);
    // A folder that is already gone locally leaves no paths to ask about, so the answer is false
    // and deleteLocal goes on to clear its index entry.
    if (!scanned && !base::Is(scanned.error(), base::ErrNotExist))
      return base::Fail(scanned.error());
    if (scanned) {
      std::string self = foldKey(local.Path);
      for (const LocalEntry& e : *scanned) {
        if (paths.size() == kConfirmAtMost) break;
        // Passed-over entries do not use up the limit. The folder itself is skipped too, in case
        // the scan lists it.
        if (e.IsDir || !e.Placeholder || foldKey(e.Path) == self) continue;
        paths.push_back(e.Path);
      }
    }
  }
  for (const std::string& p : paths) {
    syncengine::Engine::Confirmed c = eng->Confirm(ctx, p);
    if (c.err) return base::Fail(c.err);
    if (c.found) return true;
  }
  return false;
}

base::Error executor::markInSync(const base::Context& ctx, std::string_view id,
                                 const LocalEntry& local) {
  base::Result<syncengine::Item> item = itemOrChanged(ctx, *eng, id);
  if (!item) return item.error();
  // The planner asks for this step only for a placeholder with an identity.
  if (!local.Identity) return ErrLocalChanged;
  Identity identity = *local.Identity;
  // If Nimbo moved on from version 1 to a version 2 with other content, the placeholder is marked
  // with version 1, which is what it holds, and the next plan deals with version 2. With equal
  // content it takes over the item's current identity.
  if (sameContent(identity.Version, item->Version))
    identity = identityOf(*item);
  else
    res.again = true;
  if (base::Error err = fs->MarkInSync(local.Path, identity)) return err;
  idx->set(local.Path, identity.ID, identity.Version);
  return {};
}

base::Error executor::moveRemote(const base::Context& ctx, std::string_view id,
                                 const LocalEntry& local) {
  base::Result<std::string> parent = parentID(ctx, local.Path);
  if (!parent) return parent.error();
  base::WithError<syncengine::Item> moved = eng->Move(ctx, id, *parent, baseName(local.Path));
  if (moved.err) return base::Wrapf(moved.err, "move in Nimbo: {}", moved.err);
  // Later steps of this run find the moved folder's ID under its new path without asking the
  // engine.
  if (local.IsDir) folders.insert_or_assign(foldKey(local.Path), moved.value.ID);
  idx->set(local.Path, moved.value.ID, moved.value.Version);
  // Only an unedited file whose content is the moved version's gets the new identity. An edited
  // file keeps its old one, so the version its edits started from is not lost.
  if (!local.IsDir && local.InSync && local.Identity &&
      sameContent(local.Identity->Version, moved.value.Version))
    return fs->Rebind(local.Path, identityOf(moved.value));
  return {};
}

base::Error executor::renameLocal(std::string_view from, std::string_view to) {
  LookupResult there = fs->Lookup(to);
  if (there.err) return base::Wrapf(there.err, "rename {} to {}: {}", from, to, there.err);
  // An occupied target is refused before the rename is tried. ErrExist is not one of the errors
  // finish treats specially, so the path is reported as a problem.
  if (there.found)
    return base::Wrapf(base::ErrExist, "rename {} to {}: {}", from, to, base::ErrExist);
  if (base::Error err = fs->Rename(from, to))
    return base::Wrapf(err, "rename {} to {}: {}", from, to, err);
  idx->move(from, to);
  return {};
}

base::Error executor::refresh(const base::Context& ctx, std::string_view id,
                              const LocalEntry& local) {
  base::Result<syncengine::Item> item = itemOrChanged(ctx, *eng, id);
  if (!item) return item.error();
  if (base::Error err = sameKind(local, *item)) return err;
  // When only the identity differs and the content does not, rebinding is enough and the local
  // file need not be refreshed.
  if (local.Identity && sameContent(local.Identity->Version, item->Version))
    return rebind(ctx, id, local);
  if (base::Error err = fs->Refresh(local.Path, *item)) return err;
  idx->set(local.Path, item->ID, item->Version);
  return {};
}

base::Error executor::rebind(const base::Context& ctx, std::string_view id,
                             const LocalEntry& local) {
  base::Result<syncengine::Item> item = itemOrChanged(ctx, *eng, id);
  if (!item) return item.error();
  if (base::Error err = sameKind(local, *item)) return err;
  // Folders go through bindFolder so that this run's folder map learns the ID as well.
  if (local.IsDir) return bindFolder(local.Path, *item);
  if (base::Error err = fs->Rebind(local.Path, identityOf(*item))) return err;
  idx->set(local.Path, item->ID, item->Version);
  return {};
}

// kept and items grow together, so index i means the same creation in both and in errs. If the
// second of three actions is stale, items[1] belongs to the third.
void executor::createPlaceholders(const base::Context& ctx, std::span<const Action> batch) {
  std::vector<const Action*> kept;
  std::vector<syncengine::Item> items;
  for (const Action& a : batch) {
    // The check comes just before the creation. A skipped item never reaches finish, so it counts
    // neither as done nor as failed.
    if (stale && stale(ctx, a.Item)) {
      log.Debug("sync step skipped: deleted or moved in Nimbo since planned",
                {{"action", a.String()}});
      res.again = true;
      continue;
    }
    kept.push_back(&a);
    items.push_back(a.Item);
  }
  if (items.empty()) return;
  // The first item's parent serves for the whole batch, since run grouped the items by folded
  // parent.
  std::vector<base::Error> errs = fs->CreatePlaceholders(parentRel(items.front().Path), items);
  // One error per item; an answer that is short of some says nothing about
  // them, so they are not counted as made.
  errs.resize(items.size(), base::New("no answer for this placeholder"));
  for (size_t i = 0; i < items.size(); ++i) {
    const syncengine::Item& item = items[i];
    base::Error err = errs[i];
    Identity made = identityOf(item);
    // A name already taken is not yet a failure. If the entry there carries the same item ID, the
    // wanted placeholder exists and the step succeeds with the identity found.
    if (err && base::Is(err, base::ErrExist)) {
      LookupResult there = fs->Lookup(item.Path);
      if (!there.err && there.found && there.entry.Identity &&
          there.entry.Identity->ID == item.ID) {
        // The placeholder may stand for a newer version than the plan
        // knew; the index records what was synced.
        made = *there.entry.Identity;
        err = {};
      } else {
        // Something else holds the name, so the step is reported as failed and a full reconcile is
        // asked for as well.
        res.drift = true;
        err = base::Wrapf(err, "a local item is in the way: {}", err);
      }
    }
    if (!err) idx->set(item.Path, made.ID, made.Version);
    finish(item.Path, err, *kept[i]);
  }
}

// Tries the sources in turn and stops at the first that names a folder. Failures of the local
// lookup and of the lookup by ID only lead on to the next source, while errors of the later two,
// other than not found, end the search.
base::Result<std::string> resolveFolder(const base::Context& ctx, syncengine::Engine& eng,
                                        localFS& fs, const textMap<std::string>& folders,
                                        std::string_view rel) {
  if (rel.empty()) return std::string(syncengine::kRootID);
  if (auto it = folders.find(foldKey(rel)); it != folders.end()) return it->second;
  LookupResult there = fs.Lookup(rel);
  // The identity comes before the path because it finds the folder even where Nimbo has it under
  // another path.
  if (!there.err && there.found && there.entry.Placeholder && there.entry.Identity) {
    base::Result<syncengine::Item> item = eng.Item(ctx, there.entry.Identity->ID);
    if (item && item->IsFolder) return item->ID;
  }
  base::Result<syncengine::Item> byPath = eng.ItemByPath(ctx, rel);
  if (!byPath && !base::Is(byPath.error(), syncengine::ErrItemNotFound))
    return base::Fail(
        base::Wrapf(byPath.error(), "look up folder {} in Nimbo: {}", rel, byPath.error()));
  // A file at this path does not settle the matter: the store is still asked for a folder of that
  // name.
  if (byPath && byPath->IsFolder) return byPath->ID;
  syncengine::Engine::Confirmed confirmed = eng.ConfirmFolder(ctx, rel);
  if (confirmed.err)
    return base::Fail(
        base::Wrapf(confirmed.err, "look up folder {} in Nimbo: {}", rel, confirmed.err));
  if (confirmed.found) return confirmed.item.ID;
  return base::Fail(base::Newf("folder {} is not in Nimbo yet", rel));
}

// For "Docs/new.txt" this is the ID of Docs, for "top.txt" the root's.
base::Result<std::string> executor::parentID(const base::Context& ctx, std::string_view rel) {
  return resolveFolder(ctx, *eng, *fs, folders, parentRel(rel));
}

base::Error executor::commit(localFile& file, std::string_view rel, const syncengine::Item& item) {
  if (base::Error err = file.Commit(identityOf(item)))
    return base::Wrapf(err, "mark {} as synced: {}", rel, err);
  idx->set(rel, item.ID, item.Version);
  return {};
}

base::Error executor::bindFolder(std::string_view rel, const syncengine::Item& item) {
  if (base::Error err = fs->SetFolderIdentity(rel, identityOf(item)))
    return base::Wrapf(err, "mark folder {} as synced: {}", rel, err);
  idx->set(rel, item.ID, item.Version);
  // Uploads into this folder later in the run can now resolve their parent.
  folders.insert_or_assign(foldKey(rel), item.ID);
  return {};
}

runResult exec(const base::Context& ctx, const execEnv& env, std::vector<Action> actions,
               const std::vector<Problem>& problems, bool again, bool drift) {
  if (env.deletingAt) {
    auto underDeletion = [&](std::string_view path) {
      // Walks from the path up to its top folder: for a/b/c it asks about a/b/c, a/b and a. The
      // root, an empty key, ends the loop and is not asked about.
      for (std::string key = foldKey(path); !key.empty(); key = std::string(parentRel(key)))
        if (env.deletingAt(key)) return true;
      return false;
    };
    // Only creations are dropped, since they would bring back what is being deleted; other actions
    // under the same path stay.
    std::erase_if(actions,
                  [&](const Action& a) { return isCreate(a) && underDeletion(a.Item.Path); });
  }
  executor x;
  // Copies only the executorDeps part of env. The debouncer and deletingAt are used here and stay
  // unknown to the executor.
  static_cast<executorDeps&>(x) = env;
  runResult r = x.run(ctx, actions, problems, again, drift);
  if (env.deb)
    for (const std::string& path : r.busy) env.deb->retry(path, 1, env.now());
  return r;
}

}  // namespace davevizida::winsync
