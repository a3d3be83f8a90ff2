// The seams between the planner, the executor and the syncer: the local file
// system of one sync root (localFS), one local file opened for upload
// (localFile), and Nimbo's items as a plan sees them (remoteView).
//
// The local file system's two conditions are tested by identity: the exists
// error (base::ErrExist, "file already exists") and the not-exist error
// (base::ErrNotExist, "file does not exist").
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/time.h"
#include "internal/winsync/identity.h"
#include "internal/winsync/local_entry.h"
#include "pkg/syncengine/item.h"

namespace davevizida::winsync {

// The placeholder is no longer in the state a step assumed (changed or filled
// on this computer): the executor plans again.
inline const base::Error ErrLocalChanged = base::New("file changed on this computer");
// Another program holds the file in a way that blocks the step, or a
// dehydration met a pinned file: the path is retried later.
inline const base::Error ErrFileInUse = base::New("file is in use");

// One local file opened for upload, other writers shut out while it is open.
class localFile : public base::Reader {
 public:
  // A second Close does nothing.
  virtual base::Error Close() = 0;
  // Through the same open file: makes it a placeholder with the identity (or
  // replaces the identity of one) and marks it in sync. After Close: "%s:
  // file already closed".
  virtual base::Error Commit(const Identity& id) = 0;
  // The last write time and the size when the file was opened.
  virtual base::Time ModTime() const = 0;
  // Reads the content sequentially (0 at the end).
  base::Result<size_t> Read(char* buf, size_t n) override = 0;
  // whence as lseek's: SEEK_SET, SEEK_CUR, SEEK_END.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual int64_t Size() const = 0;
};

// What Lookup found: found false (and no error) when nothing is at the path.
struct LookupResult {
  LocalEntry entry;
  bool found = false;
  base::Error err;
};

// The local file system of one sync root, addressed by relative paths.
//
// Every operation that opens the item (all but CreatePlaceholders, Lookup,
// Rename and Scan) reports a sharing or lock violation as "%s: %w" with
// ErrFileInUse, a missing item as "%s: %w" with the not-exist error, and any
// other failure to open as "open %s: %w".
class localFS {
 public:
  virtual ~localFS() = default;

  // One placeholder per item directly inside parent, named by the item's
  // Name, carrying its identity and marked in sync; one error per item, in
  // order (the exists error where something is already there).
  virtual std::vector<base::Error> CreatePlaceholders(
      std::string_view parent, const std::vector<syncengine::Item>& items) = 0;
  // Frees the data of an in-sync file placeholder. Not in sync: wraps
  // ErrLocalChanged; in use or pinned: wraps ErrFileInUse.
  virtual base::Error Dehydrate(std::string_view path) = 0;
  // Fetches the whole data of a file placeholder; returns when done.
  virtual base::Error Download(const base::Context& ctx, std::string_view path) = 0;
  // Nothing there is found false with no error; "" gives the root entry (a
  // folder that is a placeholder and in sync).
  virtual LookupResult Lookup(std::string_view path) = 0;
  // On an online-only file placeholder: writes the identity and marks it in
  // sync; data fetched meanwhile: "%s: downloaded meanwhile: %w" wrapping
  // ErrLocalChanged.
  virtual base::Error MarkInSync(std::string_view path, const Identity& id) = 0;
  // A folder: "%s is a folder"; a file held by a writer: wraps ErrFileInUse.
  virtual base::Result<std::unique_ptr<localFile>> OpenUpload(std::string_view path) = 0;
  // Replaces the identity blob; data and in-sync state unchanged.
  virtual base::Error Rebind(std::string_view path, const Identity& id) = 0;
  // Brings a file placeholder to the item (size, times, identity, local data
  // discarded, in sync). Changed locally: wraps ErrLocalChanged. A pinned
  // file is updated and fetched again in the background.
  virtual base::Error Refresh(std::string_view path, const syncengine::Item& item) = 0;
  // As Refresh, for a placeholder being read while Nimbo has a newer
  // version; no special case for pinned files.
  virtual base::Error RefreshStale(std::string_view path, const syncengine::Item& item) = 0;
  // Deletes what is synced at path (for a folder, deepest first) and keeps
  // everything else: "%s: kept %d items that are not in Nimbo".
  virtual base::Error RemoveSynced(std::string_view path, bool folder) = 0;
  // Within the root. An existing target: "rename %s: %w" with the exists
  // error; a sharing violation: "rename %s: %w" with ErrFileInUse; else
  // "rename %s to %s: %w".
  virtual base::Error Rename(std::string_view from, std::string_view to) = 0;
  // The entry at path and, for a folder that is not Foreign, every entry
  // below it, parents first; "" gives everything below the root without the
  // root. Nothing at path: "%s: %w" with the not-exist error.
  virtual base::Result<std::vector<LocalEntry>> Scan(std::string_view path) = 0;
  // Writes the identity into a folder (a plain folder becomes a placeholder)
  // and marks it in sync.
  virtual base::Error SetFolderIdentity(std::string_view path, const Identity& id) = 0;
};

// An item of a remoteView, or nothing. The item lives as long as the view:
// answers are not copied, since a full plan asks about every item.
struct Found {
  const syncengine::Item* item = nullptr;
  bool found() const { return item != nullptr; }
};

// Nimbo's items as a plan sees them.
class remoteView {
 public:
  virtual ~remoteView() = default;
  // The root item is never found by ID.
  virtual Found byID(std::string_view id) = 0;
  // An item whose path equals path without regard to letter case; which of
  // several is each implementation's rule.
  virtual Found byPath(std::string_view path) = 0;
  // The first failure met while answering: every answer after it may be a
  // false "not found", so a plan made through the view is not to be run.
  virtual base::Error err() const { return {}; }
};

}  // namespace davevizida::winsync
