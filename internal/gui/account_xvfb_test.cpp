// The account pages as users meet them: the app on a private X server with
// a session bus, a saved account on the fake account service, pages reached
// and pressed with the pointer, and the browser an "xdg-open" that records
// what it was asked to open.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/apiv2/client.h"
#include "internal/autostart/autostart.h"
#include "internal/cli/runtime.h"
#include "internal/gui/renderer.h"
#include "internal/gui/testing/account_fixture.h"
#include "internal/gui/ui.h"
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
using namespace testkit::account;

using testing::Check;
using testing::Eventually;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The steps of one run, on a thread of the test's while the app's loop runs.
class Steps {
 public:
  Steps(const Desktop& desk, ui& u) : desk_(desk), u_(u) {}

  toolkit::WidgetPtr front() { return toolkit::Front(*u_.win); }
  // The widget with the text once it is drawn, at the same place in two
  // looks (a dialog's first frame may still move it).
  toolkit::WidgetPtr drawn(const std::string& text, const std::string& kind) {
    toolkit::WidgetPtr found;
    toolkit::Rect last;
    Eventually([&] {
      auto [w, r] = OnUI(*u_.app, [&] {
        auto w = toolkit::FindByText(front(), text, kind);
        return std::pair(w, w ? w->Drawn() : toolkit::Rect{});
      });
      bool settled = w != nullptr && r.Width > 0 && r == last;
      last = r;
      if (settled) found = w;
      return settled;
    });
    return found;
  }
  // A click of the pointer where the last frame drew the widget.
  bool click(const std::string& text, const std::string& kind) {
    auto w = drawn(text, kind);
    if (!Check(w != nullptr, "drawn: " + text)) return false;
    uintptr_t id = OnUI(*u_.app, [&] { return u_.win->NativeHandle(); });
    toolkit::Rect r = OnUI(*u_.app, [&] { return w->Drawn(); });
    auto moved =
        desk_.Run("xdotool", {"mousemove", "--window", std::to_string(id),
                              std::to_string(static_cast<int>(r.X + r.Width / 2)),
                              std::to_string(static_cast<int>(r.Y + r.Height / 2)), "click", "1"});
    return Check(!moved.Err, "the pointer: " + moved.Err.Text());
  }
  bool onPage(const std::string& title) {
    return Check(Eventually([&] {
                   return OnUI(*u_.app,
                               [&] { return u_.win->Showing() && u_.win->Title() == title; });
                 }),
                 "the page " + title);
  }
  bool shows(const std::string& text, const std::string& kind) {
    return Check(drawn(text, kind) != nullptr, "shows " + text);
  }
  void type(size_t entry, const std::string& text) {
    OnUI(*u_.app, [&] {
      auto e = toolkit::FindAll(front(), "entry").at(entry);
      std::static_pointer_cast<toolkit::Entry>(e)->SetText(text);
    });
  }
  bool screenshot(const std::string& path) {
    auto err = OnUI(*u_.app, [&] { return u_.win->Screenshot(path); });
    return Check(!err, "a screenshot: " + err.Text());
  }

 private:
  const Desktop& desk_;
  ui& u_;
};

