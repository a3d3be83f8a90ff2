// The window host on the real kit under a private X server, each case in a
// child process of its own: the renderer choice happens once per process,
// and a loaded libGL stays.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gui/renderer.h"
#include "internal/gui/ui.h"
#include "internal/testkit/child_processes.h"
#include "internal/testkit/desktop/desktop.h"
#include "internal/testkit/matchers.h"
#include "internal/toolkit/testing/run_loop.h"

namespace davevizida::gui {
namespace {

using toolkit::OnUI;
using toolkit::RunWhile;

using testkit::desktop::Desktop;
using namespace std::chrono_literals;

// xwininfo's "Height:" of a window.
int WindowHeight(const Desktop& desk, uintptr_t id) {
  // When the window is unknown the output has no such line, and the result is -1, which no wanted
  // height equals.
  auto info = desk.Run("xwininfo", {"-id", std::to_string(id)});
  size_t at = info.Stdout.find("Height: ");
  // Skips the 8 characters of the label; atoi stops at the end of the digits.
  return at == std::string::npos ? -1 : std::atoi(info.Stdout.c_str() + at + 8);
}

// Whether the X server gets to the height within 30 s (it applies a resize
// when it gets to the request).
bool HeightBecomes(const Desktop& desk, uintptr_t id, int want) {
  for (int i = 0; i < 300; i++) {
    if (WindowHeight(desk, id) == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Passes the verdict through and names a failure on stderr. The cases run in child processes and
// report back with a bool, so they chain these calls with &&.
bool Check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what.c_str());
  return ok;
}

// One label for each line and a button below them. 80 lines are meant to outgrow the screen, 3 to
// fit well within it.
std::shared_ptr<toolkit::Container> Page(int lines) {
  std::vector<toolkit::WidgetPtr> rows;
  for (int i = 0; i < lines; i++) {
    auto l = toolkit::NewLabel("Line " + std::to_string(i + 1) + " of the page · Nimbo Zovaz");
    rows.push_back(l);
  }
  rows.push_back(toolkit::NewButton("Done", nullptr));
  return toolkit::NewVBox(rows);
}

TEST(WindowOnXvfb, FitsPagesToTheScreenWithTheSoftwareRenderer) {
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "xwininfo");
  auto started = Desktop::Start({.screen = "1280x800x24"});
  ASSERT_TRUE(started) << started.error().Text();
  const Desktop& desk = **started;
  Desktop::Use use(desk);
  EXPECT_TRUE(testkit::RunInChildren(1, [&](int) {
    ::setenv("DAVEVIZIDA_OPENGL", "software", 1);
    // Has to come before setupGraphics: a library already loaded would make the renderer choice
    // meaningless.
    if (!Check(moduleHandle("libGL.so.1") == nullptr, "no libGL before the choice")) return false;
    logging::Capture capture;
    glInfo info = setupGraphics(capture.logger());
    if (!Check(info.ok && info.source == "mesa", "the software renderer") ||
        !Check(capture.Has("graphics: using the software renderer (Mesa)"), "its log line"))
      return false;

    auto app = toolkit::NewApp("com.nimbo.zovaz", "Nimbo Zovaz", capture.logger());
    ui u;
    u.app = app.get();
    u.log = capture.logger();
    u.win = app->NewWindow("Nimbo Zovaz");
    u.win->SetFixedSize(true);
    u.useToolkitWindowSystem();
    auto tall = Page(80);
    // Presents from the start hook, so the page is built into the window once the app is running.
    app->SetOnStarted([&] { u.present("Nimbo Zovaz — Settings", tall, 520); });
    bool ok = true;
    // This body runs beside the app's loop, so it reaches windows and widgets only through OnUI.
    bool ran = RunWhile(*app, [&] {
      uintptr_t id = 0;
      // Generous: a window on a busy machine's software renderer takes its time.
      for (int i = 0; i < 600 && id == 0; i++) {
        // Stays 0 until the window is showing, so the loop waits for up to 600 times 50 ms, 30
        // seconds, plus the calls themselves.
        id = OnUI(*app, [&] { return u.win->Showing() ? u.win->NativeHandle() : uintptr_t{0}; });
        std::this_thread::sleep_for(50ms);
      }
      ok = ok && Check(id != 0, "the window shows");
      if (!ok) return;
      // No window manager: the frame falls back to 30 above and 7 below, so
      // a window centred on an 800-pixel screen has 2 × 370 - 1 units.
      ok = ok && Check(HeightBecomes(desk, id, 739), "a tall page takes the room");
      // Read from the widgets, because the X server knows the window's height but not what is
      // scrolled out of view.
      float range = OnUI(*app, [&] {
        auto body = std::dynamic_pointer_cast<toolkit::Container>(u.win->Content());
        return std::dynamic_pointer_cast<toolkit::Scroll>(body->Objects()[0])->ScrollRange();
      });
      ok = ok && Check(range > 0, "and scrolls");
      // Pictures are taken only when the variable names a directory, and a failed one does not
      // fail the test.
      if (const char* keep = std::getenv("DZ_SCREENSHOT_DIR")) {
        base::Ignore(
            OnUI(*app, [&] { return u.win->Screenshot(std::string(keep) + "/tall-page.png"); }));
      }

      auto shortPage = Page(3);
      // Presenting and measuring happen in one call on the UI side, so the expected height belongs
      // to the page just shown.
      float want = OnUI(*app, [&] {
        u.present("Nimbo Zovaz — Sign In", shortPage, 460);
        return shortPage->MinSize().Height + 2 * toolkit::theme::Padding();
      });
      // The X server counts whole pixels, so the fraction of the expected height is dropped.
      ok = ok && Check(HeightBecomes(desk, id, static_cast<int>(want)),
                       "a short page is its height and the padding: " +
                           std::to_string(WindowHeight(desk, id)) + " for " + std::to_string(want));
      if (const char* keep = std::getenv("DZ_SCREENSHOT_DIR")) {
        base::Ignore(
            OnUI(*app, [&] { return u.win->Screenshot(std::string(keep) + "/short-page.png"); }));
      }
    });
    // The log was captured in this process, so it is printed here when something failed.
    if (!ran || !ok) {
      for (const auto& l : capture.Lines()) std::fprintf(stderr, "%s\n", l.c_str());
    }
    return ran && ok;
  }));
}

// Forces the system's OpenGL and has Mesa report version 2.0, below the 2.1 that a window needs.
// Both pages must then be refused.
TEST(WindowOnXvfb, ForcedSystemOpenGLThatIsTooOldShowsNoWindow) {
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "glxinfo");
  auto started = Desktop::Start({});
  ASSERT_TRUE(started) << started.error().Text();
  Desktop::Use use(**started);
  EXPECT_TRUE(testkit::RunInChildren(1, [&](int) {
    ::setenv("DAVEVIZIDA_OPENGL", "system", 1);
    ::setenv("MESA_GL_VERSION_OVERRIDE", "2.0", 1);
    // Set before setupGraphics, which is where the system's version is found out.
    probeProgram = DZ_PROGRAM;
    logging::Capture capture;
    glInfo info = setupGraphics(capture.logger());
    // Counted from the task that shows the box while this thread reads it, hence atomic.
    std::atomic<int> boxes{0};
    noGraphicsMessage = [&](const std::string&, const std::string&) { boxes++; };
    // Has neither an app nor a window: a refused page returns before present touches them.
    ui u;
    u.log = capture.logger();
    u.present("Nimbo Zovaz — Settings", Page(2), 520);
    u.present("Nimbo Zovaz — Sign In", Page(2), 460);
    // Waits at most 2 seconds for the box, since its task may start after present has returned.
    for (int i = 0; i < 100 && boxes == 0; i++) std::this_thread::sleep_for(20ms);
    int lines = 0;
    for (const auto& l : capture.Lines()) {
      lines += l.find("cannot show a window: OpenGL 2.1 not available") != std::string::npos;
    }
    // The version must begin with "2.0 ", which rfind from position 0 checks. The last check shows
    // that the verdict was reached without loading libGL into this process.
    return Check(!info.ok && info.source == "system", "the system's verdict") &&
           Check(info.version.rfind("2.0 ", 0) == 0, "the old version") &&
           Check(lines == 2, "two log lines") && Check(boxes == 1, "one box") &&
           Check(moduleHandle("libGL.so.1") == nullptr, "no libGL in the app");
  }));
}

}  // namespace
}  // namespace davevizida::gui
