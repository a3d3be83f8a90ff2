// The S3 keys window as users meet it: the tray app on a private X server
// with a session bus, a tray watcher and a notification server, signed in
// against the fake account service. The page opens from the tray over the
// bus and from Settings with a real pointer click; the new key's secret is
// read back from the X clipboard.
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/cli/runtime.h"
#include "internal/gui/renderer.h"
#include "internal/gui/ui.h"
#include "internal/platform/root.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/child_processes.h"
#include "internal/testkit/desktop/desktop.h"
#include "internal/testkit/fakebackend/fake_backend.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"
#include "internal/toolkit/testface.h"
#include "internal/toolkit/testing/run_loop.h"

namespace davevizida::gui {
namespace {

using testkit::desktop::Desktop;
using toolkit::OnUI;
using namespace std::chrono_literals;

// One password serves three places that must agree: the fake account, the saved login and the
// password entry of the new-key dialog.
constexpr const char* kPassword = "correct horse";

// Up to 60 s for a busy machine's software renderer.
template <class Fn>
bool Eventually(Fn cond) {
  // With a condition that costs nothing this gives up after 600 × 100 ms = 60 s. Slow conditions
  // stretch it, since the pause comes on top of each call.
  for (int i = 0; i < 600; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the final pause, so a condition that turned true during it still counts.
  return cond();
}

// Hands the verdict back so that steps can be chained as ok = ok && Check(...). After the first
// failure the rest of such a chain is skipped, and stderr names the step that broke rather than
// everything after it.
bool Check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what.c_str());
  return ok;
}

// A file that is missing reads as an empty string, which the check for an untouched clipboard
// further down relies on.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Clicks the tray item with the label over the bus.
bool ClickTray(const Desktop& desk, const std::string& label) {
  // The bus name carries this process's own ID, so the click has to come from the process that
  // runs the tray app. A thread beside the UI loop meets that; a separate helper process would
  // not.
  std::string service = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // Parent 0 with depth -1 asks for the whole menu tree, and the empty list asks for all
  // properties. The "--" keeps gdbus from taking -1 as an option.
  auto layout =
      desk.Run("gdbus", {"call", "--session", "--dest", service, "--object-path", "/MenuBar",
                         "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  std::smatch m;
  // Works on gdbus's printed text: in "(7, {'label': <'S3 Keys…'>" the group captures 7, the
  // item's ID. The label becomes part of the pattern, so it must hold no regex special characters,
  // and it must be the first property printed.
  std::regex item("\\((\\d+), \\{'label': <'" + label + "'>");
  if (!std::regex_search(layout.Stdout, m, item)) return false;
  // True means only that the event call went through, not that a page opened. Callers have to
  // watch the window for that.
  return !desk.Run("gdbus",
                   {"call", "--session", "--dest", service, "--object-path", "/MenuBar", "--method",
                    "com.canonical.dbusmenu.Event", "--", m[1].str(), "clicked", "<0>", "0"})
              .Err;
}

TEST(S3KeysOnXvfb, ThePageTheNewKeyAndItsSecretAsUsersMeetThem) {
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "dbus-daemon", "dunst", "gdbus", "status-notifier-watcher",
                           "xdotool", "xclip");
  auto started = Desktop::Start(
      {.bus = true, .notifications = true, .screen = "1280x800x24", .trayWatcher = true});
  ASSERT_TRUE(started) << started.error().Text();
  const Desktop& desk = **started;
  Desktop::Use use(desk);
  // No panel runs on this desktop, so a host is announced to the watcher by hand. The result is
  // ignored; the tray click below shows whether the menu can be reached.
  base::Ignore(desk.Run("gdbus", {"call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                                  "--object-path", "/StatusNotifierWatcher", "--method",
                                  "org.kde.StatusNotifierWatcher.RegisterStatusNotifierHost",
                                  "org.kde.StatusNotifierHost-test"})
                   .Err);
  testkit::TempDir dir;
  // With the variable set, the screenshots land in that folder instead of the test's temporary
  // one.
  const char* keep = std::getenv("DZ_SCREENSHOT_DIR");
  std::string shots = keep != nullptr ? keep : dir.path();

  auto app = [&](int) {
    // The page's dates are compared as text. The key made at 10:00 UTC on 5 March would read 6
    // March in a zone 14 hours ahead, so the zone is pinned, and tzset makes the C library take it
    // up.
    testkit::ScopedEnv tz("TZ", "UTC");
    ::tzset();
    testkit::account::FakeService service;
    testkit::account::Account ada;
    ada.email = "ada@example.com";
    ada.password = kPassword;
    testkit::account::S3KeyRecord nas;
    nas.id = "key_nas";
    nas.name = "Backup NAS";
    nas.accessKeyID = "NIMBOAKNAS0000000001";
    nas.createdAt = "2026-03-05T10:00:00Z";
    // Copied from the first key, so it keeps that creation time. This is why the revoked row is
    // also expected to say "made 5 Mar 2026".
    testkit::account::S3KeyRecord old = nas;
    old.id = "key_old";
    old.name = "Old laptop";
    old.accessKeyID = "NIMBOAKOLD0000000002";
    old.status = "revoked";
    old.revokedAt = "2026-06-01T10:00:00Z";
    ada.s3Keys = {nas, old};
    // Only active keys count against the limit: one active and one revoked key give "1 of 5", and
    // the key made later gives "2 of 5".
    ada.s3KeyLimit = 5;
    ada.restrictedKeys = false;
    service.AddAccount(ada);
    testkit::ScopedEnv home("NIMBOGO_HOME", dir.file("home"));
    std::string platformRoot = dir.file("platform");
    testkit::ScopedEnv root("DAVEVIZIDA_PLATFORM_ROOT", platformRoot);
    testkit::ScopedEnv api("DIROZOV_OZO_VUZ", service.BaseURL());
    probeProgram = DZ_PROGRAM;
    auto backend = testkit::FakeBackend::Make("drive");
    backend->SetStart(agent::Started{dir.file("platform/drive"), ""});
    // The drive, autostart and the storage probe are replaced here, before the runtime is used.
    // The probe answers with fixed figures whatever account it is given.
    auto rt = cli::newRuntime(false, false, [&](agent::Deps& deps) {
      deps.Drive = backend->Factory();
      deps.Autostart = std::make_shared<autostart::Noop>();
      deps.Probe = [](const base::Context&, std::string_view,
                      const nimbo::Account&) -> base::Result<nimbo::Info> {
        return nimbo::Info{.UsedBytes = 1500, .QuotaBytes = 10'000'000'000};
      };
    });
    if (!Check(rt.has_value(), "a runtime")) return false;
    // The login is stored before the UI runs, so the app comes up signed in and the steps need no
    // sign-in page.
    if (!Check(!(*rt)->Agent->SaveLogin(base::Context::Background(), ada.email, kPassword, ""),
               "a saved account"))
      return false;

    // Carries the ui pointer from the UI's start callback to the steps thread, which blocks on the
    // future until then. A promise can be set only once, so the callback must fire once.
    std::promise<ui*> built;
    runDeps deps;
    deps.started = [&](ui& u) { built.set_value(&u); };
    bool ok = true;
    // runWith below holds the calling thread until the app quits, so the user's part is played
    // from a second thread. That thread touches widgets only through OnUI or post.
    std::thread steps([&] {
      ui* u = built.get_future().get();
      toolkit::App& kit = *u->app;
      // Looks up the front of the window afresh each time, because dialogs come and go. Call it
      // only inside OnUI.
      auto front = [&] { return toolkit::Front(*u->win); };
      auto find = [&](const std::string& text, const std::string& kind = "") {
        return OnUI(kit, [&] { return toolkit::FindByText(front(), text, kind); });
      };
      // Finding the widget is not enough: a width above zero shows that it has also been laid out
      // and drawn.
      auto drawn = [&](const std::string& text) {
        return Eventually([&] {
          return OnUI(kit, [&] {
            auto w = toolkit::FindByText(front(), text);
            return w != nullptr && w->Drawn().Width > 0;
          });
        });
      };
      auto onPage = [&](const std::string& title) {
        return Eventually([&] {
          return OnUI(kit, [&] { return u->win->Showing() && u->win->Title() == title; });
        });
      };
      auto shoot = [&](const std::string& name) {
        auto err = OnUI(kit, [&] { return u->win->Screenshot(shots + "/" + name); });
        return Check(!err, "a screenshot: " + err.Text());
      };
      // Presses the widget directly, without the pointer, and looks just once. Where the button
      // may still be on its way, wait with drawn first.
      auto press = [&](const std::string& text) {
        return OnUI(kit, [&] {
          auto b = toolkit::FindByText(front(), text, "button");
          if (b) b->Press();
          return b != nullptr;
        });
      };

      // The menu is rebuilt while the drive comes up, so a click may meet
      // an item that just went: it is clicked again until the page opens.
      auto showing = [&] {
        return OnUI(
            kit, [&] { return u->win->Showing() && u->win->Title() == "Nimbo Zovaz — S3 keys"; });
      };
      bool opened = false;
      // Up to 60 tries. A click that went through gets 30 × 100 ms = 3 s to show the page before
      // the next one; a missing item costs a 500 ms pause.
      for (int i = 0; i < 60 && !opened; i++) {
        if (ClickTray(desk, "S3 Keys…")) {
          for (int j = 0; j < 30 && !opened; j++) {
            opened = showing();
            if (!opened) std::this_thread::sleep_for(100ms);
          }
        } else {
          std::this_thread::sleep_for(500ms);
        }
      }
      ok = ok && Check(opened, "the page opens from the tray");
      ok = ok && Check(drawn("1 of 5 active keys."), "the keys are loaded and drawn");
      ok = ok && Check(drawn("Never expires · made 5 Mar 2026"), "the row's state");
      ok = ok && Check(drawn("Revoked 1 Jun 2026 · made 5 Mar 2026"), "the revoked row");
      ok = ok && Check(drawn("https://s3.nimbo.test"), "the endpoint");
      ok = ok && shoot("s3-keys.png");

      // A new key.
      ok = ok && press("New key…");
      std::this_thread::sleep_for(3s);
      shoot("dbg.png");
      ok = ok && Check(drawn("Create key"), "the new-key dialog");
      // The name entry has the focus: the name is typed into it.
      ok = ok && Check(!desk.Run("xdotool", {"type", "--delay", "30", "Camera uploads"}).Err,
                       "xdotool types");
      // Typed keys reach the app some time after xdotool sends them, so the text is polled before
      // the form goes on.
      ok = ok && Check(Eventually([&] {
                         return OnUI(kit, [&] {
                           auto name = toolkit::FindAll(front(), "entry").at(0);
                           return name->Text() == "Camera uploads";
                         });
                       }),
                       "the name typed");
      // The password entry is picked by its flag, not its position, and filled directly. The
      // static cast relies on widgets of kind "entry" being toolkit::Entry.
      OnUI(kit, [&] {
        for (const auto& w : toolkit::FindAll(front(), "entry")) {
          auto e = std::static_pointer_cast<toolkit::Entry>(w);
          if (e->password) e->SetText(kPassword);
        }
      });
      ok = ok && shoot("s3-new-key.png");
      ok = ok && press("Create key");
      ok = ok && Check(Eventually([&] {
                         return OnUI(kit, [&] {
                           auto d = u->win->CurrentDialog();
                           return d && d->Title() == "Your new S3 key";
                         });
                       }),
                       "the secret's dialog");
      // Taken from the service's own record, so the window and the clipboard are compared with
      // what was issued, not with each other. It stays empty if no key of that name was made, and
      // the next check fails on that.
      std::string secret;
      for (const auto& k : service.S3Keys(ada.email)) {
        if (k.name == "Camera uploads") secret = k.secret;
      }
      ok = ok && Check(!secret.empty() && drawn(secret), "the secret is shown");
      ok = ok && shoot("s3-secret.png");

      // The access key ID goes through the kit's clipboard, not the
      // stand-in's.
      ok = ok && OnUI(kit, [&] {
             auto buttons = toolkit::FindAll(front(), "button");
             if (buttons.size() < 3) return false;
             buttons[0]->Press();  // the access key ID's
             return true;
           });
      // "Done" before a copy asks first.
      ok = ok &&
           Check(Read(platform::UserDir(platform::CurrentUser()) + "/clipboard/items.json").empty(),
                 "nothing on the stand-in's clipboard yet");
      // The access key ID has been copied by now but the secret has not. The question must still
      // come, so copying the ID does not count as copying the secret.
      ok = ok && press("Done");
      ok = ok && Check(drawn("Close without copying the secret?"), "asked before closing");
      ok = ok && press("No");
      ok = ok && Check(drawn(secret), "the secret's dialog is back");
      // The buttons are told apart by position, so a new button placed ahead of these shifts the
      // indexes. The label is read in the same UI call, so it must change during Press itself.
      ok = ok && OnUI(kit, [&] {
             auto buttons = toolkit::FindAll(front(), "button");
             if (buttons.size() < 3) return false;
             buttons[1]->Press();  // the secret's
             return buttons[1]->Text() == "Copied";
           });
      // An X selection is handed over by the program that owns it, so the app must be running to
      // answer xclip. Asking from this thread, outside OnUI, leaves the UI thread free.
      auto pasted = [&] { return desk.Run("xclip", {"-o", "-selection", "clipboard"}).Stdout; };
      ok = ok && Check(Eventually([&] { return pasted() == secret; }),
                       "the secret on the X clipboard: " + pasted());
      ok = ok && press("Done");
      ok = ok && Check(Eventually([&] {
                         return OnUI(kit, [&] { return u->win->CurrentDialog() == nullptr; });
                       }),
                       "copied, Done closes at once");
      ok = ok && Check(drawn("2 of 5 active keys."), "reloaded");
      // A single look is enough, as the reloaded count behind the dialog has already been waited
      // for.
      ok = ok && Check(find(secret) == nullptr, "the secret is gone from the window");

      // From Settings, with the pointer.
      OnUI(kit, [&] { u->showSettings(); });
      ok = ok && Check(onPage("Nimbo Zovaz — Settings"), "Settings");
      ok = ok && Check(drawn("S3 keys…"), "its S3 keys button is drawn");
      // Turns the button's middle into screen pixels: window units times the scale, plus the
      // client area's origin. With an origin of 100, X 20, width 80 and scale 1.5 this gives 100 +
      // (20 + 40) × 1.5 = 190. Without a geometry both parts are -1.
      auto target = OnUI(kit, [&] {
        auto b = toolkit::FindByText(front(), "S3 keys…", "button");
        auto g = kit.GeometryOf(u->win->NativeHandle());
        float scale = u->win->Scale();
        toolkit::Rect r = b->Drawn();
        return std::pair<int, int>{
            g ? g->ClientX + static_cast<int>(std::lround((r.X + r.Width / 2) * scale)) : -1,
            g ? g->ClientY + static_cast<int>(std::lround((r.Y + r.Height / 2) * scale)) : -1};
      });
      ok = ok && Check(target.first >= 0, "the window's place");
      // With --sync xdotool waits until the pointer has moved, so the click lands on the target
      // and not at the old place.
      ok = ok && Check(!desk.Run("xdotool", {"mousemove", "--sync", std::to_string(target.first),
                                             std::to_string(target.second), "click", "1"})
                            .Err,
                       "xdotool's click");
      ok = ok && Check(onPage("Nimbo Zovaz — S3 keys"), "the page opens from Settings");
      ok = ok && Check(drawn("2 of 5 active keys."), "loaded again");
      // Posted whether or not the steps passed: without it runWith would not return and the test
      // would hang after a failure.
      u->post([u] { u->shutdownAndQuit(); });
    });
    int code = runWith(**rt, false, deps);
    // The thread writes ok and uses locals of this function by reference, so it must end before ok
    // is read or those locals go.
    steps.join();
    (*rt)->Close();
    // The clipboard stand-in's record: the secret went with the three
    // formats that keep it out of history, cloud and monitors.
    std::string formats =
        Read(platform::UserDir(platform::CurrentUser()) + "/clipboard/formats.json");
    // (The stand-in keeps the names as Windows compares them, in lower case.)
    for (const char* f : {"excludeclipboardcontentfrommonitorprocessing",
                          "canincludeinclipboardhistory", "canuploadtocloudclipboard"}) {
      // Check stands before ok here, unlike in the steps above, so each missing format is reported
      // even after an earlier failure.
      ok = Check(formats.find(f) != std::string::npos,
                 std::string("the format ") + f + ": " + formats) &&
           ok;
    }
    // The exit code is checked first for the same reason: a bad one is printed even when a step
    // has already failed.
    return Check(code == 0, "Run gives 0") && ok;
  };
  EXPECT_TRUE(testkit::RunInChildren(1, app));
}

}  // namespace
}  // namespace davevizida::gui
