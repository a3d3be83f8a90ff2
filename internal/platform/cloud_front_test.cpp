/*
 * Drives a mounted CloudFront with shell commands and system calls, on top of a SimPlatform whose
 * cloud provider is scripted here. A command on the mount becomes a platform call; where that
 * needs the provider, a callback from kTable logs the request in Provider and answers it through
 * CfExecute. The tests then compare the command's result, that log and the backing folder below
 * the mount. Provider is shared by the callbacks and the test body, so its mutex guards the script
 * and the log. The fixture registers and connects the sync root before it mounts, and unmounts
 * before it disconnects.
 */
#include "internal/platform/cloud_front.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "internal/platform/cloud_sim.h"
#include "internal/platform/win_types.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/shell.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::platform {
namespace {

using ::testing::ElementsAre;

// A provider scripted for the front's tests: files' content by name, every
// delete and rename asked is answered with the verdict.
struct Provider {
  // Borrowed from the fixture, which sets it before connecting; the callbacks answer through it.
  SimPlatform* sim = nullptr;
  std::mutex mu;
  std::map<std::string, std::string> content;  // by the name below the root
  // One line for each request, such as "fetch big.bin" or "rename old.txt new.txt", in the order
  // in which the callbacks took the lock.
  std::vector<std::string> seen;
  NTSTATUS verdict = kStatusSuccess;
  bool silent = false;  // fetches are never answered
};

// Copies the three keys of the request into the answer, so that CfExecute can match it to the
// request still waiting.
CfOperationInfo OpInfo(const CfCallbackInfo* info, uint32_t type) {
  CfOperationInfo op;
  op.StructSize = sizeof(CfOperationInfo);
  op.Type = type;
  op.ConnectionKey = info->ConnectionKey;
  op.TransferKey = info->TransferKey;
  op.RequestKey = info->RequestKey;
  return op;
}

// The part after the last backslash. Without a backslash rfind gives npos, and npos + 1 is 0, so
// the whole path is returned.
std::string nameOf(const CfCallbackInfo* info) {
  std::string path = UTF16PtrToString(info->NormalizedPath);
  return path.substr(path.rfind('\\') + 1);
}

// Answers a fetch with the bytes of content, or leaves it pending when silent is set. The data is
// copied under the lock and sent after the lock is released.
void OnFetchData(const CfCallbackInfo* info, const CfCallbackParameters* params) {
  auto* p = static_cast<Provider*>(info->CallbackContext);
  std::string data;
  {
    std::lock_guard lock(p->mu);
    p->seen.push_back("fetch " + nameOf(info));
    // The request is logged but never executed, so it stays pending until the connection goes.
    if (p->silent) return;
    data = p->content[nameOf(info)];
  }
  CfOperationInfo op = OpInfo(info, kCfOperationTypeTransferData);
  // The answer is widened to whole 4096-byte blocks, and only the end of the file may break the
  // alignment. A request for 100 bytes at 5000 starts at 4096 and ends at 8192; in a file of 6000
  // bytes it ends at 6000.
  int64_t start = params->FetchData.RequiredFileOffset / 4096 * 4096;
  int64_t end = std::min<int64_t>(
      static_cast<int64_t>(data.size()),
      (params->FetchData.RequiredFileOffset + params->FetchData.RequiredLength + 4095) / 4096 *
          4096);
  CfOperationParameters t;
  t.ParamSize = kCfTransferParamSize;
  // Points into the local copy, which has to live until CfExecute returns.
  t.TransferData.Buffer = data.data() + start;
  t.TransferData.Offset = start;
  t.TransferData.Length = end - start;
  EXPECT_EQ(p->sim->Cf().CfExecute(&op, &t), S_OK);
}

// Logs the delete and answers it with the verdict, read under the same lock, so a test that
// changes the verdict beforehand decides this answer.
void OnNotifyDelete(const CfCallbackInfo* info, const CfCallbackParameters*) {
  auto* p = static_cast<Provider*>(info->CallbackContext);
  NTSTATUS verdict;
  {
    std::lock_guard lock(p->mu);
    p->seen.push_back("delete " + nameOf(info));
    verdict = p->verdict;
  }
  CfOperationInfo op = OpInfo(info, kCfOperationTypeAckDelete);
  CfOperationParameters a;
  a.ParamSize = kCfAckParamSize;
  a.AckDelete.CompletionStatus = verdict;
  EXPECT_EQ(p->sim->Cf().CfExecute(&op, &a), S_OK);
}

// Works like OnNotifyDelete, but logs the old and the new name, both without their folders.
void OnNotifyRename(const CfCallbackInfo* info, const CfCallbackParameters* params) {
  auto* p = static_cast<Provider*>(info->CallbackContext);
  NTSTATUS verdict;
  {
    std::lock_guard lock(p->mu);
    std::string target = UTF16PtrToString(params->Rename.TargetPath);
    p->seen.push_back("rename " + nameOf(info) + " " + target.substr(target.rfind('\\') + 1));
    verdict = p->verdict;
  }
  CfOperationInfo op = OpInfo(info, kCfOperationTypeAckRename);
  CfOperationParameters a;
  a.ParamSize = kCfAckParamSize;
  a.AckRename.CompletionStatus = verdict;
  EXPECT_EQ(p->sim->Cf().CfExecute(&op, &a), S_OK);
}

// The kCfCallbackTypeNone entry ends the table; it is passed without a length, so that entry has
// to stay last.
const CfCallbackRegistration kTable[] = {
    {kCfCallbackTypeFetchData, OnFetchData},
    {kCfCallbackTypeNotifyDelete, OnNotifyDelete},
    {kCfCallbackTypeNotifyRename, OnNotifyRename},
    {kCfCallbackTypeNone, nullptr},
};

testkit::ShellRun sh(const std::string& command) {
  return testkit::Shell(command);
}
std::string q(const std::string& s) {
  return testkit::ShellQuote(s);
}

class CloudFrontTest : public ::testing::Test {
 protected:
  // Skips the test where FUSE cannot be used. It fails instead only if DZ_REQUIRE_SERVICES is set,
  // /dev/fuse exists and the user is root, so that such a machine cannot pass by skipping.
  void SetUp() override {
    if (base::Error why = CloudFrontUnusable(temp.path())) {
      if (std::getenv("DZ_REQUIRE_SERVICES") != nullptr && ::access("/dev/fuse", F_OK) == 0 &&
          ::geteuid() == 0)
        FAIL() << why.Text();
      GTEST_SKIP() << "no usable FUSE here: " << why.Text();
    }
    ::mkdir(temp.file("c").c_str(), 0700);
    ::mkdir(mnt.c_str(), 0700);
    sim = std::make_unique<SimPlatform>(SimOptions{.stateDir = temp.file("cf")});
    if (base::Error err = sim->AddVolume("C:", temp.file("c"))) GTEST_SKIP() << err.Text();
    ASSERT_OK(sim->Fs().CreateDirectory("C:\\Root"));
    CfSyncRegistration reg;
    reg.StructSize = sizeof reg;
    reg.ProviderName = u"Test";
    reg.ProviderVersion = u"1";
    CfSyncPolicies policies;
    policies.StructSize = sizeof policies;
    ASSERT_EQ(sim->Cf().CfRegisterSyncRoot("C:\\Root", &reg, &policies,
                                           kCfRegisterFlagUpdate | kCfRegisterFlagMarkInSyncOnRoot),
              S_OK);
    // Set before the connect, since a callback may need it as soon as the connection stands.
    provider.sim = sim.get();
    ASSERT_EQ(sim->Cf().CfConnectSyncRoot("C:\\Root", kTable, &provider, 6, &key), S_OK);
    // The two flags record how far the setup came, so that TearDown undoes only what was done.
    connected = true;
    ASSERT_OK(front.Mount(*sim, "C:\\Root", mnt));
    mounted = true;
  }
  void TearDown() override {
    // Unmounted also when the test failed, so that no mount outlives it.
    if (mounted) {
      EXPECT_OK(front.Unmount());
    }
    if (connected) (void)sim->Cf().CfDisconnectSyncRoot(key);
  }
  // An online-only file in the cloud.
  void Place(const std::string& name, const std::string& data) {
    {
      std::lock_guard lock(provider.mu);
      provider.content[name] = data;
    }
    // Each byte becomes one UTF-16 unit, so the names given here have to be ASCII.
    std::u16string wide(name.begin(), name.end());
    CfPlaceholderCreateInfo info;
    info.RelativeFileName = wide.c_str();
    info.FsMetadata.FileSize = static_cast<int64_t>(data.size());
    info.FsMetadata.BasicInfo.FileAttributes = kFileAttributeNormal;
    // Seconds since 1970 turned into 100 ns units and moved to the FILETIME epoch. Every placed
    // file gets this same time.
    info.FsMetadata.BasicInfo.LastWriteTime = 1700000000LL * 10000000 + kFiletimeUnixEpoch;
    info.FileIdentity = "id";
    info.FileIdentityLength = 2;
    info.Flags = kCfPlaceholderCreateFlagMarkInSync;
    uint32_t processed = 0;
    ASSERT_EQ(sim->Cf().CfCreatePlaceholders("C:\\Root", &info, 1, 0, &processed), S_OK);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(provider.mu);
    return provider.seen;
  }
  std::string at(const std::string& name) { return mnt + "/" + name; }
  std::string backing(const std::string& name) { return temp.file("c") + "/Root/" + name; }

