// Shared pieces of the package's tests: a scripted identity service plus
// storage answers for the conditions a real object store cannot be made to
// produce, on a clock that records waits instead of sleeping.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/scripted_server.h"
#include "pkg/nimbo/client.h"

namespace davevizida::nimbo::testing {

// An identity service on a scripted server whose catalog points at the same
// server under "/v1/AUTH_test"; each sign-in hands out a new token.
class FakeStore {
 public:
  static constexpr const char* kEmail = "me+x@example.com";
  static constexpr const char* kPassword = "secret";

  FakeStore() {
    server.Route("POST", "/v2.0/tokens", [this](const testkit::RecordedRequest&) {
      testkit::ScriptedResponse r;
      if (int refused = refuseSignIn.load()) {
        r.status = refused;
        return r;
      }
      int n = ++signIns;
      r.headers = {{"Content-Type", "application/json"}};
      base::Json endpoint = {{"publicURL", StorageURL()}};
      base::Json entry = {{"type", "object-store"}, {"endpoints", base::Json::array({endpoint})}};
      base::Json token = {{"id", fmt::format("tok{}", n)}, {"expires", expires}};
      base::Json access = {{"token", token}, {"serviceCatalog", base::Json::array({entry})}};
      r.body = base::Marshal(base::Json{{"access", access}});
      return r;
    });
    // Uploads and deletes look for a name's leftover segment folders beside
    // their own requests, in an order of their own: an empty segment area.
    server.RouteIf(IsSegmentFolderLook, [this](const testkit::RecordedRequest& req) {
      testkit::ScriptedResponse r;
      r.headers = {{"Content-Type", "application/json"}};
      base::Json rows = base::Json::array();
      if (req.Query("prefix") == ".file-segments/") {
        std::lock_guard lock(areaMu);
        for (const std::string& top : area)
          rows.push_back(base::Json{{"subdir", ".file-segments/" + top + "/"}});
      }
      r.body = base::Marshal(rows);
      return r;
    });
  }

  // The folders at the top of the segment area (empty unless set); no
  // folder below them holds segments.
  void SetSegmentArea(std::vector<std::string> tops) {
    std::lock_guard lock(areaMu);
    area = std::move(tops);
  }

  static bool IsSegmentFolderLook(const testkit::RecordedRequest& r) {
    return r.method == "GET" && r.HasQuery("delimiter") &&
           r.Query("prefix").rfind(".file-segments/", 0) == 0;
  }

  std::string StorageURL() const { return server.URL() + "/v1/AUTH_test"; }
  // The escaped path of the container, and of an object in it.
  std::string ContainerPath() const { return "/v1/AUTH_test/me+x@example.com"; }
  std::string ObjectPath(const std::string& escaped) const {
    return ContainerPath() + "/" + escaped;
  }

  std::unique_ptr<Client> NewClient() {
    std::unique_ptr<Client> c = nimbo::NewClient(kEmail, kPassword);
    c->AuthURL = server.URL() + "/v2.0/";
    c->Clock = &clock;
    return c;
  }

  // The requests that went to the storage side, in order.
  std::vector<testkit::RecordedRequest> StorageRequests() const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : server.Requests())
      if (r.path.rfind("/v1/", 0) == 0 && !IsSegmentFolderLook(r)) out.push_back(r);
    return out;
  }

  testkit::FakeClock clock{testkit::FakeClock::Mode::kRecord};
  std::atomic<int> signIns{0};
  // When set, sign-ins are answered with this status.
  std::atomic<int> refuseSignIn{0};
  std::string expires = "2099-01-01T00:00:00Z";
  std::mutex areaMu;
  std::vector<std::string> area;
  // Last, so that it stops before the state its handlers use goes away.
  testkit::ScriptedServer server;
};

// Reads a body to its end.
inline base::Result<std::string> ReadAll(base::Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    base::Result<size_t> got = r.Read(buf, sizeof buf);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

inline testkit::ScriptedResponse Answer(
    int status, std::string body = "",
    std::vector<std::pair<std::string, std::string>> headers = {}) {
  testkit::ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

}  // namespace davevizida::nimbo::testing
