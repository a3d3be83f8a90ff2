// Small helpers of the package's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "pkg/syncengine/item.h"

// Readable failure messages: errors by their text, items as their JSON.
namespace davevizida::base {
inline std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << (err ? err.Text() : std::string("<nil>"));
}
}  // namespace davevizida::base

namespace davevizida::syncengine {

inline void PrintTo(const Item& item, std::ostream* os) {
  auto json = ToJSON(item);
  *os << (json ? base::Marshal(*json) : json.error().Text());
}
inline void PrintTo(const Change& change, std::ostream* os) {
  auto json = ToJSON(change);
  *os << (json ? base::Marshal(*json) : json.error().Text());
}

// A fresh folder under the system's temporary folder, removed with the
// object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "syncengine-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace davevizida::syncengine
