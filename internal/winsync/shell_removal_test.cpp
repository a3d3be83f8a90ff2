#include "internal/winsync/shell_removal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/platform/cloud_sim.h"
#include "internal/platform/root.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"
#include "internal/winsync/testing/fake_sync_root_manager.h"

namespace davevizida::winsync {
namespace {

namespace pf = platform;
namespace reg = platform::registry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test starts with two branches under A and an unrelated key, Keep\Me, which shows whether a
// deletion went too far.
class DeleteTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scoped root must be in place before the first key is created, so that the hive's file
    // lands in the temporary folder. It is declared after dir_ and so is destroyed before the
    // folder goes.
    scoped_.emplace(dir_.path());
    for (std::string_view key : {"A\\B\\C", "A\\B\\D", "A\\E", "Keep\\Me"})
      ASSERT_OK(reg::Key::Create(hive_, key)->SetString("v", "x"));
  }
  bool exists(std::string_view key) { return reg::Key::Open(hive_, key).has_value(); }

  testkit::TempDir dir_;
  std::optional<pf::ScopedRoot> scoped_;
  reg::Hive hive_ = reg::Hive::LocalMachine();
};

TEST_F(DeleteTreeTest, RemovesTheKeyWithEverythingBelowIt) {
  // Deletes an inner key first, to show that its sibling A\E survives, and then the parent with
  // what remains.
  ASSERT_OK(deleteTree(hive_, "A\\B"));
  EXPECT_FALSE(exists("A\\B"));
  EXPECT_TRUE(exists("A\\E"));
  ASSERT_OK(deleteTree(hive_, "A"));
  EXPECT_FALSE(exists("A"));
  EXPECT_TRUE(exists("Keep\\Me"));
}

TEST_F(DeleteTreeTest, AMissingKeyIsNoError) {
  EXPECT_OK(deleteTree(hive_, "Nothing\\Here"));
  // Here the parent exists and the last element does not, so a missing key must not lead to the
  // parent being deleted.
  EXPECT_OK(deleteTree(hive_, "A\\Nothing"));
  EXPECT_TRUE(exists("A\\B\\C"));
}

// Paths are joined from registry values ("SyncRootManager\" + a subkey
// name, a CLSID read back): an empty part would name the parent, or the
// hive, and delete all of it.
TEST_F(DeleteTreeTest, RefusesAPathThatNamesNoSingleKey) {
  // The cases cover an empty path, one and two levels with a trailing separator, a lone separator,
  // a leading one and a doubled one in the middle.
  for (std::string_view bad : {"", "A\\", "A\\B\\", "\\", "\\A", "A\\\\B"}) {
    base::Error err = deleteTree(hive_, bad);
    ASSERT_TRUE(err) << base::Quote(bad);
    EXPECT_EQ(err.Text(),
              "delete registry key " + base::Quote(bad) + ": the path names no single key");
  }
  // The refusal must come before any deletion, so the whole tree is still there after all six
  // attempts.
  EXPECT_TRUE(exists("A\\B\\C"));
  EXPECT_TRUE(exists("A\\B\\D"));
  EXPECT_TRUE(exists("Keep\\Me"));
}

TEST_F(DeleteTreeTest, ReportsAnUnreadableTreeWithTheKeyPath) {
  // A registry file that is not JSON cannot be read.
  std::string file = hive_.File();
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("{not json", f);
  std::fclose(f);
  // The key existed before the file was overwritten, so treating the read failure as a missing key
  // would wrongly report success.
  base::Error err = deleteTree(hive_, "A\\B");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("open registry key A\\B: "));
}

// The simulated platform gets a pointer to clock_, so clock_ is declared first and outlives it.
class WinrtUnregisterTest : public ::testing::Test {
 protected:
  WinrtUnregisterTest() {
    pf::SimOptions o;
    o.stateDir = dir_.file("cf");
    o.clock = &clock_;
    sim_ = std::make_unique<pf::SimPlatform>(o);
  }
  testkit::TempDir dir_;
  testkit::FakeClock clock_;
  std::unique_ptr<pf::SimPlatform> sim_;
};

TEST_F(WinrtUnregisterTest, AsksTheManagerWithTheID) {
  // Constructing the fake on the simulated platform makes the manager's class available there; a
  // test without it finds no activation factory.
  fakeSyncRootManager manager(*sim_);
  ASSERT_OK(winrtUnregister(*sim_, "Nimbo Zovaz!S-1-5-21-1!ann@example.com"));
  EXPECT_THAT(manager.Unregistered(), ElementsAre("Nimbo Zovaz!S-1-5-21-1!ann@example.com"));
  EXPECT_EQ(manager.Outstanding(), 0);
}

TEST_F(WinrtUnregisterTest, ReportsTheManagersRefusal) {
  fakeSyncRootManager manager(*sim_);
  // 1168 is 0x490, and the Win32 wrapping puts 0x8007 in front, which gives the 0x80070490
  // expected in the text. The original number must still be readable from the wrapped error.
  manager.FailUnregister(pf::HResultFromWin32(1168));
  base::Error err = winrtUnregister(*sim_, "id");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("StorageProviderSyncRootManager.Unregister: "));
  EXPECT_THAT(err.Text(), HasSubstr("(HRESULT 0x80070490)"));
  EXPECT_EQ(pf::Win32Number(err), 1168u);
  EXPECT_EQ(manager.Outstanding(), 0);
}

TEST_F(WinrtUnregisterTest, AManagerWithoutSupportIsTheRuntimeMissing) {
  fakeSyncRootManager manager(*sim_);
  manager.SetSupported(false);
  base::Error err = winrtUnregister(*sim_, "id");
  EXPECT_THAT(err, testkit::ErrorIs(winrt::ErrRuntimeUnavailable));
  // The whole text is compared, because this failure comes from looking up the manager and carries
  // no Unregister prefix.
  EXPECT_EQ(err.Text(),
            "windows runtime unavailable: StorageProviderSyncRootManager not supported");
  EXPECT_TRUE(manager.Unregistered().empty());
  EXPECT_EQ(manager.Outstanding(), 0);

  // Without the question Windows predates it, and support is assumed.
  manager.DropSupportQuery();
  EXPECT_OK(winrtUnregister(*sim_, "id"));
  EXPECT_THAT(manager.Unregistered(), ElementsAre("id"));
}

TEST_F(WinrtUnregisterTest, WithoutTheClassOrTheRuntimeNothingIsAsked) {
  base::Error err = winrtUnregister(*sim_, "id");
  EXPECT_THAT(err, testkit::ErrorIs(winrt::ErrRuntimeUnavailable));
  EXPECT_THAT(err.Text(), HasSubstr("activation factory " + std::string(kSyncRootManagerClass)));

  // A platform without cloud support has no runtime at all, yet callers must be able to match the
  // same error as for a missing class.
  auto none = pf::NewNoCloudPlatform();
  err = winrtUnregister(*none, "id");
  EXPECT_THAT(err, testkit::ErrorIs(winrt::ErrRuntimeUnavailable));
}

}  // namespace
}  // namespace davevizida::winsync
