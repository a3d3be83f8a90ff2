// The Windows file, directory search, directory-change and volume functions
// the sync provider calls, declared from what the product needs of them.
//
// Errors come back as Win32Error (win_types.h) with Windows' numbers, so the
// callers map them exactly as they would on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/win_types.h"

namespace davevizida::platform {

// Access rights.
inline constexpr uint32_t kFileReadData = 0x1;
inline constexpr uint32_t kFileListDirectory = 0x1;
inline constexpr uint32_t kFileWriteData = 0x2;
inline constexpr uint32_t kFileAppendData = 0x4;
inline constexpr uint32_t kFileReadAttributes = 0x80;
inline constexpr uint32_t kFileWriteAttributes = 0x100;
inline constexpr uint32_t kDelete = 0x10000;
inline constexpr uint32_t kWriteDac = 0x40000;
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;

// Share modes.
inline constexpr uint32_t kFileShareRead = 1;
inline constexpr uint32_t kFileShareWrite = 2;
inline constexpr uint32_t kFileShareDelete = 4;

// Creation dispositions.
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kOpenAlways = 4;

// Flags.
inline constexpr uint32_t kFileFlagBackupSemantics = 0x02000000;
inline constexpr uint32_t kFileFlagOverlapped = 0x40000000;

// Attributes.
inline constexpr uint32_t kFileAttributeReadonly = 0x1;
inline constexpr uint32_t kFileAttributeHidden = 0x2;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeArchive = 0x20;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeSparseFile = 0x200;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr uint32_t kFileAttributeOffline = 0x1000;
inline constexpr uint32_t kFileAttributePinned = 0x80000;
inline constexpr uint32_t kFileAttributeUnpinned = 0x100000;
inline constexpr uint32_t kFileAttributeRecallOnDataAccess = 0x400000;
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// MoveFileExW flags.
inline constexpr uint32_t kMoveFileReplaceExisting = 1;

// SetFilePointerEx origins.
inline constexpr uint32_t kFileBegin = 0;
inline constexpr uint32_t kFileCurrent = 1;
inline constexpr uint32_t kFileEnd = 2;

// ReadDirectoryChangesW filters and actions.
inline constexpr uint32_t kFileNotifyChangeFileName = 0x1;
inline constexpr uint32_t kFileNotifyChangeDirName = 0x2;
inline constexpr uint32_t kFileNotifyChangeAttributes = 0x4;
inline constexpr uint32_t kFileNotifyChangeSize = 0x8;
inline constexpr uint32_t kFileNotifyChangeLastWrite = 0x10;
inline constexpr uint32_t kFileActionAdded = 1;
inline constexpr uint32_t kFileActionRemoved = 2;
inline constexpr uint32_t kFileActionModified = 3;
inline constexpr uint32_t kFileActionRenamedOldName = 4;
inline constexpr uint32_t kFileActionRenamedNewName = 5;
// FILE_NOTIFY_INFORMATION: NextEntryOffset, Action, FileNameLength (bytes),
// then the UTF-16 name; records are 4-byte aligned.
inline constexpr uint32_t kFileNotifyInformationHeaderSize = 12;

// WIN32_FIND_DATAW with the name as UTF-8. Reserved0 is the reparse tag
// when the attributes hold kFileAttributeReparsePoint.
struct FindData {
  uint32_t FileAttributes = 0;
  int64_t CreationTime = 0;  // FILETIME counts
  int64_t LastAccessTime = 0;
  int64_t LastWriteTime = 0;
  uint32_t FileSizeHigh = 0;
  uint32_t FileSizeLow = 0;
  uint32_t Reserved0 = 0;
  uint32_t Reserved1 = 0;
  std::string FileName;
};

// BY_HANDLE_FILE_INFORMATION.
struct FileInformation {
  uint32_t FileAttributes = 0;
  int64_t CreationTime = 0;
  int64_t LastAccessTime = 0;
  int64_t LastWriteTime = 0;
  uint32_t VolumeSerialNumber = 0;
  uint32_t FileSizeHigh = 0;
  uint32_t FileSizeLow = 0;
  uint32_t NumberOfLinks = 0;
  uint32_t FileIndexHigh = 0;
  uint32_t FileIndexLow = 0;
};

// FILETIME count of 1970-01-01 UTC.
inline constexpr int64_t kFiletimeUnixEpoch = 116444736000000000;

// The file functions. Every handle-taking function fails with
// win32::kInvalidHandle for a handle it did not hand out.
class Files {
 public:
  virtual ~Files() = default;

