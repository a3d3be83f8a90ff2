/*
 * Checks what the Cloud Files wrappers pass down, how they turn HRESULTs into errors and how they
 * read placeholder records back. The fixture maps C: to a temporary directory and registers
 * C:\Root as a sync root, so a test writes a file by its host path and opens it by its Windows
 * path. Where a test needs to see raw arguments or get an unusual answer, a scripted platform
 * wraps the same simulation and records or alters what passes through. The two tests without the
 * fixture need no sync root: one formats codes, the other runs on a platform where Cloud Files
 * does not resolve.
 */
#include "internal/winsync/cfapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/platform/cloud_sim.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::winsync {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace pf = davevizida::platform;
using pf::HRESULT;

class CfapiTest : public ::testing::Test {
 protected:
  // A failed assertion in here keeps the test body from running, so the tests may take the volume
  // and the registered root for granted.
  void SetUp() override {
    dir_ = temp_.path();
    // Made first, so that the path registered as C:\Root below exists on the host.
    std::filesystem::create_directories(dir_ + "/c/Root");
    pf::SimOptions o;
    o.stateDir = dir_ + "/state";
    sim_ = std::make_unique<pf::SimPlatform>(o);
    ASSERT_OK(sim_->AddVolume("C:", dir_ + "/c"));
    cfSyncRegistration reg;
    // Windows' records carry their own size, which the caller has to fill in.
    reg.StructSize = sizeof reg;
    reg.ProviderName = u"Test";
    reg.ProviderVersion = u"1";
    cfSyncPolicies policies;
    policies.StructSize = sizeof policies;
    ASSERT_OK(cfRegisterSyncRoot(*sim_, "C:\\Root", reg, policies, 7));
  }
  // Ends the simulation while temp_ is still alive. The member order gives the same guarantee:
  // temp_ is declared first and so destroyed last.
  void TearDown() override { sim_.reset(); }

  // The caller closes the handle. A failed open is recorded without ending the test, which then
  // goes on with kInvalidHandle. Backup semantics let the same call open directories too.
  pf::Handle Open(std::string_view path) {
    auto h = sim_->Fs().CreateFile(path, pf::kWriteDac | pf::kFileReadAttributes, 7,
                                   pf::kOpenExisting, pf::kFileFlagBackupSemantics);
    EXPECT_TRUE(h.has_value());
    return h.value_or(pf::kInvalidHandle);
  }

  testkit::TempDir temp_;
  std::string dir_;
  std::unique_ptr<pf::SimPlatform> sim_;
};

TEST(HResultTest, UnwrapsWin32CodesAndFormatsTheCode) {
  struct Case {
    uint32_t code;
    uint32_t win32;  // 0: unwraps to nothing
  } cases[] = {
      {pf::HResultFromWin32(32), 32},
      {pf::HResultFromWin32(376), 376},
      {pf::E_FAIL, 0},
      {0x8007FFFF, 0xFFFF},
  };
  // A Win32 code has 0x8007 in its upper half and the error number in the lower 16 bits: 32
  // becomes 0x80070020 and unwraps to 32, and 0x8007FFFF gives 0xFFFF. E_FAIL belongs to another
  // facility, so no number is found and Win32Number gives 0.
  for (const Case& c : cases) {
    base::Error err = hrErr("CfExecute", c.code);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), StartsWith("CfExecute: "));
    EXPECT_THAT(err.Text(), HasSubstr(fmt::format("(HRESULT 0x{:08X})", c.code)));
    EXPECT_EQ(pf::Win32Number(err), c.win32) << std::hex << c.code;
  }
  EXPECT_FALSE(hrErr("CfExecute", pf::S_OK));
  // S_FALSE is 1, yet a success: failure is told by the top bit and not by a value other than
  // zero.
  EXPECT_FALSE(hrErr("CfExecute", pf::S_FALSE));
  // Win32 error 2 means file not found, and must be recognised as such through the name put before
  // it.
  EXPECT_TRUE(base::Is(hrErr("x", pf::HResultFromWin32(2)), base::ErrNotExist));
}

