// The engine beside other clients of the same container, against the local
// OpenStack Swift: objects they make with direct requests, and operations of
// this engine that overlap one another.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/logging/logger.h"
#include "internal/testkit/swift/swift_env.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/reader.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/testing/swift_fixture.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {
namespace {

namespace swift = testkit::swift;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The object-store client with a step run once, just before the Delete of a
// chosen name.
class HookedRemote : public Remote {
 public:
  explicit HookedRemote(std::shared_ptr<nimbo::Client> client) : inner(std::move(client)) {}

  std::string beforeDelete;
  std::function<void()> step;

  base::Error Delete(const base::Context& ctx, std::string_view name) override {
    if (name == beforeDelete)
      if (auto run = std::exchange(step, nullptr)) run();
    return inner.Delete(ctx, name);
  }
  base::Result<nimbo::ContainerInfo> Container(const base::Context& ctx) override {
    return inner.Container(ctx);
  }
  base::Result<nimbo::Object> Copy(const base::Context& ctx, std::string_view source,
                                   std::string_view destination) override {
    return inner.Copy(ctx, source, destination);
  }
  base::Result<nimbo::Download> Get(const base::Context& ctx, std::string_view name, int64_t offset,
                                    int64_t length) override {
    return inner.Get(ctx, name, offset, length);
  }
  base::WithError<std::vector<nimbo::Object>> ListAll(const base::Context& ctx,
                                                      std::string_view prefix) override {
    return inner.ListAll(ctx, prefix);
  }
  base::WithError<nimbo::DirListing> ListDir(const base::Context& ctx,
                                             std::string_view prefix) override {
    return inner.ListDir(ctx, prefix);
  }
  base::Result<nimbo::Object> Put(const base::Context& ctx, std::string_view name,
                                  base::Reader& body, int64_t size, std::string_view contentType,
                                  const base::Time& modTime) override {
    return inner.Put(ctx, name, body, size, contentType, modTime);
  }
  base::Result<nimbo::Object> PutDirMarker(const base::Context& ctx,
                                           std::string_view path) override {
    return inner.PutDirMarker(ctx, path);
  }
  base::Result<nimbo::Object> Stat(const base::Context& ctx, std::string_view name) override {
    return inner.Stat(ctx, name);
  }
  base::Result<bool> AnyUnder(const base::Context& ctx, std::string_view prefix) override {
    return inner.AnyUnder(ctx, prefix);
  }

 private:
  ClientRemote inner;
};

class StringWriter : public Writer {
 public:
  std::string data;
  base::Error Write(std::string_view chunk) override {
    data.append(chunk);
    return {};
  }
};

class SwiftOtherClients : public SwiftEngineTest {
 public:
  // For the cases of a table, which get the fixture as a whole.
  using SwiftEngineTest::ctx;
  using SwiftEngineTest::engine;

  SwiftOtherClients()
      : SwiftEngineTest("others", "DESK-7", base::Time::Date(2025, 3, 5, 14, 7, 9, 0)) {}

  // Opens the engine again on the same file, over the hooked client and
  // logging into the capture.
  void Reopen() {
    ASSERT_OK(engine->Close());
    engine.reset();
    hooked = std::make_shared<HookedRemote>(client);
    Options options;
    options.Now = [this] { return clock.Now(); };
    options.DeviceName = "DESK-7";
    options.Log = log.logger();
    auto opened = Engine::Open(hooked, dir.file("sync.db"), options);
    ASSERT_OK(opened);
    engine = std::move(*opened);
  }

  std::vector<std::string> names() {
    auto rows = direct->ListObjects(container);
    EXPECT_OK(rows);
    std::vector<std::string> out;
    if (rows)
      for (const swift::Row& r : *rows) out.push_back(r.name);
    return out;
  }
  std::string body(std::string_view name) {
    auto got = direct->Do("GET", container, name);
    EXPECT_OK(got);
    if (!got) return {};
    if (got->status != 200) return "HTTP " + std::to_string(got->status);
    return got->body;
  }
  base::WithError<Item> createFile(std::string_view parentID, std::string_view name,
                                   const std::string& data) {
    nimbo::BytesReader content(data);
    return engine->CreateFile(ctx, parentID, name, content, static_cast<int64_t>(data.size()),
                              base::Time::Date(2024, 6, 1, 8, 30, 0, 0));
  }

