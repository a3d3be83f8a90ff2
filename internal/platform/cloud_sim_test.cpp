/*
 * Exercises a simulated Windows file system and Cloud Files API whose volume C: is backed by a
 * temporary folder on the host, so results can be checked through the API and on disk. SimTest
 * builds the simulator, SimCallbackTest adds a registered and connected sync root served by a
 * Handler, and SimWatchTest adds an overlapped directory watch. In the callback tests a read or
 * hydration raises a fetch, the handler or the test answers it through CfExecute, and the waiting
 * call then returns. Callbacks can run on other threads, so the Handler shares its records under a
 * mutex or in atomics. A root has to be registered before it is connected, and a watch has to be
 * issued before the change it is to report.
 */
#include "internal/platform/cloud_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The most permissive share mode. An open with it can still fail when the handle already there
// does not share the access being asked for.
constexpr uint32_t kShareAll = kFileShareRead | kFileShareWrite | kFileShareDelete;

// Reduces an error to its Win32 code, so that expectations compare numbers and not message texts.
uint32_t Number(const base::Error& err) {
  return Win32Number(err);
}

// A folder for one test, removed afterwards.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder c backs volume C:, and state is where the simulator keeps its own records,
    // syncroots.json among them.
    dir_ = temp_.path();
    std::filesystem::create_directories(dir_ + "/c");
    std::filesystem::create_directories(dir_ + "/state");
    sim_ = NewSim();
  }
  // Ends the simulator while the clock and the folder it was given still exist.
  void TearDown() override { sim_.reset(); }

  // Each call builds a simulator over the same two folders and the same clock, so a second call
  // within a test acts as a restart: only what reached the disk carries over. The 60 second
  // callback timeout runs on the fake clock and passes only when a test advances it. The volume is
  // checked with EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<SimPlatform> NewSim(bool legacy = false) {
    SimOptions o;
    o.stateDir = dir_ + "/state";
    o.clock = &clock_;
    o.legacyCallbackInfo = legacy;
    o.callbackTimeout = std::chrono::seconds(60);
    auto sim = std::make_unique<SimPlatform>(o);
    EXPECT_OK(sim->AddVolume("C:", dir_ + "/c"));
    return sim;
  }

  // The default flag lets the same helper open folders as well as files. A failed open is recorded
  // and gives kInvalidHandle, so the test runs on. The error text is streamed only when the
  // expectation fails, hence error() is not called on a result that holds a value.
  Handle Open(std::string_view path, uint32_t access, uint32_t share,
              uint32_t disposition = kOpenExisting, uint32_t flags = kFileFlagBackupSemantics) {
    auto h = sim_->Fs().CreateFile(path, access, share, disposition, flags);
    EXPECT_TRUE(h.has_value()) << path << ": " << h.error().Text();
    return h.value_or(kInvalidHandle);
  }
  void Close(Handle h) { EXPECT_OK(sim_->Fs().CloseHandle(h)); }

  // Goes through a SimProgram with process id 77, so the simulator sees the write of another
  // program and not the product's own. A failed ASSERT here leaves only this helper; the calling
  // test continues.
  void Write(std::string_view path, std::string_view data) {
    SimProgram program(*sim_, 77);
    ASSERT_OK(program.WriteAll(path, data));
  }

  // A registered sync root at C:\Root.
  void RegisterRoot() {
    // Creating a folder that exists is an error, so this helper can run only once per test.
    ASSERT_OK(sim_->Fs().CreateDirectory("C:\\Root"));
    CfSyncRegistration reg;
    // Cloud Files records carry their own size, by which the callee tells which layout the caller
    // was built with; it has to be set before the call.
    reg.StructSize = sizeof reg;
    reg.ProviderName = u"Test";
    reg.ProviderVersion = u"1";
    CfSyncPolicies policies;
    policies.StructSize = sizeof policies;
    ASSERT_EQ(
        sim_->Cf().CfRegisterSyncRoot("C:\\Root", &reg, &policies,
                                      kCfRegisterFlagUpdate | kCfRegisterFlagMarkInSyncOnRoot),
        S_OK);
  }

  // Creates placeholders in one batch; gives each entry's result.
  std::vector<HRESULT> Create(
      std::string_view folder,
      std::vector<std::tuple<std::u16string, int64_t, std::string, bool>> items) {
    std::vector<CfPlaceholderCreateInfo> infos(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      // Bound by reference on purpose: the records below keep raw pointers into the name and
      // identity strings, which live in items until the function returns. A copy made here would
      // leave those pointers dangling after each round.
      auto& [name, size, identity, dir] = items[i];
      infos[i].RelativeFileName = name.c_str();
      infos[i].FsMetadata.FileSize = size;
      infos[i].FsMetadata.BasicInfo.FileAttributes =
          dir ? kFileAttributeDirectory : kFileAttributeNormal;
      // A FILETIME counts ticks of 100 ns, so the Unix time of 1700000000 seconds is multiplied by
      // 10000000 and moved to the FILETIME epoch. The LL suffix matters, as the product does not
      // fit in 32 bits.
      infos[i].FsMetadata.BasicInfo.LastWriteTime = (1700000000LL * 10000000 + kFiletimeUnixEpoch);
      infos[i].FileIdentity = identity.data();
      infos[i].FileIdentityLength = static_cast<uint32_t>(identity.size());
      infos[i].Flags = kCfPlaceholderCreateFlagMarkInSync;
      // Preset to a failure, so an entry the call never reaches is not mistaken for a success.
      infos[i].Result = E_FAIL;
    }
    // The result of the batch as a whole is dropped below. Callers judge the entries one by one,
    // because one can fail while its neighbours are created.
    uint32_t processed = 0;
    (void)sim_->Cf().CfCreatePlaceholders(folder, infos.data(), static_cast<uint32_t>(infos.size()),
                                          0, &processed);
    std::vector<HRESULT> out;
    for (auto& i : infos) out.push_back(i.Result);
    return out;
  }

  // Asks the simulator directly by path, so no handle is opened that could disturb sharing or the
  // last close. A failure is recorded and a default state returned.
  SimPlaceholderState State(std::string_view path) {
    auto s = sim_->State(path);
    EXPECT_TRUE(s.has_value()) << path << ": " << s.error().Text();
    return s.value_or(SimPlaceholderState{});
  }

  // Members are destroyed in reverse order, so sim_ goes first and the clock it points to and the
  // folder it works in outlive it.
  testkit::TempDir temp_;
  std::string dir_;
  testkit::FakeClock clock_;
  std::unique_ptr<SimPlatform> sim_;
};

// Lookups ignore case, yet the name given back is the one the file was created with, whatever case
// the caller searched for.
TEST_F(SimTest, NamesResolveIgnoringCaseAndKeepTheCaseOnDisk) {
  ASSERT_OK(sim_->Fs().CreateDirectory("C:\\Data"));
  Write("C:\\Data\\Report.TXT", "x");
  Close(Open("c:\\DATA\\report.txt", kGenericRead, kShareAll));

  auto found = sim_->Fs().FindFirstFile("C:\\data\\REPORT.txt");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->data.FileName, "Report.TXT");
  EXPECT_OK(sim_->Fs().FindClose(found->search));

  // A case variant has to collide with the existing file, or the host folder could end up with two
  // files that Windows would treat as one. The code depends on the call: CreateFile reports
  // kFileExists, CreateDirectory below reports kAlreadyExists.
  auto again = sim_->Fs().CreateFile("C:\\Data\\REPORT.txt", kGenericWrite, 0, kCreateNew, 0);
  EXPECT_EQ(Number(again.error()), win32::kFileExists);
  EXPECT_EQ(Number(sim_->Fs().CreateDirectory("C:\\DATA")), win32::kAlreadyExists);
  // A missing parent folder and a missing last component give different codes: path not found
  // here, file not found in the next check.
  EXPECT_EQ(
      Number(sim_->Fs().CreateFile("C:\\Missing\\x", kGenericRead, 0, kOpenExisting, 0).error()),
      win32::kPathNotFound);
  EXPECT_EQ(Number(sim_->Fs().CreateFile("C:\\Data\\x", kGenericRead, 0, kOpenExisting, 0).error()),
            win32::kFileNotFound);

  // Moves never replace, a case variant included; a case-only rename works.
  Write("C:\\Data\\Other.txt", "y");
  EXPECT_EQ(Number(sim_->Fs().MoveFileEx("C:\\Data\\Other.txt", "C:\\Data\\report.TXT", 0)),
            win32::kAlreadyExists);
  // Source and target resolve to the same entry here, so the collision check must not count the
  // file being renamed against itself.
  EXPECT_OK(sim_->Fs().MoveFileEx("C:\\Data\\report.txt", "C:\\Data\\REPORT.txt", 0));
  SimProgram program(*sim_, 90);
  EXPECT_THAT(*program.List("C:\\Data"), UnorderedElementsAre("REPORT.txt", "Other.txt"));

  // A file held open without delete sharing does not move, nor does its folder.
  Handle held = Open("C:\\Data\\Other.txt", kGenericRead, kFileShareRead);
  // The same open handle gives two codes: a sharing violation for the file itself, access denied
  // for the folder above it. Once it is closed the folder moves, which shows that the handle was
  // the only obstacle.
  EXPECT_EQ(Number(program.Move("C:\\Data\\Other.txt", "C:\\Moved.txt")), win32::kSharingViolation);
  EXPECT_EQ(Number(program.Move("C:\\Data", "C:\\Data2")), win32::kAccessDenied);
  Close(held);
  EXPECT_OK(program.Move("C:\\Data", "C:\\Data2"));
}

