// The synced folder on this system. The product's Cloud Files platform is one
// simulated platform per process (SimPlatform), its state and the backing
// folder of its one NTFS volume C: under the platform root; the provider
// serves its root there, and while the root is connected the front presents
// that folder at the folder the user opens through FUSE, so that ordinary
// programs reach the same placeholders, callbacks and handles as the product.
//
// Without a usable FUSE (no /dev/fuse, no permission, no fusermount3) or
// without user extended attributes on the backing folder, the Cloud Files
// functions do not resolve, the reason given as the loader's text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/cloud_sim.h"
#include "internal/platform/win_platform.h"

namespace davevizida::platform {

// The synced folder's root as the provider names it.
inline constexpr std::string_view kCloudRoot = "C:\\Nimbo";

// The process's Cloud Files platform (made at the first call, for the
// platform root and user of that moment).
Platform& CloudPlatform();
// The simulation behind it.
SimPlatform& CloudSim();

// The Linux folder of a path on the simulated volume ("C:\Nimbo" gives
// "<user folder>/drives/C/Nimbo"), and back: the Windows path of a folder
// below the volume's folder, empty for any other.
std::string CloudLinuxPath(std::string_view windowsPath);
std::string CloudWindowsPath(std::string_view linuxPath);

// Why ordinary programs cannot be given the synced folder here; empty when
// they can. backing is the folder that would hold the placeholders.
base::Error CloudFrontUnusable(std::string_view backing);

}  // namespace davevizida::platform
