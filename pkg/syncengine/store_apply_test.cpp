// Applying listings: applyAll answers the listed paths from one walk of the
// path index, whose key order is not the order in which the listing is
// applied (parents first, then bytes; long paths are keyed by a prefix and a
// digest). Whatever the orders, the outcome must be that of removing what
// the listing lacks and upserting each entry on its own, one lookup at a
// time.
#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/store.h"
#include "pkg/syncengine/testing/store_invariants.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

Item fileAt(const std::string& path, int64_t size = 3) {
  Item it;
  it.Path = path;
  it.Name = std::string(lastElement(path));
  it.Size = size;
  it.Modified = base::Time::Date(2026, 1, 2, 3, 4, 5, 0);
  it.Version = "h-" + std::to_string(size);
  it.ContentType = "text/plain";
  return it;
}

// n CJK characters, three bytes each in UTF-8.
std::string cjk(int n, int seed = 0) {
  static const char* const kChars[] = {"文", "档", "資", "料", "写", "真", "音", "楽"};
  std::string out;
  for (int i = 0; i < n; ++i) out += kChars[(i + seed) % 8];
  return out;
}

// Everything a store holds, with the IDs that a step made replaced by the
// path of their record, so that two stores that made their own new IDs
// compare equal when they agree on all else.
std::vector<std::string> picture(store& st, const std::set<std::string>& oldIDs) {
  std::map<std::string, record> records;
  std::vector<std::pair<std::string, std::string>> paths, tombs, folders;
  std::vector<std::pair<std::string, std::string>> children;
  uint64_t gen = 0, floor = 0;
  base::Error err = st.db().View([&](kv::Txn& t) -> base::Error {
    base::Error e = t.Scan(st.bucket(store::kItems), {}, [&](auto k, auto v) {
      record r;
      if (!decodeRecord(v, r))
        records[std::string(k)] = r;
      else
        records[std::string(k)].item.Path = "<unreadable " + std::string(v) + ">";
      return true;
    });
    if (!e)
      e = t.Scan(st.bucket(store::kPaths), {}, [&](auto k, auto v) {
        std::string_view path, id;
        if (pathEntry(k, v, path, id))
          paths.emplace_back(path, id);
        else
          paths.emplace_back("<broken " + std::string(k) + ">", v);
        return true;
      });
    if (!e)
      e = t.Scan(st.bucket(store::kChildren), {}, [&](auto k, auto) {
        size_t zero = k.find('\0');
        children.emplace_back(k.substr(0, zero), k.substr(zero + 1));
        return true;
      });
    if (!e)
      e = t.Scan(st.bucket(store::kTombs), {}, [&](auto k, auto v) {
        tombs.emplace_back(k, v);
        return true;
      });
    if (!e)
      e = t.Scan(st.bucket(store::kFolders), {}, [&](auto k, auto v) {
        folders.emplace_back(k, std::to_string(u64(v)));
        return true;
      });
    if (auto v = t.Get(st.bucket(store::kMeta), "gen")) gen = u64(*v);
    if (auto v = t.Get(st.bucket(store::kMeta), "floor")) floor = u64(*v);
    return e ? e : t.Err();
  });
  EXPECT_FALSE(err) << err;
  auto name = [&](const std::string& id) -> std::string {
    if (id == kRootID || oldIDs.contains(id)) return id;
    auto it = records.find(id);
    return it == records.end() ? "new ID without a record" : "new ID at " + it->second.item.Path;
  };
  std::vector<std::string> out;
  for (auto [id, r] : records) {
    r.item.ID = name(r.item.ID);
    r.item.ParentID = name(r.item.ParentID);
    auto json = ToJSON(r.item);
    out.push_back(fmt::format("item {} gen {}: {}", name(id), r.gen,
                              json ? base::Marshal(*json) : r.item.Path));
  }
  for (const auto& [path, id] : paths) out.push_back(fmt::format("path {} -> {}", path, name(id)));
  for (const auto& [parent, child] : children)
    out.push_back(fmt::format("child {} of {}", name(child), name(parent)));
  for (const auto& [id, value] : tombs) out.push_back(fmt::format("tomb {}: {}", name(id), value));
  for (const auto& [id, at] : folders) out.push_back(fmt::format("folder {}: {}", name(id), at));
  out.push_back(fmt::format("gen {} floor {}", gen, floor));
  std::sort(out.begin(), out.end());
  return out;
}

std::set<std::string> idsOf(store& st) {
  std::set<std::string> ids;
  base::Error err = st.db().View([&](kv::Txn& t) -> base::Error {
    base::Error e = t.Scan(st.bucket(store::kItems), {}, [&](auto k, auto) {
      ids.emplace(k);
      return true;
    });
    if (!e)
      e = t.Scan(st.bucket(store::kTombs), {}, [&](auto k, auto) {
        ids.emplace(k);
        return true;
      });
    return e;
  });
  EXPECT_FALSE(err) << err;
  return ids;
}