TEST_F(SimTest, WildcardsMatchInSearchesOnly) {
  ASSERT_OK(sim_->Fs().CreateDirectory("C:\\D"));
  Write("C:\\D\\a.txt", "1");
  Write("C:\\D\\B.TXT", "2");
  Write("C:\\D\\c.doc", "3");
  auto first = sim_->Fs().FindFirstFile("C:\\D\\*.txt");
  ASSERT_TRUE(first.has_value());
  std::vector<std::string> names{first->data.FileName};
  while (auto next = sim_->Fs().FindNextFile(first->search)) names.push_back(next->FileName);
  // The loop above stops at any error. This check tells the regular end of the search from a
  // failure on the way.
  EXPECT_EQ(Number(sim_->Fs().FindNextFile(first->search).error()), win32::kNoMoreFiles);
  EXPECT_OK(sim_->Fs().FindClose(first->search));
  EXPECT_THAT(names, UnorderedElementsAre("a.txt", "B.TXT"));
  // "*" lists "." and ".." in a folder, as Windows does.
  auto all = sim_->Fs().FindFirstFile("C:\\D\\*");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->data.FileName, ".");
  EXPECT_OK(sim_->Fs().FindClose(all->search));
  // Outside a search the asterisk is an illegal character in a name, so the call fails with an
  // invalid name and not with a file not found.
  EXPECT_EQ(
      Number(sim_->Fs().CreateFile("C:\\D\\*.txt", kGenericRead, 0, kOpenExisting, 0).error()),
      win32::kInvalidName);
}

// Sharing is tested in both directions: the new access against the share mode of the open handle,
// and the access already held against the share mode of the newcomer. Rights to attributes and to
// the security descriptor take no part. In the fifth row the held handle shares everything, but
// the second open shares nothing while a read is already open, so it conflicts. In the third row
// the second open also shares nothing and asks only for attributes, so it passes.
TEST_F(SimTest, OnlyDataAndDeleteAccessConflict) {
  struct Case {
    uint32_t heldAccess, heldShare, access, share;
    bool conflict;
  } cases[] = {
      {kGenericRead, kFileShareRead, kGenericRead, kFileShareRead, false},
      {kGenericRead, kFileShareRead, kGenericWrite, kShareAll, true},
      {kGenericRead | kWriteDac, kFileShareRead, kFileReadAttributes, 0, false},
      {kFileReadAttributes, 0, kGenericRead, kShareAll, false},
      {kGenericRead, kShareAll, kGenericRead | kWriteDac | kFileWriteAttributes, 0, true},
      {kGenericRead, kFileShareRead | kFileShareWrite, kDelete, kShareAll, true},
      {kDelete, kShareAll, kGenericRead, kFileShareRead | kFileShareWrite, true},
      {kWriteDac | kFileReadAttributes, kShareAll, kDelete | kFileReadAttributes, 0, false},
  };
  Write("C:\\f", "data");
  for (const Case& c : cases) {
    // Opened and closed anew in each round, so that a row meets only its own held handle.
    Handle held = Open("C:\\f", c.heldAccess, c.heldShare);
    auto second = sim_->Fs().CreateFile("C:\\f", c.access, c.share, kOpenExisting, 0);
    if (c.conflict) {
      EXPECT_EQ(Number(second.error()), win32::kSharingViolation)
          << std::hex << c.heldAccess << "/" << c.heldShare << " then " << c.access << "/"
          << c.share;
    } else {
      ASSERT_TRUE(second.has_value()) << second.error().Text();
      Close(*second);
    }
    Close(held);
  }
}

TEST_F(SimTest, DeletionTakesEffectAtTheLastClose) {
  ASSERT_OK(sim_->Fs().CreateDirectory("C:\\F"));
  Write("C:\\F\\x", "1");
  EXPECT_EQ(
      Number(
          sim_->Fs().CreateFile("C:\\F", kFileReadAttributes, kShareAll, kOpenExisting, 0).error()),
      win32::kAccessDenied);  // a folder needs backup semantics

  Handle folder = Open("C:\\F", kDelete, kShareAll);
  // A folder with entries is refused when the disposition is set, not later at the close.
  EXPECT_EQ(Number(sim_->Fs().SetFileDisposition(folder, true)), win32::kDirNotEmpty);
  Close(folder);

  Handle reader = Open("C:\\F\\x", kGenericRead, kShareAll);
  Handle deleter = Open("C:\\F\\x", kDelete, kShareAll);
  // This only marks the file. The name stays until the last handle closes, and reader is still
  // open after the deleter has gone.
  ASSERT_OK(sim_->Fs().SetFileDisposition(deleter, true));
  Close(deleter);
  EXPECT_EQ(Number(sim_->Fs()
                       .CreateFile("C:\\F\\x", kFileReadAttributes, kShareAll, kOpenExisting, 0)
                       .error()),
            win32::kAccessDenied);  // delete pending
  // Looks at the host folder, since the simulated API refuses to open a file whose deletion is
  // pending.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/c/F/x"));
  Close(reader);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/c/F/x"));

  SimProgram program(*sim_, 5);
  // The name matches the folder C:\F, since case is ignored. It can be deleted now because x, its
  // only entry, went with the last close above.
  EXPECT_OK(program.Delete("C:\\f"));
  EXPECT_EQ(Number(program.Delete("C:\\f")), win32::kFileNotFound);
}

TEST_F(SimTest, RangeLocksBlockOtherHandles) {
  Write("C:\\f", std::string(100, 'a'));
  // A second program takes the lock, so that the read below comes from a handle that does not own
  // it.
  SimProgram other(*sim_, 99);
  auto locker = other.Fs().CreateFile("C:\\f", kGenericRead, kShareAll, kOpenExisting, 0);
  ASSERT_TRUE(locker.has_value());
  ASSERT_OK(other.Fs().LockFile(*locker, 0, 10));
  Handle mine = Open("C:\\f", kGenericRead, kShareAll);
  char buf[20];
  // The read asks for bytes 0 to 19 and the lock covers 0 to 9. The overlap fails the whole read;
  // it is not cut down to the free part.
  EXPECT_EQ(Number(sim_->Fs().ReadFile(mine, buf, sizeof buf).error()), win32::kLockViolation);
  ASSERT_OK(other.Fs().UnlockFile(*locker, 0, 10));
  EXPECT_EQ(sim_->Fs().ReadFile(mine, buf, sizeof buf).value_or(0), 20u);
  Close(mine);
  EXPECT_OK(other.Fs().CloseHandle(*locker));
}

TEST_F(SimTest, PlaceholdersAreCreatedInBatchesWithAResultPerEntry) {
  RegisterRoot();
  Write("C:\\Root\\b.txt", "local");
  auto results = Create("C:\\Root", {{u"a.txt", 10000, "id-a", false},
                                     {u"B.TXT", 5, "id-b", false},
                                     {u"Sub", 0, "id-sub", true}});
  // B.TXT collides with the local b.txt and fails alone. Sub comes after it in the batch and is
  // still created.
  EXPECT_THAT(results, ElementsAre(S_OK, HResultFromWin32(win32::kAlreadyExists), S_OK));
  SimPlaceholderState a = State("C:\\Root\\A.TXT");
  EXPECT_TRUE(a.placeholder);
  EXPECT_TRUE(a.inSync);
  EXPECT_EQ(a.identity, "id-a");
  EXPECT_EQ(a.size, 10000);
  // The placeholder reports its full size of 10000 while none of its data is stored yet.
  EXPECT_EQ(a.onDisk, 0);
  // The refused entry must not have turned the user's own file into a placeholder.
  EXPECT_FALSE(State("C:\\Root\\b.txt").placeholder);
  EXPECT_TRUE(State("C:\\Root\\Sub").placeholder);

  // Outside a sync root Cloud Files refuses.
  ASSERT_OK(sim_->Fs().CreateDirectory("C:\\Elsewhere"));
  uint32_t processed = 0;
  CfPlaceholderCreateInfo info;
  info.RelativeFileName = u"x";
  EXPECT_EQ(sim_->Cf().CfCreatePlaceholders("C:\\Elsewhere", &info, 1, 0, &processed),
            HResultFromWin32(win32::kCloudFileNotUnderSyncRoot));
}

