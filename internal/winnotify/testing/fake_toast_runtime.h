// The four system classes that toasts and shortcuts use, on the simulated
// combase: an XML document, the toast and its notifier, and the shell link
// with its property store. Each method records what it was given and can
// be made to fail; references are counted, so a test sees that every
// object went back on every way out.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/cloud_sim.h"

namespace davevizida::winnotify {

class fakeToastRuntime {
 public:
  explicit fakeToastRuntime(platform::SimPlatform& sim);
  fakeToastRuntime(const fakeToastRuntime&) = delete;
  fakeToastRuntime& operator=(const fakeToastRuntime&) = delete;

  // The next call of the method fails with hr: "LoadXml", "QueryDocument",
  // "CreateToastNotification", "CreateToastNotifierWithId", "Show", "Load",
  // "QueryPropertyStore", "GetValue", "SetValue", "Commit", "Save".
  void Fail(const std::string& method, platform::HRESULT hr) EXCLUDES(mu);
  // What the shortcut's property store answers GetValue with (empty: no
  // property).
  void SetStoredID(std::string id) EXCLUDES(mu);
  // Each call made: "<method> <argument>".
  std::vector<std::string> Calls() EXCLUDES(mu);
  // References handed out and not given back.
  int Outstanding() const { return refs.load(); }

  struct obj {
    void* const* vtbl;
    fakeToastRuntime* owner;
  };

 private:
  static platform::HRESULT queryInterface(void* self, uintptr_t iid, uintptr_t out);
  static platform::HRESULT addRef(void* self);
  static platform::HRESULT release(void* self);
  static platform::HRESULT notImplemented(void* self);
  static platform::HRESULT loadXml(void* self, uintptr_t xml);
  static platform::HRESULT createToast(void* self, uintptr_t doc, uintptr_t out);
  static platform::HRESULT createNotifier(void* self, uintptr_t id, uintptr_t out);
  static platform::HRESULT show(void* self, uintptr_t toast);
  static platform::HRESULT load(void* self, uintptr_t path, uintptr_t mode);
  static platform::HRESULT save(void* self, uintptr_t path, uintptr_t remember);
  static platform::HRESULT getValue(void* self, uintptr_t key, uintptr_t value);
  static platform::HRESULT setValue(void* self, uintptr_t key, uintptr_t value);
  static platform::HRESULT commit(void* self);

  platform::HRESULT take(const std::string& method, std::string call) EXCLUDES(mu);
  obj* make(const std::vector<void*>& table) EXCLUDES(mu);
  std::string text(uintptr_t hstring);

  platform::SimPlatform& sim_;
  std::atomic<int> refs{0};
  base::Mutex mu;
  std::deque<obj> objects GUARDED_BY(mu);
  std::map<std::string, platform::HRESULT> fail GUARDED_BY(mu);
  std::vector<std::string> calls GUARDED_BY(mu);
  std::string storedID GUARDED_BY(mu);

  std::vector<void*> docIOTable, docTable, toastFactoryTable, toastTable, managerTable,
      notifierTable, persistTable, storeTable;
};

}  // namespace davevizida::winnotify
