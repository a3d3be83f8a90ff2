// The headless daemon, the update health at start, and the file manager's
// menu verb.
#include "internal/cli/daemon.h"

#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <system_error>

#include "internal/agent/agent.h"
#include "internal/agent/errors.h"
#include "internal/agent/native_root.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/cli/runtime.h"
#include "internal/cli/signals.h"
#include "internal/ipc/ipc.h"
#include "internal/update/install.h"
#include "internal/version/version.h"

namespace davevizida::cli {

namespace {

base::Clock& clockOf(const healthFields& f) {
  return f.HealthClock != nullptr ? *f.HealthClock : base::SystemClock();
}

base::Result<std::string> executablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::PathErrorFromErrno("readlink", "/proc/self/exe", ec.value()));
  return exe.string();
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

// The package-upgrade watcher: packages of this platform never replace the
// running program underneath it, so there is nothing to watch.
void restartAfterPackageUpgrade(const base::Context&) {}

}  // namespace

OneShotTimer::OneShotTimer(base::Clock& clock, base::Duration delay, std::function<void()> fire) {
  base::MutexLock lock(mu_);
  thread_ = std::thread([this, &clock, delay, fire = std::move(fire)] {
    if (!clock.Sleep(stop_.ctx, delay)) fire();
  });
}

OneShotTimer::~OneShotTimer() {
  Stop();
}

