/*
 * Runs hand-made lists of sync actions through the executor and checks what is left behind. An
 * execWorld supplies the surroundings the tests share: a placeholder file system double, an index
 * of path identities, a remote store behind an engine, a tracker of problems, a clock and captured
 * logs. A typical test seeds the file system and store, runs the actions, then compares the
 * runResult with those states, because a step's count, its problem, its index entry and its
 * placeholder can each go wrong separately. The last tests leave the executor itself and call
 * resolveFolder and exec directly.
 */
#include "internal/winsync/executor.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/matchers.h"
#include "internal/winsync/testing/exec_world.h"
#include "internal/winsync/testing/plan_fixtures.h"

namespace davevizida::winsync {
namespace {

using namespace fixtures;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Flattens the tracker's problems to "path: error" so a test can match them in one go. The
// snapshot does not keep the order of failure: in the creation test below "theirs" fails before
// "plain" but is listed after it, so expectations must follow the snapshot's order.
std::vector<std::string> problemTexts(tracker& t) {
  std::vector<std::string> out;
  for (const Problem& p : t.snapshot(0).Problems) out.push_back(p.Path + ": " + p.Error);
  return out;
}

class ExecutorTest : public ::testing::Test {
 protected:
  // Runs after each test of the fixture, but sees only the member w. Tests that build their own
  // execWorld get no such check from here.
  void TearDown() override {
    // No step leaves an upload counted.
    EXPECT_EQ(w.track.snapshot(0).Uploading, 0);
  }
  // GoogleTest builds a new fixture object for each test, so nothing put in this world carries
  // over to the next one.
  execWorld w;
};

TEST_F(ExecutorTest, AnEmptyPlanStillReportsItsProblemsAtNowAndKeepsItsFlags) {
  // The problem's own time, 5 seconds after the epoch, is far from the clock's, so the check on At
  // below can tell whether the run stamped it anew.
  Problem p{"Docs/a:b", "name cannot be used on Windows", base::Time::Unix(5, 0)};
  w.clock.Advance(std::chrono::minutes(3));
  runResult r = w.run({}, {p}, /*again=*/true, /*drift=*/true);
  EXPECT_EQ(r.done, 0);
  EXPECT_EQ(r.failed, 0);
  EXPECT_TRUE(r.again);
  EXPECT_TRUE(r.drift);
  Status s = w.track.snapshot(0);
  ASSERT_EQ(s.Problems.size(), 1u);
  EXPECT_EQ(s.Problems[0].Error, "name cannot be used on Windows");
  EXPECT_EQ(s.Problems[0].At, w.clock.Now());
  EXPECT_EQ(s.LastError, "Docs/a:b: name cannot be used on Windows");
}

// The third download cancels the context from inside its own step. That step still counts as done,
// and the check before the fourth ends the run, so "d" and "e" are never asked for.
TEST_F(ExecutorTest, StopsBetweenStepsWhenTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::string> downloaded;
  executor x = w.make();
  // The lambda refers to the local vector and cancel function, so both have to outlive the run of
  // x.
  x.download = [&](std::string_view rel) {
    downloaded.emplace_back(rel);
    if (downloaded.size() == 3) cancel();
  };
  std::vector<Action> actions;
  for (std::string p : {"a", "b", "c", "d", "e"})
    actions.push_back(act(ActionKind::kDownload, file(p, "id-" + p, "h-1")));
  runResult r = x.run(ctx, actions, {}, false, false);
  EXPECT_EQ(r.done, 3);
  EXPECT_THAT(downloaded, ElementsAre("a", "b", "c"));
}

TEST_F(ExecutorTest, BatchesOnlyConsecutiveCreationsInOneFolder) {
  // Each expected batch is the folder followed by the names created in it, so {"Docs", "a", "b"}
  // is one call that makes two files.
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> batches;
  };
  // The first case joins "Docs/a" and "docs/b", since folders are compared without regard to case,
  // and keeps the first spelling. In the second, "a/z" does not join "a/x" because "b/y" stands
  // between them: merging them would change the order of the steps. In the third, the top level is
  // the empty folder name.
  std::vector<Case> cases = {
      {{"Docs/a", "docs/b"}, {{"Docs", "a", "b"}}},
      {{"a/x", "b/y", "a/z"}, {{"a", "x"}, {"b", "y"}, {"a", "z"}}},
      {{"top", "Docs/c", "other"}, {{"", "top"}, {"Docs", "c"}, {"", "other"}}},
  };
  for (const Case& c : cases) {
    // A new world for each case, as Batches accumulates over runs and would otherwise still hold
    // the earlier cases' calls.
    execWorld world;
    for (std::string dir : {"Docs", "a", "b"}) world.fs.Put(folder(dir, "f-" + dir, "folder"));
    std::vector<Action> actions;
    int n = 0;
    for (const std::string& p : c.paths)
      actions.push_back(createAction(item("i" + std::to_string(++n), p)));
    runResult r = world.run(actions);
    // Done counts items, not calls: the first case makes one batch yet reports 2.
    EXPECT_EQ(r.done, static_cast<int64_t>(c.paths.size())) << c.paths[0];
    EXPECT_EQ(world.fs.Batches(), c.batches) << c.paths[0];
    for (const std::string& p : c.paths) {
      auto e = world.fs.Get(p);
      ASSERT_TRUE(e) << p;
      EXPECT_TRUE(e->Placeholder && e->InSync && e->Online) << p;
      EXPECT_TRUE(world.idx.at(p)) << p;
    }
  }
}

TEST_F(ExecutorTest, CreationsDeletedOrMovedSincePlannedAreDroppedAndCountedNowhere) {
  w.fs.Put(folder("Docs", "d", "folder"));
  executor x = w.make();
  std::vector<std::string> asked;
  // The executor puts this question for each creation before making it, and true drops that
  // creation. The paths are recorded to show that both were asked about, in plan order.
  x.stale = [&](const base::Context&, const syncengine::Item& item) {
    asked.push_back(item.Path);
    return item.ID == "gone";
  };
  runResult r =
      x.run(w.ctx, {createAction(item("gone", "Docs/old")), createAction(item("b", "Docs/b"))}, {},
            false, false);
  EXPECT_THAT(asked, ElementsAre("Docs/old", "Docs/b"));
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.failed, 0);
  // A dropped creation is neither done nor failed, so again is the only part of the result that
  // tells the caller the plan was out of date.
  EXPECT_TRUE(r.again);
  EXPECT_FALSE(w.fs.Get("Docs/old"));
  EXPECT_FALSE(w.idx.at("Docs/old"));
  EXPECT_TRUE(w.logs.Has("sync step skipped: deleted or moved in Nimbo since planned"));

