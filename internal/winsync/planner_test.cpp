/*
 * Exercises the planner and the mass-deletion guard on small hand-made trees, with one randomized
 * comparison at the end. Fixtures build local entries and Nimbo items, a planning entry point or a
 * bare planner turns them into a plan, and the plan's actions and problems are compared as
 * rendered text together with the again and drift flags. The guard cases feed finished plans
 * through holdDeletes and its two counting wrappers to pin down when deletions are held back. The
 * closing test plans the same random trees twice, once over an item set and once over a view that
 * hides the set, and demands identical results.
 */
#include "internal/winsync/planner.h"

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/winsync/plan.h"
#include "internal/winsync/testing/plan_fixtures.h"

namespace davevizida::winsync {
namespace {

using namespace fixtures;
using Strings = std::vector<std::string>;

TEST(ActionTest, KindNamesAndTexts) {
  // Each name sits at the index equal to its ActionKind number. The numbers appear in log texts,
  // so inserting a kind in the middle of the enum makes this list fail from that point on.
  const Strings names = {
      "create-placeholder", "upload",       "upload-collision", "adopt-folder", "update-remote",
      "move-remote",        "rename-local", "refresh",          "rebind",       "delete-local",
      "mark-in-sync",       "download",     "dehydrate"};
  for (int n = 0; n < 13; ++n) EXPECT_EQ(String(static_cast<ActionKind>(n)), names[n]);
  // One past the last kind and one below the first: both ends of the range must fall back to the
  // numbered text instead of reading outside the names.
  EXPECT_EQ(String(static_cast<ActionKind>(13)), "action(13)");
  EXPECT_EQ(String(static_cast<ActionKind>(-1)), "action(-1)");

  // The text takes its left side from the local entry and its right side from To, so a rename that
  // changes nothing but letter case still shows both spellings.
  Action rename{ActionKind::kRenameLocal, file("Docs/a.txt", "I", "h-1"), item("I", "Docs/A.txt"),
                "", "Docs/A.txt"};
  EXPECT_EQ(rename.String(), "rename-local Docs/a.txt -> Docs/A.txt");
  // Local stays empty for this kind, so the path in the text has to come from the item.
  Action create{ActionKind::kCreatePlaceholder, {}, item("I", "Pics/x.jpg"), "", ""};
  EXPECT_EQ(create.String(), "create-placeholder Pics/x.jpg");
}

TEST(ProblemTest, JSON) {
  // 1767225600 seconds is midnight UTC; the 3600-second offset makes the printed clock read 01:00
  // with +01:00, and the 5 is nanoseconds, which must survive as nine decimal places.
  Problem p{"a:b", "name cannot be used on Windows: \"a:b\" contains ':'",
            base::Time::Unix(1767225600, 5, 3600)};
  EXPECT_EQ(base::Marshal(ToJSON(p)),
            R"({"path":"a:b","error":"name cannot be used on Windows: \"a:b\" contains ':'",)"
            R"("at":"2026-01-01T01:00:00.000000005+01:00"})");
  // The parsed value must equal the original, so neither the quotes inside the error text nor the
  // time may be altered on the way through JSON.
  Problem back;
  ASSERT_FALSE(FromJSON(ToJSON(p), back));
  EXPECT_EQ(back, p);
}

TEST(ItemSetTest, KeepsTheByteWiseFirstCaseVariant) {
  // Deliberately out of order, with a root item and with two different IDs at the same path
  // "docs". The root is dropped while both duplicates stay, which leaves four of the five items.
  itemSet s = newItemSet({item("2", "docs", true), item("1", "Docs", true), item("root", "", true),
                          item("3", "Docs/a.txt"), item("4", "docs")});
  EXPECT_EQ(s.items().size(), 4u);
  // The question matches item 2 byte for byte and still gets item 1. The answer depends on the
  // folded path alone, so every spelling of it leads to the same item.
  EXPECT_EQ(s.byPath("docs").item->ID, "1");  // Docs sorts before docs
  EXPECT_EQ(s.byPath("DOCS/A.TXT").item->ID, "3");
  // The root was left out when the set was built, so it can be reached neither by its empty path
  // nor by its ID.
  EXPECT_FALSE(s.byPath("").found());
  EXPECT_FALSE(s.byID("root").found());
  EXPECT_EQ(s.byID("2").item->Path, "docs");
  Strings order;
  for (const auto& i : s.items()) order.push_back(i.Path);
  // Shallower paths come first and byte order decides within one depth. A plain byte-wise sort
  // would put Docs/a.txt ahead of docs, because D sorts before d.
  EXPECT_EQ(order, (Strings{"Docs", "docs", "docs", "Docs/a.txt"}));
}

TEST(SamePlaceTest, Cases) {
  EXPECT_TRUE(samePlace("Docs/a.txt", "docs/a.txt"));
  // The base name is compared byte for byte, unlike the parent in the line above, so a change of
  // case in the last element counts as a move.
  EXPECT_FALSE(samePlace("Docs/a.txt", "Docs/A.txt"));
  EXPECT_FALSE(samePlace("a/x", "b/x"));
  EXPECT_TRUE(samePlace("x", "x"));
}

// One row of the decision tables: a full plan of local entries against Nimbo
// items, with what the index knows.
struct FullCase {
  std::string name;
  std::vector<LocalEntry> local;
  std::vector<syncengine::Item> items;
  std::map<std::string, Identity> known;
  // Rendered texts in plan order. The whole list is compared, so an extra, absent or misplaced
  // action fails the row.
  Strings actions;
  Strings problems = {};
  bool again = false;
  bool drift = false;
};

// Checks the four parts of a plan independently, so one run reports every part that differs. The
// name is attached to each check because many cases share these lines and the line alone would not
// tell which one failed.
void expectPlan(const plan& p, const Strings& actions, const Strings& problems, bool again,
                bool drift, const std::string& name) {
  EXPECT_EQ(render(p.actions), actions) << name;
  EXPECT_EQ(render(p.problems), problems) << name;
  EXPECT_EQ(p.again, again) << name;
  EXPECT_EQ(p.drift, drift) << name;
}

TEST(PlanFullTest, DecisionTables) {
  LocalEntry foreign = folder("Link", "", "");
  // The folder fixture yields a synced placeholder, so its flags and identity are taken away again
  // before the entry is marked foreign.
  foreign.Placeholder = foreign.InSync = false;
  foreign.Identity.reset();
  foreign.Foreign = true;
  // Still a placeholder, but without an identity there is no ID to look for, so such an entry can
  // be matched to a Nimbo item by its path alone.
  LocalEntry noIdentity = file("x.txt", "", "");
  noIdentity.Identity.reset();
  LocalEntry noIdentityFolder = folder("Docs", "", "");
  noIdentityFolder.Identity.reset();

  // Columns follow FullCase; a row that stops early expects no problems and false flags. Local
  // entries need not be listed parents first: one row gives new.txt before NewDir, yet the plan
  // has NewDir first. For moves inside moves, trace the paths: moving Old to New carries Old/Sub
  // to New/Sub, so the second action starts from sub@New/Sub and not from Old/Sub. Files that end
  // up in place through such a folder move get no action of their own.
  const std::vector<FullCase> cases = {
      {"foreign folder: nothing, contents not decided",
       {foreign, file("Link/x", "gone", "h-1")},
       {},
       {},
       {}},
      {"plain ignored file in a synced folder, Nimbo item of the same name",
       {folder("D", "d", "folder"), plainFile("D/desktop.ini")},
       {item("d", "D", true), item("i", "D/desktop.ini")},
       {},
       {},
       {"D/desktop.ini: a local item that Nimbo Zovaz does not sync is in the way"}},
      {"plain folder, folder at its path: adopt",
       {plainFolder("New")},
       {item("n", "New", true)},
       {},
       {"adopt-folder New item=n@New"}},
      {"plain file replacing a known placeholder: update-remote from the index's version",
       {plainFile("a.txt")},
       {item("a", "a.txt", false, "h-2")},
       {{"a.txt", {"a", "h-1"}}},
       {"update-remote a.txt base=h-1 item=a@a.txt"}},
      {"plain file, index knows nothing, Nimbo has a file: collision, then its placeholder",
       {plainFile("a.txt")},
       {item("a", "a.txt", false, "h-2")},
       {},
       {"upload-collision a.txt item=a@a.txt", "create-placeholder a.txt item=a@a.txt"}},
      {"plain file, index knows the path with an empty version: collision",
       {plainFile("a.txt")},
       {item("a", "a.txt", false, "h-2")},
       {{"a.txt", {"a", ""}}},
       {"upload-collision a.txt item=a@a.txt", "create-placeholder a.txt item=a@a.txt"}},
      {"plain folder meets a Nimbo file: collision, contents wait",
       {plainFolder("X"), plainFile("X/inner")},
       {item("x", "X")},
       {},
       {"upload-collision X item=x@X", "create-placeholder X item=x@X"},
       {},
       true},
      {"plain item, nothing in Nimbo: upload",
       {plainFile("new.txt"), plainFolder("NewDir")},
       {},
       {},
       {"upload NewDir", "upload new.txt"}},
      {"placeholder folder gone, Dirty: upload, contents decided one by one",
       {dirty(folder("Old", "old", "folder")), plainFile("Old/new.txt"),
        file("Old/kept.txt", "k", "h-1")},
       {},
       {},
       {"upload Old", "delete-local Old/kept.txt", "upload Old/new.txt"}},
      {"placeholder folder gone, not Dirty: delete-local, contents not decided",
       {folder("Old", "old", "folder"), file("Old/a", "a", "h-1"), file("Old/b", "b", "h-1")},
       {},
       {},
       {"delete-local Old"}},
      {"placeholder file gone: in sync deleted, changed kept",
       {file("gone.txt", "g", "h-1"), notInSync(file("mine.txt", "m", "h-1"))},
       {},
       {},
       {"delete-local gone.txt", "upload mine.txt"}},
      {"placeholder renamed locally in case only: move-remote",
       {file("A.txt", "a", "h-1")},
       {item("a", "a.txt", false, "h-1")},
       {},
       {"move-remote A.txt item=a@a.txt"}},
      {"placeholder renamed locally: move-remote with the Nimbo path",
       {file("b.txt", "a", "h-1")},
       {item("a", "a.txt", false, "h-1")},
       {},
       {"move-remote b.txt item=a@a.txt"}},
      {"placeholder folder moved locally: one move, children in place after it",
       {folder("New", "old", "folder"), file("New/f.txt", "f", "h-1"),
        folder("New/Sub", "sub", "folder"), file("New/Sub/g", "g", "h-1")},
       {item("old", "Old", true), item("f", "Old/f.txt", false, "h-1"),
        item("sub", "Old/Sub", true), item("g", "Old/Sub/g", false, "h-1")},
       {},
       {"move-remote New item=old@Old"}},
      {"a folder moved inside a moved folder: each move counts the one before",
       {folder("New", "old", "folder"), folder("New/Sub2", "sub", "folder"),
        file("New/Sub2/g", "g", "h-1"), file("New/Sub2/Ä", "ä", "h-1")},
       {item("old", "Old", true), item("sub", "Old/Sub", true),
        item("g", "Old/Sub/g", false, "h-1"), item("ä", "OLD/SUB/Ä", false, "h-1")},
       {},
       {"move-remote New item=old@Old", "move-remote New/Sub2 item=sub@New/Sub"}},
      {"placeholder elsewhere in Nimbo, its path taken by another item: rename-local",
       {file("x.txt", "a", "h-1")},
       {item("a", "y.txt", false, "h-1"), item("b", "x.txt", false, "h-9")},
       {},
       {"rename-local x.txt -> y.txt item=a@y.txt", "create-placeholder x.txt item=b@x.txt"},
       {},
       true},
      {"placeholder folder elsewhere, its path taken: rename-local, both folders wait",
       {folder("F", "a", "folder"), file("F/in", "in", "h-1")},
       {item("a", "G", true), item("b", "F", true), item("in", "G/in", false, "h-1"),
        item("c", "F/c")},
       {},
       {"rename-local F -> G item=a@G", "create-placeholder F item=b@F",
        "create-placeholder F/c item=c@F/c"},
       {},
       true},
      {"placeholder folder in place: rebind when the identity differs",
       {folder("D", "d", "old-version"), folder("E", "e", "folder"), noIdentityFolder},
       {item("d", "D", true), item("e", "E", true), item("docs", "Docs", true)},
       {},
       {"rebind D item=d@D", "rebind Docs item=docs@Docs"}},
      {"placeholder file without identity matched by path: collision, then its placeholder",
       {noIdentity},
       {item("x", "x.txt", false, "h-1")},
       {},
       {"upload-collision x.txt item=x@x.txt", "create-placeholder x.txt item=x@x.txt"}},
      {"placeholder file not in sync: online marks, hydrated updates from its version",
       {notInSync(online(file("on.txt", "on", "h-1"))), notInSync(file("hy.txt", "hy", "h-1"))},
       {item("on", "on.txt", false, "h-2"), item("hy", "hy.txt", false, "h-2")},
       {},
       {"update-remote hy.txt base=h-1 item=hy@hy.txt", "mark-in-sync on.txt item=on@on.txt"}},
      {"in sync, same content under another ID: rebind only",
       {file("f.txt", "x", "h-5")},
       {item("y", "f.txt", false, "h-5")},
       {},
       {"rebind f.txt item=y@f.txt"}},
      {"in sync, other content: refresh",
       {file("f.txt", "x", "h-5")},
       {item("y", "f.txt", false, "g-7")},
       {},
       {"refresh f.txt item=y@f.txt"}},
      {"pinned online-only, same content: rebind first, then download",
       {pinned(online(file("p.txt", "p", "h-5")))},
       {item("p", "p.txt", false, "h-5-extra")},
       {},
       {"rebind p.txt item=p@p.txt", "download p.txt item=p@p.txt"}},
      {"unpinned hydrated, same content: dehydrate",
       {unpinned(file("u.txt", "u", "h-5"))},
       {item("u", "u.txt", false, "h-5")},
       {},
       {"dehydrate u.txt item=u@u.txt"}},
      {"Nimbo names Windows refuses: problems, a folder blocks its contents",
       {},
       {item("1", "aux.txt"), item("2", "end."), item("3", "Bad:Dir", true),
        item("4", "Bad:Dir/x")},
       {},
       {},
       {"Bad:Dir: name cannot be used on Windows: \"Bad:Dir\" contains ':'",
        "aux.txt: name cannot be used on Windows: \"aux.txt\" is a reserved device name",
        "end.: name cannot be used on Windows: \"end.\" ends with a dot or space"}},
      {"Nimbo holds Docs and docs: Docs placed, docs a problem, nothing below either",
       {},
       {item("1", "Docs", true), item("2", "docs", true), item("3", "Docs/x"), item("4", "docs/y")},
       {},
       {"create-placeholder Docs item=1@Docs"},
       {"docs: Nimbo has another item whose name differs only in letter case (Docs)"}},
      // NTFS holds "ς" and "σ" as one name: one placeholder, one problem,
      // rather than a second placement that finds the first in its way.
      {"Nimbo names that differ only in a case NTFS folds",
       {},
       {item("1", "σ.txt"), item("2", "ς.txt"), item("3", "ſ", true), item("4", "S", true)},
       {},
       {"create-placeholder S item=4@S", "create-placeholder ς.txt item=2@ς.txt"},
       {"ſ: Nimbo has another item whose name differs only in letter case (S)",
        "σ.txt: Nimbo has another item whose name differs only in letter case (ς.txt)"}},
      {"Nimbo item whose folder is neither local nor placed: again, nothing",
       {},
       {item("x", "P/x")},
       {},
       {},
       {},
       true},
      // A placeholder matched by path to an item of the other kind stands for
      // nothing: decided as an orphan, the item placed.
      {"placeholder folder meets a Nimbo file at its path",
       {noIdentityFolder},
       {item("f", "Docs", false, "h-1")},
       {},
       {"delete-local Docs", "create-placeholder Docs item=f@Docs"}},
      {"placeholder file meets a Nimbo folder at its path",
       {file("x", "unknown", "h-1")},
       {item("d", "x", true), item("c", "x/child")},
       {},
       {"delete-local x", "create-placeholder x item=d@x",
        "create-placeholder x/child item=c@x/child"}},
      {"dirty placeholder folder meets a Nimbo file: kept and uploaded",
       {dirty(noIdentityFolder), plainFile("Docs/new")},
       {item("f", "Docs", false, "h-1")},
       {},
       {"upload Docs", "upload Docs/new"},
       {"Docs: a local item that Nimbo Zovaz does not sync is in the way"}},
  };
  for (const FullCase& c : cases) {
    // The row's map is wrapped as the planner's known function, so an update-remote row gets its
    // base from there: a.txt was last synced as h-1, which becomes the base even though Nimbo
    // already holds h-2.
    plan p = planFull(c.local, c.items, knownOf(c.known));
    expectPlan(p, c.actions, c.problems, c.again, c.drift, c.name);
  }
}

TEST(PlanFullTest, WorkedExample) {
  // Docs agrees on both sides and yields nothing. Docs/a.txt is in sync at old-1 while Nimbo has
  // new-2, so it is refreshed; new.txt is unknown to Nimbo, so it is uploaded. Nothing local
  // claims Pics or its file, so both get placeholders.
  std::vector<LocalEntry> local = {folder("Docs", "docs", "folder"),
                                   file("Docs/a.txt", "a", "old-1"), plainFile("new.txt")};
  std::vector<syncengine::Item> items = {item("docs", "Docs", true),
                                         item("a", "Docs/a.txt", false, "new-2"),
                                         item("pics", "Pics", true), item("x", "Pics/x.jpg")};
  plan p = planFull(local, items, nullptr);
  // Local decisions come first, the shallower new.txt before Docs/a.txt, and the placements
  // follow, with Pics ahead of the file that needs it as a folder.
  expectPlan(
      p,
      {"upload new.txt", "refresh Docs/a.txt item=a@Docs/a.txt",
       "create-placeholder Pics item=pics@Pics", "create-placeholder Pics/x.jpg item=x@Pics/x.jpg"},
      {}, false, false, "worked example");
}

TEST(PlanFullTest, EmptyLocalTreeGetsPlaceholdersParentsFirst) {
  // A/B/c is listed before both of its folders. The plan must still create A, then A/B, then
  // A/B/c, since the executor works in list order and a placeholder needs its folder to exist.
  std::vector<syncengine::Item> items = {item("c", "A/B/c"), item("b", "A/B", true), item("z", "Z"),
                                         item("a", "A", true), item("q", "A/q?")};
  plan p = planFull({}, items, nullptr);
  expectPlan(p,
             {"create-placeholder A item=a@A", "create-placeholder Z item=z@Z",
              "create-placeholder A/B item=b@A/B", "create-placeholder A/B/c item=c@A/B/c"},
             {"A/q?: name cannot be used on Windows: \"q?\" contains '?'"}, false, false, "empty");
}

TEST(PlanFullTest, SomethingUndecidedInTheWayIsDrift) {
  // Decided entries in the way are problems; an undecided one (only an
  // incremental plan's exists can see one) is drift.
  itemSet rv = newItemSet({item("x", "x.txt")});
  // No decide call comes before place, so this callback is the planner's sole source for what
  // stands at x.txt. The planner keeps a reference to rv, which therefore has to outlive it.
  planner p(rv, nullptr, [](std::string_view path) { return path == "x.txt"; });
  p.place(item("x", "x.txt"));
  // result can be called on an rvalue only: it ends the planner's use and hands its lists over,
  // hence the move.
  plan out = std::move(p).result();
  EXPECT_TRUE(out.actions.empty());
  EXPECT_TRUE(out.drift);
}

TEST(PlanLocalTest, CollisionsArePlacedAfterTheirStep) {
  // Two items, but a single local entry below. Item a is met by the plain file and placed again
  // after the collision; b has no local entry and shows that a local plan does not go through the
  // rest of the set.
  itemSet rv = newItemSet({item("a", "a.txt"), item("b", "b.txt")});
  auto got = planLocal({plainFile("a.txt")}, rv, nullptr, nullptr);
  EXPECT_FALSE(got.err);
  // b.txt is not placed here: the poll and the full reconcile do that.
  expectPlan(got.value,
             {"upload-collision a.txt item=a@a.txt", "create-placeholder a.txt item=a@a.txt"}, {},
             false, false, "collision");
}

TEST(PlanLocalTest, RenameTargetTakenLocallyIsAProblem) {
  // The placeholder at x.txt carries ID a, which Nimbo has at y.txt, while x.txt belongs to item
  // b. That calls for rename-local to y.txt, as in the decision table, but here the target is
  // occupied.
  itemSet rv = newItemSet({item("a", "y.txt"), item("b", "x.txt")});
  // Reports the target as taken by something this plan does not decide. The rename must then be
  // dropped entirely: with no action planned, the local file stays where it is.
  auto exists = [](std::string_view path) { return path == "y.txt"; };
  auto got = planLocal({file("x.txt", "a", "h-1")}, rv, nullptr, exists);
  expectPlan(got.value, {}, {"x.txt: cannot rename to y.txt: something is already there"}, false,
             false, "taken");
}

TEST(PlanLocalTest, NoRenameToAPathWindowsCannotHold) {
  // On disk a\b.txt would be b.txt inside the folder a: the local file
  // would land in another folder.
  itemSet rv = newItemSet({item("a", "a\\b.txt"), item("b", "x.txt")});
  // With no exists function every target counts as free, so the refusal can come from the name
  // check alone.
  auto got = planLocal({file("x.txt", "a", "h-1")}, rv, nullptr, nullptr);
  // Nimbo's name holds a single backslash. The error text quotes and escapes it, which doubles it,
  // and the C++ literal doubles it once more, giving four here.
  expectPlan(got.value, {},
             {"x.txt: cannot rename to a\\b.txt: name cannot be used on Windows: "
              "\"a\\\\b.txt\" contains '\\\\'"},
             false, false, "backslash");
}

// planChanges over a local tree and index given as tables.
struct ChangesFixture {
  std::map<std::string, LocalEntry> disk;     // by folded path
  std::map<std::string, std::string> synced;  // item ID to local path
  // Every path the plan asked for, in order and including the root, so that a case can also assert
  // which paths were left alone.
  Strings lookedUp;

