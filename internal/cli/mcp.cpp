#include "internal/cli/mcp.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "internal/agent/errors.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/flags.h"
#include "internal/cli/runtime.h"
#include "internal/cli/signals.h"
#include "internal/ipc/ipc.h"
#include "internal/mcpserver/mcpserver.h"
#include "internal/rclone/daemon.h"
#include "internal/version/version.h"

namespace davevizida::cli {

namespace {

// Removes a folder of this process with everything in it when the scope
// ends; what cannot be removed is left, as nothing more can be done.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The private daemon, stopped when the scope ends (a start failure
// included), and then its cache folder removed.
struct DaemonAtEnd {
  std::string cacheDir;
  std::unique_ptr<rclone::Daemon> daemon;
  ~DaemonAtEnd() {
    // Failures are ignored: the process is leaving, and a daemon that does
    // not stop in time is killed by Stop.
    if (daemon) base::Ignore(daemon->Stop(base::Context::Background()));
    daemon.reset();
    RemovedAtEnd removed{cacheDir};
  }
};

std::string tempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

base::Error serve(const std::vector<std::string>& args, SignalContext& signals) {
  const mainIO& io = currentIO();
  FlagSet flags("mcp", FlagSet::OnError::kExit);
  bool* allowWrite =
      flags.Bool("allow-write", false, "also offer tools that upload files and create folders");
  if (base::Error err = flags.Parse(args)) return err;

  base::Result<std::unique_ptr<Runtime>> built = newRuntime(true, true, io.adjustDeps);
  if (!built) return built.error();
  Runtime& rt = **built;
  struct CloseAtEnd {
    Runtime& rt;
    SignalContext& signals;
    ~CloseAtEnd() {
      signals.Release();
      rt.Close();
    }
  } closeAtEnd{rt, signals};
  if (signals.err()) return base::Wrap(signals.err(), "wait for stop signals");
  const base::Context& ctx = signals.ctx();

  base::Result<nimbo::Account> account = rt.Agent->Account();
  if (!account) {
    if (base::Is(account.error(), agent::ErrSignedOut)) return ErrMCPSignedOut;
    return account.error();
  }
  base::Result<std::string> binary = rt.Agent->RcloneBinary(ctx);
  if (!binary) return binary.error();

  std::string name = fmt::format("mcp-{}", ::getpid());
  DaemonAtEnd daemon{rt.Dirs.Cache + "/" + name, nullptr};
  rclone::Options opts;
  opts.Binary = *binary;
  opts.Env = account->RcloneEnv(rt.AuthURL);
  opts.ConfigFile = rt.Dirs.RcloneConfig();
  opts.CacheDir = daemon.cacheDir;
  if (base::Result<std::string> socket = rt.Dirs.RcloneSocket())
    opts.Socket = std::filesystem::path(*socket).parent_path().string() + "/" + name + ".sock";
  opts.UserAgent = version::UserAgent() + " (mcp)";
  base::Result<std::unique_ptr<rclone::Daemon>> started = rclone::Start(ctx, opts);
  if (!started) return started.error();
  daemon.daemon = std::move(*started);

  std::string temp = tempRoot() + "/davevizida-mcp-XXXXXX";
  if (::mkdtemp(temp.data()) == nullptr) return base::PathErrorFromErrno("mkdtemp", temp, errno);
  RemovedAtEnd tempAtEnd{temp};

  auto backend = std::make_shared<mcpserver::Backend>(daemon.daemon->Client);
  backend->Fs = account->Remote();
  backend->TempDir = temp;
  backend->Status =
      [config =
           rt.Dirs](const base::Context& callCtx) -> base::Result<std::optional<agent::Status>> {
    base::Result<std::string> socket = config.ControlSocket();
    if (!socket) return base::Fail(socket.error());
    base::Result<std::unique_ptr<ipc::Client>> client = ipc::Dial(*socket);
    if (!client) return base::Fail(client.error());
    base::Result<agent::Status> st = (*client)->Status(callCtx);
    if (!st) return base::Fail(st.error());
    return std::optional<agent::Status>(std::move(*st));
  };

  rt.Log.Info("mcp server starting", {{"allow_write", *allowWrite}, {"account", account->Email}});
  if (base::Error err =
          writeOut(io.err, fmt::format("Nimbo Zovaz MCP server for {} (write tools: {})\n",
                                       account->Email, *allowWrite)))
    return err;
  std::unique_ptr<mcpserver::Server> server = mcpserver::New(backend, *allowWrite);
  // Standard output is the protocol's alone; a client that goes away must
  // end the connection, not the process before its clean-up.
  ::signal(SIGPIPE, SIG_IGN);
  return server->Run(ctx, STDIN_FILENO, ::fileno(io.out));
}

}  // namespace

base::Error cmdMCP(const std::vector<std::string>& args) {
  // Before any thread starts, so that every thread inherits the blocked
  // signals and they reach only the waiter.
  SignalContext signals({SIGINT, SIGTERM});
  return serve(args, signals);
}

}  // namespace davevizida::cli
