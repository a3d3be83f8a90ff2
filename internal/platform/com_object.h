// Objects that the stand-in system classes hand out: COM's layout (the
// first word of an interface pointer is its method table) over a C++ object
// that counts its references and knows its interfaces.
#pragma once

#ifndef DZ_PACKAGE_PLATFORM
#error "internal/platform/com_object.h is private to the platform package"
#endif

#include <atomic>
#include <cstdint>
#include <vector>

#include "internal/platform/win_types.h"

namespace davevizida::platform {

inline constexpr HRESULT E_NOTIMPL = 0x80004001;

class ComObject {
 public:
  // One interface of an object: what an interface pointer points at.
  struct Iface {
    void* const* vtbl;
    ComObject* object;
  };

  ComObject() = default;
  virtual ~ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // The object behind an interface pointer that a method received.
  template <class T>
  static T* Of(void* self) {
    return static_cast<T*>(static_cast<Iface*>(self)->object);
  }

  // QueryInterface: one more reference on success.
  HRESULT Query(const Guid& iid, void** out);
  uint32_t AddRef() { return ++refs_; }
  uint32_t Release();

  // A method table of n slots: IUnknown's three, E_NOTIMPL in the others.
  static std::vector<void*> Table(size_t n);
  template <class F>
  static void* Method(F f) {
    return reinterpret_cast<void*>(f);
  }

 protected:
  // The interface for iid, or null.
  virtual Iface* Find(const Guid& iid) = 0;

 private:
  std::atomic<uint32_t> refs_{1};
};

// Whether a pointer is an interface whose method table is the given one:
// objects of other makers are never taken for ours.
inline bool HasTable(const void* p, const std::vector<void*>& table) {
  return p != nullptr && static_cast<const ComObject::Iface*>(p)->vtbl == table.data();
}

}  // namespace davevizida::platform
