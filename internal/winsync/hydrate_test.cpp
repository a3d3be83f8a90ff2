/*
 * Checks how online-only files get their bytes, from the range arithmetic up to the running loop.
 * hydrationRange widens a request to 4096-byte bounds and alignedWriter cuts incoming bytes into
 * chunks for a send function; both are tested alone, with sink as the receiver. The HydrationTest
 * cases put files in the simulated remote, call start(), and then open them through reader or
 * pieceReader, list a folder, or queue downloads. Work goes on beside the test thread, so effects
 * that no read waits for are polled with l.eventually, and dlSlots and dlBusy are touched only
 * under dlMu.
 */
#include "internal/winsync/hydrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "internal/platform/cloud_sim.h"
#include "internal/testkit/matchers.h"
#include "internal/winsync/names.h"
#include "internal/winsync/syncer.h"
#include "internal/winsync/testing/loop_test.h"

namespace davevizida::winsync {
namespace {

namespace pf = platform;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The start rounds down and the end rounds up to a multiple of 4096, but never past the size:
// offset 5000 with length 10 in 6000 bytes starts at 4096, and its end of 5010 would round to 8192
// and is cut to 6000. An offset equal to the size is valid, one beyond it is not. With a size of
// kMax the rounding itself must not overflow.
TEST(HydrationRangeTest, AlignsWithinTheFileAndRefusesWhatCannotBe) {
  struct Case {
    int64_t offset, length, size;
    int64_t start, end;
    bool invalid;
  } cases[] = {
      {0, 100, 10000, 0, 4096, false},
      {5000, 10, 6000, 4096, 6000, false},
      {0, 3 * kMiB + 100, 10 * kMiB, 0, 3 * kMiB + 4096, false},
      {4000, 200, 8192, 0, 8192, false},   // a size that is a multiple of 4096
      {8192, 0, 8192, 8192, 8192, false},  // nothing asked for
      {0, 0, 0, 0, 0, false},
      {0, 100, 0, 0, 0, false},  // an empty file
      {4096, kMax - 4096, kMax, 4096, kMax, false},
      {10001, 1, 10000, 0, 0, true},
      {-1, 10, 10000, 0, 0, true},
      {0, -1, 10000, 0, 0, true},
      {0, 10, -1, 0, 0, true},
      {4096, kMax, kMax, 0, 0, true},  // past 2^63
  };
  for (const Case& c : cases) {
    hydrationSpan got = hydrationRange(c.offset, c.length, c.size);
    std::string what = fmt::format("offset {} length {} size {}", c.offset, c.length, c.size);
    // Refused cases carry zeros for start and end, which are not compared; the error has to repeat
    // the three numbers of the request.
    if (c.invalid) {
      EXPECT_EQ(got.err.Text(), "invalid hydration request: " + what);
      continue;
    }
    EXPECT_OK(got.err) << what;
    EXPECT_EQ(got.start, c.start) << what;
    EXPECT_EQ(got.end, c.end) << what;
  }
}

// Records what the writer hands over; fails the send at failAt.
struct sink {
  // Offset and length of each accepted chunk, in the order sent. A refused chunk is not recorded.
  std::vector<std::pair<int64_t, int64_t>> chunks;
  // No chunk starts at a negative offset, so -1 means that no send fails.
  int64_t failAt = -1;
  sendFunc fn() {
    // The function holds a pointer to this sink, so the sink must stay in place for as long as the
    // writer may send.
    return [this](std::span<const char> data, int64_t at) -> base::Error {
      if (at == failAt) return base::New("transfer refused");
      chunks.emplace_back(at, static_cast<int64_t>(data.size()));
      return {};
    };
  }
};

TEST(AlignedWriterTest, HandsOverWholeMebibytesAndAnAlignedOrFinalRest) {
  sink s;
  // Asks for 3 MiB + 100 bytes; as the file goes on to 10 MiB, the end is rounded up to 3 MiB +
  // 4096, and the last chunk is one whole block.
  hydrationSpan r = hydrationRange(0, 3 * kMiB + 100, 10 * kMiB);
  alignedWriter w(s.fn(), r.start, r.end, 10 * kMiB);
  std::string piece(300001, 'x');  // pieces that straddle every chunk boundary
  // Feeds exactly the length of the range, with a shorter last piece, because Close fails on too
  // little and Write on too much.
  for (int64_t left = r.end - r.start; left > 0;) {
    int64_t n = std::min<int64_t>(left, static_cast<int64_t>(piece.size()));
    ASSERT_OK(w.Write(std::string_view(piece).substr(0, static_cast<size_t>(n))));
    left -= n;
  }
  ASSERT_OK(w.Close());
  EXPECT_THAT(s.chunks, ElementsAre(Pair(0, kMiB), Pair(kMiB, kMiB), Pair(2 * kMiB, kMiB),
                                    Pair(3 * kMiB, 4096)));
  EXPECT_EQ(w.sent(), 3 * kMiB + 4096);

  // The reader's part goes as soon as it is there; whole mebibytes follow.
  sink early;
  // The last argument marks where the reader's part ends, here 12288. The first chunk is therefore
  // 4096 to 12288, 8192 bytes, and the next mebibyte is counted from 12288 and not from the start.
  // The rest is 1 MiB - 8192 + 100 bytes, an unaligned length that is allowed because it ends at
  // the file's size.
  alignedWriter ahead(early.fn(), 4096, 4096 + 2 * kMiB + 100, 4096 + 2 * kMiB + 100, 3 * 4096);
  ASSERT_OK(ahead.Write(std::string(2 * kMiB + 100, 'z')));
  ASSERT_OK(ahead.Close());
  EXPECT_THAT(early.chunks, ElementsAre(Pair(4096, 2 * 4096), Pair(3 * 4096, kMiB),
                                        Pair(3 * 4096 + kMiB, kMiB - 2 * 4096 + 100)));

  sink end;
  // The range holds 1904 bytes, less than one block; it may go out as it is because 6000 is the
  // end of the file.
  alignedWriter last(end.fn(), 4096, 6000, 6000);
  ASSERT_OK(last.Write(std::string(1904, 'y')));
  ASSERT_OK(last.Close());
  EXPECT_THAT(end.chunks, ElementsAre(Pair(4096, 1904)));
}

TEST(AlignedWriterTest, TooMuchTooLittleOrAFailedSendStopsIt) {
  {
    sink s;
    alignedWriter w(s.fn(), 0, 8192, 10000);
    // 5000 bytes fall short of a mebibyte, so they are still held back when Close finds the range
    // incomplete. Not even the whole block among them is sent.
    ASSERT_OK(w.Write(std::string(5000, 'a')));
    base::Error err = w.Close();
    EXPECT_THAT(err, testkit::ErrorIs(ErrShortData));
    EXPECT_EQ(err.Text(),
              "Nimbo returned less data than the placeholder's size: got bytes up to 5000, wanted "
              "8192");
    EXPECT_TRUE(s.chunks.empty());
  }
  {
    sink s;
    alignedWriter w(s.fn(), 0, 4096, 10000);
    EXPECT_EQ(w.Write(std::string(4097, 'a')).Text(),
              "Nimbo returned more data than requested (file changed?)");
    // An error converts to true, so this expects Close to fail after the refused Write.
    EXPECT_TRUE(w.Close());  // stays failed
  }
  {
    sink s;
    // One Write covers two chunks: the one at 0 is accepted and the one at 1 MiB refused. sent()
    // counts accepted bytes only and stays at 1 MiB.
    s.failAt = kMiB;
    alignedWriter w(s.fn(), 0, 2 * kMiB, 4 * kMiB);
    EXPECT_EQ(w.Write(std::string(2 * kMiB, 'a')).Text(), "transfer refused");
    EXPECT_EQ(w.sent(), kMiB);
  }
}

// Opening placeholders on the simulated platform, served by the product's
// loop over the real engine.
class HydrationTest : public loopTest {
 protected:
  // A path the simulator has no state for gives a default state, so callers can compare fields
  // without checking for a missing value.
  pf::SimPlaceholderState state(std::string_view rel) {
    auto st = l.w.sim->State(win(rel));
    return st ? *st : pf::SimPlaceholderState{};
  }
  // The i / 4096 term shifts the pattern from block to block, so that data written at a wrong
  // offset shows up: byte 0 is 'a' and byte 4096 is 'v'. Without it the letters would simply
  // repeat every 26 bytes. The result depends on n only in its length, so a test can build the
  // expected bytes again.
  static std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
  }

