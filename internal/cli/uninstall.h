// The uninstall commands: this user's uninstall, and the hidden commands the
// uninstaller and the machine-wide clean-up run for the other users.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/uninstall.h is private to the cli package"
#endif

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/autostart/autostart.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/cli/runtime.h"
#include "internal/cli/uninstall_app.h"
#include "internal/rclone/records.h"

namespace davevizida::cli {

// The running instance as the uninstall sees it.
class engine {
 public:
  virtual ~engine() = default;
  virtual base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) = 0;
  virtual base::Error Quit(const base::Context& ctx, bool force) = 0;
};

// The replaceable steps of one user's uninstall.
struct uninstallEnv {
  // The running instance; an error when none answers.
  std::function<base::Result<std::unique_ptr<engine>>()> running;
  // The one-shot core whose agent does the steps.
  std::function<base::Result<std::unique_ptr<Runtime>>()> runtime;
  // The start-at-login managers to switch off besides the agent's own.
  std::function<std::vector<std::shared_ptr<autostart::Manager>>()> autostart;
  std::function<base::Error(const base::Context&, bool removeData)> removeDomain;
  // Deletes the data folders; the Runtime is closed and not used afterwards.
  std::function<base::Error(Runtime&)> removeData;
  // Asks the question; none asks nothing.
  std::function<bool(std::string_view question)> confirm;
  std::FILE* out = stdout;
  // How long a running instance may take to go after the quit request.
  base::Duration stopWait = std::chrono::seconds(60);
  // The clock of that wait and its polls; the system clock when none.
  base::Clock* clock = nullptr;
};

uninstallEnv defaultUninstallEnv();

// Nothing to remove on this platform; never fails.
base::Error removeFileProviderDomain(const base::Context& ctx, bool removeData);

base::Error runUninstall(const base::Context& ctx, bool remove, bool discard,
                         const uninstallEnv& env);
base::Error uninstallUnattended(const base::Context& ctx, bool remove, const uninstallEnv& env);

base::Error cmdUninstall(const std::vector<std::string>& args);
base::Error cmdUninstallAllUsers(const std::vector<std::string>& args);
base::Error cmdUninstallSweep(const std::vector<std::string>& args);
base::Error cmdUninstallUser(const std::vector<std::string>& args);

}  // namespace davevizida::cli