  logging::Capture log;
  std::shared_ptr<HookedRemote> hooked;
};

// An operation on a path below a folder that is being moved waits for the
// move and then works at the folder's new place: the move had listed the
// folder before, so anything written at the old place would be deleted by
// it or left behind.
TEST_F(SwiftOtherClients, OperationsBelowAFolderBeingMovedWaitForTheMove) {
  struct Case {
    const char* what;
    std::function<base::Error(SwiftOtherClients&, const Item& file, const Item& folder)> op;
    std::vector<std::string> after;  // the container's names
    std::string content;             // of B/f.txt, when it is there
  };
  const std::vector<Case> cases = {
      {"update",
       [](SwiftOtherClients& t, const Item& file, const Item&) {
         nimbo::BytesReader content("edited");
         auto r = t.engine->UpdateFile(t.ctx, file.ID, file.Version, content, 6, base::Time());
         return r ? base::Error() : r.error();
       },
       {"B/", "B/f.txt"},
       "edited"},
      {"delete",
       [](SwiftOtherClients& t, const Item& file, const Item&) {
         return t.engine->Delete(t.ctx, file.ID, file.Version, false);
       },
       {"B/"},
       ""},
      {"create",
       [](SwiftOtherClients& t, const Item&, const Item& folder) {
         return t.createFile(folder.ID, "new.txt", "new").err;
       },
       {"B/", "B/f.txt", "B/new.txt"},
       "original"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reopen());
    auto folder = engine->CreateFolder(ctx, "root", "A");
    ASSERT_OK(folder.err);
    auto file = createFile(folder.value.ID, "f.txt", "original");
    ASSERT_OK(file.err);

    // The move has listed and copied A; the operation starts before the move
    // deletes the old objects, and the move goes on once the operation has
    // either finished or is waiting for it.
    std::atomic<bool> done{false};
    base::Error opErr;
    std::jthread op;
    hooked->beforeDelete = "A/f.txt";
    hooked->step = [&] {
      op = std::jthread([&] {
        opErr = c.op(*this, file.value, folder.value);
        done = true;
      });
      while (!done && !log.Has("waiting for another operation on the same place"))
        std::this_thread::yield();
    };
    auto moved = engine->Move(ctx, folder.value.ID, "", "B");
    ASSERT_OK(moved.err);
    if (op.joinable()) op.join();
    EXPECT_OK(opErr);

    EXPECT_THAT(names(), UnorderedElementsAreArray(c.after));
    if (!c.content.empty()) {
      EXPECT_EQ(body("B/f.txt"), c.content);
    }
    // The store agrees, also after a full listing, and the IDs are kept.
    ASSERT_OK(engine->Sync(ctx));
    EXPECT_EQ(byPath("B").ID, folder.value.ID);
    auto at = engine->ItemByPath(ctx, "B/f.txt");
    EXPECT_EQ(at.has_value(), !c.content.empty());
    if (at) {
      EXPECT_EQ(at->ID, file.value.ID);
    }
    EXPECT_FALSE(engine->ItemByPath(ctx, "A"));

    auto root = engine->ItemByPath(ctx, "B");
    ASSERT_OK(root);
    ASSERT_OK(engine->Delete(ctx, root->ID, "", /*recursive=*/true));
  }
}

// A file and a folder of another client can't share a name with what this
// engine makes: the full listing makes the name a folder and leaves the
// file out, so a file put there would be lost, and a folder there hides the
// file.
TEST_F(SwiftOtherClients, FilesAndFoldersNeverTakeEachOthersName) {
  auto docs = engine->CreateFolder(ctx, "root", "docs");
  ASSERT_OK(docs.err);
  auto src = createFile(docs.value.ID, "src.txt", "mine");
  ASSERT_OK(src.err);
  ASSERT_OK(engine->List(ctx, docs.value.ID));

  // What the other client makes, after the engine listed docs.
  ASSERT_FALSE(direct->PutObject(container, "docs/marked/", "",
                                 {{"Content-Type", "application/directory"}}));
  ASSERT_FALSE(direct->PutObject(container, "docs/implied/deep/x.txt", "x"));
  ASSERT_FALSE(direct->PutObject(container, "docs/theirs.txt", "their file"));

  for (const char* name : {"marked", "implied"}) {
    SCOPED_TRACE(name);
    auto created = createFile(docs.value.ID, name, "would be lost");
    EXPECT_THAT(created.err, testkit::ErrorIs(ErrExists));
    EXPECT_TRUE(created.value.IsFolder);
    EXPECT_EQ(created.value.Path, std::string("docs/") + name);

    auto moved = engine->Move(ctx, src.value.ID, "", name);
    EXPECT_THAT(moved.err, testkit::ErrorIs(ErrExists));
    EXPECT_TRUE(moved.value.IsFolder);
  }
  auto folder = engine->CreateFolder(ctx, docs.value.ID, "theirs.txt");
  EXPECT_THAT(folder.err, testkit::ErrorIs(ErrExists));
  EXPECT_FALSE(folder.value.IsFolder);
  EXPECT_EQ(folder.value.Version, base::MD5Hex("their file") + "-10");

  EXPECT_THAT(names(),
              UnorderedElementsAreArray({"docs/", "docs/implied/deep/x.txt", "docs/marked/",
                                         "docs/src.txt", "docs/theirs.txt"}));
  EXPECT_EQ(body("docs/src.txt"), "mine");
  // Nothing was lost: every file still has its ID after a full listing.
  ASSERT_OK(engine->Sync(ctx));
  EXPECT_EQ(byPath("docs/src.txt").ID, src.value.ID);
  EXPECT_FALSE(byPath("docs/theirs.txt").IsFolder);
  EXPECT_TRUE(byPath("docs/marked").IsFolder);
}

// Another client's "x" beside "x/y": both listings make "x" the folder,
// with one ID, and say once that the file is left out.
TEST_F(SwiftOtherClients, AFileBesideAFolderOfTheSameNameLeavesTheFolder) {
  ASSERT_NO_FATAL_FAILURE(Reopen());
  ASSERT_FALSE(direct->PutObject(container, "x", "file"));
  ASSERT_FALSE(direct->PutObject(container, "x/y", "below"));
  std::string id;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    clock.Advance(std::chrono::minutes(1));
    ASSERT_OK(engine->List(ctx, "root"));
    Item folder = byPath("x");
    EXPECT_TRUE(folder.IsFolder);
    if (id.empty()) id = folder.ID;
    EXPECT_EQ(folder.ID, id);
    ASSERT_OK(engine->Sync(ctx));
    EXPECT_TRUE(byPath("x").IsFolder);
    EXPECT_EQ(byPath("x").ID, id);
    EXPECT_EQ(byPath("x/y").Size, 5);
  }
  auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("a folder has the same name") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(body("x"), "file");  // left alone
}

