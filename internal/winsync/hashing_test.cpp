/*
 * Checks that a hash is given only for content read whole and in order, and that it matches a
 * version in either form. In-memory files are read through the hashing wrapper, directly or by a
 * real client against a fake store that fails once. The comparison with an item is also checked
 * for not reading needlessly, and the memory of attempts for matching and forgetting.
 */
#include "internal/winsync/hashing.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/testkit/matchers.h"
#include "internal/winsync/testing/mem_fs.h"
#include "internal/winsync/testing/plan_fixtures.h"
#include "pkg/nimbo/testing/test_support.h"

namespace davevizida::winsync {
namespace {

using namespace fixtures;

std::unique_ptr<localFile> openWith(memFS& fs, const std::string& data) {
  fs.PutFile(plainFile("f"), data);
  auto f = fs.OpenUpload("f");
  EXPECT_TRUE(f) << f.error();
  return f ? std::move(*f) : nullptr;
}

// The small step makes the content arrive in several reads, so the hash is built up piecewise. A
// failed read ends the loop as the end of the file does, after recording the failure.
std::string readAll(base::Reader& r, size_t step = 3) {
  std::string out, buf(step, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    EXPECT_TRUE(n) << n.error();
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(HashingFileTest, SumsOnlyOneWholeReadFromTheStart) {
  memFS fs;
  const std::string data = "hello, nimbo";
  {
    auto f = openWith(fs, data);
    // A chunk of 0 selects the client's default size, far above this content, so no segmented form
    // is expected.
    hashingFile h(*f, 0);
    EXPECT_EQ(readAll(h), data);
    EXPECT_EQ(h.sum().md5, base::MD5Hex(data));
    EXPECT_EQ(h.sum().segmented, "");
  }
  {
    // A client's attempt: ask the position, read part, seek back, read all.
    auto f = openWith(fs, data);
    hashingFile h(*f, 0);
    ASSERT_OK(h.Seek(0, SEEK_CUR));
    // Five of the twelve bytes leave the read count short of the file's size, which is what makes
    // the hash empty below.
    char buf[5];
    ASSERT_OK(h.Read(buf, sizeof buf));
    EXPECT_TRUE(h.sum().empty());  // part of the file
    ASSERT_OK(h.Seek(0, SEEK_SET));
    EXPECT_EQ(readAll(h), data);
    EXPECT_EQ(h.sum().md5, base::MD5Hex(data));
  }
  {
    // A seek elsewhere breaks the sequence until the next restart.
    auto f = openWith(fs, data);
    hashingFile h(*f, 0);
    // Nothing was read yet, so position 4 differs from the read count of 0 and marks the sequence
    // as broken.
    ASSERT_OK(h.Seek(4, SEEK_SET));
    readAll(h);
    EXPECT_TRUE(h.sum().empty());
    ASSERT_OK(h.Seek(0, SEEK_SET));
    readAll(h);
    EXPECT_EQ(h.sum().md5, base::MD5Hex(data));
  }
  {
    // An empty file is read whole by reading nothing.
    auto f = openWith(fs, "");
    // No read returns data, yet the count of 0 equals the size of 0, so the sum is the digest of
    // no bytes and not the empty "unknown" hash.
    hashingFile h(*f, 0);
    EXPECT_EQ(readAll(h), "");
    EXPECT_EQ(h.sum().md5, "d41d8cd98f00b204e9800998ecf8427e");
  }
}

// The object-store client sends the body again after a 503, seeking back to
// where it started; the hash then describes that last attempt alone.
TEST(HashingFileTest, TheClientsRetryStartsTheHashAfresh) {
  const std::string data(3000, 'r');
  nimbo::testing::FakeStore store;
  std::atomic<int> puts{0};
  std::string stored;
  store.server.Route("HEAD", store.ContainerPath(),
                     [](const testkit::RecordedRequest&) { return nimbo::testing::Answer(204); });
  // The first PUT is refused and its body dropped; the second is kept, so the stored text comes
  // from the retry alone.
  store.server.Route("PUT", store.ObjectPath("a.txt"), [&](const testkit::RecordedRequest& r) {
    if (++puts == 1) return nimbo::testing::Answer(503, "busy");
    stored = r.body;
    return nimbo::testing::Answer(201);
  });
  // Answers from what the second PUT stored, with the quoted MD5 as ETag, as for an object stored
  // whole; before that there is no object.
  store.server.Route("HEAD", store.ObjectPath("a.txt"), [&](const testkit::RecordedRequest&) {
    if (stored.empty()) return nimbo::testing::Answer(404);
    return nimbo::testing::Answer(200, "",
                                  {{"Content-Length", std::to_string(stored.size())},
                                   {"ETag", "\"" + base::MD5Hex(stored) + "\""},
                                   {"Last-Modified", "Wed, 05 Mar 2025 13:07:09 GMT"}});
  });
  std::unique_ptr<nimbo::Client> client = store.NewClient();
  memFS fs;
  auto f = openWith(fs, data);
  hashingFile h(*f, 0);
  auto put = client->Put(base::Context(), "a.txt", h, static_cast<int64_t>(data.size()),
                         "text/plain", base::Time());
  ASSERT_OK(put);
  // Without proof of a second PUT the hash check below could pass without any seek back having
  // happened.
  EXPECT_EQ(puts.load(), 2);
  EXPECT_EQ(stored, data);
  EXPECT_EQ(h.sum().md5, base::MD5Hex(data));
}

// Above the chunk size the client stores segments behind a manifest, whose
// ETag is the MD5 of the segments' MD5s joined.
TEST(HashingFileTest, GivesTheManifestETagOfAFileThatGoesUpInSegments) {
  memFS fs;
  auto f = openWith(fs, "abcdefghij");
  hashingFile h(*f, 4);
  // The reads are "abc", "def", "ghi" and "j": the second crosses the boundary after 4 bytes and
  // the third the one after 8.
  readAll(h, 3);  // reads that cross segment boundaries
  contentHash sum = h.sum();
  EXPECT_EQ(sum.md5, base::MD5Hex("abcdefghij"));
  EXPECT_EQ(sum.segmented,
            base::MD5Hex(base::MD5Hex("abcd") + base::MD5Hex("efgh") + base::MD5Hex("ij")));
  EXPECT_TRUE(sum.matches(sum.segmented));
  EXPECT_TRUE(sum.matches(sum.md5));
  // The digest of a single segment describes only part of the content and must not match.
  EXPECT_FALSE(sum.matches(base::MD5Hex("abcd")));

  auto exact = openWith(fs, "abcd");
  // Segments begin above the chunk size, not at it, so four bytes with a chunk of 4 have only the
  // plain MD5.
  hashingFile whole(*exact, 4);
  readAll(whole);
  EXPECT_EQ(whole.sum().segmented, "");  // one chunk goes up whole
}

// Counts the reads of the file it forwards to.
class countingFile final : public localFile {
 public:
  explicit countingFile(localFile& f) : f(f) {}
  base::Error Close() override { return f.Close(); }
  base::Error Commit(const Identity& id) override { return f.Commit(id); }
  base::Time ModTime() const override { return f.ModTime(); }
  int64_t Size() const override { return f.Size(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Counts every call, also the last one that returns no data, so zero means the content was
    // never touched.
    ++reads;
    return f.Read(buf, n);
  }
  base::Result<int64_t> Seek(int64_t offset, int whence) override { return f.Seek(offset, whence); }
  int reads = 0;

 private:
  localFile& f;
};

TEST(SameAsNimboTest, ReadsOnlyWhenTheSizeMatchesAndTheVersionHasAHash) {
  memFS fs;
  const std::string data = "abcdefghij";
  std::string md5 = base::MD5Hex(data);
  std::string segmented =
      base::MD5Hex(base::MD5Hex("abcd") + base::MD5Hex("efgh") + base::MD5Hex("ij"));
  struct Case {
    std::string version;
    int64_t size;
    bool same;
    bool reads;
  };
  // The first two versions match in one form each. The third has the right size, so only reading
  // can tell it apart. The fourth has the right hash but a size of 11 against 10, and the last has
  // no hash part; both are settled without a read.
  std::vector<Case> cases = {
      {md5 + "-10", 10, true, true},
      {segmented + "-10", 10, true, true},
      {base::MD5Hex("other") + "-10", 10, false, true},
      {md5 + "-11", 11, false, false},
      {"folder", 10, false, false},
  };
  for (const Case& c : cases) {
    auto opened = openWith(fs, data);
    countingFile f(*opened);
    syncengine::Item it = item("id", "f", false, c.version);
    // The comparison looks at this field and not at the number in the version text, so it is set
    // for each case.
    it.Size = c.size;
    auto same = sameAsNimbo(f, it, 4);
    ASSERT_OK(same);
    EXPECT_EQ(*same, c.same) << c.version;
    EXPECT_EQ(f.reads > 0, c.reads) << c.version;
    // Read or not, the file is back at its start.
    auto at = f.Seek(0, SEEK_CUR);
    ASSERT_OK(at);
    EXPECT_EQ(*at, 0) << c.version;
  }
}

TEST(AttemptsTest, RemembersHashesByKeyAndMatchesEitherForm) {
  // The path is folded, so spellings that differ only in case share a key; the item ID is kept as
  // it is.
  EXPECT_EQ(attemptKeyNew("Docs/Report.PDF"), "new:docs/report.pdf");
  EXPECT_EQ(attemptKeyItem("a1b2"), "id:a1b2");
  attempts tried;
  EXPECT_TRUE(tried.get("new:a").empty());
  tried.set("new:a", contentHash{"aaaa", "ssss"});
  EXPECT_TRUE(tried.ours("new:a", "aaaa-4"));
  // Upper case matches too, because hash parts are compared without regard to case.
  EXPECT_TRUE(tried.ours("new:a", "SSSS-4"));
  EXPECT_FALSE(tried.ours("new:a", "bbbb-4"));
  // A version that does not split gives an empty hash part, which matches nothing even though the
  // key is remembered.
  EXPECT_FALSE(tried.ours("new:a", "folder"));
  EXPECT_FALSE(tried.ours("new:b", "aaaa-4"));
  // Setting an empty hash erases the entry, so the version that matched before no longer does.
  tried.set("new:a", {});
  EXPECT_TRUE(tried.get("new:a").empty());
  EXPECT_FALSE(tried.ours("new:a", "aaaa-4"));
}

}  // namespace
}  // namespace davevizida::winsync
