// "davevizida mcp" as the tests' MCP client starts it: the command through
// Main's own road, with the store's sign-in endpoint aimed at the local
// Swift (DZ_SWIFT_AUTH_URL). The program keeps that endpoint built in, so
// only a host like this one can move it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/cli/dispatch.h"

int main(int argc, char** argv) {
  using namespace davevizida;
  cli::mainIO io = cli::stdIO();
  const char* auth = std::getenv("DZ_SWIFT_AUTH_URL");
  std::string authURL = auth != nullptr ? auth : "";
  io.adjustDeps = [authURL](agent::Deps& deps) {
    if (!authURL.empty()) deps.AuthURL = authURL;
    deps.Autostart = std::make_shared<autostart::Noop>();
  };
  std::vector<std::string> args = {"mcp"};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int code = cli::mainWith(args, io);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
