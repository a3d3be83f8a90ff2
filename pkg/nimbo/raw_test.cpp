// Raw object operations: against the local Swift where it can show what the
// store keeps (manifests, copies, prefix listings), on the scripted server
// for answers it does not give on demand (a 503 then a 201, a manifest of
// another container) and to see that refusals send nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/swift/swift_env.h"
#include "internal/testkit/temp_dir.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"
#include "pkg/nimbo/testing/swift_support.h"
#include "pkg/nimbo/testing/test_support.h"

namespace davevizida::nimbo {
namespace {

using testing::Answer;
using testing::FakeStore;
using testing::ReadAll;
using testkit::RecordedRequest;

base::Context ctx;

// A reader that can only be read in order.
class OnceReader : public base::Reader {
 public:
  explicit OnceReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return data_.Read(buf, n); }

 private:
  base::StringReader data_;
};

TEST(RawOperations, RefusalsSendNothing) {
  FakeStore store;
  auto client = store.NewClient();
  BytesReader body("abc");
  for (std::string name : {"", "x/"}) {
    base::Result<std::string> got = client->PutRaw(ctx, name, body, 3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "invalid object name " + base::Quote(name));
  }
  for (std::string prefix : {"docs/", "", ".file-segments", "x/.file-segments/a"}) {
    base::Error err = client->PutManifest(ctx, "m", prefix, "", {});
    EXPECT_EQ(err.Text(), "segment prefix " + base::Quote(prefix) + " is outside .file-segments");
  }
  for (std::string prefix :
       {".file-segments/", "", "docs/", ".file-segments", ".file-segmentsX/a"}) {
    base::WithError<int64_t> got = client->DeletePrefix(ctx, prefix);
    EXPECT_EQ(got.value, 0);
    EXPECT_EQ(got.err.Text(),
              "refusing to delete prefix " + base::Quote(prefix) + " outside .file-segments");
  }
  EXPECT_TRUE(store.StorageRequests().empty());
  EXPECT_EQ(store.signIns.load(), 0);
}

// A 503 then a 201: the second attempt sends the same bytes, from where the
// reader stood before the first, and the ETag comes back unquoted.
TEST(RawOperations, PutRawReplaysTheSameBytes) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(503, "busy"));
  store.server.Enqueue(Answer(201, "", {{"ETag", "\"\"0cc175b9\"\""}}));
  BytesReader body("0123456789abcdef");
  ASSERT_TRUE(body.Seek(3, SEEK_SET));
  base::Headers headers;
  headers.Set("X-Object-Meta-Kind", "segment");
  base::Result<std::string> etag =
      client->PutRaw(ctx, ".file-segments/a/00000000", body, 5, headers);
  ASSERT_OK(etag);
  EXPECT_EQ(*etag, "0cc175b9");
  std::vector<RecordedRequest> sent = store.StorageRequests();
  ASSERT_EQ(sent.size(), 2u);
  for (const RecordedRequest& r : sent) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.target, store.ObjectPath(".file-segments/a/00000000"));
    EXPECT_EQ(r.body, "34567");
    EXPECT_EQ(r.Header("Content-Length"), "5");
    EXPECT_EQ(r.Header("X-Object-Meta-Kind"), "segment");
  }

  // A reader that cannot move back goes once.
  store.server.Enqueue(Answer(503, "busy"));
  OnceReader once("hello");
  base::Result<std::string> failed = client->PutRaw(ctx, "o", once, 5);
  ASSERT_FALSE(failed);
  const HTTPError* refused = base::As<HTTPError>(failed.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Status, 503);
  EXPECT_EQ(store.StorageRequests().size(), 3u);
}

TEST(RawOperations, ForeignLargeObjectsAreNotCopied) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Route("HEAD", store.ObjectPath("big"), [](const RecordedRequest&) {
    return Answer(200, "", {{"X-Object-Manifest", "elsewhere/segs/big"}});
  });
  base::Error err = client->CopyObject(ctx, "big", "copy", "", {});
  EXPECT_THAT(err, testkit::ErrorIs(ErrForeignLargeObject));
  EXPECT_EQ(err.Text(), "big: large object refers to another container");
  base::Result<Object> moved = client->CopyForMove(ctx, "big", "moved");
  EXPECT_THAT(moved, testkit::ErrorIs(ErrForeignLargeObject));
  for (const RecordedRequest& r : store.StorageRequests()) EXPECT_EQ(r.method, "HEAD");
}

