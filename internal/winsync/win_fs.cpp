/*
 * Carries out the sync loop's work on the local folder: it lists and looks up items, creates,
 * updates and removes cloud placeholders, and opens files for upload. Paths come in relative to
 * the root with forward slashes, are checked, and are turned into Windows paths just before a
 * call. Most operations open a handle through one shared function, which turns Windows error
 * numbers into the errors callers test for: missing, in use, changed locally. The placeholder
 * calls then work on that handle, and a small guard object closes it. An upload differs: its
 * handle passes to a file object that reads the content and later marks the same file as synced.
 */
#include "internal/winsync/win_fs.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/winsync/cfapi.h"
#include "internal/winsync/names.h"

namespace davevizida::winsync {

namespace pf = platform;

namespace {

// Lets other programs read, write, rename and delete the item while our handle is open.
constexpr uint32_t kShareAll = pf::kFileShareRead | pf::kFileShareWrite | pf::kFileShareDelete;
constexpr uint32_t kPlaceholderFile = pf::kCfPlaceholderCreateFlagMarkInSync;
// With on-demand population disabled, Windows takes the folder as complete and does not ask for
// its contents when it is opened; its children have to be created here.
constexpr uint32_t kPlaceholderFolder =
    pf::kCfPlaceholderCreateFlagMarkInSync | pf::kCfPlaceholderCreateFlagDisableOnDemandPopulation;
// Verify makes the update fail when the file has local changes, dehydrate drops the old data so
// that it cannot pass for the new version, and the mark leaves the file in sync again.
constexpr uint32_t kRefreshFlags =
    pf::kCfUpdateFlagVerifyInSync | pf::kCfUpdateFlagMarkInSync | pf::kCfUpdateFlagDehydrate;

// Wraps the sentinel rather than just naming it, so that callers can still recognise it with
// base::Is, as walk and RemoveSynced do.
base::Error missing(std::string_view path) {
  return base::Wrapf(base::ErrNotExist, "{}: {}", path, base::ErrNotExist);
}
base::Error inUse(std::string_view path) {
  return base::Wrapf(ErrFileInUse, "{}: {}", path, ErrFileInUse);
}
base::Error changed(std::string_view path) {
  return base::Wrapf(ErrLocalChanged, "{}: {}", path, ErrLocalChanged);
}

// Whether a relative path can name an item inside the root. Anything else
// would reach Windows as something other than that item: "*" and "?" (and
// "<", ">", '"') in the last name make a search pattern of it, ".." leaves
// the root, a backslash or an empty element changes the folders, a trailing
// dot is dropped, CON is a device.
bool usable(std::string_view rel) {
  // The empty path is the root itself and is allowed; callers that must not act on the root check
  // for it themselves.
  return rel.empty() || !checkWindowsPath(rel);
}

std::string join(std::string_view folder, std::string_view name) {
  // A child of the root gets no leading slash: "" and "a" give "a", while "a" and "b" give "a/b".
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  out.push_back('/');
  out.append(name);
  return out;
}

uint32_t win32(const base::Error& err) {
  return pf::Win32Number(err);
}

int64_t sizeOf(uint32_t high, uint32_t low) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// Closes the handle of an operation on every way out.
class closer {
 public:
  closer(const winFS& fs, pf::Handle h) : fs(fs), h(h) {}
  ~closer() { fs.close(h); }
  closer(const closer&) = delete;
  closer& operator=(const closer&) = delete;

