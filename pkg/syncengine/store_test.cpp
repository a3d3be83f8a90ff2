/*
 * Checks a store kept in a real database file, from single upserts, moves and removals through
 * full and folder listings to the bytes its buckets hold. Tests write through the store's own
 * calls and read back items, the change feed past an anchor, or raw bucket values, which some of
 * them also damage on purpose. A generation counter ties these together: a write that changes
 * something takes the next number, the anchor is the newest number in decimal, and the feed gives
 * what lies above an anchor. Expected numbers are counted from the order of writes in a test, so
 * adding or moving a write shifts them. The tests at the end turn to opening, locking and the kv
 * layer beneath.
 */
#include "pkg/syncengine/store.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "pkg/syncengine/errors.h"
#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/testing/store_invariants.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Equal arguments give equal items, which the tests of unchanged upserts rely on. The version
// follows from the size unless one is given (size 9 gives "h-9"), so another size changes two
// compared fields. ID and ParentID stay empty for the store to fill in.
Item fileAt(const std::string& path, int64_t size = 3, std::string version = "") {
  Item it;
  it.Path = path;
  it.Name = std::string(lastElement(path));
  it.Size = size;
  it.Modified = base::Time::Date(2026, 1, 2, 3, 4, 5, 600000000);
  it.Version = version.empty() ? "h-" + std::to_string(size) : version;
  it.ContentType = "text/plain";
  return it;
}

// Gives each test its own store in a new temporary directory, so generations start from zero and
// no test sees another's records.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = openStore(dir.file("sync.db"), 200ms);
    ASSERT_TRUE(opened) << opened.error();
    st = std::move(*opened);
  }
  // Every test leaves a store that keeps its invariants.
  void TearDown() override {
    // st is null when opening failed, and a test that closes its database clears checkAtEnd,
    // because the check reads the store and would report the closed database.
    if (st && checkAtEnd) {
      EXPECT_THAT(storeViolations(*st), IsEmpty());
    }
  }

  // The anchor is the newest generation written in decimal, so it can be read back as a number to
  // count the writes a step made.
  uint64_t gen() { return std::stoull(st->anchor()); }
  // A failed upsert is reported but does not stop the test: the caller goes on with an empty item,
  // so later expectations about its ID fail as well.
  Item put(const Item& it) {
    auto stored = st->upsert(it, now);
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored : Item();
  }
  // Reads a bucket entry past the store's own decoding. A missing key gives "<absent>" and not an
  // empty string, because entries of the children bucket have an empty value. The value is copied
  // inside the transaction, since LMDB's memory is not valid after it ends.
  std::string raw(store::Bucket b, std::string_view key) {
    std::string out = "<absent>";
    base::Error err = st->db().View([&](kv::Txn& t) -> base::Error {
      if (auto v = t.Get(st->bucket(b), key)) out = std::string(*v);
      return {};
    });
    EXPECT_FALSE(err) << err;
    return out;
  }
  // Writes a value behind the store's back: no generation is taken and no other bucket follows. A
  // test that plants junk here must leave a store that still passes the check in TearDown.
  void setRaw(store::Bucket b, std::string_view key, std::string_view value) {
    ASSERT_FALSE(st->db().Update([&](kv::Txn& t) { return t.Put(st->bucket(b), key, value); }));
  }
  // Gives the feed after an anchor as IDs in feed order, "+" for a live item and "-" for a
  // tombstone, so one list shows both what changed and how.
  std::vector<std::string> changeIDs(std::string_view anchor) {
    auto got = st->changesSince(anchor);
    EXPECT_FALSE(got.err) << got.err;
    std::vector<std::string> out;
    for (const Change& c : got.value.changes) out.push_back((c.Deleted ? "-" : "+") + c.ID);
    return out;
  }

  TempDir dir;
  std::unique_ptr<store> st;
  base::Time now = base::Time::Date(2026, 3, 1, 10, 0, 0, 0);
  bool checkAtEnd = true;
};

TEST_F(StoreTest, NewFileHasAnchorZeroAndNoChanges) {
  EXPECT_EQ(st->anchor(), "0");
  // An empty anchor asks for everything and "0" for all after generation 0; on a new file both
  // find nothing and answer "0".
  for (std::string_view anchor : {"", "0"}) {
    auto got = st->changesSince(anchor);
    ASSERT_FALSE(got.err) << got.err;
    EXPECT_THAT(got.value.changes, IsEmpty());
    EXPECT_EQ(got.value.anchor, "0");
  }
  EXPECT_TRUE(st->lastSync().IsZero());
  EXPECT_TRUE(st->folderRefreshed("root").IsZero());
  auto kids = st->children("root");
  ASSERT_TRUE(kids);
  EXPECT_THAT(*kids, IsEmpty());
}

