// The app as a program of its own: one instance per configuration folder,
// the quit over the control socket while uploads wait, and a first
// instance that never answers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gui/testing/app_fixture.h"
#include "internal/gui/ui.h"
#include "internal/paths/paths.h"
#include "internal/platform/process_lifetime.h"
#include "internal/testkit/desktop/desktop.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::gui {
namespace {

using ::testing::HasSubstr;
using testkit::desktop::Desktop;
using namespace std::chrono_literals;

using testing::Eventually;

struct Ran {
  int code = -1;
  std::string out;
};

// Runs a program to its end with the desktop's environment and the extra
// entries; its standard output and error, joined.
Ran RunToEnd(const Desktop& desk, const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& extra) {
  std::vector<std::string> env = desk.Environment();
  env.insert(env.end(), extra.begin(), extra.end());
  testkit::TempDir dir;
  std::string out = dir.file("out");
  std::vector<std::string> argv{"-c", "exec \"$0\" \"$@\" > " + out + " 2>&1", program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::StartChild({.Path = "/bin/sh", .Args = argv, .Env = env});
  if (!child) return {};
  base::Error err = (*child)->Wait();
  Ran r;
  const auto* exit = base::As<platform::ExitError>(err);
  r.code = !err ? 0 : exit != nullptr ? exit->Code : -1;
  std::ifstream in(out);
  r.out.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

bool VisibleWindow(const Desktop& desk, const std::string& title) {
  auto found = desk.Run("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
  return !found.Err && !found.Stdout.empty();
}

TEST(ProgramOnXvfb, OneInstanceAndAQuitThatWaitsForUploads) {
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "dbus-daemon", "gdbus", "status-notifier-watcher", "xdotool",
                           "curl");
  auto started = Desktop::Start({.bus = true, .screen = "1024x768x24", .trayWatcher = true});
  ASSERT_TRUE(started) << started.error().Text();
  const Desktop& desk = **started;
  ASSERT_OK(desk.Run("gdbus", {"call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                               "--object-path", "/StatusNotifierWatcher", "--method",
                               "org.kde.StatusNotifierWatcher.RegisterStatusNotifierHost",
                               "org.kde.StatusNotifierHost-test"})
                .Err);
  testkit::TempDir dir;
  std::vector<std::string> env{"NIMBOGO_HOME=" + dir.file("home"),
                               "DAVEVIZIDA_PLATFORM_ROOT=" + dir.file("platform")};
  testkit::ScopedEnv home("NIMBOGO_HOME", dir.file("home"));
  auto dirs = paths::Default();
  ASSERT_TRUE(dirs);
  ASSERT_OK(dirs->Ensure());
  std::ofstream(dirs->SettingsFile()) << "{\n  \"email\": \"ada@example.com\"\n}\n";
  auto socket = dirs->ControlSocket();
  ASSERT_TRUE(socket);

  // The first instance, started at sign-in: it sits in the tray.
  std::vector<std::string> first = desk.Environment();
  first.insert(first.end(), env.begin(), env.end());
  first.push_back("DZ_FAKE_PENDING=2");
  // The software OpenGL driver keeps a few blocks to the end and is unloaded
  // before the leak check runs, so that no suppression can name it; the
  // app's own memory is checked by the in-process window tests.
  std::erase_if(first, [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); });
  first.push_back("ASAN_OPTIONS=detect_leaks=0");
  auto app = platform::StartChild({.Path = DZ_APP_HOST, .Args = {"--autostart"}, .Env = first});
  ASSERT_TRUE(app) << app.error().Text();
  ASSERT_TRUE(Eventually([&] {
    struct stat st {};
    return ::stat(socket->c_str(), &st) == 0;
  }));
  EXPECT_TRUE(Eventually([&] { return !RunToEnd(desk, DZ_PROGRAM, {"status"}, env).code; }));
  EXPECT_FALSE(VisibleWindow(desk, "Nimbo Zovaz — Settings")) << "--autostart shows no window";

  // A second start raises the first one's window and ends with 0.
  Ran second = RunToEnd(desk, DZ_PROGRAM, {}, env);
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_TRUE(Eventually([&] { return VisibleWindow(desk, "Nimbo Zovaz — Settings"); }));

  // A quit while uploads wait is refused, raw and through the command.
  Ran refused = RunToEnd(desk, DZ_PROGRAM, {"quit"}, env);
  EXPECT_EQ(refused.code, 3);
  EXPECT_THAT(refused.out, HasSubstr("2 file(s) (2.0 KB) have not finished uploading to Nimbo"));
  auto curl = [&](const std::string& route, const std::string& body) {
    return desk.Run("curl", {"-s", "-o", "-", "-w", " %{http_code}", "--unix-socket", *socket, "-X",
                             "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                             "http://localhost" + route});
  };
  auto raw = curl("/v1/quit", "{}");
  EXPECT_THAT(raw.Stdout, HasSubstr("\"code\":\"pending_uploads\""));
  EXPECT_THAT(raw.Stdout, HasSubstr("\"files\":2"));
  EXPECT_THAT(raw.Stdout, HasSubstr(" 409"));
  EXPECT_THAT(curl("/v1/quit", "{\"Force\":\"yes\"}").Stdout, HasSubstr(" 400"));
  EXPECT_THAT(curl("/v1/notify", "{\"Message\":\"\"}").Stdout, HasSubstr(" 200"));
  std::string big = dir.file("big.json");
  std::ofstream(big) << "{\"Message\":\"" << std::string(1 << 20, 'x') << "\"}";
  EXPECT_THAT(curl("/v1/notify", "@" + big).Stdout, HasSubstr(" 413"));

  // Forced, it ends, and the instance is gone.
  Ran forced = RunToEnd(desk, DZ_PROGRAM, {"quit", "--force"}, env);
  EXPECT_EQ(forced.code, 0) << forced.out;
  EXPECT_OK((*app)->Wait());
  EXPECT_THAT(RunToEnd(desk, DZ_PROGRAM, {"quit"}, env).out,
              HasSubstr("Nimbo Zovaz is not running"));
}

using SecondStart = testing::AppTest;

TEST_F(SecondStart, AFirstInstanceThatNeverAnswersDoesNotHoldItUp) {
  auto socket = rt->Dirs.ControlSocket();
  ASSERT_TRUE(socket);
  // A listener that takes connections and never answers, holding the lock.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket->c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  int lock = ::open((*socket + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  auto second = std::async(std::launch::async, [&] {
    runDeps deps;
    deps.newApp = [](const logging::Logger&) -> std::unique_ptr<toolkit::App> {
      ADD_FAILURE() << "a second start builds no app";
      return nullptr;
    };
    return runWith(*rt, false, deps);
  });
  // The show request's own limit is 10 s; this only keeps a hang from
  // holding the test forever (closing the listener cuts the request).
  bool ended = second.wait_for(120s) == std::future_status::ready;
  ::close(fd);
  EXPECT_TRUE(ended) << "the second start hangs";
  EXPECT_EQ(second.get(), 0);
  ::close(lock);
}

// Run over the fake kit: which window the start opens, and the tray before
// the first status.
class Start : public testing::AppTest {
 protected:
  struct Seen {
    std::string window;  // the title shown, "none" when hidden
    std::vector<std::string> firstMenu;
  };
  Seen Run(bool autostart, bool tray, bool usable) {
    Seen seen;
    runDeps deps;
    deps.noToasts = true;
    deps.graphics = [](std::string& version) {
      version = "2.1 Mesa";
      return true;
    };
    deps.newApp = [tray, usable](const logging::Logger&) {
      auto kit = std::make_unique<toolkit::FakeToolkit>();
      kit->hasTray = tray;
      kit->trayUsable = usable;
      return std::unique_ptr<toolkit::App>(std::move(kit));
    };
    deps.started = [&](ui& app) {
      seen.window = app.win->Showing() ? app.win->Title() : "none";
      if (auto* kit = dynamic_cast<toolkit::FakeToolkit*>(app.app); kit && !kit->menus.empty()) {
        for (const auto& item : kit->menus.front().Items) seen.firstMenu.push_back(item.Label);
      }
      app.post([&app] { app.shutdownAndQuit(); });
    };
    EXPECT_EQ(runWith(*rt, autostart, deps), 0);
    return seen;
  }
};

TEST_F(Start, OpensTheWindowThatFitsTheStart) {
  struct Case {
    std::string name;
    bool signedIn, autostart, tray, usable;
    std::string window;
  } cases[] = {
      {"signed out, at sign-in with a tray", false, true, true, true, "Nimbo Zovaz — Sign In"},
      {"signed out, started by hand", false, false, true, true, "Nimbo Zovaz — Sign In"},
      {"at sign-in without a tray", true, true, false, false, "Nimbo Zovaz — Settings"},
      {"at sign-in with a tray", true, true, true, false, "none"},
      {"by hand without a tray", true, false, false, false, "Nimbo Zovaz — Settings"},
      {"by hand, the tray not usable", true, false, true, false, "Nimbo Zovaz — Settings"},
      {"by hand with a usable tray", true, false, true, true, "none"},
  };
  for (const auto& c : cases) {
    if (c.signedIn && rt->Agent->Settings().Email.empty()) SaveAccount();
    Seen seen = Run(c.autostart, c.tray, c.usable);
    EXPECT_EQ(seen.window, c.window) << c.name;
    if (c.tray) {
      EXPECT_EQ(seen.firstMenu, std::vector<std::string>{"Starting…"}) << c.name;
    }
  }
}

}  // namespace
}  // namespace davevizida::gui