 private:
  // Borrowed: the view must outlive the closer.
  const winFS& fs;
  pf::Handle h;
};

}  // namespace

// Conversions ----------------------------------------------------------------

int64_t timeToFiletime(const base::Time& t, base::Clock& clock) {
  // An item without a time gets the current one. The result counts steps of 100 nanoseconds: 1.5
  // seconds after the start of 1970 gives 10000000 + 5000000 on top of the epoch constant.
  base::Time at = t.IsZero() ? clock.Now() : t;
  // From seconds rather than nanoseconds since 1970, which saturate outside
  // the years 1678 to 2262.
  return at.Unix() * 10000000 + at.Nanosecond() / 100 + pf::kFiletimeUnixEpoch;
}

base::Time timeFromFiletime(int64_t filetime) {
  int64_t since = filetime - pf::kFiletimeUnixEpoch;
  int64_t sec = since / 10000000;
  int64_t rest = since % 10000000;
  // Division rounds toward zero, so times before 1970 leave a negative rest. One step before 1970
  // gives sec 0 and rest -1, which becomes sec -1 and rest 9999999, that is 999999900 nanoseconds.
  if (rest < 0) {
    rest += 10000000;
    --sec;
  }
  return base::Time::Unix(sec, rest * 100);
}

pf::CfFsMetadata fsMetadata(uint32_t attributes, const syncengine::Item& item, base::Clock& clock) {
  pf::CfFsMetadata m;
  int64_t t = timeToFiletime(item.Modified, clock);
  // The item carries one time, so all four Windows times are set from it.
  m.BasicInfo.CreationTime = t;
  m.BasicInfo.LastAccessTime = t;
  m.BasicInfo.LastWriteTime = t;
  m.BasicInfo.ChangeTime = t;
  m.BasicInfo.FileAttributes = attributes;
  m.FileSize = item.IsFolder ? 0 : item.Size;
  return m;
}

base::Result<createInfoList> createInfos(const std::vector<syncengine::Item>& items,
                                         base::Clock& clock) {
  // Works in two passes: the first fills the names and identities, the second takes pointers to
  // them. A name that cannot be converted or an identity that cannot be encoded fails the whole
  // list.
  createInfoList out;
  out.names.reserve(items.size());
  out.blobs.reserve(items.size());
  out.entries.reserve(items.size());
  for (const syncengine::Item& item : items) {
    base::Result<std::u16string> name = pf::UTF16FromString(item.Name);
    if (!name)
      return base::Fail(
          base::Wrapf(name.error(), "name {}: {}", base::Quote(item.Name), name.error()));
    base::Result<std::string> blob = Identity{item.ID, item.Version}.Encode();
    if (!blob) return base::Fail(blob.error());
    out.names.push_back(std::move(*name));
    out.blobs.push_back(std::move(*blob));
  }
  // The entries point into the names and blobs, which no longer move.
  for (size_t i = 0; i < items.size(); ++i) {
    const syncengine::Item& item = items[i];
    pf::CfPlaceholderCreateInfo e;
    e.RelativeFileName = out.names[i].c_str();
    e.FsMetadata = fsMetadata(
        item.IsFolder ? pf::kFileAttributeDirectory : pf::kFileAttributeNormal, item, clock);
    e.FileIdentity = out.blobs[i].data();
    e.FileIdentityLength = static_cast<uint32_t>(out.blobs[i].size());
    e.Flags = item.IsFolder ? kPlaceholderFolder : kPlaceholderFile;
    // Starts as a failure, so that an entry Windows never gets to is not taken for a created one.
    e.Result = pf::E_FAIL;
    e.CreateUsn = 0;
    out.entries.push_back(e);
  }
  // Moving the list keeps the entries' pointers valid, because moved vectors keep their storage.
  // The entries of a copy would still point into the original.
  return out;
}

base::Error placeholderResult(pf::HRESULT result) {
  if (!pf::Failed(result)) return {};
  base::Error err = HResultError(result);
  uint32_t n = win32(err);
  // Windows has two numbers for a name that is taken; both become ErrExist, so that callers have
  // one case to test.
  if (n == pf::win32::kAlreadyExists || n == pf::win32::kFileExists) return base::ErrExist;
  return err;
}

base::Error creatableName(std::string_view name) {
  if (base::Error bad = checkWindowsName(name)) return bad;
  if (!base::ValidUTF8(name))
    return base::Wrapf(ErrBadWindowsName, "{}: {} is not valid UTF-8", ErrBadWindowsName,
                       base::Quote(name));
  return {};
}

base::Result<placeholderState> placeholderInfo(pf::Platform& p, pf::Handle h) {
  base::Result<PlaceholderStandardInfo> info = cfGetPlaceholderStandardInfo(p, h);
  if (!info) {
    // An ordinary file or folder is a normal answer here, not a failure: the state comes back with
    // placeholder unset.
    if (win32(info.error()) == pf::win32::kNotACloudFile) return placeholderState{};
    return base::Fail(info.error());
  }
  placeholderState out;
  out.placeholder = true;
  out.inSync = info->info.InSyncState == pf::kCfInSyncStateInSync;
  // An identity that does not decode is left empty and the item still counts as a placeholder, so
  // callers can meet a placeholder without a known identity.
  if (base::Result<Identity> id = DecodeIdentity(info->identity)) out.identity = std::move(*id);
  return out;
}

// The view --------------------------------------------------------------------

winFS::winFS(pf::Platform& p, std::string root, std::function<void()> pause, taskGroup& tasks,
             logging::Logger log)
    : root(std::move(root)), pause(std::move(pause)), p(p), tasks(tasks), log(std::move(log)) {}

// The new view shares the platform, task group and logger with this one; just the hook differs.
winFS winFS::withPause(std::function<void()> hook) const {
  return winFS(p, root, std::move(hook), tasks, log);
}

base::Result<pf::Handle> winFS::open(std::string_view path, uint32_t access, uint32_t share) const {
  // A path that cannot name an item inside the root is reported as missing, without running the
  // hook or asking Windows.
  if (!usable(path)) return base::Fail(missing(path));
  if (pause) pause();
  // The backup flag is what lets CreateFile open a folder; without it, the folder operations that
  // come through here would fail.
  base::Result<pf::Handle> h = p.Fs().CreateFile(windowsPath(root, path), access, share,
                                                 pf::kOpenExisting, pf::kFileFlagBackupSemantics);
  if (h) return *h;
  switch (win32(h.error())) {
    case pf::win32::kSharingViolation:
    case pf::win32::kLockViolation:
      return base::Fail(inUse(path));
    case pf::win32::kFileNotFound:
    case pf::win32::kPathNotFound:
      return base::Fail(missing(path));
    default:
      return base::Fail(base::Wrapf(h.error(), "open {}: {}", path, h.error()));
  }
}

void winFS::close(pf::Handle h) const {
  base::Ignore(p.Fs().CloseHandle(h));  // a handle only read through or for metadata
}

base::Result<LocalEntry> winFS::entry(std::string_view path, const pf::FindData& found) const {
  LocalEntry e;
  e.Path = std::string(path);
  e.IsDir = (found.FileAttributes & pf::kFileAttributeDirectory) != 0;
  e.Size = sizeOf(found.FileSizeHigh, found.FileSizeLow);
  e.ModTime = timeFromFiletime(found.LastWriteTime);
  // The listing already holds everything about an ordinary item, so a handle is opened for
  // placeholders alone, which keeps scans cheap.
  if (!(found.FileAttributes & pf::kFileAttributeReparsePoint)) return e;
  // A reparse point of another kind, such as a symbolic link or a junction. It is marked so that
  // scans do not descend into it and removal keeps it.
  if (!placeholderTag(found)) {
    e.Foreign = true;
    return e;
  }
  // The item can vanish between the listing and this open. The error is then ErrNotExist, which
  // walk skips.
  base::Result<pf::Handle> h = open(path, pf::kFileReadAttributes, kShareAll);
  if (!h) return base::Fail(h.error());
  closer done(*this, *h);
  base::Result<placeholderState> info = placeholderInfo(p, *h);
  if (!info)
    return base::Fail(base::Wrapf(info.error(), "read placeholder {}: {}", path, info.error()));
  e.Placeholder = info->placeholder;
  e.InSync = info->inSync;
  e.Identity = info->identity;
  if (info->placeholder && !e.IsDir) {
    // The recall attribute means that at least part of the content is not on this device and
    // reading it would fetch it.
    e.Online = (found.FileAttributes & pf::kFileAttributeRecallOnDataAccess) != 0;
    e.Pinned = (found.FileAttributes & pf::kFileAttributePinned) != 0;
    e.Unpinned = (found.FileAttributes & pf::kFileAttributeUnpinned) != 0;
  }
  return e;
}

bool winFS::placeholderTag(const pf::FindData& found) const {
  // For a reparse point, Reserved0 of the find data holds the reparse tag.
  uint32_t state =
      p.Cf().CfGetPlaceholderStateFromAttributeTag(found.FileAttributes, found.Reserved0);
  // The invalid state has every bit set, so it would pass the bit test and must be ruled out
  // first.
  return state != pf::kCfPlaceholderStateInvalid && (state & pf::kCfPlaceholderStatePlaceholder);
}

// Tells whether a folder on the way to the path is a link that is no placeholder, since following
// it could leave the root. For "a/b/c" it checks "a" and "a/b", and with self also "a/b/c".
bool winFS::throughLink(std::string_view rel, bool self) const {
  if (rel.empty()) return false;
  for (size_t at = 0; at <= rel.size();) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos && !self) return false;
    std::string_view prefix = rel.substr(0, slash);
    // A find on the exact name describes the link itself, where opening it would follow it to its
    // target.
    base::Result<pf::Files::FindFirst> found = p.Fs().FindFirstFile(windowsPath(root, prefix));
    // A prefix that cannot be found counts as no link; the operation that follows meets the
    // missing folder and reports it.
    if (found) {
      base::Ignore(p.Fs().FindClose(found->search));  // a search handle holds nothing open
      if ((found->data.FileAttributes & pf::kFileAttributeReparsePoint) &&
          !placeholderTag(found->data))
        return true;
    }
    if (slash == std::string_view::npos) return false;
    at = slash + 1;
  }
  return false;
}