  // A batch of which nothing is left makes no call at all.
  executor y = w.make();
  y.stale = [](const base::Context&, const syncengine::Item&) { return true; };
  runResult none = y.run(w.ctx, {createAction(item("c", "Docs/c"))}, {}, false, false);
  EXPECT_EQ(none.done + none.failed, 0);
  // The one batch is from the first run, as both executors work on the same file system.
  EXPECT_EQ(w.fs.Batches().size(), 1u);
}

TEST_F(ExecutorTest, ACreationMeetingItsOwnPlaceholderIsDoneAndAnyOtherItemIsInTheWay) {
  // The placeholder in place was brought to a newer version of the item
  // than the plan knew (after an upload collision, say): the index records
  // what is there, not the version the plan was made with.
  w.fs.Put(file("mine", "m", "h-2"));
  w.fs.Put(file("theirs", "someone-else", "h-1"));
  w.fs.Put(plainFile("plain"));
  runResult r = w.run({createAction(item("m", "mine")), createAction(item("t", "theirs")),
                       createAction(item("p", "plain"))});
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.failed, 2);
  EXPECT_TRUE(r.drift);
  EXPECT_EQ(w.idx.at("mine"), (Identity{"m", "h-2"}));
  EXPECT_FALSE(w.idx.at("theirs"));
  EXPECT_THAT(problemTexts(w.track),
              ElementsAre("plain: a local item is in the way: file already exists",
                          "theirs: a local item is in the way: file already exists"));
}

