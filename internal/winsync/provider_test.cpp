/*
 * Runs a provider end to end against a simulated Windows: a test makes one through the world,
 * drives it, then judges it by the recorded Cf calls, the calls of the scripted loop and Explorer
 * entry, the log, the error texts and the real files that back the simulated drives. Failures are
 * armed before the call they are meant for. The fixtures build on each other: the base one gives a
 * fresh world, the unregister one adds a state file and a laid-out root, and the one for whole
 * accounts writes sync root records into the registry. Recorded calls pile up for the life of a
 * world, so repeated steps compare counts taken before and after.
 */
#include "internal/winsync/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "internal/platform/registry.h"
#include "internal/testkit/matchers.h"
#include "internal/winsync/cfapi.h"
#include "internal/winsync/names.h"
#include "internal/winsync/shell_ids.h"
#include "internal/winsync/task_group.h"
#include "internal/winsync/testing/fake_sync_root_manager.h"
#include "internal/winsync/testing/provider_world.h"
#include "internal/winsync/win_fs.h"

namespace davevizida::winsync {
namespace {

namespace pf = platform;
namespace reg = platform::registry;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A macro and not a function because GTEST_SKIP returns from the function it stands in. In SetUp
// that keeps the test body from running, but a derived SetUp that called this one goes on and has
// to ask IsSkipped itself.
#define SKIP_UNLESS_READY(w) \
  if (base::Error e = (w).ready()) GTEST_SKIP() << e.Text()

// Recorded calls begin with the function's name, so a bare name counts all its calls and a longer
// prefix narrows them: "CfRegisterSyncRoot C:\Nimbo flags=7" counts only registrations of that
// root with those flags.
int countCalls(pf::SimPlatform& sim, std::string_view prefix) {
  auto calls = sim.CfCalls();
  return static_cast<int>(std::count_if(
      calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
}

// Writes on the host, below the simulation, so path is a Linux path. An existing file is
// overwritten. The parent folder must be there already, or the open fails and the result is false.
bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path);
  out << data;
  return static_cast<bool>(out);
}

// True for folders as well as files. False for any failure of stat, not only for a missing path.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(ProviderRoot, IsMadeCleanWithoutATrailingSeparator) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"C:\\Users\\a\\Nimbo", "C:\\Users\\a\\Nimbo"},
      {"C:\\Users\\a\\Nimbo\\", "C:\\Users\\a\\Nimbo"},
      {"C:\\Users\\.\\a\\..\\b\\\\Nimbo\\\\", "C:\\Users\\b\\Nimbo"},
      {"C:/Users/a/Nimbo", "C:\\Users\\a\\Nimbo"},
      {"D:\\", "D:"},
      {"Nimbo", "Nimbo"},
      {"\\\\server\\share\\Nimbo\\", "\\\\server\\share\\Nimbo"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanRoot(c.in), c.want) << c.in;
}

// The world is a member, and the test framework builds a new fixture object for each test, so
// armed failures, logs and recorded calls do not leak from one test into the next.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_UNLESS_READY(w); }
  providerWorld w;
};

