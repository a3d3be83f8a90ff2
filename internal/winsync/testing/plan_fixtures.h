// Short builders of local entries and Nimbo items for the planner's tests and
// benchmarks, and a text form of plans that reads like a table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/winsync/local_entry.h"
#include "internal/winsync/names.h"
#include "internal/winsync/planner.h"
#include "pkg/syncengine/item.h"

namespace davevizida::winsync::fixtures {

// The name and parent come from the path alone. ParentID is what parentRel() gives for it, not the
// ID that another item() call was given.
inline syncengine::Item item(std::string id, std::string path, bool folder = false,
                             std::string version = "h-1") {
  syncengine::Item i;
  i.ID = std::move(id);
  i.Path = std::move(path);
  // Read from i.Path, since the path parameter was moved from just above.
  i.Name = std::string(baseName(i.Path));
  i.ParentID = std::string(parentRel(i.Path));
  i.IsFolder = folder;
  // A folder ignores the version argument: item("f", "docs", true, "h-7") still carries
  // kFolderVersion.
  i.Version = folder ? std::string(syncengine::kFolderVersion) : std::move(version);
  return i;
}

// The base of the other builders except placeholderRoot(), so a field set here would reach nearly
// every entry.
inline LocalEntry plainFile(std::string path) {
  LocalEntry e;
  e.Path = std::move(path);
  return e;
}
inline LocalEntry plainFolder(std::string path) {
  LocalEntry e = plainFile(std::move(path));
  e.IsDir = true;
  return e;
}
// An in-sync, hydrated file placeholder bound to {id, version}.
inline LocalEntry file(std::string path, std::string id, std::string version) {
  LocalEntry e = plainFile(std::move(path));
  e.Placeholder = e.InSync = true;
  e.Identity = Identity{std::move(id), std::move(version)};
  return e;
}
// An in-sync folder placeholder bound to {id, version}.
inline LocalEntry folder(std::string path, std::string id, std::string version) {
  // Goes through file(), so both kinds carry the same flags and identity and differ in IsDir
  // alone.
  LocalEntry e = file(std::move(path), std::move(id), std::move(version));
  e.IsDir = true;
  return e;
}
// Sets neither Path nor Identity, unlike folder().
inline LocalEntry placeholderRoot() {
  LocalEntry e;
  e.IsDir = e.Placeholder = e.InSync = true;
  return e;
}
// This and the next four take a copy and return it changed, so they nest, as in
// dirty(pinned(file(...))), and leave a shared entry as it was.
inline LocalEntry dirty(LocalEntry e) {
  e.Dirty = true;
  return e;
}
inline LocalEntry notInSync(LocalEntry e) {
  e.InSync = false;
  return e;
}
inline LocalEntry online(LocalEntry e) {
  e.Online = true;
  return e;
}
inline LocalEntry pinned(LocalEntry e) {
  e.Pinned = true;
  return e;
}
inline LocalEntry unpinned(LocalEntry e) {
  e.Unpinned = true;
  return e;
}

// An empty map gives a null function, not one that finds nothing, so its user must test it before
// calling.
inline knownFunc knownOf(std::map<std::string, Identity> known) {
  if (known.empty()) return nullptr;
  std::map<std::string, Identity> folded;
  // Keys are folded here and again at lookup, so both sides must use foldKey(). Paths that fold
  // alike share one slot, and the last in map order wins.
  for (auto& [path, id] : known) folded[foldKey(path)] = id;
  return [folded](std::string_view path) -> std::optional<Identity> {
    auto it = folded.find(foldKey(path));
    if (it == folded.end()) return std::nullopt;
    return it->second;
  };
}

// "<kind> <path>[ -> to][ base=<base>][ item=<id>@<path>]".
inline std::string render(const Action& a) {
  // String() supplies the kind, path and target; the rest appears only when set. The item part
  // depends on its ID, so an item with just a path is not shown.
  std::string out = a.String();
  if (!a.Base.empty()) out += " base=" + a.Base;
  if (!a.Item.ID.empty()) out += " item=" + a.Item.ID + "@" + a.Item.Path;
  return out;
}
inline std::vector<std::string> render(const std::vector<Action>& actions) {
  std::vector<std::string> out;
  for (const Action& a : actions) out.push_back(render(a));
  return out;
}
inline std::vector<std::string> render(const std::vector<Problem>& problems) {
  std::vector<std::string> out;
  for (const Problem& p : problems) out.push_back(p.Path + ": " + p.Error);
  return out;
}

}  // namespace davevizida::winsync::fixtures
