/*
 * Makes a uniquely named folder with mkdtemp and removes its whole tree on destruction; after a
 * failure path_ stays empty, which tells the destructor there is nothing to remove.
 */
#include "internal/testkit/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

namespace davevizida::testkit {

TempDir::TempDir() : TempDir(std::string()) {}

TempDir::TempDir(const std::string& parent) {
  std::error_code ec;
  std::filesystem::path under =
      parent.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(parent);
  if (ec) under = "/tmp";
  // mkdtemp replaces the six X's in place, so pattern must be a writable string.
  std::string pattern = (under / "dz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace davevizida::testkit
