// Transfer and listing speed of the object-store client against a local
// Swift, beside python3-swiftclient (the `swift` command, v1 sign-in against
// tempauth) and plain curl with a token (the floor the server allows), all in
// one run on the same objects. Every transfer runs as a command of its own
// (this binary re-runs itself for our client), timed as a whole, with its
// peak memory (max RSS) and CPU time taken from the kernel.
//
// Run by hand, not in CI:
//
//   scripts/services/swift.sh start /tmp/swift.env
//   set -a; . /tmp/swift.env; set +a
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAVEVIZIDA_BENCH=ON
//   cmake --build build-bench --target bench_nimbo_transfer
//   build-bench/bench/bench_nimbo_transfer [--mib 1024] [--objects 20000] [--runs 5]
//       [--rows upload,upload-large,download,download-large,list] [--keep]
//   scripts/services/swift.sh stop
//
// Rows (--rows picks some, comma-separated; all by default): "upload" and
// "download" of one file as a single object, "upload-large" and
// "download-large" as a segmented large object (chunks of 128 MiB), and
// "list", a listing of a container of --objects names. A download row
// without its upload row stores the object it reads once, untimed. The
// download of one object is also set beside curl reading the same ranges
// as ours, as many at once (a second line, in the same rounds); curl's side
// of a segmented upload sends as many segments at once as ours.
//
// Each row runs its three sides in turn, --runs rounds, every round starting
// with another side, so that the machine's state (page cache, the store's own
// writes, other load) falls on all of them alike. A cell is the median of its
// rounds with their spread (largest minus smallest round, as a share of the
// median); ours/curl is the median of the rounds' own ratios, set beside the
// goal where the row has one. Every side writes a new object or output file
// of its own in every round, and the one of the round before is removed
// outside the timed region, so no tool gains from another's (or its own
// earlier) writes. Ours is timed after its sign-in (curl gets its token
// beforehand; swift signs in with tempauth itself, a few milliseconds, and
// pays for starting Python).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/env.h"
#include "bench/stats.h"
#include "internal/base/http.h"
#include "internal/base/text.h"
#include "pkg/nimbo/client.h"

extern char** environ;

namespace {

namespace base = davevizida::base;
namespace nimbo = davevizida::nimbo;
namespace fs = std::filesystem;

constexpr int64_t kChunk = int64_t{128} << 20;
// What our client does by default: a segmented upload sends two segments at
// once; a long download reads 32 MiB ranges, four at once.
constexpr int kSegmentsAtOnce = 2;
constexpr int64_t kRange = int64_t{32} << 20;
constexpr int kRangesAtOnce = 4;

using davevizida::bench::Die;
using davevizida::bench::Env;

// Our client's side of one row, run in a child process of its own.
int ChildMain(int argc, char** argv) {
  // argv: --ours <op> <container> <name> [<file> [<chunk>]]
  if (argc < 5) Die("--ours needs an operation, a container and a name");
  std::string op = argv[2], container = argv[3], name = argv[4];
  auto client = nimbo::NewClient(Env("BENCH_EMAIL"), Env("BENCH_PASSWORD"));
  client->AuthURL = Env("DZ_SWIFT_AUTH_URL");
  client->ContainerName = container;
  base::Context ctx;
  // Sign in before the clock starts: the sign-in service of the test setup
  // is a small script in front of tempauth that takes from 0.1 s to 0.7 s
  // under load, while curl is handed its token. What is timed is the
  // operation with all of its own requests.
  if (base::Result<nimbo::ContainerInfo> info = client->Container(ctx); !info)
    Die(info.error().Text());
  const auto start = std::chrono::steady_clock::now();
  auto done = [&] {
    std::printf("%.6f\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
  };
  if (op == "put") {
    if (argc < 7) Die("put needs a file and a chunk size");
    client->ChunkSize = std::stoll(argv[6]);
    auto file = nimbo::FileReader::Open(argv[5]);
    if (!file) Die(file.error().Text());
    base::Result<int64_t> size = (*file)->Size();
    if (!size) Die(size.error().Text());
    base::Result<nimbo::Object> o =
        client->Put(ctx, name, **file, *size, "application/octet-stream", base::Time());
    if (!o) Die(o.error().Text());
    return done();
  }
  if (op == "get") {
    if (argc < 6) Die("get needs a file");
    // A file can be written at offsets: each range goes straight to its
    // place.
    base::Result<std::unique_ptr<nimbo::FileWriter>> out = nimbo::FileWriter::Create(argv[5]);
    if (!out) Die(out.error().Text());
    base::Result<nimbo::Object> o = client->GetInto(ctx, name, 0, -1, **out);
    if (!o) Die(o.error().Text());
    out->reset();
    return done();
  }
  if (op == "list") {
    base::WithError<std::vector<nimbo::Object>> all = client->ListAll(ctx, "");
    if (all.err) Die(all.err.Text());
    if (all.value.size() < 2) Die("the listing came back empty");
    return done();
  }
  Die("unknown operation " + op);
}

struct Measured {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time of the whole command
  long maxRSSKiB = 0;

  // One more command of a side made of several.
  void Add(const Measured& m) {
    seconds += m.seconds;
    cpuSeconds += m.cpuSeconds;
    maxRSSKiB = std::max(maxRSSKiB, m.maxRSSKiB);
  }
};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs a command with its output sent to a file; fails the benchmark when it
// fails, unless told to tolerate that.
Measured Run(const std::vector<std::string>& args, const std::string& output = "/dev/null",
             bool mayFail = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    Die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) < 0) Die("wait failed");
  auto end = std::chrono::steady_clock::now();
  if (!mayFail && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    Die("command failed: " + line);
  }
  return {std::chrono::duration<double>(end - start).count(),
          Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_maxrss};
}