LookupResult winFS::Lookup(std::string_view path) {
  LookupResult out;
  // The root is answered without asking Windows: a folder, in sync, with an empty path and no
  // identity set.
  if (path.empty()) {
    out.entry.IsDir = out.entry.Placeholder = out.entry.InSync = true;
    out.found = true;
    return out;
  }
  // Paths that are unusable or lead through a link give "not found" with no error, so the caller
  // sees them as absent.
  if (!usable(path) || throughLink(path, false)) return out;
  if (pause) pause();
  base::Result<pf::Files::FindFirst> first = p.Fs().FindFirstFile(windowsPath(root, path));
  if (!first) {
    uint32_t n = win32(first.error());
    if (n != pf::win32::kFileNotFound && n != pf::win32::kPathNotFound)
      out.err = base::Wrapf(first.error(), "look up {}: {}", path, first.error());
    return out;
  }
  base::Ignore(p.Fs().FindClose(first->search));  // a search handle holds nothing open
  // The last name is taken from the disk, not from the request: asking for "docs/README.TXT" can
  // return "docs/readme.txt". The folders above keep the spelling that was asked for.
  base::Result<LocalEntry> e = entry(join(parentRel(path), first->data.FileName), first->data);
  if (!e) {
    out.err = e.error();
    return out;
  }
  out.entry = std::move(*e);
  out.found = true;
  return out;
}

