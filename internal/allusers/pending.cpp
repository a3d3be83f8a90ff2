// The pending records, the profile list and the machine-wide folder.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/allusers/allusers.h"
#include "internal/allusers/internal.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/known_folders.h"
#include "internal/platform/machine.h"
#include "internal/platform/registry.h"
#include "internal/platform/sessions.h"

namespace davevizida::allusers {

namespace fs = std::filesystem;
namespace reg = platform::registry;

// Keeps the on-disk state of the machine-wide uninstall: one JSON record per user still to clean,
// in the "users" folder under the ProgramData folder that Dir names. writePending creates or
// replaces a record, and listPending reads them back through readPending and FromJSON for a later
// run. A record is written under a ".tmp" name and then renamed, so a reader that picks up ".json"
// names does not meet a half-written one. The remaining functions answer questions about the
// machine's profiles: which exist, which hold this program's data and which SIDs belong to people.
base::Result<std::string> Dir() {
  base::Result<std::string> data = platform::machine::ProgramData();
  if (!data) return data;
  return (fs::path(*data) / "Nimbo Zovaz").string();
}

// Gives a usable name even on failure: without the ProgramData folder the result is the relative
// name "cleanup.log" together with the error, so a caller has to look at both.
base::WithError<std::string> LogPath() {
  base::Result<std::string> dir = Dir();
  if (!dir) return {"cleanup.log", dir.error()};
  return {(fs::path(*dir) / "cleanup.log").string(), {}};
}

std::string usersDir(std::string_view dir) {
  return (fs::path(dir) / "users").string();
}

std::string programCopy(std::string_view dir) {
  return (fs::path(dir) / "cleanup" / "davevizida.exe").string();
}

base::Json ToJSON(const Pending& p) {
  base::Json j = base::Json::object();
  j["sid"] = p.SID;
  base::SetOmitEmpty(j, "user", p.User);
  j["profile"] = p.Profile;
  j["remove_data"] = p.RemoveData;
  // TimeJson can fail for a time it will not encode. The plain formatted text is stored then, so
  // that writing a record does not fail over its date.
  base::Result<base::Json> created = base::TimeJson(p.Created);
  j["created"] = created ? *created : base::Json(base::FormatRFC3339Nano(p.Created));
  j["tries"] = p.Tries;
  base::SetOmitEmpty(j, "last_error", p.LastError);
  return j;
}

// The reads are chained and the error is looked at once, at the end. On an error p may be partly
// filled, which is why readPending drops it.
base::Error FromJSON(const base::Json& j, Pending& p) {
  base::JsonReader r(j, "pending record");
  r.Get("sid", p.SID)
      .Get("user", p.User)
      .Get("profile", p.Profile)
      .Get("remove_data", p.RemoveData)
      .Get("created", p.Created)
      .Get("tries", p.Tries)
      .Get("last_error", p.LastError);
  return r.Err();
}

base::Result<Pending> readPending(std::string_view path) {
  base::Result<std::string> text = config::ReadFile(path);
  if (!text) return base::Fail(text.error());
  base::Result<base::Json> doc = base::ParseJson(*text);
  if (!doc) return base::Fail(doc.error());
  Pending p;
  if (base::Error err = FromJSON(*doc, p)) return base::Fail(err);
  return p;
}

base::Error writePending(std::string_view users, const Pending& p) {
  // The SID names the files: one that could leave the folder is refused.
  if (p.SID.empty() || p.SID.find('/') != std::string::npos || p.SID == "." || p.SID == "..")
    return base::Newf("invalid SID {}", base::Quote(p.SID));
  // The temporary file sits in the same folder as the final one, so the rename stays within one
  // file system and replaces the old record in a single step. Its ".tmp" ending keeps listPending
  // from reading it if a crash leaves it behind.
  const std::string tmp = (fs::path(users) / (p.SID + ".tmp")).string();
  const std::string final = (fs::path(users) / (p.SID + ".json")).string();
  if (base::Error err = config::WriteFileAtomic(tmp, base::MarshalIndentNoNewline(ToJSON(p)), 0600))
    return err;
  if (::rename(tmp.c_str(), final.c_str()) != 0) {
    // errno is saved first because the unlink that follows may overwrite it.
    int e = errno;
    ::unlink(tmp.c_str());
    return base::PathErrorFromErrno("rename", tmp, e);
  }
  return {};
}

base::Result<std::vector<Pending>> listPending(std::string_view users) {
  std::vector<std::string> names;
  DIR* d = ::opendir(std::string(users).c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<Pending>{};
    return base::Fail(base::PathErrorFromErrno("open", std::string(users), errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The size test leaves out a file called just ".json", which is five characters long and would
    // have an empty SID as its name.
    if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
  }
  ::closedir(d);
  // readdir gives names in no fixed order; sorting makes each run handle the users in the same
  // order.
  std::sort(names.begin(), names.end());
  std::vector<Pending> out;
  for (const std::string& name : names) {
    const std::string path = (fs::path(users) / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    base::Result<Pending> p = readPending(path);
    // A record that cannot be read or parsed is passed over without an error, so one bad file does
    // not stop the clean-up of the other users.
    if (!p || p->SID.empty()) continue;
    out.push_back(std::move(*p));
  }
  return out;
}

base::Result<std::vector<Profile>> listProfiles() {
  const reg::Hive machine = reg::Hive::LocalMachine();
  base::Result<reg::Key> list = reg::Key::Open(machine, platform::sessions::kProfileListKey);
  // Here no system keeps the list: a machine where no profile was ever
  // recorded has none.
  if (!list && base::Is(list.error(), reg::ErrNotExist)) return std::vector<Profile>{};
  if (!list) return base::Fail(list.error());
  base::Result<std::vector<std::string>> sids = list->SubKeyNames();
  if (!sids) return base::Fail(sids.error());
  std::vector<Profile> out;
  for (const std::string& sid : *sids) {
    auto key =
        reg::Key::Open(machine, std::string(platform::sessions::kProfileListKey) + "\\" + sid);
    if (!key) continue;
    base::Result<std::string> path = key->GetString("ProfileImagePath");
    if (!path || path->empty()) continue;
    // Environment variables stand in the path as Windows writes them.
    std::string expanded = platform::ExpandEnvironment(*path).value_or(*path);
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as no
    // folder.
    if (!fs::is_directory(expanded, ec)) continue;
    out.push_back({sid, expanded});
  }
  return out;
}

// Either of the two folders is enough. A folder that is missing or cannot be examined counts as
// not used.
bool usedDavevIzida(std::string_view profile) {
  std::error_code ec;
  for (const std::string& appData :
       {platform::sessions::RoamingAppData(profile), platform::sessions::LocalAppData(profile)}) {
    if (fs::is_directory(fs::path(appData) / "Nimbo Zovaz", ec)) return true;
  }
  return false;
}

// S-1-5-21- begins the SIDs of local and domain accounts and S-1-12-1- those of cloud directory
// accounts. Built-in ones such as LocalSystem, S-1-5-18, match neither. The prefixes are compared
// with a capital S, so a SID in lower case is not recognised.
bool isUserSID(std::string_view sid) {
  return sid.starts_with("S-1-5-21-") || sid.starts_with("S-1-12-1-");
}

std::string accountName(std::string_view sid) {
  return platform::sessions::AccountName(sid).value_or(std::string(sid));
}

}  // namespace davevizida::allusers
