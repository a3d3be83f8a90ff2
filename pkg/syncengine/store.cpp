#include "pkg/syncengine/store.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_set>
#include <utility>

#include "internal/base/text.h"
#include "pkg/syncengine/errors.h"

namespace davevizida::syncengine {

namespace {

constexpr std::string_view kGenKey = "gen";
constexpr std::string_view kFloorKey = "floor";
constexpr std::string_view kSyncedKey = "synced";

// A stored nanosecond time: absent is the zero time; a value of the wrong
// length reads as 0, the Unix epoch.
base::Time storedTime(std::optional<std::string_view> value) {
  if (!value) return base::Time();
  return base::Time::Unix(0, static_cast<int64_t>(u64(*value))).Local();
}

std::string nanos(const base::Time& t) {
  return put64(static_cast<uint64_t>(t.UnixNano()));
}

// An anchor is the decimal text of a generation.
bool parseAnchor(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

std::vector<Item> newestFirst(std::vector<record> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const record& a, const record& b) { return a.gen > b.gen; });
  std::vector<Item> items;
  items.reserve(records.size());
  for (record& r : records) items.push_back(std::move(r.item));
  return items;
}

// The same positions in the order the entries are applied, parents before
// children: fewer "/" first, byte order within one depth.
std::vector<uint32_t> depthOrder(const OrderedListing& listing,
                                 const std::vector<uint32_t>& byPath) {
  std::vector<uint32_t> depth(byPath.size());
  std::vector<uint32_t> start;
  for (size_t i = 0; i < byPath.size(); ++i) {
    const std::string& path = listing[byPath[i]].Path;
    depth[i] = static_cast<uint32_t>(std::count(path.begin(), path.end(), '/'));
    if (start.size() < depth[i] + 2) start.resize(depth[i] + 2, 0);
    ++start[depth[i] + 1];
  }
  for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
  std::vector<uint32_t> out(byPath.size());
  for (size_t i = 0; i < byPath.size(); ++i) out[start[depth[i]]++] = byPath[i];
  return out;
}

// The listed paths of an ordered listing, by their positions in byte order.
struct listedPaths {
  const OrderedListing& listing;
  const std::vector<uint32_t>& byPath;

  // The position of the entry at a path; -1 when there is none.
  int64_t find(std::string_view path) const {
    auto it = std::lower_bound(byPath.begin(), byPath.end(), path,
                               [&](uint32_t i, std::string_view p) { return listing[i].Path < p; });
    if (it == byPath.end() || listing[*it].Path != path) return -1;
    return *it;
  }
  bool contains(std::string_view path) const { return find(path) >= 0; }
};

// Walks the "paths" index in step with a listing: for each entry of the
// index, its path and ID and the position of the listing's entry at that
// path (-1 when the listing lacks it). A path that is its own key sits in
// the index in byte order, which the listing's order follows; a longer one
// under its digest key, found by a search.
template <class Fn>
base::Error walkPaths(kv::Txn& t, MDB_dbi paths, const listedPaths& listed, Fn&& fn) {
  size_t next = 0;
  const auto& byPath = listed.byPath;
  const auto& listing = listed.listing;
  return t.Scan(paths, {}, [&](std::string_view key, std::string_view value) {
    std::string_view path, id;
    if (!pathEntry(key, value, path, id)) return true;
    int64_t at = -1;
    if (path.size() <= kMaxKeyBytes) {
      while (next < byPath.size() && (listing[byPath[next]].Path.size() > kMaxKeyBytes ||
                                      listing[byPath[next]].Path < path))
        ++next;
      if (next < byPath.size() && listing[byPath[next]].Path == path) at = byPath[next++];
    } else {
      at = listed.find(path);
    }
    fn(path, id, at);
    return true;
  });
}

// What a listing leaves alone when it is applied: the paths that writes
// after its mark changed, the paths operations hold with everything below
// them, and the folders above any of those that are still recorded, since a
// record must keep its parent.
struct Newer {
  std::unordered_set<std::string, PathHash, std::equal_to<>> changed, held, above;

  bool heldAt(std::string_view path) const {
    for (std::string_view p = path; !p.empty(); p = parentPath(p))
      if (held.contains(p)) return true;
    return false;
  }
  // A record the listing lacks that stays.
  bool keeps(std::string_view path) const {
    if (changed.empty() && held.empty()) return false;
    return changed.contains(path) || above.contains(path) || heldAt(path);
  }
  // What the listing says about the path is older than the store: the path
  // or a folder above it changed since the mark (a folder that was deleted
  // or moved away must not come back through its contents), or is held.
  bool covers(std::string_view path) const {
    if (changed.empty() && held.empty()) return false;
    if (above.contains(path)) return true;
    for (std::string_view p = path; !p.empty(); p = parentPath(p))
      if (changed.contains(p) || held.contains(p)) return true;
    return false;
  }
};

}  // namespace

