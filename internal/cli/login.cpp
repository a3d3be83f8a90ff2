// Sign-in and sign-out: through the running instance when one answers, else
// with a one-shot core of this process.
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cli/control.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/cli/prompter.h"
#include "internal/cli/runtime.h"

namespace davevizida::cli {

namespace {

void say(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// The password as login reads it: one line from a pipe (or with
// --password-stdin), else a hidden prompt on the terminal.
base::Result<std::string> readPassword(const mainIO& io, bool fromStdin) {
  if (!fromStdin && io.terminal) {
    say(io.err, "Password: ");
    auto got = io.readHidden();
    say(io.err, "\n");
    return got;
  }
  base::Result<std::string> got;
  if (io.terminal) {
    // Typed on a terminal all the same: keep it unseen.
    got = io.readHidden();
    say(io.err, "\n");
  } else {
    auto [line, err] = io.in->ReadLine();
    if (err && line.empty()) {
      got = base::Fail(err);
    } else {
      got = std::move(line);
    }
  }
  if (!got) return base::Fail(base::Wrap(got.error(), "read password"));
  return passwordLine(*got);
}

}  // namespace

base::Error cmdLogin(const std::vector<std::string>& args) {
  FlagSet flags("login", FlagSet::OnError::kExit);
  std::string* email = flags.String("email", "", "Nimbo account email");
  std::string* mount = flags.String("mount", "", "zovaz letter (X:) or folder to mount at");
  bool* passwordStdin =
      flags.Bool("password-stdin", false, "read the password from standard input");
  if (auto err = flags.Parse(args)) return err;
  // The settings and the instance's requests carry text: a folder name that
  // is not UTF-8 would be saved, and mounted at, as another name.
  if (!base::ValidUTF8(*mount)) {
    return base::Newf("{} is not a valid place to mount at: it is not UTF-8 text",
                      base::Quote(*mount));
  }

  // One reader for the whole run: a second one over the same pipe would
  // lose what the first had buffered (the password line after the e-mail).
  const mainIO& io = currentIO();
  std::string theEmail = *email;
  if (theEmail.empty()) {
    say(io.err, "Nimbo email: ");
    auto [line, err] = io.in->ReadLine();
    base::Ignore(err);  // whatever was read is the answer
    if (base::HasPrefix(line, "\xEF\xBB\xBF")) line.erase(0, 3);
    theEmail = std::string(base::TrimSpace(line));
  }
  auto password = readPassword(io, *passwordStdin);
  if (!password) return password.error();

  // The limit counts from here: a user may take their time typing.
  limitedContext limit(std::chrono::seconds(120));
  const base::Context& ctx = limit.ctx();
  auto client = dial();
  if (!client) {
    if (!base::Is(client.error(), ipc::ErrNotRunning)) return client.error();
    auto rt = newOneShotRuntime(io.adjustDeps);
    if (!rt) return rt.error();
    base::Error err = (*rt)->Agent->SaveLogin(ctx, theEmail, *password, *mount);
    (*rt)->Close();
    if (err) return err;
    say(io.out, fmt::format("Signed in as {}. Start Nimbo Zovaz (or `davevizida daemon`) to "
                            "mount the drive.\n",
                            theEmail));
    noteFileStore(io.err);
    return {};
  }
  if (base::Error err = (*client)->Login(ctx, theEmail, *password, *mount)) return err;
  auto st = (*client)->Status(ctx);
  if (st) {
    say(io.out,
        fmt::format("Signed in as {}; Nimbo is mounted at {}\n", st->Email, st->MountPoint));
  } else {
    // The sign-in itself went through; only the report of where is missing.
    say(io.out, fmt::format("Signed in as {}.\n", theEmail));
  }
  noteFileStore(io.err);
  return {};
}

base::Error cmdLogout(const std::vector<std::string>& args) {
  FlagSet flags("logout", FlagSet::OnError::kExit);
  bool* discard =
      flags.Bool("discard-pending", false, "delete files that have not finished uploading");
  if (auto err = flags.Parse(args)) return err;
  const mainIO& io = currentIO();
  limitedContext limit(std::chrono::seconds(60));
  const base::Context& ctx = limit.ctx();
  auto client = dial();
  if (!client) {
    if (!base::Is(client.error(), ipc::ErrNotRunning)) return client.error();
    auto rt = newOneShotRuntime(io.adjustDeps);
    if (!rt) return rt.error();
    base::Error err = (*rt)->Agent->Logout(ctx, *discard);
    std::string message = err ? "" : (*rt)->Agent->Status().Message;
    (*rt)->Close();
    if (err) return err;
    if (!message.empty()) say(io.out, message + "\n");
    return {};
  }
  if (base::Error err = (*client)->Logout(ctx, *discard)) return err;
  auto st = (*client)->Status(ctx);
  if (st && !st->Message.empty()) say(io.out, st->Message + "\n");
  return {};
}

}  // namespace davevizida::cli
