// The kit's application: the UI thread's loop and work queue, windows, the
// tray (a StatusNotifierItem with a dbusmenu), notifications, the clipboard
// and opening addresses.
//
//   auto app = toolkit::NewApp("com.nimbo.zovaz", "Nimbo Zovaz", log);
//   auto win = app->NewWindow("Nimbo Zovaz");
//   app->SetOnStarted([&] { win->SetContent(page); win->Show(); });
//   app->Run();  // on the thread that made the app; returns after Quit
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/logging/logger.h"
#include "internal/toolkit/widget.h"

namespace davevizida::toolkit {

class Dialog;

// Screen rectangles in pixels.
struct PixelRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const PixelRect&) const = default;
};

struct MonitorInfo {
  PixelRect Monitor;  // the whole monitor
  PixelRect Work;     // without panels and docks
};

// Where a shown window is, in pixels: its outer rectangle (frame included)
// and its client area's top-left on the screen and size.
struct WindowGeometry {
  PixelRect Outer;
  int32_t ClientX = 0, ClientY = 0, ClientWidth = 0, ClientHeight = 0;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual void SetTitle(const std::string& title) = 0;
  virtual std::string Title() const = 0;
  virtual void SetContent(WidgetPtr content) = 0;
  virtual WidgetPtr Content() const = 0;
  // The content area's size in units.
  virtual void Resize(Size size) = 0;
  virtual Size GetSize() const = 0;
  virtual void CenterOnScreen() = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool Showing() const = 0;
  virtual void RequestFocus() = 0;
  // Only the program sizes a fixed-size window.
  virtual void SetFixedSize(bool fixed) = 0;
  // Runs instead of closing when the user closes the window; absent: the
  // window hides.
  virtual void SetCloseIntercept(std::function<void()> intercept) = 0;
  virtual void SetIcon(std::vector<uint8_t> png) = 0;
  // Whether the window insets its content by the theme's padding.
  virtual bool Padded() const = 0;
  // Pixels per unit of the window's monitor.
  virtual float Scale() const = 0;
  // The X11 window ID, 0 while the window has never been shown.
  virtual uintptr_t NativeHandle() const = 0;

  // The dialog over the content, for Dialog.
  virtual void ShowDialog(const std::shared_ptr<Dialog>& dialog) = 0;
  virtual void HideDialog(const std::shared_ptr<Dialog>& dialog) = 0;
  virtual std::shared_ptr<Dialog> CurrentDialog() const = 0;

  // Draws a frame now and writes it to a PNG file (a shown window only).
  virtual base::Error Screenshot(const std::string& pngPath) = 0;
};

struct MenuItem {
  std::string Label{};
  std::function<void()> Action{};
  bool Disabled = false;
  bool IsSeparator = false;
  bool IsQuit = false;  // the item that ends the app
};
MenuItem MenuSeparator();

struct Menu {
  std::string Label;
  std::vector<MenuItem> Items;
};

struct Notification {
  std::string Title;
  std::string Content;
};

// The tray: what the desktop extension of the app offers.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void SetSystemTrayMenu(const Menu& menu) = 0;
  virtual void SetSystemTrayIcon(std::vector<uint8_t> png) = 0;
  virtual void SetSystemTrayTooltip(const std::string& text) = 0;
  // Whether a tray host shows the icon now (a watcher with a host).
  virtual bool TrayUsable() = 0;
};

class App {
 public:
  virtual ~App() = default;

  virtual std::shared_ptr<Window> NewWindow(const std::string& title) = 0;
  // The loop; on the thread that made the app. Returns after Quit.
  virtual void Run() = 0;
  // Ends the loop; from any thread.
  virtual void Quit() = 0;
  // Runs fn on the UI thread soon; from any thread, never waits.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs once on the UI thread when the loop has started.
  virtual void SetOnStarted(std::function<void()> fn) = 0;
  virtual void SetIcon(std::vector<uint8_t> png) = 0;
  // The kit's own notification; from any thread, never waits.
  virtual void SendNotification(const Notification& n) = 0;
  // Opens the address in the default browser without waiting for it.
  virtual base::Error OpenURL(const std::string& url) = 0;
  virtual void SetClipboard(const std::string& text) = 0;
  virtual std::string Clipboard() = 0;
  // The tray, absent when the app offers none (no session bus).
  virtual toolkit::Desktop* DesktopExtension() = 0;

  // The monitor a window is on (the primary one for window 0 or one on no
  // monitor); nothing when unknown.
  virtual std::optional<MonitorInfo> MonitorOf(uintptr_t window) = 0;
  virtual std::optional<WindowGeometry> GeometryOf(uintptr_t window) = 0;
};

// The application over GLFW and Dear ImGui: id names its windows' class and
// its tray item, name is what its notifications and tray say they come from.
std::unique_ptr<App> NewApp(const std::string& id, const std::string& name,
                            const logging::Logger& log);

// The app this process made last (nullptr before one); widgets reach the
// UI queue and the browser through it.
App* CurrentApp();
void SetCurrentApp(App* app);
// Post on the current app, or nothing without one.
void PostToUI(std::function<void()> fn);

}  // namespace davevizida::toolkit
