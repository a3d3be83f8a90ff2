/*
 * Builds one simulated platform on first use and hands it out either through the general platform
 * interface or as the simulation itself. Construction creates the folder behind C:, adds it as a
 * volume and then checks for FUSE, keeping the first error instead of throwing. Calls are
 * forwarded to the simulation, except that a kept error makes lookups in two DLLs fail. The path
 * functions translate between that folder and C: by text alone.
 */
#include "internal/platform/cloud_front.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/drives.h"
#include "internal/platform/root.h"

namespace davevizida::platform {

namespace {

bool onPath(std::string_view program) {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  if (const char* p = std::getenv("PATH")) path = p;
  for (std::string_view dir : base::Split(path, ":")) {
    // An empty entry, which a shell would take as the current directory, is skipped; a PATH that
    // is set but empty therefore finds nothing, as the default list serves only an unset one.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The simulation with the Cloud Files functions and the placeholder switch
// turned off, with a reason, where ordinary programs could not reach the
// folder.
class cloudPlatform final : public Platform {
 public:
  cloudPlatform() {
    SimOptions o;
    o.stateDir = UserDir(CurrentUser()) + "/cloudfiles";
    sim_ = std::make_unique<SimPlatform>(o);
    std::string volume = DriveFolder('C');
    base::Error err = config::MkdirAll(volume);
    // Each step runs only if the ones before it succeeded, so the error kept is the first cause.
    // The simulation exists even then, and the accessors below stay valid.
    if (!err) err = sim_->AddVolume("C:", volume);
    if (!err) err = CloudFrontUnusable(volume);
    unusable_ = err;
  }

  base::Error Resolve(std::string_view dll, std::string_view function) override {
    std::string d = base::ToLower(dll);
    if (unusable_ && (d == "cldapi.dll" || d == "ntdll.dll"))
      return base::Wrapf(unusable_, "Failed to load {}: {}", dll, unusable_);
    return sim_->Resolve(dll, function);
  }
  CloudFiles& Cf() override { return sim_->Cf(); }
  Files& Fs() override { return sim_->Fs(); }
  Combase& Com() override { return sim_->Com(); }
  ProcessIdentity& Process() override { return sim_->Process(); }
  Shell& ShellNotify() override { return sim_->ShellNotify(); }
  base::Clock& Clock() override { return sim_->Clock(); }

  SimPlatform& sim() { return *sim_; }

 private:
  std::unique_ptr<SimPlatform> sim_;
  // Set once in the constructor: FUSE installed later is noticed only by a new process.
  base::Error unusable_;
};

cloudPlatform& product() {
  static cloudPlatform* p = new cloudPlatform();  // lives as long as the process; its
                                                  // callback threads may outlast main
  return *p;
}

}  // namespace

Platform& CloudPlatform() {
  return product();
}

SimPlatform& CloudSim() {
  return product().sim();
}

std::string CloudLinuxPath(std::string_view windowsPath) {
  return DrivePath(windowsPath);
}

std::string CloudWindowsPath(std::string_view linuxPath) {
  std::string volume = DriveFolder('C');
  if (linuxPath == volume) return "C:\\";
  // The added slash keeps a sibling such as "<volume>2/a" from passing as a path on C:, while
  // "<volume>/Nimbo/a" becomes "C:\Nimbo\a".
  if (!linuxPath.starts_with(volume + "/")) return "";
  std::string out = "C:";
  for (char c : linuxPath.substr(volume.size())) out += c == '/' ? '\\' : c;
  return out;
}

base::Error CloudFrontUnusable(std::string_view backing) {
  (void)backing;  // its extended attributes were probed when the volume was added
  // Opening the device tests permission as well as presence; nothing is mounted here.
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return base::Wrapf(base::PathErrorFromErrno("open", "/dev/fuse", errno),
                       "the synced folder needs FUSE: {}",
                       base::PathErrorFromErrno("open", "/dev/fuse", errno));
  ::close(fd);
  if (!onPath("fusermount3"))
    return base::New("the synced folder needs FUSE: fusermount3 is not installed");
  return {};
}

}  // namespace davevizida::platform
