// A scratch platform root for the targets that read the stand-ins' files:
// a fresh folder with the root inside it, the given user current, all of it
// removed when the run ends; and a plain file write for the inputs.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/platform/root.h"

// Makes the folder once; gives its path (the platform root is "<path>/platform").
inline std::string FuzzScratchRoot(const char* user) {
  static std::string root;
  static std::unique_ptr<davevizida::platform::ScopedRoot> scoped;
  char dir[] = "/tmp/davevizida-fuzz-XXXXXX";
  FUZZ_CHECK(::mkdtemp(dir) != nullptr, "no temporary folder");
  root = dir;
  scoped = std::make_unique<davevizida::platform::ScopedRoot>(root + "/platform", user);
  std::atexit([] {
    scoped.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  return root;
}

// A plain write: the atomic writer's flushes would slow every run down.
inline void FuzzPut(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<long>(bytes.size()));
}
