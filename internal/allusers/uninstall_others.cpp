// The machine-wide uninstall, run elevated by the uninstaller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/allusers/allusers.h"
#include "internal/allusers/internal.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/machine.h"
#include "internal/platform/sessions.h"
#include "internal/winsync/registrations.h"

namespace davevizida::allusers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A folder of the machine-wide tree, made or found as this process's own:
// a link, or a folder someone else made beforehand (who could then replace
// the program copy the task runs with the system's rights), is refused.
base::Error ownFolder(const std::string& path) {
  // Uses lstat rather than stat, so a link is seen as the link itself and not as the folder it
  // points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::PathErrorFromErrno("lstat", path, errno);
    if (::mkdir(path.c_str(), 0755) != 0) return base::PathErrorFromErrno("mkdir", path, errno);
    // A folder made just now goes through the same tests as one that was found, so whatever stands
    // at the path after mkdir must still be a real folder of this user.
    if (::lstat(path.c_str(), &st) != 0) return base::PathErrorFromErrno("lstat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return base::Newf("{} is a symbolic link", path);
  if (!S_ISDIR(st.st_mode)) return base::Newf("{} is not a folder", path);
  if (st.st_uid != ::geteuid()) return base::Newf("{} belongs to another user", path);
  // The mode given to mkdir is cut by the umask, and a found folder may carry any mode; this sets
  // exactly 0755 for both.
  if (::chmod(path.c_str(), 0755) != 0) return base::PathErrorFromErrno("chmod", path, errno);
  return {};
}

// The parents of dir are made without the ownership test; dir and the two folders after it each
// pass through ownFolder. dir comes first because mkdir makes one level at a time. The access list
// goes on dir last, once all three have been accepted.
base::Error prepare(const std::string& dir) {
  if (base::Error err = config::MkdirAll(fs::path(dir).parent_path().string(), 0755)) return err;
  for (const std::string& path : {dir, (fs::path(dir) / "cleanup").string(), usersDir(dir)}) {
    if (base::Error err = ownFolder(path)) return err;
  }
  return platform::machine::SetAccessList(dir, kFolderSDDL);
}

// Hashes the file in blocks of 64 KiB, so its size does not matter for memory. The caller's flags
// are added to those of open; copyProgram uses this to refuse a link.
base::Result<std::string> fileSHA256(const std::string& path, int flags = 0) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", path, errno));
  base::Hasher h(base::Hasher::Kind::kSHA256);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathErrorFromErrno("read", path, e));
    }
    if (n == 0) break;
    h.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.HexSum();
}

