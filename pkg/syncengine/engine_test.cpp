/*
 * Drives the sync engine against a fake storage container and a clock moved by hand, and checks
 * what it records, reports and asks for. Files and folder markers are put into the fake remote,
 * then a path or folder lookup brings in single levels (ListDir), or Sync and Changes read the
 * whole container (ListAll). Items missing from a listing are checked with Stat before they are
 * dropped. The remote's call counters show which of these ran, and injected errors show what a
 * failure leaves behind. Change anchors link successive steps, so a test must take an anchor or an
 * item's ID before it alters the container.
 */
#include "pkg/syncengine/engine.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/logger.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fakeremote/fake_remote.h"
#include "pkg/nimbo/errors.h"
#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/store.h"
#include "pkg/syncengine/testing/fake_engine_fixture.h"
#include "pkg/syncengine/testing/store_invariants.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class EngineTest : public FakeEngineTest<> {
 protected:
  // Members are built before the constructor body runs, so capture can already hand out its logger
  // here. Tests then count the captured lines.
  EngineTest() { options.Log = capture.logger(); }

  // Whether the database has a live item at the path, read from the change
  // feed so that nothing is listed (the last full listing must be recent).
  bool known(std::string_view p) {
    // An empty anchor asks for the feed from its start. The maximum age of a year keeps a full
    // listing from running, so the answer shows the database as it stands.
    auto all = engine->Changes(ctx, "", 24h * 365);
    EXPECT_FALSE(all.err) << all.err;
    // Item is tested before it is read, so a change that carries none is passed over.
    return std::any_of(all.value.changes.begin(), all.value.changes.end(),
                       [&](const Change& c) { return c.Item && c.Item->Path == p; });
  }
  // Sorted by path because List returns children in ID order and IDs are random. Without the sort
  // the expected lists could not be written down.
  std::vector<std::string> names(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const Item& it : items) out.push_back(it.Path);
    std::sort(out.begin(), out.end());
    return out;
  }
  // A maximum age of zero makes every call run a full listing first, so the result reflects the
  // container as it is now. Live items come out as "+path" and deletions as "-ID", which is why
  // tests save the ID before removing a file.
  std::vector<std::string> changes(std::string_view anchor, std::string* next = nullptr) {
    auto got = engine->Changes(ctx, anchor, 0s);
    EXPECT_FALSE(got.err) << got.err;
    // Written only after Changes has returned, and anchor is not read again, so a caller may pass
    // the same string as anchor and as next.
    if (next) *next = got.value.anchor;
    std::vector<std::string> out;
    for (const Change& c : got.value.changes)
      out.push_back(c.Deleted ? "-" + c.ID : "+" + c.Item->Path);
    return out;
  }

  logging::Capture capture;
};

TEST_F(EngineTest, RootNeedsNoLookup) {
  for (std::string_view id : {"", "root"}) {
    auto root = engine->Item(ctx, id);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, engine->Root());
  }
  // The root is its own parent and carries a fixed version and a zero time, so it compares equal
  // wherever it is obtained.
  Item root = engine->Root();
  EXPECT_EQ(root.ID, "root");
  EXPECT_EQ(root.ParentID, "root");
  EXPECT_TRUE(root.IsFolder);
  EXPECT_EQ(root.Version, "folder");
  EXPECT_TRUE(root.Modified.IsZero());
  // Each of these cleans to the empty path. ".." does too, because climbing stops at the root.
  for (std::string_view p : {"", "/", ".", "\\", "..", "//./"}) EXPECT_EQ(byPath(p), root) << p;
  EXPECT_EQ(remote->Calls("ListDir"), 0);

  // Has the form of a real ID, 24 hex digits, so the lookup fails because nothing is recorded
  // under it and not because of its shape.
  auto missing = engine->Item(ctx, "0123456789abcdef01234567");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrItemNotFound));
  EXPECT_EQ(missing.error().Text(), "item not found");
}

