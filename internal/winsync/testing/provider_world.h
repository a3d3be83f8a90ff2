// A provider on the simulated Cloud Files platform for tests: a volume C:
// over a fresh Linux folder, the registry stand-in under the same folder, an
// engine over a fake store, the scripted sync loop and a recording Explorer
// entry. The provider serves C:\Nimbo.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/logging/logger.h"
#include "internal/platform/cloud_sim.h"
#include "internal/platform/root.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fakeremote/fake_remote.h"
#include "internal/testkit/temp_dir.h"
#include "internal/winsync/provider.h"
#include "internal/winsync/provider_parts.h"
#include "internal/winsync/testing/reply_log.h"
#include "internal/winsync/testing/scripted_loop.h"
#include "pkg/syncengine/engine.h"

namespace davevizida::winsync {

inline constexpr std::string_view kWorldRoot = "C:\\Nimbo";
inline constexpr std::string_view kWorldProviderID = "{6E1F3B2A-9C4D-4B7E-8A21-5D0C7F3E9B14}";
inline constexpr std::string_view kWorldAccount = "ann@example.com";

// Reaches a provider's inside for tests that need a state no public call
// gives (connected without a sync loop, as during an unregistration).
struct providerTesting {
  static base::Error connect(Provider& p) {
    base::MutexLock lock(p.mu);
    return p.connect();
  }
  static void disconnect(Provider& p) {
    base::MutexLock lock(p.mu);
    p.disconnect();
  }
  static uintptr_t key(Provider& p) {
    base::MutexLock lock(p.mu);
    return p.key;
  }
  // Callbacks counted among the handlers, queued or running.
  static int handlersRunning(Provider& p);
  // Handlers that wait for a thread of their lane.
  static int handlersQueued(Provider& p);
  // Disconnecting has begun: no handler task starts any more.
  static void closeHandlers(Provider& p, bool closed);
  static size_t transfersActive(Provider& p);
};

// An item of Nimbo at path, version "v1-<size>" ("folder" for a folder).
syncengine::Item worldItem(std::string id, std::string path, int64_t size, bool folder = false);

class providerWorld {
 public:
  explicit providerWorld(platform::SimOptions sim = {});
  ~providerWorld();

  // Empty when the world is set up (the temporary folder's file system
  // must hold user extended attributes).
  const base::Error& ready() const { return setup; }

  Options options();
  // With the engine, the provider has a scripted loop (loop points at it).
  std::unique_ptr<Provider> make(bool withEngine = true, std::optional<Options> opt = {},
                                 std::string_view root = kWorldRoot);
  providerParts parts();

  // Placeholders made as the sync loop makes them, under a root.
  void place(std::string_view parent, const std::vector<syncengine::Item>& items,
             std::string_view root = kWorldRoot);
  // The Linux path of a Windows path under C:.
  std::string linuxPath(std::string_view windows);

  testkit::TempDir dir;
  std::optional<platform::ScopedRoot> scoped;
  testkit::FakeClock clock;
  logging::Capture logs;
  std::unique_ptr<platform::SimPlatform> sim;
  // The platform the providers use: the simulation, with every reply
  // recorded.
  std::unique_ptr<replyLog> replies;
  std::shared_ptr<testkit::FakeRemote> remote = std::make_shared<testkit::FakeRemote>();
  std::unique_ptr<syncengine::Engine> eng;
  std::shared_ptr<recordingEntry> entry = std::make_shared<recordingEntry>();
  scriptedLoop* loop = nullptr;

 private:
  base::Error setup;
};

}  // namespace davevizida::winsync
