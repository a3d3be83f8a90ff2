// Container usage, paged listings and object metadata.
#include <atomic>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"

namespace davevizida::nimbo {

namespace {

constexpr size_t kPageSize = 10000;
constexpr int kFollowUpReads = 8;
// A page of 10,000 rows is a few MB; far more than that is not a listing.
constexpr size_t kListingLimit = size_t{256} << 20;

// Reads a listing answer's rows and closes it. A 204 has no rows.
base::Error readRows(base::Response& response, std::vector<ListingRow>& rows) {
  base::Result<std::string> body = response.ReadAll(kListingLimit);
  response.Close();
  base::Error err = body ? decodeRows(*body, rows) : body.error();
  if (err && response.status == 204) {
    rows.clear();
    return {};
  }
  return base::Wrap(err, "Nimbo storage listing");
}

// One page of a listing: its rows, or why there are none.
struct Page {
  bool missing = false;  // the container does not exist
  base::Error err;
  std::vector<ListingRow> rows;
};

Page fetchPage(Client& client, const base::Context& ctx, const Client::Call& call) {
  Page page;
  base::Result<std::unique_ptr<base::Response>> answer = client.doRequest(ctx, call);
  if (!answer) {
    page.missing = base::Is(answer.error(), ErrNotFound);
    page.err = answer.error();
  } else {
    page.err = readRows(**answer, page.rows);
  }
  return page;
}

// A page fetched by a task of its own while the caller goes on. Dropping it
// before Take cancels the request and waits for the task to end.
class PendingPage {
 public:
  PendingPage(Client& client, const base::Context& ctx, Client::Call call)
      : cancelable_(base::WithCancel(ctx)), task_([this, &client, call = std::move(call)] {
          page_ = fetchPage(client, cancelable_.ctx, call);
        }) {}
  PendingPage(const PendingPage&) = delete;
  PendingPage& operator=(const PendingPage&) = delete;
  ~PendingPage() {
    cancelable_.cancel();
    if (task_.joinable()) task_.join();
  }

  Page Take() {
    task_.join();
    return std::move(page_);
  }

 private:
  base::CancelableContext cancelable_;
  Page page_;  // written by the task, read once it has ended
  std::jthread task_;
};

}  // namespace

base::Error Client::list(const base::Context& ctx, std::string_view prefix, bool folders,
                         const RowFunc& row) {
  auto pageCall = [&](const std::string& marker) {
    Call call{.method = "GET", .accepted = {200, 204}};
    call.query["format"] = {"json"};
    call.query["limit"] = {std::to_string(kPageSize)};
    if (!prefix.empty()) call.query["prefix"] = {std::string(prefix)};
    if (folders) call.query["delimiter"] = {"/"};
    if (!marker.empty()) call.query["marker"] = {marker};
    return call;
  };
  std::string marker;
  Page page = fetchPage(*this, ctx, pageCall(marker));
  for (;;) {
    // A container that does not exist yet lists as empty.
    if (page.missing) return {};
    if (page.err) return page.err;
    const std::vector<ListingRow> rows = std::move(page.rows);
    const bool full = rows.size() >= kPageSize;
    // The next page is asked for while this one's rows are handed over, as
    // soon as its marker is known to move on.
    std::string next;
    base::Error stuck;
    std::optional<PendingPage> pending;
    if (full) {
      const ListingRow& lastRow = rows.back();
      next = lastRow.name.empty() ? lastRow.subdir : lastRow.name;
      if (next > marker)
        pending.emplace(*this, ctx, pageCall(next));
      else
        stuck = base::Newf("Nimbo storage listing: page ends at {}, not after {}",
                           base::Quote(next), base::Quote(marker));
    }
    // An error here drops the page under way: leaving the scope cancels its
    // request and waits for it.
    for (const ListingRow& r : rows)
      if (base::Error err = row(r)) return err;
    if (!full) return {};
    if (stuck) return stuck;
    page = pending->Take();
    marker = std::move(next);
  }
}

base::Result<ContainerInfo> Client::Container(const base::Context& ctx) {
  base::Result<std::unique_ptr<base::Response>> r =
      doRequest(ctx, Call{.method = "HEAD", .accepted = {200, 204}});
  if (!r) return base::Fail(r.error());
  drain(**r);
  const base::Headers& h = (*r)->header;
  return ContainerInfo{.Bytes = headerInt(h, "X-Container-Bytes-Used"),
                       .Objects = headerInt(h, "X-Container-Object-Count"),
                       .QuotaBytes = headerInt(h, "X-Container-Meta-Quota-Bytes")};
}

base::WithError<std::vector<Object>> Client::ListAll(const base::Context& callerCtx,
                                                     std::string_view prefix) {
  const base::Context ctx = OneSignIn(callerCtx);
  std::vector<Object> objects;
  // A listing of the whole container sees every segment and every manifest.
  const bool sweep = prefix.empty() && sweepDue();
  SweepRows rows;
  base::Error err = list(ctx, prefix, false, [&](const ListingRow& row) {
    if (!hiddenIn(prefix, row.name)) objects.push_back(entryObject(row));
    if (sweep) rows.Add(row);
    return base::Error();
  });
  if (err) return {{}, err};
  if (sweep) sweepOrphans(ctx, rows);
  err = resolveLarge(ctx, objects);
  return {std::move(objects), err};
}

base::WithError<DirListing> Client::ListDir(const base::Context& callerCtx,
                                            std::string_view prefix) {
  const base::Context ctx = OneSignIn(callerCtx);
  DirListing out;
  auto addDir = [&](const std::string& dir) {
    if (std::find(out.dirs.begin(), out.dirs.end(), dir) == out.dirs.end()) out.dirs.push_back(dir);
  };
  base::Error err = list(ctx, prefix, true, [&](const ListingRow& row) {
    if (!row.subdir.empty()) {
      if (!hiddenIn(prefix, row.subdir)) addDir(row.subdir);
      return base::Error();
    }
    if (row.name.empty() || hiddenIn(prefix, row.name) || row.name == prefix) return base::Error();
    if (row.name.back() == '/')
      addDir(row.name);
    else
      out.objects.push_back(entryObject(row));
    return base::Error();
  });
  if (err) return {{}, err};
  err = resolveLarge(ctx, out.objects);
  return {std::move(out), err};
}

base::Error Client::resolveLarge(const base::Context& ctx, std::vector<Object>& objects) {
  // The store lists a segmented large object with size 0; only a HEAD shows
  // its joined size.
  std::vector<size_t> todo;
  for (size_t i = 0; i < objects.size(); ++i)
    if (objects[i].Size == 0 && !objects[i].IsDirMarker) todo.push_back(i);
  if (todo.empty()) return {};

  base::Mutex errMu;
  base::Error first;  // under errMu while the reads run
  inParallel(todo.size(), kFollowUpReads, [&](size_t k) {
    Object& row = objects[todo[k]];
    base::Result<Object> s = Stat(ctx, row.Name);
    if (s) {
      row = std::move(*s);
    } else if (!base::Is(s.error(), ErrNotFound)) {
      base::MutexLock lock(errMu);
      if (!first) first = s.error();
    }
  });
  return first;
}

void inParallel(size_t count, int workers, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k = next++; k < count; k = next++) fn(k);
  };
  std::vector<std::jthread> others;
  int n = static_cast<int>(std::min<size_t>(count, static_cast<size_t>(std::max(workers, 1))));
  for (int i = 1; i < n; ++i) others.emplace_back(work);
  work();
}