TEST_F(SimTest, TheReparseTagShowsOnlyAfterTheSwitchAndLinksAreForeign) {
  RegisterRoot();
  ASSERT_THAT(Create("C:\\Root", {{u"p", 4, "id", false}}), ElementsAre(S_OK));
  // Made directly on the host, which gives a reparse point that Cloud Files did not create.
  ASSERT_EQ(::symlink((dir_ + "/c").c_str(), (dir_ + "/c/Root/link").c_str()), 0);
  auto attrs = [&](std::string_view path) {
    auto found = sim_->Fs().FindFirstFile(path);
    EXPECT_TRUE(found.has_value());
    EXPECT_OK(sim_->Fs().FindClose(found->search));
    return found->data;
  };
  // By default a placeholder looks like an ordinary file to the process that lists it.
  EXPECT_FALSE(attrs("C:\\Root\\p").FileAttributes & kFileAttributeReparsePoint);
  // The call returns the mode it replaces, so this also checks what the mode was beforehand.
  EXPECT_EQ(sim_->Cf().RtlSetProcessPlaceholderCompatibilityMode(kPhcmExposePlaceholders),
            kPhcmApplicationDefault);
  FindData p = attrs("C:\\Root\\p");
  EXPECT_TRUE(p.FileAttributes & kFileAttributeReparsePoint);
  EXPECT_TRUE(p.FileAttributes & kFileAttributeRecallOnDataAccess);
  // Reserved0 of a find record carries the reparse tag. The state is worked out from it and the
  // attributes, without opening the file.
  EXPECT_EQ(sim_->Cf().CfGetPlaceholderStateFromAttributeTag(p.FileAttributes, p.Reserved0),
            kCfPlaceholderStatePlaceholder);
  FindData link = attrs("C:\\Root\\link");
  // A symbolic link carries a tag too, so the tag's value and not its mere presence has to decide
  // what counts as a placeholder.
  EXPECT_EQ(link.Reserved0, kIoReparseTagSymlink);
  EXPECT_EQ(sim_->Cf().CfGetPlaceholderStateFromAttributeTag(link.FileAttributes, link.Reserved0),
            kCfPlaceholderStateNoStates);
}

TEST_F(SimTest, AWriteByAnotherProgramClearsInSync) {
  RegisterRoot();
  Write("C:\\Root\\f.txt", "hello");
  Handle h = Open("C:\\Root\\f.txt", kGenericRead | kWriteDac, kFileShareRead);
  // Converting a file in place keeps its data: the 5 bytes of hello are still on disk afterwards.
  // The 2 is the length of the identity.
  ASSERT_EQ(sim_->Cf().CfConvertToPlaceholder(h, "id", 2, kCfConvertFlagMarkInSync), S_OK);
  Close(h);
  SimPlaceholderState s = State("C:\\Root\\f.txt");
  EXPECT_TRUE(s.inSync);
  EXPECT_EQ(s.onDisk, 5);

  // The timestamps of one write may land in the same tick; the size tells.
  Write("C:\\Root\\f.txt", "hello, world");
  EXPECT_FALSE(State("C:\\Root\\f.txt").inSync);

  h = Open("C:\\Root\\f.txt", kWriteDac | kFileReadAttributes, kShareAll);
  // With both flags set the check comes first: a file out of sync fails the call and is not
  // marked, as the dehydration below and the later update show.
  EXPECT_EQ(sim_->Cf().CfUpdatePlaceholder(h, nullptr, nullptr, 0,
                                           kCfUpdateFlagVerifyInSync | kCfUpdateFlagMarkInSync),
            HResultFromWin32(win32::kCloudFileNotInSync));
  // An offset of 0 with a length of -1 means the whole file. Dropping the data of a file out of
  // sync would lose the local change, so it is refused.
  EXPECT_EQ(sim_->Cf().CfDehydratePlaceholder(h, 0, -1, 0),
            HResultFromWin32(win32::kCloudFileNotInSync));
  // Without the verify flag the mark is set unconditionally. A caller that uses it vouches for the
  // content itself.
  EXPECT_EQ(sim_->Cf().CfUpdatePlaceholder(h, nullptr, nullptr, 0, kCfUpdateFlagMarkInSync), S_OK);
  Close(h);
  EXPECT_TRUE(State("C:\\Root\\f.txt").inSync);
  EXPECT_EQ(State("C:\\Root\\f.txt").identity, "id");  // a null identity keeps it
}

// The policy tracks the last write time of files only: what happens inside a
// folder placeholder leaves its in-sync state alone.
TEST_F(SimTest, AFolderStaysInSyncWhileItsEntriesChange) {
  RegisterRoot();
  ASSERT_EQ(Create("C:\\Root", {{u"Docs", 0, "d", true}})[0], S_OK);
  ASSERT_EQ(Create("C:\\Root\\Docs", {{u"a", 3, "a", false}})[0], S_OK);
  // Adds and then removes an entry, so both kinds of change to the folder are covered.
  Write("C:\\Root\\Docs\\plain", "x");
  ASSERT_OK(sim_->Fs().DeleteFile("C:\\Root\\Docs\\plain"));
  EXPECT_TRUE(State("C:\\Root\\Docs").inSync);
  Handle h = Open("C:\\Root\\Docs", kWriteDac | kFileReadAttributes, kShareAll);
  // Verifies through the API as well, so the check made on behalf of a provider agrees with the
  // state read above.
  EXPECT_EQ(sim_->Cf().CfUpdatePlaceholder(h, nullptr, nullptr, 0, kCfUpdateFlagVerifyInSync),
            S_OK);
  Close(h);
}

TEST_F(SimTest, CloudFilesCallsGiveWindowsResults) {
  RegisterRoot();
  Write("C:\\Root\\plain", "x");
  Handle plain = Open("C:\\Root\\plain", kFileReadAttributes, kShareAll);
  char buffer[kCfStandardInfoBufferSize];
  uint32_t returned = 0;
  EXPECT_EQ(sim_->Cf().CfGetPlaceholderInfo(plain, kCfPlaceholderInfoStandard, buffer,
                                            sizeof buffer, &returned),
            HResultFromWin32(win32::kNotACloudFile));
  // A plain file is refused here as well, although it lies inside a registered root.
  EXPECT_EQ(sim_->Cf().CfRevertPlaceholder(plain, 0), HResultFromWin32(win32::kNotACloudFile));
  Close(plain);

  ASSERT_THAT(Create("C:\\Root", {{u"p", 8192, "id", false}}), ElementsAre(S_OK));
  Handle h = Open("C:\\Root\\p", kWriteDac | kFileReadAttributes, kShareAll);
  ASSERT_EQ(sim_->Cf().CfSetPinState(h, kCfPinStatePinned, 0), S_OK);
  // A pin means the data has to stay here. Both ways of dropping it are tried: the dedicated call,
  // and an update with the dehydrate flag.
  EXPECT_EQ(sim_->Cf().CfDehydratePlaceholder(h, 0, -1, 0),
            HResultFromWin32(win32::kCloudFilePinned));
  EXPECT_EQ(sim_->Cf().CfUpdatePlaceholder(h, nullptr, nullptr, 0, kCfUpdateFlagDehydrate),
            HResultFromWin32(win32::kCloudFilePinned));
  // The pin has to go first, or the next dehydration would fail because of it and tell nothing
  // about the open reader.
  ASSERT_EQ(sim_->Cf().CfSetPinState(h, kCfPinStateUnspecified, 0), S_OK);
  Handle reader = Open("C:\\Root\\p", kGenericRead, kShareAll);
  EXPECT_EQ(sim_->Cf().CfDehydratePlaceholder(h, 0, -1, 0),
            HResultFromWin32(win32::kSharingViolation));
  Close(reader);
  // The placeholder never had any data on disk, so dehydrating it again is a success and not an
  // error.
  EXPECT_EQ(sim_->Cf().CfDehydratePlaceholder(h, 0, -1, 0), S_OK);
  // Nobody serves the root: a hydration cannot be done.
  EXPECT_EQ(sim_->Cf().CfHydratePlaceholder(h, 0, -1, 0),
            HResultFromWin32(win32::kCloudFileProviderNotRunning));
  Close(h);
  // The second call finds nothing registered, so unregistering is not idempotent: a repeat is an
  // error the caller has to expect.
  EXPECT_EQ(sim_->Cf().CfUnregisterSyncRoot("C:\\Root"), S_OK);
  EXPECT_EQ(sim_->Cf().CfUnregisterSyncRoot("C:\\Root"),
            HResultFromWin32(win32::kNotACloudSyncRoot));
}

