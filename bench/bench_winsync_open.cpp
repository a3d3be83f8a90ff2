// Opening an online-only placeholder of 256 MiB: one read by another program
// on the simulated Cloud Files platform, end to end (FETCH_DATA, the engine's
// ranged GET from a local Swift, the aligned transfers back), beside one
// `swift download -o /dev/null` of python3-swiftclient (v1 sign-in against
// tempauth) of the same object in the same run, round after round with the
// two taking turns: the medians of both in MiB/s, their ratio, the spread of
// each, and how far the reads raised this process's peak memory above its
// idle peak.
//
// Goals: ours at least half the MiB/s of swift; the read at most 16 MiB above
// the idle peak (data flows from the response to the platform in one buffer
// of at most 1 MiB per fetch, and a sequential read is fetched in a few long
// ranges).
//
// Run by hand, not in CI:
//
//   scripts/services/swift.sh start /tmp/swift.env
//   set -a; . /tmp/swift.env; set +a
//   cmake --build build --target bench_winsync_open
//   build/bench/bench_winsync_open [--mib 256] [--rounds 5]
//   scripts/services/swift.sh stop
#include <unistd.h>

#include <algorithm>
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

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 256;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mib")
      mib = std::stoll(argv[i + 1]);
    else if (std::string(argv[i]) == "--rounds")
      rounds = std::max(1, std::stoi(argv[i + 1]));
    else
      Die(std::string("unknown flag ") + argv[i]);
  }
  const int64_t size = mib << 20;

  const auto [email, password, v1User] = bench::LastSwiftUser();
  const std::string container = fmt::format("bench-open-{}", getpid());
  std::vector<std::string> swiftCmd = {"swift", "-q",   "-A", Env("DZ_SWIFT_V1_AUTH_URL"),
                                       "-U",    v1User, "-K", password};
  auto swift = [&](std::vector<std::string> args) {
    std::vector<std::string> cmd = swiftCmd;
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
  };
  testkit::TempDir dir;
  const std::string rssFile = dir.file("rss.txt");
  {
    // Written in pieces, so that the benchmark's own peak stays low.
    std::fprintf(stderr, "uploading %lld MiB...\n", static_cast<long long>(mib));
    std::ofstream out(dir.file("big.bin"), std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (int64_t m = 0; m < mib; ++m) {
      for (size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<char>((k * 31 + m) & 0xff);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  {
    std::string cmd = "cd " + ShellQuote(dir.path()) + " && ";
    for (const std::string& a : swiftCmd) cmd += ShellQuote(a) + " ";
    cmd += "upload " + ShellQuote(container) + " big.bin";
    bench::Run({"bash", "-c", cmd}, rssFile);
  }
  fs::remove(dir.file("big.bin"));
  // One online-only file per round, copied within the store.
  auto nameOf = [](int r) { return fmt::format("big-{}.bin", r); };
  for (int r = 0; r < rounds; ++r)
    bench::Run(swift({"copy", "-d", "/" + container + "/" + nameOf(r), container, "big.bin"}),
               rssFile);

  std::shared_ptr<nimbo::Client> client = nimbo::NewClient(email, password);
  client->AuthURL = Env("DZ_SWIFT_AUTH_URL");
  client->ContainerName = container;
  winsync::loopRun l(std::make_shared<syncengine::ClientRemote>(client));
  if (base::Error err = l.ready()) Die(err.Text());
  if (base::Error err = l.start()) Die(err.Text());
  if (!l.waitSaved(120s)) Die("the state file was not saved");
  if (!l.quietDown()) Die("the loop did not settle after the first sync");
  double idleRSS = bench::PeakRSSMiB();

  // Both sides read the same object in each round, taking turns at going
  // first, so that the store's caches and the machine's load fall on both.
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    auto readOurs = [&] {
      auto start = std::chrono::steady_clock::now();
      auto read = l.readThrough(nameOf(r));
      ours.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!read) Die(read.error().Text());
      if (*read != size) Die(fmt::format("read {} of {} bytes", *read, size));
    };
    auto readTheirs = [&] {
      theirs.push_back(
          bench::Run(swift({"download", "-o", "/dev/null", container, nameOf(r)}), rssFile)
              .seconds);
    };
    std::fprintf(stderr, "round %d of %d...\n", r + 1, rounds);
    if (r % 2 == 0) {
      readOurs();
      readTheirs();
    } else {
      readTheirs();
      readOurs();
    }
  }
  double oursRSS = bench::PeakRSSMiB();
  l.stop();

  auto rate = [&](double seconds) { return seconds > 0 ? static_cast<double>(mib) / seconds : 0; };
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) ratios.push_back(theirs[r] / std::max(ours[r], 1e-9));
  std::printf("one online-only file of %lld MiB, %d rounds (median, spread)\n",
              static_cast<long long>(mib), rounds);
  std::printf("%-48s %10s %10s %8s\n", "row", "seconds", "MiB/s", "spread");
  std::printf("%-48s %10.2f %10.1f %7.0f%%\n", "read of the placeholder through the platform",
              bench::Median(ours), rate(bench::Median(ours)), 100 * bench::Spread(ours));
  std::printf("%-48s %10.2f %10.1f %7.0f%%\n", "swift download -o /dev/null", bench::Median(theirs),
              rate(bench::Median(theirs)), 100 * bench::Spread(theirs));
  std::printf("ratio ours/swift (MiB/s): %.2f, spread %.0f%% (goal >= 0.5)\n",
              bench::Median(ratios), 100 * bench::Spread(ratios));
  std::printf("peak RSS above idle: %.1f MiB (goal < 16)\n", oursRSS - idleRSS);

  bench::Run(swift({"delete", container}), rssFile);
  return 0;
}
