// A test fixture with an engine over an in-memory container (the kit's
// FakeRemote, or a test's subclass of it) in a fresh folder, on a fake clock:
// the counterpart of the Swift fixture for the tests that provoke what a
// real container cannot be made to do.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fakeremote/fake_remote.h"
#include "internal/testkit/matchers.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/store.h"
#include "pkg/syncengine/testing/store_invariants.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {

template <class FakeRemoteType = testkit::FakeRemote>
class FakeEngineTest : public ::testing::Test {
 protected:
  // The engine reads the fake clock's time; a test's constructor adds to
  // options before SetUp opens the engine.
  explicit FakeEngineTest(base::Time start = base::Time::Unix(1767225600, 0)) : clock(start) {
    options.Now = [this] { return clock.Now(); };
  }

  void SetUp() override { open(); }
  // Every test leaves a database that keeps its invariants.
  void TearDown() override {
    using namespace std::chrono_literals;
    if (!engine) return;
    EXPECT_OK(engine->Close());
    engine.reset();
    auto st = openStore(path, 1s);
    ASSERT_OK(st);
    EXPECT_THAT(storeViolations(**st), ::testing::IsEmpty());
  }

  void open() {
    auto opened = Engine::Open(remote, path, options);
    ASSERT_OK(opened);
    engine = std::move(*opened);
  }
  void reopen() {
    ASSERT_OK(engine->Close());
    engine.reset();
    open();
  }

  Item byPath(std::string_view p) {
    auto it = engine->ItemByPath(ctx, p);
    EXPECT_OK(it) << p;
    return it ? *it : Item();
  }

  base::Context ctx;
  TempDir dir;
  std::string path = dir.file("sync.db");
  testkit::FakeClock clock;
  std::shared_ptr<FakeRemoteType> remote = std::make_shared<FakeRemoteType>();
  Options options;
  std::unique_ptr<Engine> engine;
};

}  // namespace davevizida::syncengine