base::Result<Object> Client::Stat(const base::Context& ctx, std::string_view name) {
  base::Result<std::unique_ptr<base::Response>> r =
      doRequest(ctx, Call{.method = "HEAD", .object = std::string(name), .accepted = {200, 204}});
  if (!r) return base::Fail(r.error());
  drain(**r);
  return headerObject(name, (*r)->header);
}

base::Result<bool> Client::Exists(const base::Context& callerCtx, std::string_view name) {
  const base::Context ctx = OneSignIn(callerCtx);
  std::string_view n = name;
  if (!n.empty() && n.back() == '/') n.remove_suffix(1);
  base::Result<Object> s = Stat(ctx, n);
  if (s) return true;
  if (!base::Is(s.error(), ErrNotFound)) return base::Fail(s.error());

  Call call{.method = "GET", .accepted = {200, 204}};
  call.query["format"] = {"json"};
  call.query["limit"] = {"1"};
  call.query["prefix"] = {std::string(n) + "/"};
  base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, call);
  if (!r) {
    if (base::Is(r.error(), ErrNotFound)) return false;
    return base::Fail(r.error());
  }
  if ((*r)->status == 204) {
    drain(**r);
    return false;
  }
  std::vector<ListingRow> rows;
  if (base::Error err = readRows(**r, rows)) return base::Fail(err);
  return !rows.empty();
}

base::Result<Object> Client::Listed(const base::Context& ctx, std::string_view name) {
  Call call{.method = "GET", .accepted = {200, 204}};
  call.query["format"] = {"json"};
  call.query["limit"] = {"1"};
  call.query["prefix"] = {std::string(name)};
  base::Result<std::unique_ptr<base::Response>> r = doRequest(ctx, call);
  if (!r) return base::Fail(r.error());
  std::vector<ListingRow> rows;
  if ((*r)->status == 200) {
    if (base::Error err = readRows(**r, rows)) return base::Fail(err);
  } else {
    drain(**r);
  }
  if (rows.empty() || rows.front().name != name) return base::Fail(ErrNotFound);
  return entryObject(rows.front());
}

base::WithError<std::vector<Object>> Client::ListPrefix(const base::Context& ctx,
                                                        std::string_view prefix) {
  std::vector<Object> objects;
  base::Error err = list(ctx, prefix, false, [&](const ListingRow& row) {
    objects.push_back(entryObject(row));
    return base::Error();
  });
  return {std::move(objects), err};
}

}  // namespace davevizida::nimbo
