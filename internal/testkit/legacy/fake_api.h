// A fake of the legacy account API for tests: a loopback HTTP server with
// accounts (e-mail, password, plan quota), answering the two requests of the
// quota lookup:
//
//   POST <base>/users/tokens?email=E&password=P   -> 200 {"token": "..."}
//   GET  <base>/users/usage/<e-mail as one path segment>, header Token
//                                                 -> 200 {"email", "used", "quota"}
//
// A wrong e-mail or password, and a missing or foreign token, are answered
// 401; an unknown route 404. A test can replace a route's answer or cut the
// connection short, and reads back every request as it arrived.
//
//   legacy::FakeAPI api;
//   api.AddAccount("me@example.com", "pw", R"("50 GB")");
//   auto quota = nimbo::LegacyQuota(ctx, api.BaseURL(), {"me@example.com", "pw"});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testkit/scripted_server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace davevizida::testkit {
class LoopbackServer;
}

namespace davevizida::testkit::legacy {

// One request as the fake received it: the kit's request record, with the
// path below the API base ("/users/usage/a%40b").
using Call = RecordedRequest;

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// Misbehaviour of one route, for the next `times` requests (-1: until
// ClearFaults).
struct Fault {
  std::optional<Reply> reply;  // answered instead of the route's own answer
  int64_t cutAfter = -1;       // close after this many body bytes (more announced)
  int times = -1;
};

enum class Route { kTokens, kUsage };

class FakeAPI {
 public:
  FakeAPI();
  ~FakeAPI();
  FakeAPI(const FakeAPI&) = delete;
  FakeAPI& operator=(const FakeAPI&) = delete;

  // "http://127.0.0.1:<port>/api": the API base the client is given.
  std::string BaseURL() const;
  // The quota as the raw JSON text of the usage answer's "quota" member
  // ("500", "\"50 GB\"", "null"); empty leaves the member out.
  void AddAccount(const std::string& email, const std::string& password,
                  const std::string& quotaJSON);
  void SetFault(Route route, Fault fault);
  void ClearFaults();
  std::vector<Call> Calls() const;

 private:
  struct AccountRecord {
    std::string password;
    std::string quotaJSON;
  };
  void Serve(const httplib::Request& req, httplib::Response& res);
  Reply Tokens(const Call& call);
  Reply Usage(const Call& call);

  mutable std::mutex mu_;
  std::map<std::string, AccountRecord> accounts_;
  std::map<std::string, std::string> tokens_;  // token -> e-mail
  int issued_ = 0;
  std::map<Route, Fault> faults_;
  std::vector<Call> calls_;

  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace davevizida::testkit::legacy
