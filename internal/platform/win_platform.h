// The Windows system as the sync provider and the Windows Runtime calls see
// it: one object of small facilities, handed by reference to the code that
// needs it (never a global, so that each test owns its own).
//
// Functions of a Windows DLL are found by name before their first call
// (Resolve). A function that does not resolve gives the loader's error there;
// calling it anyway fails with an error code and never ends the process.
//
// Two implementations live here: NoCloudPlatform, the Linux default, on
// which the Cloud Files functions, the placeholder switch and the Windows
// Runtime do not resolve, as on a Windows that lacks them; and SimPlatform
// (cloud_sim.h), which simulates them over Linux folders for tests. A real
// Windows implementation would load the DLLs from the system folder.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/cloud_files.h"
#include "internal/platform/combase.h"
#include "internal/platform/win_files.h"
#include "internal/platform/win_process.h"
#include "internal/platform/win_shell.h"

namespace davevizida::platform {

class Platform {
 public:
  virtual ~Platform() = default;

  // Loads the DLL (from the system folder, once) and finds the function;
  // the loader's error when either is missing.
  virtual base::Error Resolve(std::string_view dll, std::string_view function) = 0;

  virtual CloudFiles& Cf() = 0;
  virtual Files& Fs() = 0;
  virtual Combase& Com() = 0;
  virtual ProcessIdentity& Process() = 0;
  virtual Shell& ShellNotify() = 0;
  // The clock that waits and time limits of the facilities use.
  virtual base::Clock& Clock() = 0;
};

// The loader's error for a missing DLL or function.
base::Error LoaderModuleError(std::string_view dll);
base::Error LoaderProcError(std::string_view dll, std::string_view function);

// The Linux default: cldapi.dll, ntdll's placeholder switch and shell32.dll
// do not resolve; the file functions fail with ERROR_CALL_NOT_IMPLEMENTED
// (there is no Windows volume to serve); the process facility answers with
// this process's ID and a SID made from the user ID. combase.dll and
// ole32.dll serve only the classes of notifications and shortcuts, over
// this desktop (desktop_classes.h); every other class is not registered, so
// there is no storage provider manager.
std::unique_ptr<Platform> NewNoCloudPlatform();

}  // namespace davevizida::platform
