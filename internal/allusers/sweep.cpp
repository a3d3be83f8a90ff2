// The clean-up task's run, as LocalSystem: every pending user who is signed
// in is cleaned in their own session; when nobody is left the task and the
// machine-wide folder go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "internal/allusers/allusers.h"
#include "internal/allusers/internal.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/machine.h"
#include "internal/platform/process_lifetime.h"
#include "internal/platform/remove_all.h"
#include "internal/platform/sessions.h"
#include "internal/winsync/registrations.h"

namespace davevizida::allusers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the clean-up task once: sweep reads the pending records, matches each SID with a signed-in
// user's token from sessionTokens, and has runAsUser start the copied program as that user with
// its output going to the shared log. Success deletes the record, while failure raises its count
// and keeps it until this limit is reached. A user who is signed out or due a retry keeps the task
// and the folder in place for another run. Once nobody is left to wait for, the log is closed, the
// task is deleted and removeDir takes the folder away, in that order.
constexpr int kMaxTries = 5;

// Owns the log's descriptor and closes it when destroyed. The same descriptor is lent to the child
// processes through fd(), so it must stay open while one is being started.
class sweepLog {
 public:
  sweepLog(int fd, base::Clock& clock) : fd_(fd), clock_(clock) {}
  ~sweepLog() { Close(); }
  void Line(const std::string& message) {
    if (fd_ < 0) return;
    std::string line = base::FormatRFC3339(clock_.Now().Local()) + " " + message + "\n";
    // A line the log cannot take is lost; the clean-up goes on.
    ssize_t n = ::write(fd_, line.data(), line.size());
    (void)n;
  }
  // Setting the descriptor to -1 makes a second Close harmless and turns later calls of Line into
  // no-ops, so sweep can close early and still leave the rest to the destructor.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  base::Clock& clock_;
};

// A SID that names a file of the users folder and nothing outside it.
bool safeName(std::string_view sid) {
  return !sid.empty() && sid != "." && sid != ".." && sid.find('/') == std::string_view::npos;
}

}  // namespace

