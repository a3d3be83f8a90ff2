// The Cloud Files interface (cldapi.dll) and the process placeholder
// compatibility switch (ntdll.dll), declared from what the product needs of
// them.
//
// The records keep the x64 layout Windows reads and fills, with fixed-width
// members and char16_t text, so that a real Windows implementation can hand
// them to the system unchanged; the sizes and offsets the product relies on
// are checked below. The functions take UTF-8 Windows paths and the
// caller's file handles (win_files.h) and return HRESULTs as Windows does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/platform/win_types.h"

namespace davevizida::platform {

using CfConnectionKey = int64_t;
using CfTransferKey = int64_t;
using CfRequestKey = int64_t;

// The largest identity blob a placeholder holds.
inline constexpr uint32_t kCfMaxFileIdentityLength = 4096;

// FILE_BASIC_INFO: times as FILETIME counts (100 ns since 1601 UTC).
struct FileBasicInfo {
  // One second is 10,000,000 counts, and the Unix epoch lies at 116444736000000000.
  int64_t CreationTime = 0;
  int64_t LastAccessTime = 0;
  int64_t LastWriteTime = 0;
  int64_t ChangeTime = 0;
  uint32_t FileAttributes = 0;
};
// Four 8-byte times and the 4-byte attributes make 36 bytes; alignment to 8 pads them to 40. That
// tail is part of the layout, since FileSize follows at offset 40 in the next record.
static_assert(sizeof(FileBasicInfo) == 40);

struct CfFsMetadata {
  FileBasicInfo BasicInfo;
  int64_t FileSize = 0;
};
static_assert(sizeof(CfFsMetadata) == 48);

// CF_PLACEHOLDER_CREATE_INFO.
struct CfPlaceholderCreateInfo {
  // Names the entry relative to the base directory given to CfCreatePlaceholders.
  const char16_t* RelativeFileName = nullptr;
  CfFsMetadata FsMetadata;
  const void* FileIdentity = nullptr;
  // Counts bytes and may not exceed kCfMaxFileIdentityLength.
  uint32_t FileIdentityLength = 0;
  uint32_t Flags = 0;
  // Filled in by Windows for each entry, which is why the arrays are passed as non-const pointers.
  // One entry can fail while others succeed, so the result of the whole call does not replace this
  // one.
  HRESULT Result = 0;
  int64_t CreateUsn = 0;
};
// The metadata takes bytes 8 to 55, the identity pointer 56 to 63, and length and flags the next
// 8, which puts Result at 72. Four bytes of padding then bring CreateUsn to 80 and the end to 88.
static_assert(sizeof(CfPlaceholderCreateInfo) == 88);
static_assert(offsetof(CfPlaceholderCreateInfo, FileIdentity) == 56);
static_assert(offsetof(CfPlaceholderCreateInfo, Result) == 72);

inline constexpr uint32_t kCfPlaceholderCreateFlagNone = 0;
inline constexpr uint32_t kCfPlaceholderCreateFlagDisableOnDemandPopulation = 1;
inline constexpr uint32_t kCfPlaceholderCreateFlagMarkInSync = 2;
inline constexpr uint32_t kCfCreateFlagNone = 0;

// CF_PROCESS_INFO.
struct CfProcessInfo {
  uint32_t StructSize = 0;
  uint32_t ProcessId = 0;
  const char16_t* ImagePath = nullptr;
  const char16_t* PackageName = nullptr;
  const char16_t* ApplicationId = nullptr;
  const char16_t* CommandLine = nullptr;
  uint32_t SessionId = 0;
};
// SessionId ends at 44, and the pointers' alignment rounds the size up to 48.
static_assert(sizeof(CfProcessInfo) == 48);
static_assert(offsetof(CfProcessInfo, ProcessId) == 4);

// CF_CALLBACK_INFO. Windows before the request key hands the 144-byte form.
struct CfCallbackInfo {
  // Has to be read before RequestKey: in the 144-byte form that member would lie past the end of
  // the record.
  uint32_t StructSize = 0;
  CfConnectionKey ConnectionKey = 0;
  void* CallbackContext = nullptr;
  const char16_t* VolumeGuidName = nullptr;
  const char16_t* VolumeDosName = nullptr;
  uint32_t VolumeSerialNumber = 0;
  int64_t SyncRootFileId = 0;
  const void* SyncRootIdentity = nullptr;
  uint32_t SyncRootIdentityLength = 0;
  int64_t FileId = 0;
  int64_t FileSize = 0;
  const void* FileIdentity = nullptr;
  // The identity is a blob of this many bytes, not a terminated string.
  uint32_t FileIdentityLength = 0;
  const char16_t* NormalizedPath = nullptr;
  CfTransferKey TransferKey = 0;
  uint8_t PriorityHint = 0;
  const void* CorrelationVector = nullptr;
  // Windows supplies this only when the sync root was connected with
  // kCfConnectFlagRequireProcessInfo.
  const CfProcessInfo* ProcessInfo = nullptr;
  CfRequestKey RequestKey = 0;
};
// Each 4-byte or 1-byte member in front of an 8-byte one leaves a hole. PriorityHint at 120, for
// example, is followed by 7 unused bytes, so CorrelationVector starts at 128. Reordering members
// would shift everything behind them.
static_assert(sizeof(CfCallbackInfo) == 152);
static_assert(offsetof(CfCallbackInfo, ConnectionKey) == 8);
static_assert(offsetof(CfCallbackInfo, CallbackContext) == 16);
static_assert(offsetof(CfCallbackInfo, VolumeDosName) == 32);
static_assert(offsetof(CfCallbackInfo, FileSize) == 80);
static_assert(offsetof(CfCallbackInfo, FileIdentity) == 88);
static_assert(offsetof(CfCallbackInfo, FileIdentityLength) == 96);
static_assert(offsetof(CfCallbackInfo, NormalizedPath) == 104);
static_assert(offsetof(CfCallbackInfo, TransferKey) == 112);
static_assert(offsetof(CfCallbackInfo, ProcessInfo) == 136);
static_assert(offsetof(CfCallbackInfo, RequestKey) == 144);
inline constexpr uint32_t kCfCallbackInfoSizeWithoutRequestKey = 144;

// CF_CALLBACK_PARAMETERS: ParamSize and a union of seven 64-bit words.
struct CfCallbackParameters {
  uint32_t ParamSize = 0;
  // The callback type decides which member is meaningful; the record itself does not say. Holding
  // 8-byte values, the union starts at offset 8, which leaves 4 bytes of padding after ParamSize.
  union {
    struct {
      uint32_t Flags;
      int64_t RequiredFileOffset;
      int64_t RequiredLength;
      int64_t OptionalFileOffset;
      int64_t OptionalLength;
      int64_t LastDehydrationTime;
      uint32_t LastDehydrationReason;
    } FetchData;
    // The cancelled range sits in a nested struct, so its FileOffset lands at 16, the same place
    // as RequiredFileOffset above.
    struct {
      uint32_t Flags;
      struct {
        int64_t FileOffset;
        int64_t Length;
      } FetchData;
    } Cancel;
    struct {
      uint32_t Flags;
      const char16_t* Pattern;
    } FetchPlaceholders;
    struct {
      uint32_t Flags;
    } Delete;
    struct {
      uint32_t Flags;
    } DeleteCompletion;
    struct {
      uint32_t Flags;
      const char16_t* TargetPath;
    } Rename;
    struct {
      uint32_t Flags;
      const char16_t* SourcePath;
    } RenameCompletion;
    // Seven words are 56 bytes, exactly the size of FetchData, the largest member, so clearing
    // them clears every other member too.
    uint64_t Words[7];
  };
  // The union members have no initial values of their own, so a new record would otherwise hold
  // leftover memory. Declaring a constructor also means that the record is no aggregate: members
  // are assigned after construction.
  CfCallbackParameters() : Words{} {}
};
static_assert(sizeof(CfCallbackParameters) == 64);
static_assert(offsetof(CfCallbackParameters, FetchData.RequiredFileOffset) == 16);
static_assert(offsetof(CfCallbackParameters, FetchData.RequiredLength) == 24);
static_assert(offsetof(CfCallbackParameters, Cancel.FetchData.FileOffset) == 16);
static_assert(offsetof(CfCallbackParameters, Rename.TargetPath) == 16);

using CfCallback = void (*)(const CfCallbackInfo* info, const CfCallbackParameters* parameters);

// CF_CALLBACK_TYPE.
inline constexpr uint32_t kCfCallbackTypeFetchData = 0;
inline constexpr uint32_t kCfCallbackTypeValidateData = 1;
inline constexpr uint32_t kCfCallbackTypeCancelFetchData = 2;
inline constexpr uint32_t kCfCallbackTypeFetchPlaceholders = 3;
inline constexpr uint32_t kCfCallbackTypeCancelFetchPlaceholders = 4;
// The jump from 4 to 9 must stay, as these are Windows' own numbers and the ones between belong to
// other callbacks.
inline constexpr uint32_t kCfCallbackTypeNotifyDelete = 9;
inline constexpr uint32_t kCfCallbackTypeNotifyDeleteCompletion = 10;
inline constexpr uint32_t kCfCallbackTypeNotifyRename = 11;
inline constexpr uint32_t kCfCallbackTypeNotifyRenameCompletion = 12;
inline constexpr uint32_t kCfCallbackTypeNone = 0xFFFFFFFF;

inline constexpr uint32_t kCfCallbackDeleteFlagIsDirectory = 1;
inline constexpr uint32_t kCfCallbackDeleteFlagIsUndelete = 2;
// Rename flags are bits to be combined. A value of 5 is 1 + 4, a folder whose target lies in scope
// but whose source does not, so it is moving in; 2 + 4 = 6 is a file moving within the scope.
inline constexpr uint32_t kCfCallbackRenameFlagIsDirectory = 1;
inline constexpr uint32_t kCfCallbackRenameFlagSourceInScope = 2;
inline constexpr uint32_t kCfCallbackRenameFlagTargetInScope = 4;

// CF_CALLBACK_REGISTRATION; a table ends with Type kCfCallbackTypeNone.
struct CfCallbackRegistration {
  // The default makes an untouched entry a terminator, so a table may end with a plain
  // CfCallbackRegistration{}.
  uint32_t Type = kCfCallbackTypeNone;
  CfCallback Callback = nullptr;
};
static_assert(sizeof(CfCallbackRegistration) == 16);

// CF_OPERATION_INFO. StructSize 40 leaves RequestKey out.
struct CfOperationInfo {
  uint32_t StructSize = 0;
  uint32_t Type = 0;
  // Together with TransferKey this ties a reply to its request: both are taken from the
  // CfCallbackInfo being answered.
  CfConnectionKey ConnectionKey = 0;
  CfTransferKey TransferKey = 0;
  const void* CorrelationVector = nullptr;
  const void* SyncStatus = nullptr;
  CfRequestKey RequestKey = 0;
};
static_assert(sizeof(CfOperationInfo) == 48);
static_assert(offsetof(CfOperationInfo, RequestKey) == 40);
inline constexpr uint32_t kCfOperationInfoSizeWithoutRequestKey = 40;

// Says which member of CfOperationParameters is in use, so Type and the filled member have to
// agree. TransferData answers a data fetch, TransferPlaceholders a folder listing, and AckDelete
// and AckRename the matching notifications.
inline constexpr uint32_t kCfOperationTypeTransferData = 0;
inline constexpr uint32_t kCfOperationTypeRetrieveData = 1;
inline constexpr uint32_t kCfOperationTypeAckData = 2;
inline constexpr uint32_t kCfOperationTypeRestartHydration = 3;
inline constexpr uint32_t kCfOperationTypeTransferPlaceholders = 4;
inline constexpr uint32_t kCfOperationTypeAckDehydrate = 5;
inline constexpr uint32_t kCfOperationTypeAckDelete = 6;
inline constexpr uint32_t kCfOperationTypeAckRename = 7;

// The same idea has a different value in each flag set: 2 here and for registration, 1 for
// placeholder creation and 0x10 for updates. The constants cannot be swapped between calls.
inline constexpr uint32_t kCfOperationTransferPlaceholdersFlagDisableOnDemandPopulation = 2;

// CF_OPERATION_PARAMETERS: ParamSize and a union of five 64-bit words.
struct CfOperationParameters {
  uint32_t ParamSize = 0;
  union {
    struct {
      uint32_t Flags;
      NTSTATUS CompletionStatus;
      const void* Buffer;
      int64_t Offset;
      int64_t Length;
    } TransferData;
    struct {
      uint32_t Flags;
      NTSTATUS CompletionStatus;
      int64_t PlaceholderTotalCount;
      CfPlaceholderCreateInfo* PlaceholderArray;
      uint32_t PlaceholderCount;
      // Written back by Windows, so CfExecute takes the parameters as non-const.
      uint32_t EntriesProcessed;
    } TransferPlaceholders;
    struct {
      uint32_t Flags;
      NTSTATUS CompletionStatus;
    } AckDelete;
    struct {
      uint32_t Flags;
      NTSTATUS CompletionStatus;
    } AckRename;
    // The members above need at most 32 bytes; the fifth word brings the record to its full 48.
    uint64_t Words[5];
  };
  CfOperationParameters() : Words{} {}
};
static_assert(sizeof(CfOperationParameters) == 48);
static_assert(offsetof(CfOperationParameters, TransferData.CompletionStatus) == 12);
static_assert(offsetof(CfOperationParameters, TransferData.Buffer) == 16);
static_assert(offsetof(CfOperationParameters, TransferData.Length) == 32);
static_assert(offsetof(CfOperationParameters, TransferPlaceholders.PlaceholderArray) == 24);
static_assert(offsetof(CfOperationParameters, TransferPlaceholders.EntriesProcessed) == 36);
// ParamSize of each reply: the parameters up to the end of its member.
inline constexpr uint32_t kCfTransferParamSize = 40;
// Neither size is sizeof, which is 48. Both transfer members end at 40: Length fills 32 to 39, and
// EntriesProcessed 36 to 39. An acknowledgement ends after its status, 8 + 4 + 4 = 16.
inline constexpr uint32_t kCfAckParamSize = 16;

// CF_SYNC_REGISTRATION.
struct CfSyncRegistration {
  // Starts at 0, so the caller has to set it to sizeof before registering; the same goes for
  // CfSyncPolicies.
  uint32_t StructSize = 0;
  const char16_t* ProviderName = nullptr;
  const char16_t* ProviderVersion = nullptr;
  const void* SyncRootIdentity = nullptr;
  uint32_t SyncRootIdentityLength = 0;
  const void* FileIdentity = nullptr;
  uint32_t FileIdentityLength = 0;
  Guid ProviderId;
};
static_assert(sizeof(CfSyncRegistration) == 72);
// The identifier follows the length directly at 52, since its alignment is only 4. It ends at 68,
// and padding makes 72.
static_assert(offsetof(CfSyncRegistration, ProviderId) == 52);

struct CfHydrationPolicy {
  uint16_t Primary = 0;
  uint16_t Modifier = 0;
};
struct CfPopulationPolicy {
  uint16_t Primary = 0;
  uint16_t Modifier = 0;
};

// CF_SYNC_POLICIES.
struct CfSyncPolicies {
  uint32_t StructSize = 0;
  CfHydrationPolicy Hydration;
  CfPopulationPolicy Population;
  uint32_t InSync = 0;
  uint32_t HardLink = 0;
  uint32_t PlaceholderManagement = 0;
};
// No padding is involved: the two policies are pairs of 16-bit values, so each fills 4 bytes and
// the record is six 4-byte units.
static_assert(sizeof(CfSyncPolicies) == 24);

inline constexpr uint16_t kCfHydrationPolicyProgressive = 1;
inline constexpr uint16_t kCfPopulationPolicyAlwaysFull = 3;
inline constexpr uint32_t kCfInSyncPolicyTrackFileLastWriteTime = 0x00000100;
// The in-sync policies are bits: combined with the last-write-time flag this gives 0x80000100,
// which needs an unsigned type.
inline constexpr uint32_t kCfInSyncPolicyPreserveInSyncForSyncEngine = 0x80000000;

inline constexpr uint32_t kCfRegisterFlagUpdate = 1;
inline constexpr uint32_t kCfRegisterFlagDisableOnDemandPopulationOnRoot = 2;
inline constexpr uint32_t kCfRegisterFlagMarkInSyncOnRoot = 4;
// Connect flags are bits too; asking for both process information and full paths is 2 + 4 = 6.
inline constexpr uint32_t kCfConnectFlagRequireProcessInfo = 2;
inline constexpr uint32_t kCfConnectFlagRequireFullFilePath = 4;

// Marking in sync is 1 here, 2 for creation and updates, and 4 for the root at registration.
inline constexpr uint32_t kCfConvertFlagMarkInSync = 1;
inline constexpr uint32_t kCfUpdateFlagNone = 0;
// Makes the update fail if the placeholder is no longer in sync. Combined with dehydration, it
// keeps local changes from being dropped.
inline constexpr uint32_t kCfUpdateFlagVerifyInSync = 1;
inline constexpr uint32_t kCfUpdateFlagMarkInSync = 2;
inline constexpr uint32_t kCfUpdateFlagDehydrate = 4;
inline constexpr uint32_t kCfUpdateFlagEnableOnDemandPopulation = 8;
inline constexpr uint32_t kCfUpdateFlagDisableOnDemandPopulation = 0x10;

// Pin states are plain values, not bits, so they are compared and not masked.
inline constexpr uint32_t kCfPinStateUnspecified = 0;
inline constexpr uint32_t kCfPinStatePinned = 1;
inline constexpr uint32_t kCfPinStateUnpinned = 2;
inline constexpr uint32_t kCfSetPinFlagNone = 0;
inline constexpr uint32_t kCfSetPinFlagRecurse = 1;

inline constexpr uint32_t kCfInSyncStateNotInSync = 0;
// This is the value set by CfSetInSyncState and reported in InSyncState; the bit
// kCfPlaceholderStateInSync, 0x8, belongs to another call.
inline constexpr uint32_t kCfInSyncStateInSync = 1;

inline constexpr uint32_t kCfPlaceholderInfoStandard = 1;
inline constexpr uint32_t kCfPlaceholderStateNoStates = 0;
inline constexpr uint32_t kCfPlaceholderStatePlaceholder = 0x1;
inline constexpr uint32_t kCfPlaceholderStateSyncRoot = 0x2;
inline constexpr uint32_t kCfPlaceholderStateInSync = 0x8;
// Has every bit set, so a test such as state & kCfPlaceholderStateInSync would succeed on it.
// Compare with this value first; after that, 0x9 reads as a placeholder that is in sync.
inline constexpr uint32_t kCfPlaceholderStateInvalid = 0xFFFFFFFF;

// CF_PLACEHOLDER_STANDARD_INFO: its fixed part; FileIdentity follows at
// offset 60.
struct CfPlaceholderStandardInfo {
  int64_t OnDiskDataSize = 0;
  int64_t ValidatedDataSize = 0;
  int64_t ModifiedDataSize = 0;
  int64_t PropertiesSize = 0;
  uint32_t PinState = 0;
  uint32_t InSyncState = 0;
  int64_t FileId = 0;
  int64_t SyncRootFileId = 0;
  uint32_t FileIdentityLength = 0;
};
// sizeof cannot stand in for this offset: the last member ends at 56 + 4 = 60, but alignment
// rounds the struct up to 64, which would skip the first 4 identity bytes.
inline constexpr size_t kCfStandardInfoIdentityOffset = 60;
static_assert(offsetof(CfPlaceholderStandardInfo, PinState) == 32);
static_assert(offsetof(CfPlaceholderStandardInfo, FileIdentityLength) == 56);
// The buffer the product reads it into: the fixed part and a whole identity.
inline constexpr size_t kCfStandardInfoBufferSize = 4160;
// At the limit this is 60 + 4096 = 4156, which leaves 4 bytes to spare.
static_assert(kCfStandardInfoIdentityOffset + kCfMaxFileIdentityLength <=
              kCfStandardInfoBufferSize);

// Reparse tags the scan meets.
inline constexpr uint32_t kIoReparseTagCloud = 0x9000001A;
// Symbolic links and mount points carry the bit 0x20000000, by which Windows marks tags that stand
// for another path. The cloud tag lacks it, as a placeholder is the file itself.
inline constexpr uint32_t kIoReparseTagSymlink = 0xA000000C;
inline constexpr uint32_t kIoReparseTagMountPoint = 0xA0000003;

// RtlSetProcessPlaceholderCompatibilityMode.
inline constexpr int8_t kPhcmApplicationDefault = 0;
inline constexpr int8_t kPhcmDisguisePlaceholder = 1;
inline constexpr int8_t kPhcmExposePlaceholders = 2;
// The switch returns the previous mode, and modes are not negative, so a result below 0 is an
// error.
inline constexpr int8_t kPhcmErrorInvalidParameter = -1;
inline constexpr int8_t kPhcmErrorNoTeb = -2;

// NTSTATUS codes of the replies.
inline constexpr NTSTATUS kStatusSuccess = 0;
// The code is above the largest signed 32-bit value, hence the cast; as an NTSTATUS it is
// negative, which is how failure is recognized.
inline constexpr NTSTATUS kStatusCloudFileUnsuccessful = static_cast<NTSTATUS>(0xC000CF12);
inline constexpr NTSTATUS kStatusCloudFileNotInSync = static_cast<NTSTATUS>(0xC000CF08);
inline constexpr NTSTATUS kStatusCloudFileRequestCanceled = static_cast<NTSTATUS>(0xC000CF1B);
inline constexpr NTSTATUS kStatusCloudFileRequestTimeout = static_cast<NTSTATUS>(0xC000CF1F);

// The functions of cldapi.dll and ntdll's switch, with Windows' arguments.
// Overlapped I/O and USNs are never used by the product; they are not
// taken. Before calling a function, callers check that it resolves
// (Platform::Resolve); a call of one that does not fails with an error code
// and never ends the process.
class CloudFiles {
 public:
  virtual ~CloudFiles() = default;

