#include <string>
#include <vector>

#include "internal/cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return davevizida::cli::Main(args);
}
