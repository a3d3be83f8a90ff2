/*
 * Ties one local folder to the Windows Cloud Files platform, runs its sync loop, and takes such
 * folders apart again. Start prepares and registers the folder, connects the platform's callbacks,
 * and only then starts the watcher and two loop tasks; Stop ends the loop first and the connection
 * second. Callback work passes through spawn into fixed thread pools, one per lane, so slow reads
 * can't hold up deletes or renames. One mutex, mu, serialises the lifecycle calls, while ctxMu
 * guards just the loop context, so handlers can read it while Stop holds mu and waits for them.
 * Unregistering releases placeholders from the deepest up, then disconnects and removes the
 * registration.
 */
#include "internal/winsync/provider.h"

#include <execinfo.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <thread>

#include "internal/base/text.h"
#include "internal/platform/registry.h"
#include "internal/winsync/callbacks.h"
#include "internal/winsync/cfapi.h"
#include "internal/winsync/local_entry.h"
#include "internal/winsync/names.h"
#include "internal/winsync/provider_parts.h"
#include "internal/winsync/shell_ids.h"
#include "internal/winsync/shell_registration.h"
#include "internal/winsync/shell_removal.h"
#include "internal/winsync/syncer.h"
#include "internal/winsync/task_counter.h"
#include "internal/winsync/task_group.h"
#include "internal/winsync/task_pool.h"
#include "internal/winsync/transfers.h"

namespace davevizida::winsync {

namespace pf = platform;
namespace reg = platform::registry;

namespace {

// A handler's fault is reported with the stack of the task that caught it:
// by then C++ has unwound the frames of the throw, so what remains is the
// way from the task's start to the handler.
std::string stackText() {
  // Deeper stacks are cut at 64 frames.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The names come as one malloc'ed block, so a single free releases the array and its strings.
  // The result is null when that allocation fails; raw addresses are printed then, and freeing
  // null does nothing.
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += "\n";
    if (names != nullptr) {
      out += names[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
  }
  std::free(names);
  return out;
}

// Threads per handler lane. Reads wait on Nimbo for as long as the platform
// lets them; this program's own reads come from its few downloads at a time
// (a move out of the folder, the pinned files' slots); deletes and renames
// wait on at most a 50 s engine call each.
constexpr int kFetchThreads = 8;
constexpr int kOwnFetchThreads = 4;
constexpr int kDeleteThreads = 4;
constexpr int kRenameThreads = 4;

bool isDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Paths ------------------------------------------------------------------------

std::string volumeName(std::string_view path) {
  // For C:\Data the volume is "C:"; for \\srv\share\x it is "\\srv\share"; a path with neither
  // form gives an empty string.
  if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0]))
    return std::string(path.substr(0, 2));
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // Five characters is the shortest share path, \\a\b. A third separator in a row means that there
  // is no server name.
  if (path.size() >= 5 && sep(path[0]) && sep(path[1]) && !sep(path[2])) {
    // \\server\share
    size_t server = 2;
    while (server < path.size() && !sep(path[server])) ++server;
    if (server >= path.size() - 1) return {};
    size_t share = server + 1;
    if (sep(path[share])) return {};
    while (share < path.size() && !sep(path[share])) ++share;
    return std::string(path.substr(0, share));
  }
  return {};
}

// Normalises by text alone and never asks the disk, so the path need not exist. C:\a\.\b\..\c/
// collects a and b, drops b at "..", adds c and gives C:\a\c.
std::string cleanRoot(std::string_view in) {
  std::string volume = volumeName(in);
  std::string_view rest = in.substr(volume.size());
  bool rooted = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound is inclusive so that a trailing separator yields one last empty part, which is
  // skipped. Once end reaches rest.size(), start becomes one more than that and the loop ends.
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." removes the part before it unless that is itself a kept "..". With nothing to
      // remove, a rooted path drops it (C:\..\a becomes C:\a), while a relative path must keep it
      // to retain its meaning.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = volume;
  if (rooted) out += "\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\\";
    out += parts[i];
  }
  // A relative path that cancels itself out, such as a\.., still needs a name: the current folder.
  if (out.empty()) out.push_back('.');
  while (out.size() > 1 && out.back() == '\\') out.pop_back();
  return out;
}

// Construction ----------------------------------------------------------------

