// The agent: the one long-lived core object of a process. It holds the
// program's folders, its dependencies, the settings, the signed-in account,
// the backend of the current presentation mode and the single user-visible
// Status, and tells registered listeners of every status change.
//
// Locks, always taken in this order: the operation lock (one user operation
// at a time: sign-in, mount, unmount, sign-out, mode switch, shutdown,
// uninstall), the
// pin lock, the state lock. Waiting for the operation lock ends with the
// caller's context. Listeners run in the task that changed the status after
// the state lock is released, possibly while that task holds the operation
// lock: a listener returns quickly and never calls an operation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/backend.h"
#include "internal/agent/errors.h"
#include "internal/agent/pins.h"
#include "internal/agent/status.h"
#include "internal/agent/wake_signal.h"
#include "internal/autostart/autostart.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/config/settings.h"
#include "internal/creds/creds.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/rclone/records.h"
#include "pkg/nimbo/account.h"
#include "pkg/nimbo/probe.h"

namespace davevizida::agent {

struct Deps;

using ProbeFunc = std::function<base::Result<nimbo::Info>(
    const base::Context& ctx, std::string_view authURL, const nimbo::Account& account)>;
using LegacyQuotaFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, std::string_view apiBase, const nimbo::Account& account)>;
// Builds the backend of a presentation mode.
using BackendFactory = std::function<std::shared_ptr<Backend>(
    const paths::Dirs& dirs, const Deps& deps, const logging::Logger& log)>;

// The agent's construction inputs. New fills the empty ones.
struct Deps {
  // The object store's sign-in endpoint (Identity v2.0).
  std::string AuthURL;
  // The legacy account API, from which the drive reads the quota when the
  // store reports none; empty means no such lookup.
  std::string APIBaseURL;
  // The rclone program; empty means search for it.
  std::string RcloneBinary;
  // The mount type handed to rclone; empty leaves rclone's choice.
  std::string MountType;
  // Signs in to the store and reads usage and quota.
  ProbeFunc Probe;
  // The quota from the legacy account API.
  LegacyQuotaFunc LegacyQuota;
  // The environment entries that define the account's rclone remote.
  std::function<std::vector<std::string>(const nimbo::Account&)> RemoteEnv;
  // The account's rclone remote name.
  std::function<std::string(const nimbo::Account&)> Remote;
  // Start at login.
  std::shared_ptr<autostart::Manager> Autostart;
  // The credential store kind used when the settings name none.
  std::string CredentialStore;
  // The presentation modes besides the built-in "zovaz"; a factory under
  // "zovaz" is never used.
  std::map<std::string, BackendFactory> Backends;
  // Tick of the run loop and of the keep loop.
  base::Duration PollInterval{};
  base::Duration KeepInterval{};

  // The clock behind Since, the ticks, the retry times and every wait; none
  // means the system clock. Not owned; it must outlive the agent.
  base::Clock* Clock = nullptr;
  // How the keyring is reached when a credential store is opened (a test's
  // credential manager, say).
  creds::Keyring::Options Keyring;
  // The backend of the drive mode ("zovaz" and the empty mode); none builds
  // the built-in one. For tests and for builds that bring their own drive.
  BackendFactory Drive;
};

// The service's addresses, the store's probe and the legacy quota lookup,
// poll every 3 s, keep every 5 min; everything else empty.
Deps DefaultDeps();

// In that mode sign-out moves files not yet uploaded aside instead of
// uploading them: true for "native" only.
bool KeepsUnsyncedOnLogout(std::string_view mode);

// What one user's uninstall does beyond the steps it always takes.
struct UninstallOptions {
  // Also end the account API session and delete the saved password and
  // refresh token; the caller then deletes the folders (RemoveLocalData).
  bool RemoveData = false;
  // Go on although uploads wait; those files stay on this computer unless
  // the folders are deleted.
  bool DiscardPending = false;
  // Start-at-login managers to switch off besides the agent's own; null
  // entries are passed over.
  std::vector<std::shared_ptr<autostart::Manager>> Autostart;
};

// Deletes the logs, cache and configuration folders with everything in
// them, in that order; empty paths are skipped, every folder is tried and
// the failures come back joined. Links are removed, never followed.
base::Error RemoveLocalData(const paths::Dirs& dirs);

class Agent {
 public:
  using Listener = std::function<void(const agent::Status&)>;

