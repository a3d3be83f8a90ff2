/*
 * Tests the log watcher from its parts up to the whole loop. Message splitting and refusal
 * matching run on literal lines, cancelParser runs on a fake clock that the test advances by hand,
 * and readLogFrom reads a real temporary file that grows and shrinks. The last test runs
 * WatchUploadLog on its own thread and keeps in step with it through the fake clock's sleepers and
 * a condition variable.
 */
#include "internal/rclone/upload_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::rclone {
namespace {

using namespace std::chrono_literals;

// Builds a line with its line feed, which readLogFrom needs before it hands the line over.
std::string Line(std::string_view level, std::string_view msg) {
  return "2026/01/01 10:00:00 " + std::string(level) + " : " + std::string(msg) + "\n";
}

void Append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Moves offset forward in place, so successive calls continue where the last one stopped. The
// lines are copied because the views end with the callback.
std::vector<std::string> ReadAll(const std::string& path, int64_t& offset) {
  std::vector<std::string> lines;
  offset = readLogFrom(path, offset, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

TEST(LogMessage, FirstSeparatorCountsAndLineEndsGo) {
  EXPECT_EQ(message("a b INFO : x.txt: vfs : y\r\n"), "x.txt: vfs : y");
  EXPECT_EQ(message("no separator here\n"), std::nullopt);
  // All trailing CRs go, not just one, and an empty message still differs from a missing
  // separator.
  EXPECT_EQ(message("head : \r\r\n"), "");
}

TEST(QuotaRefusal, NeedsAnErrorHeadAFailureAndAFullPhrase) {
  base::Time at = base::Time::Unix(1767225600, 0);
  struct Case {
    std::string line;
    bool refusal;
    std::string name;
  };
  // The accepted cases mix upper and lower case, and two have no file name and so expect an empty
  // one. The rejected ones each lack one requirement, in order: the ERROR level, a full phrase, a
  // failure phrase and the " : " separator.
  std::vector<Case> cases = {
      {Line("ERROR", "a/b.txt: Failed to copy: put failed: Quota exceeded"), true, "a/b.txt"},
      {Line("ERROR", "a.txt: put failed: HTTP 413 Request Entity Too Large\r"), true, "a.txt"},
      {Line("ERROR", "vfs cache: failed to upload try #1: too large object"), true, ""},
      {Line("ERROR", "Failed to transfer: exceeds quota"), true, ""},
      {Line("NOTICE", "a.txt: put failed: quota exceeded"), false, ""},
      {Line("ERROR", "a.txt: put failed: connection reset"), false, ""},
      {Line("ERROR", "a.txt: quota exceeded"), false, ""},
      {"ERROR put failed: quota exceeded\n", false, ""},
  };
  for (const Case& c : cases) {
    auto r = quotaRefusal(c.line, at);
    ASSERT_EQ(r.has_value(), c.refusal) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->Name, c.name) << c.line;
    EXPECT_EQ(r->At, at);
  }
}

TEST(CancelParser, PairsACancellationWithItsExplanationWithinAMinute) {
  testkit::FakeClock clock;
  cancelParser p(&clock);
  EXPECT_EQ(p.line(Line("INFO", "a.txt: vfs cache: removed cache file as file deleted")),
            std::nullopt)
      << "a deletion without a cancellation before it";

  EXPECT_EQ(p.line(Line("INFO", "a.txt: vfs cache: upload canceled")), std::nullopt);
  // Exactly 60 s still counts, because the limit is inclusive; the 61 s further down is the first
  // whole second past it.
  clock.Advance(60s);
  auto c = p.line(Line("INFO", "a.txt: vfs cache: removed cache file as file deleted\r\n"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "a.txt");
  EXPECT_EQ(c->NewName, "");
  // The time reported is that of the explaining line, not of the cancellation a minute earlier.
  EXPECT_EQ(c->At, clock.Now());
  EXPECT_EQ(p.line(Line("INFO", "a.txt: vfs cache: removed cache file as file deleted")),
            std::nullopt)
      << "consumed by the first line that explains it";

  EXPECT_EQ(p.line(Line("INFO", "late.txt: vfs cache: upload canceled")), std::nullopt);
  clock.Advance(61s);
  EXPECT_EQ(p.line(Line("INFO", "late.txt: vfs cache: removed cache file as file deleted")),
            std::nullopt);

  struct Rename {
    std::string tail;
    bool reported;
    std::string newName;
  };
  for (const Rename& r : std::vector<Rename>{
           {"\"d/b \\\"2\\\".txt\"", true, "d/b \"2\".txt"},
           {"\"a.txt\"", false, ""},  // the same name
           {"\"broken", false, ""},   // cannot be unquoted
           // rclone quotes an invalid byte as an escape; the name keeps the byte.
           {"\"\\xff\\xfe.txt\"", true, "\xff\xfe.txt"},
       }) {
    // The same name is cancelled anew in each round, since a reported rename consumes the entry.
    ASSERT_EQ(p.line(Line("INFO", "a.txt: vfs cache: upload canceled")), std::nullopt);
    auto got = p.line(Line("INFO", "a.txt: vfs cache: renamed in cache to " + r.tail));
    ASSERT_EQ(got.has_value(), r.reported) << r.tail;
    if (got) {
      EXPECT_EQ(got->Name, "a.txt");
      EXPECT_EQ(got->NewName, r.newName);
    }
    // The same-name and broken rounds never reach take, so their entry is still there. Seen from
    // 61 s ahead it is over the limit and gets dropped.
    p.prune(clock.Now().Add(61s));  // forget what was not consumed
  }
}

TEST(ReadLogFrom, ReadsCompleteNewLinesOnly) {
  testkit::TempDir dir;
  std::string path = dir.file("rclone.log");
  int64_t offset = -1;
  EXPECT_TRUE(ReadAll(path, offset).empty());
  EXPECT_EQ(offset, 0) << "a log that does not exist yet is read from its start";
  Append(path, "one\n");
  EXPECT_THAT(ReadAll(path, offset), ::testing::ElementsAre("one\n"));

  // A negative offset on an existing file reads nothing and only finds the end, here 4 for the
  // bytes of "one\n".
  offset = -1;
  EXPECT_TRUE(ReadAll(path, offset).empty()) << "what was there before watching is skipped";
  EXPECT_EQ(offset, 4);

  Append(path, "two\r\nhal");
  EXPECT_THAT(ReadAll(path, offset), ::testing::ElementsAre("two\r\n"));
  // 4 plus the five bytes of "two\r\n"; the three of "hal" are left out, so the next read returns
  // to them and yields "half\n" whole.
  EXPECT_EQ(offset, 9);
  Append(path, "f\n");
  EXPECT_THAT(ReadAll(path, offset), ::testing::ElementsAre("half\n"));

  // Larger than the 64 KiB read buffer, so the line needs more than one read and has to be joined
  // in pending.
  std::string big(100 * 1024, 'x');
  Append(path, big + "\n");
  auto lines = ReadAll(path, offset);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), big.size() + 1) << "a line above the buffer size comes whole";

  // The offset is far beyond these four bytes by now, which is how the reader notices that the
  // file was replaced.
  std::ofstream(path, std::ios::trunc) << "new\n";
  EXPECT_THAT(ReadAll(path, offset), ::testing::ElementsAre("new\n")) << "a shrunk log restarts";
  EXPECT_EQ(offset, 4);
}

TEST(WatchUploadLog, HandlesRefusalsAndCancellationsAsTheyArrive) {
  EXPECT_THAT(WatchUploadLog({}, "", 500ms, nullptr, nullptr), testkit::ErrorIs(ErrNoLogFile));

  testkit::TempDir dir;
  std::string path = dir.file("rclone.log");
  // Written before the watcher starts, so its cancellation must stay unseen and the later deletion
  // of old.txt must report nothing.
  Append(path, Line("INFO", "old.txt: vfs cache: upload canceled"));
  testkit::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // Called on the watcher's thread, hence the lock shared with the wait in step.
  auto record = [&](std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  };
  auto [ctx, cancel] = base::WithCancel({});
  // Starts as an error so that the final check passes only if the watcher really returned success.
  // It is read after join, when the other thread no longer writes it.
  base::Error result = base::New("still running");
  std::jthread watcher([&, ctx = ctx] {
    result = WatchUploadLog(
        ctx, path, 500ms,
        [&](const std::string& n, const std::string& to, base::Time) { record(n + ">" + to); },
        [&](const std::string& n, base::Time) { record("full:" + n); }, &clock);
  });
  // Waiting for a sleeper first means the watcher has finished its pass, so in the first step it
  // has already found the log's end before text is added. want is the total number of events so
  // far, not the number this step adds.
  auto step = [&](std::string_view text, size_t want) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    Append(path, text);
    clock.Advance(500ms);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen.size() >= want; });
  };
  // The cancellation of old.txt was in the log before the watcher started.
  step(
      Line("INFO", "old.txt: vfs cache: removed cache file as file deleted") +
          Line("INFO", "c.txt: put failed: quota exceeded: vfs cache: upload canceled") +
          // A refusal line that would also complete that cancellation.
          Line("ERROR", "c.txt: put failed: quota exceeded: vfs cache: renamed in cache to \"d\"") +
          Line("INFO", "a.txt: vfs cache: upload canceled"),
      1);
  // The cancellation of a.txt came in the previous read, so this pairing shows that the parser's
  // memory lasts between passes.
  step(Line("INFO", "a.txt: vfs cache: renamed in cache to \"b.txt\""), 2);
  // Cancels while the watcher sleeps, so the end of the context is what wakes it; the clock is not
  // advanced again.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  watcher.join();
  EXPECT_OK(result);
  // c.txt appears only as a refusal although the same line would complete its cancellation, and
  // old.txt does not appear at all.
  EXPECT_THAT(seen, ::testing::ElementsAre("full:c.txt", "a.txt>b.txt"));
}

}  // namespace
}  // namespace davevizida::rclone
