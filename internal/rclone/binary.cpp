/*
 * Chooses an rclone executable and learns its version by running it. FindBinary finds the running
 * program's own path and passes it to FindBinaryFor, which tries the override, the program's
 * folder and then PATH, starting a candidate only when its version decides the choice.
 * BinaryVersion runs the child under a time limit and keeps a bounded part of its output, from
 * which FindVersion takes the number that VersionAtLeast compares. The environment is read afresh
 * on each search and each run.
 */
#include "internal/rclone/binary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/base/text.h"
#include "internal/platform/process_lifetime.h"

// Must stand outside the namespace, or it would name a different variable from the C library's.
extern char** environ;

namespace davevizida::rclone {

namespace {

using namespace std::chrono_literals;

// The longest "version" may run.
constexpr base::Duration kVersionLimit = 20s;
// The most output of "version" that is kept; the rest is read and dropped.
constexpr size_t kVersionOutputLimit = 64 * 1024;

// The first match of "rclone v(\d+\.\d+\.\d+)" in out: the version.
std::optional<std::string> FindVersion(std::string_view out) {
  constexpr std::string_view kPrefix = "rclone v";
  // Moves i past a run of digits and tells whether there was at least one.
  auto digits = [&](size_t& i) {
    size_t start = i;
    while (i < out.size() && out[i] >= '0' && out[i] <= '9') ++i;
    return i > start;
  };
  // A prefix without three full parts doesn't end the search: "rclone v1.67" is skipped and a
  // later "rclone v1.68.2" still counts.
  for (size_t at = out.find(kPrefix); at != std::string_view::npos;
       at = out.find(kPrefix, at + 1)) {
    size_t start = at + kPrefix.size();
    size_t i = start;
    // Each digits(++i) steps over the dot just tested. What follows the third number is left out,
    // so "rclone v1.67.0-beta.8021.1" gives "1.67.0".
    if (digits(i) && i < out.size() && out[i] == '.' && digits(++i) && i < out.size() &&
        out[i] == '.' && digits(++i))
      return std::string(out.substr(start, i - start));
  }
  return std::nullopt;
}

// An executable regular file (links followed).
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // Any one of the three execute bits is enough; whether this user may run the file shows only
  // when it is started.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// "/opt/app/x" gives "/opt/app", "/x" gives "/", and a bare "x" gives ".", so a name can be
// appended after a slash.
std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// rclone on PATH. Relative entries (and the empty one, the current folder)
// are passed over: a program found through them depends on where the
// program was started from.
std::optional<std::string> LookPath() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  for (const std::string& dir : base::Split(path, ":")) {
    // The empty test must come first, because dir[0] is read next.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + std::string(kBinaryName);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// Starts the program and can take up to kVersionLimit, so callers leave it until the answer
// matters. A program that fails to run counts as unusable, like one that is too old.
bool Usable(const std::string& path) {
  auto version = BinaryVersion(base::Context(), path);
  return version && VersionAtLeast(*version, kMinVersion);
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

base::Result<std::string> FindBinary() {
  std::error_code ec;
  std::string self;
  auto resolved = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec) {
    self = resolved.string();
  } else {
    // canonical fails when the link's target no longer exists, for example after the program file
    // was replaced while running; the raw link text still names the folder.
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no NUL and cuts silently, so a completely filled buffer may hold a shortened
    // path and is dropped.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) self.assign(buf, static_cast<size_t>(n));
  }
  return FindBinaryFor(self);
}

base::Result<std::string> FindBinaryFor(std::string_view programPath) {
  std::string override;
  if (const char* v = std::getenv(std::string(kBinaryEnv).c_str()); v != nullptr) override = v;

  std::vector<std::string> candidates;
  // An empty variable counts as unset.
  if (!override.empty()) candidates.push_back(override);
  if (!programPath.empty())
    candidates.push_back(DirOf(programPath) + "/" + std::string(kBinaryName));

  std::optional<std::string> fallback;
  for (const std::string& c : candidates) {
    if (!IsExecutableFile(c)) continue;
    // The override is returned before any version test; later candidates are reached only if it
    // isn't an executable file.
    if (c == override) return c;
    if (Usable(c)) return c;
    // Keeps the first existing candidate that failed its test, to be returned if nothing better
    // turns up.
    if (!fallback) fallback = c;
  }
  if (auto onPath = LookPath()) {
    // With no fallback, the one on PATH is returned without being run. With one, it wins only by
    // passing the test, so two old programs give the one beside the program.
    if (!fallback || Usable(*onPath)) return *onPath;
  }
  if (fallback) return *fallback;
  std::string exeName = programPath.empty() ? "davevizida" : BaseName(programPath);
  return base::Fail(base::Newf(
      "rclone not found next to {} or on PATH; reinstall Nimbo Zovaz (or set {} to an rclone {}+)",
      exeName, kBinaryEnv, kMinVersion));
}

base::Result<std::string> BinaryVersion(const base::Context& ctx, const std::string& path) {
  // The earlier of the caller's deadline and the limit applies.
  auto [limited, cancel] = base::WithTimeout(ctx, kVersionLimit);
  auto fail = [&](const base::Error& cause) {
    cancel();
    return base::Fail(base::Wrapf(cause, "run {} version: {}", path, cause));
  };
  platform::ChildSpec spec{
      .Path = path, .Args = {"version"}, .Env = Environment(), .CaptureStdout = true};
  auto child = platform::StartChild(spec);
  if (!child) return fail(child.error());
  platform::ChildProcess& proc = **child;
  // The end of the limit kills the child's group, which also ends the read.
  auto killer = limited.AfterFunc([&proc] { proc.Kill(); });

  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(proc.StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Once 64 KiB are kept, room is 0 and the loop only drains the pipe; if it stopped reading, a
    // talkative child would block on a full pipe.
    size_t room = kVersionOutputLimit - out.size();
    out.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  base::Error exit = proc.Wait();
  // Drops the kill callback before any path below calls cancel(), so that it can't act on a child
  // already waited for.
  killer.reset();
  // Comes before the exit status, because a child killed at the limit also exits badly and the
  // time limit is the real cause.
  if (base::Error err = limited.Err()) return fail(err);
  if (exit) return fail(exit);
  cancel();

  auto version = FindVersion(out);
  if (!version) return base::Fail(base::New("unrecognised rclone version output"));
  return *version;
}

bool VersionAtLeast(std::string_view have, std::string_view min) {
  // Only have loses its suffix, so "1.67.0-beta.1" satisfies "1.67.0".
  if (size_t dash = have.find('-'); dash != std::string_view::npos) have = have.substr(0, dash);
  std::vector<std::string> h = base::Split(have, ".");
  std::vector<std::string> m = base::Split(min, ".");
  auto number = [](const std::string& s) {
    auto n = base::Atoi(s);
    return n ? *n : 0;
  };
  for (size_t i = 0; i < m.size(); ++i) {
    int a = i < h.size() ? number(h[i]) : 0;
    int b = number(m[i]);
    // The first differing part decides: for 1.7.0 against 1.67.0 the parts 1 and 1 tie, then 7 >
    // 67 is false.
    if (a != b) return a > b;
  }
  return true;
}

// Takes the path first although the text prints the version first; both are plain text, so swapped
// arguments would still compile.
base::Error TooOld(std::string_view path, std::string_view version) {
  return base::Newf(
      "rclone {} at {} is too old (need {} or newer); Nimbo Zovaz comes with its own rclone, "
      "reinstall it to put that back",
      version, path, kMinVersion);
}

}  // namespace davevizida::rclone
