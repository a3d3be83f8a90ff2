/*
 * Drives a folder sync loop on a simulated platform with a clock the tests move by hand, then
 * checks placeholders, stored content, the saved state file, log lines and the provider's status.
 * Most tests seed the remote side, call start(), make a change, advance the clock and wait for the
 * loop to settle before they assert. The state file outlives a provider, so a test can stop one,
 * change things and start another from the saved anchor. A second fixture makes a provider without
 * starting it and calls the loop's steps directly. The last one repeats the main path against
 * Swift storage.
 */
#include "internal/winsync/syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "internal/platform/cloud_sim.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/swift/swift_env.h"
#include "internal/winsync/names.h"
#include "internal/winsync/testing/loop_world.h"
#include "internal/winsync/testing/mem_fs.h"
#include "internal/winsync/testing/swift_loop_test.h"
#include "pkg/nimbo/client.h"

namespace davevizida::winsync {
namespace {

namespace pf = platform;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Uses lstat, so a link counts by itself even when its target is gone. Any lstat error reads as
// absent.
bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class SyncLoopTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this function only; gtest then leaves out the test body, while
  // TearDown still runs.
  void SetUp() override {
    if (base::Error e = l.ready()) GTEST_SKIP() << e.Text();
  }
  // The loop is stopped before the logs are read, so the dump after a failure also holds what
  // stopping logged. prov is null when the test was skipped before making one.
  void TearDown() override {
    if (prov) base::Ignore(prov->Stop());  // always succeeds
    if (HasFailure())
      for (const std::string& line : l.w.logs.Lines()) std::cerr << line << "\n";
  }

  // A placeholder of ours, in sync.
  bool placed(std::string_view rel) {
    // A failed lookup makes the result false, so a path that does not exist simply counts as not
    // placed.
    auto st = l.w.sim->State(windowsPath(kWorldRoot, rel));
    return st && st->placeholder && st->inSync;
  }
  // Cuts the anchor out of the raw text instead of parsing JSON. The search string is 10
  // characters long, hence the step of 10: for "anchor":"42" found at 0, the value starts at 10,
  // the closing quote is at 12, and 2 characters are returned. Without a saved anchor the result
  // is empty.
  std::string anchorSaved() {
    std::string text = l.stateFile();
    size_t at = text.find("\"anchor\":\"");
    if (at == std::string::npos) return "";
    at += 10;
    return text.substr(at, text.find('"', at) - at);
  }
  // Counts lines, not occurrences, over the whole log of the test. After a restart or a second
  // sync, earlier lines are still included, so expected numbers are totals.
  int logged(std::string_view msg) {
    int n = 0;
    for (const std::string& line : l.w.logs.Lines())
      if (line.find(msg) != std::string::npos) ++n;
    return n;
  }
  // Starts a provider with the product's loop and waits for its first
  // sync and every echo of it.
  void start() {
    // A failed ASSERT here leaves only start(); the calling test carries on, with the failure
    // recorded.
    prov = l.make();
    ASSERT_OK(prov->Start(base::Context()));
    // After a restart the file of the previous run can satisfy this at once, so it is the wait for
    // quiet below that covers the new run.
    ASSERT_TRUE(l.eventually([&] { return !l.stateFile().empty(); }));
    ASSERT_TRUE(l.quietDown());
  }

