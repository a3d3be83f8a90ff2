// Long reads of one plain object as several ranges at once, against a
// scripted store that serves ranges and If-Match as the object store does
// and can be told to replace the object, fail a range or hold an answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "internal/base/text.h"
#include "internal/testkit/gate.h"
#include "internal/testkit/matchers.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"
#include "pkg/nimbo/testing/test_support.h"

namespace davevizida::nimbo {
namespace {

using testing::Answer;
using testing::FakeStore;
using testing::ReadAll;

base::Context ctx;

constexpr int64_t kPiece = 100;

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
  return s;
}

// One object "big.bin" on the scripted store: GET with or without Range,
// If-Match against the current ETag, a hook that may change the answer.
class RangeStore {
 public:
  explicit RangeStore(std::string data) {
    Replace(std::move(data));
    store.server.Route("GET", store.ObjectPath("big.bin"),
                       [this](const testkit::RecordedRequest& req) { return Serve(req); });
  }

  void Replace(std::string data) {
    std::lock_guard lock(mu);
    ++version;
    content = std::move(data);
    etag = weakEtag ? fmt::format("W/\"etag-{}\"", version) : fmt::format("etag-{}", version);
  }

  std::unique_ptr<Client> NewClient(int64_t minSize = 3 * kPiece) {
    std::unique_ptr<Client> c = store.NewClient();
    c->Ranged = {.MinSize = minSize, .PieceSize = kPiece, .Streams = 4};
    return c;
  }

  std::vector<testkit::RecordedRequest> Gets() const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : store.StorageRequests())
      if (r.method == "GET") out.push_back(r);
    return out;
  }

  // Called before each answer with the request's number (from 0) and the
  // answer made so far; may change it or block.
  std::function<void(int, const testkit::RecordedRequest&, testkit::ScriptedResponse&)> hook;
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  bool ignoreIfMatch = false;
  // Says "Accept-Ranges: bytes", as the object store does.
  bool acceptRanges = true;
  // Answers every GET with the whole object, as a proxy may.
  bool ignoreRange = false;
  // Gives weak ETags from the next Replace on.
  bool weakEtag = false;

 private:
  testkit::ScriptedResponse Serve(const testkit::RecordedRequest& req) {
    testkit::ScriptedResponse r;
    int n;
    {
      std::lock_guard lock(mu);
      n = served++;
      r.headers = {{"Etag", etag}, {"Content-Type", "application/octet-stream"}};
      if (acceptRanges) r.headers.push_back({"Accept-Ranges", "bytes"});
      for (auto& h : extraHeaders) r.headers.push_back(h);
      std::string ifMatch = req.Header("If-Match");
      std::string range = ignoreRange ? "" : req.Header("Range");
      // If-Match compares strongly: a weak ETag never matches.
      const bool matches = ifMatch == etag && !base::HasPrefix(etag, "W/");
      if (!ifMatch.empty() && !matches && !ignoreIfMatch) {
        r.status = 412;
      } else if (range.empty()) {
        r.body = content;
      } else {
        std::string_view spec = range;
        spec.remove_prefix(6);  // "bytes="
        size_t dash = spec.find('-');
        int64_t first = *base::ParseInt(spec.substr(0, dash));
        int64_t last = static_cast<int64_t>(content.size()) - 1;
        if (dash + 1 < spec.size()) last = std::min(last, *base::ParseInt(spec.substr(dash + 1)));
        if (first > last) {
          r.status = 416;
        } else {
          r.status = 206;
          r.body =
              content.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
          r.headers.push_back(
              {"Content-Range", fmt::format("bytes {}-{}/{}", first, last, content.size())});
        }
      }
    }
    if (hook) hook(n, req, r);
    return r;
  }

  std::mutex mu;
  int served = 0;
  int version = 0;
  std::string content;
  std::string etag;

 public:
  // Last, so that its server has stopped answering before what it answers
  // from goes.
  FakeStore store;
};

// Reads to the end; what came before a failure is kept.
struct ReadOutcome {
  std::string data;
  base::Error err;
};
ReadOutcome ReadToEnd(base::Reader& r) {
  ReadOutcome out;
  char buf[37];  // odd, so reads straddle the pieces
  for (;;) {
    base::Result<size_t> got = r.Read(buf, sizeof buf);
    if (!got) {
      out.err = got.error();
      return out;
    }
    if (*got == 0) return out;
    out.data.append(buf, *got);
  }
}

