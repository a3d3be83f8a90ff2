#include "internal/platform/process_lifetime.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace davevizida::platform {

namespace {

// Everything one fork needs, built before it: the child may not allocate.
struct ForkJob {
  const char* path = nullptr;
  std::vector<char*> argv;  // ends with nullptr
  std::vector<char*> envp;  // ends with nullptr
  bool captureStdout = false;
  bool pipeStdin = false;
  bool mergeStderr = false;
  bool asUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  const char* dir = nullptr;  // null: unchanged
  int output = -1;

  // Results, set by the forking thread.
  bool done = false;
  pid_t pid = -1;
  int stdoutRead = -1;
  int stdinWrite = -1;
  int err = 0;  // errno of a failed step, the exec in the child included (0: none)
};

// Closes every descriptor from `from` up to `to` (inclusive; -1: all), in
// the child. Kernels without close_range take the loop up to the limit.
void CloseRange(int from, int to, int maxFd) {
  unsigned last = to < 0 ? ~0u : static_cast<unsigned>(to);
  if (to >= 0 && from > to) return;
  if (syscall(SYS_close_range, static_cast<unsigned>(from), last, 0u) == 0) return;
  int end = to < 0 || to > maxFd ? maxFd : to;
  for (int fd = from; fd <= end; ++fd) close(fd);
}

// The child's side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(const ForkJob& job, pid_t parent, int nullFd, int stdinRead,
                           int stdoutWrite, int errWrite, int maxFd) {
  auto fail = [errWrite] {
    int e = errno;
    ssize_t ignored = write(errWrite, &e, sizeof e);
    (void)ignored;
    _exit(127);
  };
  setpgid(0, 0);
  // Before the death signal: a change of the credentials clears it.
  if (job.asUser) {
    if (setgroups(job.groups.size(), job.groups.data()) != 0 || setgid(job.gid) != 0 ||
        setuid(job.uid) != 0)
      fail();
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the death signal was armed.
  if (getppid() != parent) _exit(127);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);

  int out = stdoutWrite >= 0 ? stdoutWrite : (job.output >= 0 ? job.output : nullFd);
  if (dup2(stdinRead >= 0 ? stdinRead : nullFd, 0) < 0 || dup2(out, 1) < 0 ||
      dup2(job.mergeStderr ? out : (job.output >= 0 ? job.output : nullFd), 2) < 0)
    fail();
  if (job.dir != nullptr && chdir(job.dir) != 0) fail();
  // Keep only the error pipe (closed by the exec itself) above 2.
  CloseRange(3, errWrite - 1, maxFd);
  CloseRange(errWrite + 1, -1, maxFd);

  execve(job.path, job.argv.data(), job.envp.data());
  int e = errno;
  ssize_t ignored = write(errWrite, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

// The one thread that forks every child, living as long as the program: a
// child's death signal fires when the thread that forked it ends.
class Forker {
 public:
  Forker() : owner_(getpid()) {
    struct rlimit rl;
    maxFd_ = 65535;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < (1u << 20))
      maxFd_ = static_cast<int>(rl.rlim_cur) - 1;
    thread_ = std::thread([this] { Loop(); });
  }

  pid_t owner() const { return owner_; }

  // Runs the job on the forking thread and waits for its result.
  void Run(ForkJob& job) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
  }

 private:
  void Loop() EXCLUDES(mu_) {
    // Signals meant for the program are handled by its other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      ForkJob* job = nullptr;
      {
        base::MutexLock lock(mu_);
        cv_.wait(lock, [&]() REQUIRES(mu_) { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      Fork(*job);
      {
        base::MutexLock lock(mu_);
        job->done = true;
      }
      cv_.notify_all();
    }
  }

  void Fork(ForkJob& job) {
    int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd < 0) {
      job.err = errno;
      return;
    }
    int errPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    auto closeAll = [&] {
      for (int fd : {nullFd, errPipe[0], errPipe[1], outPipe[0], outPipe[1], inPipe[0], inPipe[1]})
        if (fd >= 0) close(fd);
    };
    if (pipe2(errPipe, O_CLOEXEC) != 0 || (job.captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) ||
        (job.pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0)) {
      job.err = errno;
      closeAll();
      return;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
      job.err = errno;
      closeAll();
      return;
    }
    if (pid == 0) RunChild(job, parent, nullFd, inPipe[0], outPipe[1], errPipe[1], maxFd_);

    close(errPipe[1]);
    errPipe[1] = -1;
    if (outPipe[1] >= 0) {
      close(outPipe[1]);
      outPipe[1] = -1;
    }
    if (inPipe[0] >= 0) {
      close(inPipe[0]);
      inPipe[0] = -1;
    }
    // The error pipe closes at the exec; an errno on it means the exec failed.
    int childErr = 0;
    ssize_t n;
    do {
      n = read(errPipe[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
      job.err = childErr;
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      closeAll();
      return;
    }
    job.pid = pid;
    job.stdoutRead = outPipe[0];
    outPipe[0] = -1;
    job.stdinWrite = inPipe[1];
    inPipe[1] = -1;
    closeAll();
  }

  const pid_t owner_;
  int maxFd_ = 0;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ForkJob*> queue_ GUARDED_BY(mu_);
  // Never joined: it ends with the program, and its end is what kills the
  // children, the way closing the job handle does on Windows.
  std::thread thread_;
};

base::Mutex forkerMu;
Forker* forker GUARDED_BY(forkerMu) = nullptr;
// Forkers left behind in a forked copy of the program: their thread does not
// exist there, so they can never be destroyed.
std::vector<Forker*>* abandoned GUARDED_BY(forkerMu) = nullptr;

Forker& TheForker() EXCLUDES(forkerMu) {
  base::MutexLock lock(forkerMu);
  if (forker != nullptr && forker->owner() != getpid()) {
    if (abandoned == nullptr) abandoned = new std::vector<Forker*>();
    abandoned->push_back(forker);
    forker = nullptr;
  }
  if (forker == nullptr) forker = new Forker();
  return *forker;
}

std::string SignalName(int signal) {
  const char* d = sigdescr_np(signal);
  if (d == nullptr) return fmt::format("signal {}", signal);
  std::string name(d);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return name;
}

}  // namespace

std::string ExitError::Text() const {
  if (Signal != 0) return "signal: " + SignalName(Signal);
  return fmt::format("exit status {}", Code);
}

ChildProcess::~ChildProcess() {
  if (!Reaped()) {
    Kill();
    base::Ignore(Wait());  // the result has no reader any more
  }
  if (stdout_ >= 0) close(stdout_);
  CloseStdin();
}

void ChildProcess::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

base::Error ChildProcess::Wait() {
  {
    base::MutexLock lock(mu_);
    if (reaped_) return result_;
  }
  // Wait without reaping, so that Kill can still tell the group apart from
  // a process that took over the ID later.
  siginfo_t info;
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) break;
  }
  base::MutexLock lock(mu_);
  if (reaped_) return result_;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r < 0) {
    result_ = base::Wrap(base::ErrnoError(errno), "wait");
  } else if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) result_ = base::MakeError<ExitError>(WEXITSTATUS(status), 0);
  } else if (WIFSIGNALED(status)) {
    result_ = base::MakeError<ExitError>(-1, WTERMSIG(status));
  }
  return result_;
}

