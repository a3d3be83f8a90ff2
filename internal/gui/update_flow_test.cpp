// The app's update flow over the fake kit against a signed release feed on
// loopback: what each feed answer leads to, the notices, the ready update in
// the tray, installing through the pending-uploads dialog or the automatic
// installer, a declined elevation, and the background loop's schedule.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/config/files.h"
#include "internal/gui/testing/app_fixture.h"
#include "internal/gui/ui.h"
#include "internal/platform/shell.h"
#include "internal/testkit/matchers.h"
#include "internal/toolkit/testface.h"
#include "internal/update/health.h"
#include "internal/update/testing/release_feed.h"

namespace davevizida::gui {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Serves as the downloaded file and as the source of the manifest's size and default checksum, so
// an unchanged Release passes the download's checks.
constexpr const char* kInstaller = "the installer's bytes";
// Holds the manifest, its signature and the installer. The checker is aimed at the part before
// "stable/", which is the channel's name.
constexpr const char* kFeedPath = "/Releases/DavevIzida/stable/";

// One release as the feed publishes it; the setters change one thing each.
struct Release {
  // One step above the running version, 3.2.3, so a default Release is an ordinary update.
  std::string version = "3.2.4";
  // An empty optional leaves the field out of the manifest, which is a different case from notes
  // made of blanks.
  std::optional<std::string> notes = "Faster uploads";
  bool rollback = false;
  // Unset leaves the field out. Set to 0, it holds the release back from everyone.
  std::optional<int64_t> rollout;
  bool artifact = true;
  std::string sha256 = base::SHA256Hex(kInstaller);

  // The comma expression assigns and then yields *this, so the setters chain on a temporary. The
  // reference has to be copied within the same expression, as the case tables and the calls of
  // Publish do.
  Release& Version(std::string v) { return version = std::move(v), *this; }
  Release& Notes(std::optional<std::string> n) { return notes = std::move(n), *this; }
  Release& Rollback() { return rollback = true, *this; }
  Release& Rollout(int64_t percent) { return rollout = percent, *this; }
  Release& OtherPlatformOnly() { return artifact = false, *this; }
  Release& Sha256(std::string sum) { return sha256 = std::move(sum), *this; }
};

// Each test publishes a release, drives u as the app would, lets posted work run with Settle and
// then looks at dialogs, notices, the tray menu and Executed(). The checker, the signatures and
// the download are the real ones; only the start of the installer is recorded instead of run.
class UpdateFlow : public testing::AppTest {
 protected:
  UpdateFlow() {
    SaveAccount();
    // On by default; the tests of the automatic installer turn it on.
    AutoUpdate(false);
    // Counts a check when its checker is made, so a check that fails later is counted as well.
    // Channel and state path come from checkUpdate unchanged.
    u.newChecker = [this](std::string_view channel, std::string_view statePath) {
      checks++;
      update::Checker c = update::NewChecker(channel, statePath);
      update::testing::AimAt(c, feed, "/Releases/DavevIzida", key);
      return c;
    };
    feed.Set(std::string(kFeedPath) + "davevizida-setup.exe", {200, kInstaller, {}});
    // The tray's first tooltip would start a timer of its own on the clock.
    base::MutexLock lock(u.mu);
    u.tooltip = "Nimbo Zovaz";
  }
  // The health tracker's timer sleeps on healthClock, which goes first.
  ~UpdateFlow() override {
    if (rt) rt->StopHealth();
  }

