// The sync loop started for real by a provider on the simulated platform:
// the real engine (on the world's fake clock) over an in-memory store behind
// a lossy decorator, the provider's directory watcher, planner, guard and
// executor. Helpers wait, bounded in real time, for what the loop's task
// and the watcher's task do.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/winsync/syncer.h"
#include "internal/winsync/testing/lossy_remote.h"
#include "internal/winsync/testing/provider_world.h"

namespace davevizida::winsync {

class loopWorld {
 public:
  // Over the given store; by default the world's in-memory one.
  explicit loopWorld(std::shared_ptr<syncengine::Remote> base = nullptr);
  ~loopWorld();

  // Empty when the world is set up.
  base::Error ready() const;

  // A provider of C:\Nimbo with the product's sync loop; loop points at it
  // once made.
  std::unique_ptr<Provider> make();
  providerParts parts();

  // Waits until pred holds; false after a generous real-time bound.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::seconds bound = std::chrono::seconds(30));
  // The loop sleeps with nothing signalled, on the fake clock.
  bool settled();
  // Every change made so far has reached the loop (a change of an ignored
  // name made after them has), and the loop sleeps.
  bool delivered();
  // Moves the fake clock on until everything waiting has been handled and a
  // round did no step.
  bool quietDown();
  // Moves the fake clock by d once the loop sleeps, and waits until it
  // sleeps again.
  bool advance(base::Duration d);

  // The quiet gate opens again for the loop's steps a settle time after the
  // last delete or rename callback has ended: waits for the handlers, then
  // moves the clock until it has; false when it stays shut.
  bool openGate(Provider& prov);

  // The state file's content, or "" when there is none.
  std::string stateFile();
  // The object's content in the in-memory store, or "" when it is missing.
  std::string stored(std::string_view name);
  // The Linux path of a relative path under the root.
  std::string local(std::string_view rel);

  providerWorld w;
  std::shared_ptr<lossyRemote> store;
  syncer* loop = nullptr;

 private:
  int barriers = 0;
  base::Error setup;
};

}  // namespace davevizida::winsync
