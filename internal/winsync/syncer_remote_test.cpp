/*
 * Moves files and folders as a simulated Explorer and checks both sides: the placeholders on the
 * platform and the objects in Nimbo. A move inside the folder is made in Nimbo during the
 * callback, so its result can be checked as soon as the move returns. A move out downloads the
 * content in the callback and only queues the deletions, so those tests let the gate settle first.
 * Failures injected into the local rename check that either kind of change is taken back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "internal/platform/cloud_sim.h"
#include "internal/testkit/matchers.h"
#include "internal/winsync/identity.h"
#include "internal/winsync/names.h"
#include "internal/winsync/syncer.h"
#include "internal/winsync/testing/loop_test.h"
#include "pkg/syncengine/errors.h"

namespace davevizida::winsync {
namespace {

namespace pf = platform;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Renames and moves made by another program (Explorer) on the simulated
// platform, carried to Nimbo by the product's loop over the real engine.
class RenameTest : public loopTest {
 protected:
  // Files that other programs read while a move is made.
  static constexpr int kBusy = 10;

  // Everything put here exists before start, so the loop places it; objects added later in a test
  // are unknown locally until the next poll.
  void SetUp() override {
    loopTest::SetUp();
    if (IsSkipped()) return;
    l.w.remote->PutFile("Docs/a.txt", "alpha");
    l.w.remote->PutFile("Docs/b.txt", "beta");
    l.w.remote->PutFile("Tree/x.txt", "ex");
    l.w.remote->PutFile("Tree/Sub/y.txt", "why");
    l.w.remote->PutMarker("Tree/Sub");
    l.w.remote->PutMarker("Tree");
    l.w.remote->PutMarker("Docs");
    for (int i = 0; i < kBusy; ++i)
      l.w.remote->PutFile("Busy/r" + std::to_string(i) + ".txt", "busy");
    l.w.remote->PutMarker("Busy");
    start();
    ASSERT_OK(l.w.sim->Fs().CreateDirectory("C:\\Out"));
  }
  // A target that starts with "C:" is taken as a full path, which is how tests move things out;
  // others are relative to the synced folder.
  base::Error move(std::string_view from, std::string_view to) {
    return explorer.Move(win(from), to.starts_with("C:") ? std::string(to) : win(to));
  }
  // False for a missing path and for a plain file, not only for a placeholder that is out of step.
  bool inSync(std::string_view rel) {
    auto st = l.w.sim->State(win(rel));
    return st && st->placeholder && st->inSync;
  }
  // Reads the host file behind the simulated path. A missing file gives an empty string, so
  // callers compare with real content.
  std::string outside(std::string_view rel) {
    std::ifstream in(l.w.linuxPath(std::string("C:\\Out\\") + std::string(rel)));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(RenameTest, ARenameInPlaceMovesTheItemInNimboAndTheIndexWithIt) {
  // Saved before the move: the same ID afterwards shows that the item was moved and not uploaded
  // as a new one.
  std::string id = l.loop->idx().at("Docs/a.txt")->ID;
  ASSERT_OK(move("Docs/a.txt", "Docs/renamed.txt"));
  EXPECT_FALSE(l.w.remote->Has("Docs/a.txt"));
  EXPECT_EQ(l.stored("Docs/renamed.txt"), "alpha");
  EXPECT_EQ(l.loop->idx().at("Docs/renamed.txt")->ID, id);
  EXPECT_FALSE(l.loop->idx().at("Docs/a.txt").has_value());
  EXPECT_TRUE(inSync("Docs/renamed.txt"));
  // Only the case of the name changes.
  ASSERT_OK(move("Docs/renamed.txt", "Docs/Renamed.txt"));
  EXPECT_EQ(l.stored("Docs/Renamed.txt"), "alpha");
  // The store tells names apart by case, so the old spelling must be gone although Windows treats
  // both as one path.
  EXPECT_FALSE(l.w.remote->Has("Docs/renamed.txt"));
  settleGate();
  ASSERT_TRUE(l.quietDown());
  EXPECT_TRUE(inSync("Docs/Renamed.txt"));
}

TEST_F(RenameTest, AMoveIntoFoldersNimboLacksMakesThemTopDown) {
  // Made locally only. The move below needs both in Nimbo and does not wait for the loop to upload
  // them.
  ASSERT_OK(explorer.Fs().CreateDirectory(win("New")));
  ASSERT_OK(explorer.Fs().CreateDirectory(win("New/Deep")));
  ASSERT_OK(move("Docs/b.txt", "New/Deep/b.txt"));
  EXPECT_TRUE(l.w.remote->Has("New/"));
  EXPECT_TRUE(l.w.remote->Has("New/Deep/"));
  EXPECT_EQ(l.stored("New/Deep/b.txt"), "beta");
  EXPECT_FALSE(l.w.remote->Has("Docs/b.txt"));
  settleGate();
  ASSERT_TRUE(l.quietDown());
  EXPECT_TRUE(inSync("New/Deep"));
  EXPECT_TRUE(inSync("New/Deep/b.txt"));
}

TEST_F(RenameTest, RefusedRenamesKeepBothSides) {
  // Put after start, so no local file stands in the way and the refusal has to come from Nimbo.
  l.w.remote->PutFile("Docs/taken.txt", "someone else's");  // not listed here yet
  struct Case {
    std::string name;
    std::string from, to;
    uint32_t win32;
  } cases[] = {
      {"a reserved name", "Docs/a.txt", "Docs/CON", pf::win32::kAccessDenied},
      {"a name ending with a dot", "Docs/a.txt", "Docs/a.", pf::win32::kAccessDenied},
      {"a target taken in Nimbo", "Docs/a.txt", "Docs/taken.txt", pf::win32::kAccessDenied},
  };
  for (const Case& c : cases) {
    base::Error err = move(c.from, c.to);
    EXPECT_TRUE(err) << c.name;
    // The source must still be in sync after each case, since the next one starts from the same
    // file.
    EXPECT_TRUE(inSync(c.from)) << c.name;
    EXPECT_EQ(l.stored("Docs/a.txt"), "alpha") << c.name;
  }
  EXPECT_EQ(l.stored("Docs/taken.txt"), "someone else's");
  EXPECT_TRUE(l.w.logs.Has("rename refused"));

  // Changed in Nimbo since it was synced: refused with not-in-sync.
  l.w.remote->PutFile("Docs/b.txt", "beta, changed elsewhere");
  ASSERT_OK(l.w.eng->Sync(base::Context()));  // the engine knows, the placeholder not yet
  EXPECT_EQ(pf::Win32Number(move("Docs/b.txt", "Docs/c.txt")), pf::win32::kCloudFileNotInSync);
  EXPECT_FALSE(l.w.remote->Has("Docs/c.txt"));
  EXPECT_TRUE(l.w.sim->State(win("Docs/b.txt")).has_value());
}

TEST_F(RenameTest, AFileMovedOutIsDownloadedThenDeletedInNimboOnceGone) {
  ASSERT_OK(move("Docs/a.txt", "C:\\Out\\a.txt"));
  // Read straight after the move, before the queued deletion is given time to run: the content
  // must be outside first.
  EXPECT_EQ(outside("a.txt"), "alpha");
  settleGate();
  ASSERT_TRUE(l.eventually([&] { return !l.w.remote->Has("Docs/a.txt"); }));
  ASSERT_TRUE(deletesSettled());
  EXPECT_EQ(prov->Status().DeletesDone, 1);
}

TEST_F(RenameTest, AFolderMovedOutIsDownloadedAndDeletedDeepestFirst) {
  ASSERT_OK(move("Tree", "C:\\Out\\Tree"));
  EXPECT_EQ(outside("Tree/x.txt"), "ex");
  EXPECT_EQ(outside("Tree/Sub/y.txt"), "why");
  settleGate();
  ASSERT_TRUE(l.eventually([&] { return !l.w.remote->Has("Tree/"); }));
  // Checked without waiting: once Tree/ is gone, all that was below it must be gone already.
  for (std::string_view name : {"Tree/x.txt", "Tree/Sub/y.txt", "Tree/Sub/"})
    EXPECT_FALSE(l.w.remote->Has(std::string(name))) << name;
  ASSERT_TRUE(deletesSettled());
  // Two files and the two folders Tree and Tree/Sub, each queued as a deletion of its own.
  EXPECT_EQ(prov->Status().DeletesDone, 4);
}

TEST_F(RenameTest, AMoveOutThatFailsLocallyDeletesNothingInNimbo) {
  // The handler has already agreed and queued the deletion when the local rename fails, so the
  // undo has to withdraw it.
  l.w.sim->FailNext("LocalRename", pf::win32::kAccessDenied);
  EXPECT_TRUE(move("Docs/a.txt", "C:\\Out\\a.txt"));
  EXPECT_TRUE(l.eventually([&] { return l.w.logs.Has("could not acknowledge a rename"); }));
  settleGate();
  ASSERT_TRUE(deletesSettled());
  ASSERT_TRUE(l.quietDown());
  // Settled once more after the loop has gone quiet, so that a deletion taken up late would show
  // in the store's list.
  ASSERT_TRUE(deletesSettled());
  EXPECT_EQ(l.stored("Docs/a.txt"), "alpha");
  EXPECT_TRUE(inSync("Docs/a.txt"));
  EXPECT_THAT(l.store->Deletes(), IsEmpty());
}

TEST_F(RenameTest, ARenameThatFailsLocallyIsMovedBackInNimbo) {
  // Here the item has already moved in Nimbo when the local step fails, so the undo is a second
  // move, back to the old name.
  l.w.sim->FailNext("LocalRename", pf::win32::kAccessDenied);
  EXPECT_TRUE(move("Docs/a.txt", "Docs/z.txt"));
  // The undo runs in the handler after the failed acknowledgement.
  ASSERT_TRUE(l.eventually([&] { return providerTesting::handlersRunning(*prov) == 0; }));
  EXPECT_EQ(l.stored("Docs/a.txt"), "alpha");
  EXPECT_FALSE(l.w.remote->Has("Docs/z.txt"));
  EXPECT_TRUE(l.loop->idx().at("Docs/a.txt").has_value());
  EXPECT_TRUE(inSync("Docs/a.txt"));
}

TEST_F(RenameTest, AMoveUnderAFolderBeingDeletedIsRefused) {
  auto tree = l.loop->idx().at("Tree");
  ASSERT_TRUE(tree.has_value());
  // Approved without a completion, which is enough for Tree to count as being deleted.
  ASSERT_OK(l.loop->approveDelete(base::Context(), "Tree", *tree->Encode(), true));
  EXPECT_TRUE(move("Docs/a.txt", "Tree/a.txt"));
  EXPECT_EQ(l.stored("Docs/a.txt"), "alpha");
  EXPECT_FALSE(l.w.remote->Has("Tree/a.txt"));
  std::vector<std::string> lines = l.w.logs.Lines();
  // Both texts must be on one line, so that a refusal for another reason does not pass.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("rename refused") != std::string::npos &&
           line.find("Tree is being deleted in Nimbo") != std::string::npos;
  }));
}

TEST_F(RenameTest, EnsureFolderChecksEveryNameBeforeMakingAny) {
  // The first name is valid, but the whole path is checked before the recursion reaches it, so
  // "Fine" is not made.
  auto made = l.loop->ensureFolder(base::Context(), "Fine/bad:name/Deeper");
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(made.error(), testkit::ErrorIs(ErrBadWindowsName));
  EXPECT_FALSE(l.w.remote->Has("Fine/"));
}

// A move out of the folder downloads what it moves inside its callback and
// waits for those reads while other programs' reads hold every read thread.
TEST_F(RenameTest, AMoveOutDownloadsWhileOtherReadsHoldEveryReadThread) {
  std::vector<std::unique_ptr<pf::SimProgram>> programs;
  std::vector<std::thread> readers;
  for (int i = 0; i < kBusy; ++i) {
    std::string rel = "Busy/r" + std::to_string(i) + ".txt";
    l.store->HoldGets(rel);
    programs.push_back(std::make_unique<pf::SimProgram>(*l.w.sim, 8000 + i));
    readers.emplace_back([&, i, rel] {
      auto got = programs[i]->ReadAll(win(rel));
      EXPECT_TRUE(got.has_value()) << i;
      if (got) {
        EXPECT_EQ(*got, "busy") << i;
      }
    });
  }
  // Of the ten reads, eight are held in the store and two are queued behind them, so no read
  // thread is free. This expects rather than asserts: a return here would destroy threads that are
  // still running and end the program.
  EXPECT_TRUE(l.eventually(
      [&] { return l.store->Waiting() == 8 && providerTesting::handlersQueued(*prov) == 2; }));
  std::atomic<bool> moved{false};
  std::thread mover([&] {
    EXPECT_OK(move("Docs/a.txt", "C:\\Out\\a.txt"));
    moved = true;
  });
  bool done = l.eventually([&] { return moved.load(); });
  // Released whether or not the move finished, as the joins below need every read to end. The
  // result is asserted only after them.
  l.store->LetGo();
  if (!done) l.w.clock.Advance(61s);  // the platform's time-out ends what waits
  mover.join();
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(done) << "the move waited behind the held reads";
  EXPECT_EQ(outside("a.txt"), "alpha");
}

}  // namespace
}  // namespace davevizida::winsync