TEST_F(SimTest, UpdatesPinsAndRevertsAsTheProviderUsesThem) {
  RegisterRoot();
  ASSERT_THAT(Create("C:\\Root", {{u"Dir", 0, "d", true}}), ElementsAre(S_OK));
  ASSERT_THAT(Create("C:\\Root\\Dir", {{u"f", 0, "old", false}}), ElementsAre(S_OK));
  Write("C:\\Root\\Dir\\plain", "mine");

  // A refresh: new metadata and identity, the data dropped, in sync.
  Handle h = Open("C:\\Root\\Dir\\f", kGenericRead | kWriteDac | kFileWriteAttributes, 0);
  CfFsMetadata meta;
  meta.FileSize = 20;
  meta.BasicInfo.LastWriteTime = 1700000000LL * 10000000 + kFiletimeUnixEpoch;
  // The file was created with size 0 and now claims 20 bytes, none of which are present. The 3 is
  // the length of the new identity without its terminator.
  ASSERT_EQ(sim_->Cf().CfUpdatePlaceholder(h, &meta, "new", 3, 7), S_OK);
  auto info = sim_->Fs().GetFileInformationByHandle(h);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->LastWriteTime, meta.BasicInfo.LastWriteTime);
  EXPECT_EQ(info->FileSizeLow, 20u);
  // The recall attribute tells readers that touching the data will cause a fetch, because the 20
  // bytes exist only in the metadata.
  EXPECT_TRUE(info->FileAttributes & kFileAttributeRecallOnDataAccess);
  Close(h);
  SimPlaceholderState s = State("C:\\Root\\Dir\\f");
  EXPECT_EQ(s.identity, "new");
  EXPECT_EQ(s.onDisk, 0);
  EXPECT_TRUE(s.inSync);

  // A pin of a folder with the recurse flag reaches the placeholders below.
  h = Open("C:\\Root\\Dir", kWriteDac | kFileReadAttributes, kShareAll);
  ASSERT_EQ(sim_->Cf().CfSetPinState(h, kCfPinStatePinned, kCfSetPinFlagRecurse), S_OK);
  Close(h);
  EXPECT_EQ(State("C:\\Root\\Dir\\f").pinState, kCfPinStatePinned);
  // The recursion passes over plain files; it does not convert them in order to pin them.
  EXPECT_FALSE(State("C:\\Root\\Dir\\plain").placeholder);

  // A revert leaves a plain item with whatever data is here.
  h = Open("C:\\Root\\Dir", kWriteDac | kFileReadAttributes, kShareAll);
  // A revert reaches only the item itself: f inside the folder stays a placeholder, as checked
  // below.
  ASSERT_EQ(sim_->Cf().CfRevertPlaceholder(h, 0), S_OK);
  Close(h);
  EXPECT_FALSE(State("C:\\Root\\Dir").placeholder);
  EXPECT_TRUE(State("C:\\Root\\Dir\\f").placeholder);
}

TEST_F(SimTest, ABrokenRegistrationsFileIsReportedAndKept) {
  RegisterRoot();
  // The first instance ends before its file is overwritten, so the broken text is what the next
  // one loads.
  sim_.reset();
  std::string file = dir_ + "/state/syncroots.json";
  { std::ofstream(file, std::ios::trunc) << "[{broken"; }
  sim_ = NewSim();
  EXPECT_TRUE(sim_->LoadError());
  CfSyncRegistration reg;
  reg.StructSize = sizeof reg;
  CfSyncPolicies policies;
  // Registering would have to save the list of roots. With an unreadable list that save would
  // replace whatever the file held, so the call fails and the file stays byte for byte as it was.
  EXPECT_TRUE(Failed(sim_->Cf().CfRegisterSyncRoot("C:\\Root", &reg, &policies, 1)));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "[{broken");
}

TEST_F(SimTest, InjectedFailuresAndUnresolvableFunctions) {
  // C:\x does not exist yet, so only the injected failure can explain a sharing violation here.
  sim_->FailNext("CreateFile", win32::kSharingViolation);
  EXPECT_EQ(Number(sim_->Fs().CreateFile("C:\\x", kGenericWrite, 0, kCreateAlways, 0).error()),
            win32::kSharingViolation);
  auto h = sim_->Fs().CreateFile("C:\\x", kGenericWrite, 0, kCreateAlways, 0);
  ASSERT_TRUE(h.has_value());  // only the next call fails
  Close(*h);
  // Resolve returns an error value, which tests false when the function is found. The same lookup
  // is made before and after the function is withdrawn, so the difference comes from that call
  // alone.
  EXPECT_FALSE(sim_->Resolve("cldapi.dll", "CfExecute"));
  sim_->MakeUnresolvable("cldapi.dll", "CfExecute");
  EXPECT_THAT(sim_->Resolve("cldapi.dll", "CfExecute").Text(), HasSubstr("CfExecute"));
  sim_->MakeUnresolvable("combase.dll", "");
  EXPECT_THAT(sim_->Resolve("combase.dll", "RoInitialize").Text(), HasSubstr("combase.dll"));
}

// Callbacks ---------------------------------------------------------------------

// What the test's handler sees and does; reached through the callback
// context.
struct Handler {
  SimPlatform* sim = nullptr;
  // Guards seen, fetches, transferKey and fetched. The atomics are read without it; content and
  // verdict are set by the test before the callbacks that use them.
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::pair<int64_t, int64_t>> fetches;
  // When set, a fetch is recorded but not answered, which leaves the request open for the test to
  // answer, time out or disconnect.
  std::atomic<bool> silent{false};
  std::atomic<uint32_t> lastPid{0};
  std::atomic<uint32_t> lastStructSize{0};
  std::string content;  // the file's content in the cloud
  // The completion status sent back for deletes and renames; a failure status makes the handler
  // refuse.
  NTSTATUS verdict = kStatusSuccess;
  std::atomic<int> cancels{0};
  std::condition_variable cv;
  int64_t transferKey = 0;  // of the last fetch
  // Never cleared, so WaitFetched waits for the first fetch only. A test that needs a later one
  // has to wait for the count of fetches instead.
  bool fetched = false;
  void WaitFetched() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return fetched; });
  }
};

// Builds the reply header for a callback from the keys in its record. The size follows the record
// received: a shorter callback record, without a request key, is answered with the matching
// shorter operation record.
CfOperationInfo OpInfo(const CfCallbackInfo* info, uint32_t type) {
  CfOperationInfo op;
  op.StructSize = info->StructSize >= sizeof(CfCallbackInfo)
                      ? sizeof(CfOperationInfo)
                      : kCfOperationInfoSizeWithoutRequestKey;
  op.Type = type;
  op.ConnectionKey = info->ConnectionKey;
  op.TransferKey = info->TransferKey;
  // The field lies beyond the end of the shorter record, so it may only be read after the size has
  // been checked.
  op.RequestKey = info->StructSize >= sizeof(CfCallbackInfo) ? info->RequestKey : 0;
  return op;
}

// Records the request and wakes waiting tests before it looks at silent, so an unanswered fetch
// can still be observed. Otherwise it sends the blocks that cover the required range and returns
// once they have been taken.
void OnFetchData(const CfCallbackInfo* info, const CfCallbackParameters* params) {
  auto* h = static_cast<Handler*>(info->CallbackContext);
  h->lastPid = info->ProcessInfo->ProcessId;
  h->lastStructSize = info->StructSize;
  {
    std::lock_guard lock(h->mu);
    h->fetches.emplace_back(params->FetchData.RequiredFileOffset, params->FetchData.RequiredLength);
    h->transferKey = info->TransferKey;
    h->fetched = true;
  }
  h->cv.notify_all();
  if (h->silent) return;
  // A handler may use the file while its request waits, as a stale refresh
  // does.
  std::string path = UTF16PtrToString(info->VolumeDosName) + UTF16PtrToString(info->NormalizedPath);
  // Must neither deadlock nor hit a sharing violation, although a reader is waiting on the same
  // file. The access asked for includes no data access, so it does not conflict with the reader.
  auto same =
      h->sim->Fs().CreateFile(path, kWriteDac | kFileReadAttributes, kShareAll, kOpenExisting, 0);
  EXPECT_TRUE(same.has_value()) << path;
  if (same) {
    EXPECT_FALSE(h->sim->Fs().CloseHandle(*same));
  }
  // Transfers go in blocks of 4096, so the range is widened to block borders and cut at the end of
  // the file. Offset 5000 with length 100 becomes 4096 to 8192. Offset 8192 with length 1808 in a
  // file of 10000 bytes rounds up to 12288 and is cut to 10000.
  int64_t start = params->FetchData.RequiredFileOffset / 4096 * 4096;
  int64_t end = std::min<int64_t>(info->FileSize, (params->FetchData.RequiredFileOffset +
                                                   params->FetchData.RequiredLength + 4095) /
                                                      4096 * 4096);
  // Reply from another thread, in chunks of 4096, as a provider's task does.
  CfOperationInfo op = OpInfo(info, kCfOperationTypeTransferData);
  // The keys are captured by value, and the join keeps the callback from returning before the last
  // chunk has been accepted.
  std::thread([h, op, start, end] {
    for (int64_t at = start; at < end; at += 4096) {
      CfOperationParameters p;
      p.ParamSize = kCfTransferParamSize;
      int64_t len = std::min<int64_t>(4096, end - at);
      p.TransferData.Buffer = h->content.data() + at;
      p.TransferData.Offset = at;
      p.TransferData.Length = len;
      EXPECT_EQ(h->sim->Cf().CfExecute(&op, &p), S_OK);
    }
  }).join();
}

