// The storage tools: each handler is one or a few remote-control calls on
// the private rclone daemon.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "internal/agent/errors.h"
#include "internal/agent/mount_point.h"
#include "internal/base/crypto.h"
#include "internal/base/clean_path.h"
#include "internal/base/text.h"
#include "internal/mcpserver/mcpserver.h"
#include "internal/mcpserver/tools_internal.h"
#include "internal/rclone/client.h"
#include "internal/version/version.h"

namespace davevizida::mcpserver {

namespace {

const base::Error ErrFilePathRequired = base::New("a file path is required");

// Gives the part after the last slash, or the whole path when there is none:
// "Photos/2024/beach.jpg" gives "beach.jpg". A path ending in a slash would give an empty name, so
// callers pass a cleaned one.
std::string lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An empty folder is the root, and its entries get no leading slash. confirmFromZovaz relies on
// this when it compares the joined path with the paths in a listing.
std::string joinRemote(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

// The storage path of a file argument: a refused path counts as none.
base::Result<std::string> filePath(std::string_view path, const base::Error& required) {
  base::Result<std::string> clean = cleanRemote(path);
  // The reason for a refusal is dropped in favour of the caller's message, and the root, which
  // cleans to an empty path, is turned away the same way.
  if (!clean || clean->empty()) return base::Fail(required);
  return clean;
}

// The file at path in the store, or "%s is not a file in Nimbo".
base::Result<rclone::Entry> remoteFile(const base::Context& ctx, const Backend& b,
                                       const std::string& path) {
  base::Result<std::optional<rclone::Entry>> st = b.RC.Stat(ctx, b.Fs, path);
  if (!st) return base::Fail(st.error());
  // A folder and a missing path get the same message, while a lookup that failed keeps its own
  // error.
  if (!st->has_value() || (*st)->IsDir)
    return base::Fail(base::Newf("{} is not a file in Nimbo", path));
  return **st;
}

// Removes a folder and what it holds when the scope ends; the folder is
// ours and nothing else may need it.
struct RemoveAll {
  std::string path;
  ~RemoveAll() {
    std::error_code ec;
    // The error code form is used because a destructor must not throw; a folder that cannot be
    // removed is left behind silently.
    std::filesystem::remove_all(path, ec);
  }
};

// A fresh folder "<parent>/<prefix>XXXXXX".
base::Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  std::string pattern = parent + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X's in place, so the string must be writable, and after the call it
  // holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr)
    return base::Fail(base::PathErrorFromErrno("mkdtemp", pattern, errno));
  return pattern;
}

bool validText(std::string_view s) {
  // A NUL byte is valid UTF-8, so it needs a check of its own to tell binary data from text.
  return base::ValidUTF8(s) && s.find('\0') == std::string_view::npos;
}

// Turns a Backend method into a tool handler: JSON to the input struct, the call, then the output
// struct back to JSON. The handler holds a share of the Backend, so the Backend lives as long as
// the tool does. An error from either the conversion or the method is passed on as it is.
template <class In, class Out>
Handler typed(std::shared_ptr<const Backend> b,
              base::Result<Out> (Backend::*method)(const base::Context&, const In&) const) {
  return [b, method](const base::Context& ctx, const base::Json& args) -> base::Result<base::Json> {
    In in;
    if (base::Error err = FromJSON(args, in)) return base::Fail(err);
    base::Result<Out> out = ((*b).*method)(ctx, in);
    if (!out) return base::Fail(out.error());
    return ToJSON(*out);
  };
}

}  // namespace

// TaskGroup ----------------------------------------------------------------

TaskGroup::~TaskGroup() {
  // The destructor waits for each task that is left, however long it takes. The lock is held
  // meanwhile, so a task must not call Go on its own group.
  base::MutexLock lock(mu_);
  for (Task& t : tasks_) t.thread.join();
}

void TaskGroup::Go(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  // Tasks that have ended are joined here, so that the group stays small.
  std::erase_if(tasks_, [](Task& t) {
    // Only tasks that have set their flag are joined, so Go does not wait for work still in
    // progress.
    if (!*t.done) return false;
    t.thread.join();
    return true;
  });
  // The flag is shared and not a member of the task entry, because entries move when the vector
  // grows or shrinks while the thread still has to reach its flag. The function must not throw: an
  // exception that leaves a thread ends the process.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      *done = true;
                    }),
                    done});
}

// Paths ---------------------------------------------------------------------

