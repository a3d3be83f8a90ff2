// Installing a downloaded update by itself, at a moment that does not hurt
// the user: nothing uploading, no transfers running, the user away from the
// keyboard for a while, and a notice ahead of time. The installer knows
// nothing of the app; everything comes through AutoEnv.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"

namespace davevizida::update {

// What is keeping the computer busy.
struct Busy {
  int PendingFiles = 0;      // uploads waiting
  int64_t PendingBytes = 0;  // their bytes
  int Transfers = 0;         // transfers running

  // Files waiting or transfers running; bytes alone are not busy.
  bool Any() const { return PendingFiles > 0 || Transfers > 0; }
};

// The update that is ready to install.
struct AutoTarget {
  std::string Version;
  // It goes back to an earlier version because the service withdrew this one.
  bool Rollback = false;
};

// What the automatic installer needs of the app.
class AutoEnv {
 public:
  virtual ~AutoEnv() = default;
  virtual base::Result<update::Busy> Busy(const base::Context& ctx) = 0;
  virtual bool Enabled() = 0;
  // The user's idle time; nullopt when it is not known.
  virtual std::optional<base::Duration> Idle() = 0;
  virtual base::Error Install(const base::Context& ctx) = 0;
  virtual void Notify(const std::string& text) = 0;
  virtual std::optional<AutoTarget> Target() = 0;
};

enum class AutoOutcome : int {
  kInstalled = 0,
  kManual = 1,  // nothing installed; the user has to (switched off, no update)
  kFailed = 2,
  kCancelled = 3,
};

// "installed", "manual", "failed", "cancelled".
std::string String(AutoOutcome outcome);

struct AutoResult {
  AutoOutcome Outcome = AutoOutcome::kManual;
  base::Error Err;
};

class AutoInstaller {
 public:
  base::Duration NoticeDelay{};   // notice ahead of the install
  base::Duration PollInterval{};  // pause while busy or while the user is active
  base::Duration MinIdle{};       // how long the user must have been idle
  base::Duration MaxIdleWait{};   // after this long since Run began, idleness is not asked
  std::string System;             // the notice's system name ("windows" in the app)
  std::shared_ptr<AutoEnv> Env;
  // The clock; the current time when unset.
  std::function<base::Time()> Now;
  // Waits the duration or until the context ends (then its error); the real
  // clock's sleep when unset.
  std::function<base::Error(const base::Context&, base::Duration)> After;
  // Progress; discards everything unless set.
  logging::Logger Log;

  // Waits for a good moment and installs. Returns when installed, when it is
  // up to the user, when installing failed, or when ctx ends ("cancelled"
  // with the context's error).
  AutoResult Run(const base::Context& ctx) const;

 private:
  bool ready(const base::Context& ctx) const;
};

// Notice 60 s, poll 120 s, idle 300 s, drop the idle rule after 4 h.
AutoInstaller DefaultAutoPolicy();

// The notice text for the version, e.g. "Nimbo Zovaz will update to 3.2.4 in
// 1 minute. Your files stay safe and it starts again by itself."
std::string AutoNotice(std::string_view version, bool rollback, base::Duration delay,
                       std::string_view system);

// "a moment", "1 second", "2 minutes", "3 hours": the largest fitting unit,
// halves rounded away from zero.
std::string humanDuration(base::Duration d);

// The time since the last keyboard or mouse input of this session; nullopt
// when it cannot be read (always here: the desktop offers no such count).
std::optional<base::Duration> UserIdle();

// The milliseconds between two readings of the system's 32-bit tick counter,
// right across its wrap-around.
uint32_t tickDifference(uint32_t now, uint32_t lastInput);

}  // namespace davevizida::update
