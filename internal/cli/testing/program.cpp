#include "internal/cli/testing/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace davevizida::cli::testing {

namespace {

// What execve needs, made before the fork: a child of a process with other
// threads may only call what is safe after a fork, and an allocation there
// can wait for ever on a lock another thread held at the fork.
struct execArgs {
  std::string program;
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;

  explicit execArgs(const Launch& launch) {
    // The program runs in an environment of the test's making, but with the
    // test's search path and its sanitizers' settings (their suppressions).
    for (const char* name : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && !launch.env.contains(name))
        env.push_back(std::string(name) + "=" + value);
    }
    for (const auto& [k, v] : launch.env) env.push_back(k + "=" + v);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    program = launch.program.empty() ? std::string(DZ_PROGRAM) : launch.program;
    args = launch.args;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
};

[[noreturn]] void execProgram(execArgs& a) {
  ::execve(a.program.c_str(), a.argv.data(), a.envp.data());
  ::_exit(127);
}

int codeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// How long a program may run on after its output has ended or gone quiet.
constexpr auto kEndLimit = std::chrono::seconds(60);

// Every thread's stack of a live process, by gdb where it is installed.
std::string stacksOf(pid_t pid) {
  std::string command =
      "gdb -q -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>&1 </dev/null";
  FILE* gdb = ::popen(command.c_str(), "r");
  if (gdb == nullptr) return "(no stacks: gdb did not start)\n";
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, gdb)) > 0) out.append(buf, n);
  ::pclose(gdb);
  return out;
}

// Waits for the program's end; one that hangs is shown as it hangs and
// killed, so that its test fails with the reason rather than running into
// the test runner's limit with nothing said.
int waitBounded(pid_t pid, std::string& said) {
  auto until = std::chrono::steady_clock::now() + kEndLimit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      said += "\n[the program had not ended after 60 s; its threads:]\n" + stacksOf(pid);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(10000);
  }
  return codeOf(status);
}

}  // namespace

void WaitQuiet(PtyRun& pty) {
  for (int i = 0; i < 2000 && pty.Echoing(); i++) ::usleep(5000);
}

std::string ReadBack(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  return text;
}

std::string ProgramPath() {
  return DZ_PROGRAM;
}

std::string SwiftHostPath() {
  return DZ_MCP_HOST;
}

Outcome RunProgram(const Launch& launch) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
  execArgs exec(launch);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (launch.closeStdout) ::close(1);
    if (!launch.stdoutPath.empty()) {
      int fd = ::open(launch.stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
    }
    execProgram(exec);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Outcome result;
  std::string input = launch.input;
  size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int open = 2;
  while (open > 0 || inFd >= 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (::poll(fds, 3, 30000) <= 0) break;
    char buf[4096];
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, n);
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        open--;
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += n;
      if (n <= 0 || written == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  result.code = waitBounded(pid, result.err);
  return result;
}

PtyRun::PtyRun(const Launch& launch) {
  execArgs exec(launch);
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    if (launch.closeStdout) ::close(1);
    execProgram(exec);
  }
}

PtyRun::~PtyRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (master_ >= 0) ::close(master_);
}

bool PtyRun::WaitFor(const std::string& text) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (screen_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, n);
  }
  return true;
}

void PtyRun::Type(const std::string& text) {
  if (::write(master_, text.data(), text.size()) < 0) std::abort();
}

bool PtyRun::Echoing() const {
  termios t{};
  ::tcgetattr(master_, &t);
  return (t.c_lflag & ECHO) != 0;
}

void PtyRun::Signal(int sig) {
  ::kill(pid_, sig);
}

int PtyRun::Wait() {
  if (pid_ <= 0) return -1;
  // Drain the output so the program never blocks on a full terminal.
  auto until = std::chrono::steady_clock::now() + kEndLimit;
  bool killed = false;
  while (true) {
    if (!killed && std::chrono::steady_clock::now() >= until) {
      screen_ += "\n[the program had not ended after 60 s; its threads:]\n" + stacksOf(pid_);
      ::kill(pid_, SIGKILL);
      killed = true;
    }
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        screen_.append(buf, n);
        continue;
      }
    }
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      while (true) {
        char buf[4096];
        pollfd more{master_, POLLIN, 0};
        if (::poll(&more, 1, 0) <= 0) break;
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        screen_.append(buf, n);
      }
      return codeOf(status);
    }
  }
}

}  // namespace davevizida::cli::testing
