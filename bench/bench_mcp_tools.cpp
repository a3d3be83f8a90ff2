// `davevizida mcp` as an assistant uses it, against the local Swift through
// Debian's rclone: nimbo_search over 10,000 objects and nimbo_download of a
// 256 MiB object, each a call of the protocol SDK's own client, beside
// `rclone lsf -R` and `rclone copyto` of the same remote in the same run.
// The rclone commands start a process and sign in each time; the server's
// daemon is warm. Both sides read the whole listing with its modification
// times (one request per object on this store) or the whole object.
//
// Goal: each call at most 1.5x the time of its rclone command. Prints both
// times, the ratios and the server's peak resident size.
//
// Needs the Swift env file of scripts/services/swift.sh, Debian's rclone,
// node and the SDK in the build folder (the target mcp_sdk_client).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/env.h"
#include "bench/stats.h"
#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/cli/testing/sdk_client.h"
#include "internal/paths/paths.h"
#include "internal/platform/root.h"
#include "internal/rclone/testing/debian_rclone.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/swift/swift_env.h"
#include "internal/testkit/temp_dir.h"

namespace {

using namespace davevizida;
namespace fs = std::filesystem;
namespace swift = testkit::swift;
using base::Json;

constexpr int kObjects = 10000;
constexpr size_t kBigBytes = 256u << 20;
constexpr int kRounds = 2;
// A listing that reads 10,000 modification times takes longer than the
// SDK's own 60 s limit of a call on a busy machine.
constexpr int kCallLimitMs = 15 * 60 * 1000;
const std::string kPrefix = "bench-mcp";

double Seconds(const std::function<bool()>& run) {
  auto start = std::chrono::steady_clock::now();
  if (!run()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a command with its output thrown away; whether it exited with 0.
bool Run(std::vector<std::string> args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> copy = env;
  std::vector<char*> envp;
  for (auto& s : copy) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  bool ok = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (!ok) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The objects of the run, put there once and kept for later runs.
void Prepare(swift::Direct& direct, const std::string& container) {
  if (base::Error err = direct.CreateContainer(container)) bench::Die(err.Text());
  auto have = direct.ListObjects(container, kPrefix + "/");
  if (!have) bench::Die(have.error().Text());
  if (have->size() >= static_cast<size_t>(kObjects) + 1) return;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      auto own = swift::Direct::SignIn(*swift::GetEnv()->users.begin());
      for (int i; (i = next++) < kObjects && !failed;) {
        char name[64];
        std::snprintf(name, sizeof name, "%s/many/d%02d/file-%05d.txt", kPrefix.c_str(), i % 50, i);
        if (own->PutObject(container, name, "x")) failed = true;
      }
    });
  }
  for (auto& t : workers) t.join();
  if (failed) bench::Die("could not put the objects");
  if (base::Error err =
          direct.PutObject(container, kPrefix + "/big.bin", std::string(kBigBytes, 'b')))
    bench::Die(err.Text());
}

long PeakKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

void BM_MCPTools(benchmark::State& state) {
  if (std::string why = cli::testing::SdkClientMissing(); !why.empty()) bench::Die(why);
  bench::Env("DZ_SWIFT_AUTH_URL");
  const swift::Env* env = swift::GetEnv();
  if (env == nullptr || env->users.empty()) bench::Die(swift::Unavailable());
  // The first user: a benchmark runs alone.
  const swift::User& user = env->users.front();
  auto direct = swift::Direct::SignIn(user);
  if (!direct) bench::Die(direct.error().Text());
  Prepare(*direct, user.email);

  testkit::TempDir tmp;
  std::string home = tmp.file("home"), shim = rclone::testing::WriteDebianShim(tmp.path());
  fs::create_directories(tmp.file("tmp"));
  fs::create_directories(tmp.file("dl"));
  {
    testkit::ScopedEnv h("NIMBOGO_HOME", home);
    platform::ScopedRoot root(tmp.file("platform"));
    agent::Deps deps;
    deps.AuthURL = env->authURL;
    deps.Autostart = std::make_shared<autostart::Noop>();
    auto a = agent::Agent::New(paths::Under(home), {}, deps);
    if (!a) bench::Die(a.error().Text());
    if (base::Error err = (*a)->SaveLogin(base::Context(), user.email, user.password, ""))
      bench::Die(err.Text());
  }
  cli::testing::SdkClient client({{"NIMBOGO_HOME", home},
                                  {"DAVEVIZIDA_PLATFORM_ROOT", tmp.file("platform")},
                                  {"NIMBOGO_RCLONE", shim},
                                  {"DZ_SWIFT_AUTH_URL", env->authURL},
                                  {"TMPDIR", tmp.file("tmp")},
                                  {"HOME", tmp.path()}});
  Json connected = client.Connect({});
  if (!connected.value("ok", false)) bench::Die("connect: " + connected.dump());
  int serverPid = connected.value("pid", 0);

  nimbo::Account account{user.email, user.password};
  std::vector<std::string> rcloneEnv = account.RcloneEnv(env->authURL);
  rcloneEnv.push_back("PATH=/usr/bin:/bin");
  rcloneEnv.push_back("HOME=" + tmp.path());
  std::string remote = account.Remote() + "/" + kPrefix;

  auto ok = [](const Json& result) {
    bool good = !result.value("isError", false) && result.contains("structuredContent");
    if (!good) std::fprintf(stderr, "%s\n", result.dump().substr(0, 2000).c_str());
    return good;
  };
  for (auto _ : state) {
    std::vector<double> search, lsf, download, copyto;
    for (int r = 0; r < kRounds; ++r) {
      search.push_back(Seconds([&] {
        Json got =
            client.Call("nimbo_search", {{"query", "file-00999"}, {"path", kPrefix + "/many"}});
        if (!ok(got)) return false;
        if (got["structuredContent"]["matches"].size() == 1) return true;
        std::fprintf(stderr, "matches: %s\n", got["structuredContent"].dump().c_str());
        return false;
      }));
      lsf.push_back(Seconds([&] {
        // With the modification times, as the tool answers them: for this
        // store rclone reads each object's own time with a request of its own.
        return Run({rclone::testing::kDebianRclone, "--config", "/dev/null", "lsf", "-R",
                    "--format", "tsp", remote + "/many"},
                   rcloneEnv);
      }));
      download.push_back(Seconds([&] {
        return ok(client.Call(
            "nimbo_download",
            {{"path", kPrefix + "/big.bin"}, {"local_dir", tmp.file("dl")}, {"overwrite", true}}));
      }));
      copyto.push_back(Seconds([&] {
        return Run({rclone::testing::kDebianRclone, "--config", "/dev/null", "copyto",
                    remote + "/big.bin", tmp.file("copy.bin")},
                   rcloneEnv);
      }));
      fs::remove(tmp.file("copy.bin"));
      const char* names[] = {"nimbo_search", "rclone lsf", "nimbo_download", "rclone copyto"};
      const std::vector<double>* runs[] = {&search, &lsf, &download, &copyto};
      for (int i = 0; i < 4; ++i) {
        if (runs[i]->back() < 0) {
          state.SkipWithError((std::string(names[i]) + " failed").c_str());
          return;
        }
      }
    }
    double s = bench::Median(search), l = bench::Median(lsf), d = bench::Median(download),
           c = bench::Median(copyto);
    long peak = PeakKiB(serverPid);
    state.counters["search_s"] = s;
    state.counters["lsf_s"] = l;
    state.counters["search_ratio"] = s / l;
    state.counters["download_s"] = d;
    state.counters["copyto_s"] = c;
    state.counters["download_ratio"] = d / c;
    state.counters["server_peak_MiB"] = peak / 1024.0;
    std::printf(
        "nimbo_search over %d objects %.3f s, rclone lsf -R %.3f s: %.2fx (goal <= 1.5)\n"
        "nimbo_download of %zu MiB %.3f s, rclone copyto %.3f s: %.2fx (goal <= 1.5)\n"
        "server peak RSS %.1f MiB; spreads %.0f%% %.0f%% %.0f%% %.0f%%\n",
        kObjects, s, l, s / l, kBigBytes >> 20, d, c, d / c, peak / 1024.0,
        100 * bench::Spread(search), 100 * bench::Spread(lsf), 100 * bench::Spread(download),
        100 * bench::Spread(copyto));
  }
  client.Close();
}
BENCHMARK(BM_MCPTools)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
