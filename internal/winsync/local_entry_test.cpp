/*
 * Checks the rules that decide which local entries wait for upload and which folders must stay
 * because of what lies in them. The builders start from plainFile and switch on the flags that
 * pending and keepsFolder read. markDirty changes its list in place, so those cases run it first
 * and then read back the flagged paths. The last tests fix the order of the waiting files and
 * their JSON form.
 */
#include "internal/winsync/local_entry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace davevizida::winsync {
namespace {

LocalEntry plainFile(std::string path) {
  LocalEntry e;
  e.Path = std::move(path);
  return e;
}
LocalEntry plainFolder(std::string path) {
  LocalEntry e = plainFile(std::move(path));
  e.IsDir = true;
  return e;
}
LocalEntry placeholderFile(std::string path, bool inSync, bool online = false) {
  LocalEntry e = plainFile(std::move(path));
  e.Placeholder = true;
  e.InSync = inSync;
  e.Online = online;
  // Built from e.Path because the path parameter has been moved from by now; "a.txt" gets the ID
  // "id-a.txt".
  e.Identity = winsync::Identity{"id-" + e.Path, "h-1"};
  return e;
}
LocalEntry placeholderFolder(std::string path) {
  LocalEntry e = plainFolder(std::move(path));
  e.Placeholder = true;
  e.InSync = true;
  return e;
}

TEST(LocalEntryTest, PendingAndKeepsFolder) {
  LocalEntry foreign = plainFolder("link");
  // pending tests Foreign before Placeholder, so this plain folder gives "" instead of "new",
  // while keepsFolder still answers true.
  foreign.Foreign = true;
  LocalEntry root = placeholderFolder("");
  struct Case {
    std::string name;
    LocalEntry e;
    std::string pending;
    bool keeps;
  };
  // The two answers part where nothing waits for upload but the folder must stay: foreign items
  // and plain items with an ignored name. An ignored name counts for plain items only, so the
  // desktop.ini placeholder keeps nothing.
  const std::vector<Case> cases = {
      {"plain new file", plainFile("a/new.txt"), "new", true},
      {"plain new folder", plainFolder("a/New"), "new", true},
      {"plain desktop.ini", plainFile("a/desktop.ini"), "", true},
      {"plain ignored folder name", plainFolder("a/Thumbs.db"), "", true},
      {"placeholder not in sync, hydrated", placeholderFile("a/b.txt", false), "modified", true},
      {"placeholder not in sync, online", placeholderFile("a/b.txt", false, true), "", false},
      {"placeholder in sync", placeholderFile("a/b.txt", true), "", false},
      {"placeholder named like an ignored file", placeholderFile("a/desktop.ini", true), "", false},
      {"placeholder folder", placeholderFolder("a"), "", false},
      {"foreign", foreign, "", true},
      {"root", root, "", false},
      {"plain with the empty path", plainFile(""), "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pending(c.e), c.pending) << c.name;
    EXPECT_EQ(keepsFolder(c.e), c.keeps) << c.name;
  }
}

// Keeps the order of the list, so the expected paths follow the order of the entries.
std::vector<std::string> dirty(const std::vector<LocalEntry>& list) {
  std::vector<std::string> out;
  for (const LocalEntry& e : list)
    if (e.Dirty) out.push_back(e.Path);
  return out;
}

TEST(LocalEntryTest, MarkDirty) {
  using Paths = std::vector<std::string>;
  {
    std::vector<LocalEntry> list = {placeholderFolder("A"), placeholderFolder("A/B"),
                                    plainFile("A/B/new.txt"), placeholderFolder("C")};
    // new.txt puts A/B, A and the root into the kept set; C is no ancestor of it and stays clear.
    markDirty(list);
    EXPECT_EQ(dirty(list), (Paths{"A", "A/B"}));
  }
  {
    std::vector<LocalEntry> list = {placeholderFolder("A"), placeholderFile("A/x.txt", true)};
    list[0].Dirty = true;  // stale: cleared
    // x.txt is in sync and adds no ancestor, so A is assigned false.
    markDirty(list);
    EXPECT_EQ(dirty(list), Paths{});
  }
  {
    // A new folder is not made dirty by itself, only by what lies in it;
    // letter case of the parents does not matter.
    std::vector<LocalEntry> list = {placeholderFolder("Docs"), plainFolder("Docs/New"),
                                    placeholderFolder("docs/Other"), plainFile("DOCS/OTHER/x~")};
    markDirty(list);
    EXPECT_EQ(dirty(list), (Paths{"Docs", "docs/Other"}));
  }
  {
    // Ignored and foreign items keep their folders; an in-sync file does not.
    LocalEntry link = plainFile("P/Q/link");
    link.Foreign = true;
    std::vector<LocalEntry> list = {placeholderFolder("P"),
                                    placeholderFolder("P/Q"),
                                    link,
                                    placeholderFolder("R"),
                                    plainFile("R/desktop.ini"),
                                    placeholderFolder("S"),
                                    placeholderFile("S/a", false, true)};
    // S/a is not in sync but online only, so pending gives "" and S stays clear.
    markDirty(list);
    EXPECT_EQ(dirty(list), (Paths{"P", "P/Q", "R"}));
  }
}

TEST(LocalEntryTest, PendingFilesLeavesOutFoldersAndSortsByBytes) {
  LocalEntry mod = placeholderFile("a.txt", false);
  mod.Size = 7;
  LocalEntry added = plainFile("B.txt");
  added.Size = 3;
  std::vector<LocalEntry> list = {mod, plainFolder("New"), added, placeholderFile("c", true),
                                  plainFile("desktop.ini")};
  // "B" (0x42) sorts before "a" (0x61). The folder New is pending as "new" but is skipped for
  // being a folder.
  EXPECT_EQ(pendingFiles(list),
            (std::vector<PendingFile>{{"B.txt", 3, "new"}, {"a.txt", 7, "modified"}}));
}

TEST(LocalEntryTest, PendingFileJSON) {
  PendingFile f{"Docs/ä.txt", 12, "modified"};
  base::Json j = ToJSON(f);
  // Compares the whole text, so the key order and the unescaped ä are fixed too.
  EXPECT_EQ(base::Marshal(j), R"({"path":"Docs/ä.txt","size":12,"reason":"modified"})");
  PendingFile back;
  ASSERT_FALSE(FromJSON(j, back));
  EXPECT_EQ(back, f);
  PendingFile bad;
  EXPECT_TRUE(FromJSON(base::Json::parse(R"({"size":"x"})"), bad));
}

}  // namespace
}  // namespace davevizida::winsync
