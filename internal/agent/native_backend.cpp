// The Explorer-folder mode: the storage as a Cloud Files sync root served by
// this program, with the sync engine and the provider opened and closed here,
// and the release at sign-out that moves what was only on this computer out
// of the way.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/agent/drive_internal.h"
#include "internal/agent/internal.h"
#include "internal/agent/native_backend.h"
#include "internal/agent/native_internal.h"
#include "internal/agent/native_root.h"
#include "internal/agent/storage.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/cloud_front.h"
#include "internal/platform/drives.h"
#include "internal/platform/move_items.h"
#include "internal/platform/remove_all.h"
#include "internal/version/version.h"
#include "internal/winsync/provider.h"
#include "pkg/nimbo/client.h"
#include "pkg/syncengine/engine.h"

namespace davevizida::agent {

namespace {

// The buffer starts zeroed and its last byte is held back from gethostname, so even a name cut to
// fit ends in a zero. A failure gives an empty name.
std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// readlink writes no terminating zero, so the string is built from the length it returns. An error
// or an empty link gives an empty path.
std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// stat follows symbolic links, and any failure of it counts as "not there", including a mount
// whose server has died.
bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string nativeAccountKey(std::string_view email) {
  std::string out;
  for (char c : base::ToLower(email)) {
    if (c == '@') {
      out += "_at_";
    } else if (c == '/' || c == '\\' || c == ':') {
      out += '_';
    } else {
      out += c;
    }
  }
  return out;
}

// A non-null prov is what "running" means. Start sets eng, prov, root and acct together once
// everything has succeeded; Stop clears eng and prov but leaves root and acct, because Forget
// stops first and still needs the account. The provider holds a plain pointer to the engine, so it
// has to be stopped before the engine is closed.
class nativeBackend : public Backend,
                      public Keeper,
                      public SyncRootUnregisterer,
                      public logoutNoter {
 public:
  nativeBackend(paths::Dirs dirs, Deps deps, logging::Logger log, nativePlace place)
      : dirs(std::move(dirs)),
        deps(std::move(deps)),
        log(std::move(log)),
        place(std::move(place)) {}
  // During destruction the call reaches this class's own Stop, and it returns at once when nothing
  // is running.
  ~nativeBackend() override {
    base::Ignore(Stop(base::Context()));  // nothing to tell at the end
  }

  std::optional<Stats> Check(const base::Context& ctx) override;
  base::WithError<int> Expedite(const base::Context& ctx) override;
  base::Error Forget(const base::Context& ctx) override;
  std::string Name() override { return "Windows Cloud Files"; }
  base::Result<std::vector<rclone::QueueItem>> Pending(const base::Context& ctx) override;
  base::Error Refresh(const base::Context& ctx) override;
  base::Result<Started> Start(const base::Context& ctx, const nimbo::Account& account,
                              const config::Settings& settings, const nimbo::Info& info) override;
  base::Error Stop(const base::Context& ctx) override;

  base::Result<KeepResult> Keep(const base::Context& ctx, std::string_view path) override;
  base::Result<bool> Lookup(const base::Context& ctx, std::string_view path) override;
  base::Error Release(const base::Context& ctx, std::string_view path) override;

  base::Error Unregister(const base::Context& ctx, std::string_view email) override;
  // Forget writes the note, and it stays readable until the next Forget clears it.
  std::string LogoutNote() override {
    base::MutexLock lock(mu);
    return note;
  }

 private:
  std::string stateDir(std::string_view email) const {
    return dirs.Cache + "/native/" + nativeAccountKey(email);
  }
  winsync::Options options(std::string_view email) const;
  // The provider while it serves, and the folder it serves.
  std::pair<std::shared_ptr<winsync::Provider>, std::string> running() EXCLUDES(mu);
  // The root's files that are there without the front: the backing folder.
  bool folderThere() const { return dirExists(place.localRoot) || dirExists(place.userRoot); }
  // What a release left in the backing folder, moved where the user sees it.
  base::Error unpack() const { return place.unpack ? place.unpack() : base::Error(); }

  const paths::Dirs dirs;
  const Deps deps;
  const logging::Logger log;
  const nativePlace place;

  // Start and Stop hold this for their whole run, mounting and unmounting included. The other
  // methods hold it just long enough to copy or set fields, and must let go of it before they call
  // Stop, which takes it again.
  base::Mutex mu;
  std::unique_ptr<syncengine::Engine> eng GUARDED_BY(mu);
  std::shared_ptr<winsync::Provider> prov GUARDED_BY(mu);
  std::string root GUARDED_BY(mu);
  // Empty until a Start has succeeded on this object; Pending and Forget then work with an empty
  // address.
  std::string acct GUARDED_BY(mu);
  std::string note GUARDED_BY(mu);
};

// The running provider, the temporary one in Pending and both kinds of release are described by
// this one function, so they agree on the provider ID and the state folder. UnregisterAll gets it
// with an empty address, as no single account is meant.
winsync::Options nativeBackend::options(std::string_view email) const {
  winsync::Options o;
  o.ProviderName = "Nimbo Zovaz";
  o.ProviderVersion = version::Version();
  o.ProviderID = std::string(kNativeProviderID);
  o.DisplayName = "Nimbo";
  o.IconPath = selfExe() + ",0";
  o.AccountID = std::string(email);
  o.DeviceName = hostName();
  o.StateDir = stateDir(email);
  o.Logger = log.With({{"component", "winsync"}});
  return o;
}

// The shared pointer keeps the provider object alive after the lock is let go, so a long call on
// it does not hold up the other methods.
std::pair<std::shared_ptr<winsync::Provider>, std::string> nativeBackend::running() {
  base::MutexLock lock(mu);
  return {prov, root};
}

base::Result<Started> nativeBackend::Start(const base::Context& ctx, const nimbo::Account& account,
                                           const config::Settings&, const nimbo::Info&) {
  base::MutexLock lock(mu);
  // A second Start changes nothing and answers the folder already served; it does not compare the
  // account.
  if (prov) return Started{root, ""};
  // The state folder must exist before the engine opens its database in it.
  std::string state = stateDir(account.Email);
  if (base::Error err = config::MkdirAll(state)) return base::Fail(err);
  std::shared_ptr<nimbo::Client> client = nimbo::NewClient(account.Email, account.Password);
  client->AuthURL = deps.AuthURL;
  syncengine::Options eo;
  eo.DeviceName = hostName();
  auto opened = syncengine::Engine::Open(std::make_shared<syncengine::ClientRemote>(client),
                                         state + "/sync.db", eo);
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<syncengine::Engine> engine = std::move(*opened);
  // The provider receives the engine as a plain pointer; ownership stays with the engine variable
  // here and moves to eng on success.
  std::shared_ptr<winsync::Provider> p =
      winsync::New(*place.platform, engine.get(), place.providerRoot, options(account.Email));
  base::Error err = p->Start(ctx);
  // The folder is shown only once the provider serves it. If showing it fails, the provider is
  // stopped again, so a failed Start leaves nothing running.
  if (!err && place.present) {
    err = place.present(ctx);
    if (err) base::Ignore(p->Stop());  // the start's own error is the one to tell
  }
  if (err) {
    // The provider goes before the engine it points to is closed.
    p.reset();
    base::Ignore(engine->Close());  // nothing was written that a close could lose
    // Only a system without Cloud Files becomes a configError, which callers can tell apart with
    // isConfigError; other errors pass through as they are.
    if (base::Is(err, winsync::ErrCloudFilesUnavailable))
      return base::Fail(base::MakeError<configError>(
          base::Wrapf(err, "the Explorer folder mode needs 64-bit Windows 10 or newer: {}", err)));
    return base::Fail(err);
  }
  // The fields are set last, so after any failure above prov is still null and Start can be tried
  // again.
  eng = std::move(engine);
  prov = std::move(p);
  root = place.userRoot;
  acct = account.Email;
  return Started{root, ""};
}

base::Error nativeBackend::Stop(const base::Context&) {
  base::MutexLock lock(mu);
  // Makes a repeated Stop, or one before any Start, succeed. Past this point eng is set too, as
  // the two are set and cleared together.
  if (!prov) return {};
  // The front goes first, so that no program meets a provider that stopped;
  // its unmount waits for no program.
  base::Error front = place.withdraw ? place.withdraw() : base::Error();
  if (front) log.Warn("unmount the Nimbo folder", {{"err", front}});
  // Provider first, then engine. An error from the provider does not keep the engine from closing,
  // and both pointers are cleared either way, so the backend counts as stopped even when an error
  // is answered.
  base::Error err = prov->Stop();
  prov.reset();
  base::Error closed = eng->Close();
  eng.reset();
  // The provider's error wins over the engine's; a failed unmount is only logged.
  return err ? err : closed;
}

std::optional<Stats> nativeBackend::Check(const base::Context&) {
  // No provider means no statistics at all, which differs from statistics full of zeros.
  auto [p, r] = running();
  if (!p) return std::nullopt;
  winsync::Status s = p->Status();
  Stats out;
  out.Location = r;
  out.UploadsQueued = s.Waiting;
  out.UploadsInProgress = s.Uploading;
  out.ErroredFiles = s.Errors;
  out.Offline = s.Offline;
  out.OfflineSince = s.OfflineSince;
  out.OfflineReason = shortReason(s.OfflineError);
  // The delete counters are passed on only while deletions are under way; otherwise the totals of
  // a finished batch would go on being shown as queued.
  if (s.Deleting > 0) {
    out.DeletesQueued = s.DeletesTotal;
    out.DeletesDone = s.DeletesDone;
    out.DeletesFailed = s.DeletesFailed;
  }
  // The time is set only when the latest error is a quota refusal, so a later error of another
  // kind hides an earlier refusal.
  if (isQuotaRefusal(s.LastError)) out.QuotaRefusedAt = s.LastErrorAt;
  return out;
}

base::WithError<int> nativeBackend::Expedite(const base::Context&) {
  auto [p, r] = running();
  if (!p) return {0, {}};
  // Read before SyncNow, so the answer is how many files were waiting when the call came, not how
  // many are left after it.
  int64_t waiting = p->Status().Waiting;
  return {static_cast<int>(waiting), p->SyncNow()};
}

base::Error nativeBackend::Refresh(const base::Context&) {
  auto [p, r] = running();
  // Not being connected is an error here, while Expedite and Release answer success in the same
  // state.
  if (!p) return ErrFolderNotConnected;
  return p->Refresh();
}

base::Result<std::vector<rclone::QueueItem>> nativeBackend::Pending(const base::Context&) {
  std::shared_ptr<winsync::Provider> p;
  std::string email;
  {
    base::MutexLock lock(mu);
    p = prov;
    email = acct;
  }
  if (!p) {
    // With no provider running, files may still wait in the backing folder from an earlier run;
    // without that folder there can be none.
    if (!dirExists(place.localRoot)) return std::vector<rclone::QueueItem>{};
    // Without Cloud Files nothing here is the provider's to upload.
    if (place.platform->Resolve("cldapi.dll", "CfConnectSyncRoot"))
      return std::vector<rclone::QueueItem>{};
    // A temporary provider with no engine and never started: it serves only to list the pending
    // files, so it needs no sign-in or network.
    p = winsync::New(*place.platform, nullptr, place.providerRoot, options(email));
  }
  auto files = p->Pending();
  if (!files) {
    // Cloud Files missing means nothing is pending, the same answer as in the check above.
    if (base::Is(files.error(), winsync::ErrCloudFilesUnavailable))
      return std::vector<rclone::QueueItem>{};
    return base::Fail(files.error());
  }
  std::vector<rclone::QueueItem> out;
  out.reserve(files->size());
  for (const winsync::PendingFile& f : *files) {
    rclone::QueueItem item;
    item.Name = f.Path;
    item.Size = f.Size;
    out.push_back(std::move(item));
  }
  return out;
}

// Signs the account out of the folder in a fixed order: stop, release the sync root, unpack what
// is left into the folder the user sees, move the local-only files to the leftovers, and remove
// the state last. Only errors of the release and of the state removal are answered; a failed move
// reaches the user through the note and the log.
base::Error nativeBackend::Forget(const base::Context& ctx) {
  base::Ignore(Stop(ctx));  // a provider that would not stop cleanly is released all the same
  std::string email;
  {
    // The old note goes before any early return, so a sign-out with nothing to tell does not
    // repeat the previous one.
    base::MutexLock lock(mu);
    email = acct;
    note.clear();
  }
  if (!folderThere()) return {};
  base::Error released = winsync::Unregister(*place.platform, place.providerRoot,
                                             winsync::UnregisterRemoveSynced, options(email));
  // Without Cloud Files there is no sync root to release, so the files and the state are left
  // untouched and the sign-out succeeds.
  if (base::Is(released, winsync::ErrCloudFilesUnavailable)) return {};
  std::string dest = localOnlyDest();
  // The sign-out goes on after a failed release (the account's password is
  // gone afterwards), so what was only on this computer still moves to the
  // leftovers: left in the folder, it would be taken for the next account's
  // own new files there.
  if (released) log.Warn("releasing the Nimbo folder", {{"err", released}});
  // Must come before the move, which looks in userRoot while the release leaves its files in the
  // backing folder. If it fails the move is skipped, and its error takes the place of the move's
  // in the note.
  base::Error moveErr = unpack();
  base::WithError<int64_t> moved{0, {}};
  if (!moveErr) moved = moveLocalOnly(place.userRoot, dest);
  if (moveErr) moved.err = moveErr;
  if (moved.err)
    log.Warn("moving files that were only on this computer",
             {{"from", place.userRoot}, {"to", dest}, {"err", moved.err}});
  // An empty text means there is nothing to tell, and the note stays cleared.
  std::string text = localOnlyNote(moved.value, dest, place.userRoot, moved.err);
  if (!text.empty()) {
    log.Info("files that were only on this computer kept", {{"files", moved.value}, {"to", dest}});
    base::MutexLock lock(mu);
    note = text;
  }
  // Without a known account the state of every account under "native" goes, since there is no
  // telling which one is meant. In that case an error of the removal is dropped below.
  base::Error removed =
      platform::RemoveAll(email.empty() ? dirs.Cache + "/native" : stateDir(email));
  if (email.empty()) removed = {};
  return base::Join({released, removed});
}

// Unlike Forget, this asks the release to keep the local files, moves nothing to the leftovers and
// does not remove the state folder.
base::Error nativeBackend::Unregister(const base::Context& ctx, std::string_view email) {
  base::Ignore(Stop(ctx));  // the release below works without a running provider
  base::Error first;
  if (dirExists(place.localRoot)) {
    first = winsync::Unregister(*place.platform, place.providerRoot, winsync::UnregisterKeepLocal,
                                options(email));
    if (base::Is(first, winsync::ErrCloudFilesUnavailable)) return {};
    // Unpacks only after a successful release; Forget does so even after a failed one.
    if (!first) first = unpack();
  }
  // Runs even if the first release failed, or if the folder was not there, so that other roots of
  // this provider are released too. Both errors are answered together.
  base::Error all = winsync::UnregisterAll(*place.platform, options(""));
  return base::Join({first, all});
}

base::Result<bool> nativeBackend::Lookup(const base::Context&, std::string_view path) {
  auto [p, r] = running();
  if (!p) return base::Fail(ErrFolderNotConnected);
  // Looks in the backing folder, not in the one the user opens, so the answer does not pass
  // through the front.
  return lookupLocal(place.localRoot, path);
}

base::Result<KeepResult> nativeBackend::Keep(const base::Context& ctx, std::string_view path) {
  auto [p, r] = running();
  if (!p) return base::Fail(ErrFolderNotConnected);
  // Pinned before the walk: if that fails, nothing is fetched.
  if (base::Error err = p->SetPinned(path, true)) return base::Fail(err);
  // Without closing slashes, the "+ 1" below skips exactly the one separator between the root and
  // the rest.
  std::string localRoot = place.localRoot;
  while (localRoot.size() > 1 && localRoot.back() == '/') localRoot.pop_back();
  return keepAnswer(keepTree(ctx, localRoot, path, [&](const std::string& local, int64_t) {
    // With root "/c/Nimbo" (8 characters), "/c/Nimbo/a/b.txt" is cut at 9 and gives "a/b.txt". For
    // the root itself min gives 8 and an empty rest, where substr(9) would throw.
    std::string rel = local.substr(std::min(local.size(), localRoot.size() + 1));
    return p->Hydrate(rel);
  }));
}

base::Error nativeBackend::Release(const base::Context&, std::string_view path) {
  auto [p, r] = running();
  if (!p) return {};
  // Only takes the pin off; this call itself asks for no local content to be removed.
  return p->SetPinned(path, false);
}

namespace {

// What the release left in the backing folder goes where the user sees it,
// never over anything there.
base::Error unpackInto(const std::string& from, const std::string& to) {
  if (!dirExists(from)) return {};
  struct stat st {};
  // ENOTCONN marks a FUSE mount whose server is gone. It has to be detached first, as nothing can
  // be created or moved in there.
  if (::stat(to.c_str(), &st) != 0 && errno == ENOTCONN) {
    if (base::Error err = platform::DetachMount(to)) return err;
  }
  if (base::Error err = config::MkdirAll(to)) return err;
  auto entries = platform::WalkTree(from);
  std::vector<base::Error> errs;
  for (const std::string& path : entries) {
    // The walk covers the whole tree, but only direct children are moved, each taking its contents
    // along. With from "/s/N", "/s/N/a" has no slash after position 5 and is moved; "/s/N/a/b" has
    // one and is skipped.
    if (path == from || path.find('/', from.size() + 1) != std::string::npos) continue;
    std::string name = path.substr(from.size() + 1);
    // One failed item does not hold up the others; it stays where it was and its error is added to
    // the answer.
    if (base::Error err = platform::MoveNoReplace(path, to + "/" + name)) errs.push_back(err);
  }
  // The source folder is removed only after every move succeeded. One that is already gone is no
  // error.
  if (errs.empty() && ::rmdir(from.c_str()) != 0 && errno != ENOENT)
    errs.push_back(base::PathErrorFromErrno("remove", from, errno));
  return base::Join(std::move(errs));
}

}  // namespace

std::shared_ptr<Backend> NewNativeBackend(const paths::Dirs& dirs, const Deps& deps,
                                          const logging::Logger& log) {
  nativePlace place;
  // A plain pointer, so the platform must outlive the backend.
  place.platform = &platform::CloudPlatform();
  place.providerRoot = std::string(platform::kCloudRoot);
  place.localRoot = platform::CloudLinuxPath(platform::kCloudRoot);
  place.userRoot = NativeRoot();
  // The lambdas copy both paths, because place itself is moved away at the end of this function.
  place.unpack = [from = place.localRoot, to = place.userRoot] { return unpackInto(from, to); };
  // One front per process, as there is one platform.
  static platform::CloudFront* front = new platform::CloudFront();  // lives with the process
  place.present = [from = place.localRoot, to = place.userRoot](const base::Context&) {
    if (base::Error err = platform::PrepareFrontFolder(to, from)) return err;
    return front->Mount(platform::CloudSim(), platform::kCloudRoot, to);
  };
  place.withdraw = [] { return front->Unmount(); };
  return newNativeBackendAt(dirs, deps, log, std::move(place));
}

// Takes the place ready made, so a caller can run the backend on another platform and folder. The
// functions present, withdraw and unpack may be left unset; each is tested before use.
std::shared_ptr<Backend> newNativeBackendAt(const paths::Dirs& dirs, const Deps& deps,
                                            const logging::Logger& log, nativePlace place) {
  return std::make_shared<nativeBackend>(dirs, deps, log, std::move(place));
}

}  // namespace davevizida::agent
