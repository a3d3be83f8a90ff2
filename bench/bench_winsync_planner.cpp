// The sync provider's planning, warm and in memory, on three trees of about
// 100,000 local entries against as many Nimbo items. In every tree the files
// are in-sync placeholders, with 1% new files, 1% changed on this computer
// and 1% changed in Nimbo:
//
//   bench tree:   1,000 folders of 99 files;
//   non-ASCII:    50 folders of 20 folders of 99 files (two folder levels),
//                 every name mixed-case with letters beyond ASCII;
//   20 renamed:   20 folders of 4,999 files, each folder renamed locally
//                 (the plan moves them in Nimbo).
//
// For each tree:
//   full:     Scan of the whole tree, markDirty, refresh of the index,
//             planFull, the mass-delete guard;
//   one file: Scan of one changed file, refresh, planLocal with an engine
//             view on a warm engine over an in-memory container, the guard
//             (not for the renamed tree, where a file alone is a move).
//
// The physical floor, measured in the same round, is sortParentsFirst over
// the tree's local and Nimbo paths: every plan has to order at least that
// much. The three parts of a round run one after the other, so load on the
// machine falls on all of them alike.
//
// The memory figures are what planning holds: the warm index, and the peak
// resident size of the full passes above what was resident before them. The
// whole process's peak also counts the fixture (the trees kept for every
// round, the in-memory file system and container, the engine), which the
// program does not hold.
//
// Goals: full within 1 s and 6x its floor, one file within 5 ms, 150 MiB.
//
//   cmake --build build --target bench_winsync_planner
//   build/bench/bench_winsync_planner [--benchmark_filter=renamed]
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

std::string idOf(int n) {
  return fmt::format("{:024x}", 0xabc000000000ULL + static_cast<uint64_t>(n));
}
std::string versionOf(int n, int generation) {
  return fmt::format("{:032x}-{}", static_cast<uint64_t>(n) * 7919 + generation, 1000 + n);
}

// One folder of a tree: where Nimbo has it, where it is on this computer,
// its parent (-1: the root), and whether files lie in it.
struct FolderSpec {
  std::string nimbo, local;
  int parent = -1;
  bool leaf = false;
};
struct Layout {
  std::string name;
  std::vector<FolderSpec> folders;  // parents first
  int filesPerLeaf = 0;
  std::string (*fileName)(int i) = nullptr;
  bool oneFile = true;  // whether the one-file plan is measured
};

std::string plainName(int i) {
  return fmt::format("Document {:03}.pdf", i);
}
std::string plainNewName(int i) {
  return fmt::format("New {:03}.docx", i);
}

Layout benchTree() {
  Layout l{"bench tree", {}, 99, plainName};
  for (int f = 0; f < 1000; ++f) {
    std::string p = fmt::format("Folder {:04}", f);
    l.folders.push_back({p, p, -1, true});
  }
  return l;
}

std::string nonASCIIName(int i) {
  return fmt::format("Ölçü Straße Ωmega Čížek {:03}.pdf", i);
}

Layout nonASCIITree() {
  Layout l{"non-ASCII", {}, 99, nonASCIIName};
  for (int f = 0; f < 50; ++f) {
    std::string top = fmt::format("Ärger Ñandú Σοφία {:02}", f);
    int parent = static_cast<int>(l.folders.size());
    l.folders.push_back({top, top, -1, false});
    for (int g = 0; g < 20; ++g) {
      std::string sub = fmt::format("{}/Écoles Ĳssel Дом {:02}", top, g);
      l.folders.push_back({sub, sub, parent, true});
    }
  }
  return l;
}

Layout renamedTree() {
  Layout l{"20 renamed", {}, 4999, plainName, false};
  for (int f = 0; f < 20; ++f)
    l.folders.push_back(
        {fmt::format("Folder {:02}", f), fmt::format("Renamed {:02}", f), -1, true});
  return l;
}