// Returns the folder's direct children. A folder that is missing or unusable gives an empty list;
// other failures are errors.
base::Result<std::vector<pf::FindData>> winFS::list(std::string_view folder) const {
  std::vector<pf::FindData> out;
  if (!usable(folder)) return out;
  std::string dir = windowsPath(root, folder);
  if (pause) pause();
  base::Result<pf::Files::FindFirst> first = p.Fs().FindFirstFile(dir + "\\*");
  if (!first) {
    uint32_t n = win32(first.error());
    if (n == pf::win32::kFileNotFound || n == pf::win32::kPathNotFound) return out;
    return base::Fail(base::Wrapf(first.error(), "list {}: {}", dir, first.error()));
  }
  auto keep = [&](pf::FindData& d) {
    if (d.FileName != "." && d.FileName != "..") out.push_back(std::move(d));
  };
  keep(first->data);
  base::Error err;
  for (;;) {
    base::Result<pf::FindData> next = p.Fs().FindNextFile(first->search);
    // Running out of files is the normal end. Another error is kept until the search is closed and
    // then fails the whole listing, since a partial list would make the missing items look
    // deleted.
    if (!next) {
      if (win32(next.error()) != pf::win32::kNoMoreFiles)
        err = base::Wrapf(next.error(), "list {}: {}", dir, next.error());
      break;
    }
    keep(*next);
  }
  base::Ignore(p.Fs().FindClose(first->search));  // a search handle holds nothing open
  if (err) return base::Fail(err);
  return out;
}

// Adds a folder's own entries first and then goes into its subfolders. The listing is complete and
// its search closed before the descent, so deep trees do not pile up open searches.
base::Error winFS::walk(std::string_view folder, std::vector<LocalEntry>& out) const {
  base::Result<std::vector<pf::FindData>> found = list(folder);
  if (!found) return found.error();
  std::vector<std::string> folders;
  for (const pf::FindData& d : *found) {
    std::string path = join(folder, d.FileName);
    base::Result<LocalEntry> e = entry(path, d);
    if (!e) {
      // Gone since the listing.
      if (base::Is(e.error(), base::ErrNotExist)) continue;
      return e.error();
    }
    // Folders behind foreign links are listed but not entered, so content elsewhere does not show
    // up as part of the root and a link cycle cannot trap the walk.
    if (e->IsDir && !e->Foreign) folders.push_back(std::move(path));
    out.push_back(std::move(*e));
  }
  for (const std::string& sub : folders)
    if (base::Error err = walk(sub, out)) return err;
  return {};
}

base::Result<std::vector<LocalEntry>> winFS::Scan(std::string_view path) {
  std::vector<LocalEntry> out;
  // Scanning the root returns what is below it, without an entry for the root; any other path gets
  // its own entry as well.
  if (path.empty()) {
    if (base::Error err = walk("", out)) return base::Fail(err);
  } else {
    LookupResult self = Lookup(path);
    if (self.err) return base::Fail(self.err);
    if (!self.found) return base::Fail(missing(path));
    out.push_back(self.entry);
    if (!self.entry.IsDir || self.entry.Foreign) return out;
    if (base::Error err = walk(self.entry.Path, out)) return base::Fail(err);
  }
  // Parents come before their children. RemoveSynced depends on this when it goes through the list
  // backwards.
  sortParentsFirst(out, [](const LocalEntry& e) -> const std::string& { return e.Path; });
  return out;
}

