// Quitting and logging out over the fake kit with files waiting to upload:
// the dialogs by action and mode, uploading first, going on at once,
// discarding, and what a failing pending list does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/gui/testing/app_fixture.h"
#include "internal/gui/ui.h"
#include "internal/testkit/matchers.h"
#include "internal/toolkit/testface.h"

namespace davevizida::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The helpers look at whatever is in front of the window, so their results change as soon as a
// dialog opens or closes. Call them again after each step instead of keeping an earlier result.
class Leaving : public testing::AppTest {
 protected:
  // Three times 500,000 bytes make 1,500,000, which the dialogs show as "1.5 MB": the sizes count
  // in thousands, not in 1024s.
  std::vector<rclone::QueueItem> ThreeFiles() {
    return {testkit::PendingFile("a.txt", 500'000), testkit::PendingFile("b.txt", 500'000),
            testkit::PendingFile("c.txt", 500'000)};
  }
  std::shared_ptr<toolkit::Dialog> Dialog() const { return win->CurrentDialog(); }
  // Keeps the order in which FindAll meets the buttons, because the test by action and mode
  // compares the whole row and not just its members.
  std::vector<std::string> ButtonTexts() const {
    std::vector<std::string> out;
    for (const auto& b : toolkit::FindAll(toolkit::Front(*win), "button")) out.push_back(b->Text());
    return out;
  }
  // The texts of the shown dialog's labels.
  std::vector<std::string> LabelTexts() const {
    std::vector<std::string> out;
    for (const auto& l : toolkit::FindAll(toolkit::Front(*win), "label")) out.push_back(l->Text());
    return out;
  }
  // Returns void, as a fatal assertion needs; a failure leaves this helper but does not by itself
  // end the calling test.
  void UseMode(const std::string& mode) {
    ASSERT_OK(rt->Agent->UpdateSettings([&](config::Settings& s) { s.Mode = mode; }));
  }
};

// No list is scripted, so unlessPending finds nothing waiting and goes straight to the shutdown
// without a dialog.
TEST_F(Leaving, QuitWithNothingWaitingQuitsAtOnce) {
  u.quit();
  Settle();
  EXPECT_TRUE(kit.Quitting());
  EXPECT_TRUE(win->dialogs.empty());
}

// A failed read counts as an empty list when quitting. LogOutWithAnUnreadableListShowsTheErrorOnly
// holds the opposite rule for logging out.
TEST_F(Leaving, QuitWithAnUnreadableListQuitsAnyway) {
  backend->SetPendingError(base::New("queue unreadable"));
  u.quit();
  Settle();
  EXPECT_TRUE(kit.Quitting());
  EXPECT_TRUE(win->dialogs.empty());
}

// Each row pairs an action and a mode with the texts they must give. The confirm texts stay empty
// for quitting and updating, which have no second question. The row without a saved mode expects
// the same warning of loss as "zovaz"; only "native" promises to move the files.
TEST_F(Leaving, TheDialogByActionAndMode) {
  struct Case {
    std::string name;
    pendingAction action;
    std::string mode;
    std::string paragraph, second, confirmTitle, confirmText;
  } cases[] = {
      {"quit", pendingAction::kQuit, "zovaz",
       "\n\nIf you quit now, nothing is lost: they stay on this computer and finish uploading "
       "automatically the next time Nimbo Zovaz starts.",
       "Quit now, upload later", "", ""},
      {"install the update", pendingAction::kInstallUpdate, "native",
       "\n\nIf you install the update now, nothing is lost: they stay on this computer and finish "
       "uploading automatically the next time Nimbo Zovaz starts.",
       "Install the update now, upload later", "", ""},
      {"log out of the drive", pendingAction::kLogout, "zovaz",
       "\n\nLogging out removes this account's cached files from this computer, so files that "
       "haven't uploaded would be lost.",
       "Discard them and log out…", "Discard unsaved files?",
       "3 file(s) will be permanently lost. This cannot be undone."},
      {"log out, no mode saved", pendingAction::kLogout, "",
       "\n\nLogging out removes this account's cached files from this computer, so files that "
       "haven't uploaded would be lost.",
       "Discard them and log out…", "Discard unsaved files?",
       "3 file(s) will be permanently lost. This cannot be undone."},
      {"log out of the folder", pendingAction::kLogout, "native",
       "\n\nIf you log out now, they are not uploaded: they are moved to Documents\\Nimbo Zovaz "
       "leftovers on this computer.",
       "Discard them and log out…", "Log out without uploading?",
       "3 file(s) will not be uploaded to Nimbo; they are moved to Documents\\Nimbo Zovaz "
       "leftovers."},
  };
  // Saved once for all rows: no row may really log out, or the e-mail check of a later log-out row
  // would fail.
  SaveAccount();
  for (const auto& c : cases) {
    UseMode(c.mode);
    backend->SetPending(ThreeFiles());
    if (c.action == pendingAction::kQuit) {
      u.quit();
    } else if (c.action == pendingAction::kLogout) {
      u.logout();
    } else {
      // Opened directly, with the summary that ThreeFiles would give: 3 files and 1,500,000 bytes.
      // The update's own way to this dialog is therefore not covered here.
      u.askPending(agent::PendingUploadsError(3, 1'500'000), c.action);
    }
    Settle();
    auto d = Dialog();
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->Title(), "Files are still uploading") << c.name;
    // The choices are buttons inside the content, made by closingButton, so the dialog's own
    // button list must stay empty.
    EXPECT_TRUE(d->Buttons().empty()) << c.name;
    EXPECT_EQ(d->GetSize().Width, 440) << c.name;
    // Summary and paragraph share one label, so the expected text is the two joined, blank line
    // included.
    EXPECT_THAT(LabelTexts(), ::testing::Contains("3 file(s) (1.5 MB) haven't finished uploading "
                                                  "to Nimbo yet." +
                                                  c.paragraph))
        << c.name;
    EXPECT_THAT(ButtonTexts(),
                ElementsAre("Upload now, then " + pendingWords(c.action), c.second, "Cancel"))
        << c.name;
    EXPECT_EQ(Button("Upload now, then " + pendingWords(c.action))->importance,
              toolkit::Importance::kHigh)
        << c.name;
    EXPECT_EQ(Button(c.second)->importance, c.action == pendingAction::kLogout
                                                ? toolkit::Importance::kDanger
                                                : toolkit::Importance::kMedium)
        << c.name;
    if (c.action == pendingAction::kLogout) {
      // The second button closes the first dialog and opens the confirmation, so Dialog is read
      // again afterwards to get the new one.
      ASSERT_TRUE(Press(c.second)) << c.name;
      auto confirm = Dialog();
      ASSERT_NE(confirm, nullptr) << c.name;
      EXPECT_EQ(confirm->Title(), c.confirmTitle) << c.name;
      EXPECT_THAT(LabelTexts(), ::testing::Contains(c.confirmText)) << c.name;
      // "No" hides the window and logs nobody out.
      ASSERT_TRUE(Press("No")) << c.name;
      EXPECT_FALSE(win->Showing()) << c.name;
      EXPECT_EQ(rt->Agent->Status().Email, "ada@example.com") << c.name;
    } else {
      ASSERT_TRUE(Press("Cancel")) << c.name;
      EXPECT_FALSE(win->Showing()) << c.name;
    }
    // Holds for every row, since each one ends with Cancel or "No".
    EXPECT_FALSE(kit.Quitting()) << c.name;
  }
}

// The Cancel button is kept past the closing of its dialog, so that it can be pressed once more
// when the dialog is already hidden.
TEST_F(Leaving, QuitNowUploadLaterQuitsAndCancelOnlyHides) {
  backend->SetPending(ThreeFiles());
  u.quit();
  Settle();
  auto cancel = Button("Cancel");
  ASSERT_NE(cancel, nullptr);
  cancel->Press();
  Settle();
  EXPECT_FALSE(win->Showing());
  EXPECT_FALSE(kit.Quitting());
  // A second press of a closed dialog's button does nothing more.
  win->Show();
  // The window was shown again just before, because a repeated Cancel action would hide it and so
  // be noticed.
  cancel->Press();
  Settle();
  EXPECT_TRUE(win->Showing());

  u.quit();
  Settle();
  auto later = Button("Quit now, upload later");
  ASSERT_NE(later, nullptr);
  later->Press();
  Settle();
  EXPECT_TRUE(kit.Quitting());
  // Accepts either no current dialog or one that is hidden; only a dialog still showing fails.
  EXPECT_FALSE(Dialog() != nullptr && Dialog()->Showing());
}

TEST_F(Leaving, UploadFirstQuitsOnceTheListEmpties) {
  // The quit's reading, then the wait's first: files wait; then none.
  backend->ScriptPending(ThreeFiles());
  // 2048 bytes are 2.048 thousand, which the progress label rounds to "2.0 KB".
  backend->ScriptPending(std::vector<rclone::QueueItem>{testkit::PendingFile("c.txt", 2048)});
  backend->SetPending({});
  u.quit();
  Settle();
  ASSERT_TRUE(Press("Upload now, then quit"));
  EXPECT_TRUE(kit.Quitting());
  // Uploading first must also push the backend to hurry, not merely wait for the list to empty.
  EXPECT_GE(backend->Count("Expedite"), 1);
  ASSERT_FALSE(win->dialogs.empty());
  // The window's list keeps closed dialogs, so the progress dialog can still be examined after the
  // wait has hidden it.
  auto progress = win->dialogs.back();
  EXPECT_EQ(progress->Title(), "Uploading to Nimbo");
  EXPECT_FALSE(progress->Showing());
  std::vector<std::string> texts = toolkit::Texts(progress->Content());
  // The label keeps its last text: the empty reading ends the wait without writing a new one over
  // it.
  EXPECT_THAT(texts, ::testing::Contains("1 file(s), 2.0 KB remaining…"));
}

// The list stays full, so only the cancelled context can end the wait. The first of the three
// counted readings belongs to the quit, and the others come from the wait.
TEST_F(Leaving, CancelEndsAWaitThatNeverEmpties) {
  backend->SetPending(ThreeFiles());
  u.quit();
  Settle();
  // Pressed directly and followed by RunPosted, which only runs what is queued. Settle would join
  // the upload task, and that cannot end before Cancel.
  Button("Upload now, then quit")->Press();
  kit.RunPosted();
  auto progress = Dialog();
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->Title(), "Uploading to Nimbo");
  EXPECT_EQ(progress->GetSize().Width, 420);
  EXPECT_THAT(toolkit::Texts(progress->Content()), ::testing::Contains("Starting uploads…"));
  // The wait has gone round at least once before the user gives up.
  ASSERT_TRUE(testing::Eventually([&] { return backend->Count("Pending") >= 3; }));
  Button("Cancel")->Press();
  // Settling joins the waiting task: a lost cancel never gets here.
  Settle();
  // The cancelled wait returns an error, so finish is not called and the app goes on with its
  // window hidden.
  EXPECT_FALSE(progress->Showing());
  EXPECT_FALSE(win->Showing());
  EXPECT_FALSE(kit.Quitting());
  // The uploads themselves go on in the agent.
  EXPECT_EQ(backend->Count("Stop"), 0);
}

