/*
 * Forks the children one after another, runs the given work in each, then waits for them in the
 * order they were started. Problems from forking and from waiting gather in one string, and an
 * empty string at the end means success.
 */
#include "internal/testkit/child_processes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace davevizida::testkit {

::testing::AssertionResult RunInChildren(int n, const std::function<bool(int child)>& fn) {
  std::vector<pid_t> children;
  std::string problems;
  for (int i = 0; i < n; ++i) {
    pid_t child = ::fork();
    if (child < 0) {
      problems += "\n  cannot fork child " + std::to_string(i) + ": " + std::strerror(errno);
      // Stopping here still lets the loop below wait for the children already started, and keeps
      // index i equal to the child's number.
      break;
    }
    if (child == 0) {
      // Stays false when fn throws, so an exception ends as exit code 1 and never unwinds into the
      // parent's code.
      bool ok = false;
      try {
        ok = fn(i);
      } catch (...) {
      }
      // No exit handlers: they belong to the parent (the test runner's
      // output, static objects).
      std::_Exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    pid_t got;
    // A signal may interrupt the wait; without the retry the child would be reported as lost and
    // left unreaped.
    do {
      got = ::waitpid(children[i], &status, 0);
    } while (got < 0 && errno == EINTR);
    std::string which = "\n  child " + std::to_string(i);
    if (got != children[i])
      problems += which + ": cannot wait for it: " + std::strerror(errno);
    else if (WIFSIGNALED(status))
      problems += which + " was killed by signal " + std::to_string(WTERMSIG(status));
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      problems += which + " exited with " + std::to_string(WEXITSTATUS(status));
  }
  if (problems.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "of " << n << " children:" << problems;
}

}  // namespace davevizida::testkit