// One side's rounds of a row.
struct Side {
  std::vector<double> seconds;
  std::vector<double> cpuSeconds;
  long maxRSSKiB = 0;
};

struct Row {
  std::string key;             // its name for --rows
  std::string what;            // as printed
  std::optional<double> goal;  // the most of curl's time ours may take
  Side ours, swift, curl;
  // The most of curl's CPU time ours may take, and of memory in MiB.
  std::optional<double> cpuGoal = std::nullopt;
  std::optional<long> rssGoalMiB = std::nullopt;
};

// A side's one run in a round: given the round, so that it can write a new
// object or file of its own; `after` runs once the time is taken (checks,
// removal of the round before's output), outside the timed region.
struct Once {
  std::function<Measured(int round)> run;
  std::function<void(int round)> after = [](int) {};
};

// One side of a row and where its rounds go.
struct Turn {
  Side& into;
  Once once;
};

// Runs the sides of a row in turn, runs rounds over; each keeps every
// round's time and its largest memory. Dirty pages are written out before
// each command so no side pays for another's.
void Measure(int runs, std::vector<Turn> turns) {
  const size_t n = turns.size();
  for (int i = 0; i < runs; ++i) {
    // Each round starts with another side, so that none always follows the
    // same neighbour (whose leftover work in the store it would pay for).
    for (size_t k = 0; k < n; ++k) {
      Turn& turn = turns[(static_cast<size_t>(i) + k) % n];
      ::sync();
      Measured m = turn.once.run(i);
      turn.once.after(i);
      turn.into.seconds.push_back(m.seconds);
      turn.into.cpuSeconds.push_back(m.cpuSeconds);
      turn.into.maxRSSKiB = std::max(turn.into.maxRSSKiB, m.maxRSSKiB);
    }
  }
}

void Measure(int runs, Row& row, const Once& ours, const Once& swift, const Once& curl) {
  Measure(runs, {{row.ours, ours}, {row.swift, swift}, {row.curl, curl}});
}

// Our side: the child reports the time of the operation itself on its
// standard output; its memory comes from the kernel as for the others.
Measured RunOurs(const std::vector<std::string>& args, const std::string& scratch) {
  Measured m = Run(args, scratch);
  std::ifstream in(scratch);
  double seconds = 0;
  if (!(in >> seconds)) Die("no time from " + args[0]);
  m.seconds = seconds;
  return m;
}

struct V1 {
  std::string storage;
  std::string token;
};

