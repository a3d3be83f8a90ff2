// The Windows Runtime functions of combase.dll: activation and HSTRINGs.
//
// Objects are COM interface pointers: the first word of an object points at
// its method table, whose slots the caller invokes itself (internal/winrt).
#pragma once

#include <cstdint>

#include "internal/platform/win_types.h"

namespace davevizida::platform {

// An HSTRING handle; 0 is the null handle, the empty string.
using HStringHandle = uintptr_t;

inline constexpr uint32_t kRoInitMultithreaded = 1;

class Combase {
 public:
  virtual ~Combase() = default;
  // Per thread, as Windows keeps the apartment per thread.
  virtual HRESULT RoInitialize(uint32_t initType) = 0;
  virtual void RoUninitialize() = 0;
  virtual HRESULT RoGetActivationFactory(HStringHandle activatableClassId, const Guid* iid,
                                         void** factory) = 0;
  virtual HRESULT RoActivateInstance(HStringHandle activatableClassId, void** instance) = 0;
  virtual HRESULT WindowsCreateString(const char16_t* sourceString, uint32_t length,
                                      HStringHandle* string) = 0;
  virtual HRESULT WindowsDeleteString(HStringHandle string) = 0;
  // The string's characters (not NUL-terminated) and their count; the null
  // handle, or one that is not a string, gives the empty string.
  virtual const char16_t* WindowsGetStringRawBuffer(HStringHandle string, uint32_t* length) = 0;
};

}  // namespace davevizida::platform
