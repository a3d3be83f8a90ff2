/*
 * Puts a thin, error-checked layer over the Windows Cloud Files API, turning raw status codes into
 * base::Error values. A typical wrapper rejects an unconvertible path, confirms that the function
 * resolves in its DLL, makes the call through the Platform's Cf() table, and hands the returned
 * code to hrErr. No state is kept between calls: the Platform is passed in each time, and the
 * connection key from cfConnectSyncRoot is the caller's to hold until cfDisconnectSyncRoot.
 * cfapiAvailable is the up-front test that lets a caller learn early that the API is absent.
 */
#include "internal/winsync/cfapi.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace davevizida::winsync {

namespace {

// A wrapper of a function that does not resolve (only possible where no
// availability test ran first) fails with the loader's error instead of
// calling it.
base::Error resolve(platform::Platform& p, std::string_view dll, std::string_view name) {
  base::Error err = p.Resolve(dll, name);
  // Runs on success too, so callers depend on Wrapf leaving an empty error empty; they read an
  // empty result as permission to make the call.
  return base::Wrapf(err, "{}: {}", name, err);
}

// Paths are checked as Windows would convert them: one holding a NUL fails
// before any call.
base::Error checkPath(std::string_view path) {
  // The conversion is done only for its error; the converted text is dropped and callers pass on
  // the original path.
  auto converted = platform::UTF16FromString(path);
  return converted ? base::Error() : converted.error();
}

// An empty identity becomes a null pointer, which the callers pair with a length of 0, because
// data() of an empty view may still be non-null.
const void* identityPointer(std::string_view identity) {
  return identity.empty() ? nullptr : identity.data();
}

}  // namespace

std::string hresult::Text() const {
  return fmt::format("{} (HRESULT 0x{:08X})", platform::SystemMessage(Code), Code);
}

hresult::hresult(uint32_t code) : Code(code) {
  // Failure codes of the Win32 facility carry a plain Win32 error in their low 16 bits. For
  // 0x80070005 the mask leaves 0x80070000, so unwrapped_ becomes Win32 error 5, access denied.
  // 0x80004005 belongs to another facility and leaves unwrapped_ empty.
  if ((code & 0xFFFF0000u) == 0x80070000u) unwrapped_ = platform::Win32(code & 0xFFFF);
}

// Exposes the embedded Win32 error to error matching, so a caller can test for it without knowing
// the HRESULT form. Codes without one end the chain here.
std::vector<base::Error> hresult::Unwrap() const {
  if (!unwrapped_) return {};
  return {unwrapped_};
}

base::Error HResultError(uint32_t code) {
  return base::MakeError<hresult>(code);
}

base::Error hrErr(std::string_view name, uint32_t code) {
  // Tests for failure rather than for nonzero, so a success code other than 0 also gives an empty
  // error, and its value is lost to the caller.
  if (!platform::Failed(code)) return {};
  base::Error hr = HResultError(code);
  // Wrapping, rather than only formatting, keeps the hresult and any Win32 error inside it
  // reachable beneath the function name.
  return base::Wrapf(hr, "{}: {}", name, hr);
}

base::Error cfapiAvailable(platform::Platform& p) {
  for (std::string_view name : kRequiredCfFunctions) {
    // Stops at the first function that does not resolve. The returned error carries both
    // ErrCloudFilesUnavailable and the loader's error, so callers can match the general condition
    // while the text still tells the specific cause.
    if (base::Error err = p.Resolve(kCldapi, name))
      return base::Errorf({ErrCloudFilesUnavailable, err},
                          fmt::format("{}: {}", ErrCloudFilesUnavailable, err));
  }
  return {};
}

// Changes a setting of the whole process, not of one thread or handle, so that file queries show
// placeholders as such instead of disguising them as ordinary files.
base::Error exposePlaceholders(platform::Platform& p) {
  if (base::Error err = p.Resolve(kNtdll, "RtlSetProcessPlaceholderCompatibilityMode"))
    return base::Errorf({ErrCloudFilesUnavailable, err},
                        fmt::format("{}: {}", ErrCloudFilesUnavailable, err));
  int8_t previous =
      p.Cf().RtlSetProcessPlaceholderCompatibilityMode(platform::kPhcmExposePlaceholders);
  // This function returns no HRESULT: a value of zero or more is the mode that was in force
  // before, and a negative one is an error. Hence hrErr is not used, and this failure does not
  // carry ErrCloudFilesUnavailable.
  if (previous < 0)
    return base::Newf("RtlSetProcessPlaceholderCompatibilityMode: error {}", int{previous});
  return {};
}

