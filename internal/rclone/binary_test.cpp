/*
 * Tests the search for rclone and the reading and comparing of its version, using wrapper scripts
 * that stand for rclone and log their runs. The fixture writes each wrapper into its own folder
 * below a temporary directory, and the tests point the override variable and PATH there, so that
 * an installed rclone can't affect the result. Because the log grows through a test, checks on
 * whether a program was run compare the count before and after a call. One last test uses a real
 * packaged rclone instead.
 */
#include "internal/rclone/binary.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/rclone/testing/debian_rclone.h"
#include "internal/rclone/testing/fake_daemon.h"
#include "internal/testkit/fakerclone/fake_rclone.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::rclone {
namespace {

using namespace std::chrono_literals;
using testkit::ScopedEnv;

// The search code's own helper of this name is local to its source file, so the tests need one
// too.
std::string DirOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

TEST(VersionAtLeastTest, ComparesPartsAsNumbers) {
  struct Case {
    std::string have, min;
    bool want;
  };
  // Covers missing parts, a dropped suffix, numeric rather than textual order ("1.100.0" is above
  // "1.67.0") and unreadable parts: "x.67.0" counts as 0.67.0 and fails on its first part.
  std::vector<Case> cases = {
      {"1.67.0", "1.67.0", true},        {"1.67", "1.67.0", true},
      {"1.66.9", "1.67.0", false},       {"1.68.0-beta.1", "1.67.0", true},
      {"1.67.0-beta.1", "1.67.0", true}, {"1.7.0", "1.67.0", false},
      {"2.0.0", "1.67.0", true},         {"1.67.0.9", "1.67.0", true},
      {"x.67.0", "1.67.0", false},       {"", "1.67.0", false},
      {"1.60.1", "1.67.0", false},       {"1.100.0", "1.67.0", true},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(VersionAtLeast(tc.have, tc.min), tc.want) << tc.have << " vs " << tc.min;
}

// Pins the full wording, including that the version and the path land in their right places.
TEST(TooOldTest, Text) {
  EXPECT_EQ(TooOld("/opt/rclone", "1.66.0").Text(),
            "rclone 1.66.0 at /opt/rclone is too old (need 1.67.0 or newer); Nimbo Zovaz comes "
            "with its own rclone, reinstall it to put that back");
}

// Gives each test a fresh temporary directory and a fresh log of runs; wrappers made within one
// test share that log.
class BinaryTest : public ::testing::Test {
 protected:
  // A fake rclone reporting this version output, in a folder of its own.
  std::string Fake(const std::string& name, const std::vector<std::string>& env) {
    std::string dir = dirs_.path() + "/" + name;
    std::filesystem::create_directories(dir);
    // The shared settings connect the wrapper to the log, so they must go along with each test's
    // own variables.
    std::vector<std::string> all = fake_.Env();
    all.insert(all.end(), env.begin(), env.end());
    return testkit::WriteFakeRcloneWrapper(dir, all);
  }
  // Writes the "rclone v" that the version search looks for, so callers pass the bare number.
  std::string FakeVersion(const std::string& name, const std::string& version) {
    return Fake(name, {"FAKERCLONE_VERSION_OUTPUT=rclone v" + version});
  }
  // Counts runs of every wrapper in the test, whichever folder it is in.
  size_t VersionRuns() { return fake_.Records("version").size(); }

  testkit::TempDir dirs_;
  testkit::FakeRclone fake_;
};

TEST_F(BinaryTest, VersionIsReadFromTheOutput) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string want;  // the version, or the error text
    bool ok;
  };
  // "plain" relies on the fake's default output. "later line" shows that text before the match is
  // skipped and that the first of two versions wins. "garbage" holds version-like numbers but
  // never "rclone v" followed by one.
  std::vector<Case> cases = {
      {"plain", {}, "1.67.0", true},
      {"pre-release",
       {"FAKERCLONE_VERSION_OUTPUT=rclone v1.67.0-beta.8021.1\n- os/arch: x"},
       "1.67.0",
       true},
      {"later line",
       {"FAKERCLONE_VERSION_OUTPUT=banner\nrclone v1.68.2\nrclone v9.9.9"},
       "1.68.2",
       true},
      {"garbage",
       {"FAKERCLONE_VERSION_OUTPUT=\x01\xff rclone 1.67.0 v1.67"},
       "unrecognised rclone version output",
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path = Fake(tc.name, tc.env);
    auto v = BinaryVersion(base::Context(), path);
    if (tc.ok) {
      // The argument of value_or is evaluated even when v holds a value, so the inner test keeps
      // error() from being called then.
      EXPECT_EQ(v.value_or("error: " + (v ? "" : v.error().Text())), tc.want);
    } else {
      ASSERT_FALSE(v);
      // The child ran and exited normally here, so the message has no "run ... version:" in front.
      EXPECT_EQ(v.error().Text(), tc.want);
    }
  }
}

// Covers both places where a run can fail: a child that starts but exits with a status other than
// 0, and one that can't be started.
TEST_F(BinaryTest, VersionFailuresNameThePath) {
  std::string failing = Fake("fail", {"FAKERCLONE_VERSION_MODE=fail"});
  auto v = BinaryVersion(base::Context(), failing);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "run " + failing + " version: exit status 2");

