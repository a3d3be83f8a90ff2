// A process killed in the middle of writing leaves a database that opens and
// keeps its invariants.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/store.h"
#include "pkg/syncengine/testing/store_invariants.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

Listing bigListing(std::mt19937& rng) {
  Listing l;
  // About nine in ten of 2000 files, spread over 40 folders. With three possible sizes, a file
  // often keeps its version from one listing to the next, so applying a listing mixes new,
  // changed, removed and untouched items.
  for (int i = 0; i < 2000; ++i) {
    if (rng() % 10 == 0) continue;
    std::string dir = "dir" + std::to_string(i % 40);
    std::string p = dir + "/file" + std::to_string(i);
    Item it;
    it.Path = p;
    it.Name = "file" + std::to_string(i);
    it.Size = rng() % 3;
    it.Version = "v-" + std::to_string(it.Size);
    it.Modified = base::Time::Unix(1767225600, 0);
    l[p] = it;
    // Set together with a file, so a folder is listed only when it holds one.
    l[dir] = folderItem(dir);
  }
  return l;
}

// The child: writes without end, one byte down the pipe after each step.
[[noreturn]] void writeForever(const std::string& path, int progress, unsigned seed) {
  auto opened = openStore(path, 5s);
  // _exit skips the exit handlers and output buffers inherited from the test process. The codes
  // tell a failed open (3), pipe (4) and store write (5) apart.
  if (!opened) _exit(3);
  store& st = **opened;
  std::mt19937 rng(seed);
  base::Time now = base::Time::Unix(1767225600, 0);
  for (int step = 0;; ++step) {
    // Steps of 0 to 47 hours fall on both sides of the 24h given to applyAll.
    now = now.Add(std::chrono::hours(rng() % 48));
    switch (rng() % 4) {
      case 0:
        if (st.applyAll(bigListing(rng), now, 24h)) _exit(5);
        break;
      case 1: {
        auto kids = st.children(kRootID);
        if (kids && !kids->empty()) {
          const Item& dir = (*kids)[rng() % kids->size()];
          if (st.removeTree(dir.ID, dir.Path, now)) _exit(5);
        }
        break;
      }
      case 2: {
        auto kids = st.children(kRootID);
        if (kids && !kids->empty()) {
          const Item& dir = (*kids)[rng() % kids->size()];
          st.move(dir.ID, dir.Path, folderItem("moved" + std::to_string(step) + "/" + dir.Name),
                  now);
        }
        break;
      }
      default:
        for (int i = 0; i < 50; ++i) {
          Item it;
          it.Path = "loose/f" + std::to_string(rng() % 100);
          it.Name = std::string(lastElement(it.Path));
          it.Version = "v-0";
          st.upsert(it, now);
        }
    }
    char b = 's';
    if (write(progress, &b, 1) != 1) _exit(4);
  }
}

TEST(Crash, KilledWriterLeavesAUsableDatabase) {
  TempDir dir;
  std::string path = dir.file("sync.db");
  // Carried from round to round: the value read back at the end of one round is given to the
  // checks of the next.
  uint64_t floor = 0;
  for (unsigned round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // No store is open in the parent at this point, which matters because an LMDB environment must
    // not be used across a fork.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      writeForever(path, fds[1], round);
    }
    // With its own write end open, the parent would never see end of file, and a child that died
    // early would hang the read below instead of failing it.
    close(fds[1]);
    // Let it finish a few steps, then kill it during the next one.
    int steps = 1 + static_cast<int>(round) * 3;
    char b;
    // Waits for 1, 4, 7, 10, 13 and 16 finished steps in the six rounds, so the kill meets
    // databases of different age.
    for (int i = 0; i < steps; ++i) ASSERT_EQ(read(fds[0], &b, 1), 1) << "child died";
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Proves that the child was still writing when the signal came and had not left through one of
    // its exit codes.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
    close(fds[0]);

    // The path stays the same for all rounds, so damage from an earlier kill would also show up
    // later.
    auto opened = openStore(path, 5s);
    ASSERT_TRUE(opened) << opened.error();
    store& st = **opened;
    EXPECT_THAT(storeViolations(st, floor), IsEmpty());
    // The database takes writes again and still answers the feed.
    std::mt19937 rng(100 + round);
    ASSERT_FALSE(st.applyAll(bigListing(rng), base::Time::Unix(1767225600, 0).Add(24h * 365), 24h));
    auto all = st.changesSince("");
    EXPECT_FALSE(all.err) << all.err;
    EXPECT_FALSE(all.value.changes.empty());
    EXPECT_THAT(storeViolations(st, floor), IsEmpty());
    ASSERT_FALSE(st.db().View([&](kv::Txn& t) -> base::Error {
      // A missing entry counts as 0, the value the first round starts with.
      auto v = t.Get(st.bucket(store::kMeta), "floor");
      floor = v ? u64(*v) : 0;
      return {};
    }));
    // Must come before the next round forks.
    ASSERT_FALSE(st.close());
  }
}

}  // namespace
}  // namespace davevizida::syncengine
