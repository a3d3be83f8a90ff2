// A test fixture over loopWorld against the local OpenStack Swift: a fresh
// container for each test, the product's loop over the real engine and
// client, and direct requests that set up and check the container without
// the client under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/testkit/matchers.h"
#include "internal/testkit/swift/swift_env.h"
#include "internal/winsync/testing/loop_world.h"
#include "pkg/nimbo/client.h"

namespace davevizida::winsync {

class swiftLoopTest : public testkit::swift::SwiftTest {
 protected:
  void SetUp() override {
    SwiftTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    container = testkit::swift::UniqueContainer("loop");
    auto d = testkit::swift::Direct::SignIn(user());
    ASSERT_TRUE(d) << d.error().Text();
    direct.emplace(std::move(*d));
    ASSERT_FALSE(direct->CreateContainer(container));
    std::shared_ptr<nimbo::Client> client = nimbo::NewClient(user().email, user().password);
    client->AuthURL = env().authURL;
    client->ContainerName = container;
    l = std::make_unique<loopWorld>(std::make_shared<syncengine::ClientRemote>(client));
    if (base::Error e = l->ready()) GTEST_SKIP() << e.Text();
  }
  void TearDown() override {
    if (prov) {
      // A step waiting behind the callbacks' quiet gate goes on once it
      // opens.
      l->w.clock.Advance(std::chrono::seconds(1));
      base::Ignore(prov->Stop());  // always succeeds
    }
    prov.reset();
    l.reset();
    if (direct) base::Ignore(direct->DeleteContainer(container));  // a leftover only takes room
  }
  // Starts the provider and waits for its first sync to settle.
  void start() {
    prov = l->make();
    ASSERT_OK(prov->Start(base::Context()));
    ASSERT_TRUE(l->eventually([&] { return !l->stateFile().empty(); }));
    ASSERT_TRUE(l->quietDown());
  }
  void put(const std::string& name, const std::string& data) {
    ASSERT_FALSE(direct->PutObject(container, name, data, {}));
  }
  // The object's content, or "" when Swift does not have it.
  std::string get(const std::string& name) {
    auto got = direct->Do("GET", container, name);
    if (!got || got->status != 200) return "";
    return got->body;
  }

  std::string container;
  std::optional<testkit::swift::Direct> direct;
  std::unique_ptr<loopWorld> l;
  std::unique_ptr<Provider> prov;
};

}  // namespace davevizida::winsync