void OnFetchPlaceholders(const CfCallbackInfo* info, const CfCallbackParameters*) {
  auto* h = static_cast<Handler*>(info->CallbackContext);
  CfPlaceholderCreateInfo entries[3];
  // EXISTING differs only in case from a file the test has already put in the folder, so the
  // middle entry is meant to collide.
  const char16_t* names[] = {u"new.txt", u"EXISTING", u"Folder"};
  for (int i = 0; i < 3; ++i) {
    entries[i].RelativeFileName = names[i];
    entries[i].FileIdentity = "id";
    entries[i].FileIdentityLength = 2;
    entries[i].Flags = kCfPlaceholderCreateFlagMarkInSync;
    entries[i].Result = E_FAIL;
  }
  entries[0].FsMetadata.FileSize = 3;
  entries[2].FsMetadata.BasicInfo.FileAttributes = kFileAttributeDirectory;
  CfOperationInfo op = OpInfo(info, kCfOperationTypeTransferPlaceholders);
  CfOperationParameters p;
  p.ParamSize = kCfTransferParamSize;
  p.TransferPlaceholders.Flags = kCfOperationTransferPlaceholdersFlagDisableOnDemandPopulation;
  p.TransferPlaceholders.PlaceholderTotalCount = 3;
  p.TransferPlaceholders.PlaceholderArray = entries;
  p.TransferPlaceholders.PlaceholderCount = 3;
  // The operation succeeds as a whole even when one entry fails. The failure shows only in that
  // entry's Result and in the count of entries processed.
  EXPECT_EQ(h->sim->Cf().CfExecute(&op, &p), S_OK);
  std::lock_guard lock(h->mu);
  h->seen.push_back("listed " + std::to_string(p.TransferPlaceholders.EntriesProcessed));
  for (auto& e : entries) h->seen.push_back(fmt::format("result 0x{:08X}", e.Result));
}

void OnCancel(const CfCallbackInfo* info, const CfCallbackParameters*) {
  static_cast<Handler*>(info->CallbackContext)->cancels++;
}

// Notes the request, then answers it with verdict. The mutex is released before CfExecute, so the
// simulator is not called with it held.
void OnNotifyDelete(const CfCallbackInfo* info, const CfCallbackParameters* params) {
  auto* h = static_cast<Handler*>(info->CallbackContext);
  h->lastPid = info->ProcessInfo->ProcessId;
  {
    std::lock_guard lock(h->mu);
    h->seen.push_back("delete " + UTF16PtrToString(info->NormalizedPath) + " " +
                      std::to_string(params->Delete.Flags));
  }
  CfOperationInfo op = OpInfo(info, kCfOperationTypeAckDelete);
  CfOperationParameters p;
  p.ParamSize = kCfAckParamSize;
  p.AckDelete.CompletionStatus = h->verdict;
  EXPECT_EQ(h->sim->Cf().CfExecute(&op, &p), S_OK);
  // The first acknowledgement used up the request, so the same keys no longer name anything and a
  // repeat is refused.
  EXPECT_EQ(h->sim->Cf().CfExecute(&op, &p), HResultFromWin32(win32::kCloudFileInvalidRequest));
}

// A completion is only a notice: nothing is sent back for it.
void OnDeleteDone(const CfCallbackInfo* info, const CfCallbackParameters*) {
  auto* h = static_cast<Handler*>(info->CallbackContext);
  std::lock_guard lock(h->mu);
  h->seen.push_back("deleted " + UTF16PtrToString(info->NormalizedPath));
}

// Notes both paths and the flags, then lets verdict decide. The paths carry no volume name, so a
// file under C:\Root appears as \Root\f.
void OnNotifyRename(const CfCallbackInfo* info, const CfCallbackParameters* params) {
  auto* h = static_cast<Handler*>(info->CallbackContext);
  {
    std::lock_guard lock(h->mu);
    h->seen.push_back("rename " + UTF16PtrToString(info->NormalizedPath) + " -> " +
                      UTF16PtrToString(params->Rename.TargetPath) + " " +
                      std::to_string(params->Rename.Flags));
  }
  CfOperationInfo op = OpInfo(info, kCfOperationTypeAckRename);
  CfOperationParameters p;
  p.ParamSize = kCfAckParamSize;
  p.AckRename.CompletionStatus = h->verdict;
  EXPECT_EQ(h->sim->Cf().CfExecute(&op, &p), S_OK);
}

// The table is passed without a count, so the entry of type None has to stay last to end it.
const CfCallbackRegistration kTable[] = {
    {kCfCallbackTypeFetchData, OnFetchData},
    {kCfCallbackTypeCancelFetchData, OnCancel},
    {kCfCallbackTypeFetchPlaceholders, OnFetchPlaceholders},
    {kCfCallbackTypeNotifyDelete, OnNotifyDelete},
    {kCfCallbackTypeNotifyDeleteCompletion, OnDeleteDone},
    {kCfCallbackTypeNotifyRename, OnNotifyRename},
    {kCfCallbackTypeNone, nullptr},
};

// Adds a root that is registered and then connected to handler_, in that order, since only a
// registered root can be served.
class SimCallbackTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    RegisterRoot();
    Connect();
  }
  // Separate from SetUp so that a test can call it again after a disconnect or with a new
  // simulator. It also points the handler at the current one, which the callbacks use for their
  // replies.
  void Connect() {
    handler_.sim = sim_.get();
    ASSERT_EQ(sim_->Cf().CfConnectSyncRoot("C:\\Root", kTable, &handler_, 6, &key_), S_OK);
  }
  void TearDown() override {
    // Some tests end the simulator themselves, and some have already disconnected this key, so a
    // null pointer is skipped and the result ignored.
    if (sim_ != nullptr) (void)sim_->Cf().CfDisconnectSyncRoot(key_);
    SimTest::TearDown();
  }
  // Members of this class are destroyed before sim_ in the base class, while callback threads may
  // still use the handler. TearDown therefore ends the simulator before any destructor runs.
  Handler handler_;
  CfConnectionKey key_ = 0;
};

TEST_F(SimCallbackTest, ReadingMissingDataFetchesTheMissingPartAndStaysInSync) {
  handler_.content.resize(10000);
  for (size_t i = 0; i < handler_.content.size(); ++i)
    handler_.content[i] = static_cast<char>('a' + i % 26);
  ASSERT_THAT(Create("C:\\Root", {{u"f", 10000, "id", false}}), ElementsAre(S_OK));

  SimProgram reader(*sim_, 77);
  auto h = reader.Fs().CreateFile("C:\\Root\\f", kGenericRead, kFileShareRead, kOpenExisting, 0);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(reader.Fs().SetFilePointer(*h, 5000, kFileBegin).value_or(-1), 5000);
  char buf[100];
  ASSERT_EQ(reader.Fs().ReadFile(*h, buf, sizeof buf).value_or(0), 100u);
  EXPECT_EQ(std::string(buf, 100), handler_.content.substr(5000, 100));
  EXPECT_EQ(handler_.lastPid, 77u);
  SimPlaceholderState s = State("C:\\Root\\f");
  // The read wanted bytes 5000 to 5099, but the whole block around them was sent and is kept.
  EXPECT_THAT(s.ranges, ElementsAre(std::pair<int64_t, int64_t>(4096, 8192)));
  // Data arriving from the provider is not a local change, so it must not clear the in-sync state
  // as a program's write would.
  EXPECT_TRUE(s.inSync);

  // The whole file: only what is still missing is asked for, unaligned.
  Handle mine = Open("C:\\Root\\f", kFileReadAttributes, kShareAll);
  EXPECT_EQ(sim_->Cf().CfHydratePlaceholder(mine, 0, -1, 0), S_OK);
  Close(mine);
  EXPECT_FALSE(reader.Fs().CloseHandle(*h));
  // The first fetch carries the reader's exact range. The hydration then asks for the two gaps
  // around the block already present: 0 to 4096, and 8192 to 10000, which is 1808 bytes.
  EXPECT_THAT(handler_.fetches, ElementsAre(std::pair<int64_t, int64_t>(5000, 100),
                                            std::pair<int64_t, int64_t>(0, 4096),
                                            std::pair<int64_t, int64_t>(8192, 10000 - 8192)));
  s = State("C:\\Root\\f");
  EXPECT_EQ(s.onDisk, 10000);
  EXPECT_TRUE(s.inSync);
  EXPECT_EQ(*reader.ReadAll("C:\\Root\\f"), handler_.content);

  // Dehydrating punches the data out again.
  mine = Open("C:\\Root\\f", kWriteDac | kFileReadAttributes, kShareAll);
  EXPECT_EQ(sim_->Cf().CfDehydratePlaceholder(mine, 0, -1, 0), S_OK);
  Close(mine);
  EXPECT_EQ(State("C:\\Root\\f").onDisk, 0);
  EXPECT_TRUE(State("C:\\Root\\f").inSync);
}

