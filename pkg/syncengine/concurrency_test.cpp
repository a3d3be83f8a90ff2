// Readers beside writers, on the store and through the engine. Run these once
// under ThreadSanitizer as well (--gtest_filter='*Concurrency*').
#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fakeremote/fake_remote.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/errors.h"
#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/store.h"
#include "pkg/syncengine/testing/store_invariants.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

// Time and version both follow from the size: size 3 gives second 1767225603 and "v-3". Two calls
// with the same path and size therefore give equal items, and a new size shows up as a changed
// file.
Item fileAt(const std::string& path, int64_t size) {
  Item it;
  it.Path = path;
  it.Name = std::string(lastElement(path));
  it.Size = size;
  it.Modified = base::Time::Unix(1767225600 + size, 0);
  it.Version = "v-" + std::to_string(size);
  return it;
}

// A listing of a small tree; round changes sizes and which files exist.
Listing treeListing(int round) {
  Listing l;
  for (int d = 0; d < 8; ++d) {
    std::string dir = "d" + std::to_string(d);
    // Folders are listed in every round, so a file never lacks its parent; what changes between
    // rounds is the files.
    l[dir] = folderItem(dir);
    std::string sub = dir + "/s";
    l[sub] = folderItem(sub);
    for (int f = 0; f < 12; ++f) {
      // Leaves out a different fifth of the files as round goes up: round 0 skips f0, f5 and f10,
      // round 1 skips f4 and f9. The next round brings them back, so files are both removed and
      // created again.
      if ((f + round) % 5 == 0) continue;
      std::string p = (f % 2 ? sub : dir) + "/f" + std::to_string(f);
      // In round 0 each size is 0; in round 2, f3 gets 6 and f4 gets 1.
      l[p] = fileAt(p, (f * round) % 7);
    }
  }
  return l;
}

// Whether one snapshot of the live items is a consistent tree: unique IDs
// and paths, and every parent present.
std::string treeProblem(const std::vector<Change>& changes) {
  // The pointers lead into changes, which outlives the map.
  std::map<std::string, const Item*> byID;
  std::set<std::string> paths;
  for (const Change& c : changes) {
    if (!c.Item) return "live change without item";
    if (!byID.emplace(c.ID, &*c.Item).second) return "ID twice: " + c.ID;
    if (!paths.insert(c.Item->Path).second) return "path twice: " + c.Item->Path;
  }
  // Parents are looked up in a second pass, as a child may come before its parent in the list.
  for (const auto& [id, it] : byID) {
    if (it->ParentID == kRootID) {
      if (!parentPath(it->Path).empty()) return "top-level parent for " + it->Path;
      continue;
    }
    auto parent = byID.find(it->ParentID);
    if (parent == byID.end()) return "missing parent of " + it->Path;
    // Comparing paths as well as IDs catches a folder that moved without its children.
    if (parent->second->Path != parentPath(it->Path)) return "wrong parent of " + it->Path;
  }
  return "";
}

