// The built program against the fake account service with a saved account:
// the settings and the sealed password a sign-in leaves, in a home of the
// test's own, local times in a fixed zone.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/testing/signed_in.h is private to the cli package"
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/cli/testing/program.h"
#include "internal/config/settings.h"
#include "internal/creds/creds.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::cli::testing {

inline constexpr char kEmail[] = "ann@example.com";
inline constexpr char kPassword[] = "Marker-Pass 8917!";

// Saves the account under the home as a sign-in leaves it: the settings and
// the password, sealed with this user's key of the platform folder.
inline void SaveLogin(const testkit::TempDir& home, const std::string& email,
                      const std::string& password) {
  config::Settings s = config::Defaults();
  s.Email = email;
  s.CredentialStore = "file";
  ASSERT_FALSE(config::Save(home.file("home") + "/config/settings.json", s));
  testkit::ScopedEnv platform("DAVEVIZIDA_PLATFORM_ROOT", home.file("platform"));
  auto store = creds::Open("file", home.file("home") + "/config/credentials.json");
  ASSERT_FALSE(store->Set(email, password));
}

class SignedIn : public ::testing::Test {
 protected:
  SignedIn() {
    testkit::account::Account a;
    a.email = kEmail;
    a.password = kPassword;
    service.AddAccount(a);
  }

  // Two hours east of UTC, named "XST" (a POSIX zone: no zone files needed).
  static constexpr char kZone[] = "XST-2";

  Launch launch(std::vector<std::string> args, std::string input = "") {
    Launch l;
    l.args = std::move(args);
    l.env = {{"NIMBOGO_HOME", home.file("home")},
             {"DAVEVIZIDA_PLATFORM_ROOT", home.file("platform")},
             {"DIROZOV_OZO_VUZ", service.BaseURL()},
             {"TZ", kZone}};
    l.input = std::move(input);
    return l;
  }
  Outcome run(std::vector<std::string> args, std::string input = "") {
    return RunProgram(launch(std::move(args), std::move(input)));
  }

  void signIn(const std::string& email = kEmail, const std::string& password = kPassword) {
    SaveLogin(home, email, password);
  }

  void update(const std::function<void(testkit::account::Account&)>& change) {
    ASSERT_TRUE(service.UpdateAccount(kEmail, change));
  }

  testkit::TempDir home;
  testkit::account::FakeService service;
};

}  // namespace davevizida::cli::testing