// Every outcome lands in one of four classes, each logged as a sync step.
TEST_F(ExecutorTest, ClassifiesEachOutcome) {
  // What one injected error should lead to. The problem text is empty where the run should add
  // none.
  struct Case {
    base::Error err;
    int64_t done, failed;
    bool busy, again;
    std::string problem;
  };
  // The two known errors are wrapped, so the executor has to recognise them through the wrapping
  // and not by their exact text. A file in use goes to busy, a local change asks for another pass,
  // and only the unknown error counts as failed.
  std::vector<Case> cases = {
      {{}, 1, 0, false, false, ""},
      {base::Wrapf(ErrFileInUse, "a: {}", ErrFileInUse), 0, 0, true, false, ""},
      {base::Wrapf(ErrLocalChanged, "a: {}", ErrLocalChanged), 0, 0, false, true, ""},
      {base::New("disk on fire"), 0, 1, false, false, "a: disk on fire"},
  };
  for (const Case& c : cases) {
    execWorld world;
    world.fs.Put(file("a", "id-a", "h-1"));
    // An earlier problem that only a success clears.
    world.track.fail("a", base::New("earlier"), world.clock.Now());
    // The success case passes an empty error here, which injects no failure.
    world.fs.Fail("Dehydrate", "a", c.err);
    runResult r = world.run({act(ActionKind::kDehydrate, file("a", "id-a", "h-1"))});
    std::string label = c.err ? c.err.Text() : "success";
    EXPECT_EQ(r.done, c.done) << label;
    EXPECT_EQ(r.failed, c.failed) << label;
    EXPECT_EQ(r.busy, c.busy ? std::vector<std::string>{"a"} : std::vector<std::string>{}) << label;
    EXPECT_EQ(r.again, c.again) << label;
    // Success clears the earlier problem and a failure replaces it. Busy and changed files leave
    // it standing, because neither outcome says anything about whether the old problem is solved.
    std::vector<std::string> problems = problemTexts(world.track);
    if (c.done == 1)
      EXPECT_THAT(problems, IsEmpty()) << label;
    else if (!c.problem.empty())
      EXPECT_THAT(problems, ElementsAre(c.problem)) << label;
    else
      EXPECT_THAT(problems, ElementsAre("a: earlier")) << label;
    EXPECT_TRUE(world.logs.Has("sync step")) << label;
    EXPECT_EQ(world.logs.Has("sync step failed"), c.failed == 1) << label;
  }
}

TEST_F(ExecutorTest, AnUnknownKindFailsAndADownloadWithoutAFunctionSucceeds) {
  // 13 is outside the known kinds, so the step must fail with the number in its text, and the run
  // must still go on to the download after it.
  Action odd = act(static_cast<ActionKind>(13), plainFile("x"));
  runResult r = w.run({odd, act(ActionKind::kDownload, file("y", "y", "h-1"))});
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_THAT(problemTexts(w.track), ElementsAre("x: unknown sync action action(13)"));
}

