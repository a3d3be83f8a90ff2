// The application over GLFW 3.3 (X11) and Dear ImGui, drawn by our own GL2
// renderer.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/platform/desktop_notify.h"
#include "internal/platform/process_lifetime.h"
#include "internal/toolkit/app.h"
#include "internal/toolkit/dialog.h"
#include "internal/toolkit/gl2.h"
#include "internal/toolkit/painter.h"
#include "internal/toolkit/tasks.h"
#include "internal/toolkit/theme.h"
#include "internal/toolkit/tray.h"

// Runs the application's windows from one loop, which waits for GLFW events or posted work, runs
// the queued functions, turns close requests into each window's intercept and draws a frame for
// each showing window. A window gets its GLFW window, ImGui context and GL2 renderer together, at
// its first Show; a frame lays out the content, paints it and swaps buffers. GL and ImGui both
// work on a current context, so a frame selects its window's own before touching either. Post and
// Quit take a mutex and wake the loop, so other threads may call them. Notifications and browser
// starts run in tasks that the destructor joins.
extern char** environ;

// From GLFW's native access; its header would also pull in XRandR's.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace davevizida::toolkit {

namespace {

// Set by GlfwApp's constructor and cleared by its destructor; atomic, because PostToUI may read it
// from a task's thread.
std::atomic<App*> current{nullptr};

// Copies the environment for a child process. The list ends with a null pointer, and environ
// itself can be null.
std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

App* CurrentApp() {
  return current.load();
}
void SetCurrentApp(App* app) {
  current.store(app);
}
// Without an application the function is dropped unrun, so a caller cannot count on it being
// called.
void PostToUI(std::function<void()> fn) {
  if (App* app = CurrentApp()) app->Post(std::move(fn));
}

MenuItem MenuSeparator() {
  MenuItem m;
  m.IsSeparator = true;
  return m;
}

namespace {

class GlfwApp;

// GLFW's last complaint, for the log line of a failed start.
thread_local std::string glfwError;
// GLFW calls this on the thread whose call failed, so the text lands in that thread's glfwError.
// It is copied because GLFW's string may not last beyond the callback.
void OnGlfwError(int code, const char* text) {
  glfwError = std::to_string(code) + ": " + (text != nullptr ? text : "");
}

// Works before any native window exists: setters store their value, and touch win_ only when it is
// there. Create and Show apply what was stored.
class GlfwWindow : public Window, public std::enable_shared_from_this<GlfwWindow> {
 public:
  GlfwWindow(GlfwApp* app, std::string title) : app_(app), title_(std::move(title)) {}
  ~GlfwWindow() override { Destroy(); }

