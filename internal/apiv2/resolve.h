// Storage paths typed by the user, turned into items by walking from the root
// one folder level at a time (Session's Root, child and Resolve, session.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::apiv2 {

// The named parts of a storage path: split at every "/" and "\", empty parts
// and "." dropped; ".." is kept so that the caller can refuse it. The
// command line splits its storage paths the same way.
std::vector<std::string> SplitPath(std::string_view path);

// A part of a path that is not there (or is there twice, differing only in
// case).
class NotFoundError : public base::ErrorDetail {
 public:
  NotFoundError(std::string path, std::string missing, std::string in)
      : Path(std::move(path)), Missing(std::move(missing)), In(std::move(in)) {}
  std::string Text() const override;

  std::string Path;     // the whole path, its parts joined by "/"
  std::string Missing;  // the part that was not found
  std::string In;       // the parts before it joined by "/"; "" at the top
};

}  // namespace davevizida::apiv2