// A folder's delete-local confirms at most 20 of its file placeholders with
// the store, and removes nothing while any of them is still there.
TEST_F(ExecutorTest, DeleteLocalConfirmsAtMostTwentyFilePlaceholders) {
  // Leaves 27 entries in the file system, two folders and 25 files, but 26 in the index, since
  // "Old/sub" is not indexed. The counts below rest on these two numbers.
  auto layout = [](execWorld& world) {
    world.fs.Put(folder("Old", "o", "folder"));
    world.fs.Put(folder("Old/sub", "s", "folder"));
    world.idx.set("Old", "o", "folder");
    for (int i = 0; i < 25; ++i) {
      // Two digits make the order by name the same as the order by number, so f00 to f19 are the
      // first twenty.
      std::string p = fmt::format("Old/sub/f{:02}", i);
      world.fs.Put(file(p, "f" + std::to_string(i), "h-1"));
      world.idx.set(p, "f" + std::to_string(i), "h-1");
    }
  };
  {
    execWorld world;
    layout(world);
    runResult r = world.run({act(ActionKind::kDeleteLocal, folder("Old", "o", "folder"))});
    EXPECT_EQ(r.done, 1);
    EXPECT_FALSE(r.again);
    EXPECT_EQ(world.store->Calls("Stat"), 20);
    EXPECT_EQ(world.fs.Count(), 0u);
    EXPECT_EQ(world.idx.len(), 0u);
  }
  {
    execWorld world;
    layout(world);
    // f19 is the last of the twenty that get asked about, so this also shows that the whole sample
    // is checked before anything is removed. A file from f20 on would not be noticed.
    world.store->PutFile("Old/sub/f19", "still here");
    runResult r = world.run({act(ActionKind::kDeleteLocal, folder("Old", "o", "folder"))});
    EXPECT_EQ(r.done, 1);
    // Keeping the folder is not a failure: the step counts as done, and again asks for a new plan
    // that takes the surviving file into account.
    EXPECT_TRUE(r.again);
    EXPECT_EQ(world.store->Calls("Stat"), 20);
    EXPECT_EQ(world.fs.Count(), 27u);
    EXPECT_EQ(world.idx.len(), 26u);
  }
  {
    // Nothing to ask about: the folder's synced content goes at once.
    execWorld world;
    world.fs.Put(folder("Empty", "e", "folder"));
    world.fs.Put(folder("Empty/inner", "i", "folder"));
    runResult r = world.run({act(ActionKind::kDeleteLocal, folder("Empty", "e", "folder"))});
    EXPECT_EQ(r.done, 1);
    // Folders are not looked up in the store, only file placeholders are.
    EXPECT_EQ(world.store->Calls("Stat"), 0);
    EXPECT_EQ(world.fs.Count(), 0u);
  }
}

TEST_F(ExecutorTest, DeleteLocalKeepsWhatIsNotInNimboAndLeavesTheIndex) {
  w.fs.Put(folder("Docs", "d", "folder"));
  w.fs.Put(file("Docs/synced", "s", "h-1"));
  w.fs.Put(plainFile("Docs/new"));
  w.idx.set("Docs", "d", "folder");
  w.idx.set("Docs/synced", "s", "h-1");
  runResult r = w.run({act(ActionKind::kDeleteLocal, folder("Docs", "d", "folder"))});
  EXPECT_EQ(r.failed, 1);
  // The first "Docs: " is the problem's path added by problemTexts, the second belongs to the
  // error itself.
  EXPECT_THAT(problemTexts(w.track), ElementsAre("Docs: Docs: kept 2 items that are not in Nimbo"));
  EXPECT_FALSE(w.fs.Get("Docs/synced"));
  EXPECT_TRUE(w.fs.Get("Docs/new"));
  // The synced file is gone from disk but its entry stays, as a delete that fails part way does
  // not touch the index.
  EXPECT_EQ(w.idx.len(), 2u);
}

TEST_F(ExecutorTest, MarkInSyncTakesNimbosIdentityOnlyForTheSameContent) {
  w.store->PutFile("a", "alpha");
  w.store->PutFile("b", "beta");
  syncengine::Item a = w.synced("a"), b = w.synced("b");
  w.fs.Put(online(notInSync(file("a", a.ID, a.Version))));
  // The version differs from the one in Nimbo, so this placeholder is marked in sync but keeps its
  // own identity. Giving it Nimbo's would claim content that it does not have.
  w.fs.Put(online(notInSync(file("b", b.ID, "otherhash-4"))));
  w.fs.Put(online(notInSync(file("gone", "no-such-id", "h-1"))));
  w.fs.Put(notInSync(file("here", a.ID, a.Version)));  // data arrived meanwhile
  runResult r = w.run({
      act(ActionKind::kMarkInSync, online(notInSync(file("a", "old-id", a.Version))), a),
      act(ActionKind::kMarkInSync, online(notInSync(file("b", b.ID, "otherhash-4"))), b),
      act(ActionKind::kMarkInSync, online(notInSync(file("gone", "x", "h-1"))),
          item("no-such-id", "gone")),
      act(ActionKind::kMarkInSync, notInSync(file("here", a.ID, a.Version)), a),
  });
  // Only "a" and "b" count. "gone", whose ID the store does not know, and "here", which is no
  // longer online only, are left for a new plan without being failures.
  EXPECT_EQ(r.done, 2);
  EXPECT_EQ(r.failed, 0);
  EXPECT_TRUE(r.again);
  EXPECT_EQ(w.fs.Get("a")->Identity, identityOf(a));
  EXPECT_EQ(w.idx.at("a"), identityOf(a));
  EXPECT_EQ(w.fs.Get("b")->Identity, (Identity{b.ID, "otherhash-4"}));
  EXPECT_TRUE(w.fs.Get("b")->InSync);
  EXPECT_FALSE(w.idx.at("gone"));
  EXPECT_FALSE(w.idx.at("here"));
}

