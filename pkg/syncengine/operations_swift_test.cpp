// The file operations on the object-store client against the local
// OpenStack Swift, checked with direct requests that bypass the client.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/swift/swift_env.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/reader.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/store.h"
#include "pkg/syncengine/testing/store_invariants.h"
#include "pkg/syncengine/testing/swift_fixture.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {
namespace {

namespace swift = testkit::swift;
using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Collects what Fetch hands over. Chunks are appended, so a writer that is used twice holds both
// results, and empty data after a failed Fetch shows that nothing was written to it.
class StringWriter : public Writer {
 public:
  std::string data;
  base::Error Write(std::string_view chunk) override {
    data.append(chunk);
    return {};
  }
};

// The tests act through engine and check through direct, so a wrong record in the store cannot
// hide a wrong object in the container. The device name and start time passed to the base turn up
// in the name of a conflict copy.
class SwiftOperations : public SwiftEngineTest {
 protected:
  SwiftOperations()
      : SwiftEngineTest("syncops", "DESK-7", base::Time::Date(2025, 3, 5, 14, 7, 9, 0)) {}

  // The container's names, straight from Swift.
  std::vector<std::string> names() {
    auto rows = direct->ListObjects(container);
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    // A failed listing has already failed the test above; the empty result just lets the test run
    // on.
    if (rows)
      for (const swift::Row& r : *rows) out.push_back(r.name);
    return out;
  }
  std::string body(std::string_view name) {
    auto got = direct->Do("GET", container, name);
    EXPECT_TRUE(got) << got.error();
    if (!got) return {};
    // Another status becomes text, so a test can check for absence by comparing with "HTTP 404"
    // instead of content.
    if (got->status != 200) return "HTTP " + std::to_string(got->status);
    return got->body;
  }
  // Returns value and error side by side, because a refused creation with ErrExists still carries
  // the item that holds the path.
  base::WithError<Item> createFile(std::string_view parentID, std::string_view name,
                                   const std::string& data) {
    nimbo::BytesReader content(data);
    return engine->CreateFile(ctx, parentID, name, content, static_cast<int64_t>(data.size()),
                              base::Time::Date(2024, 6, 1, 8, 30, 0, 0));
  }
  // Returns either a result or an error. An overwrite avoided by a conflict copy counts as a
  // result, so callers must look at ConflictCopy too.
  base::Result<UpdateResult> updateFile(std::string_view id, std::string_view baseVersion,
                                        const std::string& data) {
    nimbo::BytesReader content(data);
    return engine->UpdateFile(ctx, id, baseVersion, content, static_cast<int64_t>(data.size()),
                              base::Time::Date(2024, 6, 2, 9, 0, 0, 0));
  }
};

TEST_F(SwiftOperations, CreatesFoldersAndFiles) {
  auto docs = engine->CreateFolder(ctx, "root", "docs");
  ASSERT_FALSE(docs.err) << docs.err;
  auto a = createFile(docs.value.ID, "a.txt", "alpha");
  ASSERT_FALSE(a.err) << a.err;
  // A version is the MD5 of the content in hex, a dash and the size in bytes; "alpha" has 5 bytes,
  // hence "-5".
  EXPECT_EQ(a.value.Version, base::MD5Hex("alpha") + "-5");
  EXPECT_THAT(a.value.ContentType, StartsWith("text/plain"));
  // A folder is an object whose name ends in a slash, while its item's path, "docs", has none.
  EXPECT_THAT(names(), UnorderedElementsAreArray({"docs/", "docs/a.txt"}));
  EXPECT_EQ(body("docs/a.txt"), "alpha");
  auto head = direct->Do("HEAD", container, "docs/a.txt");
  ASSERT_TRUE(head);
  // The modification time given to CreateFile travels as object metadata. This checks its
  // presence, not its value.
  EXPECT_FALSE(head->Header("X-Object-Meta-Mtime").empty());

  // Both are taken now, in the store and in the container.
  auto again = createFile(docs.value.ID, "a.txt", "other");
  EXPECT_TRUE(base::Is(again.err, ErrExists)) << again.err;
  EXPECT_EQ(again.value.ID, a.value.ID);
  EXPECT_TRUE(base::Is(engine->CreateFolder(ctx, "root", "docs").err, ErrExists));
  // Made by someone else after the folder was last listed.
  ASSERT_TRUE(engine->List(ctx, docs.value.ID));
  // Written past the engine after the listing, so the store has no record of b.txt. The creation
  // has to find the object in the container to refuse.
  ASSERT_FALSE(direct->PutObject(container, "docs/b.txt", "theirs"));
  auto b = createFile(docs.value.ID, "b.txt", "mine");
  EXPECT_TRUE(base::Is(b.err, ErrExists)) << b.err;
  // The item that comes back describes the object found there: 6 bytes of "theirs", not the 4 of
  // "mine".
  EXPECT_EQ(b.value.Version, base::MD5Hex("theirs") + "-6");
  EXPECT_EQ(body("docs/b.txt"), "theirs");

  // A full listing of what the operations made keeps their IDs.
  ASSERT_FALSE(engine->Sync(ctx));
  EXPECT_EQ(byPath("docs").ID, docs.value.ID);
  EXPECT_EQ(byPath("docs/a.txt").ID, a.value.ID);
  EXPECT_EQ(byPath("docs/a.txt").Version, a.value.Version);
}

TEST_F(SwiftOperations, OverwritesAndMakesAConflictCopy) {
  auto a = createFile("root", "report.docx", "first");
  ASSERT_FALSE(a.err) << a.err;
  auto second = updateFile(a.value.ID, a.value.Version, "second");
  ASSERT_TRUE(second) << second.error();
  // The base version matched what the container held, so the object was replaced in place.
  EXPECT_FALSE(second->ConflictCopy);
  EXPECT_EQ(second->Item.ID, a.value.ID);
  EXPECT_EQ(body("report.docx"), "second");

  // Another client writes; this one still knows the second version.
  ASSERT_FALSE(direct->PutObject(container, "report.docx", "theirs"));
  // The base is the version of "second" but the container now holds "theirs". The update must lose
  // neither: "theirs" keeps the name and the ID, and "mine" goes to a new object beside it.
  auto third = updateFile(a.value.ID, second->Item.Version, "mine");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->Item.ID, a.value.ID);
  EXPECT_EQ(third->Item.Version, base::MD5Hex("theirs") + "-6");
  ASSERT_TRUE(third->ConflictCopy);
  // The suffix goes between the stem and the extension. It is made of the device name and the
  // fixture's time, 14:07:09 written as 140709.
  std::string copy = "report (conflicted copy from DESK-7 2025-03-05 140709).docx";
  EXPECT_EQ(third->ConflictCopy->Path, copy);
  EXPECT_EQ(body("report.docx"), "theirs");
  EXPECT_EQ(body(copy), "mine");
  EXPECT_THAT(names(), UnorderedElementsAre("report.docx", copy));
}

