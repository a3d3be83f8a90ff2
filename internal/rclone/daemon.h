// One rclone remote-control daemon: started with a fresh loopback address
// and fresh credentials, tied to the program's life (it dies with the
// program, a crash included), cleaned up after a crash through its PID file,
// and stopped in bounded time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/platform/process_lifetime.h"
#include "internal/rclone/client.h"

namespace davevizida::rclone {

// The start options of one daemon.
struct Options {
  std::string Binary;            // the rclone executable
  std::vector<std::string> Env;  // extra environment ("NAME=value"), the remote's definition
  std::string ConfigFile;        // rclone's configuration file (never written by us)
  std::string CacheDir;          // rclone's cache folder
  std::string LogFile;           // rclone's log file; empty: none
  std::string Socket;            // unused: the remote control listens on a loopback TCP port
  std::string PIDFile;           // records the child's process ID; empty: none, no clean-up
  int64_t Transfers = 0;         // parallel transfers; 0 or less: rclone's default
  std::string UserAgent;         // of rclone's requests; empty: rclone's default
  // The clock of the start-up and stop waits (it must outlive the daemon);
  // null: the system clock.
  base::Clock* Clock = nullptr;
};

// The folders the mount hides, in order.
inline constexpr std::string_view kReservedNames[] = {".file-segments", ".nimbo-trash",
                                                      ".thumbnails"};

// A running (or exited) daemon, made only by Start. Dropping it while the
// child runs kills the child and reaps it.
class Daemon {
 public:
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The remote-control client of this daemon.
  rclone::Client Client;

  // A context that ends when the child has exited: Done().Done() tests it
  // without blocking; waits and watchers can run under it.
  const base::Context& Done() const { return done_.ctx; }
  bool Exited() const { return done_.ctx.Done(); }
  // The exit result once the child has exited: empty before, and after exit
  // code 0; else the exit status ("exit status 1", "signal: killed").
  base::Error ExitErr() const EXCLUDES(mu_);
  // Unmounts everything, asks rclone to quit, waits up to 15 s (less when
  // ctx ends) and then kills it. Gives the unmount's error; success at once
  // when the child has exited already.
  base::Error Stop(const base::Context& ctx) EXCLUDES(mu_);
  // Kills the child at once; does not wait.
  void Kill();
  int64_t Pid() const { return cmd_->Pid(); }
  const Options& opts() const { return opts_; }

 private:
  friend struct DaemonStarter;
  Daemon(rclone::Client client, std::unique_ptr<platform::ChildProcess> cmd, Options opts);
  void WaitExit();
  // Blocks until the exit waiter has closed done.
  void AwaitExit() EXCLUDES(mu_);
  base::Clock& clock() const;

  std::unique_ptr<platform::ChildProcess> cmd_;
  const Options opts_;
  base::CancelableContext done_;
  mutable base::Mutex mu_;
  std::condition_variable_any exited_;
  base::Error err_ GUARDED_BY(mu_);
  bool over_ GUARDED_BY(mu_) = false;
  // Last: joined first when the daemon goes away.
  std::jthread waiter_;
};

// Starts rclone as "rcd" and waits until it answers "core/version" (at most
// 30 s); ctx bounds only this wait, not the child's life. With a PID file,
// a daemon left by an earlier run is ended first. A failed or abandoned
// start leaves no process behind.
base::Result<std::unique_ptr<Daemon>> Start(const base::Context& ctx, const Options& opts);

}  // namespace davevizida::rclone
