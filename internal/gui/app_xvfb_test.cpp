// The tray app as users meet it: on a private X server with a session bus,
// a tray watcher with a host and a notification server; signed in against
// the local Swift, the plan and checkout on the fake account service. The
// tray is read and clicked over the bus, the window through the kit's test
// face, and the program itself started as a process of its own.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/cli/runtime.h"
#include "internal/gui/renderer.h"
#include "internal/gui/testing/app_fixture.h"
#include "internal/gui/testing/xvfb_app.h"
#include "internal/gui/ui.h"
#include "internal/platform/process_lifetime.h"
#include "internal/platform/shell.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/child_processes.h"
#include "internal/testkit/desktop/desktop.h"
#include "internal/testkit/fakebackend/fake_backend.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/swift/swift_env.h"
#include "internal/testkit/temp_dir.h"
#include "internal/toolkit/testface.h"
#include "internal/toolkit/testing/run_loop.h"
#include "internal/update/health.h"
#include "internal/update/testing/release_feed.h"

namespace davevizida::gui {
namespace {

using testkit::desktop::Desktop;
using toolkit::OnUI;
using namespace std::chrono_literals;

using testing::Eventually;

// Hands the result back, so steps chain as ok = ok && Check(...) and after the first failure the
// later ones are skipped. It prints to stderr because the steps run in a child process, away from
// the parent's EXPECT.
bool Check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what.c_str());
  return ok;
}

// The tray item of this process as the bus shows it.
class TrayOnBus {
 public:
  // Tray items own a bus name made of their process id and a running number, so process 4242 is
  // org.kde.StatusNotifierItem-4242-1. The pid must be that of the process running the app, which
  // is why the tests build this object inside the child.
  TrayOnBus(const Desktop& desk, int64_t pid)
      : desk_(desk), service_("org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1") {}

  // Asks for the menu from the root item 0, to any depth (-1), with all properties (the empty
  // list). What comes back is gdbus's text form of the reply, which Shows and Click search. Errors
  // aren't looked at here, so callers poll until the label turns up.
  std::string Layout() const {
    return call("/MenuBar", "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"}).Stdout;
  }
  std::string Tooltip() const {
    return call("/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                {"org.kde.StatusNotifierItem", "ToolTip"})
        .Stdout;
  }
  // The closing quote is part of the search, so "Connect Zovaz" doesn't match a longer label that
  // begins the same way. A label with an apostrophe would not be found, since GVariant text puts
  // such strings in double quotes.
  bool Shows(const std::string& label) const {
    return Layout().find("'label': <'" + label + "'>") != std::string::npos;
  }
  // Clicks the item with the label; false when there is none.
  bool Click(const std::string& label) const {
    std::smatch m;
    std::string layout = Layout();
    // The captured number is the item's id: from (7, {'label': <'Quit Nimbo Zovaz'> it takes 7.
    // This relies on the label being the first property printed after the id. Parentheses and dots
    // are escaped for labels such as the one naming the mount path; another regex sign in a label
    // must be added to that set.
    std::regex item("\\((\\d+), \\{'label': <'" +
                    std::regex_replace(label, std::regex("[().]"), "\\$&") + "'>");
    if (!std::regex_search(layout, m, item)) return false;
    // The arguments of Event are the item id, the event's name, its data as a variant and a
    // timestamp. True means that the bus call went through, not that the action is finished, so
    // callers wait for its effect.
    return !call("/MenuBar", "com.canonical.dbusmenu.Event", {m[1].str(), "clicked", "<0>", "0"})
                .Err;
  }

 private:
  testkit::desktop::ToolRun call(const std::string& path, const std::string& method,
                                 std::vector<std::string> args) const {
    // The closing "--" ends gdbus's options; without it the depth "-1" would be taken for an
    // option instead of an argument of the method.
    std::vector<std::string> argv{"call", "--session", "--dest", service_, "--object-path",
                                  path,   "--method",  method,   "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    return desk_.Run("gdbus", argv);
  }
  // Held by reference, so the desktop must outlive this object.
  const Desktop& desk_;
  std::string service_;
};

// Plays the part of a panel: the watcher is told that a host exists, though nobody draws the
// items. Both tests do this before the app starts, so the app finds a host from its first moment.
void RegisterTrayHost(const Desktop& desk) {
  base::Ignore(desk.Run("gdbus", {"call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                                  "--object-path", "/StatusNotifierWatcher", "--method",
                                  "org.kde.StatusNotifierWatcher.RegisterStatusNotifierHost",
                                  "org.kde.StatusNotifierHost-test"})
                   .Err);
}

// The body must match in full, and toast says whether an icon is required or must be absent. A
// notification with the right body but the wrong kind is passed over and the search goes on. A
// failed query counts as not shown, so a caller inside Eventually just asks again.
bool Notified(const Desktop& desk, const std::string& body, bool toast) {
  auto shown = desk.Notifications();
  if (!shown) return false;
  for (const auto& n : *shown) {
    // The toast carries the identity's icon; the kit's own notification none.
    if (n.Body == body && !n.IconPath.empty() == toast) return true;
  }
  return false;
}

// An "xdg-open" that writes what it was asked to open into a file.
std::string RecordingOpener(const testkit::TempDir& dir) {
  // The returned directory is meant for the front of PATH, where this script is found before a
  // real xdg-open.
  std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0700);
  std::string script = bin + "/xdg-open";
  // The stream is a temporary, so the script is written and closed by the end of this statement,
  // before its mode is changed and anyone runs it. It appends, so several openings leave one line
  // each.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << dir.file("opened") << "\n";
  ::chmod(script.c_str(), 0755);
  return bin;
}

