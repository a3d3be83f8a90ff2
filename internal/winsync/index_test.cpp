#include "internal/winsync/index.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/winsync/names.h"

namespace davevizida::winsync {
namespace {

// The invariants every method keeps: one path per ID, one entry per folded
// path, and pathOf / at agreeing with the entries.
void expectInvariants(index& idx) {
  std::set<std::string> ids, keys;
  std::vector<index::Entry> all = idx.entries();
  EXPECT_EQ(all.size(), idx.len());
  for (const index::Entry& e : all) {
    EXPECT_TRUE(ids.insert(e.id.ID).second) << "ID twice: " << e.id.ID;
    EXPECT_TRUE(keys.insert(foldKey(e.rel)).second) << "path twice: " << e.rel;
    EXPECT_EQ(idx.pathOf(e.id.ID), e.rel);
    EXPECT_EQ(idx.at(e.rel), e.id);
  }
}

LocalEntry placeholder(std::string path, std::string id, bool dir = false) {
  LocalEntry e;
  e.Path = std::move(path);
  e.IsDir = dir;
  e.Placeholder = true;
  e.InSync = true;
  e.Identity = Identity{std::move(id), dir ? "folder" : "h-1"};
  return e;
}

TEST(IndexTest, SetAtAndPathOf) {
  index idx;
  idx.set("Docs/A.txt", "P", "Q");
  EXPECT_EQ(idx.at("docs/a.TXT"), (Identity{"P", "Q"}));
  EXPECT_EQ(idx.pathOf("P"), "Docs/A.txt");
  EXPECT_EQ(idx.at("Docs/B.txt"), std::nullopt);
  EXPECT_EQ(idx.pathOf("R"), std::nullopt);
  expectInvariants(idx);

  // The same ID at another path: the item moved.
  idx.set("a", "X", "1");
  idx.set("b", "X", "2");
  EXPECT_EQ(idx.at("a"), std::nullopt);
  EXPECT_EQ(idx.pathOf("X"), "b");
  EXPECT_EQ(idx.len(), 2u);
  expectInvariants(idx);

  // Another ID at the same path: the old ID is forgotten.
  idx.set("b", "Y", "3");
  EXPECT_EQ(idx.pathOf("X"), std::nullopt);
  EXPECT_EQ(idx.pathOf("Y"), "b");
  expectInvariants(idx);

  // Another case of the same path is the same entry, stored in the new case.
  idx.set("DOCS/a.txt", "P", "Q2");
  EXPECT_EQ(idx.pathOf("P"), "DOCS/a.txt");
  EXPECT_EQ(idx.len(), 2u);
  // Case variants NTFS joins share an entry too.
  idx.set("ſ", "S1", "");
  idx.set("S", "S2", "");
  EXPECT_EQ(idx.pathOf("S1"), std::nullopt);
  EXPECT_EQ(idx.at("s"), (Identity{"S2", ""}));
  expectInvariants(idx);
}

TEST(IndexTest, MoveKeepsTheStoredCaseBelowTheMovedFolder) {
  index idx;
  idx.set("Docs", "D", "folder");
  idx.set("Docs/Sub", "S", "folder");
  idx.set("Docs/Sub/X.txt", "X", "x-1");
  idx.set("Docs2/Y.txt", "Y", "y-1");
  idx.set("Docs.txt", "T", "t-1");
  idx.move("docs", "Papers");
  EXPECT_EQ(idx.pathOf("D"), "Papers");
  EXPECT_EQ(idx.pathOf("S"), "Papers/Sub");
  EXPECT_EQ(idx.pathOf("X"), "Papers/Sub/X.txt");
  EXPECT_EQ(idx.pathOf("Y"), "Docs2/Y.txt");
  EXPECT_EQ(idx.pathOf("T"), "Docs.txt");
  EXPECT_EQ(idx.at("Docs/Sub/X.txt"), std::nullopt);
  EXPECT_EQ(idx.at("papers/sub/x.TXT"), (Identity{"X", "x-1"}));
  expectInvariants(idx);
  // The moved items are found by ID at their new places only, whatever the
  // length of their IDs.
  const std::string longID = "0123456789abcdef01234567";
  idx.set("Papers/Long.txt", longID, "l-1");
  idx.move("Papers", "Archive");
  idx.set("Elsewhere", "D", "folder");
  idx.set("Other.txt", longID, "l-2");
  EXPECT_EQ(idx.pathOf("D"), "Elsewhere");
  EXPECT_EQ(idx.pathOf(longID), "Other.txt");
  EXPECT_EQ(idx.at("Archive/Long.txt"), std::nullopt);
  EXPECT_EQ(idx.pathOf("S"), "Archive/Sub");
  expectInvariants(idx);
  idx.move("Archive", "Papers");

  // A stored case variant that is longer in UTF-8 than the path given.
  idx.set("ſtore/ÄB/c", "C", "c-1");
  idx.move("STORE", "Shop");
  EXPECT_EQ(idx.pathOf("C"), "Shop/ÄB/c");
  expectInvariants(idx);

  // Moving onto a recorded path replaces what was there.
  idx.set("Z", "Z", "z-1");
  idx.move("Docs2/Y.txt", "Z");
  EXPECT_EQ(idx.pathOf("Y"), "Z");
  EXPECT_EQ(idx.pathOf("Z"), std::nullopt);
  expectInvariants(idx);
}

TEST(IndexTest, RemoveAndCountUnderTakeTheSubtreeOnly) {
  index idx;
  for (auto [p, id] : std::vector<std::pair<std::string, std::string>>{{"Docs", "1"},
                                                                       {"Docs/a", "2"},
                                                                       {"Docs/b/c", "3"},
                                                                       {"Docs2", "4"},
                                                                       {"Docs2/x", "5"},
                                                                       {"Docs-old", "6"},
                                                                       {"Docs.txt", "7"},
                                                                       {"Other", "8"}})
    idx.set(p, id, "v");
  EXPECT_EQ(idx.countUnder("docs"), 3u);
  EXPECT_EQ(idx.countUnder("Docs/b"), 1u);  // only the entry below: b itself is not recorded
  EXPECT_EQ(idx.countUnder("Nothing"), 0u);
  EXPECT_EQ(idx.countUnder("Docs/a"), 1u);
  idx.remove("DOCS");
  EXPECT_EQ(idx.len(), 5u);
  for (std::string id : {"4", "5", "6", "7", "8"}) EXPECT_TRUE(idx.pathOf(id)) << id;
  for (std::string id : {"1", "2", "3"}) EXPECT_FALSE(idx.pathOf(id)) << id;
  expectInvariants(idx);
  idx.remove("missing");
  EXPECT_EQ(idx.len(), 5u);
}

TEST(IndexTest, RefreshFollowsAScanOfItsScopeOnly) {
  index idx;
  idx.set("Docs", "D", "folder");
  idx.set("Docs/gone.txt", "G", "g-1");
  idx.set("Docs/Sub/gone2.txt", "G2", "g-1");
  idx.set("Docs/saved.txt", "S", "s-1");
  idx.set("Docs2/keep.txt", "K", "k-1");
  idx.set("outside.txt", "O", "o-1");

  LocalEntry saved;  // an application replaced the placeholder by a plain file
  saved.Path = "Docs/saved.txt";
  std::vector<LocalEntry> scan = {placeholder("Docs", "D", true), saved,
                                  placeholder("Docs/new.txt", "N"),
                                  placeholder("Docs/Sub", "U", true)};
  idx.refresh("docs", scan);
  EXPECT_EQ(idx.pathOf("G"), std::nullopt);
  EXPECT_EQ(idx.pathOf("G2"), std::nullopt);
  EXPECT_EQ(idx.at("Docs/saved.txt"), (Identity{"S", "s-1"}));
  EXPECT_EQ(idx.pathOf("N"), "Docs/new.txt");
  EXPECT_EQ(idx.pathOf("U"), "Docs/Sub");
  EXPECT_EQ(idx.pathOf("K"), "Docs2/keep.txt");
  EXPECT_EQ(idx.pathOf("O"), "outside.txt");
  expectInvariants(idx);

  // The whole root: everything not scanned goes; a placeholder without a
  // decodable identity records nothing and keeps what was recorded there.
  LocalEntry unknown = placeholder("outside.txt", "");
  unknown.Identity.reset();
  idx.refresh("", {placeholder("Docs", "D", true), unknown});
  EXPECT_EQ(idx.len(), 2u);
  EXPECT_EQ(idx.pathOf("D"), "Docs");
  EXPECT_EQ(idx.pathOf("O"), "outside.txt");
  expectInvariants(idx);

  // A scanned placeholder carrying an ID recorded elsewhere moves it.
  idx.set("Elsewhere", "E", "e");
  idx.refresh("Docs", {placeholder("Docs", "D", true), placeholder("Docs/E", "E")});
  EXPECT_EQ(idx.pathOf("E"), "Docs/E");
  EXPECT_EQ(idx.at("Elsewhere"), std::nullopt);
  expectInvariants(idx);

  // A rescan of the root that returns as many entries as are recorded, one
  // of them an ID moved from a path it also returned, still drops the entry
  // it did not return.
  idx.refresh("", {placeholder("A", "P"), placeholder("C", "Q")});
  idx.refresh("", {placeholder("A", "P"), placeholder("B", "P")});
  EXPECT_EQ(idx.len(), 1u);
  EXPECT_EQ(idx.pathOf("P"), "B");
  EXPECT_EQ(idx.pathOf("Q"), std::nullopt);
  expectInvariants(idx);

  // The entries of a folder listed in the table's order, and out of it.
  std::vector<LocalEntry> listed = {placeholder("F", "F", true)};
  for (const char* name : {"F/a", "F/B", "F/c", "F/D"})
    listed.push_back(placeholder(name, std::string("id ") + name));
  idx.refresh("", listed);
  std::swap(listed[1], listed[3]);
  listed[2].Identity->Version = "h-2";
  idx.refresh("", listed);
  EXPECT_EQ(idx.len(), 5u);
  EXPECT_EQ(idx.at("f/b"), (Identity{"id F/B", "h-2"}));
  EXPECT_EQ(idx.pathOf("B"), std::nullopt);
  expectInvariants(idx);

  // In the table's order again, one entry back in another letter case right
  // after the entry before it: recorded at the path as scanned.
  std::swap(listed[1], listed[3]);
  listed[3].Path = "f/C";
  idx.refresh("", listed);
  EXPECT_EQ(idx.len(), 5u);
  EXPECT_EQ(idx.pathOf("id F/c"), "f/C");
  EXPECT_EQ(idx.at("F/D"), (Identity{"id F/D", "h-1"}));
  expectInvariants(idx);
}

}  // namespace
}  // namespace davevizida::winsync
