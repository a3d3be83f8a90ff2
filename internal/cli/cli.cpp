/*
 * Picks the command named by the first argument, runs it with the remaining ones and turns the
 * error it returns into a message and an exit code. mainWith() is the centre: it makes the given
 * streams current for the length of the call, so commands reach them through currentIO() without
 * having them passed along, and hands the command's result to finish(). Starting without arguments
 * or with --autostart opens the desktop app instead, where the build has one. The usage text comes
 * from a table kept apart from the table of handlers, so a new command needs an entry in both.
 */
#include "internal/cli/cli.h"

#include <unistd.h>

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/errors.h"
#include "internal/apiv2/errors.h"
#include "internal/base/text.h"
#include "internal/cli/account.h"
#include "internal/cli/activity.h"
#include "internal/cli/control.h"
#include "internal/cli/daemon.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/cli/maintenance.h"
#include "internal/cli/mcp.h"
#include "internal/cli/plan_command.h"
#include "internal/cli/prompter.h"
#include "internal/cli/runtime.h"
#include "internal/cli/search.h"
#include "internal/cli/share.h"
#include "internal/cli/uninstall.h"
#include "internal/version/version.h"

namespace davevizida::cli {

namespace {

// An empty description prints the command alone. With nextLine the description goes on a line of
// its own, for commands too long to share one.
struct UsageRow {
  std::string_view command;
  std::string_view description;
  bool nextLine = false;
};

// Printed in this order. Being listed here does not make a command work, and some that work are
// not listed, such as "uninstall-sweep" and "shortcut-appid".
constexpr UsageRow kUsageRows[] = {
    {"davevizida", "start the Nimbo Zovaz app (desktop builds)"},
    {"davevizida daemon", "run headless in the foreground (servers, systemd)"},
    {"davevizida login [--email E] [--mount PATH|X:] [--password-stdin]", ""},
    {"davevizida signup [--email E] [--name N] [--password-stdin] [--accept-terms] [--marketing]",
     ""},
    {"davevizida password forgot [--email E]", "email a link to choose a new password"},
    {"davevizida logout [--discard-pending]", ""},
    {"davevizida mount", ""},
    {"davevizida unmount [--force]", ""},
    {"davevizida status [--json]", ""},
    {"davevizida uploads [--now] [--wait]", ""},
    {"davevizida refresh", ""},
    {"davevizida share <path> [--expires 7d] [--password] [--view-only] [--max-downloads N]",
     "create a link to a file or folder and print it", true},
    {"davevizida share <path> --copy",
     "\"Copy Nimbo link\": the item's link (or a new one) on the clipboard"},
    {"davevizida share --list [<path>] | --revoke <share-id>", ""},
    {"davevizida search <words\u2026> [--type photos] [--in <path>] [--all] [--json]",
     "find files and folders by name (search --help for every filter)", true},
    {"davevizida pin <path>...", "always keep files or folders on this computer (also offline)"},
    {"davevizida unpin <path>...", "stop keeping them (copies are freed when space is needed)"},
    {"davevizida pinned [--json]", "list what is kept on this computer and whether it is complete"},
    {"davevizida plan [--json]", "show your plan, storage used and renewal"},
    {"davevizida activity [--category C] [--devices] [--sign-out-others]",
     "your account's sign-ins and other activity; signed-in devices", true},
    {"davevizida plan --upgrade [<plan id>]", "open the upgrade page in your browser"},
    {"davevizida terms [--accept]", "read and accept Nimbo's Terms of Service and Privacy Policy"},
    {"davevizida badges [--all] [--json]",
     "the badges you have earned and how close you are to the rest", true},
    {"davevizida mode [drive|native]",
     "show or change how Nimbo appears (native: Explorer folder, Windows)"},
    {"davevizida quit [--force]", ""},
    {"davevizida autostart enable|disable|status [--headless]", ""},
    {"davevizida update check", ""},
    {"davevizida uninstall [--keep-data|--remove-data] [--discard-pending] [--yes]", ""},
    {"davevizida mcp [--allow-write]",
     "serve Nimbo to AI assistants (Model Context Protocol, stdio)"},
    {"davevizida doctor", ""},
    {"davevizida version", ""},
};

// Counted without the two leading spaces, so descriptions start after 34 characters.
constexpr size_t kCommandWidth = 32;

using Handler = std::function<base::Error(const std::vector<std::string>&)>;

// Built on the first call and never freed, so it stays valid while the program is shutting down.
const std::map<std::string, Handler, std::less<>>& handlers() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, Handler, std::less<>>{
        {"signup", cmdSignup},   {"password", cmdPassword}, {"terms", cmdTerms},
        {"login", cmdLogin},     {"logout", cmdLogout},     {"mount", cmdMount},
        {"unmount", cmdUnmount}, {"status", cmdStatus},     {"uploads", cmdUploads},
        {"refresh", cmdRefresh}, {"pin", cmdPin},           {"unpin", cmdUnpin},
        {"pinned", cmdPinned},   {"mode", cmdMode},         {"quit", cmdQuit},
    };
    // emplace() leaves an existing entry alone: a name added twice keeps its first handler.
    t->emplace("daemon", cmdDaemon);
    t->emplace("mcp", cmdMCP);
    t->emplace("plan", cmdPlan);
    t->emplace("activity", cmdActivity);
    t->emplace("badges", cmdBadges);
    t->emplace("uninstall", cmdUninstall);
    t->emplace("uninstall-user", cmdUninstallUser);
    t->emplace("search", cmdSearch);
    t->emplace("share", cmdShare);
    t->emplace("autostart", cmdAutostart);
    t->emplace("update", cmdUpdate);
    t->emplace("doctor", cmdDoctor);
    t->emplace("shortcut-appid", cmdShortcutAppID);
    t->emplace("uninstall-sweep", cmdUninstallSweep);
    t->emplace("uninstall-all-users", cmdUninstallAllUsers);
    return t;
  }();
  return *table;
}

