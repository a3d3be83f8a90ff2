// Reading one large plain object as several ranges at once.
//
// The store serves one whole-object answer well below the pace it keeps for
// ranges, and runs its parts of several answers side by side; each request
// costs it some milliseconds of its own. So a long read is cut into long
// pieces, up to a few of them in flight while the caller reads them in
// order. Every request after the first carries If-Match with the first
// answer's ETag: an object replaced meanwhile is refused (412) instead of
// handing out a mix of two versions, and the reader ends there with
// ErrChanged. A piece is held only a few MiB ahead of the reader; the rest
// of its answer waits unread, so memory stays bounded whatever the sizes.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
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
constexpr int64_t kDefaultPieceSize = int64_t{32} << 20;
constexpr int kDefaultStreams = 4;
// A piece is queued in chunks of an eighth of it, at most kMaxChunk; at
// most kChunksHeld of them are held for a piece: 4 MiB a stream.
constexpr int64_t kMaxChunk = int64_t{1} << 20;
constexpr int64_t kChunksHeld = 4;
// How often in a row a piece whose answer broke off is asked for again
// without a byte coming in between. An answer that gave bytes before it
// broke off counts anew: a piece far ahead of a slow reader may wait long
// enough for the store to give up on its connection more than once.
constexpr int kResumes = 2;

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

// One piece of the read: [start, start + size) of the object, one request,
// held as a short queue of chunks so that a piece far longer than the
// memory it may use can still be asked for at once.
struct Chunk {
  std::unique_ptr<char[]> buf;
  size_t len = 0;
};
struct Piece {
  int64_t start = 0;
  int64_t size = 0;
  // Written by its worker, read by the reader; both under the state's lock.
  // The reader reads the front chunk's bytes without the lock: a chunk's
  // buffer stays put while it is queued, and pushing to a deque moves no
  // element.
  std::deque<Chunk> ready;
  int64_t queued = 0;  // bytes of the piece put in `ready` so far
  base::Error err;
};

// What the workers and the reader share. The workers hold it alive too, so
// a worker never touches freed memory, however the reader goes away.
struct RangedState {
  RangedState(Client& client, base::CancelableContext work, std::string name, std::string etag,
              int64_t total, int64_t begin, int64_t end, const RangedGetSettings& settings,
              std::unique_ptr<base::Response> first)
      : client(client),
        work(std::move(work)),
        name(std::move(name)),
        etag(std::move(etag)),
        total(total),
        begin(begin),
        end(end),
        pieceSize(settings.pieceSize),
        chunkSize(static_cast<size_t>(std::clamp<int64_t>(settings.pieceSize / 8, 1, kMaxChunk))),
        streams(settings.streams),
        // Rounded up without adding first: a length near the largest
        // offset would overflow.
        pieceCount((end - begin) / settings.pieceSize + ((end - begin) % settings.pieceSize != 0)),
        first(std::move(first)) {}

  Client& client;
  // Every transfer of the read, the first answer's too, so that cancelling
  // it ends all of them, also one stalled in the middle of its body.
  base::CancelableContext work;
  const std::string name;
  const std::string etag;
  const int64_t total;
  const int64_t begin;
  const int64_t end;
  const int64_t pieceSize;
  const size_t chunkSize;
  // Pieces in flight at once, the one being read among them.
  const int64_t streams;
  const int64_t pieceCount;

  base::Mutex mu;
  // The reader waits on `readable` for bytes of its piece; the workers on
  // `room` for a place in the window or in their piece's queue. Two, so
  // that a chunk queued or taken wakes only who can use it.
  std::condition_variable_any readable;
  std::condition_variable_any room;
  // The next piece a worker takes, and the piece the reader is in.
  int64_t next GUARDED_BY(mu) = 0;
  int64_t reading GUARDED_BY(mu) = 0;
  // No piece past this one is started: a piece failed, nothing after it
  // will be read.
  int64_t stopAfter GUARDED_BY(mu) = INT64_MAX;
  bool closed GUARDED_BY(mu) = false;
  std::map<int64_t, std::unique_ptr<Piece>> pieces GUARDED_BY(mu);
  // Buffers of read chunks, kept for the next ones: fresh memory for every
  // chunk would cost a page fault per 4 KiB.
  std::vector<std::unique_ptr<char[]>> spare GUARDED_BY(mu);
  // The first answer, read as the first piece by whichever worker takes it.
  std::unique_ptr<base::Response> first GUARDED_BY(mu);

  void Work();
  base::Error Fill(Piece& piece, std::unique_ptr<base::Response> answer) EXCLUDES(mu);
  base::Result<std::unique_ptr<base::Response>> Request(int64_t from, int64_t last);
};

