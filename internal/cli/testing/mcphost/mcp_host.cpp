// The program as the tests of "davevizida mcp" start it (the MCP command
// for the protocol SDK's client, the daemon beside it): Main's own road over
// the process's streams, with the store's sign-in endpoint aimed at the
// local Swift (DZ_SWIFT_AUTH_URL). The program keeps that endpoint built in,
// so only a host like this one can move it.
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
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = cli::mainWith(args, io);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