// For messages whose own failure could not be reported anywhere, so the results are ignored.
// Command output goes through writeOut(), which does report them.
void write(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

std::string usageText() {
  std::string out = "davevizida keeps your Nimbo cloud storage mounted as a drive.\n\nUsage:\n";
  for (const UsageRow& row : kUsageRows) {
    out += "  ";
    out += row.command;
    if (row.description.empty()) {
      out += "\n";
    } else if (row.nextLine) {
      out += "\n" + std::string(kCommandWidth + 2, ' ') + std::string(row.description) + "\n";
    } else {
      // Counts characters, not bytes, so that a character such as the ellipsis would not shift the
      // column.
      size_t width = base::RuneCount(row.command);
      // "davevizida daemon" has 17 characters and gets 15 spaces. "davevizida plan --upgrade
      // [<plan id>]" has 37, past the column, and gets just two.
      out += width < kCommandWidth ? std::string(kCommandWidth - width, ' ') : "  ";
      out += row.description;
      out += "\n";
    }
  }
  return out;
}

// Flushing is part of the check: stdio may hold the text in its buffer, so a full disk or a closed
// pipe may show up only then. errno is read at once, before another call can change it.
base::Error writeOut(std::FILE* out, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return base::Wrap(base::ErrnoError(errno), "write");
  }
  return {};
}

base::Error writeJSONOut(std::FILE* out, const base::Json& value) {
  return writeOut(out, base::MarshalIndent(value));
}

// An error saying that the terms must be accepted is replaced by the program's own one; other
// errors, and no error, pass through unchanged.
base::Error termsHint(const base::Error& err) {
  if (err && apiv2::TermsRequired(err)) return ErrTermsRequired;
  return err;
}

