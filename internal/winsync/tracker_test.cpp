/*
 * Drives the tracker through sequences of calls and compares what snapshot() and the JSON form
 * then show. Each test has its own fake clock, which the tracker reads only for deletion batches;
 * the times of errors, outages and syncs are passed in through At(). Tests that depend on the
 * ten-second batch limit move the clock with Advance() instead of sleeping. The last test runs the
 * same calls from several threads.
 */
#include "internal/winsync/tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/testkit/fake_clock.h"

namespace davevizida::winsync {
namespace {

using std::chrono::seconds;

// Counts from midnight UTC on 2026-01-01, shown one hour ahead, so At(1) encodes as
// 2026-01-01T01:00:01+01:00.
base::Time At(int sec) {
  return base::Time::Unix(1767225600 + sec, 0, 3600);
}

TEST(Tracker, FreshTrackerIsAllZeroAndEncodesTheRequiredKeysOnly) {
  testkit::FakeClock clock;
  tracker t(clock);
  Status s = t.snapshot(0);
  EXPECT_EQ(s, Status{});
  // The unset last_sync and last_error_at are still written, as year 1, while an unset
  // OfflineSince drops its key.
  EXPECT_EQ(base::Marshal(ToJSON(s)),
            R"({"waiting":0,"uploading":0,"errors":0,"last_sync":"0001-01-01T00:00:00Z",)"
            R"("last_error_at":"0001-01-01T00:00:00Z","deleting":0,"deletes_total":0,)"
            R"("deletes_done":0,"deletes_failed":0})");
}

TEST(Tracker, FullStatusEncodesEveryKeyInOrder) {
  testkit::FakeClock clock;
  tracker t(clock);
  t.startUpload("a.txt");
  t.fail("b<c", base::New("boom"), At(1));
  t.remoteFailed(base::New("offline"), At(2));
  t.synced(At(3));
  t.deleteQueued(2);
  t.deleteFinished(true);
  // Comparing the text also fixes the key order and the escaping of "<". The outage changes only
  // the offline keys, so last_error still holds the text from fail(). One of the two deletions
  // finished, with a failure, which leaves 2 - 1 = 1 open.
  EXPECT_EQ(base::Marshal(ToJSON(t.snapshot(4))),
            R"({"waiting":4,"uploading":1,"errors":1,"problems":[{"path":"b\u003cc",)"
            R"("error":"boom","at":"2026-01-01T01:00:01+01:00"}],)"
            R"("last_sync":"2026-01-01T01:00:03+01:00","last_error":"b\u003cc: boom",)"
            R"("last_error_at":"2026-01-01T01:00:01+01:00","offline":true,)"
            R"("offline_since":"2026-01-01T01:00:02+01:00","offline_error":"offline",)"
            R"("deleting":1,"deletes_total":2,"deletes_done":1,"deletes_failed":1})");
}

TEST(Tracker, SnapshotSortsByteWiseCutsAtHundredAndCountsAll) {
  testkit::FakeClock clock;
  tracker t(clock);
  // Added in descending order, so insertion order cannot pass for sorting. Starting at 1000 gives
  // each number four digits, which makes byte order and numeric order agree.
  for (int i = 149; i >= 0; --i) t.fail("p" + std::to_string(1000 + i), base::New("x"), At(i));
  t.fail("\xc3\xa9", base::New("x"), At(0));  // above every ASCII byte
  t.fail("Z", base::New("x"), At(0));         // below "p"
  Status s = t.snapshot(0);
  EXPECT_EQ(s.Errors, 152);
  ASSERT_EQ(s.Problems.size(), 100u);
  EXPECT_EQ(s.Problems.front().Path, "Z");
  EXPECT_EQ(s.Problems[1].Path, "p1000");
  // "Z" takes the first of the 100 places, which leaves 99 for p1000 to p1098. Errors still counts
  // all 150 + 2 paths.
  EXPECT_EQ(s.Problems.back().Path, "p1098");
}

TEST(Tracker, ProblemsAreKeyedExactlyUploadsCaseInsensitively) {
  testkit::FakeClock clock;
  tracker t(clock);
  t.fail("Docs/A.txt", base::New("first"), At(1));
  t.fail("Docs/A.txt", base::New("second"), At(2));
  // The other spelling matches no key, so the problem stays. The second fail() replaced the first
  // under the same key, hence one error.
  t.ok("docs/a.txt");
  Status s = t.snapshot(0);
  ASSERT_EQ(s.Errors, 1);
  EXPECT_EQ(s.Problems[0], (Problem{"Docs/A.txt", "second", At(2)}));

  t.ok("Docs/A.txt");
  s = t.snapshot(0);
  EXPECT_EQ(s.Errors, 0);
  // ok() removes only the path's problem; the last error and its time stay as a record.
  EXPECT_EQ(s.LastError, "Docs/A.txt: second");
  EXPECT_EQ(s.LastErrorAt, At(2));

  t.startUpload("Docs/Ärger.TXT");
  // Both spellings fold to one set entry, so a single endUpload() in a third spelling removes it.
  // The umlaut shows that folding reaches beyond ASCII.
  t.startUpload("docs/ärger.txt");
  EXPECT_EQ(t.snapshot(0).Uploading, 1);
  t.endUpload("DOCS/ÄRGER.txt");
  EXPECT_EQ(t.snapshot(0).Uploading, 0);
}

TEST(Tracker, GeneralErrorAndClearProblemsKeepTheLastError) {
  testkit::FakeClock clock;
  tracker t(clock);
  t.fail("a", base::New("bad"), At(1));
  t.generalError(base::New("Explorer entry: denied"), At(5));
  t.clearProblems();
  Status s = t.snapshot(0);
  // clearProblems() empties only the map of paths. The last error is kept apart from it, and
  // generalError() overwrote the one from fail() without adding a path.
  EXPECT_EQ(s.Errors, 0);
  EXPECT_TRUE(s.Problems.empty());
  EXPECT_EQ(s.LastError, "Explorer entry: denied");
  EXPECT_EQ(s.LastErrorAt, At(5));
}

TEST(Tracker, OutageKeepsItsFirstTimeAndLatestMessage) {
  testkit::FakeClock clock;
  tracker t(clock);
  t.remoteFailed(base::New("dial: refused"), At(0));
  t.remoteFailed(base::New("dial: timeout"), At(600));
  Status s = t.snapshot(0);
  EXPECT_TRUE(s.Offline);
  // The start is set only while it is zero, so the second failure replaces the message but not the
  // time.
  EXPECT_EQ(s.OfflineSince, At(0));
  EXPECT_EQ(s.OfflineError, "dial: timeout");
  t.remoteOK();
  s = t.snapshot(0);
  EXPECT_FALSE(s.Offline);
  EXPECT_TRUE(s.OfflineSince.IsZero());
  EXPECT_EQ(s.OfflineError, "");
}

TEST(Tracker, DeletionBatchesGrowUntilCompleteForTenSeconds) {
  testkit::FakeClock clock(testkit::FakeClock::Mode::kWait);
  tracker t(clock);
  t.deleteQueued(5);
  // The first of the three fails, so that the reset checked at the end has a failure count to
  // clear.
  for (int i = 0; i < 3; ++i) t.deleteFinished(i == 0);
  clock.Advance(seconds(5));
  // With 3 of 5 done the batch is still open, so it grows to 7 however much time has passed.
  t.deleteQueued(2);
  Status s = t.snapshot(0);
  EXPECT_EQ(s.DeletesTotal, 7);
  EXPECT_EQ(s.DeletesDone, 3);
  EXPECT_EQ(s.Deleting, 4);

  for (int i = 0; i < 4; ++i) t.deleteFinished(false);
  clock.Advance(seconds(10));  // complete, but not for more than 10 s
  // The limit is exclusive: at exactly ten seconds the finished batch is reopened and its total
  // goes from 7 to 8.
  t.deleteQueued(1);
  EXPECT_EQ(t.snapshot(0).DeletesTotal, 8);
  t.deleteFinished(false);
  clock.Advance(seconds(11));
  // All 8 were done eleven seconds ago, so the counters restart and these two form a new batch.
  t.deleteQueued(2);
  s = t.snapshot(0);
  EXPECT_EQ(s.DeletesTotal, 2);
  EXPECT_EQ(s.DeletesDone, 0);
  EXPECT_EQ(s.DeletesFailed, 0);
}

TEST(Tracker, DroppingMoreThanIsOpenEndsTheBatchAtTheDoneCount) {
  testkit::FakeClock clock;
  tracker t(clock);
  t.deleteQueued(5);
  t.deleteFinished(false);
  t.deleteFinished(false);
  t.deleteDropped(4);
  Status s = t.snapshot(0);
  // 5 - 4 = 1 would fall below the two already done, so the total is raised to 2.
  EXPECT_EQ(s.DeletesTotal, 2);
  EXPECT_EQ(s.DeletesDone, 2);
  EXPECT_EQ(s.Deleting, 0);
  // The batch ended at the drop: more than 10 s later a new one starts.
  clock.Advance(seconds(11));
  t.deleteQueued(3);
  EXPECT_EQ(t.snapshot(0).DeletesTotal, 3);
}

TEST(Tracker, DeletingNeverGoesBelowZero) {
  testkit::FakeClock clock;
  tracker t(clock);
  // A worker finishing a deletion that was withdrawn meanwhile.
  t.deleteQueued(1);
  t.deleteDropped(1);
  // The drop took the total to 0 and this finish takes done to 1; snapshot() shows 0 instead of
  // -1.
  t.deleteFinished(true);
  Status s = t.snapshot(0);
  EXPECT_EQ(s.Deleting, 0);
  EXPECT_EQ(s.DeletesDone, 1);
}

TEST(Tracker, ConcurrentCallersSeeConsistentCounts) {
  testkit::FakeClock clock;
  tracker t(clock);
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&t, w] {
      for (int i = 0; i < 500; ++i) {
        // Each worker has paths of its own, so no thread ends an upload or clears a problem of
        // another.
        std::string path = "w" + std::to_string(w) + "/" + std::to_string(i);
        t.startUpload(path);
        t.fail(path, base::New("x"), At(i));
        t.deleteQueued(1);
        t.deleteFinished(false);
        t.endUpload(path);
        t.ok(path);
        (void)t.snapshot(i);
      }
    });
  }
  // Destroying a jthread joins it, so the snapshot below comes after every worker's last call.
  workers.clear();
  Status s = t.snapshot(0);
  EXPECT_EQ(s.Uploading, 0);
  EXPECT_EQ(s.Errors, 0);
  EXPECT_EQ(s.Deleting, 0);
}

}  // namespace
}  // namespace davevizida::winsync