// An empty list leads to the plain confirmation. The first round answers Cancel and must keep the
// account, so that the second round still has one to log out of.
TEST_F(Leaving, LogOutWithNothingWaitingAsksThenSignsOut) {
  SaveAccount();
  u.logout();
  Settle();
  auto d = Dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Title(), "Log out of Nimbo?");
  EXPECT_EQ(d->GetSize().Width, 420);
  EXPECT_THAT(LabelTexts(), ::testing::Contains("Nimbo Zovaz will disconnect the drive and remove "
                                                "this account's cached files from this computer. "
                                                "Your files stay safe in Nimbo."));
  ASSERT_TRUE(Press("Cancel"));
  EXPECT_FALSE(win->Showing());
  EXPECT_EQ(rt->Agent->Status().Email, "ada@example.com");

  u.logout();
  Settle();
  // The button is held in a variable because after the first press the dialog is closed and a new
  // search would not find it.
  auto logOut = Button("Log Out");
  ASSERT_NE(logOut, nullptr);
  logOut->Press();
  logOut->Press();  // a second press of the closed dialog
  Settle();
  EXPECT_EQ(rt->Agent->Status().State, agent::kStateSignedOut);
  // The exact match allows a single notice, so the doubled press must have logged out only once.
  EXPECT_THAT(Notified(), ElementsAre("You have logged out of Nimbo Zovaz."));
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Sign In");
}

