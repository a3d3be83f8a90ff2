// Long reads as several ranges against the local OpenStack Swift: the bytes
// of a real object, and a real overwrite in the middle of a read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>

#include "internal/testkit/matchers.h"
#include "internal/testkit/swift/swift_env.h"
#include "internal/testkit/temp_dir.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/testing/swift_support.h"
#include "pkg/nimbo/testing/test_support.h"

namespace davevizida::nimbo {
namespace {

namespace swift = testkit::swift;

base::Context ctx;

constexpr int64_t kPiece = 64 * 1024;

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4093) % 23);
  return s;
}

class SwiftRanges : public testing::SwiftContainerTest {
 protected:
  SwiftRanges() : SwiftContainerTest("ranges") {}

  void SetUp() override {
    SwiftContainerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client->Ranged = {.MinSize = 4 * kPiece, .PieceSize = kPiece, .Streams = 4};
    ASSERT_OK(direct->CreateContainer(container));
  }
};

TEST_F(SwiftRanges, WholeObjectsAndLongRangesAreExact) {
  for (size_t size : {4 * kPiece - 1, 4 * kPiece, 10 * kPiece + 1, 37 * kPiece - 5}) {
    SCOPED_TRACE(size);
    const std::string data = Pattern(static_cast<size_t>(size), 'a');
    ASSERT_OK(direct->PutObject(container, "big.bin", data));
    base::Result<Download> d = client->Get(ctx, "big.bin", 0, -1);
    ASSERT_OK(d);
    EXPECT_EQ(d->object.Size, static_cast<int64_t>(size));
    base::Result<std::string> got = testing::ReadAll(*d->body);
    ASSERT_OK(got);
    EXPECT_TRUE(*got == data) << "content differs";

    const int64_t offset = 1234, length = static_cast<int64_t>(size) - 2000;
    d = client->Get(ctx, "big.bin", offset, length);
    ASSERT_OK(d);
    got = testing::ReadAll(*d->body);
    ASSERT_OK(got);
    EXPECT_TRUE(*got == data.substr(offset, static_cast<size_t>(length))) << "range differs";
  }
}

TEST_F(SwiftRanges, SegmentedObjectReadsWhole) {
  client->ChunkSize = 3 * kPiece;
  const std::string data = Pattern(static_cast<size_t>(10 * kPiece), 's');
  BytesReader body(data);
  ASSERT_OK(client->Put(ctx, "seg.bin", body, static_cast<int64_t>(data.size()), "", {}));
  base::Result<Download> d = client->Get(ctx, "seg.bin", 0, -1);
  ASSERT_OK(d);
  EXPECT_TRUE(d->object.IsLarge);
  base::Result<std::string> got = testing::ReadAll(*d->body);
  ASSERT_OK(got);
  EXPECT_TRUE(*got == data);
}

// The object is overwritten after the first bytes were read: the pieces
// still to come belong to the new version, which If-Match refuses, so the
// reader ends with ErrChanged after bytes of the first version only.
TEST_F(SwiftRanges, OverwriteWhileReadingEndsWithErrChanged) {
  const size_t size = static_cast<size_t>(40 * kPiece);
  const std::string before = Pattern(size, 'a');
  const std::string after = Pattern(size, 'A');
  ASSERT_OK(direct->PutObject(container, "big.bin", before));
  base::Result<Download> d = client->Get(ctx, "big.bin", 0, -1);
  ASSERT_OK(d);
  char first[1];
  ASSERT_OK(d->body->Read(first, 1));
  // Far fewer pieces than the object has are read ahead of the reader, so
  // most are asked for after this.
  ASSERT_OK(direct->PutObject(container, "big.bin", after));

  std::string got(first, 1);
  base::Error err;
  std::string buf(100000, '\0');
  for (;;) {
    base::Result<size_t> n = d->body->Read(buf.data(), buf.size());
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_THAT(err, testkit::ErrorIs(ErrChanged));
  EXPECT_LT(got.size(), size);
  EXPECT_TRUE(got == before.substr(0, got.size())) << "bytes of another version";
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Into a real file, each piece written at its offset: the whole object and
// a long range, exact.
TEST_F(SwiftRanges, IntoAFileEveryPieceLandsAtItsPlace) {
  testkit::TempDir dir;
  const std::string data = Pattern(static_cast<size_t>(37 * kPiece - 5), 'i');
  ASSERT_OK(direct->PutObject(container, "big.bin", data));
  struct Case {
    int64_t offset, length;
  } cases[] = {{0, -1}, {1234, static_cast<int64_t>(data.size()) - 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}+{}", c.offset, c.length));
    const std::string path = dir.file("out.bin");
    base::Result<std::unique_ptr<FileWriter>> out = FileWriter::Create(path);
    ASSERT_OK(out);
    base::Result<Object> got = client->GetInto(ctx, "big.bin", c.offset, c.length, **out);
    ASSERT_OK(got);
    out->reset();
    EXPECT_EQ(got->Size, static_cast<int64_t>(data.size()));
    size_t len = c.length < 0 ? std::string::npos : static_cast<size_t>(c.length);
    EXPECT_TRUE(FileText(path) == data.substr(static_cast<size_t>(c.offset), len))
        << "content differs";
  }
}

// A destination that overwrites the object once its first bytes arrive:
// the pieces asked for after that are refused by If-Match.
class OverwriteOnFirstWrite : public WriterAt {
 public:
  explicit OverwriteOnFirstWrite(std::function<void()> overwrite)
      : overwrite_(std::move(overwrite)) {}
  base::Error WriteAt(const char*, size_t, int64_t) override {
    std::call_once(once_, overwrite_);
    return {};
  }

 private:
  std::function<void()> overwrite_;
  std::once_flag once_;
};

TEST_F(SwiftRanges, IntoADestinationAnOverwriteEndsWithErrChanged) {
  const size_t size = static_cast<size_t>(40 * kPiece);
  ASSERT_OK(direct->PutObject(container, "big.bin", Pattern(size, 'a')));
  OverwriteOnFirstWrite into(
      [&] { EXPECT_OK(direct->PutObject(container, "big.bin", Pattern(size, 'A'))); });
  base::Result<Object> got = client->GetInto(ctx, "big.bin", 0, -1, into);
  EXPECT_THAT(got.error(), testkit::ErrorIs(ErrChanged));
}

}  // namespace
}  // namespace davevizida::nimbo
