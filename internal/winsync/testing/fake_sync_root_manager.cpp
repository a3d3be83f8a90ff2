/*
 * Presents one simulated class with two static interfaces, each a vtable pointer plus an owner
 * pointer through which the static functions find their fake again. Activation goes through
 * queryInterface, so the factory pointer is counted in refs like a queried one, and both
 * interfaces share that count. Register is passed to the handler set with OnRegister, while
 * Unregister notes its id and gives the armed result. mu guards the settings and the log; refs is
 * atomic and needs no lock.
 */
#include "internal/winsync/testing/fake_sync_root_manager.h"

#include "internal/platform/win_types.h"
#include "internal/winsync/shell_removal.h"

namespace davevizida::winsync {

namespace pf = platform;

namespace {

fakeSyncRootManager* ownerOf(void* self) {
  return static_cast<fakeSyncRootManager::iface*>(self)->owner;
}

}  // namespace

fakeSyncRootManager::fakeSyncRootManager(pf::SimPlatform& s) : sim(s) {
  std::vector<void*> common(40, reinterpret_cast<void*>(&notImplemented));
  common[0] = reinterpret_cast<void*>(&queryInterface);
  common[1] = reinterpret_cast<void*>(&addRef);
  common[2] = reinterpret_cast<void*>(&release);
  staticsTable = common;
  staticsTable[kSyncRootManagerRegister] = reinterpret_cast<void*>(&registerRoot);
  staticsTable[kSyncRootManagerUnregister] = reinterpret_cast<void*>(&unregisterRoot);
  statics2Table = common;
  statics2Table[kSyncRootManagerIsSupported] = reinterpret_cast<void*>(&isSupported);
  // Taken once the tables are filled; the vectors must not be resized later, or the interfaces
  // would point at freed memory.
  statics.vtbl = staticsTable.data();
  statics2.vtbl = statics2Table.data();
  sim.RegisterClass(kSyncRootManagerClass,
                    pf::SimClass{nullptr, [this](const pf::Guid* iid, void** out) {
                                   return queryInterface(&statics, reinterpret_cast<uintptr_t>(iid),
                                                         reinterpret_cast<uintptr_t>(out));
                                 }});
}

std::vector<std::string> fakeSyncRootManager::Unregistered() {
  base::MutexLock lock(mu);
  return unregistered;
}

void fakeSyncRootManager::FailUnregister(pf::HRESULT hr) {
  base::MutexLock lock(mu);
  nextUnregister = hr;
}

void fakeSyncRootManager::SetSupported(bool value) {
  base::MutexLock lock(mu);
  supported = value;
}

void fakeSyncRootManager::DropSupportQuery(bool dropped) {
  base::MutexLock lock(mu);
  noSupportQuery = dropped;
}

pf::HRESULT fakeSyncRootManager::queryInterface(void* self, uintptr_t iid, uintptr_t out) {
  fakeSyncRootManager* me = ownerOf(self);
  const auto& want = *reinterpret_cast<const pf::Guid*>(iid);
  iface* found = nullptr;
  if (want == kIIDSyncRootManagerStatics) found = &me->statics;
  if (want == kIIDSyncRootManagerStatics2) {
    base::MutexLock lock(me->mu);
    // Decided at query time: a statics2 pointer obtained earlier keeps working after
    // DropSupportQuery.
    if (!me->noSupportQuery) found = &me->statics2;
  }
  *reinterpret_cast<void**>(out) = found;
  if (found == nullptr) return pf::E_NOINTERFACE;
  me->refs++;
  return pf::S_OK;
}

pf::HRESULT fakeSyncRootManager::addRef(void* self) {
  return static_cast<pf::HRESULT>(++ownerOf(self)->refs);
}

// Counts down without freeing, as both interfaces are members of the fake; balanced callers bring
// Outstanding() back to 0.
pf::HRESULT fakeSyncRootManager::release(void* self) {
  return static_cast<pf::HRESULT>(--ownerOf(self)->refs);
}

pf::HRESULT fakeSyncRootManager::notImplemented(void*) {
  return 0x80004001;  // E_NOTIMPL
}

void fakeSyncRootManager::OnRegister(std::function<pf::HRESULT(void*)> fn) {
  base::MutexLock lock(mu);
  onRegister = std::move(fn);
}

pf::HRESULT fakeSyncRootManager::registerRoot(void* self, uintptr_t info) {
  fakeSyncRootManager* me = ownerOf(self);
  std::function<pf::HRESULT(void*)> fn;
  {
    base::MutexLock lock(me->mu);
    // Copied out so that it runs without mu held: the handler may then call into this fake or take
    // its own locks.
    fn = me->onRegister;
  }
  return fn ? fn(reinterpret_cast<void*>(info)) : 0x80004001;
}

pf::HRESULT fakeSyncRootManager::unregisterRoot(void* self, uintptr_t id) {
  fakeSyncRootManager* me = ownerOf(self);
  uint32_t length = 0;
  const char16_t* text = me->sim.Com().WindowsGetStringRawBuffer(id, &length);
  base::MutexLock lock(me->mu);
  // The id is noted whatever the answer. After FailUnregister(E_FAIL), two calls give E_FAIL and
  // then S_OK, and both ids are listed.
  me->unregistered.push_back(pf::UTF16ToString(std::u16string_view(text, length)));
  pf::HRESULT hr = me->nextUnregister;
  me->nextUnregister = pf::S_OK;
  return hr;
}

pf::HRESULT fakeSyncRootManager::isSupported(void* self, uintptr_t out) {
  fakeSyncRootManager* me = ownerOf(self);
  base::MutexLock lock(me->mu);
  *reinterpret_cast<uint8_t*>(out) = me->supported ? 1 : 0;
  return pf::S_OK;
}

}  // namespace davevizida::winsync
