// A test fixture with an engine on the object-store client over a fresh
// container of the local Swift, and direct access to that container for
// setting things up and checking them behind the engine's back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/swift/swift_env.h"
#include "pkg/nimbo/client.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/store.h"
#include "pkg/syncengine/testing/store_invariants.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {

class SwiftEngineTest : public testkit::swift::SwiftTest {
 protected:
  // Names the test's container after prefix; the engine's device name.
  SwiftEngineTest(std::string prefix, std::string deviceName, base::Time start)
      : clock(start), prefix_(std::move(prefix)), deviceName_(std::move(deviceName)) {}

  void SetUp() override {
    SwiftTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    container = testkit::swift::UniqueContainer(prefix_);
    client = nimbo::NewClient(user().email, user().password);
    client->AuthURL = env().authURL;
    client->ContainerName = container;
    auto d = testkit::swift::Direct::SignIn(user());
    ASSERT_TRUE(d) << d.error();
    direct.emplace(std::move(*d));
    ASSERT_FALSE(direct->CreateContainer(container));
    Options options;
    options.Now = [this] { return clock.Now(); };
    options.DeviceName = deviceName_;
    auto opened =
        Engine::Open(std::make_shared<ClientRemote>(client), dir.file("sync.db"), options);
    ASSERT_TRUE(opened) << opened.error();
    engine = std::move(*opened);
  }
  // Every test leaves a database that keeps its invariants.
  void TearDown() override {
    using namespace std::chrono_literals;
    if (engine) {
      EXPECT_FALSE(engine->Close());
      engine.reset();
      auto st = openStore(dir.file("sync.db"), 1s);
      ASSERT_TRUE(st) << st.error();
      EXPECT_THAT(storeViolations(**st), ::testing::IsEmpty());
    }
    if (direct) (void)direct->DeleteContainer(container);
  }

  Item byPath(std::string_view p) {
    auto it = engine->ItemByPath(ctx, p);
    EXPECT_TRUE(it) << p << ": " << it.error();
    return it ? *it : Item();
  }

  base::Context ctx;
  TempDir dir;
  testkit::FakeClock clock;
  std::string container;
  std::shared_ptr<nimbo::Client> client;
  std::optional<testkit::swift::Direct> direct;
  std::unique_ptr<Engine> engine;

 private:
  std::string prefix_;
  std::string deviceName_;
};

}  // namespace davevizida::syncengine
