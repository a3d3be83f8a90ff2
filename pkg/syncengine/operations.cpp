// The engine's file operations: each changes the container through Remote
// first and records the outcome in the store afterwards, so the store never
// claims what the container has not confirmed.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/text.h"
#include "pkg/nimbo/errors.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/store.h"

namespace davevizida::syncengine {

namespace {

using namespace std::chrono_literals;

// The longest name a folder entry may have, in bytes.
constexpr size_t kMaxNameBytes = 255;
// The waits between the attempts of a copy whose source is not visible yet.
constexpr std::array<base::Duration, 5> kCopyWaits{1s, 2s, 3s, 4s, 5s};
// How much of a file Fetch holds at a time.
constexpr size_t kFetchChunk = 256 * 1024;

bool notFound(const base::Error& err) {
  return base::Is(err, nimbo::ErrNotFound);
}

// The reserved names are refused in every folder, although only the top of
// the container holds them, so that a folder never looks like one of them.
bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  if (name == ".file-segments" || name == ".nimbo-trash") return false;
  return name.size() <= kMaxNameBytes;
}

base::Error invalidName(std::string_view name) {
  return base::Wrapf(ErrInvalidName, "{}: {}", ErrInvalidName, base::Quote(name));
}

std::string_view withoutSlash(std::string_view name) {
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

// What the container holds at a name, as a record: a marker is a folder.
Item statItem(const nimbo::Object& object) {
  return object.IsDirMarker ? folderItem(withoutSlash(object.Name)) : objectItem(object);
}

base::WithError<Item> failed(base::Error err) {
  return {Item(), std::move(err)};
}

// Holds the paths that paths() gives once no other operation works on them,
// above or below them (a folder move, above all). paths() runs again after
// the hold is taken: what waited for a folder move finds its item, or its
// parent, at the new place, and works there, not on the place the move
// emptied.
using PathsFunc = std::function<base::Result<std::vector<std::string>>()>;
base::Result<store::PathHold> holdFor(const base::Context& ctx, store& st,
                                      const logging::Logger& log, const PathsFunc& paths) {
  auto want = paths();
  if (!want) return base::Fail(want.error());
  for (;;) {
    auto hold = st.holdPaths(ctx, *want, [&] {
      log.Debug("waiting for another operation on the same place", {{"path", want->front()}});
    });
    if (!hold) return hold;
    auto again = paths();
    if (!again) return base::Fail(again.error());
    if (*again == *want) return hold;
    want = std::move(again);
  }
}

// The paths of an operation that makes one new item: where() names it, and
// path keeps what it said last (after a wait, the item's place may differ).
PathsFunc oneNewPath(std::function<base::Result<std::string>()> where,
                     std::optional<std::string>& path) {
  return [where = std::move(where), &path]() -> base::Result<std::vector<std::string>> {
    auto p = where();
    if (!p) return base::Fail(p.error());
    path = *p;
    return std::vector<std::string>{*p};
  };
}

}  // namespace

base::Result<base::Json> ToJSON(const UpdateResult& result) {
  auto item = ToJSON(result.Item);
  if (!item) return item;
  base::Json json = base::Json::object();
  json["item"] = std::move(*item);
  if (result.ConflictCopy) {
    auto copy = ToJSON(*result.ConflictCopy);
    if (!copy) return copy;
    json["conflict_copy"] = std::move(*copy);
  }
  return json;
}

base::Result<std::string> Engine::childPath(const base::Context& ctx, std::string_view parentID,
                                            std::string_view name) {
  if (!validName(name)) return base::Fail(invalidName(name));
  auto parent = Item(ctx, parentID);
  if (!parent) return base::Fail(parent.error());
  if (!parent->IsFolder) return base::Fail(base::Newf("{} is not a folder", parent->Path));
  if (parent->Path.empty()) {
    if (name == ".thumbnails") return base::Fail(invalidName(name));
  }
  std::string path =
      parent->Path.empty() ? std::string(name) : parent->Path + "/" + std::string(name);
  // A path the store cannot hold (not UTF-8, too long for its index) would
  // fail only after the upload; refuse it before anything is written.
  if (!storablePath(path)) return base::Fail(invalidName(name));
  return path;
}

base::Result<nimbo::Object> Engine::copyLagging(const base::Context& ctx, std::string_view source,
                                                std::string_view destination) {
  auto copied = remote->Copy(ctx, source, destination);
  for (base::Duration wait : kCopyWaits) {
    if (copied || !notFound(copied.error())) return copied;
    base::Clock& clock = opt.Clock != nullptr ? *opt.Clock : base::SystemClock();
    base::Error ended = clock.Sleep(ctx, wait);
    if (ended) return copied;
    copied = remote->Copy(ctx, source, destination);
  }
  return copied;
}

std::string Engine::conflictName(std::string_view name) const {
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
  return fmt::format("{} (conflicted copy from {} {}){}", stem, opt.DeviceName,
                     now().Format("2006-01-02 150405"), extension);
}

void Engine::undoCreate(const base::Context& ctx, std::string_view name) {
  // The caller may have given up; the object must go all the same.
  base::Error err = remote->Delete(base::WithoutCancel(ctx), name);
  if (err && !notFound(err))
    opt.Log.Warn("could not take back an object of a failed operation",
                 {{"name", name}, {"err", err}});
}

base::Error Engine::deleteBareMarker(const base::Context& ctx, std::string_view path) {
  auto object = remote->Stat(ctx, path);
  if (!object) return notFound(object.error()) ? base::Error() : object.error();
  if (!object->IsDirMarker) return {};
  base::Error err = remote->Delete(ctx, path);
  return notFound(err) ? base::Error() : err;
}

base::WithError<Item> Engine::Fetch(const base::Context& callerCtx, std::string_view id,
                                    Writer& out, int64_t offset, int64_t length) {
  const base::Context ctx = nimbo::OneSignIn(callerCtx);
  auto item = Item(ctx, id);
  if (!item) return failed(item.error());
  if (item->IsFolder) return failed(base::Newf("{} is a folder", item->Path));

  auto got = remote->Get(ctx, item->Path, offset, length);
  if (!got) {
    if (!notFound(got.error())) return failed(got.error());
    // The answer is not-found either way; the outcome of forgetting the
    // record is not reported.
    base::Ignore(st->removeIfAt(item->ID, item->Path, now(), /*unlessHeld=*/true));
    return failed(ErrItemNotFound);
  }
  std::unique_ptr<base::Reader> body = std::move(got->body);

  // The caller asked for the bytes of the version it knows; bytes of another
  // version, even a range of them, would end up mixed with what it has.
  if (got->object.Version() != item->Version) {
    body.reset();
    nimbo::Object object = got->object;
    object.Name = item->Path;
    syncengine::Item fresh = objectItem(object);
    if (fresh.ContentType.empty()) fresh.ContentType = item->ContentType;
    if (object.ModTime.IsZero() && object.LastModified.IsZero()) fresh.Modified = item->Modified;
    auto stored = st->upsertWithID(item->ID, fresh, now());
    if (stored) return {*stored, ErrChanged};
    // The change matters more than the failed record: a later listing
    // records the new version anyway.
    fresh.ID = item->ID;
    fresh.ParentID = item->ParentID;
    return {fresh, ErrChanged};
  }

  auto buf = std::make_unique<char[]>(kFetchChunk);
  while (true) {
    auto n = body->Read(buf.get(), kFetchChunk);
    if (!n) return failed(n.error());
    if (*n == 0) break;
    if (base::Error err = out.Write(std::string_view(buf.get(), *n))) return failed(err);
  }
  return {*item, {}};
}

base::WithError<Item> Engine::CreateFolder(const base::Context& callerCtx,
                                           std::string_view parentID, std::string_view name) {
  const base::Context ctx = nimbo::OneSignIn(callerCtx);
  std::optional<std::string> path;
  auto hold =
      holdFor(ctx, *st, opt.Log, oneNewPath([&] { return childPath(ctx, parentID, name); }, path));
  if (!hold) return failed(hold.error());
  if (auto existing = ItemByPath(ctx, *path)) return {*existing, ErrExists};
  // Another client's file at the name, or objects below it that no listing
  // has shown yet.
  if (auto taken = checkTarget(ctx, *path, /*folder=*/true); taken.err) return taken;

  auto marker = remote->PutDirMarker(ctx, *path);
  if (!marker) return failed(marker.error());
  auto stored = st->upsert(folderItem(*path), now());
  if (!stored) {
    undoCreate(ctx, *path + "/");
    return failed(stored.error());
  }
  return {*stored, {}};
}

base::WithError<Item> Engine::CreateFile(const base::Context& callerCtx, std::string_view parentID,
                                         std::string_view name, base::Reader& content, int64_t size,
                                         const base::Time& modTime) {
  const base::Context ctx = nimbo::OneSignIn(callerCtx);
  std::optional<std::string> path;
  auto hold =
      holdFor(ctx, *st, opt.Log, oneNewPath([&] { return childPath(ctx, parentID, name); }, path));
  if (!hold) return failed(hold.error());

  if (auto existing = ItemByPath(ctx, *path)) {
    if (existing->IsFolder) return {*existing, ErrExists};
    auto object = remote->Stat(ctx, *path);
    if (object) return {*existing, ErrExists};
    // A check that failed says nothing about the object: uploading now
    // could overwrite it.
    if (!notFound(object.error())) return failed(object.error());
    // The record is stale, unless it moved away meanwhile. The upload takes
    // the path, so a record still there goes even while a move holds it.
    if (base::Error err = st->removeIfAt(existing->ID, *path, now(), /*unlessHeld=*/false))
      return failed(err);
  }

  // The listing may lag behind the container: another client's file at the
  // name, or a folder of theirs (a marker or objects below the name).
  if (auto taken = checkTarget(ctx, *path, /*folder=*/false); taken.err) return taken;

  auto put = remote->Put(ctx, *path, content, size, contentType(name), modTime);
  if (!put) return failed(put.error());
  auto stored = st->upsert(objectItem(*put), now());
  if (!stored) {
    undoCreate(ctx, *path);
    return failed(stored.error());
  }
  return {*stored, {}};
}

base::Result<UpdateResult> Engine::UpdateFile(const base::Context& callerCtx, std::string_view id,
                                              std::string_view baseVersion, base::Reader& content,
                                              int64_t size, const base::Time& modTime) {
  const base::Context ctx = nimbo::OneSignIn(callerCtx);
  std::optional<syncengine::Item> item;
  auto hold = holdFor(ctx, *st, opt.Log, [&]() -> base::Result<std::vector<std::string>> {
    auto found = Item(ctx, id);
    if (!found) return base::Fail(found.error());
    if (found->IsFolder) return base::Fail(base::Newf("{} is a folder", found->Path));
    item = *found;
    return std::vector<std::string>{found->Path};
  });
  if (!hold) return base::Fail(hold.error());

  if (!baseVersion.empty()) {
    auto object = remote->Stat(ctx, item->Path);
    if (!object && !notFound(object.error())) return base::Fail(object.error());
    if (object && object->Version() != baseVersion) {
      // Both sides changed: keep the container's version at the path and
      // the caller's content beside it.
      auto server = st->upsert(objectItem(*object), now());
      syncengine::Item recorded = server ? *server : objectItem(*object);
      if (!server) {
        recorded.ID = item->ID;
        recorded.ParentID = item->ParentID;
      }
      auto copy = CreateFile(ctx, item->ParentID, conflictName(item->Name), content, size, modTime);
      if (copy.err) return base::Fail(copy.err);
      return UpdateResult{recorded, copy.value};
    }
  }

  auto put = remote->Put(ctx, item->Path, content, size, contentType(item->Name), modTime);
  if (!put) return base::Fail(put.error());
  auto stored = st->upsertWithID(item->ID, objectItem(*put), now());
  if (!stored) return base::Fail(stored.error());
  return UpdateResult{*stored, std::nullopt};
}

base::Error Engine::Delete(const base::Context& callerCtx, std::string_view id,
                           std::string_view baseVersion, bool recursive) {
  const base::Context ctx = nimbo::OneSignIn(callerCtx);
  std::optional<syncengine::Item> item;
  auto hold = holdFor(ctx, *st, opt.Log, [&]() -> base::Result<std::vector<std::string>> {
    auto found = Item(ctx, id);
    if (!found) return base::Fail(found.error());
    item = *found;
    return std::vector<std::string>{found->Path};
  });
  if (!hold) return base::Is(hold.error(), ErrItemNotFound) ? base::Error() : hold.error();
  if (item->ID == kRootID) return base::New("cannot delete the root folder");

  if (item->IsFolder) {
    std::string marker = item->Path + "/";
    auto listed = remote->ListAll(ctx, marker);
    if (listed.err) return listed.err;
    std::vector<const nimbo::Object*> contents;
    for (const nimbo::Object& object : listed.value)
      if (object.Name != marker) contents.push_back(&object);
    if (!contents.empty() && !recursive) return ErrNotEmpty;
    for (const nimbo::Object* object : contents) {
      base::Error err = remote->Delete(ctx, object->Name);
      if (err && !notFound(err)) return err;
    }
    base::Error err = remote->Delete(ctx, marker);
    if (err && !notFound(err)) return err;
    if (notFound(err))
      if (base::Error bare = deleteBareMarker(ctx, item->Path)) return bare;
    return st->removeTree(item->ID, item->Path, now());
  }

  if (!baseVersion.empty()) {
    auto object = remote->Stat(ctx, item->Path);
    if (!object && !notFound(object.error())) return object.error();
    if (object && object->Version() != baseVersion) {
      // The answer is the change; recording what changed is not reported.
      base::Ignore(st->upsert(objectItem(*object), now()));
      return ErrChanged;
    }
  }
  base::Error err = remote->Delete(ctx, item->Path);
  if (err && !notFound(err)) return err;
  return st->remove(item->ID, now());
}

base::WithError<Item> Engine::checkTarget(const base::Context& ctx, std::string_view target,
                                          bool folder) {
  auto taken = [&](syncengine::Item found) -> base::WithError<syncengine::Item> {
    auto stored = st->upsert(found, now());
    if (!stored) return failed(stored.error());
    return {*stored, ErrExists};
  };
  // A file goes to the target's name, a folder's objects below it, its own
  // marker included; a listing may lag behind a marker made just now. Either
  // kind collides with the other at the same name: a full listing makes the
  // name a folder and leaves the file out, so a file put there would be lost
  // and a folder made there would hide the file.
  std::string file(target);
  std::string marker = file + "/";
  // The looks are independent round trips: all at once, weighed in order.
  base::Result<nimbo::Object> object = base::Fail(nimbo::ErrNotFound);
  base::Result<nimbo::Object> other = base::Fail(nimbo::ErrNotFound);
  base::Result<bool> below = false;
  {
    std::jthread belowLook([&] { below = remote->AnyUnder(ctx, marker); });
    std::jthread otherLook;
    if (folder) otherLook = std::jthread([&] { other = remote->Stat(ctx, file); });
    object = remote->Stat(ctx, folder ? marker : file);
  }
  if (object) return taken(statItem(*object));
  if (!notFound(object.error())) return failed(object.error());
  if (other) return taken(statItem(*other));
  if (!notFound(other.error())) return failed(other.error());
  if (!below) return failed(below.error());
  if (*below) return taken(folderItem(target));
  return {};
}

base::WithError<Item> Engine::Move(const base::Context& callerCtx, std::string_view id,
                                   std::string_view newParentID, std::string_view newName) {
  const base::Context ctx = nimbo::OneSignIn(callerCtx);
  std::optional<syncengine::Item> item;
  std::optional<std::string> target;
  // Until the outcome is recorded, the container may show the move before the
  // store does: listings leave both places alone meanwhile, and operations
  // below either place wait for the move to end.
  auto hold = holdFor(ctx, *st, opt.Log, [&]() -> base::Result<std::vector<std::string>> {
    auto found = Item(ctx, id);
    if (!found) return base::Fail(found.error());
    if (found->ID == kRootID) return base::Fail(base::New("cannot move the root folder"));
    std::string parentID(newParentID.empty() ? std::string_view(found->ParentID) : newParentID);
    std::string_view name = newName.empty() ? std::string_view(found->Name) : newName;
    auto to = childPath(ctx, parentID, name);
    if (!to) return base::Fail(to.error());
    item = *found;
    target = *to;
    return std::vector<std::string>{found->Path, *to};
  });
  if (!hold) return failed(hold.error());
  if (*target == item->Path) return {*item, {}};
  if (item->IsFolder && (*target + "/").starts_with(item->Path + "/"))
    return failed(base::New("cannot move a folder into itself"));
  if (auto existing = ItemByPath(ctx, *target)) return {*existing, ErrExists};
  // The store only knows what listings showed; the copy must not overwrite
  // what the container holds beyond that.
  if (auto taken = checkTarget(ctx, *target, item->IsFolder); taken.err) return taken;

  if (!item->IsFolder) {
    auto copied = copyLagging(ctx, item->Path, *target);
    if (!copied) return failed(copied.error());
    base::Error err = remote->Delete(ctx, item->Path);
    if (err && !notFound(err)) return failed(err);
    auto stored = st->move(item->ID, item->Path, objectItem(*copied), now());
    if (!stored) return failed(stored.error());
    return {*stored, {}};
  }

  // The container has no rename: object by object.
  std::string prefix = item->Path + "/";
  auto listed = remote->ListAll(ctx, prefix);
  if (listed.err) return failed(listed.err);
  auto targetName = [&](const nimbo::Object& object) {
    return *target + "/" + object.Name.substr(prefix.size());
  };
  // A record whose new path the store cannot hold would fail the store's
  // move after the container has moved; find that before the first copy.
  for (const nimbo::Object& object : listed.value) {
    std::string to = targetName(object);
    if (storablePath(withoutSlash(object.Name)) && !storablePath(withoutSlash(to)))
      return failed(invalidName(to));
  }
  // Until the first source is deleted, every source is still in place: a
  // failure takes back what was written below the target (which held
  // nothing before), so that no half-made folder remains and a retry starts
  // afresh.
  std::vector<std::string> made;
  auto takeBack = [&](base::Error err) {
    for (const std::string& name : made) undoCreate(ctx, name);
    return failed(std::move(err));
  };
  auto marker = [](std::string name) { return name.ends_with("/") ? name : name + "/"; };
  for (const nimbo::Object& object : listed.value) {
    std::string to = targetName(object);
    if (object.IsDirMarker) {
      made.push_back(marker(to));
      if (auto put = remote->PutDirMarker(ctx, to); !put) return takeBack(put.error());
    } else {
      made.push_back(to);
      if (auto copied = copyLagging(ctx, object.Name, to); !copied) return takeBack(copied.error());
    }
  }
  made.push_back(marker(*target));
  if (auto put = remote->PutDirMarker(ctx, *target); !put) return takeBack(put.error());
  // From here on the new tree is whole; a failure leaves it, since sources
  // may be gone already.
  for (const nimbo::Object& object : listed.value) {
    base::Error err = remote->Delete(ctx, object.Name);
    if (err && !notFound(err)) return failed(err);
  }
  // The contents moved; the old folder's own marker is not reported.
  if (notFound(remote->Delete(ctx, prefix))) base::Ignore(deleteBareMarker(ctx, item->Path));
  auto stored = st->move(item->ID, item->Path, folderItem(*target), now());
  if (!stored) return failed(stored.error());
  return {*stored, {}};
}

Engine::Confirmed Engine::Confirm(const base::Context& callerCtx, std::string_view path) {
  const base::Context ctx = nimbo::OneSignIn(callerCtx);
  std::string clean = cleanPath(path);
  auto object = remote->Stat(ctx, clean);
  if (!object) {
    if (notFound(object.error())) return {};
    return {syncengine::Item{}, false, object.error()};
  }
  auto stored = st->upsert(objectItem(*object), now());
  if (!stored) return {syncengine::Item{}, false, stored.error()};
  return {*stored, true, {}};
}

Engine::Confirmed Engine::ConfirmFolder(const base::Context& callerCtx, std::string_view path) {
  const base::Context ctx = nimbo::OneSignIn(callerCtx);
  std::string clean = cleanPath(path);
  if (clean.empty()) return {Root(), true, {}};
  auto object = remote->Stat(ctx, clean + "/");
  // A marker may be named without the final "/", known by its content type.
  if (!object && notFound(object.error())) object = remote->Stat(ctx, clean);
  if (!object) {
    if (notFound(object.error())) return {};
    return {syncengine::Item{}, false, object.error()};
  }
  if (!object->IsDirMarker) return {};
  auto stored = st->upsert(folderItem(clean), now());
  if (!stored) return {syncengine::Item{}, false, stored.error()};
  return {*stored, true, {}};
}

base::WithError<bool> Engine::DropIfGone(const base::Context& callerCtx, std::string_view id) {
  const base::Context ctx = nimbo::OneSignIn(callerCtx);
  auto item = Item(ctx, id);
  if (!item) {
    if (base::Is(item.error(), ErrItemNotFound)) return {true, {}};
    return {false, item.error()};
  }
  if (item->IsFolder) return {false, {}};
  auto object = remote->Stat(ctx, item->Path);
  if (object) return {false, {}};
  if (!notFound(object.error())) return {false, object.error()};
  if (base::Error err = st->removeIfAt(item->ID, item->Path, now(), /*unlessHeld=*/true))
    return {true, err};
  // The record stays when it moved meanwhile.
  return {!st->item(item->ID).has_value(), {}};
}

}  // namespace davevizida::syncengine