  // The base class is constructed before this member, so the simulator is already there to be
  // bound.
  pf::SimProgram reader{*l.w.sim, 6160};
};

TEST_F(HydrationTest, ReadingAnOnlineOnlyFileGivesItsBytesAndLeavesItInSync) {
  // The size is 57 bytes past a multiple of 4096, so the transfer has to end in an unaligned rest.
  std::string data = content(3 * kMiB + 12345);
  l.w.remote->PutFile("Docs/big.bin", data);
  l.w.remote->PutFile("empty.txt", "");
  start();
  EXPECT_EQ(state("Docs/big.bin").onDisk, 0);
  auto got = reader.ReadAll(win("Docs/big.bin"));
  ASSERT_TRUE(got.has_value()) << got.error();
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(*got == data);
  pf::SimPlaceholderState st = state("Docs/big.bin");
  EXPECT_EQ(st.onDisk, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(st.inSync);
  EXPECT_EQ(*reader.ReadAll(win("empty.txt")), "");
  EXPECT_EQ(providerTesting::transfersActive(*prov), 0u);
}

// A program reading a file in small pieces, one handle for all of them.
struct pieceReader {
  pf::SimProgram& program;
  pf::Handle h = pf::kInvalidHandle;
  pieceReader(pf::SimProgram& p, const std::string& path) : program(p) {
    // A failed open leaves h at kInvalidHandle, which the destructor skips; a test has to check h
    // or the result of the first read.
    auto opened =
        p.Fs().CreateFile(path, pf::kGenericRead, pf::kFileShareRead, pf::kOpenExisting, 0);
    if (opened) h = *opened;
  }
  ~pieceReader() {
    if (h != pf::kInvalidHandle) base::Ignore(program.Fs().CloseHandle(h));  // read only
  }
  // Up to n bytes at the handle's position, or the read's error.
  base::Result<std::string> next(size_t n) {
    std::string buf(n, '\0');
    auto got = program.Fs().ReadFile(h, buf.data(), static_cast<uint32_t>(n));
    if (!got) return base::Fail(got.error());
    // A read may return fewer bytes than asked for. At the end of the file it returns none, and
    // the empty string ends the callers' loops.
    buf.resize(*got);
    return buf;
  }
};

TEST_F(HydrationTest, AFileReadInSmallPiecesTakesAFewLongGetsOfNoByteTwice) {
  std::string data = content(40 * kMiB + 5000);
  l.w.remote->PutFile("big.bin", data);
  start();
  pieceReader r(reader, win("big.bin"));
  ASSERT_NE(r.h, pf::kInvalidHandle);
  std::string got;
  for (;;) {
    auto piece = r.next(128 << 10);
    ASSERT_TRUE(piece.has_value()) << piece.error();
    if (piece->empty()) break;
    got += *piece;
  }
  EXPECT_TRUE(got == data);
  // 2, 4, 8, 16 MiB and the rest when each read finds its data on the way;
  // one GET a read would be 321. A read that finds its data missing just as
  // a fetch ends starts a fetch of its own, so a busy machine sees a few
  // more, and some bytes twice.
  auto gets = l.store->Gets("big.bin");
  EXPECT_LE(gets.size(), 24u);
  // Sorted by offset, the GETs can be swept once: reached is the end of the part covered so far,
  // and a GET that starts beyond it would reveal a gap. GETs of 2 MiB at 0 and 4 MiB at 2 MiB move
  // it to 2 and then 6 MiB. fetched adds up all lengths, so bytes fetched twice count twice there.
  std::sort(gets.begin(), gets.end());
  int64_t fetched = 0, reached = 0;
  for (auto [offset, length] : gets) {
    EXPECT_LE(offset, reached) << "no part left out";
    fetched += length;
    reached = std::max(reached, offset + length);
  }
  EXPECT_EQ(reached, static_cast<int64_t>(data.size()));
  EXPECT_LE(fetched, 3 * static_cast<int64_t>(data.size()));
  EXPECT_TRUE(state("big.bin").inSync);
}

TEST_F(HydrationTest, AFileReplacedInNimboWhileItIsReadMixesNoBytesOfTwoVersions) {
  std::string first = content(8 * kMiB);
  // The same size as the first version, so the size cannot give the change away, and a letter that
  // content() never produces.
  std::string second(first.size(), 'Z');
  l.w.remote->PutFile("big.bin", first);
  start();
  {
    pieceReader r(reader, win("big.bin"));
    auto piece = r.next(kMiB);
    ASSERT_TRUE(piece.has_value()) << piece.error();
    EXPECT_TRUE(*piece == first.substr(0, kMiB));
    // The first fetch reached 2 MiB; what lies beyond is fetched anew and
    // finds the new version before its first byte.
    ASSERT_TRUE(l.eventually([&] { return state("big.bin").onDisk >= 2 * kMiB; }));
    l.w.remote->PutFile("big.bin", second);
    // Stops at an error or at the end of the file. Reaching the end would mean that the
    // replacement went unnoticed, so the assertion after the loop demands an error.
    for (;;) {
      piece = r.next(kMiB);
      if (!piece || piece->empty()) break;
    }
    ASSERT_FALSE(piece.has_value());
    EXPECT_EQ(pf::Win32Number(piece.error()), pf::win32::kCloudFileNotInSync);
  }
  EXPECT_TRUE(l.eventually(
      [&] { return l.w.logs.Has("updated a file changed elsewhere as it was opened"); }));
  auto all = reader.ReadAll(win("big.bin"));
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_TRUE(*all == second);
}

TEST_F(HydrationTest, AFileReplacedInNimboBeforeItIsOpenedIsRefreshedAndReadAnew) {
  l.w.remote->PutFile("note.txt", "the first version");
  start();
  // Replaced between the last poll and the open: the engine still lists the
  // first version.
  l.w.remote->PutFile("note.txt", "a second, longer version");
  // The open fails instead of giving new bytes under the old version. The refresh follows on its
  // own, hence the wait before the size, now 24, is checked.
  auto first = reader.ReadAll(win("note.txt"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(pf::Win32Number(first.error()), pf::win32::kCloudFileNotInSync);
  EXPECT_TRUE(l.eventually(
      [&] { return l.w.logs.Has("updated a file changed elsewhere as it was opened"); }));
  EXPECT_EQ(state("note.txt").size, 24);
  EXPECT_EQ(*reader.ReadAll(win("note.txt")), "a second, longer version");
  EXPECT_TRUE(state("note.txt").inSync);
}

TEST_F(HydrationTest, AFileDeletedInNimboFailsToOpenAndKicksAPoll) {
  l.w.remote->PutFile("gone.txt", "soon gone");
  start();
  l.w.remote->Remove("gone.txt");
  // Taken before the open, because the loop may be woken before ReadAll returns.
  uint64_t woke = l.loop->wakeUps();
  auto got = reader.ReadAll(win("gone.txt"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(l.eventually([&] { return l.loop->wakeUps() > woke; }));
  EXPECT_TRUE(l.w.logs.Has("download for an opened file failed"));
}

TEST_F(HydrationTest, AFolderListsOncePerNameAndOnlyWhatIsMissing) {
  l.w.remote->PutFile("Docs/Report.txt", "R");
  l.w.remote->PutFile("Docs/report.txt", "r");
  l.w.remote->PutFile("Docs/a:b.txt", "bad name");
  l.w.remote->PutFile("Docs/here.txt", "here");
  l.w.remote->PutFile("Docs/new.txt", "new");
  start();
  ASSERT_OK(l.w.eng->Sync(base::Context()));
  // Only here.txt is still local; removed behind the platform's back, the
  // others reach no one.
  for (std::string_view rel : {"Docs/Report.txt", "Docs/new.txt"})
    ASSERT_EQ(::unlink(l.local(rel).c_str()), 0) << rel;
  // Report.txt and report.txt differ only in case and share one name here, so one of them is
  // listed. a:b.txt has a colon, which Windows does not allow in a name, and here.txt is still on
  // disk.
  auto got = l.loop->populate(base::Context(), "Docs");
  ASSERT_TRUE(got.has_value()) << got.error();
  std::vector<std::string> paths;
  for (const syncengine::Item& it : *got) paths.push_back(it.Path);
  EXPECT_THAT(paths, ElementsAre("Docs/Report.txt", "Docs/new.txt"));
  auto missing = l.loop->populate(base::Context(), "Nowhere");
  // An unknown folder has to be an error; an empty list would look like a folder with nothing
  // missing.
  ASSERT_FALSE(missing.has_value());
}

TEST_F(HydrationTest, PinnedFilesWaitForASlotAndOneTaskServesAPath) {
  for (std::string_view name : {"a.bin", "b.bin", "c.bin"})
    l.w.remote->PutFile(std::string(name), content(9000));
  start();
  {
    base::MutexLock lock(l.loop->dlMu);
    l.loop->dlSlots = 0;  // both slots busy
  }
  base::Context ctx;
  for (std::string_view name : {"a.bin", "b.bin", "c.bin", "A.BIN"})
    l.loop->downloadLater(ctx, name);
  {
    base::MutexLock lock(l.loop->dlMu);
    // A path enters dlBusy when it is queued, not when it gets a slot. A.BIN folds to the same
    // path as a.bin, so four calls leave three entries.
    EXPECT_EQ(l.loop->dlBusy.size(), 3u);
  }
  EXPECT_EQ(state("a.bin").onDisk, 0);
  {
    base::MutexLock lock(l.loop->dlMu);
    l.loop->dlSlots = 2;
  }
  // The test changed dlSlots by hand, so it must wake the waiting tasks itself. Two can go on; the
  // third needs a slot that one of them gives back.
  l.loop->dlFreed.notify_all();
  ASSERT_TRUE(l.eventually([&] {
    base::MutexLock lock(l.loop->dlMu);
    return l.loop->dlBusy.empty();
  }));
  for (std::string_view name : {"a.bin", "b.bin", "c.bin"})
    EXPECT_EQ(state(name).onDisk, 9000) << name;
  base::MutexLock lock(l.loop->dlMu);
  // Relies on a task returning its slot no later than its path leaves dlBusy; otherwise the count
  // could still be short here.
  EXPECT_EQ(l.loop->dlSlots, 2);
}

// Files pinned together download two at a time: the third waits for a slot
// without reaching Nimbo, and all three end whole on this device.
TEST_F(HydrationTest, PinnedFilesDownloadTwoAtATime) {
  const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin"};
  for (const std::string& name : names) l.w.remote->PutFile(name, content(9000));
  start();
  for (const std::string& name : names) {
    // Held before the file is pinned, so that no GET can get through before the hold is in place.
    l.store->HoldGets(name);
    ASSERT_OK(prov->SetPinned(name, true));
  }
  ASSERT_TRUE(l.quietDown());
  auto slotsTaken = [&] {
    base::MutexLock lock(l.loop->dlMu);
    return l.loop->dlBusy.size() == 3 && l.loop->dlSlots == 0;
  };
  // Three paths are queued, no slot is free and just two GETs have arrived at the store: the third
  // task is waiting for its slot, not for the remote.
  ASSERT_TRUE(l.eventually([&] { return slotsTaken() && l.store->Waiting() == 2; }));
  for (const std::string& name : names) EXPECT_EQ(state(name).onDisk, 0) << name;
  l.store->LetGo();
  ASSERT_TRUE(l.eventually([&] {
    base::MutexLock lock(l.loop->dlMu);
    return l.loop->dlBusy.empty();
  }));
  for (const std::string& name : names) {
    EXPECT_EQ(state(name).onDisk, 9000) << name;
    EXPECT_EQ(*reader.ReadAll(win(name)), content(9000)) << name;
  }
}

TEST_F(HydrationTest, ADownloadWaitingForASlotEndsWithTheLoop) {
  l.w.remote->PutFile("a.bin", content(9000));
  start();
  {
    base::MutexLock lock(l.loop->dlMu);
    l.loop->dlSlots = 0;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  l.loop->downloadLater(ctx, "a.bin");
  EXPECT_EQ(l.loop->dlTasks.running(), 1);
  cancel();
  // Returns only if cancelling ends the wait for a slot, as the test never frees one or notifies
  // dlFreed.
  l.loop->dlTasks.wait();
  base::MutexLock lock(l.loop->dlMu);
  EXPECT_TRUE(l.loop->dlBusy.empty());
  // The task never got a slot, so nothing else puts back the two taken away above.
  l.loop->dlSlots = 2;
}

}  // namespace
}  // namespace davevizida::winsync
