// The machine's sessions, its users and their profiles, and starting a
// program in another user's session: the stand-in of the terminal-services
// session list, user tokens, account lookups and the profile list.
//
// The session list is machine state, <root>/machine/sessions.json: one entry
// per signed-in session with its ID and the user's SID (session 0, the
// services' session, is never listed). A token is the uid of the session's
// user. The SID of a uid is "S-1-5-21-0-0-0-<uid>", as the process identity
// gives it; other SIDs (tests') stand for no uid.
//
// The profile list is the machine registry's
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\<SID>" with its
// "ProfileImagePath", as on Windows; RecordProfile writes a known user's.
// A profile's "AppData\Roaming" and "AppData\Local" are its ".config" and
// ".local/share".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace davevizida::platform::sessions {

inline constexpr std::string_view kProfileListKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

struct Session {
  uint32_t ID = 0;
  std::string SID;
  bool operator==(const Session&) const = default;
};

// The signed-in sessions in the order they were added; never session 0. No
// table is no session.
base::Result<std::vector<Session>> List();
// Signs a user in (adds or replaces session id) or out; the table's editors
// (tests, and a desktop stand-in's sign-in).
base::Error Add(uint32_t id, std::string_view sid);
base::Error Remove(uint32_t id);

// The SID of a uid, and the uid of a SID of that form (compared without
// regard to case).
std::string SIDOfUID(uint32_t uid);
std::optional<uint32_t> UIDOfSID(std::string_view sid);
// The SID of the process's own user (its token's user).
base::Result<std::string> ProcessSID();
// The account name of a SID: the login name of its uid; none when the SID
// names no account here.
std::optional<std::string> AccountName(std::string_view sid);

// The token of the session's user: its uid. Fails for a session that is not
// listed or whose user has no account here.
base::Result<uint32_t> SessionToken(uint32_t id);

// Writes the profile-list entry of a user of the password database (the
// home folder as "ProfileImagePath").
base::Error RecordProfile(uint32_t uid);
// A profile's roaming and local application-data folders.
std::string RoamingAppData(std::string_view profile);
std::string LocalAppData(std::string_view profile);

// The primary group and the groups of a uid, for a child that runs as it.
struct Credentials {
  uint32_t Gid = 0;
  std::vector<uint32_t> Groups;
};
base::Result<Credentials> CredentialsOf(uint32_t uid);

// The user's environment as their sign-in would give it: HOME (their
// profile), USER, LOGNAME, USERNAME, a default PATH and the platform root;
// nothing of this process's own.
base::Result<std::vector<std::string>> UserEnvironment(uint32_t token);

}  // namespace davevizida::platform::sessions
