// Whole plans carried out by the executor over the placeholder file system on
// the simulated platform: against the in-memory container and against the
// local OpenStack Swift. Other programs are simulated ones with their own
// process IDs, and placeholders are filled through FETCH_DATA from Nimbo.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/matchers.h"
#include "internal/testkit/swift/swift_env.h"
#include "internal/winsync/executor.h"
#include "internal/winsync/plan.h"
#include "internal/winsync/testing/exec_world.h"
#include "internal/winsync/testing/win_world.h"
#include "pkg/nimbo/client.h"

namespace davevizida::winsync {
namespace {

namespace pf = platform;
namespace swift = testkit::swift;
using ::testing::IsEmpty;

// What a placeholder's fetch sends: the item's content as the engine reads
// it from Nimbo.
class stringWriter final : public syncengine::Writer {
 public:
  base::Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

// The executor's world with the Windows view in place of the double.
class winPlans {
 public:
  explicit winPlans(std::unique_ptr<execWorld> world)
      : x(std::move(world)), ww(nullptr, x->logs.logger()) {
    if (ww.setupError()) return;
    x->view = ww.fs.get();
    ww.serveFrom([this](const Identity& id) -> base::Result<std::string> {
      stringWriter w;
      base::WithError<syncengine::Item> got = x->eng->Fetch(x->ctx, id.ID, w, 0, -1);
      if (got.err) return base::Fail(got.err);
      return w.out;
    });
    EXPECT_OK(ww.connect());
  }

  // One full reconcile, as the syncer runs it: scan, index, plan, execute.
  runResult pass() {
    auto scanned = ww.fs->Scan("");
    EXPECT_OK(scanned);
    if (!scanned) return {};
    markDirty(*scanned);
    x->idx.refresh("", *scanned);
    EXPECT_OK(x->eng->Sync(x->ctx));
    base::WithError<syncengine::ChangeBatch> all = x->eng->Changes(x->ctx, "", base::Duration(0));
    EXPECT_OK(all.err);
    std::vector<syncengine::Item> items;
    for (const syncengine::Change& c : all.value.changes)
      if (!c.Deleted && c.Item) items.push_back(*c.Item);
    plan p = planFull(*scanned, std::move(items),
                      [this](std::string_view path) { return x->idx.at(path); });
    runResult r = x->run(p.actions, p.problems, p.again, p.drift);
    EXPECT_THAT(x->track.snapshot(0).Problems, IsEmpty());
    return r;
  }
  LocalEntry at(const std::string& path) {
    LookupResult r = ww.fs->Lookup(path);
    EXPECT_TRUE(r.found) << path << ": " << r.err;
    return r.entry;
  }
  // The content Nimbo holds at the path.
  std::string remoteData(const std::string& path) {
    auto item = x->eng->ItemByPath(x->ctx, path);
    if (!item) return "<" + item.error().Text() + ">";
    stringWriter w;
    base::WithError<syncengine::Item> got = x->eng->Fetch(x->ctx, item->ID, w, 0, -1);
    if (got.err) return "<" + got.err.Text() + ">";
    return w.out;
  }
  // Bound to Nimbo's item at the path, in sync, with the item's identity.
  void expectBound(const std::string& path) {
    LocalEntry e = at(path);
    EXPECT_TRUE(e.Placeholder && e.InSync) << path;
    auto item = x->eng->ItemByPath(x->ctx, path);
    ASSERT_OK(item);
    EXPECT_EQ(e.Identity, identityOf(*item)) << path;
    EXPECT_EQ(x->idx.at(path), identityOf(*item)) << path;
  }

