// The work behind the four Cloud Files callbacks that run on the handler
// lanes: data for an opened placeholder, a folder's listing, and consent to
// a delete or a rename made under the root.
#include <limits>
#include <optional>
#include <thread>

#include "internal/winsync/callbacks.h"
#include "internal/winsync/names.h"
#include "internal/winsync/provider.h"
#include "internal/winsync/provider_parts.h"
#include "internal/winsync/transfers.h"

namespace davevizida::winsync {

namespace pf = platform;

namespace {

const base::Error ErrBeingDisconnected = base::New("the Nimbo folder is being disconnected");

// Enters the quiet gate for a delete or rename callback and leaves it when
// the callback's work is over.
class quietScope {
 public:
  explicit quietScope(quiet& q) : q_(q) { q_.begin(std::chrono::seconds(2)); }
  ~quietScope() { q_.end(); }
  quietScope(const quietScope&) = delete;
  quietScope& operator=(const quietScope&) = delete;

 private:
  quiet& q_;
};

int64_t endOf(int64_t offset, int64_t length) {
  if (length > 0 && offset > std::numeric_limits<int64_t>::max() - length)
    return std::numeric_limits<int64_t>::max();
  return offset + length;
}

}  // namespace

// A fetch as transfers knows it, from its arrival until its handler ends.
struct pendingFetch {
  winsync::transfers& list;
  base::Context loopCtx;
  base::Context ctx;
  base::CancelFunc cancel;
  uint64_t id = 0;
  bool over = false;

