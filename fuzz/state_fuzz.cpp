// The local files a damaged disk or another program may hand us: the
// registry's tree files, sealed credentials, the password file and sealed
// data itself. The first byte picks which one the rest of the input becomes.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_platform.h"
#include "internal/base/crypto.h"
#include "internal/creds/creds.h"
#include "internal/platform/credentials.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/registry.h"
#include "internal/platform/root.h"

namespace base = davevizida::base;
namespace platform = davevizida::platform;
namespace fs = std::filesystem;

namespace {

std::string root;
std::string credentialFile;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = FuzzScratchRoot("fuzz");
  // One credential, so that its file exists and can be replaced.
  FUZZ_CHECK(!platform::SystemCredentials().Write({"T", "u", "s", {}}), "no credential");
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".cred") credentialFile = e.path().string();
  FUZZ_CHECK(!credentialFile.empty(), "no credential file");
  // The registry's file and folder.
  auto key = platform::registry::Key::Create(platform::registry::Hive::CurrentUser(), "K");
  FUZZ_CHECK(key.has_value(), "no registry key");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = FuzzInput(data + 1, size - 1);
  namespace reg = platform::registry;
  switch (data[0] % 4) {
    case 0: {  // a registry tree file
      FuzzPut(reg::Hive::CurrentUser().File(), input);
      for (const char* path : {"K", "K\\L", ""}) {
        auto key = reg::Key::Open(reg::Hive::CurrentUser(), path);
        if (!key) continue;
        (void)key->GetString("v");
        (void)key->GetInteger("v");
        (void)key->GetBinary("v");
        (void)key->GetType("v");
        (void)key->ValueNames();
        (void)key->SubKeyNames();
      }
      break;
    }
    case 1: {  // a sealed credential's contents
      auto sealed = platform::Protect(input);
      FUZZ_CHECK(sealed.has_value(), "cannot seal");
      FuzzPut(credentialFile, *sealed);
      (void)platform::SystemCredentials().Read("T");
      break;
    }
    case 2: {  // the password file, plain or sealed
      const std::string path = root + "/credentials.json";
      FuzzPut(path, input);
      davevizida::creds::File file(path);
      (void)file.Get("ana@example.com");
      auto sealed = platform::Protect(input);
      FUZZ_CHECK(sealed.has_value(), "cannot seal");
      FuzzPut(path, "dpapi:" + base::Base64Encode(*sealed));
      (void)davevizida::creds::File(path).Get("ana@example.com");
      break;
    }
    case 3: {  // sealed data as it comes
      (void)platform::Unprotect(input);
      FuzzPut(credentialFile, input);
      (void)platform::SystemCredentials().Read("T");
      break;
    }
  }
  return 0;
}
