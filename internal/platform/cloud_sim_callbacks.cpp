// Raising Cloud Files callbacks and waiting for their replies.
//
// Each callback runs on a thread of its own with no lock of the simulation
// held, so that a handler may reply from any thread and use the same file
// while its request waits. The request waits for its reply on the injected
// clock: a reply wakes it, and a silent handler is ended by the time-out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/platform/cloud_sim_internal.h"

namespace davevizida::platform {

namespace {

// What one callback hands to the handler; it lives as long as the thread.
struct CallbackData {
  // The info and params records carry raw pointers into process and the strings below, so an
  // object is filled in place behind a shared_ptr, and no string may change once its address has
  // been taken.
  CfCallbackInfo info;
  CfCallbackParameters params;
  CfProcessInfo process;
  std::u16string volumeDos;
  std::u16string volumeGuid;
  std::u16string normalized;
  std::u16string target;
  std::string identity;
  std::string rootIdentity;
};

// Text that cannot be converted becomes an empty string, so the callback still goes out, with that
// name blank.
std::u16string U16(std::string_view s) {
  auto r = UTF16FromString(s);
  return r ? *r : std::u16string();
}

// Turns the failure status of a provider's reply into the Win32 code for the reader. Three
// statuses have a code of their own and all others fold into 388. Success has to be sorted out by
// the caller first, since it would also land in the default.
uint32_t Win32ForStatus(NTSTATUS status) {
  switch (static_cast<uint32_t>(status)) {
    case 0xC000CF08u:
      return win32::kCloudFileNotInSync;
    case 0xC000CF1Bu:
      return win32::kCloudFileRequestAborted;
    case 0xC000CF1Fu:
      return win32::kCloudFileRequestTimeout;
    default:
      return 388;  // ERROR_CLOUD_FILE_UNSUCCESSFUL
  }
}

}  // namespace

// Needs mu held. A thread sets its done flag while it holds mu, so once the flag is seen here the
// thread has nothing left to do but exit, and join cannot deadlock on the lock.
void SimCore::reapThreads() {
  for (auto it = callbackThreads.begin(); it != callbackThreads.end();) {
    if (*it->done) {
      it->thread.join();
      it = callbackThreads.erase(it);
    } else {
      ++it;
    }
  }
}

// Call with mu held: the list entry is then in place before the new thread can set done. The
// handler itself runs unlocked, and mu is taken only afterwards to publish the end and wake
// whoever waits on cv for callbacksRunning to fall.
void SimCore::startCallback(std::function<void()> fn) {
  reapThreads();
  auto done = std::make_shared<bool>(false);
  ++callbacksRunning;
  std::thread t([this, fn = std::move(fn), done] {
    fn();
    SimLock lock(mu);
    *done = true;
    --callbacksRunning;
    cv.notify_all();
  });
  callbackThreads.push_back({std::move(t), done});
}

namespace {

std::shared_ptr<CallbackData> BuildCallback(SimCore& core, const Connection& conn, uint32_t type,
                                            const std::string& linuxPath, uint32_t pid,
                                            CfTransferKey transferKey, CfRequestKey requestKey)
    REQUIRES(core.mu) {
  auto data = std::make_shared<CallbackData>();
  std::string windows = core.windowsPathOf(linuxPath);
  // The Windows path is split into drive and rest: "C:\docs\a.txt" gives "C:" here and
  // "\docs\a.txt" as the normalized path, while a bare "C:" gives "\".
  data->volumeDos = U16(windows.substr(0, 2));
  const SimCore::Volume* volume = core.volumeOf(linuxPath);
  // The volume name is made up from the serial number, so it stays the same for a volume as long
  // as the serial does: serial 0x1a2b gives "\\?\Volume{00001a2b-0000-0000-0000-000000000000}\".
  data->volumeGuid = U16(fmt::format("\\\\?\\Volume{{{:08x}-0000-0000-0000-000000000000}}\\",
                                     volume != nullptr ? volume->serial : 0));
  data->normalized = U16(windows.size() > 2 ? windows.substr(2) : "\\");
  CfCallbackInfo& info = data->info;
  info.StructSize = core.opt.legacyCallbackInfo ? kCfCallbackInfoSizeWithoutRequestKey
                                                : static_cast<uint32_t>(sizeof(CfCallbackInfo));
  info.ConnectionKey = conn.key;
  info.CallbackContext = const_cast<void*>(conn.context);
  info.VolumeGuidName = data->volumeGuid.c_str();
  info.VolumeDosName = data->volumeDos.c_str();
  info.VolumeSerialNumber = volume != nullptr ? volume->serial : 0;
  struct stat st;
  if (::stat(conn.linuxRoot.c_str(), &st) == 0)
    info.SyncRootFileId = static_cast<int64_t>(st.st_ino);
  // Identities are copied into data because the handler reads them on its own thread without mu,
  // when the root or the file's record may already have changed. An empty identity is passed as
  // null with length 0.
  if (const SyncRoot* root = core.rootOf(linuxPath)) data->rootIdentity = root->identity;
  info.SyncRootIdentity = data->rootIdentity.empty() ? nullptr : data->rootIdentity.data();
  info.SyncRootIdentityLength = static_cast<uint32_t>(data->rootIdentity.size());
  if (::lstat(linuxPath.c_str(), &st) == 0) {
    info.FileId = static_cast<int64_t>(st.st_ino);
    info.FileSize = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  }
  auto record = core.readRecordAt(linuxPath);
  if (record && record->has_value()) data->identity = (*record)->identity;
  info.FileIdentity = data->identity.empty() ? nullptr : data->identity.data();
  info.FileIdentityLength = static_cast<uint32_t>(data->identity.size());
  info.NormalizedPath = data->normalized.c_str();
  info.TransferKey = transferKey;
  data->process.StructSize = sizeof(CfProcessInfo);
  data->process.ProcessId = pid;
  info.ProcessInfo = &data->process;
  info.RequestKey = core.opt.legacyCallbackInfo ? 0 : requestKey;
  // This is the size with no type-specific part; the fill function of the caller raises it for
  // types that have one, such as 56 for fetching data and 24 for cancelling.
  data->params.ParamSize = 8;
  (void)type;
  return data;
}

CfCallback CallbackFor(const Connection& conn, uint32_t type) {
  for (const CfCallbackRegistration& r : conn.callbacks)
    if (r.Type == type) return r.Callback;
  return nullptr;
}

}  // namespace

// Enter and leave with mu held, but it is released during the wait. After the call, conn and any
// pointer into the simulation's maps may be stale and must be looked up again. A result with
// replied false carries its reason in win32; otherwise status holds what the provider answered.
SimCore::Raised SimCore::raise(Connection& conn, uint32_t type, const std::string& linuxPath,
                               uint32_t pid, const std::function<void(CfCallbackParameters&)>& fill,
                               int64_t offset, int64_t length, std::string extraPath,
                               std::function<uint32_t()> onAccept) {
  Raised out;
  CfCallback fn = CallbackFor(conn, type);
  if (fn == nullptr) {
    // Nothing registered for it: the platform goes on without asking, except
    // for data it cannot make up.
    if (type == kCfCallbackTypeFetchData || type == kCfCallbackTypeFetchPlaceholders) {
      out.win32 = win32::kCloudFileProviderNotRunning;
    } else {
      out.replied = true;
    }
    return out;
  }
  auto req = std::make_shared<Request>();
  req->id = nextRequest++;
  req->type = type;
  req->connKey = conn.key;
  req->transferKey = nextTransfer++;
  req->linuxPath = linuxPath;
  req->offset = offset;
  req->length = length;
  req->onAccept = std::move(onAccept);
  struct stat st;
  if (::lstat(linuxPath.c_str(), &st) == 0) {
    req->fileSize = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    req->file = FileKey{st.st_dev, st.st_ino};
  }
  if (type == kCfCallbackTypeFetchData) {
    auto record = readRecordAt(linuxPath);
    if (record && record->has_value()) req->identity = (*record)->identity;
  }
  // The request is entered before the thread starts and while mu is held, so a handler that
  // replies at once finds it. Its id doubles as the request key handed to the handler.
  requests[req->id] = req;
  auto data = BuildCallback(*this, conn, type, linuxPath, pid, req->transferKey,
                            static_cast<CfRequestKey>(req->id));
  fill(data->params);
  // Set after fill, so that fill cannot overwrite the pointer. The target loses its drive as the
  // source path does: "C:\new\b.txt" becomes "\new\b.txt".
  if (!extraPath.empty()) {
    data->target = U16(extraPath.size() > 2 ? extraPath.substr(2) : extraPath);
    data->params.Rename.TargetPath = data->target.c_str();
  }
  log(fmt::format("callback {} {}", type, windowsPathOf(linuxPath)));
  startCallback([fn, data] { fn(&data->info, &data->params); });

  // The key is kept because conn may be gone when the wait ends.
  CfConnectionKey connKey = conn.key;
  for (;;) {
    if (req->answered) break;
    // Each round needs a fresh context, as a cancelled one would end the next sleep at once. The
    // wake function is stored before mu is released, so a reply that comes between the unlock and
    // the sleep still cancels this context and is not lost.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    req->wake = cancel;
    mu.unlock();
    base::Error slept = clock->Sleep(ctx, opt.callbackTimeout);
    mu.lock();
    req->wake = nullptr;
    if (req->answered) break;
    // Progress without a full answer restarts the whole time-out: with 60 seconds allowed and news
    // after 50, the request can last until second 110.
    if (slept && req->progressed) {
      req->progressed = false;
      continue;
    }
    if (slept) continue;  // woken without news; wait again
    // The handler stayed silent: the request times out.
    req->answered = true;
    req->failed = true;
    req->win32 = win32::kCloudFileRequestTimeout;
    // The provider is told to stop only if its connection still exists. The cancel carries the
    // transfer key of the fetch and the full range first asked for, even if part of it has
    // arrived.
    auto it = connections.find(connKey);
    if (type == kCfCallbackTypeFetchData && it != connections.end()) {
      int64_t off = offset, len = length;
      notify(
          it->second, kCfCallbackTypeCancelFetchData, linuxPath, pid,
          [&](CfCallbackParameters& p) {
            p.ParamSize = 24;
            p.Cancel.Flags = 0;
            p.Cancel.FetchData.FileOffset = off;
            p.Cancel.FetchData.Length = len;
          },
          req->transferKey);
    }
    break;
  }
  requests.erase(req->id);
  // The waiting reader is served, but the file still lacks data, so the request is kept in
  // sendingAhead for a provider that goes on sending beyond the range asked for. endSendingAhead
  // drops it, for instance once the file is complete.
  if (type == kCfCallbackTypeFetchData && !req->failed && !req->aheadEnded &&
      files.contains(req->file)) {
    auto record = readRecordAt(linuxPath);
    if (record && record->has_value() && ::lstat(linuxPath.c_str(), &st) == 0 &&
        presentBytes(**record, st.st_size) < st.st_size)
      sendingAhead[req->id] = req;
  }
  if (req->failed && req->win32 != 0) {
    out.win32 = req->win32;
    return out;
  }
  out.replied = true;
  out.status = req->status;
  // A failed request must not look successful, so a failure that came without a code or a status
  // gets the general unsuccessful status.
  if (req->failed && req->status == kStatusSuccess) out.status = kStatusCloudFileUnsuccessful;
  return out;
}

// Unlike raise, this records no request, passes request key 0 and does not wait. It keeps mu
// throughout, so the caller's references stay valid, and it does nothing if no handler is
// registered for the type.
void SimCore::notify(Connection& conn, uint32_t type, const std::string& linuxPath, uint32_t pid,
                     const std::function<void(CfCallbackParameters&)>& fill,
                     CfTransferKey transferKey) {
  CfCallback fn = CallbackFor(conn, type);
  if (fn == nullptr) return;
  auto data = BuildCallback(*this, conn, type, linuxPath, pid, transferKey, 0);
  fill(data->params);
  log(fmt::format("callback {} {}", type, windowsPathOf(linuxPath)));
  startCallback([fn, data] { fn(&data->info, &data->params); });
}

// Makes [start, end) of the file present, returning 0 or a Win32 code. Items without a record and
// sync roots have nothing to fetch. With [20, 40) present out of 0 to 100, it first asks for 0 to
// 20; if the provider sends 0 to 60, the next request is for 60 to 100.
uint32_t SimCore::fetch(Handle h, uint32_t pid, int64_t start, int64_t end) {
  HandleRec* rec = handle(h);
  if (rec == nullptr) return win32::kInvalidHandle;
  auto record = readRecord(rec->fd);
  if (!record) return win32::kInvalidParameter;
  if (!record->has_value() || (*record)->syncRoot) return 0;
  auto gaps = missing(**record, start, end);
  if (gaps.empty()) return 0;
  std::string path = linuxPathOf(*rec);
  Connection* conn = connectionOf(path);
  if (conn == nullptr) return win32::kCloudFileProviderNotRunning;
  int fd = rec->fd;
  // One gap at a time, looking again after each: what the provider sent
  // ahead for one may have filled the next.
  while (!gaps.empty()) {
    // Looked up on each round, because the previous raise released mu and the connection may have
    // closed meanwhile.
    conn = connectionOf(path);
    if (conn == nullptr) return win32::kCloudFileProviderNotRunning;
    auto [s, e] = gaps.front();
    int64_t off = s, len = e - s;
    Raised r = raise(
        *conn, kCfCallbackTypeFetchData, path, pid,
        [&](CfCallbackParameters& p) {
          p.ParamSize = 56;
          p.FetchData.Flags = 0;
          p.FetchData.RequiredFileOffset = off;
          p.FetchData.RequiredLength = len;
        },
        off, len);
    if (!r.replied) return r.win32;
    if (r.status != kStatusSuccess) return Win32ForStatus(r.status);
    // The handle may have gone while the lock was released; its fd with it.
    if (handle(h) == nullptr) return win32::kInvalidHandle;
    record = readRecord(fd);
    if (!record) return win32::kInvalidParameter;
    if (!record->has_value()) return 0;
    auto left = missing(**record, start, end);
    // Stopping here prevents an endless loop that would ask again for a gap the provider has just
    // answered without filling.
    if (!left.empty() && left.front().first < e) return 0;  // answered without its data
    gaps = std::move(left);
  }
  return 0;
}

// Completes the waiting fetches whose range is now wholly present. Ranges are cut at the file
// size: a request for 4096 to 8192 in a file of 5000 bytes is done when 4096 to 5000 is there.
void SimCore::arrived(const std::string& linuxPath, const FileKey& file,
                      const PlaceholderRecord& rec) {
  for (auto& [id, req] : requests) {
    if (req->type != kCfCallbackTypeFetchData || req->answered || req->file != file) continue;
    if (!missing(rec, req->offset, std::min(req->offset + req->length, req->fileSize)).empty())
      continue;
    req->answered = true;
    req->progressed = true;
    if (req->wake) req->wake();
  }
  struct stat st;
  if (::lstat(linuxPath.c_str(), &st) == 0 && presentBytes(rec, st.st_size) >= st.st_size)
    endSendingAhead(file);
}

// Matches by device and inode, not by path, so a rename does not leave requests behind.
void SimCore::endSendingAhead(const FileKey& file) {
  std::erase_if(sendingAhead, [&](const auto& e) { return e.second->file == file; });
}

}  // namespace davevizida::platform