providerParts defaultParts(pf::Platform& p) {
  providerParts parts;
  // The platform is captured by reference, so it must outlive these parts and whatever the loop
  // function builds.
  parts.loop = [&p](syncengine::Engine& engine, std::shared_ptr<localFS> view,
                    std::string_view root, const Options& opt) {
    return newSyncer(p, engine, std::move(view), root, opt);
  };
  parts.shell = newShellEntry(p);
  return parts;
}

// The logger is read from opt because o has already been moved from. The shell entry and the
// syncer are still unset here; newProvider fills them in.
Provider::Provider(pf::Platform& platform, std::string r, Options o)
    : p(platform),
      root(std::move(r)),
      opt(std::move(o)),
      log(opt.Logger),
      fsTasks(std::make_unique<taskGroup>()),
      transfers(std::make_unique<winsync::transfers>()),
      loop(std::make_unique<taskCounter>()),
      handlers(std::make_unique<taskCounter>()),
      fetches(std::make_unique<taskPool>(kFetchThreads)),
      ownFetches(std::make_unique<taskPool>(kOwnFetchThreads)),
      deletes(std::make_unique<taskPool>(kDeleteThreads)),
      renames(std::make_unique<taskPool>(kRenameThreads)) {
  fs = std::make_shared<winFS>(p, root, nullptr, *fsTasks, log);
  // Not running: handlers that read the loop context see it ended.
  auto [c, stop] = base::WithCancel(base::Context());
  stop();
  base::MutexLock lock(ctxMu);
  ctx = c;
  cancel = stop;
}

// Stop waits for the loop tasks and the handlers, so the task group lent to fs ends only after
// those users of fs are done. Calling it on a provider that was stopped before, or never started,
// is harmless.
Provider::~Provider() {
  base::Ignore(Stop());  // always succeeds
  fsTasks->Stop();
}

// Without an engine, or without a loop function, the provider has no syncer: Start refuses, but
// Pending and Unregister still work. unregisterRoot relies on this.
std::unique_ptr<Provider> newProvider(pf::Platform& p, syncengine::Engine* engine,
                                      std::string_view root, Options opt,
                                      const providerParts& parts) {
  setDefaults(opt);
  std::unique_ptr<Provider> prov(new Provider(p, cleanRoot(root), std::move(opt)));
  prov->shell = parts.shell;
  if (engine == nullptr || !parts.loop) return prov;
  prov->sync = parts.loop(*engine, prov->fs, prov->root, prov->opt);
  if (prov->sync) {
    // The gate lives in the syncer, which itself needs a view to be built, so the pausing view can
    // be swapped in only afterwards. The provider's own fs stays without the pause. The view holds
    // a bare pointer to the gate and must not be used after the syncer is gone.
    quiet* gate = &prov->sync->quiet();
    prov->sync->useView(std::make_shared<winFS>(prov->fs->withPause([gate] { gate->pause(); })));
  }
  return prov;
}

std::unique_ptr<Provider> New(pf::Platform& p, syncengine::Engine* engine, std::string_view root,
                              Options opt) {
  return newProvider(p, engine, root, std::move(opt), defaultParts(p));
}

// Takes ctxMu and not mu: Stop holds mu while it waits for handlers, so a handler that asked for
// mu here would deadlock with it.
base::Context Provider::loopContext() {
  base::MutexLock lock(ctxMu);
  return ctx;
}

// Lifecycle -------------------------------------------------------------------