  // Declared first because mnt is initialised from it, and so destroyed last, after the front and
  // the platform that work inside it.
  testkit::TempDir temp;
  std::string mnt = temp.file("mnt");
  std::unique_ptr<SimPlatform> sim;
  Provider provider;
  CfConnectionKey key = 0;
  bool connected = false;
  CloudFront front;
  bool mounted = false;
};

TEST_F(CloudFrontTest, PlaceholdersShowTheirSizeAndTakeNoRoomUntilRead) {
  std::string data(300000, 'x');
  // A repeating alphabet rather than one letter: 4096 is no multiple of 26, so a block served one
  // page off would change the output.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  Place("big.bin", data);
  testkit::ShellRun ls = sh("ls -l " + q(mnt));
  EXPECT_THAT(ls.out, ::testing::HasSubstr(" 300000 "));
  // Nothing is local yet, so the file shows its full size in ls but no blocks in du.
  EXPECT_EQ(sh("du -k " + q(at("big.bin"))).out, "0\t" + at("big.bin") + "\n");
  testkit::ShellRun cat = sh("cat " + q(at("big.bin")));
  EXPECT_EQ(cat.code, 0);
  EXPECT_EQ(cat.out, data);
  EXPECT_THAT(Seen(), ::testing::Contains("fetch big.bin"));
  testkit::ShellRun du = sh("du -k " + q(at("big.bin")));
  // 300000 bytes are about 293 KiB; the bound leaves a little room for how blocks are counted.
  EXPECT_GE(std::atoi(du.out.c_str()), 290) << du.out;
  EXPECT_EQ(sh("find " + q(mnt) + " -type f").out, at("big.bin") + "\n");
}

// A file read once is served from the kernel's pages while it stays the
// same; once the provider put another version of it in place (same size,
// same time), the next read gives the new bytes.
TEST_F(CloudFrontTest, AFileTheProviderChangedIsNeverReadFromOldPages) {
  std::string first(100000, 'a');
  std::string second(100000, 'b');
  Place("doc.txt", first);
  EXPECT_EQ(sh("cat " + q(at("doc.txt"))).out, first);
  EXPECT_EQ(sh("cat " + q(at("doc.txt"))).out, first);
  {
    std::lock_guard lock(provider.mu);
    // Changed before the dehydration, so that the next fetch can only find the new bytes.
    provider.content["doc.txt"] = second;
  }
  Handle h = sim->Fs()
                 .CreateFile("C:\\Root\\doc.txt", kWriteDac | kFileReadAttributes,
                             kFileShareRead | kFileShareWrite | kFileShareDelete, kOpenExisting, 0)
                 .value_or(kInvalidHandle);
  ASSERT_NE(h, kInvalidHandle);
  // No metadata is passed, so size and time stay as they were; dropping the local bytes makes the
  // next read ask the provider again.
  ASSERT_EQ(sim->Cf().CfUpdatePlaceholder(h, nullptr, "v2", 2,
                                          kCfUpdateFlagMarkInSync | kCfUpdateFlagDehydrate),
            S_OK);
  ASSERT_OK(sim->Fs().CloseHandle(h));
  EXPECT_EQ(sh("cat " + q(at("doc.txt"))).out, second);
  // 100000 bytes fill 25 blocks of 4 KiB, which is 100 KiB: the file is wholly local again after
  // the read.
  EXPECT_EQ(sh("du -k " + q(at("doc.txt"))).out.substr(0, 3), "100");
}

TEST_F(CloudFrontTest, ProgramsWriteDeleteAndRenameThroughThePlatform) {
  Place("notes.txt", "one\n");
  EXPECT_EQ(sh("echo two >> " + q(at("notes.txt"))).code, 0);
  EXPECT_EQ(sh("cat " + q(at("notes.txt"))).out, "one\ntwo\n");
  // The file grew from 4 to 8 bytes, so it no longer fits the size recorded with its in-sync mark.
  auto state = sim->State("C:\\Root\\notes.txt");
  ASSERT_OK(state);
  EXPECT_FALSE(state->inSync) << "a changed placeholder is no longer in sync";

  EXPECT_EQ(sh("cp " + q(at("notes.txt")) + " " + q(at("copy.txt"))).code, 0);
  // Read from the backing folder, past the mount, to prove that the copy reached the disk.
  std::ifstream copy(backing("copy.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "one\ntwo\n");

  Place("cut.txt", "online only");
  EXPECT_EQ(sh("truncate -s 6 " + q(at("cut.txt"))).code, 0);
  EXPECT_EQ(sh("cat " + q(at("cut.txt"))).out, "online");
  EXPECT_EQ(
      sh("touch -d 2001-02-03 " + q(at("cut.txt")) + " && date -r " + q(at("cut.txt")) + " +%Y")
          .out,
      "2001\n");

  Place("old.txt", "o");
  EXPECT_EQ(sh("mv " + q(at("old.txt")) + " " + q(at("new.txt"))).code, 0);
  Place("gone.txt", "g");
  EXPECT_EQ(sh("rm " + q(at("gone.txt"))).code, 0);
  // A superset, because the reads above left fetch lines in the same log.
  EXPECT_THAT(Seen(), ::testing::IsSupersetOf(
                          {std::string("rename old.txt new.txt"), std::string("delete gone.txt")}));
  EXPECT_EQ(::access(backing("gone.txt").c_str(), F_OK), -1);
  EXPECT_EQ(::access(backing("new.txt").c_str(), F_OK), 0);
}

TEST_F(CloudFrontTest, ARefusedDeleteOrRenameChangesNothing) {
  Place("keep.txt", "k");
  Place("other.txt", "o");
  {
    std::lock_guard lock(provider.mu);
    provider.verdict = kStatusCloudFileNotInSync;
  }
  EXPECT_NE(sh("rm " + q(at("keep.txt"))).code, 0);
  // Called directly, since the shell's rm shows only an exit code and not the errno.
  EXPECT_EQ(::unlink(at("keep.txt").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  // Over a file: its deletion is asked first, and the refusal keeps both.
  EXPECT_EQ(::rename(at("other.txt").c_str(), at("keep.txt").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(::access(backing("keep.txt").c_str(), F_OK), 0);
  EXPECT_EQ(::access(backing("other.txt").c_str(), F_OK), 0);
}

TEST_F(CloudFrontTest, NamesWindowsRefusesAndOtherBadRequestsGetTheirErrno) {
  struct Case {
    std::string name;
    int err;
  } cases[] = {
      {"back\\slash", EINVAL},
      {"bad\xff", EINVAL},
      {"what?", EINVAL},
      {"a:b", EINVAL},
  };
  for (const Case& c : cases) {
    int fd = ::open(at(c.name).c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_EQ(fd, -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
    if (fd >= 0) ::close(fd);
  }
  ASSERT_EQ(::mkdir(at("Folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(at("Other").c_str(), 0700), 0);
  // Linux itself would let an empty folder be replaced; through the front the rename fails.
  EXPECT_EQ(::rename(at("Other").c_str(), at("Folder").c_str()), -1) << "never over a folder";
  EXPECT_EQ(errno, EEXIST);
  // Made in the backing folder, so the refusal rests on what is on disk and not on what went
  // through the mount.
  std::ofstream(backing("Folder/inside.txt")) << "x";
  EXPECT_EQ(::rmdir(at("Folder").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(::open(at("missing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  // "CON" and a trailing dot are made here; the provider tells the problem.
  int fd = ::open(at("CON").c_str(), O_CREAT | O_WRONLY, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST_F(CloudFrontTest, AWaitingReadHoldsUpNoOtherAndEndsWithEIOWhenTheProviderStops) {
  Place("slow.bin", std::string(10000, 's'));
  Place("quick.txt", "q");
  {
    std::lock_guard lock(provider.mu);
    provider.silent = true;
  }
  int result = 0, err = 0;
  std::thread reader([&] {
    int fd = ::open(at("slow.bin").c_str(), O_RDONLY);
    char buf[100];
    result = static_cast<int>(::read(fd, buf, sizeof buf));
    // Saved at once, since the close below may set errno itself.
    err = errno;
    ::close(fd);
  });
  // Waits up to about ten seconds for the read to reach the provider; only then does the listing
  // below prove anything.
  for (int i = 0; i < 10000 && sim->PendingRequests() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(sim->PendingRequests(), 1);
  EXPECT_EQ(sh("ls " + q(mnt)).out, "quick.txt\nslow.bin\n");
  EXPECT_EQ(sh("cat " + q(at("CON")) + " 2>/dev/null; echo ok").out, "ok\n");
  (void)sim->Cf().CfDisconnectSyncRoot(key);
  // The key is already gone, so TearDown must not disconnect it again.
  connected = false;
  // Joined after the disconnect: until then nothing ends the pending read.
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, EIO);
}

// Several codes share one errno, so the mapping cannot be turned back.
TEST(CloudFrontErrno, WindowsErrorsMapToWhatProgramsExpect) {
  struct Case {
    uint32_t code;
    int err;
  } cases[] = {{2, ENOENT},
               {3, ENOENT},
               {5, EACCES},
               {32, EBUSY},
               {33, EBUSY},
               {80, EEXIST},
               {183, EEXIST},
               {145, ENOTEMPTY},
               {123, EINVAL},
               {win32::kCloudFileNotInSync, EACCES},
               {win32::kCloudFileProviderNotRunning, EIO}};
  for (const Case& c : cases) EXPECT_EQ(ErrnoForWin32(c.code), c.err) << c.code;
}

// The first call moves the user's file into the backing folder. The second finds the name taken
// there, names the file in its error and leaves the backing copy with its old content.
TEST(CloudFrontFolder, WhatAUserLeftMovesInAndATakenNameStopsTheStart) {
  testkit::TempDir temp;
  std::string user = temp.file("Nimbo"), backing = temp.file("backing");
  ::mkdir(user.c_str(), 0700);
  ::mkdir(backing.c_str(), 0700);
  std::ofstream(user + "/new.txt") << "n";
  ASSERT_OK(PrepareFrontFolder(user, backing));
  EXPECT_EQ(::access((backing + "/new.txt").c_str(), F_OK), 0);
  std::ofstream(user + "/new.txt") << "again";
  EXPECT_EQ(PrepareFrontFolder(user, backing).Text(),
            user + "/new.txt is in the way of the Nimbo folder; move it elsewhere");
  std::ifstream kept(backing + "/new.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "n");
}

}  // namespace
}  // namespace davevizida::platform
