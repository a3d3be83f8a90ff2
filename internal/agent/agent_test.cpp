/*
 * Drives an agent through its public calls against real files in a temporary folder, with fakes
 * for the clock, the drive and start at login supplied by the fixture. Each test prepares the
 * folders, the settings file or deps first and then builds the agent, because what it checks
 * depends on what the agent finds at construction. Results are read back from the agent's status
 * and settings, from the disk and from what the fakes recorded. Together the tests cover
 * construction, change listeners, saving settings, the choice of backend per mode, and sign-out.
 */
#include "internal/agent/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/internal.h"
#include "internal/agent/testing/fixture.h"
#include "internal/config/files.h"
#include "internal/version/version.h"

namespace davevizida::agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentFixture;
using testing::kEmail;
using testing::Recorder;

class CoreTest : public AgentFixture {};

TEST_F(CoreTest, NewStartsFromTheSettings) {
  // Each captured log belongs to one agent, so the count of one line further down cannot include
  // messages from the agents built before it.
  logging::Capture logs;
  auto fresh = MakeAgent(logs.logger());
  Status s = fresh->Status();
  EXPECT_EQ(s.State, kStateSignedOut);
  EXPECT_EQ(s.Email, "");
  EXPECT_EQ(s.Version, version::Version());
  EXPECT_EQ(s.Since, clock.Now());
  EXPECT_FALSE(logs.Has("settings unreadable, using defaults")) << "a missing file is no warning";
  for (const std::string& d : {dirs.Config, dirs.Cache, dirs.Logs})
    EXPECT_TRUE(fs::is_directory(d));

  // An e-mail in the settings is enough to move the initial state from signed out to stopped.
  WriteSettings([](config::Settings& s) { s.Email = kEmail; });
  EXPECT_EQ(MakeAgent()->Status().State, kStateStopped);
  EXPECT_EQ(MakeAgent()->Status().Email, kEmail);

  // The JSON is cut off after the key, so the file exists but cannot be parsed. That separates
  // this case from the missing file above, which gives the same defaults without a warning.
  ASSERT_OK(config::WriteFileAtomic(dirs.SettingsFile(), "{\"email\": ", 0600));
  logging::Capture broken;
  auto a = MakeAgent(broken.logger());
  EXPECT_EQ(a->Status().State, kStateSignedOut);
  EXPECT_EQ(a->Settings(), config::Defaults());
  EXPECT_EQ(broken.Lines().size(), 1u);
  EXPECT_TRUE(broken.Has("settings unreadable, using defaults"));
  EXPECT_EQ(*config::ReadFile(dirs.SettingsFile()), "{\"email\": ") << "the bad file stays";
}

TEST_F(CoreTest, NewFailsOnlyOnFolders) {
  // A file where the configuration folder should be (tests may run as root,
  // so permissions would not stop it).
  fs::create_directories(tmp_.file("home"));
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before New tries to create a folder at the same path.
  std::ofstream(dirs.Config) << "not a folder";
  auto a = Agent::New(dirs, {}, deps);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Text().starts_with("create " + dirs.Config + ": ")) << a.error().Text();
}

TEST_F(CoreTest, ListenersGetEveryChangeInOrderWithTheirOwnCopy) {
  auto a = MakeAgent();
  std::vector<std::string> order;
  a->OnChange([&](const Status& s) {
    order.push_back("first:" + s.State.String());
    // Writes through the reference on purpose: the second listener records Message, and its entry
    // "second:" with nothing after it proves that it got a separate copy.
    const_cast<Status&>(s).Message = "changed by the first listener";
  });
  a->OnChange([&](const Status& s) {
    order.push_back("second:" + s.Message);
    // A listener may read the status, and one registered now is first
    // called at the next change.
    EXPECT_EQ(a->Status().State, s.State);
    // The size is 2 just once, during the first change, after both listeners have added their
    // entry. At the second change it is already 4 here, so "third" is registered a single time and
    // appears once.
    if (order.size() == 2) a->OnChange([&](const Status&) { order.push_back("third"); });
  });
  base::Time before = a->Status().Since;
  a->SetUsage(10, 0);  // ignored: no quota, no change at all
  EXPECT_TRUE(order.empty());
  // 850 of 1000 is 85 percent, which gives the level warn_80 while the state stays signed out.
  a->SetUsage(850, 1000);
  EXPECT_EQ(order, (std::vector<std::string>{"first:signed_out", "second:"}));
  EXPECT_EQ(a->Status().Since, before) << "the state did not change";
  EXPECT_EQ(a->Status().StorageLevel, "warn_80");
  EXPECT_EQ(a->Status().Message, "") << "listeners change only their copies";
  a->SetUsage(900, 1000);
  EXPECT_EQ(order, (std::vector<std::string>{"first:signed_out", "second:", "first:signed_out",
                                             "second:", "third"}));
}