  // Publishes the release, signed by the feed's key unless a signature is
  // given. Each manifest is issued a minute after the one before.
  void Publish(const Release& r, std::optional<std::string> signature = std::nullopt) {
    base::Json m;
    m["product"] = "davevizida";
    m["channel"] = "stable";
    m["version"] = r.version;
    // The first manifest carries 10:00, the next 10:01. The minutes have two digits and no carry,
    // so a test can publish 60 manifests before the time stops being valid.
    m["issued"] = "2026-03-01T10:" + fmt::format("{:02}", issued++) + ":00Z";
    if (r.notes) m["notes"] = *r.notes;
    if (r.artifact) {
      m["artifacts"]["windows-amd64"] = {{"url", feed.URL() + kFeedPath + "davevizida-setup.exe"},
                                         {"sha256", r.sha256},
                                         {"size", std::string(kInstaller).size()},
                                         {"kind", "nsis"}};
    } else {
      // Another platform's entry alone, so the manifest is valid and offers the version, yet the
      // download finds no package for Windows.
      m["artifacts"]["linux-amd64"] = {{"url", feed.URL() + kFeedPath + "davevizida-setup.exe"},
                                       {"sha256", r.sha256},
                                       {"kind", "nsis"}};
    }
    if (r.rollout) m["rollout"] = *r.rollout;
    if (r.rollback) m["rollback"] = true;
    PublishBytes(m.dump(), signature);
  }
  // Replaces the manifest and signature published before, which sit at fixed paths. The signature
  // covers exactly the bytes served, so the manifest must not be serialized a second time.
  void PublishBytes(const std::string& manifest, std::optional<std::string> signature) {
    feed.Set(std::string(kFeedPath) + "manifest.json", {200, manifest, {}});
    feed.Set(std::string(kFeedPath) + "manifest.json.sig",
             {200, signature.value_or(key.Sign(manifest)), {}});
  }

  // A failed assertion in this helper ends only the helper. The test goes on, with the failure
  // recorded.
  void Mount() {
    ASSERT_OK(rt->Agent->Mount(life.ctx));
    ASSERT_TRUE(rt->Agent->Status().State.Up());
  }
  void AutoUpdate(bool on) {
    ASSERT_OK(rt->Agent->UpdateSettings([&](config::Settings& s) { s.AutoUpdate = on; }));
  }
  // Follows the health tracker of a real start (its own clock, so its 30
  // minute mark never wakes).
  void StartHealth() {
    // Has to be set before StartHealth, so that the tracker sleeps on this clock and does not
    // count among the sleepers of the app's clock.
    rt->HealthClock = &healthClock;
    ASSERT_FALSE(rt->StartHealth());
  }

  // Returns a copy made under mu, as the app's tasks may replace the update at any time.
  std::optional<pendingUpdate> Ready() {
    base::MutexLock lock(u.mu);
    return u.updateReady;
  }
  std::shared_ptr<toolkit::Dialog> Dialog() const { return win->CurrentDialog(); }
  std::vector<std::string> Texts() const { return toolkit::Texts(toolkit::Front(*win)); }
  // If the record cannot be read, the test fails here and gets an empty list to go on with.
  std::vector<platform::shell::ExecuteRequest> Executed() {
    base::Result<std::vector<platform::shell::ExecuteRequest>> got = platform::shell::Executed();
    EXPECT_OK(got);
    return got.value_or(std::vector<platform::shell::ExecuteRequest>{});
  }
  // The elevated, silent start of the downloaded installer.
  platform::shell::ExecuteRequest InstallerStart() {
    // The path is read from the ready update when this is called, which works after an
    // installation too because updateReady is kept. With nothing ready the path is empty.
    return {"runas", Ready().value_or(pendingUpdate{}).path, "/S /RELAUNCH", "",
            platform::shell::kShowNormal};
  }
  // Whether a task sleeps on the clock, waiting as long as a busy machine
  // may need.
  bool Asleep() {
    return testing::Eventually([&] { return clock.Sleepers() >= 1; });
  }
  // Advances the clock and waits until a task has gone back to sleep on it
  // (sleeps counts the sleeps made before).
  void AdvanceAndWait(base::Duration d) {
    // Counted before the clock moves, since the woken task may be asleep again by the time Advance
    // returns. The second condition makes sure that a task is asleep now, so the next Advance has
    // something to wake.
    size_t before = clock.Sleeps().size();
    clock.Advance(d);
    ASSERT_TRUE(testing::Eventually(
        [&] { return clock.Sleeps().size() > before && clock.Sleepers() >= 1; }));
  }