base::Result<std::string> cleanRemote(std::string_view path) {
  // Backslashes become slashes before cleaning, so that a path such as "Photos\2024" is split into
  // folders like any other.
  std::string text(base::TrimSpace(path));
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string cleaned = base::CleanSlashPath(text);
  // Cleaning resolves ".." elements, and a path that used them is refused rather than quietly
  // redirected: "a/../b" cleans to "b", which differs from what was given. The comparison ignores
  // outer slashes, and a name that merely contains two dots, such as "a..b", is unchanged by
  // cleaning and passes.
  if (text.find("..") != std::string::npos) {
    std::string_view trimmed(text);
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (cleaned != trimmed) return base::Fail(base::Newf("invalid path {}", base::Quote(text)));
  }
  return cleaned;
}

FileInfo toInfo(const rclone::Entry& e) {
  FileInfo f;
  f.Path = e.Path;
  f.IsFolder = e.IsDir;
  f.MimeType = e.MimeType;
  // Size and time are given for files only.
  if (!e.IsDir) {
    f.Size = e.Size;
    // A time that is unset or falls in 1971 or earlier is left out instead of being shown as a
    // real date.
    if (!e.ModTime.IsZero() && e.ModTime.Year() > 1971)
      f.Modified = e.ModTime.UTC().Format("2006-01-02T15:04:05Z");
  }
  return f;
}

// Rewords two failures of a listing for the client: an answer that is too large, and an rclone
// error whose message contains "not found" in any letter case. Other errors pass through
// unchanged.
base::Error notFound(const base::Error& err, std::string_view folder) {
  if (base::Is(err, rclone::ErrReplyTooLarge))
    return base::Newf("the folder {} is too large to list in one answer; give a smaller path",
                      base::Quote(folder));
  if (const auto* rc = base::As<rclone::Error>(err);
      rc != nullptr && base::ToLower(rc->Msg).find("not found") != std::string::npos)
    return base::Newf("folder {} not found in Nimbo", base::Quote(folder));
  return err;
}

// Lists the regular files directly in a folder, reading it on a task of the group so that the
// caller waits at most kLocalReadLimit even if the file system hangs. A caller that gives up gets
// the context's error, while the task stays in the group until it ends.
base::Result<std::vector<std::string>> readDirFiles(const base::Context& ctx,
                                                    const std::string& folder, TaskGroup& group) {
  struct res {
    std::vector<std::string> names;
    base::Error err;
  };
  // The one-result channel: the task fills it and never waits for a reader.
  struct Slot {
    base::Mutex mu;
    std::condition_variable_any cv;
    std::optional<res> result GUARDED_BY(mu);
  };
  // Shared ownership is needed because the task may finish after this function has returned and
  // must still have somewhere to put its result. The folder is copied into the task for the same
  // reason.
  auto slot = std::make_shared<Slot>();
  group.Go([slot, folder] {
    res r;
    if (DIR* dir = ::opendir(folder.c_str())) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is therefore cleared before the first read and again after each entry, since fstatat may
      // have set it.
      errno = 0;
      while (dirent* d = ::readdir(dir)) {
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        bool regular = d->d_type == DT_REG;
        // Some file systems do not report the type in the entry, so it is looked up. Links are not
        // followed, which matches the first test, where a link is not a regular file either.
        if (d->d_type == DT_UNKNOWN) {
          struct stat st;
          regular = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode);
        }
        if (regular) r.names.emplace_back(name);
        errno = 0;
      }
      // Names read before a failure are not used: the waiting side returns the error instead.
      if (errno != 0) r.err = base::PathErrorFromErrno("readdirent", folder, errno);
      ::closedir(dir);
    } else {
      r.err = base::PathErrorFromErrno("open", folder, errno);
    }
    // The lock is taken only now, after the slow directory work, so that the waiting side can wake
    // at its time limit without being held up by the reader.
    base::MutexLock lock(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  });
  base::CancelableContext limit = base::WithTimeout(ctx, kLocalReadLimit);
  base::MutexLock lock(slot->mu);
  if (!limit.ctx.Wait(slot->cv, lock,
                      [&]() REQUIRES(slot->mu) { return slot->result.has_value(); })) {
    // The error is taken before the cancel, so that it tells why the wait ended: the time limit or
    // the caller's own context.
    base::Error err = limit.ctx.Err();
    limit.cancel();
    return base::Fail(err);
  }
  limit.cancel();
  if (slot->result->err) return base::Fail(slot->result->err);
  // The names can be moved out because the task fills the slot once and does not touch the result
  // again.
  return std::move(slot->result->names);
}

