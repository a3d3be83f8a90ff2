#include "internal/winsync/plan.h"

#include <algorithm>

namespace davevizida::winsync {

namespace {

// The entries in parents-first order, without copying them.
std::vector<const LocalEntry*> parentsFirst(const std::vector<LocalEntry>& local) {
  std::vector<const LocalEntry*> sorted;
  sorted.reserve(local.size());
  for (const LocalEntry& e : local) sorted.push_back(&e);
  sortParentsFirst(sorted, [](const LocalEntry* e) -> const std::string& { return e->Path; });
  return sorted;
}

}  // namespace

plan planFull(const std::vector<LocalEntry>& local, std::vector<syncengine::Item> items,
              const knownFunc& known) {
  // The plan numbers the folded paths of its entries in the set, beside
  // the items': room for their keys (the room no key takes is never
  // touched), though most are the items' own.
  size_t pathBytes = 0;
  for (const LocalEntry& e : local) pathBytes += e.Path.size();
  itemSet rv = newItemSet(std::move(items), pathBytes);
  // The local list is complete: nothing stands on disk that it lacks.
  planner p(rv, known, nullptr);
  for (const LocalEntry* e : parentsFirst(local)) p.decide(*e);
  for (const syncengine::Item& item : rv.items()) p.place(item);
  return std::move(p).result();
}

base::WithError<plan> planLocal(const std::vector<LocalEntry>& local, remoteView& rv,
                                const knownFunc& known, const existsFunc& exists) {
  planner p(rv, known, exists, local.size());
  for (const LocalEntry* e : parentsFirst(local)) p.decide(*e);
  // The Nimbo item a new local item collided with gets its placeholder once
  // the collision step has moved the local item aside.
  std::vector<syncengine::Item> collided;
  for (const Action& a : p.actionsSoFar())
    if (a.Kind == ActionKind::kUploadCollision) collided.push_back(a.Item);
  for (const syncengine::Item& item : collided) p.place(item);
  return {std::move(p).result(), rv.err()};
}

base::WithError<plan> planChanges(const std::vector<syncengine::Change>& changes, remoteView& rv,
                                  const knownFunc& known, const lookupFunc& lookup,
                                  const pathOfFunc& pathOf) {
  planner p(rv, known, [&](std::string_view path) { return lookup(path).has_value(); });
  std::vector<syncengine::Item> items;
  for (const syncengine::Change& c : changes) {
    if (c.Item && !c.Deleted) {
      items.push_back(*c.Item);
      continue;
    }
    std::optional<std::string> at = pathOf(c.ID);
    if (!at) continue;  // never synced here
    std::optional<LocalEntry> e = lookup(*at);
    if (e && e->Identity && e->Identity->ID == c.ID)
      p.decide(*e);  // gone in Nimbo: deleted here, or kept when changed here
    else
      p.setDrift();
  }
  sortParentsFirst(items, [](const syncengine::Item& i) -> const std::string& { return i.Path; });
  for (const syncengine::Item& item : items) {
    if (item.ID == syncengine::kRootID || item.Path.empty()) continue;
    if (std::optional<std::string> at = pathOf(item.ID); at && !samePlace(*at, item.Path)) {
      p.setDrift();  // moved on one side: the full reconcile handles moves
      continue;
    }
    // Below a folder whose name Windows refuses, nothing is looked up or
    // placed: on disk the path names another item (x\y/c is x/y/c there).
    // The folder's own problem is recorded when it is placed.
    if (std::string_view parent = parentRel(item.Path); !parent.empty() && checkWindowsPath(parent))
      continue;
    // A name Windows refuses is placed (which records the problem), never
    // looked up: a lookup of "a*" would match another local file.
    if (checkWindowsName(item.Name)) {
      p.place(item);
      continue;
    }
    if (std::optional<LocalEntry> e = lookup(item.Path))
      p.decide(*e);
    else
      p.place(item);
  }
  return {std::move(p).result(), rv.err()};
}

guarded holdDeletes(plan p, uint64_t victims, uint64_t total) {
  // Wide enough that neither product can wrap.
  using wide = unsigned __int128;
  bool held = victims >= 20 && (wide{victims} * 100 > wide{total} * 50 || victims > 5000);
  if (!held) return {std::move(p), 0};
  std::erase_if(p.actions, [](const Action& a) { return a.Kind == ActionKind::kDeleteLocal; });
  return {std::move(p), victims};
}

guarded guardMassDelete(plan p, const std::vector<LocalEntry>& local) {
  textSet deleted, folders;
  for (const Action& a : p.actions) {
    if (a.Kind != ActionKind::kDeleteLocal) continue;
    std::string key = foldKey(a.Local.Path);
    if (a.Local.IsDir) folders.insert(key);
    deleted.insert(std::move(key));
  }
  uint64_t total = 0, victims = 0;
  for (const LocalEntry& e : local) {
    if (!e.Placeholder) continue;
    ++total;
    if (deleted.empty()) continue;
    std::string key = foldKey(e.Path);
    bool hit = deleted.contains(key);
    for (size_t slash = key.find('/'); !hit && !folders.empty() && slash != std::string::npos;
         slash = key.find('/', slash + 1))
      hit = folders.contains(std::string_view(key).substr(0, slash));
    if (hit) ++victims;
  }
  return holdDeletes(std::move(p), victims, total);
}

guarded guardMassDeleteIndexed(plan p, index& idx) {
  uint64_t victims = 0;
  for (const Action& a : p.actions)
    if (a.Kind == ActionKind::kDeleteLocal)
      victims += std::max<uint64_t>(idx.countUnder(a.Local.Path), 1);
  return holdDeletes(std::move(p), victims, idx.len());
}

}  // namespace davevizida::winsync