TEST(NoCloudTest, NothingOfCloudFilesResolvesAndNothingAborts) {
  auto p = pf::NewNoCloudPlatform();
  base::Error err = cfapiAvailable(*p);
  ASSERT_THAT(err, testkit::ErrorIs(ErrCloudFilesUnavailable));
  EXPECT_THAT(err.Text(), StartsWith("Windows Cloud Files sync is not available on this system: "));
  EXPECT_THAT(err.Text(), HasSubstr("cldapi.dll"));
  EXPECT_TRUE(base::Is(exposePlaceholders(*p), ErrCloudFilesUnavailable));
  // A wrapper called without the test fails with the loader's error.
  EXPECT_THAT(cfUnregisterSyncRoot(*p, "C:\\Root").Text(), HasSubstr("CfUnregisterSyncRoot"));
  EXPECT_FALSE(cfGetPlaceholderStandardInfo(*p, 1).has_value());
  // Nothing to assert: the function returns void, and the test passes if the call comes back.
  cfReportProviderProgress(*p, 1, 2, 3, 4);
}

TEST_F(CfapiTest, AvailabilityNamesTheFirstMissingFunction) {
  EXPECT_OK(cfapiAvailable(*sim_));
  // This function is not in kRequiredCfFunctions, so losing it leaves the provider available.
  sim_->MakeUnresolvable("cldapi.dll", "CfReportProviderProgress");
  EXPECT_OK(cfapiAvailable(*sim_));
  cfReportProviderProgress(*sim_, 1, 2, 3, 4);  // skipped silently
  // The simulation's call log shows that the wrapper stopped before the call and did not merely
  // ignore its result.
  for (const std::string& call : sim_->CfCalls())
    EXPECT_THAT(call, ::testing::Not(StartsWith("CfReportProviderProgress")));

  sim_->MakeUnresolvable("cldapi.dll", "CfGetPlaceholderStateFromAttributeTag");
  base::Error err = cfapiAvailable(*sim_);
  EXPECT_THAT(err, testkit::ErrorIs(ErrCloudFilesUnavailable));
  EXPECT_THAT(err.Text(), HasSubstr("CfGetPlaceholderStateFromAttributeTag"));
}

TEST_F(CfapiTest, ExposePlaceholdersTwiceSucceeds) {
  EXPECT_OK(exposePlaceholders(*sim_));
  // Windows answers this call with the previous mode, negative on failure, so a repeat gets a
  // nonzero answer that still means success.
  EXPECT_OK(exposePlaceholders(*sim_));
  EXPECT_EQ(sim_->CompatibilityMode(), pf::kPhcmExposePlaceholders);
}

TEST_F(CfapiTest, IdentitiesRoundTripUpToTheLimit) {
  // 4096 bytes is the longest identity Windows accepts; one byte more is refused in the scripted
  // test below.
  std::string identity(4096, '\x7f');
  // A first byte unlike the rest makes an identity read from a shifted offset compare unequal.
  identity[0] = 'N';
  // The temporary stream closes at the end of the statement, so the four bytes counted below are
  // written before the file is opened.
  std::ofstream(dir_ + "/c/Root/f") << "data";
  pf::Handle h = Open("C:\\Root\\f");
  ASSERT_OK(cfConvertToPlaceholder(*sim_, h, identity, pf::kCfConvertFlagMarkInSync));
  auto info = cfGetPlaceholderStandardInfo(*sim_, h);
  ASSERT_OK(info);
  EXPECT_EQ(info->identity, identity);
  EXPECT_EQ(info->info.InSyncState, pf::kCfInSyncStateInSync);
  EXPECT_EQ(info->info.OnDiskDataSize, 4);

  // An empty identity is passed as none: the stored one stays.
  ASSERT_OK(cfUpdatePlaceholder(*sim_, h, nullptr, "", pf::kCfUpdateFlagMarkInSync));
  EXPECT_EQ(cfGetPlaceholderStandardInfo(*sim_, h)->identity, identity);
  ASSERT_OK(sim_->Fs().CloseHandle(h));

  std::ofstream(dir_ + "/c/Root/plain") << "x";
  h = Open("C:\\Root\\plain");
  auto none = cfGetPlaceholderStandardInfo(*sim_, h);
  ASSERT_FALSE(none.has_value());
  // A file never converted to a placeholder gives this error, and its number must stay reachable
  // beneath the function's name.
  EXPECT_EQ(pf::Win32Number(none.error()), 376u);
  EXPECT_THAT(none.error().Text(), StartsWith("CfGetPlaceholderInfo: "));
  ASSERT_OK(sim_->Fs().CloseHandle(h));
}

