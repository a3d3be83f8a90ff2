// The shell32.dll functions the product calls: telling Explorer that file
// associations changed once the sync root's entries are written, and giving
// the process its application identity for notifications.
#pragma once

#include <cstdint>

#include "internal/platform/win_types.h"

namespace davevizida::platform {

inline constexpr int32_t kShcneAssocChanged = 0x08000000;
inline constexpr uint32_t kShcnfIdList = 0;

class Shell {
 public:
  virtual ~Shell() = default;
  virtual void SHChangeNotify(int32_t eventId, uint32_t flags, const void* item1,
                              const void* item2) = 0;
  // The identity (NUL-terminated UTF-16) under which the process's
  // notifications show.
  virtual HRESULT SetCurrentProcessExplicitAppUserModelID(const char16_t* appID) = 0;
};

}  // namespace davevizida::platform