TEST_F(EngineTest, ItemByPathCleansThePath) {
  remote->PutFile("a/b/c", "x");
  ASSERT_FALSE(engine->Sync(ctx));
  Item c = byPath("a/b/c");
  // Backslashes count as slashes, doubled and trailing slashes vanish, "a/x/.." falls back to "a",
  // and leading ".." elements are dropped, so all five spellings reach the one item.
  for (std::string_view p : {"a\\b//c/", "/a/b/c", "a/./b/c", "a/x/../b/c", "../../a/b/c"})
    EXPECT_EQ(byPath(p).ID, c.ID) << p;
}

TEST_F(EngineTest, ItemByPathListsStaleAncestorsOnly) {
  remote->PutFile("docs/report.txt", "r");
  // Nothing known yet: the root and docs/ are listed, one level each.
  Item report = byPath("docs/report.txt");
  EXPECT_EQ(report.Size, 1);
  EXPECT_EQ(remote->Calls("ListDir"), 2);

  // Both listings are fresh: an unknown name costs no container call.
  remote->ResetCalls();
  auto missing = engine->ItemByPath(ctx, "docs/other.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrItemNotFound));
  EXPECT_EQ(remote->Calls("ListDir"), 0);

  // Once stale, the parent is listed again and a new file is found.
  remote->PutFile("docs/other.txt", "o");
  // One second past the 30 seconds for which a folder listing counts as fresh.
  clock.Advance(31s);
  EXPECT_EQ(byPath("docs/other.txt").Name, "other.txt");
  // The root's listing is just as old, but docs is already recorded, so only the direct parent of
  // the wanted name is listed again.
  EXPECT_EQ(remote->Calls("ListDir"), 1);

  // A listing failure is returned.
  clock.Advance(31s);
  // The clock had to move again first: with a fresh listing of docs/ the engine would answer from
  // the database and never meet the injected error.
  base::Error down = base::New("storage unreachable");
  remote->Fail("ListDir", down);
  auto failed = engine->ItemByPath(ctx, "docs/third.txt");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), down));
}

TEST_F(EngineTest, ListRefreshesOnlyAfterTheFolderTTL) {
  remote->PutFile("f/1.txt", "1");
  remote->PutMarker("f/sub");
  remote->PutFile("top.txt", "t");
  auto top = engine->List(ctx, "root");
  ASSERT_TRUE(top) << top.error();
  EXPECT_THAT(names(*top), ElementsAre("f", "top.txt"));
  // The root was listed just above, so f is already recorded. Its own contents are not known until
  // it is listed by ID.
  Item f = byPath("f");
  auto inF = engine->List(ctx, f.ID);
  ASSERT_TRUE(inF);
  EXPECT_THAT(names(*inF), ElementsAre("f/1.txt", "f/sub"));
  EXPECT_TRUE(std::find_if(inF->begin(), inF->end(), [](const Item& i) {
                return i.Path == "f/sub" && i.IsFolder;
              }) != inF->end());

  // Added after f was listed, so its absence or presence below tells whether the answer came from
  // the database or from the container.
  remote->PutFile("f/2.txt", "2");
  remote->ResetCalls();
  clock.Advance(30s);  // exactly the time-to-live: still fresh
  EXPECT_THAT(names(*engine->List(ctx, f.ID)), ElementsAre("f/1.txt", "f/sub"));
  EXPECT_EQ(remote->Calls("ListDir"), 0);
  clock.Advance(1ns);
  EXPECT_THAT(names(*engine->List(ctx, f.ID)), ElementsAre("f/1.txt", "f/2.txt", "f/sub"));
  EXPECT_EQ(remote->Calls("ListDir"), 1);

  // Children come in item ID order.
  auto again = engine->List(ctx, f.ID);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::is_sorted(again->begin(), again->end(),
                             [](const Item& a, const Item& b) { return a.ID < b.ID; }));
}

// A file and an unknown ID fail differently: the first error names the path, the second is the
// fixed ErrItemNotFound.
TEST_F(EngineTest, ListOfAFileFails) {
  remote->PutFile("plain.txt", "p");
  Item file = byPath("plain.txt");
  auto listed = engine->List(ctx, file.ID);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "plain.txt is not a folder");
  auto missing = engine->List(ctx, "0123456789abcdef01234567");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrItemNotFound));
}