  virtual HRESULT CfRegisterSyncRoot(std::string_view syncRootPath,
                                     const CfSyncRegistration* registration,
                                     const CfSyncPolicies* policies, uint32_t flags) = 0;
  virtual HRESULT CfUnregisterSyncRoot(std::string_view syncRootPath) = 0;
  // The context comes back in CallbackContext of each callback. The key written to connectionKey
  // is needed for disconnecting, so it has to be kept for as long as the connection lasts.
  virtual HRESULT CfConnectSyncRoot(std::string_view syncRootPath,
                                    const CfCallbackRegistration* callbackTable,
                                    const void* callbackContext, uint32_t flags,
                                    CfConnectionKey* connectionKey) = 0;
  virtual HRESULT CfDisconnectSyncRoot(CfConnectionKey connectionKey) = 0;
  virtual HRESULT CfExecute(const CfOperationInfo* opInfo, CfOperationParameters* opParams) = 0;
  virtual HRESULT CfCreatePlaceholders(std::string_view baseDirectoryPath,
                                       CfPlaceholderCreateInfo* placeholderArray,
                                       uint32_t placeholderCount, uint32_t flags,
                                       uint32_t* entriesProcessed) = 0;
  virtual HRESULT CfConvertToPlaceholder(Handle file, const void* fileIdentity,
                                         uint32_t fileIdentityLength, uint32_t flags) = 0;
  virtual HRESULT CfUpdatePlaceholder(Handle file, const CfFsMetadata* metadata,
                                      const void* fileIdentity, uint32_t fileIdentityLength,
                                      uint32_t flags) = 0;
  virtual HRESULT CfSetInSyncState(Handle file, uint32_t inSyncState, uint32_t flags) = 0;
  virtual HRESULT CfGetPlaceholderInfo(Handle file, uint32_t infoClass, void* infoBuffer,
                                       uint32_t infoBufferLength, uint32_t* returnedLength) = 0;
  // Works from the attributes and tag alone, as a directory listing gives them, so no file has to
  // be opened. The result is a set of state bits and not an HRESULT.
  virtual uint32_t CfGetPlaceholderStateFromAttributeTag(uint32_t fileAttributes,
                                                         uint32_t reparseTag) = 0;
  virtual HRESULT CfRevertPlaceholder(Handle file, uint32_t flags) = 0;
  virtual HRESULT CfSetPinState(Handle file, uint32_t pinState, uint32_t flags) = 0;
  // Windows reads a length of -1 as everything up to the end of the file.
  virtual HRESULT CfHydratePlaceholder(Handle file, int64_t startingOffset, int64_t length,
                                       uint32_t flags) = 0;
  virtual HRESULT CfDehydratePlaceholder(Handle file, int64_t startingOffset, int64_t length,
                                         uint32_t flags) = 0;
  virtual HRESULT CfReportProviderProgress(CfConnectionKey connectionKey, CfTransferKey transferKey,
                                           int64_t total, int64_t completed) = 0;

  // ntdll.dll.
  virtual int8_t RtlSetProcessPlaceholderCompatibilityMode(int8_t mode) = 0;
};

}  // namespace davevizida::platform
