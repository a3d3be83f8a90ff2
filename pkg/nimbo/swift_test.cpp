// The client against the local OpenStack Swift: every test has a user of its
// own and a fresh container, and checks what the store really holds with
// direct requests that bypass the client.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/swift/swift_env.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"
#include "pkg/nimbo/testing/swift_support.h"
#include "pkg/nimbo/testing/test_support.h"

namespace davevizida::nimbo {
namespace {

namespace swift = testkit::swift;
using testing::ReadAll;

base::Context ctx;

class SwiftClient : public testing::SwiftContainerTest {
 protected:
  SwiftClient() : SwiftContainerTest("nimbo") {}

  Object MustPut(std::string_view name, const std::string& data, std::string_view contentType = "",
                 base::Time modTime = {}) {
    BytesReader body(data);
    base::Result<Object> o =
        client->Put(ctx, name, body, static_cast<int64_t>(data.size()), contentType, modTime);
    EXPECT_TRUE(o) << name << ": " << o.error().Text();
    return o ? *o : Object();
  }
  std::string MustGet(std::string_view name, int64_t offset = 0, int64_t length = -1) {
    base::Result<Download> d = client->Get(ctx, name, offset, length);
    EXPECT_TRUE(d) << name << ": " << d.error().Text();
    if (!d) return {};
    base::Result<std::string> data = ReadAll(*d->body);
    EXPECT_TRUE(data) << data.error().Text();
    return data ? *data : std::string();
  }
  std::vector<std::string> StoredNames(std::string_view prefix = {}) {
    base::Result<std::vector<swift::Row>> rows = direct->ListObjects(container, prefix);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> names;
    if (rows)
      for (const swift::Row& r : *rows) names.push_back(r.name);
    return names;
  }
  std::vector<std::string> Segments() { return StoredNames(".file-segments/"); }
};

std::string Pattern(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + (i * 7) % 26);
  return s;
}

TEST_F(SwiftClient, UploadCreatesTheContainerAndReadsBack) {
  base::Result<ContainerInfo> info = client->Container(ctx);
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), ErrNotFound));
  base::WithError<std::vector<Object>> none = client->ListAll(ctx, "");
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());

  const std::string data = "hello, world";
  const base::Time mtime = base::Time::Unix(1700000000, 500000000);
  Object put = MustPut("docs/report.txt", data, "text/plain", mtime);
  EXPECT_EQ(put.Name, "docs/report.txt");
  EXPECT_EQ(put.Size, 12);
  EXPECT_EQ(put.Hash, base::MD5Hex(data));
  EXPECT_EQ(put.Version(), base::MD5Hex(data) + "-12");
  EXPECT_EQ(put.ContentType, "text/plain");
  EXPECT_TRUE(put.ModTime.Equal(mtime));
  EXPECT_FALSE(put.LastModified.IsZero());
  EXPECT_FALSE(put.IsLarge);
  EXPECT_EQ(MustGet("docs/report.txt"), data);

  info = client->Container(ctx);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Objects, 1);
  EXPECT_EQ(info->Bytes, 12);

  base::WithError<std::vector<Object>> all = client->ListAll(ctx, "");
  ASSERT_FALSE(all.err) << all.err.Text();
  ASSERT_EQ(all.value.size(), 1u);
  EXPECT_EQ(all.value[0].Version(), put.Version());
  // HEAD rounds the listing's microseconds to a whole second.
  EXPECT_LE(std::abs(all.value[0].LastModified.Sub(put.LastModified).count()), 1000000000);
  EXPECT_TRUE(all.value[0].ModTime.IsZero());  // listings carry no metadata

  base::Result<Object> listed = client->Listed(ctx, "docs/report.txt");
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->Size, 12);
  EXPECT_TRUE(base::Is(client->Listed(ctx, "docs/report").error(), ErrNotFound));
}

TEST_F(SwiftClient, AwkwardNamesArriveUnchanged) {
  const std::vector<std::string> names = {
      "a b/c?d#e.txt", "100%/%41.txt", "r&d/x+y=z;,.txt", "x/../y", "ünï/cödé", "dots/./z",
  };
  for (const std::string& name : names) MustPut(name, "data of " + name);
  std::vector<std::string> stored = StoredNames();
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, want);
  for (const std::string& name : names) EXPECT_EQ(MustGet(name), "data of " + name) << name;
}