TEST_F(SwiftOperations, MovesAFolderOfLargeFiles) {
  // Everything above 4 bytes is uploaded in segments.
  client->ChunkSize = 4;
  auto docs = engine->CreateFolder(ctx, "root", "docs");
  ASSERT_FALSE(docs.err) << docs.err;
  auto sub = engine->CreateFolder(ctx, docs.value.ID, "sub");
  ASSERT_FALSE(sub.err) << sub.err;
  auto a = createFile(docs.value.ID, "a.txt", "alpha");
  ASSERT_FALSE(a.err) << a.err;
  auto big = createFile(sub.value.ID, "big.bin", "0123456789");
  ASSERT_FALSE(big.err) << big.err;
  auto dest = engine->CreateFolder(ctx, "root", "dest");
  ASSERT_FALSE(dest.err) << dest.err;

  // The folder is addressed by ID, with the new parent and the new name after it. The ID stays
  // while the path goes from "docs" to "dest/papers", and the contents two levels down have to
  // follow.
  auto moved = engine->Move(ctx, docs.value.ID, dest.value.ID, "papers");
  ASSERT_FALSE(moved.err) << moved.err;
  EXPECT_EQ(moved.value.ID, docs.value.ID);
  EXPECT_EQ(moved.value.Path, "dest/papers");
  std::vector<std::string> all = names();
  // Segments lie in the same container under this prefix. They are left out so that the comparison
  // covers just the names a user would see.
  std::erase_if(all, [](const std::string& n) { return n.starts_with(".file-segments/"); });
  EXPECT_THAT(all, UnorderedElementsAreArray({"dest/", "dest/papers/", "dest/papers/a.txt",
                                              "dest/papers/sub/", "dest/papers/sub/big.bin"}));
  EXPECT_EQ(body("dest/papers/sub/big.bin"), "0123456789");

  // A full listing agrees with what the move recorded.
  ASSERT_FALSE(engine->Sync(ctx));
  EXPECT_EQ(byPath("dest/papers/a.txt").ID, a.value.ID);
  EXPECT_EQ(byPath("dest/papers/sub").ID, sub.value.ID);
  Item movedBig = byPath("dest/papers/sub/big.bin");
  EXPECT_EQ(movedBig.ID, big.value.ID);
  // The size is that of the whole content, 10 bytes, although the object was uploaded in pieces.
  EXPECT_EQ(movedBig.Size, 10);

  // And the moved large object reads back in ranges across its segments.
  StringWriter out;
  // Offset 3 and length 5 select bytes 3 to 7, which lie on both sides of byte 4, where the first
  // chunk ends.
  auto got = engine->Fetch(ctx, movedBig.ID, out, 3, 5);
  ASSERT_FALSE(got.err) << got.err;
  EXPECT_EQ(out.data, "34567");

  // Moving a file back up, under a new name.
  auto file = engine->Move(ctx, a.value.ID, "root", "top.txt");
  ASSERT_FALSE(file.err) << file.err;
  EXPECT_EQ(body("top.txt"), "alpha");
  EXPECT_EQ(body("dest/papers/a.txt"), "HTTP 404");
}

