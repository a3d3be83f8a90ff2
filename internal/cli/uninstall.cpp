/*
 * Uninstalls the program for one user and starts the clean-up of the other users. runUninstall
 * holds the sequence: ask, stop the running instance over its control connection, let the agent of
 * a fresh one-shot Runtime undo the registrations, then delete or keep the data folders. Its
 * outside steps come in through uninstallEnv, so the interactive command, the unattended command
 * and the tests share one order of calls. Pending uploads stop the sequence with
 * UninstallPendingError, which uninstallUnattended answers with a second run that keeps the data.
 * UninstallForApp skips the stopping and calls the agent on the Runtime it is given.
 */
#include "internal/cli/uninstall.h"

#include <fmt/format.h>

#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/agent/errors.h"
#include "internal/allusers/allusers.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/cli/control.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/cli/prompter.h"
#include "internal/platform/known_folders.h"
#include "internal/platform/root.h"

namespace davevizida::cli {

using namespace std::chrono_literals;

namespace {

// Covers a whole per-user run, including the up to 60 seconds an instance may take to go.
constexpr base::Duration kUninstallLimit = 5min;
constexpr base::Duration kStopPoll = 200ms;

// Owns one control connection and puts it behind the engine interface. Each look at the instance
// makes a new one, so a poll says whether somebody answers now, not whether an old connection is
// still open.
class clientEngine : public engine {
 public:
  explicit clientEngine(std::unique_ptr<ipc::Client> c) : c_(std::move(c)) {}
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) override {
    return c_->Pending(ctx);
  }
  base::Error Quit(const base::Context& ctx, bool force) override { return c_->Quit(ctx, force); }

 private:
  std::unique_ptr<ipc::Client> c_;
};

// Asks for both kinds of manager, not headless and headless. One that cannot be made is left out
// without an error, so the list may be empty.
std::vector<std::shared_ptr<autostart::Manager>> defaultAutostart() {
  std::vector<std::shared_ptr<autostart::Manager>> out;
  for (bool headless : {false, true}) {
    if (auto m = autostart::New(headless)) out.push_back(std::move(*m));
  }
  return out;
}

// Asks for the instance to go and waits until its socket stops answering.
base::Error stopInstance(const base::Context& ctx, engine& instance, bool discard,
                         const uninstallEnv& env) {
  // With discard set the queue is not even asked for, so an instance that cannot list its uploads
  // can still be told to quit. Without it, a failed query ends the uninstall.
  if (!discard) {
    base::Result<std::vector<rclone::QueueItem>> items = instance.Pending(ctx);
    if (!items) return items.error();
    if (!items->empty()) {
      int64_t bytes = 0;
      for (const rclone::QueueItem& item : *items) bytes += item.Size;
      // The counts travel in a PendingUploadsError inside the UninstallPendingError, so a caller
      // can look for either type. Three items of 1000, 500 and 500 bytes give 3 files and 2000
      // bytes.
      return base::MakeError<UninstallPendingError>(
          base::MakeError<agent::PendingUploadsError>(static_cast<int64_t>(items->size()), bytes));
    }
  }
  // Force is passed in both modes, because the pending uploads were either checked just above or
  // waived by the caller.
  if (base::Error err = instance.Quit(ctx, true))
    return base::Wrapf(err, "stop Nimbo Zovaz: {}", err);
  base::Clock& clock = env.clock != nullptr ? *env.clock : base::SystemClock();
  const auto deadline = clock.Steady() + env.stopWait;
  for (;;) {
    // Each turn dials again and takes an error as the sign that the instance is gone. The look
    // comes before the deadline check, so even a stopWait of zero gets one look, and an instance
    // that leaves during the last sleep still counts as stopped.
    if (!env.running()) break;
    if (clock.Steady() >= deadline)
      return base::New("Nimbo Zovaz did not stop; quit it from its menu and try again");
    if (base::Error err = clock.Sleep(ctx, kStopPoll)) return err;
  }
  return writeOut(env.out, "Stopped Nimbo Zovaz\n");
}

}  // namespace

base::Error removeFileProviderDomain(const base::Context&, bool) {
  return {};
}

uninstallEnv defaultUninstallEnv() {
  uninstallEnv env;
  env.running = []() -> base::Result<std::unique_ptr<engine>> {
    // A failed dial is not reported by runUninstall; it means that there is nothing to stop.
    auto client = dial();
    if (!client) return base::Fail(client.error());
    return std::make_unique<clientEngine>(std::move(*client));
  };
  env.runtime = [] { return newOneShotRuntime(currentIO().adjustDeps); };
  env.autostart = defaultAutostart;
  env.removeDomain = removeFileProviderDomain;
  env.removeData = RemoveDataAndClose;
  env.out = currentIO().out;
  return env;
}

