// The tray app's shell: the single instance, the start, the reaction to the
// agent's status, the notifications (a toast first, the kit's own as the
// fallback) and the quit.
#include <string.h>

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/mount_point.h"
#include "internal/base/text.h"
#include "internal/cli/runtime.h"
#include "internal/config/files.h"
#include "internal/gui/gui.h"
#include "internal/gui/renderer.h"
#include "internal/gui/ui.h"
#include "internal/ipc/ipc.h"
#include "internal/update/install.h"
#include "internal/version/version.h"
#include "internal/winnotify/winnotify.h"
#include "internal/winrt/winrt.h"

// The program icon, built in (the assembler's .incbin of the PNG file).
asm(".section .rodata\n.global dz_program_icon\n.balign 16\ndz_program_icon:\n.incbin "
    "\"" DZ_ICON_FILE
    "\"\n.global dz_program_icon_end\ndz_program_icon_end:\n.byte 0\n.previous\n");
// Declared as arrays because only their addresses count: the first byte of the picture and the
// place just after its last. The zero byte that follows the end label is not part of the picture.
extern "C" const unsigned char dz_program_icon[];
extern "C" const unsigned char dz_program_icon_end[];

namespace davevizida::gui {

namespace {

using namespace std::chrono_literals;

// A first instance that never answers must not hold a second start forever.
constexpr base::Duration kShowLimit = 10s;
// Used twice: for the quit asked for by the user, and for the last check after the app's loop has
// ended.
constexpr base::Duration kShutdownLimit = 45s;
// How long a start may wait for the tray. The waiter and the one who asks both keep to it.
constexpr base::Duration kTrayWait = 3s;

// Written to the cache directory at each start, as the toasts want the icon as a file.
const char* const kNotifyIcon = "davevizida-notify.png";

// What the agent's listener and the watchers reach: the app while it runs,
// nothing after (the agent keeps its listeners for as long as it lives, and
// the watchers are joined when the Runtime closes).
struct listenerLink {
  base::Mutex mu;
  ui* target GUARDED_BY(mu) = nullptr;

  // The lock is held while fn is queued, so once runWith has cleared target no call can still be
  // on its way to the ui. fn itself runs later, on the UI thread.
  void post(std::function<void(ui&)> fn) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (ui* u = target) u->post([u, fn = std::move(fn)] { fn(*u); });
  }
};

}  // namespace

// Copied out of the program once, at the first call; later calls return the same bytes.
const std::vector<uint8_t>& programIcon() {
  static const std::vector<uint8_t> icon(dz_program_icon, dz_program_icon_end);
  return icon;
}

// Carries the number of files and their total size: two items of 10 and 20 bytes give 2 and 30.
base::Error pendingErr(const std::vector<rclone::QueueItem>& items) {
  int64_t bytes = 0;
  for (const rclone::QueueItem& item : items) bytes += item.Size;
  return base::MakeError<agent::PendingUploadsError>(static_cast<int64_t>(items.size()), bytes);
}

std::optional<std::string> refusedScheme(const std::string& url) {
  size_t colon = url.find(':');
  // Lower case, so that "HTTPS:" counts as https. Without a colon the scheme is empty, which is
  // refused just below.
  std::string scheme = colon == std::string::npos ? "" : base::ToLower(url.substr(0, colon));
  // The casts are needed: isalpha and isalnum are undefined for a negative char, which a byte
  // outside ASCII can be.
  bool wellFormed = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      wellFormed = false;
  }
  if (!wellFormed) return std::string();
  if (scheme != "http" && scheme != "https") return scheme;
  // The host comes right after "//"; "https:///x" has none.
  if (url.compare(colon + 1, 2, "//") != 0 || colon + 3 >= url.size() ||
      std::string_view("/?#").find(url[colon + 3]) != std::string_view::npos)
    return scheme;
  // The check above only sees that something follows the slashes; curl has to find a host in the
  // whole address as well.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  bool ok = u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
            host[0] != '\0';
  // Freed on every path, since host can be set even where ok came out false; curl_free takes null
  // too.
  curl_free(host);
  if (!ok) return scheme;
  return std::nullopt;
}

