// The kit's application against real peers: an X server, a session bus, a
// tray watcher and a notification server, each private to the test.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/child_processes.h"
#include "internal/testkit/desktop/desktop.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"
#include "internal/toolkit/testing/run_loop.h"
#include "internal/toolkit/toolkit.h"
#include "internal/toolkit/tray.h"

namespace davevizida::toolkit {
namespace {

using ::testing::HasSubstr;
using testkit::desktop::Desktop;
using namespace std::chrono_literals;

// tools is a parenthesised list, so its commas stay within one macro argument and it serves as the
// argument list of DZ_REQUIRE_DESKTOP_TOOLS. Commas in the braced options split into several
// arguments, which __VA_ARGS__ joins again. The macro expands to several statements and declares
// variables, and ASSERT_TRUE returns from the enclosing function, so it belongs at the top of a
// test body. The Use object lasts until that scope ends; apps are made after it and so are
// destroyed before it.
#define START_DESKTOP(var, tools, ...)                        \
  DZ_REQUIRE_DESKTOP_TOOLS tools;                             \
  auto var##_started = Desktop::Start(__VA_ARGS__);           \
  ASSERT_TRUE(var##_started) << var##_started.error().Text(); \
  const Desktop& var = **var##_started;                       \
  Desktop::Use var##_use(var)

// Waits up to 30 s for cond: generous, for a busy machine.
template <class Fn>
bool Eventually(Fn cond) {
  // 300 pauses of 100 ms make the 30 s, not counting the time cond itself takes.
  for (int i = 0; i < 300; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One more try after the last pause, so a change during that pause still counts.
  return cond();
}

TEST(App, RunsPostedWorkWithoutADisplay) {
  START_DESKTOP(desk, ("Xvfb"), {.display = false});
  auto app = NewApp("com.nimbo.zovaz", "Nimbo Zovaz", {});
  bool started = false;
  app->SetOnStarted([&] { started = true; });
  std::thread::id ui;
  // RunWhile runs the app's loop while its callback drives the app; OnUI carries a function over
  // to the UI thread and brings its result back.
  EXPECT_TRUE(RunWhile(*app, [&] {
    int ran = OnUI(*app, [&] {
      ui = std::this_thread::get_id();
      return 7;
    });
    EXPECT_EQ(ran, 7);
  }));
  EXPECT_TRUE(started);
  // The UI thread is the one that made the app and called RunWhile, not a thread of the kit's own.
  EXPECT_EQ(ui, std::this_thread::get_id());
  EXPECT_EQ(app->DesktopExtension(), nullptr) << "no session bus: no tray";
}

TEST(App, DrawsAWindowThatAPointerCanUse) {
  START_DESKTOP(desk, ("Xvfb", "xdotool", "xwininfo", "xprop"), {.screen = "1024x768x24"});
  // In a child process of its own: the software renderer's libraries stay
  // in a process that has drawn, and their exit is not the test's.
  EXPECT_TRUE(testkit::RunInChildren(1, [&](int) {
    // ASSERT macros return without a value, which the bool callback of RunInChildren does not
    // allow. The inner void lambda gives them something to leave, and the outer one reports the
    // result.
    [&] {
      testkit::TempDir dir;
      auto app = NewApp("com.nimbo.zovaz", "Nimbo Zovaz", {});
      auto win = app->NewWindow("Nimbo Zovaz");
      // Written by the button's action on the UI thread and read by the polling callback, hence
      // atomic.
      std::atomic<int> taps{0};
      auto label = NewLabel("Sign in to Nimbo — it takes a minute…");
      label->style = TextStyle::kBold;
      auto entry = NewEntry();
      entry->placeholder = "you@example.com";
      auto button = NewButton("Sign In", [&] { taps++; });
      button->importance = Importance::kHigh;
      auto page = NewPadded(
          NewVBox({label, entry, button, NewSeparator(), NewCheck("Remember me", nullptr)}));
      app->SetOnStarted([&] {
        win->SetFixedSize(true);
        win->SetTitle("Nimbo Zovaz — Sign In");
        win->SetContent(page);
        win->Resize({360, 220});
        win->CenterOnScreen();
        win->Show();
      });
      EXPECT_TRUE(RunWhile(*app, [&] {
        // The drawn width stays 0 until a frame has laid out and drawn the button. Waiting for it
        // means that the window has been shown and its handle can be asked for. Widgets are read
        // through OnUI because the UI thread changes them.
        ASSERT_TRUE(
            Eventually([&] { return OnUI(*app, [&] { return button->Drawn().Width > 0; }); }));
        uintptr_t id = OnUI(*app, [&] { return win->NativeHandle(); });
        ASSERT_NE(id, 0u);
        auto info = desk.Run("xwininfo", {"-id", std::to_string(id)});
        // xwininfo reports pixels while Resize took units; equal numbers mean one pixel per unit
        // on this screen.
        EXPECT_THAT(info.Stdout, HasSubstr("Width: 360"));
        EXPECT_THAT(info.Stdout, HasSubstr("Height: 220"));
        EXPECT_THAT(info.Stdout, HasSubstr("Map State: IsViewable"));
        auto cls = desk.Run("xprop", {"-id", std::to_string(id), "WM_CLASS", "WM_NAME"});
        // The app's id becomes the window class. The title is the one given by SetTitle, which
        // replaced the one from NewWindow.
        EXPECT_THAT(cls.Stdout, HasSubstr("\"com.nimbo.zovaz\""));
        EXPECT_THAT(cls.Stdout, HasSubstr("Nimbo Zovaz — Sign In"));

        // A click where the last frame drew the button.
        Rect r = OnUI(*app, [&] { return button->Drawn(); });
        // The middle of the button, relative to the window as xdotool's --window option expects: X
        // 20 and width 100 give 70.
        std::string x = std::to_string(static_cast<int>(r.X + r.Width / 2));
        std::string y = std::to_string(static_cast<int>(r.Y + r.Height / 2));
        auto moved = desk.Run("xdotool", {"mousemove", "--window", std::to_string(id), x, y});
        ASSERT_OK(moved.Err);
        // Leaves time for frames that see the pointer at its new place before the press arrives.
        std::this_thread::sleep_for(200ms);
        ASSERT_OK(desk.Run("xdotool", {"click", "1"}).Err);
        // Input travels through the X server and is handled in a later frame, so the tap is polled
        // for.
        EXPECT_TRUE(Eventually([&] { return taps.load() == 1; }));

        std::string shot = dir.file("sign-in.png");
        ASSERT_OK(OnUI(*app, [&] { return win->Screenshot(shot); }));
        struct stat st;
        ASSERT_EQ(::stat(shot.c_str(), &st), 0);
        // A size limit only rules out an empty or barely started file; the picture itself is not
        // compared.
        EXPECT_GT(st.st_size, 1000);
        // With DZ_SCREENSHOT_DIR set, a copy outlives the temporary folder so that a person can
        // look at it.
        if (const char* keep = std::getenv("DZ_SCREENSHOT_DIR")) {
          std::ifstream in(shot, std::ios::binary);
          std::ofstream(std::string(keep) + "/toolkit-sign-in.png", std::ios::binary) << in.rdbuf();
        }
        auto published = OnUI(*app, [&] { return Snapshot(*win); });
        bool sawButton = false;
        // The snapshot must list the button with its text and the same rectangle that the click
        // was aimed at.
        for (const auto& p : published)
          sawButton = sawButton || (p.kind == "button" && p.text == "Sign In" && p.rect == r);
        EXPECT_TRUE(sawButton);

        // A dialog over the page takes the pointer; the page behind does not.
        std::atomic<int> answers{0};
        auto dialog = OnUI(*app, [&] {
          auto d = NewConfirm(
              "Log out of Nimbo?", "Files on this computer stay where they are.",
              [&](bool yes) { answers += yes ? 1 : 100; }, win.get());
          d->Show();
          return d;
        });
        // Index 1 is the confirming button, as the answer of 1 below proves. It too has no drawn
        // size before the dialog's first frame.
        ASSERT_TRUE(Eventually(
            [&] { return OnUI(*app, [&] { return dialog->Buttons()[1]->Drawn().Width > 0; }); }));
        if (const char* keep = std::getenv("DZ_SCREENSHOT_DIR")) {
          ASSERT_OK(OnUI(
              *app, [&] { return win->Screenshot(std::string(keep) + "/toolkit-dialog.png"); }));
        }
        Rect yes = OnUI(*app, [&] { return dialog->Buttons()[1]->Drawn(); });
        ASSERT_OK(desk.Run("xdotool", {"mousemove", "--window", std::to_string(id),
                                       std::to_string(static_cast<int>(yes.X + yes.Width / 2)),
                                       std::to_string(static_cast<int>(yes.Y + yes.Height / 2))})
                      .Err);
        std::this_thread::sleep_for(200ms);
        ASSERT_OK(desk.Run("xdotool", {"click", "1"}).Err);
        EXPECT_TRUE(Eventually([&] { return answers.load() == 1; }));
        // Answering also closes the dialog.
        EXPECT_TRUE(OnUI(*app, [&] { return win->CurrentDialog() == nullptr; }));
        EXPECT_EQ(taps.load(), 1) << "the button behind the dialog was not pressed";
      }));
    }();
    // Hands the failures noted in the child to RunInChildren as its result, which the parent then
    // checks.
    return !::testing::Test::HasFailure();
  }));
}

TEST(Tray, ReadsBackOverTheBus) {
  START_DESKTOP(desk, ("dbus-daemon", "gdbus", "status-notifier-watcher"),
                {.display = false, .trayWatcher = true});
  std::vector<std::function<void()>> posted;
  // The callback may be called from another thread, so posted is touched only under this lock.
  std::mutex mu;
  auto tray = NewTray("com.nimbo.zovaz", "Nimbo Zovaz",
                      [&](std::function<void()> fn) {
                        std::lock_guard<std::mutex> lock(mu);
                        posted.push_back(std::move(fn));
                      },
                      {});
  ASSERT_NE(tray, nullptr);
  // The bus name holds this process's ID and the number 1, so the test can compute it instead of
  // searching for it.
  std::string service = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  ASSERT_TRUE(Eventually([&] { return desk.HasOwner(service); }));
  // The desktop runs a watcher, but no host has registered with it yet, and both are needed.
  EXPECT_FALSE(tray->TrayUsable()) << "no host yet";

  int quits = 0;
  // Items are numbered from 1 in this order, separators included: the disabled line is 1, the
  // separator 2 and Quit 3. The events sent below use these numbers.
  tray->SetSystemTrayMenu(
      {"Nimbo Zovaz",
       {{.Label = "Zovaz disconnected", .Disabled = true},
        MenuSeparator(),
        {.Label = "Quit Nimbo Zovaz", .Action = [&] { quits++; }, .IsQuit = true}}});
  tray->SetSystemTrayTooltip("Nimbo Zovaz — Zovaz disconnected");

  auto call = [&](const std::string& path, const std::string& method,
                  std::vector<std::string> args) {
    // The closing "--" ends gdbus's options, so an argument such as -1 is not taken for one.
    std::vector<std::string> argv{"call", "--session", "--dest", service, "--object-path",
                                  path,   "--method",  method,   "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return desk.Run("gdbus", argv);
  };
  // Asks from the root, item 0, at unlimited depth (-1) and with no filter on the properties.
  auto layout = call("/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  ASSERT_OK(layout.Err);
  EXPECT_THAT(layout.Stdout, HasSubstr("'label': <'Zovaz disconnected'>, 'enabled': <false>"));
  EXPECT_THAT(layout.Stdout, HasSubstr("'type': <'separator'>"));
  EXPECT_THAT(layout.Stdout, HasSubstr("(3, {'label': <'Quit Nimbo Zovaz'>, 'enabled': <true>"));
  auto tip = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                  {"org.kde.StatusNotifierItem", "ToolTip"});
  EXPECT_THAT(tip.Stdout, HasSubstr("'Nimbo Zovaz — Zovaz disconnected'"));

  // A click on a disabled item does nothing; one on the quit item is posted.
  ASSERT_OK(call("/MenuBar", "com.canonical.dbusmenu.Event", {"1", "clicked", "<0>", "0"}).Err);
  ASSERT_OK(call("/MenuBar", "com.canonical.dbusmenu.Event", {"3", "clicked", "<0>", "0"}).Err);
  EXPECT_TRUE(static_cast<bool>(
      call("/MenuBar", "com.canonical.dbusmenu.Event", {"9", "clicked", "<0>", "0"}).Err))
      << "an item that is not there";
  {
    std::lock_guard<std::mutex> lock(mu);
    // Three events were sent, but only the one on item 3 posts work; item 1 is disabled and item 9
    // does not exist.
    ASSERT_EQ(posted.size(), 1u);
    // The callback merely collects, so the action runs here on the test's own thread and quits can
    // be a plain int.
    posted[0]();
  }
  EXPECT_EQ(quits, 1);

  // A host makes the tray usable, as the watcher's signal says.
  ASSERT_OK(desk.Run("gdbus", {"call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                               "--object-path", "/StatusNotifierWatcher", "--method",
                               "org.kde.StatusNotifierWatcher.RegisterStatusNotifierHost",
                               "org.kde.StatusNotifierHost-test"})
                .Err);
  // The tray learns of the host from a signal, which may arrive after the registering call has
  // returned.
  EXPECT_TRUE(Eventually([&] { return tray->TrayUsable(); }));
}

TEST(Notification, ReachesTheServerAsTheAppSendsIt) {
  START_DESKTOP(desk, ("Xvfb", "dbus-daemon", "dunst", "dunstctl"), {.notifications = true});
  // Declared outside the block so that it outlives the app, whose tasks may log until they are
  // joined.
  logging::Capture capture;
  {
    auto app = NewApp("com.nimbo.zovaz", "Nimbo Zovaz", capture.logger());
    app->SendNotification({"Nimbo Zovaz", "Your Nimbo drive is ready at Z:"});
  }  // the app joins its notification tasks
  // Safe to read at once, without polling, because the block above ended with the sending
  // finished.
  auto shown = desk.Notifications();
  ASSERT_TRUE(shown) << shown.error().Text();
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0].AppName, "Nimbo Zovaz");
  EXPECT_EQ((*shown)[0].Summary, "Nimbo Zovaz");
  EXPECT_EQ((*shown)[0].Body, "Your Nimbo drive is ready at Z:");
  EXPECT_EQ((*shown)[0].IconPath, "");
  // A notification that was shown leaves no line in the log.
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(Notification, WithoutAServerIsLoggedWithItsTitle) {
  START_DESKTOP(desk, ("dbus-daemon"), {.display = false, .bus = true});
  logging::Capture capture;
  {
    auto app = NewApp("com.nimbo.zovaz", "Nimbo Zovaz", capture.logger());
    app->SendNotification({"Storage almost full", "You have used 90%."});
  }
  // With a bus but no notification server, sending fails quietly for the caller: one line at info
  // level keeps the title and no error comes back.
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_THAT(capture.Lines()[0], HasSubstr("level=INFO msg=\"notification not shown\" "
                                            "title=\"Storage almost full\""));
}

TEST(Tray, IconTravelsAsARGBInNetworkOrder) {
  // The input is RGBA, the output moves alpha to the front of each pixel: {1, 2, 3, 4} becomes {4,
  // 1, 2, 3}.
  EXPECT_EQ(ARGB32({1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<uint8_t>{4, 1, 2, 3, 8, 5, 6, 7}));
}

}  // namespace
}  // namespace davevizida::toolkit
