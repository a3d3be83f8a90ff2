/*
 * Calls the dispatcher in process and compares the exit code and the captured output, byte for
 * byte, for a command that succeeds and for one it does not know.
 */
#include "internal/cli/cli.h"

#include <gtest/gtest.h>

#include "internal/cli/dispatch.h"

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

// The message quotes the word as given, and the full usage text follows it on stderr.
TEST(Main, UnknownCommandIsAUsageError) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"frobnicate"}), 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "unknown command \"frobnicate\"\n\n" + usageText());
}

}  // namespace
}  // namespace davevizida::cli
