// One user's uninstall: the presentation stopped, every sync root of the
// user's modes released, start at login switched off, the file manager's
// verb and the notification identity removed, and, when the data goes too,
// the saved secrets forgotten.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/internal.h"
#include "internal/explorermenu/explorermenu.h"
#include "internal/platform/remove_all.h"
#include "internal/winnotify/winnotify.h"

namespace davevizida::agent {

// Returns the lines of what was done together with the joined failures, and both can be filled at
// once. Taking op and the check for pending uploads can still refuse with no lines and nothing
// undone; after them a failed step is noted and the others still run.
base::WithError<std::vector<std::string>> Agent::Uninstall(const base::Context& ctx,
                                                           const UninstallOptions& options) {
  if (base::Error err = op.Lock(ctx)) return {{}, err};
  OpHold hold(op);
  if (!options.DiscardPending) {
    if (base::Error err = checkPending(ctx)) return {{}, err};
  }
  std::vector<std::string> lines;
  std::vector<base::Error> failures;
  {
    // mu covers just the flag and is free again before the backend is stopped.
    base::MutexLock lock(mu);
    wantMounted = false;
  }
  if (base::Error err = stopBackend(ctx, kStateStopped)) {
    failures.push_back(base::Wrapf(err, "stop drive: {}", err));
  } else {
    lines.emplace_back("Disconnected the drive");
  }
  const config::Settings s = Settings();

  // The ability is used without a null check, so registrable(true) must return only backends that
  // can unregister.
  for (const std::shared_ptr<Backend>& b : registrable(true)) {
    std::string name = b->Name();
    if (base::Error err = AbilityOf<SyncRootUnregisterer>(b.get())->Unregister(ctx, s.Email)) {
      failures.push_back(base::Wrapf(err, "unregister {}: {}", name, err));
    } else {
      lines.push_back("Unregistered " + name + " (downloaded files were kept as ordinary files)");
    }
  }

  // Null entries are allowed and skipped below. One line speaks for all managers, so a single
  // failure withholds it, while the remaining ones are still disabled.
  std::vector<autostart::Manager*> managers{deps.Autostart.get()};
  for (const std::shared_ptr<autostart::Manager>& m : options.Autostart)
    managers.push_back(m.get());
  bool autostartFailed = false;
  for (autostart::Manager* m : managers) {
    if (m == nullptr) continue;
    if (base::Error err = m->Disable()) {
      failures.push_back(base::Wrapf(err, "remove start at login: {}", err));
      autostartFailed = true;
    }
  }
  if (!autostartFailed) lines.emplace_back("Removed start at login");

  if (base::Error err = explorermenu::Unregister()) {
    failures.push_back(base::Wrapf(err, "remove the File Explorer menu entry: {}", err));
  } else {
    lines.emplace_back("Removed \"Copy Nimbo link\" from File Explorer");
  }
  // Success adds no line here, unlike in the steps above.
  if (base::Error err = winnotify::Remove())
    failures.push_back(base::Wrapf(err, "remove the notification registration: {}", err));

  // Both secrets are stored under the address, so without one there is nothing to look up.
  if (options.RemoveData && !s.Email.empty()) {
    std::unique_ptr<creds::Store> store = openStore(s.CredentialStore);
    // Comes before the deletions, while the store still holds its secrets.
    endAPISession(ctx, *store, s);
    if (base::Error err = store->Delete(s.Email)) {
      failures.push_back(base::Wrapf(err, "remove saved password: {}", err));
    } else {
      lines.push_back("Removed the saved password for " + s.Email);
    }
    // Tried even when the password could not be deleted.
    if (base::Error err = store->Delete(creds::RefreshTokenKey(s.Email)))
      failures.push_back(base::Wrapf(err, "remove saved API session: {}", err));
    base::MutexLock lock(mu);
    account.reset();
  }
  return {std::move(lines), base::Join(std::move(failures))};
}

base::Error RemoveLocalData(const paths::Dirs& dirs) {
  std::vector<base::Error> failures;
  for (const std::string& dir : {dirs.Logs, dirs.Cache, dirs.Config}) {
    if (dir.empty()) continue;
    // A success adds an empty error, which Join drops, so the result is an error only if some
    // folder failed.
    failures.push_back(platform::RemoveAll(dir));
  }
  return base::Join(std::move(failures));
}

}  // namespace davevizida::agent
