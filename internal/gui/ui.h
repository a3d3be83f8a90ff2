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
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/badges.h"
#include "internal/agent/errors.h"
#include "internal/agent/status.h"
#include "internal/apiv2/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"
#include "internal/platform/win_platform.h"
#include "internal/rclone/records.h"
#include "internal/toolkit/tasks.h"
#include "internal/toolkit/toolkit.h"
#include "internal/update/auto_install.h"
#include "internal/update/checker.h"

namespace davevizida::cli {
class Runtime;
}
namespace davevizida::apiv2 {
class BadgeCache;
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
// Starts "xdg-open" on the target without waiting for it; the error of the
// start, if any.
base::Error startOpener(const std::string& target);

// Posts work to the UI thread from a task of its own, so the caller never
// waits; replaceable by tests.
extern std::function<void(std::function<void()>)> runLater;

// What the tray menu shows, compared field by field: an equal view touches
// neither the menu nor the tooltip.
struct trayView {
  std::string headline;
  std::string account;
  std::string storage;  // "%s of %s used", when there is no storage warning
  std::string mountPoint;
  std::string storageWarn;
  int64_t pending = 0;
  bool signedIn = false;
  bool mounted = false;
  std::string updateVersion;  // the downloaded update waiting to be installed
  std::string newsVersion;    // release notes to show
  bool operator==(const trayView&) const = default;
};

// What waits for the uploads: its words go into labels and messages.
enum class pendingAction { kQuit = 0, kLogout = 1, kInstallUpdate = 2 };
// "quit", "log out", "install the update".
std::string pendingWords(pendingAction action);

// The downloaded update waiting to be installed.
struct pendingUpdate {
  std::string path;  // the installer on this computer
  update::Artifact artifact;
  std::string version;
  bool rollback = false;  // a signed return to an earlier release
};

// The first meaningful line of release notes, at most 120 code points.
std::string notesHeadline(std::string_view notes);
// The text followed by " New: " and the notes' headline, when they have one.
std::string withHeadline(std::string text, std::string_view notes);
// The first n code points of s (an invalid byte counts as one).
std::string firstRunes(std::string_view s, size_t n);

// The one-line status text, also the head of Settings' Status row.
std::string statusHeadline(const agent::Status& st);
// "Deleting in Nimbo: %s of %s", or empty with nothing to delete.
std::string deletingLine(const agent::Status& st);
// The tooltip before it is cut to the tray's length.
std::string trayTooltip(const std::string& headline, const agent::Status& st);
// The text of Settings' Status row.
std::string settingsStatus(const agent::Status& st);
// "Nimbo Zovaz %s" with the program's version.
std::string aboutText();
// The refusal of a quit while the listed uploads wait.
base::Error pendingErr(const std::vector<rclone::QueueItem>& items);
// The program icon, "davevizida.png".
const std::vector<uint8_t>& programIcon();

// A callback that runs only for the first answer: a confirmation's button
// pressed again after its dialog closed does nothing.
std::function<void(bool)> onceAnswer(std::function<void(bool)> fn);
// A button of a dialog without buttons of its own: it closes the dialog,
// then acts (action may be empty); once the dialog is closed it does
// nothing.
std::shared_ptr<toolkit::Button> closingButton(
    const std::string& label, toolkit::Importance importance,
    std::shared_ptr<std::weak_ptr<toolkit::Dialog>> dialog, std::function<void()> action);

// How the program files go after the app's own uninstall: the report's last
// sentence, and the start of the system uninstaller when there is one.
struct systemUninstall {
  std::string sentence;
  std::function<base::Error()> launch;
};
// "uninstall.exe" beside the running program.
systemUninstall systemUninstaller();
// The same beside the program at that path (empty: unknown).
systemUninstall systemUninstallerFor(const std::string& program);

// The app object: one per process, built by Run and handed to every window
// and tray function.
struct ui {
  cli::Runtime* rt = nullptr;
  toolkit::App* app = nullptr;
  // The tray; absent when the app offers none.
  toolkit::Desktop* desk = nullptr;
  bool noGraphicsShown = false;
  std::shared_ptr<toolkit::Window> win;
  int presented = 0;
  // The running badge watcher, kicked when badge notifications are turned
  // on; none before the start.
  std::shared_ptr<agent::BadgeWatcher> badges;
  // Asks the storage watcher for a fresh usage reading; may be empty.
  std::function<void()> refreshUsage;
  // Lives as long as the app; ends when the kit's loop returns.
  base::Context ctx;
  base::CancelFunc cancel;

