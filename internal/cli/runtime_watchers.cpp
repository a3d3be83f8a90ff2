// The runtime's watchers: the badge watcher and the storage watcher fed from
// the agent's status and the account service, and the usage-refresh task.
#include <algorithm>
#include <utility>

#include "internal/agent/storage.h"
#include "internal/agent/wake_signal.h"
#include "internal/apiv2/badge_cache.h"
#include "internal/apiv2/session.h"
#include "internal/cli/cli.h"
#include "internal/cli/runtime.h"

namespace davevizida::cli {

namespace {

using namespace std::chrono_literals;

// The usage read: at most one attempt a minute, one an hour when nothing
// asks for it, each within a time limit.
constexpr base::Duration kUsageEvery = 1h;
constexpr base::Duration kUsageAtMostEvery = 60s;
constexpr base::Duration kUsageLimit = 30s;

// The account of a status: its e-mail while signed in, else empty.
std::string accountOf(const agent::Status& status) {
  return agent::SignedIn(status) ? status.Email : std::string();
}

// The badge hooks' account session and catalog cache, made again whenever
// the saved e-mail changes.
using SessionFunc = std::function<base::Result<std::unique_ptr<apiv2::Session>>()>;

class badgeSession {
 public:
  badgeSession(agent::Agent* a, std::string dir, SessionFunc build)
      : agent_(a), dir_(std::move(dir)), build_(std::move(build)) {}

  struct Pair {
    std::shared_ptr<apiv2::Session> session;
    std::shared_ptr<apiv2::BadgeCache> cache;
  };

  // Concurrent hooks wait for one session build.
  base::Result<Pair> get() EXCLUDES(mu) {
    base::MutexLock lock(mu);
    std::string email = agent_->Settings().Email;
    if (!pair.session || pair.session->Email != email) {
      base::Result<std::unique_ptr<apiv2::Session>> built = build_();
      if (!built) return base::Fail(built.error());
      auto session = std::shared_ptr<apiv2::Session>(std::move(*built));
      auto cache = std::make_shared<apiv2::BadgeCache>();
      cache->Client = session->Client;
      cache->Dir = dir_;
      pair = {std::move(session), std::move(cache)};
    }
    return pair;
  }

 private:
  agent::Agent* const agent_;
  const std::string dir_;
  const SessionFunc build_;
  base::Mutex mu;
  Pair pair GUARDED_BY(mu);
};

// What a status listener last saw, under a lock of its own: no listener
// waits behind a session build or a network call.
template <class T>
struct guarded {
  base::Mutex mu;
  T value GUARDED_BY(mu){};
};

// The usage-refresh task: reads the account usage at start, on every hourly
// tick and on kicks, at most once a minute, and hands it to the agent.
class usageRefresher {
 public:
  usageRefresher(agent::Agent& a, agent::WakeSignal& kick, base::Clock& clock, logging::Logger log,
                 SessionFunc build)
      : agent_(a), kick_(kick), clock_(clock), log_(std::move(log)), build_(std::move(build)) {}

  void Run(const base::Context& ctx) {
    using TimePoint = base::SteadyClock::time_point;
    constexpr TimePoint kNever = TimePoint::max();
    TimePoint nextTick = clock_.Steady() + kUsageEvery;
    TimePoint timer = clock_.Steady();  // fires at once
    TimePoint lastRead{};
    bool readOnce = false;
    bool due = true;
    while (true) {
      TimePoint now = clock_.Steady();
      TimePoint until = std::min(timer, nextTick);
      bool kicked = until > now ? kick_.Wait(ctx, clock_, until - now) : kick_.Take();
      if (ctx.Done()) return;
      now = clock_.Steady();
      if (kicked) due = true;
      if (now >= nextTick) {
        due = true;
        while (nextTick <= now) nextTick += kUsageEvery;
      }
      if (now >= timer) timer = kNever;
      if (!due) continue;
      if (readOnce && now - lastRead < kUsageAtMostEvery) {
        // Due stays set, so the timer's firing makes the read.
        timer = lastRead + kUsageAtMostEvery;
        continue;
      }
      // A kick waiting now is answered by this read.
      kick_.Take();
      read(ctx);
      lastRead = now;
      readOnce = true;
      due = false;
    }
  }

 private:
  void read(const base::Context& ctx) {
    agent::Status status = agent_.Status();
    std::string email = accountOf(status);
    if (email.empty()) {
      session_.reset();
      return;
    }
    if (!session_ || session_->Email != email) {
      session_.reset();
      base::Result<std::unique_ptr<apiv2::Session>> built = build_();
      if (!built) {
        log_.Warn("storage: usage not read", {{"err", built.error()}});
        return;
      }
      session_ = std::move(*built);
    }
    auto [limited, cancel] = base::WithTimeout(ctx, kUsageLimit);
    base::Result<apiv2::Usage> usage = session_->Usage(limited);
    cancel();
    if (!usage) {
      log_.Warn("storage: usage not read", {{"err", usage.error()}});
      return;
    }
    // A total of 0 or less says nothing about the account.
    if (usage->QuotaBytes > 0) agent_.SetUsage(usage->UsedBytes, usage->QuotaBytes);
  }

