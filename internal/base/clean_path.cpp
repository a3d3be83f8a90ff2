/*
 * Splits the path at its separators, keeps the surviving elements on a stack and joins them with
 * single slashes, without asking the file system. For example, "/a\b/../c/" gives "a/c".
 */
#include "internal/base/clean_path.h"

#include <algorithm>
#include <vector>

namespace davevizida::base {

std::string CleanSlashPath(std::string_view path) {
  std::vector<std::string_view> parts;
  // The views in parts point into this copy, so it must outlive them.
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string_view rest = slashed;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(element);
  }
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

}  // namespace davevizida::base
