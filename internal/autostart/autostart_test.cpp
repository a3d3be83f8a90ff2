/*
 * Runs the managers against a registry kept under a temporary directory, with ScopedRoot choosing
 * both that directory and the user. A test sets up its ScopedRoot before it touches the registry,
 * then drives a manager and checks the outcome through Enabled or by reading the stored value
 * back.
 */
#include "internal/autostart/autostart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/platform/registry.h"
#include "internal/platform/root.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::autostart {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;

class AutostartTest : public ::testing::Test {
 protected:
  // Reads the stored text without going through a manager, so a test can check what Enable really
  // wrote. A failed open and a missing value both come back as errors.
  static base::Result<std::string> RunValue() {
    base::Result<reg::Key> key = reg::Key::Open(reg::Hive::CurrentUser(), kRunKey);
    if (!key) return base::Fail(key.error());
    return key->GetString(kValueName);
  }

  // Must stay above root_, whose initializer calls it.
  testkit::TempDir tmp_;
  // The platform root does not exist yet: the stand-ins make it.
  std::string root_ = tmp_.file("platform");
};

TEST_F(AutostartTest, EnableWritesTheQuotedPathOnceAndDisableIsRepeatable) {
  platform::ScopedRoot scoped(root_, "ana");
  auto m = ForExecutable("/opt/Nimbo Zovaz/davevizida");
  EXPECT_FALSE(*m->Enabled()) << "no key yet counts as disabled";
  // An Error is true when it holds a failure, so EXPECT_FALSE here and below means the call
  // succeeded.
  EXPECT_FALSE(m->Disable()) << "nothing to remove is no error";

  ASSERT_FALSE(m->Enable());
  ASSERT_FALSE(m->Enable());
  EXPECT_EQ(*RunValue(), "\"/opt/Nimbo Zovaz/davevizida\" --autostart");
  // The same key in lower case: opening it shows that key names are matched without regard to
  // case.
  auto key =
      reg::Key::Open(reg::Hive::CurrentUser(), "software\\microsoft\\windows\\currentversion\\run");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->ValueNames()->size(), 1u);
  EXPECT_TRUE(*m->Enabled());

  ASSERT_FALSE(m->Disable());
  ASSERT_FALSE(m->Disable());
  EXPECT_FALSE(*m->Enabled());
  EXPECT_TRUE(base::Is(RunValue().error(), reg::ErrNotExist));
}

TEST_F(AutostartTest, EnabledForAnyTextEvenAnotherProgram) {
  platform::ScopedRoot scoped(root_, "ana");
  ASSERT_FALSE(reg::Key::Create(reg::Hive::CurrentUser(), kRunKey)
                   ->SetString(kValueName, "\"C:\\Other\\app.exe\""));
  EXPECT_TRUE(*ForExecutable("/usr/bin/davevizida")->Enabled());
  // Replaces the text under the same name with a number, so GetString fails and Enabled turns
  // false.
  ASSERT_FALSE(reg::Key::Create(reg::Hive::CurrentUser(), kRunKey)->SetDWord(kValueName, 1));
  EXPECT_FALSE(*ForExecutable("/usr/bin/davevizida")->Enabled()) << "not text";
}

TEST_F(AutostartTest, ValueIsPerUser) {
  {
    // The inner scope ends the first user's root before the second one starts. Both use the same
    // directory, so the value is still stored there and just the user differs.
    platform::ScopedRoot scoped(root_, "ana");
    ASSERT_FALSE(ForExecutable("/usr/bin/davevizida")->Enable());
  }
  platform::ScopedRoot scoped(root_, "bo");
  EXPECT_FALSE(*ForExecutable("/usr/bin/davevizida")->Enabled());
}

TEST_F(AutostartTest, NewUsesTheRunningExecutable) {
  platform::ScopedRoot scoped(root_, "ana");
  base::Result<std::unique_ptr<Manager>> m = New(true);
  ASSERT_TRUE(m);
  ASSERT_FALSE((*m)->Enable());
  // The running executable is the test binary itself, so the expected text is built from the same
  // link that New reads.
  EXPECT_EQ(*RunValue(), Command(fs::read_symlink("/proc/self/exe").string()));
}

TEST_F(AutostartTest, StartAtLoginFollowsTheSettings) {
  platform::ScopedRoot scoped(root_, "ana");
  auto m = ForExecutable("/usr/bin/davevizida");
  struct Step {
    const char* email;
    bool autoStart;
    bool want;
  };
  // The steps share one manager and one registry, so each starts from what the step before it left
  // behind. The order covers off to on, on to on, and both ways back to off.
  const Step steps[] = {
      {"", true, false},                  // signed out: off whatever auto_start says
      {"ana@example.com", true, true},    // signed in with auto_start
      {"ana@example.com", true, true},    // again: still one value
      {"ana@example.com", false, false},  // switched off in the settings
      {"ana@example.com", true, true},
      {"", true, false},  // sign-out
  };
  for (const Step& s : steps) {
    config::Settings settings = config::Defaults();
    settings.Email = s.email;
    settings.AutoStart = s.autoStart;
    ASSERT_FALSE(Apply(*m, settings));
    EXPECT_EQ(*m->Enabled(), s.want) << s.email << " " << s.autoStart;
  }

  Noop noop;
  // AutoStart keeps its default here, so the On check below also shows that the default is true.
  // Plain defaults have no email, which makes the later Apply switch off.
  config::Settings on = config::Defaults();
  on.Email = "ana@example.com";
  ASSERT_FALSE(Apply(noop, on));
  EXPECT_TRUE(noop.On);
  EXPECT_TRUE(*noop.Enabled());
  ASSERT_FALSE(Apply(noop, config::Defaults()));
  EXPECT_FALSE(noop.On);
}

}  // namespace
}  // namespace davevizida::autostart