TEST_F(CfapiTest, PathsWithANulFailBeforeAnyCall) {
  // Compared as a count, since the fixture's own registration may already be in the log.
  size_t before = sim_->CfCalls().size();
  // The explicit length of 8 keeps the NUL and the two letters after it; without it the view would
  // end at "C:\Ro".
  base::Error err = cfUnregisterSyncRoot(*sim_, std::string_view("C:\\Ro\0ot", 8));
  EXPECT_TRUE(base::Is(err, pf::ErrInvalidArgument));
  EXPECT_EQ(sim_->CfCalls().size(), before);
}

// A Cloud Files that hands back what a test scripts, over the simulation's.
class ScriptedCf : public pf::CloudFiles {
 public:
  // Holds a reference, so the wrapped Cloud Files must outlive this object. Methods with nothing
  // to script hand their arguments and result through unchanged.
  explicit ScriptedCf(pf::CloudFiles& real) : real_(real) {}
  HRESULT CfRegisterSyncRoot(std::string_view a, const pf::CfSyncRegistration* b,
                             const pf::CfSyncPolicies* c, uint32_t d) override {
    return real_.CfRegisterSyncRoot(a, b, c, d);
  }
  HRESULT CfUnregisterSyncRoot(std::string_view a) override {
    return real_.CfUnregisterSyncRoot(a);
  }
  HRESULT CfConnectSyncRoot(std::string_view a, const pf::CfCallbackRegistration* b, const void* c,
                            uint32_t d, pf::CfConnectionKey* e) override {
    return real_.CfConnectSyncRoot(a, b, c, d, e);
  }
  HRESULT CfDisconnectSyncRoot(pf::CfConnectionKey a) override {
    return real_.CfDisconnectSyncRoot(a);
  }
  HRESULT CfExecute(const pf::CfOperationInfo* a, pf::CfOperationParameters* b) override {
    return real_.CfExecute(a, b);
  }
  HRESULT CfCreatePlaceholders(std::string_view a, pf::CfPlaceholderCreateInfo* b, uint32_t c,
                               uint32_t d, uint32_t* e) override {
    return real_.CfCreatePlaceholders(a, b, c, d, e);
  }
  HRESULT CfConvertToPlaceholder(pf::Handle h, const void* id, uint32_t len, uint32_t f) override {
    // Noted before the call, so a failing call is recorded too. The pointer is for comparing, not
    // for reading: the caller's buffer may be gone by then.
    lastIdentity = id;
    lastLength = len;
    return real_.CfConvertToPlaceholder(h, id, len, f);
  }
  HRESULT CfUpdatePlaceholder(pf::Handle h, const pf::CfFsMetadata* m, const void* id, uint32_t len,
                              uint32_t f) override {
    lastIdentity = id;
    lastLength = len;
    return real_.CfUpdatePlaceholder(h, m, id, len, f);
  }
  HRESULT CfSetInSyncState(pf::Handle a, uint32_t b, uint32_t c) override {
    return real_.CfSetInSyncState(a, b, c);
  }
  // Lets the real call fill the buffer first, then changes its answer; the HRESULT stays as it
  // was. The cap can lower the returned length but not raise it.
  HRESULT CfGetPlaceholderInfo(pf::Handle h, uint32_t c, void* buf, uint32_t len,
                               uint32_t* returned) override {
    HRESULT hr = real_.CfGetPlaceholderInfo(h, c, buf, len, returned);
    if (returnedCap != 0 && returned != nullptr) *returned = std::min(*returned, returnedCap);
    // Rewrites just the length field in the raw buffer, which must be large enough to contain it.
    // The identity bytes stay as they are.
    if (lengthOverride != 0)
      std::memcpy(
          static_cast<char*>(buf) + offsetof(pf::CfPlaceholderStandardInfo, FileIdentityLength),
          &lengthOverride, sizeof lengthOverride);
    return hr;
  }
  uint32_t CfGetPlaceholderStateFromAttributeTag(uint32_t a, uint32_t b) override {
    return real_.CfGetPlaceholderStateFromAttributeTag(a, b);
  }
  HRESULT CfRevertPlaceholder(pf::Handle a, uint32_t b) override {
    return real_.CfRevertPlaceholder(a, b);
  }
  HRESULT CfSetPinState(pf::Handle a, uint32_t b, uint32_t c) override {
    return real_.CfSetPinState(a, b, c);
  }
  HRESULT CfHydratePlaceholder(pf::Handle a, int64_t b, int64_t c, uint32_t d) override {
    return real_.CfHydratePlaceholder(a, b, c, d);
  }
  HRESULT CfDehydratePlaceholder(pf::Handle a, int64_t b, int64_t c, uint32_t d) override {
    return real_.CfDehydratePlaceholder(a, b, c, d);
  }
  HRESULT CfReportProviderProgress(pf::CfConnectionKey a, pf::CfTransferKey b, int64_t c,
                                   int64_t d) override {
    return real_.CfReportProviderProgress(a, b, c, d);
  }
  int8_t RtlSetProcessPlaceholderCompatibilityMode(int8_t m) override {
    return real_.RtlSetProcessPlaceholderCompatibilityMode(m);
  }

