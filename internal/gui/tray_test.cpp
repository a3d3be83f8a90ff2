// The tray's texts and menu, and the app's reaction to statuses, over the
// fake kit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/storage.h"
#include "internal/base/text.h"
#include "internal/gui/testing/app_fixture.h"
#include "internal/gui/ui.h"
#include "internal/testkit/matchers.h"
#include "internal/toolkit/testface.h"

namespace davevizida::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A signed-in, mounted status with the given counts. Uploads queued and in progress add up to the
// pending number, so 2 and 1 read as 3 files. Tests overwrite State to get other states that still
// have an account and a mount point, and set the quota themselves where they need one.
agent::Status Mounted(int64_t queued, int64_t inProgress, int64_t bytes, int64_t deletesQueued,
                      int64_t deletesDone) {
  agent::Status st;
  st.State = agent::kStateMounted;
  st.Email = "ada@example.com";
  st.MountPoint = "Z:";
  st.UploadsQueued = queued;
  st.UploadsInProgress = inProgress;
  st.PendingBytes = bytes;
  st.DeletesQueued = deletesQueued;
  st.DeletesDone = deletesDone;
  return st;
}

// Only the state is set. The email stays empty, which refreshTray takes as signed out.
agent::Status InState(const agent::State& state) {
  agent::Status st;
  st.State = state;
  return st;
}

TEST(StatusHeadline, SaysWhatTheDriveIsDoing) {
  // Uploads and deletions both wait here, and the expected text names only the 2 uploads: the
  // offline branch returns before it looks at deletions. The second status has no uploads, so its
  // 5,000 - 1,000 = 4,000 remaining deletions are shown.
  agent::Status reconnectingBoth = Mounted(2, 0, 10, 50, 3);
  reconnectingBoth.State = agent::kStateReconnecting;
  agent::Status reconnectingDeletes = Mounted(0, 0, 0, 5000, 1000);
  reconnectingDeletes.State = agent::kStateReconnecting;
  struct Case {
    std::string name;
    agent::Status st;
    std::string want;
  } cases[] = {
      {"mounted, nothing waiting", Mounted(0, 0, 0, 0, 0), "Nimbo is up to date"},
      {"uploads and deletions", Mounted(2, 1, 1'500'000, 1200, 10),
       "Uploading 3 file(s) — 1.5 MB left · Deleting in Nimbo: 10 of 1,200"},
      {"uploads only", Mounted(0, 1, 999, 0, 0), "Uploading 1 file(s) — 999 B left"},
      {"deletions only", Mounted(0, 0, 0, 7, 2), "Deleting in Nimbo: 2 of 7"},
      {"all deletions done", Mounted(0, 0, 0, 7, 7), "Nimbo is up to date"},
      {"more done than queued", Mounted(0, 0, 0, 3, 9), "Nimbo is up to date"},
      {"negative counts", Mounted(-4, -1, -100, -3, 0), "Nimbo is up to date"},
      {"reconnecting with both", reconnectingBoth,
       "Offline — reconnecting to Nimbo (2 file(s) waiting to upload)"},
      {"reconnecting with deletions", reconnectingDeletes,
       "Offline — reconnecting to Nimbo (4,000 deletion(s) waiting)"},
      {"reconnecting", InState(agent::kStateReconnecting), "Offline — reconnecting to Nimbo…"},
      {"stopped", InState(agent::kStateStopped), "Zovaz disconnected"},
      {"starting", InState(agent::kStateStarting), "Connecting to Nimbo…"},
      {"retrying", InState(agent::kStateRetrying), "Reconnecting to Nimbo…"},
      {"stopping", InState(agent::kStateStopping), "Disconnecting…"},
      {"needs login", InState(agent::kStateNeedsLogin), "Sign-in needed"},
      {"signed out", InState(agent::kStateSignedOut), "Not signed in"},
      {"an unknown state", InState(agent::State("dancing")), "Not signed in"},
      {"no state at all", InState(agent::State()), "Not signed in"},
  };
  // The table also covers counts that make no sense: 9 done of 3 queued, or negative values, leave
  // nothing above zero, so no part is added and the headline is the idle one. The case name is
  // printed because the loop shares one expectation.
  for (const auto& c : cases) EXPECT_EQ(statusHeadline(c.st), c.want) << c.name;
}

