// Whether the storage service can be reached, decided from a cheap probe run
// now and then beside the agent's poll.
#include <atomic>
#include <chrono>

#include "internal/agent/drive_internal.h"
#include "internal/base/text.h"

namespace davevizida::agent {

using namespace std::chrono_literals;

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// The groups are tried in order and the first match wins, so "dial tcp: i/o timeout" gives "no
// network connection" although it also contains "timeout".
std::string shortReason(std::string_view text) {
  if (text.empty()) return "";
  std::string lower = base::ToLower(text);
  if (containsAny(lower, {"no such host", "network is unreachable", "connectex",
                          "connection refused", "dial tcp"}))
    return "no network connection";
  if (containsAny(lower, {"timeout", "deadline exceeded"})) return "Nimbo is not answering";
  if (containsAny(lower, {"http 5", " 503", " 502", " 504"})) return "Nimbo storage is unavailable";
  if (containsAny(lower, {"401", "unauthorized"})) return "Nimbo did not accept the sign-in";
  // Lengths are in bytes: 120 pass whole, while 121 are cut to at most 117 plus three dots.
  if (text.size() <= 120) return std::string(text);
  // Cut back to the start of a character, so the status never shows half of
  // one.
  size_t cut = 117;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

reachability::~reachability() {
  join();
}

void reachability::join() {
  std::list<task> ending;
  {
    // The list is emptied under the lock but joined after it, so a slow probe does not hold up a
    // caller that needs tasksMu.
    base::MutexLock lock(tasksMu);
    ending.swap(tasks);
  }
  ending.clear();  // joins
}

base::Clock& reachability::clock() {
  return now_ ? *now_ : base::SystemClock();
}

// Returns without waiting for the probe. Starts are at least 30 s apart while the service is
// reachable and 10 s apart after a failure, and none starts while one of this generation is
// running.
void reachability::maybeProbe(ProbeFunc probe) {
  uint64_t g;
  {
    base::MutexLock lock(mu);
    auto now = clock().Steady();
    base::Duration spacing = since.IsZero() ? base::Duration(30s) : base::Duration(10s);
    if (probing || (haveLast && now - last < spacing)) return;
    probing = true;
    haveLast = true;
    last = now;
    g = gen;
  }
  base::MutexLock lock(tasksMu);
  // A task sets done as its last step, so joining it here, under tasksMu, takes hardly any time.
  tasks.remove_if([](const task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks.push_back(task{std::jthread([this, g, probe = std::move(probe), done] {
                         run(g, probe);
                         done->store(true);
                       }),
                       done});
}

void reachability::run(uint64_t g, const ProbeFunc& probe) {
  // A limit of its own: the poll that started it has long returned.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  base::Error err = probe(ctx);
  cancel();
  record(g, err);
}

void reachability::record(uint64_t g, const base::Error& err) {
  base::MutexLock lock(mu);
  // A probe begun before a reset says nothing about the present state, and clearing probing for it
  // could let a second probe start beside a newer one.
  if (g != gen) return;
  probing = false;
  if (err) {
    // Only the first failure in a row sets the time: failures at 10:00:00 and 10:00:10 leave
    // 10:00:00, with the later reason.
    if (since.IsZero()) since = clock().Now();
    reason = shortReason(err.Text());
  } else {
    since = base::Time();
    reason.clear();
  }
}

reachability::State reachability::state() {
  base::MutexLock lock(mu);
  return State{!since.IsZero(), since, reason};
}

void reachability::reset() {
  base::MutexLock lock(mu);
  // Makes record drop the result of a probe still running, while clearing haveLast lets the next
  // one start at once.
  ++gen;
  probing = false;
  haveLast = false;
  since = base::Time();
  reason.clear();
}

}  // namespace davevizida::agent
