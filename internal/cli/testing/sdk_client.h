// The protocol SDK's own MCP client, driving "davevizida mcp" (through its
// test host) as an AI assistant's host would: one Node process per client,
// told what to do one command at a time.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace davevizida::cli::testing {

// Empty when the client can be run; else why not (no node, no SDK).
std::string SdkClientMissing();

// Skips the test without the client; under the test command
// (DZ_REQUIRE_SERVICES=1) its absence is a failure.
#define DZ_REQUIRE_SDK_CLIENT()                                                           \
  do {                                                                                    \
    if (std::string why = ::davevizida::cli::testing::SdkClientMissing(); !why.empty()) { \
      const char* req = std::getenv("DZ_REQUIRE_SERVICES");                               \
      if (req != nullptr && std::string(req) == "1")                                      \
        FAIL() << "the MCP client is required (DZ_REQUIRE_SERVICES=1): " << why;          \
      GTEST_SKIP() << why;                                                                \
    }                                                                                     \
  } while (0)

// The test host: the program's Main with the store's sign-in endpoint at the
// local Swift; its arguments are the program's.
std::string HostPath();

class SdkClient {
 public:
  // Starts the client with this environment (PATH is added); nothing is
  // connected yet.
  explicit SdkClient(std::map<std::string, std::string> env);
  ~SdkClient();
  SdkClient(const SdkClient&) = delete;
  SdkClient& operator=(const SdkClient&) = delete;

  // One command and its answer ({"ok": false, "error": ...} when the client
  // failed, also when it died).
  base::Json Do(const base::Json& command);

  // Connects to the test host with these arguments after "mcp".
  base::Json Connect(std::vector<std::string> args);
  base::Json List() { return Do({{"op", "list"}}); }
  // The call's result ({"content", "structuredContent", "isError"}), or the
  // client's failure as {"ok": false, ...}.
  // timeoutMs replaces the SDK's own limit of 60 s when above 0.
  base::Json Call(const std::string& name, const base::Json& arguments, int timeoutMs = 0);
  // Closes the connection; the answer holds the server's exit and stderr.
  base::Json Close() { return Do({{"op", "close"}}); }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace davevizida::cli::testing
