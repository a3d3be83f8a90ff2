// A test fixture over loopWorld: a started provider with the product's loop,
// another program (Explorer) to act on the folder, and the waits that the
// callbacks' quiet gate and the deletion task need on the fake clock.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/cloud_sim.h"
#include "internal/testkit/matchers.h"
#include "internal/winsync/names.h"
#include "internal/winsync/testing/loop_world.h"

namespace davevizida::winsync {

class loopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (base::Error e = l.ready()) GTEST_SKIP() << e.Text();
  }
  void TearDown() override {
    // A step waiting behind the callbacks' quiet gate goes on once it opens.
    if (prov) l.w.clock.Advance(std::chrono::seconds(1));
    if (prov) base::Ignore(prov->Stop());  // always succeeds
    if (HasFailure())
      for (const std::string& line : l.w.logs.Lines()) std::cerr << line << "\n";
  }
  // Starts the provider and waits for its first sync to settle.
  void start() {
    prov = l.make();
    ASSERT_OK(prov->Start(base::Context()));
    ASSERT_TRUE(l.eventually([&] { return !l.stateFile().empty(); }));
    ASSERT_TRUE(l.quietDown());
  }
  std::string win(std::string_view rel) { return windowsPath(kWorldRoot, rel); }
  // The quiet gate opens again for the loop's steps a settle time after the
  // last delete or rename callback has ended.
  void settleGate() { ASSERT_TRUE(l.openGate(*prov)) << "the quiet gate stayed shut"; }
  // The deletion task has drained what it was signalled for and waits.
  bool deletesSettled() {
    return l.eventually([&] { return l.loop->deletesIdle(); });
  }

  loopWorld l;
  std::unique_ptr<Provider> prov;
  platform::SimProgram explorer{*l.w.sim, 5150};
};

}  // namespace davevizida::winsync
