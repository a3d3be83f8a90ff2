/*
 * Wires a ui object by hand to a fake toolkit, a fake clock and a real Runtime whose drive,
 * autostart and login check are replaced, so that tests can drive the app in one process. Tasks
 * run on the ui's task group and post their results to the kit, where they wait until Settle runs
 * them. Press finds a button on the front page, presses it and settles; ClickMenu only fires the
 * action, so the test settles afterwards.
 */
#include "internal/gui/testing/app_fixture.h"

#include "internal/agent/agent.h"
#include "internal/autostart/autostart.h"
#include "internal/toolkit/testface.h"
#include "pkg/nimbo/errors.h"

namespace davevizida::gui::testing {

// The environment is set in the initialisers because newRuntime, called in the body, must already
// find it in place.
AppTest::AppTest()
    : home("NIMBOGO_HOME", dir.file("home")),
      platformRoot("DAVEVIZIDA_PLATFORM_ROOT", dir.file("platform")),
      // Nothing answers there: the plan loader of a Settings page fails at
      // once, and no test reaches the real service.
      apiURL("DIROZOV_OZO_VUZ", std::string("http://127.0.0.1:9/v2")) {
  auto made = cli::newRuntime(false, false, [this](agent::Deps& deps) {
    deps.Drive = backend->Factory();
    deps.Autostart = std::make_shared<autostart::Noop>();
    deps.Probe = [](const base::Context&, std::string_view,
                    const nimbo::Account& account) -> base::Result<nimbo::Info> {
      // Any other password gets the store's bad-login error, so tests can reach the failure path
      // as well.
      if (account.Password != kGoodPassword) return base::Fail(nimbo::ErrBadLogin);
      return nimbo::Info{.UsedBytes = 1500, .QuotaBytes = 10'000'000'000};
    };
  });
  if (!made) {
    ADD_FAILURE() << made.error().Text();
    return;
  }
  rt = std::move(*made);
  rt->Log = capture.logger();
  // The ui only borrows the runtime; the fixture's rt owns it.
  u.rt = rt.get();
  u.app = &kit;
  u.desk = &kit;
  u.win = kit.NewWindow("Nimbo Zovaz");
  win = kit.window(0);
  u.clock = &clock;
  u.ctx = life.ctx;
  u.cancel = life.cancel;
  u.log = capture.logger();
  // Answers the graphics question with a fixed version, so no renderer is needed.
  u.graphics = [](std::string& version) {
    version = "2.1 Mesa";
    return true;
  };
  u.useToolkitWindowSystem();
  kit.monitor = toolkit::MonitorInfo{{0, 0, 1280, 800}, {0, 0, 1280, 760}};
  savedRunLater = runLater;
  // Replaces a function shared beyond this fixture, so the old one is kept and put back by the
  // destructor. Deferred work then runs in Settle with the rest.
  runLater = [this](std::function<void()> fn) { kit.Post(std::move(fn)); };
}

// Cancelling comes first, so that waits on the context can end and the joins return. runLater is
// put back last, when no task can call it any more.
AppTest::~AppTest() {
  life.cancel();
  u.timers.Join();
  u.taskGroup.Join();
  runLater = savedRunLater;
}

// Joining tasks may leave posts, and running posts may start tasks, so the two alternate. A round
// that runs no post is checked once more before it counts as quiet. After 100 rounds the test
// fails instead of hanging.
void AppTest::Settle() {
  for (int round = 0; round < 100; round++) {
    u.taskGroup.Join();
    if (kit.RunPosted() == 0) {
      u.taskGroup.Join();
      if (kit.RunPosted() == 0) return;
    }
  }
  ADD_FAILURE() << "the app's work did not settle";
}

void AppTest::SaveAccount(const std::string& email) {
  // SaveLogin returns an error that is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(rt->Agent->SaveLogin(base::Context::Background(), email, kGoodPassword, ""));
}

agent::Status AppTest::Status(const std::string& state, const std::string& email,
                              const std::string& mount) {
  agent::Status st;
  st.State = agent::State(state);
  st.Email = email;
  st.MountPoint = mount;
  return st;
}

std::vector<std::string> AppTest::MenuLabels() const {
  std::vector<std::string> out;
  if (kit.menus.empty()) return out;
  for (const toolkit::MenuItem& item : kit.menus.back().Items) {
    if (item.IsSeparator) {
      out.push_back("-");
    } else if (item.Disabled) {
      out.push_back("[" + item.Label + "]");
    } else {
      out.push_back(item.Label);
    }
  }
  return out;
}

bool AppTest::ClickMenu(const std::string& label) {
  if (kit.menus.empty()) return false;
  for (const toolkit::MenuItem& item : kit.menus.back().Items) {
    // Skips disabled items and those without an action, so false can also mean that the item is
    // there but cannot be used.
    if (item.Label == label && !item.Disabled && item.Action) {
      item.Action();
      return true;
    }
  }
  return false;
}

std::vector<std::string> AppTest::Notified() const {
  std::vector<std::string> out;
  for (const toolkit::Notification& n : kit.Notifications()) out.push_back(n.Content);
  return out;
}

toolkit::WidgetPtr AppTest::Find(std::string_view text, std::string_view kind) const {
  return toolkit::FindByText(toolkit::Front(*win), text, kind);
}

std::shared_ptr<toolkit::Button> AppTest::Button(std::string_view text) const {
  return std::dynamic_pointer_cast<toolkit::Button>(Find(text, "button"));
}

bool AppTest::Press(std::string_view text) {
  auto b = Button(text);
  if (!b) return false;
  b->Press();
  Settle();
  return true;
}

}  // namespace davevizida::gui::testing