base::Error Provider::Start(const base::Context&) {
  base::MutexLock lock(mu);
  // A second Start succeeds without doing anything.
  if (running) return {};
  if (!sync) return base::New("winsync: provider has no sync engine");
  if (base::Error err = prepare()) return err;
  if (base::Error err = register_()) return err;
  if (shell) {
    auto route = shell->registerShell(root, log, opt);
    if (!route) {
      // The folder syncs without its Explorer entry, so this failure is reported in the log and
      // the status but does not end Start.
      log.Warn("Explorer navigation pane entry not created", {{"err", route.error()}});
      sync->track().generalError(base::Wrapf(route.error(), "Explorer entry: {}", route.error()),
                                 sync->now());
    } else {
      shellRoute = *route;
    }
  }
  // The loop context is in place before the first callback can arrive; a
  // later failure ends it again.
  auto [loopCtx, loopCancel] = base::WithCancel(base::Context());
  {
    base::MutexLock c(ctxMu);
    ctx = loopCtx;
    cancel = loopCancel;
  }
  if (base::Error err = connect()) {
    // Only the context needs undoing here, as connect has taken back its own key. The registration
    // stays, and a later Start updates it.
    loopCancel();
    return err;
  }
  // The watcher's callbacks and the loop tasks hold this bare pointer. That holds up because
  // stopLoop stops the watcher and waits for the tasks, and the destructor runs it before the
  // syncer is destroyed.
  syncLoop* s = sync.get();
  auto w = s->startWatcher(
      root, [s](std::string_view rel) { s->localChanged(rel); }, [s] { s->localOverflow(); }, log);
  if (!w) {
    // The context ends before disconnect, so that handlers watching it can give up instead of
    // prolonging the wait there.
    loopCancel();
    disconnect();
    return w.error();
  }
  watch = std::move(*w);
  loop->reopen();
  // Both tasks share one context, so a single cancel ends them. Deletes have a task of their own
  // and don't wait for the main run.
  loop->go([s, loopCtx] { s->run(loopCtx); });
  loop->go([s, loopCtx] { s->runDeletes(loopCtx); });
  // Set only once everything is up. Until then stopLoop does nothing, which is why each failure
  // above cleans up for itself.
  running = true;
  log.Info("Nimbo folder connected", {{"root", root}});
  return {};
}

// Creates nothing until the API, the root's form and the options have passed. Unregister does not
// come through here, so it makes its own checks of the API and the root.
base::Error Provider::prepare() {
  if (base::Error err = cfapiAvailable(p)) return err;
  if (base::Error err = exposePlaceholders(p)) return err;
  if (base::Error err = checkRoot()) return err;
  std::string volume = volumeName(root);
  if (opt.StateDir.empty()) return base::New("winsync: Options.StateDir is required");
  if (auto id = parseGUID(opt.ProviderID); !id)
    return base::Wrapf(id.error(), "winsync: Options.ProviderID: {}", id.error());
  // The root and its missing parents, from the volume down.
  for (size_t at = volume.size() + 1; at <= root.size(); ++at) {
    // Stops at each separator and at the end. For C:\Data\Sync the scan starts at 3, then handles
    // C:\Data at 7 and the whole path at 12.
    if (at != root.size() && root[at] != '\\') continue;
    std::string folder = root.substr(0, at);
    auto attrs = p.Fs().GetFileAttributes(folder);
    if (attrs && (*attrs & pf::kFileAttributeDirectory)) continue;
    // The folder can appear between the attribute check and this call, so ErrExist is no failure.
    base::Error err = p.Fs().CreateDirectory(folder);
    if (err && !base::Is(err, base::ErrExist))
      return base::Wrapf(err, "create the Nimbo folder: {}", err);
  }
  return checkNTFS(root);
}

base::Error Provider::checkRoot() const {
  std::string volume = volumeName(root);
  // A share path is absolute by its volume alone. After a drive letter a backslash must follow:
  // C:Data is relative to the current folder of that drive and is refused.
  bool absolute = !volume.empty() && (volume.size() > 2 || (root.size() > 2 && root[2] == '\\'));
  if (absolute) return {};
  return base::Newf("winsync: root {} must be an absolute path on a local drive",
                    base::Quote(root));
}

base::Error Provider::checkNTFS(std::string_view r) {
  std::string volume = volumeName(r);
  auto name = p.Fs().GetVolumeFileSystemName(volume + "\\");
  if (!name) return base::Wrapf(name.error(), "inspect drive {}: {}", volume, name.error());
  if (base::EqualFold(*name, "NTFS")) return {};
  // The sentinel is wrapped along with the message so that callers can still test for it.
  return base::Errorf({ErrCloudFilesUnavailable},
                      fmt::format("{}: the Nimbo folder must be on an NTFS drive ({} is {})",
                                  ErrCloudFilesUnavailable, volume, *name));
}

