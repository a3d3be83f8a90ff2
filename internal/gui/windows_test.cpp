// The sign-in and Settings windows over the fake kit: the letter picker,
// signing in, Save and the web checkout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/cli/cli.h"
#include "internal/cli/plan.h"
#include "internal/gui/testing/app_fixture.h"
#include "internal/gui/ui.h"
#include "internal/platform/drives.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/matchers.h"
#include "internal/toolkit/testface.h"

namespace davevizida::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using Windows = testing::AppTest;

// Drives the sign-in and Settings windows through fake widgets: a test prepares saved settings,
// the drives present and the backend, opens a window, finds widgets by their text and kind, and
// presses or submits them. Settle then lets the work that was started finish, so results are
// checked after it and states in progress before it. The outcome is read from the agent's
// settings, the backend's recorded actions, dialogs, notifications and opened addresses. Save adds
// helpers for the Settings form, and Checkout adds a fake account service and a clock that moves
// only when a test advances it.
TEST_F(Windows, PickerOffersTheDrivesOwnLetterAndFreeOnes) {
  ASSERT_OK(platform::SetDrivePresent('Z', true));  // the mounted drive
  struct Case {
    std::string name, current;
    std::string firstOption, selected;
  } cases[] = {
      {"the drive's own letter, in use", "Z:", "Z:", "Z:"},
      {"a free letter", "Q:", "Y:", "Q:"},
      {"a folder path", "/home/ada/Nimbo", "Y:", "Y:"},
      {"none saved", "", "Y:", "Y:"},
      // Free only when case is ignored: nothing is added, nothing chosen.
      {"a letter in lower case", "y:", "Y:", ""},
      {"the in-use letter in lower case", "z:", "z:", "z:"},
  };
  // With Z: present the free letters start at Y:, so a saved "Q:" is selected but stays further
  // down the list. A saved letter that is in use is not among the free ones and has to be put in
  // front, as "Z:" is.
  for (const auto& c : cases) {
    auto [select, get] = u.mountPicker(c.current);
    ASSERT_FALSE(select->options.empty()) << c.name;
    EXPECT_EQ(select->options.front(), c.firstOption) << c.name;
    EXPECT_EQ(get(), c.selected) << c.name;
  }
  // No free letter and none saved: an empty picker.
  for (char c = 'D'; c <= 'Y'; c++) ASSERT_OK(platform::SetDrivePresent(c, true));
  // Z: is still present from the start of the test, so filling D: to Y: leaves nothing to offer.
  auto [empty, none] = u.mountPicker("");
  EXPECT_TRUE(empty->options.empty());
  EXPECT_EQ(none(), "");
  // A saved letter is offered even when it is in use; otherwise the mounted drive's own letter
  // would vanish from its picker.
  auto [saved, letter] = u.mountPicker("Q:");
  EXPECT_THAT(saved->options, ElementsAre("Q:"));
  EXPECT_EQ(letter(), "Q:");
}

TEST_F(Windows, SignInWithAWrongPasswordKeepsTheFields) {
  u.showLoginAs("", "");
  // Entries come in the order of the form: index 0 is the e-mail and index 1 the password.
  auto email =
      std::static_pointer_cast<toolkit::Entry>(toolkit::FindAll(toolkit::Front(*win), "entry")[0]);
  auto password =
      std::static_pointer_cast<toolkit::Entry>(toolkit::FindAll(toolkit::Front(*win), "entry")[1]);
  EXPECT_TRUE(email->focusWanted) << "an empty e-mail field gets the focus";
  EXPECT_FALSE(password->focusWanted);
  // The blanks around the address are there to show that a failed sign-in leaves the field exactly
  // as typed.
  email->SetText("  ada@example.com ");
  password->SetText("wrong");
  password->Submit();
  // Looked up before Settle, while the sign-in is still running: the button must be disabled now
  // and enabled again afterwards, so the same pointer is kept for both checks.
  auto button = Find("Sign In", "button");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->Disabled());
  EXPECT_NE(Find("Signing in…", "label"), nullptr);
  Settle();
  EXPECT_NE(Find("That email and password don't match a Nimbo account. Check them and try again. "
                 "If you just created your account, open the confirmation email first.",
                 "label"),
            nullptr);
  EXPECT_FALSE(button->Disabled());
  EXPECT_EQ(password->Text(), "wrong");
  EXPECT_EQ(email->Text(), "  ada@example.com ");

  // An empty password gets a message of its own, not the one for a wrong password.
  password->SetText("");
  password->Submit();
  Settle();
  EXPECT_NE(Find("enter your Nimbo email and password", "label"), nullptr);
}

