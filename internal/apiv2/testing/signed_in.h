// A session signed in to the fake account service with a saved password, for
// the tests of the signed-in operations.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/apiv2/session.h"
#include "internal/testkit/account/fake_service.h"

namespace davevizida::apiv2::fixture {

inline constexpr const char* kEmail = "ana@example.com";
inline constexpr const char* kPassword = "correct horse battery";
inline constexpr const char* kInstallID = "0123456789abcdef0123456789abcdef";

// The error of a result, or none.
template <class T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

class SignedInTest : public ::testing::Test {
 protected:
  SignedInTest() {
    testkit::account::Account a;
    a.email = kEmail;
    a.password = kPassword;
    a.name = "Ana";
    fake.AddAccount(a);
    session.Client = New(fake.BaseURL());
    session.Email = kEmail;
    session.Password = []() -> base::Result<std::string> { return std::string(kPassword); };
    session.Device = ThisDevice(kInstallID);
  }

  // The requests with this method whose path (below the base, escaped)
  // starts with prefix, in order.
  std::vector<testkit::account::Call> Calls(const std::string& method,
                                            const std::string& prefix) const {
    std::vector<testkit::account::Call> out;
    for (testkit::account::Call& c : fake.Requests())
      if (c.method == method && c.path.starts_with(prefix)) out.push_back(std::move(c));
    return out;
  }

  // The raw target of the only such request.
  std::string Target(const std::string& method, const std::string& prefix) const {
    std::vector<testkit::account::Call> calls = Calls(method, prefix);
    EXPECT_EQ(calls.size(), 1u) << method << " " << prefix;
    return calls.empty() ? "" : calls.back().target;
  }

  testkit::account::FakeService fake;
  Session session;
  base::Context ctx;
};

}  // namespace davevizida::apiv2::fixture
