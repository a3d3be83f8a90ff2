// The placeholder file system: the local file system of one sync root
// (localFS) over the Windows file functions and the Cloud Files calls, and
// its file opened for upload (localFile).
//
// The view holds no lock and no mutable state: its fields are fixed when it
// is made, and each operation opens, uses and closes its own handles. The
// syncer's view calls its pause hook before every open, lookup and listing,
// so that sync steps yield to Explorer's delete and rename callbacks; the
// provider's own view has none and never waits.
//
// Paths that Windows could not hold as names inside the root (an empty,
// "." or ".." element, a wildcard, a separator, a reserved device name, a
// trailing dot or blank) are refused as not found before any call: handed
// to the file functions they would name another item, or a pattern. So are
// lookups, creations and renames through a link inside the root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "internal/platform/cloud_files.h"
#include "internal/platform/win_files.h"
#include "internal/platform/win_platform.h"
#include "internal/winsync/identity.h"
#include "internal/winsync/local_fs.h"
#include "internal/winsync/task_group.h"
#include "pkg/syncengine/item.h"

namespace davevizida::winsync {

// What placeholderInfo read from an open handle.
struct placeholderState {
  bool inSync = false;
  // Absent when the blob is not one of ours.
  std::optional<winsync::Identity> identity;
  bool placeholder = false;
};

// Placeholder creation entries with the names and blobs they point into.
// The buffers stay where they are when the record is moved; the entries
// must not be used after it is gone.
struct createInfoList {
  std::vector<std::u16string> names;
  std::vector<std::string> blobs;
  std::vector<platform::CfPlaceholderCreateInfo> entries;
};

class winFS final : public localFS {
 public:
  // root: an absolute Windows path without a trailing separator. pause may
  // be empty. Refresh of a pinned file starts the fetch of its new content
  // in tasks, whose owner stops it before the platform goes; failures are
  // logged to log.
  winFS(platform::Platform& p, std::string root, std::function<void()> pause, taskGroup& tasks,
        logging::Logger log);

  // The same view with another pause hook.
  winFS withPause(std::function<void()> pause) const;

  const std::string root;
  const std::function<void()> pause;

  std::vector<base::Error> CreatePlaceholders(std::string_view parent,
                                              const std::vector<syncengine::Item>& items) override;
  base::Error Dehydrate(std::string_view path) override;
  base::Error Download(const base::Context& ctx, std::string_view path) override;
  LookupResult Lookup(std::string_view path) override;
  base::Error MarkInSync(std::string_view path, const Identity& id) override;
  base::Result<std::unique_ptr<localFile>> OpenUpload(std::string_view path) override;
  base::Error Rebind(std::string_view path, const Identity& id) override;
  base::Error Refresh(std::string_view path, const syncengine::Item& item) override;
  base::Error RefreshStale(std::string_view path, const syncengine::Item& item) override;
  base::Error RemoveSynced(std::string_view path, bool folder) override;
  base::Error Rename(std::string_view from, std::string_view to) override;
  base::Result<std::vector<LocalEntry>> Scan(std::string_view path) override;
  base::Error SetFolderIdentity(std::string_view path, const Identity& id) override;

  // Inside the package ------------------------------------------------------

  // CreateFileW of the item for an existing file or folder. A sharing or
  // lock violation wraps ErrFileInUse, a missing item the not-exist error,
  // anything else is "open %s: %w". The caller closes the handle (close).
  base::Result<platform::Handle> open(std::string_view path, uint32_t access, uint32_t share) const;
  // Closes a handle of open, dropping the result: nothing was written
  // through it that a failed close could lose.
  void close(platform::Handle h) const;
  // The local entry of a directory entry found at path.
  base::Result<LocalEntry> entry(std::string_view path, const platform::FindData& found) const;
  // The directory entries of a folder but "." and "..", in Windows' order.
  base::Result<std::vector<platform::FindData>> list(std::string_view folder) const;
  // Appends the entries below folder, folder by folder.
  base::Error walk(std::string_view folder, std::vector<LocalEntry>& out) const;
  // Download of path in a task of its own; a failure is logged.
  void hydrateLater(std::string_view path) const;
  struct removal {
    bool removed = false;
    base::Error err;
  };
  // Deletes one synced placeholder (a folder, or a file in sync).
  removal removeOne(std::string_view path, bool folder) const;
  // Makes the placeholder a plain item with whatever data is here.
  base::Error revert(std::string_view path) const;
  // Whether the whole of a file's data is on this computer.
  base::Result<bool> fullyHydrated(std::string_view path, const LocalEntry& e) const;

  platform::Platform& platform() const { return p; }

 private:
  // Whether a folder on the way to rel (and rel itself, with self) is a link
  // or another program's reparse point: Windows would follow it, out of the
  // root. A scan never enters one; paths from elsewhere are checked.
  bool throughLink(std::string_view rel, bool self) const;
  // Whether a reparse point's attributes and tag mark a placeholder.
  bool placeholderTag(const platform::FindData& found) const;
  base::Error refresh(std::string_view path, const syncengine::Item& item, uint32_t access,
                      uint32_t share, bool pinnedAgain);

  platform::Platform& p;
  taskGroup& tasks;
  logging::Logger log;
};

// The open file behind OpenUpload: reads and seeks through the handle that
// keeps other writers out, and commits through it.
class winFile final : public localFile {
 public:
  winFile(platform::Platform& p, platform::Handle h, std::string rel, int64_t size, base::Time mod,
          bool placeholder);
  // Close.
  ~winFile() override;

  base::Error Close() override;
  base::Error Commit(const Identity& id) override;
  base::Time ModTime() const override { return mod; }
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Result<int64_t> Seek(int64_t offset, int whence) override;
  int64_t Size() const override { return size; }

 private:
  platform::Platform& p;
  const platform::Handle h;
  const std::string rel;
  const int64_t size;
  const base::Time mod;
  bool placeholder;
  bool closed = false;
};

// Reads the placeholder state of an open item; an item that is no
// placeholder is no error.
base::Result<placeholderState> placeholderInfo(platform::Platform& p, platform::Handle h);
// One creation entry per item, marked in sync, with size and times from the
// item. A name that does not convert, or an identity that does not encode,
// fails the whole list.
base::Result<createInfoList> createInfos(const std::vector<syncengine::Item>& items,
                                         base::Clock& clock);
platform::CfFsMetadata fsMetadata(uint32_t attributes, const syncengine::Item& item,
                                  base::Clock& clock);
// FILETIME of t; the zero time stands for now.
int64_t timeToFiletime(const base::Time& t, base::Clock& clock);
base::Time timeFromFiletime(int64_t filetime);
// The error of one creation entry's Result, or none.
base::Error placeholderResult(platform::HRESULT result);
// What RemoveSynced goes through, children before their folders when walked
// from the end: a folder's Scan, or the file alone.
base::Result<std::vector<LocalEntry>> removalList(localFS& fs, std::string_view path, bool folder);
// "%s: kept %d items that are not in Nimbo"; none when nothing was kept.
base::Error keptItems(std::string_view path, int kept);
// Why a placeholder cannot be made under this name (one path element): a
// name Windows refuses or would change, such as one that is not UTF-8.
base::Error creatableName(std::string_view name);

}  // namespace davevizida::winsync