TEST_F(EngineTest, RefreshRemovesWhatIsGoneAndKeepsWhatLags) {
  remote->PutFile("f/stays.txt", "s");
  remote->PutFile("f/gone.txt", "g");
  remote->PutFile("f/lagging.txt", "l");
  remote->PutFile("f/sub/deep.txt", "d");
  Item f = byPath("f");
  // This listing records the contents of f. Only recorded items can later be found missing.
  ASSERT_TRUE(engine->List(ctx, f.ID));
  Item lagging = byPath("f/lagging.txt");

  remote->Remove("f/gone.txt");
  // sub/ had no marker and existed only through deep.txt, so removing that file takes the folder
  // out of the listing as well.
  remote->Remove("f/sub/deep.txt");
  remote->Unlisted("f/lagging.txt");  // still there, but the listing lags
  clock.Advance(31s);
  auto listed = engine->List(ctx, f.ID);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(names(*listed), ElementsAre("f/lagging.txt", "f/stays.txt"));
  // The item keeps its ID, so it was left in place and not dropped and recorded anew.
  EXPECT_EQ(byPath("f/lagging.txt").ID, lagging.ID);
  EXPECT_EQ(remote->Calls("Stat"), 3);  // gone.txt, lagging.txt and sub/ were checked
}

TEST_F(EngineTest, FullListingMakesFoldersFromNames) {
  remote->PutFile("a/b/c.txt", "abc", {}, "text/plain");
  ASSERT_FALSE(engine->Sync(ctx));
  Item a = byPath("a");
  Item ab = byPath("a/b");
  Item c = byPath("a/b/c.txt");
  EXPECT_TRUE(a.IsFolder && ab.IsFolder);
  EXPECT_EQ(ab.ParentID, a.ID);
  EXPECT_EQ(c.ParentID, ab.ID);
  EXPECT_EQ(c.ContentType, "text/plain");
  // The version is the MD5 of the content, a dash and the size: "abc" has 3 bytes, hence the "-3".
  EXPECT_EQ(c.Version, base::MD5Hex("abc") + "-3");
  EXPECT_TRUE(c.Modified.Equal(remote->LastModified));
  // A full listing makes the folders' contents fresh too, so the path lookups above needed no
  // listing of their own.
  EXPECT_EQ(remote->Calls("ListDir"), 0);
}

TEST_F(EngineTest, FolderWithoutMarkerStaysWhileItHasContents) {
  remote->PutMarker("m");
  remote->PutFile("m/inside.txt", "i");
  ASSERT_FALSE(engine->Sync(ctx));
  Item m = byPath("m");
  // The marker's name ends in a slash. Once it is gone, only m/inside.txt still implies the
  // folder.
  remote->Remove("m/");
  ASSERT_FALSE(engine->Sync(ctx));
  EXPECT_EQ(byPath("m").ID, m.ID);
}

TEST_F(EngineTest, KindsAgreeBetweenFullAndFolderListings) {
  // A folder marker known only by its content type.
  remote->PutFile("typed", "", {}, "application/directory");
  remote->PutFile("typed/x.txt", "x");
  ASSERT_FALSE(engine->Sync(ctx));
  Item typed = byPath("typed");
  EXPECT_TRUE(typed.IsFolder);
  ASSERT_TRUE(engine->List(ctx, "root"));
  EXPECT_EQ(byPath("typed").ID, typed.ID);
  ASSERT_FALSE(engine->Sync(ctx));
  EXPECT_EQ(byPath("typed").ID, typed.ID);
}

TEST_F(EngineTest, RenameByAnotherClientIsADeletionAndANewItem) {
  remote->PutFile("x.txt", "same");
  std::string anchor;
  changes("", &anchor);
  // Taken before the removal, because the deletion is reported by ID alone.
  Item old = byPath("x.txt");
  remote->Remove("x.txt");
  remote->PutFile("y.txt", "same");
  // The content, and so the version, is the same under both names, yet the engine does not pair
  // them up as a move.
  EXPECT_THAT(changes(anchor), UnorderedElementsAre("+y.txt", "-" + old.ID));
  EXPECT_NE(byPath("y.txt").ID, old.ID);
}