// Writes to a ".new" file beside the target and renames it at the end, so the target holds either
// its old content or the whole new program, not a part of it. The first error is the one returned,
// and later steps don't replace it.
base::Error copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathErrorFromErrno("open", from, errno);
  const std::string tmp = to + ".new";
  // O_TRUNC reuses a ".new" file left by an interrupted run, and O_NOFOLLOW makes the open fail
  // when that name is a link.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::PathErrorFromErrno("open", tmp, e);
  }
  base::Error err;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::PathErrorFromErrno("read", from, errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than offered. With n = 65536 and a first write of 40000, the
    // second starts at offset 40000 and offers the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = base::PathErrorFromErrno("write", tmp, errno);
        break;
      }
      off += w;
    }
    if (err) break;
  }
  ::close(in);
  // The mode passed to open counts only when the file is created, and then less the umask, so it
  // is set again on the open file.
  if (::fchmod(out, 0755) != 0 && !err) err = base::PathErrorFromErrno("chmod", tmp, errno);
  // close can report a write error that came late, so its result is checked before the rename puts
  // the copy in place.
  if (::close(out) != 0 && !err) err = base::PathErrorFromErrno("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), to.c_str()) != 0)
    err = base::PathErrorFromErrno("rename", tmp, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

// The program copy the task runs. A copy that fails is only survived when
// the one already there is this very program: any other file would run
// with the system's rights.
base::Error copyProgram(std::string_view program, const std::string& dest) {
  base::Error err = copyFile(std::string(program), dest);
  if (!err) return {};
  base::Result<std::string> mine = fileSHA256(std::string(program));
  // With O_NOFOLLOW a link at dest fails to open and so does not count as the same program. An
  // error from either hash is dropped; the copy's own error is what the caller gets.
  base::Result<std::string> there = fileSHA256(dest, O_NOFOLLOW);
  if (mine && there && *mine == *there) return {};
  return base::Wrapf(err, "copy Nimbo Zovaz for the clean-up: {}", err);
}

// A null stream silences the output. Each text is flushed at once, so the lines already printed
// are visible during the wait that follows.
void print(std::FILE* out, const std::string& text) {
  if (out == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// The result points into records and holds only as long as that vector is not changed. SIDs are
// compared without regard to case.
const Pending* recordOf(const std::vector<Pending>& records, std::string_view sid) {
  for (const Pending& p : records)
    if (base::EqualFold(p.SID, sid)) return &p;
  return nullptr;
}

}  // namespace

base::Error UninstallOthers(const base::Context& ctx, bool removeData, std::string_view program,
                            std::FILE* out, base::Duration wait) {
  return uninstallOthers(ctx, removeData, program, out, wait, base::SystemClock());
}

// Works in passes: find the other users with traces of the program, write a record for each and
// tidy their registry, register and start the task, wait for signed-in users, then report user by
// user. Failures of single users are collected and joined at the end, so one of them does not stop
// the others.
base::Error uninstallOthers(const base::Context& ctx, bool removeData, std::string_view program,
                            std::FILE* out, base::Duration wait, base::Clock& clock) {
  base::Result<std::string> self = platform::sessions::ProcessSID();
  if (!self) return self.error();
  base::Result<std::vector<Profile>> profiles = listProfiles();
  if (!profiles) return base::Wrapf(profiles.error(), "list user profiles: {}", profiles.error());

  struct Candidate {
    Pending record;
    std::vector<std::string> clsids;
  };
  std::vector<Candidate> candidates;
  for (const Profile& profile : *profiles) {
    if (base::EqualFold(profile.SID, *self) || !isUserSID(profile.SID)) continue;
    // Registrations that can't be read count as none; the profile is then judged by its folder
    // alone.
    auto registrations = winsync::UserRegistrations(kProvider, profile.SID);
    std::vector<std::string> clsids;
    if (registrations) {
      for (const winsync::UserRegistration& r : *registrations) clsids.push_back(r.CLSID);
    }
    // Either trace is enough to make the user a candidate: signs of use in the profile or a
    // registration.
    if (!usedDavevIzida(profile.Path) && clsids.empty()) continue;
    Pending p;
    p.SID = profile.SID;
    p.User = accountName(profile.SID);
    p.Profile = profile.Path;
    p.RemoveData = removeData;
    p.Created = clock.Now().UTC();
    candidates.push_back({std::move(p), std::move(clsids)});
  }
  // Returns before any folder, program copy or task is made, so a computer with no other users of
  // the program gets none of them.
  if (candidates.empty()) {
    print(out, "No other user of this computer has used Nimbo Zovaz.\n");
    return {};
  }

  base::Result<std::string> dir = Dir();
  if (!dir) return dir.error();
  if (base::Error err = prepare(*dir)) return base::Wrapf(err, "prepare {}: {}", *dir, err);
  const std::string copy = programCopy(*dir);
  if (base::Error err = copyProgram(program, copy)) return err;

  std::vector<base::Error> failures;
  const std::string users = usersDir(*dir);
  for (const Candidate& c : candidates) {
    // The record goes first: when it can't be written, the user's registry is left untouched, and
    // when the registry step fails, the record is there for the later clean-up. That is why a
    // registry error is printed but not added to the failures.
    if (base::Error err = writePending(users, c.record)) {
      failures.push_back(base::Wrapf(err, "{}: {}", c.record.User, err));
      continue;
    }
    if (base::Error err = cleanRegistry(c.record, c.clsids)) {
      print(out, fmt::format("{}: some registry entries are left for the clean-up at their next "
                             "sign-in: {}\n",
                             c.record.User, err.Text()));
    } else {
      print(out, fmt::format("{}: removed start at sign-in, \"Copy Nimbo link\" and the Explorer "
                             "entry\n",
                             c.record.User));
    }
  }

  const std::string log = (fs::path(*dir) / "cleanup.log").string();
  // Without the task there is nothing to start or wait for, so this failure ends the run; the
  // records already written stay.
  if (base::Error err = registerTask(*dir, copy, "uninstall-sweep --log \"" + log + "\"")) {
    failures.push_back(base::Wrapf(err, "schedule the clean-up for the other users: {}", err));
    return base::Join(std::move(failures));
  }
  // A failed start is noted, but the wait and the report still follow.
  if (base::Error err = schtasks({"/Run", "/TN", std::string(kTaskName)}))
    failures.push_back(base::Wrapf(err, "start the clean-up for signed-in users: {}", err));

  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = clock.Steady() + wait;
  // Waits for records of signed-in users that have not been tried yet. With one such record, one
  // already tried and one of a signed-out user, waiting is 1. A vanished record or a first try,
  // successful or not, ends the wait for that user. The deadline is tested before sleeping, so a
  // wait of zero looks once and goes on.
  for (;;) {
    int waiting = 0;
    std::set<std::string> in = signedIn();
    if (auto records = listPending(users)) {
      for (const Pending& p : *records)
        if (in.contains(base::ToUpper(p.SID)) && p.Tries == 0) ++waiting;
    }
    if (waiting == 0 || clock.Steady() >= deadline || ctx.Err()) break;
    if (clock.Sleep(ctx, 1s)) break;
  }

  std::vector<Pending> records = listPending(users).value_or(std::vector<Pending>{});
  // Taken again because users may have signed in or out during the wait.
  std::set<std::string> in = signedIn();
  for (const Candidate& c : candidates) {
    const std::string& user = c.record.User;
    // The last error is tested before the sign-in state, so a signed-in user whose try failed gets
    // the retry line and not the one about work still going on.
    const Pending* left = recordOf(records, c.record.SID);
    if (left == nullptr) {
      print(out, fmt::format("{}: Nimbo Zovaz removed (downloaded files kept as ordinary files)\n",
                             user));
    } else if (!left->LastError.empty()) {
      print(out, fmt::format("{}: not finished ({}); retried at their next sign-in\n", user,
                             left->LastError));
    } else if (in.contains(base::ToUpper(c.record.SID))) {
      print(out, fmt::format("{}: still being cleaned up in their session\n", user));
    } else {
      print(out, fmt::format("{}: signed out; Nimbo Zovaz is removed from their account when "
                             "they next sign in\n",
                             user));
    }
  }
  return base::Join(std::move(failures));
}

}  // namespace davevizida::allusers
