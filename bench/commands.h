// Running the peer commands a benchmark measures itself against.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench/env.h"

extern char** environ;

namespace davevizida::bench {

struct Measured {
  double seconds = 0;
  long maxRSSKiB = 0;
};

// Runs a command to its end, its output discarded: its time, and its peak
// memory as GNU time reports it (the kernel's figure for a child spawned from
// this process would count this process's own memory, which the child shares
// until it runs the command).
inline Measured Run(const std::vector<std::string>& command, const std::string& rssFile) {
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", rssFile};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    Die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) Die("wait failed");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("command failed: " + command[0]);
  long kib = 0;
  std::ifstream(rssFile) >> kib;
  return {seconds, kib};
}

// A word for bash, in single quotes.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace davevizida::bench