base::Result<std::unique_ptr<localFile>> winFS::OpenUpload(std::string_view path) {
  // Sharing for reading alone keeps other programs from writing, renaming or deleting the file
  // during the upload. The write-DAC right is there for Commit, which updates the placeholder
  // through this same handle.
  base::Result<pf::Handle> h = open(path, pf::kGenericRead | pf::kWriteDac, pf::kFileShareRead);
  if (!h) return base::Fail(h.error());
  base::Result<pf::FileInformation> info = p.Fs().GetFileInformationByHandle(*h);
  if (!info) {
    // Closed by hand on each failure, because on success the handle goes to the winFile and a
    // closer would shut it too early.
    close(*h);
    return base::Fail(base::Wrapf(info.error(), "stat {}: {}", path, info.error()));
  }
  if (info->FileAttributes & pf::kFileAttributeDirectory) {
    close(*h);
    return base::Fail(base::Newf("{} is a folder", path));
  }
  base::Result<placeholderState> state = placeholderInfo(p, *h);
  if (!state) {
    close(*h);
    return base::Fail(base::Wrapf(state.error(), "read placeholder {}: {}", path, state.error()));
  }
  return std::make_unique<winFile>(p, *h, std::string(path),
                                   sizeOf(info->FileSizeHigh, info->FileSizeLow),
                                   timeFromFiletime(info->LastWriteTime), state->placeholder);
}

std::vector<base::Error> winFS::CreatePlaceholders(std::string_view parent,
                                                   const std::vector<syncengine::Item>& items) {
  // The result has one error per item, in the items' order; an empty error means the placeholder
  // was created.
  std::vector<base::Error> errs(items.size());
  if (items.empty()) return errs;
  // The parent itself is checked too, since the new items would land inside it if it were a link.
  if (!usable(parent) || throughLink(parent, true)) {
    std::fill(errs.begin(), errs.end(), missing(parent));
    return errs;
  }
  base::Result<createInfoList> infos = createInfos(items, p.Clock());
  if (!infos) {
    std::fill(errs.begin(), errs.end(), infos.error());
    return errs;
  }
  // A name Windows cannot hold never reaches it: it would be changed there
  // (a trailing dot dropped, bytes that are not UTF-8 replaced) or name
  // something else (a device, a pattern, another folder), and the
  // placeholder would not stand at the item's path.
  std::vector<pf::CfPlaceholderCreateInfo> batch;
  // Maps a place in the batch back to the item. If the second of three items is refused, at holds
  // 0 and 2, and the result of batch entry 1 goes to errs[2].
  std::vector<size_t> at;
  for (size_t i = 0; i < items.size(); ++i) {
    if (base::Error bad = creatableName(items[i].Name)) {
      errs[i] = bad;
    } else {
      batch.push_back(infos->entries[i]);
      at.push_back(i);
    }
  }
  if (batch.empty()) return errs;
  // Windows goes on after a failed entry and says in each entry how it
  // went; the call's own result and count add nothing to that.
  base::Ignore(cfCreatePlaceholders(p, windowsPath(root, parent), batch.data(),
                                    static_cast<uint32_t>(batch.size()), pf::kCfCreateFlagNone)
                   .err);
  for (size_t k = 0; k < batch.size(); ++k) errs[at[k]] = placeholderResult(batch[k].Result);
  return errs;
}

// Gives a placeholder the item's new identity, size and times and drops its old data. Local
// changes stop it with ErrLocalChanged. With pinnedAgain, a pinned file is updated too and its new
// content is fetched afterwards.
base::Error winFS::refresh(std::string_view path, const syncengine::Item& item, uint32_t access,
                           uint32_t share, bool pinnedAgain) {
  base::Result<std::string> blob = Identity{item.ID, item.Version}.Encode();
  if (!blob) return blob.error();
  base::Result<pf::Handle> h = open(path, access, share);
  if (!h) return h.error();
  // Zero attributes and a zero creation time tell Windows to leave those as they are, so a refresh
  // keeps the local attributes and creation date.
  pf::CfFsMetadata meta = fsMetadata(0, item, p.Clock());
  meta.BasicInfo.CreationTime = 0;
  bool fetch = false;
  base::Error err;
  {
    closer done(*this, *h);
    err = cfUpdatePlaceholder(p, *h, &meta, *blob, kRefreshFlags);
    // Without pinnedAgain the pinned error goes back to the caller and the file stays as it was.
    if (pinnedAgain && win32(err) == pf::win32::kCloudFilePinned) {
      // A pinned file refuses to lose its data: unpin, update, pin again,
      // and fetch the new content.
      if (base::Error unpin =
              cfSetPinStateFlags(p, *h, pf::kCfPinStateUnspecified, pf::kCfSetPinFlagNone))
        return unpin;
      err = cfUpdatePlaceholder(p, *h, &meta, *blob, kRefreshFlags);
      // The pin is set again even when the second update failed, so the user's choice to keep the
      // file survives. The update's error takes precedence over the pin's.
      base::Error repin = cfSetPinStateFlags(p, *h, pf::kCfPinStatePinned, pf::kCfSetPinFlagNone);
      if (!err) err = repin;
      fetch = !err;
    }
  }
  // Runs after the block has closed the handle: Refresh opens without sharing, so a download
  // started earlier could find the file in use.
  if (fetch) hydrateLater(path);
  if (win32(err) == pf::win32::kCloudFileNotInSync) return changed(path);
  return err;
}

