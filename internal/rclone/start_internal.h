// The seams of Start that only the package's own tests use.
#pragma once

#ifndef DZ_PACKAGE_RCLONE
#error "internal/rclone/start_internal.h is private to the rclone package"
#endif

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/rclone/daemon.h"

namespace davevizida::rclone {

// n bytes from a random source.
using RandomSource = std::function<base::Result<std::string>(size_t n)>;

// Start with the credentials drawn from random instead of the
// cryptographic source.
base::Result<std::unique_ptr<Daemon>> StartWithRandom(const base::Context& ctx, const Options& opts,
                                                      const RandomSource& random);

}  // namespace davevizida::rclone
