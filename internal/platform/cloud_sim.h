// SimPlatform: the Windows file functions, Cloud Files and combase simulated
// over Linux folders, so that the sync provider runs unchanged in tests.
//
// Volumes map drive letters to Linux folders. Names resolve as NTFS compares
// them (upper-cased), keeping the case on disk. Handles keep their access and
// share mode per file, deletions take effect at the last close, moves never
// replace. Placeholder state lives with each file in one user extended
// attribute, so it follows renames and dies with the file; sync-root
// registrations live under the state folder. A new SimPlatform over the same
// folders and state folder sees what Windows would after a restart.
//
// Cloud Files callbacks run each on a thread of their own, with no lock of
// the simulation held; the request waits for one reply through CfExecute (or
// for its time-out on the injected clock).
//
// Directory changes come from inotify, one watch per folder of the watched
// tree; every change shows, the platform's own writes of data and
// attributes included.
//
// Not simulated: ordinary Linux programs bypass all of this (their reads of
// missing data read holes, their deletes and renames raise no callback, their
// writes show only by the in-sync rule); no FUSE front, no Explorer,
// security, alternate streams or hard links; Windows' message texts beyond
// a few. The placeholder compatibility mode is one for every simulated
// process.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/platform/win_platform.h"

namespace davevizida::platform {

class SimCore;
struct SimFacilities;

struct SimOptions {
  // Where sync-root registrations and spilled identities are kept; default
  // "<platform root>/cloudfiles".
  std::string stateDir;
  // The clock of callback time-outs; default the system clock.
  base::Clock* clock = nullptr;
  // This process as Windows names it.
  uint32_t processId = 4242;
  std::string userSid = "S-1-5-21-1000-2000-3000-1001";
  // Windows before the request key: callbacks get the 144-byte record.
  bool legacyCallbackInfo = false;
  // How long a callback waits for its reply.
  base::Duration callbackTimeout = std::chrono::seconds(60);
};

// A placeholder's state as the simulation keeps it.
struct SimPlaceholderState {
  bool placeholder = false;
  bool syncRoot = false;
  bool inSync = false;
  bool populationDisabled = false;
  uint32_t pinState = 0;
  std::string identity;
  int64_t size = 0;
  int64_t onDisk = 0;                               // bytes of data present
  std::vector<std::pair<int64_t, int64_t>> ranges;  // present data, [start, end)
};

// A class of the fake combase: makes a new object (with one reference) for
// RoActivateInstance or the activation factory for RoGetActivationFactory.
// A COM class for CoCreateInstance is registered under its CLSID's braced
// upper-case text, and its factory makes the new object for the interface.
struct SimClass {
  std::function<HRESULT(void** instance)> activate;
  std::function<HRESULT(const Guid* iid, void** factory)> factory;
};

class SimPlatform final : public Platform {
 public:
  explicit SimPlatform(SimOptions options = {});
  ~SimPlatform() override;
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  // Maps a drive ("C:") to a Linux folder, which must exist and hold user
  // extended attributes.
  base::Error AddVolume(std::string_view drive, std::string_view folder,
                        std::string_view fileSystem = "NTFS");

  base::Error Resolve(std::string_view dll, std::string_view function) override;
  CloudFiles& Cf() override;
  Files& Fs() override;
  Combase& Com() override;
  ProcessIdentity& Process() override;
  Shell& ShellNotify() override;
  base::Clock& Clock() override;

  // For tests ---------------------------------------------------------------

  // The placeholder state of the item at a Windows path.
  base::Result<SimPlaceholderState> State(std::string_view windowsPath);
  // The same for the item at a Linux path under a volume and its lstat,
  // without the simulation's lock (the FUSE front asks it for every item it
  // shows).
  base::Result<SimPlaceholderState> StateOf(const std::string& linuxPath, const struct stat& st);
  // The Linux path of a Windows path (the item need not exist).
  base::Result<std::string> LinuxPath(std::string_view windowsPath);
  // Each Cloud Files call made so far: "<function> <path or key>"; also the
  // shell's "SHChangeNotify <event> <flags>" and
  // "SetCurrentProcessExplicitAppUserModelID <id>", and "CoTaskMemFree".
  std::vector<std::string> CfCalls();
  // The next call of the named function (a Cf function, or a file function
  // such as "CreateFile") fails with the code: an HRESULT for Cf functions,
  // a Win32 number for file functions.
  void FailNext(std::string_view function, uint32_t code);
  // The function no longer resolves (as on an older Windows).
  void MakeUnresolvable(std::string_view dll, std::string_view function);
  // Why the sync-root registrations under the state folder could not be
  // read; while set, registering and unregistering fail and the file stays
  // as it is.
  base::Error LoadError();
  // The current placeholder compatibility mode of the product's process.
  int8_t CompatibilityMode();
  // Raises FETCH_PLACEHOLDERS for a folder under a connected root, as
  // Explorer does when it opens one, and waits for the reply; gives the
  // reply's status.
  base::Result<NTSTATUS> RaiseFetchPlaceholders(std::string_view windowsFolder);
  // Registers a class with the fake combase.
  void RegisterClass(std::string_view name, SimClass cls);
  // How many requests wait for a reply now.
  int PendingRequests();

 private:
  friend class SimProgram;
  std::unique_ptr<SimCore> core_;
  std::unique_ptr<SimFacilities> f_;
};

// Another program on the same simulated system, with its own process ID:
// its opens, reads, writes, listings, deletes, moves and locks go through
// the same handles, share modes and callbacks as the product's.
class SimProgram {
 public:
  SimProgram(SimPlatform& platform, uint32_t processId);
  ~SimProgram();
  SimProgram(const SimProgram&) = delete;
  SimProgram& operator=(const SimProgram&) = delete;

  // The file functions as this program calls them.
  Files& Fs();
  uint32_t ProcessId() const { return pid_; }

  // Whole-file helpers over Fs().
  base::Result<std::string> ReadAll(std::string_view path);
  base::Error WriteAll(std::string_view path, std::string_view data);
  base::Error Delete(std::string_view path);
  base::Error Move(std::string_view from, std::string_view to);
  base::Result<std::vector<std::string>> List(std::string_view folder);

 private:
  uint32_t pid_;
  std::unique_ptr<Files> files_;
};

}  // namespace davevizida::platform
