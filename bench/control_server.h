// A real control server in a child process of its own, for the benchmarks
// that talk to a running instance: an agent over a fake drive, the listener
// and Serve, until it is killed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/ipc/ipc.h"
#include "internal/paths/paths.h"
#include "internal/platform/root.h"
#include "internal/testkit/fakebackend/fake_backend.h"

namespace davevizida::bench {

class ControlServer {
 public:
  // Serves below root (root/platform, root/home), as the platform's given
  // user (empty: the default one); started() tells whether it listens.
  explicit ControlServer(std::string root, std::string user = "")
      : root_(std::move(root)), user_(std::move(user)) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      serve(ready[1]);
    }
    ::close(ready[1]);
    char one = 0;
    bool up = pid_ > 0 && ::read(ready[0], &one, 1) == 1;
    ::close(ready[0]);
    if (!up) return;
    platform::ScopedRoot platformRoot(root_ + "/platform", user_);
    auto s = paths::Under(root_ + "/home").ControlSocket();
    if (s) socket_ = *s;
  }
  ~ControlServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  bool started() const { return !socket_.empty(); }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }

 private:
  // Writes one byte to ready once it listens.
  [[noreturn]] void serve(int ready) {
    platform::ScopedRoot platformRoot(root_ + "/platform", user_);
    paths::Dirs dirs = paths::Under(root_ + "/home");
    agent::Deps deps;
    auto drive = testkit::FakeBackend::Make("fake drive");
    deps.Drive = drive->Factory();
    deps.Autostart = std::make_shared<autostart::Noop>();
    deps.Probe = [](const base::Context&, std::string_view,
                    const nimbo::Account&) -> base::Result<nimbo::Info> { return nimbo::Info{}; };
    auto a = agent::Agent::New(dirs, {}, deps);
    if (!a) _exit(2);
    auto sock = dirs.ControlSocket();
    if (!sock) _exit(3);
    auto l = ipc::Listen(*sock);
    if (!l) _exit(4);
    ipc::Host host;
    host.Agent = a->get();
    char one = 1;
    if (::write(ready, &one, 1) != 1) _exit(5);
    ::close(ready);
    ipc::Server server(host);
    base::Error err = server.Serve(base::Context::Background(), **l);
    _exit(err ? 6 : 0);
  }

  std::string root_;
  std::string user_;
  pid_t pid_ = -1;
  std::string socket_;
};

}  // namespace davevizida::bench
