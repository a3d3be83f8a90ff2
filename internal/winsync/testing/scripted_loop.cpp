/*
 * Plays the provider's sync loop and Explorer entry for tests. Nearly every call is written to a
 * log under the mutex, then answered by the test's script or by a simple default. record() wakes
 * waitFor(), so a test can wait for a provider's background work without sleeping. The two
 * long-running tasks do nothing but stay until their context ends. The scripts are plain members
 * read without the lock, so they should be set before the provider can call them.
 */
#include "internal/winsync/testing/scripted_loop.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/winsync/identity.h"

namespace davevizida::winsync {

namespace {

// Reports no changes; it only records its end. It writes to the loop by reference, so the loop
// must outlive it.
class scriptedWatcher final : public watcher {
 public:
  explicit scriptedWatcher(scriptedLoop& loop) : loop_(loop) {}
  void stop() override { loop_.record("stop watch"); }

 private:
  scriptedLoop& loop_;
};

constexpr int64_t kChunk = 1 << 20;

// For offsets from zero up: 5000 becomes 4096, and 4096 stays.
int64_t down4k(int64_t v) {
  return v - v % 4096;
}
// The counterpart upwards: 5000 becomes 8192, and 4096 stays.
int64_t up4k(int64_t v) {
  return v % 4096 == 0 ? v : v - v % 4096 + 4096;
}

}  // namespace

scriptedLoop::scriptedLoop(base::Clock& c, std::shared_ptr<localFS> callbacksView)
    : clock(c), gate(c, std::chrono::seconds(1)), tracker_(c), view(std::move(callbacksView)) {}

scriptedLoop::~scriptedLoop() = default;

void scriptedLoop::serve(std::string id, std::string data) {
  base::MutexLock lock(mu);
  content[std::move(id)] = std::move(data);
}

void scriptedLoop::record(std::string call) {
  base::MutexLock lock(mu);
  log_.push_back(std::move(call));
  changed.notify_all();
}

std::vector<std::string> scriptedLoop::calls() {
  base::MutexLock lock(mu);
  return log_;
}

int scriptedLoop::count(std::string_view call) {
  base::MutexLock lock(mu);
  // Compares whole entries: count("hydrate") does not find "hydrate a.txt 0 10", while
  // waitFor("hydrate") does.
  return static_cast<int>(std::count(log_.begin(), log_.end(), call));
}

// Counts from the start of the log, so calls made earlier satisfy it at once. After 30 seconds it
// gives up and returns false.
bool scriptedLoop::waitFor(std::string_view prefix, int n) {
  base::MutexLock lock(mu);
  return changed.wait_for(lock, std::chrono::seconds(30), [&]() REQUIRES(mu) {
    return std::count_if(log_.begin(), log_.end(), [&](const std::string& c) {
             // The added space keeps "run" from matching "runDeletes".
             return c == prefix || c.starts_with(std::string(prefix) + " ");
           }) >= n;
  });
}

std::shared_ptr<localFS> scriptedLoop::loopView() {
  base::MutexLock lock(mu);
  return view;
}

void scriptedLoop::useView(std::shared_ptr<localFS> fs) {
  base::MutexLock lock(mu);
  view = std::move(fs);
}

void scriptedLoop::blockUntilDone(const base::Context& ctx, std::string name) {
  // Raised before the call is recorded, so a test that has waited for "run" already finds the task
  // in loopsRunning().
  ++loops;
  record(std::move(name));
  std::condition_variable_any never;
  base::Mutex wait;
  base::MutexLock lock(wait);
  // The predicate is never true and nothing notifies this condition, so only the context can end
  // the wait.
  ctx.Wait(never, lock, [] { return false; });
  --loops;
}

void scriptedLoop::run(const base::Context& ctx) {
  blockUntilDone(ctx, "run");
}

void scriptedLoop::runDeletes(const base::Context& ctx) {
  blockUntilDone(ctx, "runDeletes");
}

void scriptedLoop::localChanged(std::string_view rel) {
  record(fmt::format("localChanged {}", rel));
}

void scriptedLoop::localOverflow() {
  record("localOverflow");
}

void scriptedLoop::expedite() {
  record("expedite");
}

void scriptedLoop::needFullAsync() {
  record("needFullAsync");
}

void scriptedLoop::kick() {
  record("kick");
}

Status scriptedLoop::status() {
  return tracker_.snapshot(0);
}

// The range in the result is the part not sent: from the failed position to the end after an
// error, and empty after success.
hydrateResult scriptedLoop::hydrate(const base::Context& ctx, std::string_view rel,
                                    std::string_view identity, int64_t fileSize, int64_t offset,
                                    int64_t length, const sendFunc& send) {
  record(fmt::format("hydrate {} {} {}", rel, offset, length));
  if (onHydrate) {
    // Counted around the script, so a test that holds a hydration up can see it as running.
    ++loops;
    hydrateResult r = onHydrate(ctx, rel, identity, fileSize, offset, length, send);
    --loops;
    return r;
  }
  int64_t start = down4k(offset);
  // Offset 5000 and length 3000 in a file of 10000 give 4096 to 8192. Offset 9000 and length 1000
  // would round up to 12288, so the end is cut to 10000.
  int64_t end = std::min(up4k(offset + length), fileSize);
  auto id = DecodeIdentity(identity);
  if (!id) return {start, end, id.error()};
  std::string data;
  {
    base::MutexLock lock(mu);
    // Copied so that the lock is not held while sending. An ID that was never served gives empty
    // data, which is padded below.
    data = content[id->ID];
  }
  for (int64_t at = start; at < end; at += kChunk) {
    if (base::Error err = ctx.Err()) return {at, end, err};
    int64_t n = std::min(kChunk, end - at);
    // The start is held to the data's size because substr() throws beyond it. With 3 bytes served
    // for a file of 10, the chunk is those 3 and then seven 'x'.
    std::string chunk = data.substr(static_cast<size_t>(std::min<int64_t>(at, data.size())),
                                    static_cast<size_t>(n));
    chunk.resize(static_cast<size_t>(n), 'x');
    if (base::Error err = send(chunk, at)) return {at, end, err};
  }
  return {end, end, {}};
}

void scriptedLoop::refreshStale(std::string_view rel, const syncengine::Item& item) {
  // The script runs before the call is recorded, unlike in the other handlers, so once waitFor()
  // sees the entry the script has ended.
  if (onRefreshStale) onRefreshStale(rel, item);
  record(fmt::format("refreshStale {} {}", rel, item.Version));
}

base::Result<std::vector<syncengine::Item>> scriptedLoop::populate(const base::Context& ctx,
                                                                   std::string_view rel) {
  // Recorded before the script runs, so a test can notice the call while its script still blocks.
  record(fmt::format("populate {}", rel));
  if (onPopulate) return onPopulate(ctx, rel);
  return std::vector<syncengine::Item>{};
}

base::Error scriptedLoop::approveDelete(const base::Context& ctx, std::string_view rel,
                                        std::string_view identity, bool folder) {
  // The flag is written as a word, as in "approveDelete docs true".
  record(fmt::format("approveDelete {} {}", rel, folder));
  if (onApproveDelete) return onApproveDelete(ctx, rel, identity, folder);
  return {};
}

void scriptedLoop::undoDelete(std::string_view rel) {
  record(fmt::format("undoDelete {}", rel));
}

void scriptedLoop::deleted(std::string_view rel) {
  record(fmt::format("deleted {}", rel));
}

renameResult scriptedLoop::renameRemote(const base::Context& ctx, std::string_view rel,
                                        std::string_view to, bool folder, bool inScope,
                                        std::string_view identity) {
  record(fmt::format("rename {} {} {} {}", rel, to, folder, inScope));
  if (onRename) return onRename(ctx, rel, to, folder, inScope, identity);
  // The views may be gone when the undo runs, so it owns copies. It also holds this loop, which
  // must still exist then.
  std::string from(rel), target(to);
  return {[this, from, target] { record(fmt::format("undo {} {}", from, target)); }, {}};
}

base::Result<std::unique_ptr<watcher>> scriptedLoop::startWatcher(
    std::string_view root, std::function<void(std::string_view)>, std::function<void()>,
    const logging::Logger&) {
  record(fmt::format("watch {}", root));
  // Runs before watcherFails is read, so the script itself can make this start fail.
  if (onStartWatcher) onStartWatcher();
  if (watcherFails) return base::Fail(watcherFails);
  return std::make_unique<scriptedWatcher>(*this);
}

// Each call of the maker creates a new loop and moves *made to it. The pointer is good only while
// the loop's owner keeps it.
loopMaker scriptedMaker(base::Clock& clock, scriptedLoop** made) {
  return [&clock, made](syncengine::Engine&, std::shared_ptr<localFS> fs, std::string_view,
                        const Options&) -> std::unique_ptr<syncLoop> {
    auto loop = std::make_unique<scriptedLoop>(clock, std::move(fs));
    *made = loop.get();
    return loop;
  };
}

base::Result<std::string> recordingEntry::registerShell(std::string_view root,
                                                        const logging::Logger&,
                                                        const Options& opt) {
  base::MutexLock lock(mu);
  // Recorded before the error is looked at, so failed attempts show up in calls() as well.
  log_.push_back(fmt::format("register {} {}", root, opt.AccountID));
  if (registerErr) return base::Fail(registerErr);
  return std::string(kRouteRegistry);
}

base::Error recordingEntry::unregisterShell(const logging::Logger&, const Options& opt) {
  base::MutexLock lock(mu);
  log_.push_back(fmt::format("unregister {}", opt.AccountID));
  // An empty error, the initial state, means success.
  return unregisterErr;
}

std::vector<std::string> recordingEntry::calls() {
  base::MutexLock lock(mu);
  return log_;
}

// The error stays for every later registration until an empty one is set.
void recordingEntry::failRegister(base::Error err) {
  base::MutexLock lock(mu);
  registerErr = std::move(err);
}

void recordingEntry::failUnregister(base::Error err) {
  base::MutexLock lock(mu);
  unregisterErr = std::move(err);
}

}  // namespace davevizida::winsync