void ChildProcess::Kill() {
  base::MutexLock lock(mu_);
  if (reaped_) return;
  // The group first (rclone's own helpers), the child itself in case it
  // left the group.
  kill(-static_cast<pid_t>(pid_), SIGKILL);
  kill(static_cast<pid_t>(pid_), SIGKILL);
}

void ChildProcess::Signal(int signal) {
  base::MutexLock lock(mu_);
  if (reaped_) return;
  kill(static_cast<pid_t>(pid_), signal);
}

bool ChildProcess::Exited() const {
  base::MutexLock lock(mu_);
  if (reaped_) return true;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0)
    return errno == ECHILD;
  return info.si_pid != 0;
}

bool ChildProcess::Reaped() const {
  base::MutexLock lock(mu_);
  return reaped_;
}

base::Result<std::unique_ptr<ChildProcess>> StartChild(const ChildSpec& spec) {
  std::vector<std::string> argv;
  argv.reserve(spec.Args.size() + 1);
  argv.push_back(spec.Path);
  argv.insert(argv.end(), spec.Args.begin(), spec.Args.end());
  std::vector<std::string> env = spec.Env;

  ForkJob job;
  job.path = spec.Path.c_str();
  for (std::string& a : argv) job.argv.push_back(a.data());
  job.argv.push_back(nullptr);
  for (std::string& e : env) job.envp.push_back(e.data());
  job.envp.push_back(nullptr);
  job.captureStdout = spec.CaptureStdout;
  job.pipeStdin = spec.PipeStdin;
  job.mergeStderr = spec.MergeStderr;
  if (spec.Uid) {
    job.asUser = true;
    job.uid = static_cast<uid_t>(*spec.Uid);
    job.gid = static_cast<gid_t>(spec.Gid);
    job.groups.assign(spec.Groups.begin(), spec.Groups.end());
  }
  if (!spec.Dir.empty()) job.dir = spec.Dir.c_str();
  job.output = spec.Output;

  TheForker().Run(job);
  if (job.err != 0) return base::Fail(base::PathErrorFromErrno("fork/exec", spec.Path, job.err));
  return std::unique_ptr<ChildProcess>(new ChildProcess(job.pid, job.stdoutRead, job.stdinWrite));
}

base::Error WriteToChild(int fd, std::string_view data) {
  // SIGPIPE is held back for this thread during the write and any that the
  // write raised is taken, so that only the error tells of it.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  base::Error err;
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::ErrnoError(errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (err) {
    timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool inArg = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2 == 1) {
          cur += '"';
        } else {
          quoted = !quoted;
        }
      } else {
        cur.append(n, '\\');
        --i;
      }
      inArg = true;
    } else if (c == '"') {
      quoted = !quoted;
      inArg = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArg) out.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) out.push_back(cur);
  return out;
}

base::Result<std::string> LookPath(std::string_view name) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    if (executable(std::string(name))) return std::string(name);
  } else if (!name.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string_view::npos) end = dirs.size();
      // An empty entry is the current folder, as in a shell.
      std::string dir(end > start ? dirs.substr(start, end - start) : ".");
      std::string candidate = dir + "/" + std::string(name);
      if (executable(candidate)) return candidate;
      start = end + 1;
    }
  }
  return base::Fail(base::Newf("exec: {}: executable file not found in $PATH", base::Quote(name)));
}

}  // namespace davevizida::platform
