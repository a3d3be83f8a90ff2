// The keep loop: passes over the pins that make their content local through
// the current mode, and the walk both modes share.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/drive_internal.h"
#include "internal/agent/internal.h"
#include "internal/agent/native_internal.h"
#include "internal/base/json.h"

namespace davevizida::agent {

namespace {

constexpr std::string_view kNotRunning = "the drive is not running";
constexpr std::string_view kMissingText =
    "Not in Nimbo any more: it was moved, renamed or deleted.";
// The most that one read takes, so a cancelled context is noticed between pieces of at most 8 KiB.
constexpr size_t kReadSize = 8 * 1024;

// A look at a path that does not exist or whose parent is no folder is one
// not-found, as Windows' file-not-found and path-not-found are.
base::Error statError(std::string_view op, const std::string& path, int e) {
  return base::PathErrorFromErrno(std::string(op), path, e == ENOTDIR ? ENOENT : e);
}

// Trailing slashes go because paths below the root are cut at root.size(); "/" itself stays.
std::string cleanRoot(std::string_view root) {
  std::string r = localPath(root, "");
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

// State of one walk, which holds references and so must not outlive keepTree's call. A failed
// entry does not end the walk: the first error is kept and the rest are still tried. Only a done
// context sets stopped, which then unwinds the nested folders.
struct walker {
  const base::Context& ctx;
  const std::string& root;
  const keepStep& step;
  KeepResult result;
  base::Error first;
  bool stopped = false;

  void remember(base::Error err) {
    if (!first) first = std::move(err);
  }

  // With root "/m", "/m/a/b" gives "a/b"; a path not longer than the root, or not starting with
  // it, comes back unchanged.
  std::string rel(const std::string& local) const {
    if (local.size() > root.size() && local.compare(0, root.size(), root) == 0) {
      size_t at = root.size();
      if (local[at] == '/') ++at;
      return local.substr(at);
    }
    return local;
  }

  // The names are read in full and the folder closed before going deeper, so nesting does not hold
  // a descriptor per level. Sorting makes the order, and so which error comes first, independent
  // of the file system.
  void folder(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      remember(base::PathErrorFromErrno("open", dir, errno));
      return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    if (errno != 0) remember(base::PathErrorFromErrno("readdirent", dir, errno));
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (ctx.Done()) {
        stopped = true;
        return;
      }
      entry(dir + "/" + n, n, dir);
      if (stopped) return;
    }
  }

  // lstat does not follow symbolic links, so links inside a folder are neither entered nor
  // counted. An entry that vanished since the listing is skipped without an error.
  void entry(const std::string& path, const std::string& name, const std::string& parent) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) remember(base::PathErrorFromErrno("lstat", path, errno));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (name == ".nimbo-trash" || name == ".file-segments") return;
      // Skipped only directly below the root; a folder of this name deeper down is walked like any
      // other.
      if (name == ".thumbnails" && parent == root) return;
      folder(path);
      return;
    }
    if (S_ISREG(st.st_mode)) file(path, st.st_size);
  }

  // The file and its size are counted before the step runs, so a failure leaves LocalFiles below
  // Files.
  void file(const std::string& path, int64_t size) {
    ++result.Files;
    result.Bytes += size;
    if (base::Error err = step(path, size)) {
      remember(base::Wrapf(err, "{}: {}", rel(path), err));
      return;
    }
    ++result.LocalFiles;
  }
};

}  // namespace

// Returns 0 at the end of the file. A read interrupted by a signal is repeated, not reported.
base::Result<size_t> ctxReader::Read(char* buffer, size_t n) {
  if (base::Error err = ctx_.Err()) return base::Fail(err);
  for (;;) {
    ssize_t got = ::read(fd_, buffer, std::min(n, kReadSize));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Fail(base::ErrnoError(errno));
  }
}

