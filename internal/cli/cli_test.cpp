#include "internal/cli/cli.h"

#include <gtest/gtest.h>

namespace davevizida::cli {
namespace {

TEST(Main, VersionSpellingsPrintTheVersionText) {
  for (const char* arg : {"version", "-v", "--version"}) {
    testing::internal::CaptureStdout();
    int code = Main({arg});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0) << arg;
    EXPECT_EQ(out, "Nimbo Zovaz 3.2.3 (03f24fa2a6)\n") << arg;
  }
}

TEST(Main, UnknownCommandIsAUsageError) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"frobnicate"}), 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\"frobnicate\""), std::string::npos);
  EXPECT_EQ(err.back(), '\n');
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
}

}  // namespace
}  // namespace davevizida::cli
