// The first start of the sync loop against a store of 10,000 objects in 100
// folders on a local Swift: the time from Start until the state file is
// saved with every placeholder made, beside one `swift list --long
// <container>` of python3-swiftclient (v1 sign-in against tempauth) over the
// same container in the same run; both times, their ratio and the peak
// memory. Then a minute of the loop's (fake) time with nothing changing:
// how many steps and Cloud Files calls it made, which should be none besides
// the polls' listings of the store.
//
// The provider runs on the simulated Cloud Files platform, with its
// directory watcher; the echoes of the first sync are processed before the
// idle minute starts.
//
// Run by hand, not in CI:
//
//   scripts/services/swift.sh start /tmp/swift.env
//   set -a; . /tmp/swift.env; set +a
//   cmake --build build --target bench_winsync_loop
//   build/bench/bench_winsync_loop [--objects 10000]
//   scripts/services/swift.sh stop
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
#include "internal/winsync/testing/loop_run.h"
#include "pkg/nimbo/client.h"
#include "pkg/syncengine/engine.h"

namespace {

using namespace davevizida;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using davevizida::bench::Die;
using davevizida::bench::Env;
using davevizida::bench::ShellQuote;

constexpr int kFolders = 100;

int countFiles(const fs::path& root) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec))
    if (it->is_regular_file(ec)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--objects")
      count = std::stoi(argv[i + 1]);
    else
      Die(std::string("unknown flag ") + argv[i]);
  }

  const auto [email, password, v1User] = bench::LastSwiftUser();
  const std::string container = fmt::format("bench-loop-{}", getpid());
  std::vector<std::string> swiftCmd = {"swift", "-q",   "-A", Env("DZ_SWIFT_V1_AUTH_URL"),
                                       "-U",    v1User, "-K", password};

  // The store, filled by swift itself before anything is timed.
  std::fprintf(stderr, "uploading %d objects...\n", count);
  testkit::TempDir dir;
  const fs::path tree = fs::path(dir.path()) / "tree";
  for (int i = 0; i < count; ++i) {
    fs::path file =
        tree / fmt::format("Folder {:03}", i % kFolders) / fmt::format("File {:05}.txt", i);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "object " << i << "\n";
  }
  const std::string rssFile = dir.file("rss.txt");
  {
    std::string cmd = "cd " + ShellQuote(tree.string()) + " && ";
    for (const std::string& a : swiftCmd) cmd += ShellQuote(a) + " ";
    cmd += "upload --object-threads 32 " + ShellQuote(container) + " .";
    bench::Run({"bash", "-c", cmd}, rssFile);
  }

  std::shared_ptr<nimbo::Client> client = nimbo::NewClient(email, password);
  client->AuthURL = Env("DZ_SWIFT_AUTH_URL");
  client->ContainerName = container;
  winsync::loopRun l(std::make_shared<syncengine::ClientRemote>(client));
  if (base::Error err = l.ready()) Die(err.Text());

  std::fprintf(stderr, "first start...\n");
  auto start = std::chrono::steady_clock::now();
  if (base::Error err = l.start()) Die(err.Text());
  if (!l.waitSaved(600s)) Die("the state file was not saved");
  double oursSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double oursRSS = bench::PeakRSSMiB();
  int placed = countFiles(l.localRoot());
  if (placed != count) Die(fmt::format("{} of {} placeholders made", placed, count));

  std::vector<std::string> list = swiftCmd;
  for (std::string a : {"list", "--long"}) list.push_back(a);
  list.push_back(container);
  bench::Measured listing = bench::Run(list, rssFile);

  // The echoes of the first sync, then a minute with nothing to do.
  std::fprintf(stderr, "idle minute...\n");
  if (!l.quietDown()) Die("the loop did not settle after the first sync");
  int64_t steps = l.steps();
  size_t cf = l.cloudFilesCalls();
  for (int i = 0; i < 12; ++i)
    if (!l.advance(5s)) Die("the loop did not settle in the idle minute");
  int64_t idleSteps = l.steps() - steps;
  size_t idleCf = l.cloudFilesCalls() - cf;
  l.stop();

  std::printf("%d objects in %d folders\n", count, kFolders);
  std::printf("%-52s %10s %12s\n", "row", "seconds", "peak RSS MiB");
  std::printf("%-52s %10.2f %12.1f\n", "first start until the state file is saved", oursSeconds,
              oursRSS);
  std::printf("%-52s %10.2f %12.1f\n", "swift list --long <container>", listing.seconds,
              listing.maxRSSKiB / 1024.0);
  std::printf("ratio first start / listing: %.2f\n", oursSeconds / std::max(listing.seconds, 1e-9));
  std::printf("idle minute: %lld steps, %zu Cloud Files calls (expected 0 and 0)\n",
              static_cast<long long>(idleSteps), idleCf);

  std::vector<std::string> del = swiftCmd;
  del.push_back("delete");
  del.push_back(container);
  bench::Run(del, rssFile);
  return 0;
}
