// The one shell32.dll function the sync provider calls: telling Explorer
// that file associations changed once the sync root's entries are written.
#pragma once

#include <cstdint>

namespace davevizida::platform {

inline constexpr int32_t kShcneAssocChanged = 0x08000000;
inline constexpr uint32_t kShcnfIdList = 0;

class Shell {
 public:
  virtual ~Shell() = default;
  virtual void SHChangeNotify(int32_t eventId, uint32_t flags, const void* item1,
                              const void* item2) = 0;
};

}  // namespace davevizida::platform