base::Error cfRegisterSyncRoot(platform::Platform& p, std::string_view root,
                               const cfSyncRegistration& registration,
                               const cfSyncPolicies& policies, uint32_t flags) {
  // The path is tested before the lookup, so a bad path is reported as such even on a system that
  // lacks the function.
  if (base::Error err = checkPath(root)) return err;
  if (base::Error err = resolve(p, kCldapi, "CfRegisterSyncRoot")) return err;
  return hrErr("CfRegisterSyncRoot",
               p.Cf().CfRegisterSyncRoot(root, &registration, &policies, flags));
}

base::Error cfUnregisterSyncRoot(platform::Platform& p, std::string_view root) {
  if (base::Error err = checkPath(root)) return err;
  if (base::Error err = resolve(p, kCldapi, "CfUnregisterSyncRoot")) return err;
  return hrErr("CfUnregisterSyncRoot", p.Cf().CfUnregisterSyncRoot(root));
}

base::Result<int64_t> cfConnectSyncRoot(platform::Platform& p, std::string_view root,
                                        const cfCallbackRegistration* callbacks,
                                        const void* context, uint32_t flags) {
  if (base::Error err = checkPath(root)) return base::Fail(err);
  if (base::Error err = resolve(p, kCldapi, "CfConnectSyncRoot")) return base::Fail(err);
  // Filled in by the call and returned only on success; a failed connection yields the error and
  // no key.
  platform::CfConnectionKey key = 0;
  if (base::Error err = hrErr("CfConnectSyncRoot",
                              p.Cf().CfConnectSyncRoot(root, callbacks, context, flags, &key)))
    return base::Fail(err);
  return key;
}

base::Error cfDisconnectSyncRoot(platform::Platform& p, int64_t connectionKey) {
  if (base::Error err = resolve(p, kCldapi, "CfDisconnectSyncRoot")) return err;
  return hrErr("CfDisconnectSyncRoot", p.Cf().CfDisconnectSyncRoot(connectionKey));
}

// The parameters are taken by non-const reference because the call can write results back into
// them.
base::Error cfExecute(platform::Platform& p, const cfOperationInfo& info,
                      cfOperationParameters& parameters) {
  if (base::Error err = resolve(p, kCldapi, "CfExecute")) return err;
  return hrErr("CfExecute", p.Cf().CfExecute(&info, &parameters));
}

// Returns the count beside the error instead of one or the other, since a batch can fail after
// some entries were handled. The entries are mutable so that the call can record an outcome in
// them.
CreatePlaceholdersResult cfCreatePlaceholders(platform::Platform& p, std::string_view baseFolder,
                                              cfPlaceholderCreateInfo* entries, uint32_t count,
                                              uint32_t flags) {
  CreatePlaceholdersResult result;
  if ((result.err = checkPath(baseFolder))) return result;
  if ((result.err = resolve(p, kCldapi, "CfCreatePlaceholders"))) return result;
  // Here processed is filled even when the code is a failure, so callers should read it together
  // with err. On the two early returns above it keeps its initial value.
  result.err = hrErr("CfCreatePlaceholders", p.Cf().CfCreatePlaceholders(baseFolder, entries, count,
                                                                         flags, &result.processed));
  return result;
}

// Like the other handle-based wrappers here, this one borrows the handle and never closes it.
base::Error cfConvertToPlaceholder(platform::Platform& p, platform::Handle h,
                                   std::string_view identity, uint32_t flags) {
  if (base::Error err = resolve(p, kCldapi, "CfConvertToPlaceholder")) return err;
  return hrErr("CfConvertToPlaceholder",
               p.Cf().CfConvertToPlaceholder(h, identityPointer(identity),
                                             static_cast<uint32_t>(identity.size()), flags));
}

base::Error cfUpdatePlaceholder(platform::Platform& p, platform::Handle h,
                                const cfFSMetadata* metadata, std::string_view identity,
                                uint32_t flags) {
  if (base::Error err = resolve(p, kCldapi, "CfUpdatePlaceholder")) return err;
  return hrErr("CfUpdatePlaceholder",
               p.Cf().CfUpdatePlaceholder(h, metadata, identityPointer(identity),
                                          static_cast<uint32_t>(identity.size()), flags));
}