  void SetTitle(const std::string& title) override {
    title_ = title;
    if (win_ != nullptr) glfwSetWindowTitle(win_, title_.c_str());
  }
  std::string Title() const override { return title_; }
  void SetContent(WidgetPtr content) override { content_ = std::move(content); }
  WidgetPtr Content() const override { return content_; }
  // The size is kept in units and turned into pixels on use. For a fixed window the minimum and
  // maximum are the same, so they are set first; limits left from an earlier size could hold the
  // window at it.
  void Resize(Size size) override {
    size_ = size;
    if (win_ != nullptr) {
      int w = Pixels(size.Width), h = Pixels(size.Height);
      if (fixed_) glfwSetWindowSizeLimits(win_, w, h, w, h);
      glfwSetWindowSize(win_, w, h);
    }
  }
  Size GetSize() const override { return size_; }
  // The wish is remembered too, so each later Show centres the window again.
  void CenterOnScreen() override {
    center_ = true;
    if (win_ != nullptr) Center();
  }
  void Show() override;
  void Hide() override {
    showing_ = false;
    if (win_ != nullptr) glfwHideWindow(win_);
  }
  bool Showing() const override { return showing_; }
  void RequestFocus() override {
    if (win_ != nullptr) glfwFocusWindow(win_);
  }
  // Only stored here: Create reads it for the resizable hint and Resize for the size limits, so
  // set it before the first Show for both to apply.
  void SetFixedSize(bool fixed) override { fixed_ = fixed; }
  void SetCloseIntercept(std::function<void()> intercept) override {
    intercept_ = std::move(intercept);
  }
  void SetIcon(std::vector<uint8_t> png) override;
  bool Padded() const override { return false; }
  float Scale() const override;
  uintptr_t NativeHandle() const override {
    return win_ != nullptr ? static_cast<uintptr_t>(glfwGetX11Window(win_)) : 0;
  }
  void ShowDialog(const std::shared_ptr<Dialog>& dialog) override { dialog_ = dialog; }
  // The comparison keeps a newer dialog in place when one that it replaced is hidden late.
  void HideDialog(const std::shared_ptr<Dialog>& dialog) override {
    if (dialog_ == dialog) dialog_.reset();
  }
  std::shared_ptr<Dialog> CurrentDialog() const override { return dialog_; }
  // Draws a frame at once instead of waiting for the loop: Frame sees pendingShot_, writes the
  // picture and leaves the outcome in shotResult_.
  base::Error Screenshot(const std::string& path) override {
    if (win_ == nullptr || !showing_) return base::New("screenshot: the window is not shown");
    pendingShot_ = path;
    Frame();
    return shotResult_;
  }

  // One frame, when shown. Returns whether something moves and wants the
  // next frame soon.
  bool Frame();
  GLFWwindow* Native() const { return win_; }
  void Closed() {
    // A copy: the intercept may replace itself.
    if (auto intercept = intercept_) {
      intercept();
    } else {
      // Without an intercept closing only hides: the native window and its contexts stay for the
      // next Show.
      Hide();
    }
  }

 private:
  // Adding a half rounds to the nearest pixel for sizes of zero or more: 333 units at scale 1.5
  // are 499.5, which gives 500.
  int Pixels(float units) const { return static_cast<int>(units * Scale() + 0.5f); }
  bool Create();
  void Center();
  void Destroy();
  void Layout(Size area);

  // Not owned. The window asks it for the display, the monitors and the default icon, so it must
  // still exist when those are needed.
  GlfwApp* app_;
  std::string title_;
  WidgetPtr content_;
  // In units, not pixels.
  Size size_{400, 300};
  bool fixed_ = false;
  bool center_ = false;
  bool showing_ = false;
  std::function<void()> intercept_;
  std::vector<uint8_t> icon_;
  std::shared_ptr<Dialog> dialog_;
  // Null until Create succeeds and again after Destroy; the other methods test it before calling
  // GLFW.
  GLFWwindow* win_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  GL2 gl_;
  uintptr_t fontTexture_ = 0;
  // Made with the GL context: textures of a context that is gone are not
  // deleted by the next one.
  std::shared_ptr<TextureBin> textures_;
  // A path here asks the next Frame for a screenshot; Frame clears it once the attempt is made.
  std::string pendingShot_;
  base::Error shotResult_;
};

// The queue and the quit flag are shared between threads under mu_, and glfw_ is atomic. The
// windows, the icon and the start hook have no lock and belong to the thread that calls Run.
class GlfwApp : public App {
 public:
  GlfwApp(std::string id, std::string name, logging::Logger log)
      : id_(std::move(id)), name_(std::move(name)), log_(std::move(log)) {
    SetCurrentApp(this);
    tray_ = NewTray(
        id_, name_, [this](std::function<void()> fn) { Post(std::move(fn)); }, log_);
  }
  // The order matters. The tray goes first, because its callback posts into this object, and then
  // the tasks are joined. The windows are released while GLFW is still up, since their destructor
  // shuts down the ImGui backend and calls glfwDestroyWindow.
  ~GlfwApp() override {
    {
      base::MutexLock lock(mu_);
      quit_ = true;
    }
    tray_.reset();
    tasks_.Join();
    windows_.clear();
    if (glfw_) glfwTerminate();
    // The test leaves the registration alone when another application has taken it over.
    if (CurrentApp() == this) SetCurrentApp(nullptr);
  }

