// A test with a user of the local Swift, a client signed in as that user on
// a fresh container of its own, and direct requests that bypass the client
// to check what the store really holds. The container goes with the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/testkit/swift/swift_env.h"
#include "pkg/nimbo/client.h"

namespace davevizida::nimbo::testing {

class SwiftContainerTest : public testkit::swift::SwiftTest {
 protected:
  // The container's name begins with kind.
  explicit SwiftContainerTest(std::string kind) : kind_(std::move(kind)) {}

  void SetUp() override {
    SwiftTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    container = testkit::swift::UniqueContainer(kind_);
    client = NewClient(user().email, user().password);
    client->AuthURL = env().authURL;
    client->ContainerName = container;
    base::Result<testkit::swift::Direct> d = testkit::swift::Direct::SignIn(user());
    ASSERT_TRUE(d) << d.error().Text();
    direct.emplace(std::move(*d));
  }
  void TearDown() override {
    if (direct) (void)direct->DeleteContainer(container);
  }

  std::string container;
  std::unique_ptr<Client> client;
  std::optional<testkit::swift::Direct> direct;

 private:
  std::string kind_;
};

}  // namespace davevizida::nimbo::testing
