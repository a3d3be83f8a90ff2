// The Settings window: the account, its live status, the plan with the web
// checkout, and the settings a user may change.
#include <fmt/format.h>

#include <map>

#include "internal/agent/agent.h"
#include "internal/agent/storage.h"
#include "internal/apiv2/errors.h"
#include "internal/apiv2/session.h"
#include "internal/cli/cli.h"
#include "internal/cli/plan.h"
#include "internal/cli/runtime.h"
#include "internal/gui/ui.h"
#include "internal/version/version.h"

namespace davevizida::gui {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kCheckoutLimit = 30s;
constexpr base::Duration kPlanChangeWait = 30min;
constexpr base::Duration kPlanChangePoll = 15s;

// Compared letter for letter with the saved CacheMaxSize and written back unchanged by Save, so an
// entry must keep the exact spelling of the setting.
const std::vector<std::string> kCacheChoices = {"5G", "10G", "20G", "50G", "100G"};

// The modes the window can name, and their labels.
const std::vector<std::pair<std::string, std::string>> kModeLabels = {
    {"zovaz", "Zovaz letter"}, {"native", "Folder in File Explorer (beta)"}};

// Empty for a mode missing from kModeLabels; showSettings leaves such a mode out of the select, so
// a new mode needs a label there before a user can pick it.
std::optional<std::string> labelOf(const std::string& mode) {
  for (const auto& [m, label] : kModeLabels) {
    if (m == mode) return label;
  }
  return std::nullopt;
}

// The reverse of labelOf. A text that is no label, such as an empty selection, gives nothing,
// which Save takes as "no change of mode".
std::optional<std::string> modeOf(const std::string& label) {
  for (const auto& [m, l] : kModeLabels) {
    if (l == label) return m;
  }
  return std::nullopt;
}

// An unset mode counts as "zovaz". Both the rows shown and the comparison in Save use this value,
// so settings without a mode don't look like a switch.
std::string modeOrZovaz(const std::string& mode) {
  return mode.empty() ? "zovaz" : mode;
}

std::shared_ptr<toolkit::Label> wrapped(const std::string& text) {
  auto l = toolkit::NewLabel(text);
  l->wrapping = toolkit::Wrapping::kWord;
  return l;
}

void showDialog(ui& u, const std::shared_ptr<toolkit::Dialog>& dialog) {
  u.showOver(dialog, 420);
}

}  // namespace

// Joins up to three parts with line breaks: the headline, the agent's message while reconnecting,
// and the storage line if there is one. In other states the message is left out even when it is
// set.
std::string settingsStatus(const agent::Status& st) {
  std::string text = statusHeadline(st);
  if (st.State == agent::kStateReconnecting && !st.Message.empty()) text += "\n" + st.Message;
  if (std::string line = agent::StorageLine(st); !line.empty()) text += "\n" + line;
  return text;
}

std::string aboutText() {
  return fmt::format("Nimbo Zovaz {}", version::Version());
}

// Moves the drive to the letter Save has already stored: unmount, then mount, in a task so that
// the window stays responsive. The window hides only once both have succeeded.
void ui::reconnect() {
  agent::Agent* a = rt->Agent.get();
  spawn([this, a] {
    base::Error err = a->Unmount(ctx, false);
    // Pending uploads are checked before other errors, because here the drive stays where it is
    // and the new letter is already saved: the user gets an explanation, not an error, and no
    // mount is tried.
    if (base::As<agent::PendingUploadsError>(err) != nullptr) {
      post([this] {
        showDialog(*this, toolkit::NewInformation(
                              "Change saved",
                              "Your files are still uploading, so the drive will move to the new "
                              "location the next time Nimbo Zovaz connects.",
                              win.get()));
      });
      return;
    }
    // Mounting is tried only after a clean unmount; a failure of either step ends in the same
    // error dialog.
    if (!err) err = a->Mount(ctx);
    post([this, err] {
      if (err) {
        showDialog(*this, toolkit::NewError(err, win.get()));
      } else {
        win->Hide();
      }
    });
  });
}