// A file that doesn't exist yet reads as an empty string, which lets the test poll for the
// opener's output before the script has run.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AppOnXvfb, SignInTheTrayAndSettingsAsUsersMeetThem) {
  DZ_REQUIRE_SWIFT();
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "dbus-daemon", "dunst", "dunstctl", "gdbus",
                           "status-notifier-watcher");
  auto lease = testkit::swift::AcquireUser();
  ASSERT_TRUE(lease) << lease.error().Text();
  // A reference into the lease, so the lease has to stay alive for as long as the user is needed.
  const testkit::swift::User& user = lease->user();
  auto started = Desktop::Start(
      {.bus = true, .notifications = true, .screen = "1280x800x24", .trayWatcher = true});
  ASSERT_TRUE(started) << started.error().Text();
  const Desktop& desk = **started;
  Desktop::Use use(desk);
  RegisterTrayHost(desk);

  testkit::TempDir dir;
  std::string opened = dir.file("opened");
  std::string bin = RecordingOpener(dir);
  // With DZ_SCREENSHOT_DIR set the pictures are kept there, otherwise they go to the test's own
  // directory. The sign-in picture is taken only when they are kept and its error is ignored; the
  // other two are always taken and a failed one fails the test.
  const char* keep = std::getenv("DZ_SCREENSHOT_DIR");
  std::string shots = keep != nullptr ? keep : dir.path();

  // Everything in here reports through Check and the returned bool, since the assertions that
  // count are made in the parent after RunInChildren.
  auto app = [&](int) {
    // In the child: its threads are the ones that answer.
    testkit::account::FakeService service;
    testkit::account::Account account;
    account.email = user.email;
    account.password = user.password;
    service.AddAccount(account);
    // The environment is set before the runtime is made, so its directories and service address
    // come from here and not from the machine's real settings. The old PATH stays behind the
    // recording opener, so other tools are still found.
    testkit::ScopedEnv home("NIMBOGO_HOME", dir.file("home"));
    testkit::ScopedEnv root("DAVEVIZIDA_PLATFORM_ROOT", dir.file("platform"));
    testkit::ScopedEnv api("DIROZOV_OZO_VUZ", service.BaseURL());
    testkit::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
    probeProgram = DZ_PROGRAM;
    auto backend = testkit::FakeBackend::Make("drive");
    std::string mount = dir.file("platform/drive");
    backend->SetStart(agent::Started{mount, ""});
    // Sign-in goes to the local Swift while the drive is the fake one, so mounts, pending files
    // and start counts are under the test's control. The Noop autostart leaves the machine's login
    // entries alone.
    auto rt = cli::newRuntime(false, false, [&](agent::Deps& deps) {
      deps.AuthURL = testkit::swift::GetEnv()->authURL;
      deps.Drive = backend->Factory();
      deps.Autostart = std::make_shared<autostart::Noop>();
    });
    if (!Check(rt.has_value(), "a runtime")) return false;

    // Carries the ui from the started callback to the steps thread, which waits on it before
    // touching anything. A promise takes one value, so the callback may run just once.
    std::promise<ui*> built;
    runDeps deps;
    deps.started = [&](ui& u) { built.set_value(&u); };
    std::atomic<int> code{-1};
    bool ok = true;
    // The steps need a thread of their own because runWith keeps this one until the app quits.
    // They reach widgets through OnUI, which runs the code on the app's UI thread, and the tray
    // over the bus.
    std::thread steps([&] {
      ui* u = built.get_future().get();
      toolkit::App& app = *u->app;
      TrayOnBus tray(desk, ::getpid());
      auto front = [&] { return toolkit::Front(*u->win); };
      auto onPage = [&](const std::string& title) {
        // Showing and title are read together in one UI call, so a hidden window that still has
        // the right title doesn't count as the page.
        return Eventually([&] {
          return OnUI(app, [&] { return u->win->Showing() && u->win->Title() == title; });
        });
      };
      ok = ok && Check(onPage("Nimbo Zovaz — Sign In"), "no account opens the sign-in window");
      ok = ok && Check(Eventually([&] { return tray.Shows("Not signed in"); }), "the tray says so");
      if (ok && keep != nullptr) {
        Eventually([&] { return OnUI(app, [&] { return front()->Drawn().Width > 0; }); });
        base::Ignore(OnUI(app, [&] { return u->win->Screenshot(shots + "/sign-in.png"); }));
      }
      // The account and Enter in the password field.
      OnUI(app, [&] {
        // The entries are taken by position: the e-mail field first, the password second. A new
        // field before them on the sign-in page would shift both.
        auto entries = toolkit::FindAll(front(), "entry");
        std::static_pointer_cast<toolkit::Entry>(entries[0])->SetText(user.email);
        auto password = std::static_pointer_cast<toolkit::Entry>(entries[1]);
        password->SetText(user.password);
        password->Submit();
      });
      ok = ok && Check(Eventually([&] { return !OnUI(app, [&] { return u->win->Showing(); }); }),
                       "signing in hides the window");
      ok = ok && Check(Eventually([&] {
                         // Asks for the toast kind, so a plain notification of the kit with the
                         // same words would not pass.
                         return Notified(desk, "Your Nimbo drive is ready at " + mount, true);
                       }),
                       "the ready toast names the mount point");
      ok = ok && Check(Eventually([&] { return tray.Shows("Nimbo is up to date"); }),
                       "the tray's headline: " + tray.Layout());
      ok = ok &&
           Check(tray.Tooltip().find("'Nimbo Zovaz — Nimbo is up to date'") != std::string::npos,
                 "the tooltip: " + tray.Tooltip());
      ok = ok && Check(tray.Shows(user.email) && tray.Shows("Log Out…") && tray.Shows("S3 Keys…"),
                       "the signed-in rows");

      // Settings from the tray; its Status row, as drawn.
      ok = ok && Check(tray.Click("Settings…"), "the Settings item");
      ok = ok && Check(onPage("Nimbo Zovaz — Settings"), "Settings open");
      ok = ok && Check(Eventually([&] {
                         // A drawn width above zero is asked for, because a label can be in the
                         // widget tree before it has been painted.
                         return OnUI(app, [&] {
                           auto status =
                               toolkit::FindByText(front(), "Nimbo is up to date", "label");
                           return status != nullptr && status->Drawn().Width > 0;
                         });
                       }),
                       "the Status row is drawn");
      if (ok) {
        auto shot = OnUI(app, [&] { return u->win->Screenshot(shots + "/settings.png"); });
        ok = Check(!shot, "a screenshot: " + shot.Text());
      }

      // The checkout opens in the browser; the plan's change is told.
      OnUI(app, [&] { toolkit::FindByText(front(), "Upgrade storage…", "button")->Press(); });
      ok = ok && Check(Eventually([&] {
                         return Read(opened).find("https://checkout.nimbo.test/pay/c_1") !=
                                std::string::npos;
                       }),
                       "the checkout opened: " + Read(opened));
      // The wait polls every 15 s.
      service.AddChange(user.email, "entitlement_changed");
      ok = ok && Check(Eventually([&] { return Notified(desk, "Your Nimbo plan changed.", true); }),
                       "the plan's change is told");
      // Disconnected, "Connect Zovaz" mounts again.
      base::Ignore(u->rt->Agent->Unmount(u->ctx, true));
      ok = ok && Check(Eventually([&] { return tray.Shows("Connect Zovaz"); }), "Connect Zovaz");
      ok = ok && Check(tray.Click("Connect Zovaz"), "its click");
      ok = ok && Check(Eventually([&] { return tray.Shows("Open Nimbo Zovaz (" + mount + ")"); }),
                       "mounted again: " + tray.Layout());
      // One start came from signing in, the second from the click on "Connect Zovaz"; a third
      // would mean that something mounted the drive again unasked.
      ok = ok && Check(backend->Count("Start") == 2, "two mounts");
      OnUI(app, [&] { u->showMain(); });
      ok = ok && Check(onPage("Nimbo Zovaz — Settings"), "shown again");
      // Quitting while files wait asks first.
      backend->SetPending({testkit::PendingFile("a.bin", 500'000),
                           testkit::PendingFile("b.bin", 500'000),
                           testkit::PendingFile("c.bin", 500'000)});
      ok = ok && Check(tray.Click("Quit Nimbo Zovaz"), "the quit item");
      const std::string paragraph = "3 file(s) (1.5 MB) haven't finished uploading to Nimbo yet.";
      ok = ok &&
           Check(Eventually([&] {
                   return OnUI(app, [&] {
                     for (const auto& w : toolkit::Snapshot(*u->win)) {
                       // Only the beginning is compared, so the label may go on with further text
                       // after this sentence.
                       if (w.kind == "label" && w.text.starts_with(paragraph) && w.rect.Width > 0)
                         return true;
                     }
                     return false;
                   });
                 }),
                 "the pending dialog is drawn");
      if (ok) {
        auto shot = OnUI(app, [&] { return u->win->Screenshot(shots + "/quit-pending.png"); });
        ok = Check(!shot, "a screenshot: " + shot.Text());
      }
      // The window's whole list of buttons must equal these three, in this order. The Settings
      // page's own buttons therefore must not turn up in the snapshot while the dialog is open.
      ok = ok && Check(OnUI(app,
                            [&] {
                              std::vector<std::string> buttons;
                              for (const auto& w : toolkit::Snapshot(*u->win)) {
                                if (w.kind == "button") buttons.push_back(w.text);
                              }
                              return buttons == std::vector<std::string>{"Upload now, then quit",
                                                                         "Quit now, upload later",
                                                                         "Cancel"};
                            }),
                       "the pending dialog's buttons");
      OnUI(app, [&] {
        auto later = toolkit::FindByText(front(), "Quit now, upload later", "button");
        if (later) later->Press();
      });
      // Whatever failed, the app ends.
      if (!ok) u->post([u] { u->shutdownAndQuit(); });
    });
    // Returns once the app has quit. The steps still use the ui and its runtime, so their thread
    // is joined before the runtime is closed.
    code = runWith(**rt, false, deps);
    steps.join();
    (*rt)->Close();
    // The exit code is checked first, so a wrong one is printed even when a step has already
    // failed.
    return Check(code == 0, "Run gives 0") && ok;
  };
  EXPECT_TRUE(testkit::RunInChildren(1, app));
  // The notification server belongs to the parent's desktop, so the toast can still be read after
  // the child has ended.
  EXPECT_TRUE(Notified(desk, "Your Nimbo drive is ready at " + dir.file("platform/drive"), true));
}

TEST(AppOnXvfb, AnUpdateWithUploadsWaitingAsksFirstThenInstallsAndRunReturns) {
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "dbus-daemon", "gdbus", "status-notifier-watcher", "xdotool");
  auto started = Desktop::Start({.bus = true, .screen = "1280x800x24", .trayWatcher = true});
  ASSERT_TRUE(started) << started.error().Text();
  const Desktop& desk = **started;
  Desktop::Use use(desk);
  RegisterTrayHost(desk);

  testkit::TempDir dir;
  const std::string shots = testing::ScreenshotDir(dir);
  // Signed here, served in the child: its threads are the ones that answer.
  update::testing::ReleaseKey key(dir.path());
  // Any bytes will do, as the test looks at the recorded start request. Only the manifest's size,
  // 21 here, and its SHA-256 have to agree with what the feed serves.
  const std::string installer = "the installer's bytes";
  const std::string feedPath = "/Releases/DavevIzida/stable/";
  update::testing::Tls();

  auto app = [&](int) {
    update::testing::HttpsFeed feed;
    base::Json m;
    m["product"] = "davevizida";
    m["channel"] = "stable";
    m["version"] = "3.2.4";
    m["issued"] = "2026-03-01T10:00:00Z";
    m["notes"] = "Faster uploads";
    m["artifacts"]["windows-amd64"] = {{"url", feed.URL() + feedPath + "davevizida-setup.exe"},
                                       {"sha256", base::SHA256Hex(installer)},
                                       {"size", installer.size()},
                                       {"kind", "nsis"}};
    // Dumped once, because the signature covers these exact bytes: the string that is signed must
    // also be the one served.
    const std::string manifest = m.dump();
    feed.Set(feedPath + "manifest.json", {200, manifest, {}});
    feed.Set(feedPath + "manifest.json.sig", {200, key.Sign(manifest), {}});
    feed.Set(feedPath + "davevizida-setup.exe", {200, installer, {}});

    testkit::ScopedEnv home("NIMBOGO_HOME", dir.file("home"));
    testkit::ScopedEnv root("DAVEVIZIDA_PLATFORM_ROOT", dir.file("platform"));
    // No account service is started in this test, so the address is a loopback one and a call
    // stays on this machine.
    testkit::ScopedEnv api("DIROZOV_OZO_VUZ", std::string("http://127.0.0.1:9/v2"));
    auto backend = testkit::FakeBackend::Make("drive");
    std::string mount = dir.file("platform/drive");
    backend->SetStart(agent::Started{mount, ""});
    backend->SetPending({testkit::PendingFile("a.bin", 500'000),
                         testkit::PendingFile("b.bin", 500'000),
                         testkit::PendingFile("c.bin", 500'000)});
    std::unique_ptr<cli::Runtime> rt = testing::SignedInRuntime(*backend, "ada@example.com", "pw");
    if (!rt) return false;
    // Copied out now, since the checks at the end need both paths after the runtime has been
    // closed.
    const std::string updates = rt->Dirs.UpdateDir(), config = rt->Dirs.Config;
    bool ok = testing::RunApp(desk, *rt, false, [&](ui& u, testing::Steps& s) {
      toolkit::App& app = *u.app;
      TrayOnBus tray(desk, ::getpid());
      OnUI(app, [&] {
        // Builds the checker the usual way with the app's channel and state path, then points it
        // at the test's feed and key. The base path is given without "stable", which is the
        // channel's part. It has to be in place before checkUpdate runs; feed and key are held by
        // reference and outlive the app's run.
        u.newChecker = [&](std::string_view channel, std::string_view statePath) {
          update::Checker c = update::NewChecker(channel, statePath);
          update::testing::AimAt(c, feed, "/Releases/DavevIzida", key);
          return c;
        };
      });
      // Waiting for the mount first gives the update a running drive to stop, which the last check
      // relies on.
      if (!Check(Eventually([&] { return tray.Shows("Open Nimbo Zovaz (" + mount + ")"); }),
                 "mounted: " + tray.Layout()))
        return false;
      // What Settings' "Check for Updates" does.
      u.spawn([&u] { u.checkUpdate(true); });
      if (!Check(Eventually([&] { return tray.Shows("Install Update 3.2.4…"); }),
                 "the tray offers the update: " + tray.Layout()))
        return false;
      const std::string paragraph = "3 file(s) (1.5 MB) haven't finished uploading to Nimbo yet.";
      // The tray item is not clicked in between: the check started above leads to this dialog by
      // itself because files are pending.
      bool drawn = Eventually([&] {
        return OnUI(app, [&] {
          for (const auto& w : toolkit::Snapshot(*u.win)) {
            if (w.kind == "label" && w.text.starts_with(paragraph) && w.rect.Width > 0) return true;
          }
          return false;
        });
      });
      if (!Check(drawn, "the pending dialog is drawn") ||
          !s.screenshot(shots + "/update-pending.png"))
        return false;
      bool buttons = OnUI(app, [&] {
        std::vector<std::string> texts;
        for (const auto& w : toolkit::Snapshot(*u.win)) {
          if (w.kind == "button") texts.push_back(w.text);
        }
        return texts == std::vector<std::string>{"Upload now, then install the update",
                                                 "Install the update now, upload later", "Cancel"};
      });
      // This click is the last step; the app then has to stop the drive, start the installer and
      // return from its run without further help.
      return Check(buttons, "the pending dialog's buttons") &&
             s.click("Install the update now, upload later", "button");
    });
    rt->Close();

    base::Result<std::vector<platform::shell::ExecuteRequest>> executed =
        platform::shell::Executed();
    // The whole list is compared with this single request, so a second start would fail too.
    // "runas" is the Windows shell's verb for starting with elevated rights, and /S makes an NSIS
    // installer silent.
    const platform::shell::ExecuteRequest start{"runas", updates + "/davevizida-setup.exe",
                                                "/S /RELAUNCH", "", platform::shell::kShowNormal};
    // From here on Check stands before ok, the other way round from the steps, so each end state
    // is checked and printed even after an earlier failure.
    ok = Check(executed && *executed == std::vector{start}, "the elevated start") && ok;
    base::Result<update::HealthState> health = update::LoadHealth(config + "/update-health.json");
    ok = Check(health && health->Pending && health->Pending->Version == "3.2.4" &&
                   health->Pending->From == "3.2.3",
               "the pending update in update-health.json") &&
         ok;
    ok = Check(!backend->Running(), "the drive was stopped") && ok;
    return ok;
  };
  EXPECT_TRUE(testkit::RunInChildren(1, app));
}

}  // namespace
}  // namespace davevizida::gui