TEST_F(StoreTest, UpsertCreatesParentsWithFreshGenerations) {
  Item file = put(fileAt("a/b/c.txt"));
  auto a = st->itemByPath("a");
  auto ab = st->itemByPath("a/b");
  ASSERT_TRUE(a && ab);
  EXPECT_TRUE(a->IsFolder);
  EXPECT_EQ(a->ParentID, "root");
  EXPECT_EQ(ab->ParentID, a->ID);
  EXPECT_EQ(file.ParentID, ab->ID);
  EXPECT_EQ(ab->Version, "folder");
  EXPECT_THAT(a->ID, ::testing::MatchesRegex("[0-9a-f]{24}"));
  EXPECT_NE(a->ID, ab->ID);

  std::map<std::string, uint64_t> gens;
  // The generation is part of the record and not of Item, so it has to be decoded from the stored
  // value. decodeRecord returns an error, hence ASSERT_FALSE for success.
  for (const Item* it : {&*a, &*ab, &file}) {
    record r;
    ASSERT_FALSE(decodeRecord(raw(store::kItems, it->ID), r));
    gens[it->Path] = r.gen;
  }
  // Missing parents are written from the top down before the file itself: a takes 1, a/b takes 2,
  // the file 3, which is then the anchor.
  EXPECT_EQ(gens["a"], 1u);
  EXPECT_EQ(gens["a/b"], 2u);
  EXPECT_EQ(gens["a/b/c.txt"], 3u);
  EXPECT_EQ(st->anchor(), "3");

  auto byID = st->item(file.ID);
  ASSERT_TRUE(byID);
  EXPECT_EQ(*byID, file);
}

TEST_F(StoreTest, UnchangedUpsertWritesNothing) {
  Item first = put(fileAt("x.txt"));
  uint64_t before = gen();

  Item same = fileAt("x.txt");
  EXPECT_EQ(put(same).ID, first.ID);
  // The same instant in another zone is the same item.
  same.Modified = same.Modified.In(5 * 3600);
  // Offset 0 shows that the answer is the record already stored, not the item passed in, whose
  // offset is five hours.
  EXPECT_EQ(put(same).Modified.Offset(), 0);
  EXPECT_EQ(gen(), before);

  // upsertWithID always writes.
  auto rewritten = st->upsertWithID(first.ID, fileAt("x.txt"), now);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(gen(), before + 1);

  // Any compared field that differs is a write under the same ID.
  Item bigger = put(fileAt("x.txt", 9));
  EXPECT_EQ(bigger.ID, first.ID);
  EXPECT_EQ(gen(), before + 2);
  // Two writes since the anchor give one change, because the feed is made from the record as it
  // now stands and its newest generation.
  EXPECT_THAT(changeIDs(std::to_string(before)), ElementsAre("+" + first.ID));
}

TEST_F(StoreTest, PathThatChangesKindGetsNewID) {
  Item file = put(fileAt("p"));
  Item folder = put(folderItem("p"));
  EXPECT_NE(folder.ID, file.ID);
  EXPECT_FALSE(st->item(file.ID));
  EXPECT_NE(raw(store::kTombs, file.ID), "<absent>");

  // A folder that becomes a file takes its contents with it.
  Item inner = put(fileAt("p/inner.txt"));
  Item again = put(fileAt("p"));
  EXPECT_NE(again.ID, folder.ID);
  EXPECT_FALSE(st->item(inner.ID));
  EXPECT_FALSE(st->itemByPath("p/inner.txt"));
  // From anchor 0 the feed has one live item at p, the last file, and a tombstone for each ID
  // given up on the way: the first file, the folder and the folder's content.
  EXPECT_THAT(changeIDs("0"),
              UnorderedElementsAre("+" + again.ID, "-" + file.ID, "-" + folder.ID, "-" + inner.ID));
}

TEST_F(StoreTest, UpsertWithIDTakesThePath) {
  Item other = put(fileAt("t.txt"));
  Item mine = put(fileAt("mine.txt"));
  // The path passes to the given ID; the ID's old place is given up.
  auto stored = st->upsertWithID(mine.ID, fileAt("t.txt", 7), now);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->ID, mine.ID);
  EXPECT_EQ(st->itemByPath("t.txt")->ID, mine.ID);
  // A path has one record, so the item that held t.txt is removed and gets a tombstone, as if it
  // had been removed by its own ID.
  EXPECT_FALSE(st->item(other.ID));
  EXPECT_NE(raw(store::kTombs, other.ID), "<absent>");
  EXPECT_FALSE(st->itemByPath("mine.txt"));
}

TEST_F(StoreTest, PathsAreCaseSensitive) {
  Item upper = put(fileAt("A.txt"));
  Item lower = put(fileAt("a.txt"));
  EXPECT_NE(upper.ID, lower.ID);
  EXPECT_EQ(st->itemByPath("A.txt")->ID, upper.ID);
  EXPECT_EQ(st->itemByPath("a.txt")->ID, lower.ID);
}

TEST_F(StoreTest, UnstorablePathsAreRefused) {
  // The name with a zero byte needs its length given, or the literal would end at "a". Zero bytes
  // separate the parts of child keys and of long path entries, so a path must not contain one.
  for (std::string path : std::vector<std::string>{
           "", "a//b", "./a", "a/..", "/a", "a/", std::string(kMaxPathBytes + 1, 'x'),
           std::string("a\0b", 3), std::string("bad\xff")}) {
    SCOPED_TRACE(base::Quote(path));
    auto stored = st->upsert(fileAt(path), now);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(base::Is(stored.error(), ErrInvalidName)) << stored.error();
  }
  // A path of exactly kMaxPathBytes is still accepted. Anchor 1 after it shows that the refused
  // upserts used up no generation.
  EXPECT_TRUE(st->upsert(fileAt(std::string(kMaxPathBytes, 'x')), now));
  EXPECT_EQ(st->anchor(), "1");
}

