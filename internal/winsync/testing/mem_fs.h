// An in-memory local file system for tests and benchmarks: the thirteen
// operations of localFS over a table of entries by folded path, with file
// contents, and an open file for uploads that keeps localFile's contract.
//
// What the platform's share modes promise is kept here: while an upload has a
// file open, other writers are refused (Write gives ErrFileInUse), and
// OpenUpload of a file that another program holds open for writing fails with
// ErrFileInUse. Where the promise breaks (ChangeWhileReading: bytes changed
// under the reader, as a raw Linux write can), Commit refuses with
// ErrLocalChanged because the size or write time moved since the file was
// opened.
//
// Faults on demand: Fail makes an operation on one path fail with a given
// error until it is cleared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/winsync/local_fs.h"

namespace davevizida::winsync {

class memFS final : public localFS {
 public:
  // Stores the entry at its path (case as given), replacing what is at the
  // folded path, with no content. Parents are not checked: tests lay out
  // whole trees.
  void Put(LocalEntry e) EXCLUDES(mu);
  // The same for a file with content; Size follows the content.
  void PutFile(LocalEntry e, std::string data) EXCLUDES(mu);
  // Drops the path and everything below it.
  void Drop(std::string_view path) EXCLUDES(mu);
  size_t Count() EXCLUDES(mu);
  // The entry as stored, and a file's content.
  std::optional<LocalEntry> Get(std::string_view path) EXCLUDES(mu);
  std::string Data(std::string_view path) EXCLUDES(mu);

  // Operations that can be made to fail: "Commit" (of an open file),
  // "CreatePlaceholders" (one entry), "Rename" (by its from path),
  // "SetFolderIdentity", "Rebind", "MarkInSync", "Refresh", "RemoveSynced",
  // "Dehydrate", "OpenUpload". An empty error ends the fault.
  void Fail(std::string op, std::string_view path, base::Error err) EXCLUDES(mu);
  // Another program holds the file open for writing (until held is false).
  void HoldForWriting(std::string_view path, bool held = true) EXCLUDES(mu);
  // Another program writes the file (made when missing): refused with
  // ErrFileInUse while an upload has it open; a placeholder that is written
  // is no longer in sync.
  base::Error Write(std::string_view path, std::string data, base::Time mod) EXCLUDES(mu);
  // Once an upload's reader has read after bytes of the file, its content
  // becomes data and its write time moves on by a second, whatever the share
  // mode says.
  void ChangeWhileReading(std::string_view path, std::string data, int64_t after) EXCLUDES(mu);
  // Uploads that have the file open now.
  int OpenReaders(std::string_view path) EXCLUDES(mu);
  // Every CreatePlaceholders call: the parent as given, then the names.
  std::vector<std::vector<std::string>> Batches() EXCLUDES(mu);

  std::vector<base::Error> CreatePlaceholders(std::string_view parent,
                                              const std::vector<syncengine::Item>& items) override
      EXCLUDES(mu);
  base::Error Dehydrate(std::string_view path) override EXCLUDES(mu);
  base::Error Download(const base::Context& ctx, std::string_view path) override EXCLUDES(mu);
  LookupResult Lookup(std::string_view path) override EXCLUDES(mu);
  base::Error MarkInSync(std::string_view path, const Identity& id) override EXCLUDES(mu);
  base::Result<std::unique_ptr<localFile>> OpenUpload(std::string_view path) override EXCLUDES(mu);
  base::Error Rebind(std::string_view path, const Identity& id) override EXCLUDES(mu);
  base::Error Refresh(std::string_view path, const syncengine::Item& item) override EXCLUDES(mu);
  base::Error RefreshStale(std::string_view path, const syncengine::Item& item) override
      EXCLUDES(mu);
  base::Error RemoveSynced(std::string_view path, bool folder) override EXCLUDES(mu);
  base::Error Rename(std::string_view from, std::string_view to) override EXCLUDES(mu);
  base::Result<std::vector<LocalEntry>> Scan(std::string_view path) override EXCLUDES(mu);
  base::Error SetFolderIdentity(std::string_view path, const Identity& id) override EXCLUDES(mu);

 private:
  class file;
  struct node {
    LocalEntry e;
    std::string data;
    bool writer = false;  // another program has it open for writing
    int readers = 0;      // open uploads
    // A change under the reader: the new content, due after so many bytes.
    std::optional<std::string> change;
    int64_t changeAfter = 0;
  };
  using Table = std::map<std::string, std::shared_ptr<node>, std::less<>>;

  base::Error fault(std::string_view op, std::string_view path) REQUIRES(mu);
  Table::iterator find(std::string_view path) REQUIRES(mu);
  // The node at path for an operation that opens it ("%s: %w" with the
  // not-exist error when missing).
  base::Result<std::shared_ptr<node>> opened(std::string_view path) REQUIRES(mu);
  base::Error refresh(std::string_view path, const syncengine::Item& item, bool exclusive)
      EXCLUDES(mu);
  // Entries in the order a scan returns them, built again once entries has
  // changed.
  const std::vector<Table::iterator>& parentsFirst() REQUIRES(mu);

  base::Mutex mu;
  // Keyed by foldKey of the path, so a subtree is one range.
  Table entries GUARDED_BY(mu);
  // Every entry parents first, or empty once entries changed: a whole-root
  // scan reads the tree in its order without sorting it every time. Each
  // change of entries clears it, so it never holds an erased entry.
  std::vector<Table::iterator> order GUARDED_BY(mu);
  std::map<std::pair<std::string, std::string>, base::Error> faults GUARDED_BY(mu);
  std::vector<std::vector<std::string>> batches GUARDED_BY(mu);
};

}  // namespace davevizida::winsync