// What applyAll does, one lookup and one transaction at a time: remove each
// recorded path the listing lacks, in key order, then upsert the entries
// parents first.
void applyOneByOne(store& st, const Listing& listing, const base::Time& now) {
  std::vector<std::string> gone;
  ASSERT_FALSE(st.db().View([&](kv::Txn& t) {
    return t.Scan(st.bucket(store::kPaths), {}, [&](auto k, auto v) {
      std::string_view path, id;
      if (pathEntry(k, v, path, id) && !listing.contains(path)) gone.emplace_back(id);
      return true;
    });
  }));
  for (const std::string& id : gone) ASSERT_FALSE(st.remove(id, now));
  std::vector<std::string> order;
  for (const auto& [path, item] : listing) order.push_back(path);
  std::sort(order.begin(), order.end(), depthLess);
  for (const std::string& path : order) {
    auto stored = st.upsert(listing.at(path), now);
    ASSERT_TRUE(stored) << path << ": " << stored.error();
  }
  uint64_t floor = 0;
  ASSERT_FALSE(st.db().Update([&](kv::Txn& t) -> base::Error {
    if (auto v = t.Get(st.bucket(store::kMeta), "floor")) floor = u64(*v);
    if (base::Error e =
            t.Put(st.bucket(store::kMeta), "synced", put64(static_cast<uint64_t>(now.UnixNano()))))
      return e;
    return t.Put(st.bucket(store::kMeta), "floor", put64(floor));
  }));
}

Listing listingOf(const std::vector<Item>& items) {
  Listing out;
  for (const Item& it : items) out.insert_or_assign(it.Path, it);
  return out;
}

// Applies each listing to the store with applyAll and, from a copy of the
// store as it was, one entry at a time; the two must agree after every step.
class ApplyAllTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void TearDown() override {
    if (st && checkAtEnd) {
      EXPECT_THAT(storeViolations(*st), IsEmpty());
    }
  }

  void reopen() {
    auto opened = openStore(dir.file("sync.db"), 200ms);
    ASSERT_TRUE(opened) << opened.error();
    st = std::move(*opened);
  }

  // Also returns what the step changed, as the feed gives it. The store is
  // given the listing by path, or the given entries when there are any.
  std::vector<Change> step(const Listing& listing, const OrderedListing* given = nullptr) {
    now = now.Add(1h);
    std::set<std::string> oldIDs = idsOf(*st);
    std::string anchor = st->anchor();
    EXPECT_FALSE(st->close());
    st.reset();
    std::filesystem::copy_file(dir.file("sync.db"), dir.file("one-by-one.db"),
                               std::filesystem::copy_options::overwrite_existing);
    reopen();
    auto opened = openStore(dir.file("one-by-one.db"), 200ms);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return {};
    std::unique_ptr<store> reference = std::move(*opened);

    EXPECT_FALSE(given ? st->applyAll(*given, now, 24h) : st->applyAll(listing, now, 24h));
    applyOneByOne(*reference, listing, now);
    EXPECT_EQ(picture(*st, oldIDs), picture(*reference, oldIDs));
    EXPECT_FALSE(reference->close());

    auto got = st->changesSince(anchor);
    EXPECT_FALSE(got.err) << got.err;
    return got.value.changes;
  }

  TempDir dir;
  std::unique_ptr<store> st;
  base::Time now = base::Time::Date(2026, 3, 1, 10, 0, 0, 0);
  bool checkAtEnd = true;
};

std::vector<std::string> changedPaths(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const Change& c : changes) out.push_back(c.Deleted ? "-" + c.ID : c.Item->Path);
  std::sort(out.begin(), out.end());
  return out;
}