TEST(RawOperations, DeletePrefixStopsAtTheFirstFailure) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Route("GET", store.ContainerPath(), [](const RecordedRequest& r) {
    if (r.HasQuery("marker")) return Answer(200, "[]", {{"Content-Type", "application/json"}});
    return Answer(
        200,
        R"([{"name":".file-segments/p/1","bytes":1},{"name":".file-segments/p/2","bytes":1},)"
        R"({"name":".file-segments/p/3","bytes":1}])",
        {{"Content-Type", "application/json"}});
  });
  store.server.Route("DELETE", store.ObjectPath(".file-segments/p/1"),
                     [](const RecordedRequest&) { return Answer(404); });
  store.server.Route("DELETE", store.ObjectPath(".file-segments/p/2"),
                     [](const RecordedRequest&) { return Answer(403, "no"); });
  base::WithError<int64_t> got = client->DeletePrefix(ctx, ".file-segments/p/");
  EXPECT_EQ(got.value, 1);  // the missing one counts as deleted
  const HTTPError* refused = base::As<HTTPError>(got.err);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Status, 403);
  for (const RecordedRequest& r : store.StorageRequests())
    EXPECT_NE(r.target, store.ObjectPath(".file-segments/p/3"));
}

class SwiftRaw : public testing::SwiftContainerTest {
 protected:
  SwiftRaw() : SwiftContainerTest("raw") {}

  void SetUp() override {
    SwiftContainerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_OK(client->EnsureContainer(ctx));
  }

  std::string Fetch(std::string_view name) {
    base::Result<Download> d = client->Get(ctx, name, 0, -1);
    EXPECT_TRUE(d) << d.error().Text();
    if (!d) return {};
    base::Result<std::string> body = ReadAll(*d->body);
    EXPECT_TRUE(body) << body.error().Text();
    return body ? *body : std::string();
  }
  std::string ManifestOf(std::string_view name) {
    base::Result<testkit::swift::Answer> head = direct->Do("HEAD", container, name);
    EXPECT_TRUE(head) << head.error().Text();
    return head ? head->Header("X-Object-Manifest") : std::string();
  }
};

TEST_F(SwiftRaw, SegmentsJoinedMovedAndCleared) {
  // Swift decodes the manifest value; "&" and "%" in the prefix must come
  // through as themselves.
  const std::string prefix = ".file-segments/50% & more/2026";
  const std::string parts[] = {"first part, ", "second part, ", "last"};
  for (size_t i = 0; i < 3; ++i) {
    BytesReader body(parts[i]);
    base::Result<std::string> etag =
        client->PutRaw(ctx, SegmentName(prefix, static_cast<int64_t>(i)), body,
                       static_cast<int64_t>(parts[i].size()));
    ASSERT_OK(etag);
    EXPECT_EQ(*etag, base::MD5Hex(parts[i]));
  }
  // A name beside the prefix stays.
  BytesReader other("other");
  ASSERT_OK(client->PutRaw(ctx, ".file-segments/50% & more/other", other, 5));

  const base::Time mtime = base::Time::Unix(1700000000, 500000000);
  ASSERT_OK(client->PutManifest(ctx, "docs/big.txt", prefix, "text/plain", mtime));
  EXPECT_EQ(Fetch("docs/big.txt"), "first part, second part, last");
  base::Result<Object> big = client->Stat(ctx, "docs/big.txt");
  ASSERT_OK(big);
  EXPECT_TRUE(big->IsLarge);
  EXPECT_EQ(big->ContentType, "text/plain");
  EXPECT_EQ(big->ModTime, mtime);
  // The store keeps (and answers) the value decoded.
  EXPECT_EQ(ManifestOf("docs/big.txt"), container + "/" + prefix);

  // A move shares the segments: the destination's manifest is the source's.
  base::Result<Object> moved = client->CopyForMove(ctx, "docs/big.txt", "archive/big.txt");
  ASSERT_OK(moved);
  EXPECT_EQ(moved->Name, "archive/big.txt");
  EXPECT_TRUE(moved->IsLarge);
  EXPECT_EQ(moved->ContentType, "text/plain");
  EXPECT_EQ(moved->ModTime, mtime);
  EXPECT_EQ(ManifestOf("archive/big.txt"), ManifestOf("docs/big.txt"));
  ASSERT_OK(client->DeleteMoved(ctx, "docs/big.txt"));
  EXPECT_EQ(Fetch("archive/big.txt"), "first part, second part, last");
  EXPECT_THAT(client->DeleteMoved(ctx, "docs/big.txt"), testkit::ErrorIs(ErrNotFound));
  EXPECT_OK(client->DeleteObject(ctx, "docs/big.txt"));

  base::WithError<int64_t> cleared = client->DeletePrefix(ctx, prefix + "/");
  ASSERT_OK(cleared.err);
  EXPECT_EQ(cleared.value, 3);
  base::Result<std::vector<testkit::swift::Row>> rows = direct->ListObjects(container);
  ASSERT_OK(rows);
  std::vector<std::string> left;
  for (const auto& r : *rows) left.push_back(r.name);
  EXPECT_EQ(left, (std::vector<std::string>{".file-segments/50% & more/other", "archive/big.txt"}));
  EXPECT_EQ(Fetch("archive/big.txt"), "");  // its segments are gone now
}

