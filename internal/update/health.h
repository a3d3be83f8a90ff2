// Health after an update, and the automatic rollback.
//
// A small record kept across runs ("update-health.json" in the configuration
// folder) says which version is being verified after an update, which
// installer can take the computer back, whether the last run ended cleanly
// and when unclean runs of the new version happened. When the new version
// stops unexpectedly three times within 15 minutes, Started tells the caller
// to run the kept installer of the previous version (ApplyRevert), blocks the
// bad version from being offered again and records a notice for the user.
//
// Every start of the app or the daemon:
//
//   std::shared_ptr<update::Health> health = update::NewHealth(dirs.Config, dirs.UpdateDir());
//   base::WithError<update::StartDecision> d = health->Started(version::Version());
//   if (d.value.Revert) {
//     if (base::Error err = update::ApplyRevert(*d.value.Revert)) health->RevertFailed(err);
//     else { health->Stopped(); /* end at once */ }
//   }
//   ... 30 minutes later: health->Healthy(version::Version());
//   ... at every clean stop: health->Stopped();
//
// and the app shows update::Revert::Message() of each of health->Unnotified().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/update/checker.h"

namespace davevizida::update {

inline constexpr std::string_view kHealthFile = "update-health.json";
inline constexpr std::string_view kRollbackDir = "rollback";

// A kept installer: the version it installs, its absolute path, its SHA-256
// (64 hexadecimal digits) and its kind ("nsis").
struct Installer {
  std::string Version;
  std::string Path;
  std::string SHA256;
  std::string Kind;

  bool operator==(const Installer&) const = default;
};
base::Json ToJSON(const Installer& i);
base::Error FromJSON(const base::Json& j, Installer& i);

// The update under verification.
struct PendingVerification {
  std::string Version;  // being installed and verified
  std::string From;     // the version it replaces
  std::optional<update::Installer> Installer;
  std::optional<update::Installer> Previous;  // can restore From; in the rollback folder
  base::Time Since;
  bool Reverting = false;  // a revert to Previous has been decided

  bool operator==(const PendingVerification&) const = default;
};
base::Result<base::Json> ToJSON(const PendingVerification& p);
base::Error FromJSON(const base::Json& j, PendingVerification& p);

// One automatic revert, kept as a notice for the user.
struct Revert {
  std::string From;  // the version that kept stopping
  std::string To;    // the version restored
  base::Time At;
  std::string Reason;
  std::string Error;  // why the restore could not be started; empty when it was
  bool Notified = false;

  bool operator==(const Revert&) const = default;
  // The text shown to the user.
  std::string Message() const;
};
base::Result<base::Json> ToJSON(const Revert& r);
base::Error FromJSON(const base::Json& j, Revert& r);

// The content of "update-health.json".
struct HealthState {
  std::optional<Installer> Current;  // last confirmed healthy or restored
  std::optional<PendingVerification> Pending;
  bool Running = false;  // a run started and has not stopped cleanly
  base::Time StartedAt;
  std::string Version;               // of that run
  std::vector<base::Time> Crashes;   // unclean runs of the pending version
  std::vector<std::string> Blocked;  // only grows
  std::vector<Revert> Reverts;       // oldest first; only grows

  bool operator==(const HealthState&) const = default;
};
base::Result<base::Json> ToJSON(const HealthState& s);
base::Error FromJSON(const base::Json& j, HealthState& s);

// The file's state: a missing file is the empty state; a read error is
// returned; unparsable content fails with "parse <path>: ...".
base::Result<HealthState> LoadHealth(std::string_view path);

// What Started found: an installer to run now (or none) and why.
struct StartDecision {
  std::optional<Installer> Revert;
  std::string Reason;  // empty when nothing is wrong
};

// The tracker. Every edit of the file is serialised by its lock within the
// process; the single-instance control socket keeps other processes away.
class Health {
 public:
  Health(std::string path, std::string dir) : Path(std::move(path)), Dir(std::move(dir)) {}
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  const std::string Path;  // "update-health.json"
  const std::string Dir;   // the rollback folder
  // The clock; the current time when empty. Stored times are in UTC. Set it
  // before the tracker is shared.
  std::function<base::Time()> Now;

  // Just before an installer starts: keeps the previous installer (the
  // "current" one when it is for `from` and intact, else previousPath) in the
  // rollback folder and records the update as pending. A previous installer
  // that cannot be kept fails with "keep previous installer: ..." and changes
  // nothing.
  base::Error BeginUpdate(std::string_view from, std::string_view to,
                          std::string_view installerPath, const Artifact& artifact,
                          std::string_view previousPath) EXCLUDES(mu_);

  // At every start: counts an unclean end of the last run and decides
  // whether to revert. The decision is valid even when the error says only
  // that the file could not be written.
  base::WithError<StartDecision> Started(std::string_view version) EXCLUDES(mu_);

  // After 30 minutes of running: the pending update is confirmed, its
  // installer kept as "current" and the rollback folder pruned.
  base::Error Healthy(std::string_view version) EXCLUDES(mu_);

  // A clean stop. A failure to save is dropped: nothing can be done about it
  // at the end of a run, and the next start counts it as a crash at worst.
  void Stopped() EXCLUDES(mu_);

  // The restore decided by Started could not be started; the notice carries
  // the error. A failure to save is dropped, as for Stopped.
  void RevertFailed(const base::Error& err) EXCLUDES(mu_);

  // The revert notices not yet shown, marked as shown. They come back again
  // when that mark could not be saved.
  std::vector<Revert> Unnotified() EXCLUDES(mu_);

 private:
  base::Time now() const;
  // One read-modify-write of the file under the lock. An error of change
  // writes nothing.
  base::Error edit(const std::function<base::Error(HealthState&)>& change) EXCLUDES(mu_);
  base::Result<Installer> keep(const Installer& installer) const;
  void prune(const std::optional<Installer>& current) const;

  base::Mutex mu_;
};

// The tracker on "update-health.json" in the configuration folder and
// "rollback" in the updates folder, with the real clock.
std::shared_ptr<Health> NewHealth(std::string_view configDir, std::string_view updatesDir);

}  // namespace davevizida::update