// Names that sort around "/": in the listing's order a folder's contents
// come after every name of its own depth, in key order "a-b" and "a.b" come
// between "a" and "a/b", and "a0" after all of them. Records the listing
// lacks and entries the store lacks sit at the start, in the middle and at
// the end of the key order.
TEST_F(ApplyAllTest, NamesThatSortAroundTheSeparator) {
  std::vector<Item> first = {
      folderItem("a"),
      fileAt("a-b"),
      fileAt("a.b"),
      folderItem("a/b"),
      fileAt("a/b-c"),
      fileAt("a/b.c"),
      fileAt("a/b/c"),
      fileAt("a/b/c-d"),
      fileAt("a/b/c.d"),
      fileAt("a0"),
      fileAt("A"),
      fileAt("!first"),
      folderItem("zz"),
      fileAt("zz/last"),
      fileAt("zz/last-but-one"),
      fileAt("\xc3\xa9t\xc3\xa9"),
  };
  auto changes = step(listingOf(first));
  EXPECT_EQ(changes.size(), first.size());

  // The same listing again finds every record: nothing changes.
  EXPECT_THAT(step(listingOf(first)), IsEmpty());

  Item aDotB = *st->itemByPath("a.b");
  Item first_ = *st->itemByPath("!first");
  Item last = *st->itemByPath("zz/last");
  Item abc = *st->itemByPath("a/b/c");
  std::vector<Item> second;
  for (const Item& it : first) {
    // Gone at the start, in the middle and at the end of the key order.
    if (it.Path == "!first" || it.Path == "a.b" || it.Path == "zz/last") continue;
    // Changed content at a name that sorts before its folder's contents.
    second.push_back(it.Path == "a-b" ? fileAt("a-b", 9) : it);
  }
  // New at the start, in the middle and at the end; a file that becomes a
  // folder, with a child that sorts before the folder's siblings.
  for (std::string p : {" new", "a/b/c-c", "a/b.b", "zzz", "zz/m/n"}) second.push_back(fileAt(p));
  second.push_back(folderItem("zz/m"));
  for (Item& it : second)
    if (it.Path == "a/b/c") it = folderItem("a/b/c");
  second.push_back(fileAt("a/b/c/-"));
  changes = step(listingOf(second));
  EXPECT_THAT(changedPaths(changes),
              ::testing::UnorderedElementsAre("-" + aDotB.ID, "-" + first_.ID, "-" + last.ID,
                                              "-" + abc.ID, " new", "a-b", "a/b.b", "a/b/c",
                                              "a/b/c-c", "a/b/c/-", "zz/m", "zz/m/n", "zzz"));
  EXPECT_THAT(step(listingOf(second)), IsEmpty());
}

// Paths over the key size are keyed by their first bytes and a digest, so
// their key order is not their byte order: long CJK paths beside short ones,
// long paths that share their first bytes, a long folder with long contents.
TEST_F(ApplyAllTest, LongPathsBesideShortOnes) {
  const std::string longFolder = "資料/" + cjk(160);  // 487 bytes
  const std::string head = cjk(150);                  // 450 bytes: past the key's prefix
  std::vector<Item> first = {
      folderItem("資料"),
      folderItem(longFolder),
      fileAt(longFolder + "/" + cjk(20, 1)),  // 548 bytes
      fileAt(longFolder + "/" + cjk(20, 2)),
      fileAt(longFolder + "-" + cjk(20, 3)),  // beside the folder, long too
      fileAt(longFolder + ".txt"),            // beside the folder, short
      fileAt("資料/short"),
      fileAt(head + cjk(30, 1)),
      fileAt(head + cjk(30, 2)),
      fileAt(head),
      fileAt("a"),
      fileAt("\xf0\x9f\x98\x80" + cjk(200)),  // sorts after every other name
  };
  std::vector<Change> changes = step(listingOf(first));
  EXPECT_EQ(changes.size(), first.size());
  EXPECT_THAT(step(listingOf(first)), IsEmpty());

  Item gone = *st->itemByPath(head + cjk(30, 1));
  Item goneBelow = *st->itemByPath(longFolder + "/" + cjk(20, 1));
  std::vector<Item> second;
  for (const Item& it : first) {
    if (it.Path == gone.Path || it.Path == goneBelow.Path) continue;
    second.push_back(it.Path == longFolder + "/" + cjk(20, 2) ? fileAt(it.Path, 7)
                     : it.Path == head                        ? folderItem(head)
                                                              : it);
  }
  for (const std::string& p :
       {head + cjk(30, 3), longFolder + "/" + cjk(21, 1), head + "/x", std::string("資料/short2")})
    second.push_back(fileAt(p));
  changes = step(listingOf(second));
  EXPECT_EQ(changes.size(), 9u);  // two gone, one changed, a kind change (two), four new
  EXPECT_THAT(step(listingOf(second)), IsEmpty());
  EXPECT_EQ(st->itemByPath(head + "/x")->ParentID, st->itemByPath(head)->ID);
}

