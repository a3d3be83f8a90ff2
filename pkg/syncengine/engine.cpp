#include "pkg/syncengine/engine.h"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_set>
#include <utility>

#include "internal/base/text.h"
#include "pkg/nimbo/errors.h"
#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/store.h"

namespace davevizida::syncengine {

namespace {

// At most this many missing records are checked one by one per listing.
constexpr size_t kConfirmLimit = 256;

// A full listing in the making: the files in the order listed, the folders
// as they are found (a folder made for the contents below it comes after
// them), put together in byte order at the end.
class listingBuilder {
 public:
  explicit listingBuilder(size_t objects) { files_.reserve(objects); }

  bool hasFolder(std::string_view path) const { return folderPaths_.contains(path); }
  // A folder at the path and at each ancestor up to the first that is one
  // already. Siblings follow each other in a listing: their parent is
  // looked up once.
  void addFolder(std::string_view path) {
    if (path.empty() || path == lastFolder_) return;
    for (std::string_view p = path; !p.empty(); p = parentPath(p)) {
      if (folderPaths_.contains(p)) break;
      folderPaths_.emplace(p);
      folders_.push_back(folderItem(p));
    }
    lastFolder_ = path;
  }
  void addFile(Item item) { files_.push_back(std::move(item)); }

  // The listing in byte order, one entry per path: of two files of one
  // name the later, and a folder rather than a file of its name, which
  // goes to shadowed.
  OrderedListing finish(const std::function<void(std::string_view)>& shadowed) {
    std::vector<uint32_t> files = pathOrder(files_);
    std::sort(folders_.begin(), folders_.end(),
              [](const Item& a, const Item& b) { return a.Path < b.Path; });
    OrderedListing out;
    out.reserve(files.size() + folders_.size());
    size_t i = 0, j = 0;
    while (i < files.size() || j < folders_.size()) {
      Item* file = i < files.size() ? &files_[files[i]] : nullptr;
      if (j == folders_.size() || (file && file->Path < folders_[j].Path)) {
        out.push_back(std::move(*file));
        ++i;
      } else if (file && file->Path == folders_[j].Path) {
        shadowed(file->Path);
        ++i;
      } else {
        out.push_back(std::move(folders_[j++]));
      }
    }
    return out;
  }