TEST_F(SwiftClient, RangedDownloads) {
  const std::string data = Pattern(1000);
  MustPut("r.bin", data);
  base::Result<Download> d = client->Get(ctx, "r.bin", 100, 50);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->object.Size, 1000);  // the whole object's size, not the part's
  EXPECT_EQ(*ReadAll(*d->body), data.substr(100, 50));
  EXPECT_EQ(MustGet("r.bin", 990, -1), data.substr(990));
  EXPECT_EQ(MustGet("r.bin", 0, 1), data.substr(0, 1));
  EXPECT_TRUE(base::Is(client->Get(ctx, "missing", 0, -1).error(), ErrNotFound));
}

TEST_F(SwiftClient, SegmentedUploadWithAwkwardName) {
  client->ChunkSize = 10;
  // "?" and "&" are refused raw in a manifest, and "%41" would be decoded.
  const std::string name = "big/a?b&c%41#d.bin";
  const std::string data = Pattern(25);
  Object put = MustPut(name, data, "application/x-test", base::Time::Unix(1600000000, 0));
  EXPECT_EQ(put.Size, 25);
  EXPECT_TRUE(put.IsLarge);
  EXPECT_EQ(put.ContentType, "application/x-test");
  EXPECT_TRUE(put.ModTime.Equal(base::Time::Unix(1600000000, 0)));

  std::vector<std::string> segments = Segments();
  ASSERT_EQ(segments.size(), 3u);
  const std::string prefix = segments[0].substr(0, segments[0].size() - 9);
  EXPECT_TRUE(base::HasPrefix(prefix, ".file-segments/" + name + "/")) << prefix;
  EXPECT_EQ(segments[0], prefix + "/00000000");
  EXPECT_EQ(segments[2], prefix + "/00000002");
  base::Result<std::vector<swift::Row>> rows = direct->ListObjects(container, prefix);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].bytes, 10);
  EXPECT_EQ((*rows)[2].bytes, 5);
  base::Result<std::unique_ptr<base::Response>> head =
      client->doRequest(ctx, Client::Call{.method = "HEAD", .object = name, .accepted = {200}});
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ((*head)->header.Get("X-Object-Manifest"), escapeManifest(container + "/" + prefix));
  (*head)->Close();
  base::Result<std::string> prefixBack = client->ManifestPrefix(ctx, name);
  ASSERT_TRUE(prefixBack) << prefixBack.error().Text();
  EXPECT_EQ(*prefixBack, prefix);

  EXPECT_EQ(MustGet(name), data);
  EXPECT_EQ(MustGet(name, 8, 5), data.substr(8, 5));

  // Listings hide the segments and report the joined size.
  base::WithError<std::vector<Object>> all = client->ListAll(ctx, "");
  ASSERT_FALSE(all.err) << all.err.Text();
  ASSERT_EQ(all.value.size(), 1u);
  EXPECT_EQ(all.value[0].Name, name);
  EXPECT_EQ(all.value[0].Size, 25);
  EXPECT_TRUE(all.value[0].IsLarge);
  EXPECT_TRUE(all.value[0].ModTime.Equal(base::Time::Unix(1600000000, 0)));
}

TEST_F(SwiftClient, OverwritesReplaceSegmentsOnlyAfterTheNewVersion) {
  client->ChunkSize = 10;
  MustPut("f.bin", Pattern(25));
  std::vector<std::string> first = Segments();
  ASSERT_EQ(first.size(), 3u);

  // Exactly one chunk is a plain object; the old segments go.
  Object plain = MustPut("f.bin", "0123456789");
  EXPECT_FALSE(plain.IsLarge);
  EXPECT_TRUE(Segments().empty());
  EXPECT_EQ(MustGet("f.bin"), "0123456789");

  MustPut("f.bin", Pattern(11));
  std::vector<std::string> second = Segments();
  ASSERT_EQ(second.size(), 2u);
  MustPut("f.bin", Pattern(21));
  std::vector<std::string> third = Segments();
  ASSERT_EQ(third.size(), 3u);
  for (const std::string& s : second) EXPECT_EQ(std::count(third.begin(), third.end(), s), 0) << s;
  EXPECT_EQ(MustGet("f.bin"), Pattern(21));

  // An ordinary object beside it is never touched.
  MustPut("other.bin", "x");
  ASSERT_FALSE(client->Delete(ctx, "f.bin"));
  EXPECT_TRUE(Segments().empty());
  EXPECT_EQ(StoredNames(), std::vector<std::string>{"other.bin"});
  EXPECT_TRUE(base::Is(client->Delete(ctx, "f.bin"), ErrNotFound));
}

TEST_F(SwiftClient, FailedSegmentReadLeavesNothingBehind) {
  client->ChunkSize = 10;
  BytesReader body(Pattern(15));  // promises 25 bytes, has 15
  base::Result<Object> put = client->Put(ctx, "short.bin", body, 25, "", base::Time());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "read upload: unexpected EOF");
  EXPECT_TRUE(StoredNames().empty());
}