base::Result<PlaceholderStandardInfo> cfGetPlaceholderStandardInfo(platform::Platform& p,
                                                                   platform::Handle h) {
  if (base::Error err = resolve(p, kCldapi, "CfGetPlaceholderInfo")) return base::Fail(err);
  // Holds the fixed info fields followed by the variable-length identity bytes. The alignment
  // suits the 64-bit fields that Windows writes into it.
  alignas(8) std::array<unsigned char, platform::kCfStandardInfoBufferSize> buffer{};
  uint32_t returned = 0;
  if (base::Error err = hrErr("CfGetPlaceholderInfo",
                              p.Cf().CfGetPlaceholderInfo(h, platform::kCfPlaceholderInfoStandard,
                                                          buffer.data(), buffer.size(), &returned)))
    return base::Fail(err);
  PlaceholderStandardInfo out;
  std::memcpy(&out.info, buffer.data(), sizeof(out.info));
  uint32_t length = out.info.FileIdentityLength;
  // The length comes from the filled buffer, so it is bounded before use; a larger value fails the
  // whole query rather than being clipped.
  if (length > platform::kCfMaxFileIdentityLength)
    return base::Fail(base::Newf("CfGetPlaceholderInfo: identity length {} out of range", length));
  // Only what Windows says it wrote is taken: an identity cut short by the
  // returned length must not read the buffer's untouched bytes as its rest.
  size_t filled =
      returned > platform::kCfStandardInfoIdentityOffset
          ? std::min<size_t>(returned, buffer.size()) - platform::kCfStandardInfoIdentityOffset
          : 0;
  // Takes the smaller of the declared and the delivered size. If Windows declares 16 identity
  // bytes but returned reaches only 10 past the identity offset, 10 are taken; if it declares 4
  // and 10 are there, 4 are. When returned does not pass the offset, filled is 0, which also
  // avoids an unsigned wraparound in the subtraction.
  size_t take = std::min<size_t>(length, filled);
  // The explicit length keeps zero bytes inside the identity, which is binary data and not a C
  // string.
  out.identity.assign(
      reinterpret_cast<const char*>(buffer.data() + platform::kCfStandardInfoIdentityOffset), take);
  return out;
}

base::Error cfRevertPlaceholder(platform::Platform& p, platform::Handle h) {
  if (base::Error err = resolve(p, kCldapi, "CfRevertPlaceholder")) return err;
  return hrErr("CfRevertPlaceholder", p.Cf().CfRevertPlaceholder(h, 0));
}

base::Error cfSetPinStateFlags(platform::Platform& p, platform::Handle h, uint32_t pinState,
                               uint32_t flags) {
  if (base::Error err = resolve(p, kCldapi, "CfSetPinState")) return err;
  return hrErr("CfSetPinState", p.Cf().CfSetPinState(h, pinState, flags));
}

// The range is passed on unchecked; one that Windows refuses comes back as the call's wrapped
// HRESULT.
base::Error cfDehydratePlaceholder(platform::Platform& p, platform::Handle h, int64_t offset,
                                   int64_t length) {
  if (base::Error err = resolve(p, kCldapi, "CfDehydratePlaceholder")) return err;
  return hrErr("CfDehydratePlaceholder", p.Cf().CfDehydratePlaceholder(h, offset, length, 0));
}

base::Error cfHydratePlaceholder(platform::Platform& p, platform::Handle h, int64_t offset,
                                 int64_t length) {
  if (base::Error err = resolve(p, kCldapi, "CfHydratePlaceholder")) return err;
  return hrErr("CfHydratePlaceholder", p.Cf().CfHydratePlaceholder(h, offset, length, 0));
}

// Returns nothing because a missing function and a failed call are both ignored, so a transfer
// never fails over its progress report. The connection key is the one cfConnectSyncRoot returned.
void cfReportProviderProgress(platform::Platform& p, int64_t connectionKey, int64_t transferKey,
                              int64_t total, int64_t completed) {
  // Looked up at each use: older systems lack it, and the report is only a
  // courtesy to Explorer's progress display.
  if (p.Resolve(kCldapi, "CfReportProviderProgress")) return;
  (void)p.Cf().CfReportProviderProgress(connectionKey, transferKey, total, completed);
}

}  // namespace davevizida::winsync
