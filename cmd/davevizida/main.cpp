#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/gui/gui.h"
#include "internal/update/install.h"

namespace {

// A closed standard descriptor would be taken by the next file the program
// opens (the log, a socket), and output meant for the user would land
// there: each closed one of 0, 1 and 2 gets /dev/null in its place first.
void guardStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  guardStandardDescriptors();
  // The desktop app's OpenGL probe runs before anything else starts, so
  // that the system's libGL meets a process with nothing else in it.
  if (argc == 2 && std::string(argv[1]) == "--gl-probe") {
    int code = davevizida::gui::GLProbeChild();
    std::fflush(stdout);
    // Without the exit handlers: the system's libGL and its driver stay as
    // they are, and a driver that fails while it is torn down cannot change
    // the verdict already printed.
    std::_Exit(code);
  }
  // The relaunch marker leaves the environment before any thread can read
  // it.
  davevizida::update::ConsumeRelaunchMarker();
  davevizida::cli::RunApp = davevizida::gui::Run;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = davevizida::cli::Main(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
