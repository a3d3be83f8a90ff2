// Downloads 1 GiB from a loopback server through our HTTP client, reading in
// 1 MiB pieces, and the same body with the curl command line as the peer,
// alternately in one run. Prints both throughputs, the ratio ours/curl and
// the peak resident memory of this process (client and server together).
//
// Goal: at least 0.9x curl's throughput with less than 64 MiB resident.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "internal/base/http.h"
#include "internal/testkit/scripted_server.h"

extern char** environ;

namespace {

using namespace davevizida;

constexpr int64_t kBodySize = int64_t{1} << 30;
constexpr size_t kPiece = 1 << 20;

struct Totals {
  std::vector<double> ours;  // bytes per second
  std::vector<double> curl;
} totals;

// The body is one constant piece sent over and over: producing it costs
// the server a copy per piece, far below what the socket carries.
testkit::ScriptedResponse BigAnswer() {
  static const std::string piece(kPiece, 'd');
  testkit::ScriptedResponse r;
  r.streamLength = kBodySize;
  auto sent = std::make_shared<int64_t>(0);
  r.stream = [sent](std::string& out) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kPiece, kBodySize - *sent));
    out.append(piece.data(), n);
    *sent += static_cast<int64_t>(n);
    return *sent < kBodySize;
  };
  return r;
}

// Seconds for our client to read the whole body; -1 on failure.
double DownloadOurs(base::HttpClient& client, const std::string& url) {
  std::vector<char> buf(kPiece);
  auto start = std::chrono::steady_clock::now();
  base::Request req;
  req.url = url;
  auto resp = client.Do(base::Context(), req);
  if (!resp) {
    std::fprintf(stderr, "our client: %s\n", resp.error().Text().c_str());
    return -1;
  }
  int64_t total = 0;
  for (;;) {
    auto n = (*resp)->Read(buf.data(), buf.size());
    if (!n) {
      std::fprintf(stderr, "our client: %s\n", n.error().Text().c_str());
      return -1;
    }
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
  }
  benchmark::DoNotOptimize(buf.data());
  if (total != kBodySize) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for `curl -s -o /dev/null URL`; -1 on failure.
double DownloadCurl(const std::string& url) {
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_HttpDownload1GiB(benchmark::State& state) {
  testkit::ScriptedServer server;
  server.Route("GET", "/big", [](const testkit::RecordedRequest&) { return BigAnswer(); });
  std::string url = server.URL() + "/big";
  base::HttpClient client;
  for (auto _ : state) {
    double ours = DownloadOurs(client, url);
    double curl = DownloadCurl(url);
    if (ours <= 0 || curl <= 0) {
      state.SkipWithError("a download failed");
      return;
    }
    state.SetIterationTime(ours);
    totals.ours.push_back(static_cast<double>(kBodySize) / ours);
    totals.curl.push_back(static_cast<double>(kBodySize) / curl);
  }
  state.SetBytesProcessed(state.iterations() * kBodySize);
  state.counters["curl_MiB/s"] = totals.curl.back() / (1 << 20);
  state.counters["ours/curl"] = totals.ours.back() / totals.curl.back();
  state.counters["peak_rss_MiB"] = bench::PeakRSSMiB();
}
BENCHMARK(BM_HttpDownload1GiB)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (totals.ours.empty() || totals.curl.empty()) return 1;
  double ours = bench::Median(totals.ours) / (1 << 20);
  double curl = bench::Median(totals.curl) / (1 << 20);
  double rss = bench::PeakRSSMiB();
  std::printf("\nhttp download of 1 GiB over loopback (median of %zu runs)\n", totals.ours.size());
  std::printf("  ours: %.0f MiB/s\n  curl: %.0f MiB/s\n  ratio ours/curl: %.2f (goal >= 0.90)\n",
              ours, curl, ours / curl);
  std::printf("  peak RSS: %.1f MiB (goal < 64)\n", rss);
  return 0;
}