// The steps that run inside one transaction.
struct store::tx {
  tx(kv::Txn& t, const std::vector<MDB_dbi>& b) : t(t), b(b) {}
  kv::Txn& t;
  const std::vector<MDB_dbi>& b;

  MDB_dbi items() const { return b[kItems]; }
  MDB_dbi paths() const { return b[kPaths]; }
  MDB_dbi children() const { return b[kChildren]; }
  MDB_dbi tombs() const { return b[kTombs]; }
  MDB_dbi folders() const { return b[kFolders]; }
  MDB_dbi meta() const { return b[kMeta]; }

  uint64_t meta64(std::string_view key) {
    auto v = t.Get(meta(), key);
    return v ? u64(*v) : 0;
  }

  // The generation counter is read once per transaction and written back
  // by flush() before the commit.
  std::optional<uint64_t> gen;
  base::Result<uint64_t> nextGen() {
    if (!gen) gen = meta64(kGenKey);
    return ++*gen;
  }
  base::Error flush() {
    if (!gen) return {};
    return t.Put(meta(), kGenKey, put64(*gen));
  }

  // Scratch space for the text of a record about to be compared.
  std::string head;

  // The paths whose "paths" entry this transaction changed, kept only while
  // a listing is in flight.
  bool tracking = false;
  std::vector<std::string> noted;
  void note(std::string_view path) {
    if (tracking) noted.emplace_back(path);
  }

  // While a listing is applied: the paths it lists, and whether a write
  // has changed the "paths" entry of one that was not being written itself.
  // Until then what the walk of the index found at a listed path still holds.
  const listedPaths* listed = nullptr;
  std::string_view writing;
  bool walkStale = false;
  // The last folder whose ID was looked up as a parent; siblings follow each
  // other in a listing.
  std::string parentPathSeen, parentIDSeen;

  void changingPath(std::string_view path) {
    note(path);
    if (path == parentPathSeen) {
      parentPathSeen.clear();
      parentIDSeen.clear();
    }
    if (listed && !walkStale && path != writing && listed->contains(path)) walkStale = true;
  }

  std::string keyScratch;
  base::Error putPath(std::string_view path, std::string_view id) {
    changingPath(path);
    if (path.size() <= kMaxKeyBytes) return t.Put(paths(), path, id);
    return t.Put(paths(), pathKey(path, keyScratch), pathValue(path, id));
  }
  base::Error delPath(std::string_view path) {
    changingPath(path);
    return t.Del(paths(), pathKey(path, keyScratch));
  }
  // The ID whose entry is at the path, empty when there is none; the view
  // lives until the transaction's next write.
  std::string_view pathID(std::string_view path) {
    std::string_view key = pathKey(path, keyScratch);
    auto v = t.Get(paths(), key);
    std::string_view stored, id;
    if (!v || !pathEntry(key, *v, stored, id) || stored != path) return {};
    return id;
  }

  bool getRecord(std::string_view id, record& r) {
    auto v = t.Get(items(), id);
    if (!v) return false;
    r = record{};
    return !decodeRecord(*v, r);
  }

  base::Error putRecord(const record& r) {
    auto json = encodeRecord(r);
    if (!json) return json.error();
    return putIndexed(r.item.Path, r.item.ID, r.item.ParentID, *json);
  }

  // putRecord of the item under an ID and parent, without a copy of it.
  std::string recordText;
  base::Error putRecordAs(const Item& item, std::string_view id, std::string_view parentID,
                          uint64_t gen) {
    recordText.clear();
    if (base::Error err = appendRecordHead(recordText, item, id, parentID)) return err;
    recordText.append(std::to_string(gen));
    recordText.push_back('}');
    return putIndexed(item.Path, id, parentID, recordText);
  }
  // A record's text under its ID, with its path and parent index entries.
  base::Error putIndexed(std::string_view path, std::string_view id, std::string_view parentID,
                         std::string_view text) {
    // The parent may be a view of what a write of a path forgets.
    std::string child = childKey(parentID, id);
    if (base::Error err = t.Put(items(), id, text)) return err;
    if (base::Error err = putPath(path, id)) return err;
    return t.Put(children(), child, {});
  }