TEST_F(ProviderTest, StartRegistersConnectsAndServesUntilStop) {
  auto prov = w.make();
  ASSERT_OK(prov->Start(base::Context()));
  // The whole recorded line has to match, so a change to any one registration value fails here.
  // The identity carries the account ID, the same one the Explorer entry is registered for below.
  EXPECT_THAT(w.sim->CfCalls(),
              Contains("CfRegisterSyncRoot C:\\Nimbo flags=7 registration=72 name=Nimbo Zovaz "
                       "version=3.1 identity=davevizida:ann@example.com fileidentity=0 "
                       "id=6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14 policies=24 hydration=1/0 "
                       "population=3/0 insync=0x80000100 hardlink=0 management=0"));
  EXPECT_THAT(w.sim->CfCalls(), Contains("CfConnectSyncRoot C:\\Nimbo flags=6"));
  // The loops need not have got going when Start returns, so the test waits for their calls
  // instead of reading the list at once.
  ASSERT_TRUE(w.loop->waitFor("runDeletes"));
  ASSERT_TRUE(w.loop->waitFor("run"));
  EXPECT_THAT(w.loop->calls(), Contains("watch C:\\Nimbo"));
  EXPECT_THAT(w.entry->calls(), ElementsAre("register C:\\Nimbo ann@example.com"));
  EXPECT_TRUE(w.logs.Has("Nimbo folder connected"));
  EXPECT_EQ(w.sim->CompatibilityMode(), pf::kPhcmExposePlaceholders);
  auto state = w.sim->State("C:\\Nimbo");
  ASSERT_OK(state);
  EXPECT_TRUE(state->syncRoot);

  // A second start changes nothing.
  size_t before = w.sim->CfCalls().size();
  ASSERT_OK(prov->Start(base::Context()));
  EXPECT_EQ(w.sim->CfCalls().size(), before);

  // Neither call does the work itself as seen here: each leaves its mark with the loop, and the
  // two marks are looked for together.
  ASSERT_OK(prov->SyncNow());
  ASSERT_OK(prov->Refresh());
  EXPECT_THAT(w.loop->calls(), Contains("expedite"));
  EXPECT_THAT(w.loop->calls(), Contains("needFullAsync"));

  ASSERT_OK(prov->Stop());
  // Read without waiting: Stop must not return before the loops have ended, or one could still be
  // working on a disconnected root.
  EXPECT_EQ(w.loop->loopsRunning(), 0);
  EXPECT_THAT(w.loop->calls(), Contains("stop watch"));
  EXPECT_EQ(countCalls(*w.sim, "CfDisconnectSyncRoot"), 1);
  EXPECT_EQ(prov->SyncNow().Text(), "the Nimbo folder is not connected");
  EXPECT_EQ(prov->Refresh().Text(), "the Nimbo folder is not connected");
  // Stopped, not released: the root stays registered.
  EXPECT_TRUE(w.sim->State("C:\\Nimbo")->syncRoot);

  // Stopped → serving again.
  ASSERT_OK(prov->Start(base::Context()));
  // The run of the first start is still in the list, so a wait for one would succeed at once. Two
  // proves that the restart began a new one.
  EXPECT_TRUE(w.loop->waitFor("run", 2));
  ASSERT_OK(prov->Stop());
  // Stopping twice is allowed and must not disconnect twice: two starts and three stops give two
  // disconnects.
  ASSERT_OK(prov->Stop());
  EXPECT_EQ(countCalls(*w.sim, "CfDisconnectSyncRoot"), 2);
}

// Stop is also called on providers that did not get as far as running, so it may neither touch
// Windows nor leave an error in the status.
TEST_F(ProviderTest, StopOfAProviderThatNeverStartedDoesNothing) {
  auto prov = w.make();
  ASSERT_OK(prov->Stop());
  EXPECT_THAT(w.sim->CfCalls(), IsEmpty());
  EXPECT_EQ(prov->Status(), Status{});
}

TEST_F(ProviderTest, StartRefusesWhatItCannotServe) {
  ::mkdir(w.dir.file("e").c_str(), 0700);
  // The drive is backed by the folder made just above, which is why that comes first. Its file
  // system name is the only thing wrong with it.
  ASSERT_OK(w.sim->AddVolume("E:", w.dir.file("e"), "FAT32"));
  struct Case {
    std::string name;
    // Spoils one option of an otherwise valid set; null leaves the options as they are, for the
    // cases where the root is at fault.
    std::function<void(Options&)> edit;
    std::string root;
    // Compared in full, not by prefix. The root appears quoted with its backslashes doubled, so
    // \Nimbo reads "\\Nimbo" in the message.
    std::string want;
  } cases[] = {
      {"drive root", nullptr, "D:\\",
       "winsync: root \"D:\" must be an absolute path on a local drive"},
      {"relative root", nullptr, "Nimbo",
       "winsync: root \"Nimbo\" must be an absolute path on a local drive"},
      {"rooted without drive", nullptr, "\\Nimbo",
       "winsync: root \"\\\\Nimbo\" must be an absolute path on a local drive"},
      {"no state folder", [](Options& o) { o.StateDir.clear(); }, "C:\\Nimbo",
       "winsync: Options.StateDir is required"},
      {"35-character ID", [](Options& o) { o.ProviderID = "6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B1"; },
       "C:\\Nimbo",
       "winsync: Options.ProviderID: invalid GUID \"6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B1\""},
      {"no ID", [](Options& o) { o.ProviderID.clear(); }, "C:\\Nimbo",
       "winsync: Options.ProviderID: invalid GUID \"\""},
      {"FAT32", nullptr, "E:\\Nimbo",
       "Windows Cloud Files sync is not available on this system: the Nimbo folder must be on "
       "an NTFS drive (E: is FAT32)"},
  };
  for (const Case& c : cases) {
    Options o = w.options();
    if (c.edit) c.edit(o);
    auto prov = w.make(true, o, c.root);
    base::Error err = prov->Start(base::Context());
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(prov->SyncNow().Text(), "the Nimbo folder is not connected") << c.name;
  }
  // One check for all the cases together: a refusal has to come before the registration, because a
  // registered root outlives the provider.
  EXPECT_EQ(countCalls(*w.sim, "CfRegisterSyncRoot"), 0);
  // The same refusal again, now by its error value, which callers can test for without reading the
  // text.
  auto fat = w.make(true, std::nullopt, "E:\\Nimbo");
  EXPECT_THAT(fat->Start(base::Context()), testkit::ErrorIs(ErrCloudFilesUnavailable));
  // The folder was made before the drive was looked at.
  EXPECT_TRUE(exists(w.dir.file("e/Nimbo")));

  // Made without an engine, a provider cannot start. It is still good for unregistering and for
  // listing pending files, as later tests do.
  auto none = w.make(false);
  EXPECT_EQ(none->Start(base::Context()).Text(), "winsync: provider has no sync engine");
}