TEST_F(Windows, EnterDuringASignInSignsInOnce) {
  // Holding Start keeps the sign-in unfinished for as long as the test needs it.
  backend->Hold("Start");
  u.showLoginAs("  ada@example.com ", "");
  auto entries = toolkit::FindAll(toolkit::Front(*win), "entry");
  auto password = std::static_pointer_cast<toolkit::Entry>(entries[1]);
  EXPECT_TRUE(password->focusWanted) << "a given e-mail sends the focus to the password";
  password->SetText(testing::kGoodPassword);
  password->Submit();
  // Only once the backend is held in Start is the first sign-in surely under way; the two submits
  // that follow then fall in the middle of it.
  ASSERT_TRUE(backend->WaitHeld("Start"));
  password->Submit();
  password->Submit();
  backend->Release("Start");
  Settle();
  // Three submits, one start: those made during a sign-in are dropped, not queued for after it.
  EXPECT_EQ(backend->Count("Start"), 1);
  EXPECT_EQ(password->Text(), "") << "the password is emptied on success";
  EXPECT_FALSE(win->Showing());
  // The address was given with blanks on both sides and is saved without them.
  EXPECT_EQ(rt->Agent->Settings().Email, "ada@example.com");
  EXPECT_EQ(rt->Agent->Status().State, agent::kStateMounted);
}

TEST_F(Windows, SignedOutSettingsOfferNothingOfTheAccount) {
  u.showSettings();
  Settle();
  EXPECT_NE(Find("Not signed in", "label"), nullptr);
  EXPECT_EQ(Find("Status", "label"), nullptr);
  EXPECT_NE(Find("Sign in to see your plan.", "label"), nullptr);
  // The account's buttons stay in the window but are disabled, so a missing button and an enabled
  // one fail in different checks.
  for (const char* b : {"Account activity…", "S3 keys…", "Badges…", "Upgrade storage…"}) {
    auto w = Find(b, "button");
    ASSERT_NE(w, nullptr) << b;
    EXPECT_TRUE(w->Disabled()) << b;
  }
  EXPECT_TRUE(Find("Badge notifications", "check")->Disabled());
  EXPECT_NE(Find(aboutText(), "label"), nullptr);
  EXPECT_EQ(aboutText(), "Nimbo Zovaz 3.2.3");
}

TEST_F(Windows, WithoutATraySettingsOfferTheAppsOwnWayBack) {
  // A null desk is how the window learns that there is no tray. It is set before the window opens,
  // since the text and buttons checked below depend on it.
  u.desk = nullptr;
  SaveAccount();
  u.showSettings();
  Settle();
  EXPECT_NE(Find("No system tray was found on this desktop, so Nimbo Zovaz keeps running without "
                 "an icon. Open Nimbo Zovaz from your applications menu to come back to this "
                 "window.",
                 "label"),
            nullptr);
  EXPECT_NE(Find("Log Out…", "button"), nullptr);
  EXPECT_NE(Find("Quit Nimbo Zovaz", "button"), nullptr);
  // Not connected yet: a word instead of the file manager.
  Find("Open Nimbo Zovaz", "button")->Press();
  // Nothing was mounted, so the press has to end in a dialog; the check comes first because the
  // lines below use the dialog's pointer.
  ASSERT_NE(win->CurrentDialog(), nullptr);
  EXPECT_EQ(win->CurrentDialog()->Title(), "Nimbo Zovaz");
  EXPECT_NE(toolkit::FindByText(win->CurrentDialog()->Body(),
                                "Your drive is still connecting. Try again in a moment."),
            nullptr);
}

