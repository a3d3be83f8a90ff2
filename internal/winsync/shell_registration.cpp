/*
 * Adds the sync root to Explorer and takes it out again. Registration first tries the WinRT
 * StorageProviderSyncRootManager and, when that fails, writes the navigation-pane entry and the
 * machine-wide record straight into the registry. Both directions derive the same SID, sync-root
 * ID and CLSID from the platform and the options, so nothing has to be stored between them, but
 * the options must be the same for removal to find what registration wrote. Removal cleans up
 * after both routes, whichever was taken. WinRT objects and strings are released by hand on every
 * path.
 */
#include "internal/winsync/shell_registration.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/platform/win_types.h"
#include "internal/winsync/shell_removal.h"

namespace davevizida::winsync {

namespace pf = platform;
namespace reg = platform::registry;

namespace {

// This prefix and the next end in a backslash because the CLSID is appended to them as a key name.
// kNewStartPanel has none: there the CLSID is the name of a value.
constexpr std::string_view kClassesCLSID = "Software\\Classes\\CLSID\\";
constexpr std::string_view kDesktopNameSpace =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\";
constexpr std::string_view kNewStartPanel =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
// Bounds the wait for the asynchronous folder lookup, so that registration can't hang on it.
constexpr auto kFolderLookupLimit = std::chrono::seconds(30);
constexpr uint32_t kInSyncPolicy = 0x80000100;

// WinRT methods are called by slot with word-sized arguments, so pointers travel as integers. The
// object behind the pointer must live until the call returns.
uintptr_t Arg(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}

std::string machineKey(std::string_view id) {
  return fmt::format("{}\\{}", kSyncRootManagerKey, id);
}

std::string executablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives an empty path, for which iconResource has a fallback.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Deletes the value when its key can be opened; a missing value is fine.
base::Error deleteValueIfThere(const reg::Hive& hive, std::string_view key, std::string_view name) {
  auto k = reg::Key::Open(hive, key);
  // A key that can't be opened, for whatever reason, counts as nothing to delete.
  if (!k) return {};
  base::Error err = k->DeleteValue(name);
  if (!err || base::Is(err, reg::ErrNotExist)) return {};
  return base::Wrapf(err, "delete registry value {}: {}", name, err);
}

// Lets callers reach the free functions below through the explorerEntry interface; its one piece
// of state is the platform reference.
class shellEntry final : public explorerEntry {
 public:
  explicit shellEntry(pf::Platform& p) : p_(p) {}
  base::Result<std::string> registerShell(std::string_view root, const logging::Logger& log,
                                          const Options& opt) override {
    // The namespace is needed: without it the name would find this member, not the free function.
    return winsync::registerShell(p_, root, log, opt);
  }
  base::Error unregisterShell(const logging::Logger& log, const Options& opt) override {
    return winsync::unregisterShell(p_, log, opt);
  }

