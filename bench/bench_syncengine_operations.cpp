// The sync engine's file operations against a local Swift, over the
// object-store client, as the provider calls them: creating, overwriting,
// renaming, reading and deleting small files, listing a folder and the
// whole container, and moving and deleting a folder of files. Each
// operation is timed one call at a time; a run prints the median time of
// each kind over its calls.
//
// Comparing two builds (say, before and after a change): run the two
// binaries in turn, round after round, so that the machine's state falls on
// both alike, and compare the medians of their rounds and their spread:
//
//   scripts/services/swift.sh start /tmp/swift.env
//   set -a; . /tmp/swift.env; set +a
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAVEVIZIDA_BENCH=ON
//   cmake --build build-bench --target bench_syncengine_operations
//   bench/interleave.py --rounds 7 before=OLD/bench_syncengine_operations
//       after=build-bench/bench/bench_syncengine_operations  (one line)
//
// Flags: --files N (20) files per run, --size BYTES (4096) per file.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/env.h"
#include "bench/stats.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/reader.h"
#include "pkg/syncengine/engine.h"

namespace {

using namespace davevizida;
using Clock = std::chrono::steady_clock;

using davevizida::bench::Die;
using davevizida::bench::Env;

class NullWriter : public syncengine::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

// Times of each kind of operation, in seconds.
std::map<std::string, std::vector<double>> times;
std::vector<std::string> order;

template <typename F>
auto Timed(const std::string& what, F&& f) {
  if (!times.contains(what)) order.push_back(what);
  auto start = Clock::now();
  auto result = f();
  times[what].push_back(std::chrono::duration<double>(Clock::now() - start).count());
  return result;
}

template <typename T>
T Must(base::WithError<T> r, const std::string& what) {
  if (r.err) Die(what + ": " + r.err.Text());
  return std::move(r.value);
}
template <typename T>
T Must(base::Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().Text());
  return std::move(*r);
}
void Must(base::Error err, const std::string& what) {
  if (err) Die(what + ": " + err.Text());
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20;
  int64_t size = 4096;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files")
      files = std::stoi(argv[i + 1]);
    else if (flag == "--size")
      size = std::stoll(argv[i + 1]);
    else
      Die("unknown flag " + flag);
  }
  // The last test user: the tests hand out the first ones.
  std::istringstream users(Env("DZ_SWIFT_USERS"));
  std::string user, last;
  while (users >> user) last = user;
  size_t colon = last.find(':');
  if (colon == std::string::npos) Die("DZ_SWIFT_USERS has no email:password");

  base::Context ctx;
  auto client = std::shared_ptr<nimbo::Client>(
      nimbo::NewClient(last.substr(0, colon), last.substr(colon + 1)).release());
  client->AuthURL = Env("DZ_SWIFT_AUTH_URL");
  client->ContainerName = fmt::format("bench-ops-{}", ::getpid());
  Must(client->EnsureContainer(ctx), "create the container");

  std::string dir = (std::filesystem::temp_directory_path() / "bench-ops-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) Die("no temporary folder");
  syncengine::Options options;
  options.FolderTTL = std::chrono::nanoseconds(1);  // every List lists the folder
  auto engine = Must(syncengine::Engine::Open(std::make_shared<syncengine::ClientRemote>(client),
                                              dir + "/sync.db", options),
                     "open the engine");

  const std::string data(static_cast<size_t>(size), 'x');
  const base::Time mtime = base::Time::Unix(1767225600, 0);
  auto folder = Must(engine->CreateFolder(ctx, "root", "docs"), "create docs");
  std::vector<syncengine::Item> items;
  for (int i = 0; i < files; ++i) {
    nimbo::BytesReader body(data);
    items.push_back(Must(Timed("create file",
                               [&] {
                                 return engine->CreateFile(ctx, folder.ID,
                                                           fmt::format("file {:03}.txt", i), body,
                                                           size, mtime);
                               }),
                         "create"));
  }
  for (syncengine::Item& item : items) {
    nimbo::BytesReader body(data);
    item = Must(Timed("update file",
                      [&] {
                        return engine->UpdateFile(ctx, item.ID, item.Version, body, size, mtime);
                      }),
                "update")
               .Item;
  }
  for (syncengine::Item& item : items)
    item = Must(Timed("rename file",
                      [&] { return engine->Move(ctx, item.ID, "", "renamed " + item.Name); }),
                "rename");
  for (const syncengine::Item& item : items) {
    NullWriter out;
    Must(Timed("read file", [&] { return engine->Fetch(ctx, item.ID, out, 0, -1); }), "read");
  }
  for (int i = 0; i < files; ++i)
    Must(Timed("list folder", [&] { return engine->List(ctx, folder.ID); }), "list");
  for (int i = 0; i < 5; ++i)
    Must(Timed("full listing", [&] { return engine->Sync(ctx); }), "sync");
  auto moved = Must(Timed("move folder", [&] { return engine->Move(ctx, folder.ID, "", "moved"); }),
                    "move folder");
  for (int i = 0; i < files / 2; ++i)
    Must(Timed("delete file",
               [&] { return engine->Delete(ctx, items[i].ID, items[i].Version, false); }),
         "delete");
  Must(Timed("delete folder", [&] { return engine->Delete(ctx, moved.ID, "", true); }),
       "delete folder");

  Must(engine->Close(), "close");
  std::filesystem::remove_all(dir);
  std::printf("sync engine operations on the local Swift, %d files of %lld bytes\n", files,
              static_cast<long long>(size));
  for (const std::string& what : order) {
    const std::vector<double>& v = times[what];
    std::printf("  %s: %.3f ms  (median of %zu, spread %.0f%%)\n", what.c_str(),
                bench::Median(v) * 1e3, v.size(), bench::Spread(v) * 100);
  }
  std::printf("  peak resident size: %.1f MiB\n", bench::PeakRSSMiB());
  // The container goes with its last objects; what remains is the empty
  // container, which a later run does not use.
  auto del =
      client->doRequest(ctx, nimbo::Client::Call{.method = "DELETE", .accepted = {204, 404}});
  return del ? 0 : 1;
}