// Settings as saved, then Save pressed with the given changes.
class Save : public testing::AppTest {
 protected:
  // Changes the settings through the agent and not through the window, so that a test can start
  // from values the form would not produce itself.
  void Saved(const std::function<void(config::Settings&)>& change) {
    ASSERT_OK(rt->Agent->UpdateSettings(change));
  }
  void Press() {
    auto save = Find("Save", "button");
    ASSERT_NE(save, nullptr);
    save->Press();
    Settle();
  }
  // Finds the picker that belongs to a row by the row's label. The result is null when no such
  // label exists or no picker comes after it, which tests use to show that a row is absent.
  std::shared_ptr<toolkit::Select> SelectAfter(const std::string& label) {
    // The form's rows: a label, then its widget.
    std::vector<toolkit::WidgetPtr> all;
    toolkit::Walk(toolkit::Front(*win), [&](const toolkit::WidgetPtr& w) { all.push_back(w); });
    for (size_t i = 0; i + 1 < all.size(); i++) {
      if (all[i]->Kind() == "label" && all[i]->Text() == label) {
        // Takes the first picker anywhere after the label, not just the next widget. A label whose
        // own row has no picker would therefore give the picker of a later row.
        for (size_t j = i + 1; j < all.size(); j++) {
          if (all[j]->Kind() == "select") return std::static_pointer_cast<toolkit::Select>(all[j]);
        }
      }
    }
    return nullptr;
  }
  config::Settings Settings() { return rt->Agent->Settings(); }
  // Settings opened, the letter chosen, Save pressed.
  void SaveWithLetter(const std::string& letter) {
    u.showSettings();
    Settle();
    SelectAfter("Zovaz letter")->SetSelected(letter);
    Press();
  }
};

TEST_F(Save, TheMountedLetterUntouchedDoesNotReconnect) {
  SaveAccount();
  Saved([](config::Settings& s) { s.MountPoint = "Z:"; });
  // The backend reports Z: as the place it mounted, the same as the saved letter, so the form
  // opens with nothing changed.
  backend->SetStart(agent::Started{"Z:", ""});
  ASSERT_OK(rt->Agent->Mount(life.ctx));
  ASSERT_OK(platform::SetDrivePresent('Z', true));
  // Mount has already recorded its own start; clearing it leaves only what Save causes.
  backend->ClearCalls();
  u.showSettings();
  Settle();
  ASSERT_EQ(SelectAfter("Zovaz letter")->Selected(), "Z:");
  Press();
  // An empty list means neither a stop nor a start: pressing Save without a change must not
  // interrupt the drive.
  EXPECT_THAT(backend->Actions(), ElementsAre());
  EXPECT_FALSE(win->Showing());
}

TEST_F(Save, ANewLetterMovesTheMountedDrive) {
  SaveAccount();
  Saved([](config::Settings& s) { s.MountPoint = "Z:"; });
  ASSERT_OK(rt->Agent->Mount(life.ctx));
  backend->ClearCalls();
  SaveWithLetter("Q:");
  EXPECT_EQ(Settings().MountPoint, "Q:");
  // The old drive is stopped before the new one starts, and the start below already carries Q:, so
  // the letter is saved before the reconnect.
  EXPECT_THAT(backend->Actions(), ElementsAre("Stop", "Start"));
  ASSERT_TRUE(backend->LastStart());
  EXPECT_EQ(backend->LastStart()->Settings.MountPoint, "Q:");
  EXPECT_FALSE(win->Showing());
}

TEST_F(Save, UploadsWaitingKeepTheDriveWhereItIs) {
  SaveAccount();
  ASSERT_OK(rt->Agent->Mount(life.ctx));
  // One waiting upload is enough to hold back the reconnect.
  backend->SetPending({testkit::PendingFile("a.txt", 10)});
  backend->ClearCalls();
  SaveWithLetter("Q:");
  // The letter is saved all the same; only the move is left out, and the dialog tells so while the
  // drive stays connected.
  EXPECT_EQ(Settings().MountPoint, "Q:");
  EXPECT_THAT(backend->Actions(), ElementsAre());
  ASSERT_NE(win->CurrentDialog(), nullptr);
  EXPECT_EQ(win->CurrentDialog()->Title(), "Change saved");
}

