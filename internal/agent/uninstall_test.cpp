/*
 * Runs Agent::Uninstall and RemoveLocalData against fake backends, a private registry and
 * temporary folders, then compares the reported lines, the joined error text and what is left
 * behind. SetUp first plants the traces of earlier use: the start-at-login value, the menu verb,
 * the notification key and a native backend that can unregister. A test then writes a login if it
 * needs one, makes the agent and uninstalls. Comparing whole lists and texts also pins the order
 * of the steps.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/agent/testing/fixture.h"
#include "internal/autostart/autostart.h"
#include "internal/config/files.h"
#include "internal/explorermenu/explorermenu.h"
#include "internal/platform/registry.h"
#include "internal/winnotify/winnotify.h"

namespace davevizida::agent {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using testing::AgentFixture;
using testing::kEmail;
using testkit::PendingFile;

const std::string kVerbLine = "Removed \"Copy Nimbo link\" from File Explorer";
// The middle of this text is the name given to the fake native backend in SetUp; the two must stay
// the same.
const std::string kNativeLine =
    "Unregistered Windows Cloud Files (downloaded files were kept as ordinary files)";

// Stands for a manager that cannot be switched off: Disable fails, and Enabled goes on saying
// true.
class FailingManager : public autostart::Manager {
 public:
  base::Error Disable() override { return base::New("access is denied"); }
  base::Error Enable() override { return {}; }
  base::Result<bool> Enabled() override { return true; }
};

// A key that cannot be opened for another reason, such as a damaged registry file, also reads as
// absent.
bool KeyExists(std::string_view path) {
  return reg::Key::Open(reg::Hive::CurrentUser(), path).has_value();
}

class UninstallTest : public AgentFixture {
 protected:
  void SetUp() override {
    // Has to come first: it puts the private platform root in place, and the registrations below
    // must land there.
    AgentFixture::SetUp();
    native = testkit::FakeBackend::Make("Windows Cloud Files", testkit::kUnregisterer);
    deps.Backends["native"] = native->Factory();
    // What an earlier use of the program left in the user's registry.
    ASSERT_OK(runValue->Enable());
    ASSERT_OK(explorermenu::Register("/opt/davevizida", {"/home/ana/Nimbo"}));
    ASSERT_OK(reg::Key::Create(reg::Hive::CurrentUser(), winnotify::kIdentityKey)
                  ->SetString("DisplayName", "Nimbo Zovaz"));
  }
  UninstallOptions Options(bool removeData = false) {
    UninstallOptions o;
    o.RemoveData = removeData;
    // The null entry checks that Uninstall skips it. The agent's own manager from deps is handled
    // besides these.
    o.Autostart = {runValue, nullptr};
    return o;
  }
  // True while at least one trace remains. A false result therefore proves that all are gone, but
  // a true one does not prove that all are still there.
  bool Registered() {
    return KeyExists(explorermenu::VerbKeys[0]) || KeyExists(explorermenu::VerbKeys[1]) ||
           KeyExists(winnotify::kIdentityKey) || *runValue->Enabled();
  }

  std::shared_ptr<testkit::FakeBackend> native;
  std::shared_ptr<autostart::Manager> runValue =
      autostart::ForExecutable("/opt/Nimbo Zovaz/davevizida");
};

TEST_F(UninstallTest, DriveModeKeepingDataReleasesEveryRegistrationAndKeepsTheFiles) {
  WriteLogin();
  ASSERT_OK(config::WriteFileAtomic(dirs.PinsFile(), "{\"x\": 1}\n", 0600));
  const std::string settingsBefore = *config::ReadFile(dirs.SettingsFile());
  auto a = MakeAgent();
  ASSERT_OK(a->Mount(ctx));

  auto [lines, err] = a->Uninstall(ctx, Options());
  ASSERT_OK(err);
  // The lines come in the order of the steps. Removing the notification key adds none, so that is
  // checked through Registered.
  EXPECT_EQ(lines, (std::vector<std::string>{"Disconnected the drive", kNativeLine,
                                             "Removed start at login", kVerbLine}));
  EXPECT_FALSE(Registered());
  EXPECT_EQ(native->Unregistered(), std::vector<std::string>{kEmail})
      << "the native registration of an earlier use goes while the drive is current";
  EXPECT_FALSE(drive->Running());
  EXPECT_EQ(a->Status().State, kStateStopped);
  EXPECT_EQ(*config::ReadFile(dirs.SettingsFile()), settingsBefore);
  EXPECT_EQ(*config::ReadFile(dirs.PinsFile()), "{\"x\": 1}\n");
  EXPECT_TRUE(FileStore().Get(kEmail)) << "the password stays with the data";
  EXPECT_TRUE(a->Account());

  // Again: everything is already gone, which is no failure.
  auto again = a->Uninstall(ctx, Options());
  EXPECT_OK(again.err);
  EXPECT_EQ(again.value, lines);
}

TEST_F(UninstallTest, NativeModeReleasesTheCurrentBackendOnly) {
  WriteLogin(kEmail, testing::kPassword, [](config::Settings& s) { s.Mode = "native"; });
  auto a = MakeAgent();
  ASSERT_OK(a->Mount(ctx));
  // Counted after the mount, which has already built the native backend. An equal count afterwards
  // shows that the running one was released and no second one was built for it.
  int builds = native->Builds();
  auto [lines, err] = a->Uninstall(ctx, Options());
  ASSERT_OK(err);
  EXPECT_EQ(lines, (std::vector<std::string>{"Disconnected the drive", kNativeLine,
                                             "Removed start at login", kVerbLine}));
  EXPECT_EQ(native->Builds(), builds) << "no fresh native backend";
  // The order matters: the backend is stopped before its sync root is unregistered.
  EXPECT_EQ(native->Actions(), (std::vector<std::string>{"Start", "Stop", "Unregister"}));
}

TEST_F(UninstallTest, FailedStepsAreJoinedInOrderAndTheOthersStillRun) {
  WriteLogin();
  drive->SetStop(base::New("rclone did not answer"));
  native->SetUnregister(base::New("the folder is in use"));
  auto a = MakeAgent();
  UninstallOptions o = Options();
  // Joins runValue and the null entry in the list. This one failure is enough to withhold the
  // "Removed start at login" line.
  o.Autostart.push_back(std::make_shared<FailingManager>());
  auto [lines, err] = a->Uninstall(ctx, o);
  EXPECT_EQ(lines, std::vector<std::string>{kVerbLine});
  ASSERT_TRUE(err);
  // One line for each failure, in the order in which the steps ran.
  EXPECT_EQ(err.Text(),
            "stop drive: rclone did not answer\n"
            "unregister Windows Cloud Files: the folder is in use\n"
            "remove start at login: access is denied");
  EXPECT_FALSE(*runValue->Enabled()) << "the manager that works is still switched off";
  EXPECT_FALSE(KeyExists(winnotify::kIdentityKey));
}

TEST_F(UninstallTest, RegistryFailuresOfTheVerbAndTheIdentityAreReported) {
  auto a = MakeAgent();
  // A damaged registry file: the Run key cannot be opened (nothing to
  // remove), every deletion fails.
  ASSERT_OK(config::WriteFileAtomic(reg::Hive::CurrentUser().File(), "[", 0600));
  auto [lines, err] = a->Uninstall(ctx, Options());
  EXPECT_EQ(lines, (std::vector<std::string>{"Disconnected the drive", kNativeLine,
                                             "Removed start at login"}));
  ASSERT_TRUE(err);
  const std::string damaged = "registry file " + reg::Hive::CurrentUser().File() + " is damaged";
  // The failed deletions of all verb keys form one failure, so the prefix stands once at the front
  // and each key adds its own lines.
  std::string verb = "remove the File Explorer menu entry: ";
  for (std::string_view k : explorermenu::VerbKeys) {
    // The command subkey is deleted before its parent, and a failure there does not keep the
    // parent from being tried.
    for (const std::string& path : {std::string(k) + "\\command", std::string(k)})
      verb += "delete registry key " + path + ": " + damaged + "\n";
  }
  // The line break after the last verb key doubles as the separator that Join puts between two
  // failures.
  EXPECT_EQ(err.Text(), verb + "remove the notification registration: " + damaged);
}

TEST_F(UninstallTest, RemovingDataForgetsTheSavedSecrets) {
  WriteLogin();
  ASSERT_OK(FileStore().Set(creds::RefreshTokenKey(kEmail), ""));
  auto a = MakeAgent();
  ASSERT_OK(a->Mount(ctx));
  auto [lines, err] = a->Uninstall(ctx, Options(true));
  ASSERT_OK(err);
  EXPECT_EQ(lines.back(), std::string("Removed the saved password for ") + kEmail);
  // The four usual lines plus the one for the password; deleting the refresh token is silent.
  EXPECT_EQ(lines.size(), 5u);
  // The file itself disappears once both of its entries are deleted.
  EXPECT_FALSE(fs::exists(dirs.CredentialsFile())) << "password and refresh token gone";
  EXPECT_TRUE(base::Is(a->Account().error(), ErrSignedOut)) << "the cached account is dropped";
  EXPECT_EQ(a->Settings().Email, kEmail) << "the settings go only with the folders";
}

TEST_F(UninstallTest, RemovingDataWithABrokenStoreReportsBothSecrets) {
  WriteLogin();
  ASSERT_OK(config::WriteFileAtomic(dirs.CredentialsFile(), "not json", 0600));
  auto a = MakeAgent();
  auto [lines, err] = a->Uninstall(ctx, Options(true));
  EXPECT_EQ(lines.size(), 4u) << "no password line";
  ASSERT_TRUE(err);
  const std::string parse = "parse " + dirs.CredentialsFile() + ": ";
  // rfind with position 0 matches only at the start, so this is a prefix test. It also shows that
  // no earlier step failed, while the parser's own wording stays open.
  EXPECT_EQ(err.Text().rfind("remove saved password: " + parse, 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find("\nremove saved API session: " + parse), std::string::npos)
      << err.Text();
  EXPECT_EQ(*config::ReadFile(dirs.CredentialsFile()), "not json") << "the file is left alone";
}

TEST_F(UninstallTest, WithoutASavedAddressTheCredentialStepsAreSkipped) {
  auto a = MakeAgent();
  auto [lines, err] = a->Uninstall(ctx, Options(true));
  ASSERT_OK(err);
  // The drive, native, start-at-login and menu lines appear even though nothing was mounted and no
  // one is signed in.
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(a->Status().State, kStateSignedOut);
}

TEST_F(UninstallTest, PendingUploadsRefuseWithNoLineAndNothingDone) {
  WriteLogin();
  auto a = MakeAgent();
  ASSERT_OK(a->Mount(ctx));
  // Forgets the calls made by the mount, so that Actions below shows only what the uninstall does.
  drive->ClearCalls();
  // The second look of the guard finds the file the first one missed.
  drive->ScriptPending(std::vector<rclone::QueueItem>{});
  // ScriptPending answers the first look with an empty queue, and this standing answer serves the
  // second. A guard that looked only once would let the uninstall go on and lose sight of the
  // file.
  drive->SetPending({PendingFile("report.pdf", 2048)});
  auto [lines, err] = a->Uninstall(ctx, Options(true));
  EXPECT_TRUE(lines.empty());
  const auto* pending = base::As<PendingUploadsError>(err);
  // ASSERT, because the pointer is read in the next checks.
  ASSERT_NE(pending, nullptr) << err.Text();
  EXPECT_EQ(pending->Files, 1);
  EXPECT_EQ(pending->Bytes, 2048);
  // The pause between the two looks. The fixture's clock records it and moves on at once, so the
  // test does not wait.
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>{std::chrono::milliseconds(750)});
  EXPECT_TRUE(drive->Running());
  EXPECT_TRUE(drive->Actions().empty());
  EXPECT_TRUE(Registered());
  EXPECT_TRUE(native->Unregistered().empty());
  EXPECT_TRUE(FileStore().Get(kEmail));

  // Discarding goes on and leaves the waiting file where it is.
  UninstallOptions o = Options();
  o.DiscardPending = true;
  auto discarded = a->Uninstall(ctx, o);
  EXPECT_OK(discarded.err);
  EXPECT_EQ(discarded.value.front(), "Disconnected the drive");
  // A single Stop and nothing else: the backend is not asked to drop the waiting upload.
  EXPECT_EQ(drive->Actions(), std::vector<std::string>{"Stop"});
}

// How sign-out and a mode switch release the other presentations follows the
// saved mode.
TEST_F(UninstallTest, ReleaseOthersFollowsTheSavedMode) {
  struct Case {
    std::string mode;
    bool nativeReleased;
    int driveForgets;  // the current drive's own Forget at sign-out, then the cache
  } cases[] = {
      {"native", false, 1},
      {"zovaz", true, 1},
      {"", true, 2},
  };
  // A fresh native fake for each case starts with no recorded calls. The drive fake is shared by
  // the cases, so its calls are cleared instead.
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + c.mode);
    auto fresh = testkit::FakeBackend::Make("Windows Cloud Files", testkit::kUnregisterer);
    deps.Backends["native"] = fresh->Factory();
    WriteLogin(kEmail, testing::kPassword, [&](config::Settings& s) { s.Mode = c.mode; });
    auto a = MakeAgent();
    // Builds counts from the start of the fake, so only the difference belongs to the sign-out.
    // Releasing a native backend that is not the current one takes exactly one new build; in
    // native mode there is none.
    int builds = fresh->Builds();
    drive->ClearCalls();
    ASSERT_OK(a->Logout(ctx, true));
    EXPECT_EQ(fresh->Unregistered().size(), c.nativeReleased ? 1u : 0u);
    EXPECT_EQ(fresh->Builds() - builds, c.nativeReleased ? 1 : 0);
    EXPECT_EQ(drive->Count("Forget"), c.driveForgets);
  }
}

class RemoveLocalDataTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
};

TEST_F(RemoveLocalDataTest, RemovesEachFolderAndNeverFollowsALink) {
  const std::string outside = tmp_.file("outside");
  fs::create_directories(outside + "/keep");
  ASSERT_OK(config::WriteFileAtomic(outside + "/keep/file", "mine", 0600));
  // The folders are config, cache and logs in that order. The logs entry is empty here and has to
  // be skipped.
  paths::Dirs d{tmp_.file("config"), tmp_.file("cache"), ""};
  fs::create_directories(d.Config + "/deep/er");
  ASSERT_OK(config::WriteFileAtomic(d.Config + "/deep/er/settings.json", "{}", 0600));
  // A link deep inside a folder and, below, a folder that is a link itself are two separate ways
  // in which a removal could reach the files outside.
  fs::create_directory_symlink(outside, d.Config + "/deep/link");
  // The cache folder itself is a link to a folder of someone else's.
  fs::create_directory_symlink(outside, d.Cache);

  ASSERT_OK(RemoveLocalData(d));
  // symlink_status looks at the link itself. A plain exists follows it, so a link left behind with
  // its target gone would pass as removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.Config)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(d.Cache))) << "the link itself goes";
  EXPECT_EQ(*config::ReadFile(outside + "/keep/file"), "mine");
  EXPECT_OK(RemoveLocalData(d)) << "folders that are not there are no failure";
}

TEST_F(RemoveLocalDataTest, TriesEveryFolderAndJoinsTheFailures) {
  ASSERT_OK(config::WriteFileAtomic(tmp_.file("plain"), "x", 0600));
  // The cache path runs through a plain file, which gives "not a directory" and so a real failure,
  // unlike a path that is merely absent.
  paths::Dirs d{tmp_.file("config"), tmp_.file("plain/cache"), tmp_.file("logs")};
  fs::create_directories(d.Config);
  fs::create_directories(d.Logs);
  base::Error err = RemoveLocalData(d);
  ASSERT_TRUE(err);
  // The whole text is this one failure; the two folders that were removed add nothing to it.
  EXPECT_EQ(err.Text(), "unlinkat " + d.Cache + ": not a directory");
  // Logs are removed before the cache and the settings after it, so these two checks cover both
  // sides of the failure.
  EXPECT_FALSE(fs::exists(d.Logs));
  EXPECT_FALSE(fs::exists(d.Config)) << "the settings go although the cache failed";
}

}  // namespace
}  // namespace davevizida::agent