// Paths longer than a database key (511 bytes) are kept all the same, and
// every walk of the path index finds them: lookups, folder moves and removals
// of the folders above them, full and folder listings. Paths that fit keep
// the path itself as key.
TEST_F(StoreTest, PathsLongerThanAKey) {
  const std::string folder = std::string(300, 'f') + "/" + std::string(250, 'g');  // 551 bytes
  const std::string shortDeep = std::string(200, 's') + "/" + std::string(200, 't');
  Item fits = put(fileAt(std::string(255, 'a') + "/" + std::string(255, 'b')));  // 511 bytes
  // 551 + 1 + 255 = 807 bytes, so this path is keyed by its head and digest, as is its 551-byte
  // folder.
  Item deep = put(fileAt(folder + "/" + std::string(255, 'h')));
  // Both paths start with the same 551 bytes, so their keys share the head and differ in the
  // digest. A walk that took the head for the folder would mix up the two.
  Item nearby = put(fileAt(folder + "x/y"));  // the same first bytes, another folder
  // The folders above, of 200 and 401 bytes, have plain keys while this path of 602 bytes has a
  // long one, so removing the top folder must find both kinds.
  Item below = put(fileAt(shortDeep + "/" + std::string(200, 'u')));
  EXPECT_EQ(raw(store::kPaths, fits.Path), fits.ID);
  std::string key;
  // In a 511-byte key the zero byte and the 64 hex digits of the digest leave 446 bytes for the
  // head of the path.
  ASSERT_EQ(pathKey(deep.Path, key).size(), kMaxKeyBytes);
  EXPECT_EQ(key,
            deep.Path.substr(0, kLongPathHead) + std::string(1, '\0') + base::SHA256Hex(deep.Path));
  // The digest cannot be turned back into a path, so the value of a long entry carries the full
  // path after the ID, where a short entry holds the ID alone.
  EXPECT_EQ(raw(store::kPaths, key), deep.ID + std::string(1, '\0') + deep.Path);
  EXPECT_EQ(st->itemByPath(deep.Path)->ID, deep.ID);
  EXPECT_EQ(st->itemByPath(nearby.Path)->ID, nearby.ID);
  Item f = *st->itemByPath(folder);
  auto kids = st->children(f.ID);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ(kids->front().ID, deep.ID);
  // One byte more or less leaves the head of the key unchanged, so the digest has to tell these
  // paths from the stored one.
  EXPECT_FALSE(st->itemByPath(deep.Path + "z"));
  EXPECT_FALSE(st->itemByPath(deep.Path.substr(0, deep.Path.size() - 1)));

  // A move rewrites the long paths below the folder, and only those.
  const std::string target = std::string(300, 'm') + "/" + std::string(250, 'g');
  auto moved = st->move(f.ID, folder, folderItem(target), now);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(st->itemByPath(target + "/" + deep.Name)->ID, deep.ID);
  EXPECT_FALSE(st->itemByPath(deep.Path));
  EXPECT_EQ(st->itemByPath(nearby.Path)->ID, nearby.ID);
  Item top = *st->itemByPath(std::string(200, 's'));
  ASSERT_FALSE(st->removeTree(top.ID, top.Path, now));
  EXPECT_FALSE(st->item(below.ID));

  // A full listing keeps what it lists and removes what it lacks.
  Item fitsParent = *st->itemByPath(std::string(255, 'a'));
  std::string anchor = st->anchor();
  // The folder of 300 f's is listed because the move took its subfolder away but left the folder
  // itself, with the nearby path still under it. That leaves the 511-byte path and its parent as
  // the records the listing lacks.
  Listing listing;
  for (const std::string& path : {target + "/" + deep.Name, nearby.Path})
    listing[path] = fileAt(path);
  for (const std::string& path :
       {std::string(300, 'm'), target, std::string(300, 'f'), folder + "x"})
    listing[path] = folderItem(path);
  std::vector<std::string> missing;
  for (const Item& it : st->missingAll(listing)) missing.push_back(it.Path);
  EXPECT_THAT(missing, UnorderedElementsAre(fits.Path, fitsParent.Path));
  ASSERT_FALSE(st->applyAll(listing, now, 24h));
  // The listed folders and files match their records and are not written again, so the feed has
  // the two removals and nothing else.
  EXPECT_THAT(changeIDs(anchor), UnorderedElementsAre("-" + fits.ID, "-" + fitsParent.ID));
  EXPECT_EQ(st->itemByPath(target + "/" + deep.Name)->ID, deep.ID);
  EXPECT_EQ(st->itemByPath(nearby.Path)->ID, nearby.ID);
}

// A time that Go's encoder refuses would make a record no reader takes back:
// the write fails with that error and leaves the store as it was.
TEST_F(StoreTest, ATimeOutsideYearsZeroToNineThousandIsRefused) {
  const std::string kYear = "Time.MarshalJSON: year outside of range [0,9999]";
  Item kept = put(fileAt("kept.txt"));
  std::string before = st->anchor();
  Item far = fileAt("far.txt");
  far.Modified = base::Time::Date(10000, 1, 1, 0, 0, 0, 0);
  auto stored = st->upsert(far, now);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), kYear);
  // This write goes to a path that already has a record, so its failure must leave the old record
  // in place, not just refuse a new one.
  Item changed = kept;
  changed.Modified = base::Time::Date(-1, 1, 1, 0, 0, 0, 0);
  stored = st->upsert(changed, now);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Text(), kYear);
  // A removal whose tombstone cannot be written keeps the item.
  EXPECT_EQ(st->remove(kept.ID, base::Time::Date(10000, 1, 1, 0, 0, 0, 0)).Text(), kYear);

  // The failed writes and the failed removal took no generation, so nobody holding the earlier
  // anchor sees a change.
  EXPECT_EQ(st->anchor(), before);
  EXPECT_FALSE(st->itemByPath("far.txt"));
  auto back = st->item(kept.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kept);
}