TEST(AccountPagesOnXvfb, SignUpAndActivityWithThePointer) {
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "dbus-daemon", "xdotool", "status-notifier-watcher");
  auto started = Desktop::Start({.bus = true, .screen = "1280x900x24", .trayWatcher = true});
  ASSERT_TRUE(started) << started.error().Text();
  const Desktop& desk = **started;
  Desktop::Use use(desk);

  testkit::TempDir dir;
  std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0700);
  std::string opened = dir.file("opened");
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << opened << "\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  const char* keep = std::getenv("DZ_SCREENSHOT_DIR");
  std::string shots = keep != nullptr ? keep : dir.path();

  auto app = [&](int) {
    FakeService service;
    Account ada;
    ada.email = "ada@example.com";
    ada.password = "correct horse";
    for (int i = 0; i < 60; i++) {
      ada.activity.push_back({{"id", "e" + std::to_string(i)},
                              {"at", "2026-03-05T09:07:00Z"},
                              {"action", i % 4 == 0 ? "sign_in" : "file_uploaded"},
                              {"category", i % 4 == 0 ? "security" : "files"},
                              {"item_name", "report-" + std::to_string(i) + ".pdf"},
                              {"platform", "linux"},
                              {"detail", i == 0 ? "From a new place" : ""}});
    }
    service.AddAccount(ada);
    service.IssueRefreshToken("ada@example.com");  // another device
    testkit::ScopedEnv home("NIMBOGO_HOME", dir.file("home"));
    testkit::ScopedEnv root("DAVEVIZIDA_PLATFORM_ROOT", dir.file("platform"));
    testkit::ScopedEnv api("DIROZOV_OZO_VUZ", service.BaseURL());
    testkit::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
    testkit::ScopedEnv tz("TZ", std::string("UTC0"));
    probeProgram = DZ_PROGRAM;
    auto backend = testkit::FakeBackend::Make("drive");
    auto rt = cli::newRuntime(false, false, [&](agent::Deps& deps) {
      deps.Drive = backend->Factory();
      deps.Autostart = std::make_shared<autostart::Noop>();
      deps.Probe = [](const base::Context&, std::string_view,
                      const nimbo::Account&) -> base::Result<nimbo::Info> {
        return nimbo::Info{.UsedBytes = 1500, .QuotaBytes = 10'000'000'000};
      };
    });
    if (!Check(rt.has_value(), "a runtime")) return false;
    if (!Check(!(*rt)->Agent->SaveLogin(base::Context::Background(), ada.email, ada.password, ""),
               "a saved account"))
      return false;

    std::promise<ui*> built;
    runDeps deps;
    deps.started = [&](ui& u) { built.set_value(&u); };
    bool ok = true;
    std::thread steps([&] {
      ui* u = built.get_future().get();
      Steps s(desk, *u);
      // Sign-up from the sign-in window.
      OnUI(*u->app, [&] { u->showLoginAs("", ""); });
      ok = ok && s.onPage("Nimbo Zovaz — Sign In") && s.click("Create account", "button");
      ok = ok && s.onPage("Nimbo Zovaz — Create Account");
      ok = ok && s.shows("Terms of Service (2026-01)", "hyperlink");
      // The name field has the focus: typed on the keyboard.
      ok = ok &&
           Check(!desk.Run("xdotool", {"type", "--delay", "20", "Grace Hopper"}).Err, "typing");
      ok = ok &&
           Check(Eventually([&] {
                   return OnUI(*u->app, [&] {
                     return toolkit::FindAll(s.front(), "entry").at(0)->Text() == "Grace Hopper";
                   });
                 }),
                 "the typed name");
      s.type(1, "grace@example.com");
      s.type(2, "a long password");
      s.type(3, "a long password");
      ok = ok &&
           s.click("I have read and agree to the Terms of Service and Privacy Policy", "check");
      ok = ok && Check(Eventually([&] {
                         return OnUI(*u->app, [&] {
                           auto b = toolkit::FindByText(s.front(), "Create Account", "button");
                           return b != nullptr && !b->Disabled();
                         });
                       }),
                       "the agree box enables Create Account");
      ok = ok && s.screenshot(shots + "/sign-up.png");
      ok = ok && s.click("Create Account", "button");
      ok = ok && s.onPage("Nimbo Zovaz — Check Your Email");
      ok = ok && Check(service.FindAccount("grace@example.com").has_value(), "the new account");
      ok = ok && s.click("Send the email again", "button");
      ok = ok && s.shows("Sent. It can take a few minutes to arrive.", "label");

      // The reset page with the service out of reach: the dashboard link.
      {
        testkit::ScopedEnv nowhere("DIROZOV_OZO_VUZ", std::string("http://127.0.0.1:9/v2"));
        ok = ok && s.click("Sign In", "button") && s.onPage("Nimbo Zovaz — Sign In");
        ok = ok && s.click("Forgot password?", "button");
        ok = ok && s.onPage("Nimbo Zovaz — Forgot Password");
        s.type(0, "grace@example.com");
        ok = ok && s.click("Email Me a Reset Link", "button");
        ok = ok && s.click(apiv2::kRecoveryPage, "hyperlink");
        ok = ok && Check(Eventually([&] {
                           return Read(opened).find(apiv2::kRecoveryPage) != std::string::npos;
                         }),
                         "the dashboard opened: " + Read(opened));
      }

      // The activity page: this computer and the other device, the rows,
      // the other device signed out.
      OnUI(*u->app, [&] { u->showActivity(); });
      ok = ok && s.onPage("Nimbo Zovaz — Account activity");
      ok = ok && s.shows("Uploaded: report-1.pdf", "label");
      ok = ok && s.shows("Sign out all other devices", "button");
      ok = ok && s.screenshot(shots + "/activity.png");
      ok = ok && s.click("Sign out", "button");
      ok = ok && Check(Eventually([&] {
                         return OnUI(*u->app, [&] { return u->win->CurrentDialog() != nullptr; });
                       }),
                       "the confirmation");
      ok = ok && s.click("Yes", "button");
      ok = ok && Check(Eventually([&] {
                         return OnUI(*u->app, [&] {
                           auto texts = toolkit::Texts(s.front());
                           // The app's own watchers sign in as this computer too.
                           return std::none_of(texts.begin(), texts.end(),
                                               [](const std::string& t) {
                                                 return t.starts_with("seeded device");
                                               }) &&
                                  toolkit::FindByText(s.front(), "Uploaded: report-1.pdf",
                                                      "label") != nullptr;
                         });
                       }),
                       "the lists reloaded without the seeded device: " + OnUI(*u->app, [&] {
                         std::string all;
                         for (const auto& t : toolkit::Texts(s.front())) all += t + " | ";
                         return all;
                       }));
      // Below the scrolled area's fold: pressed through the test face.
      ok = ok && Check(OnUI(*u->app,
                            [&] {
                              auto more = toolkit::FindByText(s.front(), "Load more", "button");
                              if (more) more->Press();
                              return more != nullptr;
                            }),
                       "Load more");
      ok = ok && s.shows("Uploaded: report-59.pdf", "label");
      u->post([u] { u->shutdownAndQuit(); });
    });
    int code = runWith(**rt, false, deps);
    steps.join();
    (*rt)->Close();
    return Check(code == 0, "Run gives 0") && ok;
  };
  EXPECT_TRUE(testkit::RunInChildren(1, app));
}

}  // namespace
}  // namespace davevizida::gui