// The second spelling has blanks around it, braces and lower-case digits. Both must lead to a
// registration, hence the count of two.
TEST_F(ProviderTest, TheProviderIDIsTakenWithOrWithoutBracesAndBlanks) {
  for (std::string id :
       {"6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14", " {6e1f3b2a-9c4d-4b7e-8a21-5d0c7f3e9b14} "}) {
    Options o = w.options();
    o.ProviderID = id;
    auto prov = w.make(true, o);
    ASSERT_OK(prov->Start(base::Context())) << id;
    ASSERT_OK(prov->Stop());
  }
  EXPECT_EQ(countCalls(*w.sim, "CfRegisterSyncRoot C:\\Nimbo flags=7"), 2);
}

// The cases follow the order of the start: register, connect, watch. A refused connect is still
// recorded, so it counts one connect but no disconnect; a failed watcher comes after a good
// connect and so counts one of each. The watcher case has to stay last, since its failure is not
// reset, while FailNext is used up by one call.
TEST_F(ProviderTest, AFailedStepLeavesItNotRunningNorConnected) {
  struct Case {
    std::string fail;  // a Cf function, or "" for the watcher
    std::string want;
    int connects;
  } cases[] = {
      {"CfRegisterSyncRoot", "register the Nimbo folder with Windows: CfRegisterSyncRoot: ", 0},
      {"CfConnectSyncRoot", "connect the Nimbo folder: CfConnectSyncRoot: ", 1},
      {"", "watch C:\\Nimbo: no watch", 1},
  };
  for (const Case& c : cases) {
    auto prov = w.make();
    if (!c.fail.empty()) w.sim->FailNext(c.fail, pf::E_FAIL);
    if (c.fail.empty()) w.loop->watcherFails = base::New("watch C:\\Nimbo: no watch");
    // Counted anew for each case because the cases share one world and its growing call list.
    size_t connects = countCalls(*w.sim, "CfConnectSyncRoot");
    size_t disconnects = countCalls(*w.sim, "CfDisconnectSyncRoot");
    base::Error err = prov->Start(base::Context());
    EXPECT_THAT(err.Text(), StartsWith(c.want)) << c.fail;
    EXPECT_EQ(countCalls(*w.sim, "CfConnectSyncRoot") - connects, c.connects) << c.fail;
    // Only a connection that was made is closed again.
    EXPECT_EQ(countCalls(*w.sim, "CfDisconnectSyncRoot") - disconnects, c.fail.empty() ? 1 : 0)
        << c.fail;
    EXPECT_EQ(w.loop->loopsRunning(), 0);
    EXPECT_EQ(prov->SyncNow().Text(), "the Nimbo folder is not connected");
    // What was registered before the failing step stays.
    if (c.fail != "CfRegisterSyncRoot") {
      EXPECT_TRUE(w.sim->State("C:\\Nimbo")->syncRoot);
    }
  }
}

// One function missing from the library is enough to make the whole feature unavailable.
// Unregister reports it the same way as Start, rather than passing for a release that found
// nothing to do.
TEST_F(ProviderTest, MissingCloudFilesIsAConfigurationError) {
  w.sim->MakeUnresolvable("cldapi.dll", "CfExecute");
  auto prov = w.make();
  base::Error err = prov->Start(base::Context());
  EXPECT_THAT(err, testkit::ErrorIs(ErrCloudFilesUnavailable));
  EXPECT_THAT(prov->Unregister(UnregisterKeepLocal), testkit::ErrorIs(ErrCloudFilesUnavailable));
}

// The entry is an extra: without it the folder still syncs. The failure therefore goes to the log
// and the status, with its source put in front, and the connection is made all the same.
TEST_F(ProviderTest, AnExplorerEntryFailureIsShownAndStartGoesOn) {
  w.entry->failRegister(base::New("registry is read-only"));
  auto prov = w.make();
  ASSERT_OK(prov->Start(base::Context()));
  EXPECT_TRUE(w.logs.Has("Explorer navigation pane entry not created"));
  EXPECT_EQ(prov->Status().LastError, "Explorer entry: registry is read-only");
  // Exact equality works because the time comes from the world's clock, which the test does not
  // move in between.
  EXPECT_EQ(prov->Status().LastErrorAt, w.clock.Now());
  EXPECT_EQ(countCalls(*w.sim, "CfConnectSyncRoot"), 1);
  ASSERT_OK(prov->Stop());
}

