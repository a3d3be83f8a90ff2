// A storage provider manager on the simulated combase: the class
// "Windows.Storage.Provider.StorageProviderSyncRootManager" with its statics
// (Register, Unregister) and, when asked for, the IsSupported statics. It
// records each call so tests can read back what the product asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/cloud_sim.h"

namespace davevizida::winsync {

class fakeSyncRootManager {
 public:
  // Registers the class with the simulation; the object must outlive every
  // use of the class.
  explicit fakeSyncRootManager(platform::SimPlatform& sim);
  fakeSyncRootManager(const fakeSyncRootManager&) = delete;
  fakeSyncRootManager& operator=(const fakeSyncRootManager&) = delete;

  // The IDs Unregister was called with, in order.
  std::vector<std::string> Unregistered() EXCLUDES(mu);
  // What the next Unregister answers (S_OK once used).
  void FailUnregister(platform::HRESULT hr) EXCLUDES(mu);
  // IsSupported's answer; without the second statics, Windows predates the
  // question.
  void SetSupported(bool supported) EXCLUDES(mu);
  void DropSupportQuery(bool dropped = true) EXCLUDES(mu);
  // What Register does with the description it is given; E_NOTIMPL when
  // unset.
  void OnRegister(std::function<platform::HRESULT(void* info)> fn) EXCLUDES(mu);
  // References handed out and not given back.
  int Outstanding() const { return refs.load(); }

  struct iface {
    void* const* vtbl;
    fakeSyncRootManager* owner;
  };

 private:
  static platform::HRESULT queryInterface(void* self, uintptr_t iid, uintptr_t out);
  static platform::HRESULT addRef(void* self);
  static platform::HRESULT release(void* self);
  static platform::HRESULT notImplemented(void* self);
  static platform::HRESULT registerRoot(void* self, uintptr_t info);
  static platform::HRESULT unregisterRoot(void* self, uintptr_t id);
  static platform::HRESULT isSupported(void* self, uintptr_t out);

  platform::SimPlatform& sim;
  std::atomic<int> refs{0};
  base::Mutex mu;
  std::vector<std::string> unregistered GUARDED_BY(mu);
  platform::HRESULT nextUnregister GUARDED_BY(mu) = platform::S_OK;
  bool supported GUARDED_BY(mu) = true;
  bool noSupportQuery GUARDED_BY(mu) = false;
  std::function<platform::HRESULT(void*)> onRegister GUARDED_BY(mu);

  std::vector<void*> staticsTable;
  std::vector<void*> statics2Table;
  iface statics{nullptr, this};
  iface statics2{nullptr, this};
};

}  // namespace davevizida::winsync
