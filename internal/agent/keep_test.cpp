/*
 * Checks how pinned paths are kept on this computer, at two levels. The KeepTreeTest cases call
 * the folder walk, the context-bound reader and the cache metadata check directly on a temporary
 * folder, with a step that records or fails in place of real reading. The KeepPassTest cases run a
 * whole agent on its own thread with a fake drive and a fake clock: they set what the drive's keep
 * returns, start a pass by mounting or refreshing, then poll the pin until the expected state
 * shows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/agent/native_internal.h"
#include "internal/agent/testing/fixture.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentFixture;
using testing::kEmail;

// The stream is a temporary, so it is flushed and closed before put returns and the next call sees
// the full content. An existing file is replaced.
void put(const std::string& path, const std::string& data) {
  std::ofstream(path) << data;
}

class KeepTreeTest : public ::testing::Test {
 protected:
  void mk(const std::string& rel) { ::mkdir(dir.file(rel).c_str(), 0700); }
  testkit::TempDir dir;
  std::vector<std::string> seen;
  // Stores each path relative to the root: with a root of /tmp/x, substr(7) turns /tmp/x/Docs/a
  // into Docs/a. The empty error it returns means success, so every file it is given counts as
  // local.
  keepStep record = [this](const std::string& local, int64_t) {
    seen.push_back(local.substr(dir.path().size() + 1));
    return base::Error();
  };
};

TEST_F(KeepTreeTest, CountsFilesInNameOrderAndPassesOverScratchFoldersLinksAndSpecialFiles) {
  mk("Docs");
  mk("Docs/.nimbo-trash");
  mk("Docs/b");
  mk("Docs/b/.file-segments");
  mk("Docs/.thumbnails");
  mk(".thumbnails");
  put(dir.file("Docs/a.txt"), "aaa");
  put(dir.file("Docs/b/c.txt"), "cc");
  put(dir.file("Docs/.nimbo-trash/x"), "x");
  put(dir.file("Docs/b/.file-segments/1"), "1");
  put(dir.file("Docs/.thumbnails/t"), "t");
  put(dir.file(".thumbnails/root"), "r");
  ASSERT_EQ(::symlink(dir.file("Docs/a.txt").c_str(), dir.file("Docs/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("Docs/fifo").c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = dir.file("Docs/sock");
  // sun_path is a short fixed array, and the strict comparison leaves room for the closing zero
  // byte. With a longer temporary path no socket file is made, and the expectations below still
  // hold.
  if (sock.size() < sizeof addr.sun_path) {
    std::strcpy(addr.sun_path, sock.c_str());
    // bind creates the socket file, and closing the descriptor does not remove it, so the walk
    // meets it.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ::close(s);

  auto docs = keepTree(base::Context(), dir.path(), "Docs", record);
  ASSERT_OK(docs.err);
  // The three files are t, a.txt and c.txt, 1 + 3 + 2 = 6 bytes. The link to a.txt adds nothing,
  // or its 3 bytes would count twice.
  EXPECT_EQ(docs.value, (KeepResult{true, 3, 3, 6}));
  // The dot sorts before letters, so .thumbnails comes first. Inside Docs that folder is walked
  // like any other.
  EXPECT_EQ(seen, (std::vector<std::string>{"Docs/.thumbnails/t", "Docs/a.txt", "Docs/b/c.txt"}));

  seen.clear();
  auto thumbs = keepTree(base::Context(), dir.path(), ".thumbnails", record);
  ASSERT_OK(thumbs.err);
  EXPECT_EQ(thumbs.value.Files, 1) << "the pinned path itself is never passed over";
}

TEST_F(KeepTreeTest, EveryFileIsTriedAndTheFirstFailureNamesItsPath) {
  mk("Docs");
  put(dir.file("Docs/a"), "1");
  put(dir.file("Docs/b"), "22");
  put(dir.file("Docs/c"), "333");
  // The step's error carries no path; the walk has to add it. Both b and c fail with the same
  // text, so only the path tells which failure was reported.
  auto got = keepTree(base::Context(), dir.path(), "Docs", [](const std::string& local, int64_t) {
    if (local.ends_with("/a")) return base::Error();
    return base::New("read 0 of 2 bytes");
  });
  // Three files were tried and one is local, yet the bytes are 1 + 2 + 3 = 6: files that failed
  // count towards the size too.
  EXPECT_EQ(got.value, (KeepResult{true, 3, 1, 6}));
  EXPECT_EQ(got.err.Text(), "Docs/b: read 0 of 2 bytes");
}

TEST_F(KeepTreeTest, AMissingPathIsNotFoundAndAnEmptyRootIsNotRunning) {
  auto missing = keepTree(base::Context(), dir.path(), "gone/file", record);
  EXPECT_TRUE(base::Is(missing.err, base::ErrNotExist)) << missing.err.Text();
  put(dir.file("file"), "x");
  // Here a regular file stands where a folder is needed, which the system reports differently from
  // a missing name. Callers must still see it as not found.
  auto underFile = lookupLocal(dir.path(), "file/x");
  ASSERT_FALSE(underFile);
  EXPECT_TRUE(base::Is(underFile.error(), base::ErrNotExist)) << underFile.error().Text();
  EXPECT_EQ(keepTree(base::Context(), "", "a", record).err.Text(), "the drive is not running");
  EXPECT_EQ(lookupLocal("", "a").error().Text(), "the drive is not running");
}

TEST_F(KeepTreeTest, AnEndedContextStopsTheWalkAndEveryRead) {
  mk("Docs");
  put(dir.file("Docs/a"), std::string(100000, 'a'));
  auto cancel = base::WithCancel(base::Context());
  cancel.cancel();
  // record never fails, so the error can only come from the walk noticing the ended context.
  auto got = keepTree(cancel.ctx, dir.path(), "Docs", record);
  EXPECT_TRUE(base::Is(got.err, base::ErrCanceled)) << got.err.Text();
  int fd = ::open(dir.file("Docs/a").c_str(), O_RDONLY);
  ctxReader reader(cancel.ctx, fd);
  auto read = reader.Drain();
  ::close(fd);
  // The file holds 100000 bytes, so a total of 0 shows that the context is checked before the
  // first read, not after it.
  EXPECT_EQ(read.value, 0);
  EXPECT_TRUE(base::Is(read.err, base::ErrCanceled));
}

TEST_F(KeepTreeTest, TheDriveReadsWhatItsCacheDoesNotHoldWhole) {
  put(dir.file("meta.json"), R"({"Size":10,"Dirty":false,"Rs":[{"Pos":0,"Size":10}]})");
  // One range from 0 over the full size counts as whole; two halves of 5 bytes do not, even though
  // they cover all 10. Dirty data counts as whole without any range. A recorded size of 9 for a
  // file of 10 fails, and an empty file needs no range.
  struct Case {
    std::string meta;
    int64_t size;
    bool whole;
  } cases[] = {
      {R"({"Size":10,"Dirty":false,"Rs":[{"Pos":0,"Size":10}]})", 10, true},
      {R"({"Size":10,"Rs":[{"Pos":0,"Size":5},{"Pos":5,"Size":5}]})", 10, false},
      {R"({"Size":10,"Dirty":true,"Rs":[]})", 10, true},
      {R"({"Size":9,"Rs":[{"Pos":0,"Size":10}]})", 10, false},
      {R"({"Size":0})", 0, true},
      {R"({"Size":10,"Rs":[{"Pos":1,"Size":10}]})", 10, false},
      {"not json", 10, false},
  };
  for (const Case& c : cases) {
    put(dir.file("meta.json"), c.meta);
    EXPECT_EQ(vfsCachedWhole(dir.file("meta.json"), c.size), c.whole) << c.meta;
  }
  // Missing metadata is not whole even at size 0, unlike metadata that records size 0.
  EXPECT_FALSE(vfsCachedWhole(dir.file("none.json"), 0));

  // Through a "mount" (a plain folder here): a file the metadata holds whole
  // is not read, the others are read to the end.
  mk("mnt");
  mk("meta");
  put(dir.file("mnt/held"), "0123456789");
  put(dir.file("meta/held"), R"({"Size":10,"Rs":[{"Pos":0,"Size":10}]})");
  put(dir.file("mnt/read"), "abc");
  auto got = driveKeep(base::Context(), {dir.file("mnt"), dir.file("meta")}, "held");
  ASSERT_OK(got.err);
  // The pin is a single file, so the folder flag is false, and 10 is its size in bytes.
  EXPECT_EQ(got.value, (KeepResult{false, 1, 1, 10}));
  got = driveKeep(base::Context(), {dir.file("mnt"), ""}, "read");
  ASSERT_OK(got.err);
  EXPECT_EQ(got.value, (KeepResult{false, 1, 1, 3}));
}

// Passes through the agent's keep loop on a fake clock.
class KeepPassTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    drive = testkit::FakeBackend::Make("fake drive", testkit::kKeeper);
    deps.Drive = drive->Factory();
    deps.Clock = &fake;
    deps.KeepInterval = 5min;
    // With automatic mounting off, each test mounts only after it has set the drive's answer, so
    // the first pass cannot run against an unset one.
    WriteLogin(kEmail, testing::kPassword, [](config::Settings& s) { s.AutoMount = false; });
  }
  // The context must be cancelled first: resetting the jthread joins it, and that would hang while
  // Run is still going.
  void TearDown() override {
    run.cancel();
    loop.reset();
  }
  void StartLoop() {
    a = MakeAgent();
    loop.emplace([this] { a->Run(run.ctx); });
    // Waits for the loop's thread to settle into its sleeps on the fake clock before the test acts
    // on the agent.
    ASSERT_TRUE(fake.WaitForSleepers(2));
  }
  // Waits until the pin's state is want (at most 10 s).
  PinStatus WaitState(const std::string& path, std::string_view want) {
    // Polls in real time because the loop runs on a real thread even though its clock is fake. The
    // last status seen is returned on a timeout too, so the caller's checks still run.
    PinStatus last;
    for (int i = 0; i < 10000; ++i) {
      for (const PinStatus& p : a->Pinned())
        if (p.Path == path) last = p;
      if (last.State == want) return last;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << path << " stayed " << last.State;
    return last;
  }

  testkit::FakeClock fake;
  base::CancelableContext run = base::WithCancel(base::Context());
  std::unique_ptr<Agent> a;
  // Declared after a and run, so it is destroyed, and thereby joined, before the agent and context
  // its thread uses.
  std::optional<std::jthread> loop;
};

TEST_F(KeepPassTest, AFinishedKeepRecordsKeptIncompleteOrMissing) {
  StartLoop();
  ASSERT_OK(a->Pin(ctx, "Docs"));
  drive->SetKeep(KeepResult{true, 2, 2, 30});
  ASSERT_OK(a->Mount(ctx));
  PinStatus kept = WaitState("Docs", "kept");
  EXPECT_EQ(kept.Files, 2);
  EXPECT_EQ(kept.Bytes, 30);
  EXPECT_TRUE(kept.Folder);
  EXPECT_TRUE(kept.CheckedAt.has_value());

  // This error carries counts as well as a cause: the pin takes 3 files with 1 local from the
  // counts and its text from the cause.
  drive->SetKeep(base::Fail(base::MakeError<keepPartial>(KeepResult{true, 3, 1, 9},
                                                         base::New("Docs/b: read 0 of 2 bytes"))));
  // The fake clock is never moved on, so it is the refresh, not the 5 minute interval, that brings
  // the next pass.
  ASSERT_OK(a->Refresh(ctx));
  PinStatus partial = WaitState("Docs", "incomplete");
  EXPECT_EQ(partial.Files, 3);
  EXPECT_EQ(partial.LocalFiles, 1);
  EXPECT_EQ(partial.Error, "Docs/b: read 0 of 2 bytes");

  // A not-found error clears the counts, and a fixed sentence replaces the system's text.
  drive->SetKeep(base::Fail(base::PathErrorFromErrno("stat", "/x/Docs", ENOENT)));
  ASSERT_OK(a->Refresh(ctx));
  PinStatus missing = WaitState("Docs", "missing");
  EXPECT_EQ(missing.Files, 0);
  EXPECT_EQ(missing.Error, "Not in Nimbo any more: it was moved, renamed or deleted.");
}

TEST_F(KeepPassTest, APassCutByAnUnmountPutsThePinBackToWaitingWithItsOldCounts) {
  StartLoop();
  ASSERT_OK(a->Pin(ctx, "Docs"));
  drive->SetKeep(KeepResult{true, 1, 1, 1});
  ASSERT_OK(a->Mount(ctx));
  PinStatus before = WaitState("Docs", "kept");
  // Held before the refresh, so that the pass stops inside Keep and cannot finish before the
  // unmount begins.
  drive->Hold("Keep");
  ASSERT_OK(a->Refresh(ctx));
  ASSERT_TRUE(drive->WaitHeld("Keep"));
  EXPECT_EQ(WaitState("Docs", "syncing").State, "syncing");
  std::jthread unmount([&] { base::Ignore(a->Unmount(ctx, true)); });  // checked below
  // Keep is released only once the agent has left the mounted state; released earlier, the pass
  // could end normally and record a new result.
  for (int i = 0; i < 10000 && a->Status().State == kStateMounted; ++i)
    std::this_thread::sleep_for(1ms);
  drive->Release("Keep");
  PinStatus after = WaitState("Docs", "waiting");
  // An unchanged check time shows that the interrupted pass was not recorded as a check.
  EXPECT_EQ(after.CheckedAt, before.CheckedAt);
  EXPECT_EQ(after.Files, before.Files);
}

}  // namespace
}  // namespace davevizida::agent
