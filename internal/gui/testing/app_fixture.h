// The app object over the fake kit, with a real Runtime in a folder of the
// test's own and a scripted drive backend: what the tray, the windows and
// the status reaction are tested with, without an X server.
#pragma once

#ifndef DZ_PACKAGE_GUI
#error "internal/gui/testing/app_fixture.h is private to the gui package"
#endif

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cli/runtime.h"
#include "internal/gui/ui.h"
#include "internal/logging/logger.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fakebackend/fake_backend.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"
#include "internal/toolkit/testing/fake_toolkit.h"

namespace davevizida::gui::testing {

// Waits up to 60 s for cond: generous, for a busy machine's software
// renderer and its peers.
template <class Fn>
bool Eventually(Fn cond) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 600; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// The password the fixture's store accepts.
inline constexpr const char* kGoodPassword = "correct horse";

class AppTest : public ::testing::Test {
 protected:
  AppTest();
  ~AppTest() override;

  // Runs what the app's tasks posted, and what that starts, until nothing
  // is left (the clock's waits excepted).
  void Settle();
  // Signs in as e-mail through the agent, without the window (no mount).
  void SaveAccount(const std::string& email = "ada@example.com");
  // A status published by the agent is what onStatus gets in the app; the
  // test hands them over directly.
  agent::Status Status(const std::string& state, const std::string& email = "ada@example.com",
                       const std::string& mount = "Z:");
  // The labels of the latest tray menu ("-" for a separator, "[x]" for a
  // disabled line).
  std::vector<std::string> MenuLabels() const;
  // Presses the tray item with the label.
  bool ClickMenu(const std::string& label);
  // The bodies of the notifications sent so far.
  std::vector<std::string> Notified() const;
  // The shown page's widget with the text (and kind).
  toolkit::WidgetPtr Find(std::string_view text, std::string_view kind = {}) const;
  // The shown page's button with the text.
  std::shared_ptr<toolkit::Button> Button(std::string_view text) const;
  // Presses that button and settles; false when there is none.
  bool Press(std::string_view text);

  testkit::TempDir dir;
  testkit::ScopedEnv home, platformRoot, apiURL;
  logging::Capture capture;
  testkit::FakeClock clock{testkit::FakeClock::Mode::kWait};
  std::shared_ptr<testkit::FakeBackend> backend = testkit::FakeBackend::Make("drive");
  std::unique_ptr<cli::Runtime> rt;
  toolkit::FakeToolkit kit;
  std::shared_ptr<toolkit::FakeWindow> win;
  base::CancelableContext life = base::WithCancel(base::Context::Background());
  std::function<void(std::function<void()>)> savedRunLater;
  gui::ui u;
};

}  // namespace davevizida::gui::testing
