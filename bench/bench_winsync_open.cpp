// Opening an online-only placeholder of 256 MiB: one read by another program
// on the simulated Cloud Files platform, end to end (FETCH_DATA, the engine's
// ranged GET from a local Swift, the aligned transfers back), beside one
// `swift download -o /dev/null` of python3-swiftclient (v1 sign-in against
// tempauth) of the same object in the same run: MiB/s of both, their ratio
// and how far the read raised this process's peak memory above its idle
// peak.
//
// Goals: ours at least half the MiB/s of swift; the read at most 16 MiB above
// the idle peak (data flows from the response to the platform in one buffer
// of at most 1 MiB per request).
//
// Run by hand, not in CI:
//
//   scripts/services/swift.sh start /tmp/swift.env
//   set -a; . /tmp/swift.env; set +a
//   cmake --build build --target bench_winsync_open
//   build/bench/bench_winsync_open [--mib 256]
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
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--mib")
      mib = std::stoll(argv[i + 1]);
    else
      Die(std::string("unknown flag ") + argv[i]);
  }
  const int64_t size = mib << 20;

  const auto [email, password, v1User] = bench::LastSwiftUser();
  const std::string container = fmt::format("bench-open-{}", getpid());
  std::vector<std::string> swiftCmd = {"swift", "-q",   "-A", Env("DZ_SWIFT_V1_AUTH_URL"),
                                       "-U",    v1User, "-K", password};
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

  std::shared_ptr<nimbo::Client> client = nimbo::NewClient(email, password);
  client->AuthURL = Env("DZ_SWIFT_AUTH_URL");
  client->ContainerName = container;
  winsync::loopRun l(std::make_shared<syncengine::ClientRemote>(client));
  if (base::Error err = l.ready()) Die(err.Text());
  if (base::Error err = l.start()) Die(err.Text());
  if (!l.waitSaved(120s)) Die("the state file was not saved");
  if (!l.quietDown()) Die("the loop did not settle after the first sync");
  double idleRSS = bench::PeakRSSMiB();

  std::fprintf(stderr, "opening the placeholder...\n");
  auto start = std::chrono::steady_clock::now();
  auto read = l.readThrough("big.bin");
  double oursSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!read) Die(read.error().Text());
  if (*read != size) Die(fmt::format("read {} of {} bytes", *read, size));
  double oursRSS = bench::PeakRSSMiB();
  l.stop();

  std::fprintf(stderr, "swift download -o /dev/null...\n");
  std::vector<std::string> get = swiftCmd;
  for (std::string a : {"download", "-o", "/dev/null"}) get.push_back(a);
  get.push_back(container);
  get.push_back("big.bin");
  bench::Measured swift = bench::Run(get, rssFile);

  auto rate = [&](double seconds) { return seconds > 0 ? static_cast<double>(mib) / seconds : 0; };
  std::printf("one online-only file of %lld MiB\n", static_cast<long long>(mib));
  std::printf("%-48s %10s %10s %12s\n", "row", "seconds", "MiB/s", "peak RSS MiB");
  std::printf("%-48s %10.2f %10.1f %12.1f\n", "read of the placeholder through the platform",
              oursSeconds, rate(oursSeconds), oursRSS);
  std::printf("%-48s %10.2f %10.1f %12.1f\n", "swift download -o /dev/null", swift.seconds,
              rate(swift.seconds), swift.maxRSSKiB / 1024.0);
  std::printf("ratio ours/swift (MiB/s): %.2f (goal >= 0.5)\n",
              rate(oursSeconds) / std::max(rate(swift.seconds), 1e-9));
  std::printf("peak RSS above idle: %.1f MiB (goal < 16)\n", oursRSS - idleRSS);

  std::vector<std::string> del = swiftCmd;
  del.push_back("delete");
  del.push_back(container);
  bench::Run(del, rssFile);
  return 0;
}
