// The title and body of one desktop notice.
#pragma once

#include <string>

namespace davevizida::agent {

struct Notice {
  std::string Title;
  std::string Body;

  bool operator==(const Notice&) const = default;
};

}  // namespace davevizida::agent
