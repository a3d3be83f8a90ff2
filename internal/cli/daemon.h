// The headless daemon ("davevizida daemon") and what every process that runs
// the core does at its start: the update health check, with the automatic
// revert of a version that keeps stopping, and the file manager's menu verb
// kept in step with the folders that show the storage.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/status.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/config/settings.h"
#include "internal/update/health.h"

namespace davevizida::cli {

class Runtime;

// A timer that runs its function once after a delay on a thread of its own,
// unless it is stopped first. Stop (and the destructor) joins the thread.
class OneShotTimer {
 public:
  OneShotTimer(base::Clock& clock, base::Duration delay, std::function<void()> fire);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  // Stops the timer (the function never runs unless it already started) and
  // waits for its thread; any thread, any number of times.
  void Stop() EXCLUDES(mu_);

 private:
  base::CancelableContext stop_ = base::WithCancel(base::Context::Background());
  base::Mutex mu_;
  std::thread thread_ GUARDED_BY(mu_);
};

// The update-health part of a Runtime.
struct healthFields {
  // The tracker; none before StartHealth.
  std::shared_ptr<update::Health> health;
  // The 30-minute "healthy" mark; none before StartHealth or after a revert.
  std::unique_ptr<OneShotTimer> healthy;
  // Makes StopHealth act once.
  std::once_flag healthOnce;

  // The clock of the healthy mark and of the tracker's times; the system
  // clock when none. Set before StartHealth.
  base::Clock* HealthClock = nullptr;
  // Starts the kept installer of the previous version; update::ApplyRevert
  // when empty.
  std::function<base::Error(const update::Installer&)> ApplyRevert;
};

// How long a run must last before its version counts as healthy.
inline constexpr base::Duration kHealthyAfter = std::chrono::minutes(30);
// The limit of the daemon's agent shutdown.
inline constexpr base::Duration kDaemonShutdownLimit = std::chrono::seconds(45);

inline const base::Error ErrRevertStarted = base::New(
    "this version kept stopping unexpectedly after an update; the previous version is being "
    "restored");

// The folders the file manager's verb covers: none when signed out, else the
// status's and the settings' mount points (each unless empty or "*"), then
// the native root in the native mode.
std::vector<std::string> explorerRoots(const agent::Status& status,
                                       const config::Settings& settings,
                                       std::string_view nativeRoot);

// "davevizida daemon".
base::Error cmdDaemon(const std::vector<std::string>& args);

// The daemon's body after its Runtime is built: listens, checks the update
// health, serves and runs the agent until a quit request or the end of
// signals (the interrupt and termination signals end it in cmdDaemon), then
// shuts the agent down within 45 s.
base::Error runDaemon(Runtime& rt, const base::Context& signals);

}  // namespace davevizida::cli