class UnregisterTest : public ProviderTest {
 protected:
  // The state file is put there by hand so that a test can tell whether unregistering removed it.
  void SetUp() override {
    ProviderTest::SetUp();
    if (IsSkipped()) return;
    ::mkdir(w.dir.file("state").c_str(), 0700);
    ASSERT_TRUE(writeFile(w.dir.file("state/winsync.json"), "{}"));
  }
  // A registered root with a synced placeholder and, when asked, a file
  // made on this computer.
  void layOut(bool localFile) {
    // Starting and stopping leaves a root that is registered but not connected, as after a normal
    // exit. The placeholder comes afterwards because the start makes the folder it goes into; none
    // of its 3 bytes is on disk.
    auto prov = w.make();
    ASSERT_OK(prov->Start(base::Context()));
    ASSERT_OK(prov->Stop());
    w.place("", {worldItem("id-a", "a.txt", 3)});
    if (localFile) {
      // Writes as a separate process, so mine.txt is an ordinary file that was never synced and
      // exists nowhere else.
      pf::SimProgram editor(*w.sim, 7001);
      ASSERT_OK(editor.WriteAll("C:\\Nimbo\\mine.txt", "only here"));
    }
  }
};

// Unregisters while still running, so the loops must end as part of it. With the one placeholder
// deleted nothing is left in the folder, and the folder goes too.
TEST_F(UnregisterTest, ReleasesTheRootAndRemovesItsTraces) {
  layOut(false);
  auto prov = w.make();
  ASSERT_OK(prov->Start(base::Context()));
  ASSERT_OK(prov->Unregister(UnregisterRemoveSynced));
  EXPECT_EQ(w.loop->loopsRunning(), 0);
  EXPECT_FALSE(exists(w.linuxPath("C:\\Nimbo\\a.txt")));
  EXPECT_FALSE(exists(w.linuxPath("C:\\Nimbo")));
  EXPECT_FALSE(exists(w.dir.file("state/winsync.json")));
  EXPECT_THAT(w.entry->calls(), Contains("unregister ann@example.com"));
  EXPECT_THAT(w.sim->CfCalls(), Contains("CfUnregisterSyncRoot C:\\Nimbo"));
  EXPECT_EQ(prov->SyncNow().Text(), "the Nimbo folder is not connected");
}

// Removing synced files must not cost the user an unsynced one. The folder cannot go while
// mine.txt is in it, and that is a note in the log, not an error.
TEST_F(UnregisterTest, KeepsUnsyncedFilesAndTheFolderThatHoldsThem) {
  layOut(true);
  auto prov = w.make(false);
  ASSERT_OK(prov->Unregister(UnregisterRemoveSynced));
  EXPECT_FALSE(exists(w.linuxPath("C:\\Nimbo\\a.txt")));
  EXPECT_TRUE(exists(w.linuxPath("C:\\Nimbo\\mine.txt")));
  EXPECT_TRUE(w.logs.Has("Nimbo folder left in place"));
}

TEST_F(UnregisterTest, KeepLocalKeepsTheRoot) {
  layOut(true);
  ASSERT_OK(unregisterRoot(*w.replies, "C:\\Nimbo", UnregisterKeepLocal, w.options(), w.parts()));
  // The online-only placeholder goes, the local file stays, the root too.
  EXPECT_FALSE(exists(w.linuxPath("C:\\Nimbo\\a.txt")));
  EXPECT_TRUE(exists(w.linuxPath("C:\\Nimbo\\mine.txt")));
  // The note belongs to a folder that was meant to go. In this mode staying is the expected
  // result, so it must not appear.
  EXPECT_FALSE(w.logs.Has("Nimbo folder left in place"));
  auto state = w.sim->State("C:\\Nimbo");
  ASSERT_OK(state);
  EXPECT_FALSE(state->syncRoot);
}

// Goes through the public function, which takes no parts and so uses the default ones. The
// trailing separator in the first call must be cleaned away, or the name would not match the
// registered root.
TEST_F(UnregisterTest, ThePackageUnregisterUsesTheShellRegistration) {
  layOut(false);
  ASSERT_OK(Unregister(*w.replies, "C:\\Nimbo\\", UnregisterKeepLocal, w.options()));
  EXPECT_FALSE(w.sim->State("C:\\Nimbo")->syncRoot);
  EXPECT_FALSE(exists(w.dir.file("state/winsync.json")));
  EXPECT_TRUE(exists(w.linuxPath("C:\\Nimbo")));
  // Another run finds nothing registered and is still fine.
  ASSERT_OK(Unregister(*w.replies, "C:\\Nimbo", UnregisterKeepLocal, w.options()));
}