void OneShotTimer::Stop() {
  stop_.cancel();
  base::MutexLock lock(mu_);
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> explorerRoots(const agent::Status& status,
                                       const config::Settings& settings,
                                       std::string_view nativeRoot) {
  std::vector<std::string> roots;
  if (settings.Email.empty() || status.State == agent::kStateSignedOut) return roots;
  for (const std::string& mount : {status.MountPoint, settings.MountPoint}) {
    if (!mount.empty() && mount != "*") roots.push_back(mount);
  }
  if (settings.Mode == "native" && !nativeRoot.empty()) roots.emplace_back(nativeRoot);
  return roots;
}

bool Runtime::StartHealth() {
  health = update::NewHealth(Dirs.Config, Dirs.UpdateDir());
  if (HealthClock != nullptr) health->Now = [clock = HealthClock] { return clock->Now(); };
  const std::string& running = version::Version();
  base::WithError<update::StartDecision> decision = health->Started(running);
  if (decision.err) Log.Warn("update health state", {{"err", decision.err}});
  const std::optional<update::Installer>& revert = decision.value.Revert;
  if (!decision.value.Reason.empty()) {
    Log.Error(
        "crash loop after update",
        {{"version", running}, {"reason", decision.value.Reason}, {"revert", revert.has_value()}});
  }
  if (revert) {
    base::Error err = ApplyRevert ? ApplyRevert(*revert) : update::ApplyRevert(*revert);
    if (!err) {
      Log.Warn("restoring previous version after crash loop",
               {{"from", running}, {"to", revert->Version}});
      health->Stopped();
      return true;
    }
    Log.Error("automatic revert failed", {{"to", revert->Version}, {"err", err}});
    health->RevertFailed(err);
  }
  healthy = std::make_unique<OneShotTimer>(clockOf(*this), kHealthyAfter,
                                           [tracker = health, log = Log, running] {
                                             if (base::Error err = tracker->Healthy(running))
                                               log.Warn("update health state", {{"err", err}});
                                           });
  return false;
}

void Runtime::StopHealth() {
  std::call_once(healthOnce, [this] {
    // A run shorter than the healthy mark is never marked healthy.
    if (healthy) healthy->Stop();
    if (health) health->Stopped();
  });
}

std::shared_ptr<update::Health> Runtime::Health() const {
  return health;
}

std::vector<update::Revert> Runtime::RevertNotices() {
  if (!health) return {};
  std::vector<update::Revert> notices = health->Unnotified();
  for (const update::Revert& r : notices) {
    Log.Warn(
        "automatic update revert",
        {{"from", r.From}, {"to", r.To}, {"at", r.At}, {"reason", r.Reason}, {"error", r.Error}});
  }
  return notices;
}

void Runtime::StartExplorerMenu() {
  // A build without the file manager's verb has nothing to keep in step.
  if (!explorerMenuSupported || !RegisterMenu) return;
  base::Result<std::string> program = executablePath();
  if (!program) {
    Log.Warn("file manager menu not registered", {{"err", program.error()}});
    return;
  }
  struct Menu {
    base::Mutex mu;
    // Equal to no joined list, so that the first status always registers.
    std::string lastKey GUARDED_BY(mu) = std::string(1, '\0');
  };
  auto menu = std::make_shared<Menu>();
  agent::Agent* a = Agent.get();
  auto listener = [menu, a, log = Log, reg = RegisterMenu,
                   exe = *program](const agent::Status& status) {
    std::vector<std::string> roots = explorerRoots(status, a->Settings(), agent::NativeRoot());
    std::string key = join(roots, "|");
    // Held across the registration: two changes at once register in turn.
    base::MutexLock lock(menu->mu);
    if (key == menu->lastKey) return;
    if (base::Error err = reg(exe, roots)) {
      // The old key stays, so the next change tries again.
      log.Warn("file manager menu not updated", {{"err", err}});
      return;
    }
    menu->lastKey = key;
  };
  Agent->OnChange(listener);
  listener(Agent->Status());
}

base::Error runDaemon(Runtime& rt, const base::Context& signals) {
  base::Result<std::string> socket = rt.Dirs.ControlSocket();
  if (!socket) return socket.error();
  base::Result<std::unique_ptr<ipc::Listener>> listener = ipc::Listen(*socket);
  if (!listener) return listener.error();
  if (rt.StartHealth()) {
    (*listener)->Close();
    return ErrRevertStarted;
  }
  // The daemon has nobody to show them to; they are in the log.
  rt.RevertNotices();

  base::CancelableContext run = base::WithCancel(signals);
  // The quit request, once: a one-shot flag the main task waits for.
  struct {
    base::Mutex mu;
    std::condition_variable_any cv;
    bool asked GUARDED_BY(mu) = false;
  } quit;

  ipc::Host host;
  host.Agent = rt.Agent.get();
  host.Quit = [&](bool force) -> base::Error {
    {
      // A stop already under way is not disturbed by another request.
      base::MutexLock lock(quit.mu);
      if (quit.asked) return {};
    }
    if (!force) {
      base::Result<std::vector<rclone::QueueItem>> pending = rt.Agent->Pending(signals);
      if (!pending) return pending.error();
      if (!pending->empty()) {
        int64_t bytes = 0;
        for (const rclone::QueueItem& item : *pending) bytes += item.Size;
        return base::MakeError<agent::PendingUploadsError>(static_cast<int64_t>(pending->size()),
                                                           bytes);
      }
    }
    {
      base::MutexLock lock(quit.mu);
      quit.asked = true;
    }
    quit.cv.notify_all();
    return {};
  };

  // Declared after what the hooks use: it waits for the requests still
  // running before those go.
  ipc::Server server(host);
  base::Error served;
  std::thread serving([&] { served = server.Serve(run.ctx, **listener); });
  std::thread loop([&] { rt.Agent->Run(run.ctx); });
  rt.StartExplorerMenu();
  if (rt.Agent->Settings().Email.empty())
    rt.Log.Info("not signed in; run `davevizida login` to connect your Nimbo account");
  restartAfterPackageUpgrade(run.ctx);

  {
    base::MutexLock lock(quit.mu);
    signals.Wait(quit.cv, lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return quit.asked; });
  }

  rt.Log.Info("stopping; any unfinished uploads resume on next start");
  // A fresh limit: the signal context has ended when a signal stopped us.
  base::CancelableContext limit =
      base::WithTimeout(base::Context::Background(), kDaemonShutdownLimit);
  base::Error err = rt.Agent->Shutdown(limit.ctx);
  rt.StopHealth();

  run.cancel();
  serving.join();
  loop.join();
  // The requests still running get their grace (and are cut after it).
  server.Wait();
  if (served) rt.Log.Warn("control socket", {{"err", served}});
  // A request served while the agent stopped (a mount or a sign-in waiting
  // behind the stop) may have presented the storage again; nothing serves
  // now, and the listener still holds the instance lock.
  agent::State left = rt.Agent->Status().State;
  if (left != agent::kStateStopped && left != agent::kStateSignedOut) {
    base::Error again = rt.Agent->Shutdown(limit.ctx);
    if (!err) err = again;
  }
  limit.cancel();
  return err;
}

base::Error cmdDaemon(const std::vector<std::string>& args) {
  // Before any thread starts, so that every thread inherits the blocked
  // signals and they reach only the waiter.
  SignalContext signals({SIGINT, SIGTERM});
  FlagSet flags("daemon", FlagSet::OnError::kExit);
  if (base::Error err = flags.Parse(args)) return err;
  base::Result<std::unique_ptr<Runtime>> rt = newRuntime(true, true, currentIO().adjustDeps);
  if (!rt) return rt.error();
  base::Error err = signals.err() ? base::Wrap(signals.err(), "wait for stop signals")
                                  : runDaemon(**rt, signals.ctx());
  signals.Cancel();
  signals.Release();
  (*rt)->Close();
  return err;
}

}  // namespace davevizida::cli
