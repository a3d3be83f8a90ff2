/*
 * Pins the exact texts of this build, so a new version or commit has to be entered here too.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace davevizida::version {
namespace {

TEST(Version, TextsCarryTheBuildValues) {
  EXPECT_EQ(Version(), "3.2.3");
  EXPECT_EQ(UserAgent(), "DavevIzida/3.2.3");
  EXPECT_EQ(String(), "Nimbo Zovaz 3.2.3 (03f24fa2a6)");
}

}  // namespace
}  // namespace davevizida::version
