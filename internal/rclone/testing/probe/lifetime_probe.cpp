// A small program that starts a daemon and then waits to be killed, so that
// a test can show the daemon dies with the program that started it.
//
//   lifetime_probe <rclone> <cache folder> [NAME=value ...]
//
// Prints the daemon's process ID on a line of its own once it is ready.
#include <unistd.h>

#include <cstdio>

#include "internal/rclone/daemon.h"

int main(int argc, char** argv) {
  using namespace davevizida;
  if (argc < 3) {
    std::fputs("usage: lifetime_probe <rclone> <cache folder> [NAME=value ...]\n", stderr);
    return 2;
  }
  rclone::Options opts;
  opts.Binary = argv[1];
  opts.CacheDir = argv[2];
  opts.ConfigFile = std::string(argv[2]) + "/rclone.conf";
  for (int i = 3; i < argc; ++i) opts.Env.emplace_back(argv[i]);
  auto d = rclone::Start(base::Context(), opts);
  if (!d) {
    std::fprintf(stderr, "%s\n", d.error().Text().c_str());
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>((*d)->Pid()));
  std::fflush(stdout);
  for (;;) pause();
}