TEST_F(EngineTest, ChangesAfterAnUnchangedListingAreEmpty) {
  remote->PutFile("one", "1");
  remote->PutFile("two/three", "3");
  std::string anchor, next;
  EXPECT_THAT(changes("", &anchor), UnorderedElementsAre("+one", "+two", "+two/three"));
  EXPECT_THAT(changes(anchor, &next), IsEmpty());
  // The anchor moves only when something was recorded, so clients can compare anchors to see
  // whether there is news.
  EXPECT_EQ(next, anchor);
  EXPECT_EQ(engine->Anchor(), anchor);
}

TEST_F(EngineTest, ChangesRunAFullListingByAge) {
  remote->PutFile("f", "1");
  auto first = engine->Changes(ctx, "", 1h);  // never listed: runs
  ASSERT_FALSE(first.err);
  EXPECT_EQ(remote->Calls("ListAll"), 1);
  // 59 minutes leave the count at 1; the next minute reaches exactly one hour and a listing runs.
  // A folder listing is still fresh at exactly its limit, so the two bounds differ.
  clock.Advance(59min);
  ASSERT_FALSE(engine->Changes(ctx, first.value.anchor, 1h).err);
  EXPECT_EQ(remote->Calls("ListAll"), 1);
  clock.Advance(1min);  // at least the maximum age
  ASSERT_FALSE(engine->Changes(ctx, first.value.anchor, 1h).err);
  EXPECT_EQ(remote->Calls("ListAll"), 2);
  // No time has passed since the last listing, but an age of zero is always reached.
  ASSERT_FALSE(engine->Changes(ctx, first.value.anchor, 0s).err);
  EXPECT_EQ(remote->Calls("ListAll"), 3);

  // A failed listing gives the caller's anchor back with the error.
  base::Error down = base::New("storage unreachable");
  remote->Fail("ListAll", down);
  // The anchor text is made up: it only has to come back as given.
  auto failed = engine->Changes(ctx, "17", 0s);
  EXPECT_TRUE(base::Is(failed.err, down));
  EXPECT_EQ(failed.value.anchor, "17");
  EXPECT_THAT(failed.value.changes, IsEmpty());

  // An anchor from the future has expired.
  remote->Fail("ListAll", {});
  // The store never got near 999 changes, so no state matches this anchor. It is returned
  // unchanged along with the error.
  auto expired = engine->Changes(ctx, "999", 0s);
  EXPECT_TRUE(base::Is(expired.err, ErrAnchorExpired));
  EXPECT_EQ(expired.value.anchor, "999");
}

TEST_F(EngineTest, FailedFullListingChangesNothing) {
  remote->PutFile("a.txt", "a");
  remote->PutFile("b.txt", "b");
  ASSERT_FALSE(engine->Sync(ctx));
  std::string anchor = engine->Anchor();
  remote->Remove("a.txt");

  // The first failure hits the listing itself. The removal of a.txt is still pending at that
  // point.
  base::Error partial = base::New("large object read failed");
  remote->Fail("ListAll", partial);
  EXPECT_TRUE(base::Is(engine->Sync(ctx), partial));
  remote->Fail("ListAll", {});

  // Here the listing succeeds and lacks a.txt, so the engine has to Stat it before removing it.
  // With that check failing, the item's fate is open and the whole sync is given up.
  base::Error statDown = base::New("HEAD failed");
  remote->Fail("Stat", statDown);
  EXPECT_TRUE(base::Is(engine->Sync(ctx), statDown));
  EXPECT_EQ(engine->Anchor(), anchor);
  // Asked with a year's maximum age, so the lookup runs no listing that would fail too.
  EXPECT_TRUE(known("a.txt"));
  remote->Fail("Stat", {});
  ASSERT_FALSE(engine->Sync(ctx));
  EXPECT_FALSE(known("a.txt"));
}

