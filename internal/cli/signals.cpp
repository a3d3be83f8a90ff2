#include "internal/cli/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace davevizida::cli {

SignalContext::SignalContext(std::initializer_list<int> signals)
    : cancel_(base::WithCancel(base::Context::Background())) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sig_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  // Without both descriptors no thread waits: the signals would stay blocked
  // for good and only a kill could end the command.
  if (sig_ < 0 || stop_ < 0) {
    err_ = base::Wrap(base::ErrnoError(errno), sig_ < 0 ? "signalfd" : "eventfd");
    return;
  }
  waiter_ = std::thread([this] {
    pollfd p[2] = {{sig_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[1].revents != 0) return;
      if (p[0].revents != 0) {
        signalfd_siginfo info;
        // The signal is taken off the queue; which one it was makes no
        // difference.
        [[maybe_unused]] ssize_t got = ::read(sig_, &info, sizeof info);
        cancel_.cancel();
        return;
      }
    }
  });
}

void SignalContext::Release() {
  if (waiter_.joinable()) {
    uint64_t one = 1;
    // An eventfd write fails only when its counter overflows, and one write
    // is all it ever gets.
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    waiter_.join();
  }
}

SignalContext::~SignalContext() {
  Release();
  if (sig_ >= 0) ::close(sig_);
  if (stop_ >= 0) ::close(stop_);
}

}  // namespace davevizida::cli