  // The window system, by default the toolkit's answers.
  windowSystem sys;
  // The renderer's verdict, by default setupGraphics.
  std::function<bool(std::string& version)> graphics;
  // Where the window host logs without a runtime (tests).
  logging::Logger log;
  // The clock of the app's timers.
  base::Clock* clock = &base::SystemClock();
  // The system the toasts go through; none: no toasts, the kit's own
  // notification only.
  platform::Platform* platform = nullptr;
  // Whether "--autostart" was given.
  bool autostart = false;

  base::Mutex mu;
  trayView lastView GUARDED_BY(mu);
  // The live Status label of the last Settings page built while signed in.
  std::shared_ptr<toolkit::Label> statusLabel GUARDED_BY(mu);
  std::string tooltip GUARDED_BY(mu);
  agent::State lastState GUARDED_BY(mu);
  bool quitting GUARDED_BY(mu) = false;
  std::optional<pendingUpdate> updateReady GUARDED_BY(mu);
  bool autoRunning GUARDED_BY(mu) = false;
  bool applying GUARDED_BY(mu) = false;
  bool uninstalling GUARDED_BY(mu) = false;
  std::string newsVersion GUARDED_BY(mu);
  std::string newsNotes GUARDED_BY(mu);

  // UI thread only.
  void present(const std::string& title, toolkit::WidgetPtr content, float width);
  void presentModal(const std::shared_ptr<toolkit::Dialog>& dialog, toolkit::WidgetPtr content,
                    float width);
  void fit(const fitted& page, float width);
  // The dialog over the page on show, or over an empty page when the window
  // is hidden.
  void showOver(const std::shared_ptr<toolkit::Dialog>& dialog, float width);
  float screenRoom(toolkit::Window& window);
  std::pair<int32_t, int32_t> windowFrame(uintptr_t handle);

  // The toolkit's window system for this app's window.
  void useToolkitWindowSystem();

  // The app shell (app.cpp).
  void onStatus(const agent::Status& st) EXCLUDES(mu);
  void showMain();
  void openZovaz();
  void openURL(const std::string& url);
  void shutdownAndQuit() EXCLUDES(mu);
  bool trayless();
  void setupPlatform();
  void sendNotification(const toolkit::Notification& n);
  void notify(const std::string& text);
  // The control API's quit hook: refused while uploads wait unless forced,
  // else the quit is posted and the answer comes at once.
  base::Error quitHook(bool force);
  // The stand-in page of the windows still to come.
  void notYet();
  // Runs fn on the UI thread soon.
  void post(std::function<void()> fn);
  // Runs fn in a task of the app's, joined before Run returns.
  void spawn(std::function<void()> fn);
  const logging::Logger& logger() const;

  // Quitting and logging out with the pending-upload guard (leaving.cpp).
  // Each returns at once and leaves its work to tasks.
  void quit();
  void logout();
  void confirmLogout();
  void doLogout(bool discard);
  void askPending(const agent::PendingUploadsError& summary, pendingAction action);
  // Reads the pending uploads off the UI thread, then asks about them for
  // the action, or runs otherwise on the UI thread when none wait. An
  // unreadable list holds nothing up: what waits stays on this computer.
  void unlessPending(pendingAction action, std::function<void()> otherwise);
  void uploadThen(pendingAction action);
  void finish(pendingAction action);
  // Uninstalling from Settings (uninstall_app.cpp).
  void uninstall();
  void askPendingUninstall(const agent::PendingUploadsError& summary, bool removeData);
  void uploadThenUninstall(bool removeData);
  void doUninstall(bool removeData, bool discard) EXCLUDES(mu);
  // Stops and joins what runs beside the toolkit's loop (the agent loop, the
  // control server, the app's tasks and timers); set by runWith, safe to
  // call again. Not from a task of the app's own.
  std::function<void()> stopBackground;
  // Replaces systemUninstaller (tests).
  std::function<systemUninstall()> makeSystemUninstaller;
  // The uninstall's last seconds, outside the app's tasks; joined before
  // Run returns.
  std::thread leaving;
  ~ui();

  // The update flow (update_flow.cpp). updateLoop and checkUpdate run on
  // tasks, installUpdate and showWhatsNew on the UI thread.
  void updateLoop();
  void checkUpdate(bool userAsked) EXCLUDES(mu);
  void startAutoInstall() EXCLUDES(mu);
  void installUpdate() EXCLUDES(mu);
  void applyUpdate() EXCLUDES(mu);
  base::Error doApply(const pendingUpdate& update) EXCLUDES(mu);
  void setNews(const std::string& version, const std::string& notes) EXCLUDES(mu);
  void showWhatsNew() EXCLUDES(mu);
  // The release check for a channel and a state file; update::NewChecker
  // when empty.
  std::function<update::Checker(std::string_view channel, std::string_view statePath)> newChecker;