void RangedState::Work() {
  for (;;) {
    Piece* piece = nullptr;
    std::unique_ptr<base::Response> answer;
    int64_t index = 0;
    {
      base::MutexLock lock(mu);
      room.wait(lock, [&]() REQUIRES(mu) {
        return closed || next >= pieceCount || next > stopAfter || next < reading + streams;
      });
      if (closed || next >= pieceCount || next > stopAfter) return;
      index = next++;
      auto p = std::make_unique<Piece>();
      p->start = begin + index * pieceSize;
      p->size = std::min(pieceSize, end - p->start);
      piece = p.get();
      pieces.emplace(index, std::move(p));
      if (index == 0) answer = std::move(first);
    }
    base::Error err;
    if (!answer) {
      base::Result<std::unique_ptr<base::Response>> got =
          Request(piece->start, piece->start + piece->size - 1);
      if (got)
        answer = std::move(*got);
      else
        err = got.error();
    }
    if (!err) err = Fill(*piece, std::move(answer));
    base::MutexLock lock(mu);
    if (err) {
      piece->err = err;
      stopAfter = std::min(stopAfter, index);
    }
    readable.notify_one();
  }
}

base::Result<std::unique_ptr<base::Response>> RangedState::Request(int64_t from, int64_t last) {
  Client::Call call{.method = "GET", .object = name, .accepted = {206}};
  call.headers.Set("Range", fmt::format("bytes={}-{}", from, last));
  call.headers.Set("If-Match", etag);
  base::Result<std::unique_ptr<base::Response>> got = client.doRequest(work.ctx, call);
  if (!got) {
    // Every range asked for lies within the first answer's object: one the
    // store can't serve (416) or an object gone (404) is another version.
    const HTTPError* refused = base::As<HTTPError>(got.error());
    if ((refused != nullptr && (refused->Status == 412 || refused->Status == 416)) ||
        base::Is(got.error(), ErrNotFound))
      return base::Fail(changed(name));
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
  if (!range || range->first != from || range->last != last) {
    answer->Close();
    return base::Fail(base::Newf("download {}: store sent {}, not bytes {}-{}", base::Quote(name),
                                 base::Quote(answer->header.Get("Content-Range")), from, last));
  }
  return answer;
}

// Moves the piece's bytes from the answer into its queue, never more than
// the queue may hold: a piece ahead of the reader waits with its answer
// unread, which holds the store back through the connection. An answer cut
// short is asked for again from where it broke off (If-Match keeps the
// version), as long as answers keep giving bytes.
base::Error RangedState::Fill(Piece& piece, std::unique_ptr<base::Response> answer) {
  // Once the last byte is queued the reader may free the piece: nothing of
  // it is touched after that.
  const int64_t start = piece.start;
  const int64_t size = piece.size;
  int64_t have = 0;
  int resumes = 0;
  Chunk chunk;
  while (have < size) {
    if (!chunk.buf) {
      base::MutexLock lock(mu);
      room.wait(lock, [&]() REQUIRES(mu) {
        return closed || piece.ready.size() < static_cast<size_t>(kChunksHeld);
      });
      if (closed) return base::ErrCanceled;
      if (!spare.empty()) {
        chunk.buf = std::move(spare.back());
        spare.pop_back();
      } else {
        chunk.buf = std::make_unique_for_overwrite<char[]>(chunkSize);
      }
    }
    // A reader gone away must not wait for an answer that may never come.
    if (base::Error err = work.ctx.Err()) {
      answer->Close();
      return err;
    }
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunkSize - chunk.len),
                                              size - have - static_cast<int64_t>(chunk.len)));
    base::Result<size_t> got = answer->Read(chunk.buf.get() + chunk.len, want);
    base::Error err;
    if (!got)
      err = base::Wrapf(got.error(), "download {}: {}", base::Quote(name), got.error());
    else if (*got == 0)
      err = base::Newf("download {}: answer ended at byte {} of {}", base::Quote(name),
                       start + have + static_cast<int64_t>(chunk.len), end);
    if (err) {
      answer->Close();
      if (work.ctx.Done() || resumes == kResumes) {
        // What came before the break is still good: hand it over first.
        if (chunk.len > 0) {
          base::MutexLock lock(mu);
          piece.ready.push_back(std::move(chunk));
          readable.notify_one();
        }
        return err;
      }
      ++resumes;
      const int64_t from = start + have + static_cast<int64_t>(chunk.len);
      base::Result<std::unique_ptr<base::Response>> again = Request(from, start + size - 1);
      if (!again) {
        if (chunk.len > 0) {
          base::MutexLock lock(mu);
          piece.ready.push_back(std::move(chunk));
          readable.notify_one();
        }
        return again.error();
      }
      answer = std::move(*again);
      continue;
    }
    chunk.len += *got;
    resumes = 0;
    if (chunk.len == chunkSize || have + static_cast<int64_t>(chunk.len) == size) {
      have += static_cast<int64_t>(chunk.len);
      base::MutexLock lock(mu);
      piece.queued = have;
      piece.ready.push_back(std::move(chunk));
      chunk = Chunk{};
      readable.notify_one();
    }
  }
  answer->Close();
  return {};
}

