// A small, strict Model Context Protocol server over a pair of byte
// streams (standard input and output): newline-delimited JSON-RPC 2.0, the
// version handshake, and tools whose arguments are checked against their
// input records before their handlers run.
//
// Requests are read in order. A tool call runs on a task of its own under a
// context that ends when the client cancels it ("notifications/cancelled")
// or the connection ends; every other request is answered at once. Every
// message goes out whole, one per line, under one writer lock.
#pragma once

#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/mcpserver/schema.h"

namespace davevizida::mcpserver {

// The protocol versions this server speaks; a client asking for another
// gets the first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};

// The longest message read; a longer line is refused and skipped.
inline constexpr size_t kMaxMessageBytes = 4 << 20;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
// A server error: the call was not started.
inline constexpr int kServerBusy = -32000;

// The most tool calls that run at once on one connection; a client that
// sends more without waiting for answers gets kServerBusy for the rest.
inline constexpr size_t kMaxRunningCalls = 64;

// Who the server is, as "serverInfo" tells it.
struct Implementation {
  std::string Name;
  std::string Title;
  std::string Version;
};

// The tool hints; an unset one is not sent, so the protocol's default
// applies.
struct Annotations {
  std::optional<bool> ReadOnly{};
  std::optional<bool> Destructive{};
  std::optional<bool> Idempotent{};
  std::optional<bool> OpenWorld{};
};

// A handler gets arguments that fit the tool's input record and gives the
// output record, or an error whose text the client sees.
using Handler =
    std::function<base::Result<base::Json>(const base::Context& ctx, const base::Json& arguments)>;

struct Tool {
  std::string Name;
  std::string Title;
  std::string Description;
  const Record* Input = nullptr;
  const Record* Output = nullptr;
  Annotations Hints;
  Handler Run;
};

class Server {
 public:
  Server(Implementation info, std::string instructions);

  // Tools are listed in the order they were added.
  void AddTool(Tool tool);
  const std::vector<Tool>& Tools() const { return tools_; }
  const Implementation& Info() const { return info_; }

  // Serves one client on the descriptors until the input ends (no error),
  // ctx ends (its error) or an answer cannot be written (that error). Calls
  // still running are cancelled and waited for before it returns.
  base::Error Run(const base::Context& ctx, int in, int out) const;

  // What one input line makes the server answer, without a connection: the
  // replies to a request other than a tool call (nothing for a
  // notification). For the fuzz target and the tests of the framing.
  std::optional<base::Json> AnswerLine(std::string_view line, bool initialized) const;

 private:
  friend class Connection;
  const Tool* find(std::string_view name) const;
  base::Json toolList() const;

  Implementation info_;
  std::string instructions_;
  std::vector<Tool> tools_;
};

}  // namespace davevizida::mcpserver
