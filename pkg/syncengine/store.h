// The item store: the engine's persistent picture of the container in the
// file "sync.db". Package-internal; only the Engine opens it.
//
// Buckets (LMDB named databases), keys and values:
//   "items"    item ID            -> {"item":{...},"gen":N}
//   "paths"    item path          -> item ID
//   "children" parent ID 0x00 ID  -> empty
//   "tombs"    removed item's ID  -> {"gen":N,"at":"<RFC 3339>"}
//   "folders"  folder ID / "root" -> 8 bytes: Unix ns of the last listing
//   "meta"     "gen"              -> 8 bytes: the last generation handed out
//              "floor"            -> 8 bytes: highest purged tombstone gen
//              "synced"           -> 8 bytes: Unix ns of the last full listing
// Numbers are big-endian. Each operation is one transaction; the store takes
// no lock of its own.
#pragma once

#ifndef DZ_PACKAGE_SYNCENGINE
#error "pkg/syncengine/store.h is private to the syncengine package"
#endif

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "pkg/syncengine/item.h"
#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/kv.h"

namespace davevizida::syncengine {

class store {
 public:
  // Buckets in the order they are created.
  enum Bucket { kItems, kPaths, kChildren, kTombs, kFolders, kMeta, kBucketCount };

  ~store();
  base::Error close();

  base::Result<Item> item(std::string_view id);
  base::Result<Item> itemByPath(std::string_view path);
  base::Result<std::vector<Item>> children(std::string_view folderID);
  base::Time folderRefreshed(std::string_view folderID);
  base::Time lastSync();
  std::string anchor();

  base::Result<Item> upsert(Item item, const base::Time& now);
  base::Result<Item> upsertWithID(std::string_view id, Item item, const base::Time& now);
  base::Error remove(std::string_view id, const base::Time& now);
  base::Error removeTree(std::string_view id, std::string_view path, const base::Time& now);
  // Removes the record only while it is still at the path, and with
  // unlessHeld only while no operation holds the path: a record that moved
  // (or is being moved) since the caller found it missing there is not gone.
  base::Error removeIfAt(std::string_view id, std::string_view path, const base::Time& now,
                         bool unlessHeld);
  // Whatever else is recorded at a path the move takes gives way, with a
  // tombstone stamped now.
  base::Result<Item> move(std::string_view id, std::string_view oldPath, Item item,
                          const base::Time& now);

  // Taken before a listing reads the container. Whatever the store records
  // after it is newer than the listing: the listing's apply neither removes
  // nor overwrites it, and does not bring back a path vacated since.
  class ListingMark {
   public:
    ListingMark(ListingMark&& other) noexcept
        : st_(std::exchange(other.st_, nullptr)), since_(other.since_) {}
    ListingMark(const ListingMark&) = delete;
    ListingMark& operator=(const ListingMark&) = delete;
    ListingMark& operator=(ListingMark&&) = delete;
    ~ListingMark();
    // The last generation handed out before the listing began.
    uint64_t since() const { return since_; }

   private:
    friend class store;
    ListingMark(store* st, uint64_t since) : st_(st), since_(since) {}
    store* st_;
    uint64_t since_;
  };
  ListingMark beginListing();

  // Held by an operation from before it changes the container until it has
  // recorded the outcome: a listing applied meanwhile leaves the paths and
  // everything below them alone, since it may have read what the container
  // shows before the store does.
  class PathHold {
   public:
    PathHold(PathHold&& other) noexcept
        : st_(std::exchange(other.st_, nullptr)), paths_(std::move(other.paths_)) {}
    PathHold(const PathHold&) = delete;
    PathHold& operator=(const PathHold&) = delete;
    PathHold& operator=(PathHold&&) = delete;
    ~PathHold();

   private:
    friend class store;
    PathHold(store* st, std::vector<std::string> paths) : st_(st), paths_(std::move(paths)) {}
    store* st_;
    std::vector<std::string> paths_;
  };
  // Waits while another operation holds one of the paths, a folder above one
  // or anything below one (calling onWait once when it has to), so that no
  // two operations change the same place at once; ends with the context's
  // error when it ends first.
  base::Result<PathHold> holdPaths(const base::Context& ctx, std::vector<std::string> paths,
                                   const std::function<void()>& onWait = {}) EXCLUDES(heldMu_);

  // With a mark, records written after it are left out: they are newer than
  // the listing, not missing from it.
  // A listing by path is put in byte order first.
  std::vector<Item> missingAll(const OrderedListing& seen, const ListingMark* mark = nullptr);
  std::vector<Item> missingAll(const Listing& seen, const ListingMark* mark = nullptr);
  std::vector<Item> missingChildren(const Listing& seen, const Item& folder,
                                    const ListingMark* mark = nullptr);
  // On ErrAnchorExpired the changes are empty and the anchor is the one given.
  base::WithError<ChangeBatch> changesSince(std::string_view anchor);

  // Without a mark the listing counts as read just now.
  base::Error applyFolder(const Item& folder, const Listing& listing, const base::Time& now,
                          const ListingMark* mark = nullptr);
  base::Error applyAll(const OrderedListing& listing, const base::Time& now,
                       base::Duration tombstoneTTL, const ListingMark* mark = nullptr);
  base::Error applyAll(const Listing& listing, const base::Time& now, base::Duration tombstoneTTL,
                       const ListingMark* mark = nullptr);

  // The database underneath, for the package's tests.
  kv::DB& db() { return *db_; }
  MDB_dbi bucket(Bucket b) const { return buckets_[b]; }

 private:
  friend base::Result<std::unique_ptr<store>> openStore(const std::string& path,
                                                        base::Duration lockTimeout,
                                                        base::Clock* clock);
  store() = default;
  struct tx;
  // fn in one write transaction that commits when it succeeds.
  base::Error update(const std::function<base::Error(tx&)>& fn) EXCLUDES(writeMu_);

  void endListing(uint64_t since) EXCLUDES(writeMu_);

  std::unique_ptr<kv::DB> db_;
  std::vector<MDB_dbi> buckets_;

  // Held by every write transaction of the store, so that what a write
  // changed is known to the listings as soon as it is committed.
  // Taken before heldMu_ when both are held.
  base::Mutex writeMu_ ACQUIRED_BEFORE(heldMu_);
  // The marks of the listings in flight.
  std::multiset<uint64_t> listings_ GUARDED_BY(writeMu_);
  // While a listing is in flight: each path whose "paths" entry a write
  // changed, with the last generation of that write. Only in memory; a
  // listing never outlives the process.
  std::unordered_map<std::string, uint64_t, PathHash, std::equal_to<>> touched_
      GUARDED_BY(writeMu_);
  // The paths that operations hold.
  base::Mutex heldMu_;
  std::multiset<std::string, std::less<>> held_ GUARDED_BY(heldMu_);
  // Signalled whenever a hold ends.
  std::condition_variable_any heldFreed_;
  bool overlapsHeld(const std::vector<std::string>& paths) const REQUIRES(heldMu_);
};

// Opens or creates the file (mode 0600) and its buckets, waiting at most
// lockTimeout by the clock (the system clock when null) for another opener's
// lock: "open sync state <path>: <cause>".
base::Result<std::unique_ptr<store>> openStore(const std::string& path,
                                               base::Duration lockTimeout = std::chrono::seconds(5),
                                               base::Clock* clock = nullptr);

}  // namespace davevizida::syncengine
