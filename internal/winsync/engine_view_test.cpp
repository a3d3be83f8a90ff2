#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/testkit/fakeremote/fake_remote.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"
#include "internal/winsync/plan.h"
#include "internal/winsync/planner.h"
#include "internal/winsync/testing/plan_fixtures.h"
#include "pkg/syncengine/errors.h"

namespace davevizida::winsync {
namespace {

using namespace fixtures;

// A real engine over an in-memory container, its listings always stale so
// that every question about an unknown path lists the folder again.
class EngineViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote->PutMarker("Docs");
    remote->PutFile("Docs/a.txt", "lower");
    remote->PutFile("Docs/A.txt", "upper");
    remote->PutFile("top.txt", "top");
    syncengine::Options opt;
    opt.FolderTTL = std::chrono::nanoseconds(1);
    auto opened = syncengine::Engine::Open(remote, dir.file("sync.db"), opt);
    ASSERT_OK(opened);
    eng = std::move(*opened);
    ASSERT_OK(eng->Sync(ctx));
  }
  void TearDown() override {
    if (eng) {
      EXPECT_OK(eng->Close());
    }
  }

  base::Context ctx;
  testkit::TempDir dir;
  std::shared_ptr<testkit::FakeRemote> remote = std::make_shared<testkit::FakeRemote>();
  std::unique_ptr<syncengine::Engine> eng;
};

TEST_F(EngineViewTest, AnswersByIDAndByPathUnderFolding) {
  engineView view(ctx, *eng);
  Found root = view.byPath("");
  ASSERT_TRUE(root.found());
  EXPECT_EQ(root.item->ID, "root");
  EXPECT_FALSE(view.byID("root").found());
  EXPECT_FALSE(view.byID("").found());
  EXPECT_FALSE(view.byID("0123456789abcdef01234567").found());

  Found exact = view.byPath("Docs/a.txt");
  ASSERT_TRUE(exact.found());
  EXPECT_EQ(exact.item->Path, "Docs/a.txt");
  // No exact match: the byte-wise smallest path among the case variants,
  // found through the parent's listing (itself found under folding).
  Found folded = view.byPath("docs/A.TXT");
  ASSERT_TRUE(folded.found());
  EXPECT_EQ(folded.item->Path, "Docs/A.txt");
  EXPECT_EQ(view.byID(folded.item->ID).item->Path, "Docs/A.txt");
  EXPECT_TRUE(view.byPath("TOP.TXT").found());
  EXPECT_FALSE(view.byPath("docs/missing").found());
  // A parent that is a file answers not found without an error.
  EXPECT_FALSE(view.byPath("top.txt/x").found());
  EXPECT_FALSE(view.err());
}

TEST_F(EngineViewTest, AnEngineErrorIsKeptAndHandedBackWithThePlan) {
  const base::Error outage = base::New("Nimbo storage is unreachable");
  remote->Fail("ListDir", outage);
  engineView view(ctx, *eng);
  // The placeholder's item cannot be looked up: the plan reads that as a
  // deletion, which is why the error travels with it.
  std::vector<LocalEntry> local = {folder("Docs", "nope", "folder"),
                                   file("Docs/gone.txt", "0123456789abcdef01234567", "h-1")};
  base::WithError<plan> got = planLocal(local, view, nullptr, nullptr);
  EXPECT_THAT(got.err, testkit::ErrorIs(outage));
  // The first error is the one kept.
  view.fail(base::New("later"));
  EXPECT_THAT(view.err(), testkit::ErrorIs(outage));
}

TEST_F(EngineViewTest, PlanLocalOnAWarmEngine) {
  engineView view(ctx, *eng);
  Found a = view.byPath("Docs/a.txt");
  ASSERT_TRUE(a.found());
  std::vector<LocalEntry> local = {plainFile("Docs/a.txt"), plainFile("Docs/new.txt"),
                                   file("top.txt", "stale-id", "old-1")};
  auto exists = [](std::string_view path) { return path == "Docs"; };
  base::WithError<plan> got = planLocal(local, view, nullptr, exists);
  ASSERT_OK(got.err);
  EXPECT_FALSE(got.value.again);
  Found top = view.byPath("top.txt");
  EXPECT_EQ(
      render(got.value.actions),
      (std::vector<std::string>{
          "refresh top.txt item=" + top.item->ID + "@top.txt",
          "upload-collision Docs/a.txt item=" + a.item->ID + "@Docs/a.txt", "upload Docs/new.txt",
          "create-placeholder Docs/a.txt item=" + a.item->ID + "@Docs/a.txt"}));
}

}  // namespace
}  // namespace davevizida::winsync