// Folder markers of other clients named without the final "/", known by
// their content type, are addressed by the name they have.
TEST_F(SwiftOtherClients, MarkersNamedWithoutTheFinalSlash) {
  const std::vector<std::pair<std::string, std::string>> dir = {
      {"Content-Type", "application/directory"}};
  ASSERT_FALSE(direct->PutObject(container, "empty", "", dir));
  ASSERT_FALSE(direct->PutObject(container, "full", "", dir));
  ASSERT_FALSE(direct->PutObject(container, "full/in.txt", "in"));

  auto confirmed = engine->ConfirmFolder(ctx, "empty");
  ASSERT_OK(confirmed.err);
  EXPECT_TRUE(confirmed.found);
  EXPECT_TRUE(confirmed.item.IsFolder);

  ASSERT_OK(engine->Sync(ctx));
  ASSERT_OK(engine->Delete(ctx, byPath("empty").ID, "", /*recursive=*/false));
  auto moved = engine->Move(ctx, byPath("full").ID, "", "moved");
  ASSERT_OK(moved.err);
  EXPECT_THAT(names(), UnorderedElementsAreArray({"moved/", "moved/in.txt"}));
  ASSERT_OK(engine->Sync(ctx));
  EXPECT_FALSE(engine->ItemByPath(ctx, "empty"));
  EXPECT_FALSE(engine->ItemByPath(ctx, "full"));
  EXPECT_EQ(byPath("moved").ID, moved.value.ID);
}

