/*
 * Takes the platform's sync callbacks, finds the provider each one belongs to and either starts
 * its work or sends a reply. A callback's context is a registry key; providerFor turns it into a
 * providerRef holding one count on the provider's handlers, and dispatch copies the record into a
 * request, picks a lane and passes that count to spawnHandler. Where no provider takes the work,
 * an unsuccessful reply goes out through the platform kept in the registry entry. Tasks hold raw
 * Provider pointers, so a provider's handlers must be closed and waited for before its key is
 * removed and the provider destroyed.
 */
#include "internal/winsync/callbacks.h"

#include <cstddef>
#include <limits>
#include <map>

#include "internal/base/http.h"
#include "internal/base/mutex.h"
#include "internal/winsync/identity.h"
#include "internal/winsync/names.h"
#include "internal/winsync/provider.h"
#include "internal/winsync/sync_loop.h"
#include "internal/winsync/task_counter.h"
#include "internal/winsync/transfers.h"
#include "pkg/nimbo/errors.h"
#include "pkg/syncengine/errors.h"

namespace davevizida::winsync {

namespace pf = platform;

namespace {

// The provider registry. Entries of disconnected providers keep their
// platform, so a callback that arrives late can still be refused through
// it; a platform outlives every callback it raises.
struct registryEntry {
  // Null once removeProvider has run. The entry is still found then, which tells a late callback
  // from one with an unknown key.
  Provider* provider = nullptr;
  pf::Platform* platform = nullptr;
};
struct providerRegistry {
  // Held in providerFor across both the lookup and enter(), so that a removal cannot fall between
  // them.
  base::Mutex mu;
  // Incremented before use: the first key is 1, and a null context, which reads as 0, finds no
  // entry.
  uintptr_t counter GUARDED_BY(mu) = 0;
  std::map<uintptr_t, registryEntry> entries GUARDED_BY(mu);
};
// Never destroyed, so a callback on a platform thread during process exit does not meet a
// destroyed mutex or map.
providerRegistry& registry() {
  static providerRegistry* r = new providerRegistry;  // lives as long as the process
  return *r;
}

// The context is an integer in pointer form and is not dereferenced, so a stale one finds an entry
// without a provider instead of freed memory. info must not be null; the callers check that first.
uintptr_t keyOf(const cfCallbackInfo* info) {
  return reinterpret_cast<uintptr_t>(info->CallbackContext);
}

// Whether the record as the platform sized it holds the member at offset.
bool holds(const cfCallbackInfo& info, size_t offset, size_t size) {
  // The whole member must fit: one of 8 bytes at offset 40 is held by a record of 48 bytes, but
  // not by one of 47.
  return info.StructSize >= offset + size;
}
#define DZ_HOLDS(info, member) \
  holds(info, offsetof(cfCallbackInfo, member), sizeof(cfCallbackInfo::member))

// Windows paths are at most 32767 UTF-16 units; a text that runs longer
// without its NUL is not one, and is not read further.
constexpr size_t kMaxPathUnits = 32767;
// A null text counts as terminated and empty, so terminated turns false only when no NUL was found
// in range. Callers need the flag to tell that case from a truly empty text. The view points into
// the caller's memory.
std::u16string_view boundedText(const char16_t* text, bool& terminated) {
  terminated = true;
  if (text == nullptr) return {};
  // Looks at indexes 0 to 32767, so a path of exactly 32767 units followed by its NUL still
  // passes.
  for (size_t n = 0; n <= kMaxPathUnits; ++n)
    if (text[n] == 0) return std::u16string_view(text, n);
  terminated = false;
  return {};
}

// Compares against the limit before adding, because signed overflow is undefined and could not be
// tested afterwards. With a = max - 10 and b = 4096, a is greater than max - 4096, so the result
// is max.
int64_t addSaturating(int64_t a, int64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

// The reply's size follows the callback's record: if that one was too short for RequestKey, the
// shorter size is declared and the zero key lies outside it.
cfOperationInfo operationInfo(uint32_t type, const request& req) {
  cfOperationInfo info;
  info.StructSize =
      req.newInfo ? sizeof(cfOperationInfo) : pf::kCfOperationInfoSizeWithoutRequestKey;
  info.Type = type;
  info.ConnectionKey = req.connKey;
  info.TransferKey = req.transferKey;
  info.RequestKey = req.requestKey;
  return info;
}

// Visits err and everything it wraps until fn says stop.
template <class Fn>
bool anyInTree(const base::Error& err, Fn fn) {
  // Depth first: the error itself, what its detail unwraps to, then its causes. fn is not called
  // with an empty error, but the error's Detail() may be null.
  if (!err) return false;
  if (fn(err)) return true;
  if (const base::ErrorDetail* d = err.Detail())
    for (const base::Error& c : d->Unwrap())
      if (anyInTree(c, fn)) return true;
  for (const base::Error& c : err.Causes())
    if (anyInTree(c, fn)) return true;
  return false;
}

}  // namespace

// A new callback needs its row before the NONE entry, because a reader that walks the table stops
// at the null function.
const cfCallbackRegistration* callbacks() {
  // A function-local static: made once, safe against concurrent first calls.
  static const cfCallbackRegistration table[] = {
      {pf::kCfCallbackTypeFetchData, &onFetchData},
      {pf::kCfCallbackTypeCancelFetchData, &onCancelFetchData},
      {pf::kCfCallbackTypeFetchPlaceholders, &onFetchPlaceholders},
      {pf::kCfCallbackTypeNotifyDelete, &onNotifyDelete},
      {pf::kCfCallbackTypeNotifyDeleteCompletion, &onNotifyDeleteDone},
      {pf::kCfCallbackTypeNotifyRename, &onNotifyRename},
      {pf::kCfCallbackTypeNone, nullptr},
  };
  return table;
}

// The registry stores raw pointers and owns neither: the provider must live until removeProvider,
// the platform for as long as callbacks may arrive.
uintptr_t addProvider(Provider* provider, pf::Platform& p) {
  providerRegistry& r = registry();
  base::MutexLock lock(r.mu);
  uintptr_t key = ++r.counter;
  r.entries[key] = registryEntry{provider, &p};
  return key;
}

// Keeps the entry and clears only the provider, so the map grows by one with each registration. An
// unknown key or a second call changes nothing. It does not wait for running handlers; that must
// have happened before.
void removeProvider(uintptr_t key) {
  providerRegistry& r = registry();
  base::MutexLock lock(r.mu);
  auto it = r.entries.find(key);
  if (it != r.entries.end()) it->second.provider = nullptr;
}

// Has three outcomes: an unknown key gives neither pointer, a known key without a usable provider
// gives the platform alone, and otherwise both are set and the ref owes one leave().
providerRef providerFor(uintptr_t key) {
  providerRegistry& r = registry();
  base::MutexLock lock(r.mu);
  auto it = r.entries.find(key);
  if (it == r.entries.end()) return {};
  Provider* prov = it->second.provider;
  // Entered under the registry lock, so that disconnect, which waits for
  // the handlers before it removes the key, also waits for this caller.
  if (prov != nullptr && !prov->handlers->enter()) prov = nullptr;
  return providerRef(prov, it->second.platform);
}

// Gives back the count taken in providerFor unless it was moved or released, so early returns in
// the callbacks need no leave() of their own.
providerRef::~providerRef() {
  if (provider_ != nullptr) provider_->handlers->leave();
}

// Only provider_ is cleared in the source, as it stands for the count, which must be given back
// once. The platform pointer carries no count and may stay in both.
providerRef::providerRef(providerRef&& other) noexcept : provider_(other.provider_), p_(other.p_) {
  other.provider_ = nullptr;
}

Provider* providerRef::release() {
  Provider* prov = provider_;
  provider_ = nullptr;
  return prov;
}

// A member outside the record keeps its default in request, so a short record yields zero keys and
// empty strings. Texts and the identity are copied because a handler may run after the callback
// has returned.
request copyRequest(pf::Platform& p, const cfCallbackInfo& info) {
  request req;
  if (DZ_HOLDS(info, ConnectionKey)) req.connKey = info.ConnectionKey;
  if (DZ_HOLDS(info, TransferKey)) req.transferKey = info.TransferKey;
  if (DZ_HOLDS(info, FileSize)) req.fileSize = info.FileSize;
  if (DZ_HOLDS(info, RequestKey)) {
    req.requestKey = info.RequestKey;
    req.newInfo = true;
  }
  // An identity of unusable length is dropped whole, not cut, so a handler sees a complete
  // identity or none.
  if (DZ_HOLDS(info, FileIdentityLength) && info.FileIdentity != nullptr &&
      info.FileIdentityLength >= 1 && info.FileIdentityLength <= pf::kCfMaxFileIdentityLength)
    req.identity.assign(static_cast<const char*>(info.FileIdentity), info.FileIdentityLength);
  if (DZ_HOLDS(info, NormalizedPath))
    req.path = absCallbackPath(DZ_HOLDS(info, VolumeDosName) ? info.VolumeDosName : nullptr,
                               info.NormalizedPath);
  // The 8 bytes cover the process record's size and its process id. Without them ownProcess stays
  // false and the caller is treated as another program.
  if (info.StructSize >= pf::kCfCallbackInfoSizeWithoutRequestKey && info.ProcessInfo != nullptr &&
      info.ProcessInfo->StructSize >= 8)
    req.ownProcess = info.ProcessInfo->ProcessId == p.Process().CurrentProcessId();
  return req;
}

// Gives an empty string when either text lacks its NUL within the limit, since a cut path could
// name a different file.
std::string absCallbackPath(const char16_t* volumeDosName, const char16_t* path) {
  bool terminated = true;
  std::string text = pf::UTF16ToString(boundedText(path, terminated));
  if (!terminated) return {};
  // The test for two backslashes keeps a UNC path from getting a drive letter in front.
  if (text.empty() || text[0] != '\\' || text.starts_with("\\\\")) return text;
  bool volumeTerminated = true;
  std::string volume = pf::UTF16ToString(boundedText(volumeDosName, volumeTerminated));
  if (!volumeTerminated) return {};
  return volume + text;
}

// The remainder takes the sign of v, so a negative one is lifted into 0 to 4095 first: for -1 it
// is -1, then 4095, and the result is -4096.
int64_t alignDown(int64_t v) {
  int64_t r = v % 4096;
  if (r < 0) r += 4096;
  return v - r;
}

// 5100 goes down to 4096 and then up to 8192, while 4096 stays. Near the maximum the result
// saturates and is then no multiple of 4096.
int64_t alignUp(int64_t v) {
  int64_t down = alignDown(v);
  return down == v ? v : addSaturating(down, 4096);
}

// One request may be answered by several of these, each for its own range. A failing status goes
// with null data and a length that says how much will not come.
base::Error transferData(pf::Platform& p, pf::NTSTATUS status, const void* data, int64_t offset,
                         int64_t length, const request& req) {
  cfOperationInfo info = operationInfo(pf::kCfOperationTypeTransferData, req);
  cfOperationParameters params;
  params.ParamSize = pf::kCfTransferParamSize;
  params.TransferData.Flags = 0;
  params.TransferData.CompletionStatus = status;
  params.TransferData.Buffer = length > 0 ? data : nullptr;
  params.TransferData.Offset = offset;
  params.TransferData.Length = length;
  return cfExecute(p, info, params);
}

base::Error transferPlaceholders(pf::Platform& p, pf::NTSTATUS status,
                                 std::vector<cfPlaceholderCreateInfo>& entries,
                                 const request& req) {
  cfOperationInfo info = operationInfo(pf::kCfOperationTypeTransferPlaceholders, req);
  cfOperationParameters params;
  params.ParamSize = pf::kCfTransferParamSize;
  // Tells the platform to stop asking for this folder's content on demand, so the entries must be
  // the complete listing; the total and the count are therefore the same number.
  params.TransferPlaceholders.Flags =
      pf::kCfOperationTransferPlaceholdersFlagDisableOnDemandPopulation;
  params.TransferPlaceholders.CompletionStatus = status;
  params.TransferPlaceholders.PlaceholderTotalCount = static_cast<int64_t>(entries.size());
  params.TransferPlaceholders.PlaceholderArray = entries.empty() ? nullptr : entries.data();
  params.TransferPlaceholders.PlaceholderCount = static_cast<uint32_t>(entries.size());
  params.TransferPlaceholders.EntriesProcessed = 0;
  return cfExecute(p, info, params);
}

// operationType must be AckDelete or AckRename, since the parameters are filled in through the
// layout those two share.
base::Error ack(pf::Platform& p, uint32_t operationType, pf::NTSTATUS status, const request& req) {
  cfOperationInfo info = operationInfo(operationType, req);
  cfOperationParameters params;
  params.ParamSize = pf::kCfAckParamSize;
  // AckDelete and AckRename share their layout.
  params.AckDelete.Flags = 0;
  params.AckDelete.CompletionStatus = status;
  return cfExecute(p, info, params);
}

// For offset 5000 and length 100 the start is 4096, the end alignUp(5100) = 8192 and the span
// 4096. The saturating sum keeps a huge length from wrapping to an end before the start.
void refuseFetch(pf::Platform& p, int64_t offset, int64_t length, const request& req) {
  int64_t start = alignDown(offset);
  int64_t end = alignUp(addSaturating(offset, length));
  int64_t span = end > start ? end - start : 0;
  // Nobody is left to tell when the refusal itself fails.
  base::Ignore(transferData(p, kStatusCloudFileUnsuccessful, nullptr, start, span, req));
}

namespace {

// The four callbacks whose work runs on a handler lane: the provider is
// found and the request copied on the platform's thread; laneOf picks the
// lane for the request, refuseOf makes the answer given at once when no
// provider takes the work, workOf the work itself. A key never registered
// names no platform to answer through; that request ends at the platform's
// time-out.
template <class LaneOf, class RefuseOf, class WorkOf>
void dispatch(const cfCallbackInfo* info, LaneOf laneOf, RefuseOf refuseOf, WorkOf workOf) {
  if (info == nullptr) return;
  providerRef ref = providerFor(keyOf(info));
  pf::Platform* p = ref.platformOf();
  if (p == nullptr) return;
  request req = copyRequest(*p, *info);
  // Made before the count is released, because it serves both the case without a provider and
  // spawnHandler.
  std::function<void()> refuse = refuseOf(*p, req);
  // Comes after the copying, so that an exception up to here still gives the count back through
  // the ref.
  Provider* prov = ref.release();
  if (prov == nullptr) return refuse();
  spawnHandler(prov, laneOf(req), workOf(prov, req), refuse);
}

// Reads: this program's own never wait behind other programs'.
handlerLane fetchLane(const request& req) {
  return req.ownProcess ? handlerLane::ownFetches : handlerLane::fetches;
}

}  // namespace

// The outer lambdas run during this call and may capture by reference. Those they return can run
// later, so they copy the range and the request.
void onFetchData(const cfCallbackInfo* info, const cfCallbackParameters* params) {
  int64_t offset = params != nullptr ? params->FetchData.RequiredFileOffset : 0;
  int64_t length = params != nullptr ? params->FetchData.RequiredLength : 0;
  dispatch(
      info, fetchLane,
      [&](pf::Platform& p, const request& req) {
        return [&p, offset, length, req] { refuseFetch(p, offset, length, req); };
      },
      [&](Provider* prov, const request& req) {
        // Registered on the platform's thread, not in the task, so that a cancellation finds the
        // fetch even while it waits for a lane. The shared pointer keeps it alive for the task
        // after it leaves the list.
        std::shared_ptr<pendingFetch> fetch = registerFetch(prov, req, offset, length);
        return [prov, offset, length, req, fetch](bool& answered) {
          prov->fetchData(offset, length, req, *fetch, answered);
        };
      });
}

// Runs entirely on the platform's thread: queued on a lane, it could wait behind the very fetch it
// is meant to end. It sends no reply.
void onCancelFetchData(const cfCallbackInfo* info, const cfCallbackParameters* params) {
  if (info == nullptr || params == nullptr) return;
  providerRef ref = providerFor(keyOf(info));
  Provider* prov = ref.get();
  if (prov == nullptr || !DZ_HOLDS(*info, TransferKey)) return;
  prov->transfers->cancel(info->TransferKey, params->Cancel.FetchData.FileOffset,
                          params->Cancel.FetchData.Length);
}

void onFetchPlaceholders(const cfCallbackInfo* info, const cfCallbackParameters*) {
  dispatch(
      info, fetchLane,
      [](pf::Platform& p, const request& req) {
        return [&p, req] {
          std::vector<cfPlaceholderCreateInfo> none;
          base::Ignore(transferPlaceholders(p, kStatusCloudFileUnsuccessful, none, req));
        };
      },
      [](Provider* prov, const request& req) {
        return [prov, req](bool& answered) { prov->fetchPlaceholders(req, answered); };
      });
}

// The refusal of a delete or rename: an acknowledgement with
// STATUS_CLOUD_FILE_UNSUCCESSFUL, whose own failure nobody is left to hear.
auto refuseWith(uint32_t operationType) {
  // The outer lambda is what dispatch calls with the request; the inner one is the refusal itself
  // and owns a copy of that request.
  return [operationType](pf::Platform& p, const request& req) {
    return [&p, operationType, req] {
      base::Ignore(ack(p, operationType, kStatusCloudFileUnsuccessful, req));
    };
  };
}

void onNotifyDelete(const cfCallbackInfo* info, const cfCallbackParameters* params) {
  uint32_t flags = params != nullptr ? params->Delete.Flags : 0;
  dispatch(
      info,
      // This program's own deletes are acknowledged at once: its sync steps
      // wait for them and must not queue behind other programs' deletes.
      [](const request& req) {
        return req.ownProcess ? handlerLane::caller : handlerLane::deletes;
      },
      refuseWith(pf::kCfOperationTypeAckDelete),
      [flags](Provider* prov, const request& req) {
        return [prov, flags, req](bool& answered) { prov->notifyDelete(flags, req, answered); };
      });
}

// A notification that gets no reply, so it does not go through dispatch; the ref keeps its count
// until the return. serving() is asked before the sync loop is used, and a path with no relative
// form under the root is dropped.
void onNotifyDeleteDone(const cfCallbackInfo* info, const cfCallbackParameters*) {
  if (info == nullptr) return;
  providerRef ref = providerFor(keyOf(info));
  Provider* prov = ref.get();
  if (prov == nullptr) return;
  request req = copyRequest(prov->p, *info);
  if (req.ownProcess || !prov->serving()) return;
  auto rel = relFromWindows(prov->root, req.path);
  if (rel) prov->sync->deleted(*rel);
}

// Checks info before dispatch does, because the volume name is read from it first. The target
// comes without a volume and gets the source's: "\Elsewhere\x.txt" with "C:" becomes
// "C:\Elsewhere\x.txt".
void onNotifyRename(const cfCallbackInfo* info, const cfCallbackParameters* params) {
  if (info == nullptr) return;
  uint32_t flags = params != nullptr ? params->Rename.Flags : 0;
  std::string target = params != nullptr && DZ_HOLDS(*info, VolumeDosName)
                           ? absCallbackPath(info->VolumeDosName, params->Rename.TargetPath)
                           : std::string();
  dispatch(
      info,
      // Nothing to decide for this program's own renames nor for what moves
      // in from outside: acknowledged at once.
      [flags](const request& req) {
        bool decided = req.ownProcess || !(flags & pf::kCfCallbackRenameFlagSourceInScope);
        return decided ? handlerLane::caller : handlerLane::renames;
      },
      refuseWith(pf::kCfOperationTypeAckRename),
      [flags, target](Provider* prov, const request& req) {
        return [prov, flags, target, req](bool& answered) {
          prov->notifyRename(flags, target, req, answered);
        };
      });
}

// The order of the checks decides: sentinels row by row, then HTTP 401 or 403, then transport
// errors. A transport error caused by a cancellation therefore reports the cancellation.
pf::NTSTATUS ntstatusFor(const base::Error& err) {
  if (!err) return kStatusSuccess;
  struct row {
    const base::Error* sentinel;
    pf::NTSTATUS status;
  };
  static const row sentinels[] = {
      {&base::ErrCanceled, kStatusCloudFileRequestCanceled},
      {&base::ErrDeadlineExceeded, kStatusCloudFileRequestTimeout},
      {&syncengine::ErrChanged, kStatusCloudFileNotInSync},
      {&ErrLocalChanged, kStatusCloudFileNotInSync},
      {&ErrStalePlaceholder, kStatusCloudFileNotInSync},
      {&ErrChangedRemotely, kStatusCloudFileNotInSync},
      {&syncengine::ErrExists, kStatusObjectNameCollision},
      {&syncengine::ErrNotEmpty, kStatusDirectoryNotEmpty},
      {&syncengine::ErrInvalidName, kStatusObjectNameInvalid},
      {&ErrBadWindowsName, kStatusObjectNameInvalid},
      {&ErrNotOurIdentity, kStatusCloudFileInvalidRequest},
      {&ErrOutsideRoot, kStatusCloudFileInvalidRequest},
  };
  for (const row& r : sentinels)
    if (base::Is(err, *r.sentinel)) return r.status;
  // Searches the whole tree, so a 403 joined after a 500 is still found.
  if (anyInTree(err, [](const base::Error& e) {
        auto* h = dynamic_cast<const nimbo::HTTPError*>(e.Detail());
        return h != nullptr && (h->Status == 401 || h->Status == 403);
      }))
    return kStatusCloudFileAuthenticationFailed;
  if (anyInTree(err, [](const base::Error& e) {
        return dynamic_cast<const base::TransportError*>(e.Detail()) != nullptr;
      }))
    return kStatusCloudFileNetworkUnavailable;
  return kStatusCloudFileUnsuccessful;
}

}  // namespace davevizida::winsync
