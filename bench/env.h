// How the benchmarks that need a local peer read its environment and give up.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace davevizida::bench {

// Prints "<program>: what" and ends the benchmark with exit status 1.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// A variable of the Swift env file the test services write; dies when unset.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') Die(std::string(name) + " is not set; source the Swift env file");
  return v;
}

}  // namespace davevizida::bench