// Up to the agent's pending check the first error returns at once. After it failures are collected
// instead, so a registration that could not be removed does not keep the data from being deleted.
base::Error runUninstall(const base::Context& ctx, bool remove, bool discard,
                         const uninstallEnv& env) {
  if (env.confirm) {
    std::string_view question =
        remove ? "Remove Nimbo Zovaz and its settings, cache and logs from this computer? Your "
                 "files in Nimbo are not affected."
               : "Remove Nimbo Zovaz from this computer? Your files in Nimbo are not affected.";
    if (!env.confirm(question)) return base::New("cancelled");
  }
  if (auto instance = env.running()) {
    if (base::Error err = stopInstance(ctx, **instance, discard, env)) return err;
  }
  // Built only once no instance is left, so a refused quit or a timeout above returns before any
  // of the agent's steps has run.
  base::Result<std::unique_ptr<Runtime>> rt = env.runtime();
  if (!rt) return rt.error();
  std::unique_ptr<Runtime> owned = std::move(*rt);
  Runtime& core = *owned;

  agent::UninstallOptions options;
  options.RemoveData = remove;
  options.DiscardPending = discard;
  if (env.autostart) options.Autostart = env.autostart();
  // The lines come back even with an error and name the steps that were done, so both are kept.
  auto [lines, stepsErr] = core.Agent->Uninstall(ctx, options);
  // The agent makes its own check, which can refuse when no instance answered above. It leaves
  // before the lines are printed and without touching the data.
  if (base::As<agent::PendingUploadsError>(stepsErr) != nullptr)
    return base::MakeError<UninstallPendingError>(stepsErr);

  // Steps that succeed put an empty error in the list. Join has to give an empty error when
  // nothing failed, as the closing message below depends on it.
  std::vector<base::Error> failures;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  failures.push_back(writeOut(env.out, text));
  failures.push_back(stepsErr);
  if (env.removeDomain) failures.push_back(env.removeDomain(ctx, remove));
  if (remove) {
    const paths::Dirs dirs = core.Dirs;
    // The removal closes the core first; its own close at the end is then a no-op.
    base::Error err = env.removeData(core);
    if (err) {
      failures.push_back(base::Wrapf(err, "remove local data: {}", err));
    } else {
      failures.push_back(writeOut(env.out, "Removed settings, cache and logs\n"));
    }
  } else {
    failures.push_back(writeOut(
        env.out, fmt::format("Kept settings and cache in {} and {} (run `davevizida uninstall "
                             "--remove-data` to delete them)\n",
                             core.Dirs.Config, core.Dirs.Cache)));
  }
  base::Error joined = base::Join(std::move(failures));
  // The closing message needs every step to have succeeded, the writes to env.out included.
  if (!joined) {
    return writeOut(env.out,
                    "Nimbo Zovaz is uninstalled for this user. Your files in Nimbo were not "
                    "changed.\n");
  }
  return joined;
}

// Makes at most two runs. The first never discards uploads; only a pending refusal leads to the
// second, and any other error is returned as it is.
base::Error uninstallUnattended(const base::Context& ctx, bool remove, const uninstallEnv& env) {
  // Windows names the user in USERNAME; without it, the account's own name.
  std::string user = platform::WindowsEnv("USERNAME");
  if (user.empty()) user = platform::CurrentUser();
  if (base::Error err = writeOut(env.out, fmt::format("{}: removing Nimbo Zovaz for {}\n",
                                                      base::FormatRFC3339(base::Now()), user)))
    return err;
  base::Error err = runUninstall(ctx, remove, false, env);
  // The pointer refers into err, so err has to stay unchanged until the text has been written.
  if (const auto* pending = base::As<UninstallPendingError>(err)) {
    if (base::Error werr = writeOut(
            env.out, fmt::format("{}: keeping them on this computer (they upload if Nimbo Zovaz "
                                 "is installed again)\n",
                                 pending->Text())))
      return werr;
    // Nobody is there to ask: the files waiting to upload, and with them the
    // data folders, stay.
    return runUninstall(ctx, false, true, env);
  }
  return err;
}

