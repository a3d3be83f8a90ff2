/*
 * Dumps a store file by opening it, reading in one read transaction and closing it before the
 * result is returned. Path entries are gathered first and sorted by depth; each one's ID then
 * fetches its record, and the record's parent ID builds the children key. A failed open, read or
 * close returns an error in place of the entries.
 */
#include "pkg/syncengine/testing/store_dump.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/store.h"

namespace davevizida::syncengine::testing {

base::Result<std::vector<StoreEntry>> DumpStore(const std::string& path) {
  auto st = openStore(path);
  if (!st) return base::Fail(st.error());
  std::vector<StoreEntry> out;
  base::Error err = (*st)->db().View([&](kv::Txn& t) -> base::Error {
    struct PathEntry {
      std::string path, id, key, value;
    };
    std::vector<PathEntry> paths;
    if (base::Error err =
            t.Scan((*st)->bucket(store::kPaths), {}, [&](std::string_view k, std::string_view v) {
              std::string_view path, id;
              // The decoded path serves only the sort; the raw key and value are kept because the
              // dump must show the bytes as stored.
              if (pathEntry(k, v, path, id))
                paths.push_back(
                    {std::string(path), std::string(id), std::string(k), std::string(v)});
              return true;
            }))
      return err;
    // Stable, so paths that depthLess does not tell apart keep their scan order.
    std::stable_sort(paths.begin(), paths.end(),
                     [](const auto& a, const auto& b) { return depthLess(a.path, b.path); });
    for (const auto& [p, id, key, value] : paths) {
      auto stored = t.Get((*st)->bucket(store::kItems), id);
      record r;
      // A path whose record is absent or does not decode adds none of its three entries.
      if (!stored || decodeRecord(*stored, r)) continue;
      out.push_back({"items", id, std::string(*stored)});
      out.push_back({"paths", key, value});
      out.push_back({"children", childKey(r.item.ParentID, id), ""});
    }
    if (base::Error err = t.Err()) return err;
    return t.Scan((*st)->bucket(store::kMeta), {}, [&](std::string_view k, std::string_view v) {
      out.push_back({"meta", std::string(k), std::string(v)});
      return true;
    });
  });
  if (err) return base::Fail(err);
  if (base::Error closeErr = (*st)->close()) return base::Fail(closeErr);
  return out;
}

}  // namespace davevizida::syncengine::testing
