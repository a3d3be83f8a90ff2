// The commands that drive the running instance over the control socket, and
// the in-process sign-in and sign-out when none runs.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/control.h is private to the cli package"
#endif

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/pins.h"
#include "internal/agent/status.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/ipc/ipc.h"

namespace davevizida::cli {

// A context with a time limit, released when the value goes.
class limitedContext {
 public:
  explicit limitedContext(base::Duration limit)
      : c_(base::WithTimeout(base::Context::Background(), limit)) {}
  ~limitedContext() { c_.cancel(); }
  limitedContext(const limitedContext&) = delete;
  limitedContext& operator=(const limitedContext&) = delete;
  const base::Context& ctx() const { return c_.ctx; }

 private:
  base::CancelableContext c_;
};

// A client of the running instance: the folders' error when they cannot be
// located, ipc::ErrNotRunning when nothing answers on the socket.
base::Result<std::unique_ptr<ipc::Client>> dial();

// Runs body against the running instance with a 120 s limit; a failed dial
// comes back with the advice to start one.
base::Error withClient(const std::function<base::Error(const base::Context&, ipc::Client&)>& body);

// The "mode" of the settings file; empty when it cannot be read.
std::string configuredMode();

// After a sign-in: where the password went when no keyring serves.
void noteFileStore(std::FILE* errOut);

// The status block of "davevizida status".
std::string statusText(const agent::Status& status);

// The uploads command once its client is dialled: "--now" starts the queue,
// "--wait" polls every 2 s on clock until three answers in a row are empty
// or ctx ends.
base::Error runUploads(const base::Context& ctx, ipc::Client& client, bool now, bool wait,
                       base::Clock& clock, std::FILE* out, std::FILE* errOut);

// The pin operations of the control API, apart from the client so that the
// pin commands can be driven by anything that keeps pins.
class pinClient {
 public:
  virtual ~pinClient() = default;
  virtual base::Result<agent::PinStatus> Pin(const base::Context& ctx, std::string_view path) = 0;
  virtual base::Result<std::vector<agent::PinStatus>> Pinned(const base::Context& ctx) = 0;
  virtual base::Error Unpin(const base::Context& ctx, std::string_view path) = 0;
};

// Pins (or unpins) each argument in order as a storage path under roots;
// the first failure ends the run, the ones before it stay done.
base::Error runPin(const base::Context& ctx, pinClient& client,
                   const std::vector<std::string>& args, std::FILE* out,
                   const std::vector<std::string>& roots);
base::Error runUnpin(const base::Context& ctx, pinClient& client,
                     const std::vector<std::string>& args, std::FILE* out,
                     const std::vector<std::string>& roots);

// The table of "davevizida pinned".
base::Error printPinned(std::FILE* out, const std::vector<agent::PinStatus>& pins);

// The local folders through which the storage shows: the running
// instance's mount point (asked of client, or of a new dial when null), the
// saved mount point, and the Explorer folder in native mode. Failures only
// drop candidates.
std::vector<std::string> zovazRoots(const base::Context& ctx, ipc::Client* client = nullptr);

base::Error cmdLogin(const std::vector<std::string>& args);
base::Error cmdLogout(const std::vector<std::string>& args);
base::Error cmdMount(const std::vector<std::string>& args);
base::Error cmdRefresh(const std::vector<std::string>& args);
base::Error cmdUnmount(const std::vector<std::string>& args);
base::Error cmdQuit(const std::vector<std::string>& args);
base::Error cmdStatus(const std::vector<std::string>& args);
base::Error cmdUploads(const std::vector<std::string>& args);
base::Error cmdPin(const std::vector<std::string>& args);
base::Error cmdUnpin(const std::vector<std::string>& args);
base::Error cmdPinned(const std::vector<std::string>& args);
base::Error cmdMode(const std::vector<std::string>& args);

}  // namespace davevizida::cli