TEST_F(StoreTest, RemoveAndRemoveTree) {
  // Shares the bytes "a/b" with the folder removed below but is not inside it. Matching what lies
  // below a folder has to include the slash.
  Item keep = put(fileAt("a/bc"));
  Item f1 = put(fileAt("a/b/1.txt"));
  Item f2 = put(fileAt("a/b/deep/2.txt"));
  Item ab = *st->itemByPath("a/b");
  Item deep = *st->itemByPath("a/b/deep");
  std::string before = st->anchor();

  ASSERT_FALSE(st->removeTree(ab.ID, "a/b", now));
  for (const Item* gone : {&ab, &f1, &f2, &deep}) EXPECT_FALSE(st->item(gone->ID)) << gone->Path;
  EXPECT_TRUE(st->item(keep.ID));
  // Each removed record gets its own tombstone, folders included. The parent a is not rewritten
  // when something below it goes, so it is not in the feed.
  EXPECT_THAT(changeIDs(before),
              UnorderedElementsAre("-" + ab.ID, "-" + f1.ID, "-" + f2.ID, "-" + deep.ID));
  tomb tb;
  ASSERT_FALSE(decodeTomb(raw(store::kTombs, f1.ID), tb));
  EXPECT_TRUE(tb.at.Equal(now));

  // Removing what has no record writes nothing.
  std::string after = st->anchor();
  // Removing an ID that is already gone is a success, so a removal can be repeated; it must not
  // take a generation or renew the tombstone.
  EXPECT_FALSE(st->remove(f1.ID, now));
  EXPECT_FALSE(st->remove("000000000000000000000000", now));
  EXPECT_EQ(st->anchor(), after);

  ASSERT_FALSE(st->remove(keep.ID, now));
  EXPECT_FALSE(st->itemByPath("a/bc"));
}

TEST_F(StoreTest, MoveFolderKeepsIDsAndDescendantGenerations) {
  Item file = put(fileAt("a/b.txt"));
  Item sub = put(fileAt("a/s/c.txt"));
  Item a = *st->itemByPath("a");
  record fileBefore;
  ASSERT_FALSE(decodeRecord(raw(store::kItems, file.ID), fileBefore));
  std::string before = st->anchor();

  auto moved = st->move(a.ID, "a", folderItem("x/a"), now);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->ID, a.ID);
  auto x = st->itemByPath("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(moved->ParentID, x->ID);

  auto movedFile = st->itemByPath("x/a/b.txt");
  ASSERT_TRUE(movedFile);
  EXPECT_EQ(movedFile->ID, file.ID);
  EXPECT_EQ(movedFile->ParentID, a.ID);
  EXPECT_EQ(st->itemByPath("x/a/s/c.txt")->ID, sub.ID);
  EXPECT_FALSE(st->itemByPath("a"));
  EXPECT_FALSE(st->itemByPath("a/b.txt"));
  record fileAfter;
  ASSERT_FALSE(decodeRecord(raw(store::kItems, file.ID), fileAfter));
  // The records below a moved folder get new paths under their old generation. The folder's own
  // change stands for them, so moving a large tree does not fill the feed.
  EXPECT_EQ(fileAfter.gen, fileBefore.gen);

  // Only the folder (and the folder made for the new parent) show in the feed.
  EXPECT_THAT(changeIDs(before), UnorderedElementsAre("+" + a.ID, "+" + x->ID));

  // The target lies below the folder being moved, so its new parent would be part of the moved
  // tree. The move is refused before anything changes.
  auto into = st->move(a.ID, "x/a", folderItem("x/a/s/a"), now);
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().Text(), "cannot move a folder into itself");
  EXPECT_EQ(st->itemByPath("x/a")->ID, a.ID);

  auto missing = st->move("000000000000000000000000", "nope", fileAt("nope2"), now);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrItemNotFound));
}

TEST_F(StoreTest, MoveFileRenamesInPlace) {
  Item file = put(fileAt("d/old.txt"));
  Item target = fileAt("e/new.txt");
  auto moved = st->move(file.ID, "d/old.txt", target, now);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->ID, file.ID);
  EXPECT_EQ(moved->Name, "new.txt");
  EXPECT_FALSE(st->itemByPath("d/old.txt"));
  auto d = st->itemByPath("d");
  ASSERT_TRUE(d);
  // The old parent stays as an empty folder: a move takes the child entry away from it but does
  // not remove it.
  EXPECT_THAT(*st->children(d->ID), IsEmpty());
}

