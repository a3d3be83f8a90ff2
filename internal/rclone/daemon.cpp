#include "internal/rclone/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/rclone/binary.h"
#include "internal/rclone/start_internal.h"

extern char** environ;

namespace davevizida::rclone {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kReadyLimit = 30s;
constexpr base::Duration kReadyCallLimit = 2s;
constexpr base::Duration kReadyPause = 200ms;
constexpr base::Duration kStopCallLimit = 30s;
constexpr base::Duration kQuitGrace = 15s;
constexpr base::Duration kStaleGrace = 15s;
constexpr base::Duration kStalePoll = 100ms;
// Bytes of each remote-control credential.
constexpr size_t kTokenBytes = 24;

base::Result<std::string> RandomToken(const RandomSource& random) {
  auto bytes = random(kTokenBytes);
  if (!bytes) return bytes;
  if (bytes->size() != kTokenBytes) return base::Fail(base::New("short read of random bytes"));
  return base::HexEncode(*bytes);
}

// A free loopback port: the system picks one for a listener that is closed
// again at once.
base::Result<std::string> RcAddr() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    close(fd);
    return base::Fail(base::ErrnoError(e));
  }
  close(fd);
  return fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// The program's environment without any RCLONE_ variable (in any case), so
// that nothing of the user's own rclone set-up reaches the daemon.
std::vector<std::string> CleanEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (HasPrefixFold(name, "RCLONE_")) continue;
    env.emplace_back(entry);
  }
  return env;
}

// Keeps the last entry of each name, where it stands, as Go's exec does: a
// C program's getenv would read the first.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view name = std::string_view(*it).substr(0, it->find('='));
    if (seen.insert(name).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> Arguments(const Options& opts, const std::string& addr) {
  std::vector<std::string> args = {
      "rcd",         "--rc-addr",   addr,          "--config", opts.ConfigFile,
      "--cache-dir", opts.CacheDir, "--log-level", "INFO",     "--use-json-log=false"};
  for (std::string_view name : kReservedNames) {
    args.emplace_back("--exclude");
    args.push_back("/" + std::string(name) + "/**");
  }
  if (!opts.LogFile.empty()) {
    for (const char* a : {"--log-file"}) args.emplace_back(a);
    args.push_back(opts.LogFile);
    for (const char* a : {"--log-file-max-size", "10M", "--log-file-max-backups", "5"})
      args.emplace_back(a);
  }
  if (!opts.UserAgent.empty()) {
    args.emplace_back("--user-agent");
    args.push_back(opts.UserAgent);
  }
  return args;
}

// Whether the process is an rclone: the file name of its executable, in any
// case. Any failure (no such process, no access, a zombie) answers no, so a
// process ID that another program took over is left alone.
bool ProcessIsRclone(int64_t pid) {
  char buf[4096];
  std::string link = fmt::format("/proc/{}/exe", pid);
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  std::string_view path(buf, static_cast<size_t>(n));
  if (path.ends_with(" (deleted)")) path.remove_suffix(std::string_view(" (deleted)").size());
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base::EqualFold(name, kBinaryName);
}

// Asks the process to end, and kills it when it is still an rclone after
// the grace period.
void Terminate(const base::Context& ctx, base::Clock& clock, int64_t pid, base::Duration grace) {
  auto p = static_cast<pid_t>(pid);
  kill(p, SIGTERM);
  auto deadline = clock.Steady() + grace;
  while (ProcessIsRclone(pid) && clock.Steady() < deadline && !ctx.Done())
    base::Ignore(clock.Sleep(ctx, kStalePoll));  // an early end is seen by the loop
  if (ProcessIsRclone(pid)) kill(p, SIGKILL);
}

// Ends a daemon that an earlier run left behind, found through its PID file.
// Nothing of this is reported: at worst the new daemon's start fails.
void KillStale(const base::Context& ctx, base::Clock& clock, const std::string& pidFile) {
  auto data = config::ReadFile(pidFile);
  if (!data) return;
  auto pid = base::ParseInt(base::TrimSpace(*data), 10, 32);
  if (pid && *pid > 0 && ProcessIsRclone(*pid)) Terminate(ctx, clock, *pid, kStaleGrace);
  unlink(pidFile.c_str());
}

// Removes the PID file when it still names this child (a later daemon may
// have written its own meanwhile).
void RemovePIDFile(const std::string& pidFile, int64_t pid) {
  auto data = config::ReadFile(pidFile);
  if (!data) return;
  auto named = base::ParseInt(base::TrimSpace(*data), 10, 64);
  if (named && *named == pid) unlink(pidFile.c_str());
}

}  // namespace

// Builds daemons; the one way to reach their constructor.
struct DaemonStarter {
  static base::Result<std::unique_ptr<Daemon>> Run(const base::Context& ctx, const Options& opts,
                                                   const RandomSource& random);
};

Daemon::Daemon(rclone::Client client, std::unique_ptr<platform::ChildProcess> cmd, Options opts)
    : Client(std::move(client)),
      cmd_(std::move(cmd)),
      opts_(std::move(opts)),
      done_(base::WithCancel(base::Context())) {
  waiter_ = std::jthread([this] { WaitExit(); });
}

Daemon::~Daemon() {
  // A child still running has no owner any more. The waiter (joined as the
  // last member goes) reaps it.
  cmd_->Kill();
}

