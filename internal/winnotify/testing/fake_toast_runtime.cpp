/*
 * Plays the system's toast and shell link objects for the simulated combase. The constructor fills
 * one method table per interface and registers the classes; callers then reach the static
 * functions by slot number. An object is just a table pointer and its owner, so a function
 * recognises what it was handed by comparing tables, and finds the shared state through the owner.
 * The methods under test go through take, which records the call and spends a planned failure
 * before anything is handed out. One counter holds the references of all objects together.
 */
#include "internal/winnotify/testing/fake_toast_runtime.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal/platform/combase.h"
#include "internal/platform/win_types.h"

namespace davevizida::winnotify {

namespace pf = platform;

namespace {

constexpr pf::HRESULT kNotImpl = 0x80004001;

fakeToastRuntime::obj* objOf(void* self) {
  return static_cast<fakeToastRuntime::obj*>(self);
}

}  // namespace

fakeToastRuntime::fakeToastRuntime(pf::SimPlatform& sim) : sim_(sim) {
  // Slots 0 to 2 are IUnknown's in any COM interface. The rest answer kNotImpl until they are set,
  // so a call to a slot nobody filled comes back as an error.
  std::vector<void*> common(16, reinterpret_cast<void*>(&notImplemented));
  common[0] = reinterpret_cast<void*>(&queryInterface);
  common[1] = reinterpret_cast<void*>(&addRef);
  common[2] = reinterpret_cast<void*>(&release);
  docIOTable = common;
  // WinRT interfaces put three IInspectable methods after IUnknown, so their own methods start at
  // slot 6.
  docIOTable[6] = reinterpret_cast<void*>(&loadXml);
  docTable = common;
  toastFactoryTable = common;
  toastFactoryTable[6] = reinterpret_cast<void*>(&createToast);
  toastTable = common;
  managerTable = common;
  // Slot 6 is the variant without an id. It stays at kNotImpl, so only a notifier made under an
  // identity works.
  managerTable[7] = reinterpret_cast<void*>(&createNotifier);
  notifierTable = common;
  notifierTable[6] = reinterpret_cast<void*>(&show);
  persistTable = common;
  // A plain COM interface: its methods start at 3, and Load comes after GetClassID and IsDirty.
  persistTable[5] = reinterpret_cast<void*>(&load);
  persistTable[6] = reinterpret_cast<void*>(&save);
  storeTable = common;
  storeTable[5] = reinterpret_cast<void*>(&getValue);
  storeTable[6] = reinterpret_cast<void*>(&setValue);
  storeTable[7] = reinterpret_cast<void*>(&commit);

  // The document is activated directly, the other classes come from the second function of
  // SimClass. The lambdas capture this, so they must not run once the fake is gone.
  sim.RegisterClass(pf::kXmlDocumentClass, pf::SimClass{[this](void** out) {
                                                          refs++;
                                                          *out = make(docIOTable);
                                                          return pf::S_OK;
                                                        },
                                                        nullptr});
  sim.RegisterClass(pf::kToastNotificationClass,
                    pf::SimClass{nullptr, [this](const pf::Guid*, void** out) {
                                   refs++;
                                   *out = make(toastFactoryTable);
                                   return pf::S_OK;
                                 }});
  sim.RegisterClass(pf::kToastNotificationManagerClass,
                    pf::SimClass{nullptr, [this](const pf::Guid*, void** out) {
                                   refs++;
                                   *out = make(managerTable);
                                   return pf::S_OK;
                                 }});
  // The shell link's class id. LoadLink asks for the persist-file interface straight away, so the
  // object starts with that table.
  sim.RegisterClass("{00021401-0000-0000-C000-000000000046}",
                    pf::SimClass{nullptr, [this](const pf::Guid*, void** out) {
                                   refs++;
                                   *out = make(persistTable);
                                   return pf::S_OK;
                                 }});
}

// A deque keeps its elements in place when it grows, so the pointers handed out stay valid as long
// as the fake lives. The table's address also serves as the object's type, so the tables must not
// be resized after construction. The reference is counted by the caller, not here.
fakeToastRuntime::obj* fakeToastRuntime::make(const std::vector<void*>& table) {
  base::MutexLock lock(mu);
  objects.push_back(obj{table.data(), this});
  return &objects.back();
}

// Holds one failure per method; a second one set before the first is spent replaces it. The name
// has to match the one the method passes to take.
void fakeToastRuntime::Fail(const std::string& method, pf::HRESULT hr) {
  base::MutexLock lock(mu);
  fail[method] = hr;
}

void fakeToastRuntime::SetStoredID(std::string id) {
  base::MutexLock lock(mu);
  storedID = std::move(id);
}

std::vector<std::string> fakeToastRuntime::Calls() {
  base::MutexLock lock(mu);
  return calls;
}

// Records before it looks for a failure, so a failed call shows up in Calls too. A failure serves
// once: after Fail("Load", E_FAIL) the first Load gives E_FAIL and the next S_OK.
pf::HRESULT fakeToastRuntime::take(const std::string& method, std::string call) {
  base::MutexLock lock(mu);
  calls.push_back(std::move(call));
  auto it = fail.find(method);
  if (it == fail.end()) return pf::S_OK;
  pf::HRESULT hr = it->second;
  fail.erase(it);
  return hr;
}

std::string fakeToastRuntime::text(uintptr_t h) {
  uint32_t length = 0;
  const char16_t* s = sim_.Com().WindowsGetStringRawBuffer(h, &length);
  // Built from the reported length, so a NUL inside the text does not cut it short.
  return pf::UTF16ToString(std::u16string_view(s, length));
}

// Two queries lead to a new object with another table: from the document's IO interface to the
// document, and from the persist file to the property store. Any other id is answered with the
// object itself.
pf::HRESULT fakeToastRuntime::queryInterface(void* self, uintptr_t iid, uintptr_t out) {
  obj* me = objOf(self);
  fakeToastRuntime* rt = me->owner;
  const auto& want = *reinterpret_cast<const pf::Guid*>(iid);
  obj* found = me;
  if (me->vtbl == rt->docIOTable.data() && want == pf::kIIDXmlDocument) {
    // S_OK is 0, so only a planned failure enters the branch. The out pointer is cleared and no
    // reference is counted.
    if (pf::HRESULT hr = rt->take("QueryDocument", "QueryDocument")) {
      *reinterpret_cast<void**>(out) = nullptr;
      return hr;
    }
    found = rt->make(rt->docTable);
  } else if (me->vtbl == rt->persistTable.data() && want == pf::kIIDPropertyStore) {
    if (pf::HRESULT hr = rt->take("QueryPropertyStore", "QueryPropertyStore")) {
      *reinterpret_cast<void**>(out) = nullptr;
      return hr;
    }
    found = rt->make(rt->storeTable);
  }
  // A successful query gives the caller one more reference to release, also when it returns the
  // same object.
  rt->refs++;
  *reinterpret_cast<void**>(out) = found;
  return pf::S_OK;
}

// The result is the total over all objects, not this object's own count. Nothing is freed at zero,
// since the fake owns the objects.
pf::HRESULT fakeToastRuntime::addRef(void* self) {
  return static_cast<pf::HRESULT>(++objOf(self)->owner->refs);
}
pf::HRESULT fakeToastRuntime::release(void* self) {
  return static_cast<pf::HRESULT>(--objOf(self)->owner->refs);
}
pf::HRESULT fakeToastRuntime::notImplemented(void*) {
  return kNotImpl;
}

pf::HRESULT fakeToastRuntime::loadXml(void* self, uintptr_t xml) {
  fakeToastRuntime* rt = objOf(self)->owner;
  return rt->take("LoadXml", "LoadXml " + rt->text(xml));
}

pf::HRESULT fakeToastRuntime::createToast(void* self, uintptr_t doc, uintptr_t out) {
  fakeToastRuntime* rt = objOf(self)->owner;
  // Reads the argument as an obj, so it must point to an object of this fake. Passing the IO
  // interface in place of the queried document is recorded as "?".
  bool ours = objOf(reinterpret_cast<void*>(doc))->vtbl == rt->docTable.data();
  if (pf::HRESULT hr = rt->take("CreateToastNotification", ours ? "CreateToastNotification document"
                                                                : "CreateToastNotification ?"))
    return hr;
  // Counted only once take has agreed, so a planned failure leaves Outstanding as it was.
  rt->refs++;
  *reinterpret_cast<void**>(out) = rt->make(rt->toastTable);
  return pf::S_OK;
}

pf::HRESULT fakeToastRuntime::createNotifier(void* self, uintptr_t id, uintptr_t out) {
  fakeToastRuntime* rt = objOf(self)->owner;
  if (pf::HRESULT hr =
          rt->take("CreateToastNotifierWithId", "CreateToastNotifierWithId " + rt->text(id)))
    return hr;
  rt->refs++;
  *reinterpret_cast<void**>(out) = rt->make(rt->notifierTable);
  return pf::S_OK;
}

pf::HRESULT fakeToastRuntime::show(void* self, uintptr_t toast) {
  fakeToastRuntime* rt = objOf(self)->owner;
  bool ours = objOf(reinterpret_cast<void*>(toast))->vtbl == rt->toastTable.data();
  return rt->take("Show", ours ? "Show toast" : "Show ?");
}

// Opens no file; the path and the mode, in decimal, are only recorded.
pf::HRESULT fakeToastRuntime::load(void* self, uintptr_t path, uintptr_t mode) {
  fakeToastRuntime* rt = objOf(self)->owner;
  return rt->take("Load",
                  fmt::format("Load {} {}",
                              pf::UTF16PtrToString(reinterpret_cast<const char16_t*>(path)), mode));
}

// Records whether a name was given, not which: a null name asks IPersistFile to save to the file
// it has loaded.
pf::HRESULT fakeToastRuntime::save(void* self, uintptr_t path, uintptr_t remember) {
  return objOf(self)->owner->take("Save",
                                  fmt::format("Save {} {}", path == 0 ? "null" : "name", remember));
}

pf::HRESULT fakeToastRuntime::getValue(void* self, uintptr_t key, uintptr_t value) {
  fakeToastRuntime* rt = objOf(self)->owner;
  const auto& k = *reinterpret_cast<const pf::PropertyKey*>(key);
  auto* pv = reinterpret_cast<pf::PropVariant*>(value);
  if (pf::HRESULT hr = rt->take("GetValue", fmt::format("GetValue pid {}", k.pid))) return hr;
  std::string id;
  {
    // take locks mu itself, so the lock is acquired only after it has returned.
    base::MutexLock lock(rt->mu);
    id = rt->storedID;
  }
  // An absent property is a success that leaves the caller's value untouched.
  if (id.empty()) return pf::S_OK;
  auto wide = pf::UTF16FromString(id);
  // The terminating NUL is counted in: the 15 units of "com.nimbo.zovaz" need 16 * 2 = 32 bytes.
  size_t bytes = (wide->size() + 1) * sizeof(char16_t);
  // Memory the caller gives back with CoTaskMemFree.
  auto* copy = static_cast<char16_t*>(std::malloc(bytes));
  std::memcpy(copy, wide->c_str(), bytes);
  pv->vt = pf::kVtLPWSTR;
  pv->val = copy;
  return pf::S_OK;
}

// The text is recorded but not stored; GetValue goes on answering with what SetStoredID gave.
pf::HRESULT fakeToastRuntime::setValue(void* self, uintptr_t key, uintptr_t value) {
  const auto& k = *reinterpret_cast<const pf::PropertyKey*>(key);
  const auto& pv = *reinterpret_cast<const pf::PropVariant*>(value);
  return objOf(self)->owner->take("SetValue", fmt::format("SetValue pid {} vt {} {}", k.pid, pv.vt,
                                                          pf::UTF16PtrToString(pv.val)));
}

pf::HRESULT fakeToastRuntime::commit(void* self) {
  return objOf(self)->owner->take("Commit", "Commit");
}

}  // namespace davevizida::winnotify