// The store takes a listing in any order: out of byte order, with a path
// twice (the later entry counts), long paths among short ones. What it finds
// missing and what it records are those of the listing by path.
TEST_F(ApplyAllTest, ListingInAnyOrderWithRepeatedPaths) {
  const std::string head = cjk(150);  // past the key's prefix
  std::vector<Item> first = {
      folderItem("a"),
      fileAt("a-b"),
      fileAt("a/b"),
      fileAt("a/b-c"),
      fileAt(head + cjk(30, 1)),
      fileAt(head + cjk(30, 2)),
      fileAt(head),
      folderItem("z"),
      fileAt("z/" + cjk(200)),
      fileAt("z/y"),
      fileAt("!"),
  };
  std::mt19937 rng(23);
  auto scrambled = [&](const std::vector<Item>& items) {
    OrderedListing out = items;
    std::shuffle(out.begin(), out.end(), rng);
    for (size_t i = 0; i < items.size(); i += 3) {
      Item stale = items[i];
      stale.Size += 100;
      stale.Version = "stale";
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(rng() % (out.size() / 2)), stale);
      // The entry that counts comes after every stale one.
      auto counts = std::find(out.begin(), out.end(), items[i]);
      Item kept = *counts;
      out.erase(counts);
      out.push_back(kept);
    }
    return out;
  };

  OrderedListing given = scrambled(first);
  std::vector<Change> changes = step(listingOf(first), &given);
  EXPECT_EQ(changes.size(), first.size());
  given = scrambled(first);
  EXPECT_THAT(step(listingOf(first), &given), IsEmpty());

  std::vector<Item> second;
  for (const Item& it : first) {
    if (it.Path == "a-b" || it.Path == head + cjk(30, 1) || it.Path == "z/y") continue;
    second.push_back(it.Path == "z/" + cjk(200) ? fileAt(it.Path, 8) : it);
  }
  for (std::string p : {std::string("a/a"), std::string("zz"), head + cjk(30, 3)})
    second.push_back(fileAt(p));
  given = scrambled(second);
  auto paths = [](const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const Item& it : items) out.push_back(it.Path);
    return out;
  };
  EXPECT_EQ(paths(st->missingAll(given)), paths(st->missingAll(listingOf(second))));
  EXPECT_THAT(paths(st->missingAll(given)),
              ::testing::UnorderedElementsAre("a-b", head + cjk(30, 1), "z/y"));
  changes = step(listingOf(second), &given);
  EXPECT_EQ(changes.size(), 7u);  // three gone, one changed, three new
}

// A listing need not be a whole tree: a record kept because the container
// still has it can sit below a path that has become a file, and entries can
// lack their folders. The kind change removes the folder's records, so the
// walk's picture of what is below must not be used after it.
TEST_F(ApplyAllTest, EntriesBelowAPathThatChangesKind) {
  std::vector<Item> first = {folderItem("k"), fileAt("k/x"), folderItem("k/y"), fileAt("k/y/z"),
                             fileAt("l")};
  step(listingOf(first));
  Item kx = *st->itemByPath("k/x");

  std::vector<Item> second = {fileAt("k"), fileAt("k/x"), fileAt("k/y/z"), fileAt("m/n/o"),
                              fileAt("l")};
  auto changes = step(listingOf(second));
  EXPECT_NE(st->itemByPath("k/x")->ID, kx.ID);
  EXPECT_EQ(st->itemByPath("k/x")->ParentID, st->itemByPath("k")->ID);
  EXPECT_TRUE(st->itemByPath("m/n")->IsFolder);
  EXPECT_FALSE(changes.empty());
}

// A record that cannot be read, or a path entry that names a record that is
// not there, is rewritten the same way whether found by the walk or by a
// lookup.
TEST_F(ApplyAllTest, UnreadableRecordsAtListedPaths) {
  std::vector<Item> first = {folderItem("u"), fileAt("u/bad"), fileAt("u/lost"), fileAt("u/ok")};
  step(listingOf(first));
  Item bad = *st->itemByPath("u/bad");
  Item lost = *st->itemByPath("u/lost");
  ASSERT_FALSE(st->db().Update([&](kv::Txn& t) -> base::Error {
    if (base::Error e = t.Put(st->bucket(store::kItems), bad.ID, "{not json")) return e;
    return t.Del(st->bucket(store::kItems), lost.ID);
  }));
  auto changes = step(listingOf(first));
  EXPECT_EQ(st->itemByPath("u/bad")->ID, bad.ID);
  EXPECT_EQ(st->itemByPath("u/lost")->ID, lost.ID);
  EXPECT_EQ(changes.size(), 2u);
}

// A path entry that names another item's record: applying the entry removes
// that record, and with it the other item's path, which is the folder that
// the next entries look up as their parent: they find it gone and make it
// anew.
TEST_F(ApplyAllTest, PathEntryThatNamesItsFolder) {
  std::vector<Item> listed = {folderItem("p"), fileAt("p/a"), fileAt("p/b"), fileAt("p/c")};
  step(listingOf(listed));
  Item p = *st->itemByPath("p");
  ASSERT_FALSE(
      st->db().Update([&](kv::Txn& t) { return t.Put(st->bucket(store::kPaths), "p/a", p.ID); }));
  step(listingOf(listed));
  EXPECT_FALSE(st->item(p.ID));
  ASSERT_TRUE(st->itemByPath("p"));
  EXPECT_NE(st->itemByPath("p")->ID, p.ID);
  // p/a was written under the folder it removed, and the unchanged p/b and
  // p/c stay under it.
  checkAtEnd = false;
}

}  // namespace
}  // namespace davevizida::syncengine