TEST_F(ExecutorTest, MoveRemoteLeavesTheIndexDescribingWhatWasDone) {
  w.store->PutMarker("Dest");
  w.store->PutFile("a.txt", "alpha");
  syncengine::Item a = w.synced("a.txt");
  w.fs.Put(folder("Dest", w.synced("Dest").ID, "folder"));
  // The local file already sits at its new place while Nimbo still has it at "a.txt", which is the
  // state a local move leaves behind.
  w.fs.Put(file("Dest/b.txt", a.ID, a.Version));
  // The move in Nimbo succeeds, the rebind of the placeholder does not.
  w.fs.Fail("Rebind", "Dest/b.txt", base::New("blob refused"));
  runResult r = w.run({act(ActionKind::kMoveRemote, file("Dest/b.txt", a.ID, a.Version), a)});
  EXPECT_EQ(r.failed, 1);
  EXPECT_TRUE(w.store->Has("Dest/b.txt"));
  EXPECT_FALSE(w.store->Has("a.txt"));
  syncengine::Item moved = w.synced("Dest/b.txt");
  EXPECT_EQ(moved.ID, a.ID);
  // The index is written even though the step failed, because the move in Nimbo did happen. Were
  // it left out, the index would not show the item at the path where Nimbo now has it.
  EXPECT_EQ(w.idx.at("Dest/b.txt"), identityOf(moved));

  w.fs.Fail("Rebind", "Dest/b.txt", {});
  w.store->PutFile("c", "gamma");
  syncengine::Item c = w.synced("c");
  w.fs.Put(file("Dest/c", c.ID, c.Version));
  runResult again = w.run({act(ActionKind::kMoveRemote, file("Dest/c", c.ID, c.Version), c)});
  EXPECT_EQ(again.done, 1);
  EXPECT_TRUE(w.store->Has("Dest/c"));
}

TEST_F(ExecutorTest, RenameLocalRefusesAnOccupiedTargetAndMovesTheIndexWithIt) {
  w.fs.Put(folder("A", "a", "folder"));
  w.fs.Put(file("A/x", "x", "h-1"));
  w.fs.Put(plainFile("taken"));
  w.idx.set("A", "a", "folder");
  w.idx.set("A/x", "x", "h-1");
  // Both steps start from "A", so the second can only work if the refused first one left the
  // folder where it was.
  runResult r = w.run({act(ActionKind::kRenameLocal, folder("A", "a", "folder"), {}, {}, "taken"),
                       act(ActionKind::kRenameLocal, folder("A", "a", "folder"), {}, {}, "B")});
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.failed, 1);
  // The success after it cleared the problem; the last error stays.
  EXPECT_EQ(w.track.snapshot(0).LastError, "A: rename A to taken: file already exists");
  EXPECT_TRUE(w.fs.Get("B/x"));
  // The file was indexed under its own path, so a folder rename has to carry the entries below it
  // along and not just the folder's own.
  EXPECT_EQ(w.idx.at("B/x"), (Identity{"x", "h-1"}));
  EXPECT_FALSE(w.idx.at("A/x"));
}

