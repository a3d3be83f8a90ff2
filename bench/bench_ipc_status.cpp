// GET "/v1/status" on a real control server: 8 concurrent clients, 100,000
// requests through our Client, then the same through 8 `curl --unix-socket`
// processes that each fetch the URL many times on one connection, in the
// same run. The server runs in a child process of its own, so that its
// resident size is measured alone.
//
// Goal: p99 at most 5 ms, our p50 at most 1.2x curl's, and the serving
// process's RSS after 100,000 requests within 1 MiB of its level after the
// first 10,000. Prints the figures and the ratios.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/control_server.h"
#include "internal/ipc/ipc.h"

// Eight threads time their own calls to the server, and the same number of curl processes then
// repeat the load on the same socket, so both sets of times come from one server instance. Each
// thread fills its own vector and shares only a few atomics: a request count, the early memory
// reading and a failure flag. The server's memory is read once partway and once after the threads
// join, before curl adds load of its own. Percentiles are computed only when no call failed and
// curl returned one time per request.
extern char** environ;

namespace {

using namespace davevizida;

constexpr int kClients = 8;
// Must divide evenly by kClients: 100,000 / 8 gives 12,500 per client, and a remainder would leave
// curl's count short of the total checked later.
constexpr int kRequests = 100000;
constexpr int kEarly = 10000;

// The resident size of a process, in KiB (VmRSS).
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the six-character label; stol skips the blanks before it and stops at the
    // unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sorts its own copy, so the caller's order stays as it was. The index is truncated: for 100,000
// values and q = 0.99, 0.99 * 99,999 = 98,999.01 picks element 98,999.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  return v[i];
}

// Runs n curl processes, each fetching url `each` times on one connection;
// the per-request times in seconds.
std::vector<double> CurlTimes(const std::string& sock, const std::string& url, int n, int each,
                              const std::string& dir) {
  std::string config = dir + "/curl.conf";
  {
    std::ofstream out(config);
    // Each url needs an output of its own, or its body would land on standard output among the
    // times.
    for (int i = 0; i < each; ++i) out << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  }
  struct Child {
    pid_t pid;
    std::string out;
  };
  std::vector<Child> children;
  for (int i = 0; i < n; ++i) {
    std::string outFile = dir + "/curl-" + std::to_string(i) + ".txt";
    // The doubled backslash leaves a \n for curl to expand, so each transfer writes its time on a
    // line of its own.
    std::vector<std::string> args = {"curl", "-s", "--unix-socket",   sock, "-K",
                                     config, "-w", "%{time_total}\\n"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // A process that did not start keeps pid -1 and is skipped below; the caller sees it as
    // missing times.
    if (posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    children.push_back({pid, outFile});
  }
  std::vector<double> times;
  // Waiting begins only once all have been started, so they run at the same time.
  for (const Child& c : children) {
    if (c.pid < 0) continue;
    int status = 0;
    waitpid(c.pid, &status, 0);
    std::ifstream in(c.out);
    double t;
    while (in >> t) times.push_back(t);
  }
  return times;
}

void BM_ControlStatus(benchmark::State& state) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("dz-bench-ipc-" + std::to_string(::getpid())))
          .string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Held in an optional so that the server can be destroyed before its directory is removed.
  std::optional<bench::ControlServer> control(std::in_place, dir, "bench");
  const std::string sock = control->socket();
  const pid_t server = control->pid();
  if (!control->started()) {
    state.SkipWithError("the server did not start");
    return;
  }

  for (auto _ : state) {
    std::vector<std::vector<double>> perThread(kClients);
    std::atomic<int> done{0};
    std::atomic<long> earlyKiB{-1};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
      // t is captured by value because the loop goes on changing it; the rest is by reference and
      // outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
        auto c = ipc::Dial(sock);
        if (!c) {
          failed = true;
          return;
        }
        base::Context ctx;
        // No lock is needed: the outer vector already has its full size and no other thread
        // touches this element.
        auto& times = perThread[t];
        times.reserve(kRequests / kClients);
        for (int i = 0; i < kRequests / kClients; ++i) {
          auto start = std::chrono::steady_clock::now();
          auto st = (*c)->Status(ctx);
          times.push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          if (!st) {
            failed = true;
            return;
          }
          // fetch_add returns the count before the addition, so exactly one thread sees 9,999 + 1
          // and takes the reading while the others carry on.
          if (done.fetch_add(1) + 1 == kEarly) earlyKiB = ResidentKiB(server);
        }
      });
    }
    for (auto& t : threads) t.join();
    long lateKiB = ResidentKiB(server);
    if (failed) {
      state.SkipWithError("a request failed");
      // Leaves the loop rather than the function, so the cleanup below still runs.
      break;
    }
    std::vector<double> ours;
    for (auto& v : perThread) ours.insert(ours.end(), v.begin(), v.end());
    std::vector<double> peer =
        CurlTimes(sock, "http://davevizida/v1/status", kClients, kRequests / kClients, dir);
    if (peer.size() != static_cast<size_t>(kRequests)) {
      state.SkipWithError("curl did not answer every request");
      break;
    }
    const double oursP50 = Percentile(ours, 0.50) * 1e3, oursP99 = Percentile(ours, 0.99) * 1e3;
    const double peerP50 = Percentile(peer, 0.50) * 1e3, peerP99 = Percentile(peer, 0.99) * 1e3;
    const double growthMiB = static_cast<double>(lateKiB - earlyKiB.load()) / 1024.0;
    state.counters["ours_p50_ms"] = oursP50;
    state.counters["ours_p99_ms"] = oursP99;
    state.counters["curl_p50_ms"] = peerP50;
    state.counters["curl_p99_ms"] = peerP99;
    state.counters["p50_ratio"] = oursP50 / peerP50;
    state.counters["rss_growth_MiB"] = growthMiB;
    std::printf(
        "ours: p50 %.3f ms, p99 %.3f ms; curl: p50 %.3f ms, p99 %.3f ms\n"
        "p50 ours/curl %.2f (goal <= 1.2); p99 ours/5 ms %.2f, curl/5 ms %.2f (goal <= 1)\n"
        "server RSS after %d requests %.1f MiB, after %d %.1f MiB: growth %.2f MiB (goal <= 1)\n",
        oursP50, oursP99, peerP50, peerP99, oursP50 / peerP50, oursP99 / 5.0, peerP99 / 5.0, kEarly,
        static_cast<double>(earlyKiB.load()) / 1024.0, kRequests,
        static_cast<double>(lateKiB) / 1024.0, growthMiB);
  }
  control.reset();
  std::filesystem::remove_all(dir);
}
// One iteration already holds the full load; real time is used because the work happens in other
// threads and processes.
BENCHMARK(BM_ControlStatus)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
