// The local OpenStack Swift that scripts/services/swift.sh starts for the
// tests, as the tests see it: its environment, exclusive test users, fresh
// container names, token revocation, and direct requests for setting up and
// checking fixtures without the client under test.
//
// A test that needs it begins with DZ_REQUIRE_SWIFT() (or derives from
// SwiftTest): without the environment the test is skipped, unless
// DZ_REQUIRE_SERVICES=1 (the test command sets it), where it fails.
//
//   TEST(Upload, Works) {
//     DZ_REQUIRE_SWIFT();
//     auto lease = swift::AcquireUser();
//     ASSERT_TRUE(lease) << lease.error().Text();
//     std::string container = swift::UniqueContainer("upload");
//     ... client with lease->user().email / .password, ContainerName = container
//     auto direct = swift::Direct::SignIn(lease->user());
//     auto rows = direct->ListObjects(container);
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/error.h"

namespace davevizida::testkit::swift {

// One test user. Its e-mail address is the sign-in name of the Identity v2
// service, the tempauth user, and the default container name.
struct User {
  std::string email;
  std::string password;
  std::string account;  // tempauth account ("test1"); v1 user is account + ":" + email
};

// The environment written by the start script.
struct Env {
  std::string authURL;    // DZ_SWIFT_AUTH_URL: Identity v2.0 base, ends in "/v2.0"
  std::string v1AuthURL;  // DZ_SWIFT_V1_AUTH_URL: tempauth's "/auth/v1.0"
  std::string proxyURL;   // DZ_SWIFT_PROXY_URL
  std::string memcached;  // DZ_SWIFT_MEMCACHED: "host:port"
  std::string lockDir;    // DZ_SWIFT_LOCK_DIR
  std::vector<User> users;
};

// The environment, read once; nullptr when DZ_SWIFT_AUTH_URL is unset or the
// environment is unusable (Unavailable says why).
const Env* GetEnv();
// Why the local Swift cannot be used; empty when it can.
std::string Unavailable();
// DZ_REQUIRE_SERVICES=1: a missing service is a failure, not a skip.
bool ServicesRequired();

// Skips the current test (or fails it, see ServicesRequired) when the local
// Swift is not there. Use at the top of a test body or of SetUp.
#define DZ_REQUIRE_SWIFT()                                                               \
  do {                                                                                   \
    if (std::string dz_swift_why = ::davevizida::testkit::swift::Unavailable();          \
        !dz_swift_why.empty()) {                                                         \
      if (::davevizida::testkit::swift::ServicesRequired()) {                            \
        FAIL() << "local Swift required (DZ_REQUIRE_SERVICES=1): " << dz_swift_why;      \
      } else {                                                                           \
        GTEST_SKIP() << "no local Swift (" << dz_swift_why                               \
                     << "); start it with scripts/services/swift.sh or scripts/test.sh"; \
      }                                                                                  \
    }                                                                                    \
  } while (0)

class UserLease;

// Hands out a user that no other process (nor this one) holds; test processes
// run in parallel, so this waits until one is free, for at most `wait`.
base::Result<UserLease> AcquireUser(std::chrono::milliseconds wait = std::chrono::minutes(2));

// A test user held exclusively by this process until the lease dies.
class UserLease {
 public:
  UserLease() = default;
  UserLease(UserLease&& other) noexcept;
  UserLease& operator=(UserLease&& other) noexcept;
  UserLease(const UserLease&) = delete;
  UserLease& operator=(const UserLease&) = delete;
  ~UserLease();

  const User& user() const { return user_; }

 private:
  friend base::Result<UserLease> AcquireUser(std::chrono::milliseconds);
  UserLease(User user, int fd);
  User user_;
  int fd_ = -1;
};

// A container name used by no other test, past or present: the prefix, then
// the process, a counter and random hex digits.
std::string UniqueContainer(std::string_view prefix);

// Makes the current token of every user this process holds a lease on
// invalid, so that the next request of a client signed in as one of them is
// answered 401 and its next sign-in gets a new token. Users held by other
// processes (tests running in parallel) keep theirs, which a flush_all of
// memcached would not allow. Without any lease held it is an error.
base::Error FlushTokens();

// The same for one user: the token every sign-in of this user gets back while
// it is valid (tempauth hands out the same one) stops working.
base::Error RevokeTokens(const User& user);

// An answer to a direct request.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (name compared without regard to case), ""
  // when absent.
  std::string Header(std::string_view name) const;
};

