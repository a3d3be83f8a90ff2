/*
 * Plays a backend whose answers the test chooses and whose calls it can inspect, hold up or hook
 * into. Each backend call first passes through enter, which logs it, runs its hook and waits while
 * its operation is held; only then does the call take its answer, from a one-time script if it has
 * one, else from the standing value. One mutex guards the logs, answers and run state, and one
 * condition variable serves both held calls and tests waiting for them. The optional abilities are
 * separate base classes, mixed in by Make.
 */
#include "internal/testkit/fakebackend/fake_backend.h"

#include <chrono>
#include <utility>

namespace davevizida::testkit {

namespace {

using namespace std::chrono_literals;

// Scripted answers go first, in order, and the standing one is repeated after that: a script of
// one error over a standing success gives error, success, success. The caller must hold mu_, since
// the queue is changed.
template <class T>
T next(std::deque<T>& script, const T& standing) {
  if (script.empty()) return standing;
  T r = std::move(script.front());
  script.pop_front();
  return r;
}

}  // namespace

// The optional abilities, each forwarding to the fake's own calls.
template <class Self>
class KeeperPart : public agent::Keeper {
 public:
  base::Result<agent::KeepResult> Keep(const base::Context& ctx, std::string_view path) override {
    return fake().keepCall(ctx, path);
  }
  base::Result<bool> Lookup(const base::Context& ctx, std::string_view path) override {
    return fake().lookupCall(ctx, path);
  }
  base::Error Release(const base::Context& ctx, std::string_view path) override {
    return fake().releaseCall(ctx, path);
  }

 private:
  // Self is the complete Composed type, which derives from both this part and FakeBackend. Casting
  // down to it first is what makes the step across to the sibling base possible.
  FakeBackend& fake() { return static_cast<Self&>(*this); }
};

template <class Self>
class UnregistererPart : public agent::SyncRootUnregisterer {
 public:
  base::Error Unregister(const base::Context& ctx, std::string_view email) override {
    return fake().unregisterCall(ctx, email);
  }

 private:
  FakeBackend& fake() { return static_cast<Self&>(*this); }
};

template <class Self>
class NoterPart : public agent::logoutNoter {
 public:
  std::string LogoutNote() override { return fake().logoutNoteCall(); }

 private:
  FakeBackend& fake() { return static_cast<Self&>(*this); }
};

namespace {

// Each part receives the finished type as its Self, so it can reach the FakeBackend beside it. The
// object implements the interfaces of the listed parts, which lets a test build a backend that
// lacks an ability.
template <template <class> class... Parts>
class Composed final : public FakeBackend, public Parts<Composed<Parts...>>... {
 public:
  explicit Composed(std::string name) : FakeBackend(std::move(name)) {}
};

}  // namespace

std::shared_ptr<FakeBackend> FakeBackend::Make(std::string name, unsigned abilities) {
  // The set of base classes is fixed at compile time, so each combination needs a case of its own.
  // The mask drops unknown bits, and the default is the one value left: all three abilities.
  switch (abilities & 7u) {
    case 0:
      return std::make_shared<Composed<>>(std::move(name));
    case kKeeper:
      return std::make_shared<Composed<KeeperPart>>(std::move(name));
    case kUnregisterer:
      return std::make_shared<Composed<UnregistererPart>>(std::move(name));
    case kKeeper | kUnregisterer:
      return std::make_shared<Composed<KeeperPart, UnregistererPart>>(std::move(name));
    case kLogoutNoter:
      return std::make_shared<Composed<NoterPart>>(std::move(name));
    case kKeeper | kLogoutNoter:
      return std::make_shared<Composed<KeeperPart, NoterPart>>(std::move(name));
    case kUnregisterer | kLogoutNoter:
      return std::make_shared<Composed<UnregistererPart, NoterPart>>(std::move(name));
    default:
      return std::make_shared<Composed<KeeperPart, UnregistererPart, NoterPart>>(std::move(name));
  }
}

FakeBackend::FakeBackend(std::string name) : name_(std::move(name)) {}
FakeBackend::~FakeBackend() = default;

// The fake must already be owned by a shared_ptr, as Make provides. The returned function holds a
// share of it and hands out the same object on each call, so logs and settings carry over from one
// build to the next.
agent::BackendFactory FakeBackend::Factory() {
  std::shared_ptr<FakeBackend> self = shared_from_this();
  return [self](const paths::Dirs&, const agent::Deps&,
                const logging::Logger&) -> std::shared_ptr<agent::Backend> {
    {
      std::lock_guard lock(self->mu_);
      ++self->builds_;
    }
    return self;
  };
}

int FakeBackend::Builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

std::vector<std::string> FakeBackend::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeBackend::Count(std::string_view op) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const std::string& c : calls_) n += c == op ? 1 : 0;
  return n;
}