const logging::Logger& ui::logger() const {
  return rt != nullptr ? rt->Log : log;
}

void ui::post(std::function<void()> fn) {
  app->Post(std::move(fn));
}

// For short tasks; waits and loops go to spawnTimer. They are kept apart so that the end can join
// the waits first and then the tasks those may have started.
void ui::spawn(std::function<void()> fn) {
  taskGroup.Spawn(std::move(fn));
}

void ui::spawnTimer(std::function<void()> fn) {
  timers.Spawn(std::move(fn));
}

void ui::notify(const std::string& text) {
  sendNotification({"Nimbo Zovaz", text});
}

// Showing a toast may block, so it happens in a task. Without a platform the error is there from
// the start and the notice takes the fallback.
void ui::sendNotification(const toolkit::Notification& n) {
  spawn([this, n] {
    base::Error err =
        platform == nullptr
            ? winrt::ErrRuntimeUnavailable
            : winrt::Do(*platform, [&] { return winnotify::Show(*platform, n.Title, n.Content); });
    if (!err) return;
    logger().Warn("toast failed; using the toolkit's notification", {{"err", err}});
    // Back to the UI thread, where the toolkit's app is used.
    post([this, n] { app->SendNotification(n); });
  });
}

void ui::setupPlatform() {
  std::string icon = rt->Dirs.Cache + "/" + kNotifyIcon;
  const std::vector<uint8_t>& png = programIcon();
  if (base::Error err = config::WriteFileAtomic(
          icon, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0644)) {
    logger().Warn("notification icon not written", {{"err", err}});
    // An empty path lets the registration below go ahead without a picture.
    icon.clear();
  }
  if (platform == nullptr) return;
  if (base::Error err = winnotify::Setup(*platform, "Nimbo Zovaz", icon))
    logger().Warn("notification identity not registered", {{"err", err}});
}

// Runs on the UI thread, for the first status at the start and for each change after it. Notices
// depend on the state changing; the tray and the settings label are brought up to date every time.
void ui::onStatus(const agent::Status& st) {
  agent::State previous;
  {
    // Read and replaced under one lock, so each change is noticed once. It is released before the
    // notices and windows below, which may take it themselves.
    base::MutexLock lock(mu);
    previous = lastState;
    lastState = st.State;
  }
  if (st.State != previous) {
    if (st.State == agent::kStateMounted) {
      // After a lost connection the drive was there all along, so the text speaks of the uploads
      // instead of announcing it as new.
      if (previous == agent::kStateReconnecting) {
        notify("Connected to Nimbo again. Changes made meanwhile are uploading.");
      } else {
        std::string text = "Your Nimbo drive is ready at " + st.MountPoint;
        // With a message the notice reads "Your Nimbo drive is ready at X. Message".
        if (!st.Message.empty()) text += ". " + st.Message;
        notify(text);
      }
    } else if (st.State == agent::kStateStopped) {
      // A stop that gives no reason stays silent.
      if (!st.Message.empty()) notify(st.Message);
    } else if (st.State == agent::kStateNeedsLogin) {
      const std::string again = "Nimbo did not accept your saved password. Please sign in again.";
      notify(again);
      showLoginAs("", again);
    } else if (st.State == agent::kStateReconnecting) {
      notify(
          "Can't reach Nimbo. Files on this computer still open, and your changes upload when "
          "the connection is back.");
    }
  }
  refreshTray(st);
  std::shared_ptr<toolkit::Label> label;
  {
    // The pointer is copied under the lock and used outside it; the copy keeps the label alive
    // even if another page replaces the field meanwhile.
    base::MutexLock lock(mu);
    label = statusLabel;
  }
  if (label) label->SetText(settingsStatus(st));
}

