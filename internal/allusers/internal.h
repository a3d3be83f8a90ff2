// The parts of the machine-wide uninstall, shared by its files and tests.
#pragma once

#ifndef DZ_PACKAGE_ALLUSERS
#error "internal/allusers/internal.h is private to the allusers package"
#endif

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace davevizida::allusers {

inline constexpr std::string_view kProvider = "Nimbo Zovaz";
inline constexpr std::string_view kTaskName = "\\Nimbo Zovaz\\Finish uninstall";
inline constexpr std::string_view kTaskFolder = "\\Nimbo Zovaz";
inline constexpr std::string_view kFolderSDDL =
    "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// One user still to clean.
struct Pending {
  std::string SID;
  std::string User;  // omitted when empty
  std::string Profile;
  bool RemoveData = false;
  base::Time Created;
  int64_t Tries = 0;
  std::string LastError;  // omitted when empty
  bool operator==(const Pending&) const = default;
};

base::Json ToJSON(const Pending& p);
base::Error FromJSON(const base::Json& j, Pending& p);

// The paths inside the machine-wide folder.
std::string usersDir(std::string_view dir);
std::string programCopy(std::string_view dir);

base::Result<Pending> readPending(std::string_view path);
// Writes "<SID>.tmp" (two-space indent, no final newline, 0600) and renames
// it onto "<SID>.json".
base::Error writePending(std::string_view usersDir, const Pending& p);
// Every readable record with a SID, in name order; a missing folder is none.
base::Result<std::vector<Pending>> listPending(std::string_view usersDir);

struct Profile {
  std::string SID;
  std::string Path;
  bool operator==(const Profile&) const = default;
};
// The machine's profile list, in its order; entries without a usable path
// or folder are passed over.
base::Result<std::vector<Profile>> listProfiles();
// Whether the profile's roaming or local application data holds a
// "Nimbo Zovaz" folder.
bool usedDavevIzida(std::string_view profile);
bool isUserSID(std::string_view sid);

// The account name of a SID: the name, or the SID itself when it names no
// account.
std::string accountName(std::string_view sid);

// Removes the user's start at login, menu verb, notification identity and
// navigation-pane entries, loading their hives when they are signed out.
base::Error cleanRegistry(const Pending& record, const std::vector<std::string>& clsids);

// The task definition, as its file holds it (UTF-16 little-endian after a
// byte-order mark).
std::string taskXML(std::string_view command, std::string_view arguments,
                    base::Duration logonDelay);
std::string taskBytes(std::string_view xml);
base::Error registerTask(std::string_view dir, std::string_view command,
                         std::string_view arguments);

base::Error schtasks(const std::vector<std::string>& args);
base::Error regExe(const std::vector<std::string>& args);

std::vector<uint32_t> sessions();
// The signed-in users' SIDs in upper case.
std::set<std::string> signedIn();

// The wait for the signed-in users, polled on the clock.
base::Error uninstallOthers(const base::Context& ctx, bool removeData, std::string_view program,
                            std::FILE* out, base::Duration wait, base::Clock& clock);

// Sweep's settings: its clock and how long one user's clean-up may run.
struct sweepOptions {
  base::Clock* clock = nullptr;
  base::Duration deadline = std::chrono::seconds(600);
};
base::Error sweep(const base::Context& ctx, std::string_view logPath, const sweepOptions& o);

// One token (uid) per signed-in user, by upper-case SID.
std::vector<std::pair<std::string, uint32_t>> sessionTokens();

struct RunResult {
  uint32_t Code = 0;
  base::Error Err;
};
RunResult runAsUser(const base::Context& ctx, uint32_t token, const std::vector<std::string>& args,
                    std::string_view dir, int output, const sweepOptions& o);

base::Error removeDir(std::string_view dir);
// The log opened to append (created when missing), closed on exec: a child
// gets it only as its output.
base::Result<int> openInheritable(std::string_view path);

}  // namespace davevizida::allusers
