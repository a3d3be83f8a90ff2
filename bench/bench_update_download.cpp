// Fetches a 256 MiB installer through the updater's Download (streamed to
// disk and hashed in the same pass) from a loopback feed, and the same body
// with `curl -o` followed by `sha256sum` as the peer, alternately in one run.
// Prints both throughputs, the ratio ours/peer and this process's peak
// resident memory (VmHWM; feed and client together).
//
// Goal: the whole installer never sits in memory: peak resident size stays
// within a few MiB of what the process needs anyway, far below 256 MiB.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "internal/base/crypto.h"
#include "internal/testkit/scripted_server.h"
#include "internal/update/checker.h"

// A scripted loopback server streams a generated body, and each round first times the updater's
// fetch of it, then curl and sha256sum as child processes on the same URL. The expected digest is
// computed from the same generator before the rounds, so the updater has a true hash to check
// against. Rates gather in a file-wide total, from which main prints medians once the benchmark
// has run.
extern char** environ;

namespace {

using namespace davevizida;

// Must stay a whole multiple of kPiece: body and digest are both built from whole pieces, so a
// remainder would make them overrun the announced length.
constexpr int64_t kBodySize = int64_t{256} << 20;
constexpr size_t kPiece = 1 << 20;

struct Totals {
  std::vector<double> ours;  // bytes per second
  std::vector<double> peer;
} totals;

// Built once and shared, so serving or hashing the body never needs more than this one piece of
// source data. As 131 is odd, the bytes run through all 256 values before repeating: 0, 131, 6
// (262 & 0xff), and so on.
const std::string& Piece() {
  static const std::string piece = [] {
    std::string p(kPiece, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 131) & 0xff);
    return p;
  }();
  return piece;
}

// Hashes the same 256 pieces that BigAnswer sends; a change to one must be made in the other.
std::string BodyDigest() {
  base::Hasher h(base::Hasher::Kind::kSHA256);
  for (int64_t sent = 0; sent < kBodySize; sent += kPiece) h.Write(Piece());
  return h.HexSum();
}

testkit::ScriptedResponse BigAnswer() {
  testkit::ScriptedResponse r;
  r.streamLength = kBodySize;
  // On the heap, so that copies of the callback share one count. Each request calls BigAnswer anew
  // and starts from zero.
  auto sent = std::make_shared<int64_t>(0);
  r.stream = [sent](std::string& out) {
    out.append(Piece());
    *sent += static_cast<int64_t>(kPiece);
    // False ends the body: the 256th piece brings the count to exactly kBodySize.
    return *sent < kBodySize;
  };
  return r;
}

// Runs a program found on PATH without a shell, so arguments need no quoting. Returns its exit
// status, or -1 if it could not start or was ended by a signal.
int Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void BM_UpdateDownload256MiB(benchmark::State& state) {
  testkit::ScriptedServer server;
  server.Route("GET", "/files/setup.exe",
               [](const testkit::RecordedRequest&) { return BigAnswer(); });
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("dz-bench-update-" + std::to_string(::getpid())))
          .string();
  update::Checker checker;
  checker.FeedURL = server.URL() + "/Releases/DavevIzida";
  checker.Channel = "stable";
  checker.HTTP = std::make_shared<base::HttpClient>();
  update::Manifest m;
  m.Artifacts["windows-amd64"] =
      update::Artifact{"/files/setup.exe", BodyDigest(), kBodySize, "nsis"};
  for (auto _ : state) {
    // Outside the timed span; every round downloads into a missing folder.
    std::filesystem::remove_all(dir);
    auto start = std::chrono::steady_clock::now();
    base::WithError<update::Downloaded> got = checker.Download({}, m, dir);
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got.err) {
      state.SkipWithError(got.err.Text().c_str());
      break;
    }
    start = std::chrono::steady_clock::now();
    // curl does not create folders, so this relies on the download above having made dir.
    const std::string peerFile = dir + "/peer.exe";
    const int curl = Spawn({"curl", "-s", "-o", peerFile, server.URL() + "/files/setup.exe"});
    const int sum = Spawn({"sha256sum", peerFile});
    const double peer =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (curl != 0 || sum != 0) {
      state.SkipWithError("the peer failed");
      break;
    }
    // Only our time counts for the benchmark; the peer's goes to totals alone.
    state.SetIterationTime(ours);
    totals.ours.push_back(static_cast<double>(kBodySize) / ours);
    totals.peer.push_back(static_cast<double>(kBodySize) / peer);
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(state.iterations() * kBodySize);
  state.counters["peak_resident_MiB"] = bench::PeakRSSMiB();
}
BENCHMARK(BM_UpdateDownload256MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Also reached when a filter leaves the benchmark out or its first round fails.
  if (totals.ours.empty() || totals.peer.empty()) return 1;
  // Bytes per second to MiB/s: a round of 0.5 s gives 512.
  const double ours = bench::Median(totals.ours) / (1 << 20);
  const double peer = bench::Median(totals.peer) / (1 << 20);
  std::printf("\nupdate download of 256 MiB over loopback (median of %zu runs)\n",
              totals.ours.size());
  std::printf("  ours (download + SHA-256 in one pass): %.0f MiB/s\n", ours);
  std::printf("  peer (curl -o, then sha256sum): %.0f MiB/s\n  ratio ours/peer: %.2f\n", peer,
              ours / peer);
  std::printf("  peak resident: %.1f MiB (goal: a few MiB, far below the 256 MiB body)\n",
              bench::PeakRSSMiB());
  return 0;
}
