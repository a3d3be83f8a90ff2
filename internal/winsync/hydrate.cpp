// Data and listings on demand: the content of an opened placeholder, a
// folder's children for Explorer, and the background downloads of files kept
// on this device.
#include "internal/winsync/hydrate.h"

#include <algorithm>
#include <limits>

#include "internal/winsync/executor.h"
#include "internal/winsync/identity.h"
#include "internal/winsync/names.h"
#include "internal/winsync/syncer.h"
#include "pkg/syncengine/errors.h"

namespace davevizida::winsync {

// For offset 5000, length 100 and size 10000 the start drops to 4096, the request reaches 5100,
// and a pad of 3092 takes the end to 8192. With a size of 6000 the padded end would pass the file,
// so it becomes 6000.
hydrationSpan hydrationRange(int64_t offset, int64_t length, int64_t size) {
  hydrationSpan r;
  // The last test keeps offset + length from overflowing when it is added below.
  if (offset < 0 || length < 0 || size < 0 || offset > size ||
      length > std::numeric_limits<int64_t>::max() - offset) {
    r.start = offset;
    r.end = offset;
    r.err =
        base::Newf("invalid hydration request: offset {} length {} size {}", offset, length, size);
    return r;
  }
  r.start = offset - offset % kHydrationAlign;
  int64_t reach = offset + length;
  // The outer remainder turns a pad of 4096 into 0 when the request already ends on a boundary.
  int64_t pad = (kHydrationAlign - reach % kHydrationAlign) % kHydrationAlign;
  // Comparing with size - pad avoids computing reach + pad when that could overflow.
  r.end = reach > size - pad ? size : reach + pad;
  if (length == 0) r.end = r.start;  // nothing asked for
  return r;
}

alignedWriter::alignedWriter(sendFunc s, int64_t start, int64_t e, int64_t size, int64_t n)
    : send(std::move(s)), offset(start), end(e), fileSize(size), need(n) {
  buf.reserve(static_cast<size_t>(std::clamp<int64_t>(end - start, 0, kHydrationChunk)));
}

base::Error alignedWriter::Write(std::string_view data) {
  if (err) return err;
  // Checked before anything is buffered, so no part of an oversized write is handed over, and the
  // failure sticks.
  if (static_cast<int64_t>(data.size()) > end - offset - static_cast<int64_t>(buf.size())) {
    err = base::New("Nimbo returned more data than requested (file changed?)");
    return err;
  }
  while (!data.empty()) {
    int64_t at = offset + static_cast<int64_t>(buf.size());
    int64_t room = kHydrationChunk - static_cast<int64_t>(buf.size());
    // Cuts the chunk at need. With start 0, need 4096 and end 2 MiB, the first chunk is 4096
    // bytes, the next a full 1 MiB, and Close sends the remaining 1044480.
    if (at < need) room = std::min(room, need - at);
    size_t n = std::min(static_cast<size_t>(room), data.size());
    buf.append(data.substr(0, n));
    data.remove_prefix(n);
    at += static_cast<int64_t>(n);
    if (static_cast<int64_t>(buf.size()) == kHydrationChunk || at == need) {
      if (base::Error e = flush()) return e;
    }
  }
  return {};
}

base::Error alignedWriter::flush() {
  if (buf.empty()) return {};
  // The offset moves only after a successful send, so sent() never counts bytes that were refused.
  if (base::Error e = send(std::span<const char>(buf.data(), buf.size()), offset)) {
    err = e;
    return err;
  }
  offset += static_cast<int64_t>(buf.size());
  buf.clear();
  return {};
}

base::Error alignedWriter::Close() {
  if (err) return err;
  int64_t total = offset + static_cast<int64_t>(buf.size());
  // A range that came up short fails here without handing over the buffered rest.
  if (total < end) {
    err = base::Wrapf(ErrShortData, "{}: got bytes up to {}, wanted {}", ErrShortData, total, end);
    return err;
  }
  // An unaligned tail is allowed only at the end of the file: a last piece from 8192 to 10000 is
  // 1808 bytes and passes when the size is 10000.
  if (static_cast<int64_t>(buf.size()) % kHydrationAlign == 0 || total == fileSize) return flush();
  err = base::Newf("unaligned final transfer ending at {} before end of file {}", total, fileSize);
  return err;
}

// Fetches under way ------------------------------------------------------------------

bool readAhead::join(const base::Context& ctx, std::string_view identity, int64_t start,
                     int64_t need) {
  base::MutexLock lock(mu);
  uint64_t id = 0;
  for (const auto& [k, f] : live) {
    // Also a range it sent already: the platform raised this request before
    // that data came, and has answered it with it. Data of the version
    // cannot go while the reader has the file open (the platform refuses to
    // dehydrate it); a new version has another identity.
    if (f.identity == identity && f.start <= start && need <= f.end) {
      id = k;
      break;
    }
  }
  // IDs count from 1, so 0 can mean that no fetch covers the range.
  if (id == 0) return false;
  // How far it got, also once it ended.
  auto reached = [&]() REQUIRES(mu) -> std::optional<int64_t> {
    if (auto it = live.find(id); it != live.end()) return it->second.sent;
    for (const fetch& f : recent)
      if (f.id == id) return f.sent;
    return std::nullopt;
  };
  // The wait ends when the fetch has reached need or is no longer live. The live check comes first
  // because only a live fetch is certain to have a value to dereference.
  bool ok = ctx.Wait(moved, lock,
                     [&]() REQUIRES(mu) { return !live.contains(id) || *reached() >= need; });
  // Looked up again because the fetch may have moved to the ended ones meanwhile. If it has
  // dropped out of those too, the answer is false and the caller fetches for itself.
  std::optional<int64_t> got = reached();
  return ok && got && *got >= need;
}

readAhead::planned readAhead::begin(std::string_view identity, int64_t start, int64_t need,
                                    int64_t fileSize) {
  base::MutexLock lock(mu);
  int64_t length = kFirstAhead;
  auto follows = [&](const fetch& f) {
    return f.identity == identity && f.start <= start && start <= f.end;
  };
  // The newest ended fetch that contains or touches start decides. Reading on from a first fetch
  // of 2 MiB gives 4 MiB, then 8, 16 and 32, where it stays.
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if (follows(*it)) {
      length = std::min(kMaxAhead, 2 * (it->end - it->start));
      break;
    }
  }
  for (const auto& [k, f] : live)
    if (follows(f)) length = std::max(length, std::min(kMaxAhead, 2 * (f.end - f.start)));
  // Compares by subtraction so that the sum is formed only when it fits in the file.
  int64_t end = start > fileSize - length ? fileSize : start + length;
  // A request longer than the planned length still gets its whole range: 5 MiB asked for on a
  // first read is fetched as 5 MiB.
  planned p{next++, std::max(end, need)};
  live[p.id] = fetch{p.id, std::string(identity), start, p.end, start};
  return p;
}

