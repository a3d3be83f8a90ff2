/*
 * Keeps the session table as a JSON file in the machine folder and answers questions about its
 * users from the password database. Add and Remove load the whole table, change it and write it
 * back, while SessionToken goes through List and so sees what callers see. SIDs and uids convert
 * into each other by text alone; whether an account exists is checked separately by Lookup.
 * Profiles come from the machine registry, with the account's home folder as the fallback.
 */
#include "internal/platform/sessions.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/registry.h"
#include "internal/platform/root.h"

namespace davevizida::platform::sessions {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kLocalPrefix = "S-1-5-21-0-0-0-";

std::string TableFile() {
  return (fs::path(MachineDir()) / "sessions.json").string();
}

base::Result<std::vector<Session>> Load() {
  base::Result<std::string> text = config::ReadFile(TableFile());
  if (!text) {
    // A table that was never written means no sessions; any other read error is passed on, so that
    // Add and Remove do not overwrite a table they could not read.
    if (base::Is(text.error(), base::ErrNotExist)) return std::vector<Session>{};
    return base::Fail(text.error());
  }
  base::Result<Json> doc = base::ParseJson(*text);
  if (!doc || !doc->is_array())
    return base::Fail(base::Newf("session table {} is damaged", TableFile()));
  std::vector<Session> out;
  for (const Json& entry : *doc) {
    // One bad entry fails the whole table instead of being skipped, as the next Save would drop it
    // for good. Negative and fractional ids do not count as unsigned and are refused.
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_unsigned() ||
        !entry.contains("sid") || !entry["sid"].is_string())
      return base::Fail(base::Newf("session table {} is damaged", TableFile()));
    out.push_back({entry["id"].get<uint32_t>(), entry["sid"].get<std::string>()});
  }
  return out;
}

base::Error Save(const std::vector<Session>& list) {
  Json doc = Json::array();
  for (const Session& s : list) doc.push_back(Json{{"id", s.ID}, {"sid", s.SID}});
  if (base::Error err = config::MkdirAll(MachineDir(), 0755)) return err;
  // The replace handler writes a substitute for bytes that are not valid UTF-8, where dump would
  // otherwise throw; the SID is whatever text Add was given.
  return config::WriteFileAtomic(
      TableFile(), doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", 0644);
}

struct Account {
  std::string name;
  std::string home;
  uint32_t gid = 0;
};

std::optional<Account> Lookup(uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0')
    return std::nullopt;
  // The strings of found point into buf, which ends with this call, so Account takes copies.
  return Account{found->pw_name, found->pw_dir != nullptr ? found->pw_dir : "", found->pw_gid};
}

}  // namespace

base::Result<std::vector<Session>> List() {
  base::Result<std::vector<Session>> all = Load();
  if (!all) return all;
  // Add stores session 0 like any other; it is hidden here, on reading.
  std::erase_if(*all, [](const Session& s) { return s.ID == 0; });
  return all;
}

base::Error Add(uint32_t id, std::string_view sid) {
  base::Result<std::vector<Session>> all = Load();
  if (!all) return all.error();
  // The old entry goes first and the new one is appended, so a session signed in again moves to
  // the end: 3, 1, then 3 again gives 1, 3.
  std::erase_if(*all, [&](const Session& s) { return s.ID == id; });
  all->push_back({id, std::string(sid)});
  return Save(*all);
}

// An id that is not in the table is no error; the table is written back unchanged.
base::Error Remove(uint32_t id) {
  base::Result<std::vector<Session>> all = Load();
  if (!all) return all.error();
  std::erase_if(*all, [&](const Session& s) { return s.ID == id; });
  return Save(*all);
}

std::string SIDOfUID(uint32_t uid) {
  return std::string(kLocalPrefix) + std::to_string(uid);
}

