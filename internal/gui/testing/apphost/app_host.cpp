// The app as the tests start it as a program of its own: the app road of
// the program (a Runtime, then the tray app) with a scripted drive backend
// in place of rclone, whose pending uploads DZ_FAKE_PENDING counts (1 KB
// each), and the store's sign-in endpoint at DZ_SWIFT_AUTH_URL when set.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/cli/runtime.h"
#include "internal/gui/gui.h"
#include "internal/testkit/fakebackend/fake_backend.h"
#include "internal/update/install.h"

int main(int argc, char** argv) {
  using namespace davevizida;
  update::ConsumeRelaunchMarker();
  auto backend = testkit::FakeBackend::Make("drive");
  if (const char* n = std::getenv("DZ_FAKE_PENDING")) {
    std::vector<rclone::QueueItem> items;
    for (int i = 0; i < std::atoi(n); i++)
      items.push_back(testkit::PendingFile("file" + std::to_string(i) + ".txt", 1000));
    backend->SetPending(items);
  }
  const char* auth = std::getenv("DZ_SWIFT_AUTH_URL");
  auto rt = cli::newRuntime(false, false, [&](agent::Deps& deps) {
    if (auth != nullptr) deps.AuthURL = auth;
    deps.Drive = backend->Factory();
    deps.Autostart = std::make_shared<autostart::Noop>();
  });
  if (!rt) {
    std::fprintf(stderr, "Nimbo Zovaz: %s\n", rt.error().Text().c_str());
    return 1;
  }
  bool autostart = argc > 1 && std::string(argv[1]) == "--autostart";
  int code = gui::Run(**rt, autostart);
  (*rt)->Close();
  std::fflush(stdout);
  return code;
}
