// A private desktop for tests that need a real peer of the desktop's
// facilities: an X server on a display of its own (Xvfb), a session bus of
// its own (dbus-daemon --session) and a notification server (dunst) on
// both. Each piece is a child process that ends with its object (and with
// the test process). Nothing of the machine's own desktop is touched.
//
//   TEST(Notify, ReachesTheServer) {
//     DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "dbus-daemon", "dunst", "dunstctl");
//     auto desk = desktop::Desktop::Start({.bus = true, .notifications = true});
//     ASSERT_TRUE(desk) << desk.error().Text();
//     auto env = (*desk)->Use();  // DISPLAY and DBUS_SESSION_BUS_ADDRESS set
//     ... notify ...
//     auto shown = (*desk)->Notifications();
//   }
//
// Without a tool the test is skipped with a message, unless
// DZ_REQUIRE_SERVICES=1 (the test command sets it), where it fails.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/platform/process_lifetime.h"

namespace davevizida::testkit::desktop {

// The tools of the list that are not on PATH, joined by ", "; empty when
// all are there.
std::string MissingTools(std::initializer_list<std::string_view> tools);
bool ServicesRequired();

#define DZ_REQUIRE_DESKTOP_TOOLS(...)                                                         \
  do {                                                                                        \
    if (std::string dz_missing = ::davevizida::testkit::desktop::MissingTools({__VA_ARGS__}); \
        !dz_missing.empty()) {                                                                \
      if (::davevizida::testkit::desktop::ServicesRequired()) {                               \
        FAIL() << "desktop tools required (DZ_REQUIRE_SERVICES=1), missing: " << dz_missing;  \
      } else {                                                                                \
        GTEST_SKIP() << "missing desktop tools: " << dz_missing                               \
                     << " (install them with scripts/deps.sh)";                               \
      }                                                                                       \
    }                                                                                         \
  } while (0)

// One notification as the server's history holds it.
struct Shown {
  std::string AppName;
  std::string Summary;
  std::string Body;
  std::string IconPath;  // the icon the server resolved (empty when none)
  std::string Urgency;   // "LOW", "NORMAL" or "CRITICAL"
};

// The result of one run of a command-line tool.
struct ToolRun {
  base::Error Err;  // how it ended when not with exit code 0
  std::string Stdout;
};

class Desktop {
 public:
  struct Options {
    bool display = true;                // Xvfb
    bool bus = false;                   // a session bus
    bool notifications = false;         // dunst (needs both)
    std::string screen = "320x240x24";  // Xvfb's screen 0
    bool glx = true;                    // Xvfb with its GLX extension
    bool trayWatcher = false;           // status-notifier-watcher (needs the bus)
  };
  static base::Result<std::unique_ptr<Desktop>> Start(Options options);
  ~Desktop();

  // ":N", empty without an X server.
  const std::string& Display() const { return display_; }
  // The bus address, empty without a bus.
  const std::string& BusAddress() const { return bus_; }

  // Points this process's DISPLAY and DBUS_SESSION_BUS_ADDRESS at the
  // private desktop (and WAYLAND_DISPLAY away) while the value lives.
  class Use;

  // The environment of this process with the private desktop's variables.
  std::vector<std::string> Environment() const;
  // Runs a tool with that environment, text on its standard input, and
  // collects its standard output; waits for it to end.
  ToolRun Run(const std::string& tool, const std::vector<std::string>& args,
              std::string_view input = {}) const;

  // Whether a name on the private bus has an owner.
  bool HasOwner(const std::string& name) const;

  // Closes every notification on screen, so that the server's history
  // holds all that arrived, and gives that history, oldest first.
  base::Result<std::vector<Shown>> Notifications() const;

 private:
  Desktop() = default;
  std::unique_ptr<platform::ChildProcess> x_, busDaemon_, dunst_, watcher_;
  std::string display_, bus_, configDir_;
};

class Desktop::Use {
 public:
  explicit Use(const Desktop& d);
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace davevizida::testkit::desktop