TEST_F(Save, ALetterSavedWhileDisconnectedOnlyHides) {
  SaveAccount();
  // Nothing is mounted here, so there is no drive to move and no dialog is needed.
  SaveWithLetter("Q:");
  EXPECT_EQ(Settings().MountPoint, "Q:");
  EXPECT_THAT(backend->Actions(), ElementsAre());
  EXPECT_FALSE(win->Showing());
}

TEST_F(Save, OutsideTheDriveModeTheLetterIsLeftAlone) {
  SaveAccount();
  struct Case {
    std::string mode, mount;
  } cases[] = {{"native", ""}, {"native", "/home/ada/Nimbo"}, {"drive", "/home/ada/Nimbo"}};
  for (const auto& c : cases) {
    Saved([&](config::Settings& s) {
      s.Mode = c.mode;
      s.MountPoint = c.mount;
    });
    u.showSettings();
    Settle();
    EXPECT_EQ(SelectAfter("Zovaz letter"), nullptr) << c.mode;
    // Settings carry over from one case to the next, so the expected value is the opposite of the
    // current one and not a fixed true or false.
    bool autoUpdate = Settings().AutoUpdate;
    Find("Install updates automatically", "check")->Press();
    Press();
    EXPECT_EQ(Settings().AutoUpdate, !autoUpdate) << "the rest is saved: " << c.mode;
    EXPECT_FALSE(win->Showing()) << c.mode;
    // An empty mount point must stay empty: Save may not fill in the letter a picker would have
    // preselected, such as Y:.
    EXPECT_EQ(Settings().MountPoint, c.mount) << c.mode;
    EXPECT_EQ(Settings().Mode, c.mode);
    EXPECT_THAT(backend->Actions(), ElementsAre()) << c.mode;
  }
}

TEST_F(Save, AChangedModeIsSavedAlone) {
  SaveAccount();
  // Automatic updates start as false so that the press below asks for true, and a false afterwards
  // proves that this change was not saved.
  Saved([](config::Settings& s) {
    s.MountPoint = "Z:";
    s.AutoUpdate = false;
  });
  u.showSettings();
  Settle();
  auto mode = SelectAfter("Show Nimbo as");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->Selected(), "Zovaz letter");
  // Three changes are made before one Save: mode, letter and automatic updates. Only the mode is
  // kept; Z: and false stay as they were.
  mode->SetSelected("Folder in File Explorer (beta)");
  SelectAfter("Zovaz letter")->SetSelected("Q:");
  Find("Install updates automatically", "check")->Press();
  Press();
  EXPECT_EQ(Settings().Mode, "native");
  EXPECT_EQ(Settings().MountPoint, "Z:");
  EXPECT_FALSE(Settings().AutoUpdate);
  EXPECT_FALSE(win->Showing());
}

TEST_F(Save, AHandWrittenCacheSizeIsShownAsNoneAndSavedEmpty) {
  SaveAccount();
  // The value is none of the picker's choices, so nothing is selected, and Save writes that empty
  // choice over it.
  Saved([](config::Settings& s) { s.CacheMaxSize = "200G"; });
  u.showSettings();
  Settle();
  EXPECT_EQ(SelectAfter("Local cache")->Selected(), "");
  Press();
  EXPECT_EQ(Settings().CacheMaxSize, "");
  // The agent holds the empty value as saved, while loading the file again turns it into the
  // default of 10G.
  auto reread = config::Load(rt->Dirs.SettingsFile());
  EXPECT_EQ(reread.value.CacheMaxSize, "10G");
}

