// The MCP server of "davevizida mcp": the signed-in account's storage as
// eight tools for an AI assistant (six that only read; uploading a file and
// making a folder only when writing is allowed). Every storage operation is
// a remote-control call on a private rclone daemon; of a running app or
// daemon only the status is asked, over the control socket.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/status.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/mcpserver/records.h"
#include "internal/mcpserver/server.h"
#include "internal/rclone/client.h"
#include "internal/rclone/records.h"

namespace davevizida::mcpserver {

// Tasks that may outlive the call that started them; the destructor waits
// for every one, so none outlives what it uses.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  void Go(std::function<void()> fn) EXCLUDES(mu_);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex mu_;
  std::vector<Task> tasks_ GUARDED_BY(mu_);
};

using StatusFunc =
    std::function<base::Result<std::optional<agent::Status>>(const base::Context& ctx)>;
using ListFunc = std::function<base::Result<std::vector<rclone::Entry>>(
    const base::Context& ctx, std::string_view fs, std::string_view folder, bool recursive)>;

// What the tools work with; not changed once built, so calls may run at
// once.
class Backend {
 public:
  explicit Backend(rclone::Client rc) : RC(std::move(rc)) {}

  rclone::Client RC;    // the private daemon's client
  std::string Fs;       // "nimbo:" and the account's e-mail
  std::string TempDir;  // parent of the text reads' "read-" folders
  // The running app's or daemon's status; may be empty.
  StatusFunc Status;
  // Replaces the daemon's listing when set.
  ListFunc listFn;

  // The tool handlers.
  statusOutput status(const base::Context& ctx, const empty& in) const;
  base::Result<storageOutput> storage(const base::Context& ctx, const empty& in) const;
  base::Result<listOutput> list(const base::Context& ctx, const listInput& in) const;
  base::Result<searchOutput> search(const base::Context& ctx, const searchInput& in) const;
  base::Result<readOutput> readText(const base::Context& ctx, const readInput& in) const;
  base::Result<transferOutput> download(const base::Context& ctx, const downloadInput& in) const;
  base::Result<transferOutput> upload(const base::Context& ctx, const uploadInput& in) const;
  base::Result<mkdirOutput> mkdir(const base::Context& ctx, const pathInput& in) const;

  base::Result<std::vector<rclone::Entry>> listRemote(const base::Context& ctx,
                                                      std::string_view folder,
                                                      bool recursive) const;
  // Files the mounted drive shows in the folder that the listing lacks,
  // each found by a lookup of its own; none when anything fails.
  std::vector<rclone::Entry> confirmFromZovaz(const base::Context& ctx, std::string_view folder,
                                              const std::vector<rclone::Entry>& listed) const;
  // The local folder that shows the storage, or "" when none is up.
  std::string zovazRoot(const base::Context& ctx) const;

 private:
  // Owns the local folder reads that gave up waiting.
  mutable TaskGroup readers_;
};

// The server with its identity, instructions and tools; the last two tools
// only with allowWrite.
std::unique_ptr<Server> New(std::shared_ptr<const Backend> backend, bool allowWrite);

}  // namespace davevizida::mcpserver