TEST_F(StoreTest, ChildrenInIDOrderAndMissingNewestFirst) {
  Item one = put(fileAt("f/1"));
  Item two = put(fileAt("f/2"));
  Item three = put(fileAt("f/3"));
  Item f = *st->itemByPath("f");
  auto kids = st->children(f.ID);
  ASSERT_TRUE(kids);
  std::vector<std::string> ids;
  for (const Item& k : *kids) ids.push_back(k.ID);
  // IDs are not made in rising order, so the expected order comes from sorting them and not from
  // the order of the puts.
  std::vector<std::string> sorted = {one.ID, two.ID, three.ID};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(ids, sorted);

  // Rewrite 1 so that it is the newest.
  put(fileAt("f/1", 10));
  // Generations are now f 1, f/2 3, f/3 4 and f/1 5. Newest first, the children missing from this
  // listing are f/1 and then f/3.
  Listing seen{{"f/2", two}};
  std::vector<std::string> missing;
  for (const Item& it : st->missingChildren(seen, f)) missing.push_back(it.Path);
  EXPECT_THAT(missing, ElementsAre("f/1", "f/3"));
  missing.clear();
  // Compared with the whole store, the folder f itself is missing too, and it comes last with
  // generation 1. A folder thus follows the contents written after it.
  for (const Item& it : st->missingAll(seen)) missing.push_back(it.Path);
  EXPECT_THAT(missing, ElementsAre("f/1", "f/3", "f"));
}

TEST_F(StoreTest, AnchorsOutsideTheFeedExpire) {
  put(fileAt("1"));
  put(fileAt("2"));
  Item three = put(fileAt("3"));
  ASSERT_FALSE(st->remove(three.ID, now));  // tombstone at generation 4
  put(fileAt("5"));                         // generation 5
  // Purge the tombstone: floor 4.
  Listing all;
  for (std::string p : {"1", "2", "5"}) all[p] = *st->itemByPath(p);
  // The tombstone is 31 days old with a lifetime of 30, so it goes and the floor rises to its
  // generation, 4. The listed items are as stored and write nothing, so the newest generation
  // stays 5.
  ASSERT_FALSE(st->applyAll(all, now.Add(24h * 31), 24h * 30));
  ASSERT_EQ(raw(store::kTombs, three.ID), "<absent>");

  // The valid range is now 4 to 5. "3" lies below the floor, so a removal after it may have been
  // purged; "6" was not handed out yet; the run of nines does not fit in 64 bits; the others are
  // not plain digits.
  for (std::string_view anchor :
       {"abc", "-1", "+4", " 4", "4 ", "6", "99999999999999999999", "3"}) {
    SCOPED_TRACE(anchor);
    auto got = st->changesSince(anchor);
    EXPECT_TRUE(base::Is(got.err, ErrAnchorExpired)) << got.err;
    EXPECT_EQ(got.err.Text(), "change anchor expired; enumerate again from scratch");
    EXPECT_THAT(got.value.changes, IsEmpty());
    // A refused anchor comes back as it was given, so the caller is not moved on past changes it
    // never received.
    EXPECT_EQ(got.value.anchor, anchor);
  }
  // The floor itself is still valid, since a feed holds what lies above its anchor and the purged
  // tombstone was at 4, not above it. Leading zeros do not matter.
  for (std::string_view anchor : {"4", "5", "004"}) {
    SCOPED_TRACE(anchor);
    auto got = st->changesSince(anchor);
    EXPECT_FALSE(got.err) << got.err;
    EXPECT_EQ(got.value.anchor, "5");
  }
  EXPECT_EQ(changeIDs("4").size(), 1u);
}

TEST_F(StoreTest, EmptyAnchorGivesLiveItemsOnly) {
  Item kept = put(fileAt("k"));
  Item gone = put(fileAt("g"));
  ASSERT_FALSE(st->remove(gone.ID, now));
  // With an empty anchor the caller has no earlier state, so there is nothing to tell it to
  // remove. From "0" the same store also gives the tombstone.
  EXPECT_THAT(changeIDs(""), ElementsAre("+" + kept.ID));
  EXPECT_THAT(changeIDs("0"), UnorderedElementsAre("+" + kept.ID, "-" + gone.ID));
  auto got = st->changesSince("");
  ASSERT_EQ(got.value.changes.size(), 1u);
  ASSERT_TRUE(got.value.changes[0].Item);
  EXPECT_EQ(*got.value.changes[0].Item, kept);
}

TEST_F(StoreTest, TombstonesArePurgedOnlyWhenStrictlyOlderThanTheirTime) {
  base::Duration ttl = 24h;
  Item a = put(fileAt("a"));
  Item b = put(fileAt("b"));
  Item c = put(fileAt("c"));
  ASSERT_FALSE(st->remove(a.ID, now));          // gen 4
  ASSERT_FALSE(st->remove(b.ID, now.Add(1h)));  // gen 5
  Listing listing{{"c", c}};

  ASSERT_FALSE(st->applyAll(listing, now.Add(ttl), ttl));  // a is exactly ttl old: kept
  EXPECT_NE(raw(store::kTombs, a.ID), "<absent>");
  // A missing key would not pass as 0 here, because the text "<absent>" is itself 8 bytes long and
  // would read as a large number.
  EXPECT_EQ(u64(raw(store::kMeta, "floor")), 0u);

  // One nanosecond past its lifetime a goes and the floor becomes its generation, 4. The tombstone
  // of b is an hour younger and stays.
  ASSERT_FALSE(st->applyAll(listing, now.Add(ttl + 1ns), ttl));
  EXPECT_EQ(raw(store::kTombs, a.ID), "<absent>");
  EXPECT_NE(raw(store::kTombs, b.ID), "<absent>");
  EXPECT_EQ(u64(raw(store::kMeta, "floor")), 4u);

  // At 48 hours b is 47 hours old, past the 24 allowed, so the floor moves on to 5.
  ASSERT_FALSE(st->applyAll(listing, now.Add(2 * ttl), ttl));
  EXPECT_EQ(u64(raw(store::kMeta, "floor")), 5u);
  EXPECT_TRUE(st->lastSync().Equal(now.Add(2 * ttl)));
}