// Runs the web checkout against a fake account service that knows the same account as the saved
// one, so signed-in requests are answered.
class Checkout : public testing::AppTest {
 protected:
  // Waits (10 s at most) until the n-th wait on the clock has begun.
  bool NthWait(size_t n) {
    for (int i = 0; i < 1000; i++) {
      // Both conditions are needed: the count tells that the n-th wait was recorded, and a present
      // sleeper that it has not ended. Advancing the clock before that could leave the wait with
      // its full time still to go.
      if (clock.Sleeps().size() >= n && clock.Sleepers() > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void SetUp() override {
    testkit::account::Account ada;
    ada.email = "ada@example.com";
    ada.password = testing::kGoodPassword;
    service.AddAccount(ada);
    SaveAccount();
  }
  testkit::account::FakeService service;
  // Declared after the service because its initializer reads the service's address, and members
  // are built in the order of their declaration.
  testkit::ScopedEnv base{"DIROZOV_OZO_VUZ", service.BaseURL()};
};

TEST_F(Checkout, OpensThePageAndWaitsForThePlanToChange) {
  // Atomic, so the count holds whichever thread runs the callback.
  std::atomic<int> changed{0};
  ASSERT_OK(u.openCheckout([&] { changed++; }));
  // Opening the page is posted to the window loop, so nothing is recorded until the posted work
  // has run.
  kit.RunPosted();
  EXPECT_THAT(kit.OpenedURLs(), ElementsAre("https://checkout.nimbo.test/pay/c_1"));
  // The cursor came before the checkout, so a change made meanwhile counts.
  auto requests = service.Requests();
  std::vector<std::string> paths;
  for (const auto& r : requests) paths.push_back(r.method + " " + r.path);
  EXPECT_THAT(paths,
              ::testing::IsSupersetOf({"GET /changes/cursor", "POST /billing/web/checkout"}));

  // A poll, then the cursor expires and a fresh one is taken, then the change.
  ASSERT_TRUE(NthWait(1));
  // The cursor expires during the first wait. The next 15 s bring a poll that finds it expired,
  // takes a fresh one and begins the second wait.
  service.ExpireChangeCursors("ada@example.com");
  clock.Advance(15s);
  ASSERT_TRUE(NthWait(2));
  // Added only in the second wait, after the fresh cursor was taken; a change made before that
  // cursor would lie behind it and not be seen.
  service.AddChange("ada@example.com", "entitlement_changed");
  clock.Advance(15s);
  // The waiting task must have ended before the count is read.
  u.timers.Join();
  EXPECT_EQ(changed, 1);
  EXPECT_GE(service.Count("GET", "/changes/cursor"), 2u);
}

TEST_F(Checkout, AnUnusableAddressIsNotOpened) {
  for (const char* url :
       {"http://checkout.nimbo.test/pay", "file:///etc/passwd", "javascript:alert(1)"}) {
    service.SetCheckoutURL(url);
    base::Error err = u.openCheckout([] {});
    EXPECT_THAT(err.Text(), HasSubstr("checkout answered an unusable URL")) << url;
  }
  // Runs whatever was posted first, so that an opening still waiting in the queue could not pass
  // unnoticed.
  kit.RunPosted();
  EXPECT_TRUE(kit.OpenedURLs().empty());
}

TEST_F(Checkout, TheTraysGetMoreSpaceTellsWhenThePlanChanged) {
  int kicks = 0;
  u.refreshUsage = [&] { kicks++; };
  u.getMoreSpace();
  Settle();
  ASSERT_EQ(kit.OpenedURLs().size(), 1u);
  ASSERT_TRUE(NthWait(1));
  service.AddChange("ada@example.com", "entitlement_changed");
  clock.Advance(15s);
  u.timers.Join();
  // Runs what the finished wait left for the window loop before the kick and the notification are
  // counted.
  Settle();
  EXPECT_EQ(kicks, 1);
  EXPECT_THAT(Notified(), ElementsAre("Your Nimbo plan changed."));
}

TEST_F(Checkout, AFailedCheckoutIsToldInANotification) {
  // The problem's detail text is what the notification shows in brackets.
  service.Inject("POST", "/billing/web/checkout",
                 testkit::account::Fault::Answer(testkit::account::Reply::Problem(
                     403, "forbidden", "", "Checkout is closed.")));
  u.getMoreSpace();
  Settle();
  EXPECT_THAT(Notified(), ElementsAre("The upgrade page could not be opened (Checkout is closed.). "
                                      "Try again from Settings → Plan."));
  EXPECT_TRUE(capture.Has("upgrade page"));
}

TEST_F(Save, TurningBadgeNotificationsOnLooksForBadgesAtOnce) {
  SaveAccount();
  Saved([](config::Settings& s) { s.BadgeNotifications = false; });
  auto watcher = std::make_shared<agent::BadgeWatcher>();
  base::Mutex mu;
  std::condition_variable_any cv;
  int steps = 0;
  // The watcher asks for the account in each of its rounds, which makes this a counter of rounds.
  watcher->Account = [&] {
    base::MutexLock lock(mu);
    steps++;
    cv.notify_all();
    return std::string();
  };
  // Its 60 s wait never passes by itself: only a kick or the end.
  watcher->After = [this](const base::Context& ctx, base::Duration d) {
    return clock.Sleep(ctx, d);
  };
  u.badges = watcher;
  // The thread uses locals of this test by reference, so it is joined before they go out of scope.
  std::thread loop([&] { watcher->Run(life.ctx); });
  auto stepsReach = [&](int n) {
    base::MutexLock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return steps >= n; });
  };
  // The first round must be over before Settings opens; otherwise it could be mistaken for the one
  // the kick causes.
  ASSERT_TRUE(stepsReach(1));
  u.showSettings();
  Settle();
  Find("Badge notifications", "check")->Press();
  Press();
  EXPECT_TRUE(Settings().BadgeNotifications);
  EXPECT_TRUE(stepsReach(2)) << "the kick wakes the watcher";
  // Already on: no kick.
  u.showSettings();
  Settle();
  Press();
  // Cancelled before the join, since the watcher runs until its context ends.
  life.cancel();
  loop.join();
  base::MutexLock lock(mu);
  // One round at the start and one for the kick; the second Save adds none.
  EXPECT_EQ(steps, 2);
}

TEST_F(Checkout, ThePlanRowShowsTheSummary) {
  auto session = cli::APISession();
  ASSERT_TRUE(session) << session.error().Text();
  auto plan = cli::LoadPlanSummary(base::Context::Background(), **session);
  ASSERT_TRUE(plan) << plan.error().Text();
  std::string want;
  // Puts a line break between lines but none at the end: "a" and "b" give "a\nb", the text of a
  // single label.
  for (const std::string& line : plan->Lines()) want += (want.empty() ? "" : "\n") + line;
  ASSERT_FALSE(want.empty());
  u.showSettings();
  Settle();
  EXPECT_NE(Find(want, "label"), nullptr) << want;
  EXPECT_EQ(Find("Review terms…", "button"), nullptr) << "hidden";
  EXPECT_FALSE(Find("Upgrade storage…", "button")->Disabled());
}

TEST_F(Checkout, ThePlanRowAsksForTheTermsOrTellsWhyItIsEmpty) {
  // Only the version differs from the present terms, which is enough to make the account's
  // acceptance out of date.
  testkit::account::Document terms = service.Terms();
  terms.version = "2027-01";
  service.SetLegal(terms, service.Privacy());
  u.showSettings();
  Settle();
  EXPECT_NE(Find("Accept Nimbo's Terms of Service and Privacy Policy to see your plan, search and "
                 "copy links.",
                 "label"),
            nullptr);
  EXPECT_NE(Find("Review terms…", "button"), nullptr);

  service.SetLegal(service.Terms(), service.Privacy());
  service.Inject("GET", "/billing/subscription",
                 testkit::account::Fault::Answer(testkit::account::Reply::Raw(500, "down")));
  u.showSettings();
  Settle();
  bool told = false;
  toolkit::Walk(toolkit::Front(*win), [&](const toolkit::WidgetPtr& w) {
    // The reason in the brackets is not fixed, so only the text around it is compared.
    if (w->Kind() == "label" && w->Text().starts_with("Your plan can't be shown right now (") &&
        w->Text().ends_with(").")) {
      told = true;
    }
  });
  EXPECT_TRUE(told);
  EXPECT_EQ(Find("Review terms…", "button"), nullptr);
}

}  // namespace
}  // namespace davevizida::gui
