// The program's start as a user meets it, against a running instance:
// `davevizida status` beside a one-shot `curl --unix-socket ... /v1/status`
// on the same socket, and `davevizida --version` beside /bin/true (the cost
// of starting any program at all). Each run is a process of its own, so the
// figures include starting a program, and for status connecting and one
// request.
//
// The four commands run in turn, one run each, round after round, so that
// load on the machine falls on all of them alike; each figure is the median
// of its runs, with the middle half of them (first to third quartile).
//
// Goals: status at most 1.15x curl; --version within 4 ms.
//
//   build/bench/bench_cli_status
//   DZ_BENCH_PROGRAM=/path/to/another/davevizida build/bench/bench_cli_status

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/control_server.h"
#include "bench/stats.h"

namespace {

using namespace davevizida;

constexpr int kRounds = 300;

// One command to run again and again, its output thrown away.
class Command {
 public:
  Command(std::vector<std::string> args, const std::vector<std::string>& env)
      : args_(std::move(args)), env_(env) {
    for (auto& s : args_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
    for (auto& s : env_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
    posix_spawn_file_actions_init(&fa_);
    posix_spawn_file_actions_addopen(&fa_, 1, "/dev/null", O_WRONLY, 0);
  }
  ~Command() { posix_spawn_file_actions_destroy(&fa_); }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // One run's wall time in seconds, or a negative value when it failed.
  double Run() {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv_[0], &fa_, nullptr, argv_.data(), envp_.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
  }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
  posix_spawn_file_actions_t fa_;
};

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

void Print(const char* name, const std::vector<double>& v) {
  std::printf("  %s: %.3f ms (middle half %.3f-%.3f ms)\n", name, bench::Median(v) * 1e3,
              Quantile(v, 0.25) * 1e3, Quantile(v, 0.75) * 1e3);
}

void BM_ProgramStart(benchmark::State& state) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("dz-bench-cli-" + std::to_string(::getpid())))
          .string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::optional<bench::ControlServer> server(std::in_place, dir);
  const std::string sock = server->socket();
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {"NIMBOGO_HOME=" + dir + "/home",
                                        "DAVEVIZIDA_PLATFORM_ROOT=" + dir + "/platform",
                                        std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  if (!server->started()) {
    state.SkipWithError("the server did not start");
  } else {
    // Another build of the program, for a figure before and after a change.
    const char* other = std::getenv("DZ_BENCH_PROGRAM");
    const std::string program = other != nullptr && *other != '\0' ? other : DZ_PROGRAM;
    Command ours({program, "status"}, env);
    Command curl({"curl", "-s", "--fail", "--unix-socket", sock, "-o", "/dev/null",
                  "http://davevizida/v1/status"},
                 env);
    Command version({program, "--version"}, env);
    Command nothing({"true"}, env);
    Command* order[] = {&ours, &curl, &version, &nothing};
    for (auto _ : state) {
      std::vector<double> times[4];
      bool failed = false;
      for (int round = 0; round < kRounds && !failed; ++round) {
        // Each round starts with another command.
        for (int k = 0; k < 4 && !failed; ++k) {
          int which = (round + k) % 4;
          double s = order[which]->Run();
          failed = s < 0;
          times[which].push_back(s);
        }
      }
      if (failed) {
        state.SkipWithError("a run failed");
        break;
      }
      double ratio = bench::Median(times[0]) / bench::Median(times[1]);
      state.counters["status_ms"] = bench::Median(times[0]) * 1e3;
      state.counters["curl_ms"] = bench::Median(times[1]) * 1e3;
      state.counters["ratio"] = ratio;
      state.counters["version_ms"] = bench::Median(times[2]) * 1e3;
      std::printf("\nthe program's start, %d runs of each command in turn\n", kRounds);
      Print("davevizida status", times[0]);
      Print("curl --unix-socket of /v1/status", times[1]);
      Print("davevizida --version", times[2]);
      Print("true", times[3]);
      std::printf("  status/curl %.2f (goal <= 1.15), --version goal <= 4 ms\n", ratio);
    }
  }
  server.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ProgramStart)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
