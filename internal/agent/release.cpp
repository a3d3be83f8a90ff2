// Releasing the presentations of the other modes, and forgetting the pins.
#include <cerrno>
#include <cstdio>

#include "internal/agent/agent.h"
#include "internal/agent/internal.h"

namespace davevizida::agent {

// Collects the backends that can unregister a sync root: the live one if asked for, and new
// instances for the other modes, built after mu is released.
std::vector<std::shared_ptr<Backend>> Agent::registrable(bool includeCurrent) const {
  std::vector<std::shared_ptr<Backend>> out;
  std::string mode;
  {
    base::MutexLock lock(mu);
    if (includeCurrent && AbilityOf<SyncRootUnregisterer>(backend.get()) != nullptr)
      out.push_back(backend);
    mode = settings.Mode;
  }
  for (const auto& [name, factory] : deps.Backends) {
    // The current mode is skipped even without includeCurrent, so releaseOthers does not
    // unregister the presentation in use.
    if (name == "zovaz" || name == mode || !factory) continue;
    std::shared_ptr<Backend> fresh = factory(dirs, deps, log);
    if (AbilityOf<SyncRootUnregisterer>(fresh.get()) != nullptr) out.push_back(std::move(fresh));
  }
  return out;
}

// Best effort: a failure is logged and the next backend still gets its turn.
void Agent::releaseOthers(const base::Context& ctx, std::string_view email) {
  for (const std::shared_ptr<Backend>& b : registrable(false)) {
    if (base::Error err = AbilityOf<SyncRootUnregisterer>(b.get())->Unregister(ctx, email))
      log.Warn("could not release an earlier presentation", {{"backend", b->Name()}, {"err", err}});
  }
  // In this mode the drive is the current presentation, so its cache must stay.
  if (Settings().Mode == "zovaz") return;
  if (base::Error err = newDriveBackend()->Forget(ctx))
    log.Warn("could not clear the drive's cache", {{"err", err}});
}

void Agent::forgetPins() {
  base::MutexLock lock(pinMu);
  std::string path = dirs.PinsFile();
  // A missing list counts as forgotten, so repeated calls are harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log.Warn("remove pinned files list",
             {{"err", base::PathErrorFromErrno("remove", path, errno)}});
}

}  // namespace davevizida::agent