TEST_F(SwiftOperations, Deletes) {
  auto dirItem = engine->CreateFolder(ctx, "root", "dir");
  ASSERT_FALSE(dirItem.err) << dirItem.err;
  auto a = createFile(dirItem.value.ID, "a.txt", "a");
  ASSERT_FALSE(a.err) << a.err;
  auto b = createFile("root", "b.txt", "b");
  ASSERT_FALSE(b.err) << b.err;

  ASSERT_FALSE(direct->PutObject(container, "b.txt", "changed"));
  // The base version is that of "b", so the delete is refused. The refusal also records the
  // container's version, which is why the lookup below finds the 7 bytes of "changed".
  EXPECT_TRUE(base::Is(engine->Delete(ctx, b.value.ID, b.value.Version, false), ErrChanged));
  EXPECT_EQ(body("b.txt"), "changed");
  Item current = byPath("b.txt");
  EXPECT_EQ(current.Version, base::MD5Hex("changed") + "-7");
  // With the refreshed version the same delete goes through; an empty error means success.
  EXPECT_FALSE(engine->Delete(ctx, b.value.ID, current.Version, false));

  // The last argument permits deleting a folder with its contents. Without it, a.txt inside is
  // enough for a refusal.
  EXPECT_TRUE(base::Is(engine->Delete(ctx, dirItem.value.ID, "", false), ErrNotEmpty));
  EXPECT_FALSE(engine->Delete(ctx, dirItem.value.ID, "", true));
  EXPECT_THAT(names(), IsEmpty());
  // The record of the file went together with its folder, so its ID no longer resolves.
  auto gone = engine->Item(ctx, a.value.ID);
  EXPECT_TRUE(!gone && base::Is(gone.error(), ErrItemNotFound));
  // Already gone: nothing to do.
  EXPECT_FALSE(engine->Delete(ctx, a.value.ID, "", false));
}