  // The returned function keeps a pointer to this fixture, so the fixture must stay alive and in
  // place while planning runs. Paths are folded before the search to imitate a file system that
  // ignores case, and the root is answered without being in disk.
  lookupFunc lookup() {
    return [this](std::string_view path) -> std::optional<LocalEntry> {
      lookedUp.emplace_back(path);
      if (path.empty()) return placeholderRoot();
      auto it = disk.find(foldKey(path));
      if (it == disk.end()) return std::nullopt;
      return it->second;
    };
  }
  // What the index would say: the local path at which an ID was last synced. IDs are compared
  // exactly, without the folding used for paths.
  pathOfFunc pathOf() {
    return [this](std::string_view id) -> std::optional<std::string> {
      auto it = synced.find(std::string(id));
      if (it == synced.end()) return std::nullopt;
      return it->second;
    };
  }
  void put(LocalEntry e) {
    // The key is taken before the entry is moved away, because its Path may be empty afterwards.
    std::string key = foldKey(e.Path);
    disk[key] = std::move(e);
  }
};

// A deletion carries just the ID. Where the item stood has to come from pathOf, since there is no
// item left to read a path from.
syncengine::Change deletion(std::string id) {
  return {true, std::move(id), std::nullopt};
}
syncengine::Change changed(syncengine::Item i) {
  // Copied out first, because the item itself is moved into the change on the next line.
  std::string id = i.ID;
  return {false, id, std::move(i)};
}

TEST(PlanChangesTest, Cases) {
  {
    // Nothing was ever synced under this ID, so there is no local path to act on. The deletion is
    // dropped before any lookup, which the empty lookedUp confirms.
    ChangesFixture f;
    itemSet rv = newItemSet({});
    auto got = planChanges({deletion("never")}, rv, nullptr, f.lookup(), f.pathOf());
    expectPlan(got.value, {}, {}, false, false, "unknown deletion");
    EXPECT_TRUE(f.lookedUp.empty());
  }
  {
    ChangesFixture f;
    // The index puts d at Docs/a.txt, but the placeholder found there belongs to "other". Deleting
    // by path would remove the wrong item, so the plan does nothing and reports drift.
    f.synced["d"] = "Docs/a.txt";
    f.put(file("Docs/a.txt", "other", "h-1"));
    itemSet rv = newItemSet({});
    auto got = planChanges({deletion("d")}, rv, nullptr, f.lookup(), f.pathOf());
    expectPlan(got.value, {}, {}, false, true, "placeholder carries another identity");
  }
  {
    ChangesFixture f;
    f.synced["d"] = "Docs/a.txt";
    f.synced["m"] = "Docs/m.txt";
    f.put(file("Docs/a.txt", "d", "h-1"));
    // Both items are gone from Nimbo, but this file has local changes. The in-sync one is deleted,
    // while this one is uploaded so that the changes are not lost.
    f.put(notInSync(file("Docs/m.txt", "m", "h-1")));
    itemSet rv = newItemSet({});
    auto got = planChanges({deletion("d"), deletion("m")}, rv, nullptr, f.lookup(), f.pathOf());
    expectPlan(got.value, {"delete-local Docs/a.txt", "upload Docs/m.txt"}, {}, false, false,
               "deletions");
  }
  {
    ChangesFixture f;
    // The last synced path lies in Old while Nimbo now has the item in New. Carrying an item from
    // folder to folder is left to a full reconcile, so the result is drift without an action.
    f.synced["a"] = "Old/a.txt";
    itemSet rv = newItemSet({item("a", "New/a.txt")});
    auto got = planChanges({changed(item("a", "New/a.txt"))}, rv, nullptr, f.lookup(), f.pathOf());
    expectPlan(got.value, {}, {}, false, true, "moved in another folder");
  }
  {
    ChangesFixture f;
    f.put(folder("Docs", "docs", "folder"));
    itemSet rv = newItemSet({item("n", "Docs/new.txt"), item("docs", "Docs", true)});
    // Three new items, three outcomes. Docs is on disk, so its new file gets a placeholder; "a*"
    // cannot be a Windows name and becomes a problem; Nowhere has no local folder, so its item
    // waits and again is set.
    auto got = planChanges({changed(item("n", "Docs/new.txt")), changed(item("bad", "Docs/a*")),
                            changed(item("q", "Nowhere/q"))},
                           rv, nullptr, f.lookup(), f.pathOf());
    expectPlan(got.value, {"create-placeholder Docs/new.txt item=n@Docs/new.txt"},
               {"Docs/a*: name cannot be used on Windows: \"a*\" contains '*'"}, true, false,
               "new items");
    // A refused name is never looked up: a lookup of "a*" would match
    // another local file.
    for (const std::string& p : f.lookedUp) EXPECT_EQ(p.find('*'), std::string::npos) << p;
  }
  {
    // Below a folder whose name Windows refuses, nothing is looked up or
    // placed: on disk the path would name another item (x\y/c is x/y/c,
    // Docs./d.txt is Docs/d.txt, a*/b.txt matches any folder starting with a).
    ChangesFixture f;
    // These entries are what the refused paths would hit if they reached the disk. Should one be
    // looked up after all, the fixture has something to find and the plan would no longer be
    // empty.
    f.put(folder("x", "x", "folder"));
    f.put(folder("x/y", "y", "folder"));
    f.put(file("x/y/c", "local", "h-1"));
    f.put(folder("Docs", "docs", "folder"));
    f.put(file("Docs/d.txt", "d0", "h-1"));
    f.put(folder("ab", "ab", "folder"));
    itemSet rv = newItemSet({});
    // Just the first change is itself a refused name, so it alone becomes a problem. The other
    // three lie below a refused folder and are passed over without a problem each and without
    // setting again.
    auto got = planChanges({changed(item("xy", "x\\y", true)), changed(item("c", "x\\y/c")),
                            changed(item("d", "Docs./d.txt")), changed(item("s", "a*/b.txt"))},
                           rv, nullptr, f.lookup(), f.pathOf());
    expectPlan(got.value, {}, {"x\\y: name cannot be used on Windows: \"x\\\\y\" contains '\\\\'"},
               false, false, "refused folders");
    // checkWindowsPath yields an error for a path Windows refuses, so a false result means the
    // path was allowed to be looked up.
    for (const std::string& p : f.lookedUp) EXPECT_FALSE(checkWindowsPath(p)) << "looked up " << p;
  }
  {
    // An item at a local path that has an entry is decided: here an in-sync
    // placeholder with older content is refreshed.
    ChangesFixture f;
    f.synced["a"] = "a.txt";
    f.put(file("a.txt", "a", "h-1"));
    itemSet rv = newItemSet({item("a", "a.txt", false, "h-2")});
    // The root is among the changes as well and must add nothing to the plan; the single refresh
    // comes from a.txt going from h-1 to h-2.
    auto got =
        planChanges({changed(item("a", "a.txt", false, "h-2")), changed(syncengine::RootItem())},
                    rv, nullptr, f.lookup(), f.pathOf());
    expectPlan(got.value, {"refresh a.txt item=a@a.txt"}, {}, false, false, "refresh");
  }
}

TEST(GuardTest, Thresholds) {
  struct Case {
    uint64_t victims, total;
    bool held;
  };
  // The rows place the limits: deletions are held from 20 victims on if they are more than half of
  // the total, and above 5000 victims whatever the total. So 19 of 19 pass, 20 of 40 is exactly
  // half and passes, and 5001 of a million are held. Two to the power of 60 is also exactly half
  // of its total, but far above 5000.
  const std::vector<Case> cases = {{19, 19, false},
                                   {20, 39, true},
                                   {20, 40, false},
                                   {5001, 1000000, true},
                                   {5000, 1000000, false},
                                   {0, 0, false},
                                   {1ull << 60, 1ull << 61, true},
                                   // total * 50 must not wrap around.
                                   {20, UINT64_MAX, false},
                                   {UINT64_MAX, UINT64_MAX, true}};
  for (const Case& c : cases) {
    plan p;
    // One deletion, whatever number of victims the row names: a single folder action can remove
    // many items, so the guard has to judge by the counts it is given and not by the length of the
    // list.
    p.actions = {{ActionKind::kDeleteLocal, file("x", "x", "h"), {}, "", ""}};
    guarded g = holdDeletes(p, c.victims, c.total);
    // held reports the victims, not the number of actions taken out, and is zero when the plan
    // passes.
    EXPECT_EQ(g.held, c.held ? c.victims : 0) << c.victims << "/" << c.total;
    EXPECT_EQ(g.plan.actions.size(), c.held ? 0u : 1u);
  }
}

TEST(GuardTest, AHeldPlanKeepsEverythingButTheDeletionsInOrder) {
  plan p;
  // The two deletions are separated by other actions, so removing them must close the gaps without
  // reordering the rest, as the executor depends on list order.
  p.actions = {{ActionKind::kUpload, plainFile("n"), {}, "", ""},
               {ActionKind::kDeleteLocal, file("d1", "1", "h"), {}, "", ""},
               {ActionKind::kMoveRemote, file("m", "m", "h"), item("m", "o"), "", ""},
               {ActionKind::kDeleteLocal, file("d2", "2", "h"), {}, "", ""},
               {ActionKind::kCreatePlaceholder, {}, item("c", "c"), "", ""}};
  p.problems = {{"x", "y", {}}};
  // Both flags are set beforehand to show that holding deletions back does not clear a request to
  // plan again or to reconcile.
  p.again = p.drift = true;
  guarded g = holdDeletes(p, 20, 20);
  EXPECT_EQ(g.held, 20u);
  EXPECT_EQ(render(g.plan.actions),
            (Strings{"upload n", "move-remote m item=m@o", "create-placeholder c item=c@c"}));
  EXPECT_EQ(g.plan.problems.size(), 1u);
  EXPECT_TRUE(g.plan.again && g.plan.drift);
}

TEST(GuardTest, LocalListCountsAFolderWithWhatIsBelowIt) {
  // Builds a list with 21 placeholders plus the given number of siblings: Docs, Docs2 and 19 files
  // in Docs. Docs/plain is no placeholder and counts neither as a victim nor in the total, so 20
  // siblings make 41 and 18 make 39.
  auto tree = [](int siblings) {
    std::vector<LocalEntry> local = {folder("Docs", "d", "folder"), plainFile("Docs/plain"),
                                     folder("Docs2", "d2", "folder")};
    for (int i = 0; i < 19; ++i) local.push_back(file("Docs/f" + std::to_string(i), "i", "h"));
    for (int i = 0; i < siblings; ++i)
      local.push_back(file("Docs2/f" + std::to_string(i), "j", "h"));
    return local;
  };
  plan p;
  // Spelled "docs" while the list has "Docs", so the subtree must be found under case folding.
  // Docs2 begins with the same letters, which a bare prefix test without the separator would
  // wrongly count.
  p.actions = {{ActionKind::kDeleteLocal, folder("docs", "d", "folder"), {}, "", ""}};
  // The folder and its 19 placeholders are 20 victims; Docs2 beside it is
  // not one of them. 20 of 41: not held; 20 of 39: held.
  guarded g = guardMassDelete(p, tree(20));
  EXPECT_EQ(g.held, 0u);
  EXPECT_EQ(g.plan.actions.size(), 1u);
  g = guardMassDelete(p, tree(18));
  EXPECT_EQ(g.held, 20u);
  EXPECT_TRUE(g.plan.actions.empty());
}

TEST(GuardTest, IndexedCountsTheSubtreeAndOneForAPathWithoutEntries) {
  index idx;
  // Docs and its 18 files make 19 entries. Docs2 has no entry of its own, so its 20 files bring
  // the index to 39.
  idx.set("Docs", "d", "folder");
  for (int i = 0; i < 18; ++i) idx.set("Docs/f" + std::to_string(i), "f" + std::to_string(i), "h");
  for (int i = 0; i < 20; ++i) idx.set("Docs2/g" + std::to_string(i), "g" + std::to_string(i), "h");
  plan p;
  // The second deletion has no entry in the index. It still counts as one victim, which lifts 19
  // to the 20 at which the guard begins to act.
  p.actions = {{ActionKind::kDeleteLocal, folder("Docs", "d", "folder"), {}, "", ""},
               {ActionKind::kDeleteLocal, file("unrecorded", "u", "h"), {}, "", ""}};
  // 19 + 1 = 20 of 39.
  guarded g = guardMassDeleteIndexed(p, idx);
  EXPECT_EQ(g.held, 20u);
  // One more entry outside both deletions raises the total to 40. The same 20 victims are now
  // exactly half, so both deletions stay in the plan.
  idx.set("Other", "o", "h");  // 20 of 40
  g = guardMassDeleteIndexed(p, idx);
  EXPECT_EQ(g.held, 0u);
  EXPECT_EQ(g.plan.actions.size(), 2u);
}

}  // namespace
}  // namespace davevizida::winsync