// With either code Windows says that the root is not registered, which is the state unregistering
// aims for, so the clean-up after it must still run. The state file is written again for each code
// because the round before removed it.
TEST_F(UnregisterTest, ARootNoLongerRegisteredCountsAsReleased) {
  for (uint32_t code : {pf::win32::kNotACloudSyncRoot, pf::win32::kCloudFileNotUnderSyncRoot}) {
    ASSERT_TRUE(writeFile(w.dir.file("state/winsync.json"), "{}"));
    auto prov = w.make(false);
    w.sim->FailNext("CfUnregisterSyncRoot", pf::HResultFromWin32(code));
    ASSERT_OK(prov->Unregister(UnregisterKeepLocal)) << code;
    EXPECT_FALSE(exists(w.dir.file("state/winsync.json"))) << code;
  }
  // One removal of the entry for each of the two codes. No provider was started here, so no
  // registration is among them.
  EXPECT_EQ(w.entry->calls().size(), 2u);
  // Not connected: the release runs without a connection.
  EXPECT_TRUE(w.logs.Has("releasing the Nimbo folder without a connection"));
}

// Pins the order: Windows is asked first, and the entry and the state file follow only once it has
// let go. The failure armed on the entry therefore never shows, and the traces stay with a root
// that is still registered.
TEST_F(UnregisterTest, AnotherUnregisterFailureEndsItThere) {
  auto prov = w.make(false);
  w.entry->failUnregister(base::New("entry stuck"));
  w.sim->FailNext("CfUnregisterSyncRoot", pf::E_FAIL);
  base::Error err = prov->Unregister(UnregisterKeepLocal);
  EXPECT_THAT(err.Text(), StartsWith("unregister the Nimbo folder: CfUnregisterSyncRoot: "));
  EXPECT_THAT(w.entry->calls(), IsEmpty());
  EXPECT_TRUE(exists(w.dir.file("state/winsync.json")));
}

TEST_F(UnregisterTest, LaterFailuresAreJoinedAndEveryStepRuns) {
  layOut(false);
  w.entry->failUnregister(base::New("entry stuck"));
  // A state file that cannot be removed: a folder with something in it.
  ASSERT_EQ(::unlink(w.dir.file("state/winsync.json").c_str()), 0);
  ::mkdir(w.dir.file("state/winsync.json").c_str(), 0700);
  ASSERT_TRUE(writeFile(w.dir.file("state/winsync.json/x"), "x"));
  auto prov = w.make(false);
  // A released item that cannot be deleted: the file is held open.
  pf::SimProgram holder(*w.sim, 7002);
  // Opened with a share mode of 0, so no other open of the file succeeds until the handle is
  // closed, and the deletion fails.
  auto h = holder.Fs().CreateFile("C:\\Nimbo\\a.txt", pf::kGenericRead, 0, pf::kOpenExisting, 0);
  ASSERT_OK(h);
  base::Error err = prov->Unregister(UnregisterRemoveSynced);
  // Closed before the result is looked at, because a failed ASSERT leaves the test and would leave
  // the handle open.
  ASSERT_OK(holder.Fs().CloseHandle(*h));
  ASSERT_TRUE(err);
  // One text from each of the three failed steps: had any of them ended the run, a later one would
  // be missing.
  EXPECT_THAT(err.Text(), HasSubstr("remove sync state: "));
  EXPECT_THAT(err.Text(), HasSubstr("release a.txt: "));
  EXPECT_THAT(err.Text(), HasSubstr("entry stuck"));
  EXPECT_TRUE(
      w.logs.Has("some items in the Nimbo folder could not be released; unregistering anyway"));
  // Unregistered all the same.
  EXPECT_FALSE(w.sim->State("C:\\Nimbo")->syncRoot);
}

// Being already connected is the one connect failure shown here that stops the release. For a root
// that is not registered, the release goes on without a connection.
TEST_F(UnregisterTest, ARootStillServedByAnotherInstanceIsLeftAlone) {
  layOut(true);
  // The other instance would take the release's deletions for another
  // program's and approve them: they would go in Nimbo too.
  w.sim->FailNext("CfConnectSyncRoot", pf::HResultFromWin32(pf::win32::kCloudFileAlreadyConnected));
  auto prov = w.make(false);
  base::Error err = prov->Unregister(UnregisterRemoveSynced);
  EXPECT_THAT(err.Text(), StartsWith("connect the Nimbo folder: "));
  EXPECT_TRUE(exists(w.linuxPath("C:\\Nimbo\\a.txt")));
  EXPECT_TRUE(w.sim->State("C:\\Nimbo\\a.txt")->placeholder);
  EXPECT_TRUE(w.sim->State("C:\\Nimbo")->syncRoot);
  EXPECT_TRUE(exists(w.dir.file("state/winsync.json")));
  EXPECT_THAT(w.entry->calls(), Not(Contains("unregister ann@example.com")));
}

