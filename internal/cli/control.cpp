/*
 * Carries out commands by turning them into calls on a client of the running instance's control
 * socket. Most go through withClient, which dials, starts the time limit and hands both to a
 * lambda. The uploads command dials for itself, since its wait may outlast that limit and ends on
 * Ctrl+C instead. Where a command has options, they are parsed before the dial, so a bad flag is
 * reported even when nothing runs. Results go to stdout as finished text, progress and notes to
 * the error stream.
 */
#include "internal/cli/control.h"

#include <signal.h>

#include <fmt/format.h>

#include "internal/agent/errors.h"
#include "internal/agent/mount_point.h"
#include "internal/agent/native_root.h"
#include "internal/base/text.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/cli/signals.h"
#include "internal/cli/tabwriter.h"
#include "internal/config/settings.h"
#include "internal/paths/paths.h"

namespace davevizida::cli {

namespace {

// Bounds the whole body run by withClient, not each call in it; the dial is over before this limit
// starts.
constexpr auto kCommandLimit = std::chrono::seconds(120);
constexpr auto kUploadsPoll = std::chrono::seconds(2);

// Flushes at once, so that a progress line without a newline shows while the command waits. A
// failed write is ignored here, while writeOut gives an error that its callers return.
void say(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// Parses a command's options; the parser ends the run on a bad one.
struct Options {
  explicit Options(std::string name) : flags(std::move(name), FlagSet::OnError::kExit) {}
  FlagSet flags;
};

}  // namespace

// Each step's error is passed on unchanged and without advice, which is why the uploads command
// refuses with a shorter text than the commands that use withClient.
base::Result<std::unique_ptr<ipc::Client>> dial() {
  auto dirs = paths::Default();
  if (!dirs) return base::Fail(dirs.error());
  auto socket = dirs->ControlSocket();
  if (!socket) return base::Fail(socket.error());
  return ipc::Dial(*socket);
}

base::Error withClient(const std::function<base::Error(const base::Context&, ipc::Client&)>& body) {
  auto client = dial();
  if (!client) {
    // The formatted text stands in for the error's own, so that text is repeated at its start;
    // otherwise the cause of the failed dial would not be shown.
    return base::Wrapf(client.error(), "{}; start the Nimbo Zovaz app or run `davevizida daemon`",
                       client.error().Text());
  }
  limitedContext limit(kCommandLimit);
  // The context and the client both end when withClient returns, so body must not keep a reference
  // to either.
  return body(limit.ctx(), **client);
}

std::string configuredMode() {
  auto dirs = paths::Default();
  if (!dirs) return "";
  auto loaded = config::Load(dirs->SettingsFile());
  return loaded.err ? "" : loaded.value.Mode;
}

void noteFileStore(std::FILE* errOut) {
  auto dirs = paths::Default();
  if (!dirs) return;
  // Read afresh from disk, so the note follows what the sign-in has saved there. A failed load
  // means no note, not a failed command.
  auto loaded = config::Load(dirs->SettingsFile());
  if (loaded.err || loaded.value.CredentialStore != "file") return;
  say(errOut, fmt::format("Note: no usable OS keyring (none installed, or locked as in an ssh "
                          "session); the password is saved in {}, readable only by you.\n",
                          dirs->CredentialsFile()));
}

// A row is a label, a tab and a value, and Flush aligns the values on the longest label present.
// With just State, Uploads and Version, "Uploads:" is the longest: 8 characters and 2 spaces put
// the values in column 11.
std::string statusText(const agent::Status& st) {
  TabWriter w;
  w.Write(fmt::format("State:\t{}\n", st.State.String()));
  if (!st.Email.empty()) w.Write(fmt::format("Account:\t{}\n", st.Email));
  if (!st.MountPoint.empty()) w.Write(fmt::format("Mounted at:\t{}\n", st.MountPoint));
  // With no quota the row is left out, whatever UsedBytes holds.
  if (st.QuotaBytes > 0) {
    w.Write(fmt::format("Storage:\t{} of {} used\n", agent::HumanBytes(st.UsedBytes),
                        agent::HumanBytes(st.QuotaBytes)));
  }
  w.Write(fmt::format("Uploads:\t{} in progress, {} queued ({})\n", st.UploadsInProgress,
                      st.UploadsQueued, agent::HumanBytes(st.PendingBytes)));
  // The row goes once nothing is left to delete: 5 queued with 5 done shows none, 7 queued with 5
  // done reads "5 of 7".
  if (st.Deleting() > 0) {
    w.Write(fmt::format("Deletions:\t{} of {} deleted in Nimbo\n",
                        agent::HumanCount(st.DeletesDone), agent::HumanCount(st.DeletesQueued)));
  }
  if (!st.Message.empty()) w.Write(fmt::format("Note:\t{}\n", st.Message));
  if (!st.Backend.empty()) {
    w.Write(fmt::format("Version:\t{} ({})\n", st.Version, st.Backend));
  } else {
    w.Write(fmt::format("Version:\t{}\n", st.Version));
  }
  return w.Flush();
}

// Arguments are ignored, so "mount extra" does the same as "mount".
base::Error cmdMount(const std::vector<std::string>&) {
  return withClient([](const base::Context& ctx, ipc::Client& c) { return c.Mount(ctx); });
}

base::Error cmdRefresh(const std::vector<std::string>&) {
  return withClient([](const base::Context& ctx, ipc::Client& c) { return c.Refresh(ctx); });
}

base::Error cmdUnmount(const std::vector<std::string>& args) {
  Options o("unmount");
  // Points at the value that Parse sets, so it is read after Parse. The lambda may capture it by
  // reference because withClient runs the lambda before it returns.
  bool* force = o.flags.Bool("force", false,
                             "unmount even if uploads are pending (they resume on next mount)");
  if (auto err = o.flags.Parse(args)) return err;
  return withClient(
      [&](const base::Context& ctx, ipc::Client& c) { return c.Unmount(ctx, *force); });
}

base::Error cmdQuit(const std::vector<std::string>& args) {
  Options o("quit");
  bool* force =
      o.flags.Bool("force", false, "quit even if uploads are pending (they resume next start)");
  if (auto err = o.flags.Parse(args)) return err;
  // The check for pending uploads is made by the instance: without the flag, the daemon answers
  // with an error while uploads are pending and keeps running.
  return withClient([&](const base::Context& ctx, ipc::Client& c) { return c.Quit(ctx, *force); });
}

base::Error cmdStatus(const std::vector<std::string>& args) {
  Options o("status");
  bool* json = o.flags.Bool("json", false, "print JSON");
  if (auto err = o.flags.Parse(args)) return err;
  return withClient([&](const base::Context& ctx, ipc::Client& c) -> base::Error {
    auto st = c.Status(ctx);
    // Nothing is printed before the reply is in, so a failed request leaves stdout empty, with
    // --json too.
    if (!st) return st.error();
    if (*json) return writeJSONOut(stdout, agent::ToJSON(*st));
    return writeOut(stdout, statusText(*st));
  });
}

base::Error cmdMode(const std::vector<std::string>& args) {
  return withClient([&](const base::Context& ctx, ipc::Client& c) -> base::Error {
    // The name is sent as typed, without a check here, and further arguments are ignored. With no
    // argument the command asks for the mode instead of setting it.
    if (!args.empty()) return c.SetMode(ctx, args[0]);
    auto info = c.Mode(ctx);
    if (!info) return info.error();
    return writeOut(stdout, fmt::format("{} (available: {})\n", info->Mode,
                                        base::JoinStrings(info->Available, ", ")));
  });
}

base::Error runUploads(const base::Context& ctx, ipc::Client& client, bool now, bool wait,
                       base::Clock& clock, std::FILE* out, std::FILE* errOut) {
  // Comes before the choice between listing and waiting, so --now works with either; without
  // --wait, the list of what is still pending follows.
  if (now) {
    auto started = client.Flush(ctx);
    if (!started) return started.error();
    if (base::Error err = writeOut(out, fmt::format("Started {} upload(s)\n", *started))) {
      return err;
    }
  }
  const std::string done = "All files are uploaded to Nimbo.\n";
  if (!wait) {
    auto pending = client.Pending(ctx);
    if (!pending) return pending.error();
    if (pending->empty()) return writeOut(out, done);
    std::string lines;
    for (const rclone::QueueItem& item : *pending) {
      // "queued" is padded to 9, the length of "uploading", and the size is right-aligned in 10.
      // The name comes last because its length is open.
      lines += fmt::format("{:<9} {:>10}  {}\n", item.Uploading ? "uploading" : "queued",
                           agent::HumanBytes(item.Size), item.Name);
    }
    return writeOut(out, lines);
  }
  // One empty answer does not end the wait, and a non-empty one starts the count again: answers of
  // 1, 0, 0, 1, 0, 0, 0 files end it at the seventh. A queue that is empty from the start still
  // takes three polls, about 4 s.
  int empties = 0;
  bool lastShown = false;
  while (true) {
    auto pending = client.Pending(ctx);
    if (!pending) {
      // Ctrl+C during the request ends the wait as it does between two.
      if (lastShown && ctx.Err()) say(errOut, "\n");
      return pending.error();
    }
    if (pending->empty()) {
      if (++empties == 3) {
        if (lastShown) say(errOut, "\n");
        return writeOut(out, done);
      }
    } else {
      empties = 0;
      int64_t bytes = 0;
      for (const rclone::QueueItem& item : *pending) bytes += item.Size;
      // The carriage return draws over the previous progress line, and the trailing spaces cover
      // up to three characters left from a longer one.
      say(errOut, fmt::format("\r{} file(s), {} remaining...   ", pending->size(),
                              agent::HumanBytes(bytes)));
    }
    lastShown = !pending->empty();
    // Sleep fails when ctx ends, so Ctrl+C between two polls ends the command with that error and
    // without the closing message.
    if (base::Error err = clock.Sleep(ctx, kUploadsPoll)) {
      if (lastShown) say(errOut, "\n");
      return err;
    }
  }
}

base::Error cmdUploads(const std::vector<std::string>& args) {
  Options o("uploads");
  bool* now = o.flags.Bool("now", false, "start all queued uploads immediately");
  bool* wait = o.flags.Bool("wait", false, "wait until every upload has finished");
  if (auto err = o.flags.Parse(args)) return err;
  // Without a waiter for Ctrl+C only the end of the command ends the wait.
  SignalContext interrupt({SIGINT});
  auto client = dial();
  if (!client) return client.error();
  return runUploads(interrupt.ctx(), **client, *now, *wait, base::SystemClock(), stdout, stderr);
}

std::vector<std::string> zovazRoots(const base::Context& ctx, ipc::Client* client) {
  std::vector<std::string> roots;
  // Candidates are not compared with each other, so the same folder can be listed twice when the
  // running and the saved mount point agree. An empty value or "*" names no folder and is dropped.
  auto add = [&](std::string candidate) {
    if (candidate.empty() || candidate == "*") return;
    if (agent::IsZovazLetter(candidate)) candidate += '\\';
    roots.push_back(std::move(candidate));
  };
  // Owns a client dialled here and keeps it alive while the raw pointer is used; a client passed
  // in stays the caller's.
  std::unique_ptr<ipc::Client> dialled;
  if (client == nullptr) {
    if (auto c = dial()) {
      dialled = std::move(*c);
      client = dialled.get();
    }
  }
  if (client != nullptr) {
    if (auto st = client->Status(ctx)) add(st->MountPoint);
  }
  // Done whether or not an instance answered, so the saved folders are found even when nothing
  // runs.
  if (auto dirs = paths::Default()) {
    auto loaded = config::Load(dirs->SettingsFile());
    if (!loaded.err) {
      add(loaded.value.MountPoint);
      if (loaded.value.Mode == "native") add(agent::NativeRoot());
    }
  }
  return roots;
}

}  // namespace davevizida::cli
