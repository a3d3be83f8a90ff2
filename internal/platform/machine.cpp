/*
 * Maps machine-wide Windows notions onto files below MachineDir(). The folder functions only
 * compose paths. Access lists form one JSON object that SetAccessList reads, changes and writes
 * back whole, while pending deletions are lines appended to a text file; nothing here carries them
 * out. The writers report errors, whereas AccessList and PendingDeletes answer empty when their
 * file can't be read.
 */
#include "internal/platform/machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/root.h"

namespace davevizida::platform::machine {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string Under(std::string_view rel) {
  return (fs::path(MachineDir()) / rel).string();
}

}  // namespace

base::Result<std::string> ProgramData() {
  return Under("ProgramData");
}
base::Result<std::string> WindowsFolder() {
  return Under("Windows");
}
base::Result<std::string> SystemFolder() {
  return Under("Windows/System32");
}
std::string TempFolder() {
  return Under("Windows/Temp");
}

base::Error SetAccessList(std::string_view folder, std::string_view sddl) {
  const std::string file = Under("access-lists.json");
  Json lists = Json::object();
  if (base::Result<std::string> text = config::ReadFile(file)) {
    base::Result<Json> doc = base::ParseJson(*text);
    // A damaged file stops the change; going on from an empty object would drop the other folders'
    // entries.
    if (!doc || !doc->is_object()) return base::Newf("access lists {} are damaged", file);
    lists = *doc;
  } else if (!base::Is(text.error(), base::ErrNotExist)) {
    // Only a missing file counts as an empty set of lists. After another read error, writing would
    // lose what is stored.
    return text.error();
  }
  lists[std::string(folder)] = std::string(sddl);
  // The replace handler turns invalid UTF-8 in a path into a replacement character; the default
  // handler would throw.
  return config::WriteFileAtomic(file, lists.dump(2, ' ', false, Json::error_handler_t::replace),
                                 0644);
}

std::string AccessList(std::string_view folder) {
  base::Result<std::string> text = config::ReadFile(Under("access-lists.json"));
  if (!text) return "";
  base::Result<Json> doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find(std::string(folder));
  return it != doc->end() && it->is_string() ? it->get<std::string>() : "";
}

base::Error DeleteAtRestart(std::string_view path) {
  const std::string file = Under("pending-deletes");
  if (base::Error err = config::MkdirAll(MachineDir(), 0755)) return err;
  // O_APPEND puts the write at the file's current end, even when another process has added a line
  // since the open.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathErrorFromErrno("open", file, errno);
  std::string line = std::string(path) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  // close may change errno, so the value left by write is kept first.
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return base::PathErrorFromErrno("write", file, e);
  return {};
}

std::vector<std::string> PendingDeletes() {
  base::Result<std::string> text = config::ReadFile(Under("pending-deletes"));
  std::vector<std::string> out;
  if (!text) return out;
  for (std::string_view line : base::Split(*text, "\n"))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

}  // namespace davevizida::platform::machine