TEST_F(SwiftOperations, FetchesARangeOfTheKnownVersionOnly) {
  auto a = createFile("root", "a.txt", "0123456789");
  ASSERT_FALSE(a.err) << a.err;
  StringWriter out;
  // Offset 2 and length 3 give bytes 2 to 4.
  auto got = engine->Fetch(ctx, a.value.ID, out, 2, 3);
  ASSERT_FALSE(got.err) << got.err;
  EXPECT_EQ(out.data, "234");

  // The new content is 10 bytes long like the old, so the size cannot give the change away; the
  // hash part of the version has to.
  ASSERT_FALSE(direct->PutObject(container, "a.txt", "abcdefghij"));
  StringWriter stale;
  got = engine->Fetch(ctx, a.value.ID, stale, 2, 3);
  EXPECT_TRUE(base::Is(got.err, ErrChanged)) << got.err;
  // The version is checked before the first byte is passed on, so the caller never mixes two
  // versions in one output.
  EXPECT_EQ(stale.data, "");
  EXPECT_EQ(got.value.ID, a.value.ID);
  EXPECT_EQ(got.value.Version, base::MD5Hex("abcdefghij") + "-10");
  // The refused call recorded the new version, so the same request now succeeds. The writer was
  // still empty, hence exactly "cde".
  got = engine->Fetch(ctx, a.value.ID, stale, 2, 3);
  ASSERT_FALSE(got.err) << got.err;
  EXPECT_EQ(stale.data, "cde");

  ASSERT_TRUE(direct->Do("DELETE", container, "a.txt"));
  // A length of -1 reads to the end. The object is gone, and the fetch drops its record as well,
  // as the next lookup shows.
  got = engine->Fetch(ctx, a.value.ID, stale, 0, -1);
  EXPECT_TRUE(base::Is(got.err, ErrItemNotFound)) << got.err;
  EXPECT_FALSE(engine->Item(ctx, a.value.ID));
}

// With a password the store refuses, an operation fails with ErrBadLogin
// after one refused sign-in, however many requests it would make, in turn
// or at once: an account that locks after repeated failures is not locked
// by one upload. The next operation asks again.
TEST_F(SwiftOperations, AWrongPasswordIsTriedOncePerOperation) {
  auto docs = engine->CreateFolder(ctx, "root", "docs");
  ASSERT_FALSE(docs.err) << docs.err;
  auto a = createFile(docs.value.ID, "a.txt", "alpha");
  ASSERT_FALSE(a.err) << a.err;
  // The second engine opens the same sync.db, so this one has to let go of it first. The IDs made
  // above stay valid there.
  ASSERT_FALSE(engine->Close());

  swift::SignInCounter counter;
  auto wrong =
      std::shared_ptr<nimbo::Client>(nimbo::NewClient(user().email, user().password + "x"));
  wrong->AuthURL = counter.URL();
  wrong->ContainerName = container;
  Options options;
  options.Now = [this] { return clock.Now(); };
  auto opened = Engine::Open(std::make_shared<ClientRemote>(wrong), dir.file("sync.db"), options);
  ASSERT_TRUE(opened) << opened.error();
  // Replaces the fixture's engine, so that createFile and updateFile below go through the client
  // with the wrong password.
  engine = std::move(*opened);

  struct Case {
    const char* name;
    std::function<base::Error()> op;
  };
  StringWriter out;
  // The operations use the items made before the password went wrong. As they are all expected to
  // fail, none takes away an item that a later one needs.
  const Case cases[] = {
      {"CreateFile", [&] { return createFile(docs.value.ID, "b.txt", "beta").err; }},
      {"CreateFolder", [&] { return engine->CreateFolder(ctx, docs.value.ID, "sub").err; }},
      {"UpdateFile",
       [&] {
         auto r = updateFile(a.value.ID, a.value.Version, "again");
         return r ? base::Error() : r.error();
       }},
      {"Delete", [&] { return engine->Delete(ctx, docs.value.ID, "", true); }},
      {"Move", [&] { return engine->Move(ctx, a.value.ID, "root", "").err; }},
      {"Fetch", [&] { return engine->Fetch(ctx, a.value.ID, out, 0, -1).err; }},
      {"Sync", [&] { return engine->Sync(ctx); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across the cases, so each is measured by the difference.
    int before = counter.Refused();
    base::Error err = c.op();
    EXPECT_TRUE(base::Is(err, nimbo::ErrBadLogin)) << err;
    // Exactly one: zero would mean that the refusal of an earlier operation was remembered, and
    // two or more that one operation retried the password.
    EXPECT_EQ(counter.Refused() - before, 1);
  }
  // Every sign-in that was counted was also refused, so no operation got through with a valid
  // login.
  EXPECT_EQ(counter.SignIns(), counter.Refused());
  // The direct connection shows the container as it was before the failed operations.
  EXPECT_THAT(names(), UnorderedElementsAreArray({"docs/", "docs/a.txt"}));
  EXPECT_EQ(body("docs/a.txt"), "alpha");
}

}  // namespace
}  // namespace davevizida::syncengine
