// What a user types for a file in the storage, made a storage path: a path
// under one of the folders through which the storage is visible, a
// "nimbo:" path, or a path as written. Paths are modelled on their own terms
// rather than the host's, so that the drive letters of the Windows form
// ("X:\Photos") and plain folders both work: "\" and "/" both separate, "X:"
// with a separator is absolute, cleaning is lexical.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/storage_path.h is private to the cli package"
#endif

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::cli {

// The path with "." and ".." resolved and separators made "/" and single; a
// leading "X:" and a leading separator are kept.
std::string cleanPath(std::string_view path);

// Whether path lies in root, and the "/"-separated rest when it does
// (empty for the root itself); fold compares ignoring case.
std::pair<std::string, bool> underRoot(std::string_view path, std::string_view root, bool fold);

// The storage path of a command-line argument, given the folders the
// storage shows in.
base::Result<std::string> nimboPath(std::string_view argument,
                                    const std::vector<std::string>& roots, bool fold);

}  // namespace davevizida::cli
