/*
 * Checks the start log through its public functions, against a temporary root and a tiny installer
 * file made afresh for each test. The tests call Execute and then read back with Executed, so a
 * refusal is proved both by its error and by the absent record.
 */
#include "internal/platform/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "internal/config/files.h"
#include "internal/platform/root.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::platform::shell {
namespace {

namespace fs = std::filesystem;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scoped_.emplace(dir_.file("root"), "ana");
    installer_ = dir_.file("setup.exe");
    // Execute tests the file's presence and does not read it, so two bytes are enough.
    ASSERT_OK(config::WriteFileAtomic(installer_, "MZ", 0600));
  }
  // Declared before scoped_, so it is destroyed after it and the folder outlives the root set
  // inside it.
  testkit::TempDir dir_;
  std::optional<ScopedRoot> scoped_;
  std::string installer_;
};

TEST_F(ShellTest, RecordsEachStartWithAnAbsolutePathAndStartsNothing) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path());
  base::Error relative = Execute({"runas", "setup.exe", "/S /RELAUNCH", "", kShowNormal});
  // The working folder belongs to the whole process, so it is restored before the assertion, which
  // leaves the test early on failure.
  fs::current_path(old);
  ASSERT_OK(relative);
  ASSERT_OK(Execute({"open", dir_.path() + "/./setup.exe", "", "", kShowHide}));

  base::Result<std::vector<ExecuteRequest>> got = Executed();
  ASSERT_OK(got);
  EXPECT_THAT(*got, ::testing::ElementsAre(
                        ExecuteRequest{"runas", installer_, "/S /RELAUNCH", "", kShowNormal},
                        ExecuteRequest{"open", installer_, "", "", kShowHide}));
  // The records belong to the current user only.
  ScopedRoot other(dir_.file("root"), "bo");
  EXPECT_THAT(Executed(), ::testing::Optional(::testing::IsEmpty()));
}

TEST_F(ShellTest, RefusesAMissingFileAsTheShellDoes) {
  // The cases are an absent file, an empty name and a path that runs through a plain file.
  for (const std::string& file : {dir_.file("gone.exe"), std::string(), dir_.file("setup.exe/x")}) {
    base::Error err = Execute({"runas", file, "/S /RELAUNCH", "", kShowNormal});
    EXPECT_THAT(err, testkit::ErrorIs(ErrFileNotFound)) << file;
    EXPECT_THAT(err, testkit::ErrorIs(base::ErrNotExist)) << file;
  }
  EXPECT_THAT(Executed(), ::testing::Optional(::testing::IsEmpty()));
}

TEST_F(ShellTest, ADeclinedElevationRefusesOnlyElevatedStarts) {
  ASSERT_OK(SetDeclineElevation(true));
  EXPECT_THAT(Execute({"runas", installer_, "/S /RELAUNCH", "", kShowNormal}),
              testkit::ErrorIs(ErrCancelled));
  ASSERT_OK(Execute({"open", installer_, "", "", kShowNormal}));
  ASSERT_OK(SetDeclineElevation(false));
  ASSERT_OK(Execute({"runas", installer_, "/S", "", kShowNormal}));

  base::Result<std::vector<ExecuteRequest>> got = Executed();
  ASSERT_OK(got);
  // Three starts were tried; the declined one left no record, so "open" comes first.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Verb, "open");
  EXPECT_EQ((*got)[1].Verb, "runas");
}

TEST_F(ShellTest, ADamagedStateFileRefusesRatherThanStarting) {
  // An opening brace alone is incomplete JSON, so LoadState fails before anything is appended.
  ASSERT_OK(config::WriteFileAtomic(UserDir("ana") + "/shell/state.json", "{", 0600));
  EXPECT_TRUE(Execute({"runas", installer_, "/S /RELAUNCH", "", kShowNormal}));
  EXPECT_THAT(Executed(), ::testing::Optional(::testing::IsEmpty()));
}

}  // namespace
}  // namespace davevizida::platform::shell
