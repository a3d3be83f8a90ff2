// The badge watcher: polls the signed-in account's badges, tells the user of
// newly earned badges or levels with one notice, and marks them seen on the
// service. It is built from hooks and knows nothing of sign-in, caches or
// windows; the app wires it to the account service and its notifications.
//
//   agent::BadgeWatcher w;
//   w.Account = [&] { return signedInEmail(); };
//   w.Fetch = [&](const base::Context& ctx) { return session->Badges(ctx); };
//   w.Notify = showNotice;
//   std::jthread loop([&](std::stop_token) { w.Run(ctx); });
//   ...
//   w.Kick();  // the account changed, or notifications were turned on
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/notice.h"
#include "internal/agent/wake_signal.h"
#include "internal/apiv2/badges.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"

namespace davevizida::agent {

// The notice for newly earned records: one names its badge, several name the
// first three and count the rest. A badge missing from the catalog is named
// by its ID.
Notice BadgeNotice(const std::vector<apiv2::EarnedBadge>& fresh, const apiv2::Catalog& catalog);

class BadgeWatcher {
 public:
  // The wait between two steps of the loop; the default interval; the time
  // limit of one check.
  static constexpr base::Duration kLoopWait = std::chrono::seconds(60);
  static constexpr base::Duration kDefaultInterval = std::chrono::minutes(30);
  static constexpr base::Duration kCheckLimit = std::chrono::seconds(60);

  BadgeWatcher() = default;
  BadgeWatcher(const BadgeWatcher&) = delete;
  BadgeWatcher& operator=(const BadgeWatcher&) = delete;

  // The account to watch; empty when nobody is signed in. Unset: nobody.
  std::function<std::string()> Account;
  // Whether badge notifications are on. Unset: on.
  std::function<bool()> Enabled;
  // The account's badges. Unset: every check fails.
  std::function<base::Result<apiv2::BadgesResponse>(const base::Context&)> Fetch;
  // The catalog of a version; whatever catalog it gives is used, also with
  // an error (names then fall back to IDs). May be unset.
  std::function<base::WithError<apiv2::Catalog>(const base::Context&, const std::string& version)>
      Catalog;
  // Marks the badges seen on the service. May be unset.
  std::function<base::Error(const base::Context&, const std::vector<std::string>& ids)> MarkSeen;
  // Shows a notice. May be unset.
  std::function<void(const std::string& title, const std::string& body)> Notify;
  logging::Logger Log;
  // The clock. Unset: the system clock.
  std::function<base::Time()> Now;
  // Waits the duration out (the timer firing), or ends early with the
  // context's error. Unset: the system timer.
  std::function<base::Error(const base::Context&, base::Duration)> After;
  // The least time between two checks of one account; 0 or less means 30
  // minutes.
  base::Duration Interval{};

  // The loop: a step, then a wait for the first of 60 s passing, a kick or
  // the context ending (then it returns).
  void Run(const base::Context& ctx);
  // Wakes the loop without blocking; a kick while one is pending is
  // dropped. Safe before Run.
  void Kick();
  // One check when due; true when a check ran.
  bool Step(const base::Context& ctx) EXCLUDES(mu);

 private:
  void init();
  base::Time now() const;
  void check(const base::Context& ctx, const std::string& forAccount) EXCLUDES(mu);
  base::Duration interval() const;

  base::Mutex mu;
  // The account the state below belongs to.
  std::string account GUARDED_BY(mu);
  // When the last check began; zero means never.
  base::Time last GUARDED_BY(mu);
  // Badge ID -> the highest level announced in this run.
  std::map<std::string, int64_t> notified GUARDED_BY(mu);
  // Made once by init, so that a kick before Run is kept.
  std::unique_ptr<WakeSignal> kick;
  std::once_flag once;
};

}  // namespace davevizida::agent
