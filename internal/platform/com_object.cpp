/*
 * Bridges COM method tables to C++ objects: each thunk turns the interface pointer it received
 * back into its object and forwards the call there.
 */
#include "internal/platform/com_object.h"

namespace davevizida::platform {
namespace {

HRESULT QueryThunk(void* self, uintptr_t iid, uintptr_t out) {
  if (iid == 0 || out == 0) return E_POINTER;
  return ComObject::Of<ComObject>(self)->Query(*reinterpret_cast<const Guid*>(iid),
                                               reinterpret_cast<void**>(out));
}
HRESULT AddRefThunk(void* self) {
  return ComObject::Of<ComObject>(self)->AddRef();
}
HRESULT ReleaseThunk(void* self) {
  return ComObject::Of<ComObject>(self)->Release();
}
HRESULT NotImplemented(void*) {
  return E_NOTIMPL;
}

}  // namespace

HRESULT ComObject::Query(const Guid& iid, void** out) {
  // The lookup result is stored before it is checked, so a failed query leaves null in the
  // caller's pointer.
  Iface* found = Find(iid);
  *out = found;
  if (found == nullptr) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

uint32_t ComObject::Release() {
  // The count is kept in a local because the object, refs_ included, may be gone by the return.
  uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

std::vector<void*> ComObject::Table(size_t n) {
  std::vector<void*> t(n, Method(&NotImplemented));
  // Needs n of at least 3, since these slots are written without a check.
  t[0] = Method(&QueryThunk);
  t[1] = Method(&AddRefThunk);
  t[2] = Method(&ReleaseThunk);
  return t;
}

}  // namespace davevizida::platform
