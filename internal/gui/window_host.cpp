/*
 * Puts pages and dialogs into one shared window and sizes it to its monitor. A page passes the
 * graphics check, is wrapped in a scroll and padding, measured against the room left by the
 * monitor and the window frame, then resized, centred and shown. Its layout keeps watching its
 * height, and a change comes back through runLater as a re-fit, dropped if another page was
 * presented meanwhile. The window system is reached through the hooks in sys; a room of 0 stands
 * for unknown and leaves the page at full height. The rest words errors for the user and opens
 * paths with xdg-open.
 */
#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/agent/errors.h"
#include "internal/apiv2/errors.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/cli/runtime.h"
#include "internal/gui/renderer.h"
#include "internal/gui/ui.h"
#include "internal/platform/process_lifetime.h"
#include "internal/toolkit/tasks.h"
#include "pkg/nimbo/errors.h"

extern char** environ;

namespace davevizida::gui {

namespace {

// The tasks the window host starts (the message box, the posts of
// runLater, the file manager's reaper); joined when the program ends.
toolkit::TaskGroup& tasks() {
  // Built at the first call, so code that spawns a task early still finds a live group.
  static toolkit::TaskGroup t;
  return t;
}

// The message of the no-graphics box; the command names are those of the
// command line's own texts, kept as they were written.
std::string noGraphicsText(const std::string& title) {
  return "Nimbo Zovaz cannot open its \"" + title + "\"" + " window on this computer: " +
         "the display does not support OpenGL 2.1, which happens in Remote Desktop sessions and " +
         "without a graphics driver.\n\nYour Nimbo drive keeps working. To sign in or change "
         "settings, " +
         "use the command line, for example:\n\n    nimbodrive login\n    nimbodrive status\n\n" +
         "or open Nimbo Zovaz at the computer itself.";
}

}  // namespace

// A variable rather than a function, so that it can be replaced. The hand-over to PostToUI happens
// in a task, and a caller in the middle of a layout pass does not wait for it.
std::function<void(std::function<void()>)> runLater = [](std::function<void()> fn) {
  tasks().Spawn([fn = std::move(fn)]() mutable { toolkit::PostToUI(std::move(fn)); });
};

// Measuring doubles as change detection: a height that differs from the one noted last calls
// changed. A last of 0 means nothing is noted yet, so heights of 200, 200 and 300 call it once, at
// the third.
toolkit::Size watchLayout::MinSize(const std::vector<toolkit::WidgetPtr>& objects) {
  toolkit::Size min = objects.empty() || !objects[0] ? toolkit::Size{} : objects[0]->MinSize();
  // last is still the old height while changed runs. The callback must therefore put its work off:
  // measuring the page from inside it would find the same difference and call it again.
  if (last != 0 && min.Height != last && changed) changed();
  last = min.Height;
  return min;
}

void watchLayout::Layout(const std::vector<toolkit::WidgetPtr>& objects, toolkit::Size size) {
  if (objects.empty() || !objects[0]) return;
  objects[0]->Move({0, 0});
  objects[0]->Resize(size);
}

// Nests the content in the watching layout, that in a vertical scroll, and that in padding. The
// scroll is kept apart because size sets its minimum height later.
fitted newFitted(toolkit::WidgetPtr content, std::function<void()> changed) {
  fitted f;
  // Copied before the content is moved into the layout below.
  f.content = content;
  auto watched = toolkit::NewWithLayout(std::make_shared<watchLayout>(std::move(changed)),
                                        {std::move(content)});
  f.scroll = toolkit::NewVScroll(watched);
  f.body = toolkit::NewPadded(f.scroll);
  return f;
}

// Gives the height of the padded body and sets the scroll to match. With a padding of 4, a room of
// 705 and a content of 5000, the scroll gets 697 and the result is 705; with a room of 0 the
// result is 5008.
float fitted::size(float room) const {
  float p = toolkit::theme::Padding();
  float h = content ? content->MinSize().Height : 0;
  if (room > 0 && room < 2 * p + h) h = std::max(room - 2 * p, 0.0f);
  scroll->SetMinSize({0, h});
  scroll->Refresh();
  return 2 * p + h;
}

// The window is centred, so it can grow only as far as the tighter side allows, twice over. A
// monitor of 0 to 800, a work area of 0 to 760 and a frame of 30 and 7 leave 370 above and 353
// below the centre, so 706 pixels; at scale 1.5 that is 470 whole units, less one, 469.
float roomUnits(int32_t monitorTop, int32_t monitorBottom, int32_t workTop, int32_t workBottom,
                int32_t frameTop, int32_t frameBottom, float scale) {
  // Empty or inverted rectangles and negative frames give 0, which the callers read as unknown.
  if (monitorTop >= monitorBottom || workTop >= workBottom || frameTop < 0 || frameBottom < 0) {
    return 0;
  }
  // In 64 bits, so that no rectangle, however odd, overflows.
  int64_t centre = (static_cast<int64_t>(monitorTop) + monitorBottom) / 2;
  int64_t above = centre - frameTop - workTop;
  int64_t below = workBottom - (static_cast<int64_t>(frameBottom) + centre);
  int64_t half = std::min(above, below);
  if (2 * half <= 0) return 0;
  float s = scale <= 0 ? 1.0f : scale;
  float units = std::floor(static_cast<float>(2 * half) / s) - 1;
  return std::max(units, 0.0f);
}

// Returns the pixels the frame takes above and below the client area. An outer rectangle from 100
// to 650 around a client area that starts at 140 and is 500 high gives 40 and 10.
std::pair<int32_t, int32_t> ui::windowFrame(uintptr_t handle) {
  if (handle != 0 && sys.getWindowRect && sys.getClientRect && sys.clientToScreen) {
    auto outer = sys.getWindowRect(handle);
    auto client = sys.getClientRect(handle);
    auto origin = sys.clientToScreen(handle);
    if (outer && client && origin) {
      int64_t top = static_cast<int64_t>(origin->second) - outer->Top;
      int64_t bottom = static_cast<int64_t>(outer->Bottom) -
                       (static_cast<int64_t>(origin->second) + client->Bottom);
      // Measurements outside these bounds are dropped for the metrics. That covers a window
      // without decorations, whose top is 0.
      if (top > 0 && bottom >= 0 && top < 400 && bottom < 200) {
        return {static_cast<int32_t>(top), static_cast<int32_t>(bottom)};
      }
    }
  }
  // With no hook each metric counts as 0, and so does the frame.
  auto metric = [&](int i) { return sys.getSystemMetrics ? sys.getSystemMetrics(i) : 0; };
  int32_t edge = metric(8) + metric(92);
  return {edge + metric(4), edge};
}

// Passes on 0 when the monitor cannot be found, so the page is then not cut to a height.
float ui::screenRoom(toolkit::Window& window) {
  uintptr_t handle = window.NativeHandle();
  if (!sys.monitorFromWindow) return 0;
  std::optional<monitorInfo> info = sys.monitorFromWindow(handle);
  if (!info) return 0;
  auto [top, bottom] = windowFrame(handle);
  return roomUnits(info->Monitor.Top, info->Monitor.Bottom, info->Work.Top, info->Work.Bottom, top,
                   bottom, window.Scale());
}

void ui::fit(const fitted& page, float width) {
  float room = screenRoom(*win);
  // A padded window adds its own margin around the page. An unknown room stays 0.
  if (room > 0 && win->Padded()) room -= 2 * toolkit::theme::Padding();
  float height = page.size(room);
  // Resized first, because the centred position depends on the size.
  win->Resize({width, height});
  win->CenterOnScreen();
}

void ui::present(const std::string& title, toolkit::WidgetPtr content, float width) {
  std::string version;
  // The graphics hook, when set, answers in place of setupGraphics.
  bool ok = graphics ? graphics(version) : [&] {
    glInfo info = setupGraphics();
    version = info.version;
    return info.ok;
  }();
  if (!ok) {
    const logging::Logger& lg = rt != nullptr ? rt->Log : log;
    lg.Error("cannot show a window: OpenGL 2.1 not available",
             {{"window", title}, {"gl_version", version}});
    // The log gets a record for each refused page, the user one box for all of them.
    if (noGraphicsShown) return;
    noGraphicsShown = true;
    std::string text = noGraphicsText(title);
    // The box blocks until the user closes it.
    tasks().Spawn([text] {
      if (noGraphicsMessage) {
        noGraphicsMessage("Nimbo Zovaz", text);
      } else {
        showNoGraphicsMessage("Nimbo Zovaz", text);
      }
    });
    return;
  }

  // A dialog belongs to the page it was opened on.
  if (auto shown = win->CurrentDialog()) shown->Hide();
  win->SetTitle(title);
  // Marks this page as the current one. A re-fit posted for page 1 finds presented at 2 once
  // another page is up, and does nothing.
  int generation = ++presented;
  // The re-fit holds the page's parts weakly: a page the window no longer
  // shows goes away with them.
  auto holder = std::make_shared<std::weak_ptr<toolkit::Container>>();
  auto scroll = std::make_shared<std::weak_ptr<toolkit::Scroll>>();
  std::weak_ptr<toolkit::Widget> weakContent = content;
  // Called from within a layout pass, so it only posts the re-fit. The closures hold this as a
  // plain pointer: the ui has to outlive what is posted.
  fitted page = newFitted(content, [this, generation, holder, scroll, weakContent, width] {
    runLater([this, generation, holder, scroll, weakContent, width] {
      if (presented != generation) return;
      fitted again{weakContent.lock(), scroll->lock(), holder->lock()};
      if (again.content && again.scroll && again.body) fit(again, width);
    });
  });
  *holder = page.body;
  *scroll = page.scroll;
  // Both holders are filled by now, so a re-fit set off by the new content finds its parts.
  win->SetContent(page.body);
  fit(page, width);
  win->Show();
  win->RequestFocus();
}

// A dialog needs a window under it: over a shown one it just opens, otherwise it brings its own
// empty page.
void ui::showOver(const std::shared_ptr<toolkit::Dialog>& dialog, float width) {
  if (win->Showing()) {
    dialog->Resize({width, dialog->MinSize().Height});
    dialog->Show();
  } else {
    presentModal(dialog, dialog->Content(), width);
  }
}

void ui::presentModal(const std::shared_ptr<toolkit::Dialog>& dialog, toolkit::WidgetPtr content,
                      float width) {
  float p = toolkit::theme::Padding();
  // The width is set before the height is read, because wrapped text gets taller as it gets
  // narrower.
  content->Resize({width, content->MinSize().Height});
  float h = content->MinSize().Height;
  // A transparent page that only reserves space for the dialog. The body's padding adds 2p to its
  // width, which makes the 4p passed to present.
  auto page = toolkit::NewRectangle(toolkit::Color{0, 0, 0, 0});
  page->minSize = {2 * p + width, 110 + h};
  present("Nimbo Zovaz", page, 4 * p + width);
  dialog->Resize({width, 110 + h - p});
  // Held weakly: the window keeps its close hook, and the dialog its closed
  // hook, for as long as they live.
  std::weak_ptr<toolkit::Window> window = win;
  std::weak_ptr<toolkit::Dialog> weak = dialog;
  win->SetCloseIntercept([window, weak] {
    if (auto d = weak.lock()) d->Hide();
    if (auto w = window.lock()) w->Hide();
  });
  // The hook the dialog already has is kept and called last, so a caller must set its own before
  // presentModal.
  auto closed = dialog->OnClosedHook();
  dialog->SetOnClosed([window, closed] {
    if (auto w = window.lock()) {
      w->SetCloseIntercept([window] {
        if (auto again = window.lock()) again->Hide();
      });
    }
    if (closed) closed();
  });
  dialog->Show();
}

// The first rule that matches wins, so a bad login joined with a time-out is worded as a bad
// login. An API problem with another code falls through to its own text, and no error gives an
// empty string.
std::string friendly(const base::Error& err) {
  if (base::Is(err, nimbo::ErrBadLogin)) {
    return "That email and password don't match a Nimbo account. Check them and try again. If you "
           "just created your account, open the confirmation email first.";
  }
  if (const auto* pending = base::As<agent::PendingUploadsError>(err)) return pending->Text();
  if (const auto* problem = base::As<apiv2::Problem>(err);
      problem && problem->Code == "terms_required") {
    return "accept Nimbo's Terms of Service and Privacy Policy first: Settings > Review terms";
  }
  if (base::Is(err, base::ErrDeadlineExceeded)) {
    return "Nimbo took too long to answer. Check your internet connection and try again.";
  }
  return err ? err.Text() : "";
}

// Success means only that the program was started, not that it could open the target.
base::Error startOpener(const std::string& target) {
  auto opener = platform::LookPath("xdg-open");
  if (!opener) return opener.error();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  auto child = platform::StartChild({.Path = *opener, .Args = {target}, .Env = env});
  if (!child) return child.error();
  // Shared with the task, which keeps the child alive after this function has returned.
  std::shared_ptr<platform::ChildProcess> owned(std::move(*child));
  // Reaped in a task: the caller never waits for the file manager.
  tasks().Spawn([owned] {
    base::Ignore(owned->Wait()); /* the file manager's exit says nothing */
  });
  return {};
}

void openPath(const std::string& path) {
  base::Ignore(startOpener(path));  // neither waited for nor checked
}

// Call it after app and win are set: the hooks copy both pointers and do not follow a later
// change.
void ui::useToolkitWindowSystem() {
  toolkit::App* a = app;
  std::shared_ptr<toolkit::Window> window = win;
  sys.monitorFromWindow = [a](uintptr_t handle) -> std::optional<monitorInfo> {
    auto m = a->MonitorOf(handle);
    if (!m) return std::nullopt;
    monitorInfo info;
    info.Monitor = {m->Monitor.Left, m->Monitor.Top, m->Monitor.Right, m->Monitor.Bottom};
    info.Work = {m->Work.Left, m->Work.Top, m->Work.Right, m->Work.Bottom};
    return info;
  };
  sys.getWindowRect = [a](uintptr_t handle) -> std::optional<winRect> {
    auto g = a->GeometryOf(handle);
    if (!g) return std::nullopt;
    return winRect{g->Outer.Left, g->Outer.Top, g->Outer.Right, g->Outer.Bottom};
  };
  sys.getClientRect = [a](uintptr_t handle) -> std::optional<winRect> {
    auto g = a->GeometryOf(handle);
    if (!g) return std::nullopt;
    // Starts at 0, so Bottom is the client height, as windowFrame expects.
    return winRect{0, 0, g->ClientWidth, g->ClientHeight};
  };
  sys.clientToScreen = [a](uintptr_t handle) -> std::optional<std::pair<int32_t, int32_t>> {
    auto g = a->GeometryOf(handle);
    if (!g) return std::nullopt;
    return std::pair<int32_t, int32_t>{g->ClientX, g->ClientY};
  };
  // The frame of a usual X11 window manager's decorations, in pixels at
  // scale 1: a 3-pixel frame, a 4-pixel border and a 23-pixel title bar.
  sys.getSystemMetrics = [window](int index) -> int32_t {
    // Read at each call, so the frame follows the window's current scale. Each part is rounded by
    // itself: at 1.5 they are 5, 6 and 35, which makes 46 above and 11 below.
    float scale = window ? window->Scale() : 1.0f;
    int base = index == 8 ? 3 : index == 92 ? 4 : index == 4 ? 23 : 0;
    return static_cast<int32_t>(std::lround(static_cast<float>(base) * scale));
  };
}

}  // namespace davevizida::gui