// Waiters are woken after the lock is released and check for themselves whether their range is
// complete. An ID that is no longer live is ignored.
void readAhead::sent(uint64_t id, int64_t upTo) {
  {
    base::MutexLock lock(mu);
    auto it = live.find(id);
    if (it == live.end()) return;
    it->second.sent = upTo;
  }
  moved.notify_all();
}

void readAhead::end(uint64_t id) {
  {
    base::MutexLock lock(mu);
    auto it = live.find(id);
    if (it == live.end()) return;
    // Kept with its progress, so that a waiter can still see how far it got and a later read can
    // be recognised as going on from it.
    recent.push_back(std::move(it->second));
    live.erase(it);
    while (recent.size() > 32) recent.pop_front();
  }
  // Needed also when the fetch ended short, or those who joined it would go on waiting for data
  // that never comes.
  moved.notify_all();
}

// Hydration ----------------------------------------------------------------------

hydrateResult syncer::hydrate(const base::Context& ctx, std::string_view, std::string_view blob,
                              int64_t fileSize, int64_t offset, int64_t length,
                              const sendFunc& send) {
  hydrationSpan span = hydrationRange(offset, length, fileSize);
  if (span.err) return {span.start, span.end, span.err};
  if (span.start >= span.end) return {span.end, span.end, {}};  // nothing to send
  auto id = DecodeIdentity(blob);
  if (!id) return {span.start, span.end, id.error()};
  auto rec = eng.Item(ctx, id->ID);
  if (!rec) {
    if (base::Is(rec.error(), syncengine::ErrItemNotFound)) {
      kick();
      return {span.start, span.end,
              base::Wrapf(ErrStalePlaceholder, "{}: deleted in Nimbo", ErrStalePlaceholder)};
    }
    return {span.start, span.end, rec.error()};
  }
  // Checked before joining or fetching, so that a placeholder is not filled with bytes of another
  // version or size.
  if (!sameContent(rec->Version, id->Version) || rec->Size != fileSize)
    return {span.start, span.end, newStaleError(*rec)};

  // The platform answers this request with the data another fetch sends.
  if (ahead.join(ctx, blob, span.start, span.end)) return {span.end, span.end, {}};
  readAhead::planned plan = ahead.begin(blob, span.start, span.end, fileSize);
  // Ends the fetch on every return below, failures included, so that joined requests are released.
  struct ending {
    readAhead& a;
    uint64_t id;
    ~ending() { a.end(id); }
  } ended{ahead, plan.id};
  // Progress is reported only once send succeeded, since a joined request is answered on the
  // strength of it.
  sendFunc counted = [&](std::span<const char> data, int64_t at) -> base::Error {
    if (base::Error err = send(data, at)) return err;
    ahead.sent(plan.id, at + static_cast<int64_t>(data.size()));
    return {};
  };
  // One GET for the range asked and what lies ahead of it; the reader has
  // its part as soon as that arrived.
  alignedWriter w(counted, span.start, plan.end, fileSize, span.end);
  auto got = eng.Fetch(ctx, id->ID, w, span.start, plan.end - span.start);
  // Once the reader had its part, whatever cuts the rest short (the file
  // closed, the platform refusing more, the connection) leaves the rest
  // for a later read to ask for again.
  if (got.err && w.sent() >= span.end) return {w.sent(), w.sent(), {}};
  if (got.err) {
    // The engine checks the version before the first byte: a file changed
    // meanwhile is a newer version to show, not a failed read.
    if (base::Is(got.err, syncengine::ErrChanged) && !got.value.ID.empty())
      return {w.sent(), span.end, newStaleError(got.value)};
    if (base::Is(got.err, syncengine::ErrItemNotFound)) kick();
    return {w.sent(), span.end, base::Wrapf(got.err, "download {}: {}", rec->Path, got.err)};
  }
  if (!sameContent(got.value.Version, id->Version))
    return {w.sent(), plan.end, newStaleError(got.value)};
  // Closed only after the version check, so the buffered tail is held back when the content turned
  // out to be another version.
  base::Error closed = w.Close();
  if (closed && w.sent() >= span.end) return {w.sent(), w.sent(), {}};
  return {w.sent(), plan.end, closed};
}

