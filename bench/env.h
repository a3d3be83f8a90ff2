// How the benchmarks that need a local peer read its environment and give up.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/text.h"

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

// The last test user of the Swift env file ("account:email:password"), in
// both forms: the e-mail for our client, account:email for swift's v1
// sign-in.
struct SwiftUser {
  std::string email;
  std::string password;
  std::string v1User;
};
inline SwiftUser LastSwiftUser() {
  std::vector<std::string> users = base::Fields(Env("DZ_SWIFT_V1_USERS"));
  std::vector<std::string> parts =
      users.empty() ? std::vector<std::string>{} : base::Split(users.back(), ":");
  if (parts.size() != 3) Die("unexpected DZ_SWIFT_V1_USERS entry");
  return {parts[1], parts[2], parts[0] + ":" + parts[1]};
}

}  // namespace davevizida::bench
