// The machine-wide files another program or a damaged disk may hand the
// clean-up: the pending records of the users folder, the session table, the
// table of attached hives and the access lists. The first byte picks which
// one the rest of the input becomes.
#include <filesystem>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_platform.h"
#include "internal/allusers/internal.h"
#include "internal/platform/machine.h"
#include "internal/platform/registry.h"
#include "internal/platform/root.h"
#include "internal/platform/sessions.h"

namespace allusers = davevizida::allusers;
namespace platform = davevizida::platform;
namespace reg = platform::registry;
namespace fs = std::filesystem;

namespace {

std::string users;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string root = FuzzScratchRoot("fuzz");
  users = root + "/users";
  fs::create_directories(users);
  fs::create_directories(platform::MachineDir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = FuzzInput(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {  // a pending record
      FuzzPut(users + "/S-1-5-21-1-2-3-4.json", input);
      auto listed = allusers::listPending(users);
      if (listed) {
        for (const allusers::Pending& p : *listed) (void)allusers::ToJSON(p);
      }
      break;
    }
    case 1: {  // the session table
      FuzzPut(platform::MachineDir() + "/sessions.json", input);
      (void)platform::sessions::List();
      (void)platform::sessions::SessionToken(1);
      (void)reg::Key::Open(reg::Hive::Users(), "S-1-5-21-1-2-3-4\\Software");
      break;
    }
    case 2: {  // the hives attached by name
      FuzzPut(platform::MachineDir() + "/hives.json", input);
      (void)reg::Key::Open(reg::Hive::Users(), "DavevIzidaUninstall_S\\Software");
      (void)reg::Key::Open(reg::Hive::Users(), "DavevIzidaUninstall_S_Classes\\CLSID");
      (void)reg::UnloadHive("DavevIzidaUninstall_S");
      break;
    }
    default: {  // access lists and the deletions waiting for a restart
      FuzzPut(platform::MachineDir() + "/access-lists.json", input);
      FuzzPut(platform::MachineDir() + "/pending-deletes", input);
      (void)platform::machine::AccessList("/x");
      (void)platform::machine::PendingDeletes();
      break;
    }
  }
  return 0;
}
