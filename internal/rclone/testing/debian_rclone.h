// Debian's own rclone (1.60.1) for the tests that drive the real program,
// and a shim that lets the daemon's start accept it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace davevizida::rclone::testing {

inline constexpr const char* kDebianRclone = "/usr/bin/rclone";

inline bool RequireServices() {
  const char* v = std::getenv("DZ_REQUIRE_SERVICES");
  return v != nullptr && std::string(v) == "1";
}

// Skips the test without Debian's rclone; under the test command
// (DZ_REQUIRE_SERVICES=1) its absence is a failure.
#define DZ_REQUIRE_DEBIAN_RCLONE()                                                    \
  do {                                                                                \
    if (access(::davevizida::rclone::testing::kDebianRclone, X_OK) != 0) {            \
      if (::davevizida::rclone::testing::RequireServices())                           \
        FAIL() << "Debian's rclone required (DZ_REQUIRE_SERVICES=1): install rclone"; \
      GTEST_SKIP() << "Debian's rclone is not installed";                             \
    }                                                                                 \
  } while (0)

// Writes an executable "rclone" into dir that answers "version" with
// 1.67.0 and otherwise runs Debian's rclone in its own place (exec keeps the
// process ID, and /proc/<pid>/exe names the real rclone), without the
// log-rotation flags that 1.60.1 refuses. Gives its path.
inline std::string WriteDebianShim(const std::string& dir) {
  std::string path = dir + "/rclone";
  std::ofstream(path) << "#!/bin/sh\n"
                         "if [ \"$1\" = version ]; then echo 'rclone v1.67.0'; exit 0; fi\n"
                         "skip=0\n"
                         "for a in \"$@\"; do\n"
                         "  shift\n"
                         "  if [ \"$skip\" = 1 ]; then skip=0; continue; fi\n"
                         "  case \"$a\" in\n"
                         "    --log-file-max-size|--log-file-max-backups) skip=1; continue ;;\n"
                         "  esac\n"
                         "  set -- \"$@\" \"$a\"\n"
                         "done\n"
                         "exec "
                      << kDebianRclone << " \"$@\"\n";
  chmod(path.c_str(), 0755);
  return path;
}

}  // namespace davevizida::rclone::testing
