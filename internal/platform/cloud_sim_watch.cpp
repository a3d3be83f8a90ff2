// Directory changes of the simulation.
#include "internal/platform/cloud_sim_internal.h"

namespace davevizida::platform {

base::Error SimCore::readDirectoryChanges(Handle, void*, uint32_t, bool, uint32_t) {
  return Win32(win32::kNotSupported);
}

base::Result<uint32_t> SimCore::getOverlappedResult(SimLock&, Handle, bool) {
  return base::Fail(Win32(win32::kNotSupported));
}

base::Error SimCore::cancelIo(Handle) {
  return Win32(win32::kNotSupported);
}

void SimCore::closeWatch(HandleRec&) {}

}  // namespace davevizida::platform