TEST(StoreConcurrency, ReadersSeeWholeSnapshotsBesideWriters) {
  TempDir dir;
  auto opened = openStore(dir.file("sync.db"), 1s);
  ASSERT_TRUE(opened) << opened.error();
  store& st = **opened;
  base::Time start = base::Time::Unix(1767225600, 0);
  ASSERT_FALSE(st.applyAll(treeListing(0), start, 1h));

  std::atomic<bool> done{false};
  std::atomic<int> problems{0};
  std::string firstProblem;
  std::mutex problemMu;
  auto report = [&](const std::string& what) {
    // The lock makes counting and storing the text one step, so firstProblem is written once, by
    // the first thread to report.
    std::lock_guard lock(problemMu);
    if (problems++ == 0) firstProblem = what;
  };

  // Full listings, each a whole picture; tombstones purged as time passes.
  std::thread lister([&] {
    // The time moves on 20 minutes per round, so the 1h given to applyAll has passed after three
    // rounds, and 60 rounds cover 20 hours.
    for (int round = 1; round <= 60; ++round) {
      base::Error err = st.applyAll(treeListing(round), start.Add(round * 20min), 1h);
      if (err) report("applyAll: " + err.Text());
    }
    done = true;
  });
  // Single writes beside them, as the executor and deletion workers make.
  std::thread worker([&] {
    // The fixed seed repeats the same choices in every run; how the threads interleave still
    // varies.
    std::mt19937 rng(7);
    int n = 0;
    while (!done) {
      std::string p = "d" + std::to_string(rng() % 8) + "/w" + std::to_string(rng() % 4);
      auto stored = st.upsert(fileAt(p, ++n), start);
      if (!stored) {
        report("upsert: " + stored.error().Text());
        continue;
      }
      if (rng() % 2) {
        // No exception is made for an item that is already gone: treeListing has no "w" names, so
        // a full listing may have removed it first, and remove must still succeed.
        if (base::Error err = st.remove(stored->ID, start)) report("remove: " + err.Text());
      } else if (rng() % 3 == 0) {
        auto moved = st.move(stored->ID, p, fileAt(p + "m", n), start);
        // The full listing may have removed it meanwhile.
        if (!moved && !base::Is(moved.error(), ErrItemNotFound))
          report("move: " + moved.error().Text());
      }
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::string anchor;
      while (!done) {
        // An empty anchor asks for the complete set of live items, which is what treeProblem needs
        // to find every parent.
        auto all = st.changesSince("");
        if (all.err) {
          report("changesSince: " + all.err.Text());
          continue;
        }
        if (std::string p = treeProblem(all.value.changes); !p.empty()) report(p);
        // An old anchor is answered or has expired, nothing else.
        if (!anchor.empty()) {
          auto since = st.changesSince(anchor);
          if (since.err && !base::Is(since.err, ErrAnchorExpired))
            report("changesSince(anchor): " + since.err.Text());
        }
        // Readers 1 and 3 keep the anchor for their next turn, by which time writes may have
        // passed it. For readers 0 and 2 it stays empty, so they skip the anchored query.
        if (r % 2) anchor = all.value.anchor;
        auto kids = st.children(kRootID);
        if (!kids) report("children: " + kids.error().Text());
        for (const Change& c : all.value.changes) {
          // Each lookup is a new read after the snapshot, so the item may have been removed in
          // between.
          auto it = st.item(c.ID);
          if (!it && !base::Is(it.error(), ErrItemNotFound)) report("item: " + it.error().Text());
        }
      }
    });
  }
  // The lister is joined first because it sets done, which ends the loops of the other threads.
  lister.join();
  worker.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(problems.load(), 0) << firstProblem;
  EXPECT_THAT(storeViolations(st), IsEmpty());
}

TEST(KVConcurrency, MapGrowsBesideReaders) {
  TempDir dir;
  kv::DB::Options options;
  // The map starts at 64 KiB, while the batches write 40 * 100 values of 500 bytes, 2,000,000
  // bytes in all. It has to grow several times while the readers have transactions open.
  options.mapSize = 64 << 10;
  auto db = kv::DB::Open(dir.file("grow.db"), options);
  ASSERT_TRUE(db) << db.error();
  MDB_dbi b = (*(*db)->Buckets({"b"}))[0];
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        base::Error err = (*db)->View([&](kv::Txn& t) {
          // Every batch is written whole: the count is a multiple of 100.
          int n = 0;
          base::Error scan = t.Scan(b, {}, [&](std::string_view, std::string_view v) {
            // Counts the values that have their full length, so a cut-off value would also break
            // the multiple of 100.
            n += v.size() == 500;
            return true;
          });
          if (n % 100 != 0) ++bad;
          return scan;
        });
        if (err) ++bad;
      }
    });
  }
  std::string value(500, 'v');
  for (int batch = 0; batch < 40; ++batch) {
    base::Error err = (*db)->Update([&](kv::Txn& t) -> base::Error {
      // Keys such as "003-007" don't repeat across batches, so each commit adds exactly 100
      // entries.
      for (int i = 0; i < 100; ++i)
        if (auto e = t.Put(b, fmt::format("{:03}-{:03}", batch, i), value)) return e;
      return {};
    });
    // EXPECT and not ASSERT, since returning here would destroy running threads and end the
    // process.
    EXPECT_FALSE(err) << err;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT((*db)->MapSize(), size_t{64} << 10);
}

