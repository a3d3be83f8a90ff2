// Segmented uploads with two segments in flight: what the joined object
// holds, and what a failure, a refused token or a cancellation in the middle
// of two streams leaves behind. The local Swift where it can show it, the
// scripted server for answers a real store does not give on demand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "internal/base/text.h"
#include "internal/testkit/gate.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/swift/swift_env.h"
#include "internal/testkit/temp_dir.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"
#include "pkg/nimbo/testing/swift_support.h"
#include "pkg/nimbo/testing/test_support.h"

namespace davevizida::nimbo {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeStore;
using testing::ReadAll;
using testkit::RecordedRequest;

base::Context ctx;

std::string Pattern(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i * 11 + i / 7) % 26);
  return s;
}

using testkit::Gate;

bool IsSegmentRequest(const RecordedRequest& r, std::string_view method) {
  return r.method == method && r.path.find("/.file-segments/") != std::string::npos;
}

// Segment 1 is refused while segment 2 is still being answered: both
// streams end, and the clean-up removes segment 0 (stored) and segment 2
// (its outcome unknown once it was cut), while the refused one was never
// stored. The manifest never goes.
TEST(SegmentedUpload, SegmentRefusedWhileAnotherIsInFlight) {
  Gate thirdArrived, released, thirdAnswered;
  std::atomic<bool> thirdTimedOut{false};
  FakeStore store;
  auto client = store.NewClient();
  client->ChunkSize = 10;
  store.server.Enqueue(Answer(204));  // container
  store.server.Enqueue(Answer(404));  // no old object
  store.server.RouteIf([](const RecordedRequest& r) { return IsSegmentRequest(r, "PUT"); },
                       [&](const RecordedRequest& r) {
                         if (base::HasSuffix(r.path, "/00000001")) {
                           EXPECT_TRUE(thirdArrived.Wait());
                           return Answer(400, "refused");
                         }
                         if (base::HasSuffix(r.path, "/00000002")) {
                           thirdArrived.Open();
                           thirdTimedOut = !released.Wait();
                           thirdAnswered.Open();
                         }
                         return Answer(201);
                       });
  store.server.RouteIf([](const RecordedRequest& r) { return IsSegmentRequest(r, "DELETE"); },
                       [](const RecordedRequest&) { return Answer(204); });

  BytesReader body(Pattern(35));
  base::Result<Object> put = client->Put(ctx, "f.bin", body, 35, "", base::Time());
  released.Open();
  ASSERT_FALSE(put);
  const HTTPError* refused = base::As<HTTPError>(put.error());
  ASSERT_NE(refused, nullptr) << put.error().Text();
  EXPECT_EQ(refused->Status, 400);

  std::vector<std::string> puts, deletes;
  for (const RecordedRequest& r : store.StorageRequests()) {
    if (IsSegmentRequest(r, "PUT")) puts.push_back(r.path.substr(r.path.size() - 8));
    if (IsSegmentRequest(r, "DELETE")) deletes.push_back(r.path.substr(r.path.size() - 8));
    EXPECT_FALSE(r.method == "PUT" && r.path == store.ObjectPath("f.bin")) << "manifest sent";
  }
  std::sort(puts.begin(), puts.end());
  EXPECT_EQ(puts, (std::vector<std::string>{"00000000", "00000001", "00000002"}));
  EXPECT_EQ(deletes, (std::vector<std::string>{"00000000", "00000002"}));
  // Put came back while segment 2 was still held: its request was ended.
  EXPECT_TRUE(thirdAnswered.Wait());
  EXPECT_FALSE(thirdTimedOut);
}

