/*
 * Removes a registry tree and withdraws a sync root's registration through the Windows Runtime;
 * the two jobs share no state. Deletion checks the path, then walks depth first, so a key goes
 * after the subkeys listed below it. Unregistering enters winrt::Do, gets the manager's factory,
 * asks it whether sync roots are supported, and then makes the call. Each COM object and string
 * obtained on the way is given back before the function that holds it returns, except the factory,
 * which passes to the caller.
 */
#include "internal/winsync/shell_removal.h"

#include <string>
#include <vector>

#include "internal/base/text.h"

namespace davevizida::winsync {

namespace reg = platform::registry;

namespace {

// Walks the path one element at a time. "A\B" passes: the first element ends at 1, and from 2 no
// separator is left. "\A" fails because its first element ends where it starts.
bool namesOneKey(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    if (end == start) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
    // Catches a trailing separator. For "A\" start becomes 2, the path's length; another search
    // would find nothing and accept the path.
    if (start == path.size()) return false;
  }
}

}  // namespace

base::Error deleteTree(const reg::Hive& hive, std::string_view path) {
  if (!namesOneKey(path))
    return base::Newf("delete registry key {}: the path names no single key", base::Quote(path));
  auto key = reg::Key::Open(hive, path);
  if (!key) {
    if (base::Is(key.error(), reg::ErrNotExist)) return {};
    return base::Wrapf(key.error(), "open registry key {}: {}", path, key.error());
  }
  // The names are taken as a list before anything is deleted, so the deletions below cannot shift
  // the enumeration.
  auto names = key->SubKeyNames();
  if (!names) return base::Wrapf(names.error(), "list registry key {}: {}", path, names.error());
  for (const std::string& name : *names) {
    std::string child = std::string(path) + "\\" + name;
    // The first failure ends the walk. Subkeys deleted before it stay deleted, and a later call
    // carries on with what is left.
    if (base::Error err = deleteTree(hive, child)) return err;
  }
  base::Error err = reg::DeleteKey(hive, path);
  // A key that vanished between the open and this call is what the caller wanted, so it counts as
  // deleted.
  if (!err || base::Is(err, reg::ErrNotExist)) return {};
  return base::Wrapf(err, "delete registry key {}: {}", path, err);
}

base::Result<winrt::Object> syncRootManager(platform::Platform& p) {
  auto factory = winrt::Factory(p, kSyncRootManagerClass, kIIDSyncRootManagerStatics);
  if (!factory)
    return base::Fail(
        base::Errorf({winrt::ErrRuntimeUnavailable, factory.error()},
                     fmt::format("{}: {}", winrt::ErrRuntimeUnavailable, factory.error())));
  auto statics2 = factory->QueryInterface(kIIDSyncRootManagerStatics2);
  // Without that interface Windows predates the question: support is assumed.
  if (!statics2) return factory;
  uint8_t supported = 0;
  base::Error err =
      statics2->Call(kSyncRootManagerIsSupported, {reinterpret_cast<uintptr_t>(&supported)});
  statics2->Release();
  // A question that fails counts as support, like a missing interface. A call that succeeds but
  // leaves the zero in place means no support.
  if (err || supported != 0) return factory;
  factory->Release();
  return base::Fail(base::Errorf({winrt::ErrRuntimeUnavailable},
                                 fmt::format("{}: StorageProviderSyncRootManager not supported",
                                             winrt::ErrRuntimeUnavailable)));
}

base::Error winrtUnregister(platform::Platform& p, std::string_view id) {
  return winrt::Do(p, [&]() -> base::Error {
    auto manager = syncRootManager(p);
    // Passed on without the Unregister prefix, since that method was never reached.
    if (!manager) return manager.error();
    base::Error err;
    auto name = winrt::NewHString(p, id);
    if (!name) {
      err = name.error();
    } else {
      err = manager->Call(kSyncRootManagerUnregister, {name->h});
      // The string must stay alive until the call has returned, and is deleted whether or not the
      // call succeeded.
      name->Delete(p);
    }
    manager->Release();
    return base::Wrapf(err, "StorageProviderSyncRootManager.Unregister: {}", err);
  });
}

}  // namespace davevizida::winsync
