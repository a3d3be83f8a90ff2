// The sync provider's planning, warm and in memory: 100,000 local entries in
// 1,000 folders (in-sync placeholders, with 1% new files, 1% changed on this
// computer and 1% changed in Nimbo) against a 100,000-item Nimbo tree.
//
//   full:     Scan of the whole tree, markDirty, refresh of the index,
//             planFull, the mass-delete guard;
//   one file: Scan of one changed file, refresh, planLocal with an engine
//             view on a warm engine over an in-memory container, the guard.
//
// The physical floor, measured in the same run, is sortParentsFirst over the
// 200,000 local and Nimbo paths: every plan has to order at least that much.
//
// Goals: full within 1 s, one file within 50 ms.
//
//   cmake --build build --target bench_winsync_planner
//   build/bench/bench_winsync_planner
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "internal/testkit/fakeremote/fake_remote.h"
#include "internal/testkit/temp_dir.h"
#include "internal/winsync/index.h"
#include "internal/winsync/local_entry.h"
#include "internal/winsync/plan.h"
#include "internal/winsync/planner.h"
#include "internal/winsync/testing/mem_fs.h"
#include "pkg/syncengine/engine.h"

namespace {

using namespace davevizida;
using namespace davevizida::winsync;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 99;  // with the folders: 100,000 items

std::string folderPath(int f) {
  return fmt::format("Folder {:04}", f);
}
std::string filePath(int f, int i) {
  return fmt::format("Folder {:04}/Document {:03}.pdf", f, i);
}
std::string idOf(int n) {
  return fmt::format("{:024x}", 0xabc000000000ULL + static_cast<uint64_t>(n));
}
std::string versionOf(int n, int generation) {
  return fmt::format("{:032x}-{}", static_cast<uint64_t>(n) * 7919 + generation, 1000 + n);
}

// The Nimbo tree and the local tree of the description above.
struct Trees {
  std::vector<syncengine::Item> items;
  std::vector<LocalEntry> local;
  std::string changedFile;  // one file changed on this computer
};

Trees makeTrees() {
  Trees t;
  t.items.reserve(kFolders * (kFilesPerFolder + 1));
  t.local.reserve(kFolders * (kFilesPerFolder + 1));
  int n = 0;
  for (int f = 0; f < kFolders; ++f) {
    syncengine::Item folder;
    folder.ID = idOf(n++);
    folder.ParentID = std::string(syncengine::kRootID);
    folder.Path = folder.Name = folderPath(f);
    folder.IsFolder = true;
    folder.Version = std::string(syncengine::kFolderVersion);
    t.items.push_back(folder);
    LocalEntry dir;
    dir.Path = folder.Path;
    dir.IsDir = dir.Placeholder = dir.InSync = true;
    dir.Identity = Identity{folder.ID, folder.Version};
    t.local.push_back(dir);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      syncengine::Item file;
      file.ID = idOf(n);
      file.ParentID = folder.ID;
      file.Path = filePath(f, i);
      file.Name = fmt::format("Document {:03}.pdf", i);
      file.Size = 1000 + n;
      file.Version = versionOf(n, 1);
      t.items.push_back(file);
      LocalEntry e;
      e.Path = file.Path;
      e.Size = file.Size;
      if (i == 0) {
        // 1%: not in Nimbo's tree locally yet (a placeholder is due), and a
        // new local file stands beside it.
        e.Path = fmt::format("Folder {:04}/New {:03}.docx", f, i);
        t.local.push_back(e);
      } else {
        e.Placeholder = e.InSync = true;
        e.Identity = Identity{file.ID, file.Version};
        if (i == 1) e.InSync = false;                       // 1% changed on this computer
        if (i == 2) e.Identity->Version = versionOf(n, 0);  // 1% changed in Nimbo
        if (f == 123 && i == 1) t.changedFile = e.Path;
        t.local.push_back(e);
      }
      ++n;
    }
  }
  return t;
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Fixture {
  Trees trees = makeTrees();
  memFS fs;
  winsync::index idx;
  testkit::TempDir dir;
  std::shared_ptr<testkit::FakeRemote> remote = std::make_shared<testkit::FakeRemote>();
  std::unique_ptr<syncengine::Engine> eng;
  base::Context ctx;

  base::Error open() {
    for (const LocalEntry& e : trees.local) fs.Put(e);
    for (const syncengine::Item& i : trees.items) {
      if (i.IsFolder)
        remote->PutMarker(i.Path);
      else
        remote->PutFile(i.Path, std::string(16, 'x'));
    }
    syncengine::Options opt;
    opt.FolderTTL = std::chrono::hours(1);  // warm: no listing during the runs
    auto opened = syncengine::Engine::Open(remote, dir.file("sync.db"), opt);
    if (!opened) return opened.error();
    eng = std::move(*opened);
    if (base::Error err = eng->Sync(ctx)) return err;
    // The file's identity names the engine's item, whatever ID it gave it.
    auto item = eng->ItemByPath(ctx, trees.changedFile);
    if (!item) return item.error();
    LocalEntry changed = fs.Lookup(trees.changedFile).entry;
    changed.Identity = Identity{item->ID, item->Version};
    fs.Put(changed);
    // Warm: the index as the last scan left it.
    auto all = fs.Scan("");
    if (!all) return all.error();
    idx.refresh("", *all);
    return {};
  }
  ~Fixture() {
    if (eng) base::Ignore(eng->Close());  // only a benchmark's scratch database
  }
};

struct Run {
  double full = 0, oneFile = 0, floor = 0;
  double scan = 0, dirty = 0, refresh = 0, planning = 0, guard = 0;
  size_t fullActions = 0, oneFileActions = 0;
};
std::vector<Run> runs;
Fixture* fixture = nullptr;

void BM_WinsyncPlanner(benchmark::State& state) {
  Fixture& fx = *fixture;
  knownFunc known = [&](std::string_view path) { return fx.idx.at(path); };
  existsFunc exists = [&](std::string_view path) { return fx.fs.Lookup(path).found; };
  std::vector<std::string> paths;
  for (const LocalEntry& e : fx.trees.local) paths.push_back(e.Path);
  for (const syncengine::Item& i : fx.trees.items) paths.push_back(i.Path);

  for (auto _ : state) {
    Run run;
    // The syncer hands over the list it read from the change feed.
    std::vector<syncengine::Item> items = fx.trees.items;

    auto start = Clock::now();
    auto scanned = fx.fs.Scan("");
    if (!scanned) {
      state.SkipWithError(scanned.error().Text().c_str());
      return;
    }
    auto mark = Clock::now();
    markDirty(*scanned);
    auto mark2 = Clock::now();
    fx.idx.refresh("", *scanned);
    auto mark3 = Clock::now();
    plan planned = planFull(*scanned, std::move(items), known);
    auto mark4 = Clock::now();
    guarded full = guardMassDelete(std::move(planned), *scanned);
    run.full = seconds(start);
    run.scan = std::chrono::duration<double>(mark - start).count();
    run.dirty = std::chrono::duration<double>(mark2 - mark).count();
    run.refresh = std::chrono::duration<double>(mark3 - mark2).count();
    run.planning = std::chrono::duration<double>(mark4 - mark3).count();
    run.guard = seconds(mark4);
    run.fullActions = full.plan.actions.size();
    benchmark::DoNotOptimize(full);

    start = Clock::now();
    auto one = fx.fs.Scan(fx.trees.changedFile);
    if (!one) {
      state.SkipWithError(one.error().Text().c_str());
      return;
    }
    markDirty(*one);
    fx.idx.refresh(fx.trees.changedFile, *one);
    engineView view(fx.ctx, *fx.eng);
    base::WithError<plan> local = planLocal(*one, view, known, exists);
    guarded small = guardMassDelete(std::move(local.value), *one);
    run.oneFile = seconds(start);
    run.oneFileActions = small.plan.actions.size();
    if (local.err || run.oneFileActions != 1 ||
        small.plan.actions[0].Kind != ActionKind::kUpdateRemote) {
      state.SkipWithError("the changed file did not plan one update");
      return;
    }

    std::vector<std::string> copy = paths;
    start = Clock::now();
    sortParentsFirst(copy);
    run.floor = seconds(start);
    benchmark::DoNotOptimize(copy);

    state.SetIterationTime(run.full);
    runs.push_back(run);
  }
}
BENCHMARK(BM_WinsyncPlanner)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture fx;
  if (base::Error err = fx.open()) {
    std::fprintf(stderr, "set-up failed: %s\n", err.Text().c_str());
    return 1;
  }
  fixture = &fx;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (runs.empty()) return 1;
  auto pick = [](double Run::*field) { return bench::MedianOf(runs, field); };
  double full = pick(&Run::full), oneFile = pick(&Run::oneFile), floor = pick(&Run::floor);
  std::printf("\nsync planner, %zu local entries against %zu Nimbo items (median of %zu runs)\n",
              fx.trees.local.size(), fx.trees.items.size(), runs.size());
  std::printf(
      "  full (scan, markDirty, refresh, planFull, guard): %8.1f ms  (%.1fx floor, %zu actions)\n",
      full * 1e3, full / floor, runs.back().fullActions);
  std::printf(
      "    scan %.1f ms, markDirty %.1f ms, refresh %.1f ms, planFull %.1f ms, guard %.1f ms\n",
      pick(&Run::scan) * 1e3, pick(&Run::dirty) * 1e3, pick(&Run::refresh) * 1e3,
      pick(&Run::planning) * 1e3, pick(&Run::guard) * 1e3);
  std::printf("  one changed file (scan, refresh, planLocal, guard): %6.3f ms  (%.3fx floor)\n",
              oneFile * 1e3, oneFile / floor);
  std::printf("  floor: sortParentsFirst over %zu paths %.1f ms\n",
              fx.trees.local.size() + fx.trees.items.size(), floor * 1e3);
  std::printf("  peak resident memory %.0f MiB\n", bench::PeakRSSMiB());
  std::printf("  goals: full within 1000 ms, one file within 50 ms\n");
  return 0;
}