// Only a drive or share with a full path names one fixed folder: "\Nimbo" depends on the current
// drive and "C:Nimbo" on the current folder of C:. Acting on a guess could delete files elsewhere,
// so the counts below prove that Windows was not even asked.
TEST_F(UnregisterTest, ARelativeRootIsRefusedBeforeAnythingIsTouched) {
  layOut(false);
  for (std::string_view root : {"Nimbo", "\\Nimbo", "C:Nimbo"}) {
    base::Error err =
        unregisterRoot(*w.replies, root, UnregisterRemoveSynced, w.options(), w.parts());
    EXPECT_THAT(err.Text(), HasSubstr("must be an absolute path on a local drive")) << root;
  }
  EXPECT_TRUE(exists(w.linuxPath("C:\\Nimbo\\a.txt")));
  EXPECT_EQ(countCalls(*w.sim, "CfConnectSyncRoot"), 1);  // layOut's own start
  EXPECT_EQ(countCalls(*w.sim, "CfUnregisterSyncRoot"), 0);
}

// Placeholders that are not this program's: another provider's blob.
void placeForeign(pf::SimPlatform& sim, std::string_view parent,
                  const std::vector<syncengine::Item>& items) {
  base::Clock& clock = sim.Clock();
  auto infos = createInfos(items, clock);
  ASSERT_OK(infos);
  // Overwrites the first two bytes in place and keeps the length, so no string moves or changes
  // size under the entries already built from it.
  for (std::string& blob : infos->blobs) blob.replace(0, 2, "ZZ");
  auto made =
      cfCreatePlaceholders(sim, windowsPath(kWorldRoot, parent), infos->entries.data(),
                           static_cast<uint32_t>(infos->entries.size()), pf::kCfCreateFlagNone);
  ASSERT_OK(made.err);
}

// A plain TEST with a world per mode, since the release of the first mode would leave nothing to
// try the second on.
TEST(UnregisterOthersTest, PlaceholdersOfAnotherProgramAreNeverDeleted) {
  for (UnregisterMode mode : {UnregisterRemoveSynced, UnregisterKeepLocal}) {
    providerWorld w;
    if (base::Error e = w.ready()) {
      GTEST_SKIP() << e.Text();
    }
    auto prov = w.make();
    ASSERT_OK(prov->Start(base::Context()));
    ASSERT_OK(prov->Stop());
    w.place("", {worldItem("id-a", "a.txt", 3)});
    // A folder and an empty file have no content to fetch, so they can become plain items without
    // loss. The 5 bytes of online.bin are not here: turned plain it would lose its content, so it
    // has to stay a placeholder.
    placeForeign(*w.sim, "",
                 {worldItem("x-dir", "Theirs", 0, true), worldItem("x-empty", "empty.bin", 0),
                  worldItem("x-online", "online.bin", 5)});
    ASSERT_OK(prov->Unregister(mode));
    int m = static_cast<int>(mode);
    EXPECT_FALSE(exists(w.linuxPath("C:\\Nimbo\\a.txt"))) << m;  // ours, online-only
    // All of it here: a plain item now; not all here: left as it was.
    EXPECT_FALSE(w.sim->State("C:\\Nimbo\\Theirs")->placeholder) << m;
    EXPECT_FALSE(w.sim->State("C:\\Nimbo\\empty.bin")->placeholder) << m;
    auto online = w.sim->State("C:\\Nimbo\\online.bin");
    ASSERT_OK(online);
    EXPECT_TRUE(online->placeholder) << m;
  }
}

// Shows that a deletion rests on what the file is at that moment and not on the scan. The new
// content is 3 bytes long, just as the placeholder is, so the size alone does not give the change
// away.
TEST_F(UnregisterTest, AFileChangedAfterTheScanKeepsItsContentAsAPlainFile) {
  layOut(false);
  // Nothing is online-only here: a.txt is written in full, as a fetch would.
  std::string linux = w.linuxPath("C:\\Nimbo\\a.txt");
  // Once the scan is done, the next access is the deletion's open: just
  // before it another program (a plain Linux one) writes the file.
  taskGroup tasks;
  int calls = 0, scanCalls = 0;
  bool counting = true;
  winFS view(*w.sim, std::string(kWorldRoot),
             [&] {
               ++calls;
               // The hook runs before each file-system access of the view. If the trial scan makes
               // 4 accesses, the release's own scan uses up calls 1 to 4, and call 5 is the open
               // for deletion. This breaks if release makes another access between the two.
               if (!counting && calls == scanCalls + 1) {
                 ASSERT_TRUE(writeFile(linux, "new"));
               }
             },
             tasks, {});
  ASSERT_OK(view.Scan(""));
  // Keeps the length of a scan, then starts the count afresh so that the release is measured from
  // its own first access.
  scanCalls = calls;
  calls = 0;
  counting = false;
  ASSERT_OK(release(view, UnregisterRemoveSynced));
  tasks.Stop();
  ASSERT_TRUE(exists(linux));
  auto st = w.sim->State("C:\\Nimbo\\a.txt");
  ASSERT_OK(st);
  EXPECT_FALSE(st->placeholder);
  std::ifstream in(linux);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(data, "new");
}

