// The sign-in window and the drive-letter picker it shares with Settings.
#include <string.h>

#include "internal/agent/agent.h"
#include "internal/agent/mount_point.h"
#include "internal/base/text.h"
#include "internal/cli/runtime.h"
#include "internal/gui/ui.h"

namespace davevizida::gui {

namespace {

using namespace std::chrono_literals;

// Bounds the login alone; the settings update before it does not use up any of this time.
constexpr base::Duration kSignInLimit = 120s;

// Uses explicit_bzero because a compiler may drop a plain memset of memory that is not read again.
// Clearing comes last: it sets the size to 0, and the size says how many bytes to overwrite.
void wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

// Ignores case, so "z:" is found in a list holding "Z:" and is not offered twice.
bool contains(const std::vector<std::string>& options, const std::string& value) {
  std::string want = base::ToLower(value);
  for (const std::string& o : options) {
    if (base::ToLower(o) == want) return true;
  }
  return false;
}

// Returns the select and a getter for its choice. With "Z:" saved and "X:" and "Y:" free, the
// options are "Z:", "X:", "Y:" and "Z:" is selected. Without a usable saved letter the first free
// one is selected, or none if no letter is free.
std::pair<std::shared_ptr<toolkit::Select>, std::function<std::string()>> ui::mountPicker(
    const std::string& current) {
  std::vector<std::string> options = agent::FreeZovazLetters();
  bool letter = !current.empty() && agent::IsZovazLetter(current);
  // The mounted drive's own letter is in use, hence not free: offered first.
  if (letter && !contains(options, current)) options.insert(options.begin(), current);
  auto select = toolkit::NewSelect(options, nullptr);
  if (letter) {
    for (const std::string& o : options) {
      if (o == current) select->SetSelected(o);
    }
  } else if (!options.empty()) {
    select->SetSelected(options.front());
  }
  // The getter holds the select: a hidden row still has its choice.
  return {select, [select] { return select->Selected(); }};
}

// The empty address makes showLoginAs fall back to the saved one.
void ui::showLogin(const std::string& message) {
  showLoginAs("", message);
}

// Builds the whole page before presenting it. The buttons' handlers read the fields when pressed,
// so they see what was typed last.
void ui::showLoginAs(const std::string& email, const std::string& message) {
  config::Settings saved = rt->Agent->Settings();

  std::vector<toolkit::WidgetPtr> rows;
  // An image that cannot be made only costs its row; the page works without it.
  if (auto image = toolkit::NewImageFromBytes("davevizida.png", programIcon())) {
    (*image)->minSize = {72, 72};
    rows.push_back(toolkit::NewCenter(*image));
  }
  auto title = toolkit::NewLabel("Sign in to Nimbo");
  title->style = toolkit::TextStyle::kBold;
  title->alignment = toolkit::Alignment::kCenter;
  rows.push_back(title);

  auto emailField = toolkit::NewEntry();
  emailField->placeholder = "you@example.com";
  emailField->SetText(email.empty() ? saved.Email : email);
  auto password = toolkit::NewPasswordEntry();
  auto [picker, letter] = mountPicker(saved.MountPoint);
  rows.push_back(
      toolkit::NewForm({{"Email", emailField}, {"Password", password}, {"Zovaz letter", picker}}));

  auto autoStart = toolkit::NewCheck("Start Nimbo Zovaz when I sign in to this computer", nullptr);
  autoStart->SetChecked(saved.AutoStart);
  rows.push_back(autoStart);

  auto messageLabel = toolkit::NewLabel(message);
  messageLabel->wrapping = toolkit::Wrapping::kWord;
  messageLabel->importance = toolkit::Importance::kDanger;
  rows.push_back(messageLabel);

  auto signIn = toolkit::NewButton("Sign In", nullptr);
  signIn->importance = toolkit::Importance::kHigh;
  rows.push_back(signIn);

  std::weak_ptr<toolkit::Entry> weakEmail = emailField;
  // Carries the address typed so far over to the other pages, so the user need not enter it again;
  // empty if the field is gone.
  auto typed = [weakEmail] {
    auto e = weakEmail.lock();
    return e ? std::string(base::TrimSpace(e->Text())) : std::string();
  };
  auto forgot = toolkit::NewButton("Forgot password?", [this, typed] { showForgot(typed()); });
  forgot->importance = toolkit::Importance::kLow;
  auto create = toolkit::NewButton("Create account", [this, typed] { showSignup(typed()); });
  create->importance = toolkit::Importance::kLow;
  rows.push_back(toolkit::NewCenter(toolkit::NewHBox({forgot, create})));

  // The widgets hold each other only weakly: the page owns them.
  std::weak_ptr<toolkit::Button> weakButton = signIn;
  std::weak_ptr<toolkit::Entry> weakPassword = password;
  std::weak_ptr<toolkit::Check> weakCheck = autoStart;
  std::weak_ptr<toolkit::Label> weakMessage = messageLabel;
  std::function<std::string()> getLetter = letter;
  // Reads the widgets first, then hands plain values to a task that saves the autostart choice and
  // logs in. The outcome is posted back, as only that part may change the widgets.
  signIn->OnTapped = [this, weakButton, weakEmail, weakPassword, weakCheck, weakMessage,
                      getLetter] {
    auto button = weakButton.lock();
    auto emailEntry = weakEmail.lock();
    auto pass = weakPassword.lock();
    auto check = weakCheck.lock();
    auto msg = weakMessage.lock();
    // A missing widget means the page is gone, and there is nothing left to sign in from.
    if (!button || !emailEntry || !pass || !check || !msg) return;
    button->Disable();
    // The label starts in the danger style for the message passed in; progress is shown in the
    // normal one, and a failure sets danger again.
    msg->importance = toolkit::Importance::kMedium;
    msg->SetText("Signing in…");
    std::string mount = getLetter();
    std::string address = emailEntry->Text();  // the agent trims it
    // One copy, shared by the task and wiped by it.
    auto secret = std::make_shared<std::string>(pass->Text());
    bool start = check->Checked();
    // Holds the button, field and label strongly, so they still exist when the result is posted,
    // even if another page has replaced this one.
    spawn([this, button, pass, msg, mount, address, secret, start] {
      base::Error err =
          rt->Agent->UpdateSettings([start](config::Settings& s) { s.AutoStart = start; });
      // If the choice could not be saved, no login is tried and that error is shown. A failed
      // login leaves the saved choice in place.
      if (!err) {
        base::CancelableContext limit = base::WithTimeout(ctx, kSignInLimit);
        err = rt->Agent->Login(limit.ctx, address, *secret, mount);
      }
      // Reached on success and failure alike, and before the result is posted.
      wipe(*secret);
      post([this, button, pass, msg, err] {
        if (err) {
          msg->importance = toolkit::Importance::kDanger;
          msg->SetText(friendly(err));
          // The password field is left filled, so a wrong address can be corrected without typing
          // the password again.
          button->Enable();
          return;
        }
        pass->Wipe();
        // Without a tray icon a hidden window would be hard to find again, so Settings takes the
        // place of the sign-in page.
        if (trayless()) {
          showSettings();
        } else {
          win->Hide();
        }
      });
    });
  };
  // Enter in the password signs in, unless a sign-in is already running.
  password->OnSubmitted = [weakButton](const std::string&) {
    if (auto button = weakButton.lock()) button->Press();
  };

  present("Nimbo Zovaz — Sign In", toolkit::NewVBox(rows), 460);
  // The focus goes to the first thing still to be typed: the password if an address is known, else
  // the address.
  if (!emailField->Text().empty()) {
    password->Focus();
  } else {
    emailField->Focus();
  }
}

}  // namespace davevizida::gui