  // Declared before prov, so that the provider is destroyed first, while the world it works on
  // still exists.
  loopWorld l;
  std::unique_ptr<Provider> prov;
};

TEST_F(SyncLoopTest, AFirstStartPlacesEveryItemAndSavesTheAnchor) {
  l.w.remote->PutFile("Docs/Plans/q1.txt", "first quarter");
  l.w.remote->PutFile("Docs/notes.txt", "notes");
  l.w.remote->PutFile("top.txt", "top");
  l.w.remote->PutMarker("Empty");
  start();

  // Docs and Docs/Plans were never put as items of their own; they follow from the file paths.
  // Empty has no files and is known only through its marker.
  for (std::string_view rel :
       {"Docs", "Docs/Plans", "Docs/Plans/q1.txt", "Docs/notes.txt", "top.txt", "Empty"})
    EXPECT_TRUE(placed(rel)) << rel;
  // Compares the whole file byte for byte. The four backslashes are two in the file, which is how
  // JSON writes the single one in C:\Nimbo.
  EXPECT_EQ(l.stateFile(),
            "{\"format\":1,\"root\":\"C:\\\\Nimbo\",\"anchor\":\"" + l.w.eng->Anchor() + "\"}");
  // Written through its own temporary file, which is gone.
  struct stat st;
  ASSERT_EQ(::stat((l.w.dir.file("state") + "/winsync.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(logged(".tmp"), 0);
  Status s = prov->Status();
  EXPECT_FALSE(s.LastSync.IsZero());
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(s.Waiting, 0);
}

// The second write, at 1 s, restarts the wait. After 1999 ms more the clock stands at 2.999 s,
// well past 2 s from the first write, and still nothing is uploaded; the last millisecond
// completes 2 s from the second write. Each write is delivered before the clock moves, so that it
// is noted at its own time.
TEST_F(SyncLoopTest, AFileSavedInASubfolderUploadsTheQuietPeriodAfterItsLastWrite) {
  l.w.remote->PutFile("Docs/old.txt", "old");
  start();
  pf::SimProgram editor(*l.w.sim, 5150);
  ASSERT_OK(editor.WriteAll("C:\\Nimbo\\Docs\\report.txt", "draft"));
  ASSERT_TRUE(l.delivered());
  ASSERT_TRUE(l.advance(1s));
  ASSERT_OK(editor.WriteAll("C:\\Nimbo\\Docs\\report.txt", "final"));
  ASSERT_TRUE(l.delivered());
  ASSERT_TRUE(l.advance(1999ms));
  EXPECT_FALSE(l.w.remote->Has("Docs/report.txt"));  // 1.999 s after the last write
  ASSERT_TRUE(l.advance(1ms));
  EXPECT_EQ(l.stored("Docs/report.txt"), "final");
  EXPECT_TRUE(placed("Docs/report.txt"));
  ASSERT_TRUE(l.quietDown());
  // A single put means that the draft was never sent and that the upload's own echo did not cause
  // another one.
  EXPECT_EQ(l.store->Puts("Docs/report.txt"), 1);
}

TEST_F(SyncLoopTest, ARestartUploadsWhatChangedWhileStoppedAndThenReconciles) {
  l.w.remote->PutFile("a.txt", "a");
  start();
  std::string first = anchorSaved();
  ASSERT_OK(prov->Stop());
  prov.reset();
  // While nothing runs: a file written here, one added in Nimbo.
  std::ofstream(l.local("offline.txt")) << "written offline";
  l.w.remote->PutFile("later.txt", "added in Nimbo");

  start();
  EXPECT_EQ(l.stored("offline.txt"), "written offline");
  EXPECT_TRUE(placed("offline.txt"));
  // The first poll of the run is a full reconcile: the new item is placed
  // and the anchor moves on.
  EXPECT_TRUE(placed("later.txt"));
  EXPECT_NE(anchorSaved(), first);
  EXPECT_EQ(anchorSaved(), l.w.eng->Anchor());
  EXPECT_EQ(prov->Status().LastError, "");
  EXPECT_EQ(logged("initial sync"), 0);
}

TEST_F(SyncLoopTest, AnExpiredAnchorReconcilesTheWholeFolder) {
  l.w.remote->PutFile("a.txt", "a");
  start();
  // With the loop stopped, the test can set its fields and call its poll without racing the loop.
  ASSERT_OK(prov->Stop());
  // The stopped loop's own steps, as a poll after the first reconcile of a
  // run would take them.
  l.loop->anchor = "99999";
  // A recent full reconcile means that none is due by time, so the one seen below comes from the
  // rejected anchor.
  l.loop->lastFull = l.w.clock.Now();
  l.w.remote->PutFile("b.txt", "b");
  ASSERT_OK(l.loop->pollRemote(base::Context(), true));
  EXPECT_EQ(logged("change anchor expired; reconciling the whole folder"), 1);
  EXPECT_TRUE(placed("b.txt"));
  EXPECT_EQ(anchorSaved(), l.w.eng->Anchor());
}

TEST_F(SyncLoopTest, ThirtyOfFortyGoneFromNimboAreHeldBack) {
  for (int i = 0; i < 40; ++i) l.w.remote->PutFile(fmt::format("f/{:02}.txt", i), "x");
  start();
  // Takes away f/00.txt to f/29.txt and leaves f/30.txt to f/39.txt. All forty must stay placed
  // locally.
  for (int i = 0; i < 30; ++i) l.w.remote->Remove(fmt::format("f/{:02}.txt", i));
  ASSERT_OK(prov->SyncNow());
  ASSERT_TRUE(l.quietDown());

  for (int i = 0; i < 40; ++i) EXPECT_TRUE(placed(fmt::format("f/{:02}.txt", i))) << i;
  EXPECT_EQ(logged("mass deletion held back"), 1);
  EXPECT_EQ(logged("items=30"), 1);
  EXPECT_EQ(prov->Status().LastError,
            "Nimbo no longer lists 30 synced items; their local copies were kept in case that is "
            "a Nimbo fault");
  // A full reconcile is wanted: it comes with the first poll a minute after
  // the last one, and holds the deletions back again.
  ASSERT_TRUE(l.advance(61s));
  ASSERT_OK(prov->SyncNow());
  ASSERT_TRUE(l.quietDown());
  EXPECT_EQ(logged("mass deletion held back"), 2);
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(placed(fmt::format("f/{:02}.txt", i))) << i;
}

TEST_F(SyncLoopTest, StopDuringAReconcileKeepsTheSavedAnchor) {
  l.w.remote->PutFile("a.txt", "a");
  start();
  std::string saved = anchorSaved();
  ASSERT_NE(saved, "");
  // A reconcile that will not finish: a change in Nimbo moves the anchor,
  // and the upload of a new local file hangs.
  ASSERT_TRUE(l.advance(61s));  // a full reconcile may come again
  l.w.remote->PutFile("b.txt", "b");
  l.store->Hold("stuck.txt");
  std::ofstream(l.local("stuck.txt")) << "stuck";
  ASSERT_OK(prov->Refresh());
  // Waits until the upload is really hanging; otherwise Stop could come before the reconcile had
  // begun.
  ASSERT_TRUE(l.eventually([&] { return l.store->Holding() == 1; }));

  ASSERT_OK(prov->Stop());
  EXPECT_EQ(l.store->Holding(), 0);
  EXPECT_EQ(anchorSaved(), saved);
  // Shows that the remote position did move, so the unchanged saved anchor means the unfinished
  // reconcile was not recorded as done.
  EXPECT_NE(l.w.eng->Anchor(), saved);
  // Work cut off by Stop is neither logged as a failure nor shown in the status.
  EXPECT_EQ(logged("failed"), 0);
  EXPECT_EQ(prov->Status().LastError, "");
}

TEST_F(SyncLoopTest, AnIdleSyncedFolderDoesNoStepAndNoCloudFilesCall) {
  for (int i = 0; i < 20; ++i) l.w.remote->PutFile(fmt::format("d{}/f.txt", i % 4), "x");
  start();
  // Both baselines are taken once start() has settled, which leaves out the cost of placing the
  // items. Equal counts later mean that polls without news plan nothing and leave the platform
  // alone.
  int64_t steps = l.loop->steps();
  size_t cf = l.w.sim->CfCalls().size();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(l.advance(5s));  // a minute: two polls
  EXPECT_EQ(l.loop->steps(), steps);
  EXPECT_EQ(l.w.sim->CfCalls().size(), cf);
  EXPECT_EQ(prov->Status().Waiting, 0);
  EXPECT_GE(l.w.remote->Calls("ListAll"), 2);
}

TEST_F(SyncLoopTest, AListingThatFailsMarksNimboOfflineAndIsShown) {
  l.w.remote->PutFile("a.txt", "a");
  start();
  ASSERT_TRUE(l.settled());
  l.w.remote->Fail("ListAll", base::New("connection refused"));
  ASSERT_OK(prov->SyncNow());
  ASSERT_TRUE(l.eventually([&] { return prov->Status().Offline; }));
  Status s = prov->Status();
  // OfflineError holds the bare cause, while LastError puts the phase that failed in front of it.
  EXPECT_EQ(s.OfflineError, "connection refused");
  EXPECT_THAT(s.LastError, StartsWith("check Nimbo for changes: "));
  EXPECT_EQ(logged("check Nimbo for changes failed"), 1);
  // An empty error lifts the injected failure, so the next sync gets through and clears Offline.
  l.w.remote->Fail("ListAll", {});
  ASSERT_OK(prov->SyncNow());
  ASSERT_TRUE(l.eventually([&] { return !prov->Status().Offline; }));
}

TEST_F(SyncLoopTest, AStateFileThatCannotBeReadNorWrittenStartsOverAndKeepsSyncing) {
  l.w.remote->PutFile("a.txt", "a");
  ::mkdir(l.w.dir.file("state").c_str(), 0700);
  ::mkdir(l.w.dir.file("state/winsync.json").c_str(), 0700);
  // start() is no use here: it waits for saved state, and a directory stands where winsync.json
  // should be, so none can be written.
  prov = l.make();
  ASSERT_OK(prov->Start(base::Context()));
  ASSERT_TRUE(l.eventually([&] { return placed("a.txt"); }));
  ASSERT_TRUE(l.quietDown());
  EXPECT_EQ(logged("sync state unreadable; starting over"), 1);
  EXPECT_EQ(logged("could not save sync position"), 1);
  EXPECT_THAT(prov->Status().LastError, StartsWith("write sync state: "));
  // The sync itself counts as done even though its position could not be saved.
  EXPECT_FALSE(prov->Status().LastSync.IsZero());
}

TEST_F(SyncLoopTest, ItemsWindowsCannotHoldAreProblemsAndTheRestIsPlaced) {
  l.w.remote->PutFile("ok.txt", "ok");
  // Each of these names is fine as an object key but not as a Windows file: a reserved device
  // name, a forbidden character, two names that differ only in case, and one name used as both
  // file and folder.
  l.w.remote->PutFile("con.txt", "device name");
  l.w.remote->PutFile("what?.txt", "wildcard");
  l.w.remote->PutFile("Twin.txt", "upper");
  l.w.remote->PutFile("twin.txt", "lower");
  l.w.remote->PutFile("both", "a file");
  l.w.remote->PutFile("both/inside.txt", "and a folder");
  start();
  EXPECT_TRUE(placed("ok.txt"));
  EXPECT_TRUE(placed("Twin.txt"));  // byte order wins among case twins
  Status s = prov->Status();
  std::vector<std::string> paths;
  for (const Problem& p : s.Problems) paths.push_back(p.Path);
  EXPECT_THAT(paths, testing::IsSupersetOf({"con.txt", "what?.txt", "twin.txt"}));
  // Nothing of it is planned again and again.
  int64_t steps = l.loop->steps();
  ASSERT_TRUE(l.advance(5s));
  EXPECT_EQ(l.loop->steps(), steps);
}

TEST_F(SyncLoopTest, UnregisteringARunningLoopLeavesWhatEachModeKeeps) {
  for (UnregisterMode mode : {UnregisterRemoveSynced, UnregisterKeepLocal}) {
    int m = static_cast<int>(mode);
    l.w.remote->PutFile("Docs/a.txt", "online only");
    l.w.remote->PutFile("Docs/Sub/b.txt", "online only");
    start();
    ASSERT_TRUE(placed("Docs/Sub/b.txt")) << m;
    // Written here and not uploaded yet: its folder must stay.
    std::ofstream(l.local("Docs/Sub/mine.txt")) << "only here";
    ASSERT_OK(prov->Unregister(mode)) << m;
    EXPECT_FALSE(present(l.local("Docs/a.txt"))) << m;
    EXPECT_FALSE(present(l.local("Docs/Sub/b.txt"))) << m;
    EXPECT_TRUE(present(l.local("Docs/Sub/mine.txt"))) << m;
    for (std::string_view folder : {"Docs", "Docs/Sub"}) {
      // The folders stay because mine.txt is in them, but they must have become ordinary folders.
      auto st = l.w.sim->State(windowsPath(kWorldRoot, folder));
      ASSERT_OK(st);
      EXPECT_FALSE(st->placeholder) << m << " " << folder;
    }
    EXPECT_EQ(l.stateFile(), "") << m;
    prov.reset();
    // The next mode starts from a fresh folder and store.
    std::filesystem::remove_all(l.local(""));
    l.w.remote->Remove("Docs/a.txt");
    l.w.remote->Remove("Docs/Sub/b.txt");
    l.w.remote->Remove("Docs/Sub/mine.txt");
  }
}

TEST_F(SyncLoopTest, AFileInUseIsTriedAgainTwoQuietPeriodsLater) {
  start();
  pf::SimProgram editor(*l.w.sim, 5151);
  ASSERT_OK(editor.WriteAll("C:\\Nimbo\\busy.txt", "held"));
  // The zero share mode keeps others from opening the file while this handle is open, which makes
  // the upload at 2 s fail.
  auto h = editor.Fs().CreateFile("C:\\Nimbo\\busy.txt", pf::kGenericRead | pf::kGenericWrite, 0,
                                  pf::kOpenExisting, 0);
  ASSERT_OK(h);
  ASSERT_TRUE(l.delivered());
  ASSERT_TRUE(l.advance(2s));
  EXPECT_FALSE(l.w.remote->Has("busy.txt"));
  EXPECT_EQ(l.store->Puts("busy.txt"), 0);  // refused before anything was sent
  ASSERT_OK(editor.Fs().CloseHandle(*h));
  // Closing the handle does not bring the retry forward. It is due 4 s after the attempt at 2 s,
  // so nothing happens at 5.999 s and the upload comes at 6 s.
  ASSERT_TRUE(l.advance(3999ms));
  EXPECT_FALSE(l.w.remote->Has("busy.txt"));
  ASSERT_TRUE(l.advance(1ms));
  EXPECT_EQ(l.stored("busy.txt"), "held");
}

TEST_F(SyncLoopTest, ARefreshSoonAfterAFullReconcilePollsAtOnceAndReconcilesAMinuteAfter) {
  l.w.remote->PutFile("a.txt", "a");
  base::Time began = l.w.clock.Now();  // the first reconcile ends before the clock moves
  start();
  int listings = l.w.remote->Calls("ListAll");
  size_t cf = l.w.sim->CfCalls().size();
  ASSERT_OK(prov->Refresh());
  ASSERT_TRUE(l.eventually([&] { return l.w.remote->Calls("ListAll") > listings; }));
  ASSERT_TRUE(l.settled());
  // An incremental poll with nothing new touches nothing here.
  EXPECT_EQ(l.w.sim->CfCalls().size(), cf);
  base::Time reconciled;
  // A full reconcile is recognised by new platform calls, since a poll without news makes none.
  // The 120 s limit ends the loop if it never comes.
  while (reconciled.IsZero() && l.w.clock.Now().Sub(began) < 120s) {
    ASSERT_TRUE(l.advance(5s));
    if (l.w.sim->CfCalls().size() > cf) reconciled = l.w.clock.Now();
  }
  ASSERT_FALSE(reconciled.IsZero());
  EXPECT_GE(reconciled.Sub(began), 60s);
  // A minute, plus up to one poll interval of 30 s, plus the 5 s stride of the loop above, gives
  // 95 s.
  EXPECT_LT(reconciled.Sub(began), 95s);  // the first tick at least a minute on
}

// The loop's own steps, on a syncer that is not running.
class SyncerStepTest : public SyncLoopTest {
 protected:
  void SetUp() override {
    SyncLoopTest::SetUp();
    // A skip in the base SetUp returns only from that call, so it has to be checked here before a
    // provider is made.
    if (IsSkipped()) return;
    prov = l.make();
  }
};

TEST_F(SyncerStepTest, ALocalPassCutShortKeepsEveryPathItTookOut) {
  for (std::string_view rel : {"a.txt", "b.txt", "c/d.txt"}) l.loop->localChanged(rel);
  // Two seconds is the quiet period, so all three paths are due and the pass would take them up.
  l.w.clock.Advance(2s);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the pass begins, so the paths must be put back rather than lost.
  cancel();
  l.loop->processLocal(ctx);
  std::vector<std::string> left = l.loop->deb.rels();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "b.txt", "c/d.txt"}));
}

TEST_F(SyncerStepTest, ALookupThatFailsCountsAsPresent) {
  ASSERT_OK(l.w.sim->Fs().CreateDirectory("C:\\Nimbo"));
  EXPECT_FALSE(l.loop->exists("nothing.txt"));
  // The same missing name now gives the other answer: a refused lookup says nothing about the
  // file, so it must not be read as absence.
  l.w.sim->FailNext("FindFirstFile", pf::win32::kAccessDenied);
  EXPECT_TRUE(l.loop->exists("nothing.txt"));
}

TEST_F(SyncerStepTest, AFullReconcileThatKeepsAskingAgainStopsAfterThreePasses) {
  l.w.remote->PutFile("a.txt", "new content");
  ASSERT_OK(l.w.eng->Sync(base::Context()));
  auto item = l.w.eng->ItemByPath(base::Context(), "a.txt");
  ASSERT_OK(item);
  // A placeholder of an older version whose refresh always finds it changed.
  auto local = std::make_shared<memFS>();
  LocalEntry e;
  e.Path = "a.txt";
  e.Placeholder = e.InSync = true;
  e.Identity = Identity{item->ID, "0123456789abcdef0123456789abcdef-3"};
  local->PutFile(e, "old");
  // Every refresh reports a local change, so each pass asks for another and only the limit of
  // three ends the reconcile.
  local->Fail("Refresh", "a.txt", ErrLocalChanged);
  l.loop->useView(local);
  int listings = l.w.remote->Calls("ListAll");

  ASSERT_OK(l.loop->fullReconcile(base::Context()));
  EXPECT_EQ(l.loop->steps(), 3);
  EXPECT_EQ(l.w.remote->Calls("ListAll"), listings + 1);  // later passes reuse the listing
  // The call succeeds and saves the anchor, yet the item is still outdated; needFull stays set so
  // that a later full reconcile takes it up.
  EXPECT_TRUE(l.loop->needFull);
  EXPECT_EQ(l.loop->lastFull, l.w.clock.Now());
  EXPECT_EQ(anchorSaved(), l.w.eng->Anchor());
}

TEST_F(SyncerStepTest, TheWaitingCountLeavesOutPathsDeletedInNimboLately) {
  for (std::string_view rel : {"gone", "gone/x.txt", "Gone/Y.txt", "kept.txt"})
    l.loop->localChanged(rel);
  {
    // The inner scope releases delMu before Status() is called, which has to look at the marks
    // itself.
    base::MutexLock lock(l.loop->delMu);
    l.loop->gone["gone"] = l.w.clock.Now();
  }
  // The mark on "gone" covers the folder, what lies below it and other spellings in case, so of
  // the four paths only kept.txt is counted.
  EXPECT_EQ(prov->Status().Waiting, 1);
  l.w.clock.Advance(121s);  // the mark has expired
  EXPECT_EQ(prov->Status().Waiting, 4);
  base::MutexLock lock(l.loop->delMu);
  // Asking for the status has also removed the expired mark.
  EXPECT_THAT(l.loop->gone, IsEmpty());
}

TEST_F(SyncerStepTest, ErrorsOfAPhaseAreReportedUnlessTheContextWasCancelled) {
  struct Case {
    base::Error err;
    bool shown;
  } cases[] = {
      {{}, false},
      {base::ErrCanceled, false},
      {base::Wrap(base::ErrCanceled, "list Nimbo"), false},
      {base::ErrDeadlineExceeded, true},
      {base::New("disk full"), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The number makes each label unique, since the log keeps the lines of earlier cases.
    std::string label = fmt::format("scan Docs{}", ++n);
    // Sets a known earlier error, so a case that must not be shown can be told by "before" still
    // standing. The wrapped cancellation has to be recognised through its wrapping.
    l.loop->track().generalError(base::New("before"), l.w.clock.Now());
    l.loop->logErr(c.err, label);
    EXPECT_EQ(l.w.logs.Has(label + " failed"), c.shown) << c.err;
    EXPECT_EQ(prov->Status().LastError, c.shown ? label + ": " + c.err.Text() : "before") << c.err;
  }
}

// The loop with the real engine and client against the local Swift.
class SyncLoopSwiftTest : public swiftLoopTest {
 protected:
  bool placed(std::string_view rel) {
    auto st = l->w.sim->State(windowsPath(kWorldRoot, rel));
    return st && st->placeholder && st->inSync;
  }
};

TEST_F(SyncLoopSwiftTest, PlacesUploadsAndCatchesUpAfterARestart) {
  // PutObject returns an error that is false when empty, so ASSERT_FALSE means the write
  // succeeded. It goes straight to the container, past the loop.
  ASSERT_FALSE(direct->PutObject(container, "Docs/Plans/q1.txt", "first quarter", {}));
  ASSERT_FALSE(direct->PutObject(container, "top.txt", "top", {}));
  start();
  EXPECT_TRUE(placed("Docs/Plans/q1.txt"));
  EXPECT_TRUE(placed("top.txt"));
  EXPECT_EQ(l->stateFile(),
            "{\"format\":1,\"root\":\"C:\\\\Nimbo\",\"anchor\":\"" + l->w.eng->Anchor() + "\"}");

  pf::SimProgram editor(*l->w.sim, 5150);
  ASSERT_OK(editor.WriteAll("C:\\Nimbo\\Docs\\report.txt", "report"));
  ASSERT_TRUE(l->delivered());
  ASSERT_TRUE(l->advance(1999ms));
  // An empty result stands for an object that is not there yet, 1 ms before the quiet period ends.
  EXPECT_EQ(get("Docs/report.txt"), "");
  ASSERT_TRUE(l->advance(1ms));
  EXPECT_EQ(get("Docs/report.txt"), "report");
  ASSERT_TRUE(l->quietDown());

  ASSERT_OK(prov->Stop());
  prov.reset();
  std::ofstream(l->local("offline.txt")) << "written offline";
  // Added while no provider exists, so only the reconcile after the restart can find it.
  ASSERT_FALSE(direct->PutObject(container, "later.txt", "added in Nimbo", {}));
  start();
  EXPECT_EQ(get("offline.txt"), "written offline");
  EXPECT_TRUE(placed("offline.txt"));
  EXPECT_TRUE(placed("later.txt"));
  EXPECT_EQ(prov->Status().LastError, "");
}

}  // namespace
}  // namespace davevizida::winsync