  // Creates the three folders (their error is the only failure), loads the
  // settings and imports the older client's login once.
  static base::Result<std::unique_ptr<Agent>> New(const paths::Dirs& dirs, logging::Logger log,
                                                  Deps deps);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Listeners are called on every status change, in registration order, and
  // never removed.
  void OnChange(Listener listener) EXCLUDES(mu);
  agent::Status Status() const EXCLUDES(mu);
  config::Settings Settings() const EXCLUDES(mu);
  // Edits a copy, saves it, and then keeps start at login in step with it.
  // A failed save changes nothing; a failed start-at-login change is
  // returned with the new settings kept.
  base::Error UpdateSettings(const std::function<void(config::Settings&)>& change) EXCLUDES(mu);
  // "zovaz" first, then every other mode of Deps' Backends.
  std::vector<std::string> Modes() const;
  // Adds used bytes and quota to the status; a quota of 0 or less is ignored.
  void SetUsage(int64_t used, int64_t quota) EXCLUDES(mu);

  // Operations -----------------------------------------------------------------
  // Presents the storage of the saved account.
  base::Error Mount(const base::Context& ctx);
  // Stops presenting; unless force, refuses while uploads wait.
  base::Error Unmount(const base::Context& ctx, bool force);
  // Stops presenting at process exit; never refuses.
  base::Error Shutdown(const base::Context& ctx);
  // Changes the presentation mode ("" means "zovaz").
  base::Error SwitchMode(const base::Context& ctx, std::string_view mode);
  // The current backend's unfinished uploads.
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx);
  // The pending-upload guard: two looks 750 ms apart.
  base::Error CheckPending(const base::Context& ctx);
  // Starts waiting uploads now; how many were started.
  base::WithError<int> FlushUploads(const base::Context& ctx);
  // Waits until nothing is pending, telling progress (files, bytes) each
  // second when given.
  base::Error WaitForUploads(const base::Context& ctx,
                             const std::function<void(int64_t files, int64_t bytes)>& progress);
  // Re-reads the remote tree now.
  base::Error Refresh(const base::Context& ctx);
  // The run loop: mounts at start when wanted, polls every PollInterval,
  // retries a wanted mount with a growing wait. Returns when ctx ends,
  // without stopping the backend.
  void Run(const base::Context& ctx);

  // Sign-in and sign-out ---------------------------------------------------
  // Checks the e-mail and password against the store and saves them; does
  // not mount.
  base::Error SaveLogin(const base::Context& ctx, std::string_view email, std::string_view password,
                        std::string_view mountPoint);
  // SaveLogin, then Mount; a failing mount keeps the saved login.
  base::Error Login(const base::Context& ctx, std::string_view email, std::string_view password,
                    std::string_view mountPoint);
  // The signed-in account (ErrSignedOut without one).
  base::Result<nimbo::Account> Account() EXCLUDES(mu);
  // The rclone program of Deps, else the one found; refused when older than
  // the drive mode needs.
  base::Result<std::string> RcloneBinary(const base::Context& ctx) const;
  // Stops the backend, ends the account API session, forgets the saved
  // secrets and the account's local data; force skips the pending-upload
  // check.
  base::Error Logout(const base::Context& ctx, bool force);

  // Removes the program for this user, under the operation lock: unless
  // DiscardPending, the pending-upload guard first (its refusal comes back
  // with no lines and nothing done); then every step is tried and answers a
  // line when it succeeded, the failures joined in step order. The settings
  // and the pins stay; they go with RemoveLocalData.
  base::WithError<std::vector<std::string>> Uninstall(const base::Context& ctx,
                                                      const UninstallOptions& options);

  // Pins ---------------------------------------------------------------------
  // The signed-in account's pins, sorted by path; empty (never null) when
  // there are none or nobody is signed in.
  std::vector<PinStatus> Pinned() EXCLUDES(pinMu, mu);
  // Pins the path, or answers the pin that already covers it (then with a
  // Path of its own). While mounted the path is looked up first.
  base::Result<PinStatus> Pin(const base::Context& ctx, std::string_view path) EXCLUDES(pinMu, mu);
  // Removes the pin of exactly that path (ErrPinInherited when only a
  // pinned folder covers it, else ErrNotPinned).
  base::Error Unpin(const base::Context& ctx, std::string_view path) EXCLUDES(pinMu, mu);

 private:
  // The operation lock: held for a whole user operation; waiting for it ends
  // with the caller's context.
  class OpLock {
   public:
    // Empty once held; the context's error when it ended first.
    base::Error Lock(const base::Context& ctx) EXCLUDES(mu);
    void Unlock() EXCLUDES(mu);

   private:
    base::Mutex mu;
    std::condition_variable_any cv;
    bool held GUARDED_BY(mu) = false;
  };
  // Holds the operation lock until released or out of scope.
  class OpHold {
   public:
    explicit OpHold(OpLock& lock) : lock_(&lock) {}
    ~OpHold() { Release(); }
    OpHold(const OpHold&) = delete;
    OpHold& operator=(const OpHold&) = delete;
    void Release() {
      if (lock_ != nullptr) lock_->Unlock();
      lock_ = nullptr;
    }

   private:
    OpLock* lock_;
  };

  using Signal = WakeSignal;

  Agent(const paths::Dirs& dirs, logging::Logger log, Deps deps);

  base::Clock& clock() const { return *deps.Clock; }
  void setStatus(const std::function<void(agent::Status&)>& change) EXCLUDES(mu);
  // Calls each listener with its own copy, in order; no lock held.
  static void deliver(const agent::Status& copy, const std::vector<Listener>& targets);
  std::shared_ptr<Backend> be() const EXCLUDES(mu);
  std::shared_ptr<Backend> newBackend(std::string_view mode) const;
  std::shared_ptr<Backend> newDriveBackend() const;
  base::Error syncAutostart(bool on);
  std::unique_ptr<creds::Store> openStore(std::string_view kind) const;

  // Operations, with the operation lock held.
  base::Error mountLocked(const base::Context& ctx);
  base::Error mountAndClassify(const base::Context& ctx);
  // mountsSeen: the count of finished mounts when the failed poll began.
  base::Error retryMount(const base::Context& ctx, uint64_t mountsSeen);
  // Stops the backend and ends in target; "stopped" becomes "signed_out"
  // when no account is saved.
  base::Error stopBackend(const base::Context& ctx, const State& target);
  base::Error checkPending(const base::Context& ctx);
  base::Error pendingNow(const base::Context& ctx);
  // After a stop, before anything is deleted: when uploads show now, puts
  // the mount wish back (restarting the backend when a mount was wanted)
  // and gives the refusal.
  base::Error keepWhenPending(const base::Context& ctx, bool wanted);
  bool pollStats(const base::Context& ctx) EXCLUDES(mu);
  void poke() { wake.Poke(); }
  void pokeKeeper() { keepWake.Poke(); }
  void keepLoop(const base::Context& ctx);
  // One pass over the pins; only while "mounted", and no agent lock is held
  // while a keep runs.
  void keepPass(const base::Context& ctx);

  base::Result<nimbo::Account> loadAccount() EXCLUDES(mu);
  void endAPISession(const base::Context& ctx, creds::Store& store,
                     const config::Settings& settings);
  void moveOldForm(creds::Store& saved, std::string_view oldEmail, std::string_view oldKind,
                   std::string_view email);
  void importLegacy();
  std::vector<std::shared_ptr<Backend>> registrable(bool includeCurrent) const EXCLUDES(mu);
  void releaseOthers(const base::Context& ctx, std::string_view email);
  void forgetPins() EXCLUDES(pinMu);
  // Edits the pin of exactly that path under the pin lock; a pin removed
  // meanwhile is not written back, and a failed save is only logged.
  void updatePin(std::string_view email, std::string_view path,
                 const std::function<void(PinStatus&)>& change) EXCLUDES(pinMu, mu);
  std::vector<PinStatus> loadPins(std::string_view email) REQUIRES(pinMu);
  base::Error savePins(std::string_view email, const std::vector<PinStatus>& pins) REQUIRES(pinMu);
  // The sum of Bytes over Pinned.
  int64_t pinnedBytes() EXCLUDES(pinMu, mu);
  Keeper* keeper(std::shared_ptr<Backend>& hold) const EXCLUDES(mu);

  const paths::Dirs dirs;
  Deps deps;
  const logging::Logger log;
  OpLock op;
  base::Mutex pinMu ACQUIRED_BEFORE(mu);
  mutable base::Mutex mu;
  config::Settings settings GUARDED_BY(mu);
  agent::Status status GUARDED_BY(mu);
  std::shared_ptr<Backend> backend GUARDED_BY(mu);
  std::shared_ptr<const nimbo::Account> account GUARDED_BY(mu);
  bool wantMounted GUARDED_BY(mu) = false;
  // Mounts that finished, so that a retry can tell one came up while it
  // waited for the operation lock.
  uint64_t mounts GUARDED_BY(mu) = 0;
  std::vector<Listener> listeners GUARDED_BY(mu);
  Signal wake;
  Signal keepWake;
  base::Time quotaRefused GUARDED_BY(mu);
};

}  // namespace davevizida::agent