// One request to a whole URL, path and query already escaped, without any
// sign-in of its own. PUT and POST always send a Content-Length.
base::Result<Answer> SendRaw(std::string_view method, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers = {},
                             std::string body = {});

// What a v2 sign-in at the Identity service answered, taken apart.
struct SignInAnswer {
  int status = 0;
  std::string body;        // the JSON document as sent
  std::string token;       // access.token.id
  std::string expires;     // access.token.expires
  std::string storageURL;  // publicURL of the object-store entry's first endpoint
};
// POSTs the v2 password form to authURL + "/tokens", as the client does.
base::Result<SignInAnswer> SignInV2(const std::string& email, const std::string& password,
                                    const std::string& tenant = "storage");

// An Identity v2 service in front of the local one that passes every
// sign-in on and counts them, the refused ones apart: a client whose
// AuthURL is URL() signs in through it.
class SignInCounter {
 public:
  SignInCounter();
  ~SignInCounter();
  SignInCounter(const SignInCounter&) = delete;
  SignInCounter& operator=(const SignInCounter&) = delete;

  // Ends in "/v2.0", as the local service's address does.
  std::string URL() const;
  int SignIns() const { return signIns_; }
  // Answered 401 or 403.
  int Refused() const { return refused_; }

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  std::atomic<int> signIns_{0};
  std::atomic<int> refused_{0};
};

// One row of a container listing in JSON.
struct Row {
  std::string name;
  int64_t bytes = 0;
  std::string hash;
  std::string contentType;
  std::string lastModified;
};

// Requests straight to one user's account with a tempauth v1 token, for
// fixtures and checks that must not depend on the client under test. A
// request answered 401 (after FlushTokens, say) signs in again and is
// repeated once. Names are percent-encoded here; pass them plain.
class Direct {
 public:
  static base::Result<Direct> SignIn(const User& user);

  const std::string& storageURL() const { return storage_; }
  const std::string& token() const { return token_; }

  // Any request: the container and object name (either may be empty), a
  // query already encoded ("format=json&prefix=a"), extra headers and a
  // body. PUT and POST always send a Content-Length.
  base::Result<Answer> Do(std::string_view method, std::string_view container,
                          std::string_view object,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          std::string body = {}, std::string_view query = {});

  // Creates the container (201 or 202).
  base::Error CreateContainer(std::string_view container,
                              const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Deletes every object of the container, then the container; a missing
  // container is no error.
  base::Error DeleteContainer(std::string_view container);
  // Uploads one object (201).
  base::Error PutObject(std::string_view container, std::string_view name, std::string body,
                        const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Every row of the container's listing (all pages, of pageLimit rows
  // when above 0, else the server's page size), optionally under a prefix; a
  // missing container is an error.
  base::Result<std::vector<Row>> ListObjects(std::string_view container,
                                             std::string_view prefix = {}, int pageLimit = 0);

 private:
  Direct(User user, std::string storage, std::string token)
      : user_(std::move(user)), storage_(std::move(storage)), token_(std::move(token)) {}
  base::Error Renew();
  User user_;
  std::string storage_;
  std::string token_;
};

// Percent-encodes a name for a URL path: every byte but letters, digits and
// "-._~" is written as "%XX"; "/" too unless keepSlash.
std::string EscapePath(std::string_view name, bool keepSlash);

// A fixture that requires the local Swift and holds one user for the test.
// A derived SetUp must call SwiftTest::SetUp() first and return when
// IsSkipped() or HasFatalFailure().
class SwiftTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const Env& env() const { return *GetEnv(); }
  const User& user() const { return lease_.user(); }

 private:
  UserLease lease_;
};

}  // namespace davevizida::testkit::swift
