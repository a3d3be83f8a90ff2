// The desktop app's object and its one window: every page is shown by
// present, dialogs over an empty page by presentModal, errors are worded by
// friendly, and work reaches the UI thread later through runLater.
#pragma once

#ifndef DZ_PACKAGE_GUI
#error "internal/gui/ui.h is private to the gui package"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/logging/logger.h"
#include "internal/toolkit/toolkit.h"

namespace davevizida::cli {
class Runtime;
}

namespace davevizida::gui {

// A page prepared for fitting: the page as the caller built it, a vertical
// scroll around it and a padded container around that (what the window
// shows).
struct fitted {
  toolkit::WidgetPtr content;
  std::shared_ptr<toolkit::Scroll> scroll;
  std::shared_ptr<toolkit::Container> body;

  // The window height for the room on the screen (units; 0 or less:
  // unknown): the whole page, or what the room allows with the rest
  // scrolled.
  float size(float room) const;
};

// A layout for one child that reports when the child's minimum height
// changes between layout passes (the first pass never reports).
class watchLayout : public toolkit::ContainerLayout {
 public:
  explicit watchLayout(std::function<void()> changed) : changed(std::move(changed)) {}
  toolkit::Size MinSize(const std::vector<toolkit::WidgetPtr>& objects) override;
  void Layout(const std::vector<toolkit::WidgetPtr>& objects, toolkit::Size size) override;

  float last = 0;
  std::function<void()> changed;
};

fitted newFitted(toolkit::WidgetPtr content, std::function<void()> changed);

// A screen rectangle in pixels, as the window system's monitor and window
// queries give it.
struct winRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

struct monitorInfo {
  uint32_t Size = 40;
  winRect Monitor;  // the whole monitor
  winRect Work;     // without panels and docks
  uint32_t Flags = 0;
};

// The window system's queries that the window host makes, replaceable by
// tests. A missing answer is a failed call.
struct windowSystem {
  // The monitor the window is on, the primary one for window 0 or one on no
  // monitor.
  std::function<std::optional<monitorInfo>(uintptr_t window)> monitorFromWindow;
  std::function<std::optional<winRect>(uintptr_t window)> getWindowRect;
  // The client area's size (Left and Top 0).
  std::function<std::optional<winRect>(uintptr_t window)> getClientRect;
  // The client area's top-left corner on the screen.
  std::function<std::optional<std::pair<int32_t, int32_t>>(uintptr_t window)> clientToScreen;
  // 8 (the fixed frame's height), 92 (the padded border), 4 (the caption).
  std::function<int32_t(int index)> getSystemMetrics;
};

// The room on the screen for a window centred on the monitor that fits in
// the work area, in units.
float roomUnits(int32_t monitorTop, int32_t monitorBottom, int32_t workTop, int32_t workBottom,
                int32_t frameTop, int32_t frameBottom, float scale);

// The text a window shows for an error.
std::string friendly(const base::Error& err);

// Opens a folder in the file manager; neither waited for nor checked.
void openPath(const std::string& path);

// Posts work to the UI thread from a task of its own, so the caller never
// waits; replaceable by tests.
extern std::function<void(std::function<void()>)> runLater;

// The app object (its first fields; the tray app adds the rest).
struct ui {
  cli::Runtime* rt = nullptr;
  toolkit::App* app = nullptr;
  bool noGraphicsShown = false;
  std::shared_ptr<toolkit::Window> win;
  int presented = 0;

  // The window system, by default the toolkit's answers.
  windowSystem sys;
  // The renderer's verdict, by default setupGraphics.
  std::function<bool(std::string& version)> graphics;
  // Where the window host logs without a runtime (tests).
  logging::Logger log;

  // UI thread only.
  void present(const std::string& title, toolkit::WidgetPtr content, float width);
  void presentModal(const std::shared_ptr<toolkit::Dialog>& dialog, toolkit::WidgetPtr content,
                    float width);
  void fit(const fitted& page, float width);
  float screenRoom(toolkit::Window& window);
  std::pair<int32_t, int32_t> windowFrame(uintptr_t handle);

  // The toolkit's window system for this app's window.
  void useToolkitWindowSystem();
};

}  // namespace davevizida::gui