base::Clock& Daemon::clock() const {
  return opts_.Clock != nullptr ? *opts_.Clock : base::SystemClock();
}

void Daemon::WaitExit() {
  base::Error err = cmd_->Wait();
  {
    base::MutexLock lock(mu_);
    err_ = err;
  }
  if (!opts_.PIDFile.empty()) RemovePIDFile(opts_.PIDFile, cmd_->Pid());
  done_.cancel();
  {
    base::MutexLock lock(mu_);
    over_ = true;
  }
  exited_.notify_all();
}

void Daemon::AwaitExit() {
  base::MutexLock lock(mu_);
  exited_.wait(lock, [this]() REQUIRES(mu_) { return over_; });
}

base::Error Daemon::ExitErr() const {
  base::MutexLock lock(mu_);
  return err_;
}

void Daemon::Kill() {
  cmd_->Kill();
}

base::Error Daemon::Stop(const base::Context& ctx) {
  if (Exited()) return {};
  base::Error err;
  {
    auto [callCtx, cancel] = base::WithTimeout(ctx, kStopCallLimit);
    err = Client.UnmountAll(callCtx);
    // rclone may refuse or drop the connection while it goes; the wait
    // below decides.
    base::Ignore(Client.Quit(callCtx));
    cancel();
  }
  auto [waitCtx, cancelWait] = base::WithCancel(ctx);
  {
    auto onExit = done_.ctx.AfterFunc(cancelWait);
    // Ends early when the child exits or ctx ends.
    base::Ignore(clock().Sleep(waitCtx, kQuitGrace));
  }
  cancelWait();
  if (!Exited()) Kill();
  AwaitExit();
  return err;
}

base::Result<std::unique_ptr<Daemon>> DaemonStarter::Run(const base::Context& ctx,
                                                         const Options& opts,
                                                         const RandomSource& random) {
  base::Clock& clock = opts.Clock != nullptr ? *opts.Clock : base::SystemClock();
  if (!opts.PIDFile.empty()) KillStale(ctx, clock, opts.PIDFile);

  auto user = RandomToken(random);
  if (!user) return base::Fail(base::Wrapf(user.error(), "make rc credentials: {}", user.error()));
  auto pass = RandomToken(random);
  if (!pass) return base::Fail(base::Wrapf(pass.error(), "make rc credentials: {}", pass.error()));
  auto addr = RcAddr();
  if (!addr) return base::Fail(base::Wrapf(addr.error(), "pick rc port: {}", addr.error()));

  std::vector<std::string> env = CleanEnv();
  env.insert(env.end(), opts.Env.begin(), opts.Env.end());
  env.push_back("RCLONE_RC_USER=" + *user);
  env.push_back("RCLONE_RC_PASS=" + *pass);
  if (opts.Transfers > 0) env.push_back(fmt::format("RCLONE_TRANSFERS={}", opts.Transfers));

  auto child = platform::StartChild(platform::ChildSpec{
      .Path = opts.Binary, .Args = Arguments(opts, *addr), .Env = DedupEnv(env)});
  if (!child) return base::Fail(base::Wrapf(child.error(), "start rclone: {}", child.error()));
  int64_t pid = (*child)->Pid();
  if (!opts.PIDFile.empty()) {
    // Without the file only the clean-up after a crash is lost.
    base::Ignore(config::WriteFileAtomic(opts.PIDFile, std::to_string(pid), 0600));
  }

  std::unique_ptr<Daemon> d(
      new Daemon(NewClient(*addr, std::move(*user), std::move(*pass)), std::move(*child), opts));

  auto deadline = clock.Steady() + kReadyLimit;
  auto [waitCtx, cancelWait] = base::WithCancel(ctx);
  auto onExit = d->Done().AfterFunc(cancelWait);
  base::Error last;
  for (;;) {
    {
      auto [callCtx, cancelCall] = base::WithTimeout(ctx, kReadyCallLimit);
      auto version = d->Client.Version(callCtx);
      cancelCall();
      if (version) {
        onExit.reset();
        cancelWait();
        return d;
      }
      last = version.error();
    }
    // Ends early when ctx ends or the child exits; both are looked at next.
    base::Ignore(clock.Sleep(waitCtx, kReadyPause));
    if (base::Error err = ctx.Err()) {
      onExit.reset();
      d->Kill();
      return base::Fail(err);
    }
    if (d->Exited()) {
      base::Error exit = d->ExitErr();
      std::string status = exit ? exit.Text() : "exit status 0";
      onExit.reset();
      return base::Fail(
          base::Newf("rclone exited during startup: {} (see {})", status, opts.LogFile));
    }
    if (clock.Steady() > deadline) {
      onExit.reset();
      d->Kill();
      return base::Fail(base::Wrapf(last, "rclone did not become ready: {}", last));
    }
  }
}

base::Result<std::unique_ptr<Daemon>> Start(const base::Context& ctx, const Options& opts) {
  return DaemonStarter::Run(ctx, opts, base::RandomBytes);
}

base::Result<std::unique_ptr<Daemon>> StartWithRandom(const base::Context& ctx, const Options& opts,
                                                      const RandomSource& random) {
  return DaemonStarter::Run(ctx, opts, random);
}

}  // namespace davevizida::rclone