base::Error winFS::Refresh(std::string_view path, const syncengine::Item& item) {
  // Sharing nothing means the open fails with ErrFileInUse while another program has the file open
  // for reading or writing, so data is not dropped under it.
  return refresh(path, item, pf::kGenericRead | pf::kWriteDac | pf::kFileWriteAttributes, 0,
                 /*pinnedAgain=*/true);
}

base::Error winFS::RefreshStale(std::string_view path, const syncengine::Item& item) {
  // Shares everything and asks for no data access, so it also works on a file other programs have
  // open.
  return refresh(path, item, pf::kWriteDac | pf::kFileWriteAttributes | pf::kFileReadAttributes,
                 kShareAll, /*pinnedAgain=*/false);
}

void winFS::hydrateLater(std::string_view path) const {
  // The task can outlive this call, so it takes its own copies of the view and the path. It is
  // mutable because Download is not const.
  tasks.Go([fs = *this, rel = std::string(path)](const base::Context& ctx) mutable {
    if (base::Error err = fs.Download(ctx, rel))
      fs.log.Warn("could not download the new content of a file kept on this device",
                  {{"path", rel}, {"err", err}});
  });
}

base::Error winFS::Download(const base::Context& ctx, std::string_view path) {
  // The context is checked before the work starts; the hydration call itself does not receive it.
  if (base::Error err = ctx.Err()) return err;
  base::Result<pf::Handle> h = open(path, pf::kFileReadAttributes, kShareAll);
  if (!h) return h.error();
  closer done(*this, *h);
  // Offset 0 and length -1 stand for the whole file.
  return cfHydratePlaceholder(p, *h, 0, -1);
}

base::Error winFS::Dehydrate(std::string_view path) {
  base::Result<pf::Handle> h = open(path, pf::kWriteDac | pf::kFileReadAttributes, kShareAll);
  if (!h) return h.error();
  base::Error err;
  {
    closer done(*this, *h);
    err = cfDehydratePlaceholder(p, *h, 0, -1);
  }
  // A pinned file is reported like a busy one: its data has to stay for now, which is no failure
  // of the file itself.
  switch (win32(err)) {
    case pf::win32::kCloudFileNotInSync:
      return changed(path);
    case pf::win32::kSharingViolation:
    case pf::win32::kCloudFilePinned:
      return inUse(path);
    default:
      return err;
  }
}

base::Error winFS::Rebind(std::string_view path, const Identity& id) {
  base::Result<std::string> blob = id.Encode();
  if (!blob) return blob.error();
  base::Result<pf::Handle> h = open(path, pf::kWriteDac | pf::kFileReadAttributes, kShareAll);
  if (!h) return h.error();
  closer done(*this, *h);
  // Replaces the identity and nothing else. With no metadata and no flags, content, times and the
  // in-sync state stay as they were, unlike in MarkInSync.
  return cfUpdatePlaceholder(p, *h, nullptr, *blob, pf::kCfUpdateFlagNone);
}

base::Error winFS::MarkInSync(std::string_view path, const Identity& id) {
  base::Result<std::string> blob = id.Encode();
  if (!blob) return blob.error();
  // Write sharing is left out so that no program can open the file for writing between the check
  // below and the update.
  base::Result<pf::Handle> h = open(path, pf::kWriteDac | pf::kFileReadAttributes,
                                    pf::kFileShareRead | pf::kFileShareDelete);
  if (!h) return h.error();
  closer done(*this, *h);
  base::Result<pf::FileInformation> info = p.Fs().GetFileInformationByHandle(*h);
  if (!info) return base::Wrapf(info.error(), "stat {}: {}", path, info.error());
  // While the recall attribute is set, the content is not fully here. Once it is gone the file may
  // have been downloaded and edited, so marking it in sync could hide a local change.
  if (!(info->FileAttributes & pf::kFileAttributeRecallOnDataAccess))
    return base::Wrapf(ErrLocalChanged, "{}: downloaded meanwhile: {}", path, ErrLocalChanged);
  return cfUpdatePlaceholder(p, *h, nullptr, *blob, pf::kCfUpdateFlagMarkInSync);
}