  // Uses the base class's directory, which exists before this class's members are made.
  update::testing::ReleaseKey key{dir.path()};
  update::testing::HttpsFeed feed;
  testkit::FakeClock healthClock;
  int issued = 0;
  // Atomic because the loop's task increments it while the test reads it.
  std::atomic<int> checks = 0;
};

TEST(NotesHeadline, TheFirstMeaningfulLineCutAt120CodePoints) {
  // 112 letters, 8 blanks and 80 letters. The cut at 119 falls behind the seventh blank, so
  // trimming leaves the 112 letters before the ellipsis.
  const std::string long200 = std::string(112, 'a') + "        " + std::string(80, 'b');
  // Each character takes two bytes, so the expected 119 of them are 238 bytes. A cut that counted
  // bytes would give a shorter headline and fail.
  const std::string runes200 = [] {
    std::string s;
    for (int i = 0; i < 200; i++) s += "é";
    return s;
  }();
  // The two cases of x stand at the limit: 120 stay whole, 121 become 119 and an ellipsis. The
  // cases with several marks tell marks in a row, which all go, from marks behind a blank, which
  // stay.
  struct Case {
    std::string notes, headline;
  } cases[] = {
      {"Faster uploads\nand more", "Faster uploads"},
      {"\n   \n- \nFaster uploads", "Faster uploads"},
      {"-\n*\n•\n#\n", ""},
      {"## What's new\n- one", "What's new"},
      {"•*# item", "item"},
      {"• - * item", "- * item"},
      {"-- -x", "-x"},  // one pass: what follows a blank stays
      {"\r\n- \r\nWindows lines\r\n", "Windows lines"},
      {"", ""},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(121, 'x'), std::string(119, 'x') + "…"},
      {long200, std::string(112, 'a') + "…"},  // the cut is trimmed of its blanks
      {runes200, runes200.substr(0, 119 * 2) + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(notesHeadline(c.notes), c.headline) << c.notes;

  EXPECT_EQ(withHeadline("Ready.", "- Faster uploads"), "Ready. New: Faster uploads");
  // Notes without a meaningful line add nothing, not even the " New: " label.
  EXPECT_EQ(withHeadline("Ready.", "-\n\n"), "Ready.");
}

TEST_F(UpdateFlow, AUserAsksAndTheFeedHasNothingToInstall) {
  // logged is the message expected in the log, and empty means that none is checked. news is true
  // only for the checksum mismatch, the one case that has an installer for this platform and so
  // reaches setNews before it fails.
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string title, text, logged;
    bool news = false;  // the release notes are kept for "What's New"
  } cases[] = {
      {"bad signature", [&] { Publish({}, std::string(88, 'A')); }, "Update check failed",
       update::ErrBadSignature.Text(), "update check"},
      {"empty version", [&] { Publish(Release().Version("")); }, "Update check failed",
       R"(manifest version "" is not semver)", "update check"},
      {"10 MiB of notes", [&] { Publish(Release().Notes(std::string(10 << 20, 'n'))); },
       "Update check failed", update::ErrBadSignature.Text(), "update check"},
      {"checksum mismatch", [&] { Publish(Release().Sha256(std::string(64, '0'))); },
       "Update failed", update::ErrChecksum.Text(), "update download", true},
      {"no installer for this platform", [&] { Publish(Release().OtherPlatformOnly()); },
       "Update failed", update::ErrNoPackage.Text(), "update download"},
      {"held back", [&] { Publish(Release().Rollout(0)); }, "Nimbo Zovaz is up to date",
       "You have the latest version available to you (3.2.3).",
       "update held back by staged rollout"},
      {"blocked",
       [&] {
         // The file stays for the cases that follow. They publish 3.2.3, so a block on 3.2.4 does
         // not change their result.
         ASSERT_OK(config::WriteFileAtomic(rt->Dirs.Config + "/update-health.json",
                                           R"({"blocked": ["3.2.4"]})", 0600));
         Publish({});
       },
       "Nimbo Zovaz is up to date", "You have the latest version available to you (3.2.3).",
       "update skipped: this version was reverted here after it kept stopping"},
      {"rollback to the running version", [&] { Publish(Release().Version("3.2.3").Rollback()); },
       "Nimbo Zovaz is up to date", "You have the latest version available to you (3.2.3).", ""},
      {"the running version", [&] { Publish(Release().Version("3.2.3")); },
       "Nimbo Zovaz is up to date", "You have the latest version available to you (3.2.3).", ""},
  };
  u.showSettings();
  Settle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The checksum case leaves its notes behind, and without this the next case would find them.
      base::MutexLock lock(u.mu);
      u.newsVersion.clear();
      u.newsNotes.clear();
    }
    c.publish();
    u.checkUpdate(true);
    Settle();
    auto d = Dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetType(), toolkit::Dialog::Type::kInformation);
    EXPECT_EQ(d->Title(), c.title);
    EXPECT_THAT(Texts(), Contains(::testing::HasSubstr(c.text)));
    if (!c.logged.empty()) {
      EXPECT_TRUE(capture.Has(c.logged));
    }
    // Each case ends before updateReady is set, so the tray has nothing to offer and no installer
    // starts.
    EXPECT_FALSE(Ready());
    EXPECT_THAT(MenuLabels(), Not(Contains(::testing::StartsWith("Install Update"))));
    EXPECT_THAT(Executed(), IsEmpty());
    EXPECT_FALSE(kit.Quitting());
    {
      base::MutexLock lock(u.mu);
      EXPECT_EQ(u.newsNotes, c.news ? "Faster uploads" : "");
    }
    // Closes the dialog, so that the next case's Dialog() is its own.
    ASSERT_TRUE(Press("OK"));
  }
}