TEST_F(SimCallbackTest, TransferDataIsCheckedStrictly) {
  handler_.silent = true;
  handler_.content = std::string(10000, 'z');
  ASSERT_THAT(Create("C:\\Root", {{u"f", 10000, "id", false}}), ElementsAre(S_OK));
  Handle h = Open("C:\\Root\\f", kFileReadAttributes, kShareAll);
  std::atomic<HRESULT> result{0};
  // Runs on a thread of its own, because the call blocks until the data sent below has arrived.
  std::thread hydrate([&] { result = sim_->Cf().CfHydratePlaceholder(h, 0, -1, 0); });
  // The transfer key exists only once the callback has run, so it must not be read before this.
  handler_.WaitFetched();
  // Without the request key the transfer key names the request.
  CfOperationInfo op;
  op.StructSize = kCfOperationInfoSizeWithoutRequestKey;
  op.Type = kCfOperationTypeTransferData;
  op.ConnectionKey = key_;
  op.TransferKey = handler_.transferKey;
  // Sends from the start of content whatever the offset. That does no harm here because every byte
  // of it is the same.
  auto send = [&](int64_t offset, int64_t length) {
    CfOperationParameters p;
    p.ParamSize = kCfTransferParamSize;
    p.TransferData.Buffer = handler_.content.data();
    p.TransferData.Offset = offset;
    p.TransferData.Length = length;
    return sim_->Cf().CfExecute(&op, &p);
  };
  const HRESULT invalid = HResultFromWin32(win32::kCloudFileInvalidRequest);
  EXPECT_EQ(send(100, 4096), invalid);   // unaligned offset
  EXPECT_EQ(send(0, 1000), invalid);     // unaligned length before the end
  EXPECT_EQ(send(8192, 4096), invalid);  // past the end
  // The two accepted transfers add up to 8192 + 1808 = 10000 bytes, which completes the hydration.
  // The refused ones before them left the request open.
  EXPECT_EQ(send(0, 8192), S_OK);
  EXPECT_EQ(send(8192, 10000 - 8192), S_OK);  // reaches the end
  hydrate.join();
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(send(0, 4096), invalid);  // the request is done
  Close(h);
}

// A provider may answer a fetch with more of the file than was asked for:
// data sent ahead is taken while the file is open in the same version, and
// a read it covers waits for no fetch of its own.
TEST_F(SimCallbackTest, DataSentAheadIsTakenWhileTheFileIsOpenInItsVersion) {
  handler_.silent = true;
  handler_.content = std::string(5 * 4096, 'q');
  for (size_t i = 0; i < handler_.content.size(); ++i)
    handler_.content[i] = static_cast<char>('a' + i % 23);
  ASSERT_THAT(Create("C:\\Root", {{u"f", 5 * 4096, "v1", false}}), ElementsAre(S_OK));
  SimProgram reader(*sim_, 77);
  auto h = reader.Fs().CreateFile("C:\\Root\\f", kGenericRead, kShareAll, kOpenExisting, 0);
  ASSERT_TRUE(h.has_value());
  // Runs on other threads too, so it hands its outcome back as a value. A short or failed read
  // gives a text that cannot equal the expected 100 bytes.
  auto readAt = [&](Handle on, int64_t at) {
    char buf[100];
    EXPECT_EQ(reader.Fs().SetFilePointer(on, at, kFileBegin).value_or(-1), at);
    auto n = reader.Fs().ReadFile(on, buf, sizeof buf);
    return n && *n == sizeof buf ? std::string(buf, sizeof buf) : std::string("failed");
  };
  auto send = [&](int64_t transferKey, int64_t offset, int64_t length) {
    CfOperationInfo op;
    op.StructSize = kCfOperationInfoSizeWithoutRequestKey;
    op.Type = kCfOperationTypeTransferData;
    op.ConnectionKey = key_;
    op.TransferKey = transferKey;
    CfOperationParameters p;
    p.ParamSize = kCfTransferParamSize;
    p.TransferData.Buffer = handler_.content.data() + offset;
    p.TransferData.Offset = offset;
    p.TransferData.Length = length;
    return sim_->Cf().CfExecute(&op, &p);
  };
  // Waits for the nth fetch and returns its transfer key under the same lock. The key is that of
  // the latest fetch, so it has to be called before another one is raised.
  auto waitFetches = [&](size_t n) {
    std::unique_lock lock(handler_.mu);
    handler_.cv.wait(lock, [&] { return handler_.fetches.size() >= n; });
    return handler_.transferKey;
  };
  const HRESULT invalid = HResultFromWin32(win32::kCloudFileInvalidRequest);

  std::string first;
  std::thread read1([&] { first = readAt(*h, 0); });
  int64_t key1 = waitFetches(1);
  EXPECT_EQ(send(key1, 0, 4096), S_OK);
  read1.join();
  EXPECT_EQ(first, handler_.content.substr(0, 100));
  EXPECT_EQ(send(key1, 4096, 4096), S_OK);  // ahead, after the read had its part
  // The block at 4096 was sent ahead, so this read returns without a callback and the count of
  // fetches stays at 1.
  EXPECT_EQ(readAt(*h, 4096), handler_.content.substr(4096, 100));
  EXPECT_EQ(handler_.fetches.size(), 1u);

  // A second read waits on its own fetch; data sent ahead for the first
  // answers it.
  std::string second;
  std::thread read2([&] { second = readAt(*h, 3 * 4096); });
  int64_t key2 = waitFetches(2);
  EXPECT_NE(key2, key1);
  // The waiting read is released by the arrival of its data, whichever key that data came under.
  EXPECT_EQ(send(key1, 3 * 4096, 4096), S_OK);
  read2.join();
  EXPECT_EQ(second, handler_.content.substr(3 * 4096, 100));
  EXPECT_EQ(send(key1, 0, 1000), invalid);  // still checked strictly

  // Another version: what was fetched for the first never lands in it.
  Handle mine = Open("C:\\Root\\f", kWriteDac | kFileReadAttributes, kShareAll);
  // Changes the identity and drops the data while the reader's handle is still open.
  // CfDehydratePlaceholder is refused in that situation, but this update is not.
  ASSERT_EQ(sim_->Cf().CfUpdatePlaceholder(mine, nullptr, "v2", 2,
                                           kCfUpdateFlagMarkInSync | kCfUpdateFlagDehydrate),
            S_OK);
  Close(mine);
  // The key belongs to the version before the update. Accepting it would mix old content into the
  // new file.
  EXPECT_EQ(send(key1, 2 * 4096, 4096), invalid);
  EXPECT_EQ(State("C:\\Root\\f").onDisk, 0);

  // Once the file's last handle closed, nothing more is taken.
  std::string third;
  std::thread read3([&] { third = readAt(*h, 0); });
  int64_t key3 = waitFetches(3);
  EXPECT_EQ(send(key3, 0, 4096), S_OK);
  read3.join();
  EXPECT_EQ(send(key3, 4096, 4096), S_OK);
  EXPECT_OK(reader.Fs().CloseHandle(*h));
  EXPECT_EQ(send(key3, 2 * 4096, 4096), invalid);
  // The two blocks accepted before the close are kept, 8192 bytes; the third never arrived.
  EXPECT_EQ(State("C:\\Root\\f").onDisk, 2 * 4096);
}

TEST_F(SimCallbackTest, ASilentHandlerIsEndedByTheTimeOut) {
  handler_.silent = true;
  ASSERT_THAT(Create("C:\\Root", {{u"f", 100, "id", false}}), ElementsAre(S_OK));
  Handle h = Open("C:\\Root\\f", kFileReadAttributes, kShareAll);
  std::atomic<HRESULT> result{0};
  std::thread hydrate([&] { result = sim_->Cf().CfHydratePlaceholder(h, 0, -1, 0); });
  // Waits until the request sleeps on the fake clock. If time were moved before that, the 60
  // seconds could start counting after the jump and the join below would never return.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(sim_->PendingRequests(), 1);
  clock_.Advance(std::chrono::seconds(61));
  hydrate.join();
  EXPECT_EQ(result, HResultFromWin32(win32::kCloudFileRequestTimeout));
  EXPECT_EQ(sim_->PendingRequests(), 0);
  Close(h);
  sim_.reset();  // joins the callback threads, the cancellation among them
  // The time-out also tells the provider, exactly once, that its answer is no longer wanted.
  EXPECT_EQ(handler_.cancels, 1);
}

