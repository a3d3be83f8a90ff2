/*
 * Keeps an append-only log of start requests as JSON lines, and a small state document beside it,
 * both in the current user's shell folder. Execute checks that the file exists, consults the
 * decline switch for elevated starts, and appends a record when both let it through; Executed
 * parses those lines back into requests. SetDeclineElevation writes what LoadState reads, and
 * nothing is cached in memory, so a change reaches the next call, even from another process.
 */
#include "internal/platform/shell.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "internal/base/json.h"
#include "internal/config/files.h"
#include "internal/platform/root.h"

namespace davevizida::platform::shell {
namespace {

namespace fs = std::filesystem;

std::string ShellDir() {
  return (fs::path(UserDir(CurrentUser())) / "shell").string();
}
std::string LogFile() {
  return ShellDir() + "/executed.jsonl";
}
std::string StateFile() {
  return ShellDir() + "/state.json";
}

struct State {
  bool DeclineElevation = false;
};

// A missing state file is the default state; a damaged one is an error, so
// that a test that set the switch never sees an installer "start" by mistake.
base::Result<State> LoadState() {
  base::Result<std::string> text = config::ReadFile(StateFile());
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return State{};
    return base::Fail(text.error());
  }
  base::Result<base::Json> doc = base::ParseJson(*text);
  if (!doc) return base::Fail(base::Wrapf(doc.error(), "parse {}: {}", StateFile(), doc.error()));
  State state;
  base::JsonReader r(*doc, StateFile());
  r.Get("decline_elevation", state.DeclineElevation);
  if (base::Error err = r.Err()) return base::Fail(err);
  return state;
}

// Creates the folder first, since a user's first record may find none. O_APPEND places each write
// at the current end of the file, and closing the descriptor releases the lock.
base::Error AppendLine(const std::string& path, const std::string& line) {
  if (base::Error err = config::MkdirAll(ShellDir(), 0700)) return err;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathErrorFromErrno("open", path, errno);
  // One lock around one write, so lines of concurrent processes never mix.
  base::Error err;
  if (::flock(fd, LOCK_EX) != 0) {
    err = base::PathErrorFromErrno("lock", path, errno);
  } else {
    // write may take fewer bytes than asked: if 50 of 120 go out, the loop continues with the
    // remaining 70, still under the lock.
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = base::PathErrorFromErrno("write", path, errno);
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

base::Error Execute(const ExecuteRequest& request) {
  std::error_code ec;
  const fs::path file = fs::absolute(fs::path(request.File), ec);
  if (ec || request.File.empty()) return ErrFileNotFound;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is a plain file, as in setup.exe/x, so the target cannot
    // exist either.
    if (errno == ENOENT || errno == ENOTDIR) return ErrFileNotFound;
    return base::PathErrorFromErrno("stat", file.string(), errno);
  }
  // The state is loaded for this exact verb alone, so a damaged state file does not stop an
  // "open".
  if (request.Verb == "runas") {
    base::Result<State> state = LoadState();
    if (!state) return state.error();
    if (state->DeclineElevation) return ErrCancelled;
  }
  base::Json line = base::Json::object();
  line["verb"] = request.Verb;
  line["file"] = file.lexically_normal().string();
  line["parameters"] = request.Parameters;
  line["directory"] = request.Directory;
  line["show"] = request.Show;
  // JSON escapes line breaks inside strings, so this newline ends the record and Executed can
  // split on it.
  return AppendLine(LogFile(), base::Marshal(line) + "\n");
}

base::Result<std::vector<ExecuteRequest>> Executed() {
  base::Result<std::string> text = config::ReadFile(LogFile());
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::vector<ExecuteRequest>{};
    return base::Fail(text.error());
  }
  std::vector<ExecuteRequest> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Without a final newline, find gives npos: substr has already taken the whole remainder, and
    // emptying rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    base::Result<base::Json> doc = base::ParseJson(line);
    if (!doc) return base::Fail(base::Wrapf(doc.error(), "parse {}: {}", LogFile(), doc.error()));
    ExecuteRequest request;
    int64_t show = 0;
    base::JsonReader r(*doc, LogFile());
    r.Get("verb", request.Verb)
        .Get("file", request.File)
        .Get("parameters", request.Parameters)
        .Get("directory", request.Directory)
        .Get("show", show);
    // One unreadable record fails the whole call; the requests parsed before it are not returned.
    if (base::Error err = r.Err()) return base::Fail(err);
    request.Show = static_cast<int>(show);
    out.push_back(std::move(request));
  }
  return out;
}

base::Error SetDeclineElevation(bool decline) {
  base::Json doc = base::Json::object();
  doc["decline_elevation"] = decline;
  return config::WriteFileAtomic(StateFile(), base::MarshalIndent(doc), 0600);
}

}  // namespace davevizida::platform::shell