base::Error winFS::SetFolderIdentity(std::string_view path, const Identity& id) {
  base::Result<std::string> blob = id.Encode();
  if (!blob) return blob.error();
  base::Result<pf::Handle> h = open(path, pf::kWriteDac | pf::kFileReadAttributes, kShareAll);
  if (!h) return h.error();
  closer done(*this, *h);
  // The state decides the call: an existing placeholder can be updated, while an ordinary folder
  // must first be converted into one.
  base::Result<placeholderState> state = placeholderInfo(p, *h);
  if (!state) return state.error();
  if (state->placeholder)
    return cfUpdatePlaceholder(
        p, *h, nullptr, *blob,
        pf::kCfUpdateFlagMarkInSync | pf::kCfUpdateFlagDisableOnDemandPopulation);
  // On-demand population stays off: the folder is already whole here.
  return cfConvertToPlaceholder(p, *h, *blob, pf::kCfConvertFlagMarkInSync);
}

base::Error winFS::Rename(std::string_view from, std::string_view to) {
  // The root has an empty path and cannot be renamed.
  if (!usable(from) || from.empty())
    return base::Wrapf(base::ErrNotExist, "rename {} to {}: {}", from, to, base::ErrNotExist);
  if (base::Error bad = checkWindowsPath(to))
    return base::Wrapf(bad, "rename {} to {}: {}", from, to, bad);
  // Just the folders above each end are checked, so a link can itself be renamed, but nothing is
  // moved through one.
  if (throughLink(from, false) || throughLink(to, false))
    return base::Wrapf(base::ErrNotExist, "rename {} to {}: {}", from, to, base::ErrNotExist);
  // With no flags, Windows neither replaces an existing target nor copies to another volume. A
  // taken name comes back as ErrExist.
  base::Error err = p.Fs().MoveFileEx(windowsPath(root, from), windowsPath(root, to), 0);
  if (!err) return {};
  switch (win32(err)) {
    case pf::win32::kAlreadyExists:
    case pf::win32::kFileExists:
      return base::Wrapf(base::ErrExist, "rename {}: {}", from, base::ErrExist);
    case pf::win32::kSharingViolation:
      return base::Wrapf(ErrFileInUse, "rename {}: {}", from, ErrFileInUse);
    default:
      return base::Wrapf(err, "rename {} to {}: {}", from, to, err);
  }
}

// Deletes one item if it is a placeholder and, for a file, in sync. A result with neither removed
// nor an error means the item was kept on purpose.
winFS::removal winFS::removeOne(std::string_view path, bool folder) const {
  // The state is read and the deletion set through one handle that shares nothing, so another
  // program cannot write to the file in between.
  base::Result<pf::Handle> h = open(path, pf::kDelete | pf::kFileReadAttributes, 0);
  if (!h) return {false, h.error()};
  base::Result<placeholderState> state = placeholderInfo(p, *h);
  if (!state) {
    close(*h);
    return {false, state.error()};
  }
  // A file that is not in sync may hold changes not yet uploaded. A folder has no content of its
  // own to lose, so being a placeholder is enough.
  if (!state->placeholder || !(folder || state->inSync)) {
    close(*h);
    return {false, {}};
  }
  base::Error err = p.Fs().SetFileDisposition(*h, true);
  // The deletion happens as the handle closes.
  base::Error closed = p.Fs().CloseHandle(*h);
  // A failure to mark the item takes precedence over one from closing; either means it was not
  // removed.
  if (!err) err = closed;
  // Something inside the folder was kept or has just been added, so the folder stays as well.
  if (win32(err) == pf::win32::kDirNotEmpty) return {false, {}};
  return {!err, err};
}

// A folder is scanned with everything below it. A single file needs no scan: its entry carries
// just the path, and removeOne reads the state through the handle.
base::Result<std::vector<LocalEntry>> removalList(localFS& fs, std::string_view path, bool folder) {
  if (folder) return fs.Scan(path);
  LocalEntry one;
  one.Path = std::string(path);
  return std::vector<LocalEntry>{std::move(one)};
}

base::Error keptItems(std::string_view path, int kept) {
  if (kept > 0) return base::Newf("{}: kept {} items that are not in Nimbo", path, kept);
  return {};
}

