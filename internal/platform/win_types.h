// The few Windows types and conventions that every stand-in facility shares:
// handles, GUIDs, HRESULTs, Win32 error numbers and UTF-16 text.
//
// Paths and names cross the facility interfaces as UTF-8 Windows text
// ("C:\Users\a\Nimbo\x.txt"); only the records that Windows itself fills
// with pointers (the Cloud Files structures) carry UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace davevizida::platform {

// A Windows handle (pointer-sized). 0 and kInvalidHandle are never valid.
using Handle = uintptr_t;
inline constexpr Handle kInvalidHandle = ~Handle{0};

// GUID in its Windows layout (16 bytes, 4-byte aligned).
struct Guid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  friend bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16 && alignof(Guid) == 4);

// An HRESULT as Windows returns it; negative as signed 32-bit means failure.
using HRESULT = uint32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = 0x80004005;
inline constexpr HRESULT E_NOINTERFACE = 0x80004002;
inline constexpr HRESULT E_POINTER = 0x80004003;
inline constexpr HRESULT E_INVALIDARG = 0x80070057;
inline constexpr HRESULT REGDB_E_CLASSNOTREG = 0x80040154;

inline constexpr bool Failed(HRESULT hr) {
  return static_cast<int32_t>(hr) < 0;
}
// HRESULT_FROM_WIN32.
inline constexpr HRESULT HResultFromWin32(uint32_t number) {
  return number == 0 ? S_OK : ((number & 0xFFFF) | 0x80070000u);
}

// NTSTATUS completion codes (signed 32-bit).
using NTSTATUS = int32_t;

// Win32 error numbers the product and the stand-ins name.
namespace win32 {
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotSameDevice = 17;
inline constexpr uint32_t kNoMoreFiles = 18;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kLockViolation = 33;
inline constexpr uint32_t kHandleEOF = 38;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kCallNotImplemented = 120;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kModNotFound = 126;
inline constexpr uint32_t kProcNotFound = 127;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kDirectory = 267;
inline constexpr uint32_t kCloudFileProviderNotRunning = 362;
inline constexpr uint32_t kNotACloudFile = 376;
inline constexpr uint32_t kCloudFileNotInSync = 377;
inline constexpr uint32_t kCloudFileAlreadyConnected = 378;
inline constexpr uint32_t kCloudFileInvalidRequest = 380;
inline constexpr uint32_t kCloudFileNotUnderSyncRoot = 390;
inline constexpr uint32_t kCloudFileInUse = 391;
inline constexpr uint32_t kCloudFilePinned = 392;
inline constexpr uint32_t kCloudFileRequestAborted = 393;
inline constexpr uint32_t kCloudFileRequestTimeout = 426;
inline constexpr uint32_t kNotACloudSyncRoot = 405;
inline constexpr uint32_t kOperationAborted = 995;
inline constexpr uint32_t kIOPending = 997;
inline constexpr uint32_t kNotifyEnumDir = 1022;
}  // namespace win32

// A failed Windows function's error number. The file functions return it;
// HRESULT errors of the Win32 facility unwrap to it. Like Go's Errno it
// matches base::ErrNotExist (2, 3), base::ErrExist (80, 183, 145) and
// base::ErrPermission (5).
class Win32Error : public base::ErrorDetail {
 public:
  explicit Win32Error(uint32_t number) : Number(number) {}
  std::string Text() const override;
  bool Is(const base::Error& target) const override;
  uint32_t Number;
};
base::Error Win32(uint32_t number);
// The Win32 number an error is or wraps; 0 when none.
uint32_t Win32Number(const base::Error& err);

// The system's message text for a code, as FormatMessage gives it from the
// system message table with the trailing line break removed. The stand-in
// knows a few texts; for the others it gives a neutral one.
std::string SystemMessage(uint32_t code);

// UTF-8 to NUL-terminated UTF-16, as Go's UTF16FromString: a text holding a
// NUL character fails with ErrInvalidArgument. Invalid UTF-8 becomes U+FFFD.
inline const base::Error ErrInvalidArgument = base::New("invalid argument");
base::Result<std::u16string> UTF16FromString(std::string_view text);
// UTF-16 up to the first NUL (or the whole text) to UTF-8; unpaired
// surrogates become U+FFFD.
std::string UTF16ToString(std::u16string_view text);
// The text at a NUL-terminated UTF-16 pointer (empty for null).
std::string UTF16PtrToString(const char16_t* text);

}  // namespace davevizida::platform
