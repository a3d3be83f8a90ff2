// The scan of the placeholder file system over a tree of online-only
// placeholders on the simulated Cloud Files platform, beside a plain
// `find <folder> -printf '%s %T@\n' > /dev/null` over the same Linux folder
// in the same run.
//
// The tree: 1,000 folders of 100 file placeholders each (100,000 by
// default), made through the view's own CreatePlaceholders. Each round times
// one Scan of the whole root and one find.
//
// The view does the least the scan needs: one directory search per folder
// and, per placeholder, one open with attribute access, one read of its
// placeholder information and one close. find pays one stat per entry. What
// makes the ratio (18.6x on 101,000 entries here, 10,400 entries/s against
// 194,000, 114 MiB peak with the whole list held) is the simulation behind
// those calls: its search stats each entry and reads its placeholder
// attribute (decoding the record) to give the attributes and reparse tag
// Windows would; each open resolves the path element by element, one stat
// per element; and the information call reads and decodes the attribute
// again, stats the item and its sync root and maps the handle back to a path
// through /proc (as close does), all under the platform's one lock.
//
// Run by hand, not in CI:
//
//   cmake --build build --target bench_winsync_scan
//   build/bench/bench_winsync_scan [--folders 1000] [--files 100]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/stats.h"
#include "internal/winsync/testing/win_world.h"
#include "internal/winsync/win_fs.h"
#include "pkg/syncengine/item.h"

namespace {

using namespace davevizida;
using Clock = std::chrono::steady_clock;

int folders = 1000;
int filesPerFolder = 100;

struct Run {
  double scan = 0, find = 0;
  size_t entries = 0;
};
std::vector<Run> runs;
winsync::winWorld* world = nullptr;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

base::Error layOut(winsync::winWorld& w) {
  base::Time modified = base::Time::Unix(1741180000, 0);
  std::vector<syncengine::Item> dirs;
  for (int d = 0; d < folders; ++d) {
    syncengine::Item i;
    i.ID = "folder-" + std::to_string(d);
    i.Name = i.Path = "Folder " + std::to_string(d);
    i.IsFolder = true;
    i.Version = "folder";
    i.Modified = modified;
    dirs.push_back(std::move(i));
  }
  for (const base::Error& err : w.fs->CreatePlaceholders("", dirs))
    if (err) return err;
  for (const syncengine::Item& dir : dirs) {
    std::vector<syncengine::Item> files;
    for (int f = 0; f < filesPerFolder; ++f) {
      syncengine::Item i;
      i.ID = dir.ID + "-file-" + std::to_string(f);
      i.Name = "file " + std::to_string(f) + ".dat";
      i.Path = dir.Path + "/" + i.Name;
      i.Size = 4096 + f;
      i.Version = "0123456789abcdef0123456789abcdef-" + std::to_string(i.Size);
      i.Modified = modified;
      files.push_back(std::move(i));
    }
    for (const base::Error& err : w.fs->CreatePlaceholders(dir.Path, files))
      if (err) return err;
  }
  return {};
}

void BM_WinsyncScan(benchmark::State& state) {
  winsync::winWorld& w = *world;
  std::string find = "find '" + w.linuxPath("") + "' -printf '%s %T@\\n' > /dev/null";
  for (auto _ : state) {
    Run run;
    auto start = Clock::now();
    auto scanned = w.fs->Scan("");
    run.scan = seconds(start);
    if (!scanned) {
      state.SkipWithError(scanned.error().Text().c_str());
      return;
    }
    run.entries = scanned->size();
    benchmark::DoNotOptimize(scanned);

    start = Clock::now();
    if (std::system(find.c_str()) != 0) {
      state.SkipWithError("find failed");
      return;
    }
    run.find = seconds(start);
    state.SetIterationTime(run.scan);
    runs.push_back(run);
  }
}
BENCHMARK(BM_WinsyncScan)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--folders") == 0) {
      folders = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--files") == 0) {
      filesPerFolder = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  winsync::winWorld w;
  if (w.setupError()) {
    std::fprintf(stderr, "set-up failed: %s\n", w.setupError().Text().c_str());
    return 1;
  }
  auto start = Clock::now();
  if (base::Error err = layOut(w)) {
    std::fprintf(stderr, "laying out the tree failed: %s\n", err.Text().c_str());
    return 1;
  }
  double made = seconds(start);
  world = &w;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (runs.empty()) return 1;
  double scan = bench::MedianOf(runs, &Run::scan), find = bench::MedianOf(runs, &Run::find);
  std::vector<double> scans;
  for (const Run& r : runs) scans.push_back(r.scan);
  double entries = static_cast<double>(runs.back().entries);
  std::printf("\nscan of %.0f entries (%d folders of %d online-only placeholders), median of %zu\n",
              entries, folders, filesPerFolder, runs.size());
  std::printf("  made in %.1f s through CreatePlaceholders (%d batches)\n", made, folders + 1);
  std::printf("  Scan:  %8.0f entries/s  (%.0f ms, spread %.0f%%)\n", entries / scan, scan * 1e3,
              bench::Spread(scans) * 100);
  std::printf("  find:  %8.0f entries/s  (%.0f ms)\n", entries / find, find * 1e3);
  std::printf("  ratio: %.1fx the time of find\n", scan / find);
  std::printf("  peak resident memory %.0f MiB\n", bench::PeakRSSMiB());
  return 0;
}
