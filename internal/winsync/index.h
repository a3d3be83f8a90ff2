// The synced-item index: which Nimbo item (ID and version) was last synced at
// which local path. One per sync root, kept in memory only and rebuilt from
// the placeholders' identities by the scans.
//
// Invariants, kept by every method: an ID is recorded at one path at most and
// a folded path holds one entry at most; every value of byID is a key of
// byPath whose entry has that ID.
//
// The lock is held for the whole of each method; nothing outside the index
// is called while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/winsync/identity.h"
#include "internal/winsync/local_entry.h"
#include "internal/winsync/names.h"

namespace davevizida::winsync {

class index {
 public:
  // Brings the index in step with a fresh scan of under (a folder, or "" for
  // the whole root): the scanned placeholders' identities are recorded, and
  // entries in scope that the scan did not return are dropped. A scanned item
  // that is not a placeholder keeps the entry at its path.
  void refresh(std::string_view under, const std::vector<LocalEntry>& entries) EXCLUDES(mu);
  void set(std::string_view path, std::string_view id, std::string_view version) EXCLUDES(mu);
  // The path and everything below it.
  void remove(std::string_view path) EXCLUDES(mu);
  // The path and everything below it; descendants keep the letter case of
  // their stored paths below the moved item.
  void move(std::string_view from, std::string_view to) EXCLUDES(mu);
  std::optional<Identity> at(std::string_view path) EXCLUDES(mu);
  // The stored path of the item.
  std::optional<std::string> pathOf(std::string_view id) EXCLUDES(mu);
  // The entries at path and below it.
  size_t countUnder(std::string_view path) EXCLUDES(mu);
  size_t len() EXCLUDES(mu);

  // Every entry, by folded path (for checks of the invariants).
  struct Entry {
    std::string rel;
    Identity id;
    // The refresh that last saw it.
    uint64_t seen = 0;
  };
  std::vector<Entry> entries() EXCLUDES(mu);

 private:
  using Table = std::map<std::string, Entry, std::less<>>;

  void setLocked(std::string_view path, std::string_view id, std::string_view version) REQUIRES(mu);
  void setKeyLocked(std::string_view key, std::string_view path, std::string_view id,
                    std::string_view version) REQUIRES(mu);
  // Drops the entry and its byID entry when that points at the key.
  Table::iterator eraseLocked(Table::iterator it) REQUIRES(mu);
  // The entries whose keys lie below key: [first, last).
  std::pair<Table::iterator, Table::iterator> belowLocked(const std::string& key) REQUIRES(mu);

  base::Mutex mu;
  // Keyed by foldKey of the path; ordered, so that a subtree is one range.
  Table byPath GUARDED_BY(mu);
  // Item ID to its entry; the key is the entry's own copy of the ID, so that
  // neither the ID nor the path is held twice.
  std::unordered_map<std::string_view, Table::iterator, textHash> byID GUARDED_BY(mu);
  // The folded path of the question being answered, kept to spare an
  // allocation for each.
  std::string scratch GUARDED_BY(mu);
  // Refreshes so far.
  uint64_t scans GUARDED_BY(mu) = 0;
};

}  // namespace davevizida::winsync
