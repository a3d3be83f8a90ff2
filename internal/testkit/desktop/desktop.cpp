/*
 * Starts the private X server, session bus, notification server and tray watcher as child
 * processes, and runs command-line tools against them. Start brings the pieces up in order of
 * dependence and waits until each is ready, because the later ones get the display and bus address
 * of the earlier ones through Environment. Run is the common path for questions to the servers:
 * the readiness checks, HasOwner and Notifications go through it. Use does for this process, by
 * changing its own variables, what Environment does for children.
 */
#include "internal/testkit/desktop/desktop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace davevizida::testkit::desktop {
namespace {

namespace pf = platform;

// Start-up of a peer on a busy machine: generous, never a test's verdict.
constexpr auto kStartLimit = std::chrono::seconds(20);

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Removes the old entries before adding the new one, so the list never holds two values for a
// name. The "=" in the prefix keeps longer names apart: setting DISPLAY leaves an entry such as
// DISPLAY_X=1 alone. Without a value the name is only removed.
void SetVar(std::vector<std::string>& env, const std::string& name,
            const std::optional<std::string>& value) {
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
  if (value) env.push_back(name + "=" + *value);
}

// The first line the child writes to its standard output.
base::Result<std::string> ReadLine(int fd, const std::string& what) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (line.find('\n') == std::string::npos) {
    // Worked out afresh on each turn, so that interrupted waits and partial lines use up the one
    // limit instead of restarting it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return base::Fail(base::Newf("{} did not start in time", what));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the deadline check ends the loop.
    if (r <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file before a newline means the child closed its output, most likely by exiting, so
    // waiting longer is pointless.
    if (n <= 0) return base::Fail(base::Newf("{} ended before it was ready", what));
    line.append(buf, static_cast<size_t>(n));
  }
  // Whatever came after the first newline in the same read is dropped.
  line.resize(line.find('\n'));
  return line;
}

base::Result<std::unique_ptr<pf::ChildProcess>> StartTool(const std::string& tool,
                                                          std::vector<std::string> args,
                                                          std::vector<std::string> env,
                                                          bool capture) {
  base::Result<std::string> path = pf::LookPath(tool);
  if (!path) return base::Fail(path.error());
  return pf::StartChild(
      {.Path = *path, .Args = std::move(args), .Env = std::move(env), .CaptureStdout = capture});
}

// Each value in the history is an object that holds the real one under "data". A missing key or a
// value that is not a string gives an empty string, so one odd entry does not spoil the whole
// list.
std::string Field(const nlohmann::json& n, const char* key) {
  auto it = n.find(key);
  if (it == n.end() || !it->is_object()) return "";
  auto data = it->find("data");
  return data != it->end() && data->is_string() ? data->get<std::string>() : "";
}

}  // namespace

std::string MissingTools(std::initializer_list<std::string_view> tools) {
  std::string missing;
  for (std::string_view t : tools) {
    if (pf::LookPath(t)) continue;
    if (!missing.empty()) missing += ", ";
    missing += t;
  }
  return missing;
}

// Only the exact value 1 counts; "true" or "yes" leaves the tools optional.
bool ServicesRequired() {
  const char* v = std::getenv("DZ_REQUIRE_SERVICES");
  return v != nullptr && std::string_view(v) == "1";
}

