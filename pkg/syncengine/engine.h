// The sync engine: the item store joined to the account's container.
//
// The engine keeps a local picture of the container in "sync.db" (stable
// item IDs, versions, generations, tombstones) and answers the tree view
// (Root, Item, ItemByPath, List) from it, refreshing a folder's listing from
// the container when it is older than FolderTTL. Sync applies a full listing;
// Changes hands out what changed since an anchor.
//
// The engine is used from many tasks at once. Only Sync is serialised (two
// full listings never overlap); every other operation relies on the store,
// where each operation is one transaction. Container calls are made before
// the transaction that records their outcome, never inside one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/object.h"
#include "pkg/syncengine/errors.h"
#include "pkg/syncengine/item.h"

namespace davevizida::syncengine {

// The container operations the engine needs; nimbo::Client serves them
// through ClientRemote. A missing object is an error matching
// nimbo::ErrNotFound; every other error reaches the engine's caller as it is.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual base::Result<nimbo::ContainerInfo> Container(const base::Context& ctx) = 0;
  virtual base::Result<nimbo::Object> Copy(const base::Context& ctx, std::string_view source,
                                           std::string_view destination) = 0;
  virtual base::Error Delete(const base::Context& ctx, std::string_view name) = 0;
  // The bytes from offset (at most length when length >= 0); the object
  // describes the content being read.
  virtual base::Result<nimbo::Download> Get(const base::Context& ctx, std::string_view name,
                                            int64_t offset, int64_t length) = 0;
  // Every object whose name begins with prefix, folder markers included.
  virtual base::WithError<std::vector<nimbo::Object>> ListAll(const base::Context& ctx,
                                                              std::string_view prefix) = 0;
  // One level: the files directly under prefix (empty or "<folder>/") and
  // the sub-folders' full names with their final "/".
  virtual base::WithError<nimbo::DirListing> ListDir(const base::Context& ctx,
                                                     std::string_view prefix) = 0;
  virtual base::Result<nimbo::Object> Put(const base::Context& ctx, std::string_view name,
                                          base::Reader& body, int64_t size,
                                          std::string_view contentType,
                                          const base::Time& modTime) = 0;
  virtual base::Result<nimbo::Object> PutDirMarker(const base::Context& ctx,
                                                   std::string_view path) = 0;
  // A folder marker is asked for by its name with the final "/".
  virtual base::Result<nimbo::Object> Stat(const base::Context& ctx, std::string_view name) = 0;
  // Whether any object's name begins with prefix. This one lists them all;
  // a container that can stop at the first name does.
  virtual base::Result<bool> AnyUnder(const base::Context& ctx, std::string_view prefix) {
    auto listed = ListAll(ctx, prefix);
    if (listed.err) return base::Fail(listed.err);
    return !listed.value.empty();
  }
};

// The object-store client as the engine's Remote.
class ClientRemote final : public Remote {
 public:
  explicit ClientRemote(std::shared_ptr<nimbo::Client> client) : client_(std::move(client)) {}
  // One listing row at most.
  base::Result<bool> AnyUnder(const base::Context& ctx, std::string_view prefix) override;
  base::Result<nimbo::ContainerInfo> Container(const base::Context& ctx) override;
  base::Result<nimbo::Object> Copy(const base::Context& ctx, std::string_view source,
                                   std::string_view destination) override;
  base::Error Delete(const base::Context& ctx, std::string_view name) override;
  base::Result<nimbo::Download> Get(const base::Context& ctx, std::string_view name, int64_t offset,
                                    int64_t length) override;
  base::WithError<std::vector<nimbo::Object>> ListAll(const base::Context& ctx,
                                                      std::string_view prefix) override;
  base::WithError<nimbo::DirListing> ListDir(const base::Context& ctx,
                                             std::string_view prefix) override;
  base::Result<nimbo::Object> Put(const base::Context& ctx, std::string_view name,
                                  base::Reader& body, int64_t size, std::string_view contentType,
                                  const base::Time& modTime) override;
  base::Result<nimbo::Object> PutDirMarker(const base::Context& ctx,
                                           std::string_view path) override;
  base::Result<nimbo::Object> Stat(const base::Context& ctx, std::string_view name) override;

 private:
  std::shared_ptr<nimbo::Client> client_;
};