  std::shared_ptr<Window> NewWindow(const std::string& title) override {
    auto w = std::make_shared<GlfwWindow>(this, title);
    windows_.push_back(w);
    return w;
  }

  // Returns once Quit was called. Without a display the loop still runs the start hook and posted
  // functions.
  void Run() override {
    if (!EnsureGlfw()) {
      log_.Warn("toolkit: no display; running without windows", {{"err", glfwError}});
    }
    bool started = false;
    bool animating = false;
    for (;;) {
      if (glfw_) {
        // Waits at most 33 ms while something animates and 250 ms otherwise; an event or Wake ends
        // the wait sooner. Showing windows are therefore redrawn even when nothing happens.
        glfwWaitEventsTimeout(animating ? 1.0 / 30 : 0.25);
      } else {
        base::MutexLock lock(mu_);
        // The predicate also catches work posted before the wait began. Since glfw_ is tested
        // again on each turn, the loop moves to GLFW's wait once a later Show has connected.
        cv_.wait_for(lock, std::chrono::milliseconds(250),
                     [this]() REQUIRES(mu_) { return quit_ || !queue_.empty(); });
      }
      if (!started) {
        started = true;
        if (onStarted_) onStarted_();
      }
      std::deque<std::function<void()>> work;
      {
        base::MutexLock lock(mu_);
        // Taken out in one swap so that the functions run without mu_ held: they may call Post or
        // Quit, which lock it. What they post waits for the next turn.
        work.swap(queue_);
        // Functions just taken from the queue are dropped unrun when quitting was already asked
        // for.
        if (quit_) break;
      }
      for (auto& fn : work) fn();
      {
        base::MutexLock lock(mu_);
        // One of the functions may have called Quit; this leaves before another frame is drawn.
        if (quit_) break;
      }
      animating = false;
      for (const auto& w : windows_) {
        if (w->Native() != nullptr && glfwWindowShouldClose(w->Native())) {
          // The flag is only a request, and the intercept may keep the window open. Left set, it
          // would call Closed again on each turn.
          glfwSetWindowShouldClose(w->Native(), GLFW_FALSE);
          w->Closed();
        }
        // Frame stands first in the expression on purpose: with the operands swapped, one
        // animating window would keep the later ones from being drawn.
        if (w->Showing()) animating = w->Frame() || animating;
      }
    }
  }

  void Quit() override {
    {
      base::MutexLock lock(mu_);
      quit_ = true;
    }
    Wake();
  }

  // The functions run in the order posted, on the thread of Run. The lock is released before Wake,
  // so the woken loop can take it at once.
  void Post(std::function<void()> fn) override {
    {
      base::MutexLock lock(mu_);
      queue_.push_back(std::move(fn));
    }
    Wake();
  }

  void SetOnStarted(std::function<void()> fn) override { onStarted_ = std::move(fn); }
  void SetIcon(std::vector<uint8_t> png) override { icon_ = std::move(png); }

  void SendNotification(const Notification& n) override {
    // The task gets copies and no pointer to the application, as the notification may take up to
    // 25 seconds. A failure is only logged, because the caller has long returned.
    Spawn([n, name = name_, log = log_] {
      platform::DesktopNotification d;
      d.AppName = name;
      d.Title = n.Title;
      d.Body = n.Content;
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(25));
      auto sent = platform::DesktopNotify(ctx, d);
      cancel();
      if (!sent) log.Info("notification not shown", {{"title", n.Title}, {"err", sent.error()}});
    });
  }