// Notifications pull in both the display and the bus, and trayWatcher pulls in the bus, whatever
// the options say about those. Any early return destroys d, which ends the children already
// started and removes the configuration directory.
base::Result<std::unique_ptr<Desktop>> Desktop::Start(Options options) {
  std::unique_ptr<Desktop> d(new Desktop());
  if (options.display || options.notifications) {
    // With -displayfd 1 the server picks a free display itself and writes its number to standard
    // output once it is ready, so tests running side by side do not compete for a number. That
    // output must be captured for ReadLine.
    auto x = StartTool("Xvfb",
                       {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", options.screen,
                        options.glx ? "+extension" : "-extension", "GLX"},
                       ProcessEnvironment(), true);
    if (!x) return base::Fail(x.error());
    d->x_ = std::move(*x);
    auto number = ReadLine(d->x_->StdoutFd(), "Xvfb");
    if (!number) return base::Fail(number.error());
    // The server prints the bare number: 99 becomes :99.
    d->display_ = ":" + *number;
  }
  if (options.bus || options.notifications || options.trayWatcher) {
    // With --nofork the daemon stays the direct child, so that ending busDaemon_ ends the daemon
    // itself and not just a launcher.
    auto bus =
        StartTool("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"},
                  ProcessEnvironment(), true);
    if (!bus) return base::Fail(bus.error());
    d->busDaemon_ = std::move(*bus);
    auto address = ReadLine(d->busDaemon_->StdoutFd(), "dbus-daemon");
    if (!address) return base::Fail(address.error());
    d->bus_ = *address;
  }
  if (options.notifications) {
    // An empty configuration, so that no user's or system's settings (a
    // history limit, filters) change what the tests see.
    char tmpl[] = "/tmp/dz-dunst-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return base::Fail(base::ErrnoError(errno));
    // Stored before anything else can fail, so the destructor removes the directory on each later
    // return.
    d->configDir_ = tmpl;
    std::string config = d->configDir_ + "/dunstrc";
    // Each urgency names itself at the start of the shown message, the one
    // place of the history that tells them apart.
    std::ofstream(config) << "[global]\n    history_length = 100\n"
                             "[urgency_low]\n    format = \"LOW %s\"\n"
                             "[urgency_normal]\n    format = \"NORMAL %s\"\n"
                             "[urgency_critical]\n    format = \"CRITICAL %s\"\n";
    // Environment rather than ProcessEnvironment: display_ and bus_ are set by now, and dunst must
    // connect to those.
    auto dunst = StartTool("dunst", {"-config", config}, d->Environment(), false);
    if (!dunst) return base::Fail(dunst.error());
    d->dunst_ = std::move(*dunst);
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
      // Answers once dunst owns its name on the bus.
      if (!d->Run("dunstctl", {"is-paused"}).Err) break;
      // An early exit of dunst is reported at once instead of after the full limit.
      if (d->dunst_->Reaped() || std::chrono::steady_clock::now() > deadline)
        return base::Fail(base::New("dunst did not start in time"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (options.trayWatcher) {
    auto watcher = StartTool("status-notifier-watcher", {}, d->Environment(), false);
    if (!watcher) return base::Fail(watcher.error());
    d->watcher_ = std::move(*watcher);
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // The watcher writes no ready line, so owning its bus name is the sign that it can be used.
    while (!d->HasOwner("org.kde.StatusNotifierWatcher")) {
      if (d->watcher_->Reaped() || std::chrono::steady_clock::now() > deadline)
        return base::Fail(base::New("status-notifier-watcher did not start in time"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return d;
}

bool Desktop::HasOwner(const std::string& name) const {
  ToolRun r = Run("gdbus",
                  {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                   "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
  // gdbus prints the reply as (true,) or (false,). A failed call counts as no owner, which lets
  // Start simply ask again.
  return !r.Err && r.Stdout.find("true") != std::string::npos;
}

Desktop::~Desktop() {
  // The servers first, so that they never see their display or bus vanish.
  watcher_.reset();
  dunst_.reset();
  busDaemon_.reset();
  x_.reset();
  if (!configDir_.empty()) {
    // Taking the error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(configDir_, ec);
  }
}

std::vector<std::string> Desktop::Environment() const {
  std::vector<std::string> env = ProcessEnvironment();
  // An empty display_ or bus_ removes the inherited variable instead of leaving it, so a tool
  // cannot fall back to the machine's own desktop.
  SetVar(env, "DISPLAY", display_.empty() ? std::nullopt : std::optional(display_));
  SetVar(env, "DBUS_SESSION_BUS_ADDRESS", bus_.empty() ? std::nullopt : std::optional(bus_));
  SetVar(env, "WAYLAND_DISPLAY", std::nullopt);
  return env;
}

// Failures to find, start or feed the tool come back in Err just like a bad exit, so callers test
// one field. Stdout holds what was read, even when the tool then ends with an error.
ToolRun Desktop::Run(const std::string& tool, const std::vector<std::string>& args,
                     std::string_view input) const {
  ToolRun out;
  base::Result<std::string> path = pf::LookPath(tool);
  if (!path) {
    out.Err = path.error();
    return out;
  }
  auto child = pf::StartChild({.Path = *path,
                               .Args = args,
                               .Env = Environment(),
                               .CaptureStdout = true,
                               .PipeStdin = true});
  if (!child) {
    out.Err = child.error();
    return out;
  }
  auto& c = **child;
  if (base::Error err = pf::WriteToChild(c.StdinFd(), input)) {
    out.Err = err;
    return out;
  }
  // Tells the tool that its input is over. One that reads to the end would otherwise never finish,
  // and the loop below would wait on it forever.
  c.CloseStdin();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(c.StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.Stdout.append(buf, static_cast<size_t>(n));
  }
  // Waiting comes after the output is drained: a tool blocked on a full pipe would never exit.
  out.Err = c.Wait();
  return out;
}

base::Result<std::vector<Shown>> Desktop::Notifications() const {
  if (ToolRun closed = Run("dunstctl", {"close-all"}); closed.Err)
    return base::Fail(base::Wrap(closed.Err, "dunstctl close-all"));
  ToolRun history = Run("dunstctl", {"history"});
  if (history.Err) return base::Fail(base::Wrap(history.Err, "dunstctl history"));
  // The last argument turns exceptions off, so bad output gives a discarded value that is tested
  // next.
  nlohmann::json doc = nlohmann::json::parse(history.Stdout, nullptr, false);
  if (doc.is_discarded() || !doc.contains("data") || !doc["data"].is_array())
    return base::Fail(base::Newf("dunstctl history: unreadable output {}", history.Stdout));
  std::vector<Shown> shown;
  // The history is a list of lists, flattened here into one.
  for (const auto& list : doc["data"]) {
    if (!list.is_array()) continue;
    for (const auto& n : list) {
      std::string message = Field(n, "message");
      // The message starts with the word that the configuration written in Start puts there: "LOW
      // Disk full" gives LOW. Without a space the whole message is taken.
      shown.push_back({Field(n, "appname"), Field(n, "summary"), Field(n, "body"),
                       Field(n, "icon_path"), message.substr(0, message.find(' '))});
    }
  }
  // The history lists the newest first.
  std::reverse(shown.begin(), shown.end());
  return shown;
}

// Saves each old value before changing it, with nullopt for a variable that was not set. The
// environment belongs to the whole process, so nested Use values must end in the reverse order of
// their creation.
Desktop::Use::Use(const Desktop& d) {
  auto set = [&](const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  };
  set("DISPLAY", d.Display());
  set("DBUS_SESSION_BUS_ADDRESS", d.BusAddress());
  set("WAYLAND_DISPLAY", "");
}

Desktop::Use::~Use() {
  // An unset variable is removed again, not left as an empty string.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace davevizida::testkit::desktop