  // The tray (tray.cpp).
  void refreshTray(const agent::Status& st) EXCLUDES(mu);
  void setTrayTooltip(const std::string& text) EXCLUDES(mu);
  void getMoreSpace();

  // The sign-in and Settings windows (signin.cpp, settings.cpp).
  void showLoginAs(const std::string& email, const std::string& message);
  void showLogin(const std::string& message);
  void showSettings() EXCLUDES(mu);
  std::pair<std::shared_ptr<toolkit::Select>, std::function<std::string()>> mountPicker(
      const std::string& current);
  toolkit::WidgetPtr planSection(bool signedIn);
  base::Error openCheckout(std::function<void()> changed);
  void reconnect();

  // The account pages (account_pages.cpp, activity_page.cpp,
  // badges_page.cpp). api: a client without a session over the configured
  // address, read at every call.
  apiv2::Client api();
  void showSignup(const std::string& email);
  void showCheckEmail(const std::string& email);
  void showForgot(const std::string& email);
  void showTerms();
  void showActivity();
  // The badges page: one load's cache and catalog are shared by its cards,
  // dialogs and icon tasks.
  void showBadges();
  void fillBadges(const std::shared_ptr<toolkit::Label>& status,
                  const std::shared_ptr<toolkit::Container>& sections,
                  const std::shared_ptr<apiv2::BadgeCache>& cache,
                  const std::shared_ptr<const apiv2::Catalog>& catalog,
                  const apiv2::BadgesResponse& badges);
  toolkit::WidgetPtr badgeCard(const std::shared_ptr<apiv2::BadgeCache>& cache,
                               const std::shared_ptr<const apiv2::Catalog>& catalog,
                               const apiv2::BadgeView& view);
  void showBadgeDetail(const std::shared_ptr<apiv2::BadgeCache>& cache,
                       const std::shared_ptr<const apiv2::Catalog>& catalog,
                       const apiv2::BadgeView& view);
  std::shared_ptr<toolkit::Image> badgeIcon(const std::shared_ptr<apiv2::BadgeCache>& cache,
                                            float edge,
                                            const std::shared_ptr<const apiv2::Catalog>& catalog,
                                            const apiv2::BadgeView& view);

  // The S3 keys window (s3keys.cpp).
  void showS3Keys();
  toolkit::WidgetPtr copyRow(const std::string& text);
  std::shared_ptr<toolkit::Button> copyButton(const std::string& text);
  base::Error copySensitive(std::string_view text);

  // Runs fn in a task that waits on the clock (a timer, a long wait),
  // joined before Run returns.
  void spawnTimer(std::function<void()> fn);

  // Declared last, so that their tasks are joined before anything they use
  // goes: short tasks, and the ones that wait on the clock.
  toolkit::TaskGroup taskGroup;
  toolkit::TaskGroup timers;
};

// What the automatic installer needs of the app.
class guiAutoEnv : public update::AutoEnv {
 public:
  explicit guiAutoEnv(ui& u) : u(u) {}
  base::Result<update::Busy> Busy(const base::Context& ctx) override;
  bool Enabled() override;
  std::optional<base::Duration> Idle() override;
  base::Error Install(const base::Context& ctx) override;
  void Notify(const std::string& text) override;
  std::optional<update::AutoTarget> Target() override;

  ui& u;
};

// What runWith builds the app with; empty fields take the program's own.
struct runDeps {
  std::function<std::unique_ptr<toolkit::App>(const logging::Logger&)> newApp;
  base::Clock* clock = nullptr;
  // The renderer's verdict; empty: setupGraphics.
  std::function<bool(std::string& version)> graphics;
  platform::Platform* platform = nullptr;
  // No toasts at all (the kit's own notification only).
  bool noToasts = false;
  // Called on the UI thread once the app object is built (tests reach it).
  std::function<void(ui&)> started;
};
int runWith(cli::Runtime& rt, bool autostart, const runDeps& deps);

// The scheme of an address openURL refuses (empty when it has none or does
// not parse); nothing for an http or https address with a host.
std::optional<std::string> refusedScheme(const std::string& url);

// Whether options holds value, ignoring case.
bool contains(const std::vector<std::string>& options, const std::string& value);

}  // namespace davevizida::gui
