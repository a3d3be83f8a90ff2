// A toolkit for the app's tests that draws nothing: it records what the app
// shows (pages, dialogs, notifications, tray menus, tooltips, opened
// addresses) and runs posted work only when the test says so.
//
//   toolkit::FakeToolkit kit;
//   auto win = kit.NewWindow("Nimbo Zovaz");
//   ... code under test posts work, shows pages ...
//   kit.RunPosted();  // the UI thread's turn
//   EXPECT_EQ(kit.window(0)->Title(), "Nimbo Zovaz — Settings");
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/toolkit/app.h"
#include "internal/toolkit/dialog.h"

namespace davevizida::toolkit {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string title) : title_(std::move(title)) {}

  void SetTitle(const std::string& title) override { title_ = title; }
  std::string Title() const override { return title_; }
  void SetContent(WidgetPtr content) override;
  WidgetPtr Content() const override { return content_; }
  void Resize(Size size) override;
  Size GetSize() const override { return size_; }
  void CenterOnScreen() override { centered++; }
  void Show() override {
    showing_ = true;
    shows++;
  }
  void Hide() override { showing_ = false; }
  bool Showing() const override { return showing_; }
  void RequestFocus() override { focusRequests++; }
  void SetFixedSize(bool fixed) override { fixedSize = fixed; }
  void SetCloseIntercept(std::function<void()> intercept) override {
    intercept_ = std::move(intercept);
  }
  void SetIcon(std::vector<uint8_t> png) override { icon = std::move(png); }
  bool Padded() const override { return padded; }
  float Scale() const override { return scale; }
  uintptr_t NativeHandle() const override { return handle; }
  void ShowDialog(const std::shared_ptr<Dialog>& dialog) override;
  void HideDialog(const std::shared_ptr<Dialog>& dialog) override;
  std::shared_ptr<Dialog> CurrentDialog() const override { return dialog_; }
  base::Error Screenshot(const std::string&) override {
    return base::New("screenshot: the fake toolkit draws nothing");
  }

  // What the close button does now: the intercept, else hiding.
  void Close();
  // One layout pass over the content at the window's size, as a frame makes.
  void LayoutPass();

  // Settable by the test.
  bool padded = false;
  float scale = 1;
  uintptr_t handle = 0;
  // Seen by the test.
  int centered = 0, shows = 0, focusRequests = 0;
  bool fixedSize = false;
  std::vector<uint8_t> icon;
  std::vector<Size> resizes;                     // every Resize, in order
  std::vector<std::shared_ptr<Dialog>> dialogs;  // every dialog shown, in order
  std::vector<std::string> pages;                // the title at each SetContent

 private:
  std::string title_;
  WidgetPtr content_;
  Size size_;
  bool showing_ = false;
  std::function<void()> intercept_;
  std::shared_ptr<Dialog> dialog_;
};

class FakeToolkit : public App, public Desktop {
 public:
  FakeToolkit();
  ~FakeToolkit() override;

  std::shared_ptr<Window> NewWindow(const std::string& title) override;
  // Runs the started hook, then posted work until Quit.
  void Run() override;
  void Quit() override EXCLUDES(mu_);
  void Post(std::function<void()> fn) override EXCLUDES(mu_);
  void SetOnStarted(std::function<void()> fn) override { onStarted_ = std::move(fn); }
  void SetIcon(std::vector<uint8_t> png) override { icon = std::move(png); }
  void SendNotification(const Notification& n) override EXCLUDES(mu_);
  base::Error OpenURL(const std::string& url) override EXCLUDES(mu_);
  void SetClipboard(const std::string& text) override { clipboard = text; }
  std::string Clipboard() override { return clipboard; }
  toolkit::Desktop* DesktopExtension() override { return hasTray ? this : nullptr; }
  std::optional<MonitorInfo> MonitorOf(uintptr_t window) override;
  std::optional<WindowGeometry> GeometryOf(uintptr_t window) override;

  void SetSystemTrayMenu(const Menu& menu) override { menus.push_back(menu); }
  void SetSystemTrayIcon(std::vector<uint8_t> png) override { trayIcon = std::move(png); }
  void SetSystemTrayTooltip(const std::string& text) override { tooltips.push_back(text); }
  bool TrayUsable() override { return trayUsable; }

  // Runs the work posted so far (and what it posts in turn) on the calling
  // thread, the test's stand-in of the UI thread; gives how many ran.
  int RunPosted() EXCLUDES(mu_);
  // Waits (10 s at most) until something was posted; false when nothing came.
  bool WaitForPost() EXCLUDES(mu_);
  // Runs the started hook, as the loop does first.
  void Start();
  std::shared_ptr<FakeWindow> window(size_t i) const { return windows_.at(i); }
  std::vector<Notification> Notifications() const EXCLUDES(mu_);
  std::vector<std::string> OpenedURLs() const EXCLUDES(mu_);
  bool Quitting() const EXCLUDES(mu_);

  // Settable by the test.
  bool hasTray = true;
  bool trayUsable = true;
  std::optional<MonitorInfo> monitor;      // what MonitorOf answers
  std::optional<WindowGeometry> geometry;  // what GeometryOf answers for a window
  // Seen by the test.
  std::vector<Menu> menus;
  std::vector<std::string> tooltips;
  std::vector<uint8_t> icon, trayIcon;
  std::string clipboard;

 private:
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<Notification> notifications_ GUARDED_BY(mu_);
  std::vector<std::string> urls_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  std::function<void()> onStarted_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
};

}  // namespace davevizida::toolkit