  std::string idAt(std::string_view path) {
    if (path.empty()) return std::string(kRootID);
    return std::string(pathID(path));
  }

  base::Result<std::string> ensureParent(std::string_view path) {
    if (path.empty()) return std::string(kRootID);
    if (!parentPathSeen.empty() && path == parentPathSeen) return parentIDSeen;
    if (std::string id = idAt(path); !id.empty()) {
      parentPathSeen = path;
      parentIDSeen = id;
      return id;
    }
    auto parent = ensureParent(parentPath(path));
    if (!parent) return parent;
    auto id = newID();
    if (!id) return id;
    auto gen = nextGen();
    if (!gen) return base::Fail(gen.error());
    record r{folderItem(path), *gen};
    r.item.ID = *id;
    r.item.ParentID = *parent;
    if (base::Error err = putRecord(r)) return base::Fail(err);
    return id;
  }

  // The ID of the folder at a path, as ensureParent gives it; the view
  // lives until the next call or write. Siblings follow each other in a
  // listing, so the last answer is kept.
  base::Result<std::string_view> parentID(std::string_view path) {
    if (path.empty()) return kRootID;
    if (parentPathSeen.empty() || path != parentPathSeen) {
      auto id = ensureParent(path);
      if (!id) return base::Fail(id.error());
      parentPathSeen = path;
      parentIDSeen = std::move(*id);
    }
    return std::string_view(parentIDSeen);
  }

  // known, when given, is the ID at the item's path as the walk of a listing
  // found it, which holds while the walk is not stale.
  base::Result<Item> upsertTx(const Item& in, std::string_view givenID, const base::Time& now,
                              const std::string_view* known = nullptr) {
    if (!storablePath(in.Path))
      return base::Fail(
          base::Wrapf(ErrInvalidName, "{}: {}", ErrInvalidName, base::Quote(in.Path)));
    Item item = in;
    auto parent = ensureParent(parentPath(item.Path));
    if (!parent) return base::Fail(parent.error());
    item.ParentID = std::move(*parent);

    std::string existing = known && !walkStale ? std::string(*known) : idAt(item.Path);
    std::optional<record> previous;  // the record of the ID that is written
    // Only an ID that may have been removed before can have a tombstone: a
    // live record has none, a fresh ID never had one.
    bool mayHaveTomb = !givenID.empty();
    if (!existing.empty()) {
      auto stored = t.Get(items(), existing);
      if (stored && givenID.empty()) {
        // The common case of a listing: the record is unchanged, byte for
        // byte; no need to decode it.
        item.ID = existing;
        if (recordHolds(*stored, item, item.ID, item.ParentID, head)) return item;
      }
      record r;
      if (stored && !decodeRecord(*stored, r)) {
        if (r.item.IsFolder != item.IsFolder) {
          // A path that changes kind gets a new ID; the old one a tombstone.
          // A folder goes with everything below it, which would otherwise
          // stay recorded under a file.
          if (base::Error err = removeTreeTx(existing, item.Path, now)) return base::Fail(err);
          existing.clear();
        } else if (givenID.empty() && sameItem(r.item, item)) {
          return r.item;
        } else {
          previous = std::move(r);
        }
      } else {
        mayHaveTomb = true;
      }
    }

    std::string id;
    if (givenID.empty()) {
      if (!existing.empty()) {
        id = existing;
      } else {
        auto fresh = newID();
        if (!fresh) return base::Fail(fresh.error());
        id = std::move(*fresh);
      }
    } else {
      id = std::string(givenID);
      if (!existing.empty() && existing != id) {
        if (base::Error err = removeTx(existing, now)) return base::Fail(err);
        previous.reset();
        record r;
        if (getRecord(id, r)) previous = std::move(r);
      } else if (existing.empty()) {
        record r;
        if (getRecord(id, r)) previous = std::move(r);
      }
    }

    // The ID may have been recorded elsewhere (a rewrite under a given ID, a
    // parent that was replaced): drop its old index entries so that it keeps
    // exactly one path and one parent.
    if (previous) {
      const Item& old = previous->item;
      if (old.Path != item.Path && idAt(old.Path) == id) {
        if (base::Error err = delPath(old.Path)) return base::Fail(err);
      }
      if (old.ParentID != item.ParentID) {
        if (base::Error err = t.Del(children(), childKey(old.ParentID, id))) return base::Fail(err);
      }
    }

    item.ID = id;
    if (mayHaveTomb) {
      if (base::Error err = t.Del(tombs(), id)) return base::Fail(err);
    }
    auto gen = nextGen();
    if (!gen) return base::Fail(gen.error());
    if (base::Error err = putRecord(record{item, *gen})) return base::Fail(err);
    return item;
  }

