#include "internal/winsync/registrations.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/winsync/shell_ids.h"
#include "internal/winsync/shell_registration.h"
#include "internal/winsync/shell_removal.h"

namespace davevizida::winsync {

namespace reg = platform::registry;

namespace {

std::string recordKey(std::string_view id) {
  return fmt::format("{}\\{}", kSyncRootManagerKey, id);
}

// The string value, or empty when the key or the value cannot be read.
std::string readString(const reg::Hive& hive, const std::string& key, std::string_view name) {
  auto k = reg::Key::Open(hive, key);
  if (!k) return "";
  return k->GetString(name).value_or("");
}

}  // namespace

base::Error DeleteTree(const reg::Hive& hive, std::string_view path) {
  return deleteTree(hive, path);
}

base::Result<std::vector<UserRegistration>> UserRegistrations(std::string_view providerName,
                                                              std::string_view sid) {
  const reg::Hive machine = reg::Hive::LocalMachine();
  auto root = reg::Key::Open(machine, kSyncRootManagerKey);
  if (!root) {
    if (base::Is(root.error(), reg::ErrNotExist)) return std::vector<UserRegistration>{};
    return base::Fail(root.error());
  }
  auto names = root->SubKeyNames();
  if (!names) return base::Fail(names.error());
  const std::string prefix = base::ToLower(syncRootID(providerName, sid, ""));
  std::vector<UserRegistration> out;
  for (const std::string& name : *names) {
    if (!base::ToLower(name).starts_with(prefix)) continue;
    UserRegistration r;
    r.ID = name;
    r.CLSID = readString(machine, recordKey(name), "NamespaceCLSID");
    r.Root = readString(machine, recordKey(name) + "\\UserSyncRoots", sid);
    out.push_back(std::move(r));
  }
  return out;
}

base::Error RemoveUserRegistrations(std::string_view providerName, std::string_view sid) {
  auto registrations = UserRegistrations(providerName, sid);
  if (!registrations) return registrations.error();
  std::vector<base::Error> failures;
  for (const UserRegistration& r : *registrations)
    failures.push_back(deleteTree(reg::Hive::LocalMachine(), recordKey(r.ID)));
  return base::Join(std::move(failures));
}

base::Error RemoveUserShell(std::string_view userRoot, std::string_view classesRoot,
                            const std::vector<std::string>& clsids) {
  const reg::Hive users = reg::Hive::Users();
  std::vector<base::Error> failures;
  for (const std::string& value : clsids) {
    // The value comes from a record anyone with the machine's rights could
    // have written: only a real CLSID may be joined into key paths, where a
    // blank or a "\" would name another key or the whole CLSID key.
    base::Result<guidBytes> guid = parseGUID(value);
    if (!guid) continue;
    failures.push_back(removeNavPane(users, userRoot, classesRoot, formatGUID(*guid)));
  }
  return base::Join(std::move(failures));
}

}  // namespace davevizida::winsync
