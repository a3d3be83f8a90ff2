// The placeholder file system on the simulated Cloud Files platform, for
// tests and benchmarks: a volume C: over a fresh Linux folder, the sync root
// C:\Root registered and, on request, connected to a FETCH_DATA handler that
// serves each placeholder's content by its item ID, and a view of the root.
//
// The simulation keeps placeholder state in user extended attributes; where
// the temporary folder's file system has none, setupError() says so.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/platform/cloud_sim.h"
#include "internal/testkit/temp_dir.h"
#include "internal/winsync/task_group.h"
#include "internal/winsync/win_fs.h"

namespace davevizida::winsync {

class winWorld {
 public:
  // clock: the platform's clock (default the system's).
  explicit winWorld(base::Clock* clock = nullptr, logging::Logger log = {});
  ~winWorld();
  winWorld(const winWorld&) = delete;
  winWorld& operator=(const winWorld&) = delete;

  // Empty when the world is set up; else why not (no user extended
  // attributes on the temporary folder, for one).
  const base::Error& setupError() const { return setup; }

  // Connects the root with a FETCH_DATA handler that answers from serve()
  // (an item without content gets as many "x" as the file is long), and a
  // NOTIFY_DELETE handler that allows every deletion.
  base::Error connect();
  void disconnect();
  // The content the handler sends for an item ID.
  void serve(std::string id, std::string data) EXCLUDES(mu);
  // Where the handler reads content from instead (Nimbo, for one); a failure
  // fails the fetch.
  using sourceFunc = std::function<base::Result<std::string>(const Identity&)>;
  void serveFrom(sourceFunc source) EXCLUDES(mu);
  // FETCH_DATA requests answered so far.
  int fetches() EXCLUDES(mu);
  // The process IDs of the NOTIFY_DELETE requests so far, in order.
  std::vector<uint32_t> deleters() EXCLUDES(mu);

  // The Windows path of a relative path, and the Linux path behind it.
  std::string win(std::string_view rel) const;
  std::string linuxPath(std::string_view rel) const;

  testkit::TempDir dir;
  std::unique_ptr<platform::SimPlatform> sim;
  taskGroup tasks;
  std::unique_ptr<winFS> fs;

 private:
  static void onFetch(const platform::CfCallbackInfo* info,
                      const platform::CfCallbackParameters* params);
  void fetch(const platform::CfCallbackInfo& info, const platform::CfCallbackParameters& params);
  static void onDelete(const platform::CfCallbackInfo* info,
                       const platform::CfCallbackParameters* params);

  base::Error setup;
  int64_t key = 0;
  base::Mutex mu;
  std::map<std::string, std::string> content GUARDED_BY(mu);
  sourceFunc source GUARDED_BY(mu);
  int answered GUARDED_BY(mu) = 0;
  std::vector<uint32_t> deletes GUARDED_BY(mu);
};

}  // namespace davevizida::winsync