  base::Error removeTx(std::string_view id, const base::Time& now) {
    record r;
    if (!getRecord(id, r)) return {};
    if (base::Error err = t.Del(items(), id)) return err;
    // Another item may have taken the path since. Deleting an absent entry
    // succeeds, so an error here is a failed write that must roll back.
    if (idAt(r.item.Path) == id) {
      if (base::Error err = delPath(r.item.Path)) return err;
    }
    if (base::Error err = t.Del(children(), childKey(r.item.ParentID, id))) return err;
    if (base::Error err = t.Del(folders(), id)) return err;
    auto gen = nextGen();
    if (!gen) return gen.error();
    auto tombText = encodeTomb(tomb{*gen, now});
    if (!tombText) return tombText.error();
    return t.Put(tombs(), id, *tombText);
  }

  // The IDs and paths of every "paths" entry below the folder path.
  base::Result<std::vector<std::pair<std::string, std::string>>> below(std::string_view path) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string prefix = std::string(path) + "/";
    base::Error err =
        t.Scan(paths(), pathKeyPrefix(prefix), [&](std::string_view key, std::string_view value) {
          std::string_view p, id;
          if (pathEntry(key, value, p, id) && p.starts_with(prefix))
            out.emplace_back(std::string(id), std::string(p));
          return true;
        });
    if (err) return base::Fail(err);
    return out;
  }

  template <class Touched, class Held>
  Newer newer(const Touched& touched, const Held& held, const ListingMark* mark) {
    Newer out;
    if (!mark) return out;
    auto keepAbove = [&](std::string_view path) {
      if (idAt(path).empty()) return;
      for (std::string_view p = parentPath(path); !p.empty(); p = parentPath(p))
        if (!out.above.emplace(p).second) break;
    };
    for (const auto& [path, gen] : touched) {
      if (gen <= mark->since()) continue;
      out.changed.insert(path);
      keepAbove(path);
    }
    for (const std::string& path : held) {
      out.held.insert(path);
      keepAbove(path);
    }
    return out;
  }

  base::Error removeTreeTx(std::string_view id, std::string_view path, const base::Time& now) {
    auto tree = below(path);
    if (!tree) return tree.error();
    for (const auto& [childID, childPath] : *tree) {
      if (base::Error err = removeTx(childID, now)) return err;
    }
    return removeTx(id, now);
  }
};

// Store -----------------------------------------------------------------------

base::Error store::update(const std::function<base::Error(tx&)>& fn) {
  base::MutexLock lock(writeMu_);
  // The transaction may run more than once; what counts is its last run.
  std::vector<std::string> noted;
  uint64_t stamp = 0;
  base::Error err = db_->Update([&](kv::Txn& t) REQUIRES(writeMu_) -> base::Error {
    tx x(t, buckets_);
    x.tracking = !listings_.empty();
    base::Error err = fn(x);
    if (!err) err = x.flush();
    noted = std::move(x.noted);
    // Every write that changes a path takes a generation; one that did not
    // counts as newer than every listing in flight.
    stamp = x.gen ? *x.gen : x.meta64(kGenKey) + 1;
    return err;
  });
  if (err) return err;
  for (std::string& path : noted) {
    auto [it, added] = touched_.try_emplace(std::move(path), stamp);
    if (!added) it->second = std::max(it->second, stamp);
  }
  return {};
}

store::ListingMark store::beginListing() {
  base::MutexLock lock(writeMu_);
  uint64_t gen = 0;
  // A failed read leaves the mark at 0, so every record counts as newer than
  // the listing and none is taken as missing on its account.
  base::Ignore(db_->View([&](kv::Txn& t) -> base::Error {
    gen = tx(t, buckets_).meta64(kGenKey);
    return {};
  }));
  listings_.insert(gen);
  return ListingMark(this, gen);
}

