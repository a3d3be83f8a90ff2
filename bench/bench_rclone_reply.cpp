// Peak memory of one bounded rclone reply: "vfs/queue" answered by the fake
// rclone with a queue just below the 16 MiB bound (about 160,000 uploads),
// read by the client as it reads it now (the list decoded element by
// element) and, as the peer in the same run, the way it used to: the same
// call with the reply parsed into a document tree, then decoded.
//
// Each figure is the process's peak resident size (VmHWM, reset before the
// call) over its resident size before the call, so it holds the reply's own
// bytes, the decoding and the records. Goal: the client adds at most 40 MiB
// over the reply's own bytes. Prints the figures and the ratio.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "internal/base/json.h"
#include "internal/rclone/client.h"
#include "internal/rclone/daemon.h"
#include "internal/rclone/records.h"
#include "internal/testkit/fakerclone/fake_rclone.h"

namespace {

using namespace davevizida;

// A figure of /proc/self/status, in KiB.
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The peak resident size of fn over the resident size before it, in MiB.
template <class F>
double PeakOver(F fn) {
  // What earlier rounds freed goes back to the system first.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = StatusKiB("VmRSS");
  fn();
  long peak = StatusKiB("VmHWM");
  return static_cast<double>(peak - before) / 1024.0;
}

// A queue answer just below the bound.
std::string QueueReply(size_t& items) {
  std::string text = "{\"queue\":[";
  items = 0;
  for (;;) {
    std::string item = fmt::format(
        "{{\"name\":\"Photos/2026/holiday/IMG_{:07}.jpg\",\"id\":{},\"size\":{},"
        "\"expiry\":{}.5,\"tries\":0,\"uploading\":false}}",
        items, items + 1, 1048576 + items, items % 300);
    if (text.size() + item.size() + 3 > rclone::kMaxReplyBytes) break;
    if (items > 0) text += ',';
    text += item;
    ++items;
  }
  text += "]}";
  return text;
}

// The old way: the whole reply as a tree, then the list.
base::Result<std::vector<rclone::QueueItem>> QueueThroughTree(const rclone::Client& c) {
  base::Json reply;
  if (base::Error err = c.Call(base::Context(), "vfs/queue", base::Json::object(), &reply))
    return base::Fail(err);
  std::vector<rclone::QueueItem> queue;
  base::JsonReader r(reply, "queue");
  r.GetList("queue", queue,
            [](const base::Json& v, rclone::QueueItem& q) { return rclone::FromJSON(v, q); });
  if (base::Error err = r.Err()) return base::Fail(err);
  return queue;
}

void BM_QueueReplyPeak(benchmark::State& state) {
  testkit::FakeRclone fake;
  size_t items = 0;
  double replyMiB = 0;
  {
    std::string reply = QueueReply(items);
    replyMiB = static_cast<double>(reply.size()) / (1024.0 * 1024.0);
    base::Json route = base::Json::object();
    route["status"] = 200;
    route["text"] = std::move(reply);
    base::Json routes = base::Json::object();
    routes["vfs/queue"] = std::move(route);
    base::Json script = base::Json::object();
    script["routes"] = std::move(routes);
    fake.SetScript(script);
  }
  rclone::Options opts;
  opts.Binary = testkit::FakeRclonePath();
  opts.Env = fake.Env();
  opts.ConfigFile = fake.file("rclone.conf");
  opts.CacheDir = fake.file("cache");
  auto daemon = rclone::Start(base::Context(), opts);
  if (!daemon) {
    state.SkipWithError(("the fake rclone did not start: " + daemon.error().Text()).c_str());
    return;
  }
  const rclone::Client& client = (*daemon)->Client;

  std::vector<double> ours, tree;
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      ours.push_back(PeakOver([&] {
        auto q = client.Queue(base::Context(), "");
        failed = failed || !q || q->size() != items;
      }));
      tree.push_back(PeakOver([&] {
        auto q = QueueThroughTree(client);
        failed = failed || !q || q->size() != items;
      }));
    }
  }
  base::Ignore((*daemon)->Stop(base::Context()));
  if (failed) {
    state.SkipWithError("a queue answer was not read whole");
    return;
  }
  const double oursMiB = bench::Median(ours), treeMiB = bench::Median(tree);
  state.counters["reply_MiB"] = replyMiB;
  state.counters["ours_peak_MiB"] = oursMiB;
  state.counters["tree_peak_MiB"] = treeMiB;
  state.counters["ours_over_reply_MiB"] = oursMiB - replyMiB;
  state.counters["tree_over_ours"] = treeMiB / oursMiB;
  std::printf(
      "vfs/queue reply %.1f MiB, %zu uploads\n"
      "peak over the resident size before the call: ours %.1f MiB (spread %.2f), "
      "document tree %.1f MiB (spread %.2f); tree/ours %.2f\n"
      "ours over the reply's own bytes %.1f MiB (goal <= 40)\n",
      replyMiB, items, oursMiB, bench::Spread(ours), treeMiB, bench::Spread(tree),
      treeMiB / oursMiB, oursMiB - replyMiB);
}
BENCHMARK(BM_QueueReplyPeak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