// A static large object (what an S3 multipart upload leaves) has one version
// whether a listing or a read saw it last.
TEST_F(SwiftOtherClients, StaticLargeObjectsKeepOneVersion) {
  ASSERT_FALSE(direct->PutObject(container, "parts/1", "hello "));
  ASSERT_FALSE(direct->PutObject(container, "parts/2", "world"));
  base::Json manifest = base::Json::array(
      {base::Json{{"path", container + "/parts/1"}}, base::Json{{"path", container + "/parts/2"}}});
  auto put =
      direct->Do("PUT", container, "s3.bin", {}, base::Marshal(manifest), "multipart-manifest=put");
  ASSERT_OK(put);
  ASSERT_EQ(put->status, 201) << put->body;

  ASSERT_OK(engine->Sync(ctx));
  Item item = byPath("s3.bin");
  EXPECT_EQ(item.Size, 11);
  std::string anchor = engine->Anchor();
  StringWriter out;
  auto fetched = engine->Fetch(ctx, item.ID, out, 0, -1);
  ASSERT_OK(fetched.err);
  EXPECT_EQ(out.data, "hello world");
  ASSERT_OK(engine->Sync(ctx));
  auto changes = engine->Changes(ctx, anchor, std::chrono::hours(1));
  ASSERT_OK(changes.err);
  EXPECT_THAT(changes.value.changes, IsEmpty());

  nimbo::BytesReader content("mine now");
  auto updated = engine->UpdateFile(ctx, item.ID, item.Version, content, 8, base::Time());
  ASSERT_OK(updated);
  EXPECT_FALSE(updated->ConflictCopy);
  EXPECT_EQ(body("s3.bin"), "mine now");
}

// Paths longer than a key of the database: three levels of names of 80 CJK
// characters (240 bytes each, within the 255 a name may have). Another
// client's file there is listed, and the engine creates, moves, lists again
// and deletes at such paths, keeping IDs as it does for short ones.
TEST_F(SwiftOtherClients, PathsLongerThanADatabaseKey) {
  auto cjk = [](std::string_view last) {
    std::string name;
    for (int i = 0; i < 80; ++i) name += "\xe6\x96\x87";  // 文
    return name + std::string(last);
  };
  const std::string a = cjk("a"), b = cjk("b"), theirs = cjk(".txt");
  const std::string path = a + "/" + b + "/" + theirs;
  ASSERT_GT(path.size(), 511u);
  ASSERT_FALSE(direct->PutObject(container, path, "theirs"));

  ASSERT_OK(engine->Sync(ctx));
  Item file = byPath(path);
  EXPECT_EQ(file.Size, 6);
  Item folder = byPath(a + "/" + b);
  auto listed = engine->List(ctx, folder.ID);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID, file.ID);

  auto mine = createFile(folder.ID, cjk(".doc"), "mine");
  ASSERT_OK(mine.err);
  Item top = byPath(a);
  auto moved = engine->Move(ctx, top.ID, "", cjk("moved"));
  ASSERT_OK(moved.err);
  const std::string at = cjk("moved") + "/" + b + "/";
  // The names with each run of 80 characters shown as "*".
  auto shortNames = [&] {
    std::vector<std::string> out;
    for (std::string n : names()) {
      for (size_t at = n.find(cjk("")); at != std::string::npos; at = n.find(cjk("")))
        n.replace(at, cjk("").size(), "*");
      out.push_back(n);
    }
    return out;
  };
  EXPECT_THAT(shortNames(), UnorderedElementsAre("*moved/", "*moved/*b/*.txt", "*moved/*b/*.doc"));
  ASSERT_OK(engine->Sync(ctx));
  EXPECT_EQ(byPath(at + theirs).ID, file.ID);
  EXPECT_EQ(byPath(at + cjk(".doc")).ID, mine.value.ID);
  EXPECT_EQ(body(at + theirs), "theirs");

  ASSERT_OK(engine->Delete(ctx, moved.value.ID, "", /*recursive=*/true));
  EXPECT_THAT(names(), IsEmpty());
  ASSERT_OK(engine->Sync(ctx));
  EXPECT_FALSE(engine->ItemByPath(ctx, at + theirs));
}

}  // namespace
}  // namespace davevizida::syncengine
