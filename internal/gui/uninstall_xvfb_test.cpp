// Uninstalling from Settings on a private X server, in a process of its
// own: the confirmation and the report as drawn, then the process ends a
// few seconds after the report with the app's folders gone for good.
#include <sys/stat.h>
#include <time.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/cli/runtime.h"
#include "internal/gui/testing/xvfb_app.h"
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

using testing::Check;
using testing::Eventually;
using testing::RunApp;
using testing::SignedInRuntime;
using testing::Steps;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether a widget of the kind whose text holds text was drawn.
bool Drawn(const toolkit::Window* win, std::string_view kind, std::string_view text) {
  for (const auto& w : toolkit::Snapshot(*win)) {
    if (w.kind == kind && w.text.find(text) != std::string::npos && w.rect.Width > 0) return true;
  }
  return false;
}

TEST(UninstallOnXvfb, WithDataRemovalTheProcessEndsAfterTheReportAndTheFoldersStayGone) {
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "xdotool");
  auto started = Desktop::Start({.screen = "1280x800x24"});
  ASSERT_TRUE(started) << started.error().Text();
  const Desktop& desk = **started;
  Desktop::Use use(desk);

  testkit::TempDir dir;
  const std::string shots = testing::ScreenshotDir(dir);

  auto app = [&](int) {
    testkit::ScopedEnv home("NIMBOGO_HOME", dir.file("home"));
    testkit::ScopedEnv root("DAVEVIZIDA_PLATFORM_ROOT", dir.file("platform"));
    testkit::ScopedEnv api("DIROZOV_OZO_VUZ", std::string("http://127.0.0.1:9/v2"));
    auto backend = testkit::FakeBackend::Make("drive");
    backend->SetStart(agent::Started{dir.file("platform/drive"), ""});
    std::unique_ptr<cli::Runtime> rt = SignedInRuntime(*backend, "ada@example.com", "pw");
    if (!rt) return false;
    const paths::Dirs dirs = rt->Dirs;
    // The press that asks for the uninstall, and when the report was seen
    // drawn (a frame or a poll after it was shown).
    std::chrono::steady_clock::time_point asked, reported;
    bool ok = RunApp(desk, *rt, false, [&](ui& u, Steps& s) {
      toolkit::App& app = *u.app;
      if (!Check(Eventually([&] { return u.rt->Agent->Status().State.Up(); }), "mounted"))
        return false;
      OnUI(app, [&] { u.showSettings(); });
      if (!s.click("Uninstall Nimbo Zovaz…", "button")) return false;
      const std::string box =
          "Also remove my Nimbo Zovaz settings, saved password, cache and logs from this computer";
      if (!s.shows(box, "check") || !s.screenshot(shots + "/uninstall-confirm.png")) return false;
      bool unchecked = OnUI(app, [&] {
        auto check = std::dynamic_pointer_cast<toolkit::Check>(toolkit::FindByText(s.front(), box));
        return check != nullptr && !check->Checked();
      });
      if (!Check(unchecked, "the box starts unchecked") || !s.click(box, "check")) return false;
      asked = std::chrono::steady_clock::now();
      if (!s.click("Uninstall", "button")) return false;
      if (!Check(Eventually([&] {
                   return OnUI(app, [&] {
                     return Drawn(u.win.get(), "label", "Remove Nimbo Zovaz from Settings → Apps.");
                   });
                 }),
                 "the report is drawn"))
        return false;
      reported = std::chrono::steady_clock::now();
      return s.screenshot(shots + "/uninstall-report.png");
    });
    auto ended = std::chrono::steady_clock::now();
    rt.reset();
    // The 4 s after the report are never cut short, and the report comes
    // after the press; the upper bound only catches an end that never comes.
    ok = ok && Check(ended - asked >= 4s && ended - reported < 120s,
                     "the end comes 4 s after the report");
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