TEST_F(StoreTest, UnchangedFullListingLeavesTheFeedEmpty) {
  Listing listing;
  for (std::string p : {"d/1.txt", "d/2.txt", "e.txt"}) listing[p] = fileAt(p);
  listing["d"] = folderItem("d");
  ASSERT_FALSE(st->applyAll(listing, now, 24h));
  std::string anchor = st->anchor();
  // Four entries, the folder d and three files, took one generation each.
  EXPECT_EQ(anchor, "4");
  ASSERT_FALSE(st->applyAll(listing, now.Add(1h), 24h));
  auto got = st->changesSince(anchor);
  ASSERT_FALSE(got.err);
  EXPECT_THAT(got.value.changes, IsEmpty());
  EXPECT_EQ(got.value.anchor, anchor);

  // A path missing from the next listing is removed with a tombstone.
  Item two = *st->itemByPath("d/2.txt");
  listing.erase("d/2.txt");
  ASSERT_FALSE(st->applyAll(listing, now.Add(2h), 24h));
  EXPECT_THAT(changeIDs(anchor), ElementsAre("-" + two.ID));
}

TEST_F(StoreTest, ApplyFolderReplacesOneFolderLevel) {
  Item keep = put(fileAt("f/keep.txt"));
  Item gone = put(fileAt("f/gone.txt"));
  Item subFile = put(fileAt("f/sub/x.txt"));
  Item kind = put(fileAt("f/kind"));
  Item outside = put(fileAt("other.txt"));
  Item f = *st->itemByPath("f");
  Item sub = *st->itemByPath("f/sub");

  // The listing has the direct children of f alone. f/gone.txt and f/sub are missing from it, so
  // both go, and f/kind has changed from a file to a folder.
  Listing listing;
  listing["f/keep.txt"] = fileAt("f/keep.txt");
  listing["f/kind"] = folderItem("f/kind");
  listing["f/new.txt"] = fileAt("f/new.txt");
  ASSERT_FALSE(st->applyFolder(f, listing, now));

  EXPECT_EQ(st->itemByPath("f/keep.txt")->ID, keep.ID);
  // f/sub/x.txt goes along with its folder although it is a level deeper than the listing reaches.
  // The old f/kind goes because a change of kind makes a new ID.
  for (const Item* it : {&gone, &sub, &subFile, &kind}) EXPECT_FALSE(st->item(it->ID)) << it->Path;
  EXPECT_TRUE(st->itemByPath("f/kind")->IsFolder);
  EXPECT_TRUE(st->itemByPath("f/new.txt"));
  EXPECT_TRUE(st->item(outside.ID));
  EXPECT_TRUE(st->folderRefreshed(f.ID).Equal(now));
  EXPECT_EQ(u64(raw(store::kFolders, f.ID)), static_cast<uint64_t>(now.UnixNano()));
}

// Fixes the stored bytes of the buckets, since files already on disk must stay readable. A failure
// here means the format has changed, not merely the way it is written in the code.
TEST_F(StoreTest, StoredFormat) {
  Item file = fileAt("dir/r\xc3\xa9sum\xc3\xa9 <1>.txt", 5, "abc-5");
  file.Modified = base::Time::Date(2025, 3, 5, 14, 7, 9, 500000000, 2 * 3600);
  Item stored = put(file);
  Item dir = *st->itemByPath("dir");

  // Angle brackets are escaped as Go's JSON encoder does it, while accented letters stay as UTF-8.
  // The time keeps its +02:00 offset, and its fraction loses the trailing zeros: 500000000 ns
  // becomes ".5".
  EXPECT_EQ(raw(store::kItems, stored.ID),
            R"({"item":{"id":")" + stored.ID + R"(","parent_id":")" + dir.ID +
                R"(","path":"dir/résumé \u003c1\u003e.txt","name":"résumé \u003c1\u003e.txt",)"
                R"("is_folder":false,"size":5,"modified":"2025-03-05T14:07:09.5+02:00",)"
                R"("version":"abc-5","content_type":"text/plain"},"gen":2})");
  // An empty content type is left out, while size 0 and the zero time are written in full. The
  // folder has generation 1 because it was made before the file in it.
  EXPECT_EQ(raw(store::kItems, dir.ID),
            R"({"item":{"id":")" + dir.ID +
                R"(","parent_id":"root","path":"dir","name":"dir","is_folder":true,"size":0,)"
                R"("modified":"0001-01-01T00:00:00Z","version":"folder"},"gen":1})");
  EXPECT_EQ(raw(store::kPaths, "dir/résumé <1>.txt"), stored.ID);
  // Parent and child IDs are both in the key, so the value is empty and the presence of the entry
  // is what counts.
  EXPECT_EQ(raw(store::kChildren, childKey(dir.ID, stored.ID)), "");
  EXPECT_EQ(raw(store::kChildren, childKey("root", dir.ID)), "");
  // Numbers are stored as 8 bytes with the highest first. The length is given because the literal
  // contains zero bytes.
  EXPECT_EQ(raw(store::kMeta, "gen"), std::string("\0\0\0\0\0\0\0\2", 8));

  // The offset a time was written with comes back.
  auto back = st->item(stored.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Modified, file.Modified);
  EXPECT_EQ(back->Modified.Offset(), 7200);

  base::Time at = base::Time::Date(2026, 3, 1, 10, 0, 0, 123456789);
  ASSERT_FALSE(st->remove(stored.ID, at));
  EXPECT_EQ(raw(store::kTombs, stored.ID), R"({"gen":3,"at":"2026-03-01T10:00:00.123456789Z"})");

  // The type is spelled out because applyAll also takes a Listing. An empty listing removes
  // whatever is left, here the folder dir.
  ASSERT_FALSE(st->applyAll(OrderedListing{}, at, 24h));
  EXPECT_EQ(raw(store::kMeta, "synced"), put64(static_cast<uint64_t>(at.UnixNano())));
  // The tombstones are younger than 24 hours, so nothing is purged; the floor is still written, as
  // 0.
  EXPECT_EQ(raw(store::kMeta, "floor"), put64(0));
}