// The data is thrown away; the count is returned even with an error, up to the last good read.
base::WithError<int64_t> ctxReader::Drain() {
  char buf[kReadSize];
  int64_t total = 0;
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return {total, n.error()};
    if (*n == 0) return {total, {}};
    total += static_cast<int64_t>(*n);
  }
}

// The counts come back beside the error, so a caller can show how far the walk got. stat follows a
// link given as the path itself, unlike the entries below it. Something neither folder nor regular
// file gives zero counts and no error.
base::WithError<KeepResult> keepTree(const base::Context& ctx, std::string_view rootView,
                                     std::string_view path, const keepStep& step) {
  if (rootView.empty()) return {{}, base::New(std::string(kNotRunning))};
  std::string root = cleanRoot(rootView);
  std::string local = localPath(rootView, path);
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return {{}, statError("stat", local, errno)};
  walker w{ctx, root, step, {}, {}, false};
  w.result.Folder = S_ISDIR(st.st_mode);
  if (w.result.Folder) {
    w.folder(local);
  } else if (S_ISREG(st.st_mode)) {
    w.file(local, st.st_size);
  }
  // A cancelled walk reports the context's error, even if some file failed earlier.
  if (w.stopped) return {w.result, ctx.Err()};
  return {w.result, w.first};
}

// A Result holds a value or an error, so the counts of a failed walk travel inside keepPartial,
// which keepPass takes apart again.
base::Result<KeepResult> keepAnswer(base::WithError<KeepResult> walked) {
  if (!walked.err) return walked.value;
  return base::Fail(base::MakeError<keepPartial>(walked.value, walked.err));
}

base::Result<bool> lookupLocal(std::string_view root, std::string_view path) {
  if (root.empty()) return base::Fail(base::New(std::string(kNotRunning)));
  std::string local = localPath(root, path);
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return base::Fail(statError("stat", local, errno));
  return S_ISDIR(st.st_mode);
}