// The short form needs three things at once: a text at the limit, the mounted state and deletions
// left. Each of the last three expectations takes one of them away.
TEST(TrayTooltip, TakesTheShortFormOnlyForALongMountedDeletion) {
  agent::Status both = Mounted(2, 1, 1'500'000'000'000, 1'234'567, 12'345);
  std::string longHeadline = statusHeadline(both);
  // Guards the test's own premise: with a headline under the limit the short form would not be
  // tried at all.
  ASSERT_GE(base::RuneCount("Nimbo Zovaz — " + longHeadline), 64u);
  EXPECT_EQ(trayTooltip(longHeadline, both),
            "Nimbo Zovaz — Deleting 12,345 of 1,234,567 · uploading 3");
  // The long headline is passed again although this status has no uploads. The function takes the
  // headline as given and the counts from the status, so the upload suffix disappears.
  agent::Status deletesOnly = Mounted(0, 0, 0, 1'234'567, 12'345);
  EXPECT_EQ(trayTooltip(longHeadline, deletesOnly), "Nimbo Zovaz — Deleting 12,345 of 1,234,567");
  // Short enough, not mounted, or nothing to delete: the headline stays.
  EXPECT_EQ(trayTooltip("Nimbo is up to date", both), "Nimbo Zovaz — Nimbo is up to date");
  agent::Status offline = both;
  offline.State = agent::kStateReconnecting;
  // The result is still over the limit here; cutting it is the job of setTrayTooltip.
  EXPECT_EQ(trayTooltip(longHeadline, offline), "Nimbo Zovaz — " + longHeadline);
  EXPECT_EQ(trayTooltip(longHeadline, Mounted(3, 0, 10, 0, 0)), "Nimbo Zovaz — " + longHeadline);
}

// The message is added on a second line while reconnecting, but a stopped drive shows its headline
// alone even when it carries a message.
TEST(SettingsStatus, AddsTheOfflineReason) {
  agent::Status offline = InState(agent::kStateReconnecting);
  offline.Message = "Nimbo cannot be reached.";
  EXPECT_EQ(settingsStatus(offline), "Offline — reconnecting to Nimbo…\nNimbo cannot be reached.");
  agent::Status stopped = InState(agent::kStateStopped);
  stopped.Message = "rclone is missing.";
  EXPECT_EQ(settingsStatus(stopped), "Zovaz disconnected");
}

using Tray = testing::AppTest;

// One app object goes through four statuses, each of which differs from the view before it, so
// every call builds a new menu. In the expected labels, brackets mark disabled rows and "-" a
// separator.
TEST_F(Tray, MenuRowsFollowTheStatus) {
  agent::Status out = InState(agent::kStateSignedOut);
  u.refreshTray(out);
  EXPECT_THAT(MenuLabels(), ElementsAre("[Not signed in]", "Sign In…", "-", "Nimbo Dashboard",
                                        "Settings…", "-", "Quit Nimbo Zovaz"));
  ASSERT_FALSE(kit.menus.empty());
  EXPECT_TRUE(kit.menus.back().Items.back().IsQuit);
  EXPECT_EQ(kit.menus.back().Label, "Nimbo Zovaz");

  // One queued upload is enough for the "Upload Pending Files Now" row, and a positive quota
  // without a storage warning brings the "used" line.
  agent::Status up = Mounted(1, 0, 2000, 0, 0);
  up.QuotaBytes = 2'000'000'000;
  up.UsedBytes = 1'500'000;
  u.refreshTray(up);
  EXPECT_THAT(MenuLabels(),
              ElementsAre("[Uploading 1 file(s) — 2.0 KB left]", "Open Nimbo Zovaz (Z:)",
                          "Upload Pending Files Now", "Refresh File List", "-", "[ada@example.com]",
                          "[1.5 MB of 2 GB used]", "Nimbo Dashboard", "Settings…", "Badges…",
                          "S3 Keys…", "Log Out…", "-", "Quit Nimbo Zovaz"));

  // Reconnecting counts as mounted; no quota, no "used" line.
  agent::Status offline = Mounted(0, 0, 0, 0, 0);
  offline.State = agent::kStateReconnecting;
  u.refreshTray(offline);
  EXPECT_THAT(MenuLabels(),
              ElementsAre("[Offline — reconnecting to Nimbo…]", "Open Nimbo Zovaz (Z:)",
                          "Refresh File List", "-", "[ada@example.com]", "Nimbo Dashboard",
                          "Settings…", "Badges…", "S3 Keys…", "Log Out…", "-", "Quit Nimbo Zovaz"));

  // The email is still set but the state is not up, so "Connect Zovaz" takes the place of the open
  // and refresh rows while the account rows stay.
  agent::Status stopped = Mounted(0, 0, 0, 0, 0);
  stopped.State = agent::kStateStopped;
  // A negative quota counts as none: the "used" line needs a value above zero.
  stopped.QuotaBytes = -5;
  u.refreshTray(stopped);
  EXPECT_THAT(MenuLabels(),
              ElementsAre("[Zovaz disconnected]", "Connect Zovaz", "-", "[ada@example.com]",
                          "Nimbo Dashboard", "Settings…", "Badges…", "S3 Keys…", "Log Out…", "-",
                          "Quit Nimbo Zovaz"));
}

// The quota is positive, so the "used" line would appear if the warning did not suppress it. 960
// MB of 1,000 MB is 96 percent, in keeping with the level set below.
TEST_F(Tray, AStorageWarningHidesTheUsedLineAndOffersMoreSpace) {
  agent::Status full = Mounted(0, 0, 0, 0, 0);
  full.QuotaBytes = 1'000'000'000;
  full.UsedBytes = 960'000'000;
  full.StorageLevel = "warn_95";
  std::string warning = agent::StorageLine(full);
  // An empty warning would mean that refreshTray adds neither the warning row nor "Get More
  // Space…", so this stops the test before the menu is compared.
  ASSERT_FALSE(warning.empty());
  u.refreshTray(full);
  EXPECT_THAT(MenuLabels(),
              ElementsAre("[Nimbo is up to date]", "[" + warning + "]", "Get More Space…",
                          "Open Nimbo Zovaz (Z:)", "Refresh File List", "-", "[ada@example.com]",
                          "Nimbo Dashboard", "Settings…", "Badges…", "S3 Keys…", "Log Out…", "-",
                          "Quit Nimbo Zovaz"));
  EXPECT_EQ(settingsStatus(full), "Nimbo is up to date\n" + warning);
}

// Follows the number of menus and tooltips handed to the kit: an equal view must add none, while a
// change in the app object alone must add a menu although the status is the same.
TEST_F(Tray, AnEqualViewTouchesNothingAndAnUpdateAloneRebuilds) {
  agent::Status up = Mounted(0, 0, 0, 0, 0);
  u.refreshTray(up);
  ASSERT_EQ(kit.menus.size(), 1u);
  ASSERT_EQ(kit.tooltips.size(), 1u);
  // The agent republishes every poll; a changed time or version is not
  // something the tray shows.
  agent::Status again = up;
  again.Version = "9.9.9";
  again.Since = base::Time::Unix(1, 0);
  u.refreshTray(again);
  EXPECT_EQ(kit.menus.size(), 1u);
  EXPECT_EQ(kit.tooltips.size(), 1u);

  {
    // The field is guarded by mu, and the lock sits in a block of its own because refreshTray
    // takes mu again right after.
    base::MutexLock lock(u.mu);
    u.updateReady = pendingUpdate{"", {}, "3.3.0", false};
  }
  u.refreshTray(again);
  ASSERT_EQ(kit.menus.size(), 2u);
  EXPECT_THAT(MenuLabels(), ::testing::Contains("Install Update 3.3.0…"));
  {
    base::MutexLock lock(u.mu);
    // A news version alone does not enter the view; refreshTray copies it only when there are
    // notes. The menu count therefore stays at 2 until the notes are set below.
    u.newsVersion = "3.2.3";
  }
  u.refreshTray(again);
  EXPECT_EQ(kit.menus.size(), 2u) << "a version without notes shows nothing new";
  {
    base::MutexLock lock(u.mu);
    u.newsNotes = "Faster uploads.";
  }
  u.refreshTray(again);
  EXPECT_THAT(MenuLabels(), ::testing::Contains("What's New in 3.2.3…"));
}

// Three texts are set directly and the timer started by the first one repeats the last, which
// makes the 4 tooltips expected at the end.
TEST_F(Tray, TooltipsAreCutAndTheFirstIsSetAgainLater) {
  u.setTrayTooltip(std::string(70, 'x'));
  ASSERT_EQ(kit.tooltips.size(), 1u);
  EXPECT_EQ(kit.tooltips[0], std::string(62, 'x') + "…");
  // Code points, not bytes: 63 of them (126 bytes) stay whole.
  std::string wide;
  for (int i = 0; i < 63; i++) wide += "é";
  u.setTrayTooltip(wide);
  EXPECT_EQ(kit.tooltips.back(), wide);
  // Each invalid byte counts as one code point, so 80 of them are over the limit and 62 bytes are
  // kept before the ellipsis.
  std::string invalid(80, '\xff');
  u.setTrayTooltip(invalid);
  EXPECT_EQ(kit.tooltips.back(), std::string(62, '\xff') + "…");

  // 3 s after the first, the latest is set once more.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(3s);
  ASSERT_TRUE(kit.WaitForPost());
  kit.RunPosted();
  ASSERT_EQ(kit.tooltips.size(), 4u);
  // Index 2 is the third text set, so the repeat carries the latest tooltip and not the one that
  // started the timer.
  EXPECT_EQ(kit.tooltips.back(), kit.tooltips[2]);
  EXPECT_EQ(clock.Sleepers(), 0) << "only the first tooltip is set again";
}

// Without a desktop refreshTray returns before it compares or stores a view.
TEST_F(Tray, WithoutTrayNothingIsTouched) {
  u.desk = nullptr;
  u.refreshTray(Mounted(0, 0, 0, 0, 0));
  EXPECT_TRUE(kit.menus.empty());
  EXPECT_TRUE(kit.tooltips.empty());
}

using Shell = testing::AppTest;

// The steps share one app object and their order matters, since a notification depends on the
// state before it: mounted after starting says the drive is ready, mounted after reconnecting says
// the connection is back. A repeated state stays silent even with a new message, and so does an
// unknown one.
TEST_F(Shell, StatusChangesNotifyByTransition) {
  auto st = [&](const agent::State& s, std::string message = "") {
    agent::Status out = Mounted(0, 0, 0, 0, 0);
    out.MountPoint = "/home/ada/Nimbo";
    out.State = s;
    out.Message = std::move(message);
    return out;
  };
  struct Step {
    agent::Status status;
    std::vector<std::string> notified;
  } steps[] = {
      // The first status always differs from the empty state.
      {st(agent::kStateStopped, "rclone is missing; reinstall Nimbo Zovaz."),
       {"rclone is missing; reinstall Nimbo Zovaz."}},
      {st(agent::kStateStopped, "another message, same state"), {}},
      {st(agent::kStateStarting), {}},
      {st(agent::kStateMounted), {"Your Nimbo drive is ready at /home/ada/Nimbo"}},
      {st(agent::kStateMounted), {}},
      {st(agent::kStateReconnecting),
       {"Can't reach Nimbo. Files on this computer still open, and your changes upload when the "
        "connection is back."}},
      {st(agent::kStateMounted),
       {"Connected to Nimbo again. Changes made meanwhile are uploading."}},
      {st(agent::kStateStopped), {}},
      {st(agent::kStateMounted, "Uploads resumed."),
       {"Your Nimbo drive is ready at /home/ada/Nimbo. Uploads resumed."}},
      {st(agent::State("dancing")), {}},
  };
  // Notified() keeps growing over the whole test, so seen marks where the current step's own
  // notifications begin.
  size_t seen = 0;
  for (size_t i = 0; i < std::size(steps); i++) {
    u.onStatus(steps[i].status);
    Settle();
    std::vector<std::string> all = Notified();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    EXPECT_EQ(fresh, steps[i].notified) << "step " << i;
  }
}

// The same sentence must reach the user twice, as a notification and as a label on the sign-in
// page that opens, while the tray's first row shows the short headline.
TEST_F(Shell, NeedsLoginNotifiesAndOpensSignIn) {
  SaveAccount();
  u.onStatus(Status("needs_login"));
  Settle();
  const std::string sentence = "Nimbo did not accept your saved password. Please sign in again.";
  EXPECT_THAT(Notified(), ElementsAre(sentence));
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Sign In");
  EXPECT_NE(Find(sentence, "label"), nullptr);
  EXPECT_THAT(MenuLabels().front(), "[Sign-in needed]");
}

TEST_F(Shell, TheStatusRowOfSettingsFollows) {
  SaveAccount();
  u.showSettings();
  Settle();
  ASSERT_EQ(win->Title(), "Nimbo Zovaz — Settings");
  u.onStatus(Mounted(0, 0, 0, 0, 0));
  EXPECT_NE(Find("Nimbo is up to date", "label"), nullptr);
  // A page that replaced Settings leaves the label written harmlessly.
  u.notYet();
  u.onStatus(Mounted(0, 0, 0, 4, 1));
  // Held to the end of the test, because both checks below read a field guarded by mu.
  base::MutexLock lock(u.mu);
  ASSERT_NE(u.statusLabel, nullptr);
  EXPECT_EQ(u.statusLabel->Text(), "Deleting in Nimbo: 1 of 4");
}

// The two files of 1,000 and 500 bytes must come back in the refusal as 2 files and 1,500 bytes,
// and the app must go on running. Forcing skips that refusal with the same files still waiting.
TEST_F(Shell, QuitIsRefusedWhileUploadsWaitUnlessForced) {
  SaveAccount();
  backend->SetPending({testkit::PendingFile("a.txt", 1000), testkit::PendingFile("b.txt", 500)});
  base::Error refused = u.quitHook(false);
  const auto* pending = base::As<agent::PendingUploadsError>(refused);
  ASSERT_NE(pending, nullptr) << refused.Text();
  EXPECT_EQ(pending->Files, 2);
  EXPECT_EQ(pending->Bytes, 1500);
  Settle();
  EXPECT_FALSE(kit.Quitting());

  // Forced, twice (the tray and the socket racing): one shutdown.
  EXPECT_OK(u.quitHook(true));
  EXPECT_OK(u.quitHook(true));
  Settle();
  EXPECT_TRUE(kit.Quitting());
  // The last menu is a single disabled row, although the agent itself ends as stopped; refreshTray
  // would have worded that state as "Zovaz disconnected" and added more rows.
  EXPECT_THAT(MenuLabels(), ElementsAre("[Disconnecting…]"));
  EXPECT_EQ(rt->Agent->Status().State, agent::kStateStopped);
}

TEST_F(Shell, OnlyWebAddressesAreOpened) {
  struct Case {
    std::string url;
    std::optional<std::string> refused;
  } cases[] = {
      {"https://checkout.example.com/pay?x=1", std::nullopt},
      {"HTTP://example.com/", std::nullopt},
      {"file:///etc/passwd", "file"},
      {"javascript:alert(1)", "javascript"},
      {"https:///no-host", "https"},
      {"mailto:ada@example.com", "mailto"},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedScheme(c.url), c.refused) << c.url;
  u.openURL("file:///etc/passwd");
  u.openURL("javascript:alert(1)");
  // Both refused addresses leave only a log entry; the web address below is the first one to reach
  // the kit, which the exact list confirms.
  EXPECT_TRUE(kit.OpenedURLs().empty());
  EXPECT_TRUE(capture.Has("open URL refused"));
  u.openURL("http://example.com/upgrade");
  EXPECT_THAT(kit.OpenedURLs(), ElementsAre("http://example.com/upgrade"));
}

// The same call leads to two pages: without an account it shows the sign-in page, and once one is
// saved it shows Settings.
TEST_F(Shell, ShowMainOpensWhatFitsTheAccount) {
  u.showMain();
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Sign In");
  SaveAccount();
  u.showMain();
  Settle();
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Settings");
}

// Covers three situations: a usable tray, no tray at all, and a tray that is present but not
// usable, where the answer comes only after the clock has moved 3 seconds.
TEST_F(Shell, TraylessAsksTheTrayAndGivesUpAfterThreeSeconds) {
  EXPECT_FALSE(u.trayless());
  u.desk = nullptr;
  EXPECT_TRUE(u.trayless());
  u.desk = &kit;
  kit.trayUsable = false;
  // trayless blocks its caller until the clock moves, so the clock has to be advanced from a
  // second thread. It waits for two sleepers first, since moving the clock earlier would miss one
  // of them.
  std::thread advance([&] {
    // The asker and the question both wait on the clock.
    if (clock.WaitForSleepers(2)) clock.Advance(3s);
  });
  EXPECT_TRUE(u.trayless());
  // A std::thread that is still joinable when destroyed ends the program, and this one uses the
  // fixture's clock by reference.
  advance.join();
}

}  // namespace
}  // namespace davevizida::gui
