// Child processes that end with the program: the stand-in of a kill-on-close
// job object.
//
// On Windows a job object with "kill on job close" ends every child when the
// program ends, a crash included. Here each child gets a process group of its
// own and the death signal SIGKILL, so it is killed when the program ends for
// any reason. The death signal follows the thread that forked the child, so
// every child is forked by one thread that lives as long as the program (a
// child started from a task that then ends keeps running). Between the fork
// and the exec the child only makes async-signal-safe calls: its signal mask
// and dispositions are reset, its standard streams go to the null device (or
// a pipe for standard output), every descriptor above 2 is closed, and the
// executable is run directly, never through a shell.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace davevizida::platform {

struct ChildSpec {
  std::string Path;               // the executable, run as given
  std::vector<std::string> Args;  // the arguments after the program name
  std::vector<std::string> Env;   // the whole environment, "NAME=value" each
  bool CaptureStdout = false;     // standard output into a pipe (else the null device)
  bool MergeStderr = false;       // standard error where standard output goes
  bool PipeStdin = false;         // standard input from a pipe (else the null device)
  // Another user to run as: the child takes the uid, the gid and the groups
  // before the exec (only root may). Unset: the program's own.
  std::optional<uint32_t> Uid{};
  uint32_t Gid = 0;
  std::vector<uint32_t> Groups{};
  std::string Dir{};  // the working folder; empty: the program's
  // A descriptor given to the child as both standard output and standard
  // error (not with CaptureStdout); -1: the null device.
  int Output = -1;
};

// The executable a command name stands for, as a shell would find it: a
// name with a "/" as it is, else the first executable file of that name in
// the folders of PATH. Go's exec.LookPath: "exec: %q: executable file not
// found in $PATH" when there is none.
base::Result<std::string> LookPath(std::string_view name);

// How a child ended when it did not exit with code 0: "exit status 3" or
// "signal: killed", as Go's exec package words it.
class ExitError : public base::ErrorDetail {
 public:
  ExitError(int code, int signal) : Code(code), Signal(signal) {}
  std::string Text() const override;
  int Code;    // the exit code, -1 when a signal ended the child
  int Signal;  // the signal that ended the child, 0 when it exited
};

// One started child. Destroying it kills the child's group when it has not
// been reaped yet and reaps it.
class ChildProcess {
 public:
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int64_t Pid() const { return pid_; }
  // The read end of the captured standard output (-1 when not captured),
  // closed with the object.
  int StdoutFd() const { return stdout_; }
  // The write end of the standard input pipe (-1 when there is none); the
  // child reads end of file once CloseStdin has run.
  int StdinFd() const { return stdin_; }
  void CloseStdin();

  // Blocks until the child has exited and reaps it: empty for exit code 0,
  // else an ExitError. Called once, by one task (the exit waiter); later
  // calls give the same result.
  base::Error Wait() EXCLUDES(mu_);
  // SIGKILL to the child's process group; returns at once. Nothing happens
  // once the child has been reaped, so a reused process ID is never hit.
  void Kill() EXCLUDES(mu_);
  // A signal to the child alone (SIGTERM for a graceful end), unless reaped.
  void Signal(int signal) EXCLUDES(mu_);
  // Whether Wait has reaped the child.
  bool Reaped() const EXCLUDES(mu_);
  // Whether the child has ended, without waiting (Wait then reaps it at
  // once).
  bool Exited() const EXCLUDES(mu_);

 private:
  friend base::Result<std::unique_ptr<ChildProcess>> StartChild(const ChildSpec& spec);
  ChildProcess(int64_t pid, int stdoutFd, int stdinFd)
      : pid_(pid), stdout_(stdoutFd), stdin_(stdinFd) {}

  const int64_t pid_;
  const int stdout_;
  int stdin_;
  mutable base::Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  base::Error result_ GUARDED_BY(mu_);
};

// Writes all of data to a child's standard input pipe. A child that ended
// (or closed its input) makes it fail with "broken pipe" rather than end
// the program with SIGPIPE.
base::Error WriteToChild(int fd, std::string_view data);

// A command line's arguments as Windows programs split theirs: blanks
// separate, double quotes group, 2n backslashes before a quote are n
// backslashes, 2n+1 are n and a literal quote.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Starts the child in the program's kill-on-close job. Failures to start
// read as Go's ("fork/exec <path>: no such file or directory").
base::Result<std::unique_ptr<ChildProcess>> StartChild(const ChildSpec& spec);

}  // namespace davevizida::platform
