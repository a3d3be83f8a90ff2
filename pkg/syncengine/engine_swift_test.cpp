// The engine on the object-store client against the local OpenStack Swift:
// real listings, folder markers, hidden areas and large objects.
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
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Test fixture whose helpers change the container behind the engine's back and read the outcome
// through the change feed, so each expectation covers a real listing and what the store made of
// it.
class SwiftEngine : public SwiftEngineTest {
 protected:
  SwiftEngine() : SwiftEngineTest("syncengine", "", testkit::FakeClock().Now()) {}

  // Writes through the direct connection, not the engine, so the engine learns of the object only
  // from a later listing. A failed assertion ends this helper, not the calling test.
  void put(const std::string& name, const std::string& body, std::string type = "text/plain") {
    ASSERT_FALSE(direct->PutObject(container, name, body, {{"Content-Type", type}})) << name;
  }
  // A maxAge of zero makes Changes run a full Sync first, so the feed reflects what the container
  // holds now. On failure the list is empty and next gets the given anchor back.
  std::vector<std::string> feed(std::string_view anchor, std::string* next) {
    auto got = engine->Changes(ctx, anchor, 0s);
    EXPECT_FALSE(got.err) << got.err;
    *next = got.value.anchor;
    std::vector<std::string> out;
    // A deletion is written as "-" and the ID, a live item as "+" and its path; Item is
    // dereferenced only for live ones.
    for (const Change& c : got.value.changes)
      out.push_back(c.Deleted ? "-" + c.ID : "+" + c.Item->Path);
    return out;
  }
};

TEST_F(SwiftEngine, AppliesARealListing) {
  put("docs/a.txt", "alpha");
  put("docs/sub/b.txt", "bravo!");
  put("photos/", "", "application/directory");
  put(".file-segments/x/00000000", "segment");
  put(".thumbnails/t.png", "thumb");
  put(".nimbo-trash/old.txt", "old");
  put("a//b.txt", "unusable name");

  std::string anchor;
  // Neither docs nor docs/sub has a marker: both follow from the files below them. "a//b.txt"
  // cannot be stored, yet its usable ancestor "a" still appears as a folder.
  EXPECT_THAT(feed("", &anchor), UnorderedElementsAre("+docs", "+docs/a.txt", "+docs/sub",
                                                      "+docs/sub/b.txt", "+photos", "+a"));
  Item a = byPath("docs/a.txt");
  EXPECT_EQ(a.Size, 5);
  EXPECT_EQ(a.Version, base::MD5Hex("alpha") + "-5");
  EXPECT_EQ(a.ContentType, "text/plain");
  EXPECT_FALSE(a.Modified.IsZero());
  EXPECT_TRUE(byPath("photos").IsFolder);

  // The folder listings of the same container agree, ID for ID.
  clock.Advance(31s);
  // With the default FolderTTL of 30 s, the 31 s just passed make List read the folder from the
  // container again.
  auto top = engine->List(ctx, "root");
  ASSERT_TRUE(top) << top.error();
  std::vector<std::string> names;
  for (const Item& it : *top) names.push_back(it.Path);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("a", "docs", "photos"));
  auto docs = engine->List(ctx, byPath("docs").ID);
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(docs->size(), 2u);
  EXPECT_EQ(byPath("docs/a.txt").ID, a.ID);
  std::string next;
  // Had the folder listings disagreed with the full one on an item's kind, new IDs and tombstones
  // would show up here.
  EXPECT_THAT(feed(anchor, &next), IsEmpty());
}

TEST_F(SwiftEngine, ReportsChangesAfterARealChange) {
  put("keep.txt", "k");
  put("edit.txt", "before");
  put("dir/gone.txt", "g");
  std::string anchor;
  feed("", &anchor);
  // The IDs are taken before the change, because a deletion is reported by ID alone.
  Item edit = byPath("edit.txt");
  Item gone = byPath("dir/gone.txt");
  Item dirItem = byPath("dir");

  put("edit.txt", "after, longer");
  ASSERT_TRUE(direct->Do("DELETE", container, "dir/gone.txt"));
  put("new.txt", "n");
  std::string next;
  // "dir" existed only through gone.txt, so it goes with its last file; keep.txt is unchanged and
  // stays out of the feed.
  EXPECT_THAT(feed(anchor, &next),
              UnorderedElementsAre("+edit.txt", "+new.txt", "-" + gone.ID, "-" + dirItem.ID));
  Item edited = byPath("edit.txt");
  EXPECT_EQ(edited.ID, edit.ID);
  EXPECT_EQ(edited.Version, base::MD5Hex("after, longer") + "-13");
  std::string last;
  EXPECT_THAT(feed(next, &last), IsEmpty());
  // A full listing that finds nothing new leaves the anchor where it was.
  EXPECT_EQ(last, next);
}

TEST_F(SwiftEngine, LargeObjectsListWithTheirWholeSize) {
  // Ten bytes exceed a chunk of 4, so the upload is stored in segments.
  client->ChunkSize = 4;
  std::string data = "0123456789";
  nimbo::BytesReader body(data);
  base::Time own = base::Time::Date(2025, 4, 5, 6, 7, 8, 900000000);
  auto stored = client->Put(ctx, "big.bin", body, static_cast<int64_t>(data.size()),
                            "application/octet-stream", own);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_FALSE(engine->Sync(ctx));
  Item big = byPath("big.bin");
  EXPECT_EQ(big.Size, 10);
  // The version comes from the upload's result, since a segmented object's ETag is not the MD5 of
  // its whole content.
  EXPECT_EQ(big.Version, stored->Version());
  // The stored modification time travels as floating-point seconds.
  EXPECT_LT(std::chrono::abs(big.Modified.Sub(own)), 1us) << base::FormatRFC3339Nano(big.Modified);
  // The segments never show as items.
  auto top = engine->List(ctx, "root");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].ID, big.ID);
}

}  // namespace
}  // namespace davevizida::syncengine
