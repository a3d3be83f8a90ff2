#include "internal/cli/cli.h"

#include <cstdio>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/version/version.h"

namespace davevizida::cli {

namespace {
constexpr int kExitUsage = 2;
}

int Main(const std::vector<std::string>& args) {
  if (!args.empty()) {
    const std::string& cmd = args[0];
    if (cmd == "version" || cmd == "-v" || cmd == "--version") {
      fmt::print("{}\n", version::String());
      return 0;
    }
    fmt::print(stderr, "davevizida: unknown command {}\n", base::Quote(cmd));
    return kExitUsage;
  }
  fmt::print(stderr, "davevizida: the desktop app is not part of this build\n");
  return kExitUsage;
}

}  // namespace davevizida::cli