TEST_F(ExecutorTest, RefreshTakesNewContentAndRebindsTheSameContent) {
  w.store->PutFile("new", "new content");
  w.store->PutFile("same", "same content");
  syncengine::Item n = w.synced("new"), s = w.synced("same");
  // The two files differ in what is out of date. "new" has the right ID but an old version, so its
  // data must go. "same" has the right version under an old ID, so only the identity needs
  // replacing and the local data can stay.
  w.fs.PutFile(file("new", n.ID, "oldhash-3"), "old");
  w.fs.PutFile(file("same", "old-id", s.Version), "same content");
  runResult r = w.run({act(ActionKind::kRefresh, file("new", n.ID, "oldhash-3"), n),
                       act(ActionKind::kRefresh, file("same", "old-id", s.Version), s)});
  EXPECT_EQ(r.done, 2);
  auto fresh = w.fs.Get("new");
  EXPECT_EQ(fresh->Identity, identityOf(n));
  EXPECT_TRUE(fresh->Online);  // local data dropped
  EXPECT_EQ(fresh->Size, n.Size);
  auto kept = w.fs.Get("same");
  EXPECT_EQ(kept->Identity, identityOf(s));
  EXPECT_FALSE(kept->Online);  // only the identity changed
  EXPECT_EQ(w.fs.Data("same"), "same content");
  EXPECT_EQ(w.idx.at("new"), identityOf(n));
  EXPECT_EQ(w.idx.at("same"), identityOf(s));
}

// A folder is never bound to a file, nor a file to a folder: the plan that
// paired them no longer holds.
TEST_F(ExecutorTest, RefreshAndRebindRefuseAnItemOfAnotherKind) {
  w.store->PutFile("f", "data");
  w.store->PutMarker("d");
  syncengine::Item f = w.synced("f"), d = w.synced("d");
  w.fs.Put(folder("f", "old", "folder"));
  w.fs.PutFile(file("d", "old", "h-1"), "x");
  // Both kinds run on the same world, which works because a refused step changes nothing. Each
  // pass therefore starts from the same two bindings.
  for (ActionKind kind : {ActionKind::kRefresh, ActionKind::kRebind}) {
    runResult r =
        w.run({act(kind, folder("f", "old", "folder"), f), act(kind, file("d", "old", "h-1"), d)});
    EXPECT_EQ(r.done + r.failed, 0) << String(kind);
    EXPECT_TRUE(r.again) << String(kind);
    EXPECT_EQ(w.fs.Get("f")->Identity, (Identity{"old", "folder"})) << String(kind);
    EXPECT_EQ(w.fs.Get("d")->Identity, (Identity{"old", "h-1"})) << String(kind);
    EXPECT_EQ(w.idx.len(), 0u) << String(kind);
  }
}

TEST_F(ExecutorTest, ResolvesFoldersFromEachSourceInTurn) {
  w.store->PutMarker("Listed");
  w.store->PutMarker("Unlisted");
  // Keeps the folder out of listings while it still exists in the store, so it can only be found
  // by asking for it directly.
  w.store->Unlisted("Unlisted/");
  w.store->PutMarker("Bound");
  syncengine::Item bound = w.synced("Bound");
  w.fs.Put(folder("Local name", bound.ID, "folder"));
  w.fs.Put(folder("Stale", "unknown-id", "folder"));
  // Keyed in lower case and looked up as "Made/Here" below, which shows that this map ignores
  // case.
  textMap<std::string> folders{{"made/here", "made-id"}};

  struct Case {
    std::string rel;
    std::string want;  // an ID, or the error's text
    bool ok;
  };
  // An empty want with ok set means that any non-empty ID will do. "Stale" has a local
  // placeholder, but its ID is unknown to the engine, so the binding alone is not enough and the
  // folder counts as missing.
  std::vector<Case> cases = {
      {"", "root", true},
      {"Made/Here", "made-id", true},
      {"local name", bound.ID, true},
      {"Listed", w.synced("Listed").ID, true},
      {"Unlisted", "", true},
      {"Stale", "folder Stale is not in Nimbo yet", false},
      {"Nowhere", "folder Nowhere is not in Nimbo yet", false},
  };
  for (const Case& c : cases) {
    auto id = resolveFolder(w.ctx, *w.eng, w.fs, folders, c.rel);
    ASSERT_EQ(id.has_value(), c.ok) << c.rel << ": " << (id ? *id : id.error().Text());
    if (!c.ok)
      EXPECT_EQ(id.error().Text(), c.want);
    else if (!c.want.empty())
      EXPECT_EQ(*id, c.want) << c.rel;
    else
      EXPECT_FALSE(id->empty()) << c.rel;
  }
  // "Elsewhere" is known to no other source, so the lookup gets as far as the store. Its failure
  // must be reported as such and not as a folder that is missing, since the folder may well exist.
  w.store->Fail("Stat", base::New("store unreachable"));
  auto failed = resolveFolder(w.ctx, *w.eng, w.fs, folders, "Elsewhere");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "look up folder Elsewhere in Nimbo: store unreachable");
}