TEST_F(CoreTest, UpdateSettingsKeepsStartAtLoginInStep) {
  auto a = MakeAgent();
  // Starts switched on so that the first update has something to undo; from false, the check could
  // not tell a call to Disable from no call.
  autostartManager->On = true;
  ASSERT_OK(a->UpdateSettings([](config::Settings& s) { s.Transfers = 8; }));
  EXPECT_FALSE(autostartManager->On) << "no e-mail: start at login goes off";
  ASSERT_OK(a->UpdateSettings([](config::Settings& s) { s.Email = kEmail; }));
  EXPECT_TRUE(autostartManager->On);
  // An unrelated change must leave start at login on, as the e-mail is still set and AutoStart has
  // not been turned off.
  ASSERT_OK(a->UpdateSettings([](config::Settings& s) { s.Transfers = 4; }));
  EXPECT_TRUE(autostartManager->On);
  ASSERT_OK(a->UpdateSettings([](config::Settings& s) { s.AutoStart = false; }));
  EXPECT_FALSE(autostartManager->On);
  auto [onDisk, err] = config::Load(dirs.SettingsFile());
  ASSERT_FALSE(err);
  EXPECT_EQ(onDisk, a->Settings());
  EXPECT_EQ(onDisk.Transfers, 4);
}

// Records the name of each attempted switch before failing it, so a test can tell a call that
// failed from one that was not made.
class FailingManager : public autostart::Manager {
 public:
  base::Error Disable() override { return Called("Disable"); }
  base::Error Enable() override { return Called("Enable"); }
  base::Result<bool> Enabled() override { return false; }
  base::Error Called(const std::string& what) {
    calls.push_back(what);
    return base::New("registry refused");
  }
  std::vector<std::string> calls;
};

TEST_F(CoreTest, UpdateSettingsFailures) {
  auto manager = std::make_shared<FailingManager>();
  deps.Autostart = manager;
  auto a = MakeAgent();
  config::Settings before = a->Settings();

  // The save fails: a folder stands where the settings file goes.
  fs::create_directories(dirs.SettingsFile());
  // Saving comes before start at login: when the write fails, the settings in memory stay as they
  // were and the manager is not called.
  base::Error err = a->UpdateSettings([](config::Settings& s) { s.Email = kEmail; });
  EXPECT_TRUE(err);
  EXPECT_EQ(a->Settings(), before);
  EXPECT_TRUE(manager->calls.empty()) << "start at login is not touched";
  fs::remove_all(dirs.SettingsFile());

  // Saved, but start at login fails: returned, settings kept.
  err = a->UpdateSettings([](config::Settings& s) { s.Email = kEmail; });
  EXPECT_EQ(err.Text(), "registry refused");
  EXPECT_EQ(a->Settings().Email, kEmail);
  // One entry covers both updates, since the first one stopped at the failed save.
  EXPECT_EQ(manager->calls, std::vector<std::string>{"Enable"});
}

TEST_F(CoreTest, ModesAndTheBackendOfEachMode) {
  auto native = testkit::FakeBackend::Make("native fake");
  auto squatter = testkit::FakeBackend::Make("zovaz squatter");
  deps.Backends["native"] = native->Factory();
  EXPECT_EQ(MakeAgent()->Modes(), (std::vector<std::string>{"zovaz", "native"}));
  deps.Backends["zovaz"] = squatter->Factory();
  EXPECT_EQ(MakeAgent()->Modes(), (std::vector<std::string>{"zovaz", "native"}));
  EXPECT_EQ(squatter->Builds(), 0) << "a factory under \"zovaz\" is never used";

  struct Case {
    std::string mode;
    std::shared_ptr<testkit::FakeBackend> built;
  };
  // The empty and the unknown mode both fall back to the drive. Three of the cases share the
  // drive's fake, so its build count grows across the loop and is compared with the value read
  // just before each agent is made.
  for (const Case& c :
       {Case{"", drive}, Case{"zovaz", drive}, Case{"unknown", drive}, Case{"native", native}}) {
    WriteSettings([&](config::Settings& s) {
      s.Email = kEmail;
      s.Mode = c.mode;
    });
    int before = c.built->Builds();
    auto a = MakeAgent();
    EXPECT_EQ(c.built->Builds(), before + 1) << c.mode;
  }
  EXPECT_EQ(squatter->Builds(), 0);
  EXPECT_TRUE(KeepsUnsyncedOnLogout("native"));
  EXPECT_FALSE(KeepsUnsyncedOnLogout("zovaz"));
  EXPECT_FALSE(KeepsUnsyncedOnLogout(""));
}

TEST_F(CoreTest, BuiltInDriveUntilRcloneIsDriven) {
  // Without an injected drive the agent uses its built-in one, whose Mount fails with a
  // configuration error.
  deps.Drive = nullptr;
  WriteLogin();
  auto a = MakeAgent();
  // Puts something in the cache beforehand, so that its absence after sign-out shows a real
  // removal.
  fs::create_directories(dirs.VFSCache() + "/nimbo/x");
  base::Error err = a->Mount(ctx);
  EXPECT_TRUE(isConfigError(err)) << err.Text();
  EXPECT_EQ(a->Status().State, kStateStopped) << "no retry can fix it";
  EXPECT_EQ(a->Status().Message, err.Text());
  ASSERT_OK(a->Logout(ctx, false));
  EXPECT_FALSE(fs::exists(dirs.VFSCache())) << "sign-out clears the drive's cache";
}

}  // namespace
}  // namespace davevizida::agent