base::Error Provider::register_() {
  // The registration below holds bare pointers into name, version and identity, so these locals
  // must live until cfRegisterSyncRoot has returned.
  auto name = pf::UTF16FromString(opt.ProviderName);
  if (!name) return name.error();
  auto version = pf::UTF16FromString(opt.ProviderVersion);
  if (!version) return version.error();
  auto id = parseGUID(opt.ProviderID);
  if (!id) return id.error();
  std::string identity = syncRootIdentity(opt.AccountID);
  cfSyncRegistration registration;
  registration.StructSize = sizeof(cfSyncRegistration);
  registration.ProviderName = name->c_str();
  registration.ProviderVersion = version->c_str();
  registration.SyncRootIdentity = identity.data();
  registration.SyncRootIdentityLength = static_cast<uint32_t>(identity.size());
  registration.FileIdentity = nullptr;
  registration.FileIdentityLength = 0;
  registration.ProviderId = windowsGUID(*id);
  cfSyncPolicies policies;
  policies.StructSize = sizeof(cfSyncPolicies);
  // Progressive hydration lets a read finish as soon as its own range has arrived, while the rest
  // of the file keeps coming.
  policies.Hydration = {pf::kCfHydrationPolicyProgressive, 0};
  // With this policy the platform takes the folder tree as fully present and does not ask the
  // provider to list folders.
  policies.Population = {pf::kCfPopulationPolicyAlwaysFull, 0};
  // A changed last write time clears a file's in-sync mark, which is how local edits show up; the
  // second flag keeps the sync engine's own changes from clearing it.
  policies.InSync =
      pf::kCfInSyncPolicyTrackFileLastWriteTime | pf::kCfInSyncPolicyPreserveInSyncForSyncEngine;
  policies.HardLink = 0;
  policies.PlaceholderManagement = 0;
  // The update flag lets every Start register again over an existing registration, so a new
  // version or changed policies take effect.
  uint32_t flags = pf::kCfRegisterFlagUpdate | pf::kCfRegisterFlagDisableOnDemandPopulationOnRoot |
                   pf::kCfRegisterFlagMarkInSyncOnRoot;
  base::Error err = cfRegisterSyncRoot(p, root, registration, policies, flags);
  return base::Wrapf(err, "register the Nimbo folder with Windows: {}", err);
}

base::Error Provider::connect() {
  if (connected) return {};
  // Callbacks can arrive before cfConnectSyncRoot returns, so the provider is entered under its
  // key and the handler counter reopened first. The platform is given this key as callback
  // context, not the object's address.
  uintptr_t k = addProvider(this, p);
  handlers->reopen();
  auto conn = cfConnectSyncRoot(
      p, root, callbacks(), reinterpret_cast<const void*>(k),
      pf::kCfConnectFlagRequireProcessInfo | pf::kCfConnectFlagRequireFullFilePath);
  if (!conn) {
    removeProvider(k);
    return base::Wrapf(conn.error(), "connect the Nimbo folder: {}", conn.error());
  }
  key = k;
  connKey = *conn;
  connected = true;
  return {};
}

void Provider::disconnect() {
  if (!connected) return;
  // From here on no handler task starts: a callback that still arrives is
  // refused at once instead of outliving the wait below.
  handlers->close();
  // A failed disconnect is only logged; the waits and the cleanup below must happen either way.
  if (base::Error err = cfDisconnectSyncRoot(p, connKey))
    log.Warn("disconnect failed", {{"err", err}});
  handlers->wait();
  // A task calls handlers->leave() shortly before it returns, so the counter can reach zero while
  // a pool thread is still inside the task. Waiting for the pools closes that gap.
  for (handlerLane lane :
       {handlerLane::fetches, handlerLane::ownFetches, handlerLane::deletes, handlerLane::renames})
    poolOf(lane).wait();
  // The key goes last because handlers may need the provider until they have finished.
  removeProvider(key);
  connected = false;
}

// Each call ends in exactly one handlers->leave() and spawn never enters the counter, so the
// caller must have counted the task in. The work sets answered once it has replied to the
// platform; refuse runs only if it throws before that, so one request does not get two replies.
void Provider::spawn(handlerLane lane, std::function<void(bool& answered)> fn,
                     std::function<void()> refuse) {
  auto task = [this, fn = std::move(fn), refuse = std::move(refuse)]() mutable {
    bool answered = false;
    auto fault = [&](std::string_view what) {
      log.Error("callback handler panicked", {{"panic", what}, {"stack", stackText()}});
      if (!answered) refuse();
    };
    try {
      fn(answered);
    } catch (const std::exception& e) {
      fault(e.what());
    } catch (...) {
      fault("unknown exception");
    }
    // What the work holds (a registered transfer) goes while the provider
    // is still sure to be there.
    fn = nullptr;
    refuse = nullptr;
    // Must stay last: on the caller lane there is no pool to wait for, so this alone tells
    // disconnect that the task is done with the provider.
    handlers->leave();
  };
  // This lane runs right here on the calling thread, and spawn returns when the work is finished.
  if (lane == handlerLane::caller) return task();
  poolOf(lane).post(std::move(task));
}

