// Runs the built program as a user's shell would: arguments, environment and
// standard input given, standard output, standard error and the exit code
// taken back whole.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/testing/program.h is private to the cli package"
#endif

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace davevizida::cli::testing {

struct Outcome {
  int code = -1;  // the exit code, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

struct Launch {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // the whole environment; PATH inherited unless set
  std::string input;                       // written to standard input, then closed
  bool closeStdout = false;                // start with descriptor 1 closed
  std::string stdoutPath;                  // when set, standard output goes to this file
  std::string program;                     // what runs; empty for the built program
};

Outcome RunProgram(const Launch& launch);

// What was written to a temporary file (std::tmpfile), which is closed.
std::string ReadBack(std::FILE* file);

// Waits (at most 10 s) until cond holds: for a state another process
// reaches in its own time.
template <class Cond>
bool Eventually(Cond cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The built program's path.
std::string ProgramPath();
// The program's own road in a host that aims the store's sign-in at the
// local Swift (DZ_SWIFT_AUTH_URL), which the program keeps built in.
std::string SwiftHostPath();

// A run on a pseudo-terminal: the program's standard input, output and error
// are the terminal. The caller drives it through the master side.
class PtyRun {
 public:
  explicit PtyRun(const Launch& launch);
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  // Reads until the screen text so far holds text (false after 20 s or at
  // the end of the output).
  bool WaitFor(const std::string& text);
  void Type(const std::string& text);
  // Whether the terminal echoes typed text now.
  bool Echoing() const;
  void Signal(int sig);
  // Waits for the end; the exit code, or 128 + the signal.
  int Wait();
  const std::string& Screen() const { return screen_; }
  int pid() const { return pid_; }

 private:
  int master_ = -1;
  int pid_ = -1;
  std::string screen_;
};

// A prompt is written before echo goes off, and what is typed before that
// would be shown (and dropped by the switch): type only into a quiet
// terminal. Waits up to 10 s for the echo to go off.
void WaitQuiet(PtyRun& pty);

}  // namespace davevizida::cli::testing
