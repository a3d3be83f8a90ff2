// The sync engine applying full listings: 100,000 objects in 1,000 folders
// into an empty database, then a second listing with 1% of the objects
// changed, then the changes since the first anchor. The physical reference,
// measured in the same run, is the same keys and values put into a fresh
// LMDB file in one write transaction, in the order the store writes them,
// and one cursor walk over the records.
// Also shows that memory stays with the listing's size over repeated syncs.
//
// Goal: each listing within 3x of the raw puts.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAVEVIZIDA_BENCH=ON
//   cmake --build build-bench --target bench_syncengine_listing
//   build-bench/bench/bench_syncengine_listing
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "pkg/nimbo/errors.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/testing/store_dump.h"

namespace {

using namespace davevizida;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kPerFolder = 100;

// A container whose listing is prepared in advance, so that only the engine
// is timed.
class ListedRemote : public syncengine::Remote {
 public:
  std::vector<nimbo::Object> objects;

  base::WithError<std::vector<nimbo::Object>> ListAll(const base::Context&,
                                                      std::string_view) override {
    return {objects, {}};
  }
  base::Result<nimbo::Object> Stat(const base::Context&, std::string_view) override {
    return base::Fail(nimbo::ErrNotFound);
  }
  base::Result<nimbo::ContainerInfo> Container(const base::Context&) override { return fail(); }
  base::Result<nimbo::Object> Copy(const base::Context&, std::string_view,
                                   std::string_view) override {
    return fail();
  }
  base::Error Delete(const base::Context&, std::string_view) override { return fail().error(); }
  base::Result<nimbo::Download> Get(const base::Context&, std::string_view, int64_t,
                                    int64_t) override {
    return fail();
  }
  base::WithError<nimbo::DirListing> ListDir(const base::Context&, std::string_view) override {
    return {{}, fail().error()};
  }
  base::Result<nimbo::Object> Put(const base::Context&, std::string_view, base::Reader&, int64_t,
                                  std::string_view, const base::Time&) override {
    return fail();
  }
  base::Result<nimbo::Object> PutDirMarker(const base::Context&, std::string_view) override {
    return fail();
  }

 private:
  static std::unexpected<base::Error> fail() { return base::Fail(base::New("not in this bench")); }
};

std::vector<nimbo::Object> makeObjects() {
  std::vector<nimbo::Object> out;
  out.reserve(kFolders * kPerFolder);
  for (int f = 0; f < kFolders; ++f) {
    for (int i = 0; i < kPerFolder; ++i) {
      nimbo::Object o;
      o.Name = fmt::format("folder{:04}/document {:03}.pdf", f, i);
      o.Size = 1000 + f * kPerFolder + i;
      o.Hash = fmt::format("{:032x}", (uint64_t(f) << 20) + i);
      o.LastModified = base::Time::Unix(1767225600 + f, i * 1000);
      o.ContentType = "application/pdf";
      out.push_back(std::move(o));
    }
  }
  return out;
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Heap in use: the resident size would also count the database file's
// pages mapped into the process.
double heapMiB() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20);
}

using KV = syncengine::testing::StoreEntry;

struct RawTimes {
  double put = -1;
  double walk = -1;
};

// The same entries put with plain LMDB calls in one transaction, then one
// cursor walk over the records.
RawTimes rawLMDB(const std::string& path, const std::vector<KV>& entries) {
  RawTimes times;
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return times;
  mdb_env_set_maxdbs(env, 16);
  mdb_env_set_mapsize(env, size_t{1} << 30);
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600) != 0) {
    mdb_env_close(env);
    return times;
  }
  auto start = Clock::now();
  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, 0, &txn);
  MDB_dbi dbis[4];
  const char* names[] = {"items", "paths", "children", "meta"};
  for (int i = 0; i < 4; ++i) mdb_dbi_open(txn, names[i], MDB_CREATE, &dbis[i]);
  bool ok = true;
  for (const KV& e : entries) {
    int which = e.bucket == "items" ? 0 : e.bucket == "paths" ? 1 : e.bucket == "children" ? 2 : 3;
    MDB_val k{e.key.size(), const_cast<char*>(e.key.data())};
    MDB_val v{e.value.size(), const_cast<char*>(e.value.data())};
    ok = ok && mdb_put(txn, dbis[which], &k, &v, 0) == 0;
  }
  ok = ok && mdb_txn_commit(txn) == 0;
  if (ok) times.put = seconds(start);

  start = Clock::now();
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  MDB_cursor* cursor = nullptr;
  mdb_cursor_open(txn, dbis[0], &cursor);
  MDB_val k, v;
  size_t bytes = 0;
  for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT))
    bytes += v.mv_size;
  benchmark::DoNotOptimize(bytes);
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  times.walk = seconds(start);
  mdb_env_close(env);
  return times;
}

