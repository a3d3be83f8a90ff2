// A fresh folder for one test, removed with everything in it when the object
// goes.
#pragma once

#include <string>

namespace davevizida::testkit {

class TempDir {
 public:
  // A new folder (mode 0700) under the system's temporary folder ($TMPDIR,
  // else /tmp), or under parent when one is given (for tests that need a
  // short path). A folder that cannot be made fails the test.
  TempDir();
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the folder (nothing is created).
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace davevizida::testkit