// Here a refusal for pending uploads is not wrapped in UninstallPendingError; callers get the
// agent's error as it is.
base::WithError<std::vector<std::string>> UninstallForApp(const base::Context& ctx, Runtime& rt,
                                                          bool removeData, bool discardPending) {
  agent::UninstallOptions options;
  options.RemoveData = removeData;
  options.DiscardPending = discardPending;
  options.Autostart = defaultAutostart();
  return rt.Agent->Uninstall(ctx, options);
}

// The order matters: health tracking and the core must have let go before their folders are
// deleted. Dirs is still read after Close.
base::Error RemoveDataAndClose(Runtime& rt) {
  rt.StopHealth();
  rt.Close();
  return agent::RemoveLocalData(rt.Dirs);
}

base::Error cmdUninstall(const std::vector<std::string>& args) {
  FlagSet flags("uninstall", FlagSet::OnError::kExit);
  bool* keep =
      flags.Bool("keep-data", false, "keep settings, saved password, cache and logs (default)");
  bool* remove =
      flags.Bool("remove-data", false,
                 "also delete settings, saved password, cache and logs from this computer");
  bool* discard =
      flags.Bool("discard-pending", false, "uninstall even if files have not finished uploading");
  bool* yes = flags.Bool("yes", false, "do not ask for confirmation");
  if (base::Error err = flags.Parse(args)) return err;
  // The value of --keep-data is read only here. Keeping is what happens without --remove-data
  // anyway.
  if (*keep && *remove) return base::New("choose either --keep-data or --remove-data");

  const mainIO& io = currentIO();
  prompter p;
  p.in = io.in;
  // The question goes to the error stream, so standard output carries only the steps.
  p.out = io.err;
  p.terminal = io.terminal;
  uninstallEnv env = defaultUninstallEnv();
  if (p.terminal && !*yes) {
    // The lambda holds its own copy of the prompter. The answer has to match exactly, so "Yes"
    // declines, and so does the end of the input, which reads as an empty line.
    env.confirm = [p](std::string_view question) mutable {
      std::string answer = p.line(std::string(question) + " [y/N] ");
      return answer == "y" || answer == "Y" || answer == "yes";
    };
  }
  limitedContext limit(kUninstallLimit);
  return runUninstall(limit.ctx(), *remove, *discard, env);
}

base::Error cmdUninstallUser(const std::vector<std::string>& args) {
  FlagSet flags("uninstall-user", FlagSet::OnError::kExit);
  // The flag is accepted but its value is dropped, so giving both options removes the data. No
  // confirm is set either, so nothing is asked.
  flags.Bool("keep-data", false, "keep settings, saved password, cache and logs (default)");
  bool* remove =
      flags.Bool("remove-data", false, "also delete settings, saved password, cache and logs");
  if (base::Error err = flags.Parse(args)) return err;
  limitedContext limit(kUninstallLimit);
  return uninstallUnattended(limit.ctx(), *remove, defaultUninstallEnv());
}

base::Error cmdUninstallAllUsers(const std::vector<std::string>& args) {
  FlagSet flags("uninstall-all-users", FlagSet::OnError::kExit);
  bool* keep = flags.Bool("keep-data", false,
                          "keep their settings, saved password, cache and logs (default)");
  bool* remove = flags.Bool("remove-data", false,
                            "also delete their settings, saved password, cache and logs");
  base::Duration* wait = flags.Duration("wait", 3min, "how long to wait for signed-in users");
  if (base::Error err = flags.Parse(args)) return err;
  if (*keep && *remove) return base::New("choose either --keep-data or --remove-data");
  // A wait below zero would end the time limit before anything is done.
  if (*wait < base::Duration::zero())
    return base::Newf("invalid value {} for --wait: must not be negative",
                      base::Quote(base::FormatDuration(*wait)));
  std::error_code ec;
  // The link gives the full path of the running program, however it was started.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::PathErrorFromErrno("readlink", "/proc/self/exe", ec.value());
  // The extra minute is for the work besides waiting: the default gives four minutes in all, and
  // --wait 0 still leaves one.
  limitedContext limit(*wait + 60s);
  return allusers::UninstallOthers(limit.ctx(), *remove, exe.string(), currentIO().out, *wait);
}

base::Error cmdUninstallSweep(const std::vector<std::string>& args) {
  FlagSet flags("uninstall-sweep", FlagSet::OnError::kExit);
  std::string* log = flags.String("log", allusers::LogPath().value, "append progress to this file");
  if (base::Error err = flags.Parse(args)) return err;
  limitedContext limit(50min);
  return allusers::Sweep(limit.ctx(), *log);
}

}  // namespace davevizida::cli