TEST_F(StoreTest, OddNumberValuesReadAsZero) {
  // A value that is not 8 bytes long reads as 0, which as a time is the Unix epoch. That differs
  // from a missing key, which gives the zero time.
  setRaw(store::kFolders, "root", "1234567");   // 7 bytes
  setRaw(store::kMeta, "synced", "123456789");  // 9 bytes
  EXPECT_TRUE(st->folderRefreshed("root").Equal(base::Time::Unix(0, 0)));
  EXPECT_TRUE(st->lastSync().Equal(base::Time::Unix(0, 0)));
  EXPECT_TRUE(st->folderRefreshed("nothing").IsZero());

  // An unreadable counter starts again from 0, so the next write takes generation 1. Nothing else
  // is stored here that could already have that number.
  setRaw(store::kMeta, "gen", "xx");
  EXPECT_EQ(st->anchor(), "0");
  Item it = put(fileAt("after"));
  EXPECT_EQ(st->anchor(), "1");
}

TEST_F(StoreTest, UnreadableRecordsCountAsAbsent) {
  Item good = put(fileAt("u/good"));
  Item bad = put(fileAt("u/bad"));
  Item tombed = put(fileAt("u/tombed"));
  ASSERT_FALSE(st->remove(tombed.ID, now));
  Item u = *st->itemByPath("u");
  // Three kinds of damage, in pairs of record and tombstone: text that is not JSON, JSON with a
  // field of the wrong type, and JSON of the wrong shape or with a time that cannot be read.
  const std::pair<std::string, std::string> junk[] = {
      {"{not json", "{not json"},
      {R"({"item":{"size":"big"},"gen":9})", R"({"gen":"nine"})"},
      {"[1,2]", R"({"gen":9,"at":"yesterday"})"},
  };
  for (const auto& [record, tombstone] : junk) {
    SCOPED_TRACE(record);
    setRaw(store::kItems, bad.ID, record);
    setRaw(store::kTombs, tombed.ID, tombstone);
    EXPECT_TRUE(base::Is(st->item(bad.ID).error(), ErrItemNotFound));
    EXPECT_TRUE(base::Is(st->itemByPath("u/bad").error(), ErrItemNotFound));
    auto kids = st->children(u.ID);
    ASSERT_TRUE(kids);
    ASSERT_EQ(kids->size(), 1u);
    EXPECT_EQ((*kids)[0].ID, good.ID);
    // Unreadable entries are left out of the feed on both sides, and they do not make the call
    // fail or hide the readable ones.
    EXPECT_THAT(changeIDs("0"), UnorderedElementsAre("+" + good.ID, "+" + u.ID));
    EXPECT_EQ(st->missingChildren({}, u).size(), 1u);
  }
  // A rewrite of the path replaces the unreadable record under its ID.
  Item fixed = put(fileAt("u/bad"));
  EXPECT_EQ(fixed.ID, bad.ID);
  // Puts back a readable tombstone before TearDown checks the store. Its generation is the one the
  // removal took: u 1, good 2, bad 3, tombed 4, removal 5.
  setRaw(store::kTombs, tombed.ID, R"({"gen":5,"at":"2026-03-01T10:00:00Z"})");
}

TEST_F(StoreTest, ReopenKeepsItemsAndAnchors) {
  Item file = put(fileAt("r/1.txt"));
  Item gone = put(fileAt("r/2.txt"));
  ASSERT_FALSE(st->remove(gone.ID, now));
  std::string anchor = st->anchor();
  // The file has to be closed first, since a second opener waits for the lock and then fails.
  ASSERT_FALSE(st->close());
  st.reset();

  auto reopened = openStore(dir.file("sync.db"), 200ms);
  ASSERT_TRUE(reopened) << reopened.error();
  st = std::move(*reopened);
  EXPECT_EQ(*st->item(file.ID), file);
  EXPECT_EQ(st->anchor(), anchor);
  EXPECT_THAT(changeIDs(anchor), IsEmpty());
  // The folder took 1, the files 2 and 3, and the removal 4. An anchor excludes its own
  // generation, so "2" leaves out r/1.txt and gives the tombstone alone.
  EXPECT_THAT(changeIDs("2"), ElementsAre("-" + gone.ID));
}

