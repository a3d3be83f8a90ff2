// Uploads of many small files by the sync provider's executor, with the real
// engine and object-store client against a local Swift, beside a shell loop
// of python3-swiftclient's `swift upload <container> <file>` (v1 sign-in
// against tempauth) over the same files in the same run, and one
// `swift upload --object-threads 1` of the whole folder as a reference.
//
// The files (1 to 64 KiB each, in 100 folders that are already in Nimbo)
// are written to a temporary folder for swift and held by the in-memory
// local file system for the executor, whose peak memory therefore includes
// a copy of them. One plan of uploads is run once.
//
// Goal: ours at least twice the files per second of the loop (the client
// keeps its connections and its token; the loop signs in and connects for
// every file).
//
// Run by hand, not in CI:
//
//   scripts/services/swift.sh start /tmp/swift.env
//   set -a; . /tmp/swift.env; set +a
//   cmake --build build --target bench_winsync_upload
//   build/bench/bench_winsync_upload [--files 10000]
//   scripts/services/swift.sh stop
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/commands.h"
#include "bench/env.h"
#include "bench/stats.h"
#include "internal/base/text.h"
#include "internal/testkit/temp_dir.h"
#include "internal/winsync/testing/mem_fs.h"
#include "internal/winsync/testing/run_plan.h"
#include "pkg/nimbo/client.h"
#include "pkg/syncengine/engine.h"

namespace {

using namespace davevizida;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;

using davevizida::bench::Die;
using davevizida::bench::Env;

using davevizida::bench::Measured;
using davevizida::bench::Run;
using davevizida::bench::ShellQuote;

struct TestFile {
  std::string rel;
  std::string data;
};

std::vector<TestFile> MakeFiles(int count) {
  std::vector<TestFile> files;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < count; ++i) {
    size_t size = 1024 + next() % (63 * 1024 + 1);
    std::string data(size, '\0');
    for (size_t k = 0; k < size; k += 8) {
      uint64_t w = next();
      for (size_t b = 0; b < 8 && k + b < size; ++b) data[k + b] = static_cast<char>(w >> (8 * b));
    }
    files.push_back({fmt::format("Folder {:03}/File {:05}.bin", i % kFolders, i), std::move(data)});
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--files")
      count = std::stoi(argv[i + 1]);
    else
      Die(std::string("unknown flag ") + argv[i]);
  }

  const auto [email, password, v1User] = bench::LastSwiftUser();
  const std::string v1URL = Env("DZ_SWIFT_V1_AUTH_URL");
  const std::string tag = fmt::format("bench-upload-{}", getpid());
  std::vector<std::string> swiftCmd = {"swift", "-q", "-A", v1URL, "-U", v1User, "-K", password};

  std::fprintf(stderr, "writing %d files...\n", count);
  std::vector<TestFile> files = MakeFiles(count);
  int64_t bytes = 0;
  testkit::TempDir dir;
  const fs::path tree = fs::path(dir.path()) / "tree";
  for (const TestFile& f : files) {
    fs::create_directories((tree / f.rel).parent_path());
    std::ofstream(tree / f.rel, std::ios::binary) << f.data;
    bytes += static_cast<int64_t>(f.data.size());
  }
  const std::string list = dir.file("files.txt");
  {
    std::ofstream out(list);
    for (const TestFile& f : files) out << f.rel << "\n";
  }