// A zero or empty field takes the default.
struct Options {
  // A folder listing older than this is refreshed by List (30 s).
  base::Duration FolderTTL{};
  // Tombstones older than this are purged by a full listing (30 days).
  base::Duration TombstoneTTL{};
  // Shown in the names of conflict copies ("this device").
  std::string DeviceName;
  // Every time the engine stamps or compares (the system clock, local time).
  std::function<base::Time()> Now;
  // Where the engine reports what it leaves out (discarded when not set).
  logging::Logger Log;
  // Times the engine's waits: for the state file's lock, and between attempts
  // of a server-side copy whose source is not visible yet (the system clock
  // when null).
  base::Clock* Clock = nullptr;
};

inline constexpr base::Duration kDefaultFolderTTL = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultTombstoneTTL = std::chrono::hours(24 * 30);
inline constexpr std::string_view kDefaultDeviceName = "this device";

// What the container holds and may hold, in bytes.
struct StorageUsage {
  int64_t Used = 0;
  int64_t Quota = 0;
};

// Where Fetch delivers a file's bytes: Write takes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(std::string_view data) = 0;
};

// The outcome of UpdateFile: the item as recorded at the path, and the
// conflict copy that took the new content when the container held another
// version than the caller's base version.
struct UpdateResult {
  syncengine::Item Item;
  std::optional<syncengine::Item> ConflictCopy;

  bool operator==(const UpdateResult&) const = default;
};
// {"item":{...}} with "conflict_copy" only when there is one.
base::Result<base::Json> ToJSON(const UpdateResult& result);

class store;