// Automatic updates are off here, so a finished download leads to a notice. Each case replaces the
// ready update of the one before, and the last leaves 3.2.2, which the failed download at the end
// must not disturb.
TEST_F(UpdateFlow, BackgroundChecksTellByNoticesOnly) {
  struct Case {
    std::string name;
    Release release;
    std::string notice;
    bool news;
  } cases[] = {
      {"update with notes", Release().Notes("\n- \nFaster uploads\n- smaller fixes"),
       "Nimbo Zovaz 3.2.4 is ready. Choose \"Install Update\" from the Nimbo Zovaz menu. New: "
       "Faster uploads",
       true},
      {"update without notes", Release().Version("3.2.5").Notes(std::nullopt),
       "Nimbo Zovaz 3.2.5 is ready. Choose \"Install Update\" from the Nimbo Zovaz menu.", false},
      {"signed rollback", Release().Version("3.2.2").Notes("  \n ").Rollback(),
       "Nimbo has withdrawn this version. Choose \"Install Update 3.2.2\" from the Nimbo Zovaz "
       "menu to go back to the previous release.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      base::MutexLock lock(u.mu);
      u.newsNotes.clear();
      u.newsVersion.clear();
    }
    // Notices pile up over the cases, so each case looks for exactly one more than before.
    size_t notified = Notified().size();
    Publish(c.release);
    u.checkUpdate(false);
    Settle();
    ASSERT_EQ(Notified().size(), notified + 1);
    EXPECT_EQ(Notified().back(), c.notice);
    ASSERT_TRUE(Ready());
    EXPECT_EQ(Ready()->version, c.release.version);
    EXPECT_EQ(Ready()->rollback, c.release.rollback);
    EXPECT_EQ(Ready()->artifact.SHA256, base::SHA256Hex(kInstaller));
    // Reads the file from disk, which shows that the path kept for the installer leads to the
    // whole download.
    EXPECT_EQ(config::ReadFile(Ready()->path), kInstaller);
    EXPECT_THAT(MenuLabels(), Contains("Install Update " + c.release.version + "…"));
    auto news = "What's New in " + c.release.version + "…";
    if (c.news) {
      EXPECT_THAT(MenuLabels(), Contains(news));
    } else {
      // Missing or blank notes make setNews return before it stores anything. The fields were
      // cleared above, so the menu has no entry left from an earlier case.
      EXPECT_THAT(MenuLabels(), Not(Contains(::testing::StartsWith("What's New"))));
    }
    EXPECT_TRUE(win->dialogs.empty()) << "a background check shows no dialog";
  }
  // A failed download keeps the update that is ready.
  Publish(Release().Version("3.2.6").Sha256(std::string(64, 'f')));
  u.checkUpdate(false);
  Settle();
  ASSERT_TRUE(Ready());
  EXPECT_EQ(Ready()->version, "3.2.2");
  EXPECT_TRUE(capture.Has("update download"));
  EXPECT_THAT(Executed(), IsEmpty());
}

TEST_F(UpdateFlow, WhatsNewShowsTheNotesOverTheWindow) {
  // The outer blanks are trimmed, but the empty line and the bullet inside stay: unlike the
  // notice's headline, the dialog shows the notes whole.
  Publish(Release().Notes("  Faster uploads\n\n- Smaller fixes  "));
  u.checkUpdate(false);
  Settle();
  ASSERT_TRUE(ClickMenu("What's New in 3.2.4…"));
  Settle();
  EXPECT_TRUE(win->Showing());
  auto d = Dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Title(), "What's New in Nimbo Zovaz 3.2.4");
  EXPECT_EQ(d->GetSize().Width, 480);
  EXPECT_EQ(d->GetSize().Height, 320);
  auto label = toolkit::FindByText(d->Body(), "Faster uploads\n\n- Smaller fixes", "label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<toolkit::Label>(label)->wrapping, toolkit::Wrapping::kWord);
  ASSERT_EQ(d->Buttons().size(), 1u);
  EXPECT_EQ(d->Buttons()[0]->Text(), "OK");
  EXPECT_EQ(u.presented, 0) << "no page of its own";
}

