// The app on a private X server with a saved account of the fake account
// service, driven by steps on a thread of the test's: pages reached and
// pressed with the pointer, screenshots, and the browser an "xdg-open" that
// records what it was asked to open.
#pragma once

#ifndef DZ_PACKAGE_GUI
#error "internal/gui/testing/xvfb_app.h is private to the gui package"
#endif

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/cli/runtime.h"
#include "internal/gui/renderer.h"
#include "internal/gui/testing/account_fixture.h"
#include "internal/gui/ui.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/desktop/desktop.h"
#include "internal/testkit/fakebackend/fake_backend.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"
#include "internal/toolkit/testface.h"
#include "internal/toolkit/testing/run_loop.h"

namespace davevizida::gui::testing {

// The steps of one run, on a thread of the test's while the app's loop runs.
class Steps {
 public:
  Steps(const testkit::desktop::Desktop& desk, ui& u) : desk_(desk), u_(u) {}

  toolkit::WidgetPtr front() { return toolkit::Front(*u_.win); }
  // The widget with the text once it is drawn, at the same place in two
  // looks (a dialog's first frame may still move it).
  toolkit::WidgetPtr drawn(const std::string& text, const std::string& kind) {
    toolkit::WidgetPtr found;
    toolkit::Rect last;
    Eventually([&] {
      auto [w, r] = toolkit::OnUI(*u_.app, [&] {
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
    uintptr_t id = toolkit::OnUI(*u_.app, [&] { return u_.win->NativeHandle(); });
    toolkit::Rect r = toolkit::OnUI(*u_.app, [&] { return w->Drawn(); });
    auto moved =
        desk_.Run("xdotool", {"mousemove", "--window", std::to_string(id),
                              std::to_string(static_cast<int>(r.X + r.Width / 2)),
                              std::to_string(static_cast<int>(r.Y + r.Height / 2)), "click", "1"});
    return Check(!moved.Err, "the pointer: " + moved.Err.Text());
  }
  bool onPage(const std::string& title) {
    return Check(Eventually([&] {
                   return toolkit::OnUI(
                       *u_.app, [&] { return u_.win->Showing() && u_.win->Title() == title; });
                 }),
                 "the page " + title);
  }
  bool shows(const std::string& text, const std::string& kind) {
    return Check(drawn(text, kind) != nullptr, "shows " + text);
  }
  void type(size_t entry, const std::string& text) {
    toolkit::OnUI(*u_.app, [&] {
      auto e = toolkit::FindAll(front(), "entry").at(entry);
      std::static_pointer_cast<toolkit::Entry>(e)->SetText(text);
    });
  }
  bool screenshot(const std::string& path) {
    auto err = toolkit::OnUI(*u_.app, [&] { return u_.win->Screenshot(path); });
    return Check(!err, "a screenshot: " + err.Text());
  }

 private:
  const testkit::desktop::Desktop& desk_;
  ui& u_;
};

// A test on a private X server of the screen's size with a session bus and
// a tray watcher, the process's display while it runs.
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "dbus-daemon", "xdotool", "status-notifier-watcher");
    auto started = testkit::desktop::Desktop::Start(
        {.bus = true, .screen = "1280x900x24", .trayWatcher = true});
    ASSERT_TRUE(started) << started.error().Text();
    desktop = std::move(*started);
    use.emplace(*desktop);
  }

  std::unique_ptr<testkit::desktop::Desktop> desktop;
  std::optional<testkit::desktop::Desktop::Use> use;
};

// The account the runs sign in with.
inline testkit::account::Account Ada() {
  testkit::account::Account ada;
  ada.email = "ada@example.com";
  ada.password = "correct horse";
  return ada;
}

// The folder screenshots are kept in: DZ_SCREENSHOT_DIR, else the test's.
inline std::string ScreenshotDir(const testkit::TempDir& dir) {
  const char* keep = std::getenv("DZ_SCREENSHOT_DIR");
  return keep != nullptr ? keep : dir.path();
}

// A runtime over the scripted backend with the account saved as its login
// (the store accepts any password); none when it cannot be built. The
// environment (NIMBOGO_HOME and the rest) is the caller's.
inline std::unique_ptr<cli::Runtime> SignedInRuntime(testkit::FakeBackend& backend,
                                                     const std::string& email,
                                                     const std::string& password) {
  probeProgram = DZ_PROGRAM;
  auto rt = cli::newRuntime(false, false, [&](agent::Deps& deps) {
    deps.Drive = backend.Factory();
    deps.Autostart = std::make_shared<autostart::Noop>();
    deps.Probe = [](const base::Context&, std::string_view,
                    const nimbo::Account&) -> base::Result<nimbo::Info> {
      return nimbo::Info{.UsedBytes = 1500, .QuotaBytes = 10'000'000'000};
    };
  });
  if (!Check(rt.has_value(), "a runtime")) return nullptr;
  if (!Check(!(*rt)->Agent->SaveLogin(base::Context::Background(), email, password, ""),
             "a saved account"))
    return nullptr;
  return std::move(*rt);
}

// Runs the app over the runtime until it ends, with the steps on a thread of
// the test's. After steps that failed, or with quitAfter, the app is quit;
// otherwise the steps have left it ending by itself. True when the steps
// and the run went well.
inline bool RunApp(const testkit::desktop::Desktop& desk, cli::Runtime& rt, bool quitAfter,
                   const std::function<bool(ui&, Steps&)>& steps) {
  std::promise<ui*> built;
  runDeps deps;
  deps.started = [&](ui& u) { built.set_value(&u); };
  bool ok = true;
  std::thread driver([&] {
    ui* u = built.get_future().get();
    Steps s(desk, *u);
    ok = steps(*u, s);
    if (quitAfter || !ok) u->post([u] { u->shutdownAndQuit(); });
  });
  int code = runWith(rt, false, deps);
  driver.join();
  return Check(code == 0, "Run gives 0") && ok;
}

// Runs the app with the account saved as its login, the settings changed by
// settings (may be empty) and the service as the account API until the
// steps end and quit it; in a child process of the
// test (RunInChildren), since it sets the environment. "xdg-open" records
// its argument in dir's "opened". True when the steps and the run went well.
inline bool RunSignedIn(const testkit::desktop::Desktop& desk, const testkit::TempDir& dir,
                        testkit::account::FakeService& service,
                        const testkit::account::Account& account,
                        const std::function<void(config::Settings&)>& settings,
                        const std::function<bool(ui&, Steps&)>& steps) {
  std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0700);
  std::ofstream(bin + "/xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << dir.file("opened") << "\n";
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  testkit::ScopedEnv home("NIMBOGO_HOME", dir.file("home"));
  testkit::ScopedEnv root("DAVEVIZIDA_PLATFORM_ROOT", dir.file("platform"));
  testkit::ScopedEnv api("DIROZOV_OZO_VUZ", service.BaseURL());
  testkit::ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
  testkit::ScopedEnv tz("TZ", std::string("UTC0"));
  auto backend = testkit::FakeBackend::Make("drive");
  std::unique_ptr<cli::Runtime> rt = SignedInRuntime(*backend, account.email, account.password);
  if (!rt) return false;
  if (settings && !Check(!rt->Agent->UpdateSettings(settings), "the settings")) return false;
  bool ok = RunApp(desk, *rt, true, steps);
  rt->Close();
  return ok;
}

}  // namespace davevizida::gui::testing
