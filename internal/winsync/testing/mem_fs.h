// An in-memory local file system for tests and benchmarks: a table of
// LocalEntry records by folded path, answering Scan and Lookup to their
// contract (parents first, the root entry, case-blind lookups giving the
// stored case of the last element, the not-exist error). The operations that
// change placeholders are not modelled yet and fail with kNotModelled.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/winsync/local_fs.h"

namespace davevizida::winsync {

inline const base::Error kNotModelled = base::New("not modelled by the in-memory file system");

class memFS final : public localFS {
 public:
  // Stores the entry at its path (case as given), replacing what is at the
  // folded path. Parents are not checked: tests lay out whole trees.
  void Put(LocalEntry e) EXCLUDES(mu);
  // Drops the path and everything below it.
  void Drop(std::string_view path) EXCLUDES(mu);
  size_t Count() EXCLUDES(mu);

  std::vector<base::Error> CreatePlaceholders(std::string_view parent,
                                              const std::vector<syncengine::Item>& items) override;
  base::Error Dehydrate(std::string_view path) override;
  base::Error Download(const base::Context& ctx, std::string_view path) override;
  LookupResult Lookup(std::string_view path) override EXCLUDES(mu);
  base::Error MarkInSync(std::string_view path, const Identity& id) override;
  base::Result<std::unique_ptr<localFile>> OpenUpload(std::string_view path) override;
  base::Error Rebind(std::string_view path, const Identity& id) override;
  base::Error Refresh(std::string_view path, const syncengine::Item& item) override;
  base::Error RefreshStale(std::string_view path, const syncengine::Item& item) override;
  base::Error RemoveSynced(std::string_view path, bool folder) override;
  base::Error Rename(std::string_view from, std::string_view to) override;
  base::Result<std::vector<LocalEntry>> Scan(std::string_view path) override EXCLUDES(mu);
  base::Error SetFolderIdentity(std::string_view path, const Identity& id) override;

 private:
  base::Mutex mu;
  // Keyed by foldKey of the path, so a subtree is one range.
  std::map<std::string, LocalEntry, std::less<>> entries GUARDED_BY(mu);
};

}  // namespace davevizida::winsync