class Engine {
 public:
  // Opens or creates the database file; its failure is returned unchanged
  // ("open sync state <path>: <cause>").
  static base::Result<std::unique_ptr<Engine>> Open(std::shared_ptr<Remote> remote,
                                                    const std::string& path, Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Closes the database file.
  base::Error Close();

  // The tree view ---------------------------------------------------------------

  syncengine::Item Root() const;
  // The empty ID and "root" name the root; ErrItemNotFound for an ID without
  // a record. No container call.
  base::Result<syncengine::Item> Item(const base::Context& ctx, std::string_view id);
  // The path is cleaned first ("a\b//c/" is "a/b/c"). A path the store does
  // not know lists its parent (when that listing is stale) and looks again.
  base::Result<syncengine::Item> ItemByPath(const base::Context& ctx, std::string_view path);
  // The folder's items in order of item ID, after refreshing its listing
  // when it is older than FolderTTL.
  base::Result<std::vector<syncengine::Item>> List(const base::Context& ctx,
                                                   std::string_view folderID);

  // The full listing and the change feed ----------------------------------------

  // Lists the whole container and applies it in one transaction.
  base::Error Sync(const base::Context& ctx);
  // Runs Sync first when the last full listing is at least maxAge old (0:
  // always). The changes after the anchor (the empty anchor: every live
  // item) and the new anchor; on failure no changes and the given anchor.
  // ErrAnchorExpired means: enumerate again with the empty anchor.
  base::WithError<ChangeBatch> Changes(const base::Context& ctx, std::string_view anchor,
                                       base::Duration maxAge);
  // The current anchor.
  std::string Anchor();
  base::Result<StorageUsage> Usage(const base::Context& ctx);

  // File operations -------------------------------------------------------------
  //
  // Each works on the container first and records the outcome afterwards, so
  // the store never claims what the container has not confirmed. Where an
  // item comes back with an error, both matter: ErrExists carries the item
  // that holds the path, ErrChanged the version the container holds now.

  // Streams the file's bytes from offset (at most length when length >= 0)
  // into out. The container's version is compared with the recorded one
  // before the first byte is written: a file that changed meanwhile is
  // recorded anew and comes back with ErrChanged and nothing written, so that
  // a reader never gets a mix of two versions. A vanished object drops the
  // record: ErrItemNotFound.
  base::WithError<syncengine::Item> Fetch(const base::Context& ctx, std::string_view id,
                                          Writer& out, int64_t offset, int64_t length);
  // ErrExists with the item that holds the path, whatever its kind.
  base::WithError<syncengine::Item> CreateFolder(const base::Context& ctx,
                                                 std::string_view parentID, std::string_view name);
  // Uploads a new file. ErrExists with the item when the path is taken, also
  // by an object that no listing has shown yet; a failed existence check is
  // returned as it is and nothing is uploaded.
  base::WithError<syncengine::Item> CreateFile(const base::Context& ctx, std::string_view parentID,
                                               std::string_view name, base::Reader& content,
                                               int64_t size, const base::Time& modTime);
  // Overwrites a file. With a base version, a container holding another
  // version keeps it: the content goes to a conflict copy beside the file
  // instead. The empty base version overwrites unconditionally.
  base::Result<UpdateResult> UpdateFile(const base::Context& ctx, std::string_view id,
                                        std::string_view baseVersion, base::Reader& content,
                                        int64_t size, const base::Time& modTime);
  // Deleting an ID without a record succeeds. A folder with contents needs
  // recursive (else ErrNotEmpty); a file whose object has another version
  // than a non-empty base version is kept: ErrChanged.
  base::Error Delete(const base::Context& ctx, std::string_view id, std::string_view baseVersion,
                     bool recursive);
  // Renames or moves (empty newParentID or newName: keep). IDs are kept, those
  // below a moved folder too. ErrExists with the item when the target is
  // taken, also by an object that no listing has shown yet.
  base::WithError<syncengine::Item> Move(const base::Context& ctx, std::string_view id,
                                         std::string_view newParentID, std::string_view newName);

  // Probes that bring one record in line with the container ------------------

  // What a probe found: the recorded item and whether the container holds it
  // (false with no error when nothing is there; false with the store's error
  // when recording failed).
  struct Confirmed {
    syncengine::Item item;
    bool found = false;
    base::Error err;
  };
  // Records the file the container holds at path.
  Confirmed Confirm(const base::Context& ctx, std::string_view path);
  // Records the folder whose marker the container holds at path; files below
  // a path without a marker do not make it a folder here.
  Confirmed ConfirmFolder(const base::Context& ctx, std::string_view path);
  // Forgets a file record whose object is gone; true when the record is gone
  // (also when there was none). Folders are never dropped.
  base::WithError<bool> DropIfGone(const base::Context& ctx, std::string_view id);

 private:
  Engine(std::shared_ptr<Remote> remote, std::unique_ptr<store> st, Options options);
  base::Time now() const;
  base::Error refreshFolder(const base::Context& ctx, const syncengine::Item& folder);

  // The path of a new item named name in the folder parentID.
  base::Result<std::string> childPath(const base::Context& ctx, std::string_view parentID,
                                      std::string_view name);
  // A server-side copy whose source may not be visible yet: retried on
  // not-found for up to 15 s over 6 attempts.
  base::Result<nimbo::Object> copyLagging(const base::Context& ctx, std::string_view source,
                                          std::string_view destination);
  // "name (conflicted copy from <device> <date> <time>).ext"
  std::string conflictName(std::string_view name) const;
  // What the container holds at a move's target before anything is written
  // there; ErrExists with its item when something is.
  base::WithError<syncengine::Item> checkTarget(const base::Context& ctx, std::string_view target,
                                                bool folder);
  // Deletes another client's folder marker named without the final "/"
  // (known by its content type) at path, when there is one.
  base::Error deleteBareMarker(const base::Context& ctx, std::string_view path);
  // Takes back an object that a failed operation wrote, so that nothing
  // half-created stays behind.
  void undoCreate(const base::Context& ctx, std::string_view name);

  std::shared_ptr<Remote> remote;
  std::unique_ptr<store> st;
  Options opt;
  // Held by Sync for its whole run. A condition rather than a plain lock, so
  // that a caller waiting for a running full listing gives up when its
  // context ends.
  base::Mutex syncMu;
  std::condition_variable_any syncDone;
  bool syncing GUARDED_BY(syncMu) = false;

  // Names left out of listings that were already reported, so that each is
  // logged once rather than at every listing.
  bool usableName(std::string_view path, std::string_view objectName) EXCLUDES(skippedMu);
  // A file "x" left out beside objects below "x/", where the folder wins.
  void shadowedFile(std::string_view name) EXCLUDES(skippedMu);
  base::Mutex skippedMu;
  std::set<std::string, std::less<>> skipped GUARDED_BY(skippedMu);
};

}  // namespace davevizida::syncengine
