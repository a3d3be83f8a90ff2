// The core of a process that runs one: folders, log and agent, shared by the
// desktop app, the daemon and the commands that work in-process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/badges.h"
#include "internal/apiv2/session.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/cli/daemon.h"
#include "internal/logging/logger.h"
#include "internal/logging/rotating_file.h"
#include "internal/paths/paths.h"
#include "internal/storagelevel/level.h"

namespace davevizida::cli {

// Whether this platform has the file manager's menu verb; its keys go to the
// registry stand-in here.
inline constexpr bool explorerMenuSupported = true;

class Runtime : public healthFields {
 public:
  Runtime() = default;
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  paths::Dirs Dirs;
  logging::Logger Log;
  std::unique_ptr<agent::Agent> Agent;
  // The store's sign-in endpoint the agent was built with.
  std::string AuthURL;

  // Builds the watchers' account sessions; APISession when empty.
  std::function<base::Result<std::unique_ptr<apiv2::Session>>()> NewSession;
  // The clock of the watchers' timers and of what they remember; the system
  // clock when none. Set before starting them.
  base::Clock* Clock = nullptr;

  // Ends and joins the watchers' tasks, then closes the log file; only the
  // first call acts, and concurrent callers wait for it. The agent is not
  // stopped.
  void Close();

  // The update health at start and stop (daemon.cpp). StartHealth is true
  // when a revert to the previous version was started: the caller ends at
  // once. StopHealth acts once.
  bool StartHealth();
  void StopHealth();
  std::shared_ptr<update::Health> Health() const;
  // Automatic reverts not shown yet (each logged).
  std::vector<update::Revert> RevertNotices();

  // Announces newly earned badges of the signed-in account through notify
  // (title, body), checking at most every 30 minutes and at once when the
  // account changes. The caller may Kick the watcher (badge notifications
  // turned on); it stops when ctx ends or the Runtime closes.
  std::shared_ptr<agent::BadgeWatcher> StartBadgeWatcher(
      const base::Context& ctx,
      std::function<void(const std::string& title, const std::string& body)> notify);
  // Announces rising storage levels through notify (level, title, body) and
  // keeps the status's usage fresh from the account service: at start,
  // hourly, and when the status or the caller asks, at most once a minute.
  // The result asks for a usage read soon; it never blocks. The refresh
  // task stops when ctx ends or the Runtime closes.
  std::function<void()> StartStorageWatcher(
      const base::Context& ctx,
      std::function<void(storagelevel::Level level, const std::string& title,
                         const std::string& body)>
          notify);

  // Keeps the file manager's menu verb registered for the folders that show
  // the storage, through RegisterMenu; nothing when it is empty.
  void StartExplorerMenu();
  // Registers the verb for the program and the folders (none: removes it).
  std::function<base::Error(const std::string& program, const std::vector<std::string>& folders)>
      RegisterMenu;

 private:
  friend base::Result<std::unique_ptr<Runtime>> newRuntime(
      bool headless, bool logToStderr, const std::function<void(agent::Deps&)>& adjustDeps);

  base::Clock& clock() const { return Clock != nullptr ? *Clock : base::SystemClock(); }
  // Runs body on a task of its own with a context that ends with ctx or at
  // Close, which joins it.
  void startTask(const base::Context& ctx, std::function<void(const base::Context&)> body)
      EXCLUDES(tasksMu);
  void stopTasks() EXCLUDES(tasksMu);
  std::function<base::Result<std::unique_ptr<apiv2::Session>>()> sessionFunc() const;

  std::shared_ptr<logging::RotatingFile> closer;
  std::once_flag closeOnce;
  base::Mutex tasksMu;
  bool tasksStopped GUARDED_BY(tasksMu) = false;
  std::vector<base::CancelFunc> taskStops GUARDED_BY(tasksMu);
  std::vector<std::thread> tasks GUARDED_BY(tasksMu);
};

// Builds the Runtime: folders created, log opened, agent built. headless asks
// for the start-at-login manager of the daemon; logToStderr copies the log
// to standard error.
base::Result<std::unique_ptr<Runtime>> NewRuntime(bool headless, bool logToStderr);

// NewRuntime with the agent's construction values changed by adjustDeps
// first, when given (a test's store, say).
base::Result<std::unique_ptr<Runtime>> newRuntime(
    bool headless, bool logToStderr, const std::function<void(agent::Deps&)>& adjustDeps);

// The core of a command that works in-process when no instance runs:
// headless, the log kept to its file. adjustDeps, when given, changes the
// agent's construction values first (a test's store, say).
base::Result<std::unique_ptr<Runtime>> newOneShotRuntime(
    const std::function<void(agent::Deps&)>& adjustDeps = {});

}  // namespace davevizida::cli