std::optional<uint32_t> UIDOfSID(std::string_view sid) {
  // A SID that is just the prefix is refused too, so at least one digit follows.
  if (sid.size() <= kLocalPrefix.size() ||
      !base::AsciiEqualFold(sid.substr(0, kLocalPrefix.size()), kLocalPrefix))
    return std::nullopt;
  std::string_view digits = sid.substr(kLocalPrefix.size());
  // The largest uid, 4294967295, has ten digits. Ten digits always fit in 64 bits, so stoull
  // cannot overflow, and a value such as 9999999999 is caught by the comparison below.
  if (digits.size() > 10 || !config::AllDigits(digits)) return std::nullopt;
  uint64_t uid = std::stoull(std::string(digits));
  if (uid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(uid);
}

// Uses the effective uid, whereas CurrentUser in root.cpp goes by the real one.
base::Result<std::string> ProcessSID() {
  return SIDOfUID(static_cast<uint32_t>(::geteuid()));
}

std::optional<std::string> AccountName(std::string_view sid) {
  std::optional<uint32_t> uid = UIDOfSID(sid);
  if (!uid) return std::nullopt;
  std::optional<Account> a = Lookup(*uid);
  if (!a) return std::nullopt;
  return a->name;
}

base::Result<uint32_t> SessionToken(uint32_t id) {
  base::Result<std::vector<Session>> all = List();
  if (!all) return base::Fail(all.error());
  for (const Session& s : *all) {
    if (s.ID != id) continue;
    std::optional<uint32_t> uid = UIDOfSID(s.SID);
    // The SID may have the right form and still name a uid without an account; both cases fail
    // alike.
    if (!uid || !Lookup(*uid)) return base::Fail(base::Newf("session {}: no such user", id));
    return *uid;
  }
  return base::Fail(base::Newf("session {}: no such session", id));
}

base::Error RecordProfile(uint32_t uid) {
  std::optional<Account> a = Lookup(uid);
  if (!a) return base::Newf("uid {}: no such user", uid);
  base::Result<registry::Key> key = registry::Key::Create(
      registry::Hive::LocalMachine(), std::string(kProfileListKey) + "\\" + SIDOfUID(uid));
  if (!key) return key.error();
  return key->SetExpandString("ProfileImagePath", a->home);
}

std::string RoamingAppData(std::string_view profile) {
  return (fs::path(profile) / ".config").string();
}

std::string LocalAppData(std::string_view profile) {
  return (fs::path(profile) / ".local" / "share").string();
}

base::Result<Credentials> CredentialsOf(uint32_t uid) {
  std::optional<Account> a = Lookup(uid);
  if (!a) return base::Fail(base::Newf("uid {}: no such user", uid));
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  // When the array is too small, getgrouplist returns -1 and sets n to the number needed, so the
  // next round has room. On success n is the actual number, and the resize after the loop cuts off
  // the rest: 3 groups leave 3 of the 64 entries.
  while (::getgrouplist(a->name.c_str(), a->gid, groups.data(), &n) < 0)
    groups.resize(static_cast<size_t>(n));
  groups.resize(static_cast<size_t>(n));
  Credentials c;
  c.Gid = a->gid;
  c.Groups.assign(groups.begin(), groups.end());
  return c;
}

base::Result<std::vector<std::string>> UserEnvironment(uint32_t token) {
  std::optional<Account> a = Lookup(token);
  if (!a) return base::Fail(base::Newf("uid {}: no such user", token));
  // The profile the machine lists for the user, as Windows builds the
  // block from it; the password database's home without one.
  std::string home = a->home;
  // A missing key, a missing value and an empty value all leave the account's home folder in
  // place.
  if (auto key = registry::Key::Open(registry::Hive::LocalMachine(),
                                     std::string(kProfileListKey) + "\\" + SIDOfUID(token))) {
    if (auto path = key->GetString("ProfileImagePath"); path && !path->empty()) home = *path;
  }
  // The root is passed on so that the child finds the same platform state even when this process
  // set it by an override.
  return std::vector<std::string>{
      "HOME=" + home,
      "USER=" + a->name,
      "LOGNAME=" + a->name,
      "USERNAME=" + a->name,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "DAVEVIZIDA_PLATFORM_ROOT=" + Root(),
  };
}

}  // namespace davevizida::platform::sessions
