// The fake rclone as tests drive it: where its executable is, its answer
// script and what it recorded (see program/fake_rclone_main.cpp for what the
// fake does).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::testkit {

// The fake's executable; its file name is "rclone".
std::string FakeRclonePath();

// One fake's script and record files in a folder of their own.
class FakeRclone {
 public:
  FakeRclone();

  // The entries that point a fake at this script and record (pass them in
  // the daemon's Env, or to WriteWrapper).
  std::vector<std::string> Env() const;
  // Replaces the answer script at once; the fake reads it per request.
  void SetScript(const base::Json& script) const;

  // Everything recorded so far, in order.
  std::vector<base::Json> Records() const;
  // The records of one kind ("start", "version", "request").
  std::vector<base::Json> Records(const std::string& kind) const;
  // The remote-control requests of one path.
  std::vector<base::Json> Requests(const std::string& path) const;

  // A folder of the fake's own, for logs, caches and mount points.
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
};

// Writes an executable shell script named "rclone" into dir that runs the
// fake (keeping its process ID) with the extra environment entries; gives
// its path.
std::string WriteFakeRcloneWrapper(const std::string& dir, const std::vector<std::string>& env);

}  // namespace davevizida::testkit
