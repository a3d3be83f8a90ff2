/*
 * Runs a command through popen and collects its output and exit code, with a helper that quotes
 * arguments.
 */
#include "internal/testkit/shell.h"

#include <sys/wait.h>

#include <cstdio>

namespace davevizida::testkit {

ShellRun Shell(const std::string& command) {
  ShellRun r;
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int status = ::pclose(f);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  // A quote ends the quoted text, is written escaped and starts it anew: a'b becomes 'a'\''b'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace davevizida::testkit