TEST_F(UpdateFlow, AUserCheckWithUploadsWaitingAsksFirstThenInstalls) {
  // Without a running tracker doApply would skip the record that the end of this test reads.
  StartHealth();
  Mount();
  // Three files of 500,000 bytes give the 1.5 MB in the dialog's text.
  backend->SetPending({testkit::PendingFile("a.txt", 500'000),
                       testkit::PendingFile("b.txt", 500'000),
                       testkit::PendingFile("c.txt", 500'000)});
  Publish({});
  u.showSettings();
  Settle();
  ASSERT_TRUE(Press("Check for Updates"));

  // The download is complete and the tray offers the update before the question is answered, so a
  // user who declines can still install later.
  EXPECT_THAT(MenuLabels(), Contains("Install Update 3.2.4…"));
  auto d = Dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Title(), "Files are still uploading");
  EXPECT_THAT(Texts(), Contains(::testing::StartsWith(
                           "3 file(s) (1.5 MB) haven't finished uploading to Nimbo yet.")));
  EXPECT_THAT(Executed(), IsEmpty()) << "nothing installs before the answer";

  ASSERT_TRUE(Press("Install the update now, upload later"));
  EXPECT_THAT(Executed(), ElementsAre(InstallerStart()));
  EXPECT_EQ(InstallerStart().File, rt->Dirs.UpdateDir() + "/davevizida-setup.exe");
  EXPECT_TRUE(kit.Quitting());
  EXPECT_FALSE(backend->Running()) << "the agent was stopped first";

  // Loaded from disk, where the next start of the app would find the record.
  base::Result<update::HealthState> health =
      update::LoadHealth(rt->Dirs.Config + "/update-health.json");
  ASSERT_OK(health);
  ASSERT_TRUE(health->Pending);
  EXPECT_EQ(health->Pending->Version, "3.2.4");
  EXPECT_EQ(health->Pending->From, "3.2.3");
  ASSERT_TRUE(health->Pending->Installer);
  EXPECT_EQ(health->Pending->Installer->Path, InstallerStart().File);
  EXPECT_EQ(health->Pending->Installer->SHA256, base::SHA256Hex(kInstaller));

  // Once quitting, nothing else installs.
  EXPECT_FALSE(guiAutoEnv(u).Target());
  // The update is still ready, but applying was left set by the installation, so doApply returns
  // before it does anything.
  u.applyUpdate();
  Settle();
  EXPECT_EQ(Executed().size(), 1u);
}

TEST_F(UpdateFlow, AFailedInstallerStartKeepsTheUpdateAndRemountsOnlyADriveThatWasUp) {
  // Makes the start of the installer fail with ErrCancelled, the way a refused permission prompt
  // does.
  ASSERT_OK(platform::shell::SetDeclineElevation(true));
  // Both rounds share one app, so the second also shows that the first failure left it able to try
  // again.
  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "mounted" : "disconnected");
    Mount();
    // Disconnected by the user: the drive stays down after a failed start.
    if (!up) {
      ASSERT_OK(rt->Agent->Unmount(life.ctx, false));
    }
    // Forgets the start made by Mount above, so the count below holds only the remount: one for a
    // drive that was up, none for one the user disconnected.
    backend->ClearCalls();
    Publish({});
    // With no uploads waiting, a check the user asked for goes on to the installation without a
    // question.
    u.checkUpdate(true);
    Settle();

    EXPECT_EQ(win->Title(), "Nimbo Zovaz");
    auto d = Dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetType(), toolkit::Dialog::Type::kError);
    EXPECT_THAT(Texts(), Contains(platform::shell::ErrCancelled.Text()));
    EXPECT_TRUE(capture.Has("apply update"));
    EXPECT_EQ(backend->Count("Start"), up ? 1 : 0);
    EXPECT_EQ(backend->Running(), up);
    EXPECT_FALSE(kit.Quitting());
    ASSERT_TRUE(Ready());
    EXPECT_THAT(MenuLabels(), Contains("Install Update 3.2.4…"));
    ASSERT_TRUE(Press("OK"));
  }
  // The tray tries again, and an accepted elevation installs.
  ASSERT_OK(platform::shell::SetDeclineElevation(false));
  ASSERT_TRUE(ClickMenu("Install Update 3.2.4…"));
  Settle();
  // Exactly one start in the whole test: the two declined ones were not recorded.
  EXPECT_THAT(Executed(), ElementsAre(InstallerStart()));
  EXPECT_TRUE(kit.Quitting());
}

TEST_F(UpdateFlow, ARollbackInstallsWithoutARecordForTheHealthCheck) {
  // The tracker runs, so a missing record comes from the rollback and not from a missing tracker.
  StartHealth();
  Publish(Release().Version("3.2.2").Rollback());
  u.checkUpdate(true);
  Settle();
  EXPECT_THAT(Executed(), ElementsAre(InstallerStart()));
  EXPECT_TRUE(capture.Has("signed rollback offered"));
  base::Result<update::HealthState> health =
      update::LoadHealth(rt->Dirs.Config + "/update-health.json");
  ASSERT_OK(health);
  EXPECT_FALSE(health->Pending);
}

TEST_F(UpdateFlow, OneInstallationAtATime) {
  Publish({});
  u.checkUpdate(false);
  Settle();
  std::optional<pendingUpdate> ready = Ready();
  ASSERT_TRUE(ready);
  {
    base::MutexLock lock(u.mu);
    // Stands in for an installation under way in another task.
    u.applying = true;
  }
  // The second caller gets an empty error, not a failure, so no error dialog would follow.
  EXPECT_OK(u.doApply(*ready));
  EXPECT_THAT(Executed(), IsEmpty());
  EXPECT_EQ(backend->Count("Stop"), 0);
  EXPECT_FALSE(kit.Quitting());
}

TEST_F(UpdateFlow, TheAutomaticInstallerTakesAReadyUpdateOnce) {
  AutoUpdate(true);
  Publish({});
  u.checkUpdate(false);
  Settle();
  // The installer has given its notice and sleeps through the announced minute.
  ASSERT_TRUE(Asleep());
  // A second start while it waits runs nothing more.
  u.startAutoInstall();
  // Downloads the same release again and reaches startAutoInstall by the usual way, where
  // autoRunning turns it back like the direct call above. One sleeper and one notice show it.
  u.checkUpdate(false);
  Settle();
  EXPECT_EQ(clock.Sleepers(), 1);
  EXPECT_THAT(Notified(), ElementsAre("Nimbo Zovaz will update to 3.2.4 in 1 minute. Your files "
                                      "stay safe and it starts again by itself. Windows will ask "
                                      "for permission once."));
  clock.Advance(60s);
  // The installation runs in its own task and posts Quit at the end, so each try has to run the
  // posted work before it looks.
  ASSERT_TRUE(testing::Eventually([&] {
    Settle();
    return kit.Quitting();
  }));
  // Waits for the installer's task to end, since autoRunning is cleared after Quit has been
  // posted.
  u.timers.Join();
  EXPECT_THAT(Executed(), ElementsAre(InstallerStart()));
  EXPECT_TRUE(capture.Has("automatic update"));
  base::MutexLock lock(u.mu);
  EXPECT_FALSE(u.autoRunning);
}

TEST_F(UpdateFlow, TheAutomaticInstallersEndings) {
  // duringNotice runs while the installer sleeps through the announced minute, and notices lists
  // what the whole case gives, in order. The rollback stands last because a successful
  // installation leaves applying set, after which no further case could install.
  struct Case {
    std::string name;
    Release release;
    std::function<void()> duringNotice;
    std::vector<std::string> notices;
    bool installed;
  } cases[] = {
      {"declined elevation",
       Release(),
       [] { ASSERT_OK(platform::shell::SetDeclineElevation(true)); },
       {"Nimbo Zovaz will update to 3.2.4 in 1 minute. Your files stay safe and it starts again "
        "by itself. Windows will ask for permission once.",
        "Nimbo Zovaz could not update automatically (" + platform::shell::ErrCancelled.Text() +
            "). Choose the update from the Nimbo Zovaz menu to try again."},
       false},
      {"switched off meanwhile",
       Release(),
       [&] { AutoUpdate(false); },
       {"Nimbo Zovaz will update to 3.2.4 in 1 minute. Your files stay safe and it starts again "
        "by itself. Windows will ask for permission once.",
        "Automatic updates are off. Choose \"Install Update 3.2.4\" from the Nimbo Zovaz menu "
        "when you are ready."},
       false},
      {"quitting meanwhile",
       Release(),
       [&] {
         // Makes Target() empty, so after the first notice the installer neither installs nor
         // gives a second one.
         base::MutexLock lock(u.mu);
         u.quitting = true;
       },
       {"Nimbo Zovaz will update to 3.2.4 in 1 minute. Your files stay safe and it starts again "
        "by itself. Windows will ask for permission once."},
       false},
      {"signed rollback",
       Release().Version("3.2.2").Rollback(),
       [] {},
       {"Nimbo has withdrawn this version. Nimbo Zovaz will go back to 3.2.2 in 1 minute. Your "
        "files stay safe and it starts again by itself. Windows will ask for permission once."},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the case before changed: the declined elevation, the setting, the quitting flag
    // and the ready update.
    ASSERT_OK(platform::shell::SetDeclineElevation(false));
    AutoUpdate(true);
    {
      base::MutexLock lock(u.mu);
      u.quitting = false;
      u.updateReady.reset();
    }
    size_t notified = Notified().size();
    size_t executed = Executed().size();
    Publish(c.release);
    u.checkUpdate(false);
    Settle();
    ASSERT_TRUE(Asleep());
    c.duringNotice();
    clock.Advance(60s);
    // autoRunning is cleared as the task's last step, so by then the closing notice has been
    // given.
    ASSERT_TRUE(testing::Eventually([&] {
      base::MutexLock lock(u.mu);
      return !u.autoRunning;
    }));
    Settle();
    std::vector<std::string> notices = Notified();
    // Drops the notices of earlier cases, so the rest can be compared as a whole.
    notices.erase(notices.begin(), notices.begin() + static_cast<ptrdiff_t>(notified));
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(Executed().size(), executed + (c.installed ? 1 : 0));
  }
}

TEST_F(UpdateFlow, TheLoopChecksOnlyWhileAutomaticUpdatesAreOn) {
  // Every check fails at the manifest, so nothing is downloaded and no installer's sleep mixes
  // with the loop's on the clock.
  feed.Set(std::string(kFeedPath) + "manifest.json", {404, "gone", {}});
  u.spawnTimer([this] { u.updateLoop(); });
  ASSERT_TRUE(Asleep());
  AdvanceAndWait(2min);
  AdvanceAndWait(6h);
  EXPECT_EQ(checks, 0) << "off from the start: no check at all";

  AutoUpdate(true);
  EXPECT_EQ(checks, 0) << "switching on waits for the next wake";
  // No check has been made yet, so the first wake with the setting on checks without comparing
  // times.
  AdvanceAndWait(6h);
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(capture.Has("update check"));
  // Exactly 6 hours after the last check, which is enough because the comparison includes
  // equality.
  AdvanceAndWait(6h);
  EXPECT_EQ(checks, 2);
  AutoUpdate(false);
  AdvanceAndWait(6h);
  EXPECT_EQ(checks, 2);
  // One sleep of 2 minutes, then one of 6 hours after each of the five wakes, whether or not that
  // wake made a check.
  EXPECT_THAT(clock.Sleeps(), ElementsAre(2min, 6h, 6h, 6h, 6h, 6h));
}

TEST_F(UpdateFlow, TheFirstCheckComesTwoMinutesAfterTheStart) {
  AutoUpdate(true);
  feed.Set(std::string(kFeedPath) + "manifest.json", {404, "gone", {}});
  u.spawnTimer([this] { u.updateLoop(); });
  ASSERT_TRUE(Asleep());
  // One second short of the first wake. AdvanceAndWait would not do here, as it waits for a new
  // sleep and the loop is still in its first.
  clock.Advance(119s);
  EXPECT_EQ(checks, 0);
  // Completes the 2 minutes. The loop goes back to sleep only after checkUpdate returns, so the
  // check is over when the count is read.
  AdvanceAndWait(1s);
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(win->dialogs.empty()) << "a failed background check shows nothing";
}

}  // namespace
}  // namespace davevizida::gui