base::Error winFS::RemoveSynced(std::string_view path, bool folder) {
  base::Result<std::vector<LocalEntry>> listed = removalList(*this, path, folder);
  if (!listed) return listed.error();
  std::vector<LocalEntry>& list = *listed;
  int kept = 0;
  // Going backwards removes children before their parents: for "a", "a/b" and "a/b/c.txt" the file
  // goes first and "a" last. Windows refuses to delete a folder that still has items.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->Foreign) {
      ++kept;
      continue;
    }
    removal r = removeOne(it->Path, it->IsDir);
    if (r.err) {
      if (base::Is(r.err, base::ErrNotExist)) continue;  // already gone
      return r.err;
    }
    // Folders that stay because of a kept item count too: an ordinary file at "a/b/c.txt" keeps
    // "a/b" and "a" as well, which makes 3.
    if (!r.removed) ++kept;
  }
  return keptItems(path, kept);
}

base::Error winFS::revert(std::string_view path) const {
  base::Result<pf::Handle> h = open(path, pf::kWriteDac | pf::kFileReadAttributes, kShareAll);
  if (!h) return h.error();
  closer done(*this, *h);
  // Reverting strips the cloud state, so the item becomes an ordinary file or folder again.
  return cfRevertPlaceholder(p, *h);
}

base::Result<bool> winFS::fullyHydrated(std::string_view path, const LocalEntry& e) const {
  base::Result<pf::Handle> h = open(path, pf::kFileReadAttributes, kShareAll);
  if (!h) return base::Fail(h.error());
  closer done(*this, *h);
  base::Result<PlaceholderStandardInfo> info = cfGetPlaceholderStandardInfo(p, *h);
  if (!info) return base::Fail(info.error());
  // Compares the bytes on disk with the size in the entry passed in. With 4096 of 10000 bytes
  // present the answer is no; an empty file counts as complete.
  return info->info.OnDiskDataSize >= e.Size;
}

// The open file ------------------------------------------------------------------

winFile::winFile(pf::Platform& p, pf::Handle h, std::string rel, int64_t size, base::Time mod,
                 bool placeholder)
    : p(p), h(h), rel(std::move(rel)), size(size), mod(mod), placeholder(placeholder) {}

winFile::~winFile() {
  base::Ignore(Close());  // only read through; the owner closes it first when it cares
}

base::Error winFile::Close() {
  if (closed) return {};
  // Set before the handle is closed, so a later Close, including the destructor's, does not close
  // it twice even if this one failed.
  closed = true;
  return p.Fs().CloseHandle(h);
}

// Marks the file as synced under the given identity, through the handle the upload read from. That
// handle has kept writers out since it was opened, so the mark belongs to the content that was
// read.
base::Error winFile::Commit(const Identity& id) {
  if (closed) return base::Newf("{}: file already closed", rel);
  base::Result<std::string> blob = id.Encode();
  if (!blob) return blob.error();
  if (placeholder) return cfUpdatePlaceholder(p, h, nullptr, *blob, pf::kCfUpdateFlagMarkInSync);
  if (base::Error err = cfConvertToPlaceholder(p, h, *blob, pf::kCfConvertFlagMarkInSync))
    return err;
  // After a conversion, another Commit on this file has to update the placeholder instead of
  // converting it again.
  placeholder = true;
  return {};
}

// One call reads at most 1 GiB (1073741824 bytes) however large n is, so callers must go by the
// returned count.
base::Result<size_t> winFile::Read(char* buf, size_t n) {
  if (closed) return base::Fail(base::Newf("read {}: file already closed", rel));
  // ReadFile takes a 32-bit length; a shorter read is a read all the same.
  uint32_t want = static_cast<uint32_t>(std::min<size_t>(n, size_t{1} << 30));
  base::Result<uint32_t> got = p.Fs().ReadFile(h, buf, want);
  if (got) return size_t{*got};
  // Another program locked a range: like a sharing violation, the file is
  // busy, not broken.
  if (win32(got.error()) == pf::win32::kLockViolation)
    return base::Fail(
        base::Errorf({ErrFileInUse, got.error()}, fmt::format("read {}: {}", rel, got.error())));
  return base::Fail(base::Wrapf(got.error(), "read {}: {}", rel, got.error()));
}

base::Result<int64_t> winFile::Seek(int64_t offset, int whence) {
  if (closed) return base::Fail(base::Newf("seek {}: file already closed", rel));
  uint32_t method;
  switch (whence) {
    case SEEK_SET:
      method = pf::kFileBegin;
      break;
    case SEEK_CUR:
      method = pf::kFileCurrent;
      break;
    case SEEK_END:
      method = pf::kFileEnd;
      break;
    default:
      return base::Fail(base::Newf("seek {}: invalid argument", rel));
  }
  // Returns the new position counted from the start of the file, whichever origin was used.
  base::Result<int64_t> at = p.Fs().SetFilePointer(h, offset, method);
  if (!at) return base::Fail(base::Wrapf(at.error(), "seek {}: {}", rel, at.error()));
  return *at;
}

}  // namespace davevizida::winsync