// Backend ---------------------------------------------------------------------

base::Result<std::vector<rclone::Entry>> Backend::listRemote(const base::Context& ctx,
                                                             std::string_view folder,
                                                             bool recursive) const {
  // When listFn is set it replaces the daemon's listing, so list and search both go through this
  // one place.
  if (listFn) return listFn(ctx, Fs, folder, recursive);
  return RC.List(ctx, Fs, folder, recursive);
}

// An empty string means that there is no mounted folder to look in: no Status function, a failed
// or absent status, a drive that is not up, or no mount point. None of these is an error to the
// caller, which then does without the extra check.
std::string Backend::zovazRoot(const base::Context& ctx) const {
  if (!Status) return "";
  base::Result<std::optional<agent::Status>> st = Status(ctx);
  if (!st || !st->has_value()) return "";
  const agent::Status& s = **st;
  if (!s.State.Up() || s.MountPoint.empty()) return "";
  // A drive letter stands for the folder that holds that drive.
  return agent::ZovazFolder(s.MountPoint);
}

// Finds files that the mounted folder shows but the listing lacks. The local names are only hints:
// each unlisted one is looked up in the store, and only a file found there is returned. A local
// folder that cannot be read in time yields nothing, so the listing is never made worse.
std::vector<rclone::Entry> Backend::confirmFromZovaz(
    const base::Context& ctx, std::string_view folder,
    const std::vector<rclone::Entry>& listed) const {
  std::vector<rclone::Entry> added;
  std::string root = zovazRoot(ctx);
  if (root.empty()) return added;
  std::string local = folder.empty() ? root : root + "/" + std::string(folder);
  base::Result<std::vector<std::string>> names = readDirFiles(ctx, local, readers_);
  if (!names || names->empty()) return added;
  std::set<std::string, std::less<>> known;
  for (const rclone::Entry& e : listed) known.insert(e.Path);
  size_t lookups = 0;
  for (const std::string& name : *names) {
    std::string path = joinRemote(folder, name);
    if (known.contains(path)) continue;
    // Each lookup is a separate call to the daemon, so their number is capped. Names already
    // listed are skipped before the count and do not use it up.
    if (lookups >= kMaxLookups || ctx.Done()) break;
    ++lookups;
    base::Result<std::optional<rclone::Entry>> st = RC.Stat(ctx, Fs, path);
    // A failed lookup is no news: the listing stands as it is.
    if (!st || !st->has_value() || (*st)->IsDir) continue;
    rclone::Entry e = **st;
    // Path and name are set from the folder and the local name, so that the entry has the same
    // form as those of the listing it will join.
    e.Path = path;
    e.Name = name;
    added.push_back(std::move(e));
  }
  return added;
}

statusOutput Backend::status(const base::Context& ctx, const empty&) const {
  statusOutput out;
  base::Result<std::optional<agent::Status>> st =
      Status ? Status(ctx) : base::Result<std::optional<agent::Status>>(std::nullopt);
  // Having no status is an answer and not a failure, so the tool succeeds and only the note is
  // filled in. This is also why the method returns a plain struct and not a Result.
  if (!st || !st->has_value()) {
    out.Note = "Nimbo Zovaz app is not running; the drive is not mounted.";
    return out;
  }
  const agent::Status& s = **st;
  out.AppRunning = true;
  out.State = s.State.String();
  out.Account = s.Email;
  out.MountPoint = s.MountPoint;
  out.FilesUploading = s.Pending();
  out.PendingBytes = s.PendingBytes;
  out.Note = s.Message;
  return out;
}

base::Result<storageOutput> Backend::storage(const base::Context& ctx, const empty&) const {
  base::Result<rclone::About> about = RC.About(ctx, Fs);
  if (!about) return base::Fail(about.error());
  storageOutput out;
  // A missing used figure counts as 0.
  out.UsedBytes = about->Used.value_or(0);
  int64_t total = about->Total.value_or(0);
  // Without a known total the total and free fields are left alone and the summary tells only what
  // is used. With a total of 100 and 30 used, the free figure is 70.
  if (total > 0) {
    out.TotalBytes = total;
    // The daemon's own free figure is not used: it may count other limits.
    out.FreeBytes = total - out.UsedBytes;
    out.Summary =
        fmt::format("{} of {} used", agent::HumanBytes(out.UsedBytes), agent::HumanBytes(total));
  } else {
    out.Summary = agent::HumanBytes(out.UsedBytes) + " used";
  }
  return out;
}

