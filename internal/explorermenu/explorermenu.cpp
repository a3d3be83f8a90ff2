/*
 * Registers the context-menu verb in the current user's registry and removes it again. Register
 * first turns the folders into a condition with AppliesTo; an empty condition sends it to
 * Unregister, because a verb without a condition would show on every item. Otherwise it writes,
 * for each of the VerbKeys, the verb's values and then a "command" subkey holding the command
 * line.
 */
#include "internal/explorermenu/explorermenu.h"

#include <set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/platform/registry.h"

namespace davevizida::explorermenu {
namespace {

namespace reg = platform::registry;

constexpr std::string_view kVerbName = "Copy Nimbo link";

// The file manager's own icon reference for the executable.
std::string Icon(const std::string& executable) {
  return fmt::format("\"{}\",0", executable);
}

}  // namespace

// Slashes become backslashes and blanks are trimmed before the checks. A path with a double quote
// is left out, since it would end the quoted term early.
std::string AppliesTo(const std::vector<std::string>& folders) {
  std::set<std::string> taken;
  std::string condition;
  for (const std::string& folder : folders) {
    std::string path = folder;
    for (char& c : path)
      if (c == '/') c = '\\';
    path = std::string(base::TrimSpace(path));
    if (path.empty() || path.find('"') != std::string::npos) continue;
    // The closing backslash limits the prefix match to items below the folder: "C:\Nimbo" without
    // it would also match "C:\Nimbo2".
    if (path.back() != '\\') path += '\\';
    // Compared in lower case because Windows paths ignore case; the first spelling is the one that
    // stays in the condition.
    if (!taken.insert(base::ToLower(path)).second) continue;
    if (!condition.empty()) condition += " OR ";
    condition += fmt::format("System.ItemPathDisplay:~<\"{}\"", path);
  }
  return condition;
}

std::string Command(const std::string& executable) {
  // The shell puts the chosen item's path in place of %1; the quotes keep a path with blanks in
  // one argument.
  return fmt::format("\"{}\" share --copy --notify \"%1\"", executable);
}

base::Error Register(const std::string& executable, const std::vector<std::string>& folders) {
  const std::string condition = AppliesTo(folders);
  if (condition.empty() || executable.empty()) return Unregister();
  // Quoted, such a path would end the quotes early and hand the rest of it
  // to the command line as arguments of its own.
  if (executable.find('"') != std::string::npos)
    return base::Newf("the program's path {} holds a double quote", base::Quote(executable));
  const reg::Hive hive = reg::Hive::CurrentUser();
  for (std::string_view k : VerbKeys) {
    base::Result<reg::Key> key = reg::Key::Create(hive, k);
    if (!key) return base::Wrapf(key.error(), "create registry key {}: {}", k, key.error());
    base::Error written =
        base::Join({key->SetString("MUIVerb", kVerbName), key->SetString("Icon", Icon(executable)),
                    key->SetString("AppliesTo", condition)});
    if (written) return base::Wrapf(written, "write registry key {}: {}", k, written);
    const std::string commandKey = fmt::format("{}\\command", k);
    base::Result<reg::Key> command = reg::Key::Create(hive, commandKey);
    if (!command)
      return base::Wrapf(command.error(), "create registry key {}: {}", commandKey,
                         command.error());
    if (base::Error err = command->SetString("", Command(executable)))
      return base::Wrapf(err, "write registry key {}: {}", commandKey, err);
  }
  return {};
}

base::Error Unregister() {
  const reg::Hive hive = reg::Hive::CurrentUser();
  std::vector<base::Error> failures;
  for (std::string_view k : VerbKeys) {
    // The subkey goes first, because a key that still has subkeys can't be deleted.
    for (const std::string& path : {fmt::format("{}\\command", k), std::string(k)}) {
      base::Error err = reg::DeleteKey(hive, path);
      if (err && !base::Is(err, reg::ErrNotExist))
        failures.push_back(base::Wrapf(err, "delete registry key {}: {}", path, err));
    }
  }
  return base::Join(std::move(failures));
}

}  // namespace davevizida::explorermenu
