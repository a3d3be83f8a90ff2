// Uninstalling from Settings over the fake kit: the confirmation, the guard
// by the remove-data flag, the report, the system uninstaller and the end
// of the app a few seconds later, with the app's folders gone for good when
// asked.
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/gui/testing/app_fixture.h"
#include "internal/gui/ui.h"
#include "internal/platform/shell.h"
#include "internal/testkit/matchers.h"
#include "internal/toolkit/testface.h"

namespace davevizida::gui {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// True for files and folders alike; any failure of stat counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Starts each test with a saved account and Settings on screen. The system uninstaller goes
// through the real lookup, but for a path inside the test's own folder, so a test picks the
// outcome by what it creates under bin.
class UninstallApp : public testing::AppTest {
 protected:
  UninstallApp() {
    SaveAccount();
    // The wrapper only counts. A null launch is passed on as null, so the app still takes its
    // branch for a missing uninstaller.
    u.makeSystemUninstaller = [this] {
      systemUninstall s = systemUninstallerFor(program);
      auto launch = s.launch;
      if (launch) {
        s.launch = [this, launch] {
          launches++;
          return launch();
        };
      }
      return s;
    };
    // Stands in for stopping the background work, so a test can tell whether the app began to
    // leave and how often.
    u.stopBackground = [this] { stops++; };
    u.showSettings();
    Settle();
  }
  std::vector<std::string> Texts() const { return toolkit::Texts(toolkit::Front(*win)); }
  // The confirmation with the box as given, answered "Uninstall".
  void Confirm(bool removeData) {
    // A failed ASSERT leaves this helper only; the test that called it goes on, so its own checks
    // on the dialog still matter.
    ASSERT_TRUE(Press("Uninstall Nimbo Zovaz…"));
    if (removeData) {
      auto box = std::dynamic_pointer_cast<toolkit::Check>(
          Find("Also remove my Nimbo Zovaz settings, saved password, cache and logs from this "
               "computer",
               "check"));
      ASSERT_NE(box, nullptr);
      box->SetChecked(true);
    }
    ASSERT_TRUE(Press("Uninstall"));
  }
  // The 4 s after the report, then the app's last turn.
  void LastSeconds() {
    // The leaving thread must be asleep before the clock moves. Time advanced earlier would not
    // count for it, and the join below would then hang.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(4s);
    // The thread posts the app's last step before it ends, so after the join that step is queued
    // and settling runs it. Call this once per test, and only after a successful uninstall, as an
    // unstarted thread can't be joined.
    u.leaving.join();
    Settle();
  }
  // Three times 500,000 bytes is 1,500,000, which the dialog shows as 1.5 MB.
  std::vector<rclone::QueueItem> ThreeFiles() {
    return {testkit::PendingFile("a", 500'000), testkit::PendingFile("b", 500'000),
            testkit::PendingFile("c", 500'000)};
  }

  // Only the path is needed, as the lookup uses nothing but its folder. No test creates the
  // program itself.
  std::string program = dir.file("bin/davevizida");
  int launches = 0;
  int stops = 0;
};

// Cancelling must leave no trace: the queue is not even asked, Settings stays up and the account
// is still signed in.
TEST_F(UninstallApp, TheConfirmationAndItsCancel) {
  ASSERT_TRUE(Press("Uninstall Nimbo Zovaz…"));
  auto d = win->CurrentDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Title(), "Uninstall Nimbo Zovaz?");
  EXPECT_EQ(d->GetSize().Width, 460);
  EXPECT_THAT(Texts(), Contains("Nimbo Zovaz will disconnect, stop starting at sign-in and remove "
                                "itself from File Explorer/Finder. Files you downloaded stay on "
                                "this computer as ordinary files. Your files in Nimbo are not "
                                "affected."));
  auto box =
      std::dynamic_pointer_cast<toolkit::Check>(toolkit::FindAll(toolkit::Front(*win), "check")[0]);
  // Removing the data is an explicit choice, so the box must start unticked.
  EXPECT_FALSE(box->Checked());
  ASSERT_TRUE(Press("Cancel"));
  EXPECT_TRUE(win->Showing());
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Settings");
  EXPECT_EQ(backend->Count("Pending"), 0);
  EXPECT_EQ(rt->Agent->Status().Email, "ada@example.com");
}

// Both cases run in one fixture, so each has to end with Settings up and nothing stopped, or the
// next could not press the uninstall button again.
TEST_F(UninstallApp, ThePendingDialogByTheRemoveDataFlag) {
  struct Case {
    bool removeData;
    std::string paragraph, second;
  } cases[] = {
      {true,
       "\n\nRemoving your Nimbo Zovaz data deletes the cache those files are waiting in, so they "
       "would be lost.",
       "Discard them and uninstall…"},
      {false,
       "\n\nIf you uninstall now they stay in Nimbo Zovaz's cache on this computer and upload if "
       "you install Nimbo Zovaz again.",
       "Uninstall now, keep them on this computer"},
  };
  backend->SetPending(ThreeFiles());
  for (const auto& c : cases) {
    Confirm(c.removeData);
    auto d = win->CurrentDialog();
    ASSERT_NE(d, nullptr) << c.removeData;
    EXPECT_EQ(d->Title(), "Files are still uploading");
    EXPECT_EQ(d->GetSize().Width, 460);
    EXPECT_THAT(Texts(), Contains("3 file(s) (1.5 MB) haven't finished uploading to Nimbo yet." +
                                  c.paragraph));
    std::vector<std::string> buttons;
    for (const auto& b : toolkit::FindAll(toolkit::Front(*win), "button"))
      buttons.push_back(b->Text());
    // The order counts as well: uploading comes first, and the choice that gives up on the uploads
    // comes second.
    EXPECT_THAT(buttons, ElementsAre("Upload now, then uninstall", c.second, "Cancel"));
    EXPECT_EQ(Button(c.second)->importance,
              c.removeData ? toolkit::Importance::kDanger : toolkit::Importance::kMedium);
    // The discard button leads to one more question, which is answered "No" here. The keep button
    // would uninstall at once, so that case is cancelled instead.
    if (c.removeData) {
      ASSERT_TRUE(Press(c.second));
      EXPECT_EQ(win->CurrentDialog()->Title(), "Discard unsaved files?");
      EXPECT_THAT(Texts(), Contains("3 file(s) will be permanently lost. This cannot be undone."));
      ASSERT_TRUE(Press("No"));
    } else {
      ASSERT_TRUE(Press("Cancel"));
    }
    EXPECT_TRUE(win->Showing());
    EXPECT_EQ(win->Title(), "Nimbo Zovaz — Settings");
    EXPECT_EQ(rt->Agent->Status().Email, "ada@example.com");
    EXPECT_EQ(backend->Count("Stop"), 0);
  }
}

TEST_F(UninstallApp, KeepingTheFilesUninstallsThenStartsTheSystemUninstaller) {
  ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0700), 0);
  // It has to be a regular file. The lookup only calls stat on it and never reads the content.
  std::ofstream(dir.file("bin/uninstall.exe")) << "MZ";
  backend->SetPending(ThreeFiles());
  Confirm(false);
  ASSERT_TRUE(Press("Uninstall now, keep them on this computer"));
  auto report = win->CurrentDialog();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->Title(), "Nimbo Zovaz is uninstalled");
  std::vector<std::string> texts = Texts();
  // The line break after the full stop shows that at least one more line follows this step in the
  // report.
  EXPECT_THAT(texts, Contains(HasSubstr("Disconnected the drive.\n")));
  EXPECT_THAT(texts, Contains(HasSubstr(".\n\nWindows will now ask to remove the Nimbo Zovaz "
                                        "program files.")));
  EXPECT_FALSE(kit.Quitting());
  EXPECT_EQ(launches, 0) << "the system uninstaller waits 4 s";
  // A second uninstall meanwhile starts nothing.
  u.doUninstall(false, true);
  // If the second call had got through, its task would finish here and try to start another
  // leaving thread.
  Settle();
  LastSeconds();
  // A single stop and a single launch confirm that the second call did nothing.
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(launches, 1);
  EXPECT_TRUE(kit.Quitting());
  {
    // The app guards quitting with this mutex, so the test takes it too.
    base::MutexLock lock(u.mu);
    EXPECT_TRUE(u.quitting);
  }
  // The fake shell's record shows what was really asked of it, whereas launches only counts the
  // calls.
  auto executed = platform::shell::Executed();
  ASSERT_TRUE(executed) << executed.error().Text();
  ASSERT_EQ(executed->size(), 1u);
  EXPECT_EQ((*executed)[0].Verb, "runas");
  EXPECT_EQ((*executed)[0].File, dir.file("bin/uninstall.exe"));
  EXPECT_EQ((*executed)[0].Parameters, "");
  // The value of kShowNormal, which the launch passes.
  EXPECT_EQ((*executed)[0].Show, 1);
  // The data stays.
  EXPECT_TRUE(Exists(rt->Dirs.Config));
  EXPECT_TRUE(Exists(rt->Dirs.Logs));
}