// The Nimbo tree and the local tree of a layout.
struct Trees {
  std::vector<syncengine::Item> items;
  std::vector<LocalEntry> local;
  std::string changedFile;  // one file changed on this computer
};

Trees makeTrees(const Layout& l) {
  Trees t;
  int n = 0;
  std::vector<std::string> folderIDs;
  int leaves = 0;
  for (const FolderSpec& spec : l.folders) leaves += spec.leaf ? 1 : 0;
  int leaf = 0;
  for (const FolderSpec& spec : l.folders) {
    syncengine::Item folder;
    folder.ID = idOf(n++);
    folder.ParentID = spec.parent < 0 ? std::string(syncengine::kRootID) : folderIDs[spec.parent];
    folder.Path = spec.nimbo;
    folder.Name = std::string(baseName(spec.nimbo));
    folder.IsFolder = true;
    folder.Version = std::string(syncengine::kFolderVersion);
    folderIDs.push_back(folder.ID);
    t.items.push_back(folder);
    LocalEntry dir;
    dir.Path = spec.local;
    dir.IsDir = dir.Placeholder = dir.InSync = true;
    dir.Identity = Identity{folder.ID, folder.Version};
    t.local.push_back(dir);
    if (!spec.leaf) continue;
    for (int i = 0; i < l.filesPerLeaf; ++i) {
      syncengine::Item file;
      file.ID = idOf(n);
      file.ParentID = folder.ID;
      file.Name = l.fileName(i);
      file.Path = spec.nimbo + "/" + file.Name;
      file.Size = 1000 + n;
      file.Version = versionOf(n, 1);
      t.items.push_back(file);
      LocalEntry e;
      e.Path = spec.local + "/" + file.Name;
      e.Size = file.Size;
      // The 1% of each kind, spread over the files of every folder.
      int kind = (l.filesPerLeaf >= 100 ? i % 100 : i);
      if (kind == 0) {
        // Not in Nimbo's tree locally yet (a placeholder is due), and a new
        // local file stands beside it.
        e.Path = spec.local + "/" + plainNewName(i);
      } else {
        e.Placeholder = e.InSync = true;
        e.Identity = Identity{file.ID, file.Version};
        if (kind == 1) e.InSync = false;                       // changed on this computer
        if (kind == 2) e.Identity->Version = versionOf(n, 0);  // changed in Nimbo
        if (leaf == leaves / 8 && i == 1) t.changedFile = e.Path;
      }
      t.local.push_back(e);
      ++n;
    }
    ++leaf;
  }
  return t;
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Fixture {
  Trees trees;
  memFS fs;
  winsync::index idx;
  testkit::TempDir dir;
  std::shared_ptr<testkit::FakeRemote> remote;
  std::unique_ptr<syncengine::Engine> eng;
  base::Context ctx;
  double indexMiB = 0;  // what the warm index holds

  explicit Fixture(const Layout& l) : trees(makeTrees(l)) {}

  base::Error open(bool withEngine) {
    for (const LocalEntry& e : trees.local) fs.Put(e);
    if (withEngine) {
      remote = std::make_shared<testkit::FakeRemote>();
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
    }
    // Warm: the index as the last scan left it.
    auto all = fs.Scan("");
    if (!all) return all.error();
    bench::TrimHeap();
    double before = bench::ProcStatusMiB("VmRSS");
    idx.refresh("", *all);
    all = {};
    bench::TrimHeap();
    indexMiB = bench::ProcStatusMiB("VmRSS") - before;
    return {};
  }
  ~Fixture() {
    if (eng) base::Ignore(eng->Close());  // only a benchmark's scratch database
  }
};

struct Run {
  double full = 0, oneFile = 0, floor = 0;
  double scan = 0, dirty = 0, refresh = 0, planning = 0, guard = 0;
  size_t fullActions = 0;
};

struct Report {
  std::string name;
  size_t local = 0, items = 0;
  std::vector<Run> runs;
  bool oneFile = false;
  double indexMiB = 0, passPeakMiB = 0;
};
std::vector<Report> reports;

void BM_WinsyncPlanner(benchmark::State& state, Layout (*layout)()) {
  Layout l = layout();
  Report report;
  report.name = l.name;
  report.oneFile = l.oneFile;
  {
    Fixture fx(l);
    if (base::Error err = fx.open(l.oneFile)) {
      state.SkipWithError(("set-up failed: " + err.Text()).c_str());
      return;
    }
    report.local = fx.trees.local.size();
    report.items = fx.trees.items.size();
    knownFunc known = [&](std::string_view path) { return fx.idx.at(path); };
    existsFunc exists = [&](std::string_view path) { return fx.fs.Lookup(path).found; };
    std::vector<std::string> paths;
    for (const LocalEntry& e : fx.trees.local) paths.push_back(e.Path);
    for (const syncengine::Item& i : fx.trees.items) paths.push_back(i.Path);

    report.indexMiB = fx.indexMiB;
    bench::TrimHeap();
    const double base = bench::ProcStatusMiB("VmRSS");
    bench::ResetPeakRSS();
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
      scanned = {};
      full = {};

      if (l.oneFile) {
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
        if (local.err || small.plan.actions.size() != 1 ||
            small.plan.actions[0].Kind != ActionKind::kUpdateRemote) {
          state.SkipWithError("the changed file did not plan one update");
          return;
        }
      }

      std::vector<std::string> copy = paths;
      start = Clock::now();
      sortParentsFirst(copy);
      run.floor = seconds(start);
      benchmark::DoNotOptimize(copy);

      state.SetIterationTime(run.full);
      report.runs.push_back(run);
    }
    report.passPeakMiB = bench::ProcStatusMiB("VmHWM") - base;
  }
  bench::TrimHeap();
  reports.push_back(std::move(report));
}
BENCHMARK_CAPTURE(BM_WinsyncPlanner, bench_tree, benchTree)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WinsyncPlanner, non_ascii, nonASCIITree)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WinsyncPlanner, renamed, renamedTree)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (reports.empty()) return 1;
  for (const Report& r : reports) {
    if (r.runs.empty()) continue;
    auto pick = [&](double Run::*field) { return bench::MedianOf(r.runs, field); };
    std::vector<double> fulls;
    for (const Run& run : r.runs) fulls.push_back(run.full);
    double full = pick(&Run::full), floor = pick(&Run::floor);
    std::printf("\n%s: %zu local entries against %zu Nimbo items (median of %zu rounds)\n",
                r.name.c_str(), r.local, r.items, r.runs.size());
    std::printf(
        "  full (scan, markDirty, refresh, planFull, guard): %8.1f ms  (%.1fx floor, spread "
        "%.0f%%, %zu actions)\n",
        full * 1e3, full / floor, bench::Spread(fulls) * 100, r.runs.back().fullActions);
    std::printf(
        "    scan %.1f ms, markDirty %.1f ms, refresh %.1f ms, planFull %.1f ms, guard %.1f ms\n",
        pick(&Run::scan) * 1e3, pick(&Run::dirty) * 1e3, pick(&Run::refresh) * 1e3,
        pick(&Run::planning) * 1e3, pick(&Run::guard) * 1e3);
    if (r.oneFile)
      std::printf("  one changed file (scan, refresh, planLocal, guard): %6.3f ms\n",
                  pick(&Run::oneFile) * 1e3);
    std::printf("  floor: sortParentsFirst over %zu paths %.1f ms\n", r.local + r.items,
                floor * 1e3);
    std::printf(
        "  memory: the warm index %.0f MiB, a full pass's peak above it %.0f MiB, together %.0f "
        "MiB\n",
        r.indexMiB, r.passPeakMiB, r.indexMiB + r.passPeakMiB);
  }
  std::printf("\npeak resident memory of the whole run %.0f MiB\n", bench::PeakRSSMiB());
  std::printf("goals: full within 1000 ms and 6x floor, one file within 5 ms, 150 MiB\n");
  return 0;
}