TEST(RangedDownload, WholeObjectIsExactAndInOrderAroundPieceBoundaries) {
  for (size_t size : {300, 301, 399, 400, 401, 999, 1000, 1001, 2345}) {
    SCOPED_TRACE(size);
    const std::string data = Pattern(size, 'a');
    RangeStore s(data);
    auto client = s.NewClient();
    base::Result<Download> d = client->Get(ctx, "big.bin", 0, -1);
    ASSERT_OK(d);
    EXPECT_EQ(d->object.Size, static_cast<int64_t>(size));
    ReadOutcome got = ReadToEnd(*d->body);
    ASSERT_OK(got.err);
    EXPECT_EQ(got.data, data);
    d->body.reset();

    // The first request as always; then each later piece once, in its own
    // range, tied to the first answer's version.
    std::vector<testkit::RecordedRequest> gets = s.Gets();
    const size_t pieces = (size + kPiece - 1) / kPiece;
    ASSERT_EQ(gets.size(), pieces);
    EXPECT_EQ(gets[0].Header("Range"), "");
    EXPECT_EQ(gets[0].Header("If-Match"), "");
    std::set<std::string> ranges;
    for (size_t i = 1; i < gets.size(); ++i) {
      EXPECT_EQ(gets[i].Header("If-Match"), "etag-1");
      ranges.insert(gets[i].Header("Range"));
    }
    std::set<std::string> want;
    for (size_t p = 1; p < pieces; ++p)
      want.insert(fmt::format("bytes={}-{}", p * kPiece, std::min((p + 1) * kPiece, size) - 1));
    EXPECT_EQ(ranges, want);
  }
}

TEST(RangedDownload, LongRangesStartAtTheirOffset) {
  const std::string data = Pattern(2000, 'k');
  struct Case {
    int64_t offset, length;
  } cases[] = {{150, 1000}, {150, -1}, {0, 750}, {1500, 500}, {1500, 5000}};
  // A partial first answer shows that the store serves ranges, whether it
  // says so or not.
  for (bool saysAcceptRanges : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}+{} Accept-Ranges {}", c.offset, c.length, saysAcceptRanges));
      RangeStore s(data);
      s.acceptRanges = saysAcceptRanges;
      auto client = s.NewClient();
      base::Result<Download> d = client->Get(ctx, "big.bin", c.offset, c.length);
      ASSERT_OK(d);
      EXPECT_EQ(d->object.Size, 2000);
      ReadOutcome got = ReadToEnd(*d->body);
      ASSERT_OK(got.err);
      size_t len = c.length < 0 ? std::string::npos : static_cast<size_t>(c.length);
      EXPECT_EQ(got.data, data.substr(static_cast<size_t>(c.offset), len));
      d->body.reset();
      std::vector<testkit::RecordedRequest> gets = s.Gets();
      ASSERT_GT(gets.size(), 1u);
      std::string last = c.length < 0 ? "" : std::to_string(c.offset + c.length - 1);
      EXPECT_EQ(gets[0].Header("Range"), fmt::format("bytes={}-{}", c.offset, last));
      std::set<int64_t> starts;
      for (size_t i = 1; i < gets.size(); ++i) {
        EXPECT_EQ(gets[i].Header("If-Match"), "etag-1");
        std::string range = gets[i].Header("Range");
        starts.insert(*base::ParseInt(range.substr(6, range.find('-') - 6)));
      }
      EXPECT_EQ(*starts.begin(), c.offset + kPiece);
    }
}

