// The command line: the dispatcher of every subcommand.
#pragma once

#include <string>
#include <vector>

namespace davevizida::cli {

// Runs the program for the arguments without the program name; the result is
// the process exit code.
int Main(const std::vector<std::string>& args);

}  // namespace davevizida::cli