// The caller lane has no pool; spawn handles it before asking, and it shares the fallback with
// fetches only to complete the switch.
taskPool& Provider::poolOf(handlerLane lane) {
  switch (lane) {
    case handlerLane::ownFetches:
      return *ownFetches;
    case handlerLane::deletes:
      return *deletes;
    case handlerLane::renames:
      return *renames;
    case handlerLane::caller:
    case handlerLane::fetches:
      break;
  }
  return *fetches;
}

void spawnHandler(Provider* prov, handlerLane lane, std::function<void(bool& answered)> work,
                  std::function<void()> refuse) {
  prov->spawn(lane, std::move(work), std::move(refuse));
}

// The caller must hold mu. The context is cancelled first so that the tasks begin to end, then the
// watcher is stopped so that it reports no more changes, and only then are the tasks awaited.
void Provider::stopLoop() {
  if (!running) return;
  {
    base::MutexLock c(ctxMu);
    cancel();
  }
  if (watch) watch->stop();
  watch.reset();
  loop->wait();
  running = false;
}

// Can be repeated, since both steps do nothing when already done. Cancelling the loop context
// before disconnecting also lets handlers that watch it finish sooner.
base::Error Provider::Stop() {
  base::MutexLock lock(mu);
  stopLoop();
  disconnect();
  return {};
}

// Takes no mu, so it can answer while a Stop is still waiting. The syncer pointer is set before
// the provider is handed out.
winsync::Status Provider::Status() {
  if (!sync) return {};
  return sync->status();
}

// Scans the disk afresh instead of asking the loop, so it works before Start; that is why it makes
// the exposePlaceholders call that prepare makes too.
base::Result<std::vector<PendingFile>> Provider::Pending() {
  if (base::Error err = exposePlaceholders(p)) return base::Fail(err);
  auto entries = fs->Scan("");
  if (!entries) return base::Fail(entries.error());
  markDirty(*entries);
  return pendingFiles(*entries);
}

// Holding mu keeps a Stop from ending the loop between the check and the request. Refresh works
// the same way.
base::Error Provider::SyncNow() {
  base::MutexLock lock(mu);
  if (!running) return base::New("the Nimbo folder is not connected");
  sync->expedite();
  return {};
}

base::Error Provider::Refresh() {
  base::MutexLock lock(mu);
  if (!running) return base::New("the Nimbo folder is not connected");
  sync->needFullAsync();
  return {};
}

base::Error Provider::SetPinned(std::string_view rel, bool pinned) {
  // All three share modes are granted, so pinning does not fail merely because another program has
  // the file open for ordinary use.
  auto h = fs->open(rel, pf::kWriteDac | pf::kFileReadAttributes,
                    pf::kFileShareRead | pf::kFileShareWrite | pf::kFileShareDelete);
  if (!h) return h.error();
  auto attrs = p.Fs().GetFileAttributes(windowsPath(root, rel));
  // If the attributes can't be read, the item is treated as a file and the pin state is not passed
  // down.
  bool folder = attrs && (*attrs & pf::kFileAttributeDirectory);
  // Removing a pin sets the state to unspecified rather than unpinned: unpinned would ask for the
  // local content to be given up, while unspecified leaves it alone.
  base::Error err =
      cfSetPinStateFlags(p, *h, pinned ? pf::kCfPinStatePinned : pf::kCfPinStateUnspecified,
                         folder ? pf::kCfSetPinFlagRecurse : pf::kCfSetPinFlagNone);
  fs->close(*h);
  return err;
}

base::Error Provider::Hydrate(std::string_view rel) {
  auto h = fs->open(rel, pf::kFileReadAttributes,
                    pf::kFileShareRead | pf::kFileShareWrite | pf::kFileShareDelete);
  if (!h) return h.error();
  // Offset 0 with length -1 means the whole file. The content comes through the fetch callbacks,
  // so the folder has to be connected.
  base::Error err = cfHydratePlaceholder(p, *h, 0, -1);
  fs->close(*h);
  return err;
}

