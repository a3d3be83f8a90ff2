// Runs a command line as a user's shell would, for tests that drive real
// programs (cat, cp, du, ...) over the files under test.
#pragma once

#include <string>

namespace davevizida::testkit {

struct ShellRun {
  int code = -1;    // the exit code; -1 when the shell did not end normally
  std::string out;  // standard output and standard error together
};

// "sh -c command", waited for.
ShellRun Shell(const std::string& command);

// The text in single quotes for a shell (a "'" inside written as '\'').
std::string ShellQuote(const std::string& text);

}  // namespace davevizida::testkit
