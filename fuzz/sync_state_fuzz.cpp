// What the sync loop reads from outside: the state file "winsync.json" as
// loadState takes it, and the directory-change records of a watcher read as
// parseNotifications takes them.
//
// The first byte picks the reader. A state that loads is written back and
// must load again as the same state; every changed path must be a relative
// path inside the folder, "/"-separated.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/winsync/debouncer.h"
#include "internal/winsync/names.h"
#include "internal/winsync/syncer.h"

namespace winsync = davevizida::winsync;

namespace {
std::string dir;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/sync-state-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  dir = pattern;
  std::atexit([] {
    std::remove(winsync::statePath(dir).c_str());
    ::rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view in = FuzzInput(data, size);
  if (in.empty()) return 0;
  char pick = in.front();
  in.remove_prefix(1);
  if (pick & 1) {
    for (const std::string& rel : winsync::parseNotifications(in)) {
      FUZZ_CHECK(winsync::staysInside(rel), "path %s", rel.c_str());
      FUZZ_CHECK(rel.find('\\') == std::string::npos, "path %s", rel.c_str());
    }
    return 0;
  }
  {
    std::ofstream out(winsync::statePath(dir), std::ios::binary | std::ios::trunc);
    out.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  const std::string root = "C:\\Nimbo";
  auto loaded = winsync::loadState(dir, root);
  FUZZ_CHECK(!loaded.err, "%s", loaded.err.Text().c_str());
  FUZZ_CHECK(loaded.value.format == 1 && loaded.value.root == root, "state of another root");
  FUZZ_CHECK(!winsync::saveState(dir, loaded.value), "the state cannot be saved");
  auto again = winsync::loadState(dir, root);
  FUZZ_CHECK(!again.err && again.value.anchor == loaded.value.anchor, "anchor changed: %s",
             again.value.anchor.c_str());
  return 0;
}