  agent::Agent& agent_;
  agent::WakeSignal& kick_;
  base::Clock& clock_;
  const logging::Logger log_;
  const SessionFunc build_;
  std::unique_ptr<apiv2::Session> session_;
};

}  // namespace

std::function<base::Result<std::unique_ptr<apiv2::Session>>()> Runtime::sessionFunc() const {
  if (NewSession) return NewSession;
  return [] { return APISession(); };
}

void Runtime::startTask(const base::Context& ctx, std::function<void(const base::Context&)> body) {
  base::CancelableContext task = base::WithCancel(ctx);
  base::MutexLock lock(tasksMu);
  if (tasksStopped) return;
  taskStops.push_back(task.cancel);
  tasks.emplace_back([body = std::move(body), task] { body(task.ctx); });
}

void Runtime::stopTasks() {
  std::vector<std::thread> running;
  {
    base::MutexLock lock(tasksMu);
    tasksStopped = true;
    for (const base::CancelFunc& stop : taskStops) stop();
    running.swap(tasks);
  }
  for (std::thread& t : running) t.join();
}

std::shared_ptr<agent::BadgeWatcher> Runtime::StartBadgeWatcher(
    const base::Context& ctx,
    std::function<void(const std::string& title, const std::string& body)> notify) {
  agent::Agent* a = Agent.get();
  auto cached = std::make_shared<badgeSession>(a, Dirs.BadgesCache(), sessionFunc());
  auto watcher = std::make_shared<agent::BadgeWatcher>();
  watcher->Account = [a] { return accountOf(a->Status()); };
  watcher->Enabled = [a] { return a->Settings().BadgeNotifications; };
  watcher->Fetch = [cached](const base::Context& c) -> base::Result<apiv2::BadgesResponse> {
    base::Result<badgeSession::Pair> pair = cached->get();
    if (!pair) return base::Fail(pair.error());
    return pair->session->Badges(c);
  };
  watcher->Catalog = [cached](const base::Context& c,
                              const std::string& version) -> base::WithError<apiv2::Catalog> {
    base::Result<badgeSession::Pair> pair = cached->get();
    if (!pair) return {{}, pair.error()};
    base::Result<apiv2::Catalog> catalog = pair->cache->Catalog(c, version);
    if (!catalog) return {{}, catalog.error()};
    return {*catalog, {}};
  };
  watcher->MarkSeen = [cached](const base::Context& c, const std::vector<std::string>& ids) {
    base::Result<badgeSession::Pair> pair = cached->get();
    if (!pair) return pair.error();
    return pair->session->MarkBadgesSeen(c, ids);
  };
  watcher->Notify = std::move(notify);
  watcher->Log = Log;
  if (Clock != nullptr) {
    base::Clock* c = Clock;
    watcher->Now = [c] { return c->Now(); };
    watcher->After = [c](const base::Context& wait, base::Duration d) { return c->Sleep(wait, d); };
  }

  auto lastAccount = std::make_shared<guarded<std::string>>();
  Agent->OnChange([lastAccount, watcher](const agent::Status& status) {
    std::string account = accountOf(status);
    bool changed = false;
    {
      base::MutexLock lock(lastAccount->mu);
      changed = account != lastAccount->value;
      lastAccount->value = account;
    }
    if (changed) watcher->Kick();
  });
  startTask(ctx, [watcher](const base::Context& c) { watcher->Run(c); });
  return watcher;
}

std::function<void()> Runtime::StartStorageWatcher(
    const base::Context& ctx, std::function<void(storagelevel::Level level,
                                                 const std::string& title, const std::string& body)>
                                  notify) {
  auto watcher = std::make_shared<agent::StorageWatcher>();
  watcher->Path = Dirs.StorageLevelsFile();
  watcher->Notify = std::move(notify);
  watcher->Log = Log;
  if (Clock != nullptr) watcher->Now = [c = Clock] { return c->Now(); };

  auto kick = std::make_shared<agent::WakeSignal>();
  auto previous = std::make_shared<guarded<agent::Status>>();
  Agent->OnChange([watcher, kick, previous](const agent::Status& status) {
    watcher->OnStatus(status);
    bool due = false;
    {
      base::MutexLock lock(previous->mu);
      due = agent::UsageRefreshDue(previous->value, status);
      previous->value = status;
    }
    if (due) kick->Poke();
  });
  agent::Status current = Agent->Status();
  {
    base::MutexLock lock(previous->mu);
    previous->value = current;
  }
  watcher->OnStatus(current);

  agent::Agent* a = Agent.get();
  base::Clock* c = &clock();
  startTask(ctx, [a, kick, c, log = Log, build = sessionFunc()](const base::Context& taskCtx) {
    usageRefresher(*a, *kick, *c, log, build).Run(taskCtx);
  });
  return [kick] { kick->Poke(); };
}

}  // namespace davevizida::cli