// Makes its requests in the caller's thread, so it is called from a task. It returns once the page
// is handed to openURL, while the wait for a new plan goes on in a timer task. That task calls
// changed, which must therefore post whatever touches widgets.
base::Error ui::openCheckout(std::function<void()> changed) {
  // One deadline for both requests together: if the cursor takes 20 s, the checkout has 10 s left.
  base::CancelableContext limit = base::WithTimeout(ctx, kCheckoutLimit);
  base::Result<std::unique_ptr<apiv2::Session>> made = cli::APISession();
  if (!made) return made.error();
  // Shared, because the timer task goes on using the session after this function has returned.
  std::shared_ptr<apiv2::Session> session = std::move(*made);
  // Taken before the checkout, so that a change made during it is seen.
  base::Result<std::string> cursor = session->ChangesCursor(limit.ctx);
  if (!cursor) return cursor.error();
  base::Result<apiv2::Checkout> checkout = session->WebCheckout(limit.ctx, "");
  if (!checkout) return checkout.error();
  post([this, url = checkout->URL] { openURL(url); });
  spawnTimer([this, session, cursor = *cursor, changed = std::move(changed)] {
    // Starts from ctx and not from limit: paying in the browser may well take longer than the 30 s
    // the requests are given.
    base::CancelableContext wait = base::WithTimeout(ctx, kPlanChangeWait);
    // An error from the wait skips changed, so the page then keeps the plan it last showed.
    if (!session->WaitEntitlementChange(wait.ctx, cursor, kPlanChangePoll, *clock)) changed();
  });
  return {};
}

// Builds the plan's label and buttons at once and fills in the text from a task. Signed out, it
// asks the service nothing and returns early with the upgrade button disabled and the terms button
// left off.
toolkit::WidgetPtr ui::planSection(bool signedIn) {
  auto label = wrapped("Sign in to see your plan.");
  auto terms = toolkit::NewButton("Review terms…", [this] { showTerms(); });
  // Hidden until a load reports that the terms must be accepted first.
  terms->Hide();
  auto upgrade = toolkit::NewButton("Upgrade storage…", nullptr);
  if (!signedIn) {
    upgrade->Disable();
    return toolkit::NewVBox({label, upgrade});
  }
  label->SetText("Loading your plan…");
  // The loader and the checkout outlive the page: they write to widgets
  // they share, shown or not.
  auto load = std::make_shared<std::function<void()>>();
  *load = [this, label, terms] {
    base::CancelableContext limit = base::WithTimeout(ctx, kCheckoutLimit);
    base::Error err;
    std::string text;
    // The session declared in this condition stays in scope in the else branches, which is why the
    // next one can use it for the summary.
    if (base::Result<std::unique_ptr<apiv2::Session>> session = cli::APISession(); !session) {
      err = session.error();
    } else if (base::Result<cli::PlanSummary> plan = cli::LoadPlanSummary(limit.ctx, **session);
               !plan) {
      err = plan.error();
    } else {
      std::vector<std::string> lines = plan->Lines();
      // The break goes before each line but the first: three lines get two breaks and none at the
      // end.
      for (size_t i = 0; i < lines.size(); i++) text += (i > 0 ? "\n" : "") + lines[i];
    }
    post([this, label, terms, err, text] {
      // Tested before the general error text, since the user can settle this one with the button
      // it reveals.
      if (apiv2::TermsRequired(err)) {
        label->SetText(
            "Accept Nimbo's Terms of Service and Privacy Policy to see your plan, search and copy "
            "links.");
        terms->Show();
        return;
      }
      // A later load may succeed after the terms were accepted, so the button shown by an earlier
      // one is hidden again.
      terms->Hide();
      label->SetText(err ? "Your plan can't be shown right now (" + friendly(err) + ")." : text);
    });
  };
  // The button owns OnTapped; a strong reference in that handler would keep the button alive for
  // good.
  std::weak_ptr<toolkit::Button> weakUpgrade = upgrade;
  upgrade->OnTapped = [this, weakUpgrade, load] {
    auto button = weakUpgrade.lock();
    if (!button) return;
    // Stops a second tap from starting another checkout while this one is being opened. It is
    // enabled again when openCheckout returns, not when the plan changes, so the user can reopen
    // the page.
    button->Disable();
    spawn([this, button, load] {
      base::Error err = openCheckout([this, load] {
        (*load)();
        // May be unset, hence the test. It is called in the timer task like the loader, while the
        // notification is posted.
        if (refreshUsage) refreshUsage();
        post([this] { notify("Your Nimbo plan changed."); });
      });
      post([this, button, err] {
        button->Enable();
        if (err) {
          showDialog(*this,
                     toolkit::NewError(base::Wrapf(err, "could not open the upgrade page: {}", err),
                                       win.get()));
        }
      });
    });
  };
  spawn([load] { (*load)(); });
  return toolkit::NewVBox({label, terms, upgrade});
}