TEST_F(EngineTest, UploadedModTimeGivesWayToTheListingsTime) {
  // Differs from the remote's LastModified, so the assertions below can tell which of the two
  // times an item carries.
  base::Time own = base::Time::Date(2025, 6, 1, 8, 0, 0, 0);
  remote->PutFile("up.txt", "data", own);
  auto stat = remote->Stat(ctx, "up.txt");
  ASSERT_TRUE(stat);
  // What an upload records: the item of the stored object as a HEAD shows it,
  // with the file's own modification time.
  ASSERT_FALSE(engine->Close());
  // The engine is destroyed so that the store can be opened directly on the same database. The
  // inner block ends the store's life before open() starts an engine on it again.
  engine.reset();
  Item uploaded;
  {
    auto st = openStore(path, 1s);
    ASSERT_TRUE(st);
    auto stored = (*st)->upsert(objectItem(*stat), clock.Now());
    ASSERT_TRUE(stored);
    uploaded = *stored;
  }
  open();
  EXPECT_TRUE(uploaded.Modified.Equal(own));
  std::string anchor = engine->Anchor();

  // The ID and version stay, so the changed modification time alone makes this a change. The next
  // listing reports nothing, which shows that the time does not swing back and forth.
  EXPECT_THAT(changes(anchor, &anchor), ElementsAre("+up.txt"));
  Item listed = byPath("up.txt");
  EXPECT_EQ(listed.ID, uploaded.ID);
  EXPECT_EQ(listed.Version, uploaded.Version);
  EXPECT_TRUE(listed.Modified.Equal(remote->LastModified));
  EXPECT_THAT(changes(anchor), IsEmpty());
}

TEST_F(EngineTest, UnrepresentableNamesNeverEnterTheStore) {
  // Every name here has an element that is empty, "." or "..", which an item's path may not
  // contain.
  for (std::string name : {"a//b.txt", "a/./b.txt", "a/../b.txt", "/lead.txt", "x/./", "dots/../",
                           "a/.", "..", "ok/..//"})
    remote->PutFile(name, "n");
  remote->PutFile("fine/file.txt", "f");
  // The folders these names lie in exist all the same, in the full listing
  // as in a folder listing, so that the two agree.
  std::string anchor;
  // "x/./" still yields x, "dots/../" yields dots and "ok/..//" yields ok, but "/lead.txt" and
  // ".." have no valid folder in front and leave nothing.
  EXPECT_THAT(changes("", &anchor),
              UnorderedElementsAre("+a", "+dots", "+ok", "+x", "+fine", "+fine/file.txt"));
  auto top = engine->List(ctx, "root");
  ASSERT_TRUE(top);
  EXPECT_THAT(names(*top), ElementsAre("a", "dots", "fine", "ok", "x"));
  auto inA = engine->List(ctx, byPath("a").ID);
  ASSERT_TRUE(inA);
  EXPECT_THAT(*inA, IsEmpty());
  EXPECT_THAT(changes(anchor), IsEmpty());

  Item fine = byPath("fine");
  remote->PutFile("fine/.", "dot");
  remote->PutFile("fine//double", "d");
  clock.Advance(31s);
  auto inFine = engine->List(ctx, fine.ID);
  ASSERT_TRUE(inFine) << inFine.error();
  EXPECT_THAT(names(*inFine), ElementsAre("fine/file.txt"));

  // Each name left out is reported once, however often it is listed.
  changes(anchor);
  std::vector<std::string> lines = capture.Lines();
  // The last name is "fine//" and not "fine//double", because a listing of one level stops at the
  // next slash.
  for (std::string name : {"a//b.txt", "a/../b.txt", "fine/.", "fine//"}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.ends_with(" name=" + name); }),
              1)
        << name << "\n"
        << ::testing::PrintToString(lines);
  }
}