// The token is refused under two segments in flight: one sign-in serves
// both, each is sent again from its offset, and the object is whole.
TEST(SegmentedUpload, TokenRefusedUnderTwoSegmentsSignsInOnce) {
  FakeStore store;
  auto client = store.NewClient();
  client->ChunkSize = 10;
  const std::string data = Pattern(38);
  std::mutex mu;
  std::condition_variable cv;
  int refusedArrivals = 0;
  bool bothInFlight = false;
  std::map<std::string, std::string> stored;
  store.server.Enqueue(Answer(204));  // container
  store.server.Enqueue(Answer(404));  // no old object
  store.server.RouteIf([](const RecordedRequest& r) { return IsSegmentRequest(r, "PUT"); },
                       [&](const RecordedRequest& r) {
                         std::unique_lock lock(mu);
                         if (r.header.Get("X-Auth-Token") == "tok1") {
                           // Refused only once both streams carry the old token.
                           ++refusedArrivals;
                           cv.notify_all();
                           bool both = cv.wait_for(lock, 30s, [&] { return refusedArrivals >= 2; });
                           bothInFlight = bothInFlight || both;
                           return Answer(401);
                         }
                         stored[r.path] = r.body;
                         return Answer(201);
                       });
  store.server.Enqueue(Answer(201));  // manifest
  store.server.Enqueue(Answer(200, "", {{"Content-Length", "38"}}));

  BytesReader body(data);
  ASSERT_OK(client->Put(ctx, "f.bin", body, 38, "", base::Time()));
  EXPECT_TRUE(bothInFlight);
  EXPECT_EQ(refusedArrivals, 2);
  EXPECT_EQ(store.signIns, 2);
  std::string joined;
  for (const auto& [path, bytes] : stored) joined += bytes;
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_EQ(joined, data);
  // The manifest goes after every segment.
  std::vector<RecordedRequest> sent = store.StorageRequests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().method, "HEAD");
  EXPECT_EQ(sent[sent.size() - 2].path, store.ObjectPath("f.bin"));
  EXPECT_FALSE(sent[sent.size() - 2].header.Get("X-Object-Manifest").empty());
  EXPECT_EQ(store.clock.Sleeps(), std::vector<base::Duration>{});
}

// A reader that can report its size and is shorter than the upload fails
// before any segment is sent.
TEST(SegmentedUpload, KnownShortSourceStoresNothing) {
  FakeStore store;
  auto client = store.NewClient();
  client->ChunkSize = 10;
  store.server.Enqueue(Answer(204));
  store.server.Enqueue(Answer(404));
  BytesReader body("0123456789abcdefghijklmn");
  ASSERT_TRUE(body.Seek(2, SEEK_SET));  // 22 bytes left where 23 were promised
  base::Result<Object> put = client->Put(ctx, "f.bin", body, 23, "", base::Time());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "read upload: unexpected EOF");
  EXPECT_EQ(store.StorageRequests().size(), 2u);
}

// Against the local Swift ----------------------------------------------------

namespace swift = testkit::swift;

class SwiftSegmentedUpload : public testing::SwiftContainerTest {
 protected:
  SwiftSegmentedUpload() : SwiftContainerTest("upload") {}

  std::vector<swift::Row> Rows(std::string_view prefix = {}) {
    base::Result<std::vector<swift::Row>> rows = direct->ListObjects(container, prefix);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<swift::Row>{};
  }
  std::string Fetch(std::string_view name) {
    base::Result<Download> d = client->Get(ctx, name, 0, -1);
    EXPECT_TRUE(d) << d.error().Text();
    if (!d) return {};
    base::Result<std::string> all = ReadAll(*d->body);
    EXPECT_TRUE(all) << all.error().Text();
    return all ? *all : std::string();
  }
};

// A reader that can move but not be read at offsets, and says whether it
// was read in one pass in order: such a reader may keep state along that
// pass (the sync folder's hashes what it gives).
class SeekOnlyReader : public base::Reader, public Seeker {
 public:
  explicit SeekOnlyReader(std::string data) : bytes_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    base::Result<int64_t> at = bytes_.Seek(0, SEEK_CUR);
    if (!at) return base::Fail(at.error());
    inOrder_ = inOrder_ && *at == end_;
    base::Result<size_t> got = bytes_.Read(buf, n);
    if (got) end_ = *at + static_cast<int64_t>(*got);
    return got;
  }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    return bytes_.Seek(offset, whence);
  }
  bool inOrder() const { return inOrder_; }

 private:
  BytesReader bytes_;
  int64_t end_ = 0;
  bool inOrder_ = true;
};