namespace davevizida::winsync {
namespace {

using namespace fixtures;

// Answers from an item set through the plain view interface, so that a
// planner over it keeps its claims by item ID: the way every other view is
// planned, and the reference for the shortcuts a planner takes over an item
// set.
class forwardingView final : public remoteView {
 public:
  // Keeps a reference, so the set must outlive the view. The planner sees a remoteView that is not
  // an item set and therefore cannot use the set's numbers or walks.
  explicit forwardingView(itemSet& set) : set(set) {}
  Found byID(std::string_view id) override { return set.byID(id); }
  Found byPath(std::string_view path) override { return set.byPath(path); }

 private:
  itemSet& set;
};

// A small random tree on both sides with every kind of disagreement the
// planner knows: case variants, shared and moved IDs, kinds that differ,
// files changed on either side, foreign and ignored items.
struct randomTrees {
  std::vector<LocalEntry> local;
  std::vector<syncengine::Item> items;
  // By folded path, so that spellings differing in case share one entry.
  std::map<std::string, Identity> known;
};

// Draws from the caller's generator, so successive calls continue one sequence and give different
// trees.
randomTrees makeRandomTrees(std::mt19937& rng) {
  // A short list, so that paths collide often. It holds case pairs inside and outside ASCII, a
  // name that is ignored and two that Windows refuses.
  const Strings names = {"a", "A", "b", "Ä", "ä", "c.txt", "C.TXT", "desktop.ini", "aux", "x."};
  const Strings versions = {"h-1", "h-2", "g-1"};
  auto pick = [&](const Strings& from) { return from[rng() % from.size()]; };
  auto path = [&] {
    std::string p = pick(names);
    // Adds up to two further names, giving paths of one to three elements. Parents are not created
    // along with them, so items and entries without their folder occur too.
    for (int depth = static_cast<int>(rng() % 3); depth > 0; --depth) p += "/" + pick(names);
    return p;
  };
  // Twelve IDs shared by items, entries and the index make duplicates, moves and stale identities
  // common.
  auto id = [&] { return "id" + std::to_string(rng() % 12); };
  randomTrees t;
  for (int n = static_cast<int>(rng() % 14); n > 0; --n) {
    const bool dir = rng() % 2 == 0;
    // C++ does not fix the order in which these arguments draw from the generator, so one seed may
    // give other trees under another compiler.
    t.items.push_back(item(id(), path(), dir, pick(versions)));
  }
  // Now and then the root is among the items, where both ways of planning have to leave it out.
  if (rng() % 8 == 0) t.items.push_back(item("root", "", true));
  for (int n = static_cast<int>(rng() % 14); n > 0; --n) {
    LocalEntry e;
    e.Path = path();
    e.IsDir = rng() % 2 == 0;
    e.Placeholder = rng() % 4 != 0;
    e.Foreign = rng() % 16 == 0;
    // About one placeholder in eight stays without an identity, which forces a match by path.
    if (e.Placeholder && rng() % 8 != 0) e.Identity = Identity{id(), pick(versions)};
    e.InSync = rng() % 3 != 0;
    e.Online = !e.IsDir && rng() % 3 == 0;
    e.Pinned = !e.IsDir && rng() % 4 == 0;
    // Pinned and unpinned exclude each other here, and neither is set on a folder.
    e.Unpinned = !e.IsDir && !e.Pinned && rng() % 4 == 0;
    e.Dirty = e.IsDir && rng() % 2 == 0;
    t.local.push_back(e);
    // A later entry with the same folded path overwrites the earlier identity, so known holds one
    // answer per place.
    if (rng() % 3 == 0) t.known[foldKey(e.Path)] = Identity{id(), pick(versions)};
  }
  return t;
}

TEST(PlanFullTest, AnItemSetPlansAsEveryOtherViewDoes) {
  // A fixed seed, so a failing round can be run again in the same build by its number.
  std::mt19937 rng(46);
  for (int round = 0; round < 3000; ++round) {
    randomTrees t = makeRandomTrees(rng);
    knownFunc known = [&](std::string_view p) -> std::optional<Identity> {
      auto it = t.known.find(foldKey(p));
      if (it == t.known.end()) return std::nullopt;
      return it->second;
    };
    plan got = planFull(t.local, t.items, known);

    itemSet set = newItemSet(t.items);
    forwardingView view(set);
    // Given the same known function and no exists, so the kind of view is the one difference in
    // what the two planners are told.
    planner reference(view, known, nullptr);
    // planFull takes the entries in any order, but decide needs parents first, so the reference
    // sorts its own copy.
    std::vector<LocalEntry> sorted = t.local;
    sortParentsFirst(sorted, [](const LocalEntry& e) -> const std::string& { return e.Path; });
    // Every entry is decided before the first item is placed: place must know which items local
    // entries have claimed, or it would plan placeholders for items already on disk.
    for (const LocalEntry& e : sorted) reference.decide(e);
    for (const syncengine::Item& i : set.items()) reference.place(i);
    plan want = std::move(reference).result();

    // Order counts here as well as content. ASSERT ends the test at the first differing round,
    // since later rounds would mostly repeat the same cause.
    ASSERT_EQ(got.actions, want.actions) << "round " << round;
    ASSERT_EQ(got.problems, want.problems) << "round " << round;
    ASSERT_EQ(got.again, want.again) << "round " << round;
    ASSERT_EQ(got.drift, want.drift) << "round " << round;
  }
}

}  // namespace
}  // namespace davevizida::winsync