  pendingFetch(winsync::transfers& t, base::Context loop, int64_t key, int64_t start, int64_t end)
      : list(t), loopCtx(std::move(loop)) {
    auto [c, stop] = base::WithCancel(loopCtx);
    ctx = c;
    cancel = stop;
    id = list.add(key, start, end, cancel);
  }
  ~pendingFetch() { end(); }
  pendingFetch(const pendingFetch&) = delete;
  pendingFetch& operator=(const pendingFetch&) = delete;
  void end() {
    if (over) return;
    over = true;
    list.remove(id);
    cancel();
  }
};

std::shared_ptr<pendingFetch> registerFetch(Provider* prov, const request& req, int64_t offset,
                                            int64_t length) {
  return std::make_shared<pendingFetch>(*prov->transfers, prov->loopContext(), req.transferKey,
                                        offset, endOf(offset, length));
}

void Provider::fetchData(int64_t offset, int64_t length, const request& req, pendingFetch& fetch,
                         bool& answered) {
  struct leave {
    pendingFetch& f;
    ~leave() { f.end(); }
  } onExit{fetch};
  const base::Context& tctx = fetch.ctx;
  const base::Context& loopCtx = fetch.loopCtx;
  if (tctx.Done() && !loopCtx.Done()) {
    // Cancelled by the platform while it waited for a thread: the request
    // is over and expects no answer.
    answered = true;
    return;
  }
  if (!serving()) {
    answered = true;
    return refuseFetch(p, offset, length, req);
  }

  sendFunc send = [&](std::span<const char> data, int64_t at) -> base::Error {
    auto n = static_cast<int64_t>(data.size());
    if (base::Error err = transferData(p, kStatusSuccess, data.data(), at, n, req)) return err;
    cfReportProviderProgress(p, req.connKey, req.transferKey, req.fileSize, at + n);
    return {};
  };
  std::string rel;
  if (auto r = relFromWindows(root, req.path)) rel = *r;
  hydrateResult res = sync->hydrate(tctx, rel, req.identity, req.fileSize, offset, length, send);
  if (!res.err) {
    answered = true;
    return;
  }
  if (tctx.Done() && !loopCtx.Done()) {
    // The platform cancelled this fetch itself and expects no answer.
    answered = true;
    return;
  }
  std::optional<std::jthread> refresh;
  const auto* stale = base::As<staleError>(res.err);
  if (stale != nullptr && !rel.empty()) {
    syncengine::Item item = stale->Item;
    refresh.emplace([this, rel, item] { sync->refreshStale(rel, item); });
  } else {
    if (base::Is(res.err, ErrStalePlaceholder)) sync->kick();
    log.Warn("download for an opened file failed", {{"path", req.path}, {"err", res.err}});
  }
  if (res.reached < res.end) {
    base::Error err =
        transferData(p, ntstatusFor(res.err), nullptr, res.reached, res.end - res.reached, req);
    if (err) log.Warn("could not report the failed download", {{"path", req.path}, {"err", err}});
  }
  answered = true;
  // By the time the handler ends, the placeholder shows the newer version.
  if (refresh) refresh->join();
}

void Provider::fetchPlaceholders(const request& req, bool& answered) {
  std::vector<cfPlaceholderCreateInfo> none;
  auto answer = [&](pf::NTSTATUS status, std::vector<cfPlaceholderCreateInfo>& entries) {
    answered = true;
    return transferPlaceholders(p, status, entries, req);
  };
  if (!serving()) {
    base::Ignore(answer(kStatusCloudFileUnsuccessful, none));  // the platform has the status
    return;
  }
  auto rel = relFromWindows(root, req.path);
  if (!rel) {
    base::Ignore(answer(ntstatusFor(rel.error()), none));  // a refusal: nothing to record
    return;
  }
  auto items = sync->populate(loopContext(), *rel);
  if (!items) {
    log.Warn("listing a folder for Explorer failed", {{"path", *rel}, {"err", items.error()}});
    base::Ignore(answer(ntstatusFor(items.error()), none));  // the failure is logged above
    return;
  }
  auto infos = createInfos(*items, p.Clock());
  if (!infos) {
    base::Ignore(answer(ntstatusFor(infos.error()), none));  // the platform has the status
    return;
  }
  for (cfPlaceholderCreateInfo& e : infos->entries) e.Result = pf::E_FAIL;
  if (base::Error err = answer(kStatusSuccess, infos->entries))
    log.Warn("could not hand a folder listing to Explorer", {{"path", *rel}, {"err", err}});
  // What the platform created is synced, whether or not the reply said so.
  for (size_t i = 0; i < items->size() && i < infos->entries.size(); ++i) {
    if (pf::Failed(infos->entries[i].Result)) continue;
    const syncengine::Item& item = (*items)[i];
    sync->idx().set(item.Path, item.ID, item.Version);
  }
}

void Provider::notifyDelete(uint32_t flags, const request& req, bool& answered) {
  base::Error refusal;
  std::optional<quietScope> gate;
  if (req.ownProcess) {
    // This program deletes only what it decided to: no check.
  } else if (!serving()) {
    refusal = ErrBeingDisconnected;
  } else if (flags & pf::kCfCallbackDeleteFlagIsUndelete) {
    if (auto rel = relFromWindows(root, req.path)) sync->undoDelete(*rel);
  } else {
    gate.emplace(sync->quiet());
    auto rel = relFromWindows(root, req.path);
    if (!rel) {
      refusal = rel.error();
    } else {
      refusal = sync->approveDelete(loopContext(), *rel, req.identity,
                                    (flags & pf::kCfCallbackDeleteFlagIsDirectory) != 0);
    }
  }
  if (refusal) log.Warn("delete refused", {{"path", req.path}, {"err", refusal}});
  base::Error err = ack(p, pf::kCfOperationTypeAckDelete, ntstatusFor(refusal), req);
  answered = true;
  if (err) log.Warn("could not acknowledge a delete", {{"path", req.path}, {"err", err}});
}

void Provider::notifyRename(uint32_t flags, const std::string& target, const request& req,
                            bool& answered) {
  if (req.ownProcess || !(flags & pf::kCfCallbackRenameFlagSourceInScope)) {
    // Moved in from outside, or moved by this program: nothing to decide.
    base::Error err = ack(p, pf::kCfOperationTypeAckRename, kStatusSuccess, req);
    answered = true;
    if (err) log.Warn("could not acknowledge a rename", {{"path", req.path}, {"err", err}});
    return;
  }
  base::Error refusal;
  std::function<void()> undo;
  std::optional<quietScope> gate;
  if (!serving()) {
    refusal = ErrBeingDisconnected;
  } else {
    gate.emplace(sync->quiet());
    auto rel = relFromWindows(root, req.path);
    if (!rel) {
      refusal = rel.error();
    } else {
      std::string to;
      bool inScope = false;
      if (flags & pf::kCfCallbackRenameFlagTargetInScope) {
        // A target the platform calls in scope that is not under the root
        // cannot be decided: taken as a move out, the item would be
        // downloaded and then deleted in Nimbo.
        auto r = relFromWindows(root, target);
        if (!r) {
          refusal = r.error();
        } else {
          to = *r;
          inScope = true;
        }
      }
      if (!refusal) {
        renameResult res = sync->renameRemote(loopContext(), *rel, to,
                                              (flags & pf::kCfCallbackRenameFlagIsDirectory) != 0,
                                              inScope, req.identity);
        refusal = res.err;
        undo = std::move(res.undo);
      }
    }
  }
  if (refusal) log.Warn("rename refused", {{"path", req.path}, {"to", target}, {"err", refusal}});
  base::Error err = ack(p, pf::kCfOperationTypeAckRename, ntstatusFor(refusal), req);
  answered = true;
  if (err) {
    log.Warn("could not acknowledge a rename", {{"path", req.path}, {"err", err}});
    // Windows keeps the old name: put Nimbo back in step with it.
    if (!refusal && undo) undo();
  }
}

}  // namespace davevizida::winsync