// Covers the fallback sentence and the full removal together. With removeData set and no files
// waiting, the guard asks nothing and the report comes straight after the confirmation.
TEST_F(UninstallApp, RemovingTheDataLeavesNothingBehind) {
  // A folder of that name is not the uninstaller; a declined one is logged.
  ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("bin/uninstall.exe").c_str(), 0700), 0);
  // Writes to the log first, so the removal has to deal with a log that has been in use.
  rt->Log.Info("before the uninstall");
  Confirm(true);
  auto report = win->CurrentDialog();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->Title(), "Nimbo Zovaz is uninstalled");
  EXPECT_THAT(Texts(), Contains(HasSubstr(".\n\nRemove Nimbo Zovaz from Settings → Apps.")));
  LastSeconds();
  // The folder fails the regular file test, so launch is null and the counter never moves.
  EXPECT_EQ(launches, 0);
  EXPECT_TRUE(kit.Quitting());
  EXPECT_EQ(backend->Count("Stop"), 1) << "no shutdown after the uninstall's own stop";
  for (const std::string& d : {rt->Dirs.Config, rt->Dirs.Cache, rt->Dirs.Logs})
    EXPECT_FALSE(Exists(d)) << d;
  // What still logs after the end writes nowhere.
  u.logger().Warn("after the removal");
  // The window's logger and the runtime's are replaced separately, so both are tried. If either
  // were still the old one, the logs folder could reappear.
  rt->Log.Warn("after the removal");
  for (const std::string& d : {rt->Dirs.Config, rt->Dirs.Cache, rt->Dirs.Logs})
    EXPECT_FALSE(Exists(d)) << d;
}

