// Who this process is, as Windows tells it: the process ID (which Cloud Files
// callbacks carry) and the text SID of the user of the process's token.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace davevizida::platform {

class ProcessIdentity {
 public:
  virtual ~ProcessIdentity() = default;
  // GetCurrentProcessId.
  virtual uint32_t CurrentProcessId() = 0;
  // The token user's SID as text ("S-1-5-21-...").
  virtual base::Result<std::string> CurrentUserSid() = 0;
};

}  // namespace davevizida::platform