 private:
  std::vector<Item> files_, folders_;
  std::unordered_set<std::string, PathHash, std::equal_to<>> folderPaths_;
  std::string lastFolder_;
};

// The folders that an unusable name still implies: its nearest ancestor that
// can be stored and everything above it, as a folder listing reports them.
void addUsableAncestors(listingBuilder& listing, std::string_view name) {
  for (std::string_view p = parentPath(name); !p.empty(); p = parentPath(p)) {
    if (!storablePath(p)) continue;
    listing.addFolder(p);
    return;
  }
}

std::string_view withoutSlash(std::string_view name) {
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

// Guards against listings that lag behind the container: the newest records
// that a listing lacks are checked one by one; what still exists is kept,
// with put, together with each ancestor up to the first that listed finds.
template <class Listed, class Put>
base::Error confirmMissing(const base::Context& ctx, Remote& remote, const Listed& listed,
                           const Put& put, const std::vector<Item>& missing) {
  auto keep = [&](Item item) {
    std::string path = item.Path;
    put(std::move(item));
    for (std::string_view p = parentPath(path); !p.empty(); p = parentPath(p)) {
      if (listed(p)) break;
      put(folderItem(p));
    }
  };

  bool kept = false;
  size_t checked = std::min(missing.size(), kConfirmLimit);
  for (size_t i = 0; i < checked; ++i) {
    const Item& item = missing[i];
    if (item.Path.empty()) continue;
    auto object = remote.Stat(ctx, item.IsFolder ? item.Path + "/" : item.Path);
    if (!object) {
      if (base::Is(object.error(), nimbo::ErrNotFound)) continue;
      return object.error();
    }
    if (item.IsFolder && object->IsDirMarker) {
      keep(folderItem(item.Path));
      kept = true;
    } else if (!item.IsFolder && !object->IsDirMarker) {
      keep(objectItem(*object));
      kept = true;
    }
  }
  // The listing lags behind the container when any checked item is still
  // there; then the unchecked rest is kept as it is until a later listing.
  if (kept) {
    for (size_t i = checked; i < missing.size(); ++i)
      if (!missing[i].Path.empty()) keep(missing[i]);
  }
  return {};
}

base::Error confirmMissing(const base::Context& ctx, Remote& remote, Listing& listing,
                           const std::vector<Item>& missing) {
  return confirmMissing(
      ctx, remote, [&](std::string_view path) { return listing.contains(path); },
      [&](Item item) {
        std::string path = item.Path;
        listing.insert_or_assign(std::move(path), std::move(item));
      },
      missing);
}

base::Error confirmMissing(const base::Context& ctx, Remote& remote, OrderedListing& listing,
                           const std::vector<Item>& missing) {
  std::map<std::string, Item, std::less<>> added;
  base::Error err = confirmMissing(
      ctx, remote,
      [&](std::string_view path) {
        return added.contains(path) || findListed(listing, path) != nullptr;
      },
      [&](Item item) {
        std::string path = item.Path;
        added.insert_or_assign(std::move(path), std::move(item));
      },
      missing);
  if (err || added.empty()) return err;
  // What is kept takes its place in the order, over an entry of its path.
  OrderedListing merged;
  merged.reserve(listing.size() + added.size());
  auto next = added.begin();
  for (Item& entry : listing) {
    for (; next != added.end() && next->first < entry.Path; ++next)
      merged.push_back(std::move(next->second));
    if (next != added.end() && next->first == entry.Path) {
      merged.push_back(std::move(next->second));
      ++next;
    } else {
      merged.push_back(std::move(entry));
    }
  }
  for (; next != added.end(); ++next) merged.push_back(std::move(next->second));
  listing = std::move(merged);
  return {};
}

}  // namespace

Engine::Engine(std::shared_ptr<Remote> remote, std::unique_ptr<store> st, Options options)
    : remote(std::move(remote)), st(std::move(st)), opt(std::move(options)) {}

Engine::~Engine() = default;

base::Result<std::unique_ptr<Engine>> Engine::Open(std::shared_ptr<Remote> remote,
                                                   const std::string& path, Options options) {
  auto st = openStore(path, std::chrono::seconds(5), options.Clock);
  if (!st) return base::Fail(st.error());
  if (options.FolderTTL <= base::Duration::zero()) options.FolderTTL = kDefaultFolderTTL;
  if (options.TombstoneTTL <= base::Duration::zero()) options.TombstoneTTL = kDefaultTombstoneTTL;
  if (options.DeviceName.empty()) options.DeviceName = std::string(kDefaultDeviceName);
  return std::unique_ptr<Engine>(new Engine(std::move(remote), std::move(*st), std::move(options)));
}

base::Error Engine::Close() {
  return st->close();
}

// A name that cannot become an item is left out of the listing, and said so:
// "a//b", "a/./b" or "a/../b" would alias other paths as local files.
bool Engine::usableName(std::string_view path, std::string_view objectName) {
  if (storablePath(path)) return true;
  base::MutexLock lock(skippedMu);
  if (skipped.emplace(objectName).second)
    opt.Log.Warn("object left out of the synced folder: its name cannot be a local path",
                 {{"name", objectName}});
  return false;
}

void Engine::shadowedFile(std::string_view name) {
  base::MutexLock lock(skippedMu);
  if (skipped.emplace(name).second)
    opt.Log.Warn("object left out of the synced folder: a folder has the same name",
                 {{"name", name}});
}

base::Time Engine::now() const {
  return opt.Now ? opt.Now() : base::Now();
}

syncengine::Item Engine::Root() const {
  return RootItem();
}

base::Result<Item> Engine::Item(const base::Context&, std::string_view id) {
  if (id.empty() || id == kRootID) return RootItem();
  return st->item(id);
}

base::Result<Item> Engine::ItemByPath(const base::Context& ctx, std::string_view path) {
  std::string clean = cleanPath(path);
  if (clean.empty()) return RootItem();
  if (auto hit = st->itemByPath(clean)) return hit;
  auto parent = ItemByPath(ctx, parentPath(clean));
  if (!parent) return parent;
  if (auto listed = List(ctx, parent->ID); !listed) return base::Fail(listed.error());
  return st->itemByPath(clean);
}

base::Result<std::vector<Item>> Engine::List(const base::Context& callerCtx,
                                             std::string_view folderID) {
  const base::Context ctx = nimbo::OneSignIn(callerCtx);
  auto folder = Item(ctx, folderID);
  if (!folder) return base::Fail(folder.error());
  if (!folder->IsFolder) return base::Fail(base::Newf("{} is not a folder", folder->Path));
  if (now().Sub(st->folderRefreshed(folder->ID)) > opt.FolderTTL) {
    if (base::Error err = refreshFolder(ctx, *folder)) return base::Fail(err);
  }
  return st->children(folder->ID);
}

base::Error Engine::refreshFolder(const base::Context& ctx, const syncengine::Item& folder) {
  std::string prefix = folder.Path.empty() ? std::string() : folder.Path + "/";
  // Operations may record their outcome while the container is being read;
  // the listing must not undo what they record.
  store::ListingMark mark = st->beginListing();
  auto listed = remote->ListDir(ctx, prefix);
  if (listed.err) return listed.err;

  Listing listing;
  for (const std::string& dir : listed.value.dirs) {
    std::string_view path = withoutSlash(dir);
    if (usableName(path, dir)) listing.insert_or_assign(std::string(path), folderItem(path));
  }
  for (const nimbo::Object& object : listed.value.objects) {
    // A marker named without the final "/" (known by its content type) is a
    // folder here as in the full listing, so that the two never disagree on
    // its kind and hand it a new ID each time.
    if (object.IsDirMarker) {
      std::string_view path = withoutSlash(object.Name);
      if (usableName(path, object.Name))
        listing.insert_or_assign(std::string(path), folderItem(path));
      continue;
    }
    if (!usableName(object.Name, object.Name)) continue;
    // "x" beside "x/...": the full listing makes "x" a folder, and so does
    // this one, or each would give it a new ID and a tombstone in turn.
    if (auto it = listing.find(object.Name); it != listing.end() && it->second.IsFolder) {
      shadowedFile(object.Name);
      continue;
    }
    listing.insert_or_assign(object.Name, objectItem(object));
  }

  std::vector<syncengine::Item> missing = st->missingChildren(listing, folder, &mark);
  if (base::Error err = confirmMissing(ctx, *remote, listing, missing)) return err;
  return st->applyFolder(folder, listing, now(), &mark);
}

base::Error Engine::Sync(const base::Context& callerCtx) {
  const base::Context ctx = nimbo::OneSignIn(callerCtx);
  {
    base::MutexLock lock(syncMu);
    if (!ctx.Wait(syncDone, lock, [&]() REQUIRES(syncMu) { return !syncing; })) return ctx.Err();
    syncing = true;
  }
  struct Release {
    Engine* e;
    ~Release() {
      {
        base::MutexLock lock(e->syncMu);
        e->syncing = false;
      }
      e->syncDone.notify_all();
    }
  } release{this};

  store::ListingMark mark = st->beginListing();
  auto listed = remote->ListAll(ctx, "");
  if (listed.err) return listed.err;

  listingBuilder builder(listed.value.size());
  for (nimbo::Object& object : listed.value) {
    if (object.IsDirMarker) {
      std::string_view path = withoutSlash(object.Name);
      if (usableName(path, object.Name))
        builder.addFolder(path);
      else
        addUsableAncestors(builder, path);
      continue;
    }
    if (!usableName(object.Name, object.Name)) {
      addUsableAncestors(builder, object.Name);
      continue;
    }
    if (builder.hasFolder(object.Name)) {
      shadowedFile(object.Name);
      continue;
    }
    builder.addFolder(parentPath(object.Name));
    builder.addFile(objectItem(std::move(object)));
  }
  // The objects are not needed any more; the listing is.
  listed.value.clear();
  listed.value.shrink_to_fit();
  OrderedListing listing = builder.finish([&](std::string_view name) { shadowedFile(name); });

  std::vector<syncengine::Item> missing = st->missingAll(listing, &mark);
  if (base::Error err = confirmMissing(ctx, *remote, listing, missing)) return err;
  return st->applyAll(listing, now(), opt.TombstoneTTL, &mark);
}

base::WithError<ChangeBatch> Engine::Changes(const base::Context& callerCtx,
                                             std::string_view anchor, base::Duration maxAge) {
  const base::Context ctx = nimbo::OneSignIn(callerCtx);
  if (now().Sub(st->lastSync()) >= maxAge) {
    if (base::Error err = Sync(ctx)) {
      base::WithError<ChangeBatch> failed;
      failed.value.anchor = std::string(anchor);
      failed.err = err;
      return failed;
    }
  }
  return st->changesSince(anchor);
}

std::string Engine::Anchor() {
  return st->anchor();
}

base::Result<StorageUsage> Engine::Usage(const base::Context& ctx) {
  auto info = remote->Container(ctx);
  if (!info) return base::Fail(info.error());
  return StorageUsage{info->Bytes, info->QuotaBytes};
}

}  // namespace davevizida::syncengine