TEST_F(SwiftClient, FoldersMarkersAndHiddenAreas) {
  ASSERT_TRUE(client->PutDirMarker(ctx, "photos"));
  base::Result<Object> marker = client->PutDirMarker(ctx, "photos/2024/");
  ASSERT_TRUE(marker) << marker.error().Text();
  EXPECT_EQ(marker->Name, "photos/2024/");
  EXPECT_TRUE(marker->IsDirMarker);
  EXPECT_EQ(marker->ContentType, "application/directory");
  MustPut("photos/a.jpg", "a");
  MustPut("photos/2024/b.jpg", "b");
  MustPut("docs/.thumbnails/t.png", "t");
  ASSERT_FALSE(direct->PutObject(container, ".thumbnails/t.png", "t"));
  ASSERT_FALSE(direct->PutObject(container, ".nimbo-trash/old.txt", "old"));
  ASSERT_FALSE(direct->PutObject(container, ".file-segments/x/y/00000000", "s"));

  base::WithError<DirListing> dir = client->ListDir(ctx, "photos/");
  ASSERT_FALSE(dir.err) << dir.err.Text();
  ASSERT_EQ(dir.value.objects.size(), 1u);
  EXPECT_EQ(dir.value.objects[0].Name, "photos/a.jpg");
  EXPECT_EQ(dir.value.dirs, std::vector<std::string>{"photos/2024/"});

  dir = client->ListDir(ctx, "");
  ASSERT_FALSE(dir.err) << dir.err.Text();
  EXPECT_TRUE(dir.value.objects.empty());
  EXPECT_EQ(dir.value.dirs, (std::vector<std::string>{"docs/", "photos/"}));

  base::WithError<std::vector<Object>> all = client->ListAll(ctx, "");
  ASSERT_FALSE(all.err) << all.err.Text();
  std::vector<std::string> names;
  for (const Object& o : all.value) names.push_back(o.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"docs/.thumbnails/t.png", "photos/", "photos/2024/",
                                             "photos/2024/b.jpg", "photos/a.jpg"}));
  all = client->ListAll(ctx, ".nimbo-trash/");
  ASSERT_EQ(all.value.size(), 1u);
  EXPECT_EQ(all.value[0].Name, ".nimbo-trash/old.txt");
  EXPECT_EQ(client->ListPrefix(ctx, ".file-segments/").value.size(), 1u);

  for (const char* yes : {"photos", "photos/", "docs", "docs/.thumbnails/", "photos/a.jpg"})
    EXPECT_TRUE(*client->Exists(ctx, yes)) << yes;
  for (const char* no : {"photo", "nothing/", "photos/a"})
    EXPECT_FALSE(*client->Exists(ctx, no)) << no;
}

TEST_F(SwiftClient, CopiesKeepTimeAndLargeCopiesOwnTheirSegments) {
  const base::Time mtime = base::Time::Unix(1500000000, 500000000);
  MustPut("src.txt", "small", "text/x-small", mtime);
  base::Result<Object> copy = client->Copy(ctx, "src.txt", "dst dir/copy?.txt");
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ(copy->Name, "dst dir/copy?.txt");
  EXPECT_EQ(copy->ContentType, "text/x-small");
  EXPECT_TRUE(copy->ModTime.Equal(mtime));
  EXPECT_EQ(MustGet("dst dir/copy?.txt"), "small");

  client->ChunkSize = 10;
  MustPut("big&odd%41.bin", Pattern(25), "application/x-big", mtime);
  copy = client->Copy(ctx, "big&odd%41.bin", "moved/big.bin");
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_TRUE(copy->IsLarge);
  EXPECT_EQ(copy->Size, 25);
  EXPECT_EQ(copy->ContentType, "application/x-big");
  EXPECT_TRUE(copy->ModTime.Equal(mtime));
  EXPECT_EQ(Segments().size(), 6u);
  ASSERT_FALSE(client->Delete(ctx, "big&odd%41.bin"));
  EXPECT_EQ(Segments().size(), 3u);
  EXPECT_EQ(MustGet("moved/big.bin"), Pattern(25));

  EXPECT_TRUE(base::Is(client->Copy(ctx, "missing", "x").error(), ErrNotFound));
}