  // An error means that xdg-open was not found or did not start; a failure after that is not
  // reported.
  base::Error OpenURL(const std::string& url) override {
    auto path = platform::LookPath("xdg-open");
    if (!path) return path.error();
    auto child = platform::StartChild({.Path = *path, .Args = {url}, .Env = Environment()});
    if (!child) return child.error();
    // Reaped in a task of its own: the caller does not wait for the browser.
    std::shared_ptr<platform::ChildProcess> owned(std::move(*child));
    // The closure shares ownership of the child, because std::function needs something copyable.
    Spawn([owned] {
      base::Ignore(owned->Wait()); /* what the browser does is its own */
    });
    return {};
  }

  void SetClipboard(const std::string& text) override {
    clipboard_ = text;
    if (glfw_) glfwSetClipboardString(nullptr, text.c_str());
  }
  // GLFW is asked first, as another program may have changed the clipboard. The stored copy
  // answers without a display or when GLFW has no text.
  std::string Clipboard() override {
    if (glfw_) {
      const char* s = glfwGetClipboardString(nullptr);
      if (s != nullptr) return s;
    }
    return clipboard_;
  }

  toolkit::Desktop* DesktopExtension() override { return tray_.get(); }

  std::optional<MonitorInfo> MonitorOf(uintptr_t window) override;
  std::optional<WindowGeometry> GeometryOf(uintptr_t window) override;

  bool HasGlfw() const { return glfw_; }
  // Connects to the display when not connected yet. A busy X server can
  // refuse a connection for a moment, so a few tries are made; a window
  // asks again when it is first shown. UI thread.
  bool EnsureGlfw() {
    if (glfw_) return true;
    glfwSetErrorCallback(OnGlfwError);
    for (int i = 0; i < 3 && !glfw_; i++) {
      // Sleeps only between tries, so a display that stays away holds up the caller for 200 ms
      // besides the tries themselves.
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      glfw_ = glfwInit() == GLFW_TRUE;
    }
    return glfw_;
  }
  // The first native window found, whose GL objects a new window's context will share; null when
  // the new window is the first.
  GLFWwindow* ShareContext() const {
    for (const auto& w : windows_) {
      if (w->Native() != nullptr) return w->Native();
    }
    return nullptr;
  }
  const std::string& ID() const { return id_; }
  const std::vector<uint8_t>& Icon() const { return icon_; }
  const logging::Logger& Log() const { return log_; }

 private:
  // Both calls are needed: the loop waits on cv_ without a display and inside GLFW with one. GLFW
  // allows glfwPostEmptyEvent from any thread.
  void Wake() {
    cv_.notify_all();
    if (glfw_) glfwPostEmptyEvent();
  }
  void Spawn(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }

  const std::string id_, name_;
  logging::Logger log_;
  std::atomic<bool> glfw_{false};
  base::Mutex mu_;
  // The _any kind, because the wait is given a base::MutexLock and not a std::unique_lock.
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  std::function<void()> onStarted_;
  std::vector<std::shared_ptr<GlfwWindow>> windows_;
  std::vector<uint8_t> icon_;
  std::string clipboard_;
  std::unique_ptr<Tray> tray_;
  TaskGroup tasks_;  // notifications and browser starts, joined when the app goes
};

// The right and bottom edges are exclusive, so neighbours do not overlap: with monitors 1920 wide
// at 0 and at 1920, x = 1920 is on the second.
GLFWmonitor* MonitorAt(int x, int y) {
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  for (int i = 0; i < count; i++) {
    int mx = 0, my = 0;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    if (mode == nullptr) continue;
    if (x >= mx && x < mx + mode->width && y >= my && y < my + mode->height) return monitors[i];
  }
  return nullptr;
}

GLFWwindow* FindNative(const std::vector<std::shared_ptr<GlfwWindow>>& windows, uintptr_t id) {
  for (const auto& w : windows) {
    // NativeHandle is 0 for a window not yet created, so an id of 0 must match nothing.
    if (id != 0 && w->NativeHandle() == id) return w->Native();
  }
  return nullptr;
}

// Picks the monitor under the window's centre. An unknown handle or a centre outside all monitors
// falls back to the primary one.
std::optional<MonitorInfo> GlfwApp::MonitorOf(uintptr_t window) {
  if (!glfw_) return std::nullopt;
  GLFWmonitor* monitor = nullptr;
  if (GLFWwindow* w = FindNative(windows_, window)) {
    int x = 0, y = 0, width = 0, height = 0;
    glfwGetWindowPos(w, &x, &y);
    glfwGetWindowSize(w, &width, &height);
    // A window at x = 1800 that is 400 wide has its centre at 2000, and so counts for a monitor
    // that begins at 1920.
    monitor = MonitorAt(x + width / 2, y + height / 2);
  }
  if (monitor == nullptr) monitor = glfwGetPrimaryMonitor();
  if (monitor == nullptr) return std::nullopt;
  const GLFWvidmode* mode = glfwGetVideoMode(monitor);
  if (mode == nullptr) return std::nullopt;
  MonitorInfo info;
  int mx = 0, my = 0;
  glfwGetMonitorPos(monitor, &mx, &my);
  info.Monitor = {mx, my, mx + mode->width, my + mode->height};
  int wx = 0, wy = 0, ww = 0, wh = 0;
  glfwGetMonitorWorkarea(monitor, &wx, &wy, &ww, &wh);
  info.Work = {wx, wy, wx + ww, wy + wh};
  return info;
}

std::optional<WindowGeometry> GlfwApp::GeometryOf(uintptr_t window) {
  GLFWwindow* w = FindNative(windows_, window);
  if (w == nullptr) return std::nullopt;
  WindowGeometry g;
  glfwGetWindowPos(w, &g.ClientX, &g.ClientY);
  glfwGetWindowSize(w, &g.ClientWidth, &g.ClientHeight);
  int left = 0, top = 0, right = 0, bottom = 0;
  glfwGetWindowFrameSize(w, &left, &top, &right, &bottom);
  // The client area grown by the frame: 400 by 300 at (100, 130) with a frame of 1, 30, 1, 1 gives
  // the edges 99, 100, 501, 431.
  g.Outer = {g.ClientX - left, g.ClientY - top, g.ClientX + g.ClientWidth + right,
             g.ClientY + g.ClientHeight + bottom};
  return g;
}

void OnClose(GLFWwindow* w) {
  // Handled by the loop, which knows the window object.
  glfwSetWindowShouldClose(w, GLFW_TRUE);
}

// The vertical scale serves both directions. Before the window exists the primary monitor's is
// used, and 1 without a display. The result is above zero, as Frame divides by it.
float GlfwWindow::Scale() const {
  float x = 1, y = 1;
  if (win_ != nullptr) {
    glfwGetWindowContentScale(win_, &x, &y);
  } else if (app_->HasGlfw()) {
    if (GLFWmonitor* m = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(m, &x, &y);
  }
  return y > 0 ? y : 1;
}

// Does nothing when the window exists. When GLFW refuses, win_ stays null and the next Show tries
// again.
bool GlfwWindow::Create() {
  if (win_ != nullptr) return true;
  if (!app_->EnsureGlfw()) {
    app_->Log().Warn("toolkit: window not created", {{"window", title_}, {"err", glfwError}});
    return false;
  }
  // Hints stay set from one window to the next, so each creation starts from the defaults.
  glfwDefaultWindowHints();
  // Created hidden, so that Show can size and centre it before it appears.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, fixed_ ? GLFW_FALSE : GLFW_TRUE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, app_->ID().c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, app_->ID().c_str());
  // Pixels still uses the primary monitor's scale here, as win_ is null; Show calls Resize
  // afterwards with the window's own.
  win_ = glfwCreateWindow(Pixels(size_.Width), Pixels(size_.Height), title_.c_str(), nullptr,
                          app_->ShareContext());
  if (win_ == nullptr) {
    app_->Log().Warn("toolkit: window not created", {{"window", title_}});
    return false;
  }
  glfwSetWindowCloseCallback(win_, OnClose);
  // An icon set earlier was only stored and is applied now. The application's icon serves windows
  // without one.
  if (!icon_.empty())
    SetIcon(icon_);
  else if (!app_->Icon().empty())
    SetIcon(app_->Icon());
  // Entry points and textures belong to the current context, so this comes before Load and
  // CreateTexture.
  glfwMakeContextCurrent(win_);
  if (!gl_.Load(
          [](const char* name) { return reinterpret_cast<void*>(glfwGetProcAddress(name)); })) {
    app_->Log().Warn("toolkit: OpenGL entry points missing", {{"window", title_}});
  }
  imgui_ = ImGui::CreateContext(Fonts());
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  // Null names keep ImGui from writing its settings and log files.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui::StyleColorsLight();
  ImGuiStyle& style = ImGui::GetStyle();
  style.FrameRounding = 4;
  style.WindowPadding = {0, 0};
  style.WindowBorderSize = 0;
  style.FrameBorderSize = 1;  // entries and checks stand out from the page
  ImGui_ImplGlfw_InitForOpenGL(win_, true);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // The pixels belong to the font atlas and are not freed here.
  Fonts()->GetTexDataAsRGBA32(&pixels, &w, &h);
  if (fontTexture_ == 0) fontTexture_ = gl_.CreateTexture(pixels, w, h);
  textures_ = std::make_shared<TextureBin>();
  Fonts()->SetTexID(reinterpret_cast<ImTextureID>(fontTexture_));
  return true;
}

void GlfwWindow::Destroy() {
  if (win_ == nullptr) return;
  // The shutdown calls act on the current context, so this window's is selected first. The backend
  // must go before the context and the window it is attached to.
  ImGui::SetCurrentContext(imgui_);
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(imgui_);
  imgui_ = nullptr;
  glfwDestroyWindow(win_);
  win_ = nullptr;
}

void GlfwWindow::Center() {
  std::optional<MonitorInfo> m = app_->MonitorOf(NativeHandle());
  if (!m) return;
  int w = Pixels(size_.Width), h = Pixels(size_.Height);
  // With a work area from 0 to 1920 and a window 400 wide, x is 760. The window's frame is not
  // counted.
  int x = (m->Work.Left + m->Work.Right - w) / 2;
  int y = (m->Work.Top + m->Work.Bottom - h) / 2;
  glfwSetWindowPos(win_, x, y);
}

void GlfwWindow::Show() {
  if (!Create()) return;
  Resize(size_);
  if (center_) Center();
  glfwShowWindow(win_);
  showing_ = true;
}

void GlfwWindow::SetIcon(std::vector<uint8_t> png) {
  icon_ = std::move(png);
  if (win_ == nullptr || icon_.empty()) return;
  int w = 0, h = 0, n = 0;
  // The final 4 asks for RGBA whatever the file holds, as GLFWimage expects. GLFW copies the
  // image, so the pixels are freed straight after; data that does not decode leaves the shown icon
  // unchanged.
  unsigned char* px =
      stbi_load_from_memory(icon_.data(), static_cast<int>(icon_.size()), &w, &h, &n, 4);
  if (px == nullptr) return;
  GLFWimage image{w, h, px};
  glfwSetWindowIcon(win_, 1, &image);
  stbi_image_free(px);
}

void GlfwWindow::Layout(Size area) {
  if (content_) {
    content_->Move({0, 0});
    content_->MinSize();  // the layout pass measures first, as custom layouts expect
    content_->Resize(area);
  }
  if (dialog_) {
    // The window's limit is applied last and wins: a dialog set to 200 wide that needs 320 becomes
    // 300 in a window of 300.
    Size s = dialog_->GetSize();
    Size min = dialog_->MinSize();
    // At least what it needs, at most the window.
    s = {std::min(std::max(s.Width, min.Width), area.Width),
         std::min(std::max(s.Height, min.Height), area.Height)};
    WidgetPtr body = dialog_->Body();
    body->Move({std::floor((area.Width - s.Width) / 2), std::floor((area.Height - s.Height) / 2)});
    body->Resize(s);
  }
}

bool GlfwWindow::Frame() {
  if (win_ == nullptr) return false;
  glfwMakeContextCurrent(win_);
  ImGui::SetCurrentContext(imgui_);
  ImGui_ImplGlfw_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  float scale = Scale();
  int fbw = 0, fbh = 0;
  // At scale 1.5, 1200 framebuffer pixels become 800 units for the layout.
  glfwGetFramebufferSize(win_, &fbw, &fbh);
  // Units on the screen: pixels divided by the monitor's scale.
  io.DisplaySize = {static_cast<float>(fbw) / scale, static_cast<float>(fbh) / scale};
  io.DisplayFramebufferScale = {scale, scale};
  // ImGui marks a missing mouse with -FLT_MAX; dividing that would turn it into an ordinary
  // position.
  if (io.MousePos.x > -FLT_MAX) io.MousePos = {io.MousePos.x / scale, io.MousePos.y / scale};
  ImGui::NewFrame();

  Size area{io.DisplaySize.x, io.DisplaySize.y};
  Layout(area);
  // Deleted here because this window's GL context is current now.
  for (uintptr_t t : textures_->Take()) gl_.DeleteTexture(t);
  Painter painter;
  painter.textures = textures_;
  painter.makeTexture = [this](const std::vector<uint8_t>& rgba, int w, int h) {
    return gl_.CreateTexture(rgba.data(), w, h);
  };
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleColor(ImGuiCol_Text, Painter::Col(theme::Foreground()));
  ImGui::Begin("##root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  if (content_) {
    // Under a dialog the content is still drawn but takes no input.
    if (dialog_) ImGui::BeginDisabled();
    content_->Draw(painter, {0, 0});
    if (dialog_) ImGui::EndDisabled();
  }
  ImGui::End();
  if (dialog_) {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("##dialog", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // A draw list paints in order: first the overlay over the whole window, then the dialog's
    // background, then its widgets.
    list->AddRectFilled({0, 0}, io.DisplaySize, Painter::Col(theme::Overlay()));
    WidgetPtr body = dialog_->Body();
    Position p = body->GetPosition();
    Size s = body->GetSize();
    list->AddRectFilled({p.X, p.Y}, {p.X + s.Width, p.Y + s.Height},
                        Painter::Col(theme::Background()), 6);
    body->Draw(painter, {0, 0});
    ImGui::End();
  }
  ImGui::PopStyleColor();
  ImGui::Render();
  Color bg = theme::Background();
  gl_.Clear(bg.R / 255.0f, bg.G / 255.0f, bg.B / 255.0f);
  gl_.Render(ImGui::GetDrawData(), fbw, fbh);
  if (!pendingShot_.empty()) {
    // Read before the swap, after which the back buffer's contents are undefined.
    auto pixels = gl_.ReadPixels(fbw, fbh);
    shotResult_ = stbi_write_png(pendingShot_.c_str(), fbw, fbh, 4, pixels.data(), fbw * 4) != 0
                      ? base::Error()
                      : base::Newf("write {}", pendingShot_);
    pendingShot_.clear();
  }
  glfwSwapBuffers(win_);
  return painter.animating;
}

}  // namespace

// Does not connect to the display yet; Run or the first Show does.
std::unique_ptr<App> NewApp(const std::string& id, const std::string& name,
                            const logging::Logger& log) {
  return std::make_unique<GlfwApp>(id, name, log);
}

}  // namespace davevizida::toolkit
