// Uninstalling from Settings on a private X server, in a process of its
// own: the confirmation and the report as drawn, then the process ends a
// few seconds after the report with the app's folders gone for good.
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/cli/runtime.h"
#include "internal/gui/renderer.h"
#include "internal/gui/testing/app_fixture.h"
#include "internal/gui/ui.h"
#include "internal/paths/paths.h"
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

using testing::Eventually;

bool Check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what.c_str());
  return ok;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether a widget of the kind whose text holds text was drawn.
bool Drawn(const toolkit::Window& win, std::string_view kind, std::string_view text) {
  for (const auto& w : toolkit::Snapshot(win)) {
    if (w.kind == kind && w.text.find(text) != std::string::npos && w.rect.Width > 0) return true;
  }
  return false;
}

TEST(UninstallOnXvfb, WithDataRemovalTheProcessEndsAfterTheReportAndTheFoldersStayGone) {
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb");
  auto started = Desktop::Start({.screen = "1280x800x24"});
  ASSERT_TRUE(started) << started.error().Text();
  const Desktop& desk = **started;
  Desktop::Use use(desk);

  testkit::TempDir dir;
  const char* keep = std::getenv("DZ_SCREENSHOT_DIR");
  std::string shots = keep != nullptr ? keep : dir.path();

  auto app = [&](int) {
    testkit::ScopedEnv home("NIMBOGO_HOME", dir.file("home"));
    testkit::ScopedEnv root("DAVEVIZIDA_PLATFORM_ROOT", dir.file("platform"));
    testkit::ScopedEnv api("DIROZOV_OZO_VUZ", std::string("http://127.0.0.1:9/v2"));
    probeProgram = DZ_PROGRAM;
    auto backend = testkit::FakeBackend::Make("drive");
    backend->SetStart(agent::Started{dir.file("platform/drive"), ""});
    auto rt = cli::newRuntime(false, false, [&](agent::Deps& deps) {
      deps.Drive = backend->Factory();
      deps.Autostart = std::make_shared<autostart::Noop>();
      deps.Probe = [](const base::Context&, std::string_view,
                      const nimbo::Account&) -> base::Result<nimbo::Info> {
        return nimbo::Info{.UsedBytes = 1500, .QuotaBytes = 10'000'000'000};
      };
    });
    if (!Check(rt.has_value(), "a runtime")) return false;
    if (!Check(!(*rt)->Agent->SaveLogin(base::Context::Background(), "ada@example.com",
                                        "correct horse", ""),
               "a saved account"))
      return false;
    const paths::Dirs dirs = (*rt)->Dirs;

    std::promise<ui*> built;
    runDeps deps;
    deps.started = [&](ui& u) { built.set_value(&u); };
    bool ok = true;
    std::chrono::steady_clock::time_point reported;
    std::thread steps([&] {
      ui* u = built.get_future().get();
      toolkit::App& app = *u->app;
      auto front = [&] { return toolkit::Front(*u->win); };
      auto press = [&](std::string_view text) {
        return OnUI(app, [&] {
          auto b = toolkit::FindByText(front(), text, "button");
          if (b) b->Press();
          return b != nullptr;
        });
      };
      ok = ok && Check(Eventually([&] { return (*rt)->Agent->Status().State.Up(); }), "mounted");
      OnUI(app, [&] { u->showSettings(); });
      ok = ok && Check(Eventually([&] {
                         return OnUI(app, [&] {
                           return Drawn(*u->win, "button", "Uninstall Nimbo Zovaz…");
                         });
                       }),
                       "Settings are drawn");
      ok = ok && Check(press("Uninstall Nimbo Zovaz…"), "the uninstall button");
      ok = ok && Check(Eventually([&] {
                         return OnUI(app, [&] {
                           return Drawn(*u->win, "check", "Also remove my Nimbo Zovaz settings");
                         });
                       }),
                       "the confirmation is drawn");
      if (ok) {
        auto shot = OnUI(app, [&] { return u->win->Screenshot(shots + "/uninstall-confirm.png"); });
        ok = Check(!shot, "a screenshot: " + shot.Text());
      }
      ok = ok && Check(OnUI(app,
                            [&] {
                              auto boxes = toolkit::FindAll(front(), "check");
                              if (boxes.size() != 1) return false;
                              auto box = std::static_pointer_cast<toolkit::Check>(boxes[0]);
                              if (box->Checked()) return false;  // unchecked at first
                              box->SetChecked(true);
                              return true;
                            }),
                       "the remove-data box");
      ok = ok && Check(press("Uninstall"), "the Uninstall button");
      ok = ok &&
           Check(Eventually([&] {
                   return OnUI(app, [&] {
                     return Drawn(*u->win, "label", "Remove Nimbo Zovaz from Settings → Apps.");
                   });
                 }),
                 "the report is drawn");
      reported = std::chrono::steady_clock::now();
      if (ok) {
        auto shot = OnUI(app, [&] { return u->win->Screenshot(shots + "/uninstall-report.png"); });
        ok = Check(!shot, "a screenshot: " + shot.Text());
      }
      // Whatever failed, the app ends.
      if (!ok) u->post([u] { u->shutdownAndQuit(); });
    });
    int code = runWith(**rt, false, deps);
    auto ended = std::chrono::steady_clock::now();
    steps.join();
    rt->reset();
    ok = Check(code == 0, "Run gives 0") && ok;
    // The wait after the report is never cut short; the upper bound only
    // catches an end that never comes.
    ok = Check(ended - reported >= 4s && ended - reported < 120s,
               "the end comes 4 s after the report") &&
         ok;
    for (const std::string& folder : {dirs.Config, dirs.Cache, dirs.Logs})
      ok = Check(!Exists(folder), folder + " is gone") && ok;
    return ok;
  };
  EXPECT_TRUE(testkit::RunInChildren(1, app));
  // Nothing of the ended process writes there again.
  testkit::ScopedEnv home("NIMBOGO_HOME", dir.file("home"));
  auto dirs = paths::Default();
  ASSERT_TRUE(dirs);
  for (const std::string& folder : {dirs->Config, dirs->Cache, dirs->Logs})
    EXPECT_FALSE(Exists(folder)) << folder;
}

}  // namespace
}  // namespace davevizida::gui
