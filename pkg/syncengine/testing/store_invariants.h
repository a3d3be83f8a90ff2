// Checks of the item store's invariants for the package's tests: reads every
// bucket in one read transaction and reports each violation as a line. A
// read that fails is a violation too: a checker that saw nothing must not
// pass.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/store.h"

namespace davevizida::syncengine {

// The handle of each bucket the checker reads (a test can hand it a broken
// one).
using BucketHandles = std::function<MDB_dbi(store::Bucket)>;

// lastFloor: the floor seen by an earlier check (it must not decrease).
inline std::vector<std::string> storeViolations(kv::DB& db, const BucketHandles& bucket,
                                                uint64_t lastFloor = 0) {
  // Works in two phases: one read transaction copies the buckets into the containers below, then
  // the checks compare those copies with each other. Checks do not stop at the first violation, so
  // a single fault can give several lines; an empty result means that none was found.
  std::vector<std::string> bad;
  std::map<std::string, record> records;
  std::map<std::string, std::string> paths;  // path -> id
  // A multiset, since the path map cannot show that two paths share an ID: if "a" and "b" both
  // name x, each lookup succeeds, but the count for x is 2.
  std::multiset<std::string> pathIDs;
  std::set<std::pair<std::string, std::string>> children;  // (parent, child)
  std::multiset<std::string> childIDs;
  std::map<std::string, tomb> tombs;
  uint64_t gen = 0, floor = 0;

  base::Error readErr = db.View([&](kv::Txn& t) -> base::Error {
    base::Error err =
        t.Scan(bucket(store::kItems), {}, [&](std::string_view k, std::string_view v) {
          record r;
          if (base::Error err = decodeRecord(v, r))
            bad.push_back(fmt::format("record {} does not decode: {}", k, err));
          else
            records[std::string(k)] = r;
          // Returning true goes on with the scan, so one undecodable entry does not hide those
          // after it.
          return true;
        });
    if (err) return err;
    err = t.Scan(bucket(store::kPaths), {}, [&](std::string_view k, std::string_view v) {
      std::string_view path, id;
      if (!pathEntry(k, v, path, id)) {
        bad.push_back(fmt::format("path entry {} does not decode", base::Quote(k)));
        return true;
      }
      paths[std::string(path)] = std::string(id);
      pathIDs.insert(std::string(id));
      return true;
    });
    if (err) return err;
    err = t.Scan(bucket(store::kChildren), {}, [&](std::string_view k, std::string_view v) {
      // A children key is the parent ID, a zero byte and the child ID, with an empty value: "p\0c"
      // splits into p and c. Malformed entries are reported and left out of the sets.
      size_t zero = k.find('\0');
      if (zero == std::string_view::npos || !v.empty()) {
        bad.push_back(fmt::format("malformed children entry {}", base::Quote(k)));
        return true;
      }
      std::string child(k.substr(zero + 1));
      children.emplace(std::string(k.substr(0, zero)), child);
      childIDs.insert(child);
      return true;
    });
    if (err) return err;
    err = t.Scan(bucket(store::kTombs), {}, [&](std::string_view k, std::string_view v) {
      tomb tb;
      if (base::Error err = decodeTomb(v, tb))
        bad.push_back(fmt::format("tomb {} does not decode: {}", k, err));
      else
        tombs[std::string(k)] = tb;
      return true;
    });
    if (err) return err;
    // An absent counter reads as 0. With gen at 0, any record or tombstone then breaks the range
    // check below, so a lost counter does not go unseen in a store that holds either.
    auto meta = [&](std::string_view key) {
      auto v = t.Get(bucket(store::kMeta), key);
      return v ? u64(*v) : 0;
    };
    gen = meta("gen");
    floor = meta("floor");
    return t.Err();
  });
  // The containers may be half filled here, and comparing them would report violations that the
  // store does not have.
  if (readErr) {
    bad.push_back(fmt::format("cannot read the store: {}", readErr));
    return bad;
  }

  // Shared by the record and tombstone loops, so a generation must be unique across both: a record
  // and a tombstone that both carry 7 are reported.
  std::set<uint64_t> gens;
  for (const auto& [id, r] : records) {
    const Item& it = r.item;
    if (it.ID != id) bad.push_back(fmt::format("record {} holds ID {}", id, it.ID));
    if (!storablePath(it.Path))
      bad.push_back(fmt::format("record {} has path {}", id, base::Quote(it.Path)));
    if (it.Name != lastElement(it.Path))
      bad.push_back(fmt::format("record {} at {} is named {}", id, it.Path, it.Name));
    auto p = paths.find(it.Path);
    if (p == paths.end() || p->second != id)
      bad.push_back(fmt::format("path {} does not name {}", it.Path, id));
    if (pathIDs.count(id) != 1)
      bad.push_back(fmt::format("{} has {} path entries", id, pathIDs.count(id)));
    if (!children.contains({it.ParentID, id}))
      bad.push_back(fmt::format("{} is not a child of its parent {}", id, it.ParentID));
    if (childIDs.count(id) != 1)
      bad.push_back(fmt::format("{} has {} children entries", id, childIDs.count(id)));
    // The parent ID is derived again from the path and compared with the stored one. For "docs/a",
    // the ID that paths holds for "docs" must equal ParentID. An empty parent path stands for the
    // root, which is not looked up; a parent path without an entry leaves parentID empty.
    std::string parentPathText(parentPath(it.Path));
    std::string parentID = parentPathText.empty() ? std::string(kRootID) : "";
    if (parentID.empty()) {
      auto pp = paths.find(parentPathText);
      if (pp != paths.end()) parentID = pp->second;
    }
    if (parentID != it.ParentID)
      bad.push_back(fmt::format("{} at {} has parent {}, the path's parent is {}", id, it.Path,
                                it.ParentID, base::Quote(parentID)));
    if (tombs.contains(id)) bad.push_back(fmt::format("{} has a record and a tombstone", id));
    // Valid generations run from 1 to the stored counter, inclusive.
    if (r.gen == 0 || r.gen > gen)
      bad.push_back(fmt::format("record {} has generation {} of {}", id, r.gen, gen));
    if (!gens.insert(r.gen).second)
      bad.push_back(fmt::format("generation {} is used twice", r.gen));
  }
  // The reverse of the record loop, which cannot notice an entry whose record is gone or has moved
  // to another path. The contains test must come first, because operator[] would insert an empty
  // record for an unknown ID.
  for (const auto& [path, id] : paths)
    if (!records.contains(id) || records[id].item.Path != path)
      bad.push_back(fmt::format("path entry {} names {} without a record there", path, id));
  for (const auto& [parent, child] : children)
    if (!records.contains(child) || records[child].item.ParentID != parent)
      bad.push_back(fmt::format("children entry {}/{} without such a record", parent, child));
  for (const auto& [id, tb] : tombs) {
    if (tb.gen == 0 || tb.gen > gen)
      bad.push_back(fmt::format("tomb {} has generation {} of {}", id, tb.gen, gen));
    if (!gens.insert(tb.gen).second)
      bad.push_back(fmt::format("generation {} is used twice", tb.gen));
  }
  // With the default lastFloor of 0 this cannot fire, as the values are unsigned; a caller has to
  // pass an earlier floor to have it checked.
  if (floor < lastFloor)
    bad.push_back(fmt::format("floor went down from {} to {}", lastFloor, floor));
  // A floor equal to the generation is allowed.
  if (floor > gen) bad.push_back(fmt::format("floor {} above generation {}", floor, gen));
  return bad;
}

// Checks an open store through its own bucket handles. The lambda holds st by reference, which is
// enough because the handles are used only during the call.
inline std::vector<std::string> storeViolations(store& st, uint64_t lastFloor = 0) {
  return storeViolations(
      st.db(), [&](store::Bucket b) { return st.bucket(b); }, lastFloor);
}

}  // namespace davevizida::syncengine