void ui::showMain() {
  agent::Status st = rt->Agent->Status();
  // An account whose password was refused still has its address, so the state is checked as well.
  if (st.Email.empty() || st.State == agent::kStateNeedsLogin) {
    showLoginAs("", "");
  } else {
    showSettings();
  }
}

void ui::openZovaz() {
  agent::Status st = rt->Agent->Status();
  // Nothing to open while the drive isn't mounted.
  if (st.MountPoint.empty()) return;
  if (base::Error err = startOpener(agent::ZovazFolder(st.MountPoint)))
    logger().Warn("open drive", {{"err", err}});
}

void ui::openURL(const std::string& url) {
  // Through the desktop's opener a "file:" address or a handler's own
  // scheme can start a program: only web pages are opened.
  if (std::optional<std::string> scheme = refusedScheme(url)) {
    // Only the scheme is logged, not the address.
    logger().Warn("open URL refused", {{"scheme", *scheme}});
    return;
  }
  if (base::Error err = app->OpenURL(url)) logger().Warn("open URL", {{"err", err}});
}

bool ui::trayless() {
  // True means there is no tray to live in, and the caller should show a window. Otherwise the
  // question may hold the caller for up to 3 s.
  if (desk == nullptr) return true;
  // A slot for one answer; the waiter's context ends when it is filled.
  struct slot {
    base::Mutex mu;
    std::optional<bool> usable GUARDED_BY(mu);
    base::CancelableContext answered = base::WithCancel(base::Context::Background());
  };
  // Shared, because the waiter may still be running after this function has given up and returned.
  auto s = std::make_shared<slot>();
  toolkit::Desktop* d = desk;
  spawnTimer([this, s, d] {
    // The tray registers on a thread of its own: a start asks before it is
    // done, so the answer waits for it (as long as anyone waits).
    auto until = clock->Steady() + kTrayWait;
    while (!d->TrayUsable()) {
      // Leaves the slot empty when time is up or the app is ending; an empty slot counts as no
      // tray.
      if (clock->Steady() >= until || clock->Sleep(ctx, 100ms)) return;
    }
    {
      // Filled before the cancel: the other way round, the sleeper could wake and find no answer
      // yet.
      base::MutexLock lock(s->mu);
      s->usable = true;
    }
    s->answered.cancel();
  });
  // An early end is the answer arriving.
  base::Ignore(clock->Sleep(s->answered.ctx, kTrayWait));
  base::MutexLock lock(s->mu);
  return !s->usable.value_or(false);
}

// Called for a request from the control socket. Without force, uploads still waiting refuse the
// quit with their number and size; if they can't be read, the quit goes ahead.
base::Error ui::quitHook(bool force) {
  if (!force) {
    base::Result<std::vector<rclone::QueueItem>> pending = rt->Agent->Pending(ctx);
    if (pending && !pending->empty()) return pendingErr(*pending);
  }
  // Only started here, so the caller gets its answer instead of waiting for the shutdown.
  spawn([this] { post([this] { shutdownAndQuit(); }); });
  return {};
}

void ui::shutdownAndQuit() {
  {
    base::MutexLock lock(mu);
    // A second quit while the first is running does nothing; otherwise the agent would be shut
    // down twice.
    if (quitting) return;
    quitting = true;
  }
  if (desk != nullptr)
    desk->SetSystemTrayMenu({"Nimbo Zovaz", {{.Label = "Disconnecting…", .Disabled = true}}});
  // In a task, because the agent may take up to 45 s and the UI must go on meanwhile. The limit
  // hangs on a context of its own, not on the app's, and the app quits even when the shutdown
  // fails.
  spawn([this] {
    base::CancelableContext limit = base::WithTimeout(base::Context::Background(), kShutdownLimit);
    if (base::Error err = rt->Agent->Shutdown(limit.ctx)) logger().Warn("shutdown", {{"err", err}});
    post([this] { app->Quit(); });
  });
}

void ui::notYet() {
  auto label = toolkit::NewLabel("This window is not in this build yet.");
  label->wrapping = toolkit::Wrapping::kWord;
  present("Nimbo Zovaz", toolkit::NewVBox({label}), 420);
}