  // Neither start value is what an empty identity should produce, so finding null and 0 proves
  // that a call came through and set them.
  const void* lastIdentity = reinterpret_cast<const void*>(1);
  uint32_t lastLength = 99;
  // Zero switches off this override and the next one.
  uint32_t returnedCap = 0;
  uint32_t lengthOverride = 0;

 private:
  pf::CloudFiles& real_;
};

// The simulation with its Cloud Files replaced by a scripted one.
class ScriptedPlatform : public pf::Platform {
 public:
  // Borrows the simulation and its Cloud Files, so sim must outlive this object.
  explicit ScriptedPlatform(pf::SimPlatform& sim) : sim_(sim), cf(sim.Cf()) {}
  base::Error Resolve(std::string_view dll, std::string_view fn) override {
    return sim_.Resolve(dll, fn);
  }
  // The one accessor that does not lead to the simulation. Files stay shared, so a handle opened
  // through sim_ is valid in calls made through this platform.
  pf::CloudFiles& Cf() override { return cf; }
  pf::Files& Fs() override { return sim_.Fs(); }
  pf::Combase& Com() override { return sim_.Com(); }
  pf::ProcessIdentity& Process() override { return sim_.Process(); }
  pf::Shell& ShellNotify() override { return sim_.ShellNotify(); }
  base::Clock& Clock() override { return sim_.Clock(); }

 private:
  pf::SimPlatform& sim_;

 public:
  ScriptedCf cf;
};

TEST_F(CfapiTest, AnEmptyIdentityIsPassedAsNullWithLengthZero) {
  ScriptedPlatform p(*sim_);
  std::ofstream(dir_ + "/c/Root/f") << "data";
  pf::Handle h = Open("C:\\Root\\f");
  ASSERT_OK(cfConvertToPlaceholder(p, h, "", pf::kCfConvertFlagMarkInSync));
  EXPECT_EQ(p.cf.lastIdentity, nullptr);
  EXPECT_EQ(p.cf.lastLength, 0u);
  // Non-null again, so the null expected next can only come from the update.
  p.cf.lastIdentity = &p;
  ASSERT_OK(cfUpdatePlaceholder(p, h, nullptr, "", pf::kCfUpdateFlagNone));
  EXPECT_EQ(p.cf.lastIdentity, nullptr);
  EXPECT_EQ(p.cf.lastLength, 0u);
  ASSERT_OK(sim_->Fs().CloseHandle(h));
}

TEST_F(CfapiTest, TheIdentityIsCutToWhatTheReturnedLengthHolds) {
  ScriptedPlatform p(*sim_);
  std::ofstream(dir_ + "/c/Root/f") << "data";
  pf::Handle h = Open("C:\\Root\\f");
  ASSERT_OK(cfConvertToPlaceholder(p, h, "0123456789", pf::kCfConvertFlagMarkInSync));
  // Room for the fixed part and four identity bytes: of the ten stored, "0123" comes back, while
  // FileIdentityLength still says 10.
  p.cf.returnedCap = pf::kCfStandardInfoIdentityOffset + 4;
  auto info = cfGetPlaceholderStandardInfo(p, h);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->info.FileIdentityLength, 10u);
  EXPECT_EQ(info->identity, "0123");
  p.cf.returnedCap = 8;  // not even the fixed part
  // 8 is less than the identity's offset, so the bytes left for it must count as none instead of
  // going below zero.
  EXPECT_EQ(cfGetPlaceholderStandardInfo(p, h)->identity, "");
  // One above the limit. The cap of 8 is still in force, so the error must come from the length
  // field itself and not from the bytes returned.
  p.cf.lengthOverride = 4097;
  auto tooLong = cfGetPlaceholderStandardInfo(p, h);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Text(), "CfGetPlaceholderInfo: identity length 4097 out of range");
  ASSERT_OK(sim_->Fs().CloseHandle(h));
}

}  // namespace
}  // namespace davevizida::winsync
