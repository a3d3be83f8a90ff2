// A scripted HTTP/1.1 server on loopback for tests: it records every request
// as it arrived (raw request target, headers, body) and answers from routes
// or from a queue of canned answers. It can also misbehave on purpose: a
// delay, a connection cut after the headers or in the middle of the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/http.h"
#include "internal/base/json.h"

namespace davevizida::testkit {

// One request as a test peer received it: the record of the scripted server
// and of the stateful fakes (testkit/account, testkit/legacy) alike.
struct RecordedRequest {
  std::string method;
  std::string target;  // the raw request target as sent ("/v1/a%2Fb?x=1")
  // target before "?", still escaped; the fakes of a service give it below
  // the service's API base ("/files/a%2Fb").
  std::string path;
  std::string query;  // target after "?", still escaped
  base::Headers header;
  // The header fields exactly as sent: names in the case the client wrote.
  std::vector<std::pair<std::string, std::string>> rawHeaders;
  std::string body;  // de-chunked when sent chunked
  // Percent-decoded captures of the pattern of the route that took it.
  std::vector<std::string> params;

  // The first value of a header field, of any case ("" when absent).
  std::string Header(std::string_view name) const;
  // Whether the query has the key; its first value, decoded ("" when absent).
  bool HasQuery(std::string_view key) const;
  std::string Query(std::string_view key) const;
  // The body parsed as JSON; null when it is empty or not JSON.
  base::Json JSON() const;
  // The token of an "Authorization: Bearer" header, or "".
  std::string Bearer() const;
};

struct ScriptedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent as given; when no Content-Length header is given one is added
  // (unless chunked is set).
  bool chunked = false;
  // Waits before answering.
  std::chrono::milliseconds delay{0};
  // Closes the connection after this many body bytes (-1: send it all).
  int64_t cutAfter = -1;
  // A body produced in pieces instead of `body` (for large answers): called
  // until it returns false; it appends to the given string, and what the
  // last call (the one returning false) appended is sent too.
  std::function<bool(std::string&)> stream;
  int64_t streamLength = -1;  // Content-Length for a stream; -1: chunked
  // Ends the connection after reading the request, before any byte of an
  // answer, as a server that drops a kept connection does: with a plain
  // close (the client reads the end) or with a reset.
  enum class Drop { kNone, kClose, kReset };
  Drop drop = Drop::kNone;
};

class ScriptedServer {
 public:
  // Starts listening on 127.0.0.1 with a free port, or on an AF_UNIX socket
  // path when one is given.
  ScriptedServer();
  explicit ScriptedServer(std::string unixSocketPath);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:<port>" (for a Unix socket: "http://unix").
  std::string URL() const;
  int Port() const;

  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;
  // Answers requests whose method and path (before "?", escaped form) match;
  // routes go before the queue. An empty method matches every method.
  void Route(std::string method, std::string path, Handler handler);
  // Answers the requests that match says so of, before the queue and after
  // the routes added before it.
  void RouteIf(std::function<bool(const RecordedRequest&)> match, Handler handler);
  // Canned answers, used in order for requests that no route takes. With
  // none left the server answers 599 with a text saying so.
  void Enqueue(ScriptedResponse response);

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // How many TCP connections were accepted (for connection-reuse tests).
  size_t ConnectionCount() const;
  // Waits until the server has ended n connections in all, so that a test
  // can send its next request on a connection known to be closed.
  void WaitForClosedConnections(size_t n) const;
  void ClearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace davevizida::testkit