// Works on the records under the sync root manager's key. Their names are made from provider name,
// user SID and account, so one user can have several and other users' records lie beside them.
class UnregisterAllTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    if (IsSkipped()) return;
    sid = *w.sim->Process().CurrentUserSid();
  }
  // Writes a record as a shell registration leaves it: the root's path sits in a subkey, under the
  // SID as value name. Without a root the subkey is made but stays empty, which is one of the
  // stale forms.
  void record(std::string_view account, std::string_view sidOf, std::optional<std::string> root) {
    std::string key =
        std::string(kSyncRootManagerKey) + "\\" + syncRootID("Nimbo Zovaz", sidOf, account);
    auto k = reg::Key::Create(reg::Hive::LocalMachine(), key);
    ASSERT_OK(k);
    ASSERT_OK(k->SetString("NamespaceCLSID", "{00000000-0000-0000-0000-000000000000}"));
    auto roots = reg::Key::Create(reg::Hive::LocalMachine(), key + "\\UserSyncRoots");
    ASSERT_OK(roots);
    if (root) {
      ASSERT_OK(roots->SetString(sidOf, *root));
    }
  }
  bool recorded(std::string_view account, std::string_view sidOf) {
    return reg::Key::Open(reg::Hive::LocalMachine(), std::string(kSyncRootManagerKey) + "\\" +
                                                         syncRootID("Nimbo Zovaz", sidOf, account))
        .has_value();
  }
  std::string sid;
};

TEST_F(UnregisterAllTest, RemovesStaleRecordsAndReleasesLiveRootsOfEveryAccount) {
  fakeSyncRootManager manager(*w.sim);
  // A live root of another account, registered and with a placeholder.
  {
    // The provider lives in a block of its own, so it is gone before the release and only the
    // registered root remains.
    Options other = w.options();
    other.AccountID = "bo@example.com";
    auto prov = w.make(true, other, "C:\\Other");
    ASSERT_OK(prov->Start(base::Context()));
    ASSERT_OK(prov->Stop());
  }
  ::mkdir(w.dir.file("state").c_str(), 0700);
  ASSERT_TRUE(writeFile(w.dir.file("state/winsync.json"), "{}"));
  // Gives C:\file a plain file, so that its record names something that exists but cannot be a
  // root.
  ASSERT_TRUE(writeFile(w.dir.file("c/file"), "x"));
  record("bo@example.com", sid, "C:\\Other");
  record("gone@example.com", sid, "C:\\Gone");
  record("nofolder@example.com", sid, std::nullopt);
  record("notafolder@example.com", sid, "C:\\file");
  record("else@example.com", "S-1-5-21-9-9-9-9", "C:\\Gone");

  ASSERT_OK(unregisterAll(*w.replies, w.options(), w.parts()));
  // The three stale forms: folder gone, no path recorded, path not a folder. The live root must
  // not be among them, nor the other user's record, although its folder is missing as well.
  EXPECT_THAT(manager.Unregistered(),
              ElementsAre(syncRootID("Nimbo Zovaz", sid, "gone@example.com"),
                          syncRootID("Nimbo Zovaz", sid, "nofolder@example.com"),
                          syncRootID("Nimbo Zovaz", sid, "notafolder@example.com")));
  EXPECT_FALSE(recorded("gone@example.com", sid));
  EXPECT_FALSE(recorded("nofolder@example.com", sid));
  EXPECT_FALSE(recorded("notafolder@example.com", sid));
  // Another user's record is not this user's to remove.
  EXPECT_TRUE(recorded("else@example.com", "S-1-5-21-9-9-9-9"));
  // The live root was released for its own account, touching no state file.
  EXPECT_THAT(w.entry->calls(), Contains("unregister bo@example.com"));
  EXPECT_FALSE(w.sim->State("C:\\Other")->syncRoot);
  EXPECT_TRUE(exists(w.dir.file("c/Other")));
  EXPECT_TRUE(exists(w.dir.file("state/winsync.json")));
}

TEST_F(UnregisterAllTest, WithoutTheManagerKeyThereIsNothingToDo) {
  ASSERT_OK(unregisterAll(*w.replies, w.options(), w.parts()));
  EXPECT_THAT(w.entry->calls(), IsEmpty());
}