V1 SignInV1(const std::string& url, const std::string& user, const std::string& key) {
  base::HttpClient http;
  base::Request req;
  req.url = url;
  req.header.Set("X-Auth-User", user);
  req.header.Set("X-Auth-Key", key);
  auto r = http.Do(base::Context(), req);
  if (!r) Die(r.error().Text());
  (*r)->Drain(1 << 16);
  if ((*r)->status / 100 != 2) Die(fmt::format("v1 sign-in answered {}", (*r)->status));
  return {(*r)->header.Get("X-Storage-Url"), (*r)->header.Get("X-Auth-Token")};
}

// Whether the container exists with exactly that many objects.
bool HasObjects(const V1& v1, const std::string& container, int objects) {
  base::HttpClient http;
  base::Request req;
  req.method = "HEAD";
  req.url = v1.storage + "/" + container;
  req.header.Set("X-Auth-Token", v1.token);
  auto r = http.Do(base::Context(), req);
  if (!r || (*r)->status / 100 != 2) return false;
  return (*r)->header.Get("X-Container-Object-Count") == std::to_string(objects);
}

void WriteTestFile(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> buf((1 << 20) / 8);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t done = 0; done < size; done += 1 << 20) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(buf.data()),
              static_cast<std::streamsize>(std::min<int64_t>(size - done, 1 << 20)));
  }
  if (!out) Die("cannot write the test file " + path);
}

// "12.345 ±4%": a side's median and spread; "-" for a side the row lacks.
std::string Cell(const std::vector<double>& v) {
  if (v.empty()) return "-";
  return fmt::format("{:.3f} ±{:.0f}%", davevizida::bench::Median(v),
                     100 * davevizida::bench::Spread(v));
}

// Each round's figure of ours over curl's.
std::vector<double> Ratios(const std::vector<double>& ours, const std::vector<double>& curl) {
  std::vector<double> out;
  for (size_t i = 0; i < ours.size() && i < curl.size(); ++i) out.push_back(ours[i] / curl[i]);
  return out;
}

// "≤0.95 yes": a goal and whether the figure meets it; "-" without a goal.
template <typename T>
std::string Goal(const std::optional<T>& goal, double figure) {
  if (!goal) return "-";
  return fmt::format("≤{} {}", *goal, figure <= static_cast<double>(*goal) ? "yes" : "no");
}