TEST_F(EngineTest, ReopenKeepsItemsAndAnchors) {
  remote->PutFile("r/1.txt", "1");
  remote->PutFile("r/2.txt", "2");
  std::string anchor;
  changes("", &anchor);
  Item one = byPath("r/1.txt");
  remote->Remove("r/2.txt");
  // The file is already gone from the container, but the listing is fresh, so the item is still
  // read from the database.
  Item two = byPath("r/2.txt");
  std::string later;
  EXPECT_THAT(changes(anchor, &later), ElementsAre("-" + two.ID));

  // Items, anchor and the record of the deletion must come from disk from here on.
  reopen();
  EXPECT_EQ(byPath("r/1.txt"), one);
  EXPECT_EQ(engine->Anchor(), later);
  auto again = engine->Changes(ctx, anchor, 1h);  // the listing is fresh: no container call
  ASSERT_FALSE(again.err) << again.err;
  ASSERT_EQ(again.value.changes.size(), 1u);
  EXPECT_EQ(again.value.changes[0].ID, two.ID);
  EXPECT_TRUE(again.value.changes[0].Deleted);
  EXPECT_EQ(again.value.anchor, later);
}

TEST_F(EngineTest, UsageComesFromTheContainer) {
  remote->PutFile("u", "12345");
  remote->Quota = 1000;
  // No listing has run, so the 5 bytes cannot have been added up from recorded items.
  auto usage = engine->Usage(ctx);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->Used, 5);
  EXPECT_EQ(usage->Quota, 1000);
  base::Error down = base::New("down");
  remote->Fail("Container", down);
  EXPECT_TRUE(base::Is(engine->Usage(ctx).error(), down));
}

// A listing that lacks 300 recorded items.
class LaggingListingTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    for (int i = 0; i < 300; ++i) remote->PutFile(name(i), "x");
    ASSERT_FALSE(engine->Sync(ctx));
    // The setup's own calls are cleared, so the counts below belong to the test's sync.
    remote->ResetCalls();
  }
  // Names sort as they were recorded, so a higher number is newer.
  static std::string name(int i) { return fmt::format("f{:03}", i); }
  // Counts what the database still holds without listing or checking anything, so it can follow a
  // count of Stat calls.
  int knownCount() {
    int n = 0;
    for (int i = 0; i < 300; ++i) n += known(name(i));
    return n;
  }
};

TEST_F(LaggingListingTest, AllGone) {
  for (int i = 0; i < 300; ++i) remote->Remove(name(i));
  ASSERT_FALSE(engine->Sync(ctx));
  // 256 is the most items checked in one sync. As none of them was found, the listing is believed
  // and the other 44 are removed unchecked.
  EXPECT_EQ(remote->Calls("Stat"), 256);
  EXPECT_EQ(knownCount(), 0);
}

TEST_F(LaggingListingTest, OneOfTheNewestStillThere) {
  for (int i = 0; i < 300; ++i) remote->Remove(name(i));
  // Put back and then hidden from the listing: Stat finds it, which proves that the listing lags.
  // That one hit keeps the 44 unchecked items.
  remote->PutFile(name(150), "x");
  remote->Unlisted(name(150));
  ASSERT_FALSE(engine->Sync(ctx));
  EXPECT_EQ(remote->Calls("Stat"), 256);
  // The 256 newest (44..299) were checked: only 150 is kept; the 44 oldest
  // were kept unchecked.
  EXPECT_EQ(knownCount(), 45);
  EXPECT_TRUE(known(name(150)));
  EXPECT_TRUE(known(name(0)) && known(name(43)));
  EXPECT_FALSE(known(name(44)));
}

// Lists the container's objects in reverse byte order when asked to.
class ReversingRemote : public testkit::FakeRemote {
 public:
  bool reverse = false;
  // Only the order of the entries is turned round; an error from the base class passes through
  // with its result.
  base::WithError<std::vector<nimbo::Object>> ListAll(const base::Context& ctx,
                                                      std::string_view prefix) override {
    auto out = testkit::FakeRemote::ListAll(ctx, prefix);
    if (reverse) std::reverse(out.value.begin(), out.value.end());
    return out;
  }
};

