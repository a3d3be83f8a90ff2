// The stop signals of the long-running commands (the daemon, the MCP server,
// a waiting "uploads --wait") as a context.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/signals.h is private to the cli package"
#endif

#include <initializer_list>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace davevizida::cli {

// A context that ends at the first of the signals. Made before the command
// starts any thread: it blocks the signals in the calling thread, so every
// thread started later inherits the mask and the signals reach only its
// waiter. They stay blocked afterwards: one that arrives once the command
// has stopped changes nothing about its exit.
class SignalContext {
 public:
  explicit SignalContext(std::initializer_list<int> signals);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& ctx() const { return cancel_.ctx; }
  // Ends the context as a signal would.
  void Cancel() const { cancel_.cancel(); }
  // Stops waiting for the signals (the destructor does it too); the context
  // stays as it is.
  void Release();
  // Why no thread waits for the signals; empty when one does.
  const base::Error& err() const { return err_; }

 private:
  base::CancelableContext cancel_;
  int sig_ = -1;
  int stop_ = -1;
  base::Error err_;
  std::thread waiter_;
};

}  // namespace davevizida::cli
