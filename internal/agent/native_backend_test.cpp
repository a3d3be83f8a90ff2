/*
 * Runs the Explorer-folder backend against a simulated Cloud Files platform, with no network and
 * no front. The fixture builds the backend on a temporary volume where the backing folder and the
 * user's folder are the same, and sends the documents folder to a temporary path where the
 * leftovers are looked for. The sign-out cases never start the backend, so they cover the paths
 * taken when no account is known.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "internal/agent/errors.h"
#include "internal/agent/native_internal.h"
#include "internal/platform/cloud_sim.h"
#include "internal/platform/root.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::agent {
namespace {

// Uses lstat, so a link counts as existing even if its target is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(NativeAccountKey, IsLowerCaseWithItsSeparatorsReplaced) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"User@Example.com", "user_at_example.com"},
      {"a/b\\c:d@x", "a_b_c_d_at_x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(nativeAccountKey(c.in), c.want) << c.in;
}

// The backend on the simulated platform, the folder the user opens being the
// provider's own.
class NativeBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir.file("c").c_str(), 0700);
    // If the volume cannot be added the test is skipped and its body does not run, so no test
    // meets an unset backend.
    if (base::Error err = sim.AddVolume("C:", dir.file("c"))) GTEST_SKIP() << err.Text();
    dirs = paths::Under(dir.file("home"));
    ASSERT_OK(dirs.Ensure());
    // The functions present, withdraw and unpack stay unset: with one folder in both roles there
    // is nothing to mount or to unpack.
    nativePlace place;
    place.platform = &sim;
    place.providerRoot = "C:\\Nimbo";
    place.localRoot = root;
    place.userRoot = root;
    backend = newNativeBackendAt(dirs, Deps{}, logging::Logger{}, place);
  }
  void put(const std::string& rel, const std::string& data = "x") {
    std::ofstream(root + "/" + rel) << data;
  }
  // The result is used without a null check, so this relies on the backend offering logoutNoter.
  std::string note() { return AbilityOf<logoutNoter>(backend.get())->LogoutNote(); }

  // Comes first because the members below build their paths from it while they are initialised.
  testkit::TempDir dir;
  platform::ScopedRoot scoped{dir.file("platform")};
  testkit::ScopedEnv docs{"XDG_DOCUMENTS_DIR", dir.file("Documents")};
  platform::SimPlatform sim{{.stateDir = dir.file("cloudfiles")}};
  paths::Dirs dirs;
  // The same folder as "C:\Nimbo", seen from the host: the volume C: is mapped to "c" in the
  // temporary directory.
  std::string root = dir.file("c") + "/Nimbo";
  std::string leftovers = dir.file("Documents") + "/Nimbo Zovaz leftovers";
  std::shared_ptr<Backend> backend;
  base::Context ctx;
};

TEST_F(NativeBackendTest, WithoutCloudFilesTheModeStopsAndTheRestDoesNothing) {
  // From here on Cloud Files counts as missing. Start has to fail with a configError, while
  // Pending, Forget and Unregister succeed and leave the draft where it is.
  sim.MakeUnresolvable("cldapi.dll", "");
  ::mkdir(root.c_str(), 0700);
  put("draft.txt");
  auto started = backend->Start(ctx, nimbo::Account{"ann@example.com", "pw"}, {}, {});
  ASSERT_FALSE(started);
  EXPECT_TRUE(isConfigError(started.error()));
  EXPECT_THAT(started.error().Text(),
              ::testing::StartsWith("the Explorer folder mode needs 64-bit Windows 10 or newer: "
                                    "Windows Cloud Files sync is not available on this system"));
  auto pending = backend->Pending(ctx);
  ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());
  EXPECT_OK(backend->Forget(ctx));
  EXPECT_OK(AbilityOf<SyncRootUnregisterer>(backend.get())->Unregister(ctx, "ann@example.com"));
  EXPECT_TRUE(exists(root + "/draft.txt"));
  EXPECT_FALSE(exists(leftovers));
  EXPECT_EQ(backend->Refresh(ctx).Text(), "the Nimbo folder is not connected");
  EXPECT_EQ(backend->Name(), "Windows Cloud Files");
}

TEST_F(NativeBackendTest, SignOutMovesWhatWasOnlyHereAndRemovesTheState) {
  ::mkdir(root.c_str(), 0700);
  put("a.txt", "A");
  put("b.txt", "B");
  ::mkdir((root + "/empty").c_str(), 0700);
  std::string state = dirs.Cache + "/native/someone_at_example.com";
  ASSERT_EQ(::mkdir((dirs.Cache + "/native").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  // No provider is running, so this goes through the temporary one. The empty folder is not
  // counted: two files, two items.
  auto pending = backend->Pending(ctx);
  ASSERT_OK(pending);
  EXPECT_EQ(pending->size(), 2u);

  ASSERT_OK(backend->Forget(ctx));
  EXPECT_TRUE(exists(leftovers + "/a.txt"));
  EXPECT_TRUE(exists(leftovers + "/b.txt"));
  // Only files are carried over; an empty folder disappears with the root.
  EXPECT_FALSE(exists(leftovers + "/empty"));
  EXPECT_FALSE(exists(root));
  // The account is unknown because Start never ran, so the parent of the state folder is removed
  // and not just the one account's.
  EXPECT_FALSE(exists(dirs.Cache + "/native")) << "no account started here: all of it goes";
  EXPECT_EQ(note(), "2 files that were only on this computer, not in Nimbo, were moved to " +
                        leftovers + ".");
}

TEST_F(NativeBackendTest, AFailedReleaseStillMovesTheLeftoversAndAnswersItsError) {
  ::mkdir(root.c_str(), 0700);
  put("a.txt", "A");
  std::string state = dirs.Cache + "/native";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  // Makes the release itself fail, to show that the steps after it still run: the file is moved,
  // the state is removed and the note is written, while the error is answered at the end.
  sim.FailNext("CfUnregisterSyncRoot", 0x80070005);  // access denied
  base::Error err = backend->Forget(ctx);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("unregister the Nimbo folder"));
  EXPECT_TRUE(exists(leftovers + "/a.txt")) << "nothing of the account stays for the next one";
  EXPECT_FALSE(exists(root + "/a.txt"));
  EXPECT_FALSE(exists(state));
  EXPECT_EQ(note(), "1 file that was only on this computer, not in Nimbo, was moved to " +
                        leftovers + ".");
}

}  // namespace
}  // namespace davevizida::agent
