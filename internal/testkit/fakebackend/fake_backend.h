// A scripted fake of the agent's presentation backend (agent::Backend).
//
// Every call is recorded by its operation name, in order. Results come from
// scripts: a queue of one-shot results consumed first, then a standing
// result. Without a script the fake behaves like a quiet working backend:
// Start succeeds at "/fake/mount" and Check reports it running until Stop;
// Pending answers the standing pending list (also while stopped, as the real
// backends do); everything else succeeds.
//
// A call can be held: Hold("Start") makes the following Start calls wait
// until Release("Start") or until their context ends (then they return the
// context's error), and WaitHeld tells the test that one is waiting.
//
// The optional abilities (Keeper, SyncRootUnregisterer, logoutNoter) exist
// only when asked for at construction, because the agent finds them by
// asking the backend value:
//
//   auto fake = testkit::FakeBackend::Make("fake", testkit::kUnregisterer);
//   deps.Backends["native"] = fake->Factory();
//   fake->ScriptStart(base::Fail(base::New("no network")));
//   ... agent->Mount(ctx) ...
//   EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"Start"}));
//
// All methods may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/backend.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace davevizida::testkit {

// The optional abilities, combined with "|".
enum FakeAbility : unsigned {
  kNoAbilities = 0,
  kKeeper = 1,
  kUnregisterer = 2,
  kLogoutNoter = 4,
};

class FakeBackend : public agent::Backend, public std::enable_shared_from_this<FakeBackend> {
 public:
  // A fake with the given display name and abilities.
  static std::shared_ptr<FakeBackend> Make(std::string name = "fake",
                                           unsigned abilities = kNoAbilities);
  ~FakeBackend() override;

  // A factory for Deps that hands out this very fake each time and counts
  // the builds.
  agent::BackendFactory Factory();
  // How many times Factory's function was called.
  int Builds() const;

  // Recording ------------------------------------------------------------------
  // The operations called, in order: "Check", "Expedite", "Forget", "Name",
  // "Pending", "Refresh", "Start", "Stop", "Keep", "Lookup", "Release",
  // "Unregister", "LogoutNote".
  std::vector<std::string> Calls() const;
  // The calls of one operation.
  int Count(std::string_view op) const;
  // Calls without "Check", "Name" and "Pending" (what the state machine
  // did, without the polling).
  std::vector<std::string> Actions() const;
  void ClearCalls();
  // The arguments of the latest Start.
  struct StartArgs {
    nimbo::Account Account;
    config::Settings Settings;
    nimbo::Info Info;
  };
  std::optional<StartArgs> LastStart() const;
  // The e-mails Unregister was called with; the paths Keep, Lookup and
  // Release were called with.
  std::vector<std::string> Unregistered() const;
  std::vector<std::string> PathsOf(std::string_view op) const;
  // Whether the fake presents the storage now (a Start succeeded and no Stop
  // followed).
  bool Running() const;

  // Scripts --------------------------------------------------------------------
  // One-shot results, used in order before the standing ones.
  void ScriptStart(base::Result<agent::Started> result);
  void ScriptStop(base::Error err);
  void ScriptCheck(std::optional<agent::Stats> stats);
  void ScriptPending(base::Result<std::vector<rclone::QueueItem>> result);
  // Standing results.
  void SetStart(base::Result<agent::Started> result);
  void SetStop(base::Error err);
  // The stats Check reports while running (Location defaults to the
  // location Start gave).
  void SetStats(agent::Stats stats);
  // nullopt again: Check reports the fake's own running state.
  void SetCheck(std::optional<std::optional<agent::Stats>> forced);
  // The standing pending list.
  void SetPending(std::vector<rclone::QueueItem> items);
  void SetPendingError(base::Error err);
  void SetExpedite(base::WithError<int> result);
  void SetForget(base::Error err);
  void SetRefresh(base::Error err);
  void SetName(std::string name);
  void SetKeep(base::Result<agent::KeepResult> result);
  void SetLookup(base::Result<bool> result);
  void SetRelease(base::Error err);
  void SetUnregister(base::Error err);
  void SetLogoutNote(std::string note);

  // A function run at the start of every call of the operation, outside the
  // fake's lock (to change the scripts between two calls, or to act on the
  // agent from inside a backend call). Replaces an earlier one.
  void OnCall(std::string op, std::function<void()> hook);

  // Holding ----------------------------------------------------------------------
  void Hold(std::string op);
  void Release(std::string op);
  // Waits until at least n calls of op are held (at most 10 s; then false).
  bool WaitHeld(std::string_view op, int n = 1);

  // agent::Backend ---------------------------------------------------------------
  std::optional<agent::Stats> Check(const base::Context& ctx) override;
  base::WithError<int> Expedite(const base::Context& ctx) override;
  base::Error Forget(const base::Context& ctx) override;
  std::string Name() override;
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) override;
  base::Error Refresh(const base::Context& ctx) override;
  base::Result<agent::Started> Start(const base::Context& ctx, const nimbo::Account& account,
                                     const config::Settings& settings,
                                     const nimbo::Info& info) override;
  base::Error Stop(const base::Context& ctx) override;

 protected:
  explicit FakeBackend(std::string name);

  // The abilities' calls, reached through the ability classes.
  base::Result<agent::KeepResult> keepCall(const base::Context& ctx, std::string_view path);
  base::Result<bool> lookupCall(const base::Context& ctx, std::string_view path);
  base::Error releaseCall(const base::Context& ctx, std::string_view path);
  base::Error unregisterCall(const base::Context& ctx, std::string_view email);
  std::string logoutNoteCall();

  template <class Self>
  friend class KeeperPart;
  template <class Self>
  friend class UnregistererPart;
  template <class Self>
  friend class NoterPart;

 private:
  // Records the call, runs its hook and waits while the operation is held;
  // the context's error when it ended while held.
  base::Error enter(const base::Context& ctx, std::string_view op,
                    std::optional<std::string> arg = std::nullopt);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> calls_;
  std::map<std::string, std::vector<std::string>, std::less<>> args_;
  std::map<std::string, std::function<void()>, std::less<>> hooks_;
  std::set<std::string, std::less<>> holds_;
  std::map<std::string, int, std::less<>> held_;
  int builds_ = 0;

  std::string name_;
  bool running_ = false;
  std::string location_;
  std::optional<StartArgs> lastStart_;
  std::deque<base::Result<agent::Started>> startScript_;
  base::Result<agent::Started> start_ = agent::Started{"/fake/mount", ""};
  std::deque<base::Error> stopScript_;
  base::Error stop_;
  std::deque<std::optional<agent::Stats>> checkScript_;
  std::optional<std::optional<agent::Stats>> checkForced_;
  agent::Stats stats_;
  std::deque<base::WithError<std::vector<rclone::QueueItem>>> pendingScript_;
  std::vector<rclone::QueueItem> pending_;
  base::Error pendingErr_;
  base::WithError<int> expedite_;
  base::Error forget_;
  base::Error refresh_;
  base::Result<agent::KeepResult> keep_ = agent::KeepResult{};
  base::Result<bool> lookup_ = false;
  base::Error release_;
  base::Error unregister_;
  std::string note_;
};

// A pending upload as the backends report it.
rclone::QueueItem PendingFile(std::string name, int64_t size);

}  // namespace davevizida::testkit