base::Error Provider::Unregister(UnregisterMode mode) {
  base::MutexLock lock(mu);
  std::vector<base::Error> errs;
  stopLoop();
  if (base::Error err = cfapiAvailable(p)) return err;
  // A relative root would release whatever folder it resolves to.
  if (base::Error err = checkRoot()) return err;
  // After a Start the connection is still open, because stopLoop leaves it alone, and this does
  // nothing. Otherwise the folder is connected just for the release.
  if (base::Error err = connect()) {
    // Another instance of ours still serves the root: it would take the
    // release's deletions for another program's and carry them to Nimbo.
    if (pf::Win32Number(err) == pf::win32::kCloudFileAlreadyConnected) return err;
    log.Info("releasing the Nimbo folder without a connection", {{"err", err}});
  }
  base::Error released = release(*fs, mode);
  disconnect();
  if (released) {
    log.Warn("some items in the Nimbo folder could not be released; unregistering anyway",
             {{"err", released}});
    errs.push_back(released);
  }
  // The two codes let through say that the folder is no sync root any more, which is the result
  // wanted. Any other error returns before the shell entry and the state directory are removed.
  if (base::Error err = cfUnregisterSyncRoot(p, root)) {
    uint32_t code = pf::Win32Number(err);
    if (code != pf::win32::kNotACloudSyncRoot && code != pf::win32::kCloudFileNotUnderSyncRoot)
      return base::Wrapf(err, "unregister the Nimbo folder: {}", err);
  }
  if (shell) errs.push_back(shell->unregisterShell(log, opt));
  if (!opt.StateDir.empty()) errs.push_back(removeState(opt.StateDir));
  if (mode == UnregisterRemoveSynced) {
    // Removes only an empty folder, so files that were kept or never belonged to the sync hold it
    // in place. That is logged and does not count as a failure.
    base::Error err = p.Fs().RemoveDirectory(root);
    if (err && !base::Is(err, base::ErrNotExist))
      log.Info("Nimbo folder left in place", {{"root", root}, {"err", err}});
  }
  return base::Join(std::move(errs));
}

// Releasing roots -------------------------------------------------------------

namespace {

// A file that is no longer in sync when it is opened for deletion (changed
// since the scan) is not removed: it keeps its content as a plain file.
base::Error removeOrRevert(const winFS& fs, const std::string& rel) {
  auto removed = fs.removeOne(rel, false);
  // An item left in place without an error is the case for revert; an error or a finished removal
  // ends here.
  if (removed.err || removed.removed) return removed.err;
  return fs.revert(rel);
}

// A placeholder whose identity is not ours (another provider's, or a root
// read from the registry that holds someone else's items) is never deleted:
// it becomes a plain item when all of it is here and is left alone
// otherwise.
base::Error releaseOther(const winFS& fs, const LocalEntry& e) {
  // A folder has no content that could be missing, so it needs no hydration check.
  if (e.IsDir) return fs.revert(e.Path);
  auto whole = fs.fullyHydrated(e.Path, e);
  if (!whole) return whole.error();
  return *whole ? fs.revert(e.Path) : base::Error();
}

// Decides by owner, kind, sync state and mode. For an in-sync file in a keep mode, a fully
// hydrated one becomes plain and a partly hydrated one is removed, as a plain file would lack the
// rest of its content.
base::Error releaseOne(const winFS& fs, const LocalEntry& e, UnregisterMode mode) {
  if (!e.Identity) return releaseOther(fs, e);
  if (e.IsDir) {
    if (mode != UnregisterRemoveSynced) return fs.revert(e.Path);
    // release has handled the children already, so a folder that still can't be removed contains
    // something that was kept.
    auto removed = fs.removeOne(e.Path, true);
    if (removed.err || removed.removed) return removed.err;
    return fs.revert(e.Path);  // it holds kept items
  }
  // Local changes may exist nowhere else, so such a file is kept in either mode, even when synced
  // items are to be removed.
  if (!e.InSync) return fs.revert(e.Path);
  if (mode == UnregisterRemoveSynced) return removeOrRevert(fs, e.Path);
  auto whole = fs.fullyHydrated(e.Path, e);
  if (!whole) return whole.error();
  return *whole ? fs.revert(e.Path) : removeOrRevert(fs, e.Path);
}

}  // namespace

