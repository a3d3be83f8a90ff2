// Finding the rclone executable and testing its version.
//
// Callers test VersionAtLeast(version, kMinVersion) after BinaryVersion and
// build the refusal with TooOld themselves (the drive backend marks it as a
// failure no retry fixes; the doctor command prints its own line).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace davevizida::rclone {

// The oldest rclone the drive mode works with.
inline constexpr std::string_view kMinVersion = "1.67.0";
// The environment variable naming an rclone to use without a version test.
inline constexpr std::string_view kBinaryEnv = "NIMBOGO_RCLONE";
// The executable's file name.
inline constexpr std::string_view kBinaryName = "rclone";

// Picks the rclone executable: the one NIMBOGO_RCLONE names (taken as it
// is), else "rclone" beside the running program, else the one on PATH; a
// candidate other than NIMBOGO_RCLONE's must report at least kMinVersion,
// except the one on PATH when nothing else exists. When no candidate is
// usable, the first one that exists comes back, so that the caller's version
// test reports it. Only executable regular files count.
base::Result<std::string> FindBinary();
// The same search for a program at programPath (links resolved by the
// caller; empty when the program cannot learn its own path).
base::Result<std::string> FindBinaryFor(std::string_view programPath);

// Runs "<path> version" (at most 20 s, less when ctx ends sooner) and gives
// the version it reports, such as "1.67.0". Failures: "run <path> version:
// <cause>" and "unrecognised rclone version output".
base::Result<std::string> BinaryVersion(const base::Context& ctx, const std::string& path);

// Whether version have is at least min: "-" and what follows are dropped,
// parts compare as numbers (1.7.0 < 1.67.0), a missing or unreadable part is
// 0, parts of have beyond min's are ignored.
bool VersionAtLeast(std::string_view have, std::string_view min);

// The refusal of an rclone older than kMinVersion.
base::Error TooOld(std::string_view path, std::string_view version);

}  // namespace davevizida::rclone