// Leaves out the calls that only ask for something, so a test can compare the exact order of the
// others however often the backend was polled.
std::vector<std::string> FakeBackend::Actions() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const std::string& c : calls_)
    if (c != "Check" && c != "Name" && c != "Pending") out.push_back(c);
  return out;
}

// Empties only the two logs. The build count, the last start arguments, the answers and the
// running state stay as they are.
void FakeBackend::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  args_.clear();
}

std::optional<FakeBackend::StartArgs> FakeBackend::LastStart() const {
  std::lock_guard lock(mu_);
  return lastStart_;
}

std::vector<std::string> FakeBackend::Unregistered() const {
  return PathsOf("Unregister");
}

// Only operations that pass an argument to enter have entries here, so "Start" gives an empty list
// however often it was called.
std::vector<std::string> FakeBackend::PathsOf(std::string_view op) const {
  std::lock_guard lock(mu_);
  auto it = args_.find(op);
  return it == args_.end() ? std::vector<std::string>{} : it->second;
}

bool FakeBackend::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

// Script calls add an answer that is used once; the matching Set call replaces the standing answer
// and leaves queued ones in place.
void FakeBackend::ScriptStart(base::Result<agent::Started> result) {
  std::lock_guard lock(mu_);
  startScript_.push_back(std::move(result));
}
void FakeBackend::ScriptStop(base::Error err) {
  std::lock_guard lock(mu_);
  stopScript_.push_back(std::move(err));
}
void FakeBackend::ScriptCheck(std::optional<agent::Stats> stats) {
  std::lock_guard lock(mu_);
  checkScript_.push_back(std::move(stats));
}
void FakeBackend::ScriptPending(base::Result<std::vector<rclone::QueueItem>> result) {
  std::lock_guard lock(mu_);
  if (result) {
    // The result is split into a value and an error, of which one stays empty; Pending reads the
    // error first.
    pendingScript_.push_back({std::move(*result), {}});
  } else {
    pendingScript_.push_back({{}, result.error()});
  }
}
void FakeBackend::SetStart(base::Result<agent::Started> result) {
  std::lock_guard lock(mu_);
  start_ = std::move(result);
}
void FakeBackend::SetStop(base::Error err) {
  std::lock_guard lock(mu_);
  stop_ = std::move(err);
}
void FakeBackend::SetStats(agent::Stats stats) {
  std::lock_guard lock(mu_);
  stats_ = std::move(stats);
}
// The outer optional says whether to force an answer, the inner one which. An outer nullopt
// returns Check to following the running state, while an engaged one holding nullopt makes it
// report nothing even when running.
void FakeBackend::SetCheck(std::optional<std::optional<agent::Stats>> forced) {
  std::lock_guard lock(mu_);
  checkForced_ = std::move(forced);
}
void FakeBackend::SetPending(std::vector<rclone::QueueItem> items) {
  std::lock_guard lock(mu_);
  pending_ = std::move(items);
  // Setting items also lifts an earlier standing error. SetPendingError, in contrast, keeps the
  // items, which reappear once the error is replaced by an empty one.
  pendingErr_ = {};
}
void FakeBackend::SetPendingError(base::Error err) {
  std::lock_guard lock(mu_);
  pendingErr_ = std::move(err);
}
void FakeBackend::SetExpedite(base::WithError<int> result) {
  std::lock_guard lock(mu_);
  expedite_ = std::move(result);
}
void FakeBackend::SetForget(base::Error err) {
  std::lock_guard lock(mu_);
  forget_ = std::move(err);
}
void FakeBackend::SetRefresh(base::Error err) {
  std::lock_guard lock(mu_);
  refresh_ = std::move(err);
}
void FakeBackend::SetName(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}
void FakeBackend::SetKeep(base::Result<agent::KeepResult> result) {
  std::lock_guard lock(mu_);
  keep_ = std::move(result);
}
void FakeBackend::SetLookup(base::Result<bool> result) {
  std::lock_guard lock(mu_);
  lookup_ = std::move(result);
}
void FakeBackend::SetRelease(base::Error err) {
  std::lock_guard lock(mu_);
  release_ = std::move(err);
}
void FakeBackend::SetUnregister(base::Error err) {
  std::lock_guard lock(mu_);
  unregister_ = std::move(err);
}
void FakeBackend::SetLogoutNote(std::string note) {
  std::lock_guard lock(mu_);
  note_ = std::move(note);
}