TEST_F(SwiftClient, ManifestsOfOtherContainersAreNeverFollowed) {
  const std::string other = swift::UniqueContainer("other");
  ASSERT_FALSE(direct->CreateContainer(other));
  ASSERT_FALSE(direct->PutObject(other, ".file-segments/x/00000000", "secret"));
  ASSERT_FALSE(direct->CreateContainer(container));
  ASSERT_FALSE(direct->PutObject(container, "foreign.bin", "",
                                 {{"X-Object-Manifest", other + "/.file-segments/x"}}));
  base::Result<Download> d = client->Get(ctx, "foreign.bin", 0, -1);
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), ErrForeignLargeObject)) << d.error().Text();
  EXPECT_EQ(client->Copy(ctx, "foreign.bin", "y").error().Text(),
            "unexpected large-object manifest " + base::Quote(other + "/.file-segments/x"));
  // The object itself goes; what its manifest names is not the account's to
  // remove from here.
  ASSERT_OK(client->Delete(ctx, "foreign.bin"));
  EXPECT_TRUE(StoredNames().empty());
  base::Result<std::vector<swift::Row>> kept = direct->ListObjects(other);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  (void)direct->DeleteContainer(other);
}

// Manifests and links that other clients write into the container: deleting,
// overwriting or copying the object never touches segments that are not its
// own, and a copy reads what the original read.
TEST_F(SwiftClient, SegmentsThatAreNotTheObjectsOwnAreLeftAlone) {
  client->ChunkSize = 10;
  MustPut("big.bin", Pattern(25));
  MustPut("dir/other.bin", Pattern(15));
  const std::vector<std::string> segments = Segments();
  ASSERT_EQ(segments.size(), 5u);
  const std::string bigPrefix = segments[0].substr(0, segments[0].size() - 9);
  MustPut("docs/keep.txt", "keep");

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"symlink to a large object", {{"X-Symlink-Target", container + "/big.bin"}}},
      {"second manifest of another object's segments",
       {{"X-Object-Manifest", container + "/" + bigPrefix}}},
      {"the bare segment area", {{"X-Object-Manifest", container + "/.file-segments/"}}},
      {"the first level of the area",
       {{"X-Object-Manifest", container + "/.file-segments/big.bin"}}},
      {"a folder outside the area", {{"X-Object-Manifest", container + "/docs/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Delete, overwrite, and move (a copy, then a delete of the source).
    ASSERT_FALSE(direct->PutObject(container, "intruder", "", c.headers));
    EXPECT_OK(client->ManifestPrefix(ctx, "intruder"));
    EXPECT_EQ(*client->ManifestPrefix(ctx, "intruder"), "");
    ASSERT_OK(client->Delete(ctx, "intruder"));

    ASSERT_FALSE(direct->PutObject(container, "intruder", "", c.headers));
    MustPut("intruder", "plain now");
    EXPECT_EQ(MustGet("intruder"), "plain now");
    ASSERT_OK(client->Delete(ctx, "intruder"));

    ASSERT_FALSE(direct->PutObject(container, "intruder", "", c.headers));
    std::string before = MustGet("intruder");
    base::Result<Object> copy = client->Copy(ctx, "intruder", "moved/intruder");
    ASSERT_OK(copy);
    ASSERT_OK(client->Delete(ctx, "intruder"));
    EXPECT_EQ(MustGet("moved/intruder"), before);
    ASSERT_OK(client->Delete(ctx, "moved/intruder"));

    EXPECT_EQ(Segments(), segments);
    EXPECT_EQ(MustGet("big.bin"), Pattern(25));
    EXPECT_EQ(MustGet("dir/other.bin"), Pattern(15));
    EXPECT_EQ(MustGet("docs/keep.txt"), "keep");
  }

  // A link's own delete and the target's still work as before.
  ASSERT_FALSE(
      direct->PutObject(container, "link", "", {{"X-Symlink-Target", container + "/big.bin"}}));
  EXPECT_EQ(MustGet("link"), Pattern(25));
  ASSERT_OK(client->Delete(ctx, "big.bin"));
  EXPECT_EQ(Segments().size(), 2u);
}

// Static large objects, as S3 multipart uploads leave them: the listing's
// row and HEAD agree on the version.
TEST_F(SwiftClient, StaticLargeObjectsHaveOneVersion) {
  ASSERT_FALSE(direct->CreateContainer(container));
  ASSERT_FALSE(direct->PutObject(container, "parts/1", "hello "));
  ASSERT_FALSE(direct->PutObject(container, "parts/2", "world"));
  base::Json manifest = base::Json::array(
      {base::Json{{"path", container + "/parts/1"}}, base::Json{{"path", container + "/parts/2"}}});
  base::Result<swift::Answer> put =
      direct->Do("PUT", container, "s3.bin", {}, base::Marshal(manifest), "multipart-manifest=put");
  ASSERT_OK(put);
  ASSERT_EQ(put->status, 201) << put->body;
  base::Result<Object> head = client->Stat(ctx, "s3.bin");
  ASSERT_OK(head);
  EXPECT_TRUE(head->IsSLO);
  EXPECT_EQ(head->Size, 11);

  base::WithError<std::vector<Object>> all = client->ListAll(ctx, "");
  ASSERT_OK(all.err);
  auto listed = std::find_if(all.value.begin(), all.value.end(),
                             [](const Object& o) { return o.Name == "s3.bin"; });
  ASSERT_NE(listed, all.value.end());
  EXPECT_EQ(listed->Version(), head->Version());
  base::WithError<DirListing> dir = client->ListDir(ctx, "");
  ASSERT_OK(dir.err);
  ASSERT_FALSE(dir.value.objects.empty());
  EXPECT_EQ(dir.value.objects.back().Name, "s3.bin");
  EXPECT_EQ(dir.value.objects.back().Version(), head->Version());
  base::Result<Download> got = client->Get(ctx, "s3.bin", 0, -1);
  ASSERT_OK(got);
  EXPECT_EQ(got->object.Version(), head->Version());
  EXPECT_EQ(*ReadAll(*got->body), "hello world");
}

TEST_F(SwiftClient, RangesOfAnEmptyObjectAreEmpty) {
  MustPut("empty", "");
  MustPut("three", "abc");
  for (auto [name, offset, length] :
       {std::tuple{"empty", 0, 10}, std::tuple{"empty", 0, 0}, std::tuple{"empty", 5, -1},
        std::tuple{"three", 3, -1}, std::tuple{"three", 3, 4}}) {
    SCOPED_TRACE(::testing::Message() << name << " " << offset << " " << length);
    base::Result<Download> d = client->Get(ctx, name, offset, length);
    ASSERT_OK(d);
    EXPECT_EQ(*ReadAll(*d->body), "");
    EXPECT_EQ(d->object.Size, std::string_view(name) == "empty" ? 0 : 3);
  }
  base::Result<Download> d = client->Get(ctx, "missing", 0, 10);
  EXPECT_THAT(d.error(), testkit::ErrorIs(ErrNotFound));
}

// Swift refuses object names over 1024 bytes; the segment folder of a long
// name is a digest of it.
TEST_F(SwiftClient, LongNamesCanBeSegmented) {
  client->ChunkSize = 10;
  const std::string name = std::string(500, 'a') + "/" + std::string(500, 'b');
  MustPut(name, Pattern(25));
  EXPECT_EQ(MustGet(name), Pattern(25));
  std::vector<std::string> segments = Segments();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_TRUE(base::HasPrefix(segments[0], SegmentRoot(name))) << segments[0];
  MustPut(name, Pattern(21));
  EXPECT_EQ(Segments().size(), 3u);
  ASSERT_OK(client->Copy(ctx, name, name + "2"));
  EXPECT_EQ(Segments().size(), 6u);
  ASSERT_OK(client->Delete(ctx, name));
  ASSERT_OK(client->Delete(ctx, name + "2"));
  EXPECT_TRUE(Segments().empty());
  EXPECT_EQ(SegmentRoot("short"), ".file-segments/short/");
}

// Large objects that other tools leave: the swift command's dynamic ones
// with segments in "<container>_segments", and static ones (S3 multipart
// uploads). Both read, move (a copy, then a delete of the source) and delete
// with their segments.
TEST_F(SwiftClient, OtherToolsLargeObjectsMoveAndGoWithTheirSegments) {
  const std::string area = container + "_segments";
  ASSERT_FALSE(direct->CreateContainer(container));
  ASSERT_FALSE(direct->CreateContainer(area));
  const std::string prefix = "dlo.bin/1700000000.000000/11/6/";
  ASSERT_FALSE(direct->PutObject(area, prefix + "00000000", "hello "));
  ASSERT_FALSE(direct->PutObject(area, prefix + "00000001", "world"));
  ASSERT_FALSE(
      direct->PutObject(container, "dlo.bin", "", {{"X-Object-Manifest", area + "/" + prefix}}));
  ASSERT_FALSE(direct->PutObject(area, "slo.bin/upload/1", "static "));
  ASSERT_FALSE(direct->PutObject(area, "slo.bin/upload/2", "parts"));
  base::Json manifest = base::Json::array({base::Json{{"path", area + "/slo.bin/upload/1"}},
                                           base::Json{{"path", area + "/slo.bin/upload/2"}}});
  base::Result<swift::Answer> put = direct->Do("PUT", container, "slo.bin", {},
                                               base::Marshal(manifest), "multipart-manifest=put");
  ASSERT_OK(put);
  ASSERT_EQ(put->status, 201) << put->body;
  // One more whose segments are not below its name there: only it goes.
  ASSERT_FALSE(direct->PutObject(container, "stranger.bin", "",
                                 {{"X-Object-Manifest", area + "/" + prefix}}));

  auto areaNames = [&] {
    std::vector<std::string> names;
    base::Result<std::vector<swift::Row>> rows = direct->ListObjects(area);
    EXPECT_OK(rows);
    if (rows)
      for (const swift::Row& r : *rows) names.push_back(r.name);
    return names;
  };
  ASSERT_OK(client->Delete(ctx, "stranger.bin"));
  EXPECT_EQ(areaNames().size(), 4u);

  for (auto [name, data] :
       {std::pair{"dlo.bin", "hello world"}, std::pair{"slo.bin", "static parts"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(MustGet(name), data);
    std::string to = std::string("moved/") + name;
    ASSERT_OK(client->Copy(ctx, name, to));
    ASSERT_OK(client->Delete(ctx, name));
    EXPECT_EQ(MustGet(to), data);
    ASSERT_OK(client->Delete(ctx, to));
  }
  EXPECT_THAT(areaNames(), ::testing::IsEmpty());
  EXPECT_TRUE(StoredNames().empty());
  EXPECT_TRUE(Segments().empty());
  (void)direct->DeleteContainer(area);
}

// What killed uploads and overwrites leave (segment folders that no manifest
// names) goes at the next upload, overwrite or delete of that name once its
// newest segment is more than a day old. A younger folder may be a live
// upload of another device, and folders of names below the name, or holding
// anything but segments, are not the name's own.
TEST_F(SwiftClient, SegmentsLeftByKilledUploadsGoOnceAWeekOld) {
  client->ChunkSize = 10;
  ASSERT_OK(client->EnsureContainer(ctx));
  auto folderOf = [](const std::string& segment) { return segment.substr(0, segment.rfind('/')); };
  // Kills an upload of the name in a process of its own once two of its
  // segments are stored, as a crash or a power cut would; gives the folder
  // it left.
  auto killedUpload = [&](const std::string& name) -> std::string {
    std::vector<std::string> before = Segments();
    pid_t pid = ::fork();
    if (pid == 0) {
      auto c = NewClient(user().email, user().password);
      c->AuthURL = env().authURL;
      c->ContainerName = container;
      c->ChunkSize = 10;
      class Dying : public base::Reader {
       public:
        base::Result<size_t> Read(char* buf, size_t n) override {
          if (given_ >= 20) ::raise(SIGKILL);
          n = std::min<size_t>(n, 20 - given_);
          std::memset(buf, 'k', n);
          given_ += n;
          return n;
        }

       private:
        size_t given_ = 0;
      } dying;
      base::Ignore(c->Put(base::Context(), name, dying, 25, "", base::Time()).error());
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    std::vector<std::string> left;
    for (const std::string& s : Segments())
      if (std::find(before.begin(), before.end(), s) == before.end()) left.push_back(s);
    EXPECT_EQ(left.size(), 2u);
    return left.empty() ? std::string() : folderOf(left.front());
  };
  auto inFolder = [&](const std::string& folder) { return StoredNames(folder + "/").size(); };

  MustPut("big.bin", Pattern(25));
  MustPut("big.bin/inner", Pattern(25));
  std::vector<std::string> inner = StoredNames(SegmentRoot("big.bin/inner"));
  ASSERT_EQ(inner.size(), 3u);
  const std::string killed = killedUpload("big.bin");  // an overwrite
  const std::string gone = killedUpload("gone.bin");   // a first upload
  ASSERT_FALSE(killed.empty() || gone.empty());
  EXPECT_EQ(MustGet("big.bin"), Pattern(25));
  const std::string notes = SegmentRoot("big.bin") + "2025-01-01-000000-" + std::string(64, 'c');
  ASSERT_FALSE(direct->PutObject(container, notes + "/notes.txt", "not a segment"));

  // Young: an upload that may still be going on. (A client that starts
  // afresh: one looks at a name's segment folders once an hour.)
  client = NewClient(user().email, user().password);
  client->AuthURL = env().authURL;
  client->ContainerName = container;
  client->ChunkSize = 10;
  MustPut("big.bin", Pattern(5));
  EXPECT_THAT(client->Delete(ctx, "gone.bin"), testkit::ErrorIs(ErrNotFound));
  EXPECT_EQ(inFolder(killed), 2u);
  EXPECT_EQ(inFolder(gone), 2u);

  // Six days on, an upload may still be going on; a week later it is over.
  testkit::FakeClock sixDays(base::Now().Add(std::chrono::hours(6 * 24)),
                             testkit::FakeClock::Mode::kRecord);
  client->Clock = &sixDays;
  MustPut("big.bin", Pattern(5));
  EXPECT_EQ(inFolder(killed), 2u);
  testkit::FakeClock later(base::Now().Add(std::chrono::hours(7 * 24 + 1)),
                           testkit::FakeClock::Mode::kRecord);
  client->Clock = &later;
  MustPut("big.bin", Pattern(25));
  EXPECT_EQ(inFolder(killed), 0u);
  EXPECT_EQ(MustGet("big.bin"), Pattern(25));
  EXPECT_THAT(client->Delete(ctx, "gone.bin"), testkit::ErrorIs(ErrNotFound));
  EXPECT_EQ(inFolder(gone), 0u);
  ASSERT_OK(client->Delete(ctx, "big.bin"));
  // What is left: the other name's segments and the folder that is not a
  // segment folder.
  std::vector<std::string> left = inner;
  left.push_back(notes + "/notes.txt");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Segments(), left);
  EXPECT_EQ(MustGet("big.bin/inner"), Pattern(25));
}

// A killed upload under a name that is never written again leaves segments
// that no write or delete of that name will look at: the daily look of a
// full listing takes them once they are a week old, and leaves every folder
// that a manifest of any client names, or that holds what an upload does
// not write.
TEST_F(SwiftClient, FullListingsSweepOrphanedSegmentsOnceADay) {
  client->ChunkSize = 10;
  ASSERT_OK(client->EnsureContainer(ctx));
  auto folder = [&](const std::string& name, char c) {
    return SegmentRoot(name) + "2025-01-01-000000-" + std::string(64, c);
  };
  auto putSegments = [&](const std::string& f) {
    ASSERT_FALSE(direct->PutObject(container, f + "/00000000", "0123456789"));
    ASSERT_FALSE(direct->PutObject(container, f + "/00000001", "abc"));
  };
  auto inFolder = [&](const std::string& f) { return StoredNames(f + "/").size(); };

  const std::string orphan = folder("gone.bin", 'a');  // its upload never finished
  putSegments(orphan);
  MustPut("big.bin", Pattern(25));                       // in use by its own manifest
  const std::string theirs = folder("theirs.bin", 'b');  // named by another client's manifest
  putSegments(theirs);
  ASSERT_FALSE(direct->PutObject(container, "theirs.bin", "",
                                 {{"X-Object-Manifest", container + "/" + theirs}}));
  const std::string trashed = folder("trashed.bin", 'c');  // named by a manifest in the trash
  putSegments(trashed);
  ASSERT_FALSE(direct->PutObject(container, ".nimbo-trash/trashed.bin", "",
                                 {{"X-Object-Manifest", container + "/" + trashed}}));
  const std::string statics = folder("static.bin", 'd');  // a static large object's segments
  putSegments(statics);
  base::Json manifest =
      base::Json::array({base::Json{{"path", container + "/" + statics + "/00000000"}},
                         base::Json{{"path", container + "/" + statics + "/00000001"}}});
  base::Result<swift::Answer> slo = direct->Do("PUT", container, "static.bin", {},
                                               base::Marshal(manifest), "multipart-manifest=put");
  ASSERT_OK(slo);
  ASSERT_EQ(slo->status, 201) << slo->body;
  const std::string notes = folder("notes.bin", 'e');  // holds more than segments
  putSegments(notes);
  ASSERT_FALSE(direct->PutObject(container, notes + "/notes.txt", "mine"));
  const std::vector<std::string> kept = {theirs, trashed, statics, notes};
  auto listAll = [&](std::string_view prefix = "") {
    base::WithError<std::vector<Object>> all = client->ListAll(ctx, prefix);
    EXPECT_OK(all.err);
    std::vector<std::string> names;
    for (const Object& o : all.value) names.push_back(o.Name);
    return names;
  };
  const std::vector<std::string> visible = {"big.bin", "static.bin", "theirs.bin"};

  // Six days on, an upload may still be going on.
  testkit::FakeClock clock(base::Now().Add(std::chrono::hours(6 * 24)),
                           testkit::FakeClock::Mode::kRecord);
  client->Clock = &clock;
  EXPECT_EQ(listAll(), visible);
  EXPECT_EQ(inFolder(orphan), 2u);

  // Eight days on: not from a listing of one folder, nor more than once a
  // day, but from the next full listing.
  clock.Advance(std::chrono::hours(2 * 24));
  EXPECT_THAT(listAll("big"), ::testing::ElementsAre("big.bin"));
  EXPECT_EQ(inFolder(orphan), 2u);
  EXPECT_EQ(listAll(), visible);
  EXPECT_EQ(inFolder(orphan), 0u);
  for (const std::string& f : kept) EXPECT_EQ(inFolder(f), f == notes ? 3u : 2u) << f;
  EXPECT_EQ(MustGet("big.bin"), Pattern(25));
  EXPECT_EQ(MustGet("theirs.bin"), "0123456789abc");
  EXPECT_EQ(MustGet("static.bin"), "0123456789abc");

  const std::string later = folder("later.bin", 'f');
  putSegments(later);
  clock.Advance(std::chrono::hours(1));
  listAll();
  EXPECT_EQ(inFolder(later), 2u);
  clock.Advance(std::chrono::hours(24));
  listAll();
  EXPECT_EQ(inFolder(later), 0u);
  for (const std::string& f : kept) EXPECT_EQ(inFolder(f), f == notes ? 3u : 2u) << f;
}

TEST_F(SwiftClient, QuotaRefusalMatchesStorageFull) {
  ASSERT_FALSE(direct->CreateContainer(container, {{"X-Container-Meta-Quota-Bytes", "100"}}));
  base::Result<ContainerInfo> info = client->Container(ctx);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->QuotaBytes, 100);
  BytesReader body(Pattern(200));
  base::Result<Object> put = client->Put(ctx, "too-big.bin", body, 200, "", base::Time());
  ASSERT_FALSE(put);
  EXPECT_TRUE(base::Is(put.error(), ErrStorageFull)) << put.error().Text();
  EXPECT_NE(base::ToLower(put.error().Text()).find("http 413"), std::string::npos);
}

TEST_F(SwiftClient, RevokedTokenIsRenewedSilently) {
  MustPut("a.txt", "abc");
  ASSERT_FALSE(swift::RevokeTokens(user()));
  base::Result<Object> s = client->Stat(ctx, "a.txt");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Size, 3);

  // A body that can be sent only once cannot follow the new sign-in.
  ASSERT_FALSE(swift::RevokeTokens(user()));
  Client::Call call{.method = "PUT",
                    .object = "b.txt",
                    .body = []() -> base::Result<std::unique_ptr<base::Reader>> {
                      return std::make_unique<base::StringReader>("xyz");
                    },
                    .length = 3,
                    .retry = false,
                    .accepted = {201}};
  base::Result<std::unique_ptr<base::Response>> r = client->doRequest(ctx, call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "PUT b.txt: token expired during upload");
  EXPECT_EQ(StoredNames(), std::vector<std::string>{"a.txt"});
}

// A reader that can move back sends a streamed segment again after a
// refused token, instead of losing the whole upload.
TEST_F(SwiftClient, StreamedSegmentsOfASeekableReaderFollowANewSignIn) {
  constexpr int64_t kChunk = (int64_t{64} << 20) + 1;  // streamed, not buffered
  client->ChunkSize = kChunk;
  const std::string data = Pattern(static_cast<size_t>(2 * kChunk));
  // Revokes the token while the first segments are being sent: at the
  // latest the next request is refused.
  class RevokingReader : public BytesReader {
   public:
    RevokingReader(const std::string& d, const swift::User& u) : BytesReader(d), user_(u) {}
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (base::Error err = revokeOnce()) return base::Fail(err);
      return BytesReader::Read(buf, n);
    }
    base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
      if (base::Error err = revokeOnce()) return base::Fail(err);
      return BytesReader::ReadAt(buf, n, offset);
    }

   private:
    base::Error revokeOnce() {
      if (revoked_.exchange(true)) return {};
      return swift::RevokeTokens(user_);
    }
    const swift::User& user_;
    std::atomic<bool> revoked_{false};
  };
  ASSERT_OK(client->EnsureContainer(ctx));
  RevokingReader body(data, user());
  base::Result<Object> put =
      client->Put(ctx, "big.bin", body, static_cast<int64_t>(data.size()), "", base::Time());
  ASSERT_OK(put);
  EXPECT_EQ(put->Size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(Segments().size(), 2u);
  EXPECT_TRUE(MustGet("big.bin") == data);
}

TEST_F(SwiftClient, WrongPasswordIsBadLogin) {
  auto wrong = NewClient(user().email, user().password + "x");
  wrong->AuthURL = env().authURL;
  base::Result<Object> s = wrong->Stat(ctx, "a");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrBadLogin)) << s.error().Text();
}

}  // namespace
}  // namespace davevizida::nimbo