void Print(const std::vector<Row>& rows) {
  using davevizida::bench::Median;
  fmt::print("{:<44} {:>15} {:>15} {:>15} {:>15} {:>9} {:>17} {:>13} {:>9} {:>17} {:>9}\n", "row",
             "ours s", "swift s", "curl s", "ours/curl", "goal", "CPU s o/s/c", "CPU o/c", "goal",
             "max RSS MiB o/s/c", "goal");
  for (const Row& r : rows) {
    const std::vector<double> ratios = Ratios(r.ours.seconds, r.curl.seconds);
    const std::vector<double> cpu = Ratios(r.ours.cpuSeconds, r.curl.cpuSeconds);
    const long rss = r.ours.maxRSSKiB / 1024;
    const std::string swiftCPU =
        r.swift.cpuSeconds.empty() ? "-" : fmt::format("{:.2f}", Median(r.swift.cpuSeconds));
    const std::string swiftRSS =
        r.swift.cpuSeconds.empty() ? "-" : std::to_string(r.swift.maxRSSKiB / 1024);
    fmt::print(
        "{:<44} {:>15} {:>15} {:>15} {:>15} {:>9} {:>5.2f}/{:>5}/{:>5.2f} {:>13} {:>9} "
        "{:>7}/{:>4}/{:>4} {:>9}\n",
        r.what, Cell(r.ours.seconds), Cell(r.swift.seconds), Cell(r.curl.seconds), Cell(ratios),
        Goal(r.goal, Median(ratios)), Median(r.ours.cpuSeconds), swiftCPU,
        Median(r.curl.cpuSeconds), Cell(cpu), Goal(r.cpuGoal, Median(cpu)), rss, swiftRSS,
        r.curl.maxRSSKiB / 1024, Goal(r.rssGoalMiB, static_cast<double>(rss)));
  }
  fmt::print(
      "cells: median ±spread of the rounds; ours/curl and CPU o/c: median of the rounds' ratios; "
      "CPU: user+system time of each side's whole commands (ours with its sign-in); max RSS: the "
      "largest of the rounds\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--ours") return ChildMain(argc, argv);

  const std::vector<std::string> allRows = {"upload", "download", "upload-large", "download-large",
                                            "list"};
  int64_t mib = 1024;
  int objects = 20000;
  int runs = 5;
  bool keep = false;
  std::set<std::string> wanted(allRows.begin(), allRows.end());
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--keep") {
      keep = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) Die("missing value for " + flag);
    if (flag == "--mib") {
      mib = std::stoll(argv[i + 1]);
    } else if (flag == "--objects") {
      objects = std::stoi(argv[i + 1]);
    } else if (flag == "--runs") {
      runs = std::stoi(argv[i + 1]);
    } else if (flag == "--rows") {
      wanted.clear();
      for (const std::string& key : base::Split(argv[i + 1], ",")) {
        if (std::find(allRows.begin(), allRows.end(), key) == allRows.end())
          Die("unknown row " + key +
              " (rows: upload, download, upload-large, download-large, list)");
        wanted.insert(key);
      }
    } else {
      Die("unknown flag " + flag);
    }
  }
  if (runs < 1 || mib < 1 || objects < 2) Die("--runs, --mib and --objects must be positive");
  auto want = [&](const std::string& key) { return wanted.count(key) > 0; };

  const auto [email, password, v1User] = davevizida::bench::LastSwiftUser();
  setenv("BENCH_EMAIL", email.c_str(), 1);
  setenv("BENCH_PASSWORD", password.c_str(), 1);
  const std::string v1URL = Env("DZ_SWIFT_V1_AUTH_URL");
  V1 v1 = SignInV1(v1URL, v1User, password);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string container = fmt::format("bench-{}", getpid());
  const std::string containerURL = v1.storage + "/" + container;
  const std::string auth = "X-Auth-Token: " + v1.token;
  std::vector<std::string> swiftCmd = {"swift", "-q", "-A", v1URL, "-U", v1User, "-K", password};
  auto swift = [&](std::vector<std::string> args) {
    std::vector<std::string> all = swiftCmd;
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"curl", "-sSf", "-H", auth};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  // Removes an object and, for a large one, its segments (swift does both).
  auto remove = [&](const std::string& object) {
    Run(swift({"delete", container, object}), "/dev/null", true);
  };

  fs::path dir = fs::temp_directory_path() / container;
  fs::create_directories(dir);
  const std::string file = (dir / "data.bin").string();
  const std::string timing = (dir / "timing.txt").string();
  const int64_t size = mib << 20;
  const bool transfers =
      want("upload") || want("download") || want("upload-large") || want("download-large");
  if (transfers) {
    std::fprintf(stderr, "writing a %lld MiB test file...\n", static_cast<long long>(mib));
    WriteTestFile(file, size);
  }
  Run(curl({"-X", "PUT", containerURL}));

  std::vector<Row> rows;
  auto transfer = [&](const std::string& key, const std::string& what, const std::string& object,
                      int64_t chunk, std::optional<double> upGoal, std::optional<double> downGoal,
                      std::optional<double> rangesGoal = std::nullopt,
                      std::optional<double> downCPUGoal = std::nullopt,
                      std::optional<long> downRSSGoal = std::nullopt) {
    const std::string upKey = "upload" + key, downKey = "download" + key;
    if (!want(upKey) && !want(downKey)) return;
    auto name = [&](const std::string& tool, int round) {
      return fmt::format("{}.{}.{}", object, tool, round);
    };
    auto ours = [&](const std::string& as) {
      return RunOurs({self, "--ours", "put", container, as, file, std::to_string(chunk)}, timing);
    };
    // What the download row reads: the object our client stored last.
    std::string stored;
    if (want(upKey)) {
      std::fprintf(stderr, "upload %s...\n", what.c_str());
      Row up{upKey, "upload " + what, upGoal, {}, {}, {}};
      // Each side drops the object of its round before once a new one is in
      // place, untimed; ours keeps its last for the download row.
      auto dropBefore = [&](const std::string& tool) {
        return [&, tool](int round) {
          if (round > 0) remove(name(tool, round - 1));
        };
      };
      Once oursSide{[&](int round) { return ours(name("ours", round)); }, dropBefore("ours")};
      Once swiftSide{
          [&](int round) {
            std::vector<std::string> args = {"upload", "--object-name", name("swift", round)};
            if (chunk < size) {
              args.push_back("-S");
              args.push_back(std::to_string(chunk));
            }
            args.push_back(container);
            args.push_back(file);
            return Run(swift(args));
          },
          dropBefore("swift")};
      // The floor for a segmented upload: the segments from files cut
      // beforehand, as many at once as ours sends (two) from one curl, then
      // the manifest.
      std::vector<std::string> pieces;
      if (chunk < size) {
        for (int64_t off = 0, i = 0; off < size; off += chunk, ++i) {
          std::string piece = fmt::format("{}.{:08d}", file, i);
          Run({"dd", "if=" + file, "of=" + piece, "bs=1M", fmt::format("skip={}", off >> 20),
               fmt::format("count={}", chunk >> 20), "status=none"});
          pieces.push_back(piece);
        }
      }
      Once curlSide{
          [&](int round) {
            const std::string as = name("curl", round);
            if (pieces.empty()) return Run(curl({"-T", file, containerURL + "/" + as}));
            std::vector<std::string> args = {"--no-progress-meter", "--parallel", "--parallel-max",
                                             std::to_string(kSegmentsAtOnce)};
            for (size_t i = 0; i < pieces.size(); ++i) {
              args.push_back("-T");
              args.push_back(pieces[i]);
              args.push_back(fmt::format("{}/{}-segments/{:08d}", containerURL, as, i));
            }
            Measured total = Run(curl(args));
            total.Add(Run(curl({"-X", "PUT", "-H", "Content-Length: 0", "-H",
                                fmt::format("X-Object-Manifest: {}/{}-segments/", container, as),
                                containerURL + "/" + as})));
            return total;
          },
          dropBefore("curl")};
      Measure(runs, up, oursSide, swiftSide, curlSide);
      for (const auto& p : pieces) fs::remove(p);
      rows.push_back(up);
      stored = name("ours", runs - 1);
    } else {
      std::fprintf(stderr, "storing the object to read, untimed...\n");
      stored = name("ours", 0);
      ours(stored);
    }

    if (!want(downKey)) return;
    std::fprintf(stderr, "download %s...\n", what.c_str());
    // Every tool reads the same object into a file of its own that does not
    // exist yet, which is checked and removed untimed.
    auto out = [&](const std::string& tool, int round) {
      return (dir / fmt::format("out.{}.{}", tool, round)).string();
    };
    auto checked = [&](const std::string& tool) {
      return [&, tool](int round) {
        const std::string path = out(tool, round);
        std::error_code ec;
        if (fs::file_size(path, ec) != static_cast<uintmax_t>(size) || ec)
          Die(tool + "'s download came back short");
        fs::remove(path);
      };
    };
    Row down{downKey, "download " + what, downGoal, {}, {}, {}};
    down.cpuGoal = downCPUGoal;
    down.rssGoalMiB = downRSSGoal;
    // The same work as ours with curl: the same ranges, as many at once,
    // from one curl. curl cannot write at an offset, so each range goes to
    // a file of its own; together they are as many bytes of new pages.
    Row ranges{downKey,
               fmt::format("  beside curl, {}x{} MiB ranges at once", kRangesAtOnce, kRange >> 20),
               rangesGoal,
               {},
               {},
               {}};
    ranges.cpuGoal = downCPUGoal;
    ranges.rssGoalMiB = downRSSGoal;
    auto part = [&](int round, int64_t i) {
      return (dir / fmt::format("out.ranges.{}.{:04d}", round, i)).string();
    };
    Measure(runs,
            {{down.ours,
              {[&](int round) {
                 return Run({self, "--ours", "get", container, stored, out("ours", round)});
               },
               checked("ours")}},
             {down.swift,
              {[&](int round) {
                 return Run(swift({"download", "-o", out("swift", round), container, stored}));
               },
               checked("swift")}},
             {down.curl,
              {[&](int round) {
                 return Run(curl({"-o", out("curl", round), containerURL + "/" + stored}));
               },
               checked("curl")}},
             {ranges.curl,
              {[&](int round) {
                 std::vector<std::string> args = {"curl",
                                                  "-sS",
                                                  "--no-progress-meter",
                                                  "--parallel",
                                                  "--parallel-max",
                                                  std::to_string(kRangesAtOnce)};
                 for (int64_t i = 0, from = 0; from < size; ++i, from += kRange) {
                   if (i > 0) args.push_back("--next");
                   for (const std::string& a :
                        {std::string("-f"), std::string("-H"), auth, std::string("-r"),
                         fmt::format("{}-{}", from, std::min(size, from + kRange) - 1),
                         std::string("-o"), part(round, i), containerURL + "/" + stored})
                     args.push_back(a);
                 }
                 return Run(args);
               },
               [&](int round) {
                 int64_t got = 0;
                 for (int64_t i = 0, from = 0; from < size; ++i, from += kRange) {
                   std::error_code ec;
                   const uintmax_t n = fs::file_size(part(round, i), ec);
                   if (ec || n != static_cast<uintmax_t>(std::min(kRange, size - from)))
                     Die("curl's ranges came back short");
                   got += static_cast<int64_t>(n);
                   fs::remove(part(round, i));
                 }
                 if (got != size) Die("curl's ranges came back short");
               }}}});
    ranges.ours = down.ours;
    rows.push_back(down);
    rows.push_back(ranges);
  };
  transfer("", fmt::format("{} MiB, one object", mib), "single", size + 1, std::nullopt, 0.80, 0.95,
           1.2, 24);
  transfer("-large", fmt::format("{} MiB, 128 MiB segments", mib), "segmented", kChunk, 0.80,
           std::nullopt);

  // A container of many small objects, made in one bulk request (which
  // takes the store minutes; --keep leaves it for the next run).
  const std::string many = fmt::format("bench-many-{}", objects);
  if (want("list")) {
    std::fprintf(stderr, "listing %d objects...\n", objects);
    if (!HasObjects(v1, many, objects)) {
      fs::path tree = dir / "tree";
      fs::create_directories(tree / "d");
      for (int i = 0; i < objects; ++i) {
        std::ofstream f(tree / "d" / fmt::format("f{:06d}", i));
        f << 'x';
      }
      std::string tar = (dir / "tree.tar").string();
      Run({"tar", "-C", tree.string(), "-cf", tar, "d"});
      Run(curl({"-X", "PUT", v1.storage + "/" + many}));
      Run(curl({"-T", tar, "-H", "Accept: application/json",
                v1.storage + "/" + many + "?extract-archive=tar"}));
      fs::remove_all(tree);
    }
    Row list{"list", fmt::format("list {} objects", objects), 1.00, {}, {}, {}};
    Measure(runs, list, {[&](int) {
              return Run({self, "--ours", "list", many, "-"});
            }},
            {[&](int) {
              return Run(swift({"list", many}));
            }},
            {[&](int) {
              // Page after page until one that is not full, as a client must.
              Measured total;
              std::string marker;
              for (int page = 0; page <= objects / 10000; ++page) {
                std::string url = v1.storage + "/" + many + "?format=json&limit=10000";
                if (!marker.empty()) url += "&marker=" + base::QueryEscape(marker);
                total.Add(Run(curl({url})));
                marker = fmt::format("d/f{:06d}", (page + 1) * 10000 - 1);
              }
              return total;
            }});
    rows.push_back(list);
  }

  Print(rows);

  // Clean up: segments of every tool, the objects, the containers.
  Run(swift({"delete", container}), "/dev/null", true);
  Run(swift({"delete", container + "_segments"}), "/dev/null", true);
  if (!keep && want("list")) Run(swift({"delete", many}), "/dev/null", true);
  fs::remove_all(dir);
  return 0;
}
