/*
 * Every operation opens the current user's Run key afresh and works on one value in it, so the
 * registry holds the whole state and a manager keeps just the executable path. New finds that path
 * and hands it to ForExecutable, and Apply turns the settings into a single Enable or Disable
 * call.
 */
#include "internal/autostart/autostart.h"

#include <filesystem>
#include <system_error>

#include "internal/platform/registry.h"

namespace davevizida::autostart {
namespace {

namespace reg = platform::registry;

class winRun : public Manager {
 public:
  explicit winRun(std::string exe) : exe_(std::move(exe)) {}

  base::Error Enable() override {
    // Create also works when the key is missing. Writing under the same name replaces the text, so
    // repeated calls leave one value.
    base::Result<reg::Key> key = reg::Key::Create(reg::Hive::CurrentUser(), kRunKey);
    if (!key) return key.error();
    return key->SetString(kValueName, Command(exe_));
  }

  base::Error Disable() override {
    base::Result<reg::Key> key = reg::Key::Open(reg::Hive::CurrentUser(), kRunKey);
    if (!key) return {};  // nothing to remove
    base::Error err = key->DeleteValue(kValueName);
    if (base::Is(err, reg::ErrNotExist)) return {};
    return err;
  }

  base::Result<bool> Enabled() override {
    base::Result<reg::Key> key = reg::Key::Open(reg::Hive::CurrentUser(), kRunKey);
    if (!key) return false;
    return key->GetString(kValueName).has_value();
  }

 private:
  std::string exe_;
};

}  // namespace

std::string Command(std::string_view exe) {
  // The quotes keep a path with spaces together: /opt/My App/x becomes "/opt/My App/x"
  // --autostart.
  return "\"" + std::string(exe) + "\" --autostart";
}

std::unique_ptr<Manager> ForExecutable(std::string exe) {
  return std::make_unique<winRun>(std::move(exe));
}

base::Result<std::unique_ptr<Manager>> New(bool /*headless*/) {
  std::error_code ec;
  // This link names the running binary whatever the working directory or argv[0].
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::PathErrorFromErrno("readlink", "/proc/self/exe", ec.value()));
  return ForExecutable(exe.string());
}

base::Error Apply(Manager& manager, const config::Settings& settings) {
  if (settings.AutoStart && !settings.Email.empty()) return manager.Enable();
  return manager.Disable();
}

}  // namespace davevizida::autostart
