// Taking a sync root's Explorer traces away: its registry keys and its
// registration with the Windows storage provider manager.
#pragma once

#ifndef DZ_PACKAGE_WINSYNC
#error "internal/winsync/shell_removal.h is private to the winsync package"
#endif

#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/registry.h"
#include "internal/platform/win_platform.h"
#include "internal/winrt/winrt.h"

namespace davevizida::winsync {

// Deletes the key at path with every subkey below it; a missing key is no
// error. Failures: "open registry key %s: %w", "list registry key %s: %w",
// "delete registry key %s: %w". Paths are joined from registry values, so a
// path that is empty or has an empty element (a trailing "\") would name a
// parent of the intended key: it is refused and nothing is deleted.
base::Error deleteTree(const platform::registry::Hive& hive, std::string_view path);

// The activation factory of the storage provider manager, when this Windows
// has one that supports sync roots; the caller releases it. Runs inside
// winrt::Do.
base::Result<winrt::Object> syncRootManager(platform::Platform& p);

// Asks the storage provider manager to forget the sync root with this ID,
// in an apartment of its own (winrt::Do). Failure
// "StorageProviderSyncRootManager.Unregister: %w".
base::Error winrtUnregister(platform::Platform& p, std::string_view id);

inline constexpr std::string_view kSyncRootManagerClass =
    "Windows.Storage.Provider.StorageProviderSyncRootManager";
// IStorageProviderSyncRootManagerStatics.
inline constexpr platform::Guid kIIDSyncRootManagerStatics = {
    0x3E99FBBF, 0x8FE3, 0x4B40, {0xAB, 0xC7, 0xF6, 0xFC, 0x3D, 0x74, 0xC9, 0x8E}};
// IStorageProviderSyncRootManagerStatics2 (IsSupported).
inline constexpr platform::Guid kIIDSyncRootManagerStatics2 = {
    0xEFB6CFEE, 0x1374, 0x544E, {0x9D, 0xF1, 0x55, 0x98, 0xD2, 0xE9, 0xCF, 0xDD}};
inline constexpr int kSyncRootManagerRegister = 6;
inline constexpr int kSyncRootManagerUnregister = 7;
inline constexpr int kSyncRootManagerIsSupported = 6;

}  // namespace davevizida::winsync