 private:
  // Not owned; the platform must outlive the entry.
  pf::Platform& p_;
};

}  // namespace

// Cuts the 32 hexadecimal digits into groups of 8, 4, 4, 4 and 12. The result is used as a
// registry key and value name, and removal builds the same names from it. The doubled braces in
// the format string stand for literal ones.
std::string formatGUID(const guidBytes& b) {
  std::string hex = base::ToUpper(
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  return fmt::format("{{{}-{}-{}-{}-{}}}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

// A name-based GUID (version 5): the SHA-1 of the namespace bytes followed by the ID, cut to 16
// bytes. The same input gives the same CLSID, which is how unregistering finds the keys again.
guidBytes navPaneCLSID(std::string_view id, const guidBytes& ns) {
  std::string input(reinterpret_cast<const char*>(ns.data()), ns.size());
  input.append(id);
  std::string digest = base::SHA1(input);
  guidBytes out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(digest[i]);
  // The high half of byte 6 becomes the version, so 0xAB turns into 0x5B; the top two bits of byte
  // 8 become the variant, so 0xFF turns into 0xBF.
  out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x50);
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

// Each identifier builds on the one before: the SID goes into the sync-root ID, and that ID with
// the provider's GUID gives the CLSID. A change of ProviderName, AccountID or ProviderID therefore
// leads to another CLSID, and an earlier registration is no longer found under the new options.
base::Result<shellIDs> currentShellIDs(pf::Platform& p, const Options& opt) {
  base::Result<std::string> sid = p.Process().CurrentUserSid();
  if (!sid) return base::Fail(base::Wrapf(sid.error(), "read user SID: {}", sid.error()));
  base::Result<guidBytes> provider = parseGUID(opt.ProviderID);
  if (!provider)
    return base::Fail(base::Wrapf(provider.error(), "ProviderID: {}", provider.error()));
  shellIDs ids;
  ids.sid = *sid;
  ids.id = syncRootID(opt.ProviderName, *sid, opt.AccountID);
  ids.clsid = formatGUID(navPaneCLSID(ids.id, *provider));
  return ids;
}

// The configured icon wins, then the first icon of the running program, then a system icon when
// the program's path can't be read.
std::string iconResource(const Options& opt) {
  if (!opt.IconPath.empty()) return opt.IconPath;
  std::string exe = executablePath();
  if (!exe.empty()) return exe + ",0";
  return "%SystemRoot%\\system32\\imageres.dll,-1043";
}

base::Error setString(pf::Platform& p, const winrt::Object& object, int slot,
                      std::string_view text) {
  auto h = winrt::NewHString(p, text);
  if (!h) return h.error();
  // The result is kept until the string has been deleted, so a failed call doesn't leak it.
  base::Error err = object.Call(slot, {h->h});
  h->Delete(p);
  return err;
}

// Looks the folder up as a StorageFolder object, since the registration takes its path in that
// form and not as text. On success the caller owns the object and must release it.
base::Result<winrt::Object> storageFolder(pf::Platform& p, std::string_view path) {
  auto factory = winrt::Factory(p, kStorageFolderClass, kIIDStorageFolderStatics);
  if (!factory) return base::Fail(factory.error());
  auto name = winrt::NewHString(p, path);
  if (!name) {
    factory->Release();
    return base::Fail(name.error());
  }
  // Declared ahead of the call so that a failed start, a failed wait and a success all pass
  // through the same release of the name and the factory.
  base::Result<winrt::Object> folder;
  auto operation = factory->CallOut(kGetFolderFromPathAsync, {name->h});
  if (!operation) {
    folder = base::Fail(operation.error());
  } else {
    folder = winrt::Await(p, *operation, kFolderLookupLimit);
    operation->Release();
  }
  name->Delete(p);
  factory->Release();
  if (!folder)
    return base::Fail(base::Wrapf(folder.error(), "StorageFolder.GetFolderFromPathAsync({}): {}",
                                  path, folder.error()));
  return folder;
}

base::Result<winrt::Object> cryptoBuffer(pf::Platform& p, std::string_view bytes) {
  auto factory = winrt::Factory(p, kCryptographicBufferClass, kIIDCryptographicBufferStatics);
  if (!factory) return base::Fail(factory.error());
  // A WinRT array is passed as two arguments, its length and then the pointer to its first byte.
  auto buffer = factory->CallOut(kCreateFromByteArray, {bytes.size(), Arg(bytes.data())});
  factory->Release();
  return buffer;
}

// Fills a sync-root information object property by property and hands it to the manager's
// Register. The provider's GUID is parsed first, so a malformed one fails before any WinRT call.
base::Error winrtRegister(pf::Platform& p, std::string_view root, std::string_view id,
                          std::string_view context, const Options& opt) {
  base::Result<guidBytes> provider = parseGUID(opt.ProviderID);
  if (!provider) return provider.error();
  const pf::Guid providerGuid = windowsGUID(*provider);
  return winrt::Do(p, [&]() -> base::Error {
    auto manager = syncRootManager(p);
    if (!manager) return manager.error();
    auto info = winrt::Activate(p, kSyncRootInfoClass, kIIDSyncRootInfo);
    if (!info) {
      manager->Release();
      return base::Errorf({winrt::ErrRuntimeUnavailable, info.error()},
                          fmt::format("{}: {}", winrt::ErrRuntimeUnavailable, info.error()));
    }
    auto fail = [&](std::string_view label, const base::Error& err) {
      return base::Wrapf(err, "sync root info {}: {}", label, err);
    };
    // The inner function lets each step return early while both objects are still released once
    // below it.
    base::Error err = [&]() -> base::Error {
      struct Text {
        std::string_view label;
        int slot;
        std::string value;
      };
      for (const Text& t : {Text{"Id", kInfoId, std::string(id)},
                            Text{"DisplayNameResource", kInfoDisplayName, opt.DisplayName},
                            Text{"IconResource", kInfoIcon, iconResource(opt)},
                            Text{"Version", kInfoVersion, opt.ProviderVersion}}) {
        if (base::Error e = setString(p, *info, t.slot, t.value)) return fail(t.label, e);
      }
      struct Word {
        std::string_view label;
        int slot;
        uintptr_t value;
      };
      // These properties take plain words instead of strings, so they need no temporary object and
      // go straight to their slots.
      for (const Word& w : {Word{"HydrationPolicy", kInfoHydrationPolicy, 1},
                            Word{"HydrationPolicyModifier", kInfoHydrationModifier, 0},
                            Word{"PopulationPolicy", kInfoPopulationPolicy, 2},
                            Word{"InSyncPolicy", kInfoInSyncPolicy, kInSyncPolicy},
                            Word{"HardlinkPolicy", kInfoHardlinkPolicy, 0},
                            Word{"ShowSiblingsAsGroup", kInfoShowSiblingsAsGroup, 0},
                            Word{"AllowPinning", kInfoAllowPinning, 1}}) {
        if (base::Error e = info->Call(w.slot, {w.value})) return fail(w.label, e);
      }
      // Older Windows lacks the interface; the provider ID then stays unset.
      if (auto info2 = info->QueryInterface(kIIDSyncRootInfo2)) {
        // The result is checked only after the release, so the extra interface isn't leaked when
        // the call fails.
        base::Error e = info2->CallGUID(kInfo2ProviderId, providerGuid);
        info2->Release();
        if (e) return fail("ProviderId", e);
      }
      // Left unset when empty. registerShell passes the sync-root identity, which has at least its
      // fixed prefix.
      if (!context.empty()) {
        auto buffer = cryptoBuffer(p, context);
        if (!buffer) return fail("Context", buffer.error());
        base::Error e = info->Call(kInfoContext, {Arg(buffer->get())});
        buffer->Release();
        if (e) return fail("Context", e);
      }
      auto folder = storageFolder(p, root);
      // Returned without the "sync root info" label because storageFolder already names the call
      // and the path.
      if (!folder) return folder.error();
      base::Error e = info->Call(kInfoPath, {Arg(folder->get())});
      folder->Release();
      if (e) return fail("Path", e);
      // Comes last, since Register reads the properties set above.
      if (base::Error reg = manager->Call(kSyncRootManagerRegister, {Arg(info->get())}))
        return base::Wrapf(reg, "StorageProviderSyncRootManager.Register: {}", reg);
      return {};
    }();
    info->Release();
    manager->Release();
    return err;
  });
}

// Writes the values in order and stops at the first failure; those already written stay. The kinds
// follow the registry's own type numbers: 2 is an expandable string, 4 a DWORD, and anything else
// is written as a plain string.
base::Error setValues(const reg::Hive& hive, const std::vector<regValue>& values) {
  for (const regValue& v : values) {
    auto key = reg::Key::Create(hive, v.key);
    if (!key) return base::Wrapf(key.error(), "create registry key {}: {}", v.key, key.error());
    base::Error err;
    switch (v.kind) {
      case 2:
        err = key->SetExpandString(v.name, v.s);
        break;
      case 4:
        err = key->SetDWord(v.name, v.d);
        break;
      default:
        err = key->SetString(v.name, v.s);
        break;
    }
    if (err) return base::Wrapf(err, "set registry value {}\\{}: {}", v.key, v.name, err);
  }
  return {};
}

// The registry route. The entry in the user's hive is what it must achieve, so a failure there is
// returned; the machine-wide record is an extra whose failure is only logged.
base::Error registerShellRegistry(pf::Platform& p, std::string_view root, std::string_view sid,
                                  std::string_view id, std::string_view clsid,
                                  const logging::Logger& log, const Options& opt) {
  const std::string c = fmt::format("{}{}", kClassesCLSID, clsid);
  const std::string r(root);
  // Each row is key, value name, kind, text and number; kind 4 takes the number and the others the
  // text. An empty name means the key's default value. What is written here must stay within the
  // keys and the value that removeNavPane deletes.
  std::vector<regValue> user = {
      {c, "", 1, opt.DisplayName, 0},
      {c, "System.IsPinnedToNameSpaceTree", 4, "", 1},
      {c, "SortOrderIndex", 4, "", 0x42},
      {c + "\\InProcServer32", "", 2, "%SystemRoot%\\system32\\shell32.dll", 0},
      {c + "\\Instance", "CLSID", 1, std::string(kNavPaneInstanceCLSID), 0},
      {c + "\\Instance\\InitPropertyBag", "Attributes", 4, "", 0x11},
      {c + "\\Instance\\InitPropertyBag", "TargetFolderPath", 2, r, 0},
      {c + "\\ShellFolder", "FolderValueFlags", 4, "", 0x28},
      {c + "\\ShellFolder", "Attributes", 4, "", 0xF080004D},
      {fmt::format("{}{}", kDesktopNameSpace, clsid), "", 1, opt.DisplayName, 0},
      {std::string(kNewStartPanel), std::string(clsid), 4, "", 1},
  };
  // Only a configured icon is written; the fallbacks of iconResource don't apply on this route.
  if (!opt.IconPath.empty()) user.push_back({c + "\\DefaultIcon", "", 2, opt.IconPath, 0});
  if (base::Error err = setValues(reg::Hive::CurrentUser(), user)) return err;

  const std::string k = machineKey(id);
  std::vector<regValue> machine = {
      {k, "DisplayNameResource", 2, opt.DisplayName, 0},
      {k, "NamespaceCLSID", 1, std::string(clsid), 0},
      {k + "\\UserSyncRoots", std::string(sid), 1, r, 0},
  };
  if (!opt.IconPath.empty()) machine.push_back({k, "IconResource", 2, opt.IconPath, 0});
  if (base::Error err = setValues(reg::Hive::LocalMachine(), machine)) {
    // Access denied can arrive as a Win32 code or as the registry package's own error, so both are
    // tested. It gets its own message because writing to the local machine hive normally needs
    // administrator rights.
    if (pf::Win32Number(err) == pf::win32::kAccessDenied || base::Is(err, reg::ErrAccessDenied)) {
      log.Warn(
          "cannot write the SyncRootManager registration (needs the installer); the Explorer "
          "entry still works",
          {{"key", k}});
    } else {
      log.Warn("SyncRootManager registration failed", {{"err", err}});
    }
  }
  notifyShellChanged(p);
  return {};
}

// Undoes the user part of registerShellRegistry; deleting the CLSID key also takes its subkeys
// along. The roots are relative to the hive, which lets the same code serve the current user and
// other users' hives.
base::Error removeNavPane(const reg::Hive& hive, std::string_view userRoot,
                          std::string_view classesRoot, std::string_view clsid) {
  auto under = [](std::string_view root, std::string_view path) {
    // An empty root means the path starts at the hive itself; a leading backslash would not name
    // the same key.
    return root.empty() ? std::string(path) : fmt::format("{}\\{}", root, path);
  };
  // All three deletions run before their errors are joined, so one failure doesn't keep the others
  // from being tried.
  return base::Join(
      {deleteTree(hive, under(classesRoot, fmt::format("CLSID\\{}", clsid))),
       deleteTree(hive, under(userRoot, fmt::format("{}{}", kDesktopNameSpace, clsid))),
       deleteValueIfThere(hive, under(userRoot, kNewStartPanel), clsid)});
}

base::Error removeRegistryNavPane(std::string_view, std::string_view, std::string_view clsid) {
  // In the current user's hive the classes lie under "Software\Classes" and the other paths start
  // at the top, hence the empty user root.
  return removeNavPane(reg::Hive::CurrentUser(), "", "Software\\Classes", clsid);
}

void notifyShellChanged(pf::Platform& p) {
  // Resolve returns an error when the function can't be found; the notification is then skipped,
  // as the registration itself doesn't depend on it.
  if (p.Resolve("shell32.dll", "SHChangeNotify")) return;
  p.ShellNotify().SHChangeNotify(pf::kShcneAssocChanged, pf::kShcnfIdList, nullptr, nullptr);
}

// Tells the failures that mean there was nothing to unregister from real ones, so that removing an
// absent registration logs no warning.
bool notRegistered(const base::Error& err) {
  switch (pf::Win32Number(err)) {
    case 1168:
    case pf::win32::kFileNotFound:
    case pf::win32::kNotACloudSyncRoot:
    case pf::win32::kCloudFileNotUnderSyncRoot:
      return true;
    default:
      return false;
  }
}

// Returns the name of the route that worked. Any failure of the WinRT route, not just a missing
// runtime, leads to the registry route, and an error comes back only if that fails too or the
// identifiers can't be derived.
base::Result<std::string> registerShell(pf::Platform& p, std::string_view root,
                                        const logging::Logger& log, const Options& opt) {
  base::Result<shellIDs> ids = currentShellIDs(p, opt);
  if (!ids) return base::Fail(ids.error());
  const std::string context = syncRootIdentity(opt.AccountID);
  if (base::Error err = winrtRegister(p, root, ids->id, context, opt)) {
    log.Warn("StorageProviderSyncRootManager.Register failed; using the registry route",
             {{"err", err}});
    if (base::Error reg = registerShellRegistry(p, root, ids->sid, ids->id, ids->clsid, log, opt))
      return base::Fail(reg);
    log.Info("Explorer integration registered", {{"route", kRouteRegistry}, {"id", ids->id}});
    return std::string(kRouteRegistry);
  }
  // An earlier registration may have taken the registry route.
  if (base::Error err = removeRegistryNavPane(ids->sid, ids->id, ids->clsid))
    log.Warn("could not remove the old Explorer entry", {{"err", err}});
  notifyShellChanged(p);
  log.Info("Explorer integration registered", {{"route", kRouteSyncRootManager}, {"id", ids->id}});
  return std::string(kRouteSyncRootManager);
}

// Removes what either route may have left. A failed WinRT call is at most logged and doesn't stop
// the registry clean-up, so the result reports only the two registry parts.
base::Error unregisterShellID(pf::Platform& p, std::string_view sid, std::string_view id,
                              std::string_view clsid, const logging::Logger& log) {
  if (base::Error err = winrtUnregister(p, id);
      err && !base::Is(err, winrt::ErrRuntimeUnavailable) && !notRegistered(err))
    log.Warn("StorageProviderSyncRootManager.Unregister failed", {{"id", id}, {"err", err}});
  base::Error pane = removeRegistryNavPane(sid, id, clsid);
  const std::string k = machineKey(id);
  base::Error machine = deleteTree(reg::Hive::LocalMachine(), k);
  if (machine && (pf::Win32Number(machine) == pf::win32::kAccessDenied ||
                  base::Is(machine, reg::ErrAccessDenied))) {
    log.Warn("cannot remove the SyncRootManager registration (needs the uninstaller)",
             {{"key", k}});
    // Cleared so that a user without the rights still gets success once their own entry is gone;
    // other failures stay in the result.
    machine = {};
  }
  notifyShellChanged(p);
  return base::Join({pane, machine});
}

base::Error unregisterShell(pf::Platform& p, const logging::Logger& log, const Options& opt) {
  base::Result<shellIDs> ids = currentShellIDs(p, opt);
  if (!ids) return ids.error();
  return unregisterShellID(p, ids->sid, ids->id, ids->clsid, log);
}

// The caller owns the entry but not the platform it refers to, which must live longer.
std::unique_ptr<explorerEntry> newShellEntry(pf::Platform& p) {
  return std::make_unique<shellEntry>(p);
}

}  // namespace davevizida::winsync
