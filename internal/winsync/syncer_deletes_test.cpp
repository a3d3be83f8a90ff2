/*
 * Drives deletions made by a simulated Explorer through the sync loop and its deletion task, then
 * checks what reached Nimbo, the status counters and the log. A local deletion leaves an approval
 * in the loop's approved map, keyed by folded path and guarded by delMu; the task carries it out
 * once it is complete, and a failed attempt goes back with a later retry time. Time is simulated,
 * so the tests move the clock on rather than wait out a back-off. The second fixture calls the
 * loop directly, to reach states that are hard to time through Explorer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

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
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The product's loop and deletion task on the simulated platform, deletions
// made by another program (Explorer) as Windows raises them.
class DeletionQueueTest : public loopTest {
 protected:
  bool present(std::string_view rel) { return l.w.sim->State(win(rel)).has_value(); }
  base::Error remove(std::string_view rel) { return explorer.Delete(win(rel)); }
  // Moves the clock on and lets the loop and the deletion task take it up.
  bool advance(base::Duration d) {
    // deletesIdle reports through timed whether a re-check by the clock is pending. Only then is
    // another drain expected after the move; without one, waiting for the count to rise could fail
    // for no reason. The count is read before the clock moves, so a drain that the move starts is
    // not missed.
    bool timed = false;
    if (!l.eventually([&] { return l.loop->deletesIdle(&timed); })) return false;
    int64_t before = l.loop->drains();
    if (!l.advance(d)) return false;
    // A re-check that the move ended is over once the task drained again.
    return l.eventually(
        [&] { return (!timed || l.loop->drains() > before) && l.loop->deletesIdle(); });
  }
  // Counts attempts, not successes: the store also lists a deletion that it failed.
  size_t deletesOf(std::string_view name) {
    auto all = l.store->Deletes();
    return static_cast<size_t>(std::count(all.begin(), all.end(), name));
  }
  int logged(std::string_view msg) {
    int n = 0;
    for (const std::string& line : l.w.logs.Lines())
      if (line.find(msg) != std::string::npos) ++n;
    return n;
  }
  // Looks the path up by its folded key, so the case of rel does not matter, and returns a copy
  // that can be read after delMu is released.
  std::optional<deletion> approval(std::string_view rel) {
    base::MutexLock lock(l.loop->delMu);
    auto it = l.loop->approved.find(foldKey(rel));
    if (it == l.loop->approved.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(DeletionQueueTest, FilesGoFirstThenFoldersDeepestFirstOnceGoneLocally) {
  l.w.remote->PutFile("Docs/Sub/b.txt", "b");
  l.w.remote->PutFile("Docs/a.txt", "a");
  l.w.remote->PutMarker("Docs/Sub");
  l.w.remote->PutMarker("Docs");
  l.w.remote->PutFile("top.txt", "top");
  l.w.remote->PutFile("kept.txt", "kept");
  start();

  for (std::string_view rel : {"Docs/Sub/b.txt", "Docs/Sub", "Docs/a.txt", "Docs", "top.txt"})
    ASSERT_OK(remove(rel)) << rel;
  settleGate();
  const std::vector<std::string> names = {"Docs/Sub/b.txt", "Docs/a.txt", "top.txt", "Docs/Sub/",
                                          "Docs/"};
  auto allGone = [&] {
    return std::none_of(names.begin(), names.end(),
                        [&](const std::string& n) { return l.w.remote->Has(n); });
  };
  // A child's completion may come after its folder's: the folder's attempt
  // then finds Nimbo not empty and is tried again on the back-off.
  for (int i = 0; i < 3 && !allGone(); ++i) {
    // Each round waits up to 2 s, then moves the clock by 10 s, the first step of the back-off,
    // which makes a folder that failed once due again.
    if (!l.eventually(allGone, 2s)) {
      ASSERT_TRUE(advance(10s));
    }
  }
  ASSERT_TRUE(allGone());
  ASSERT_TRUE(deletesSettled());

  std::vector<std::string> order = l.store->Deletes();
  // Position of the last attempt at name, counted from 1, or 0 if there was none. The last one
  // matters because a folder may be tried too early and then again: for the order Docs/,
  // Docs/Sub/, Docs/ this gives 3 for Docs/ and 2 for Docs/Sub/.
  auto at = [&](std::string_view name) {
    return std::find(order.rbegin(), order.rend(), name).base() - order.begin();
  };
  // A folder goes only once nothing below it waits or runs.
  EXPECT_LT(at("Docs/Sub/b.txt"), at("Docs/Sub/"));
  for (std::string_view below : {"Docs/Sub/b.txt", "Docs/a.txt", "Docs/Sub/"})
    EXPECT_LT(at(below), at("Docs/")) << below;
  for (std::string_view name : {"Docs/Sub/b.txt", "Docs/a.txt", "top.txt", "Docs/Sub/", "Docs/"})
    EXPECT_FALSE(l.w.remote->Has(std::string(name))) << name;
  EXPECT_TRUE(l.w.remote->Has("kept.txt"));

  ASSERT_TRUE(l.quietDown());
  Status s = prov->Status();
  // Five paths make a total of 5, however often a folder had to be tried again.
  EXPECT_EQ(s.DeletesTotal, 5);
  EXPECT_EQ(s.DeletesDone, 5);
  EXPECT_EQ(s.DeletesFailed, 0);
  EXPECT_FALSE(present("Docs"));  // not placed again by the loop
}

TEST_F(DeletionQueueTest, AFailingDeletionIsTriedSixTimesOnTheBackOffThenReported) {
  l.w.remote->PutFile("top.txt", "top");
  start();
  // Six failures cover the first attempt and all five retries, so none succeeds.
  l.store->FailDeletes("top.txt", 6);
  ASSERT_OK(remove("top.txt"));
  settleGate();
  ASSERT_TRUE(l.eventually([&] { return deletesOf("top.txt") == 1; }));

  const base::Duration backoff[] = {10s, 30s, 60s, 2min, 5min};
  for (int i = 0; i < 5; ++i) {
    // The store can list an attempt before the loop has handled its failure, so tries and retry
    // are read only after things settle.
    ASSERT_TRUE(deletesSettled());
    auto waiting = approval("top.txt");
    ASSERT_TRUE(waiting.has_value()) << "after attempt " << i + 1;
    EXPECT_EQ(waiting->tries, i + 1);
    base::Duration left = waiting->retry.Sub(l.w.clock.Now());
    if (i == 0) {
      // Opening the quiet gate may have moved the clock on after the first
      // attempt.
      EXPECT_LE(left, backoff[0]);
      EXPECT_GT(left, 0s);
    } else {
      // The clock has not moved since the failure, so the time left is the whole step: 30 s after
      // attempt 2, 5 min after attempt 5.
      EXPECT_EQ(left, backoff[i]) << "after attempt " << i + 1;
    }
    ASSERT_TRUE(advance(backoff[i]));
    // Step i leads to attempt i + 2: the 10 s wait to the second, the 5 min wait to the sixth.
    ASSERT_TRUE(l.eventually([&] { return deletesOf("top.txt") == size_t(i) + 2; }));
  }
  ASSERT_TRUE(deletesSettled());
  // The sixth failure drops the approval instead of setting another retry time.
  EXPECT_FALSE(approval("top.txt").has_value());
  Status s = prov->Status();
  EXPECT_EQ(s.DeletesTotal, 1);
  EXPECT_EQ(s.DeletesFailed, 1);
  ASSERT_EQ(s.Problems.size(), 1u);
  EXPECT_EQ(s.Problems[0].Path, "top.txt");
  // The first five failures announce a retry; the sixth logs the final message checked next.
  EXPECT_EQ(logged("deletion in Nimbo failed; will retry"), 5);
  EXPECT_TRUE(l.w.logs.Has("deleted locally, but not in Nimbo"));
  EXPECT_TRUE(l.w.remote->Has("top.txt"));
  EXPECT_EQ(deletesOf("top.txt"), 6u);
}

// Stopping ends a deletion that is still running in Nimbo: it is counted as
// dropped, neither done nor failed, and Nimbo keeps the file.
TEST_F(DeletionQueueTest, StopCountsARunningDeletionAsDropped) {
  l.w.remote->PutFile("quick.txt", "q");
  l.w.remote->PutFile("slow.txt", "s");
  start();
  // Held in the store, this deletion is sure to be still running when Stop is called.
  l.store->HoldDeletes("slow.txt");
  ASSERT_OK(remove("quick.txt"));
  ASSERT_OK(remove("slow.txt"));
  settleGate();
  ASSERT_TRUE(
      l.eventually([&] { return !l.w.remote->Has("quick.txt") && l.store->Waiting() == 1; }));
  Status s = prov->Status();
  EXPECT_EQ(s.DeletesTotal, 2);
  EXPECT_EQ(s.DeletesDone, 1);
  ASSERT_OK(prov->Stop());
  s = prov->Status();
  // The total falls from 2 to 1 while done stays at 1: the interrupted deletion leaves the total
  // instead of moving to failed.
  EXPECT_EQ(s.DeletesTotal, 1);
  EXPECT_EQ(s.DeletesDone, 1);
  EXPECT_EQ(s.DeletesFailed, 0);
  EXPECT_THAT(s.Problems, IsEmpty());
  EXPECT_TRUE(l.w.remote->Has("slow.txt"));
  EXPECT_FALSE(l.w.logs.Has("deletion in Nimbo failed; will retry"));
  EXPECT_FALSE(l.w.logs.Has("deleted locally, but not in Nimbo"));
}

TEST_F(DeletionQueueTest, AnUndeleteKeepsTheFileAndDeletesNothing) {
  l.w.remote->PutFile("top.txt", "top");
  start();
  // The handle stays open, so the deletion can be asked for and taken back before the close would
  // carry it out.
  auto h =
      explorer.Fs().CreateFile(win("top.txt"), pf::kDelete | pf::kFileReadAttributes,
                               pf::kFileShareRead | pf::kFileShareDelete, pf::kOpenExisting, 0);
  ASSERT_TRUE(h.has_value());
  ASSERT_OK(explorer.Fs().SetFileDisposition(*h, true));
  // The approval is recorded when the disposition is set, not when the handle closes.
  EXPECT_TRUE(approval("top.txt").has_value());
  ASSERT_OK(explorer.Fs().SetFileDisposition(*h, false));
  ASSERT_OK(explorer.Fs().CloseHandle(*h));
  EXPECT_FALSE(approval("top.txt").has_value());
  settleGate();
  ASSERT_TRUE(l.quietDown());
  EXPECT_TRUE(present("top.txt"));
  EXPECT_TRUE(l.w.remote->Has("top.txt"));
  EXPECT_THAT(l.store->Deletes(), IsEmpty());
}

TEST_F(DeletionQueueTest, AFileChangedInNimboIsNotDeletedAndIsUpdated) {
  l.w.remote->PutFile("top.txt", "top");
  start();
  l.w.remote->PutFile("top.txt", "changed elsewhere");
  // Without this the engine would still hold the version the placeholder has, and the two could
  // not be told apart when the deletion is asked for.
  ASSERT_OK(l.w.eng->Sync(base::Context()));  // the engine knows, the placeholder not yet
  // Read before the deletion, so that a wake-up caused by its refusal counts as new.
  uint64_t woke = l.loop->wakeUps();
  EXPECT_EQ(pf::Win32Number(remove("top.txt")), pf::win32::kCloudFileNotInSync);
  EXPECT_TRUE(present("top.txt"));
  EXPECT_TRUE(l.eventually([&] { return l.loop->wakeUps() > woke; }));  // the kicked poll
  settleGate();
  ASSERT_TRUE(l.quietDown());
  EXPECT_THAT(l.store->Deletes(), IsEmpty());
  auto st = l.w.sim->State(win("top.txt"));
  ASSERT_TRUE(st.has_value());
  // "changed elsewhere" is 17 bytes long; the old content was 3.
  EXPECT_EQ(st->size, 17);  // the placeholder shows Nimbo's version
  EXPECT_TRUE(st->inSync);
}

// Deletions approved straight through the loop, as the handler asks.
class ApprovalTest : public DeletionQueueTest {
 protected:
  void SetUp() override {
    DeletionQueueTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before the loop is started.
    if (IsSkipped()) return;
    l.w.remote->PutFile("a.txt", "a");
    l.w.remote->PutMarker("Dir");
    start();
    file = *l.w.eng->ItemByPath(base::Context(), "a.txt");
    folder = *l.w.eng->ItemByPath(base::Context(), "Dir");
  }
  // An empty version stands for the item's own; passing another one makes a blob that disagrees
  // with the engine.
  std::string blob(const syncengine::Item& item, std::string version = "") {
    return *Identity{item.ID, version.empty() ? item.Version : version}.Encode();
  }
  syncengine::Item file, folder;
};

// Three outcomes are told apart: a blob that is not ours is neither refused nor queued, one that
// contradicts the engine's record is refused, and the rest are queued. An ID the engine does not
// know belongs to the last group, as there is no record to contradict it.
TEST_F(ApprovalTest, BlobsDecideWhatIsQueued) {
  struct Case {
    std::string name;
    std::string blob;
    bool isDir;
    bool refused;
    bool queued;
  } cases[] = {
      {"empty", "", false, false, false},
      {"4097 bytes", std::string(4097, 'N'), false, false, false},
      {"another program's", "\x01\x02\x03 something else", false, false, false},
      {"ours", blob(file), false, false, true},
      {"ID unknown to the engine", *Identity{"0123456789abcdef01234567", "v1-1"}.Encode(), false,
       false, true},
      {"a folder's ID for a file", blob(folder, "d41d8cd98f00b204e9800998ecf8427e-0"), false, true,
       false},
      {"an older version", blob(file, "0cc175b9c0f1b6a831c399e269772661-9"), false, true, false},
      {"a folder", blob(folder), true, false, true},
  };
  for (const Case& c : cases) {
    // Nothing exists under x/, so the outcome rests on the blob and isDir, not on the path.
    std::string rel = "x/" + c.name;
    base::Error err = l.loop->approveDelete(base::Context(), rel, c.blob, c.isDir);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.name << ": " << err;
    if (c.refused) {
      EXPECT_THAT(err, testkit::ErrorIs(ErrChangedRemotely)) << c.name;
    }
    EXPECT_EQ(approval(rel).has_value(), c.queued) << c.name;
  }
}

TEST_F(ApprovalTest, ANewerApprovalReplacesACountedOne) {
  ASSERT_OK(l.loop->approveDelete(base::Context(), "gone.txt", blob(file), false));
  {
    // As a drain leaves it once counted (its completion is left out, so that
    // the deletion task does not take it up meanwhile).
    base::MutexLock lock(l.loop->delMu);
    l.loop->approved["gone.txt"].counted = true;
    // Matches the counted flag: the total is now 1, and replacing the approval has to take that
    // back to 0.
    l.loop->track().deleteQueued(1);
  }
  // Differs from the first path only in case, so it folds to the same key and replaces that entry.
  ASSERT_OK(l.loop->approveDelete(base::Context(), "GONE.txt", blob(file), false));
  auto now = approval("gone.txt");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->rel, "GONE.txt");
  // The new approval must wait for its own completion and not inherit an earlier one.
  EXPECT_TRUE(now->done.IsZero());
  EXPECT_EQ(prov->Status().DeletesTotal, 0);
}

TEST_F(ApprovalTest, AnApprovalWithoutCompletionExpiresAfterAMinute) {
  ASSERT_OK(l.loop->approveDelete(base::Context(), "a.txt", blob(file), false));
  {
    base::MutexLock lock(l.loop->delMu);
    // A path counts as being deleted from its approval on, before any completion has come.
    EXPECT_TRUE(l.loop->deletingLocked("a.txt"));
  }
  // Lets the task see the approval before the clock moves.
  l.loop->signalDeletes();
  ASSERT_TRUE(advance(30s));
  EXPECT_TRUE(approval("a.txt").has_value());
  // 30 s and 31 s add up to 61 s, just past the minute.
  ASSERT_TRUE(advance(31s));
  EXPECT_FALSE(approval("a.txt").has_value());
  EXPECT_THAT(l.store->Deletes(), IsEmpty());
}

TEST_F(ApprovalTest, AFolderRestoredBeforeItsDeletionRunsIsLeftAlone) {
  l.w.remote->PutFile("Dir/in.txt", "in");
  ASSERT_TRUE(l.quietDown());
  deletion d;
  d.rel = "Dir";
  d.blob = blob(folder);
  d.isDir = true;
  d.at = d.done = l.w.clock.Now();
  d.counted = true;
  {
    base::MutexLock lock(l.loop->delMu);
    // The key is the folded form of d.rel, as for a deletion that a drain has handed to a worker.
    l.loop->inflight.insert("dir");
  }
  // The drain saw it absent; it is back when its worker starts.
  EXPECT_TRUE(l.loop->deleteQueued(base::Context(), d));
  EXPECT_THAT(l.store->Deletes(), IsEmpty());
  auto back = approval("Dir");
  ASSERT_TRUE(back.has_value());
  // Finding the folder back is not a failed attempt, so it uses up none of the tries.
  EXPECT_EQ(back->tries, 0);
  EXPECT_TRUE(l.w.remote->Has("Dir/in.txt"));
}

TEST_F(ApprovalTest, AStaleCheckConfirmsPathsDeletedInNimboLately) {
  syncengine::Item ghost = file;
  {
    base::MutexLock lock(l.loop->delMu);
    // An entry in gone is not enough to call a placeholder stale: the first check below finds the
    // file in the store and says no.
    l.loop->gone["a.txt"] = l.w.clock.Now();
  }
  EXPECT_FALSE(l.loop->placeholderStale(base::Context(), ghost));  // the store still has it
  l.w.remote->Remove("a.txt");
  EXPECT_TRUE(l.loop->placeholderStale(base::Context(), ghost));
  ghost.Path = "moved.txt";
  EXPECT_TRUE(l.loop->placeholderStale(base::Context(), ghost));  // moved since planned
}

}  // namespace
}  // namespace davevizida::winsync
