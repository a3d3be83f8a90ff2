// Reading one large plain object as several ranges at once.
//
// The store serves one answer stream at a time at a pace well below what it
// can give in parallel, and sub-ranges cost it less than one whole-object
// read. So a long read is cut into pieces of a few MiB, fetched by a few
// workers while the caller reads them in order. Every request after the
// first carries If-Match with the first answer's ETag: an object replaced
// meanwhile is refused (412) instead of handing out a mix of two versions,
// and the reader ends there with ErrChanged. Only a window of pieces beyond
// the one being read is ever held, so memory stays bounded whatever the
// object's size.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"

namespace davevizida::nimbo {

namespace {

constexpr int64_t kDefaultRangedMin = int64_t{64} << 20;
constexpr int64_t kDefaultPieceSize = int64_t{8} << 20;
constexpr int kDefaultStreams = 4;
// The most one read of an answer hands over before the reader may see it.
constexpr size_t kPublishStep = size_t{1} << 20;

struct RangedGetSettings {
  int64_t minSize;
  int64_t pieceSize;
  int streams;
};

RangedGetSettings rangedGetSettings(const Client::RangedGet& set) {
  return {set.MinSize > 0 ? set.MinSize : kDefaultRangedMin,
          set.PieceSize > 0 ? set.PieceSize : kDefaultPieceSize,
          set.Streams > 0 ? set.Streams : kDefaultStreams};
}

// "bytes first-last/total" of a 206 answer.
struct ContentRange {
  int64_t first = -1;
  int64_t last = -1;
  int64_t total = -1;
};

std::optional<ContentRange> parseContentRange(std::string_view v) {
  if (!base::HasPrefix(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  base::Result<int64_t> first = base::ParseInt(v.substr(0, dash));
  base::Result<int64_t> last = base::ParseInt(v.substr(dash + 1, slash - dash - 1));
  base::Result<int64_t> total = base::ParseInt(v.substr(slash + 1));
  if (!first || !last || !total || *first < 0 || *last < *first || *total <= *last)
    return std::nullopt;
  return ContentRange{*first, *last, *total};
}

base::Error changed(std::string_view name) {
  return base::Wrapf(ErrChanged, "download {}: {}", base::Quote(name), ErrChanged);
}

// One piece of the read: [start, start + size) of the object.
struct Piece {
  int64_t start = 0;
  size_t size = 0;
  std::unique_ptr<char[]> buf;
  // Written by its worker, read by the reader; both under the state's lock.
  size_t filled = 0;
  base::Error err;
};

// What the workers and the reader share. The workers hold it alive too, so
// a worker never touches freed memory, however the reader goes away.
struct RangedState {
  RangedState(Client& client, const base::Context& parent, std::string name, std::string etag,
              int64_t total, int64_t begin, int64_t end, const RangedGetSettings& settings,
              std::unique_ptr<base::Response> first)
      : client(client),
        work(base::WithCancel(parent)),
        name(std::move(name)),
        etag(std::move(etag)),
        total(total),
        begin(begin),
        end(end),
        pieceSize(settings.pieceSize),
        window(settings.streams + 2),
        pieceCount((end - begin + settings.pieceSize - 1) / settings.pieceSize),
        first(std::move(first)) {}

  Client& client;
  base::CancelableContext work;
  const std::string name;
  const std::string etag;
  const int64_t total;
  const int64_t begin;
  const int64_t end;
  const int64_t pieceSize;
  // Pieces held at once: those in flight and the one being read, plus one
  // finished ahead so that a worker rarely waits for the reader.
  const int64_t window;
  const int64_t pieceCount;

  base::Mutex mu;
  std::condition_variable_any cv;
  // The next piece a worker takes, and the piece the reader is in.
  int64_t next GUARDED_BY(mu) = 0;
  int64_t reading GUARDED_BY(mu) = 0;
  // No piece past this one is started: a piece failed, nothing after it
  // will be read.
  int64_t stopAfter GUARDED_BY(mu) = INT64_MAX;
  bool closed GUARDED_BY(mu) = false;
  std::map<int64_t, std::unique_ptr<Piece>> pieces GUARDED_BY(mu);
  // Buffers of read pieces, kept for the next ones: fresh memory for every
  // piece would cost a page fault per 4 KiB.
  std::vector<std::unique_ptr<char[]>> spare GUARDED_BY(mu);
  // The first answer, read as the first piece by whichever worker takes it.
  std::unique_ptr<base::Response> first GUARDED_BY(mu);

  void Work();
  // Fills the piece from an answer that starts at its first byte.
  base::Error Fill(Piece& piece, base::Response& answer) EXCLUDES(mu);
  base::Result<std::unique_ptr<base::Response>> Request(const Piece& piece);
};

void RangedState::Work() {
  for (;;) {
    Piece* piece = nullptr;
    int64_t index = 0;
    std::unique_ptr<base::Response> answer;
    {
      base::MutexLock lock(mu);
      cv.wait(lock, [&]() REQUIRES(mu) {
        return closed || next >= pieceCount || next > stopAfter || next < reading + window;
      });
      if (closed || next >= pieceCount || next > stopAfter) return;
      index = next++;
      auto p = std::make_unique<Piece>();
      p->start = begin + index * pieceSize;
      p->size = static_cast<size_t>(std::min(pieceSize, end - p->start));
      if (!spare.empty()) {
        p->buf = std::move(spare.back());
        spare.pop_back();
      } else {
        p->buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(pieceSize));
      }
      piece = p.get();
      pieces.emplace(index, std::move(p));
      if (index == 0) answer = std::move(first);
    }
    base::Error err;
    if (!answer) {
      base::Result<std::unique_ptr<base::Response>> got = Request(*piece);
      if (got)
        answer = std::move(*got);
      else
        err = got.error();
    }
    if (answer) {
      err = Fill(*piece, *answer);
      answer->Close();
    }
    base::MutexLock lock(mu);
    if (err) {
      piece->err = err;
      stopAfter = std::min(stopAfter, index);
    }
    cv.notify_all();
  }
}

base::Result<std::unique_ptr<base::Response>> RangedState::Request(const Piece& piece) {
  const int64_t last = piece.start + static_cast<int64_t>(piece.size) - 1;
  Client::Call call{.method = "GET", .object = name, .accepted = {206}};
  call.headers.Set("Range", fmt::format("bytes={}-{}", piece.start, last));
  call.headers.Set("If-Match", etag);
  base::Result<std::unique_ptr<base::Response>> got = client.doRequest(work.ctx, call);
  if (!got) {
    const HTTPError* refused = base::As<HTTPError>(got.error());
    if (refused != nullptr && refused->Status == 412) return base::Fail(changed(name));
    return got;
  }
  std::unique_ptr<base::Response> answer = std::move(*got);
  // A store that ignored If-Match must still not slip another version in.
  std::optional<ContentRange> range = parseContentRange(answer->header.Get("Content-Range"));
  if (answer->header.Get("Etag") != etag || !answer->header.Get("X-Object-Manifest").empty() ||
      (range && range->total != total)) {
    answer->Close();
    return base::Fail(changed(name));
  }
  if (!range || range->first != piece.start || range->last != last) {
    answer->Close();
    return base::Fail(base::Newf("download {}: store sent {}, not bytes {}-{}", base::Quote(name),
                                 base::Quote(answer->header.Get("Content-Range")), piece.start,
                                 last));
  }
  return answer;
}

base::Error RangedState::Fill(Piece& piece, base::Response& answer) {
  // Once the last byte is published the reader may free the piece: nothing
  // of it is touched after that.
  const size_t size = piece.size;
  const int64_t start = piece.start;
  char* const buf = piece.buf.get();
  size_t have = 0;
  while (have < size) {
    size_t want = std::min(size - have, kPublishStep);
    base::Result<size_t> got = answer.Read(buf + have, want);
    if (!got) return base::Wrapf(got.error(), "download {}: {}", base::Quote(name), got.error());
    if (*got == 0)
      return base::Newf("download {}: answer ended at byte {} of {}", base::Quote(name),
                        start + static_cast<int64_t>(have), end);
    have += *got;
    base::MutexLock lock(mu);
    piece.filled = have;
    cv.notify_all();
  }
  return {};
}

class RangedReader : public base::Reader {
 public:
  RangedReader(std::shared_ptr<RangedState> state, const base::Context& ctx)
      : state_(std::move(state)), ctx_(ctx) {
    int streams = static_cast<int>(std::min<int64_t>(state_->window - 2, state_->pieceCount));
    for (int i = 0; i < streams; ++i) workers_.emplace_back([s = state_] { s->Work(); });
  }
  ~RangedReader() override {
    {
      base::MutexLock lock(state_->mu);
      state_->closed = true;
      state_->cv.notify_all();
    }
    // Ends the transfers in flight at once instead of reading them out.
    state_->work.cancel();
    workers_.clear();  // joins
    base::MutexLock lock(state_->mu);
    if (state_->first) state_->first->Close();
    state_->pieces.clear();
    state_->spare.clear();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    RangedState& s = *state_;
    if (n == 0) return size_t{0};
    const char* from = nullptr;
    size_t take = 0;
    {
      base::MutexLock lock(s.mu);
      for (;;) {
        if (s.reading >= s.pieceCount) return size_t{0};
        auto it = s.pieces.find(s.reading);
        if (it != s.pieces.end()) {
          Piece& p = *it->second;
          if (pos_ < p.filled) {
            take = std::min(n, p.filled - pos_);
            from = p.buf.get() + pos_;
            break;
          }
          if (p.err) return base::Fail(p.err);
          if (pos_ == p.size) {
            s.spare.push_back(std::move(p.buf));
            s.pieces.erase(it);
            ++s.reading;
            pos_ = 0;
            s.cv.notify_all();
            continue;
          }
        }
        if (!ctx_.Wait(s.cv, lock, [&]() REQUIRES(s.mu) { return Ready(s); }))
          return base::Fail(ctx_.Err());
      }
    }
    // Bytes below `filled` of the piece being read stay put until the reader
    // itself moves past the piece, so they are copied without the lock.
    std::memcpy(buf, from, take);
    pos_ += take;
    return take;
  }

 private:
  bool Ready(RangedState& s) REQUIRES(s.mu) {
    auto it = s.pieces.find(s.reading);
    if (it == s.pieces.end()) return false;
    const Piece& p = *it->second;
    return pos_ < p.filled || p.err || pos_ == p.size;
  }

  std::shared_ptr<RangedState> state_;
  base::Context ctx_;
  size_t pos_ = 0;  // in the piece being read
  std::vector<std::jthread> workers_;
};

}  // namespace

std::unique_ptr<base::Reader> rangedReader(Client& client, const base::Context& ctx,
                                           std::string_view name, const Object& object,
                                           std::unique_ptr<base::Response>& answer) {
  if (object.IsLarge || object.IsSLO) return nullptr;
  RangedGetSettings settings = rangedGetSettings(client.Ranged);
  if (settings.streams < 2) return nullptr;
  std::string etag = answer->header.Get("Etag");
  if (etag.empty()) return nullptr;
  int64_t begin = 0, end = 0, total = 0;
  if (answer->status == 206) {
    std::optional<ContentRange> range = parseContentRange(answer->header.Get("Content-Range"));
    if (!range) return nullptr;
    begin = range->first;
    end = range->last + 1;
    total = range->total;
  } else if (answer->status == 200) {
    if (answer->contentLength < 0) return nullptr;
    end = total = answer->contentLength;
  } else {
    return nullptr;
  }
  if (end - begin < settings.minSize) return nullptr;
  auto state = std::make_shared<RangedState>(client, ctx, std::string(name), std::move(etag), total,
                                             begin, end, settings, std::move(answer));
  return std::make_unique<RangedReader>(std::move(state), ctx);
}

}  // namespace davevizida::nimbo