TEST_F(UnregisterAllTest, AFailedWindowsRuntimeCallIsOnlyNoted) {
  record("gone@example.com", sid, "C:\\Gone");
  ASSERT_OK(unregisterAll(*w.replies, w.options(), w.parts()));
  EXPECT_TRUE(w.logs.Has("StorageProviderSyncRootManager.Unregister of a stale sync root failed"));
  EXPECT_FALSE(recorded("gone@example.com", sid));
}

// The folder exists, so the record counts as live and is released instead of just dropped. The
// path in front tells which of several roots failed.
TEST_F(UnregisterAllTest, ALiveRootThatFailsIsNamed) {
  ASSERT_TRUE(writeFile(w.dir.file("c/placeholder"), ""));
  ::mkdir(w.dir.file("c/Live").c_str(), 0700);
  record("live@example.com", sid, "C:\\Live");
  w.sim->FailNext("CfUnregisterSyncRoot", pf::E_FAIL);
  base::Error err = unregisterAll(*w.replies, w.options(), w.parts());
  EXPECT_THAT(err.Text(), StartsWith("C:\\Live: unregister the Nimbo folder: "));
}

TEST_F(ProviderTest, PendingListsWhatNimboDoesNotHave) {
  auto prov = w.make(false);
  ::mkdir(w.dir.file("c/Nimbo").c_str(), 0700);
  ::mkdir(w.dir.file("c/Nimbo/Docs").c_str(), 0700);
  ASSERT_TRUE(writeFile(w.dir.file("c/Nimbo/Docs/new.txt"), "12345"));
  auto pending = prov->Pending();
  ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 1u);
  // Paths are relative to the root and use "/". Only the file is listed, with its 5 bytes; the
  // folder around it is not.
  EXPECT_EQ((*pending)[0], (PendingFile{"Docs/new.txt", 5, "new"}));

  // Without this call the process cannot ask Windows to show placeholders as such, and the list
  // could not tell them from plain files. An error is better than a wrong list.
  w.sim->MakeUnresolvable("ntdll.dll", "RtlSetProcessPlaceholderCompatibilityMode");
  EXPECT_THAT(prov->Pending(), testkit::ErrorIs(ErrCloudFilesUnavailable));
}

TEST_F(ProviderTest, SetPinnedPinsAFolderWithEverythingBelowIt) {
  auto prov = w.make();
  ASSERT_OK(prov->Start(base::Context()));
  w.place("", {worldItem("id-docs", "Docs", 0, true)});
  w.place("Docs", {worldItem("id-b", "Docs/b.txt", 10)});
  ASSERT_OK(prov->SetPinned("Docs", true));
  // The file below the pinned folder gets its own state afterwards; in the other order the
  // folder's pin would reach it last.
  ASSERT_OK(prov->SetPinned("Docs/b.txt", false));
  EXPECT_THAT(w.sim->CfCalls(), Contains("CfSetPinState C:\\Nimbo\\Docs 1 1"));
  EXPECT_THAT(w.sim->CfCalls(), Contains("CfSetPinState C:\\Nimbo\\Docs\\b.txt 0 0"));
  // A missing item is told apart from a failed call: the first has its own error value, the second
  // names the Windows function.
  EXPECT_THAT(prov->SetPinned("Docs/none.txt", true), testkit::ErrorIs(base::ErrNotExist));
  w.sim->FailNext("CfSetPinState", pf::E_FAIL);
  EXPECT_THAT(prov->SetPinned("Docs", true).Text(), StartsWith("CfSetPinState: "));
  ASSERT_OK(prov->Stop());
}

TEST_F(ProviderTest, HydrateFetchesTheWholeFileThroughTheCallbacks) {
  auto prov = w.make();
  ASSERT_OK(prov->Start(base::Context()));
  std::string data(5000, 'd');
  // The content must be ready before the fetch, which asks for it by the item's ID and not by its
  // path.
  w.loop->serve("id-h", data);
  w.place("", {worldItem("id-h", "h.txt", 5000)});
  ASSERT_OK(prov->Hydrate("h.txt"));
  auto state = w.sim->State("C:\\Nimbo\\h.txt");
  ASSERT_OK(state);
  // Checked right after the return, so Hydrate has to wait until the last of the 5000 bytes is on
  // disk.
  EXPECT_EQ(state->onDisk, 5000);
  pf::SimProgram reader(*w.sim, 7003);
  EXPECT_EQ(*reader.ReadAll("C:\\Nimbo\\h.txt"), data);
  ASSERT_OK(prov->Stop());
  // Not served any more: the data cannot come.
  w.place("", {worldItem("id-i", "i.txt", 10)});
  // Unlike SyncNow, Hydrate on a stopped provider still asks Windows, and the error comes from
  // there because nobody answers the request for data.
  EXPECT_THAT(prov->Hydrate("i.txt").Text(), StartsWith("CfHydratePlaceholder: "));
}

}  // namespace
}  // namespace davevizida::winsync
