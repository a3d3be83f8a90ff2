// The provider's settings as its caller gives them, and how a sync root is
// released at unregistration.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"

namespace davevizida::winsync {

// The provider cannot work on this system at all: a Cloud Files function or
// the placeholder switch is missing, or the root is not on an NTFS drive.
inline const base::Error ErrCloudFilesUnavailable =
    base::New("Windows Cloud Files sync is not available on this system");

struct Options {
  // Given to Cloud Files at registration; the first part of the sync-root
  // ID of the Explorer entry.
  std::string ProviderName;
  std::string ProviderVersion;
  // The provider's GUID in its text form (braces allowed); Start needs it.
  std::string ProviderID;
  // The folder's name and icon resource in Explorer.
  std::string DisplayName;
  std::string IconPath;
  // The account: the sync-root identity and the last part of the sync-root
  // ID.
  std::string AccountID;
  // This computer's name in conflict-copy names.
  std::string DeviceName;
  // Where the provider's state file lives; Start needs it.
  std::string StateDir;
  logging::Logger Logger;
  base::Duration PollInterval{};
  base::Duration FullReconcileInterval{};
  base::Duration Debounce{};
  int DeleteWorkers = 0;
};

inline constexpr std::string_view kDefaultProviderName = "Nimbo Zovaz";
inline constexpr std::string_view kDefaultProviderVersion = "3.1";
inline constexpr std::string_view kDefaultDisplayName = "Nimbo";
inline constexpr std::string_view kDefaultDeviceName = "this PC";
inline constexpr base::Duration kDefaultPollInterval = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultFullReconcileInterval = std::chrono::hours(6);
inline constexpr base::Duration kDefaultDebounce = std::chrono::seconds(2);
inline constexpr int kDefaultDeleteWorkers = 8;

// Fills every text left empty, every duration or count that is not
// positive. The logger needs nothing: a default Logger discards.
void setDefaults(Options& opt);

// How the placeholders under a root are released when it is unregistered.
enum class UnregisterMode : int {
  // Downloaded files and every unsynced change stay as plain files and
  // folders; online-only files go; the root stays (uninstall, mode switch).
  UnregisterKeepLocal = 0,
  // Synced content goes, what never reached Nimbo stays; the root goes when
  // it is empty at the end (sign-out).
  UnregisterRemoveSynced = 2,
};
inline constexpr UnregisterMode UnregisterKeepLocal = UnregisterMode::UnregisterKeepLocal;
inline constexpr UnregisterMode UnregisterRemoveSynced = UnregisterMode::UnregisterRemoveSynced;

}  // namespace davevizida::winsync
