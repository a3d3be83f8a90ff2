// Starting installers, the installer copies kept beside the program, and the
// wait of a relaunched program for its predecessor. Downloading is
// Checker::Download (checker.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/update/checker.h"
#include "internal/update/health.h"

namespace davevizida::update {

// Starts the installer elevated and silent ("/S /RELAUNCH": install, then
// start the program again) through the shell and returns at once; the
// caller then ends the program. It does not check the file. A kind other
// than "nsis" fails with ErrAutoInstallUnsupported and starts nothing; a
// declined elevation is the shell's error.
base::Error Apply(std::string_view installerPath, const Artifact& artifact);

// Re-checks a kept installer's SHA-256 (ErrChecksum when it changed), then
// starts it with Apply.
base::Error ApplyRevert(const Installer& installer);

// The folder "setup" beside the program's executable; empty when the
// executable's path cannot be had.
std::string KeptSetupDir();

// The setup copy of the installer for version in folder: the first name in
// byte order that matches "davevizida-<version>-*" (or the former product's
// "nimbodrive-<version>-*") and ends with "-setup.exe"; empty when none does.
std::string FallbackInstaller(std::string_view folder, std::string_view version);

// The environment variable that marks a process started to take the place
// of an instance that may still be shutting down.
inline constexpr const char* kRelaunchVariable = "DAVEVIZIDA_RELAUNCH";

// Reads and removes the relaunch marker from the environment, remembering
// it for WaitRelaunch. Changing the environment races every reader of it, so
// the program entry calls this before any thread starts; WaitRelaunch calls
// it too and then finds the variable gone.
void ConsumeRelaunchMarker();
// Whether the marker was set; true once per marker, then it is consumed.
bool TakeRelaunchMarker();

// Calls listen once. When the relaunch marker was set, keeps calling it
// every 500 ms while it fails with the already-running error, for at most
// 90 s, so that the new program takes the control socket as soon as its
// predecessor lets go. Any other error ends the waiting at once. Gives what
// the last call gave.
template <class Listen>
auto WaitRelaunch(Listen&& listen, const base::Error& already,
                  base::Clock& clock = base::SystemClock()) -> decltype(listen()) {
  auto result = listen();
  if (!TakeRelaunchMarker()) return result;
  const auto deadline = clock.Steady() + std::chrono::seconds(90);
  while (!result && base::Is(result.error(), already) && clock.Steady() < deadline) {
    // The background context never ends, so the pause is never cut short.
    base::Ignore(clock.Sleep(base::Context(), std::chrono::milliseconds(500)));
    result = listen();
  }
  return result;
}

}  // namespace davevizida::update