class ListingOrderTest : public FakeEngineTest<ReversingRemote> {
 protected:
  ListingOrderTest() { options.Log = capture.logger(); }

  // Every live item with its kind, version and parent's path, and the
  // anchor, after a full listing.
  std::vector<std::string> picture(Engine& e) {
    auto all = e.Changes(ctx, "", 0s);
    EXPECT_FALSE(all.err) << all.err;
    std::map<std::string, std::string> pathOf = {{"root", "<root>"}};
    // Paths are gathered in a pass of their own because a change may come before that of its
    // parent. They stand in for the random IDs, which differ between engines. Item is read
    // untested, so this relies on an empty anchor yielding live items only.
    for (const Change& c : all.value.changes) pathOf[c.ID] = c.Item->Path;
    std::vector<std::string> out;
    for (const Change& c : all.value.changes)
      out.push_back(fmt::format("{} {} {} in {}", c.Item->Path,
                                c.Item->IsFolder ? "folder" : "file", c.Item->Version,
                                pathOf[c.Item->ParentID]));
    std::sort(out.begin(), out.end());
    // Added after the sort so that it stays last. Comparing it shows that no extra change was
    // recorded on the way.
    out.push_back("anchor " + all.value.anchor);
    return out;
  }

  logging::Capture capture;
};

// Objects need not come in byte order: files before the markers of their
// folders, names below a folder before the folder, a file beside a folder
// of its name on either side. Listed either way, the store records the same
// items, and a listing in the other order changes nothing.
TEST_F(ListingOrderTest, EitherOrderRecordsTheSame) {
  // "-" and "." sort before "/", so p/q-r and p/q.r come between the name p/q and its contents
  // p/q/r.txt. "a" is both a file and the folder of a/b.
  for (std::string name : {"a", "a/b", "n", "p/q/r.txt", "p/q-r", "p/q.r", "x/./y", "z"})
    remote->PutFile(name, name);
  for (std::string marker : {"m", "n", "p"}) remote->PutMarker(marker);
  remote->PutFile("m/in", "in");

  std::vector<std::string> forward = picture(*engine);
  // The first "folder" is the kind, the second the fixed version of folders.
  for (std::string want : {"a folder folder in <root>", "n folder folder in <root>",
                           "x folder folder in <root>", "p/q folder folder in p"})
    EXPECT_THAT(forward, ::testing::Contains(want));
  remote->reverse = true;
  EXPECT_EQ(picture(*engine), forward);

  // A second engine with its own database meets the reversed order first, so creating items is
  // tested as well as updating them.
  auto other = Engine::Open(remote, dir.file("reversed.db"), options);
  ASSERT_OK(other);
  EXPECT_EQ(picture(**other), forward);
  remote->reverse = false;
  EXPECT_EQ(picture(**other), forward);
  ASSERT_OK((*other)->Close());

  // Each engine says once of each file that a folder took its name.
  std::vector<std::string> lines = capture.Lines();
  for (std::string name : {"a", "n"})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.find("a folder has the same name") != std::string::npos &&
                                     l.ends_with(" name=" + name);
                            }),
              2)
        << name << "\n"
        << ::testing::PrintToString(lines);
}

TEST_F(EngineTest, FolderStatUsesTheMarkerName) {
  remote->PutMarker("keep");
  remote->PutFile("gonefolder/x", "x");
  ASSERT_FALSE(engine->Sync(ctx));
  Item keep = byPath("keep");
  // Both fall out of the listing; only keep/ still has its marker.
  remote->Unlisted("keep/");
  remote->Remove("gonefolder/x");
  // A check of the bare name would find this object and could keep the folder. The folder has to
  // be looked up as "gonefolder/".
  remote->PutFile("gonefolder", "now a file");  // not a marker: the folder is gone
  remote->Unlisted("gonefolder");
  ASSERT_FALSE(engine->Sync(ctx));
  EXPECT_EQ(byPath("keep").ID, keep.ID);
  EXPECT_FALSE(known("gonefolder"));
}

}  // namespace
}  // namespace davevizida::syncengine