// The joined object is the file, from every kind of reader: segments are
// named in order with the chunk size each (the last one shorter).
TEST_F(SwiftSegmentedUpload, JoinedObjectIsTheSource) {
  testkit::TempDir dir;
  struct Case {
    const char* reader;  // "file", "bytes", "seek" or "once"
    int64_t chunk;
    int64_t size;
    int64_t start;  // where the reader stands when the upload begins
  };
  const Case cases[] = {
      {"file", 10, 25, 0},
      {"file", 10, 30, 0},
      {"file", 256 << 10, (1 << 20) + 3, 0},
      {"file", 10, 21, 7},
      {"bytes", 1000, 4500, 3},
      {"seek", 10, 25, 0},
      {"seek", (64 << 20) + 1, (64 << 20) + 10, 0},
      {"once", 10, 25, 0},
      {"once", 256 << 10, (1 << 20) + 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} reader, chunk {}, size {}, from {}", c.reader, c.chunk, c.size, c.start));
    const std::string data = Pattern(static_cast<size_t>(c.start + c.size));
    std::unique_ptr<base::Reader> reader;
    if (std::string_view(c.reader) == "file") {
      std::ofstream(dir.file("src")) << data;
      base::Result<std::unique_ptr<FileReader>> f = FileReader::Open(dir.file("src"));
      ASSERT_OK(f);
      reader = std::move(*f);
    } else if (std::string_view(c.reader) == "bytes") {
      reader = std::make_unique<BytesReader>(data);
    } else if (std::string_view(c.reader) == "seek") {
      reader = std::make_unique<SeekOnlyReader>(data);
    } else {
      reader = std::make_unique<base::StringReader>(data);
    }
    if (c.start > 0) {
      char skip[64];
      ASSERT_OK(reader->Read(skip, static_cast<size_t>(c.start)));
    }
    client->ChunkSize = c.chunk;
    base::Result<Object> put = client->Put(ctx, "big.bin", *reader, c.size, "", base::Time());
    ASSERT_OK(put);
    EXPECT_EQ(put->Size, c.size);
    EXPECT_TRUE(put->IsLarge);
    EXPECT_TRUE(Fetch("big.bin") == data.substr(static_cast<size_t>(c.start)));
    if (auto* seekOnly = dynamic_cast<SeekOnlyReader*>(reader.get())) {
      EXPECT_TRUE(seekOnly->inOrder());
    }

    std::vector<swift::Row> segments = Rows(".file-segments/");
    const int64_t count = (c.size + c.chunk - 1) / c.chunk;
    ASSERT_EQ(static_cast<int64_t>(segments.size()), count);
    for (int64_t i = 0; i < count; ++i) {
      EXPECT_TRUE(base::HasSuffix(segments[static_cast<size_t>(i)].name, fmt::format("/{:08d}", i)))
          << segments[static_cast<size_t>(i)].name;
      EXPECT_EQ(segments[static_cast<size_t>(i)].bytes, std::min(c.chunk, c.size - i * c.chunk));
    }
    ASSERT_OK(client->Delete(ctx, "big.bin"));
  }
}

// A source that can be read at offsets but not moved: it reports no size,
// so a short or failing one shows only while segments are in flight.
class OffsetSource : public base::Reader, public ReaderAt {
 public:
  OffsetSource(std::string_view data, std::function<base::Error(int64_t)> hook)
      : data_(data), hook_(std::move(hook)) {}
  base::Result<size_t> Read(char*, size_t) override {
    return base::Fail(base::New("read at offsets only"));
  }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    if (base::Error err = hook_(offset)) return base::Fail(err);
    if (offset >= static_cast<int64_t>(data_.size())) return size_t{0};
    size_t take = std::min(n, data_.size() - static_cast<size_t>(offset));
    std::memcpy(buf, data_.data() + offset, take);
    return take;
  }

 private:
  std::string_view data_;
  std::function<base::Error(int64_t)> hook_;
};

// Whatever ends an upload in the middle of two segments, the store keeps
// nothing of it: no manifest and no segment, the one in flight included.
TEST_F(SwiftSegmentedUpload, FailureInTheMiddleOfTwoSegmentsLeavesNothing) {
  constexpr int64_t kChunk = 4 << 20;
  constexpr int64_t kSize = 3 * kChunk;
  const std::string data = Pattern(kSize);
  ASSERT_OK(client->EnsureContainer(ctx));
  client->ChunkSize = kChunk;
  enum class Ends { kUnreadable, kShort, kCanceled };
  struct Case {
    const char* what;
    Ends ends;
    std::string error;
  };
  const Case cases[] = {
      {"segment 1 cannot be read while segment 0 is sent", Ends::kUnreadable,
       "read upload: disk gone"},
      {"the source ends inside segment 1", Ends::kShort, "read upload: unexpected EOF"},
      {"the caller gives up while both are sent", Ends::kCanceled, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::CancelableContext call = base::WithCancel(ctx);
    Gate firstRead;
    std::string_view have = data;
    if (c.ends == Ends::kShort) have = have.substr(0, kChunk + kChunk / 2);
    OffsetSource source(have, [&](int64_t offset) -> base::Error {
      if (offset < kChunk) {
        firstRead.Open();
        return {};
      }
      if (c.ends == Ends::kUnreadable && offset < 2 * kChunk && firstRead.Wait())
        return base::New("disk gone");
      if (c.ends == Ends::kCanceled && offset >= kChunk + kChunk / 2) call.cancel();
      return {};
    });
    base::Result<Object> put = client->Put(call.ctx, "big.bin", source, kSize, "", base::Time());
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Text(), c.error);
    EXPECT_TRUE(Rows().empty());
  }
}

}  // namespace
}  // namespace davevizida::nimbo
