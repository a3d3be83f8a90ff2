/*
 * Builds the agent and holds the ground its operations share: filled-in dependencies, the
 * operation lock, snapshots of the guarded state and the choice of backend. New makes the folders,
 * fills the gaps in Deps, constructs the agent and only then imports an older login. Readers get
 * copies taken under the state lock, and setStatus edits under that lock but calls listeners after
 * letting it go. Settings reach the disk before they replace the ones in memory.
 */
#include "internal/agent/agent.h"

#include <utility>

#include "internal/agent/internal.h"
#include "internal/agent/mount_point.h"
#include "internal/version/version.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/legacy.h"

namespace davevizida::agent {

using namespace std::chrono_literals;

// The legacy API's address is a build setting, so that a test build of the
// whole program can point at a local peer.
#ifndef DAVEVIZIDA_LEGACY_API_URL
#error "the build defines DAVEVIZIDA_LEGACY_API_URL"
#endif

Deps DefaultDeps() {
  Deps d;
  d.AuthURL = nimbo::kDefaultAuthURL;
  d.APIBaseURL = DAVEVIZIDA_LEGACY_API_URL;
  d.Probe = nimbo::Probe;
  d.LegacyQuota = nimbo::LegacyQuota;
  d.PollInterval = 3s;
  d.KeepInterval = 5min;
  return d;
}

bool KeepsUnsyncedOnLogout(std::string_view mode) {
  return mode == "native";
}

// Takes exactly a letter and a colon in either case: "z:" is folded to 'Z' and passes, while "Z:\"
// has three characters and fails.
bool IsZovazLetter(std::string_view s) {
  if (s.size() != 2 || s[1] != ':') return false;
  char c = s[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c >= 'A' && c <= 'Z';
}

// Operation lock and signals ----------------------------------------------------

base::Error Agent::OpLock::Lock(const base::Context& ctx) {
  // This mutex guards only the flag and is free again on return; held is what stands for ownership
  // during a long operation.
  base::MutexLock lock(mu);
  // A free lock is taken even when the context has ended; only a wait ends
  // with it.
  if (!ctx.Wait(cv, lock, [this]() REQUIRES(mu) { return !held; })) return ctx.Err();
  // Still under the mutex that covered the check, so two waiters cannot both find the lock free
  // and take it.
  held = true;
  return {};
}

void Agent::OpLock::Unlock() {
  {
    base::MutexLock lock(mu);
    held = false;
  }
  // Each woken waiter checks held again; one takes the lock and the others go back to waiting.
  cv.notify_all();
}

// Construction -----------------------------------------------------------------

base::Result<std::unique_ptr<Agent>> Agent::New(const paths::Dirs& dirs, logging::Logger log,
                                                Deps deps) {
  if (base::Error err = dirs.Ensure()) return base::Fail(err);
  Deps defaults = DefaultDeps();
  // An empty APIBaseURL, RcloneBinary or MountType is left as it is, because empty has a meaning
  // of its own there.
  if (deps.AuthURL.empty()) deps.AuthURL = defaults.AuthURL;
  if (!deps.Probe) deps.Probe = defaults.Probe;
  if (!deps.LegacyQuota) deps.LegacyQuota = defaults.LegacyQuota;
  if (deps.PollInterval <= base::Duration::zero()) deps.PollInterval = defaults.PollInterval;
  if (deps.KeepInterval <= base::Duration::zero()) deps.KeepInterval = defaults.KeepInterval;
  if (!deps.RemoteEnv) {
    // The address is captured by value and after its default was filled in, so the function stays
    // valid once deps has been moved away.
    deps.RemoteEnv = [authURL = deps.AuthURL](const nimbo::Account& account) {
      return account.RcloneEnv(authURL);
    };
  }
  if (!deps.Remote) deps.Remote = [](const nimbo::Account& account) { return account.Remote(); };
  if (!deps.Autostart) deps.Autostart = std::make_shared<autostart::Noop>();
  // Must be set before the constructor runs, which reads the time through this pointer.
  if (deps.Clock == nullptr) deps.Clock = &base::SystemClock();
  std::unique_ptr<Agent> a(new Agent(dirs, std::move(log), std::move(deps)));
  a->importLegacy();
  return a;
}

Agent::Agent(const paths::Dirs& dirs, logging::Logger log, Deps deps)
    : dirs(dirs), deps(std::move(deps)), log(std::move(log)) {
  auto [loaded, err] = config::Load(this->dirs.SettingsFile());
  // The member is named through this because the parameter log has already been moved from.
  if (err) this->log.Warn("settings unreadable, using defaults", {{"err", err}});
  // Built before the state lock is taken, so a backend factory does not run under it.
  std::shared_ptr<Backend> b = newBackend(loaded.Mode);
  base::MutexLock lock(mu);
  settings = loaded;
  backend = std::move(b);
  status.State = kStateSignedOut;
  status.Version = version::Version();
  status.Since = clock().Now();
  // A saved e-mail means an account is known but nothing is presented yet, hence "stopped" and not
  // "signed_out".
  if (!settings.Email.empty()) {
    status.State = kStateStopped;
    status.Email = settings.Email;
  }
}

Agent::~Agent() = default;

// State ------------------------------------------------------------------------

void Agent::OnChange(Listener listener) {
  base::MutexLock lock(mu);
  listeners.push_back(std::move(listener));
}

agent::Status Agent::Status() const {
  base::MutexLock lock(mu);
  return status;
}

config::Settings Agent::Settings() const {
  base::MutexLock lock(mu);
  return settings;
}

// The change runs under the state lock, so it must not call methods that take that lock, such as
// Status or Settings.
void Agent::setStatus(const std::function<void(agent::Status&)>& change) {
  agent::Status copy;
  std::vector<Listener> targets;
  {
    base::MutexLock lock(mu);
    State before = status.State;
    change(status);
    // Since marks when the state was entered; a new usage figure in the same state leaves it
    // alone.
    if (status.State != before) status.Since = clock().Now();
    copy = status;
    // Copying the list lets a listener register another one during delivery; the newcomer first
    // hears of a later change.
    targets = listeners;
  }
  deliver(copy, targets);
}

void Agent::deliver(const agent::Status& copy, const std::vector<Listener>& targets) {
  for (const Listener& listener : targets) {
    agent::Status own = copy;
    listener(own);
  }
}

base::Error Agent::UpdateSettings(const std::function<void(config::Settings&)>& change) {
  config::Settings next;
  {
    base::MutexLock lock(mu);
    next = settings;
    change(next);
    // Saving under the lock keeps two updates from starting at the same settings and losing one of
    // the edits.
    if (base::Error err = config::Save(dirs.SettingsFile(), next)) return err;
    settings = next;
  }
  // Without a saved e-mail this switches start at login off, even when AutoStart is set.
  return syncAutostart(next.AutoStart && !next.Email.empty());
}

base::Error Agent::syncAutostart(bool on) {
  return on ? deps.Autostart->Enable() : deps.Autostart->Disable();
}

void Agent::SetUsage(int64_t used, int64_t quota) {
  if (quota <= 0) return;
  setStatus([&](agent::Status& s) { applyUsage(s, used, quota); });
}

std::vector<std::string> Agent::Modes() const {
  std::vector<std::string> modes{"zovaz"};
  for (const auto& [name, factory] : deps.Backends)
    if (name != "zovaz") modes.push_back(name);
  return modes;
}

// Backends ---------------------------------------------------------------------

std::shared_ptr<Backend> Agent::be() const {
  // The shared pointer keeps the backend alive for the caller even if another one replaces it
  // meanwhile.
  base::MutexLock lock(mu);
  return backend;
}

std::shared_ptr<Backend> Agent::newBackend(std::string_view mode) const {
  if (mode != "zovaz") {
    auto it = deps.Backends.find(std::string(mode));
    // A mode with no entry, or with an empty factory, falls through to the drive backend instead
    // of failing.
    if (it != deps.Backends.end() && it->second) return it->second(dirs, deps, log);
  }
  return newDriveBackend();
}

std::shared_ptr<Backend> Agent::newDriveBackend() const {
  if (deps.Drive) return deps.Drive(dirs, deps, log);
  return newRcloneBackend(dirs, deps, log);
}

std::unique_ptr<creds::Store> Agent::openStore(std::string_view kind) const {
  return creds::Open(kind, dirs.CredentialsFile(), deps.Keyring);
}

}  // namespace davevizida::agent
