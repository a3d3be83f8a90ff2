// The records of the synced tree: one file or folder (Item) and one entry of
// the change feed (Change).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace davevizida::syncengine {

// The ID of the root folder, which is never stored, and the parent ID of
// top-level items.
inline constexpr std::string_view kRootID = "root";
// The version text of every folder.
inline constexpr std::string_view kFolderVersion = "folder";

struct Item {
  // "root" for the root; otherwise 24 lower-case hexadecimal digits.
  std::string ID;
  std::string ParentID;
  // "/"-separated, without leading or trailing "/"; empty for the root. A
  // file's path is its object name; a folder's marker is the path plus "/".
  std::string Path;
  std::string Name;
  bool IsFolder = false;
  int64_t Size = 0;
  // The zero time for folders.
  base::Time Modified;
  // Object hash, "-", size; "folder" for folders.
  std::string Version;
  std::string ContentType;

  bool operator==(const Item&) const = default;
};

// The fixed root item.
Item RootItem();

struct Change {
  bool Deleted = false;
  std::string ID;
  // A copy of the live item; absent for a deletion.
  std::optional<syncengine::Item> Item;

  bool operator==(const Change&) const = default;
};

// The changes after an anchor, and the anchor to ask with next time.
struct ChangeBatch {
  std::vector<Change> changes;
  std::string anchor;
};

// JSON forms: the keys in field order, "content_type" left out when empty.
// A time Go's encoder refuses (a year outside 0 to 9999) fails the record.
base::Result<base::Json> ToJSON(const Item& item);
base::Error FromJSON(const base::Json& json, Item& item);
// "deleted" left out when false, "item" left out when absent.
base::Result<base::Json> ToJSON(const Change& change);

}  // namespace davevizida::syncengine
