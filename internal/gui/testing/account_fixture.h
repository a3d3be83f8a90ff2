// The app object over the fake kit with the fake account service as the
// API: what the account pages are tested with.
#pragma once

#ifndef DZ_PACKAGE_GUI
#error "internal/gui/testing/account_fixture.h is private to the gui package"
#endif

#include <cstdio>
#include <string>

#include "internal/gui/testing/app_fixture.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/scoped_env.h"

namespace davevizida::gui::testing {

class ServiceTest : public AppTest {
 protected:
  // The account ada@example.com on the service, with the password the
  // fixture's store accepts, saved as the app's login.
  void SaveServiceAccount() {
    testkit::account::Account ada;
    ada.email = "ada@example.com";
    ada.password = kGoodPassword;
    service.AddAccount(ada);
    SaveAccount();
  }
  // A page holds its session and with it a kept connection, which the fake
  // would wait for when it stops: the page and its dialogs go first.
  void TearDown() override {
    Settle();
    if (auto d = win->CurrentDialog()) d->Hide();
    win->dialogs.clear();
    win->SetContent(toolkit::NewLabel(""));
  }

  testkit::account::FakeService service;
  testkit::ScopedEnv base{"DIROZOV_OZO_VUZ", service.BaseURL()};
};

// ok, telling what failed on the standard error (a child process's steps).
inline bool Check(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what.c_str());
  return ok;
}

}  // namespace davevizida::gui::testing
