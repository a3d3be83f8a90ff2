// Reading one large plain object as several ranges at once.
//
// The store serves one whole-object answer well below the pace it keeps for
// ranges, and runs its parts of several answers side by side; each request
// costs it some milliseconds of its own. So a long read is cut into long
// pieces, up to a few of them in flight at once. Every request after the
// first carries If-Match with the first answer's ETag: an object replaced
// meanwhile is refused (412) instead of handing out a mix of two versions,
// and the read ends there with ErrChanged.
//
// A caller that reads a stream gets the pieces in order: a piece is held
// only a few MiB ahead of the reader, and the rest of its answer waits
// unread, so memory stays bounded whatever the sizes. A destination that
// can be written at offsets gets each piece written to its place as it
// comes, from its worker's own buffer, with nothing held for a reader.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <span>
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

// What every ranged read shares: the object, its version, the bytes asked
// for, how they are cut, and how one range of them is asked for.
struct RangedRead {
  RangedRead(Client& client, base::CancelableContext work, std::string name, std::string etag,
             int64_t total, int64_t begin, int64_t end, const RangedGetSettings& settings)
      : client(client),
        work(std::move(work)),
        name(std::move(name)),
        etag(std::move(etag)),
        total(total),
        begin(begin),
        end(end),
        pieceSize(settings.pieceSize),
        streams(settings.streams),
        // Rounded up without adding first: a length near the largest
        // offset would overflow.
        pieceCount((end - begin) / settings.pieceSize + ((end - begin) % settings.pieceSize != 0)) {
  }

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
  // Pieces in flight at once.
  const int64_t streams;
  const int64_t pieceCount;

  int64_t PieceStart(int64_t index) const { return begin + index * pieceSize; }
  int64_t PieceLength(int64_t index) const { return std::min(pieceSize, end - PieceStart(index)); }
  base::Result<std::unique_ptr<base::Response>> Request(int64_t from, int64_t last);
};

// The bytes [start, start + size) of the object as one reader: from the
// answer given, and, where that breaks off, from a new request for the rest
// (If-Match keeps the version), as long as answers keep giving bytes. Never
// a short read that looks like the end.
class RangeSource : public base::Reader {
 public:
  RangeSource(RangedRead& read, int64_t start, int64_t size, std::unique_ptr<base::Response> answer)
      : read_(read), start_(start), size_(size), answer_(std::move(answer)) {}
  ~RangeSource() override {
    if (answer_) answer_->Close();
  }
  RangeSource(const RangeSource&) = delete;
  RangeSource& operator=(const RangeSource&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  RangedRead& read_;
  const int64_t start_;
  const int64_t size_;
  std::unique_ptr<base::Response> answer_;
  int64_t have_ = 0;  // bytes handed out
  int resumes_ = 0;   // requests since the last byte came
};

base::Result<size_t> RangeSource::Read(char* buf, size_t n) {
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - have_));
  if (n == 0) return size_t{0};
  for (;;) {
    // A reader gone away must not wait for an answer that may never come.
    if (base::Error err = read_.work.ctx.Err()) return base::Fail(err);
    base::Result<size_t> got = answer_->Read(buf, n);
    base::Error err;
    if (!got)
      err = base::Wrapf(got.error(), "download {}: {}", base::Quote(read_.name), got.error());
    else if (*got == 0)
      err = base::Newf("download {}: answer ended at byte {} of {}", base::Quote(read_.name),
                       start_ + have_, read_.end);
    if (!err) {
      have_ += static_cast<int64_t>(*got);
      resumes_ = 0;
      return *got;
    }
    answer_->Close();
    answer_.reset();
    if (read_.work.ctx.Done() || resumes_ == kResumes) return base::Fail(err);
    ++resumes_;
    base::Result<std::unique_ptr<base::Response>> again =
        read_.Request(start_ + have_, start_ + size_ - 1);
    if (!again) return base::Fail(again.error());
    answer_ = std::move(*again);
  }
}

// One piece of a read for a stream: [start, start + size) of the object,
// one request, held as a short queue of chunks so that a piece far longer
// than the memory it may use can still be asked for at once.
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

// What the workers and the reader of a stream share. The workers hold it
// alive too, so a worker never touches freed memory, however the reader
// goes away.
struct RangedState : RangedRead {
  RangedState(Client& client, base::CancelableContext work, std::string name, std::string etag,
              int64_t total, int64_t begin, int64_t end, const RangedGetSettings& settings,
              std::unique_ptr<base::Response> first)
      : RangedRead(client, std::move(work), std::move(name), std::move(etag), total, begin, end,
                   settings),
        chunkSize(static_cast<size_t>(std::clamp<int64_t>(settings.pieceSize / 8, 1, kMaxChunk))),
        first(std::move(first)) {}

