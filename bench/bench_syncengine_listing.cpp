// The sync engine applying full listings: 100,000 objects in 1,000 folders
// into an empty database, then a second listing with 1% of the objects
// changed, then the changes since the first anchor. The physical reference,
// measured in the same rounds, is the same keys and values put into a fresh
// LMDB file in one write transaction, in the order the store writes them,
// and one cursor walk over the records. The two sides take turns, each round
// starting with the other one, so the machine's state falls on both alike;
// each figure is the median of the rounds with its spread (largest minus
// smallest round, as a share of the median), and each ratio is taken within
// a round.
// Also shows that memory stays with the listing's size over repeated syncs.
//
// Goals: the first full listing within 2.2x of the raw puts, the second
// listing with 1% changed within 1.5x.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAVEVIZIDA_BENCH=ON
//   cmake --build build-bench --target bench_syncengine_listing
//   build-bench/bench/bench_syncengine_listing [--rounds N]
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

#include "bench/env.h"
#include "bench/stats.h"
#include "pkg/nimbo/errors.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/testing/store_dump.h"

namespace {

using namespace davevizida;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kPerFolder = 100;
constexpr double kFirstGoal = 2.2;
constexpr double kSecondGoal = 1.5;

// A container whose listing is prepared in advance, so that only the engine
// is timed: ListAll hands over a copy of the objects made by prepare()
// before the timed call (a copy made there when none was prepared).
class ListedRemote : public syncengine::Remote {
 public:
  std::vector<nimbo::Object> objects;

  void prepare() { prepared_ = objects; }

  base::WithError<std::vector<nimbo::Object>> ListAll(const base::Context&,
                                                      std::string_view) override {
    if (prepared_.empty()) return {objects, {}};
    return {std::exchange(prepared_, {}), {}};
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
  std::vector<nimbo::Object> prepared_;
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
  double walk = 0;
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
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  // The bytes are used, so that the walk cannot be left out.
  times.walk = bytes > 0 ? seconds(start) : -1;
  mdb_env_close(env);
  return times;
}

// A fresh folder for one round's databases, removed with the object.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    path = (std::filesystem::temp_directory_path() / "bench-syncengine-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) bench::Die("no temporary folder");
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

struct EngineTimes {
  double first = 0, second = 0, changes = 0;
  size_t changed = 0;
};

// The engine's side of a round: the first listing into an empty store, the
// second with 1% changed, the changes since the first anchor. The path keeps
// the database for a dump.
EngineTimes engineRound(const std::string& path) {
  base::Context ctx;
  EngineTimes times;
  auto remote = std::make_shared<ListedRemote>();
  remote->objects = makeObjects();
  auto engine = syncengine::Engine::Open(remote, path, {});
  if (!engine) bench::Die(engine.error().Text());
  remote->prepare();
  auto start = Clock::now();
  if (base::Error err = (*engine)->Sync(ctx)) bench::Die(err.Text());
  times.first = seconds(start);
  std::string anchor = (*engine)->Anchor();

  for (size_t i = 0; i < remote->objects.size(); i += 100) {
    remote->objects[i].Hash = fmt::format("{:032x}", i + 7);
    remote->objects[i].Size += 1;
  }
  remote->prepare();
  start = Clock::now();
  if (base::Error err = (*engine)->Sync(ctx)) bench::Die(err.Text());
  times.second = seconds(start);

  start = Clock::now();
  auto got = (*engine)->Changes(ctx, anchor, std::chrono::hours(1));
  times.changes = seconds(start);
  times.changed = got.value.changes.size();
  if (got.err || times.changed != remote->objects.size() / 100) bench::Die("wrong changes");
  if (base::Error err = (*engine)->Close()) bench::Die(err.Text());
  return times;
}

// Heap in use after the first listing and after five more of the same
// container.
std::pair<double, double> heapAcrossSyncs() {
  ScratchDir dir;
  base::Context ctx;
  auto remote = std::make_shared<ListedRemote>();
  remote->objects = makeObjects();
  auto engine = syncengine::Engine::Open(remote, dir.path + "/sync.db", {});
  if (!engine) bench::Die(engine.error().Text());
  if (base::Error err = (*engine)->Sync(ctx)) bench::Die(err.Text());
  double first = heapMiB();
  for (int i = 0; i < 5; ++i)
    if (base::Error err = (*engine)->Sync(ctx)) bench::Die(err.Text());
  double repeated = heapMiB();
  if (base::Error err = (*engine)->Close()) bench::Die(err.Text());
  return {first, repeated};
}

struct Figure {
  std::vector<double> v;
  double median() const { return bench::Median(v); }
  double spread() const { return bench::Spread(v) * 100; }
};

void printTime(const char* name, const Figure& f) {
  std::printf("  %-42s %8.1f ms (spread %4.1f%%)\n", name, f.median() * 1e3, f.spread());
}

void printRatio(const char* name, const Figure& ratio, double goal) {
  double m = ratio.median();
  std::printf("  %-42s %8.2fx    (spread %4.1f%%)", name, m, ratio.spread());
  if (goal > 0) std::printf("  goal <= %.1fx: %s", goal, m <= goal ? "met" : "NOT met");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      bench::Die("usage: bench_syncengine_listing [--rounds N]");
    }
  }