TEST_F(ExecutorTest, AFolderThatCannotBeBoundLeavesTheIndexAlone) {
  w.store->PutMarker("Docs");
  syncengine::Item d = w.synced("Docs");
  w.fs.Put(plainFolder("Docs"));
  w.fs.Fail("SetFolderIdentity", "Docs", base::New("access denied"));
  // The identity has to be set on the folder before the index is written. In the other order this
  // failure would leave an entry for a folder that is not bound.
  runResult r = w.run({act(ActionKind::kAdoptFolder, plainFolder("Docs"), d)});
  EXPECT_EQ(r.failed, 1);
  EXPECT_THAT(problemTexts(w.track),
              ElementsAre("Docs: mark folder Docs as synced: access denied"));
  EXPECT_EQ(w.idx.len(), 0u);
}

TEST(ExecTest, DropsCreationsUnderDeletionsAndQueuesBusyPathsForOneRetry) {
  execWorld w;
  w.fs.Put(folder("Docs", "d", "folder"));
  w.fs.Put(folder("Docs2", "d2", "folder"));
  w.fs.Put(file("held", "h", "h-1"));
  w.fs.HoldForWriting("held");
  debouncer deb(std::chrono::seconds(2), std::chrono::seconds(300));
  execEnv env;
  env.eng = w.eng.get();
  env.fs = &w.fs;
  env.idx = &w.idx;
  env.track = &w.track;
  env.now = [&] { return w.clock.Now(); };
  env.quiet = &w.gate;
  env.tried = &w.tried;
  env.deb = &deb;
  // Answers for the lower-case key only, so exec must fold case and ask about each parent folder:
  // "DOCS/x/b" is dropped because of a folder two levels up.
  env.deletingAt = [](std::string_view key) { return key == "docs"; };
  runResult r = exec(
      w.ctx, env,
      {createAction(item("a", "Docs/a")), createAction(item("b", "DOCS/x/b")),
       createAction(item("c", "Docs2/c")), act(ActionKind::kDehydrate, file("held", "h", "h-1"))},
      {}, false, false);
  // "Docs2/c" is the one that counts. Its folder merely begins with the same letters as "Docs", so
  // whole path parts must be compared and not prefixes.
  EXPECT_EQ(r.done, 1);
  EXPECT_THAT(r.busy, ElementsAre("held"));
  EXPECT_FALSE(w.fs.Get("Docs/a"));
  EXPECT_TRUE(w.fs.Get("Docs2/c"));
  EXPECT_EQ(w.fs.Batches().size(), 1u);
  // The held file was put in the debouncer by exec itself. It comes back with retries at 1, which
  // marks it as a second attempt and not as a new change.
  std::vector<debounced> due = deb.due(w.clock.Now().Add(std::chrono::seconds(4)));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].rel, "held");
  EXPECT_EQ(due[0].retries, 1);
  EXPECT_TRUE(deb.due(w.clock.Now().Add(std::chrono::seconds(3))).empty());
}

}  // namespace
}  // namespace davevizida::winsync
