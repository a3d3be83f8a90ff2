/*
 * Builds COM-style objects from plain vectors of function pointers and registers three classes
 * with the simulated platform, so that calls through vtable slots land in the static functions
 * here. A setter call on a description appends the slot and a text form of its argument to that
 * description's list in infos. The folder lookup hands its path from operation to folder, and from
 * there it reaches the same list. The manager's Register leads to onRegister, which turns the list
 * into registry values. mu guards the recorded state and the armed failures; make takes it too, so
 * callers must not hold it.
 */
#include "internal/winsync/testing/fake_shell_runtime.h"

#include <fmt/format.h>

#include "internal/platform/registry.h"
#include "internal/platform/win_types.h"
#include "internal/winrt/winrt.h"
#include "internal/winsync/shell_ids.h"
#include "internal/winsync/shell_registration.h"

namespace davevizida::winsync {

namespace pf = platform;
namespace reg = platform::registry;

namespace {

constexpr pf::HRESULT kNotImpl = 0x80004001;

fakeShellRuntime::obj* objOf(void* self) {
  return static_cast<fakeShellRuntime::obj*>(self);
}

std::string guidText(const pf::Guid& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

}  // namespace

fakeShellRuntime::fakeShellRuntime(pf::SimPlatform& sim, fakeSyncRootManager& manager) : sim_(sim) {
  // Slots start out answering E_NOTIMPL, so a call with no function of its own here fails with an
  // error instead of jumping through a null pointer. The first three slots are IUnknown's, in
  // their fixed order.
  std::vector<void*> common(40, reinterpret_cast<void*>(&notImplemented));
  common[0] = reinterpret_cast<void*>(&queryInterface);
  common[1] = reinterpret_cast<void*>(&addRef);
  common[2] = reinterpret_cast<void*>(&release);
  // Each table is a full copy that is then patched. After the constructor the tables must not
  // change: objects keep the data() of their table, and queryInterface tells kinds of object apart
  // by comparing that address.
  infoTable = common;
  infoTable[kInfoId] = reinterpret_cast<void*>(&infoSetter<kInfoId>);
  infoTable[kInfoContext] = reinterpret_cast<void*>(&infoSetter<kInfoContext>);
  infoTable[kInfoPath] = reinterpret_cast<void*>(&infoSetter<kInfoPath>);
  infoTable[kInfoDisplayName] = reinterpret_cast<void*>(&infoSetter<kInfoDisplayName>);
  infoTable[kInfoIcon] = reinterpret_cast<void*>(&infoSetter<kInfoIcon>);
  infoTable[kInfoHydrationPolicy] = reinterpret_cast<void*>(&infoSetter<kInfoHydrationPolicy>);
  infoTable[kInfoHydrationModifier] = reinterpret_cast<void*>(&infoSetter<kInfoHydrationModifier>);
  infoTable[kInfoPopulationPolicy] = reinterpret_cast<void*>(&infoSetter<kInfoPopulationPolicy>);
  infoTable[kInfoInSyncPolicy] = reinterpret_cast<void*>(&infoSetter<kInfoInSyncPolicy>);
  infoTable[kInfoHardlinkPolicy] = reinterpret_cast<void*>(&infoSetter<kInfoHardlinkPolicy>);
  infoTable[kInfoShowSiblingsAsGroup] =
      reinterpret_cast<void*>(&infoSetter<kInfoShowSiblingsAsGroup>);
  infoTable[kInfoVersion] = reinterpret_cast<void*>(&infoSetter<kInfoVersion>);
  infoTable[kInfoAllowPinning] = reinterpret_cast<void*>(&infoSetter<kInfoAllowPinning>);
  info2Table = common;
  info2Table[kInfo2ProviderId] = reinterpret_cast<void*>(&providerId);
  folderStaticsTable = common;
  folderStaticsTable[kGetFolderFromPathAsync] = reinterpret_cast<void*>(&getFolder);
  operationTable = common;
  operationTable[8] = reinterpret_cast<void*>(&asyncResults);
  asyncInfoTable = common;
  asyncInfoTable[7] = reinterpret_cast<void*>(&asyncStatus);
  asyncInfoTable[8] = reinterpret_cast<void*>(&asyncErrorCode);
  asyncInfoTable[9] = reinterpret_cast<void*>(&addRef);   // Cancel
  asyncInfoTable[10] = reinterpret_cast<void*>(&addRef);  // Close
  folderTable = common;
  bufferStaticsTable = common;
  bufferStaticsTable[kCreateFromByteArray] = reinterpret_cast<void*>(&createBuffer);
  bufferTable = common;

  // A new description takes the index its list is about to get: with two lists present the size is
  // 2, and emplace_back then creates infos[2]. Both happen under one lock, so concurrent
  // activations can't share an index. The closures hold this, so the runtime must outlive use of
  // the classes.
  sim.RegisterClass(kSyncRootInfoClass, pf::SimClass{[this](void** out) {
                                                       obj* o = make(infoTable);
                                                       base::MutexLock lock(mu);
                                                       o->info = infos.size();
                                                       infos.emplace_back();
                                                       *out = o;
                                                       return pf::S_OK;
                                                     },
                                                     nullptr});
  sim.RegisterClass(kStorageFolderClass, pf::SimClass{nullptr, [this](const pf::Guid*, void** out) {
                                                        *out = make(folderStaticsTable);
                                                        return pf::S_OK;
                                                      }});
  sim.RegisterClass(kCryptographicBufferClass,
                    pf::SimClass{nullptr, [this](const pf::Guid*, void** out) {
                                   *out = make(bufferStaticsTable);
                                   return pf::S_OK;
                                 }});
  manager.OnRegister([this](void* info) { return onRegister(info); });
}

// Objects live in a deque because push_back there leaves earlier elements where they are, so
// pointers handed out stay valid. Nothing is removed until the runtime is destroyed, which is why
// release has no work to do.
fakeShellRuntime::obj* fakeShellRuntime::make(const std::vector<void*>& table, std::string data) {
  base::MutexLock lock(mu);
  objects.push_back(obj{table.data(), this, std::move(data), 0});
  return &objects.back();
}

std::vector<std::vector<fakeShellRuntime::Set>> fakeShellRuntime::Registered() {
  base::MutexLock lock(mu);
  std::vector<std::vector<Set>> out;
  for (size_t i : registered) out.push_back(infos[i]);
  return out;
}

std::vector<fakeShellRuntime::Set> fakeShellRuntime::LastInfo() {
  base::MutexLock lock(mu);
  return infos.empty() ? std::vector<Set>{} : infos.back();
}

// The next call of the slot uses the entry up, and arming the same slot again before that replaces
// the result. The provider id belongs to the second interface and goes by its negated slot,
// -kInfo2ProviderId, so it can't clash with a setter of the same number.
void fakeShellRuntime::FailSlot(int slot, pf::HRESULT hr) {
  base::MutexLock lock(mu);
  failSlot[slot] = hr;
}
void fakeShellRuntime::DropProviderIdInterface() {
  base::MutexLock lock(mu);
  dropInfo2 = true;
}
// Stays in force for later lookups, unlike the one-shot failures. asyncStatus reads it when
// polled, so a change also affects an operation already handed out.
void fakeShellRuntime::SetFolderLookup(Folder f) {
  base::MutexLock lock(mu);
  folder = f;
}
void fakeShellRuntime::FailBuffer(pf::HRESULT hr) {
  base::MutexLock lock(mu);
  failBuffer = hr;
}
void fakeShellRuntime::FailRegister(pf::HRESULT hr) {
  base::MutexLock lock(mu);
  failRegister = hr;
}
int fakeShellRuntime::BuffersMade() {
  base::MutexLock lock(mu);
  return buffers;
}

// Moves from an operation or a description to its other interface by making a new object for it.
// An id that isn't singled out is answered with self and S_OK, so the caller gets the same table
// back.
pf::HRESULT fakeShellRuntime::queryInterface(void* self, uintptr_t iid, uintptr_t out) {
  obj* me = objOf(self);
  fakeShellRuntime* rt = me->owner;
  const auto& want = *reinterpret_cast<const pf::Guid*>(iid);
  obj* found = me;
  if (me->vtbl == rt->operationTable.data() && want == winrt::IID_IAsyncInfo) {
    found = rt->make(rt->asyncInfoTable, me->data);
  } else if (me->vtbl == rt->infoTable.data() && want == kIIDSyncRootInfo2) {
    bool dropped;
    {
      base::MutexLock lock(rt->mu);
      dropped = rt->dropInfo2;
    }
    found = dropped ? nullptr : rt->make(rt->info2Table);
    // Sharing the index makes the provider id land in the same list as the properties set through
    // the first interface.
    if (found != nullptr) found->info = me->info;
  }
  *reinterpret_cast<void**>(out) = found;
  return found == nullptr ? pf::E_NOINTERFACE : pf::S_OK;
}

pf::HRESULT fakeShellRuntime::addRef(void*) {
  return 1;
}
pf::HRESULT fakeShellRuntime::release(void*) {
  return 0;
}
pf::HRESULT fakeShellRuntime::notImplemented(void*) {
  return kNotImpl;
}

// Common body of the slot setters. It turns the argument into text by what the slot takes: a
// string handle, an object from make, or a plain word, where 5 becomes w:0x5.
pf::HRESULT fakeShellRuntime::infoSet(int slot, void* self, uintptr_t value) {
  obj* me = objOf(self);
  fakeShellRuntime* rt = me->owner;
  std::string text;
  switch (slot) {
    case kInfoId:
    case kInfoDisplayName:
    case kInfoIcon:
    case kInfoVersion: {
      uint32_t length = 0;
      const char16_t* s = rt->sim_.Com().WindowsGetStringRawBuffer(value, &length);
      text = "s:" + pf::UTF16ToString(std::u16string_view(s, length));
      break;
    }
    case kInfoContext:
      text = "buffer:" + objOf(reinterpret_cast<void*>(value))->data;
      break;
    case kInfoPath:
      text = "folder:" + objOf(reinterpret_cast<void*>(value))->data;
      break;
    default:
      text = fmt::format("w:{:#x}", value);
  }
  base::MutexLock lock(rt->mu);
  // A failing setter leaves no trace in the list, and the armed entry is gone afterwards, so a
  // retry of the same slot is recorded.
  if (auto it = rt->failSlot.find(slot); it != rt->failSlot.end()) {
    pf::HRESULT hr = it->second;
    rt->failSlot.erase(it);
    return hr;
  }
  rt->infos[me->info].push_back({slot, text});
  return pf::S_OK;
}

pf::HRESULT fakeShellRuntime::providerId(void* self, uintptr_t guid) {
  obj* me = objOf(self);
  fakeShellRuntime* rt = me->owner;
  base::MutexLock lock(rt->mu);
  if (auto it = rt->failSlot.find(-kInfo2ProviderId); it != rt->failSlot.end()) {
    pf::HRESULT hr = it->second;
    rt->failSlot.erase(it);
    return hr;
  }
  rt->infos[me->info].push_back(
      {-kInfo2ProviderId, "guid:" + guidText(*reinterpret_cast<const pf::Guid*>(guid))});
  return pf::S_OK;
}

// Starts a lookup: the path travels in the operation's data and isn't checked against a file
// system. kCallFails fails here, before an operation exists; kOperationFails and kNeverCompletes
// show up later through asyncStatus.
pf::HRESULT fakeShellRuntime::getFolder(void* self, uintptr_t path, uintptr_t out) {
  fakeShellRuntime* rt = objOf(self)->owner;
  {
    base::MutexLock lock(rt->mu);
    if (rt->folder == Folder::kCallFails) return 0x80070003;
  }
  uint32_t length = 0;
  const char16_t* s = rt->sim_.Com().WindowsGetStringRawBuffer(path, &length);
  *reinterpret_cast<void**>(out) =
      rt->make(rt->operationTable, pf::UTF16ToString(std::u16string_view(s, length)));
  return pf::S_OK;
}

pf::HRESULT fakeShellRuntime::asyncStatus(void* self, uintptr_t out) {
  fakeShellRuntime* rt = objOf(self)->owner;
  base::MutexLock lock(rt->mu);
  // Values of the Windows AsyncStatus enumeration: 0 started, 1 completed, 3 error. Under
  // kNeverCompletes the answer stays 0, so a caller that polls needs its own time limit.
  uint32_t status = rt->folder == Folder::kNeverCompletes   ? 0
                    : rt->folder == Folder::kOperationFails ? 3
                                                            : 1;
  *reinterpret_cast<uint32_t*>(out) = status;
  return pf::S_OK;
}

pf::HRESULT fakeShellRuntime::asyncErrorCode(void*, uintptr_t out) {
  *reinterpret_cast<uint32_t*>(out) = 0x80070003;
  return pf::S_OK;
}

pf::HRESULT fakeShellRuntime::asyncResults(void* self, uintptr_t out) {
  obj* me = objOf(self);
  *reinterpret_cast<void**>(out) = me->owner->make(me->owner->folderTable, me->data);
  return pf::S_OK;
}

pf::HRESULT fakeShellRuntime::createBuffer(void* self, uintptr_t length, uintptr_t bytes,
                                           uintptr_t out) {
  fakeShellRuntime* rt = objOf(self)->owner;
  {
    base::MutexLock lock(rt->mu);
    // Counted before the failure check, so a call that fails counts as well.
    ++rt->buffers;
    if (rt->failBuffer != 0) {
      pf::HRESULT hr = rt->failBuffer;
      rt->failBuffer = 0;
      return hr;
    }
  }
  *reinterpret_cast<void**>(out) =
      rt->make(rt->bufferTable, std::string(reinterpret_cast<const char*>(bytes), length));
  return pf::S_OK;
}

pf::HRESULT fakeShellRuntime::onRegister(void* info) {
  std::vector<Set> sets;
  {
    base::MutexLock lock(mu);
    if (failRegister != 0) {
      pf::HRESULT hr = failRegister;
      failRegister = 0;
      return hr;
    }
    size_t index = objOf(info)->info;
    // Noted before the registry is written, so Registered() lists the description even when a
    // write fails below; an armed failure returns before this point.
    registered.push_back(index);
    sets = infos[index];
  }
  // Looks a property up and strips its type prefix: s:Nimbo with prefix s: gives Nimbo. The first
  // match wins if a slot was set twice, and a slot that was not set gives an empty string.
  auto value = [&](int slot, std::string_view prefix) {
    for (const Set& s : sets)
      if (s.slot == slot && s.value.starts_with(prefix)) return s.value.substr(prefix.size());
    return std::string();
  };
  // What Windows keeps of a registration: the machine-wide record.
  std::string key = fmt::format("{}\\{}", kSyncRootManagerKey, value(kInfoId, "s:"));
  auto k = reg::Key::Create(reg::Hive::LocalMachine(), key);
  auto roots = reg::Key::Create(reg::Hive::LocalMachine(), key + "\\UserSyncRoots");
  auto sid = sim_.Process().CurrentUserSid();
  if (!k || !roots || !sid) return pf::E_FAIL;
  base::Error err =
      base::Join({k->SetExpandString("DisplayNameResource", value(kInfoDisplayName, "s:")),
                  k->SetExpandString("IconResource", value(kInfoIcon, "s:")),
                  k->SetString("NamespaceCLSID", "{5A1B0C2D-0000-4000-8000-000000000001}"),
                  roots->SetString(*sid, value(kInfoPath, "folder:"))});
  return err ? pf::E_FAIL : pf::S_OK;
}

}  // namespace davevizida::winsync