TEST(RangedDownload, OneRequestWhereRangesDoNotPay) {
  struct Case {
    const char* what;
    size_t size;
    int64_t offset, length;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"small object", 299, 0, -1, {}},
      {"short range of a large object", 5000, 100, 299, {}},
      {"short tail of a large object", 5000, 4800, -1, {}},
      {"segmented object",
       5000,
       0,
       -1,
       {{"X-Object-Manifest", "me+x@example.com/.file-segments/a"}}},
      {"static large object", 5000, 0, -1, {{"X-Static-Large-Object", "True"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = Pattern(c.size, 'q');
    RangeStore s(data);
    s.extraHeaders = c.headers;
    auto client = s.NewClient();
    base::Result<Download> d = client->Get(ctx, "big.bin", c.offset, c.length);
    ASSERT_OK(d);
    ReadOutcome got = ReadToEnd(*d->body);
    ASSERT_OK(got.err);
    size_t len = c.length < 0 ? std::string::npos : static_cast<size_t>(c.length);
    EXPECT_EQ(got.data, data.substr(static_cast<size_t>(c.offset), len));
    EXPECT_EQ(s.Gets().size(), 1u);
  }
}

// Where a later range could not be served as one of the same version, the
// read is one request, and whole.
TEST(RangedDownload, OneRequestWhereLaterRangesWouldFail) {
  const std::string data = Pattern(1000, 'w');
  struct Case {
    const char* what;
    std::function<void(RangeStore&)> setup;
  } cases[] = {
      // Refused by every If-Match although nothing changed.
      {"weak ETag",
       [&](RangeStore& s) {
         s.weakEtag = true;
         s.Replace(data);
       }},
      {"store that doesn't say it serves ranges, and doesn't",
       [](RangeStore& s) {
         s.acceptRanges = false;
         s.ignoreRange = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RangeStore s(data);
    c.setup(s);
    auto client = s.NewClient();
    base::Result<Download> d = client->Get(ctx, "big.bin", 0, -1);
    ASSERT_OK(d);
    ReadOutcome got = ReadToEnd(*d->body);
    ASSERT_OK(got.err);
    EXPECT_EQ(got.data, data);
    EXPECT_EQ(s.Gets().size(), 1u);
  }
}

// A range whose total lies near the largest offset (a store's mistake or a
// forged answer) gives an error where its bytes end, never a quiet short
// read. (A Content-Length that long is refused as the answer comes in.)
TEST(RangedDownload, HugeRangeEndsWithAnErrorNotShort) {
  const std::string data = Pattern(1000, 'h');
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  RangeStore s(data);
  s.hook = [&](int n, const testkit::RecordedRequest&, testkit::ScriptedResponse& r) {
    if (n != 0) return;
    for (auto& [name, value] : r.headers)
      if (name == "Content-Range") value = fmt::format("bytes 0-{}/{}", kMax - 2, kMax - 1);
    r.headers.push_back({"Content-Length", std::to_string(kMax - 1)});
    r.cutAfter = static_cast<int64_t>(r.body.size());
  };
  auto client = s.NewClient();
  base::Result<Download> d = client->Get(ctx, "big.bin", 0, kMax);
  ASSERT_OK(d);
  EXPECT_EQ(d->object.Size, kMax - 1);
  ReadOutcome got = ReadToEnd(*d->body);
  EXPECT_TRUE(got.err);
  EXPECT_EQ(got.data, data.substr(0, got.data.size()));
}

TEST(RangedDownload, ObjectReplacedBetweenRangesEndsWithErrChanged) {
  const std::string before = Pattern(3000, 'a');
  const std::string after = Pattern(3000, 'A');
  for (bool storeIgnoresIfMatch : {false, true}) {
    SCOPED_TRACE(storeIgnoresIfMatch ? "store ignores If-Match" : "store answers 412");
    RangeStore s(before);
    s.ignoreIfMatch = storeIgnoresIfMatch;
    // Replaced as soon as the first answer has gone out.
    s.hook = [&](int n, const testkit::RecordedRequest&, testkit::ScriptedResponse&) {
      if (n == 0) s.Replace(after);
    };
    auto client = s.NewClient();
    base::Result<Download> d = client->Get(ctx, "big.bin", 0, -1);
    ASSERT_OK(d);
    ReadOutcome got = ReadToEnd(*d->body);
    EXPECT_THAT(got.err, testkit::ErrorIs(ErrChanged));
    EXPECT_NE(got.err.Text().find("big.bin"), std::string::npos) << got.err.Text();
    // Only bytes of the first version, from the start, and none of the
    // second (the first piece is all the first answer gave).
    EXPECT_EQ(got.data, before.substr(0, static_cast<size_t>(kPiece)));
    // The error stays.
    EXPECT_FALSE(d->body->Read(std::array<char, 8>{}.data(), 8));
  }
}

// A later range the store can't serve, all of them lying within the first
// answer's object, or an object gone in the middle: another version.
TEST(RangedDownload, ObjectShortenedOrDeletedEndsWithErrChanged) {
  const std::string data = Pattern(1000, 'd');
  for (int status : {416, 404}) {
    SCOPED_TRACE(status);
    RangeStore s(data);
    s.hook = [&](int n, const testkit::RecordedRequest&, testkit::ScriptedResponse& r) {
      if (n != 0) r = Answer(status);
    };
    auto client = s.NewClient();
    base::Result<Download> d = client->Get(ctx, "big.bin", 0, -1);
    ASSERT_OK(d);
    ReadOutcome got = ReadToEnd(*d->body);
    EXPECT_THAT(got.err, testkit::ErrorIs(ErrChanged));
    EXPECT_EQ(got.data, data.substr(0, static_cast<size_t>(kPiece)));
  }
}

TEST(RangedDownload, FailingMiddleRangeIsTheErrorAtItsPlace) {
  const std::string data = Pattern(1000, 'm');
  struct Case {
    const char* what;
    std::function<void(testkit::ScriptedResponse&)> spoil;
    int status;   // of the HTTPError, 0: another error
    size_t keep;  // bytes of the piece that arrive before the failure
    // (an answer cut short is asked for again from where it broke off)
  } cases[] = {
      {"refused", [](testkit::ScriptedResponse& r) { r = Answer(403, "no"); }, 403, 0},
      {"server error on every attempt", [](testkit::ScriptedResponse& r) { r = Answer(503); }, 503,
       0},
      {"cut before its first byte, again and again",
       [](testkit::ScriptedResponse& r) { r.cutAfter = 0; }, 0, 0},
      {"another range",
       [](testkit::ScriptedResponse& r) { r.headers.back().second = "bytes 0-99/1000"; }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RangeStore s(data);
    s.hook = [&](int, const testkit::RecordedRequest& req, testkit::ScriptedResponse& r) {
      if (base::HasPrefix(req.Header("Range"), "bytes=3")) c.spoil(r);
    };
    auto client = s.NewClient();
    base::Result<Download> d = client->Get(ctx, "big.bin", 0, -1);
    ASSERT_OK(d);
    ReadOutcome got = ReadToEnd(*d->body);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.data, data.substr(0, 300 + c.keep));
    if (c.status != 0) {
      const HTTPError* e = base::As<HTTPError>(got.err);
      ASSERT_NE(e, nullptr) << got.err.Text();
      EXPECT_EQ(e->Status, c.status);
    }
  }
}

// An answer that breaks off is asked for again from where it broke off, of
// the same version, as long as the answers keep giving bytes.
TEST(RangedDownload, CutPieceGoesOnWhereItBrokeOff) {
  const std::string data = Pattern(1000, 'r');
  RangeStore s(data);
  s.hook = [&](int, const testkit::RecordedRequest& req, testkit::ScriptedResponse& r) {
    // Every answer for the piece breaks off after a few bytes.
    if (base::HasPrefix(req.Header("Range"), "bytes=3")) r.cutAfter = 7;
  };
  auto client = s.NewClient();
  base::Result<Download> d = client->Get(ctx, "big.bin", 0, -1);
  ASSERT_OK(d);
  ReadOutcome got = ReadToEnd(*d->body);
  ASSERT_OK(got.err);
  EXPECT_EQ(got.data, data);
  d->body.reset();
  bool resumed = false;
  for (const testkit::RecordedRequest& r : s.Gets())
    if (r.Header("Range") == "bytes=307-399") resumed = r.Header("If-Match") == "etag-1";
  EXPECT_TRUE(resumed);
}

// Every range in flight meets the refused token at once: one sign-in serves
// them all.
TEST(RangedDownload, TokenRefusedUnderSeveralRangesSignsInOnce) {
  const std::string data = Pattern(1000, 't');
  RangeStore s(data);
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  s.hook = [&](int n, const testkit::RecordedRequest& req, testkit::ScriptedResponse& r) {
    if (n == 0 || req.Header("X-Auth-Token") != "tok1") return;
    // Hold the first refusals until three ranges are in flight, so that the
    // renewals surely meet.
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return waiting >= 3; });
    r = Answer(401);
  };
  auto client = s.NewClient();
  base::Result<Download> d = client->Get(ctx, "big.bin", 0, -1);
  ASSERT_OK(d);
  ReadOutcome got = ReadToEnd(*d->body);
  ASSERT_OK(got.err);
  EXPECT_EQ(got.data, data);
  EXPECT_EQ(s.store.signIns.load(), 2);
}

// A first read of the download, which gives the start of the data.
void ReadTheStart(Download& d, const std::string& data) {
  char buf[10];
  base::Result<size_t> got = d.body->Read(buf, sizeof buf);
  ASSERT_OK(got);
  EXPECT_EQ(std::string(buf, *got), data.substr(0, *got));
}

// Closing the reader early ends the transfers in flight at once and starts
// no new one.
TEST(RangedDownload, EarlyCloseStopsTheWorkers) {
  const std::string data = Pattern(5000, 'c');
  RangeStore s(data);
  std::mutex mu;
  std::condition_variable cv;
  testkit::Gate release;
  int held = 0;
  s.hook = [&](int n, const testkit::RecordedRequest&, testkit::ScriptedResponse&) {
    if (n == 0) return;
    {
      std::lock_guard lock(mu);
      ++held;
    }
    cv.notify_all();
    release.Wait();
  };
  auto client = s.NewClient();
  base::Result<Download> d = client->Get(ctx, "big.bin", 0, -1);
  ASSERT_OK(d);
  ASSERT_NO_FATAL_FAILURE(ReadTheStart(*d, data));
  {
    std::unique_lock lock(mu);
    // The other workers on pieces 1 to 3; the first one holds what it may
    // of piece 0 for the reader.
    cv.wait(lock, [&] { return held == 3; });
  }
  // Returns although no held answer has come: the workers gave up on them.
  d->body.reset();
  size_t requests = s.Gets().size();
  release.Open();
  EXPECT_EQ(requests, 4u);
}

// The first answer, which the first piece is read from, is ended with the
// reader too, also while it stalls in the middle of its body.
TEST(RangedDownload, CloseWhileTheFirstAnswerStalls) {
  const std::string data = Pattern(1000, 'f');
  testkit::Gate release;
  RangeStore s(data);
  s.hook = [&](int n, const testkit::RecordedRequest&, testkit::ScriptedResponse& r) {
    if (n != 0) return;
    r.streamLength = static_cast<int64_t>(r.body.size());
    r.stream = [&, body = r.body, sent = false](std::string& out) mutable {
      if (!sent) {
        sent = true;
        out = body.substr(0, 20);
        return true;
      }
      release.Wait();
      out = body.substr(20);
      return false;
    };
    r.body.clear();
  };
  auto client = s.NewClient();
  base::Result<Download> d = client->Get(ctx, "big.bin", 0, -1);
  ASSERT_OK(d);
  ASSERT_NO_FATAL_FAILURE(ReadTheStart(*d, data));
  // Returns although the rest of the first answer never came.
  d->body.reset();
  release.Open();
}

// A worker that can't be started leaves none of the others waiting for a
// reader that never comes.
TEST(RangedDownload, WorkerThatFailsToStartStopsTheOthers) {
  const std::string data = Pattern(1000, 's');
  RangeStore s(data);
  auto client = s.NewClient();
  auto start = startRangedWorker;
  int started = 0;
  startRangedWorker = [&](std::function<void()> work) {
    if (started++ == 2) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    return start(std::move(work));
  };
  EXPECT_THROW((void)client->Get(ctx, "big.bin", 0, -1), std::system_error);
  startRangedWorker = start;
  EXPECT_EQ(started, 3);
}

// A destination in memory that keeps every write, and can be told to fail.
class Placed : public WriterAt {
 public:
  base::Error WriteAt(const char* buf, size_t n, int64_t offset) override {
    std::lock_guard lock(mu);
    if (failAt >= 0 && static_cast<int>(writes.size()) == failAt)
      return base::New("no space left on the test's device");
    writes.push_back({offset, n});
    const size_t end = static_cast<size_t>(offset) + n;
    if (data.size() < end) data.resize(end, '\0');
    data.replace(static_cast<size_t>(offset), n, buf, n);
    return {};
  }

  struct Write {
    int64_t offset;
    size_t size;
  };
  std::mutex mu;
  std::string data;
  std::vector<Write> writes;
  int failAt = -1;  // the write that fails, counted from 0; -1: none
};

size_t LongestWrite(const Placed& p) {
  size_t longest = 0;
  for (const Placed::Write& w : p.writes) longest = std::max(longest, w.size);
  return longest;
}

// Into a destination, every piece goes to its own place, with the same
// requests as a read of the stream.
TEST(RangedDownloadInto, EveryByteLandsAtItsOffset) {
  const std::string data = Pattern(2000, 'p');
  struct Case {
    int64_t offset, length;
    size_t requests;
  } cases[] = {{0, -1, 20},
               {0, 2000, 20},
               {150, 1000, 10},
               {150, -1, 19},
               {1500, 5000, 5},
               // Short: one stream.
               {0, 250, 1},
               {1900, -1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}+{}", c.offset, c.length));
    RangeStore s(data);
    auto client = s.NewClient();
    Placed into;
    base::Result<Object> got = client->GetInto(ctx, "big.bin", c.offset, c.length, into);
    ASSERT_OK(got);
    EXPECT_EQ(got->Size, 2000);
    size_t len = c.length < 0 ? std::string::npos : static_cast<size_t>(c.length);
    EXPECT_EQ(into.data, data.substr(static_cast<size_t>(c.offset), len));
    std::vector<testkit::RecordedRequest> gets = s.Gets();
    ASSERT_EQ(gets.size(), c.requests);
    for (size_t i = 1; i < gets.size(); ++i) EXPECT_EQ(gets[i].Header("If-Match"), "etag-1");
  }
}

// Writes stay short whether the bytes come as pieces or as one stream.
TEST(RangedDownloadInto, WritesAreAtMost256KiB) {
  const std::string data = Pattern(size_t{3} << 20, 'w');
  for (int64_t minSize : {int64_t{1} << 20, int64_t{64} << 20}) {
    SCOPED_TRACE(minSize);
    RangeStore s(data);
    auto client = s.NewClient();
    client->Ranged = {.MinSize = minSize, .PieceSize = 700 << 10, .Streams = 4};
    Placed into;
    ASSERT_OK(client->GetInto(ctx, "big.bin", 0, -1, into));
    EXPECT_TRUE(into.data == data) << "content differs";
    EXPECT_EQ(LongestWrite(into), size_t{256} << 10);
  }
}

// A piece whose answers break off, past a write already made, goes on
// where each broke off and lands where it belongs.
TEST(RangedDownloadInto, CutPieceResumesAtItsOffset) {
  constexpr int64_t kBig = 300 << 10, kCut = 100000;
  const std::string data = Pattern(static_cast<size_t>(4 * kBig), 'c');
  RangeStore s(data);
  auto rangeStart = [](const testkit::RecordedRequest& req) -> int64_t {
    std::string range = req.Header("Range");
    if (range.empty()) return 0;
    return *base::ParseInt(range.substr(6, range.find('-') - 6));
  };
  s.hook = [&](int, const testkit::RecordedRequest& req, testkit::ScriptedResponse& r) {
    const int64_t from = rangeStart(req);
    if (from >= kBig && from < 2 * kBig) r.cutAfter = kCut;
  };
  auto client = s.NewClient();
  client->Ranged = {.MinSize = kBig, .PieceSize = kBig, .Streams = 4};
  Placed into;
  ASSERT_OK(client->GetInto(ctx, "big.bin", 0, -1, into));
  EXPECT_TRUE(into.data == data) << "content differs";
  std::vector<std::string> resumed;
  for (const testkit::RecordedRequest& r : s.Gets()) {
    const int64_t from = rangeStart(r);
    if (from > kBig && from < 2 * kBig) {
      EXPECT_EQ(r.Header("If-Match"), "etag-1");
      resumed.push_back(r.Header("Range"));
    }
  }
  EXPECT_THAT(resumed,
              ::testing::ElementsAre(fmt::format("bytes={}-{}", kBig + kCut, 2 * kBig - 1),
                                     fmt::format("bytes={}-{}", kBig + 2 * kCut, 2 * kBig - 1),
                                     fmt::format("bytes={}-{}", kBig + 3 * kCut, 2 * kBig - 1)));
}

// A short, refused or changed piece, or a destination that can't take the
// bytes, fails the whole read: never a success with a hole in it.
TEST(RangedDownloadInto, AnyFailingPieceFailsTheRead) {
  const std::string data = Pattern(1000, 'f');
  struct Case {
    const char* what;
    std::function<void(RangeStore&, testkit::ScriptedResponse&)> spoil;
    int status;             // of the HTTPError, 0: another error
    bool changed = false;   // ErrChanged
    int failingWrite = -1;  // of the destination
  } cases[] = {
      {"refused", [](RangeStore&, testkit::ScriptedResponse& r) { r = Answer(403, "no"); }, 403},
      {"cut before its first byte, again and again",
       [](RangeStore&, testkit::ScriptedResponse& r) { r.cutAfter = 0; }, 0},
      {"another range",
       [](RangeStore&, testkit::ScriptedResponse& r) {
         r.headers.back().second = "bytes 0-99/1000";
       },
       0},
      {"another version", [](RangeStore&, testkit::ScriptedResponse& r) { r = Answer(412); }, 0,
       true},
      {"destination full", [](RangeStore&, testkit::ScriptedResponse&) {}, 0, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RangeStore s(data);
    s.hook = [&](int, const testkit::RecordedRequest& req, testkit::ScriptedResponse& r) {
      if (base::HasPrefix(req.Header("Range"), "bytes=3")) c.spoil(s, r);
    };
    auto client = s.NewClient();
    Placed into;
    into.failAt = c.failingWrite;
    base::Result<Object> got = client->GetInto(ctx, "big.bin", 0, -1, into);
    ASSERT_FALSE(got);
    if (c.status != 0) {
      const HTTPError* e = base::As<HTTPError>(got.error());
      ASSERT_NE(e, nullptr) << got.error().Text();
      EXPECT_EQ(e->Status, c.status);
    }
    if (c.changed) {
      EXPECT_THAT(got.error(), testkit::ErrorIs(ErrChanged));
    }
    if (c.failingWrite >= 0) {
      EXPECT_NE(got.error().Text().find("no space left"), std::string::npos) << got.error().Text();
    }
  }
}

// The caller's end stops the pieces in flight at once.
TEST(RangedDownloadInto, CancelEndsThePiecesInFlight) {
  const std::string data = Pattern(5000, 'x');
  RangeStore s(data);
  base::CancelableContext call = base::WithCancel(ctx);
  testkit::Gate release;
  std::atomic<int> held = 0;
  s.hook = [&](int n, const testkit::RecordedRequest&, testkit::ScriptedResponse&) {
    if (n == 0) return;
    if (++held == 3) call.cancel();
    release.Wait();
  };
  auto client = s.NewClient();
  Placed into;
  base::Result<Object> got = client->GetInto(call.ctx, "big.bin", 0, -1, into);
  release.Open();
  EXPECT_THAT(got.error(), testkit::ErrorIs(base::ErrCanceled));
}

// For its scope, the worker started as the failing one (counted from 0)
// meets a system that refuses the thread.
class WorkerStartFails {
 public:
  explicit WorkerStartFails(int failing) : start_(startRangedWorker) {
    startRangedWorker = [this, failing](std::function<void()> work) {
      if (started++ == failing)
        throw std::system_error(EAGAIN, std::generic_category(), "no thread");
      return start_(std::move(work));
    };
  }
  ~WorkerStartFails() { startRangedWorker = start_; }
  int started = 0;

 private:
  std::function<std::jthread(std::function<void()>)> start_;
};

// The read goes in the calling thread and the workers it starts: one that
// can't be started ends those already running.
TEST(RangedDownloadInto, WorkerThatFailsToStartStopsTheOthers) {
  RangeStore s(Pattern(1000, 's'));
  auto client = s.NewClient();
  Placed into;
  WorkerStartFails fails(1);
  EXPECT_THROW((void)client->GetInto(ctx, "big.bin", 0, -1, into), std::system_error);
  EXPECT_EQ(fails.started, 2);
}

}  // namespace
}  // namespace davevizida::nimbo