  // The raw side puts what the engine's store holds after the two listings,
  // taken once from an untimed round (IDs differ from round to round, sizes
  // do not).
  std::vector<KV> entries;
  {
    ScratchDir dir;
    std::string path = dir.path + "/sync.db";
    engineRound(path);
    auto dumped = syncengine::testing::DumpStore(path);
    if (!dumped) bench::Die("cannot read the database back: " + dumped.error().Text());
    entries = std::move(*dumped);
  }

  Figure first, second, changes, rawPut, rawWalk, firstRatio, secondRatio, changesRatio;
  size_t changed = 0;
  for (int r = 0; r < rounds; ++r) {
    ScratchDir dir;
    EngineTimes ours;
    RawTimes raw;
    auto runOurs = [&] { ours = engineRound(dir.path + "/sync.db"); };
    auto runRaw = [&] {
      raw = rawLMDB(dir.path + "/raw.db", entries);
      if (raw.put <= 0 || raw.walk <= 0) bench::Die("raw LMDB puts failed");
    };
    if (r % 2 == 0) {
      runOurs();
      runRaw();
    } else {
      runRaw();
      runOurs();
    }
    first.v.push_back(ours.first);
    second.v.push_back(ours.second);
    changes.v.push_back(ours.changes);
    rawPut.v.push_back(raw.put);
    rawWalk.v.push_back(raw.walk);
    firstRatio.v.push_back(ours.first / raw.put);
    secondRatio.v.push_back(ours.second / raw.put);
    changesRatio.v.push_back(ours.changes / raw.walk);
    changed = ours.changed;
  }
  entries.clear();
  entries.shrink_to_fit();
  auto [heapFirst, heapRepeated] = heapAcrossSyncs();

  std::printf("sync engine, %d objects in %d folders: %d interleaved rounds, medians\n",
              kFolders * kPerFolder, kFolders, rounds);
  printTime("first full listing into an empty store:", first);
  printTime("second listing, 1% changed:", second);
  std::string changesName = fmt::format("changes since the first anchor ({}):", changed);
  printTime(changesName.c_str(), changes);
  printTime("raw LMDB puts of the same entries:", rawPut);
  printTime("raw LMDB walk of the records:", rawWalk);
  printRatio("first full listing / raw puts", firstRatio, kFirstGoal);
  printRatio("second listing / raw puts", secondRatio, kSecondGoal);
  printRatio("changes / raw walk", changesRatio, 0);
  std::printf("  heap in use after the first listing %.0f MiB, after 5 more listings %.0f MiB\n",
              heapFirst, heapRepeated);
  return 0;
}
