// The sync root's presence in Explorer: an entry in the navigation pane
// with the product's name and icon, backed by the machine's sync-root
// record. The preferred route hands a description to the Windows storage
// provider manager; when that fails for any reason, the registry route
// writes a shell namespace extension under the user's classes and, where
// the rights allow, the machine-wide record.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/shell_registration.h is private to the winsync package"
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/logging/logger.h"
#include "internal/platform/registry.h"
#include "internal/platform/win_platform.h"
#include "internal/winrt/winrt.h"
#include "internal/winsync/explorer_entry.h"
#include "internal/winsync/options.h"
#include "internal/winsync/shell_ids.h"

namespace davevizida::winsync {

// The three identifiers of the current user's registration.
struct shellIDs {
  std::string sid;
  std::string id;
  std::string clsid;
};
base::Result<shellIDs> currentShellIDs(platform::Platform& p, const Options& opt);

// 32 hexadecimal digits grouped 8-4-4-4-12, in braces, upper case.
std::string formatGUID(const guidBytes& b);
// The name-based (version 5) UUID of the sync-root ID in the namespace.
guidBytes navPaneCLSID(std::string_view id, const guidBytes& ns);

// The route that took effect: kRouteSyncRootManager or kRouteRegistry. The
// error comes only from the identifiers or the user part of the registry
// route.
base::Result<std::string> registerShell(platform::Platform& p, std::string_view root,
                                        const logging::Logger& log, const Options& opt);
base::Error unregisterShell(platform::Platform& p, const logging::Logger& log, const Options& opt);
// Removes both routes' traces of one sync root; missing pieces are no error.
base::Error unregisterShellID(platform::Platform& p, std::string_view sid, std::string_view id,
                              std::string_view clsid, const logging::Logger& log);

base::Error winrtRegister(platform::Platform& p, std::string_view root, std::string_view id,
                          std::string_view context, const Options& opt);
base::Error registerShellRegistry(platform::Platform& p, std::string_view root,
                                  std::string_view sid, std::string_view id, std::string_view clsid,
                                  const logging::Logger& log, const Options& opt);
base::Error removeRegistryNavPane(std::string_view sid, std::string_view id,
                                  std::string_view clsid);
// The registry route's entry of the CLSID in a user's tree and classes,
// given by their paths in the hive (empty: the hive's own top).
base::Error removeNavPane(const platform::registry::Hive& hive, std::string_view userRoot,
                          std::string_view classesRoot, std::string_view clsid);

// One registry value to write: kind 1 REG_SZ, 2 REG_EXPAND_SZ, 4 REG_DWORD,
// any other kind as a string.
struct regValue {
  std::string key;
  std::string name;
  uint32_t kind = 1;
  std::string s;
  uint32_t d = 0;
};
base::Error setValues(const platform::registry::Hive& hive, const std::vector<regValue>& values);

void notifyShellChanged(platform::Platform& p);
// Whether the error says the sync root was not registered.
bool notRegistered(const base::Error& err);

// Windows Runtime pieces, each run inside winrt::Do.
base::Result<winrt::Object> storageFolder(platform::Platform& p, std::string_view path);
base::Result<winrt::Object> cryptoBuffer(platform::Platform& p, std::string_view bytes);
base::Error setString(platform::Platform& p, const winrt::Object& object, int slot,
                      std::string_view text);
std::string iconResource(const Options& opt);

// The explorer entry of the provider over these routines.
std::unique_ptr<explorerEntry> newShellEntry(platform::Platform& p);

inline constexpr std::string_view kSyncRootInfoClass =
    "Windows.Storage.Provider.StorageProviderSyncRootInfo";
// IStorageProviderSyncRootInfo and IStorageProviderSyncRootInfo2.
inline constexpr platform::Guid kIIDSyncRootInfo = {
    0x7C1305C4, 0x99F9, 0x41AC, {0x89, 0x04, 0xAB, 0x05, 0x5D, 0x65, 0x49, 0x26}};
inline constexpr platform::Guid kIIDSyncRootInfo2 = {
    0xCF51B023, 0x7CF1, 0x5166, {0xBD, 0xBA, 0xEF, 0xD9, 0x5F, 0x52, 0x9E, 0x31}};
inline constexpr std::string_view kStorageFolderClass = "Windows.Storage.StorageFolder";
// IStorageFolderStatics.
inline constexpr platform::Guid kIIDStorageFolderStatics = {
    0x08F327FF, 0x85D5, 0x48B9, {0xAE, 0xE9, 0x28, 0x51, 0x1E, 0x33, 0x9F, 0x9F}};
inline constexpr std::string_view kCryptographicBufferClass =
    "Windows.Security.Cryptography.CryptographicBuffer";
// ICryptographicBufferStatics.
inline constexpr platform::Guid kIIDCryptographicBufferStatics = {
    0x320B7E22, 0x3CB0, 0x4CDF, {0x86, 0x63, 0x1D, 0x28, 0x91, 0x00, 0x65, 0xEB}};
// The slots of the description's setters, ProviderId's, the folder lookup's
// and the buffer's.
inline constexpr int kInfoId = 7, kInfoContext = 9, kInfoPath = 11, kInfoDisplayName = 13,
                     kInfoIcon = 15, kInfoHydrationPolicy = 17, kInfoHydrationModifier = 19,
                     kInfoPopulationPolicy = 21, kInfoInSyncPolicy = 23, kInfoHardlinkPolicy = 25,
                     kInfoShowSiblingsAsGroup = 27, kInfoVersion = 29, kInfoAllowPinning = 33,
                     kInfo2ProviderId = 7;
inline constexpr int kGetFolderFromPathAsync = 6;
inline constexpr int kCreateFromByteArray = 9;

inline constexpr std::string_view kNavPaneInstanceCLSID = "{0E5AAE11-A475-4c5b-AB00-C66DE400274E}";

}  // namespace davevizida::winsync