void syncer::refreshStale(std::string_view rel, const syncengine::Item& item) {
  if (base::Error err = cfs->RefreshStale(rel, item)) {
    log.Info("could not update a placeholder to Nimbo's newer version yet",
             {{"path", rel}, {"err", err}});
    kick();
    return;
  }
  // The index takes the new version only after the placeholder did; on failure it keeps the old
  // one.
  idx_.set(rel, item.ID, item.Version);
  log.Info("updated a file changed elsewhere as it was opened", {{"path", rel}});
}

// Folder population ------------------------------------------------------------------

base::Result<std::vector<syncengine::Item>> syncer::populate(const base::Context& ctx,
                                                             std::string_view rel) {
  auto folderID = resolveFolder(ctx, eng, *cfs, {}, rel);
  if (!folderID) return base::Fail(folderID.error());
  auto items = eng.List(ctx, *folderID);
  if (!items) return base::Fail(base::Wrapf(items.error(), "list {}: {}", rel, items.error()));
  sortParentsFirst(*items, [](const syncengine::Item& it) -> std::string_view { return it.Path; });
  std::vector<syncengine::Item> out;
  textSet taken;
  for (syncengine::Item& it : *items) {
    std::string key = foldKey(it.Name);
    // Of names that fold to the same key, such as "Report" and "REPORT", the first one listed is
    // used and later ones are left out.
    if (taken.contains(key) || checkWindowsName(it.Name)) continue;
    std::string local = rel.empty() ? it.Name : std::string(rel) + "/" + it.Name;
    if (cfs->Lookup(local).found) continue;  // a failed lookup counts as nothing there
    taken.insert(std::move(key));
    it.Path = std::move(local);
    out.push_back(std::move(it));
  }
  return out;
}

// Background downloads ------------------------------------------------------------------

void syncer::downloadLater(const base::Context& ctx, std::string_view rel) {
  std::string key = foldKey(rel);
  {
    base::MutexLock lock(dlMu);
    if (dlBusy.contains(key)) return;
    // Claimed before the task starts, so a second request for the same path returns at once, even
    // while the first still waits for a slot.
    dlBusy.insert(key);
  }
  // The task may run after the caller's view is gone, so it captures its own copy.
  std::string path(rel);
  bool started = dlTasks.go([this, ctx, path, key] {
    base::Error err;
    {
      base::MutexLock lock(dlMu);
      // Giving up here releases the path but returns no slot, as none was taken yet.
      if (!ctx.Wait(dlFreed, lock, [&]() REQUIRES(dlMu) { return dlSlots > 0; })) {
        dlBusy.erase(key);
        return;
      }
      --dlSlots;
    }
    // Runs without the lock, so other downloads can be queued, started and finished meanwhile.
    err = cfs->Download(ctx, path);
    {
      base::MutexLock lock(dlMu);
      ++dlSlots;
      dlBusy.erase(key);
    }
    dlFreed.notify_all();
    if (err) {
      log.Warn("could not download a file kept on this device", {{"path", path}, {"err", err}});
      // A failure after the context ended is logged but not recorded against the path.
      if (!ctx.Done()) track_.fail(path, err, now());
    } else {
      track_.ok(path);
    }
  });
  // The task never ran, so the path is released here; otherwise later requests for it would be
  // dropped as busy.
  if (!started) {
    base::MutexLock lock(dlMu);
    dlBusy.erase(key);
  }
}

}  // namespace davevizida::winsync