// The store answers a manifest decoded: a move sends it escaped again, or a
// prefix holding "%41" would come to name "A".
TEST_F(SwiftRaw, AMovedManifestKeepsItsEscapes) {
  const std::string prefix = ".file-segments/x%41y?/p";
  BytesReader body("joined");
  ASSERT_OK(client->PutRaw(ctx, SegmentName(prefix, 0), body, 6));
  BytesReader decoy("decoy!");
  ASSERT_OK(client->PutRaw(ctx, ".file-segments/xAy?/p/00000000", decoy, 6));
  ASSERT_OK(client->PutManifest(ctx, "src", prefix, "", {}));
  EXPECT_EQ(Fetch("src"), "joined");
  ASSERT_OK(client->CopyForMove(ctx, "src", "dst"));
  ASSERT_OK(client->DeleteMoved(ctx, "src"));
  EXPECT_EQ(Fetch("dst"), "joined");
  EXPECT_EQ(ManifestOf("dst"), container + "/" + prefix);
}

// A link to a large object owns no segments: it moves as a link, not as a
// second manifest over its target's segments, which would be lost with the
// target.
TEST_F(SwiftRaw, ALinkMovesAsALink) {
  BytesReader body("target bytes");
  ASSERT_OK(client->PutRaw(ctx, ".file-segments/t/p/00000000", body, 12));
  ASSERT_OK(client->PutManifest(ctx, "target", ".file-segments/t/p", "", {}));
  ASSERT_FALSE(
      direct->PutObject(container, "link", "", {{"X-Symlink-Target", container + "/target"}}));
  ASSERT_OK(client->CopyForMove(ctx, "link", "moved"));
  ASSERT_OK(client->DeleteMoved(ctx, "link"));
  EXPECT_EQ(Fetch("moved"), "target bytes");
  base::Result<testkit::swift::Answer> own =
      direct->Do("HEAD", container, "moved", {}, {}, "symlink=get");
  ASSERT_OK(own);
  EXPECT_EQ(own->Header("X-Symlink-Target"), container + "/target");
  EXPECT_EQ(own->Header("X-Object-Manifest"), "");
}

TEST_F(SwiftRaw, PutRawFromAFilePosition) {
  testkit::TempDir dir;
  std::ofstream(dir.file("src")) << "0123456789ABCDEFGHIJ";
  base::Result<std::unique_ptr<FileReader>> file = FileReader::Open(dir.file("src"));
  ASSERT_OK(file);
  ASSERT_TRUE((*file)->Seek(10, SEEK_SET));
  base::Result<std::string> etag = client->PutRaw(ctx, "part", **file, 5);
  ASSERT_OK(etag);
  EXPECT_EQ(*etag, base::MD5Hex("ABCDE"));
  EXPECT_EQ(Fetch("part"), "ABCDE");

  // A reader shorter than the size fails instead of storing less.
  BytesReader shortBody("abc");
  base::Result<std::string> failed = client->PutRaw(ctx, "short", shortBody, 10);
  ASSERT_FALSE(failed);
  EXPECT_THAT(client->Stat(ctx, "short"), testkit::ErrorIs(ErrNotFound));
}

TEST_F(SwiftRaw, CopiesAndDeletes) {
  BytesReader body("content");
  base::Headers headers;
  headers.Set("Content-Type", "text/plain");
  headers.Set("X-Object-Meta-Mtime", mtimeValue(base::Time::Unix(1600000000, 0)));
  ASSERT_OK(client->PutRaw(ctx, "a.txt", body, 7, headers));

  const base::Time when = base::Time::Unix(1700000000, 0);
  ASSERT_OK(client->CopyObject(ctx, "a.txt", "b.bin", "application/x-thing", when));
  base::Result<Object> b = client->Stat(ctx, "b.bin");
  ASSERT_OK(b);
  EXPECT_EQ(b->ContentType, "application/x-thing");
  EXPECT_EQ(b->ModTime, when);
  EXPECT_EQ(Fetch("b.bin"), "content");

  // A missing source is sent all the same; the store's answer decides.
  EXPECT_THAT(client->CopyObject(ctx, "missing", "c", "", {}), testkit::ErrorIs(ErrNotFound));
  EXPECT_THAT(client->Stat(ctx, "c"), testkit::ErrorIs(ErrNotFound));

  // An ordinary object moves as Copy copies it: content, type and time.
  base::Result<Object> moved = client->CopyForMove(ctx, "a.txt", "d.txt");
  ASSERT_OK(moved);
  EXPECT_FALSE(moved->IsLarge);
  EXPECT_EQ(moved->ContentType, "text/plain");
  EXPECT_EQ(moved->ModTime, base::Time::Unix(1600000000, 0));
  EXPECT_EQ(Fetch("d.txt"), "content");
  EXPECT_THAT(client->CopyForMove(ctx, "missing", "e"), testkit::ErrorIs(ErrNotFound));

  EXPECT_OK(client->DeleteObject(ctx, "a.txt"));
  EXPECT_OK(client->DeleteObject(ctx, "a.txt"));
  EXPECT_THAT(client->DeleteMoved(ctx, "a.txt"), testkit::ErrorIs(ErrNotFound));
  EXPECT_EQ(Fetch("d.txt"), "content");
}

}  // namespace
}  // namespace davevizida::nimbo