TEST_F(Leaving, LogOutWithAnUnreadableListShowsTheErrorOnly) {
  SaveAccount();
  backend->SetPendingError(base::New("queue unreadable"));
  u.logout();
  Settle();
  auto d = Dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Title(), "Error");
  // The error was made with a small first letter; the dialog shows it with a capital one.
  EXPECT_THAT(toolkit::Texts(d->Body()), ::testing::Contains(HasSubstr("Queue unreadable")));
  // One dialog in all: neither the upload choice nor the log-out confirmation may have opened
  // beside the error.
  EXPECT_EQ(win->dialogs.size(), 1u);
  EXPECT_TRUE(Notified().empty());
  EXPECT_EQ(rt->Agent->Status().Email, "ada@example.com");
}

// The list stays full to the end, so the log-out succeeds only because "Yes" passes discard as
// true. With false the agent would refuse, as in the next test.
TEST_F(Leaving, DiscardingLogsOutWhileFilesWait) {
  SaveAccount();
  backend->SetPending(ThreeFiles());
  u.logout();
  Settle();
  ASSERT_TRUE(Press("Discard them and log out…"));
  ASSERT_TRUE(Press("Yes"));
  EXPECT_EQ(rt->Agent->Status().State, agent::kStateSignedOut);
  EXPECT_THAT(Notified(), ElementsAre("You have logged out of Nimbo Zovaz."));
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Sign In");
}

