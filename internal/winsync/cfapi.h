// The Cloud Files binding: one small wrapper per Cloud Files function with
// the fixed arguments the provider always passes, the availability test and
// the placeholder switch. Everything in the package reaches Windows' Cloud
// Files through these, on the platform it is given.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/cfapi.h is private to the winsync package"
#endif

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/cloud_files.h"
#include "internal/platform/win_platform.h"
#include "internal/winsync/options.h"

namespace davevizida::winsync {


// The Windows records, under the names the provider uses.
using cfGUID = platform::Guid;
using cfSyncRegistration = platform::CfSyncRegistration;
using cfSyncPolicies = platform::CfSyncPolicies;
using cfHydrationPolicy = platform::CfHydrationPolicy;
using cfPopulationPolicy = platform::CfPopulationPolicy;
using cfCallbackRegistration = platform::CfCallbackRegistration;
using cfCallbackInfo = platform::CfCallbackInfo;
using cfProcessInfo = platform::CfProcessInfo;
using cfCallbackParameters = platform::CfCallbackParameters;
using cfOperationInfo = platform::CfOperationInfo;
using cfOperationParameters = platform::CfOperationParameters;
using cfPlaceholderCreateInfo = platform::CfPlaceholderCreateInfo;
using cfFSMetadata = platform::CfFsMetadata;
using fileBasicInfo = platform::FileBasicInfo;
using cfPlaceholderStandardInfo = platform::CfPlaceholderStandardInfo;

// A failed HRESULT. Its text is the system's message and the code; a code of
// the Win32 facility unwraps to its Win32 error number.
class hresult : public base::ErrorDetail {
 public:
  explicit hresult(uint32_t code);
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  uint32_t Code;

 private:
  // Made once, so that what As finds in it lives as long as this error.
  base::Error unwrapped_;
};
base::Error HResultError(uint32_t code);

// "<name>: <hresult>" for a failing code; no error otherwise.
base::Error hrErr(std::string_view name, uint32_t code);

// No error when every Cloud Files function the provider needs resolves.
base::Error cfapiAvailable(platform::Platform& p);
// Makes the process see placeholders as what they are.
base::Error exposePlaceholders(platform::Platform& p);

base::Error cfRegisterSyncRoot(platform::Platform& p, std::string_view root,
                               const cfSyncRegistration& registration,
                               const cfSyncPolicies& policies, uint32_t flags);
base::Error cfUnregisterSyncRoot(platform::Platform& p, std::string_view root);
// The callback table must not be empty (it ends with a kCfCallbackTypeNone
// entry).
base::Result<int64_t> cfConnectSyncRoot(platform::Platform& p, std::string_view root,
                                        const cfCallbackRegistration* callbacks,
                                        const void* context, uint32_t flags);
base::Error cfDisconnectSyncRoot(platform::Platform& p, int64_t connectionKey);
base::Error cfExecute(platform::Platform& p, const cfOperationInfo& info,
                      cfOperationParameters& parameters);

// The entries' Result members say how each one went; the count is what
// Windows reports as processed.
struct CreatePlaceholdersResult {
  uint32_t processed = 0;
  base::Error err;
};
CreatePlaceholdersResult cfCreatePlaceholders(platform::Platform& p, std::string_view baseFolder,
                                              cfPlaceholderCreateInfo* entries, uint32_t count,
                                              uint32_t flags);

base::Error cfConvertToPlaceholder(platform::Platform& p, platform::Handle h,
                                   std::string_view identity, uint32_t flags);
// metadata may be null (no change of metadata).
base::Error cfUpdatePlaceholder(platform::Platform& p, platform::Handle h,
                                const cfFSMetadata* metadata, std::string_view identity,
                                uint32_t flags);

struct PlaceholderStandardInfo {
  cfPlaceholderStandardInfo info;
  std::string identity;
};
base::Result<PlaceholderStandardInfo> cfGetPlaceholderStandardInfo(platform::Platform& p,
                                                                   platform::Handle h);

base::Error cfRevertPlaceholder(platform::Platform& p, platform::Handle h);
base::Error cfSetPinStateFlags(platform::Platform& p, platform::Handle h, uint32_t pinState,
                               uint32_t flags);
// A length of -1 means up to the end of the file.
base::Error cfDehydratePlaceholder(platform::Platform& p, platform::Handle h, int64_t offset,
                                   int64_t length);
base::Error cfHydratePlaceholder(platform::Platform& p, platform::Handle h, int64_t offset,
                                 int64_t length);
// Skipped on systems without the function; never fails.
void cfReportProviderProgress(platform::Platform& p, int64_t connectionKey, int64_t transferKey,
                              int64_t total, int64_t completed);

// The required functions of cldapi.dll, in the order they are resolved.
inline constexpr std::string_view kRequiredCfFunctions[] = {
    "CfRegisterSyncRoot",
    "CfUnregisterSyncRoot",
    "CfConnectSyncRoot",
    "CfDisconnectSyncRoot",
    "CfExecute",
    "CfCreatePlaceholders",
    "CfConvertToPlaceholder",
    "CfUpdatePlaceholder",
    "CfSetInSyncState",
    "CfGetPlaceholderInfo",
    "CfGetPlaceholderStateFromAttributeTag",
    "CfRevertPlaceholder",
    "CfSetPinState",
    "CfHydratePlaceholder",
    "CfDehydratePlaceholder",
};
inline constexpr std::string_view kCldapi = "cldapi.dll";
inline constexpr std::string_view kNtdll = "ntdll.dll";

}  // namespace davevizida::winsync