TEST_F(SimCallbackTest, ADisconnectFailsWhatIsPending) {
  handler_.silent = true;
  ASSERT_THAT(Create("C:\\Root", {{u"f", 100, "id", false}}), ElementsAre(S_OK));
  Handle h = Open("C:\\Root\\f", kFileReadAttributes, kShareAll);
  std::atomic<HRESULT> result{0};
  std::thread hydrate([&] { result = sim_->Cf().CfHydratePlaceholder(h, 0, -1, 0); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // The clock is not advanced, so the hydration can only end through this call and not by its time
  // limit.
  ASSERT_EQ(sim_->Cf().CfDisconnectSyncRoot(key_), S_OK);
  hydrate.join();
  EXPECT_EQ(result, HResultFromWin32(win32::kCloudFileProviderNotRunning));
  Close(h);
  // Shows that the root can be connected again and gives TearDown a live key.
  Connect();
}

TEST_F(SimCallbackTest, TheProductsOwnDeleteRaisesACallbackItAcknowledges) {
  ASSERT_THAT(Create("C:\\Root", {{u"f", 0, "id", false}, {u"g", 0, "id2", false}}),
              ElementsAre(S_OK, S_OK));
  Handle h = Open("C:\\Root\\f", kDelete | kFileReadAttributes, 0);
  // The callback has run by the time this returns, so the process id can be checked on the next
  // line, before the close removes the file.
  ASSERT_OK(sim_->Fs().SetFileDisposition(h, true));
  EXPECT_EQ(handler_.lastPid, 4242u);  // the product's own process
  Close(h);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/c/Root/f"));

  // A refusal keeps the file.
  handler_.verdict = kStatusCloudFileNotInSync;
  SimProgram explorer(*sim_, 1234);
  // The status given by the handler comes back to the deleting program as the matching Win32
  // error.
  EXPECT_EQ(Number(explorer.Delete("C:\\Root\\g")), win32::kCloudFileNotInSync);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/c/Root/g"));
  // Joins the callback threads, so the completion notice is certain to be recorded and seen can be
  // read without the lock. The refused delete of g leaves no such notice.
  sim_.reset();
  // The completion notice runs on a thread of its own, unordered with the
  // next delete.
  EXPECT_THAT(handler_.seen, UnorderedElementsAre("delete \\Root\\f 0", "deleted \\Root\\f",
                                                  "delete \\Root\\g 0"));
}

TEST_F(SimCallbackTest, ADeletionRolledBackRaisesAnUndelete) {
  ASSERT_THAT(Create("C:\\Root", {{u"f", 0, "id", false}}), ElementsAre(S_OK));
  SimProgram explorer(*sim_, 1234);
  auto h = explorer.Fs().CreateFile("C:\\Root\\f", kDelete | kFileReadAttributes, kShareAll,
                                    kOpenExisting, 0);
  ASSERT_TRUE(h.has_value());
  // Clearing a disposition that was never set tells the provider nothing.
  ASSERT_OK(explorer.Fs().SetFileDisposition(*h, false));
  ASSERT_OK(explorer.Fs().SetFileDisposition(*h, true));
  ASSERT_OK(explorer.Fs().SetFileDisposition(*h, false));
  ASSERT_OK(explorer.Fs().CloseHandle(*h));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/c/Root/f"));
  std::lock_guard lock(handler_.mu);
  // Three calls lead to two callbacks: the first clear is silent, the set reports flags 0 and the
  // rollback reports flags 2. Since the deletion was undone, no completion follows.
  EXPECT_THAT(handler_.seen, ElementsAre("delete \\Root\\f 0", "delete \\Root\\f 2"));
}

TEST_F(SimCallbackTest, MovesRaiseRenameWithScopeFlags) {
  ASSERT_THAT(Create("C:\\Root", {{u"f", 0, "id", false}, {u"Dir", 0, "d", true}}),
              ElementsAre(S_OK, S_OK));
  ASSERT_OK(sim_->Fs().CreateDirectory("C:\\Out"));
  SimProgram explorer(*sim_, 1234);
  EXPECT_OK(explorer.Move("C:\\Root\\f", "C:\\Root\\Dir\\g"));
  EXPECT_OK(explorer.Move("C:\\Root\\Dir", "C:\\Out\\Dir"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/c/Out/Dir/g"));
  std::lock_guard lock(handler_.mu);
  // The number at the end is the flags value: 6 for a file moved within the root, 3 for a folder
  // moved out of it. The folder's move raises one callback, with none for the file g that goes
  // along inside it.
  EXPECT_THAT(handler_.seen, ElementsAre("rename \\Root\\f -> \\Root\\Dir\\g 6",
                                         "rename \\Root\\Dir -> \\Out\\Dir 3"));
}

TEST_F(SimCallbackTest, AFolderListingOnDemandCreatesWhatTheHandlerSends) {
  ASSERT_OK(sim_->Fs().CreateDirectory("C:\\Root\\Sub"));
  Write("C:\\Root\\Sub\\existing", "mine");
  // Raises the callback a folder listing would cause and gives back the handler's completion
  // status.
  auto status = sim_->RaiseFetchPlaceholders("C:\\Root\\Sub");
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*status, kStatusSuccess);
  {
    std::lock_guard lock(handler_.mu);
    // Three entries were sent and two created. The middle result, 0x800700B7, is the HRESULT for
    // an item that already exists.
    EXPECT_THAT(handler_.seen, ElementsAre("listed 2", "result 0x00000000", "result 0x800700B7",
                                           "result 0x00000000"));
  }
  EXPECT_EQ(State("C:\\Root\\Sub\\new.txt").size, 3);
  EXPECT_TRUE(State("C:\\Root\\Sub\\Folder").placeholder);
  EXPECT_FALSE(State("C:\\Root\\Sub\\existing").placeholder);
}

TEST_F(SimCallbackTest, TwoRootsAreServedAtOnce) {
  ASSERT_OK(sim_->Fs().CreateDirectory("C:\\Second"));
  CfSyncRegistration reg;
  reg.StructSize = sizeof reg;
  CfSyncPolicies policies;
  ASSERT_EQ(sim_->Cf().CfRegisterSyncRoot("C:\\Second", &reg, &policies, 0), S_OK);
  // Lives on the stack and is reached by callbacks through the connection, so its root is
  // disconnected at the end of the test, before it goes out of scope.
  Handler second;
  second.sim = sim_.get();
  second.content = std::string(9000, '2');
  CfConnectionKey key2 = 0;
  ASSERT_EQ(sim_->Cf().CfConnectSyncRoot("C:\\Second", kTable, &second, 6, &key2), S_OK);
  EXPECT_NE(key2, key_);
  // The two roots hold different bytes, so data delivered to the wrong handler or file would show
  // in the comparison.
  handler_.content = std::string(9000, '1');
  ASSERT_THAT(Create("C:\\Root", {{u"f", 9000, "1", false}}), ElementsAre(S_OK));
  ASSERT_THAT(Create("C:\\Second", {{u"f", 9000, "2", false}}), ElementsAre(S_OK));
  SimProgram a(*sim_, 10), b(*sim_, 11);
  base::Result<std::string> ra, rb;
  std::thread ta([&] { ra = a.ReadAll("C:\\Root\\f"); });
  std::thread tb([&] { rb = b.ReadAll("C:\\Second\\f"); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra.value_or(""), handler_.content);
  EXPECT_EQ(rb.value_or(""), second.content);
  EXPECT_EQ(sim_->Cf().CfDisconnectSyncRoot(key2), S_OK);
}

TEST_F(SimCallbackTest, TheOlderCallbackRecordLacksTheRequestKey) {
  ASSERT_EQ(sim_->Cf().CfDisconnectSyncRoot(key_), S_OK);
  // The root is not registered again: the registration is read back from the state folder. Connect
  // then has to run, because the connection belonged to the old simulator.
  sim_ = NewSim(true);
  Connect();
  handler_.content = std::string(5000, 'q');
  ASSERT_THAT(Create("C:\\Root", {{u"f", 5000, "id", false}}), ElementsAre(S_OK));
  SimProgram reader(*sim_, 8);
  EXPECT_EQ(*reader.ReadAll("C:\\Root\\f"), handler_.content);
  // The full read above therefore worked with the transfer key alone, as OpInfo leaves out the
  // request key for a record this short.
  EXPECT_EQ(handler_.lastStructSize, kCfCallbackInfoSizeWithoutRequestKey);
}

TEST_F(SimCallbackTest, ARestartSeesWhatWindowsWouldKeep) {
  std::string big(4096, 'i');
  handler_.content = std::string(8192, 'c');
  ASSERT_THAT(Create("C:\\Root", {{u"f", 8192, big, false}}), ElementsAre(S_OK));
  Handle h = Open("C:\\Root\\f", kWriteDac | kFileReadAttributes, kShareAll);
  // Asking for 100 bytes brings in the whole first block, which is the range 0 to 4096 expected
  // after the restart.
  ASSERT_EQ(sim_->Cf().CfHydratePlaceholder(h, 0, 100, 0), S_OK);
  ASSERT_EQ(sim_->Cf().CfSetPinState(h, kCfPinStatePinned, 0), S_OK);
  Close(h);
  Handle open = Open("C:\\Root\\f", kFileReadAttributes, kShareAll);
  (void)open;

  sim_ = NewSim();  // the handle, the connection and requests are gone with the old one
  // The handler still pointed at the simulator just destroyed; its callbacks would use that
  // pointer.
  handler_.sim = sim_.get();
  SimPlaceholderState s = State("C:\\Root\\f");
  EXPECT_TRUE(s.placeholder);
  EXPECT_EQ(s.identity, big);
  EXPECT_EQ(s.pinState, kCfPinStatePinned);
  EXPECT_THAT(s.ranges, ElementsAre(std::pair<int64_t, int64_t>(0, 4096)));
  EXPECT_TRUE(State("C:\\Root").syncRoot);
  Handle again = Open("C:\\Root\\f", kDelete, 0);  // nothing holds it any more
  Close(again);
  // Stores the new key in key_, so TearDown disconnects this connection and not the lost one.
  EXPECT_EQ(sim_->Cf().CfConnectSyncRoot("C:\\Root", kTable, &handler_, 6, &key_), S_OK);
}

}  // namespace
}  // namespace davevizida::platform

namespace davevizida::platform {
namespace {

// The records of a FILE_NOTIFY_INFORMATION buffer as "action name".
std::vector<std::string> ParseNotifications(const unsigned char* buf, uint32_t n) {
  std::vector<std::string> out;
  uint32_t at = 0;
  // Records are chained: each starts with the distance to the next, the action and the length of
  // the name, four bytes apiece, and the name follows at offset 12. The loop needs room for a
  // whole header before it reads one.
  while (at + kFileNotifyInformationHeaderSize <= n) {
    uint32_t next, action, length;
    std::memcpy(&next, buf + at, 4);
    std::memcpy(&action, buf + at + 4, 4);
    std::memcpy(&length, buf + at + 8, 4);
    // The length counts bytes and the name has no terminator, so a\b.txt with 7 characters gives
    // 14. That record takes 26 bytes, so with alignment to 4 the next one starts at 28 or later.
    std::u16string name(length / 2, u'\0');
    std::memcpy(name.data(), buf + at + 12, length);
    out.push_back(std::to_string(action) + " " + UTF16ToString(name));
    // A distance of zero marks the last record; without this test the loop would read the same
    // record again and again.
    if (next == 0) break;
    EXPECT_EQ(next % 4, 0u);
    at += next;
  }
  return out;
}

// Watches C:\W with one overlapped handle. A test calls Issue, makes its changes and then calls
// Wait. The pending read writes into buf_, so the buffer must be left alone between the two calls.
class SimWatchTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ASSERT_OK(sim_->Fs().CreateDirectory("C:\\W"));
    ASSERT_OK(sim_->Fs().CreateDirectory("C:\\W\\a"));
    dir_h_ = Open("C:\\W", kFileListDirectory, kShareAll, kOpenExisting,
                  kFileFlagBackupSemantics | kFileFlagOverlapped);
  }
  void TearDown() override {
    // Has to come before the base class ends the simulator, which is needed to close the handle.
    Close(dir_h_);
    SimTest::TearDown();
  }
  void Issue(uint32_t size = sizeof buf_) {
    ASSERT_OK(sim_->Fs().ReadDirectoryChanges(dir_h_, buf_, size, true, 0x1F));
  }
  // Blocks until the read issued last has finished, then decodes what it wrote. An error is
  // wrapped anew because the two result types differ.
  base::Result<std::vector<std::string>> Wait() {
    auto n = sim_->Fs().GetOverlappedResult(dir_h_, true);
    if (!n) return base::Fail(n.error());
    return ParseNotifications(buf_, *n);
  }
  Handle dir_h_ = kInvalidHandle;
  // ReadDirectoryChanges on Windows needs a buffer aligned to 4 bytes; this is stricter. The size
  // leaves ample room, so only a test that passes a smaller one overflows.
  alignas(8) unsigned char buf_[65536];
};

TEST_F(SimWatchTest, ChangesInTheTreeComeAsRecordsRelativeToTheRoot) {
  Issue();
  Write("C:\\W\\a\\b.txt", "data");
  auto changes = Wait();
  ASSERT_TRUE(changes.has_value()) << changes.error().Text();
  ASSERT_FALSE(changes->empty());
  // One write can give several records, the creation first and changes after it. Only the first is
  // fixed; the others just have to name the same file.
  EXPECT_EQ(changes->front(), "1 a\\b.txt");
  for (const std::string& c : *changes) EXPECT_THAT(c, ::testing::EndsWith(" a\\b.txt"));

  Issue();
  SimProgram program(*sim_, 3);
  ASSERT_OK(program.Move("C:\\W\\a\\b.txt", "C:\\W\\c.txt"));
  // A move inside the tree comes as a pair, the old name with action 4 and then the new name with
  // action 5, both relative to C:\W.
  EXPECT_THAT(*Wait(), ElementsAre("4 a\\b.txt", "5 c.txt"));

  // A folder that appears is watched from then on.
  Issue();
  ASSERT_OK(sim_->Fs().CreateDirectory("C:\\W\\new"));
  EXPECT_THAT(*Wait(), ElementsAre("1 new"));
  Issue();
  ASSERT_OK(program.Delete("C:\\W\\c.txt"));
  // The folder new did not exist when the handle was opened, so a record for a file inside it
  // proves that it was picked up on the way.
  Write("C:\\W\\new\\x", "1");
  auto more = Wait();
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(more->front(), "2 c.txt");
  EXPECT_EQ((*more)[1], "1 new\\x");
}

TEST_F(SimWatchTest, MoreChangesThanTheBufferHoldsOverflow) {
  // A record for a name like file-0 takes 12 bytes of header and 12 of name, so two fit into 64
  // bytes and ten cannot.
  Issue(64);
  for (int i = 0; i < 10; ++i) Write("C:\\W\\file-" + std::to_string(i), "x");
  auto changes = Wait();
  ASSERT_FALSE(changes.has_value());
  // An overflow gives no partial list: the caller learns only that changes were lost and that it
  // has to list the folder again.
  EXPECT_EQ(Number(changes.error()), win32::kNotifyEnumDir);
  // The next read starts afresh.
  Issue();
  Write("C:\\W\\one", "y");
  EXPECT_EQ(Wait()->front(), "1 one");
}

TEST_F(SimWatchTest, ACancelEndsTheWaitingRead) {
  Issue();
  base::Result<std::vector<std::string>> result;
  // Waits on another thread because GetOverlappedResult blocks here and nothing in C:\W changes to
  // end it.
  std::thread reader([&] { result = Wait(); });
  // The cancel may come before or after the reader waits; it ends the read
  // either way.
  ASSERT_OK(sim_->Fs().CancelIoEx(dir_h_));
  reader.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(Number(result.error()), win32::kOperationAborted);
}

TEST_F(SimWatchTest, APinShowsAsAnAttributeChange) {
  ASSERT_OK(sim_->Fs().CreateDirectory("C:\\W\\root"));
  CfSyncRegistration reg;
  reg.StructSize = sizeof reg;
  CfSyncPolicies policies;
  ASSERT_EQ(sim_->Cf().CfRegisterSyncRoot("C:\\W\\root", &reg, &policies, 0), S_OK);
  ASSERT_THAT(Create("C:\\W\\root", {{u"p", 0, "id", false}}), ElementsAre(S_OK));
  // Issued after the placeholder was created, so the first record comes from the pin and not from
  // the creation.
  Issue();
  Handle h = Open("C:\\W\\root\\p", kWriteDac | kFileReadAttributes, kShareAll);
  ASSERT_EQ(sim_->Cf().CfSetPinState(h, kCfPinStatePinned, 0), S_OK);
  Close(h);
  auto changes = Wait();
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(changes->front(), "3 root\\p");
}

}  // namespace
}  // namespace davevizida::platform