// Cleans the path, lists the folder, adds files that only the mounted drive shows so far, then
// sorts and cuts the result. The cut comes after the sort, so which entries are kept does not
// depend on the order in which the daemon gave them.
base::Result<listOutput> Backend::list(const base::Context& ctx, const listInput& in) const {
  base::Result<std::string> folder = cleanRemote(in.Path);
  if (!folder) return base::Fail(folder.error());
  base::Result<std::vector<rclone::Entry>> entries = listRemote(ctx, *folder, in.Recursive);
  if (!entries) return base::Fail(notFound(entries.error(), *folder));
  listOutput out;
  out.Path = *folder;
  // Only a plain listing is completed this way, because the check reads a single local folder and
  // not those below it.
  if (!in.Recursive) {
    std::vector<rclone::Entry> extra = confirmFromZovaz(ctx, *folder, *entries);
    if (!extra.empty()) {
      out.Note = fmt::format(
          "{} recently stored file(s) not yet in Nimbo's folder listing were found by looking "
          "them up directly.",
          extra.size());
      for (rclone::Entry& e : extra) entries->push_back(std::move(e));
    }
  }
  // The sort works on pointers into the entries, so the extra ones must be appended before this
  // point: a later push_back could move the vector's storage. The lower-case keys are made once
  // each and not anew in every comparison.
  std::vector<std::pair<std::string, const rclone::Entry*>> keyed;
  keyed.reserve(entries->size());
  for (const rclone::Entry& e : *entries) keyed.emplace_back(base::ToLower(e.Path), &e);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Folders come before files, and within each kind the order is by path without regard to case.
    if (a.second->IsDir != b.second->IsDir) return a.second->IsDir;
    return a.first < b.first;
  });
  size_t keep = std::min(keyed.size(), kMaxListEntries);
  out.Entries.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.Entries.push_back(toInfo(*keyed[i].second));
  // Truncated is set only when something was really left out; a folder with exactly
  // kMaxListEntries entries is complete.
  out.Truncated = keyed.size() > keep;
  return out;
}

base::Result<searchOutput> Backend::search(const base::Context& ctx, const searchInput& in) const {
  std::string query = base::ToLower(base::TrimSpace(in.Query));
  // An empty query would match every name, so it is refused, also when it was only spaces.
  if (query.empty()) return base::Fail(base::New("query must not be empty"));
  base::Result<std::string> folder = cleanRemote(in.Path);
  if (!folder) return base::Fail(folder.error());
  base::Result<std::vector<rclone::Entry>> entries = listRemote(ctx, *folder, true);
  if (!entries) return base::Fail(notFound(entries.error(), *folder));
  searchOutput out;
  size_t examined = 0;
  for (const rclone::Entry& e : *entries) {
    // The test runs before an entry is counted, so the flag is set only if there is one more entry
    // than the limit. A store with exactly kMaxExamined entries is searched in full and not marked
    // as cut.
    if (examined == kMaxExamined) {
      out.Truncated = true;
      break;
    }
    ++examined;
    // Only the last element is compared and not the folders above it, so "photos" does not bring
    // up each file below a folder of that name.
    if (base::ToLower(e.Name).find(query) == std::string::npos) continue;
    // This is reached only by an entry that matches, so a full list is marked as truncated only
    // when a further match was found.
    if (out.Matches.size() == kMaxMatches) {
      out.Truncated = true;
      break;
    }
    out.Matches.push_back(toInfo(e));
  }
  return out;
}

