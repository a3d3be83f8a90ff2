// The product's sync loop started by a provider on the simulated platform,
// for benchmarks that may use only public and testing/ headers: a loopWorld
// behind a narrow face.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "pkg/syncengine/engine.h"

namespace davevizida::winsync {

class loopWorld;
class Provider;

class loopRun {
 public:
  explicit loopRun(std::shared_ptr<syncengine::Remote> store);
  ~loopRun();

  // Empty when the world is set up.
  base::Error ready() const;
  base::Error start();
  void stop();
  // The state file has been saved.
  bool saved();
  // Waits, bounded by limit in real time, for the state file.
  bool waitSaved(std::chrono::seconds limit);
  // The Linux folder behind the sync root.
  std::string localRoot();
  // Handles every change waiting now on the fake clock; see loopWorld.
  bool quietDown();
  bool advance(base::Duration d);
  // Executed plans so far, and Cloud Files calls made on the platform.
  int64_t steps();
  size_t cloudFilesCalls();
  // Reads the file at rel to its end as another program on the platform
  // does, through a 1 MiB buffer; gives how many bytes it read.
  base::Result<int64_t> readThrough(std::string_view rel);

 private:
  std::unique_ptr<loopWorld> l;
  std::unique_ptr<Provider> prov;
};

}  // namespace davevizida::winsync