// One hook per operation: a second one replaces the first, and an empty function turns it off.
void FakeBackend::OnCall(std::string op, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hooks_[std::move(op)] = std::move(hook);
}

// Affects calls that reach the hold check in enter from now on; one that has passed it runs to its
// end.
void FakeBackend::Hold(std::string op) {
  std::lock_guard lock(mu_);
  holds_.insert(std::move(op));
}

// Lets all calls held on this operation go at once, and later ones pass freely until it is held
// again.
void FakeBackend::Release(std::string op) {
  {
    std::lock_guard lock(mu_);
    holds_.erase(op);
  }
  cv_.notify_all();
}

// Counts the calls held at this moment, not all that ever were, and gives false when 10 seconds
// pass without n of them. Waiting for it before acting makes sure the code under test is really
// inside the call.
bool FakeBackend::WaitHeld(std::string_view op, int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, 10s, [&] {
    auto it = held_.find(op);
    return it != held_.end() && it->second >= n;
  });
}

// Returns an error only when ctx ends during a hold. The call is logged before anything can block,
// so a held or cancelled call still shows up in Calls. With no hold in place, ctx is not looked
// at.
base::Error FakeBackend::enter(const base::Context& ctx, std::string_view op,
                               std::optional<std::string> arg) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    calls_.emplace_back(op);
    if (arg) args_[std::string(op)].push_back(std::move(*arg));
    if (auto it = hooks_.find(op); it != hooks_.end()) hook = it->second;
  }
  // Runs on a copy and without the mutex, so a hook may call the fake's own methods, which would
  // otherwise deadlock. A hook that holds its own operation stops this very call, because holds_
  // is read afterwards.
  if (hook) hook();
  std::unique_lock lock(mu_);
  if (!holds_.contains(op)) return {};
  ++held_[std::string(op)];
  // Wakes WaitHeld, which waits on the same condition variable for the count just raised.
  cv_.notify_all();
  // The result is that of the condition, so a hold that was lifted counts as released even if ctx
  // has ended as well.
  bool released = cv_.wait(lock, ctx.StopToken(), [&] { return !holds_.contains(op); });
  --held_[std::string(op)];
  if (!released) return ctx.Err();
  return {};
}

// The order decides: a scripted answer first, then the forced one, then nothing while stopped, and
// last the stats. The first two apply even when the backend is not running.
std::optional<agent::Stats> FakeBackend::Check(const base::Context& ctx) {
  if (enter(ctx, "Check")) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!checkScript_.empty()) return next(checkScript_, std::optional<agent::Stats>());
  if (checkForced_) return *checkForced_;
  if (!running_) return std::nullopt;
  agent::Stats s = stats_;
  // Stats without a location get the one from the last successful Start, so a test need not repeat
  // it.
  if (s.Location.empty()) s.Location = location_;
  return s;
}

base::WithError<int> FakeBackend::Expedite(const base::Context& ctx) {
  if (base::Error err = enter(ctx, "Expedite")) return {0, err};
  std::lock_guard lock(mu_);
  return expedite_;
}