// Builds the page from one snapshot of settings and status. Save later compares with that snapshot
// to tell what the user changed.
void ui::showSettings() {
  config::Settings copy = rt->Agent->Settings();
  agent::Status st = rt->Agent->Status();
  // A status without an e-mail means signed out; this decides which rows and buttons can be used.
  bool signedIn = !st.Email.empty();
  std::string mode = modeOrZovaz(copy.Mode);

  auto [picker, letter] = mountPicker(copy.MountPoint);
  auto autoStart = toolkit::NewCheck("Start Nimbo Zovaz when I sign in to this computer", nullptr);
  autoStart->SetChecked(copy.AutoStart);
  auto autoUpdate = toolkit::NewCheck("Install updates automatically", nullptr);
  autoUpdate->SetChecked(copy.AutoUpdate);
  auto badgeNotes = toolkit::NewCheck("Badge notifications", nullptr);
  badgeNotes->SetChecked(copy.BadgeNotifications);
  auto cache = toolkit::NewSelect(kCacheChoices, nullptr);
  for (const std::string& c : kCacheChoices) {
    if (c == copy.CacheMaxSize) cache->SetSelected(c);
  }
  std::vector<std::string> modeLabels;
  for (const std::string& m : rt->Agent->Modes()) {
    if (auto label = labelOf(m)) modeLabels.push_back(*label);
  }
  auto modeSelect = toolkit::NewSelect(modeLabels, nullptr);
  if (auto label = labelOf(mode)) modeSelect->SetSelected(*label);

  std::vector<std::pair<std::string, toolkit::WidgetPtr>> form;
  form.emplace_back("Account", toolkit::NewLabel(signedIn ? st.Email : "Not signed in"));
  if (signedIn) {
    auto status = wrapped(settingsStatus(st));
    {
      // The label is shared through a member guarded by mu, and each signed-in page puts its own
      // there.
      base::MutexLock lock(mu);
      statusLabel = status;
    }
    form.emplace_back("Status", status);
  }
  form.emplace_back("Plan", planSection(signedIn));
  auto activity = toolkit::NewButton("Account activity…", [this] { showActivity(); });
  auto keys = toolkit::NewButton("S3 keys…", [this] { showS3Keys(); });
  auto badgesButton = toolkit::NewButton("Badges…", [this] { showBadges(); });
  if (!signedIn) {
    activity->Disable();
    keys->Disable();
    badgesButton->Disable();
    badgeNotes->Disable();
  }
  form.emplace_back("Security", toolkit::NewHBox({activity, keys}));
  form.emplace_back("Badges", toolkit::NewHBox({badgesButton, badgeNotes}));
  // With fewer than two named modes there is nothing to choose, so the row is left out; Save still
  // reads the select.
  if (modeLabels.size() >= 2) form.emplace_back("Show Nimbo as", modeSelect);
  if (mode == "zovaz") {
    form.emplace_back("Zovaz letter", picker);
    form.emplace_back("Local cache", cache);
  }

  std::vector<toolkit::WidgetPtr> rows{toolkit::NewForm(form), autoStart, autoUpdate, wrapped("")};
  auto logs = toolkit::NewButton("Open Log Folder", [dir = rt->Dirs.Logs] { openPath(dir); });
  // The check runs in a task, since the button's handler is called on the window's thread.
  auto check =
      toolkit::NewButton("Check for Updates", [this] { spawn([this] { checkUpdate(true); }); });
  auto uninstall = toolkit::NewButton("Uninstall Nimbo Zovaz…", [this] { this->uninstall(); });
  uninstall->importance = toolkit::Importance::kLow;
  rows.push_back(toolkit::NewHBox({logs, check, uninstall}));
  // Without a tray there is no menu to open the drive, log out or quit from, so the window offers
  // these itself.
  if (trayless()) {
    rows.push_back(toolkit::NewSeparator());
    rows.push_back(
        wrapped("No system tray was found on this desktop, so Nimbo Zovaz keeps running without "
                "an icon. Open Nimbo Zovaz from your applications menu to come back to this "
                "window."));
    std::vector<toolkit::WidgetPtr> buttons;
    if (signedIn) {
      buttons.push_back(toolkit::NewButton("Open Nimbo Zovaz", [this] {
        // Asks for the status at the press, as the drive may have come up since the page was
        // built.
        if (rt->Agent->Status().State.Up()) {
          openZovaz();
        } else {
          showDialog(*this,
                     toolkit::NewInformation(
                         "Nimbo Zovaz", "Your drive is still connecting. Try again in a moment.",
                         win.get()));
        }
      }));
      buttons.push_back(toolkit::NewButton("Log Out…", [this] { logout(); }));
    }
    buttons.push_back(toolkit::NewButton("Quit Nimbo Zovaz", [this] { quit(); }));
    rows.push_back(toolkit::NewHBox(buttons));
  }
  rows.push_back(toolkit::NewSeparator());

  // Held by Save itself: a hidden row's widget still has its value. None of
  // them holds the button.
  std::function<std::string()> getLetter = letter;
  // Takes one of two roads: a changed mode goes to SwitchMode in a task, anything else to
  // UpdateSettings right here. The captured copy and mode are those from when the page was built.
  auto save = toolkit::NewButton("Save", [this, copy, mode, modeSel = modeSelect, cacheSel = cache,
                                          start = autoStart, update = autoUpdate,
                                          badgeCheck = badgeNotes, getLetter] {
    agent::Agent* a = rt->Agent.get();
    // A new mode is saved alone.
    if (std::optional<std::string> wanted = modeOf(modeSel->Selected());
        wanted && *wanted != mode) {
      spawn([this, a, wanted = *wanted] {
        base::Error err = a->SwitchMode(ctx, wanted);
        post([this, err] {
          if (err) {
            showDialog(*this, toolkit::NewError(
                                  base::Wrapf(err, "could not change how Nimbo appears: {}", err),
                                  win.get()));
          } else {
            win->Hide();
          }
        });
      });
      // Returns before the switch is done; the posted part hides the window or shows the error.
      return;
    }
    // Outside the drive mode the letter rows are hidden: the drive's letter
    // stays as saved, and the folder is not disconnected for it.
    bool zovaz = mode == "zovaz";
    std::string newLetter = zovaz ? getLetter() : "";
    // With "Z:" saved, picking "Y:" is a move; "Z:" again or no letter is not.
    bool moved = !newLetter.empty() && newLetter != copy.MountPoint;
    bool autoStartOn = start->Checked(), autoUpdateOn = update->Checked(),
         badgesOn = badgeCheck->Checked();
    std::string cacheSize = cacheSel->Selected();
    // Changes the settings it is handed instead of writing copy back, so fields this page doesn't
    // show are left alone. The lambda captures by reference and relies on being run before the
    // call returns.
    base::Error err = a->UpdateSettings([&](config::Settings& s) {
      s.AutoStart = autoStartOn;
      s.AutoUpdate = autoUpdateOn;
      s.CacheMaxSize = cacheSize;
      s.BadgeNotifications = badgesOn;
      if (!newLetter.empty()) s.MountPoint = newLetter;
    });
    // Stops before the drive is touched: a letter that was not saved must not cause a reconnect.
    // The window stays open with the user's choices.
    if (err) {
      showDialog(*this, toolkit::NewError(err, win.get()));
      return;
    }
    // Only a change from off to on needs the kick; badges may be null.
    if (badgesOn && !copy.BadgeNotifications && badges) badges->Kick();
    // A drive that is up has to be remounted to change its letter, and reconnect then hides the
    // window itself. Otherwise saving was enough.
    if (moved && a->Status().State.Up()) {
      reconnect();
      return;
    }
    win->Hide();
  });
  save->importance = toolkit::Importance::kHigh;
  rows.push_back(toolkit::NewHBox({toolkit::NewLabel(aboutText()), toolkit::NewSpacer(), save}));

  present("Nimbo Zovaz — Settings", toolkit::NewVBox(rows), 520);
}

}  // namespace davevizida::gui