base::Result<int> openInheritable(std::string_view path) {
  // O_APPEND puts each write at the current end of the file, so the sweep's lines and a child's
  // output do not overwrite each other.
  int fd = ::open(std::string(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", std::string(path), errno));
  return fd;
}

std::vector<std::pair<std::string, uint32_t>> sessionTokens() {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (uint32_t id : sessions()) {
    base::Result<uint32_t> token = platform::sessions::SessionToken(id);
    if (!token) continue;
    // Upper case here matches the upper case that sweep applies to a record's SID, so the
    // comparison does not depend on how either was written.
    std::string sid = base::ToUpper(platform::sessions::SIDOfUID(*token));
    bool seen = false;
    for (const auto& [have, _] : out) seen = seen || have == sid;
    // A second session of the same user: its token is not needed.
    if (!seen) out.emplace_back(sid, *token);
  }
  return out;
}

// Err tells that the program could not be started, was ended early or did not exit normally. A
// program that ran and failed gives its exit code with an empty Err: an exit with 3 returns {3,
// {}}, which sweep turns into "exit status 3". Callers therefore have to check both.
RunResult runAsUser(const base::Context& ctx, uint32_t token, const std::vector<std::string>& args,
                    std::string_view dir, int output, const sweepOptions& o) {
  base::Result<std::vector<std::string>> env = platform::sessions::UserEnvironment(token);
  if (!env) return {0, base::Wrapf(env.error(), "user environment: {}", env.error())};
  if (args.empty()) return {0, base::New("start in the user's session: no program")};
  platform::ChildSpec spec;
  spec.Path = args.front();
  spec.Args.assign(args.begin() + 1, args.end());
  spec.Env = std::move(*env);
  spec.Dir = std::string(dir);
  spec.Output = output;
  // A token equal to our own user ID needs no switch of identity. For any other, only root may
  // take on the user's ID and groups, so everyone else gets a permission error before a child is
  // started.
  if (token != ::geteuid()) {
    if (::geteuid() != 0) {
      base::Error denied = base::ErrnoError(EPERM);
      return {0, base::Wrapf(denied, "start in the user's session: {}", denied)};
    }
    base::Result<platform::sessions::Credentials> creds = platform::sessions::CredentialsOf(token);
    if (!creds)
      return {0, base::Wrapf(creds.error(), "start in the user's session: {}", creds.error())};
    spec.Uid = token;
    spec.Gid = creds->Gid;
    spec.Groups = creds->Groups;
  }
  auto child = platform::StartChild(spec);
  if (!child)
    return {0, base::Wrapf(child.error(), "start in the user's session: {}", child.error())};
  base::Clock& clock = o.clock != nullptr ? *o.clock : base::SystemClock();
  // The limit is measured on the steady clock, so a change of the wall clock neither shortens nor
  // lengthens it.
  const auto deadline = clock.Steady() + o.deadline;
  for (;;) {
    // The exit is checked before the time limit, so a child that finished during the last sleep is
    // reported with its own result and not as timed out.
    if ((*child)->Exited()) {
      base::Error err = (*child)->Wait();
      if (!err) return {0, {}};
      const auto* exit = base::As<platform::ExitError>(err);
      if (exit != nullptr && exit->Code >= 0) return {static_cast<uint32_t>(exit->Code), {}};
      return {0, err};
    }
    // A cancelled context ends the child just as the time limit does, and both are reported as
    // "timed out". With a poll every 500 ms the child may run about half a second past the limit.
    if (ctx.Err() || clock.Steady() >= deadline) {
      (*child)->Kill();
      // The wait after the kill reaps the child, so no zombie process is left.
      base::Ignore((*child)->Wait());  // it was ended on purpose
      return {1, base::New("timed out")};
    }
    base::Ignore(clock.Sleep(ctx, 500ms));  // the loop looks at the context itself
  }
}

base::Error removeDir(std::string_view dir) {
  const std::string copy = programCopy(dir);
  struct stat st {};
  if (::lstat(copy.c_str(), &st) == 0) {
    // The running sweep's own program: it is moved out of the way under a
    // name nobody can have put there first, and goes at the next restart.
    std::string moved;
    const std::string temp = platform::machine::TempFolder();
    base::Result<std::string> suffix = base::RandomHex(8);
    // MkdirAll gives an empty error on success, so the move is tried only with a random suffix and
    // an existing folder. If any step fails, for example a rename across file systems, moved stays
    // empty and the copy is queued for deletion where it lies.
    if (suffix && !config::MkdirAll(temp, 0755)) {
      std::string target =
          (fs::path(temp) / fmt::format("davevizida-cleanup-{}-{}.exe", ::getpid(), *suffix))
              .string();
      if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        moved = target;
    }
    base::Ignore(platform::machine::DeleteAtRestart(moved.empty() ? copy : moved));
  }
  base::Error err = platform::RemoveAll(dir);
  if (!err) return {};
  std::vector<std::string> left = platform::WalkTree(dir);
  // The walk is taken backwards: where it lists a folder before its contents, the contents are
  // queued first and the folder is empty when its turn comes.
  for (auto it = left.rbegin(); it != left.rend(); ++it)
    base::Ignore(platform::machine::DeleteAtRestart(*it));  // the error below tells of it
  return err;
}

base::Error Sweep(const base::Context& ctx, std::string_view logPath) {
  return sweep(ctx, logPath, {});
}

// With no records at all the loop is skipped and the task and folder are removed straight away.
// Errors from single users are logged and counted, not returned; the returned error covers the
// set-up and the final removal.
base::Error sweep(const base::Context& ctx, std::string_view logPath, const sweepOptions& o) {
  base::Clock& clock = o.clock != nullptr ? *o.clock : base::SystemClock();
  base::Result<std::string> dir = Dir();
  if (!dir) return dir.error();
  base::Result<int> fd = openInheritable(logPath);
  if (!fd) return fd.error();
  sweepLog log(*fd, clock);
  const std::string users = usersDir(*dir);
  base::Result<std::vector<Pending>> records = listPending(users);
  if (!records) return records.error();
  std::vector<std::pair<std::string, uint32_t>> tokens = sessionTokens();

  bool waiting = false;
  for (Pending& p : *records) {
    const std::string& label = p.User;
    std::optional<uint32_t> token;
    for (const auto& [sid, t] : tokens)
      if (sid == base::ToUpper(p.SID)) token = t;
    if (!token) {
      log.Line(fmt::format("{} ({}): signed out; waiting for their next sign-in", label, p.SID));
      waiting = true;
      continue;
    }
    // The program is started from its copy in the machine-wide folder, and the flag passes on the
    // choice about data stored in the record.
    std::vector<std::string> args{programCopy(*dir), "uninstall-user",
                                  p.RemoveData ? "--remove-data" : "--keep-data"};
    log.Line(fmt::format("{} ({}): running [{} {}] in their session", label, p.SID,
                         base::Quote(args[1]), base::Quote(args[2])));
    RunResult run = runAsUser(ctx, *token, args, p.Profile, log.fd(), o);
    base::Error err = run.Err;
    if (!err && run.Code != 0) err = base::Newf("exit status {}", run.Code);
    const std::string record = (fs::path(users) / (p.SID + ".json")).string();
    if (err) {
      // With a limit of 5, a record that already has 3 tries becomes 4 and is written back for
      // another run. The next failure makes it 5: the record is deleted and waiting is not set, so
      // this user no longer keeps the task alive.
      ++p.Tries;
      p.LastError = err.Text();
      if (p.Tries < kMaxTries) {
        log.Line(fmt::format("{}: failed (attempt {}): {}; retried at their next sign-in", label,
                             p.Tries, err.Text()));
        base::Ignore(writePending(users, p));  // counted again at the next run
        waiting = true;
      } else {
        log.Line(fmt::format("{}: giving up after {} attempts: {}", label, p.Tries, err.Text()));
        if (safeName(p.SID)) ::unlink(record.c_str());
      }
      continue;
    }
    // A failure here is only logged. The record still goes, so this step is not tried again for
    // the user.
    if (base::Error rerr = winsync::RemoveUserRegistrations(kProvider, p.SID))
      log.Line(fmt::format("{}: removing the sync-root registration: {}", label, rerr.Text()));
    // The SID comes from the record's contents, which listPending checks only for being empty.
    // Without the test a SID such as "../x" would delete x.json outside the users folder.
    if (safeName(p.SID)) ::unlink(record.c_str());
    log.Line(fmt::format("{}: done", label));
  }
  if (waiting) return {};

  log.Line(fmt::format("every user is cleaned up; removing the clean-up task and {}", *dir));
  // The log is closed before the removal because LogPath places it inside the folder that is about
  // to go. Nothing after this point is logged.
  log.Close();
  // The task goes before the folder because its program lives there. If the task cannot be deleted
  // the folder stays, and a later run can still start and try again.
  if (base::Error err = schtasks({"/Delete", "/TN", std::string(kTaskName), "/F"})) return err;
  // The task folder goes with its last task; a failure leaves only an
  // empty folder in the scheduler.
  base::Ignore(schtasks({"/Delete", "/TN", std::string(kTaskFolder), "/F"}));
  return removeDir(*dir);
}

}  // namespace davevizida::allusers
