// `davevizida status` as a user runs it, against a running instance: 200
// runs of the program, then 200 runs of `curl --unix-socket ... /v1/status`
// on the same socket, in the same run. Each run is a process of its own, so
// both figures include starting a program, connecting and one request.
//
// Goal: our wall time at most 2x curl's. Prints both and the ratio.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/control_server.h"

namespace {

using namespace davevizida;

constexpr int kRuns = 200;

// Runs the program n times one after the other, its output thrown away; the
// wall time in seconds, or a negative value when a run failed.
double TimeRuns(std::vector<std::string> args, const std::vector<std::string>& env, int n) {
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& s : envCopy) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
      ok = false;
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&fa);
  return ok ? seconds : -1;
}

void BM_StatusCommand(benchmark::State& state) {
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
    for (auto _ : state) {
      double ours = TimeRuns({DZ_PROGRAM, "status"}, env, kRuns);
      double curl = TimeRuns({"curl", "-s", "--fail", "--unix-socket", sock, "-o", "/dev/null",
                              "http://davevizida/v1/status"},
                             env, kRuns);
      if (ours < 0 || curl < 0) {
        state.SkipWithError("a run failed");
        break;
      }
      state.counters["ours_s"] = ours;
      state.counters["curl_s"] = curl;
      state.counters["ratio"] = ours / curl;
      std::printf(
          "%d runs: davevizida status %.3f s (%.2f ms each), curl %.3f s (%.2f ms each)\n"
          "ours/curl %.2f (goal <= 2)\n",
          kRuns, ours, ours * 1e3 / kRuns, curl, curl * 1e3 / kRuns, ours / curl);
    }
  }
  server.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatusCommand)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
