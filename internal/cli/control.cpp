#include "internal/cli/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/agent/errors.h"
#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/cli/flags.h"
#include "internal/cli/prompter.h"
#include "internal/cli/runtime.h"
#include "internal/cli/tabwriter.h"
#include "internal/config/settings.h"
#include "internal/paths/paths.h"

namespace davevizida::cli {

namespace {

// Whether something accepts a connection on the socket within the limit.
bool answers(const std::string& path, int timeoutMillis) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, timeoutMillis) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

const base::Error errNoControlClient =
    base::New("talking to the running Nimbo Zovaz is not in this build yet");

void say(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

std::string statusText(const agent::Status& st) {
  TabWriter w;
  w.Write(fmt::format("State:\t{}\n", st.State.String()));
  if (!st.Email.empty()) w.Write(fmt::format("Account:\t{}\n", st.Email));
  if (!st.MountPoint.empty()) w.Write(fmt::format("Mounted at:\t{}\n", st.MountPoint));
  if (st.QuotaBytes > 0) {
    w.Write(fmt::format("Storage:\t{} of {} used\n", agent::HumanBytes(st.UsedBytes),
                        agent::HumanBytes(st.QuotaBytes)));
  }
  w.Write(fmt::format("Uploads:\t{} in progress, {} queued ({})\n", st.UploadsInProgress,
                      st.UploadsQueued, agent::HumanBytes(st.PendingBytes)));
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

base::Error probeInstance() {
  auto dirs = paths::Default();
  if (!dirs) return dirs.error();
  auto socket = dirs->ControlSocket();
  if (!socket || !answers(*socket, 1000)) return ErrNotRunning;
  return {};
}

std::string configuredMode() {
  auto dirs = paths::Default();
  if (!dirs) return "";
  auto loaded = config::Load(dirs->SettingsFile());
  return loaded.err ? "" : loaded.value.Mode;
}

void noteFileStore() {
  auto dirs = paths::Default();
  if (!dirs) return;
  auto loaded = config::Load(dirs->SettingsFile());
  if (loaded.err || loaded.value.CredentialStore != "file") return;
  say(stderr, fmt::format("Note: no usable OS keyring (none installed, or locked as in an ssh "
                          "session); the password is saved in {}, readable only by you.\n",
                          dirs->CredentialsFile()));
}

base::Error cmdLogin(const std::vector<std::string>& args) {
  FlagSet flags("login", FlagSet::OnError::kExit);
  std::string* email = flags.String("email", "", "Nimbo account email");
  std::string* mount = flags.String("mount", "", "zovaz letter (X:) or folder to mount at");
  bool* passwordStdin =
      flags.Bool("password-stdin", false, "read the password from standard input");
  if (auto err = flags.Parse(args)) return err;

  // One reader for the whole run: a second one over the same pipe would
  // lose what the first had buffered (the password line after the e-mail).
  BufferedReader& in = stdinLines();
  std::string theEmail = *email;
  if (theEmail.empty()) {
    say(stderr, "Nimbo email: ");
    auto [line, err] = in.ReadLine();
    base::Ignore(err);  // whatever was read is the answer
    if (base::HasPrefix(line, "\xEF\xBB\xBF")) line.erase(0, 3);
    theEmail = std::string(base::TrimSpace(line));
  }

  bool console = ::isatty(STDIN_FILENO) == 1;
  std::string password;
  if (*passwordStdin || !console) {
    base::Result<std::string> got;
    if (console) {
      // Typed on a console all the same: keep it unseen.
      got = readHiddenLine(in, STDIN_FILENO);
      say(stderr, "\n");
    } else {
      auto [line, err] = in.ReadLine();
      if (err && line.empty()) {
        got = base::Fail(err);
      } else {
        got = line;
      }
    }
    if (!got) return base::Wrap(got.error(), "read password");
    password = passwordLine(*got);
  } else {
    say(stderr, "Password: ");
    auto got = readHiddenLine(in, STDIN_FILENO);
    say(stderr, "\n");
    if (!got) return got.error();
    password = *got;
  }

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  base::Error err = probeInstance();
  if (!err) {
    cancel();
    return errNoControlClient;
  }
  if (!base::Is(err, ErrNotRunning)) {
    cancel();
    return err;
  }
  auto rt = NewRuntime(true, false);
  if (!rt) {
    cancel();
    return rt.error();
  }
  err = (*rt)->Agent->SaveLogin(ctx, theEmail, password, *mount);
  (*rt)->Close();
  cancel();
  if (err) return err;
  say(stdout, fmt::format("Signed in as {}. Start Nimbo Zovaz (or `davevizida daemon`) to mount "
                          "the drive.\n",
                          theEmail));
  noteFileStore();
  return {};
}

base::Error cmdLogout(const std::vector<std::string>& args) {
  FlagSet flags("logout", FlagSet::OnError::kExit);
  bool* discard =
      flags.Bool("discard-pending", false, "delete files that have not finished uploading");
  if (auto err = flags.Parse(args)) return err;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::Error err = probeInstance();
  if (!err) {
    cancel();
    return errNoControlClient;
  }
  if (!base::Is(err, ErrNotRunning)) {
    cancel();
    return err;
  }
  auto rt = NewRuntime(true, false);
  if (!rt) {
    cancel();
    return rt.error();
  }
  err = (*rt)->Agent->Logout(ctx, *discard);
  std::string message = err ? "" : (*rt)->Agent->Status().Message;
  (*rt)->Close();
  cancel();
  if (err) return err;
  if (!message.empty()) say(stdout, message + "\n");
  return {};
}

base::Error withClient() {
  base::Error err = probeInstance();
  if (err) {
    return base::Errorf({err},
                        err.Text() + "; start the Nimbo Zovaz app or run `davevizida daemon`");
  }
  return errNoControlClient;
}

base::Error cmdControl(const std::string& name, const std::vector<std::string>& args) {
  FlagSet flags(name, FlagSet::OnError::kExit);
  if (name == "unmount") {
    flags.Bool("force", false, "unmount even if uploads are pending (they resume on next mount)");
  } else if (name == "quit") {
    flags.Bool("force", false, "quit even if uploads are pending (they resume next start)");
  } else if (name == "status" || name == "pinned") {
    flags.Bool("json", false, "print JSON");
  } else if (name == "uploads") {
    flags.Bool("now", false, "start all queued uploads immediately");
    flags.Bool("wait", false, "wait until every upload has finished");
  }
  if (name == "unmount" || name == "quit" || name == "status" || name == "pinned" ||
      name == "uploads") {
    if (auto err = flags.Parse(args)) return err;
  }
  if ((name == "pin" || name == "unpin") && args.empty()) {
    return base::Newf("usage: nimbodrive {} <path>...", name);
  }
  if (name == "uploads") {
    // Without the start-the-app advice.
    base::Error err = probeInstance();
    return err ? err : errNoControlClient;
  }
  return withClient();
}

}  // namespace davevizida::cli
