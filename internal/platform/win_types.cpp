/*
 * Turns Win32 error numbers into message texts and portable error kinds, and converts text between
 * UTF-8 and UTF-16. A number enters through Win32(), travels inside a base::Error as a Win32Error,
 * and comes back out through Win32Number() or as text through SystemMessage(). The UTF-16
 * functions keep no state and replace malformed input with U+FFFD, while a NUL is an error on the
 * way to UTF-16 and the end of the text on the way back.
 */
#include "internal/platform/win_types.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace davevizida::platform {

namespace {

// One row of the table that SystemMessage scans; text points to a string literal, so it needs no
// owner.
struct Message {
  uint32_t number;
  const char* text;
};

// The texts of the numbers the product meets most; Windows has thousands.
constexpr Message kMessages[] = {
    {win32::kFileNotFound, "The system cannot find the file specified."},
    {win32::kPathNotFound, "The system cannot find the path specified."},
    {win32::kAccessDenied, "Access is denied."},
    {win32::kInvalidHandle, "The handle is invalid."},
    {win32::kNoMoreFiles, "There are no more files."},
    {win32::kSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {win32::kLockViolation,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {win32::kFileExists, "The file exists."},
    {win32::kInvalidParameter, "The parameter is incorrect."},
    {win32::kCallNotImplemented, "This function is not supported on this system."},
    {win32::kModNotFound, "The specified module could not be found."},
    {win32::kProcNotFound, "The specified procedure could not be found."},
    {win32::kDirNotEmpty, "The directory is not empty."},
    {win32::kAlreadyExists, "Cannot create a file when that file already exists."},
    {win32::kMoreData, "More data is available."},
    {win32::kCloudFileProviderNotRunning, "The cloud file provider is not running."},
    {win32::kNotACloudFile, "The file is not a cloud file."},
    {win32::kCloudFileNotInSync, "The file is not in sync with the cloud."},
    {win32::kCloudFileInvalidRequest, "The cloud operation is invalid."},
    {win32::kCloudFileNotUnderSyncRoot,
     "The operation is only supported on files under a cloud sync root."},
    {win32::kCloudFilePinned, "The operation cannot be performed on cloud files that are pinned."},
    {win32::kNotACloudSyncRoot, "The file is not a cloud sync root."},
    {win32::kOperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {1062, "The service has not been started."},
    {win32::kNotifyEnumDir,
     "A notify change request is being completed and the information is not being returned in "
     "the caller's buffer."},
};

}  // namespace

// An HRESULT that wraps a Win32 number is reduced to its low 16 bits before the table is searched:
// 0x80070005 becomes 5 and gives "Access is denied." The switch looks at the whole code instead,
// because values such as E_FAIL carry no Win32 number.
std::string SystemMessage(uint32_t code) {
  uint32_t number = code;
  if ((code & 0xFFFF0000u) == 0x80070000u) number = code & 0xFFFF;
  switch (code) {
    case E_FAIL:
      return "Unspecified error";
    case E_NOINTERFACE:
      return "No such interface supported";
    case E_POINTER:
      return "Invalid pointer";
    case REGDB_E_CLASSNOTREG:
      return "Class not registered";
    default:
      break;
  }
  for (const Message& m : kMessages)
    if (m.number == number) return m.text;
  // Prints the reduced number in decimal, so 0x800703E5 reads "Windows error 997".
  return fmt::format("Windows error {}", number);
}

std::string Win32Error::Text() const {
  return SystemMessage(Number);
}

// Maps several numbers to one portable kind, so callers can test for ErrNotExist without knowing
// whether the file or its folder was absent. Numbers outside the cases, such as a sharing
// violation, match no kind.
bool Win32Error::Is(const base::Error& target) const {
  switch (Number) {
    case win32::kFileNotFound:
    case win32::kPathNotFound:
      return target.SameAs(base::ErrNotExist);
    case win32::kFileExists:
    case win32::kAlreadyExists:
    case win32::kDirNotEmpty:
      return target.SameAs(base::ErrExist);
    case win32::kAccessDenied:
      return target.SameAs(base::ErrPermission);
    default:
      return false;
  }
}

base::Error Win32(uint32_t number) {
  return base::MakeError<Win32Error>(number);
}

// Number 0 is also what an error without a Win32Error gives, so 0 can't be told apart from "none".
uint32_t Win32Number(const base::Error& err) {
  const Win32Error* w = base::As<Win32Error>(err);
  return w == nullptr ? 0 : w->Number;
}

base::Result<std::u16string> UTF16FromString(std::string_view text) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 has bytes (four bytes make two units), so the buffer
  // doesn't grow in the loop.
  out.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    size_t width = 0;
    char32_t r = base::DecodeRune(text, i, &width);
    // A reader of NUL-terminated text would stop here and see a shorter name than the caller
    // meant.
    if (r == 0) return base::Fail(ErrInvalidArgument);
    i += width;
    // Splits a character beyond 16 bits into a surrogate pair: U+1F600 leaves 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

std::string UTF16ToString(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Lets a caller pass a whole fixed-size buffer, whose content past the NUL is ignored.
    if (c == 0) break;
    // The length test comes before the look at the next unit, so a high surrogate at the very end
    // falls to the replacement branch.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // The low half is already part of c; without this step it would be read again as an unpaired
      // surrogate.
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    base::AppendRune(out, c);
  }
  return out;
}

std::string UTF16PtrToString(const char16_t* text) {
  // A string_view can't be built from a null pointer, since it measures the length by reading.
  if (text == nullptr) return "";
  return UTF16ToString(std::u16string_view(text));
}

}  // namespace davevizida::platform