  // CreateFileW (no security attributes, no template).
  virtual base::Result<Handle> CreateFile(std::string_view path, uint32_t desiredAccess,
                                          uint32_t shareMode, uint32_t creationDisposition,
                                          uint32_t flagsAndAttributes) = 0;
  virtual base::Error CloseHandle(Handle h) = 0;
  virtual base::Result<uint32_t> ReadFile(Handle h, void* buffer, uint32_t length) = 0;
  virtual base::Result<uint32_t> WriteFile(Handle h, const void* buffer, uint32_t length) = 0;
  // SetFilePointerEx: the new position.
  virtual base::Result<int64_t> SetFilePointer(Handle h, int64_t distance, uint32_t moveMethod) = 0;
  virtual base::Result<FileInformation> GetFileInformationByHandle(Handle h) = 0;
  // SetEndOfFile: the file ends at the handle's position, cut or grown with
  // zeros; the position stays.
  virtual base::Error SetEndOfFile(Handle h) = 0;
  // SetFileTime with FILETIME counts; a zero count leaves that time as it
  // is.
  virtual base::Error SetFileTime(Handle h, int64_t creation, int64_t lastAccess,
                                  int64_t lastWrite) = 0;
  // SetFileInformationByHandle with FileDispositionInfo: the item is deleted
  // when its last handle closes.
  virtual base::Error SetFileDisposition(Handle h, bool deleteFile) = 0;
  // LockFileEx / UnlockFileEx of a byte range (exclusive, failing at once).
  virtual base::Error LockFile(Handle h, int64_t offset, int64_t length) = 0;
  virtual base::Error UnlockFile(Handle h, int64_t offset, int64_t length) = 0;

  // FindFirstFileW: the search handle and the first entry.
  struct FindFirst {
    Handle search = kInvalidHandle;
    FindData data;
  };
  virtual base::Result<FindFirst> FindFirstFile(std::string_view pattern) = 0;
  // win32::kNoMoreFiles after the last entry.
  virtual base::Result<FindData> FindNextFile(Handle search) = 0;
  virtual base::Error FindClose(Handle search) = 0;

  virtual base::Error MoveFileEx(std::string_view from, std::string_view to, uint32_t flags) = 0;
  virtual base::Error CreateDirectory(std::string_view path) = 0;
  virtual base::Error RemoveDirectory(std::string_view path) = 0;
  virtual base::Error DeleteFile(std::string_view path) = 0;
  virtual base::Result<uint32_t> GetFileAttributes(std::string_view path) = 0;
  // GetVolumeInformationW asking only for the file-system name; the volume
  // is given as "C:\".
  virtual base::Result<std::string> GetVolumeFileSystemName(std::string_view volume) = 0;

  // Directory changes through overlapped I/O on a folder opened with
  // kFileListDirectory and kFileFlagOverlapped. One read is outstanding per
  // handle: ReadDirectoryChanges issues it, GetOverlappedResult waits for it
  // and gives the byte count written into the buffer (win32::kNotifyEnumDir
  // on overflow, win32::kOperationAborted once cancelled), CancelIoEx
  // cancels it. The buffer must stay alive until the read has completed.
  virtual base::Error ReadDirectoryChanges(Handle directory, void* buffer, uint32_t length,
                                           bool watchSubtree, uint32_t notifyFilter) = 0;
  virtual base::Result<uint32_t> GetOverlappedResult(Handle directory, bool wait) = 0;
  virtual base::Error CancelIoEx(Handle directory) = 0;
};

}  // namespace davevizida::platform
