// "davevizida mcp": the storage served to an AI assistant over the Model
// Context Protocol on standard input and output.
#pragma once

#ifndef DZ_PACKAGE_CLI
#error "internal/cli/mcp.h is private to the cli package"
#endif

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::cli {

inline const base::Error ErrMCPSignedOut =
    base::New("not signed in; open Nimbo Zovaz and sign in (or run `davevizida login`) first");

base::Error cmdMCP(const std::vector<std::string>& args);

}  // namespace davevizida::cli