struct Run {
  double first = 0, second = 0, changes = 0, rawPut = 0, rawWalk = 0;
  size_t changed = 0;
  double heapAfterFirst = 0, heapAfterRepeats = 0;
};
std::vector<Run> runs;

void BM_SyncEngineListing(benchmark::State& state) {
  base::Context ctx;
  for (auto _ : state) {
    std::string dir = (std::filesystem::temp_directory_path() / "bench-syncengine-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      state.SkipWithError("no temporary folder");
      return;
    }
    std::string path = dir + "/sync.db";
    Run run;
    auto remote = std::make_shared<ListedRemote>();
    remote->objects = makeObjects();
    {
      auto engine = syncengine::Engine::Open(remote, path, {});
      if (!engine) {
        state.SkipWithError(engine.error().Text().c_str());
        return;
      }
      auto start = Clock::now();
      if (base::Error err = (*engine)->Sync(ctx)) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
      run.first = seconds(start);
      run.heapAfterFirst = heapMiB();
      std::string anchor = (*engine)->Anchor();

      for (size_t i = 0; i < remote->objects.size(); i += 100) {
        remote->objects[i].Hash = fmt::format("{:032x}", i + 7);
        remote->objects[i].Size += 1;
      }
      start = Clock::now();
      if (base::Error err = (*engine)->Sync(ctx)) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
      run.second = seconds(start);

      start = Clock::now();
      auto got = (*engine)->Changes(ctx, anchor, std::chrono::hours(1));
      run.changes = seconds(start);
      run.changed = got.value.changes.size();
      if (got.err || run.changed != remote->objects.size() / 100) {
        state.SkipWithError("wrong changes");
        return;
      }
      // Repeated syncs of the same container keep memory where it was.
      for (int i = 0; i < 5; ++i) {
        if (base::Error err = (*engine)->Sync(ctx)) {
          state.SkipWithError(err.Text().c_str());
          return;
        }
      }
      run.heapAfterRepeats = heapMiB();
      if (base::Error err = (*engine)->Close()) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
    }
    auto dumped = syncengine::testing::DumpStore(path);
    if (!dumped) {
      std::filesystem::remove_all(dir);
      state.SkipWithError("cannot read the database back");
      return;
    }
    std::vector<KV> entries = std::move(*dumped);
    RawTimes raw = rawLMDB(dir + "/raw.db", entries);
    run.rawPut = raw.put;
    run.rawWalk = raw.walk;
    std::filesystem::remove_all(dir);
    if (raw.put <= 0) {
      state.SkipWithError("raw LMDB puts failed");
      return;
    }
    state.SetIterationTime(run.first);
    runs.push_back(run);
  }
}
BENCHMARK(BM_SyncEngineListing)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (runs.empty()) return 1;
  auto pick = [](double Run::*field) { return bench::MedianOf(runs, field); };
  double first = pick(&Run::first), second = pick(&Run::second), changes = pick(&Run::changes);
  double rawPut = pick(&Run::rawPut), rawWalk = pick(&Run::rawWalk);
  std::printf("\nsync engine, %d objects in %d folders (median of %zu runs)\n",
              kFolders * kPerFolder, kFolders, runs.size());
  std::printf("  first full listing into an empty store: %8.1f ms  (%.2fx raw puts)\n", first * 1e3,
              first / rawPut);
  std::printf("  second listing, 1%% changed:             %8.1f ms  (%.2fx raw puts)\n",
              second * 1e3, second / rawPut);
  std::printf("  changes since the first anchor (%zu):   %8.1f ms  (%.2fx raw walk)\n",
              runs.back().changed, changes * 1e3, changes / rawWalk);
  std::printf("  raw LMDB: puts of the same entries %.1f ms, walk of the records %.1f ms\n",
              rawPut * 1e3, rawWalk * 1e3);
  std::printf("  heap in use after the first listing %.0f MiB, after 5 more listings %.0f MiB\n",
              runs.back().heapAfterFirst, runs.back().heapAfterRepeats);
  std::printf("  goal: each listing within 3x of the raw puts\n");
  return 0;
}
