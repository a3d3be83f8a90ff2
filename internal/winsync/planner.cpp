#include "internal/winsync/planner.h"

#include <array>

#include "internal/base/text.h"
#include "pkg/syncengine/errors.h"

namespace davevizida::winsync {

namespace {

// The length of the engine's item IDs (24 hexadecimal digits).
constexpr size_t kItemIDBytes = 24;

constexpr std::array<std::string_view, 13> kKindNames = {
    "create-placeholder", "upload",       "upload-collision", "adopt-folder", "update-remote",
    "move-remote",        "rename-local", "refresh",          "rebind",       "delete-local",
    "mark-in-sync",       "download",     "dehydrate"};

}  // namespace

std::string String(ActionKind kind) {
  auto n = static_cast<int>(kind);
  if (n >= 0 && n < static_cast<int>(kKindNames.size())) return std::string(kKindNames[n]);
  return fmt::format("action({})", n);
}

std::string Action::String() const {
  std::string out = winsync::String(Kind);
  out.push_back(' ');
  out += Kind == ActionKind::kCreatePlaceholder ? Item.Path : Local.Path;
  if (!To.empty()) {
    out += " -> ";
    out += To;
  }
  return out;
}

base::Json ToJSON(const Problem& p) {
  base::Json j = base::Json::object();
  j["path"] = p.Path;
  j["error"] = p.Error;
  j["at"] = base::FormatRFC3339Nano(p.At);
  return j;
}

base::Error FromJSON(const base::Json& j, Problem& out) {
  base::JsonReader r(j, "problem");
  r.Get("path", out.Path).Get("error", out.Error).Get("at", out.At);
  return r.Err();
}

// itemSet ----------------------------------------------------------------------

itemSet newItemSet(std::vector<syncengine::Item> items, size_t morePathBytes) {
  itemSet s;
  std::erase_if(items, [](const syncengine::Item& i) {
    return i.ID == syncengine::kRootID || i.Path.empty();
  });
  s.all = std::move(items);
  const size_t n = s.all.size();
  // The sort is stable, so among equal paths the first in the given list
  // still comes first, and byte order decides between case variants either
  // way. Nimbo's lists come folder by folder.
  s.order = parentsFirstOrderByDepth(
      s.all, [](const syncengine::Item& i) -> const std::string& { return i.Path; });
  size_t idBytes = 0, pathBytes = 0;
  for (const syncengine::Item& item : s.all) {
    idBytes += item.ID.size();
    pathBytes += item.Path.size();
  }
  s.ids.reserve(n, idBytes);
  s.folds.reserve(n, pathBytes + morePathBytes);
  s.idAt.resize(n);
  s.byIDAt.reserve(n);
  s.foldOf.resize(n);
  s.byPathAt.reserve(n);
  // Parents first, as the planner meets them: of items sharing an ID the
  // last one is found by it.
  pathKeys keys;
  for (uint32_t at : s.order) {
    const syncengine::Item& item = s.all[at];
    auto [id, newID] = s.ids.emplace(item.ID);
    if (newID) {
      id = static_cast<uint32_t>(s.byIDAt.size());
      s.byIDAt.push_back(at);
    } else {
      s.byIDAt[id] = at;
    }
    s.idAt[at] = id;
    auto [fold, newFold] = s.folds.emplace(keys.of(item.Path));
    if (newFold) {
      fold = static_cast<uint32_t>(s.byPathAt.size());
      s.byPathAt.push_back(at);
    } else if (item.Path < s.all[s.byPathAt[fold]].Path) {
      s.byPathAt[fold] = at;
    }
    s.foldOf[at] = fold;
  }
  return s;
}

Found itemSet::byID(std::string_view id) {
  const uint32_t* number = ids.find(id);
  if (number == nullptr) return {};
  return {&all[byIDAt[*number]]};
}

uint32_t itemSet::seek(std::string_view path, size_t& walk) const {
  const size_t n = order.size();
  // The walk mostly stands on the entry's item already: no depth to count.
  if (walk < n && all[order[walk]].Path == path) return order[walk];
  const size_t depth = pathDepth(path);
  auto before = [&](size_t k) {
    const std::string& p = all[order[k]].Path;
    const size_t d = pathDepth(p);
    return d < depth || (d == depth && p < path);
  };
  if (walk < n && before(walk)) {
    // Galloping: a few steps when the entries and items keep together, a
    // few dozen when they part (a renamed folder's entries and its items).
    size_t known = walk, step = 1, next = walk + 1;
    while (next < n && before(next)) {
      known = next;
      step *= 2;
      next = known + step;
    }
    size_t past = std::min(next, n);
    while (known + 1 < past) {
      const size_t mid = known + (past - known) / 2;
      (before(mid) ? known : past) = mid;
    }
    walk = past;
  }
  if (walk < n && all[order[walk]].Path == path) return order[walk];
  return kNone;
}

uint32_t itemSet::nearID(std::string_view id, std::string_view path, size_t& walk) const {
  const uint32_t at = seek(path, walk);
  // Taken only when it is the very item byID answers for that ID.
  if (at == kNone || all[at].ID != id || byIDAt[idAt[at]] != at) return kNone;
  ++walk;
  return at;
}

Found itemSet::byPath(std::string_view path) {
  foldKeyInto(key, path);
  const uint32_t* fold = folds.find(key);
  if (fold == nullptr || *fold >= byPathAt.size()) return {};
  return {&all[byPathAt[*fold]]};
}

uint32_t itemSet::foldNumber(std::string_view key) const {
  const uint32_t* fold = folds.find(key);
  return fold == nullptr ? kNoFold : *fold;
}

uint32_t itemSet::numberFold(std::string_view key) {
  auto [fold, added] = folds.emplace(key);
  if (added) fold = static_cast<uint32_t>(folds.size() - 1);
  return fold;
}

uint32_t itemSet::idOf(const syncengine::Item& item) const {
  // An item of the set is known by its place; any other by its ID.
  if (!all.empty() && &item >= all.data() && &item < all.data() + all.size())
    return idAt[static_cast<size_t>(&item - all.data())];
  return idOf(item.ID);
}

uint32_t itemSet::idOf(std::string_view id) const {
  const uint32_t* number = ids.find(id);
  return number == nullptr ? kNoID : *number;
}

// engineView -------------------------------------------------------------------

void engineView::fail(const base::Error& e) {
  if (!firstErr) firstErr = e;
}

Found engineView::byID(std::string_view id) {
  auto item = eng.Item(ctx, id);
  if (!item) {
    if (!base::Is(item.error(), syncengine::ErrItemNotFound)) fail(item.error());
    return {};
  }
  if (item->ID == syncengine::kRootID) return {};
  return keep(std::move(*item));
}

Found engineView::keep(syncengine::Item item) {
  answers.push_back(std::move(item));
  return {&answers.back()};
}

Found engineView::byPath(std::string_view path) {
  if (path.empty()) return keep(eng.Root());
  auto item = eng.ItemByPath(ctx, path);
  if (item) return keep(std::move(*item));
  const bool missing = base::Is(item.error(), syncengine::ErrItemNotFound);
  Found parent = byPath(parentRel(path));
  if (!missing) {
    // The engine refuses to list below a file; that is a plain "not there".
    if (!(parent.found() && !parent.item->IsFolder)) fail(item.error());
    return {};
  }
  if (!parent.found() || !parent.item->IsFolder) return {};
  auto children = eng.List(ctx, parent.item->ID);
  if (!children) {
    fail(children.error());
    return {};
  }
  std::string_view name = baseName(path);
  syncengine::Item* best = nullptr;
  for (syncengine::Item& child : *children) {
    if (!base::EqualFold(child.Name, name)) continue;
    if (best == nullptr || child.Path < best->Path) best = &child;
  }
  if (best == nullptr) return {};
  return keep(std::move(*best));
}

// planner ----------------------------------------------------------------------

bool samePlace(std::string_view a, std::string_view b) {
  // Most items the planner asks about stand where their entries do.
  if (a == b) return true;
  if (baseName(a) != baseName(b)) return false;
  std::string_view pa = parentRel(a), pb = parentRel(b);
  return pa == pb || foldKey(pa) == foldKey(pb);
}

planner::planner(remoteView& rv, knownFunc known, existsFunc exists, size_t sizeHint,
                 size_t pathBytes)
    : rv(rv), known(std::move(known)), exists(std::move(exists)), set(dynamic_cast<itemSet*>(&rv)) {
  if (set != nullptr) {
    idClaims = std::make_unique<bool[]>(set->idCount());
    foldStates.resize(set->foldCount());
  } else {
    paths.reserve(sizeHint, pathBytes);
    claimed.reserve(sizeHint, sizeHint * kItemIDBytes);
  }
}

plan planner::result() && {
  return {std::move(actions), std::move(problems), again, drift};
}

bool planner::underAny(const textSet& folders, std::string_view key) {
  if (folders.empty()) return false;
  for (size_t slash = key.find('/'); slash != std::string_view::npos;
       slash = key.find('/', slash + 1))
    if (folders.contains(key.substr(0, slash))) return true;
  return false;
}

bool* planner::claimOf(const syncengine::Item& item, bool insert) {
  if (set != nullptr) {
    if (uint32_t id = set->idOf(item); id != itemSet::kNoID) return &idClaims[id];
  }
  return insert ? &claimed[item.ID] : claimed.find(item.ID);
}

bool planner::isClaimed(const syncengine::Item& item) {
  const bool* c = claimOf(item, false);
  return c != nullptr && *c;
}

void planner::unclaim(const syncengine::Item& item) {
  if (bool* c = claimOf(item, false)) *c = false;
}

void planner::add(ActionKind kind, const LocalEntry& local, const syncengine::Item& item,
                  std::string base, std::string to) {
  actions.push_back({kind, local, item, std::move(base), std::move(to)});
}

void planner::problem(std::string_view path, std::string error) {
  problems.push_back({std::string(path), std::move(error), {}});
}

void planner::setPresence(pathState& state, bool present) {
  state.presence = present ? pathState::kPresent : pathState::kGone;
}

planner::pathState* planner::stateOf(std::string_view key, bool insert) {
  if (set == nullptr) return insert ? &paths[key] : paths.find(key);
  if (insert) return &stateOfFold(set->numberFold(key));
  // A number beyond the states is one this plan never recorded anything at.
  const uint32_t fold = set->foldNumber(key);
  return fold < foldStates.size() ? &foldStates[fold] : nullptr;
}

planner::pathState& planner::stateOfFold(uint32_t fold) {
  if (fold >= foldStates.size()) foldStates.resize(size_t{fold} + 1);
  return foldStates[fold];
}

planner::pathState* planner::stateAtItem(std::string_view path) {
  const uint32_t at = set->seek(path, walk);
  return at == itemSet::kNone ? nullptr : &stateOfFold(set->foldAt(at));
}

bool planner::present(std::string_view key, std::string_view path) {
  if (path.empty()) return true;
  if (const pathState* state = stateOf(key, false)) {
    if (state->presence != pathState::kUnknown) return state->presence == pathState::kPresent;
    if (state->decided) return false;
  }
  if (underAny(skipped, key)) return false;
  return exists ? exists(path) : false;
}

bool planner::afterMoves(std::string_view path) {
  if (moves.empty()) return false;
  bool moved = false;
  const std::string* key = &moveKeys.of(path);
  for (const folderMove& m : moves) {
    if (!under(*key, m.fromKey)) continue;
    movedPathInto(spare, moved ? std::string_view(movedTo) : path, m.from, m.to);
    std::swap(spare, movedTo);
    // Folding goes element by element, so the moved path's key is the key
    // of to followed by the rest of the key after from's.
    spare.assign(m.toKey);
    spare.append(*key, m.fromKey.size());
    std::swap(spare, movedKey);
    key = &movedKey;
    moved = true;
  }
  return moved;
}

const std::string* planner::beforeMoves(std::string_view path) {
  // A moved folder's entries come one after another: the move the last
  // path was below is tried first.
  if (lastMove >= moves.size() || !under(path, moves[lastMove].to)) {
    lastMove = moves.size();
    for (size_t i = moves.size(); i-- > 0;) {
      if (under(path, moves[i].to)) {
        lastMove = i;
        break;
      }
    }
    if (lastMove == moves.size()) return nullptr;
  }
  const folderMove& m = moves[lastMove];
  unmoved.assign(m.from);
  unmoved.append(path.substr(m.to.size()));
  return &unmoved;
}

planner::matched planner::match(const LocalEntry& entry) {
  if (entry.Identity && set != nullptr) {
    // The set answers without side effects, so it is asked first and its
    // answer's claim read after: an ID it does not hold cannot be found by
    // it either way.
    const std::string& id = entry.Identity->ID;
    uint32_t near = set->nearID(id, entry.Path, walk);
    if (near == itemSet::kNone && !moves.empty()) {
      if (const std::string* before = beforeMoves(entry.Path))
        near = set->nearID(id, *before, movedWalk);
    }
    Found f = near != itemSet::kNone ? set->at(near) : set->byID(id);
    if (f.found()) {
      bool& claim = *claimOf(*f.item, true);
      if (!claim && f.item->IsFolder == entry.IsDir) return {f.item, true, &claim};
    }
  } else if (entry.Identity) {
    // One probe for the question and the claim that may follow it: an ID
    // seen unclaimed reads as a given-up claim, which it answers alike.
    bool& claim = claimed[entry.Identity->ID];
    if (!claim) {
      Found f = rv.byID(entry.Identity->ID);
      if (f.found() && f.item->IsFolder == entry.IsDir)
        return {f.item, true, f.item->ID == entry.Identity->ID ? &claim : nullptr};
    }
  }
  Found f = rv.byPath(entry.Path);
  if (!f.found() || isClaimed(*f.item)) return {};
  return {f.item, false};
}

void planner::decide(const LocalEntry& entry) {
  if (entry.Path.empty()) return;
  // Folded only once something asks: an entry at its item's very path
  // mostly needs no key.
  const std::string* folded = nullptr;
  auto key = [&]() -> const std::string& {
    if (folded == nullptr) folded = &decideKeys.of(entry.Path);
    return *folded;
  };
  if (!skipped.empty() && underAny(skipped, key())) return;
  // Valid until the next path is added, which only a rename-local below
  // does.
  pathState* atItem = set != nullptr ? stateAtItem(entry.Path) : nullptr;
  pathState& state = atItem != nullptr ? *atItem : *stateOf(key(), true);
  if (state.decided) return;
  state.decided = true;

  // Not synced: stays as it is, and so does what lies in it.
  if (entry.Foreign || (!entry.Placeholder && ignoredLocal(baseName(entry.Path)))) {
    setPresence(state, true);
    if (entry.IsDir) skipped.insert(key());
    return;
  }

  matched m = match(entry);
  // A placeholder matched by path to an item of the other kind stands for
  // nothing Nimbo has: binding a folder to a file (or a file to a folder)
  // could never succeed. It is decided as an orphan and the item is left to
  // be placed.
  if (entry.Placeholder && m.item && !m.byID && m.item->IsFolder != entry.IsDir) m = {};
  if (m.claim != nullptr)
    *m.claim = true;
  else if (m.item)
    *claimOf(*m.item, true) = true;

  if (!entry.Placeholder) {
    decidePlain(entry, key(), state, m.item);
    return;
  }
  if (!m.item) {
    decideOrphan(entry, key(), state);
    return;
  }

  setPresence(state, true);
  // Where the item will be once the folder moves planned so far are done;
  // the actions below carry that path.
  const syncengine::Item& found = *m.item;
  const bool moved = afterMoves(found.Path);
  const std::string& itemPath = moved ? movedTo : found.Path;
  auto item = [&] {
    syncengine::Item copy = found;
    if (moved) copy.Path = itemPath;
    return copy;
  };

  if (m.byID && !samePlace(itemPath, entry.Path)) {
    // The item lives elsewhere in Nimbo, or under another case of its name.
    Found other = rv.byPath(entry.Path);
    if (other.found() && other.item->ID != found.ID) {
      // The local path is taken in Nimbo by another item: the local item
      // follows Nimbo, unless Windows cannot hold its path (where the path
      // would name another place, a backslash being a separator there).
      if (base::Error err = checkWindowsPath(itemPath)) {
        problem(entry.Path, fmt::format("cannot rename to {}: {}", itemPath, err.Text()));
        return;
      }
      std::string to = itemPath;
      std::string toKey = foldKey(to);
      if (present(toKey, to)) {
        problem(entry.Path,
                fmt::format("cannot rename to {}: something is already there", itemPath));
        return;
      }
      add(ActionKind::kRenameLocal, entry, item(), {}, to);
      setPresence(state, false);
      setPresence(*stateOf(toKey, true), true);
      again = true;
      if (entry.IsDir) {
        skipped.insert(key());
        blocked.insert(std::move(toKey));
      }
      return;
    }
    // Nimbo follows the local item.
    add(ActionKind::kMoveRemote, entry, item());
    if (entry.IsDir) moves.push_back({itemPath, entry.Path, foldKey(itemPath), key()});
  }

  if (entry.IsDir) {
    if (!entry.Identity || entry.Identity->ID != found.ID ||
        entry.Identity->Version != found.Version)
      add(ActionKind::kRebind, entry, item());
    return;
  }
  if (!entry.Identity) {
    // Its blob does not decode, so it was matched by path only: nothing says
    // it holds this item's content.
    unclaim(found);
    setPresence(state, false);
    add(ActionKind::kUploadCollision, entry, item());
    return;
  }
  const Identity& id = *entry.Identity;
  if (!entry.InSync) {
    if (entry.Online)
      add(ActionKind::kMarkInSync, entry, item());
    else
      add(ActionKind::kUpdateRemote, entry, item(), id.Version);
    return;
  }
  if (sameContent(id.Version, found.Version)) {
    if (id.ID != found.ID || id.Version != found.Version) add(ActionKind::kRebind, entry, item());
    if (entry.Online && entry.Pinned) add(ActionKind::kDownload, entry, item());
    if (!entry.Online && entry.Unpinned) add(ActionKind::kDehydrate, entry, item());
    return;
  }
  add(ActionKind::kRefresh, entry, item());
}

void planner::decidePlain(const LocalEntry& entry, const std::string& key, pathState& state,
                          const syncengine::Item* found) {
  if (found == nullptr) {
    setPresence(state, true);
    add(ActionKind::kUpload, entry, {});
    return;
  }
  const syncengine::Item& item = *found;
  if (entry.IsDir && item.IsFolder) {
    setPresence(state, true);
    add(ActionKind::kAdoptFolder, entry, item);
    return;
  }
  if (!entry.IsDir && !item.IsFolder) {
    // An application saved the file by replacing the placeholder.
    std::optional<Identity> k = known ? known(entry.Path) : std::nullopt;
    if (k && k->ID == item.ID && !k->Version.empty()) {
      setPresence(state, true);
      add(ActionKind::kUpdateRemote, entry, item, k->Version);
      return;
    }
  }
  unclaim(item);
  setPresence(state, false);
  add(ActionKind::kUploadCollision, entry, item);
  if (entry.IsDir) {
    skipped.insert(key);
    again = true;
  }
}

void planner::decideOrphan(const LocalEntry& entry, const std::string& key, pathState& state) {
  if (entry.IsDir ? entry.Dirty : !entry.InSync) {
    setPresence(state, true);
    add(ActionKind::kUpload, entry, {});
    return;
  }
  setPresence(state, false);
  add(ActionKind::kDeleteLocal, entry, {});
  if (entry.IsDir) skipped.insert(key);
}

void planner::place(const syncengine::Item& item) {
  if (item.Path.empty() || item.ID == syncengine::kRootID || isClaimed(item)) return;
  const std::string& key = placeKeys.of(item.Path);
  if (underAny(blocked, key)) return;
  if (base::Error err = checkWindowsName(item.Name)) {
    problem(item.Path, err.Text());
    if (item.IsFolder) blocked.insert(key);
    return;
  }
  // Folding keeps every "/" where it is, so the parent's key is the key's
  // own beginning.
  const size_t slash = key.rfind('/');
  std::string_view parentKey =
      slash == std::string::npos ? std::string_view() : std::string_view(key).substr(0, slash);
  if (!present(parentKey, parentRel(item.Path))) {
    again = true;  // its folder is not there yet
    return;
  }
  if (present(key, item.Path)) {
    Found other = rv.byPath(item.Path);
    if (other.found() && other.item->ID != item.ID) {
      problem(item.Path,
              fmt::format("Nimbo has another item whose name differs only in letter case ({})",
                          other.item->Path));
      if (item.IsFolder) blocked.insert(key);
    } else if (const pathState* state = stateOf(key, false); state != nullptr && state->decided) {
      problem(item.Path, "a local item that Nimbo Zovaz does not sync is in the way");
    } else {
      drift = true;
    }
    return;
  }
  *claimOf(item, true) = true;
  setPresence(*stateOf(key, true), true);
  add(ActionKind::kCreatePlaceholder, {}, item);
}

}  // namespace davevizida::winsync
