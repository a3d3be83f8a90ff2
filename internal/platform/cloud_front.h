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

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// The errno a program gets for a Windows error of the platform: 2 and 3
// ENOENT, 5 and a refused callback EACCES, 32 and 33 EBUSY, 80 and 183
// EEXIST, 145 ENOTEMPTY, 123 EINVAL, anything else (a failed fetch) EIO.
int ErrnoForWin32(uint32_t code);

// Serves a folder of the simulation at a Linux folder through FUSE, in this
// process. Each request is one file call of the simulation made as the
// calling program (its thread group's ID).
class CloudFront {
 public:
  CloudFront();
  ~CloudFront();
  CloudFront(const CloudFront&) = delete;
  CloudFront& operator=(const CloudFront&) = delete;

  // The folder must exist.
  base::Error Mount(SimPlatform& sim, std::string_view windowsRoot, std::string_view mountPoint);
  // Detaches the mount lazily and waits for no program still in it; a
  // session such a program keeps alive ends when it lets go.
  base::Error Unmount();

  struct served;

 private:
  struct session;
  void reap();

  std::mutex mu_;
  std::unique_ptr<session> live_;
  std::vector<std::unique_ptr<session>> draining_;
};

// Readies the folder the user opens for the front: a dead mount left there
// is detached, and what a user put in the folder while it was not served
// moves into the backing folder as new files ("%s is in the way of the Nimbo
// folder; move it elsewhere" when a name is taken there).
base::Error PrepareFrontFolder(const std::string& userFolder, const std::string& backing);

}  // namespace davevizida::platform