// Copies the stored file into a fresh temporary folder, reads the beginning of the copy and
// accepts it only if it is text. The whole file is fetched even when only a small part is asked
// for.
base::Result<readOutput> Backend::readText(const base::Context& ctx, const readInput& in) const {
  base::Result<std::string> path = filePath(in.Path, ErrFilePathRequired);
  if (!path) return base::Fail(path.error());
  base::Result<rclone::Entry> file = remoteFile(ctx, *this, *path);
  if (!file) return base::Fail(file.error());
  base::Result<std::string> dir = makeTempDir(TempDir, "read-");
  if (!dir) return base::Fail(dir.error());
  // Set up as soon as the folder exists, so that each return below, including a failed copy,
  // removes it.
  RemoveAll removeDir{*dir};
  // The copy gets a fixed name, so that nothing in the stored file's name can matter on the local
  // disk.
  if (base::Error err = RC.CopyFile(ctx, Fs, *path, *dir, "f")) return base::Fail(err);
  std::string copy = *dir + "/f";
  int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", copy, errno));
  // Zero or a negative number asks for the default, and a larger request than kMaxReadBytes is
  // lowered to that without an error.
  int64_t limit = in.MaxBytes <= 0 ? kDefaultReadBytes : std::min(in.MaxBytes, kMaxReadBytes);
  std::string text(static_cast<size_t>(limit), '\0');
  ssize_t n;
  do {
    n = ::read(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A failed read delivers nothing; the text is then empty.
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  readOutput out;
  out.Path = *path;
  out.Size = file->Size;
  // The stored size is compared with the bytes read, before the trimming below: a file of 10 bytes
  // read with a limit of 4 is truncated.
  out.Truncated = file->Size > static_cast<int64_t>(text.size());
  if (out.Truncated) {
    // The limit may have cut the last character in two.
    for (int i = 0; i < 3 && !text.empty() && !base::ValidUTF8(text); ++i) text.pop_back();
  }
  if (!validText(text))
    return base::Fail(base::Newf("{} is not a text file (use nimbo_download instead)", *path));
  out.Text = std::move(text);
  return out;
}

base::Result<transferOutput> Backend::download(const base::Context& ctx,
                                               const downloadInput& in) const {
  base::Result<std::string> path = filePath(in.Path, ErrFilePathRequired);
  if (!path) return base::Fail(path.error());
  // A relative folder would depend on where the server was started, so it is refused.
  if (!in.LocalDir.starts_with('/'))
    return base::Fail(base::New("local_dir must be an absolute path"));
  struct stat st;
  if (::stat(in.LocalDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail(base::Newf("local folder {} does not exist", in.LocalDir));
  base::Result<rclone::Entry> file = remoteFile(ctx, *this, *path);
  if (!file) return base::Fail(file.error());
  // The file keeps its stored name. The local folder may be given with or without a final slash:
  // "/tmp" and "/tmp/" both lead to "/tmp/beach.jpg".
  std::string name = lastElement(*path);
  std::string target = in.LocalDir;
  if (!target.ends_with('/')) target += '/';
  target += name;
  // lstat looks at the link itself, so a link whose target does not exist is noticed too. The link
  // test comes before the overwrite test, which means that overwrite does not lift it.
  if (::lstat(target.c_str(), &st) == 0) {
    // rclone would write through a link to wherever it points.
    if (S_ISLNK(st.st_mode))
      return base::Fail(base::Newf("{} is a symbolic link; not replaced", target));
    if (!in.Overwrite)
      return base::Fail(base::Newf("{} already exists; set overwrite to replace it", target));
  }
  if (base::Error err = RC.CopyFile(ctx, Fs, *path, in.LocalDir, name)) return base::Fail(err);
  transferOutput out;
  out.From = *path;
  out.To = target;
  out.Size = file->Size;
  out.Message = "Downloaded " + agent::HumanBytes(file->Size);
  return out;
}

base::Result<transferOutput> Backend::upload(const base::Context& ctx,
                                             const uploadInput& in) const {
  // filePath is not used here, so that a refused path keeps its own message and only an empty one
  // is reported as missing.
  base::Result<std::string> path = cleanRemote(in.Path);
  if (!path) return base::Fail(path.error());
  if (path->empty()) return base::Fail(base::New("a destination path is required"));
  if (!in.LocalPath.starts_with('/'))
    return base::Fail(base::New("local_path must be an absolute path"));
  struct stat st;
  // stat follows links, so a link to a regular file can be uploaded, while folders and devices are
  // turned away.
  if (::stat(in.LocalPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::Fail(base::Newf("{} is not a local file", in.LocalPath));
  // With overwrite set, the lookup is skipped altogether. Without it, a folder at the destination
  // blocks the upload just as a file does.
  if (!in.Overwrite) {
    base::Result<std::optional<rclone::Entry>> there = RC.Stat(ctx, Fs, *path);
    // A failed lookup counts as nothing there.
    if (there && there->has_value())
      return base::Fail(
          base::Newf("{} already exists in Nimbo; set overwrite to replace it", *path));
  }
  // The copy call takes a folder and a name on each side, so the local path is split:
  // "/home/u/a.txt" becomes "/home/u" and "a.txt". On the other side the full path goes in as the
  // name.
  std::filesystem::path local(in.LocalPath);
  if (base::Error err =
          RC.CopyFile(ctx, local.parent_path().string(), local.filename().string(), Fs, *path))
    return base::Fail(err);
  transferOutput out;
  out.From = in.LocalPath;
  out.To = *path;
  out.Size = st.st_size;
  out.Message = "Uploaded " + agent::HumanBytes(st.st_size);
  return out;
}

base::Result<mkdirOutput> Backend::mkdir(const base::Context& ctx, const pathInput& in) const {
  // The root and a refused path both end in the same message, since neither names a folder to
  // create.
  base::Result<std::string> path = filePath(in.Path, base::New("a folder path is required"));
  if (!path) return base::Fail(path.error());
  if (base::Error err = RC.Mkdir(ctx, Fs, *path)) return base::Fail(err);
  return mkdirOutput{*path};
}

// The server ------------------------------------------------------------------

std::unique_ptr<Server> New(std::shared_ptr<const Backend> b, bool allowWrite) {
  auto server = std::make_unique<Server>(
      Implementation{"nimbo", "Nimbo Cloud Storage", version::Version()},
      "Tools for the user's Nimbo cloud storage (https://nimbo.cloud). Paths are relative to the "
      "root of the user's Nimbo storage and use forward slashes, e.g. \"Photos/2024/beach.jpg\". "
      "Use nimbo_list or nimbo_search to find files before reading them.");
  // The destructive and idempotent hints stay unset here and are therefore not sent.
  Annotations readOnly{.ReadOnly = true, .OpenWorld = false};
  server->AddTool({"nimbo_status", "Nimbo drive status",
                   "Show whether Nimbo Zovaz is mounted, where, and whether any files are still "
                   "uploading.",
                   &emptyRecord(), &statusRecord(), readOnly,
                   [b](const base::Context& ctx, const base::Json&) -> base::Result<base::Json> {
                     return ToJSON(b->status(ctx, empty{}));
                   }});
  server->AddTool({"nimbo_storage", "Nimbo storage usage",
                   "Report how much Nimbo storage is used and available.", &emptyRecord(),
                   &storageRecord(), readOnly, typed(b, &Backend::storage)});
  server->AddTool({"nimbo_list", "List Nimbo folder",
                   fmt::format("List files and folders in a Nimbo folder (root if path is empty). "
                               "Returns at most {} entries.",
                               kMaxListEntries),
                   &listRecord(), &listOutputRecord(), readOnly, typed(b, &Backend::list)});
  server->AddTool(
      {"nimbo_search", "Search Nimbo",
       fmt::format("Find files whose name contains the query (case-insensitive), searching a "
                   "folder and everything below it. Returns at most {} matches.",
                   kMaxMatches),
       &searchRecord(), &searchOutputRecord(), readOnly, typed(b, &Backend::search)});
  server->AddTool({"nimbo_read_text", "Read a text file",
                   fmt::format("Read the beginning of a UTF-8 text file stored in Nimbo (default "
                               "{} KB, max {} KB).",
                               kDefaultReadBytes / 1024, kMaxReadBytes / 1024),
                   &readRecord(), &readOutputRecord(), readOnly, typed(b, &Backend::readText)});
  // Download is offered even without allowWrite, as it does not change the store. It does write to
  // the local disk, so it lacks the read-only hint.
  server->AddTool({"nimbo_download", "Download from Nimbo",
                   "Copy a file from Nimbo to a folder on this computer. Refuses to overwrite an "
                   "existing local file unless overwrite is true.",
                   &downloadRecord(), &transferRecord(),
                   Annotations{.Destructive = false, .OpenWorld = false},
                   typed(b, &Backend::download)});
  // Without allowWrite the two tools that change the store are not registered at all: a client
  // does not see them listed, and a call to one is answered as an unknown tool.
  if (allowWrite) {
    Annotations writes{.Destructive = false, .Idempotent = true, .OpenWorld = false};
    server->AddTool({"nimbo_upload", "Upload to Nimbo",
                     "Copy a file from this computer into Nimbo. Refuses to replace an existing "
                     "Nimbo file unless overwrite is true.",
                     &uploadRecord(), &transferRecord(), writes, typed(b, &Backend::upload)});
    server->AddTool({"nimbo_mkdir", "Create Nimbo folder", "Create a folder in Nimbo.",
                     &pathRecord(), &mkdirOutputRecord(), writes, typed(b, &Backend::mkdir)});
  }
  return server;
}

}  // namespace davevizida::mcpserver