  std::unique_ptr<execWorld> x;
  winWorld ww;
};

// The road of the native folder's files, over the in-memory container.
TEST(ExecutorWinFSTest, AWholePlanRunsOverThePlaceholderFileSystem) {
  winPlans t(std::make_unique<execWorld>());
  if (t.ww.setupError())
    GTEST_SKIP() << "no simulated Windows volume here: " << t.ww.setupError().Text();
  execWorld& x = *t.x;
  pf::SimProgram editor(*t.ww.sim, 901);
  base::Time modified = base::Time::Unix(1741180000, 0);
  x.store->PutMarker("Docs");
  x.store->PutFile("Docs/a.txt", "alpha", modified);
  x.store->PutFile("b.txt", std::string(10000, 'b'), modified);
  ASSERT_OK(editor.WriteAll(t.ww.win("new.txt"), "fresh content"));

  runResult r = t.pass();
  EXPECT_EQ(r.failed, 0);
  // Placeholders with the items' sizes and times, online only.
  LocalEntry a = t.at("Docs/a.txt");
  EXPECT_TRUE(a.Placeholder && a.InSync && a.Online);
  EXPECT_EQ(a.Size, 5);
  EXPECT_EQ(a.ModTime,
            x.eng->ItemByPath(x.ctx, "Docs/a.txt").value_or(syncengine::Item()).Modified);
  EXPECT_EQ(t.at("b.txt").Size, 10000);
  t.expectBound("Docs");
  t.expectBound("Docs/a.txt");
  // The new file went up and ends a placeholder in sync through its own
  // handle, with its data kept.
  t.expectBound("new.txt");
  EXPECT_EQ(t.remoteData("new.txt"), "fresh content");
  EXPECT_FALSE(t.at("new.txt").Online);
  EXPECT_EQ(t.ww.fetches(), 0) << "nothing was read to make the plan";

  // Another program edits it: modified, and it goes up again.
  ASSERT_OK(editor.WriteAll(t.ww.win("new.txt"), "fresh content, edited"));
  EXPECT_EQ(pending(t.at("new.txt")), kPendingModified);
  r = t.pass();
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(t.remoteData("new.txt"), "fresh content, edited");
  t.expectBound("new.txt");

  // Freed here, it reads back whole through FETCH_DATA from Nimbo.
  ASSERT_OK(t.ww.fs->Dehydrate("new.txt"));
  EXPECT_TRUE(t.at("new.txt").Online);
  EXPECT_EQ(editor.ReadAll(t.ww.win("new.txt")).value_or("<failed>"), "fresh content, edited");
  EXPECT_EQ(editor.ReadAll(t.ww.win("b.txt")).value_or("<failed>"), std::string(10000, 'b'));
  EXPECT_GE(t.ww.fetches(), 2);
  t.expectBound("new.txt");

  // Nimbo changes: the file that was read is refreshed, the deleted one goes.
  x.store->PutFile("b.txt", "shorter", base::Time::Unix(1741190000, 0));
  x.store->Remove("Docs/a.txt");
  r = t.pass();
  EXPECT_EQ(r.failed, 0);
  LocalEntry b = t.at("b.txt");
  EXPECT_EQ(b.Size, 7);
  EXPECT_TRUE(b.Online);
  t.expectBound("b.txt");
  EXPECT_EQ(editor.ReadAll(t.ww.win("b.txt")).value_or("<failed>"), "shorter");
  EXPECT_FALSE(t.ww.fs->Lookup("Docs/a.txt").found);
  t.expectBound("Docs");

  // Nothing left to do.
  r = t.pass();
  EXPECT_EQ(r.done, 0);
  EXPECT_EQ(r.failed, 0);
}

class ExecutorWinFSSwiftTest : public swift::SwiftTest {
 protected:
  void SetUp() override {
    SwiftTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    container = swift::UniqueContainer("winfs");
    auto d = swift::Direct::SignIn(user());
    ASSERT_TRUE(d) << d.error().Text();
    direct.emplace(std::move(*d));
    ASSERT_FALSE(direct->CreateContainer(container));
  }
  void TearDown() override {
    t.reset();
    if (direct) base::Ignore(direct->DeleteContainer(container));  // a leftover only takes room
  }
  std::string get(const std::string& name) {
    auto got = direct->Do("GET", container, name);
    if (!got) return "<" + got.error().Text() + ">";
    if (got->status != 200) return "<HTTP " + std::to_string(got->status) + ">";
    return got->body;
  }

  std::string container;
  std::optional<swift::Direct> direct;
  std::unique_ptr<winPlans> t;
};

TEST_F(ExecutorWinFSSwiftTest, AWholePlanRunsAgainstTheLocalSwift) {
  constexpr int64_t kChunk = 4096;
  std::shared_ptr<nimbo::Client> client = nimbo::NewClient(user().email, user().password);
  client->AuthURL = env().authURL;
  client->ContainerName = container;
  client->ChunkSize = kChunk;
  t = std::make_unique<winPlans>(
      std::make_unique<execWorld>(std::make_shared<syncengine::ClientRemote>(client), kChunk));
  if (t->ww.setupError())
    GTEST_SKIP() << "no simulated Windows volume here: " << t->ww.setupError().Text();
  pf::SimProgram editor(*t->ww.sim, 902);
  const std::string theirs(9000, 't');  // three segments
  ASSERT_FALSE(direct->PutObject(container, "Shared/theirs.bin", theirs, {}));
  const std::string mine(10000, 'm');
  ASSERT_OK(editor.WriteAll(t->ww.win("mine.bin"), mine));

  runResult r = t->pass();
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(get("mine.bin"), mine);
  t->expectBound("mine.bin");
  LocalEntry e = t->at("Shared/theirs.bin");
  EXPECT_TRUE(e.Placeholder && e.InSync && e.Online);
  EXPECT_EQ(e.Size, 9000);
  EXPECT_EQ(editor.ReadAll(t->ww.win("Shared/theirs.bin")).value_or("<failed>"), theirs);

  ASSERT_OK(editor.WriteAll(t->ww.win("mine.bin"), mine + "+"));
  r = t->pass();
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(get("mine.bin"), mine + "+");
  t->expectBound("mine.bin");
  ASSERT_OK(t->ww.fs->Dehydrate("mine.bin"));
  EXPECT_EQ(editor.ReadAll(t->ww.win("mine.bin")).value_or("<failed>"), mine + "+");
}

}  // namespace
}  // namespace davevizida::winsync
