// The process core: folders, log and agent, and what it offers until every
// backend has come to this build.
#include "internal/cli/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/agent/errors.h"
#include "internal/autostart/autostart.h"
#include "internal/platform/root.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::cli {
namespace {

TEST(Runtime, TheOneShotCoreMakesItsFoldersAndLogsItsStart) {
  testkit::TempDir tmp;
  testkit::ScopedEnv home("NIMBOGO_HOME", tmp.file("home"));
  testkit::ScopedEnv level("DAVEVIZIDA_LOG_LEVEL", " warn ");
  platform::ScopedRoot root(tmp.file("platform"));
  auto rt = newOneShotRuntime(
      [](agent::Deps& deps) { deps.Autostart = std::make_shared<autostart::Noop>(); });
  ASSERT_OK(rt);
  EXPECT_EQ((*rt)->Dirs.Config, tmp.file("home") + "/config");
  EXPECT_EQ((*rt)->Agent->Modes(), (std::vector<std::string>{"zovaz", "native"}));
  (*rt)->Log.Warn("kept", {});
  (*rt)->Log.Info("dropped below the level", {});
  // Only the first Close acts; one made at the same time waits for it.
  std::thread other([&] { (*rt)->Close(); });
  (*rt)->Close();
  other.join();
  (*rt)->Close();
  std::ifstream in((*rt)->Dirs.AppLog());
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(log, ::testing::HasSubstr("kept"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("dropped")));
}

}  // namespace
}  // namespace davevizida::cli
