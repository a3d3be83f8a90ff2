/*
 * Copies two tool executables into the system folder under their own file names, replacing earlier
 * copies and stopping at the first failure.
 */
#include "internal/platform/testing/system_tools.h"

#include <filesystem>

#include "internal/platform/machine.h"

namespace davevizida::platform::testing {

base::Error InstallSystemTools() {
  base::Result<std::string> system = machine::SystemFolder();
  if (!system) return system.error();
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(*system, ec);
  for (const char* tool : {DZ_REG_EXE, DZ_SCHTASKS_EXE}) {
    fs::path from(tool);
    fs::copy_file(from, fs::path(*system) / from.filename(), fs::copy_options::overwrite_existing,
                  ec);
    // copy_file resets ec, so a folder that could not be created shows up here as a failed copy.
    if (ec) return base::PathErrorFromErrno("copy", from.string(), ec.value());
  }
  return {};
}

}  // namespace davevizida::platform::testing
