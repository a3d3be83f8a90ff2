// The core of a process that runs one: folders, log and agent, shared by the
// desktop app, the daemon and the commands that work in-process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/error.h"
#include "internal/cli/daemon.h"
#include "internal/logging/logger.h"
#include "internal/logging/rotating_file.h"
#include "internal/paths/paths.h"

namespace davevizida::cli {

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

  // Closes the log file; only the first call acts, and concurrent callers
  // wait for it. The agent is not stopped.
  void Close();

  // The update health at start and stop (daemon.cpp). StartHealth is true
  // when a revert to the previous version was started: the caller ends at
  // once. StopHealth acts once.
  bool StartHealth();
  void StopHealth();
  std::shared_ptr<update::Health> Health() const;
  // Automatic reverts not shown yet (each logged).
  std::vector<update::Revert> RevertNotices();

  // Keeps the file manager's menu verb registered for the folders that show
  // the storage, through RegisterMenu; nothing when it is empty.
  void StartExplorerMenu();
  // Registers the verb for the program and the folders (none: removes it).
  std::function<base::Error(const std::string& program, const std::vector<std::string>& folders)>
      RegisterMenu;

 private:
  friend base::Result<std::unique_ptr<Runtime>> newRuntime(
      bool headless, bool logToStderr, const std::function<void(agent::Deps&)>& adjustDeps);

  std::shared_ptr<logging::RotatingFile> closer;
  std::once_flag closeOnce;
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