  // Neither the folder nor the file exists, so the error comes from starting the child.
  std::string missing = dirs_.path() + "/none/rclone";
  v = BinaryVersion(base::Context(), missing);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(),
            "run " + missing + " version: fork/exec " + missing + ": no such file or directory");
}

// A silent child leaves the read waiting, while a flooding one keeps it busy past the output
// bound; both must end by the kill.
TEST_F(BinaryTest, AHangingOrFloodingVersionIsKilledAtTheLimit) {
  for (const char* mode : {"hang", "flood"}) {
    SCOPED_TRACE(mode);
    std::string path = Fake(mode, {std::string("FAKERCLONE_VERSION_MODE=") + mode});
    // The second mode finds the first one's record already in the log.
    size_t before = fake_.Records("version").size();
    // The caller's shorter limit stands in for the 20 s one.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
    auto v = BinaryVersion(ctx, path);
    cancel();
    ASSERT_FALSE(v);
    // The child was killed as well, so this also checks that the deadline is reported rather than
    // the exit status, and that wrapping keeps it recognisable.
    EXPECT_TRUE(base::Is(v.error(), base::ErrDeadlineExceeded)) << v.error().Text();
    auto runs = fake_.Records("version");
    ASSERT_EQ(runs.size(), before + 1);
    // The log holds the child's process ID, which shows that the child itself is gone and not just
    // that the call returned.
    EXPECT_TRUE(testing::ProcessGone(runs.back().value("pid", int64_t{0})));
  }
}