// Answers true only when the metadata shows the whole file in the cache. Missing, unreadable or
// unexpected metadata gives false, which costs the caller a full read but does not fail the file.
bool vfsCachedWhole(const std::string& metaFile, int64_t size) {
  std::ifstream in(metaFile, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  auto json = base::ParseJson(text.str());
  if (!json || !json->is_object()) return false;
  const base::Json& j = *json;
  auto num = [](const base::Json& v, int64_t& out) {
    if (!v.is_number_integer()) return false;
    out = v.get<int64_t>();
    return true;
  };
  int64_t recorded = 0;
  if (!j.contains("Size") || !num(j["Size"], recorded) || recorded != size) return false;
  // A dirty file of the right size counts as whole without a look at its ranges.
  if (j.contains("Dirty") && j["Dirty"].is_boolean() && j["Dirty"].get<bool>()) return true;
  if (size == 0) return true;
  // One range must cover everything: for 100 bytes, Pos 0 with Size 100 passes, but two ranges of
  // 50 do not.
  if (!j.contains("Rs") || !j["Rs"].is_array() || j["Rs"].size() != 1) return false;
  const base::Json& r = j["Rs"][0];
  if (!r.is_object() || !r.contains("Pos") || !r.contains("Size")) return false;
  int64_t pos = 0, held = 0;
  if (!num(r["Pos"], pos) || !num(r["Size"], held)) return false;
  return pos == 0 && held >= size;
}

// Makes files local by reading them through the mount to the end, unless the cache metadata shows
// them whole already.
base::WithError<KeepResult> driveKeep(const base::Context& ctx, const driveKeepInput& in,
                                      std::string_view path) {
  std::string root = cleanRoot(in.mountPoint);
  return keepTree(ctx, in.mountPoint, path, [&](const std::string& local, int64_t size) {
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::PathErrorFromErrno("open", local, errno);
    // The part after the root, with its leading slash, is appended to the metadata folder:
    // "/m/a/b" under "/m" gives in.meta + "/a/b".
    if (!in.meta.empty() && local.size() > root.size() &&
        vfsCachedWhole(in.meta + local.substr(root.size()), size)) {
      ::close(fd);
      return base::Error();
    }
    ctxReader reader(ctx, fd);
    base::WithError<int64_t> read = reader.Drain();
    ::close(fd);
    if (read.err) return read.err;
    // A count other than the listed size means the file changed or the read fell short, so it is
    // not counted as local.
    if (read.value != size) return base::Newf("read {} of {} bytes", read.value, size);
    return base::Error();
  });
}

void Agent::keepLoop(const base::Context& ctx) {
  // Unless something wakes the loop sooner, the first pass comes one full interval after the
  // start.
  base::SteadyClock::time_point nextTick = clock().Steady() + deps.KeepInterval;
  for (;;) {
    // The first of a wake-up, a tick and the end of the context. A wake that
    // came during a pass is still in its slot; ticks missed during a pass
    // collapse into one.
    for (;;) {
      if (ctx.Done()) return;
      base::SteadyClock::time_point now = clock().Steady();
      // With an interval of 10 and a tick due at 10, a pass that ends at 35 leads to one more pass
      // at once and moves the next tick to 40.
      if (now >= nextTick) {
        while (nextTick <= now) nextTick += deps.KeepInterval;
        break;
      }
      if (keepWake.Wait(ctx, clock(), nextTick - now)) break;
    }
    if (ctx.Done()) return;
    keepPass(ctx);
  }
}

void Agent::keepPass(const base::Context& ctx) {
  if (Status().State != kStateMounted) return;
  // Lives to the end of the pass, so a backend placed in it cannot be destroyed while k is in use.
  std::shared_ptr<Backend> hold;
  Keeper* k = keeper(hold);
  if (k == nullptr) return;
  // Read once, so later updates keep naming the account the pass began with, even if the settings
  // change meanwhile.
  std::string email = Settings().Email;
  std::vector<PinStatus> pins = Pinned();
  auto gone = [&] { return ctx.Done() || Status().State != kStateMounted; };
  for (const PinStatus& pin : pins) {
    if (gone()) return;
    updatePin(email, pin.Path, [](PinStatus& p) { p.State = std::string(kPinSyncing); });
    base::Result<KeepResult> kept = k->Keep(ctx, pin.Path);
    // The drive went away or the context ended during the walk, so its result is dropped and the
    // pin goes back to waiting instead of staying at syncing.
    if (gone()) {
      updatePin(email, pin.Path, [](PinStatus& p) { p.State = std::string(kPinWaiting); });
      return;
    }
    KeepResult r = kept ? *kept : KeepResult{};
    base::Error err = kept ? base::Error() : kept.error();
    // Takes the counts and the real cause out of a partial failure; with other errors the counts
    // stay zero.
    if (const auto* partial = kept ? nullptr : base::As<keepPartial>(err)) {
      r = partial->Result;
      err = partial->Cause;
    }
    base::Time at = clock().Now().UTC();
    updatePin(email, pin.Path, [&](PinStatus& p) {
      p.Folder = r.Folder;
      p.Files = r.Files;
      p.LocalFiles = r.LocalFiles;
      p.Bytes = r.Bytes;
      p.CheckedAt = at;
      // Not-found means a missing pin only if no file was counted. A folder where one of several
      // files vanished during the walk is incomplete instead.
      if (err && base::Is(err, base::ErrNotExist) && r.Files == 0) {
        p.State = std::string(kPinMissing);
        p.Error = std::string(kMissingText);
      } else if (err) {
        p.State = std::string(kPinIncomplete);
        p.Error = err.Text();
      } else if (r.LocalFiles < r.Files) {
        p.State = std::string(kPinIncomplete);
        p.Error.clear();
      } else {
        p.State = std::string(kPinKept);
        p.Error.clear();
      }
    });
    if (err) log.Warn("keep pinned files", {{"path", pin.Path}, {"err", err}});
  }
}

}  // namespace davevizida::agent