// A check that could not read the store must fail, not pass on the empty
// picture it has: a bucket that cannot be read, a meta value that cannot be
// read, or a database that is not open.
TEST_F(StoreTest, InvariantCheckFailsWhenItCannotRead) {
  put(fileAt("docs/a.txt"));
  ASSERT_THAT(storeViolations(*st), IsEmpty());
  // A handle no bucket was opened under, so reading through it fails with an error instead of
  // finding an empty bucket.
  constexpr MDB_dbi kNoSuchBucket = 999;
  for (store::Bucket broken :
       {store::kItems, store::kPaths, store::kChildren, store::kTombs, store::kMeta}) {
    SCOPED_TRACE(broken);
    auto handles = [&](store::Bucket b) { return b == broken ? kNoSuchBucket : st->bucket(b); };
    // Exactly one message is expected: after a failed read the check must not go on to report
    // violations drawn from a partly read store.
    EXPECT_THAT(storeViolations(st->db(), handles),
                ElementsAre(HasSubstr("cannot read the store: ")));
  }
  ASSERT_FALSE(st->db().Close());
  EXPECT_THAT(storeViolations(*st), ElementsAre("cannot read the store: database is closed"));
  checkAtEnd = false;
}

TEST(StoreOpen, SecondOpenerWaitsThenFails) {
  TempDir dir;
  std::string path = dir.file("sync.db");
  auto first = openStore(path, 50ms);
  ASSERT_TRUE(first) << first.error();
  // The state file must be readable and writable by its owner alone, whatever access others have
  // to the directory.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The lock holds between two openers in one process too. The second gives up after its 50 ms,
  // and closing the first lets the third in.
  auto second = openStore(path, 50ms);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), kv::ErrLocked));
  EXPECT_EQ(second.error().Text(), "open sync state " + path + ": " + kv::ErrLocked.Text());

  ASSERT_FALSE((*first)->close());
  auto third = openStore(path, 50ms);
  EXPECT_TRUE(third) << third.error();
}

TEST(StoreOpen, UnusableFilesFailWithThePath) {
  TempDir dir;
  std::string garbage = dir.file("garbage.db");
  {
    FILE* f = fopen(garbage.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string junk(8192, 'z');
    fwrite(junk.data(), 1, junk.size(), f);
    fclose(f);
  }
  // One file exists but is not a database; the other path lies in a folder that does not exist and
  // that openStore does not create. Both errors must name the path.
  for (std::string path : std::vector<std::string>{garbage, dir.file("no/such/folder/sync.db")}) {
    auto opened = openStore(path, 50ms);
    ASSERT_FALSE(opened) << path;
    EXPECT_TRUE(opened.error().Text().starts_with("open sync state " + path + ": "))
        << opened.error();
  }
}

TEST(KV, MapGrowsWhenAWriteFillsIt) {
  TempDir dir;
  kv::DB::Options options;
  // 64 KiB is far less than the 2000 values of 1000 bytes written below, so the map has to grow,
  // and more than once if it grows by small steps.
  options.mapSize = 64 << 10;
  auto db = kv::DB::Open(dir.file("grow.db"), options);
  ASSERT_TRUE(db) << db.error();
  auto buckets = (*db)->Buckets({"b"});
  ASSERT_TRUE(buckets);
  MDB_dbi b = (*buckets)[0];
  std::string value(1000, 'v');
  // LMDB can resize a map only while the process has no transaction active on it, so a full map
  // may mean running this callback again from the start. It puts the same keys and values on each
  // run, so a repeat changes nothing.
  ASSERT_FALSE((*db)->Update([&](kv::Txn& t) -> base::Error {
    for (int i = 0; i < 2000; ++i)
      if (auto err = t.Put(b, "key" + std::to_string(i), value)) return err;
    return {};
  }));
  EXPECT_GT((*db)->MapSize(), size_t{2} << 20);
  int count = 0;
  ASSERT_FALSE((*db)->View([&](kv::Txn& t) {
    return t.Scan(b, "key1", [&](std::string_view, std::string_view v) {
      // Counts an entry only if its value is whole, so the total also shows that nothing written
      // before the map grew was lost or cut short.
      count += v == value;
      return true;
    });
  }));
  EXPECT_EQ(count, 1111);  // key1, key10..key19, key100..key199, key1000..key1999
}

TEST(KV, FailedUpdateRollsBack) {
  TempDir dir;
  auto db = kv::DB::Open(dir.file("r.db"), {});
  ASSERT_TRUE(db);
  MDB_dbi b = (*(*db)->Buckets({"b"}))[0];
  base::Error boom = base::New("boom");
  // The put itself succeeds; it is the error returned afterwards that undoes it. The caller gets
  // that same error back, so a callback can use one to call off its writes.
  base::Error err = (*db)->Update([&](kv::Txn& t) -> base::Error {
    EXPECT_FALSE(t.Put(b, "k", "v"));
    return boom;
  });
  EXPECT_TRUE(base::Is(err, boom));
  EXPECT_FALSE((*db)->View([&](kv::Txn& t) -> base::Error {
    EXPECT_FALSE(t.Get(b, "k"));
    return {};
  }));
}

}  // namespace
}  // namespace davevizida::syncengine
