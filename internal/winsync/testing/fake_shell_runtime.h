// The Windows Runtime classes the sync root's Explorer registration uses,
// on the simulated combase, beside the storage provider manager: the sync
// root description (recording each property set on it), the folder lookup
// with its asynchronous operation, and the byte buffer. The manager's
// Register writes the machine-wide record as Windows does. Every step can
// be made to fail.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/cloud_sim.h"
#include "internal/winsync/testing/fake_sync_root_manager.h"

namespace davevizida::winsync {

class fakeShellRuntime {
 public:
  fakeShellRuntime(platform::SimPlatform& sim, fakeSyncRootManager& manager);
  fakeShellRuntime(const fakeShellRuntime&) = delete;
  fakeShellRuntime& operator=(const fakeShellRuntime&) = delete;

  // One property set on a description: the slot and "s:<text>",
  // "w:<hex word>", "guid:<text form>", "buffer:<bytes>" or "folder:<path>".
  struct Set {
    int slot;
    std::string value;
    bool operator==(const Set&) const = default;
  };
  // What each registered description held, in the order set.
  std::vector<std::vector<Set>> Registered() EXCLUDES(mu);
  // What the last description made held, registered or not.
  std::vector<Set> LastInfo() EXCLUDES(mu);

  // The next call of the slot on a description fails with hr.
  void FailSlot(int slot, platform::HRESULT hr) EXCLUDES(mu);
  // Descriptions without the second interface (an older Windows).
  void DropProviderIdInterface() EXCLUDES(mu);
  enum class Folder { kFound, kCallFails, kOperationFails, kNeverCompletes };
  void SetFolderLookup(Folder f) EXCLUDES(mu);
  void FailBuffer(platform::HRESULT hr) EXCLUDES(mu);
  void FailRegister(platform::HRESULT hr) EXCLUDES(mu);
  // Buffers made, for "no empty buffer is created".
  int BuffersMade() EXCLUDES(mu);

  struct obj {
    void* const* vtbl;
    fakeShellRuntime* owner;
    std::string data;  // a folder's path, a buffer's bytes
    size_t info = 0;   // a description's index
  };

 private:
  static platform::HRESULT queryInterface(void* self, uintptr_t iid, uintptr_t out);
  static platform::HRESULT addRef(void*);
  static platform::HRESULT release(void*);
  static platform::HRESULT notImplemented(void*);
  static platform::HRESULT infoSet(int slot, void* self, uintptr_t value);
  template <int Slot>
  static platform::HRESULT infoSetter(void* self, uintptr_t value) {
    return infoSet(Slot, self, value);
  }
  static platform::HRESULT providerId(void* self, uintptr_t guid);
  static platform::HRESULT getFolder(void* self, uintptr_t path, uintptr_t out);
  static platform::HRESULT asyncStatus(void* self, uintptr_t out);
  static platform::HRESULT asyncErrorCode(void* self, uintptr_t out);
  static platform::HRESULT asyncResults(void* self, uintptr_t out);
  static platform::HRESULT createBuffer(void* self, uintptr_t length, uintptr_t bytes,
                                        uintptr_t out);
  platform::HRESULT onRegister(void* info) EXCLUDES(mu);
  obj* make(const std::vector<void*>& table, std::string data = "") EXCLUDES(mu);

  platform::SimPlatform& sim_;
  base::Mutex mu;
  std::deque<obj> objects GUARDED_BY(mu);
  std::vector<std::vector<Set>> infos GUARDED_BY(mu);
  std::vector<size_t> registered GUARDED_BY(mu);
  std::map<int, platform::HRESULT> failSlot GUARDED_BY(mu);
  bool dropInfo2 GUARDED_BY(mu) = false;
  Folder folder GUARDED_BY(mu) = Folder::kFound;
  platform::HRESULT failBuffer GUARDED_BY(mu) = 0;
  platform::HRESULT failRegister GUARDED_BY(mu) = 0;
  int buffers GUARDED_BY(mu) = 0;

  std::vector<void*> infoTable, info2Table, folderStaticsTable, operationTable, asyncInfoTable,
      folderTable, bufferStaticsTable, bufferTable;
};

}  // namespace davevizida::winsync