// The order of the checks matters. An ExitRequest comes first because it already holds its code
// and prints nothing here. Success is settled next, and then the two kinds of unfinished uploads,
// which return kExitPending with advice. What remains is printed as a plain failure.
int finish(const std::string& command, base::Error err, std::FILE* errOut) {
  if (const auto* exit = base::As<ExitRequest>(err)) return exit->Code;
  err = termsHint(err);
  if (!err) return kExitOK;
  if (const auto* uninstall = base::As<UninstallPendingError>(err)) {
    write(errOut, uninstall->Text() +
                      ".\nRun `davevizida uploads --now --wait` to finish them, then uninstall "
                      "again. Or add --discard-pending (with --keep-data they stay in the cache "
                      "and upload if Nimbo Zovaz is installed again; with --remove-data they are "
                      "lost).\n");
    return kExitPending;
  }
  if (const auto* pending = base::As<agent::PendingUploadsError>(err)) {
    std::string advice;
    // The same error needs different advice for each command, since --discard-pending belongs to
    // logout and --force to unmount and quit. Other commands are only told to finish the uploads.
    if (command == "logout") {
      // The saved mode decides, not the running instance's.
      advice = fmt::format(
          ".\nRun `davevizida uploads --now --wait` to finish them, then log out. Or add "
          "--discard-pending to log out anyway: {}.\n",
          agent::KeepsUnsyncedOnLogout(configuredMode())
              ? "the unfinished files are not uploaded; they are moved to Documents\\Nimbo "
                "Zovaz leftovers"
              : "the unfinished files are deleted");
    } else if (command == "unmount" || command == "quit") {
      advice =
          ".\nRun `davevizida uploads --now --wait` to finish them, or use --force to stop "
          "anyway (they upload next time Nimbo Zovaz starts).\n";
    } else {
      advice = ".\nRun `davevizida uploads --now --wait` to finish them, then try again.\n";
    }
    write(errOut, pending->Text() + advice);
    return kExitPending;
  }
  // Errors carry the service's own words, which must not drive the terminal.
  write(errOut, fmt::format("davevizida: {}\n", printableLines(err.Text())));
  return kExitFailed;
}

namespace {

// Points at the streams of the innermost mainWith() call and does not own them. Null when no such
// call is running.
const mainIO* running = nullptr;

}  // namespace

// Only the input side is set here; the other members keep their defaults.
mainIO stdIO() {
  mainIO io;
  io.in = &stdinLines();
  io.terminal = ::isatty(STDIN_FILENO) == 1;
  // Hidden input reads through the same line reader as ordinary input, so text it has already
  // buffered is not lost. The pointer is captured by value because io itself is a local that goes
  // away on return.
  io.readHidden = [in = io.in] { return readHiddenLine(*in, STDIN_FILENO); };
  return io;
}

// Outside mainWith() the standard streams serve. Inside it the reference belongs to that call's
// caller and must not be kept after the call ends.
const mainIO& currentIO() {
  static const mainIO standard = stdIO();
  return running != nullptr ? *running : standard;
}

int Main(const std::vector<std::string>& args) {
  // The temporary lives until mainWith() returns, so the pointer kept to it stays valid for the
  // whole run.
  return mainWith(args, stdIO());
}

int mainWith(const std::vector<std::string>& args, const mainIO& io) {
  // Remembered so that a nested call gives the outer call its streams back.
  const mainIO* outer = running;
  running = &io;
  // A destructor does the restoring because the function returns in many places; it also covers an
  // exception.
  struct Restore {
    const mainIO* outer;
    ~Restore() { running = outer; }
  } restore{outer};

  // On this platform the program entry has already given every closed
  // standard descriptor a harmless stand-in; there is no console to attach.
  if (args.empty() || args[0] == "--autostart") {
    // RunApp is unset in builds without the desktop app, where the usage text is the answer.
    if (!RunApp) {
      write(io.err, usageText());
      return kExitUsage;
    }
    auto rt = NewRuntime(false, false);
    if (!rt) {
      write(io.err, fmt::format("Nimbo Zovaz: {}\n", rt.error().Text()));
      return kExitFailed;
    }
    // Only an empty list or a leading --autostart gets here, so a non-empty list means the app was
    // started automatically.
    int code = RunApp(**rt, !args.empty());
    (*rt)->Close();
    return code;
  }
  const std::string& command = args[0];
  // Answered before the lookup below, as the handler table has no entry for version or help.
  if (command == "version" || command == "-v" || command == "--version") {
    write(io.out, version::String() + "\n");
    return kExitOK;
  }
  if (command == "help" || command == "-h" || command == "--help") {
    write(io.out, usageText());
    return kExitOK;
  }
  auto it = handlers().find(command);
  if (it == handlers().end()) {
    write(io.err, fmt::format("unknown command {}\n\n{}", base::Quote(command), usageText()));
    return kExitUsage;
  }
  // The handler gets the arguments after the command's name, an empty list if there are none.
  return finish(command, it->second({args.begin() + 1, args.end()}), io.err);
}

}  // namespace davevizida::cli
