/*
 * Builds the core of a process and takes it apart again. Both public builders go through
 * newRuntime, which makes the folders, opens the log and hands the logger and the dependencies to
 * the agent; a failure on the way returns an error and no Runtime. Close, which the destructor
 * calls too, joins the watchers' tasks first and closes the log file last, so a task can still log
 * while it ends.
 */
#include "internal/cli/runtime.h"

#include <cstdlib>

#include "internal/agent/native_backend.h"
#include "internal/autostart/autostart.h"
#include "internal/cli/cli.h"
#include "internal/explorermenu/explorermenu.h"
#include "internal/version/version.h"

namespace davevizida::cli {

Runtime::~Runtime() {
  Close();
}

void Runtime::Close() {
  std::call_once(closeOnce, [this] {
    stopTasks();
    // The healthy mark's thread ends with the process's core.
    if (healthy) healthy->Stop();
    if (closer) {
      // Nothing is left to tell about a log that cannot be closed.
      base::Ignore(closer->Close());
    }
  });
}

base::Result<std::unique_ptr<Runtime>> newRuntime(
    bool headless, bool logToStderr, const std::function<void(agent::Deps&)>& adjustDeps) {
  auto dirs = paths::Default();
  if (!dirs) return base::Fail(dirs.error());
  if (auto err = dirs->Ensure()) return base::Fail(err);
  const char* level = std::getenv("DAVEVIZIDA_LOG_LEVEL");
  logging::Opened opened =
      logging::New(dirs->AppLog(), logToStderr, logging::ParseLevel(level ? level : ""));

  agent::Deps deps = agent::DefaultDeps();
  // A manager that cannot be made does not fail the start; deps.Autostart then keeps what
  // DefaultDeps gave.
  if (auto manager = autostart::New(headless || !RunApp)) {
    deps.Autostart = std::shared_ptr<autostart::Manager>(std::move(*manager));
  }
  deps.PollInterval = std::chrono::seconds(3);
  deps.KeepInterval = std::chrono::minutes(5);
  deps.Backends["native"] = agent::NewNativeBackend;
  // Runs after the assignments above, so the caller's values win over them.
  if (adjustDeps) adjustDeps(deps);

  // Copied out now, because deps is moved into the agent on the next line.
  std::string authURL = deps.AuthURL;
  auto built = agent::Agent::New(*dirs, opened.logger, std::move(deps));
  if (!built) {
    if (opened.file) base::Ignore(opened.file->Close());  // the build's error says more
    return base::Fail(built.error());
  }
  opened.logger.Info("starting", {{"version", version::Version()},
                                  {"commit", version::Commit()},
                                  {"os", "windows"},
                                  {"arch", "amd64"}});
  auto rt = std::make_unique<Runtime>();
  rt->Dirs = *dirs;
  rt->Log = opened.logger;
  rt->Agent = std::move(*built);
  rt->AuthURL = authURL;
  rt->closer = opened.file;
  rt->RegisterMenu = explorermenu::Register;
  return rt;
}

base::Result<std::unique_ptr<Runtime>> NewRuntime(bool headless, bool logToStderr) {
  return newRuntime(headless, logToStderr, {});
}

base::Result<std::unique_ptr<Runtime>> newOneShotRuntime(
    const std::function<void(agent::Deps&)>& adjustDeps) {
  return newRuntime(true, false, adjustDeps);
}

}  // namespace davevizida::cli
