// The app's update flow: a check shortly after the start and every 6 hours
// while automatic updates are on (or when the user asks), the download of an
// offered release, and its installation from the tray, after the
// pending-uploads dialog, or by the automatic installer when the user is
// away. Installing stops the agent, records the update for the health check
// of the next start, starts the installer elevated and ends the app.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/text.h"
#include "internal/cli/runtime.h"
#include "internal/gui/ui.h"
#include "internal/update/install.h"
#include "internal/version/version.h"

namespace davevizida::gui {

namespace {

using namespace std::chrono_literals;

// Slept once, before the loop's first look at the setting. After it only kCheckEvery applies, so a
// first check that fails is repeated 6 hours later, not sooner.
constexpr base::Duration kFirstCheck = 2min;
constexpr base::Duration kCheckEvery = 6h;
// Covers the check and the download together.
constexpr base::Duration kCheckLimit = 30min;
// The installation's own stop of the agent, not under the app's context.
constexpr base::Duration kShutdownLimit = 45s;
// Counted in code points, not bytes, and the ellipsis of a cut headline counts as one of them.
constexpr size_t kHeadlineMax = 120;
constexpr float kDialogWidth = 420;
constexpr toolkit::Size kNewsSize{480, 320};

// The characters that start list items and headings in release notes.
constexpr std::string_view kBullets[] = {"-", "*", "•", "#"};

// Passes over kBullets until a whole pass removes nothing, so marks go in whatever order they
// stand: "•*# item" becomes " item". Blanks are not skipped, so "- * item" becomes " * item" and
// keeps its second mark. The result is a view into the caller's text.
std::string_view dropBullets(std::string_view line) {
  for (bool dropped = true; dropped;) {
    dropped = false;
    for (std::string_view b : kBullets) {
      if (base::HasPrefix(line, b)) {
        line.remove_prefix(b.size());
        dropped = true;
      }
    }
  }
  return line;
}

}  // namespace

// Trims twice: first so that an indented mark is found at the start of the line, then to remove
// the blank that follows the mark. Lines of blanks and marks alone are passed over, and notes made
// only of such lines give "".
std::string notesHeadline(std::string_view notes) {
  for (const std::string& raw : base::Split(notes, "\n")) {
    std::string_view line = base::TrimSpace(dropBullets(base::TrimSpace(raw)));
    if (line.empty()) continue;
    if (base::RuneCount(line) <= kHeadlineMax) return std::string(line);
    // Keeps 119 code points and adds the ellipsis, 120 at most. Blanks at the cut go first, so the
    // result can be shorter: 112 letters followed by 8 blanks and more text give the 112 letters
    // and "…".
    return std::string(base::TrimSpace(firstRunes(line, kHeadlineMax - 1))) + "…";
  }
  return "";
}

std::string withHeadline(std::string text, std::string_view notes) {
  if (std::string headline = notesHeadline(notes); !headline.empty()) text += " New: " + headline;
  return text;
}

// Blocks until a Sleep reports that ctx has ended, so it needs a task of its own. The setting is
// read afresh at each wake: switching it on takes effect at the next wake, which can be up to 6
// hours away.
void ui::updateLoop() {
  if (clock->Sleep(ctx, kFirstCheck)) return;
  std::optional<base::SteadyClock::time_point> lastCheck;
  for (;;) {
    if (rt->Agent->Settings().AutoUpdate &&
        (!lastCheck || clock->Steady() - *lastCheck >= kCheckEvery)) {
      // Taken before the check, so the time the check itself needs counts towards the 6 hours. An
      // empty lastCheck lets the first wake with the setting on check at once.
      lastCheck = clock->Steady();
      checkUpdate(false);
    }
    if (clock->Sleep(ctx, kCheckEvery)) return;
  }
}

// Blocks through the network work and hands everything that touches the window or tray to post.
// userAsked decides how an ending is told: by a dialog if the user asked, otherwise by the log
// alone, or by a notice once an update is ready.
void ui::checkUpdate(bool userAsked) {
  auto inform = [this, userAsked](std::string title, std::string text) {
    if (!userAsked) return;
    post([this, title = std::move(title), text = std::move(text)] {
      showOver(toolkit::NewInformation(title, text, win.get()), kDialogWidth);
    });
  };
  agent::Agent* a = rt->Agent.get();
  const std::string statePath = rt->Dirs.UpdateState();
  const std::string channel = a->Settings().UpdateChannel;
  update::Checker checker =
      newChecker ? newChecker(channel, statePath) : update::NewChecker(channel, statePath);
  base::CancelableContext limit = base::WithTimeout(ctx, kCheckLimit);

  base::Result<update::Offer> offer = checker.CheckOffer(limit.ctx);
  if (!offer) {
    logger().Warn("update check", {{"err", offer.error()}});
    inform("Update check failed", friendly(offer.error()));
    return;
  }
  const update::Manifest& m = offer->Manifest;
  // The log names why a newer version is withheld, while the user is told that nothing newer is
  // available to them. If neither reason holds, nothing is logged.
  if (!offer->Install()) {
    if (offer->HeldBack) {
      logger().Info("update held back by staged rollout",
                    {{"version", m.Version}, {"rollout", m.RolloutPercent()}});
    } else if (offer->Blocked) {
      logger().Info("update skipped: this version was reverted here after it kept stopping",
                    {{"version", m.Version}});
    }
    inform("Nimbo Zovaz is up to date",
           "You have the latest version available to you (" + version::Version() + ").");
    return;
  }

  // Set before the download, so the notes can be read even if the download then fails. A manifest
  // without an installer for this platform leaves the news alone.
  if (m.Artifacts.contains(std::string(update::kPlatformKey))) setNews(m.Version, m.Notes);
  const bool rollback = offer->Kind == update::OfferKind::kRollback;
  if (rollback) {
    logger().Warn("signed rollback offered", {{"from", version::Version()}, {"to", m.Version}});
  }
  // A failure returns before updateReady is touched, so an update that was ready earlier can still
  // be installed.
  base::WithError<update::Downloaded> got = checker.Download(limit.ctx, m, rt->Dirs.UpdateDir());
  if (got.err) {
    logger().Warn("update download", {{"err", got.err}});
    inform("Update failed", friendly(got.err));
    return;
  }
  {
    base::MutexLock lock(mu);
    updateReady = pendingUpdate{got.value.Path, got.value.Artifact, m.Version, rollback};
  }
  agent::Status st = a->Status();
  post([this, st] { refreshTray(st); });

  // The user's request comes first, even with automatic updates on. The setting is read again
  // because the download may have taken minutes. With it on, a rollback also goes to the automatic
  // installer, and only with it off does a notice ask the user to act.
  if (userAsked) {
    post([this] { installUpdate(); });
  } else if (a->Settings().AutoUpdate) {
    startAutoInstall();
  } else if (rollback) {
    notify("Nimbo has withdrawn this version. Choose \"Install Update " + m.Version +
           "\" from the Nimbo Zovaz menu to go back to the previous release.");
  } else {
    notify(withHeadline("Nimbo Zovaz " + m.Version +
                            " is ready. Choose \"Install Update\" from the Nimbo Zovaz menu.",
                        m.Notes));
  }
}

// autoRunning, guarded by mu, keeps this to one installer at a time. A version that becomes ready
// while one waits is not lost, because guiAutoEnv reads updateReady anew at each call.
void ui::startAutoInstall() {
  {
    base::MutexLock lock(mu);
    if (autoRunning) return;
    autoRunning = true;
  }
  // Its waits are on the app's clock, so it runs with the timers.
  spawnTimer([this] {
    update::AutoInstaller installer = update::DefaultAutoPolicy();
    installer.System = "windows";
    auto env = std::make_shared<guiAutoEnv>(*this);
    installer.Env = env;
    installer.Log = logger();
    installer.Now = [this] { return clock->Now(); };
    installer.After = [this](const base::Context& c, base::Duration d) {
      return clock->Sleep(c, d);
    };
    update::AutoResult result = installer.Run(ctx);
    logger().Info("automatic update",
                  {{"outcome", update::String(result.Outcome)}, {"err", result.Err}});
    // Outcomes other than these two are only logged. While the app is quitting Target() is empty,
    // so the notice about manual installation is left out then.
    if (result.Outcome == update::AutoOutcome::kManual) {
      if (std::optional<update::AutoTarget> target = env->Target()) {
        notify("Automatic updates are off. Choose \"Install Update " + target->Version +
               "\" from the Nimbo Zovaz menu when you are ready.");
      }
    } else if (result.Outcome == update::AutoOutcome::kFailed) {
      notify("Nimbo Zovaz could not update automatically (" + friendly(result.Err) +
             "). Choose the update from the Nimbo Zovaz menu to try again.");
    }
    // Cleared last, so a following installer cannot start before this one has given its notices.
    base::MutexLock lock(mu);
    autoRunning = false;
  });
}

// Looks for a ready update before any question is asked, but does not keep it: applyUpdate reads
// updateReady again, since it may have been replaced while the dialog was open.
void ui::installUpdate() {
  {
    base::MutexLock lock(mu);
    if (!updateReady) return;
  }
  // What waits uploads after the new version starts.
  unlessPending(pendingAction::kInstallUpdate, [this] { applyUpdate(); });
}

// Copies the update under mu and runs doApply in a task, because stopping the agent can take up to
// 45 s. Only a failure comes back, through post, as doApply ends the app itself on success.
void ui::applyUpdate() {
  std::optional<pendingUpdate> ready;
  {
    base::MutexLock lock(mu);
    ready = updateReady;
  }
  if (!ready) return;
  spawn([this, update = *ready] {
    base::Error err = doApply(update);
    if (!err) return;
    post([this, err] {
      auto label = toolkit::NewLabel("");
      present("Nimbo Zovaz", toolkit::NewVBox({label}), kDialogWidth);
      auto d = toolkit::NewError(err, win.get());
      d->Resize({kDialogWidth, d->MinSize().Height});
      d->Show();
    });
  });
}

// An empty error means either that the installer was started or that another installation already
// held applying. Success leaves applying set, so nothing installs again while the app ends; a
// failure clears it for another try.
base::Error ui::doApply(const pendingUpdate& update) {
  {
    base::MutexLock lock(mu);
    if (applying) return {};
    applying = true;
  }
  agent::Agent* a = rt->Agent.get();
  // Only a drive that was up comes back after a failed start: one the user
  // disconnected, or one stopped by a configuration error, stays down.
  const bool wasUp = a->Status().State.Up();
  {
    base::CancelableContext limit = base::WithTimeout(base::Context::Background(), kShutdownLimit);
    base::Ignore(a->Shutdown(limit.ctx));  // the installer replaces what is left running
  }
  std::shared_ptr<update::Health> health = rt->Health();
  // Recorded before the installer starts, since the app ends right after that. A rollback gets no
  // record. Failing to write one costs only the automatic return to the running version, so the
  // installation goes on.
  if (health && !update.rollback) {
    const std::string& running = version::Version();
    if (base::Error err =
            health->BeginUpdate(running, update.version, update.path, update.artifact,
                                update::FallbackInstaller(update::KeptSetupDir(), running))) {
      logger().Warn(
          "could not keep the previous installer; this update cannot be reverted "
          "automatically",
          {{"err", err}});
    }
  }
  // A declined elevation ends here too. updateReady is kept for another try from the tray, and
  // applying is cleared only after the remount, so that a new try cannot stop the agent in the
  // middle of it.
  if (base::Error err = update::Apply(update.path, update.artifact)) {
    logger().Error("apply update", {{"err", err}});
    if (wasUp) base::Ignore(a->Mount(ctx));  // the status tells how the mount went
    base::MutexLock lock(mu);
    applying = false;
    return err;
  }
  {
    base::MutexLock lock(mu);
    // Set before Quit is posted, so that guiAutoEnv::Target offers nothing from here on.
    quitting = true;
  }
  post([this] { app->Quit(); });
  return {};
}

// Blank notes return early and leave the news of an earlier version in place.
void ui::setNews(const std::string& version, const std::string& notes) {
  std::string trimmed(base::TrimSpace(notes));
  if (trimmed.empty()) return;
  {
    base::MutexLock lock(mu);
    newsVersion = version;
    newsNotes = trimmed;
  }
  agent::Status st = rt->Agent->Status();
  post([this, st] { refreshTray(st); });
}

// Copies the news under mu and builds the dialog without the lock. The window is shown before the
// dialog because the tray menu can ask for this while it is hidden.
void ui::showWhatsNew() {
  std::string version, notes;
  {
    base::MutexLock lock(mu);
    version = newsVersion;
    notes = newsNotes;
  }
  if (notes.empty()) return;
  auto label = toolkit::NewLabel(notes);
  label->wrapping = toolkit::Wrapping::kWord;
  auto d = toolkit::NewCustom("What's New in Nimbo Zovaz " + version, "OK", label, win.get());
  d->Resize(kNewsSize);
  win->Show();
  d->Show();
}

// A PendingUploadsError is an answer here, not a failure: it carries the counts of what still
// waits. Any other error is passed on, and no error leaves both pending counts at zero.
base::Result<update::Busy> guiAutoEnv::Busy(const base::Context& ctx) {
  update::Busy busy;
  busy.Transfers = static_cast<int>(u.rt->Agent->Status().Transfers);
  base::Error err = u.rt->Agent->CheckPending(ctx);
  if (const auto* p = base::As<agent::PendingUploadsError>(err)) {
    busy.PendingFiles = static_cast<int>(p->Files);
    busy.PendingBytes = p->Bytes;
    return busy;
  }
  if (err) return base::Fail(err);
  return busy;
}

bool guiAutoEnv::Enabled() {
  return u.rt->Agent->Settings().AutoUpdate;
}

std::optional<base::Duration> guiAutoEnv::Idle() {
  return update::UserIdle();
}

// Installs whatever is ready at this moment, which may be newer than what was announced. The
// context is not used, as doApply sets its own limit.
base::Error guiAutoEnv::Install(const base::Context&) {
  std::optional<pendingUpdate> ready;
  {
    base::MutexLock lock(u.mu);
    ready = u.updateReady;
  }
  if (!ready) return base::New("no update to install");
  return u.doApply(*ready);
}

void guiAutoEnv::Notify(const std::string& text) {
  u.notify(text);
}

std::optional<update::AutoTarget> guiAutoEnv::Target() {
  base::MutexLock lock(u.mu);
  if (!u.updateReady || u.quitting) return std::nullopt;
  return update::AutoTarget{u.updateReady->version, u.updateReady->rollback};
}

}  // namespace davevizida::gui