ui::~ui() {
  // runWith joins this thread too; whichever comes second finds it no longer joinable.
  if (leaving.joinable()) leaving.join();
}

int Run(cli::Runtime& rt, bool autostart) {
  return runWith(rt, autostart, runDeps{});
}

// The control socket decides who runs: whoever listens on it is the one instance. Returns 1 when
// the socket can't be had for another reason, and 0 otherwise, also when the running instance was
// asked to show itself.
int runWith(cli::Runtime& rt, bool autostart, const runDeps& deps) {
  // A path that can't be found is turned into a failed listener, so one check below handles both.
  base::Result<std::string> socket = rt.Dirs.ControlSocket();
  base::Result<std::unique_ptr<ipc::Listener>> listener =
      socket ? update::WaitRelaunch([&] { return ipc::Listen(*socket); }, ipc::ErrAlreadyRunning)
             : base::Result<std::unique_ptr<ipc::Listener>>(base::Fail(socket.error()));
  if (!listener) {
    if (base::Is(listener.error(), ipc::ErrAlreadyRunning)) {
      // If the other instance can't be reached there is nothing to ask, and this start still ends
      // quietly.
      if (auto client = ipc::Dial(*socket)) {
        base::CancelableContext limit = base::WithTimeout(base::Context::Background(), kShowLimit);
        base::Ignore((*client)->Show(limit.ctx));  // the other instance decides what to show
      }
      return 0;
    }
    rt.Log.Error("control socket", {{"err", listener.error()}});
    return 1;
  }
  if (rt.StartHealth()) {
    (*listener)->Close();
    return 0;
  }
  if (!deps.graphics) setupGraphics(rt.Log);

  std::unique_ptr<toolkit::App> app =
      deps.newApp ? deps.newApp(rt.Log) : toolkit::NewApp("com.nimbo.zovaz", "Nimbo Zovaz", rt.Log);
  app->SetIcon(programIcon());
  std::unique_ptr<platform::Platform> ownPlatform;
  platform::Platform* system = deps.platform;
  // With noToasts and no platform given, system stays null and every notice goes through the
  // toolkit.
  if (system == nullptr && !deps.noToasts) {
    ownPlatform = platform::NewNoCloudPlatform();
    system = ownPlatform.get();
  }

  // Declared after the app and the platform it points to, so it is destroyed before them.
  ui u;
  u.rt = &rt;
  u.app = app.get();
  u.graphics = deps.graphics;
  u.platform = system;
  u.autostart = autostart;
  if (deps.clock != nullptr) u.clock = deps.clock;
  base::CancelableContext life = base::WithCancel(base::Context::Background());
  u.ctx = life.ctx;
  u.cancel = life.cancel;
  // Needs the runtime, the platform and the clock set above.
  u.setupPlatform();

  u.win = app->NewWindow("Nimbo Zovaz");
  u.win->SetIcon(programIcon());
  u.win->SetFixedSize(true);
  u.useToolkitWindowSystem();
  // Closing the window hides it; the app goes on in the tray.
  std::weak_ptr<toolkit::Window> window = u.win;
  // The window keeps this callback, so a strong pointer in it would keep the window alive for
  // ever.
  u.win->SetCloseIntercept([window] {
    if (auto w = window.lock()) w->Hide();
  });

  u.desk = app->DesktopExtension();
  if (u.desk != nullptr) {
    u.desk->SetSystemTrayIcon(programIcon());
    // Stands until the first status fills in the real menu.
    u.desk->SetSystemTrayMenu({"Nimbo Zovaz", {{.Label = "Starting…", .Disabled = true}}});
  }

  ipc::Host host;
  host.Agent = rt.Agent.get();
  // The server calls these hooks on its own threads, so showing and notifying are posted to the UI
  // thread. Quit is called directly because its caller waits for the answer.
  host.Show = [&u] { u.post([&u] { u.showMain(); }); };
  host.Quit = [&u](bool force) { return u.quitHook(force); };
  host.Notify = [&u](const std::string& message) { u.post([&u, message] { u.notify(message); }); };
  // After everything the hooks use: it waits for the requests still running.
  ipc::Server server(host);
  base::Error served;
  // served is written by this thread and read only after it has been joined.
  std::thread serving([&] { served = server.Serve(u.ctx, **listener); });

  // Shared, since the agent's listener and the watchers keep it beyond this function; a reference
  // to u would dangle.
  auto link = std::make_shared<listenerLink>();
  {
    base::MutexLock lock(link->mu);
    link->target = &u;
  }
  rt.Agent->OnChange(
      [link](const agent::Status& st) { link->post([st](ui& app) { app.onStatus(st); }); });

  // Declared out here so that the end can join it. It stays empty if the app never gets as far as
  // starting.
  std::thread loop;
  app->SetOnStarted([&] {
    agent::Status st = rt.Agent->Status();
    u.onStatus(st);
    // No account means the sign-in window, for a start by hand as well as for a signed-out
    // autostart. With an account, a window opens only where there is no tray; an autostart doesn't
    // wait to find out and just checks that the toolkit offers one.
    if (st.State == agent::kStateSignedOut || (!autostart && st.Email.empty())) {
      u.showLoginAs("", "");
    } else if (u.desk == nullptr || (!autostart && u.trayless())) {
      u.showSettings();
    }
    for (const update::Revert& r : rt.RevertNotices()) u.notify(r.Message());
    loop = std::thread([&] { rt.Agent->Run(u.ctx); });
    u.spawn([&rt] { rt.StartExplorerMenu(); });
    u.spawnTimer([&u] { u.updateLoop(); });
    u.refreshUsage = rt.StartStorageWatcher(
        u.ctx, [link](storagelevel::Level, const std::string& title, const std::string& body) {
          link->post([title, body](ui& app) { app.sendNotification({title, body}); });
        });
    // Badge notices are the kit's own, not toasts.
    u.badges =
        rt.StartBadgeWatcher(u.ctx, [link](const std::string& title, const std::string& body) {
          link->post([title, body](ui& app) { app.app->SendNotification({title, body}); });
        });
    if (deps.started) deps.started(u);
  });

  // stopServing is reached from stopBackground and again after the app's loop, and a thread can be
  // joined only once.
  std::once_flag stopped;
  auto stopServing = [&] {
    std::call_once(stopped, [&] {
      // First, since the threads joined next end with this context. The server is waited for last,
      // when no new request can come in.
      u.cancel();
      serving.join();
      if (loop.joinable()) loop.join();
      server.Wait();
    });
  };
  u.stopBackground = [&] {
    stopServing();
    u.timers.Join();
    u.taskGroup.Join();
  };

  // Blocks until the app quits; everything after it is the way out, in an order that matters.
  app->Run();

  if (u.leaving.joinable()) u.leaving.join();
  stopServing();
  if (served) rt.Log.Warn("control socket", {{"err", served}});
  // A request served while the agent stopped may have presented the
  // storage again; nothing serves now.
  agent::State left = rt.Agent->Status().State;
  // Either state means the agent holds nothing more to put away.
  if (left != agent::kStateStopped && left != agent::kStateSignedOut) {
    base::CancelableContext limit = base::WithTimeout(base::Context::Background(), kShutdownLimit);
    if (base::Error err = rt.Agent->Shutdown(limit.ctx)) rt.Log.Warn("shutdown", {{"err", err}});
  }
  // The waits end with ctx; what they start in turn is a short task.
  u.timers.Join();
  u.taskGroup.Join();
  {
    // Must come before u is destroyed: the agent keeps its listener, and from here on it finds no
    // target and drops what it has to say.
    base::MutexLock lock(link->mu);
    link->target = nullptr;
  }
  rt.StopHealth();
  return 0;
}

}  // namespace davevizida::gui