// The wrapper counts before it calls, so launches is 1 although the shell refuses. The refusal
// shows only in the log, and the app quits all the same.
TEST_F(UninstallApp, ADeclinedElevationIsLoggedAndTheAppStillEnds) {
  ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0700), 0);
  std::ofstream(dir.file("bin/uninstall.exe")) << "MZ";
  ASSERT_OK(platform::shell::SetDeclineElevation(true));
  Confirm(false);
  LastSeconds();
  EXPECT_EQ(launches, 1);
  EXPECT_TRUE(kit.Quitting());
  EXPECT_TRUE(capture.Has("start system uninstaller"));
}

TEST_F(UninstallApp, AFailedUninstallKeepsTheAppRunning) {
  // The agent's uninstall stops the backend, so an error there makes the whole uninstall fail.
  backend->SetStop(base::New("device busy"));
  Confirm(false);
  auto d = win->CurrentDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Title(), "Error");
  EXPECT_THAT(toolkit::Texts(d->Body()),
              Contains(HasSubstr("Nimbo Zovaz could not finish uninstalling: ")));
  EXPECT_TRUE(capture.Has("uninstall"));
  EXPECT_EQ(stops, 0);
  // The leaving thread starts only after a success. This test therefore must not call LastSeconds,
  // which would wait for a sleeper that never comes.
  EXPECT_FALSE(u.leaving.joinable());
  EXPECT_FALSE(kit.Quitting());
}

// The pending list never empties here, so the wait can end only through the Cancel button.
TEST_F(UninstallApp, ACancelledUploadLeavesSettingsUp) {
  backend->SetPending(ThreeFiles());
  Confirm(true);
  Button("Upload now, then uninstall")->Press();
  // Runs the posted step that handles the button without waiting for the spawned task, which is
  // still busy with the uploads.
  kit.RunPosted();
  // Settling would join the wait that never ends; the dialog is up.
  auto progress = win->CurrentDialog();
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->Title(), "Uploading to Nimbo");
  Button("Cancel")->Press();
  // Settling is possible now, because the cancelled wait lets the task finish. Its last step hides
  // the dialog and starts no uninstall.
  Settle();
  EXPECT_FALSE(progress->Showing());
  EXPECT_TRUE(win->Showing());
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Settings");
  EXPECT_EQ(backend->Count("Stop"), 0);
  EXPECT_FALSE(kit.Quitting());
}

// The guard has to see three files for the dialog to appear, and a later query has to see none for
// the wait to end, hence the two scripted answers in this order.
TEST_F(UninstallApp, UploadingFirstThenUninstalls) {
  backend->ScriptPending(ThreeFiles());
  backend->ScriptPending(std::vector<rclone::QueueItem>{});
  backend->SetPending({});
  Confirm(false);
  ASSERT_TRUE(Press("Upload now, then uninstall"));
  // The report follows the wait directly, with no second question about pending files.
  EXPECT_EQ(win->CurrentDialog()->Title(), "Nimbo Zovaz is uninstalled");
  LastSeconds();
  EXPECT_TRUE(kit.Quitting());
}

}  // namespace
}  // namespace davevizida::gui