// A container whose full listing can be held open, to see overlaps.
class WatchedRemote : public testkit::FakeRemote {
 public:
  // Counts itself in before anything else, so a test that sees active above zero knows the listing
  // has begun.
  base::WithError<std::vector<nimbo::Object>> ListAll(const base::Context& ctx,
                                                      std::string_view prefix) override {
    int now = ++active;
    int seen = maxActive.load();
    // Raises maxActive to now unless another thread has already stored more. A failed exchange
    // reloads seen, and the loop compares again.
    while (now > seen && !maxActive.compare_exchange_weak(seen, now)) {
    }
    if (gate) gate->arrive_and_wait();
    // Yielding keeps the call open longer, giving a second listing the chance to overlap and be
    // counted.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    auto out = testkit::FakeRemote::ListAll(ctx, prefix);
    --active;
    return out;
  }
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  // Not owned, and null lets listings run freely. It is a plain pointer, so it must be set before
  // a listing starts.
  std::latch* gate = nullptr;
};

TEST(EngineConcurrency, FullListingsNeverOverlap) {
  TempDir dir;
  auto remote = std::make_shared<WatchedRemote>();
  for (int i = 0; i < 50; ++i)
    remote->PutFile("f" + std::to_string(i % 5) + "/x" + std::to_string(i), "x");
  testkit::FakeClock clock;
  Options options;
  // The engine keeps a reference to clock, which is declared earlier and so outlives it.
  options.Now = [&] { return clock.Now(); };
  auto engine = Engine::Open(remote, dir.file("sync.db"), options);
  ASSERT_TRUE(engine) << engine.error();
  base::Context ctx;

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Two threads call Sync and two call Changes, so the two ways to a full listing have to
        // exclude each other as well as themselves.
        if (t % 2) {
          if ((*engine)->Sync(ctx)) ++failures;
        } else {
          auto got = (*engine)->Changes(ctx, "", 0s);
          if (got.err) ++failures;
        }
      }
    });
  }
  // Folder listings and lookups run beside them.
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      auto kids = (*engine)->List(ctx, kRootID);
      if (!kids) {
        ++failures;
        continue;
      }
      for (const Item& k : *kids) {
        auto listed = (*engine)->List(ctx, k.ID);
        if (!listed && !base::Is(listed.error(), ErrItemNotFound)) ++failures;
      }
      clock.Advance(31s);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly 1 says both that a listing ran and that no two ran at once.
  EXPECT_EQ(remote->maxActive.load(), 1);
  ASSERT_FALSE((*engine)->Close());
  // The engine must let go of the database first, because LMDB doesn't allow the same file to be
  // open twice in one process.
  engine->reset();
  auto st = openStore(dir.file("sync.db"), 1s);
  ASSERT_TRUE(st);
  EXPECT_THAT(storeViolations(**st), IsEmpty());
}

TEST(EngineConcurrency, WaitForARunningFullListingEndsWithTheContext) {
  TempDir dir;
  auto remote = std::make_shared<WatchedRemote>();
  // One arrival comes from the listing and one from this test, which uses up the latch. A second
  // listing must not reach it.
  std::latch gate(2);
  remote->gate = &gate;
  auto engine = Engine::Open(remote, dir.file("sync.db"), {});
  ASSERT_TRUE(engine) << engine.error();

  std::thread running([&] { EXPECT_FALSE((*engine)->Sync(base::Context())); });
  // Wait until the first listing is under way, without letting it finish.
  while (remote->active.load() == 0) std::this_thread::yield();

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread waiting([&, ctx = ctx] {
    base::Error err = (*engine)->Sync(ctx);
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err;
  });
  cancel();
  // Joined while the gate is still shut, so the waiting Sync can't have ended because the first
  // listing finished. If it ignored its context, the test would hang here.
  waiting.join();
  gate.arrive_and_wait();  // let the first listing end
  running.join();
  // The cancelled Sync gave up before it listed anything itself.
  EXPECT_EQ(remote->Calls("ListAll"), 1);
}

}  // namespace
}  // namespace davevizida::syncengine
