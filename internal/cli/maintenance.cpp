/*
 * Carries out the commands that look after an installation and reports their result as text on the
 * command's output or as a returned base::Error. The update check and the doctor are split in two:
 * the cmd function supplies the real checker or sign-in address, a time limit and the output
 * stream, and the run function works with whatever it is given, which lets a test hand in its own.
 * The doctor gathers its lines in one string and writes them at the end, so a failed check does
 * not keep the later ones from running.
 */
#include "internal/cli/maintenance.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/base/http.h"
#include "internal/base/text.h"
#include "internal/cli/cli.h"
#include "internal/cli/control.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/creds/creds.h"
#include "internal/platform/process_lifetime.h"
#include "internal/platform/registry.h"
#include "internal/platform/win_platform.h"
#include "internal/rclone/binary.h"
#include "internal/version/version.h"
#include "internal/winnotify/winnotify.h"

namespace davevizida::cli {

namespace {

namespace reg = platform::registry;

// Covers a whole command, not a single probe: in the doctor, the rclone version query and the web
// request draw on the same 60 seconds.
constexpr auto kCheckLimit = std::chrono::seconds(60);

// Both marks are four characters wide and the name is padded to 22, so the details line up.
// "rclone" is followed by 16 spaces of padding and one separator; a name over 22 characters is not
// cut but pushes its detail to the right.
void line(std::string& out, bool ok, std::string_view name, std::string_view detail) {
  out += fmt::format("[{}] {:<22} {}\n", ok ? "ok  " : "FAIL", name, detail);
}

}  // namespace

// The action must come first and the flags after it: "autostart --headless enable" takes
// "--headless" for the action and ends as an unknown one.
base::Error cmdAutostart(const std::vector<std::string>& args) {
  if (args.empty())
    return base::New("usage: nimbodrive autostart enable|disable|status [--headless]");
  const std::string& action = args[0];
  FlagSet flags("autostart", FlagSet::OnError::kExit);
  bool* headless = flags.Bool(
      "headless", false, "start the headless daemon (systemd user service) instead of the app");
  // The empty case has returned above, so begin() + 1 is valid. Flags are parsed before the action
  // is looked at, so a bad flag is reported even beside an unknown action.
  if (auto err = flags.Parse({args.begin() + 1, args.end()})) return err;
  // Where RunApp is not set there is no app to start, so the headless manager is used even without
  // the flag.
  auto manager = autostart::New(*headless || !RunApp);
  if (!manager) return manager.error();
  if (action == "enable") return (*manager)->Enable();
  if (action == "disable") return (*manager)->Disable();
  if (action == "status") {
    auto on = (*manager)->Enabled();
    if (!on) return on.error();
    return writeOut(currentIO().out, *on ? "enabled\n" : "disabled\n");
  }
  return base::Newf("unknown autostart action {}", base::Quote(action));
}

base::Error runUpdateCheck(const base::Context& ctx, const update::Checker& checker,
                           std::FILE* out) {
  auto offer = checker.CheckOffer(ctx);
  if (!offer) return offer.error();
  const update::Manifest& m = offer->Manifest;
  const std::string& have = checker.Current;
  std::string text;
  // HeldBack and Blocked are tested before Kind, so they win over it: with 3.2.3 running, a 3.2.6
  // on the blocked list gives the "was reverted" line and not "is available".
  if (offer->HeldBack) {
    text = fmt::format(
        "Nimbo Zovaz {} is being released gradually ({}% of computers so far); this one will get "
        "it later. You have {}.\n",
        m.Version, m.RolloutPercent(), have);
  } else if (offer->Blocked) {
    text = fmt::format(
        "Nimbo Zovaz {} was reverted on this computer after it kept stopping; waiting for a "
        "newer release. You have {}.\n",
        m.Version, have);
  } else if (offer->Kind == update::OfferKind::kRollback) {
    text = fmt::format("Nimbo has withdrawn {}; version {} is available to go back to.\n", have,
                       m.Version);
  } else if (offer->Kind == update::OfferKind::kUpdate) {
    text = fmt::format("Nimbo Zovaz {} is available (you have {}).\n", m.Version, have);
  } else {
    text = fmt::format("Nimbo Zovaz {} is up to date (latest {}).\n", have, m.Version);
  }
  return writeOut(out, text);
}

base::Error cmdUpdate(const std::vector<std::string>& args) {
  // Words after "check" are ignored.
  if (args.empty() || args[0] != "check") return base::New("usage: nimbodrive update check");
  auto dirs = paths::Default();
  if (!dirs) return dirs.error();
  limitedContext limit(kCheckLimit);
  // Whatever the settings say, the command asks the stable channel.
  update::Checker checker = update::NewChecker("stable", dirs->UpdateState());
  return runUpdateCheck(limit.ctx(), checker, currentIO().out);
}

std::pair<bool, std::string> dataFoldersCheck(const paths::Dirs& dirs) {
  if (base::Error err = dirs.Ensure()) return {false, err.Text()};
  return {true, dirs.Config + " ; " + dirs.Cache};
}

std::string winfspPath() {
  // The 32-bit view is asked first and wins when both exist. A key that is missing, or has no
  // InstallDir or an empty one, moves the search on to the next.
  for (std::string_view path : {"SOFTWARE\\WOW6432Node\\WinFsp", "SOFTWARE\\WinFsp"}) {
    auto key = reg::Key::Open(reg::Hive::LocalMachine(), path);
    if (!key) continue;
    auto dir = key->GetString("InstallDir");
    if (dir && !dir->empty()) return *dir;
  }
  return "";
}

std::pair<bool, std::string> fuseCheck() {
  if (std::string dir = winfspPath(); !dir.empty()) {
    return {true, "WinFsp at " + std::string(base::TrimSpace(dir))};
  }
  // No WinFsp here: the drive is a FUSE mount.
  struct stat st {};
  auto fusermount = platform::LookPath("fusermount3");
  // Both halves are needed: the helper on the PATH, and /dev/fuse present as a character device
  // rather than an ordinary file of that name.
  if (fusermount && ::stat("/dev/fuse", &st) == 0 && S_ISCHR(st.st_mode)) {
    return {true, "FUSE at " + *fusermount};
  }
  return {false, "FUSE not available; install the fuse3 package"};
}

base::Error runDoctor(const base::Context& ctx, std::FILE* out, const std::string& authURL) {
  std::string text = version::String() + " windows/amd64\n";
  bool failed = false;

  if (auto dirs = paths::Default()) {
    auto [ok, detail] = dataFoldersCheck(*dirs);
    line(text, ok, "data folders", detail);
    failed |= !ok;
  }

  // Finding the binary, asking its version and comparing that with the minimum form one chain; the
  // first step that fails supplies the single rclone line.
  if (auto binary = rclone::FindBinary(); !binary) {
    line(text, false, "rclone", binary.error().Text());
    failed = true;
  } else if (auto have = rclone::BinaryVersion(ctx, *binary); !have) {
    line(text, false, "rclone", have.error().Text());
    failed = true;
  } else {
    bool ok = rclone::VersionAtLeast(*have, rclone::kMinVersion);
    line(text, ok, "rclone",
         fmt::format("v{} at {} (need {}+)", *have, *binary, rclone::kMinVersion));
    failed |= !ok;
  }

  auto [driver, driverDetail] = fuseCheck();
  line(text, driver, "filesystem driver", driverDetail);
  failed |= !driver;

  // Passes either way and leaves failed alone, because the owner-only file is an accepted
  // fallback; the line just tells which store is in use.
  line(text, true, "password storage",
       creds::KeyringWritable() ? "OS keyring"
                                : "owner-only file (no usable OS keyring: missing or locked)");

  base::HttpClient client;
  base::Request request;
  request.url = authURL;
  if (auto answer = client.Do(ctx, request); !answer) {
    line(text, false, "reach Nimbo", answer.error().Text());
    failed = true;
  } else {
    // Copied out before Close, as the status is still needed for the line and the verdict.
    int status = (*answer)->status;
    (*answer)->Close();
    // Any answer below 500 shows the service is there.
    line(text, status < 500, "reach Nimbo", fmt::format("{} -> HTTP {}", authURL, status));
    failed |= status >= 500;
  }

  // The report goes out before the verdict is returned, so the user sees which check failed. A
  // failed write takes precedence over "some checks failed".
  if (auto err = writeOut(out, text)) return err;
  if (failed) return base::New("some checks failed");
  return {};
}

base::Error cmdDoctor(const std::vector<std::string>&) {
  limitedContext limit(kCheckLimit);
  agent::Deps deps = agent::DefaultDeps();
  // Applied before AuthURL is read, so an adjusted address is the one probed.
  if (currentIO().adjustDeps) currentIO().adjustDeps(deps);
  return runDoctor(limit.ctx(), currentIO().out, deps.AuthURL);
}

base::Error cmdShortcutAppID(const std::vector<std::string>& args) {
  if (args.size() != 1) return base::New("usage: nimbodrive shortcut-appid <shortcut.lnk>");
  const std::string& path = args[0];
  std::unique_ptr<platform::Platform> p = platform::NewNoCloudPlatform();
  if (auto err = winnotify::SetShortcutAppID(*p, path, winnotify::AppID)) return err;
  // Reads the identity back from the shortcut, so success is reported for what is stored there and
  // not merely for a write that returned no error.
  auto id = winnotify::ShortcutAppID(*p, path);
  if (!id) return id.error();
  if (*id != winnotify::AppID) {
    return base::Newf("{}: AppUserModelID is {} after setting it", path, base::Quote(*id));
  }
  return writeOut(currentIO().out, fmt::format("{}: AppUserModelID {}\n", path, *id));
}

}  // namespace davevizida::cli
