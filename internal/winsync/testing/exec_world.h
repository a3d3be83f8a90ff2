// A small world for the executor's tests: the real sync engine over an
// in-memory container (or any Remote, such as the local Swift's client)
// behind a lossy decorator, the in-memory local file system, and everything
// an executor borrows from its syncer, on a fake clock in a fixed zone.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/logging/logger.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fakeremote/fake_remote.h"
#include "internal/testkit/temp_dir.h"
#include "internal/winsync/executor.h"
#include "internal/winsync/testing/lossy_remote.h"
#include "internal/winsync/testing/mem_fs.h"
#include "pkg/syncengine/engine.h"

namespace davevizida::winsync {

class execWorld {
 public:
  // Over a fresh in-memory container.
  execWorld() : execWorld(std::make_shared<testkit::FakeRemote>(), 0) {}
  // Over the given container; chunk is its client's ChunkSize.
  execWorld(std::shared_ptr<syncengine::Remote> base, int64_t chunk)
      : store(std::dynamic_pointer_cast<testkit::FakeRemote>(base)),
        remote(std::make_shared<lossyRemote>(base)),
        chunk(chunk) {
    syncengine::Options options;
    options.Now = [this] { return clock.Now(); };
    options.DeviceName = device;
    options.Clock = &clock;
    auto opened = syncengine::Engine::Open(remote, dir.file("sync.db"), options);
    EXPECT_TRUE(opened) << opened.error();
    if (opened) eng = std::move(*opened);
  }
  ~execWorld() {
    if (eng) base::Ignore(eng->Close());  // the test is over; the file goes with dir
  }

  executor make() {
    executor x;
    x.eng = eng.get();
    x.fs = view;
    x.idx = &idx;
    x.track = &track;
    x.log = logs.logger();
    x.device = device;
    x.now = [this] { return clock.Now(); };
    x.quiet = &gate;
    x.tried = &tried;
    x.chunk = chunk;
    return x;
  }
  runResult run(const std::vector<Action>& actions, const std::vector<Problem>& problems = {},
                bool again = false, bool drift = false) {
    executor x = make();
    return x.run(ctx, actions, problems, again, drift);
  }

  // Nimbo's item at path as a full listing records it.
  syncengine::Item synced(std::string_view path) {
    EXPECT_FALSE(eng->Sync(ctx));
    auto item = eng->ItemByPath(ctx, path);
    EXPECT_TRUE(item) << path << ": " << item.error();
    return item ? *item : syncengine::Item();
  }

  // 2025-03-05 14:07:09 at +01:00.
  testkit::FakeClock clock{base::Time::Date(2025, 3, 5, 14, 7, 9, 0, 3600)};
  std::string device = "DESK-7";
  // The in-memory container, when the world runs on one.
  std::shared_ptr<testkit::FakeRemote> store;
  std::shared_ptr<lossyRemote> remote;
  int64_t chunk = 0;
  testkit::TempDir dir;
  std::unique_ptr<syncengine::Engine> eng;
  memFS fs;
  // The local file system the executors work on: the double above, unless
  // a test runs them on another.
  localFS* view = &fs;
  winsync::index idx;
  tracker track{clock};
  quiet gate{clock, std::chrono::seconds(1)};
  attempts tried;
  logging::Capture logs;
  base::Context ctx;
};

// Short builders of actions.
inline Action act(ActionKind kind, LocalEntry local, syncengine::Item item = {},
                  std::string base = {}, std::string to = {}) {
  Action a;
  a.Kind = kind;
  a.Local = std::move(local);
  a.Item = std::move(item);
  a.Base = std::move(base);
  a.To = std::move(to);
  return a;
}
inline Action createAction(syncengine::Item item) {
  return act(ActionKind::kCreatePlaceholder, {}, std::move(item));
}

}  // namespace davevizida::winsync
