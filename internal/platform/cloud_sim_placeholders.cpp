// The simulated Cloud Files functions: sync roots, connections, placeholders
// and their states, replies to callbacks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/platform/cloud_sim_internal.h"

namespace davevizida::platform {

namespace {

// Answers the Cloud Files calls of the simulation on ordinary Linux files, with a placeholder's
// state held in a record on the file itself. A call finds its item through a handle or a resolved
// path, reads the record, changes data, times or record, and writes the record back. Replies from
// a provider come in through CfExecute, which matches them to a waiting request, stores what they
// bring and wakes the waiter. Handles, roots, connections and requests live in the shared SimCore,
// and the private helpers count on its lock being held by their caller.
constexpr HRESULT Hr(uint32_t win32Number) {
  return HResultFromWin32(win32Number);
}

// An error that carries no Win32 number becomes E_FAIL, so a failure never turns into a success
// code here.
HRESULT HrOf(const base::Error& err) {
  uint32_t n = Win32Number(err);
  return n != 0 ? Hr(n) : E_FAIL;
}

// Wraps the array so that it can be returned by value; access time comes first and write time
// second, the order futimens expects.
struct Timespecs {
  struct timespec times[2];
};

Timespecs TimesOf(const struct stat& st) {
  return {{st.st_atim, st.st_mtim}};
}

// Splits a time into whole seconds and a nanosecond part that futimens accepts.
struct timespec TimespecOfFiletime(int64_t filetime) {
  int64_t ns = NsFromFiletime(filetime);
  struct timespec t;
  t.tv_sec = ns / 1000000000;
  t.tv_nsec = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which
  // futimens would reject. With ns = -1 the split gives 0 s and -1 ns, corrected here to -1 s and
  // 999999999 ns.
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    t.tv_sec -= 1;
  }
  return t;
}

// The records of a registration as the log shows them, so that tests can
// read back what the product filled in.
std::string describeRegistration(const CfSyncRegistration* r, const CfSyncPolicies* p) {
  // Either pointer may be null and then adds nothing: CfRegisterSyncRoot logs before it has
  // checked its arguments.
  std::string out;
  if (r != nullptr) {
    std::string identity;
    // The identity is copied by its stated length, since it is raw bytes that need not end in a
    // zero.
    if (r->SyncRootIdentity != nullptr)
      identity.assign(static_cast<const char*>(r->SyncRootIdentity), r->SyncRootIdentityLength);
    const Guid& g = r->ProviderId;
    out += fmt::format(
        " registration={} name={} version={} identity={} fileidentity={} "
        "id={:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
        r->StructSize, UTF16PtrToString(r->ProviderName), UTF16PtrToString(r->ProviderVersion),
        identity, r->FileIdentityLength, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
        g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  }
  if (p != nullptr)
    out += fmt::format(
        " policies={} hydration={}/{} population={}/{} insync=0x{:08X} hardlink={} management={}",
        p->StructSize, p->Hydration.Primary, p->Hydration.Modifier, p->Population.Primary,
        p->Population.Modifier, p->InSync, p->HardLink, p->PlaceholderManagement);
  return out;
}

// Public functions take core_.mu themselves, except the attribute-tag check, which reads no shared
// state; private helpers expect it to be held. Calls are logged before an injected failure is
// taken, so a call that was made to fail still shows in the log.
class SimCloudFiles final : public CloudFiles {
 public:
  explicit SimCloudFiles(SimCore& core) : core_(core) {}

  // Adds or updates the registration in the core's list, saves the list, then marks the folder's
  // own record as a sync root.
  HRESULT CfRegisterSyncRoot(std::string_view path, const CfSyncRegistration* registration,
                             const CfSyncPolicies* policies, uint32_t flags) override {
    SimLock lock(core_.mu);
    core_.log(fmt::format("CfRegisterSyncRoot {} flags={}{}", path, flags,
                          describeRegistration(registration, policies)));
    if (HRESULT hr = injected("CfRegisterSyncRoot")) return hr;
    // While the registrations file could not be read, the list in memory may lack entries, and
    // saving it would write that incomplete list.
    if (core_.rootsError) return E_FAIL;
    if (registration == nullptr || policies == nullptr) return E_INVALIDARG;
    auto r = core_.resolve(path);
    if (!r) return HrOf(r.error());
    if (!r->exists) return Hr(win32::kFileNotFound);
    struct stat st;
    if (::stat(r->linuxPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Hr(win32::kDirectory);
    // Only a volume whose file system is given as NTFS, in any letter case, can hold a sync root.
    if (!base::EqualFold(r->volume->fileSystem, "NTFS")) return Hr(win32::kNotSupported);
    SyncRoot root;
    root.windowsPath = std::string(path);
    root.linuxPath = r->linuxPath;
    root.providerName = UTF16PtrToString(registration->ProviderName);
    root.providerVersion = UTF16PtrToString(registration->ProviderVersion);
    if (registration->SyncRootIdentity != nullptr)
      root.identity.assign(static_cast<const char*>(registration->SyncRootIdentity),
                           registration->SyncRootIdentityLength);
    // Registrations are matched by resolved Linux path rather than by the Windows spelling the
    // caller used.
    auto it = std::find_if(core_.roots.begin(), core_.roots.end(),
                           [&](const SyncRoot& s) { return s.linuxPath == root.linuxPath; });
    if (it != core_.roots.end()) {
      // A second registration of the same folder needs the update flag; with it the new entry
      // replaces the old one whole, including name, version and identity.
      if (!(flags & kCfRegisterFlagUpdate)) return Hr(win32::kAlreadyExists);
      *it = root;
    } else {
      core_.roots.push_back(root);
    }
    if (base::Error err = core_.saveRoots()) return E_FAIL;
    int fd = ::open(r->linuxPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return E_FAIL;
    PlaceholderRecord rec;
    auto old = core_.readRecord(fd);
    // A record already on the folder is the starting point, so registering again keeps its pin
    // state and identity. The flags below only switch states on; leaving one out does not clear
    // what an earlier registration set.
    if (old && old->has_value()) rec = **old;
    rec.syncRoot = true;
    if (flags & kCfRegisterFlagMarkInSyncOnRoot) {
      rec.inSync = true;
      // Zeros are enough as the snapshot, because a folder's sync state rests on its flag and not
      // on its write time or size.
      SimCore::snapshot(rec, 0, 0);
    }
    if (flags & kCfRegisterFlagDisableOnDemandPopulationOnRoot) rec.populationDisabled = true;
    base::Error err = core_.writeRecord(fd, rec);
    ::close(fd);
    return err ? E_FAIL : S_OK;
  }

  // Drops the registration, ends its connections and takes the record off the folder.
  HRESULT CfUnregisterSyncRoot(std::string_view path) override {
    SimLock lock(core_.mu);
    core_.log(fmt::format("CfUnregisterSyncRoot {}", path));
    if (HRESULT hr = injected("CfUnregisterSyncRoot")) return hr;
    if (core_.rootsError) return E_FAIL;
    auto r = core_.resolve(path);
    if (!r) return HrOf(r.error());
    auto it = std::find_if(core_.roots.begin(), core_.roots.end(), [&](const SyncRoot& s) {
      // A path that resolves to a missing item matches no registration and ends as "not a cloud
      // sync root".
      return r->exists && s.linuxPath == r->linuxPath;
    });
    if (it == core_.roots.end()) return Hr(win32::kNotACloudSyncRoot);
    // Copied out first, because erasing the entry invalidates the iterator and the path is still
    // needed below.
    std::string linux = it->linuxPath;
    core_.roots.erase(it);
    for (auto c = core_.connections.begin(); c != core_.connections.end();) {
      if (c->second.linuxRoot == linux) {
        // Waiters are failed while the connection still exists; otherwise they would wait on for a
        // provider that can no longer reply. The iterator returned by erase keeps the loop valid.
        failPending(c->first);
        c = core_.connections.erase(c);
      } else {
        ++c;
      }
    }
    if (base::Error err = core_.saveRoots()) return E_FAIL;
    int fd = ::open(linux.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The folder may not open any more; the registration is gone all the same, so this is no
    // failure.
    if (fd >= 0) {
      base::Ignore(core_.removeRecord(fd));  // the root is plain again either way
      ::close(fd);
    }
    return S_OK;
  }

  HRESULT CfConnectSyncRoot(std::string_view path, const CfCallbackRegistration* table,
                            const void* context, uint32_t flags, CfConnectionKey* key) override {
    SimLock lock(core_.mu);
    core_.log(fmt::format("CfConnectSyncRoot {} flags={}", path, flags));
    if (HRESULT hr = injected("CfConnectSyncRoot")) return hr;
    if (table == nullptr || key == nullptr) return E_INVALIDARG;
    auto r = core_.resolve(path);
    if (!r) return HrOf(r.error());
    const SyncRoot* root = r->exists ? core_.rootOf(r->linuxPath) : nullptr;
    // rootOf also finds the root above a nested folder, so the paths are compared: only the root
    // folder itself can be connected.
    if (root == nullptr || root->linuxPath != r->linuxPath)
      return Hr(win32::kCloudFileNotUnderSyncRoot);
    // A root has at most one connection, so there is no question which provider a callback goes
    // to.
    for (auto& [k, c] : core_.connections)
      if (c.linuxRoot == root->linuxPath) return Hr(win32::kCloudFileAlreadyConnected);
    Connection conn;
    conn.key = core_.nextConnection++;
    conn.linuxRoot = root->linuxPath;
    conn.context = context;
    conn.flags = flags;
    // The table has no count; an entry of type kCfCallbackTypeNone ends it. The entries are
    // copied, so the array itself is not needed after the call, while the context is kept as a
    // bare pointer.
    for (const CfCallbackRegistration* e = table; e->Type != kCfCallbackTypeNone; ++e)
      conn.callbacks.push_back(*e);
    *key = conn.key;
    core_.connections[conn.key] = std::move(conn);
    return S_OK;
  }

  HRESULT CfDisconnectSyncRoot(CfConnectionKey key) override {
    SimLock lock(core_.mu);
    core_.log(fmt::format("CfDisconnectSyncRoot {}", key));
    if (HRESULT hr = injected("CfDisconnectSyncRoot")) return hr;
    auto it = core_.connections.find(key);
    if (it == core_.connections.end()) return E_INVALIDARG;
    // Wakes the open requests with "provider not running" before their connection disappears.
    failPending(key);
    // failPending looks only at core_.requests, so fetches that were already satisfied but still
    // sending ahead are dropped separately.
    std::erase_if(core_.sendingAhead, [&](const auto& e) { return e.second->connKey == key; });
    core_.connections.erase(it);
    return S_OK;
  }

  // Takes a provider's reply to a callback. The connection must still exist and the keys must lead
  // to a request; the request's type then decides which operations it accepts.
  HRESULT CfExecute(const CfOperationInfo* info, CfOperationParameters* params) override {
    SimLock lock(core_.mu);
    if (info == nullptr || params == nullptr) return E_INVALIDARG;
    core_.log(fmt::format("CfExecute {}", info->Type));
    if (HRESULT hr = injected("CfExecute")) return hr;
    // Two layouts are accepted, with and without the request key. The lookups below read
    // RequestKey only when the size says that it is there.
    if (info->StructSize != sizeof(CfOperationInfo) &&
        info->StructSize != kCfOperationInfoSizeWithoutRequestKey)
      return E_INVALIDARG;
    if (!core_.connections.count(info->ConnectionKey)) return Hr(win32::kCloudFileInvalidRequest);
    // Open requests are searched first, then fetches that are already satisfied but may still
    // bring data.
    std::shared_ptr<Request> req = findRequest(*info);
    if (req == nullptr) req = findSendingAhead(*info);
    if (req == nullptr) return Hr(win32::kCloudFileInvalidRequest);
    if (req->answered) {
      // A fetch whose program has what it asked for, and which its waiter
      // may not have seen yet.
      bool ahead = core_.sendingAhead.contains(req->id) ||
                   (req->type == kCfCallbackTypeFetchData && !req->failed &&
                    core_.requests.contains(req->id) && core_.files.contains(req->file));
      // Once a request is answered, data is the one thing still taken for it. A second
      // acknowledgement of a delete or rename is refused.
      return info->Type == kCfOperationTypeTransferData && ahead
                 ? transferAhead(*req, *params)
                 : Hr(win32::kCloudFileInvalidRequest);
    }
    switch (info->Type) {
      case kCfOperationTypeTransferData:
        return transferData(*req, *params);
      case kCfOperationTypeTransferPlaceholders:
        return transferPlaceholders(*req, *params);
      case kCfOperationTypeAckDelete:
        // The type check keeps an acknowledgement of one kind from settling a request of another
        // kind that the keys happen to name.
        if (req->type != kCfCallbackTypeNotifyDelete) return Hr(win32::kCloudFileInvalidRequest);
        return answer(*req, params->AckDelete.CompletionStatus);
      case kCfOperationTypeAckRename:
        if (req->type != kCfCallbackTypeNotifyRename) return Hr(win32::kCloudFileInvalidRequest);
        return answer(*req, params->AckRename.CompletionStatus);
      default:
        return Hr(win32::kCloudFileInvalidRequest);
    }
  }

  HRESULT CfCreatePlaceholders(std::string_view base, CfPlaceholderCreateInfo* entries,
                               uint32_t count, uint32_t flags, uint32_t* processed) override {
    SimLock lock(core_.mu);
    core_.log(fmt::format("CfCreatePlaceholders {}", base));
    (void)flags;
    // Cleared before any check, so a call that fails early reports 0; createIn then counts up from
    // here.
    if (processed != nullptr) *processed = 0;
    if (HRESULT hr = injected("CfCreatePlaceholders")) return hr;
    auto r = core_.resolve(base);
    if (!r) return HrOf(r.error());
    if (!r->exists) return Hr(win32::kPathNotFound);
    // The folder must lie under a registered root, but no provider has to be connected.
    if (core_.rootOf(r->linuxPath) == nullptr) return Hr(win32::kCloudFileNotUnderSyncRoot);
    return createIn(r->linuxPath, entries, count, processed);
  }

  // Turns a plain file or folder into a placeholder, or updates the identity and sync state of one
  // that already is.
  HRESULT CfConvertToPlaceholder(Handle h, const void* identity, uint32_t length,
                                 uint32_t flags) override {
    SimLock lock(core_.mu);
    HandleRec* rec = fileHandle(h);
    core_.log(fmt::format("CfConvertToPlaceholder {}", pathOf(rec)));
    if (HRESULT hr = injected("CfConvertToPlaceholder")) return hr;
    if (rec == nullptr) return Hr(win32::kInvalidHandle);
    if (length > kCfMaxFileIdentityLength) return E_INVALIDARG;
    std::string path = core_.linuxPathOf(*rec);
    if (core_.rootOf(path) == nullptr) return Hr(win32::kCloudFileNotUnderSyncRoot);
    struct stat st;
    if (::fstat(rec->fd, &st) != 0) return E_FAIL;
    auto old = core_.readRecord(rec->fd);
    if (!old) return E_FAIL;
    PlaceholderRecord p = old->has_value() ? **old : PlaceholderRecord();
    // A null identity leaves the stored one as it is.
    if (identity != nullptr) p.identity.assign(static_cast<const char*>(identity), length);
    int64_t size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    // A plain file has all its data on disk, so its whole length is recorded as present. An
    // existing placeholder keeps its ranges, and a partly filled one stays partly filled.
    if (!old->has_value()) {
      p.ranges.clear();
      SimCore::addRange(p, 0, size);
    }
    if (flags & kCfConvertFlagMarkInSync) {
      p.inSync = true;
      // In sync holds only while write time and size equal this snapshot, so a later local change
      // ends it without any call here.
      SimCore::snapshot(p, StatMtimeNs(st), size);
    }
    return core_.writeRecord(rec->fd, p) ? E_FAIL : S_OK;
  }

  // Applies its changes in a fixed order: checks, record fields, size, dehydration, times, and
  // last the snapshot, which has to see the final write time and size.
  HRESULT CfUpdatePlaceholder(Handle h, const CfFsMetadata* metadata, const void* identity,
                              uint32_t length, uint32_t flags) override {
    SimLock lock(core_.mu);
    HandleRec* rec = fileHandle(h);
    core_.log(fmt::format("CfUpdatePlaceholder {} 0x{:X}", pathOf(rec), flags));
    if (HRESULT hr = injected("CfUpdatePlaceholder")) return hr;
    if (rec == nullptr) return Hr(win32::kInvalidHandle);
    if (length > kCfMaxFileIdentityLength) return E_INVALIDARG;
    PlaceholderRecord p;
    if (HRESULT hr = placeholderOf(*rec, p)) return hr;
    struct stat st;
    if (::fstat(rec->fd, &st) != 0) return E_FAIL;
    bool dir = S_ISDIR(st.st_mode);
    int64_t size = dir ? 0 : st.st_size;
    // The sync state and the pin are tested before anything is modified, so a refusal here leaves
    // the placeholder untouched.
    if ((flags & kCfUpdateFlagVerifyInSync) && !SimCore::inSync(p, st))
      return Hr(win32::kCloudFileNotInSync);
    if ((flags & kCfUpdateFlagDehydrate) && !dir) {
      if (p.pin == kCfPinStatePinned) return Hr(win32::kCloudFilePinned);
    }
    if (identity != nullptr) p.identity.assign(static_cast<const char*>(identity), length);
    if (flags & kCfUpdateFlagDisableOnDemandPopulation) p.populationDisabled = true;
    if (flags & kCfUpdateFlagEnableOnDemandPopulation) p.populationDisabled = false;
    // Taken before the data is touched, because truncating and punching holes both move the write
    // time.
    Timespecs times = TimesOf(st);
    if (metadata != nullptr && !dir) {
      // Growing the file adds a hole that is in no range and so counts as missing data.
      if (::ftruncate(rec->fd, metadata->FileSize) != 0) return E_FAIL;
      size = metadata->FileSize;
      // Ranges past the new end are dropped and one that crosses it is cut. With [0, 8192) and
      // [12288, 16384) present and a new size of 6000, only [0, 6000) remains.
      p.ranges.erase(std::remove_if(p.ranges.begin(), p.ranges.end(),
                                    [&](auto& r) { return r.first >= size; }),
                     p.ranges.end());
      for (auto& r : p.ranges) r.second = std::min(r.second, size);
    }
    if ((flags & kCfUpdateFlagDehydrate) && !dir) {
      // An empty file is skipped because fallocate rejects a length of zero. Punching frees the
      // blocks while the file keeps its size.
      if (size > 0 &&
          ::fallocate(rec->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, size) != 0)
        return E_FAIL;
      p.ranges.clear();
    }
    if (metadata != nullptr) {
      // A time of zero means "not given", and the file's previous time stays.
      if (metadata->BasicInfo.LastAccessTime != 0)
        times.times[0] = TimespecOfFiletime(metadata->BasicInfo.LastAccessTime);
      if (metadata->BasicInfo.LastWriteTime != 0)
        times.times[1] = TimespecOfFiletime(metadata->BasicInfo.LastWriteTime);
    }
    // The simulation's own changes of data keep the times the caller set.
    if (::futimens(rec->fd, times.times) != 0) return E_FAIL;
    // Read again so that the snapshot holds the write time as the file system stored it, which may
    // be rounded.
    if (::fstat(rec->fd, &st) != 0) return E_FAIL;
    if (flags & kCfUpdateFlagMarkInSync) {
      p.inSync = true;
      SimCore::snapshot(p, StatMtimeNs(st), size);
    } else if (p.inSync && (metadata != nullptr || (flags & kCfUpdateFlagDehydrate))) {
      // A placeholder that was marked in sync gets a fresh snapshot, or the size and times set by
      // this very call would make it count as changed.
      SimCore::snapshot(p, StatMtimeNs(st), size);
    }
    return core_.writeRecord(rec->fd, p) ? E_FAIL : S_OK;
  }

  // Sets or clears the in-sync flag. The snapshot is renewed in both cases but has a meaning only
  // while the flag is set.
  HRESULT CfSetInSyncState(Handle h, uint32_t state, uint32_t) override {
    SimLock lock(core_.mu);
    HandleRec* rec = fileHandle(h);
    core_.log(fmt::format("CfSetInSyncState {}", pathOf(rec)));
    if (HRESULT hr = injected("CfSetInSyncState")) return hr;
    if (rec == nullptr) return Hr(win32::kInvalidHandle);
    auto old = core_.readRecord(rec->fd);
    if (!old || !old->has_value()) return Hr(win32::kNotACloudFile);
    PlaceholderRecord p = **old;
    struct stat st;
    if (::fstat(rec->fd, &st) != 0) return E_FAIL;
    p.inSync = state == kCfInSyncStateInSync;
    SimCore::snapshot(p, StatMtimeNs(st), S_ISDIR(st.st_mode) ? 0 : st.st_size);
    return core_.writeRecord(rec->fd, p) ? E_FAIL : S_OK;
  }

  // Fills the standard information and as much of the file identity as the buffer has room for.
  HRESULT CfGetPlaceholderInfo(Handle h, uint32_t infoClass, void* buffer, uint32_t length,
                               uint32_t* returned) override {
    SimLock lock(core_.mu);
    HandleRec* rec = fileHandle(h);
    core_.log(fmt::format("CfGetPlaceholderInfo {}", pathOf(rec)));
    if (returned != nullptr) *returned = 0;
    if (HRESULT hr = injected("CfGetPlaceholderInfo")) return hr;
    if (rec == nullptr) return Hr(win32::kInvalidHandle);
    if (infoClass != kCfPlaceholderInfoStandard || buffer == nullptr) return E_INVALIDARG;
    PlaceholderRecord p;
    if (HRESULT hr = placeholderOf(*rec, p)) return hr;
    struct stat st;
    if (::fstat(rec->fd, &st) != 0) return E_FAIL;
    int64_t size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    CfPlaceholderStandardInfo info;
    info.OnDiskDataSize = SimCore::presentBytes(p, size);
    info.ValidatedDataSize = info.OnDiskDataSize;
    bool synced = SimCore::inSync(p, st);
    // Changes are not tracked by range: once the file is out of sync, all data present counts as
    // modified.
    info.ModifiedDataSize = synced ? 0 : info.OnDiskDataSize;
    info.PinState = p.pin;
    info.InSyncState = synced ? kCfInSyncStateInSync : kCfInSyncStateNotInSync;
    info.FileId = static_cast<int64_t>(st.st_ino);
    if (const SyncRoot* root = core_.rootOf(core_.linuxPathOf(*rec))) {
      struct stat rs;
      if (::stat(root->linuxPath.c_str(), &rs) == 0)
        info.SyncRootFileId = static_cast<int64_t>(rs.st_ino);
    }
    info.FileIdentityLength = static_cast<uint32_t>(p.identity.size());
    if (length < kCfStandardInfoIdentityOffset) return Hr(win32::kInsufficientBuffer);
    std::memcpy(buffer, &info, sizeof info);
    size_t room = length - kCfStandardInfoIdentityOffset;
    // A short buffer still gets the start of the identity. With 100 identity bytes and room for
    // 40, 40 are copied, the returned length covers those 40, and the result is "more data".
    size_t take = std::min(room, p.identity.size());
    std::memcpy(static_cast<char*>(buffer) + kCfStandardInfoIdentityOffset, p.identity.data(),
                take);
    if (returned != nullptr)
      *returned = static_cast<uint32_t>(kCfStandardInfoIdentityOffset + take);
    return take < p.identity.size() ? Hr(win32::kMoreData) : S_OK;
  }

  // Needs both the reparse attribute and a cloud tag.
  uint32_t CfGetPlaceholderStateFromAttributeTag(uint32_t attributes, uint32_t tag) override {
    if (!(attributes & kFileAttributeReparsePoint)) return kCfPlaceholderStateNoStates;
    // Bits 12 to 15 are masked out, because the cloud tags form a family whose members differ in
    // those four bits.
    if (tag == kIoReparseTagCloud || (tag & 0xFFFF0FFFu) == kIoReparseTagCloud)
      return kCfPlaceholderStatePlaceholder;
    return kCfPlaceholderStateNoStates;
  }

  // Removes only the record. A file without one gets "not a cloud file" from placeholderOf first.
  HRESULT CfRevertPlaceholder(Handle h, uint32_t) override {
    SimLock lock(core_.mu);
    HandleRec* rec = fileHandle(h);
    core_.log(fmt::format("CfRevertPlaceholder {}", pathOf(rec)));
    if (HRESULT hr = injected("CfRevertPlaceholder")) return hr;
    if (rec == nullptr) return Hr(win32::kInvalidHandle);
    PlaceholderRecord p;
    if (HRESULT hr = placeholderOf(*rec, p)) return hr;
    return core_.removeRecord(rec->fd) ? E_FAIL : S_OK;
  }

  HRESULT CfSetPinState(Handle h, uint32_t pinState, uint32_t flags) override {
    SimLock lock(core_.mu);
    HandleRec* rec = fileHandle(h);
    core_.log(fmt::format("CfSetPinState {} {} {}", pathOf(rec), pinState, flags));
    if (HRESULT hr = injected("CfSetPinState")) return hr;
    if (rec == nullptr) return Hr(win32::kInvalidHandle);
    std::string path = core_.linuxPathOf(*rec);
    PlaceholderRecord p;
    // Asked first because setPin passes over a plain item with success; the item named by the
    // handle must be a placeholder, those below it need not be.
    if (HRESULT hr = placeholderOf(*rec, p)) return hr;
    if (HRESULT hr = setPin(rec->fd, pinState)) return hr;
    if ((flags & kCfSetPinFlagRecurse) && rec->isDir) return setPinBelow(path, pinState);
    return S_OK;
  }

  // Brings missing data in through FETCH_DATA callbacks and returns when the range is there or the
  // fetch failed.
  HRESULT CfHydratePlaceholder(Handle h, int64_t offset, int64_t length, uint32_t) override {
    SimLock lock(core_.mu);
    HandleRec* rec = fileHandle(h);
    core_.log(fmt::format("CfHydratePlaceholder {}", pathOf(rec)));
    if (HRESULT hr = injected("CfHydratePlaceholder")) return hr;
    if (rec == nullptr) return Hr(win32::kInvalidHandle);
    PlaceholderRecord p;
    if (HRESULT hr = placeholderOf(*rec, p)) return hr;
    struct stat st;
    if (::fstat(rec->fd, &st) != 0) return E_FAIL;
    if (S_ISDIR(st.st_mode)) return S_OK;
    // A negative length means up to the end, and a longer range is cut there: with a size of
    // 10000, offset 4096 and length 8192 end at 10000, not 12288.
    int64_t end = length < 0 ? st.st_size : std::min<int64_t>(st.st_size, offset + length);
    if (offset < 0 || offset > end) return E_INVALIDARG;
    uint32_t pid = rec->pid;
    // fetch releases the lock while it waits, so rec and st may be out of date afterwards and
    // nothing below it reads them.
    if (uint32_t code = core_.fetch(h, pid, offset, end)) return Hr(code);
    return S_OK;
  }

  // Frees the data of a range while size, times and identity stay, so that it can be fetched again
  // later.
  HRESULT CfDehydratePlaceholder(Handle h, int64_t offset, int64_t length, uint32_t) override {
    SimLock lock(core_.mu);
    HandleRec* rec = fileHandle(h);
    core_.log(fmt::format("CfDehydratePlaceholder {}", pathOf(rec)));
    if (HRESULT hr = injected("CfDehydratePlaceholder")) return hr;
    if (rec == nullptr) return Hr(win32::kInvalidHandle);
    PlaceholderRecord p;
    if (HRESULT hr = placeholderOf(*rec, p)) return hr;
    struct stat st;
    if (::fstat(rec->fd, &st) != 0) return E_FAIL;
    if (S_ISDIR(st.st_mode)) return Hr(win32::kCloudFileInvalidRequest);
    if (p.pin == kCfPinStatePinned) return Hr(win32::kCloudFilePinned);
    // Data that differs from the provider's copy is not given up: the write time and size must
    // still match the snapshot.
    if (!SimCore::inSync(p, StatMtimeNs(st), st.st_size)) return Hr(win32::kCloudFileNotInSync);
    // Another open of the data keeps it in place.
    auto of = core_.files.find(rec->key);
    // The caller's own handle does not count, nor does another handle that was opened without
    // read, write or append access to the data.
    if (of != core_.files.end()) {
      for (Handle other : of->second.handles) {
        HandleRec* o = core_.handle(other);
        if (other != h && o != nullptr &&
            (o->access & (kFileReadData | kFileWriteData | kFileAppendData)))
          return Hr(win32::kSharingViolation);
      }
    }
    int64_t end = length < 0 ? st.st_size : std::min<int64_t>(st.st_size, offset + length);
    if (end > offset &&
        ::fallocate(rec->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, end - offset) != 0)
      return E_FAIL;
    // st dates from before the hole was punched. Putting its times back keeps the snapshot valid,
    // so the file stays in sync.
    Timespecs times = TimesOf(st);
    if (::futimens(rec->fd, times.times) != 0) return E_FAIL;
    std::vector<std::pair<int64_t, int64_t>> kept;
    // Cuts [offset, end) out of each range and keeps what lies on either side. Dehydrating [4096,
    // 8192) of a present [0, 16384) leaves [0, 4096) and [8192, 16384).
    for (auto [s, e] : p.ranges) {
      if (s < offset) kept.emplace_back(s, std::min(e, offset));
      if (e > end) kept.emplace_back(std::max(s, end), e);
    }
    p.ranges = std::move(kept);
    return core_.writeRecord(rec->fd, p) ? E_FAIL : S_OK;
  }

  // Progress is only logged; neither key is checked and no request changes.
  HRESULT CfReportProviderProgress(CfConnectionKey key, CfTransferKey transfer, int64_t total,
                                   int64_t completed) override {
    SimLock lock(core_.mu);
    core_.log(fmt::format("CfReportProviderProgress {} {} {} {}", key, transfer, total, completed));
    return S_OK;
  }

  // Returns the mode that was set before. An out-of-range mode returns the error value and leaves
  // the current mode alone.
  int8_t RtlSetProcessPlaceholderCompatibilityMode(int8_t mode) override {
    SimLock lock(core_.mu);
    if (mode < kPhcmApplicationDefault || mode > kPhcmExposePlaceholders)
      return kPhcmErrorInvalidParameter;
    int8_t previous = core_.compatMode;
    core_.compatMode = mode;
    return previous;
  }

 private:
  // The record of an open placeholder: E_FAIL where it can't be read, "not a
  // cloud file" where the file has none.
  HRESULT placeholderOf(const HandleRec& rec, PlaceholderRecord& out) REQUIRES(core_.mu) {
    auto old = core_.readRecord(rec.fd);
    if (!old) return E_FAIL;
    if (!old->has_value()) return Hr(win32::kNotACloudFile);
    out = **old;
    return S_OK;
  }

  // Takes the failure set for the function's next call, or 0. The number is returned as the
  // HRESULT itself, without conversion from Win32.
  HRESULT injected(std::string_view function) REQUIRES(core_.mu) {
    return core_.takeFailure(function);
  }

  // A search handle shares the handle table but has no file behind it for these functions, so it
  // counts as invalid.
  HandleRec* fileHandle(Handle h) REQUIRES(core_.mu) {
    HandleRec* rec = core_.handle(h);
    return rec != nullptr && rec->kind == HandleRec::Kind::kFile ? rec : nullptr;
  }

  // Accepts null because callers log the path before they test the handle.
  std::string pathOf(HandleRec* rec) REQUIRES(core_.mu) {
    return rec == nullptr ? std::string("<invalid handle>")
                          : core_.windowsPathOf(core_.linuxPathOf(*rec));
  }

  // Success for an item without a record lets a recursive pin pass over plain files and folders
  // among the placeholders.
  HRESULT setPin(int fd, uint32_t pinState) REQUIRES(core_.mu) {
    auto old = core_.readRecord(fd);
    if (!old) return E_FAIL;
    if (!old->has_value()) return S_OK;
    PlaceholderRecord p = **old;
    p.pin = pinState;
    return core_.writeRecord(fd, p) ? E_FAIL : S_OK;
  }

  // Walks the tree depth first and stops at the first pin that fails; items set before that keep
  // their new state.
  HRESULT setPinBelow(const std::string& dir, uint32_t pinState) REQUIRES(core_.mu) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return S_OK;
    // All names are read and the directory is closed before descending, so deep trees do not hold
    // one open directory per level.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
      std::string path = dir + "/" + n;
      struct stat st;
      // Links are skipped, so the walk neither leaves the tree nor runs in a circle through one.
      // Items that vanish or cannot be opened are passed over too.
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      int fd = ::open(path.c_str(),
                      (S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
      if (fd < 0) continue;
      HRESULT hr = setPin(fd, pinState);
      ::close(fd);
      if (Failed(hr)) return hr;
      if (S_ISDIR(st.st_mode))
        if (HRESULT below = setPinBelow(path, pinState); Failed(below)) return below;
    }
    return S_OK;
  }

  // One failed entry does not stop the rest. With three entries of which the second exists
  // already, two are created, processed grows by 2, each entry holds its own Result, and the call
  // returns "already exists".
  HRESULT createIn(const std::string& folder, CfPlaceholderCreateInfo* entries, uint32_t count,
                   uint32_t* processed) REQUIRES(core_.mu) {
    HRESULT first = S_OK;
    for (uint32_t i = 0; i < count; ++i) {
      CfPlaceholderCreateInfo& e = entries[i];
      e.Result = createOne(folder, e);
      if (Failed(e.Result) && !Failed(first)) first = e.Result;
      if (processed != nullptr && !Failed(e.Result)) ++*processed;
    }
    return first;
  }

  // Creates one empty-bodied file or folder with its record. Names must be a single path
  // component, so an entry cannot reach outside its folder.
  HRESULT createOne(const std::string& folder, const CfPlaceholderCreateInfo& e)
      REQUIRES(core_.mu) {
    std::string name = UTF16PtrToString(e.RelativeFileName);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("\\/") != std::string::npos)
      return Hr(win32::kInvalidName);
    // Compared unsigned so that bytes of multi-byte UTF-8 characters, which may be negative as
    // char, are not taken for control characters. The same test catches a zero byte, which strchr
    // would otherwise match.
    for (char c : name)
      if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"|?*", c) != nullptr)
        return Hr(win32::kInvalidName);
    if (e.FileIdentityLength > kCfMaxFileIdentityLength) return E_INVALIDARG;
    std::string windowsFolder = core_.windowsPathOf(folder);
    auto r = core_.resolve(windowsFolder + "\\" + name);
    if (!r) return HrOf(r.error());
    if (r->exists) return Hr(win32::kAlreadyExists);
    bool dir = (e.FsMetadata.BasicInfo.FileAttributes & kFileAttributeDirectory) != 0;
    int fd;
    if (dir) {
      if (::mkdir(r->linuxPath.c_str(), 0700) != 0) return Hr(win32::kAccessDenied);
      fd = ::open(r->linuxPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      // O_EXCL makes the creation fail if something has appeared under the name since it was
      // resolved, instead of opening that file.
      fd = ::open(r->linuxPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) return Hr(errno == EEXIST ? win32::kAlreadyExists : win32::kAccessDenied);
    int64_t size = dir ? 0 : e.FsMetadata.FileSize;
    HRESULT hr = S_OK;
    // Sets the full size without writing data. The record below lists no range, so every byte of
    // the file counts as missing until it is fetched.
    if (!dir && ::ftruncate(fd, size) != 0) hr = E_FAIL;
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    if (e.FsMetadata.BasicInfo.LastAccessTime != 0)
      times[0] = TimespecOfFiletime(e.FsMetadata.BasicInfo.LastAccessTime);
    if (e.FsMetadata.BasicInfo.LastWriteTime != 0)
      times[1] = TimespecOfFiletime(e.FsMetadata.BasicInfo.LastWriteTime);
    // Comes after the resize, which would otherwise replace the write time, and before fstat, so
    // that the snapshot holds the final time.
    if (!Failed(hr) && ::futimens(fd, times) != 0) hr = E_FAIL;
    struct stat st;
    if (!Failed(hr) && ::fstat(fd, &st) != 0) hr = E_FAIL;
    if (!Failed(hr)) {
      PlaceholderRecord p;
      if (e.FileIdentity != nullptr)
        p.identity.assign(static_cast<const char*>(e.FileIdentity), e.FileIdentityLength);
      p.populationDisabled = (e.Flags & kCfPlaceholderCreateFlagDisableOnDemandPopulation) != 0;
      if (e.Flags & kCfPlaceholderCreateFlagMarkInSync) {
        p.inSync = true;
        SimCore::snapshot(p, StatMtimeNs(st), size);
      }
      if (size == 0) p.ranges.clear();
      if (core_.writeRecord(fd, p)) hr = E_FAIL;
    }
    ::close(fd);
    // A half-made item is removed again, so that a later attempt does not find the name taken.
    if (Failed(hr)) {
      if (dir)
        ::rmdir(r->linuxPath.c_str());
      else
        ::unlink(r->linuxPath.c_str());
    }
    return hr;
  }

  // With a request key the lookup is exact, may return an answered request, and does not fall back
  // to the transfer key on a mismatch. Without one, the first unanswered request of that
  // connection and transfer is taken.
  std::shared_ptr<Request> findRequest(const CfOperationInfo& info) REQUIRES(core_.mu) {
    if (info.StructSize == sizeof(CfOperationInfo) && info.RequestKey != 0) {
      auto it = core_.requests.find(static_cast<uint64_t>(info.RequestKey));
      if (it == core_.requests.end() || it->second->connKey != info.ConnectionKey) return nullptr;
      if (it->second->transferKey != info.TransferKey) return nullptr;
      return it->second;
    }
    for (auto& [id, req] : core_.requests)
      if (req->connKey == info.ConnectionKey && req->transferKey == info.TransferKey &&
          !req->answered)
        return req;
    return nullptr;
  }

  std::shared_ptr<Request> findSendingAhead(const CfOperationInfo& info) REQUIRES(core_.mu) {
    for (auto& [id, req] : core_.sendingAhead) {
      // Without a request key, connection and transfer key alone decide.
      bool named = info.StructSize == sizeof(CfOperationInfo) && info.RequestKey != 0
                       ? static_cast<uint64_t>(info.RequestKey) == id
                       : true;
      if (named && req->connKey == info.ConnectionKey && req->transferKey == info.TransferKey)
        return req;
    }
    return nullptr;
  }

  // Data beyond a fetch's range, after its program had what it asked for;
  // the provider ending the transfer with a failure ends it quietly.
  HRESULT transferAhead(Request& req, CfOperationParameters& params) REQUIRES(core_.mu) {
    if (params.TransferData.CompletionStatus != kStatusSuccess) {
      // The caller's shared pointer keeps req alive after the map lets go of it.
      core_.sendingAhead.erase(req.id);
      req.aheadEnded = true;
      return S_OK;
    }
    return writeData(req, params.TransferData);
  }

  // Settles a request and wakes its waiter. The returned value goes to the provider, while the
  // waiter reads the status stored in the request.
  HRESULT answer(Request& req, NTSTATUS status) REQUIRES(core_.mu) {
    req.answered = true;
    req.status = status;
    req.failed = status != kStatusSuccess;
    uint32_t refused = 0;
    // Runs only on acceptance and at most once, since the function is exchanged for null. Its
    // failure goes back to the provider as the result of its acknowledgement.
    if (!req.failed && req.onAccept) refused = std::exchange(req.onAccept, nullptr)();
    if (req.wake) req.wake();
    return refused != 0 ? HResultFromWin32(refused) : S_OK;
  }

  HRESULT transferData(Request& req, CfOperationParameters& params) REQUIRES(core_.mu) {
    if (req.type != kCfCallbackTypeFetchData) return Hr(win32::kCloudFileInvalidRequest);
    auto& t = params.TransferData;
    if (t.CompletionStatus != kStatusSuccess) return answer(req, t.CompletionStatus);
    // Storing a chunk does not itself answer the fetch; core_.arrived does that once the whole
    // requested range is present.
    return writeData(req, t);
  }

  // Data of a fetch, anywhere within the file: it lands only in the file and
  // the version the fetch was raised for.
  HRESULT writeData(Request& req, const decltype(CfOperationParameters::TransferData)& t)
      REQUIRES(core_.mu) {
    // Checked strictly, as Windows does: aligned to 4096 unless reaching the
    // end of the file, never past it.
    int64_t end = t.Offset + t.Length;
    // For a file of 10000 bytes, offset 8192 with length 1808 is accepted because it ends at
    // 10000. Length 1000 there is refused, being neither a multiple of 4096 nor up to the end.
    if (t.Buffer == nullptr || t.Length <= 0 || t.Offset < 0 || t.Offset % 4096 != 0 ||
        end > req.fileSize || (t.Length % 4096 != 0 && end != req.fileSize))
      return Hr(win32::kCloudFileInvalidRequest);
    int fd = ::open(req.linuxPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Hr(win32::kFileNotFound);
    struct stat st;
    HRESULT hr = S_OK;
    if (::fstat(fd, &st) != 0) hr = E_FAIL;
    // The file is opened by path, so another file may stand there by now; device, inode and size
    // must be those the fetch was raised for.
    if (!Failed(hr) && (st.st_size != req.fileSize || FileKey{st.st_dev, st.st_ino} != req.file))
      hr = Hr(win32::kCloudFileInvalidRequest);
    std::optional<PlaceholderRecord> old;
    if (!Failed(hr)) {
      auto got = core_.readRecord(fd);
      if (!got || !got->has_value())
        hr = Hr(win32::kNotACloudFile);
      else if ((**got).identity != req.identity)
        hr = Hr(win32::kCloudFileInvalidRequest);  // updated to another version meanwhile
      else
        old = **got;
    }
    // A short write counts as a failure, and its part is not recorded as present.
    if (!Failed(hr) && ::pwrite(fd, t.Buffer, static_cast<size_t>(t.Length), t.Offset) != t.Length)
      hr = E_FAIL;
    if (!Failed(hr)) {
      // The platform's own data writes leave the file in sync.
      Timespecs times = TimesOf(st);
      if (::futimens(fd, times.times) != 0) hr = E_FAIL;
    }
    if (!Failed(hr)) {
      PlaceholderRecord p = *old;
      SimCore::addRange(p, t.Offset, end);
      // The range is recorded only after the data is written, so the record does not claim bytes
      // that are not there. Waiting fetches are told after that.
      if (core_.writeRecord(fd, p))
        hr = E_FAIL;
      else
        core_.arrived(req.linuxPath, req.file, p);
    }
    ::close(fd);
    if (Failed(hr)) return hr;
    // Tells a waiter whose range is not complete yet that data is still coming.
    req.progressed = true;
    if (req.wake) req.wake();
    return S_OK;
  }

  // Creates the entries a provider lists for a folder. A single transfer completes the request, so
  // a second one for it is refused.
  HRESULT transferPlaceholders(Request& req, CfOperationParameters& params) REQUIRES(core_.mu) {
    if (req.type != kCfCallbackTypeFetchPlaceholders) return Hr(win32::kCloudFileInvalidRequest);
    auto& t = params.TransferPlaceholders;
    t.EntriesProcessed = 0;
    if (t.CompletionStatus != kStatusSuccess) return answer(req, t.CompletionStatus);
    if (t.PlaceholderCount > 0 && t.PlaceholderArray == nullptr) return E_INVALIDARG;
    uint32_t processed = 0;
    // The combined result is not used: an entry that already exists does not fail the listing. The
    // provider sees it in that entry's Result and in EntriesProcessed.
    createIn(req.linuxPath, t.PlaceholderArray, t.PlaceholderCount, &processed);
    t.EntriesProcessed = processed;
    if (t.Flags & kCfOperationTransferPlaceholdersFlagDisableOnDemandPopulation) {
      int fd = ::open(req.linuxPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        auto old = core_.readRecord(fd);
        if (old && old->has_value()) {
          PlaceholderRecord p = **old;
          // Records that the folder's listing is complete, so it need not be asked for again.
          p.populationDisabled = true;
          base::Ignore(core_.writeRecord(fd, p));  // the listing itself went through
        }
        ::close(fd);
      }
    }
    return answer(req, kStatusSuccess);
  }

  // Ends the unanswered requests of a connection. They stay in the map, and win32 rather than
  // status tells the waiter why no reply came.
  void failPending(CfConnectionKey key) REQUIRES(core_.mu) {
    for (auto& [id, req] : core_.requests) {
      // A reply that has already arrived is left alone, so its waiter still sees the real outcome.
      if (req->connKey != key || req->answered) continue;
      req->answered = true;
      req->failed = true;
      req->win32 = win32::kCloudFileProviderNotRunning;
      if (req->wake) req->wake();
    }
  }

  // Not owned; the core must outlive this object.
  SimCore& core_;
};

}  // namespace

std::unique_ptr<CloudFiles> NewSimCloudFiles(SimCore& core) {
  return std::make_unique<SimCloudFiles>(core);
}

}  // namespace davevizida::platform