  const size_t chunkSize;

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
      p->start = PieceStart(index);
      p->size = PieceLength(index);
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

base::Result<std::unique_ptr<base::Response>> RangedRead::Request(int64_t from, int64_t last) {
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
// unread, which holds the store back through the connection.
base::Error RangedState::Fill(Piece& piece, std::unique_ptr<base::Response> answer) {
  // Once the last byte is queued the reader may free the piece: nothing of
  // it is touched after that.
  const int64_t size = piece.size;
  RangeSource source(*this, piece.start, size, std::move(answer));
  int64_t have = 0;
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
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunkSize - chunk.len),
                                              size - have - static_cast<int64_t>(chunk.len)));
    base::Result<size_t> got = source.Read(chunk.buf.get() + chunk.len, want);
    if (!got) {
      // What came before the break is still good: hand it over first.
      if (chunk.len > 0) {
        base::MutexLock lock(mu);
        piece.ready.push_back(std::move(chunk));
        readable.notify_one();
      }
      return got.error();
    }
    chunk.len += *got;
    if (chunk.len == chunkSize || have + static_cast<int64_t>(chunk.len) == size) {
      have += static_cast<int64_t>(chunk.len);
      base::MutexLock lock(mu);
      piece.queued = have;
      piece.ready.push_back(std::move(chunk));
      chunk = Chunk{};
      readable.notify_one();
    }
  }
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

// A read put straight into place: each worker asks for the next piece and
// writes its bytes where they belong as they come.
struct PlacedRead : RangedRead {
  PlacedRead(Client& client, base::CancelableContext work, std::string name, std::string etag,
             int64_t total, int64_t begin, int64_t end, const RangedGetSettings& settings,
             std::unique_ptr<base::Response> first, WriterAt& into)
      : RangedRead(client, std::move(work), std::move(name), std::move(etag), total, begin, end,
                   settings),
        into(into),
        first(std::move(first)) {}

  WriterAt& into;
  base::Mutex mu;
  int64_t next GUARDED_BY(mu) = 0;
  // The first failure, which ends the read: pieces still in flight are cut
  // off, none is started after it.
  base::Error failed GUARDED_BY(mu);
  // The first answer, read as the first piece by whichever worker takes it.
  std::unique_ptr<base::Response> first GUARDED_BY(mu);

  void Work() EXCLUDES(mu);
  // Runs the workers, the calling thread among them, until every piece is
  // in place or one failed.
  base::Error Run() EXCLUDES(mu);
};

void PlacedRead::Work() {
  auto buf = std::make_unique_for_overwrite<char[]>(kLongestWrite);
  for (;;) {
    int64_t index = 0;
    std::unique_ptr<base::Response> answer;
    {
      base::MutexLock lock(mu);
      if (failed || next >= pieceCount) return;
      index = next++;
      if (index == 0) answer = std::move(first);
    }
    const int64_t start = PieceStart(index);
    const int64_t size = PieceLength(index);
    base::Error err;
    if (!answer) {
      base::Result<std::unique_ptr<base::Response>> got = Request(start, start + size - 1);
      if (got)
        answer = std::move(*got);
      else
        err = got.error();
    }
    if (!err) {
      RangeSource source(*this, start, size, std::move(answer));
      err = copyAt(source, into, start - begin, {buf.get(), kLongestWrite});
    }
    if (err) {
      {
        base::MutexLock lock(mu);
        if (!failed) failed = err;
      }
      work.cancel();
      return;
    }
  }
}

base::Error PlacedRead::Run() {
  std::vector<std::jthread> workers;
  try {
    for (int64_t i = 1; i < std::min(streams, pieceCount); ++i)
      workers.push_back(startRangedWorker([this] { Work(); }));
  } catch (...) {
    // The workers already running end at once and are joined on the way
    // out.
    work.cancel();
    throw;
  }
  Work();
  workers.clear();  // joins
  work.cancel();
  base::MutexLock lock(mu);
  if (first) first->Close();
  return failed;
}

}  // namespace

std::function<std::jthread(std::function<void()>)> startRangedWorker =
    [](std::function<void()> work) { return std::jthread(std::move(work)); };

base::Error copyAt(base::Reader& from, WriterAt& into, int64_t at, std::span<char> buf) {
  for (;;) {
    size_t len = 0;
    bool ended = false;
    while (len < buf.size() && !ended) {
      base::Result<size_t> got = from.Read(buf.data() + len, buf.size() - len);
      if (!got) return got.error();
      ended = *got == 0;
      len += *got;
    }
    if (len > 0) {
      if (base::Error err = into.WriteAt(buf.data(), len, at)) return err;
      at += static_cast<int64_t>(len);
    }
    if (ended) return {};
  }
}

base::Result<std::unique_ptr<base::Reader>> rangedReader(
    Client& client, base::CancelableContext& work, std::string_view name, const Object& object,
    std::unique_ptr<base::Response>& answer, WriterAt* into) {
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
  if (into != nullptr) {
    PlacedRead read(client, std::move(work), std::string(name), std::move(etag), total, begin, end,
                    settings, std::move(answer), *into);
    if (base::Error err = read.Run()) return base::Fail(err);
    return std::make_unique<base::StringReader>("");
  }
  auto state =
      std::make_shared<RangedState>(client, std::move(work), std::string(name), std::move(etag),
                                    total, begin, end, settings, std::move(answer));
  return std::make_unique<RangedReader>(std::move(state));
}

}  // namespace davevizida::nimbo