class RangedReader : public base::Reader {
 public:
  explicit RangedReader(std::shared_ptr<RangedState> state) : state_(std::move(state)) {
    int64_t workers = std::min(state_->streams, state_->pieceCount);
    try {
      for (int64_t i = 0; i < workers; ++i)
        workers_.push_back(startRangedWorker([s = state_] { s->Work(); }));
    } catch (...) {
      // The workers already running wait for room that no reader will make.
      Stop();
      throw;
    }
  }
  ~RangedReader() override { Stop(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    RangedState& s = *state_;
    if (n == 0) return size_t{0};
    const char* from = nullptr;
    size_t take = 0;
    {
      base::MutexLock lock(s.mu);
      for (;;) {
        if (s.reading >= s.pieceCount) {
          // Never a short read that looks like the end.
          if (handed_ != s.end - s.begin)
            return base::Fail(base::Newf("download {}: read ended at byte {} of {}",
                                         base::Quote(s.name), s.begin + handed_, s.end));
          return size_t{0};
        }
        auto it = s.pieces.find(s.reading);
        if (it != s.pieces.end()) {
          Piece& p = *it->second;
          if (!p.ready.empty()) {
            Chunk& c = p.ready.front();
            if (pos_ < c.len) {
              take = std::min(n, c.len - pos_);
              from = c.buf.get() + pos_;
              break;
            }
            // Only a full queue keeps its worker waiting.
            const bool wasFull = p.ready.size() >= static_cast<size_t>(kChunksHeld);
            s.spare.push_back(std::move(c.buf));
            p.ready.pop_front();
            pos_ = 0;
            if (wasFull) s.room.notify_all();
            continue;
          }
          if (p.err) return base::Fail(p.err);
          if (p.queued == p.size) {
            s.pieces.erase(it);
            ++s.reading;
            s.room.notify_all();
            continue;
          }
        }
        if (!s.work.ctx.Wait(s.readable, lock, [&]() REQUIRES(s.mu) { return Ready(s); }))
          return base::Fail(s.work.ctx.Err());
      }
    }
    std::memcpy(buf, from, take);
    pos_ += take;
    handed_ += static_cast<int64_t>(take);
    return take;
  }

 private:
  void Stop() {
    {
      base::MutexLock lock(state_->mu);
      state_->closed = true;
      state_->room.notify_all();
    }
    // Ends the transfers in flight at once instead of reading them out.
    state_->work.cancel();
    workers_.clear();  // joins
    base::MutexLock lock(state_->mu);
    if (state_->first) state_->first->Close();
    state_->pieces.clear();
    state_->spare.clear();
  }

  bool Ready(RangedState& s) REQUIRES(s.mu) {
    auto it = s.pieces.find(s.reading);
    if (it == s.pieces.end()) return false;
    const Piece& p = *it->second;
    return !p.ready.empty() || p.err || p.queued == p.size;
  }

  std::shared_ptr<RangedState> state_;
  size_t pos_ = 0;      // in the front chunk of the piece being read
  int64_t handed_ = 0;  // bytes handed to the caller
  std::vector<std::jthread> workers_;
};

}  // namespace

std::function<std::jthread(std::function<void()>)> startRangedWorker =
    [](std::function<void()> work) { return std::jthread(std::move(work)); };

std::unique_ptr<base::Reader> rangedReader(Client& client, base::CancelableContext& work,
                                           std::string_view name, const Object& object,
                                           std::unique_ptr<base::Response>& answer) {
  if (object.IsLarge || object.IsSLO) return nullptr;
  RangedGetSettings settings = rangedGetSettings(client.Ranged);
  if (settings.streams < 2) return nullptr;
  // A weak ETag never matches If-Match, which compares strongly: every
  // later range would be refused although nothing changed.
  std::string etag = answer->header.Get("Etag");
  if (etag.empty() || base::HasPrefix(etag, "W/")) return nullptr;
  // A store that doesn't say it serves ranges may answer a later one with
  // the whole object; a partial first answer shows that it does.
  if (answer->status != 206 && !base::EqualFold(answer->header.Get("Accept-Ranges"), "bytes"))
    return nullptr;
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
  if (end - begin < settings.minSize || end - begin <= settings.pieceSize) return nullptr;
  auto state =
      std::make_shared<RangedState>(client, std::move(work), std::string(name), std::move(etag),
                                    total, begin, end, settings, std::move(answer));
  return std::make_unique<RangedReader>(std::move(state));
}

}  // namespace davevizida::nimbo