base::Error FakeBackend::Forget(const base::Context& ctx) {
  if (base::Error err = enter(ctx, "Forget")) return err;
  std::lock_guard lock(mu_);
  return forget_;
}

std::string FakeBackend::Name() {
  // This call takes no context, so a hold on "Name" can end only through Release.
  base::Ignore(enter(base::Context::Background(), "Name"));  // never held for long
  std::lock_guard lock(mu_);
  return name_;
}

base::Result<std::vector<rclone::QueueItem>> FakeBackend::Pending(const base::Context& ctx) {
  if (base::Error err = enter(ctx, "Pending")) return base::Fail(err);
  std::lock_guard lock(mu_);
  std::vector<rclone::QueueItem> items = pending_;
  base::Error err = pendingErr_;
  // A scripted entry replaces both the items and the error. With a standing error and one scripted
  // list, the first call gives the list and the second the error.
  if (!pendingScript_.empty()) {
    items = pendingScript_.front().value;
    err = pendingScript_.front().err;
    pendingScript_.pop_front();
  }
  if (err) return base::Fail(err);
  return items;
}

base::Error FakeBackend::Refresh(const base::Context& ctx) {
  if (base::Error err = enter(ctx, "Refresh")) return err;
  std::lock_guard lock(mu_);
  return refresh_;
}

base::Result<agent::Started> FakeBackend::Start(const base::Context& ctx,
                                                const nimbo::Account& account,
                                                const config::Settings& settings,
                                                const nimbo::Info& info) {
  if (base::Error err = enter(ctx, "Start")) return base::Fail(err);
  std::lock_guard lock(mu_);
  // Recorded before the answer is chosen, so LastStart also shows a start that was made to fail. A
  // start cancelled while held leaves the earlier arguments.
  lastStart_ = StartArgs{account, settings, info};
  base::Result<agent::Started> r = next(startScript_, start_);
  // A failed start changes neither field, so a backend that was already running stays so.
  if (r) {
    running_ = true;
    location_ = r->Location;
  }
  return r;
}

base::Error FakeBackend::Stop(const base::Context& ctx) {
  if (base::Error err = enter(ctx, "Stop")) return err;
  std::lock_guard lock(mu_);
  // The backend counts as stopped even when the answer is an error; only a stop cancelled during a
  // hold leaves it running.
  running_ = false;
  return next(stopScript_, stop_);
}

base::Result<agent::KeepResult> FakeBackend::keepCall(const base::Context& ctx,
                                                      std::string_view path) {
  // The path is logged with the operation, so PathsOf("Keep") lists it even if the call is then
  // cancelled.
  if (base::Error err = enter(ctx, "Keep", std::string(path))) return base::Fail(err);
  std::lock_guard lock(mu_);
  return keep_;
}

base::Result<bool> FakeBackend::lookupCall(const base::Context& ctx, std::string_view path) {
  if (base::Error err = enter(ctx, "Lookup", std::string(path))) return base::Fail(err);
  std::lock_guard lock(mu_);
  return lookup_;
}

base::Error FakeBackend::releaseCall(const base::Context& ctx, std::string_view path) {
  // This is the ability's operation named "Release", logged and held like the others; the public
  // Release that takes only a name lifts holds instead.
  if (base::Error err = enter(ctx, "Release", std::string(path))) return err;
  std::lock_guard lock(mu_);
  return release_;
}

base::Error FakeBackend::unregisterCall(const base::Context& ctx, std::string_view email) {
  // Logged under the name that Unregistered looks up, so the two strings must stay the same.
  if (base::Error err = enter(ctx, "Unregister", std::string(email))) return err;
  std::lock_guard lock(mu_);
  return unregister_;
}

std::string FakeBackend::logoutNoteCall() {
  base::Ignore(enter(base::Context::Background(), "LogoutNote"));
  std::lock_guard lock(mu_);
  return note_;
}

// Builds an item for SetPending or ScriptPending with just the name and size filled in; the other
// fields keep their defaults.
rclone::QueueItem PendingFile(std::string name, int64_t size) {
  rclone::QueueItem item;
  item.Name = std::move(name);
  item.Size = size;
  return item;
}

}  // namespace davevizida::testkit