  // Ours: the folders are in Nimbo and on disk as placeholders; one plan of
  // uploads. Signed in and synced before the clock starts.
  base::Context ctx;
  std::shared_ptr<nimbo::Client> client = nimbo::NewClient(email, password);
  client->AuthURL = Env("DZ_SWIFT_AUTH_URL");
  client->ContainerName = tag + "-ours";
  if (base::Error err = client->EnsureContainer(ctx)) Die(err.Text());
  for (int f = 0; f < kFolders; ++f)
    if (auto m = client->PutDirMarker(ctx, fmt::format("Folder {:03}", f)); !m)
      Die(m.error().Text());
  syncengine::Options options;
  options.DeviceName = "bench";
  auto eng = syncengine::Engine::Open(std::make_shared<syncengine::ClientRemote>(client),
                                      dir.file("sync.db"), options);
  if (!eng) Die(eng.error().Text());
  if (base::Error err = (*eng)->Sync(ctx)) Die(err.Text());
  winsync::memFS local;
  for (int f = 0; f < kFolders; ++f) {
    std::string path = fmt::format("Folder {:03}", f);
    auto item = (*eng)->ItemByPath(ctx, path);
    if (!item) Die(item.error().Text());
    winsync::LocalEntry e;
    e.Path = path;
    e.IsDir = e.Placeholder = e.InSync = true;
    e.Identity = winsync::Identity{item->ID, item->Version};
    local.Put(e);
  }
  std::vector<winsync::Action> plan;
  for (TestFile& f : files) {
    winsync::LocalEntry e;
    e.Path = f.rel;
    e.ModTime = base::Time::Unix(1741180000, 0);
    // The bytes live in the local file system alone from here on.
    local.PutFile(e, std::move(f.data));
    winsync::Action a;
    a.Kind = winsync::ActionKind::kUpload;
    a.Local = *local.Get(f.rel);
    plan.push_back(std::move(a));
  }
  std::fprintf(stderr, "ours...\n");
  auto start = Clock::now();
  winsync::planOutcome out = winsync::runPlan(ctx, **eng, local, plan, 0, "bench");
  double oursSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (out.done != count)
    Die(fmt::format("ours: {} of {} done, {} failed{}", out.done, count, out.failed,
                    out.problems.empty() ? "" : ": " + out.problems.front().Error));
  double oursRSS = bench::PeakRSSMiB();

  // The loop: one swift command per file, run from the tree so that the
  // object names are the relative paths.
  std::fprintf(stderr, "swift upload loop...\n");
  std::string loopContainer = tag + "-loop";
  std::string quoted;
  for (const std::string& a : swiftCmd) quoted += ShellQuote(a) + " ";
  const std::string rssFile = dir.file("rss.txt");
  Measured loop = Run(
      {"bash", "-c",
       fmt::format("cd {} && while IFS= read -r f; do {}upload {} \"$f\" || "
                   "exit 1; done < {}",
                   ShellQuote(tree.string()), quoted, ShellQuote(loopContainer), ShellQuote(list))},
      rssFile);

  std::fprintf(stderr, "swift upload --object-threads 1 of the folder...\n");
  std::vector<std::string> whole = swiftCmd;
  for (std::string a : {"upload", "--object-threads", "1"}) whole.push_back(a);
  whole.push_back(tag + "-folder");
  whole.push_back(".");
  Measured folder;
  {
    // Object names relative to the tree, as above.
    std::string cmd = "cd " + ShellQuote(tree.string()) + " && ";
    for (const std::string& a : whole) cmd += ShellQuote(a) + " ";
    folder = Run({"bash", "-c", cmd}, rssFile);
  }

  auto rate = [&](double seconds) { return seconds > 0 ? count / seconds : 0; };
  std::printf("%d files (%.1f MiB) in %d folders, 1 to 64 KiB each\n", count,
              static_cast<double>(bytes) / (1 << 20), kFolders);
  std::printf("%-44s %10s %10s %12s\n", "row", "seconds", "files/s", "peak RSS MiB");
  std::printf("%-44s %10.2f %10.1f %12.1f\n", "executor (engine, client)", oursSeconds,
              rate(oursSeconds), oursRSS);
  std::printf("%-44s %10.2f %10.1f %12.1f\n", "loop of swift upload <container> <file>",
              loop.seconds, rate(loop.seconds), loop.maxRSSKiB / 1024.0);
  std::printf("%-44s %10.2f %10.1f %12.1f\n", "swift upload --object-threads 1 (reference)",
              folder.seconds, rate(folder.seconds), folder.maxRSSKiB / 1024.0);
  std::printf("ratio ours/loop (files/s): %.2f (goal >= 2)\n",
              rate(oursSeconds) / std::max(rate(loop.seconds), 1e-9));
  std::printf("ours' peak RSS includes the in-memory copy of the files (%.1f MiB)\n",
              static_cast<double>(bytes) / (1 << 20));

  for (std::string c : {tag + "-ours", loopContainer, tag + "-folder"}) {
    std::vector<std::string> del = swiftCmd;
    del.push_back("delete");
    del.push_back(c);
    Run(del, rssFile);
  }
  return 0;
}