TEST_F(BinaryTest, SearchOrder) {
  // Below the minimum on purpose: the override must be accepted even so.
  std::string old = FakeVersion("old", "1.60.1");
  std::string empty = dirs_.path() + "/empty";
  std::filesystem::create_directories(empty);
  std::string folder = dirs_.path() + "/folder";
  // A folder named rclone normally has execute bits, so only the test for a regular file can
  // reject it.
  std::filesystem::create_directories(folder + "/rclone");

  // One arrangement of the three places, with the expected winner and whether finding it may start
  // a program.
  struct Case {
    std::string name;
    std::optional<std::string> override;  // NIMBOGO_RCLONE
    std::string besideVersion;            // "" for none beside the program
    std::string pathVersion;              // "" for none on PATH
    std::string want;                     // "override", "beside", "path" or "error"
    bool runsVersion;
  };
  // The version is read only where it can change the choice. "too old beside, newer on PATH" runs
  // both and moves on to PATH, "too old on PATH" too goes back to the first found, and "only on
  // PATH" returns even 1.20.0 without running it.
  std::vector<Case> cases = {
      {"override is used without a test", old, "1.68.0", "1.68.0", "override", false},
      {"override missing goes on", dirs_.path() + "/missing", "1.68.0", "", "beside", true},
      {"override folder goes on", folder + "/rclone", "", "1.68.0", "path", false},
      {"empty override is unset", "", "1.67.0", "", "beside", true},
      {"too old beside, nothing else", std::nullopt, "1.66.0", "", "beside", true},
      {"too old beside, newer on PATH", std::nullopt, "1.66.0", "1.68.0", "path", true},
      {"too old beside, too old on PATH", std::nullopt, "1.66.0", "1.60.1", "beside", true},
      {"only on PATH, not run", std::nullopt, "", "1.20.0", "path", false},
      {"nothing at all", std::nullopt, "", "", "error", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    // A folder for each case keeps one case's wrapper from being found beside the next one's
    // program.
    std::string program = dirs_.path() + "/app" + std::to_string(i) + "/davevizida";
    std::filesystem::create_directories(DirOf(program));
    std::string beside;
    // The name must match the program's folder above, or the wrapper wouldn't lie beside it.
    if (!tc.besideVersion.empty())
      beside = FakeVersion("app" + std::to_string(i), tc.besideVersion);
    std::string onPath = empty;
    std::string pathBinary;
    if (!tc.pathVersion.empty()) {
      pathBinary = FakeVersion("path" + std::to_string(i), tc.pathVersion);
      onPath = DirOf(pathBinary);
    }
    ScopedEnv env(std::string(kBinaryEnv).c_str(), tc.override);
    // The relative entry must be passed over, and the empty folder stands in when the case has
    // nothing on PATH.
    ScopedEnv path("PATH", "relative:" + onPath + ":" + empty);
    // Taken right before the search, so that only runs caused by it count.
    size_t before = VersionRuns();
    auto found = FindBinaryFor(program);
    if (tc.want == "error") {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().Text(),
                "rclone not found next to davevizida or on PATH; reinstall Nimbo Zovaz (or set "
                "NIMBOGO_RCLONE to an rclone 1.67.0+)");
    } else {
      // The override is dereferenced only in the cases that expect it, since others leave it
      // unset.
      std::string want = tc.want == "override" ? *tc.override
                         : tc.want == "beside" ? beside
                                               : pathBinary;
      EXPECT_EQ(found.value_or("error: " + (found ? "" : found.error().Text())), want);
    }
    // Checks whether anything was run, not how often.
    EXPECT_EQ(VersionRuns() > before, tc.runsVersion);
  }
}

// An empty program path skips the search beside the program and puts a default name into the
// message; a known path supplies its last part, spaces included.
TEST_F(BinaryTest, UnknownProgramPathNamesTheProgramDavevizida) {
  ScopedEnv env(std::string(kBinaryEnv).c_str(), std::nullopt);
  ScopedEnv path("PATH", dirs_.path());
  auto found = FindBinaryFor("");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Text().starts_with("rclone not found next to davevizida or on PATH"));
  found = FindBinaryFor("/opt/nimbo/Nimbo Zovaz");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Text().starts_with("rclone not found next to Nimbo Zovaz or on"));
}

TEST_F(BinaryTest, OnlyExecutableFilesCount) {
  std::string dir = dirs_.path() + "/plain";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode changes.
  std::ofstream(dir + "/rclone") << "not a program";
  chmod((dir + "/rclone").c_str(), 0644);
  ScopedEnv env(std::string(kBinaryEnv).c_str(), std::nullopt);
  // The same folder serves as the program's and as PATH, so both searches must reject the file.
  ScopedEnv path("PATH", dir);
  EXPECT_FALSE(FindBinaryFor(dir + "/davevizida").has_value());
}

// Follows a caller's whole path with a real program: the search returns it untested because
// nothing else exists, and the version test afterwards refuses it.
TEST_F(BinaryTest, DebianRcloneIsRefusedAsTooOld) {
  DZ_REQUIRE_DEBIAN_RCLONE();
  ScopedEnv env(std::string(kBinaryEnv).c_str(), std::nullopt);
  ScopedEnv path("PATH", "/usr/bin");
  auto found = FindBinaryFor(dirs_.path() + "/davevizida");
  ASSERT_OK(found);
  EXPECT_EQ(*found, testing::kDebianRclone);
  auto version = BinaryVersion(base::Context(), *found);
  ASSERT_OK(version);
  EXPECT_EQ(*version, "1.60.1");
  EXPECT_FALSE(VersionAtLeast(*version, kMinVersion));
  EXPECT_EQ(TooOld(*found, *version).Text(),
            "rclone 1.60.1 at /usr/bin/rclone is too old (need 1.67.0 or newer); Nimbo Zovaz "
            "comes with its own rclone, reinstall it to put that back");
}

}  // namespace
}  // namespace davevizida::rclone