bool store::overlapsHeld(const std::vector<std::string>& paths) const {
  auto within = [](std::string_view inner, std::string_view outer) {
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  for (const std::string& path : paths) {
    // The path itself and everything below it sort from the path on.
    for (auto it = held_.lower_bound(path); it != held_.end() && it->starts_with(path); ++it)
      if (*it == path || within(*it, path)) return true;
    // A folder above it.
    for (std::string_view p = parentPath(path); !p.empty(); p = parentPath(p))
      if (held_.contains(p)) return true;
  }
  return false;
}

base::Result<store::PathHold> store::holdPaths(const base::Context& ctx,
                                               std::vector<std::string> paths,
                                               const std::function<void()>& onWait) {
  base::MutexLock lock(heldMu_);
  if (overlapsHeld(paths)) {
    if (onWait) onWait();
    if (!ctx.Wait(heldFreed_, lock, [&]() REQUIRES(heldMu_) { return !overlapsHeld(paths); }))
      return base::Fail(ctx.Err());
  }
  for (const std::string& path : paths) held_.insert(path);
  return PathHold(this, std::move(paths));
}

store::PathHold::~PathHold() {
  if (!st_) return;
  {
    base::MutexLock lock(st_->heldMu_);
    for (const std::string& path : paths_) st_->held_.erase(st_->held_.find(path));
  }
  st_->heldFreed_.notify_all();
}

store::ListingMark::~ListingMark() {
  if (st_) st_->endListing(since_);
}

void store::endListing(uint64_t since) {
  base::MutexLock lock(writeMu_);
  listings_.erase(listings_.find(since));
  if (listings_.empty()) {
    touched_.clear();
    return;
  }
  // Only writes after the oldest listing still in flight matter.
  uint64_t oldest = *listings_.begin();
  std::erase_if(touched_, [&](const auto& entry) { return entry.second <= oldest; });
}

base::Result<std::unique_ptr<store>> openStore(const std::string& path, base::Duration lockTimeout,
                                               base::Clock* clock) {
  kv::DB::Options options;
  options.mode = 0600;
  options.lockTimeout = lockTimeout;
  options.clock = clock;
  auto db = kv::DB::Open(path, options);
  if (!db) return base::Fail(base::Wrapf(db.error(), "open sync state {}: {}", path, db.error()));
  std::unique_ptr<store> st(new store());
  st->db_ = std::move(*db);
  auto buckets = st->db_->Buckets({"items", "paths", "children", "tombs", "folders", "meta"});
  if (!buckets) {
    // The bucket failure is what the caller needs; closing only lets go.
    base::Ignore(st->db_->Close());
    return base::Fail(buckets.error());
  }
  st->buckets_ = std::move(*buckets);
  return st;
}

store::~store() {
  // Nobody is left to tell; a caller that cares closes first.
  base::Ignore(close());
}

base::Error store::close() {
  if (!db_) return {};
  return db_->Close();
}

base::Result<Item> store::item(std::string_view id) {
  Item out;
  base::Error err = db_->View([&](kv::Txn& t) -> base::Error {
    tx x(t, buckets_);
    record r;
    if (!x.getRecord(id, r)) return t.Err() ? t.Err() : ErrItemNotFound;
    out = std::move(r.item);
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<Item> store::itemByPath(std::string_view path) {
  Item out;
  base::Error err = db_->View([&](kv::Txn& t) -> base::Error {
    tx x(t, buckets_);
    std::string_view id = path.empty() ? std::string_view() : x.pathID(path);
    record r;
    if (id.empty() || !x.getRecord(id, r)) return t.Err() ? t.Err() : ErrItemNotFound;
    out = std::move(r.item);
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::vector<Item>> store::children(std::string_view folderID) {
  std::vector<Item> out;
  base::Error err = db_->View([&](kv::Txn& t) -> base::Error {
    tx x(t, buckets_);
    out.clear();
    std::string prefix = childKey(folderID, {});
    base::Error scan =
        t.Scan(buckets_[kChildren], prefix, [&](std::string_view key, std::string_view) {
          record r;
          if (x.getRecord(key.substr(prefix.size()), r)) out.push_back(std::move(r.item));
          return true;
        });
    return scan ? scan : t.Err();
  });
  if (err) return base::Fail(err);
  return out;
}

// folderRefreshed, lastSync, anchor, missingAll and missingChildren ignore a
// failed read and yield their zero values or what they collected.

base::Time store::folderRefreshed(std::string_view folderID) {
  base::Time out;
  // Zero when unreadable, as when never refreshed: the folder is listed anew.
  base::Ignore(db_->View([&](kv::Txn& t) -> base::Error {
    out = storedTime(t.Get(buckets_[kFolders], folderID));
    return {};
  }));
  return out;
}

base::Time store::lastSync() {
  base::Time out;
  // Zero when unreadable, as when never synced: the next call lists in full.
  base::Ignore(db_->View([&](kv::Txn& t) -> base::Error {
    out = storedTime(t.Get(buckets_[kMeta], kSyncedKey));
    return {};
  }));
  return out;
}

std::string store::anchor() {
  uint64_t gen = 0;
  // "0" when unreadable: changes since it are all changes.
  base::Ignore(db_->View([&](kv::Txn& t) -> base::Error {
    gen = tx(t, buckets_).meta64(kGenKey);
    return {};
  }));
  return std::to_string(gen);
}

base::Result<Item> store::upsert(Item item, const base::Time& now) {
  Item out;
  base::Error err = update([&](tx& x) -> base::Error {
    auto stored = x.upsertTx(item, {}, now);
    if (!stored) return stored.error();
    out = std::move(*stored);
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<Item> store::upsertWithID(std::string_view id, Item item, const base::Time& now) {
  Item out;
  base::Error err = update([&](tx& x) -> base::Error {
    auto stored = x.upsertTx(item, id, now);
    if (!stored) return stored.error();
    out = std::move(*stored);
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

base::Error store::remove(std::string_view id, const base::Time& now) {
  // Removing an absent record does nothing, so this may share a transaction
  // with other removals or run again.
  return update([&](tx& x) { return x.removeTx(id, now); });
}

base::Error store::removeIfAt(std::string_view id, std::string_view path, const base::Time& now,
                              bool unlessHeld) {
  return update([&](tx& x) -> base::Error {
    record r;
    if (!x.getRecord(id, r) || r.item.Path != path) return {};
    if (unlessHeld) {
      base::MutexLock lock(heldMu_);
      for (std::string_view p = path; !p.empty(); p = parentPath(p))
        if (held_.contains(p)) return {};
    }
    return x.removeTx(id, now);
  });
}

base::Error store::removeTree(std::string_view id, std::string_view path, const base::Time& now) {
  return update([&](tx& x) { return x.removeTreeTx(id, path, now); });
}

base::Result<Item> store::move(std::string_view id, std::string_view oldPath, Item item,
                               const base::Time& now) {
  Item out;
  base::Error err = update([&](tx& x) -> base::Error {
    kv::Txn& t = x.t;
    Item moved = item;
    if (!storablePath(moved.Path))
      return base::Wrapf(ErrInvalidName, "{}: {}", ErrInvalidName, base::Quote(moved.Path));
    if (moved.IsFolder && moved.Path.starts_with(std::string(oldPath) + "/"))
      return base::New("cannot move a folder into itself");
    record r;
    if (!x.getRecord(id, r)) return t.Err() ? t.Err() : ErrItemNotFound;
    if (x.idAt(oldPath) == id) {
      if (base::Error e = x.delPath(oldPath)) return e;
    }
    if (base::Error e = t.Del(buckets_[kChildren], childKey(r.item.ParentID, id))) return e;

    if (moved.IsFolder) {
      auto tree = x.below(oldPath);
      if (!tree) return tree.error();
      // Delete every old entry first, so that a descendant's new path can
      // never be mistaken for another's old one.
      std::vector<record> rewritten;
      for (const auto& [childID, childPath] : *tree) {
        record child;
        if (!x.getRecord(childID, child)) continue;
        if (base::Error e = x.delPath(childPath)) return e;
        child.item.Path = moved.Path + childPath.substr(oldPath.size());
        rewritten.push_back(std::move(child));
      }
      for (const record& child : rewritten) {
        if (!storablePath(child.item.Path))
          return base::Wrapf(ErrInvalidName, "{}: {}", ErrInvalidName,
                             base::Quote(child.item.Path));
        // Whatever else is recorded at the new path gives way.
        if (std::string other = x.idAt(child.item.Path); !other.empty() && other != child.item.ID) {
          if (base::Error e = x.removeTx(other, now)) return e;
        }
        if (base::Error e = x.putRecord(child)) return e;
      }
    }

    if (std::string other = x.idAt(moved.Path); !other.empty() && other != id) {
      if (base::Error e = x.removeTx(other, now)) return e;
    }
    auto parent = x.ensureParent(parentPath(moved.Path));
    if (!parent) return parent.error();
    moved.ParentID = std::move(*parent);
    moved.ID = std::string(id);
    if (base::Error e = t.Del(buckets_[kTombs], id)) return e;
    auto gen = x.nextGen();
    if (!gen) return gen.error();
    if (base::Error e = x.putRecord(record{moved, *gen})) return e;
    out = std::move(moved);
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

std::vector<Item> store::missingAll(const Listing& seen, const ListingMark* mark) {
  return missingAll(orderedListing(seen), mark);
}

std::vector<Item> store::missingAll(const OrderedListing& seen, const ListingMark* mark) {
  std::vector<uint32_t> byPath = pathOrder(seen);
  listedPaths listed{seen, byPath};
  std::vector<record> taken;
  // What a failed read collected goes on, as for a read that found less; the
  // engine confirms missing records against the container before it removes.
  base::Ignore(db_->View([&](kv::Txn& t) -> base::Error {
    tx x(t, buckets_);
    taken.clear();
    return walkPaths(t, buckets_[kPaths], listed,
                     [&](std::string_view, std::string_view id, int64_t at) {
                       if (at >= 0) return;
                       record r;
                       if (x.getRecord(id, r) && (!mark || r.gen <= mark->since()))
                         taken.push_back(std::move(r));
                     });
  }));
  return newestFirst(std::move(taken));
}

std::vector<Item> store::missingChildren(const Listing& seen, const Item& folder,
                                         const ListingMark* mark) {
  std::vector<record> taken;
  // As in missingAll: what a failed read collected goes on.
  base::Ignore(db_->View([&](kv::Txn& t) -> base::Error {
    tx x(t, buckets_);
    taken.clear();
    std::string prefix = childKey(folder.ID, {});
    return t.Scan(buckets_[kChildren], prefix, [&](std::string_view key, std::string_view) {
      record r;
      if (x.getRecord(key.substr(prefix.size()), r) && !seen.contains(r.item.Path) &&
          (!mark || r.gen <= mark->since()))
        taken.push_back(std::move(r));
      return true;
    });
  }));
  return newestFirst(std::move(taken));
}

base::WithError<ChangeBatch> store::changesSince(std::string_view anchor) {
  base::WithError<ChangeBatch> out;
  uint64_t from = 0;
  if (!anchor.empty() && !parseAnchor(anchor, from)) {
    out.value.anchor = std::string(anchor);
    out.err = ErrAnchorExpired;
    return out;
  }
  base::Error err = db_->View([&](kv::Txn& t) -> base::Error {
    tx x(t, buckets_);
    out.value.changes.clear();
    uint64_t gen = x.meta64(kGenKey);
    uint64_t floor = x.meta64(kFloorKey);
    if ((!anchor.empty() && from < floor) || gen < from) return ErrAnchorExpired;
    base::Error scan = t.Scan(buckets_[kItems], {}, [&](std::string_view, std::string_view value) {
      // Most records are older than the anchor: skip them by the
      // generation at the end of their text before decoding the rest.
      uint64_t g = 0;
      if (recordGen(value, g) && g <= from) return true;
      record r;
      if (decodeRecord(value, r) || r.gen <= from) return true;
      Change c;
      c.ID = r.item.ID;
      c.Item = std::move(r.item);
      out.value.changes.push_back(std::move(c));
      return true;
    });
    if (scan) return scan;
    if (!anchor.empty()) {
      scan = t.Scan(buckets_[kTombs], {}, [&](std::string_view id, std::string_view value) {
        tomb tb;
        if (decodeTomb(value, tb) || tb.gen <= from) return true;
        Change c;
        c.Deleted = true;
        c.ID = std::string(id);
        out.value.changes.push_back(std::move(c));
        return true;
      });
      if (scan) return scan;
    }
    if (base::Error e = t.Err()) return e;
    out.value.anchor = std::to_string(gen);
    return {};
  });
  if (err) {
    out.value.changes.clear();
    out.value.anchor = std::string(anchor);
    out.err = err;
  }
  return out;
}

base::Error store::applyFolder(const Item& folder, const Listing& listing, const base::Time& now,
                               const ListingMark* mark) {
  // Parents before children.
  std::vector<const Item*> order;
  {
    std::vector<const Listing::value_type*> entries;
    entries.reserve(listing.size());
    for (const auto& entry : listing) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return depthLess(a->first, b->first); });
    for (const auto* entry : entries) order.push_back(&entry->second);
  }
  // Runs inside update, which holds writeMu_.
  return update([&](tx& x) REQUIRES(writeMu_) -> base::Error {
    kv::Txn& t = x.t;
    Newer newer;
    {
      base::MutexLock lock(heldMu_);
      newer = x.newer(touched_, held_, mark);
    }
    std::vector<std::pair<std::string, std::string>> gone;
    std::string prefix = childKey(folder.ID, {});
    base::Error scan =
        t.Scan(buckets_[kChildren], prefix, [&](std::string_view key, std::string_view) {
          record r;
          if (!x.getRecord(key.substr(prefix.size()), r)) return true;
          auto it = listing.find(r.item.Path);
          if ((it == listing.end() || it->second.IsFolder != r.item.IsFolder) &&
              !newer.keeps(r.item.Path))
            gone.emplace_back(r.item.ID, r.item.Path);
          return true;
        });
    if (scan) return scan;
    for (const auto& [id, path] : gone) {
      if (base::Error e = x.removeTreeTx(id, path, now)) return e;
    }
    for (const Item* entry : order) {
      if (newer.covers(entry->Path)) continue;
      auto stored = x.upsertTx(*entry, {}, now);
      if (!stored) return stored.error();
    }
    return t.Put(buckets_[kFolders], folder.ID, nanos(now));
  });
}

base::Error store::applyAll(const Listing& listing, const base::Time& now,
                            base::Duration tombstoneTTL, const ListingMark* mark) {
  return applyAll(orderedListing(listing), now, tombstoneTTL, mark);
}

base::Error store::applyAll(const OrderedListing& listing, const base::Time& now,
                            base::Duration tombstoneTTL, const ListingMark* mark) {
  std::vector<uint32_t> byPath = pathOrder(listing);
  std::vector<uint32_t> byDepth = depthOrder(listing, byPath);
  listedPaths listed{listing, byPath};
  // Runs inside update, which holds writeMu_.
  return update([&](tx& x) REQUIRES(writeMu_) -> base::Error {
    kv::Txn& t = x.t;
    Newer newer;
    {
      base::MutexLock lock(heldMu_);
      newer = x.newer(touched_, held_, mark);
    }
    // Only other listings in flight need to know what this one writes: one
    // that begins after it has committed has a mark past all of it.
    if (mark) x.tracking = listings_.size() > 1;

    // One walk of the "paths" index in step with the listing finds what the
    // listing lacks and the ID at each listed path, so that applying an
    // entry needs no lookup of its path. The IDs found are kept in one
    // buffer, as offset and length per entry (none: length 0).
    std::string ids;
    std::vector<std::pair<uint32_t, uint32_t>> found(listing.size(), {0, 0});
    std::vector<std::string> gone;
    base::Error scan = walkPaths(
        t, buckets_[kPaths], listed, [&](std::string_view path, std::string_view id, int64_t at) {
          if (at >= 0) {
            found[at] = {static_cast<uint32_t>(ids.size()), static_cast<uint32_t>(id.size())};
            ids.append(id);
          } else if (!newer.keeps(path)) {
            gone.emplace_back(id);
          }
        });
    if (scan) return scan;
    x.listed = &listed;
    for (const std::string& id : gone) {
      if (base::Error e = x.removeTx(id, now)) return e;
    }

    for (uint32_t i : byDepth) {
      const Item& entry = listing[i];
      if (newer.covers(entry.Path)) continue;
      x.writing = entry.Path;
      std::string_view known(ids.data() + found[i].first, found[i].second);
      if (!x.walkStale && storablePath(entry.Path)) {
        // What upsertTx does for the two common cases, without copying the
        // entry: a new path, and a record just as listed.
        auto parent = x.parentID(parentPath(entry.Path));
        if (!parent) return parent.error();
        // A folder made for it may have changed a listed path.
        if (!x.walkStale && known.empty()) {
          auto id = newID();
          if (!id) return id.error();
          auto gen = x.nextGen();
          if (!gen) return gen.error();
          if (base::Error e = x.putRecordAs(entry, *id, *parent, *gen)) return e;
          continue;
        }
        auto stored = x.walkStale ? std::nullopt : t.Get(buckets_[kItems], known);
        if (stored && recordHolds(*stored, entry, known, *parent, x.head)) continue;
      }
      auto stored = x.upsertTx(entry, {}, now, &known);
      if (!stored) return stored.error();
    }
    x.writing = {};
    x.listed = nullptr;
    if (base::Error e = t.Put(buckets_[kMeta], kSyncedKey, nanos(now))) return e;

    uint64_t floor = x.meta64(kFloorKey);
    std::vector<std::string> purged;
    scan = t.Scan(buckets_[kTombs], {}, [&](std::string_view id, std::string_view value) {
      tomb tb;
      if (decodeTomb(value, tb)) return true;
      if (now.Sub(tb.at) > tombstoneTTL) {
        purged.emplace_back(id);
        floor = std::max(floor, tb.gen);
      }
      return true;
    });
    if (scan) return scan;
    for (const std::string& id : purged) {
      if (base::Error e = t.Del(buckets_[kTombs], id)) return e;
    }
    return t.Put(buckets_[kMeta], kFloorKey, put64(floor));
  });
}

}  // namespace davevizida::syncengine