base::Error release(const winFS& fs, UnregisterMode mode) {
  auto entries = const_cast<winFS&>(fs).Scan("");
  if (!entries) return entries.error();
  // Failures are collected so that one stuck item does not keep the others from being released. An
  // item that has vanished since the scan counts as released.
  std::vector<base::Error> failures;
  // Children before the folders that hold them.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    // Going backwards works because Scan lists a folder before its contents: a, a/b, a/b/c is
    // handled as c, b, a.
    const LocalEntry& e = *it;
    // Plain items need no release and stay where they are in both modes.
    if (e.Foreign || !e.Placeholder) continue;
    base::Error err = releaseOne(fs, e, mode);
    if (err && !base::Is(err, base::ErrNotExist))
      failures.push_back(base::Wrapf(err, "release {}: {}", e.Path, err));
  }
  return base::Join(std::move(failures));
}

base::Error unregisterRoot(pf::Platform& p, std::string_view root, UnregisterMode mode, Options opt,
                           const providerParts& parts) {
  // The temporary provider has no engine and lives until Unregister has returned; its destructor
  // then finds nothing running or connected.
  return newProvider(p, nullptr, root, std::move(opt), parts)->Unregister(mode);
}

base::Error Unregister(pf::Platform& p, std::string_view root, UnregisterMode mode, Options opt) {
  return unregisterRoot(p, root, mode, std::move(opt), defaultParts(p));
}

base::Error unregisterAll(pf::Platform& p, Options opt, const providerParts& parts) {
  // Needed before the prefix is built from ProviderName. newProvider applies the defaults again to
  // each copy, so they must leave filled options as they are.
  setDefaults(opt);
  auto sid = p.Process().CurrentUserSid();
  if (!sid) return base::Wrapf(sid.error(), "read user SID: {}", sid.error());
  // An empty account gives the part that the ids of this provider and user share. What follows it
  // in a key name is the account: prefix plus "acct1" yields "acct1" below.
  std::string prefix = syncRootID(opt.ProviderName, *sid, "");
  reg::Hive machine = reg::Hive::LocalMachine();
  auto manager = reg::Key::Open(machine, kSyncRootManagerKey);
  // A manager key that can't be opened counts as nothing registered.
  if (!manager) return {};
  auto names = manager->SubKeyNames();
  if (!names) return names.error();
  std::vector<base::Error> errs;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    std::string keyPath = std::string(kSyncRootManagerKey) + "\\" + name;
    std::string root;
    if (auto roots = reg::Key::Open(machine, keyPath + "\\UserSyncRoots"))
      if (auto value = roots->GetString(*sid)) root = *value;
    // Stale means that no folder path is recorded for this user, or that the path is gone or is
    // not a folder. There is nothing to release then, only registry entries to clear.
    bool stale = true;
    if (!root.empty()) {
      auto attrs = p.Fs().GetFileAttributes(root);
      stale = !attrs || !(*attrs & pf::kFileAttributeDirectory);
    }
    if (stale) {
      // Only logged, because the key is deleted directly afterwards in any case.
      if (base::Error err = winrtUnregister(p, name))
        opt.Logger.Info("StorageProviderSyncRootManager.Unregister of a stale sync root failed",
                        {{"id", name}, {"err", err}});
      base::Error err = deleteTree(machine, keyPath);
      // The key is in the machine hive, where an ordinary user may lack the right to delete, so a
      // denial is tolerated.
      if (err && !base::Is(err, reg::ErrAccessDenied)) errs.push_back(err);
      continue;
    }
    // Each root gets its own copy: the account from the key name makes the shell removal hit this
    // root's entry, and the empty StateDir makes Unregister leave the state directory alone.
    Options other = opt;
    other.AccountID = name.substr(prefix.size());
    other.StateDir.clear();
    // One root's failure is noted with its path and the remaining roots are still handled.
    if (base::Error err = unregisterRoot(p, root, UnregisterKeepLocal, other, parts))
      errs.push_back(base::Wrapf(err, "{}: {}", root, err));
  }
  return base::Join(std::move(errs));
}

base::Error UnregisterAll(pf::Platform& p, Options opt) {
  return unregisterAll(p, std::move(opt), defaultParts(p));
}

}  // namespace davevizida::winsync