TEST_F(Leaving, FilesAddedDuringTheUploadStopTheLogOut) {
  SaveAccount();
  // The log-out's reading, the wait's (empty at once), then the agent's own
  // check finds new files.
  backend->ScriptPending(ThreeFiles());
  // An empty reading ends the wait without error, so finish goes on to doLogout(false).
  backend->ScriptPending(std::vector<rclone::QueueItem>{});
  backend->SetPending({testkit::PendingFile("new.txt", 10)});
  u.logout();
  Settle();
  ASSERT_TRUE(Press("Upload now, then log out"));
  auto d = Dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Title(), "Error");
  // The count and size are those of new.txt alone, which shows that the refusal comes from a fresh
  // reading and not from the three files seen at first.
  EXPECT_THAT(toolkit::Texts(d->Body()),
              ::testing::Contains("1 file(s) (10 B) have not finished uploading to Nimbo"));
  EXPECT_TRUE(Notified().empty());
  EXPECT_EQ(rt->Agent->Status().Email, "ada@example.com");
}

// The dialog needs only a count and a sum, so empty files must still be counted and a name that is
// not valid UTF-8 must not disturb the text.
TEST_F(Leaving, OddPendingListsStillGiveACountAndASize) {
  struct Case {
    std::string name;
    std::vector<rclone::QueueItem> items;
    std::string paragraph;
  } cases[] = {
      {"sizes of 0",
       {testkit::PendingFile("a", 0), testkit::PendingFile("b", 0)},
       "2 file(s) (0 B) haven't finished uploading to Nimbo yet."},
      {"a name that is not UTF-8",
       {testkit::PendingFile("bad\xff\xfe.txt", 1000)},
       "1 file(s) (1.0 KB) haven't finished uploading to Nimbo yet."},
  };
  // 100,000 files of 10 bytes make 1,000,000 bytes, shown as "1.0 MB"; the count appears without
  // separators.
  std::vector<rclone::QueueItem> many;
  for (int i = 0; i < 100'000; i++)
    many.push_back(testkit::PendingFile("f" + std::to_string(i), 10));
  for (const auto& c : cases) {
    backend->SetPending(c.items);
    u.quit();
    Settle();
    EXPECT_THAT(LabelTexts(), ::testing::Contains(HasSubstr(c.paragraph))) << c.name;
    // Closes this row's dialog, so that the next quit is judged by a dialog of its own.
    ASSERT_TRUE(Press("Cancel")) << c.name;
  }
  backend->SetPending(many);
  u.quit();
  Settle();
  EXPECT_THAT(LabelTexts(),
              ::testing::Contains(HasSubstr("100000 file(s) (1.0 MB) haven't finished")));
  ASSERT_TRUE(Press("Cancel"));
  EXPECT_FALSE(kit.Quitting());
}

}  // namespace
}  // namespace davevizida::gui
