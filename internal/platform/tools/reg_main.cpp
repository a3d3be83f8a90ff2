// The stand-in of the system's reg.exe, for the other users' hives: "load
// HKU\<name> <file>" attaches a hive, "unload HKU\<name>" detaches it. It
// answers in reg.exe's words and exit codes (0 done, 1 failed).
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/platform/registry.h"

namespace reg = davevizida::platform::registry;
namespace base = davevizida::base;

namespace {

int Fail(std::string_view message) {
  std::fprintf(stderr, "ERROR: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

// The hive name of "HKU\<name>" (also "HKEY_USERS\<name>").
std::string HiveName(std::string_view key) {
  for (std::string_view prefix : {"HKU\\", "HKEY_USERS\\"}) {
    if (key.size() > prefix.size() && base::AsciiEqualFold(key.substr(0, prefix.size()), prefix)) {
      std::string_view name = key.substr(prefix.size());
      if (name.find('\\') == std::string_view::npos) return std::string(name);
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("Invalid syntax.");
  std::string_view op = argv[1];
  if (base::AsciiEqualFold(op, "load") && argc == 4) {
    std::string name = HiveName(argv[2]);
    if (name.empty()) return Fail("Invalid key name.");
    base::Error err = reg::LoadHive(name, argv[3]);
    if (base::Is(err, reg::ErrNotExist))
      return Fail("The system was unable to find the specified registry key or value.");
    if (base::Is(err, reg::ErrAccessDenied))
      return Fail(
          "The process cannot access the file because it is being used by another process.");
    if (err) return Fail(err.Text());
  } else if (base::AsciiEqualFold(op, "unload") && argc == 3) {
    std::string name = HiveName(argv[2]);
    if (name.empty()) return Fail("Invalid key name.");
    base::Error err = reg::UnloadHive(name);
    if (base::Is(err, reg::ErrNotExist)) return Fail("The parameter is incorrect.");
    if (err) return Fail(err.Text());
  } else {
    return Fail("Invalid syntax.");
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}
