// Start at login: the desktop app starts when the user signs in, through the
// value "Nimbo Zovaz" of the current user's Run key in the registry.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/settings.h"

namespace davevizida::autostart {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kValueName = "Nimbo Zovaz";

// A start-at-login switch.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Error Disable() = 0;
  virtual base::Error Enable() = 0;
  virtual base::Result<bool> Enabled() = 0;
};

// A manager that only remembers the last call; none of its calls fails.
class Noop : public Manager {
 public:
  base::Error Disable() override {
    On = false;
    return {};
  }
  base::Error Enable() override {
    On = true;
    return {};
  }
  base::Result<bool> Enabled() override { return On; }

  bool On = false;
};

// The manager for the running executable. The flag (true without windows)
// makes no difference here; the only failure is not finding the executable.
base::Result<std::unique_ptr<Manager>> New(bool headless);

// The manager that starts the given executable. Enable writes the Run value
// as the quoted path followed by " --autostart"; Disable removes it (a missing
// key or value is no error); Enabled reports whether the value exists with
// any text, never an error.
std::unique_ptr<Manager> ForExecutable(std::string exe);

// The Run value's text for an executable.
std::string Command(std::string_view exe);

// Puts start at login in step with the settings: on when auto_start is on and
// an account is saved, else off.
base::Error Apply(Manager& manager, const config::Settings& settings);

}  // namespace davevizida::autostart
