// The local files a damaged disk or another program may hand us: the
// registry's tree files, sealed credentials, the password file and sealed
// data itself. The first byte picks which one the rest of the input becomes.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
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
std::unique_ptr<platform::ScopedRoot> scoped;

// A plain write: the atomic writer's flushes would slow every run down.
void Put(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<long>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/davevizida-fuzz-XXXXXX";
  FUZZ_CHECK(::mkdtemp(dir) != nullptr, "no temporary folder");
  root = dir;
  scoped = std::make_unique<platform::ScopedRoot>(root + "/platform", "fuzz");
  // One credential, so that its file exists and can be replaced.
  FUZZ_CHECK(!platform::SystemCredentials().Write({"T", "u", "s", {}}), "no credential");
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".cred") credentialFile = e.path().string();
  FUZZ_CHECK(!credentialFile.empty(), "no credential file");
  // The registry's file and folder.
  auto key = platform::registry::Key::Create(platform::registry::Hive::CurrentUser(), "K");
  FUZZ_CHECK(key.has_value(), "no registry key");
  std::atexit([] {
    scoped.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = FuzzInput(data + 1, size - 1);
  namespace reg = platform::registry;
  switch (data[0] % 4) {
    case 0: {  // a registry tree file
      Put(reg::Hive::CurrentUser().File(), input);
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
      Put(credentialFile, *sealed);
      (void)platform::SystemCredentials().Read("T");
      break;
    }
    case 2: {  // the password file, plain or sealed
      const std::string path = root + "/credentials.json";
      Put(path, input);
      davevizida::creds::File file(path);
      (void)file.Get("ana@example.com");
      auto sealed = platform::Protect(input);
      FUZZ_CHECK(sealed.has_value(), "cannot seal");
      Put(path, "dpapi:" + base::Base64Encode(*sealed));
      (void)davevizida::creds::File(path).Get("ana@example.com");
      break;
    }
    case 3: {  // sealed data as it comes
      (void)platform::Unprotect(input);
      Put(credentialFile, input);
      (void)platform::SystemCredentials().Read("T");
      break;
    }
  }
  return 0;
}
