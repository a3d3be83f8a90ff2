// The uploads' outcome table on the real engine and client against the local
// OpenStack Swift, with a small chunk size so that the files go up in
// segments; checked with direct requests that bypass the client.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/matchers.h"
#include "internal/testkit/swift/swift_env.h"
#include "internal/winsync/executor.h"
#include "internal/winsync/testing/exec_world.h"
#include "internal/winsync/testing/plan_fixtures.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/errors.h"

namespace davevizida::winsync {
namespace {

namespace swift = testkit::swift;
using namespace fixtures;
using ::testing::StartsWith;

// kMine goes up as 1024 + 1024 + 452 bytes, kEdited ends with 552 and kTheirs with 352. The
// different letters and lengths keep the three contents distinct.
constexpr int64_t kChunk = 1024;
// Files of three segments.
const std::string kMine(2500, 'm');
const std::string kEdited(2600, 'e');
const std::string kTheirs(2400, 't');

// Runs the steps through an execWorld and checks the results through direct, which has its own
// sign-in. Whatever the client or the engine remembers can therefore not hide what the container
// really holds.
class ExecutorSwiftTest : public swift::SwiftTest {
 protected:
  void SetUp() override {
    SwiftTest::SetUp();
    // The base class may have skipped or failed, and a return from it does not end this function.
    // Going on would sign in without a usable environment.
    if (IsSkipped() || HasFatalFailure()) return;
    container = swift::UniqueContainer("winsync");
    auto d = swift::Direct::SignIn(user());
    ASSERT_TRUE(d) << d.error().Text();
    direct.emplace(std::move(*d));
    ASSERT_FALSE(direct->CreateContainer(container));
    fresh();
  }
  // The world goes first, so that no engine works on the container while it is deleted. direct is
  // empty when SetUp ended early, and then there is nothing to delete.
  void TearDown() override {
    w.reset();
    if (direct) base::Ignore(direct->DeleteContainer(container));  // a leftover only takes room
  }
  // A new world (engine, local folder, memory) over the same container.
  void fresh() {
    // A new client and engine know nothing of earlier uploads. The chunk size goes both to the
    // client and to the world, because the hashes of segmented files depend on where they are cut.
    std::shared_ptr<nimbo::Client> client = nimbo::NewClient(user().email, user().password);
    client->AuthURL = env().authURL;
    client->ContainerName = container;
    client->ChunkSize = kChunk;
    w = std::make_unique<execWorld>(std::make_shared<syncengine::ClientRemote>(client), kChunk);
  }

  // Writes past the counting remote, so objects placed here do not show up in Puts.
  void put(const std::string& name, const std::string& data,
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    ASSERT_FALSE(direct->PutObject(container, name, data, headers));
  }
  // A failed read comes back as text in angle brackets, so the comparison in the test fails and
  // shows the reason.
  std::string get(const std::string& name) {
    auto got = direct->Do("GET", container, name);
    if (!got) return "<" + got.error().Text() + ">";
    if (got->status != 200) return "<HTTP " + std::to_string(got->status) + ">";
    return got->body;
  }
  // The container's names without the segments.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto rows = direct->ListObjects(container);
    EXPECT_TRUE(rows) << rows.error().Text();
    // A failed listing is already recorded by the check above and gives an empty list here, which
    // avoids reading a result that is not there.
    if (rows)
      for (const swift::Row& r : *rows)
        if (!r.name.starts_with(".file-segments/")) out.push_back(r.name);
    return out;
  }
  // Hands back the entry as the file system holds it after the write, so the action is built from
  // the same state the step will meet.
  LocalEntry local(const std::string& path, const std::string& data) {
    w->fs.PutFile(plainFile(path), data);
    return *w->fs.Get(path);
  }
  // Stands for a file changed since its last sync: it is bound to the item's version but out of
  // sync, and holds other data.
  LocalEntry edited(const std::string& path, const syncengine::Item& item,
                    const std::string& data) {
    w->fs.PutFile(notInSync(file(path, item.ID, item.Version)), data);
    return *w->fs.Get(path);
  }
  // The local file is bound to Nimbo's item at its path, and both hold data.
  void expectBound(const std::string& path, const std::string& data) {
    // Follows the binding through all its places: the placeholder's identity, the engine's item,
    // the index entry, and the data on both sides. A step that updated only some of them fails
    // here.
    auto e = w->fs.Get(path);
    ASSERT_TRUE(e) << path;
    EXPECT_TRUE(e->Placeholder && e->InSync) << path;
    auto item = w->eng->ItemByPath(w->ctx, path);
    ASSERT_TRUE(item) << path << ": " << item.error().Text();
    EXPECT_EQ(e->Identity, identityOf(*item)) << path;
    EXPECT_EQ(w->idx.at(path), identityOf(*item)) << path;
    EXPECT_EQ(w->fs.Data(path), data) << path;
    EXPECT_EQ(get(path), data) << path;
  }

  std::string container;
  std::optional<swift::Direct> direct;
  std::unique_ptr<execWorld> w;
};

// Nothing lost: in every collision both contents survive, Nimbo's at its
// path and the local one under the conflict name, and the local file ends
// bound to what it holds.
TEST_F(ExecutorSwiftTest, OutcomesOfCollidingContent) {
  // A file's conflict name puts the addition before the extension, a folder's puts it at the end.
  const std::string copy = "a (conflicted copy from DESK-7 2025-03-05 140709).txt";
  const std::string folderCopy = "New (conflicted copy from DESK-7 2025-03-05 140709)";
  struct Row {
    std::string situation;
    // Sets up Nimbo and the local side and runs the steps.
    std::function<void()> run;
    // Compared in the order of the store's listing, which sorts by bytes: the conflict copy comes
    // before "a.txt" because a space sorts before a dot.
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> contents;
    // Local files bound to Nimbo's item at their path, with their content.
    std::vector<std::pair<std::string, std::string>> bound;
  };
  std::vector<Row> rows = {
      {"new file, nothing at the path",
       [&] { EXPECT_EQ(w->run({act(ActionKind::kUpload, local("a.txt", kMine))}).done, 1); },
       {"a.txt"},
       {{"a.txt", kMine}},
       {{"a.txt", kMine}}},
      {"new file, same content already there",
       [&] {
         put("a.txt", kMine);
         EXPECT_EQ(w->run({act(ActionKind::kUpload, local("a.txt", kMine))}).done, 1);
         // The step counts as done without sending anything: equal content is recognised and the
         // local file is only bound to the object.
         EXPECT_EQ(w->remote->Puts("a.txt"), 0);
       },
       {"a.txt"},
       {{"a.txt", kMine}},
       {{"a.txt", kMine}}},
      {"new file, object from this program's own failed attempt there",
       [&] {
         // The object reaches the store but the step sees a failure, so the file stays unbound
         // while its content is already in Nimbo.
         w->remote->LoseAnswers("a.txt");
         EXPECT_EQ(w->run({act(ActionKind::kUpload, local("a.txt", kMine))}).failed, 1);
         // The edit makes the local content differ from the stored object. Only the memory of the
         // earlier attempt can tell that the object is this program's own and may be overwritten,
         // so no conflict copy appears.
         ASSERT_OK(w->fs.Write("a.txt", kEdited, base::Time::Unix(1741180000, 0)));
         EXPECT_EQ(w->run({act(ActionKind::kUpload, *w->fs.Get("a.txt"))}).done, 1);
       },
       {"a.txt"},
       {{"a.txt", kEdited}},
       {{"a.txt", kEdited}}},
      {"new file, own failed attempt of the same content there",
       [&] {
         w->remote->LoseAnswers("a.txt");
         EXPECT_EQ(w->run({act(ActionKind::kUpload, local("a.txt", kMine))}).failed, 1);
         EXPECT_EQ(w->run({act(ActionKind::kUpload, *w->fs.Get("a.txt"))}).done, 1);
         // The one upload is the first run's. The second finds its own content in place and binds
         // to it without sending it again.
         EXPECT_EQ(w->remote->Puts("a.txt"), 1);
       },
       {"a.txt"},
       {{"a.txt", kMine}},
       {{"a.txt", kMine}}},
      {"new file, other content there",
       [&] {
         put("a.txt", kTheirs);
         runResult r = w->run({act(ActionKind::kUpload, local("a.txt", kMine))});
         EXPECT_EQ(r.done, 1);
         // The conflict copy changed the local tree, so a new plan is due; what stands at the
         // original path is left to it.
         EXPECT_TRUE(r.again);
       },
       {"a (conflicted copy from DESK-7 2025-03-05 140709).txt", "a.txt"},
       {{"a.txt", kTheirs}, {copy, kMine}},
       {{copy, kMine}}},
      {"new folder, folder there",
       [&] {
         // An empty object with a trailing slash and this content type is a folder's marker. The
         // local folder is bound to it, and no second object may appear.
         put("New/", "", {{"Content-Type", "application/directory"}});
         w->fs.Put(plainFolder("New"));
         EXPECT_EQ(w->run({act(ActionKind::kUpload, plainFolder("New"))}).done, 1);
         auto e = w->fs.Get("New");
         EXPECT_TRUE(e && e->InSync && e->Identity) << "New";
       },
       {"New/"},
       {},
       {}},
      {"new folder, file there",
       [&] {
         // A file and a folder are never bound to each other, so the local folder moves aside to
         // the conflict name and Nimbo's file stays untouched. The run adds no object to the
         // container.
         put("New", kTheirs);
         w->fs.Put(plainFolder("New"));
         EXPECT_EQ(w->run({act(ActionKind::kUpload, plainFolder("New"))}).done, 1);
         auto e = w->fs.Get(folderCopy);
         EXPECT_TRUE(e && e->IsDir && e->Path == folderCopy);
       },
       {"New"},
       {{"New", kTheirs}},
       {}},
      {"changed file, same content as Nimbo's current version",
       [&] {
         put("a.txt", kMine);
         syncengine::Item v1 = w->synced("a.txt");
         put("a.txt", kEdited);
         w->synced("a.txt");  // the plan was made on Nimbo's current version
         // The base is still the first version although Nimbo has moved on. Since the local edit
         // equals the current content, this is no conflict and nothing is sent.
         EXPECT_EQ(
             w->run({act(ActionKind::kUpdateRemote, edited("a.txt", v1, kEdited), v1, v1.Version)})
                 .done,
             1);
         EXPECT_EQ(w->remote->Puts("a.txt"), 0);
       },
       {"a.txt"},
       {{"a.txt", kEdited}},
       {{"a.txt", kEdited}}},
      {"changed file, Nimbo still at the base version",
       [&] {
         put("a.txt", kMine);
         syncengine::Item v1 = w->synced("a.txt");
         EXPECT_EQ(
             w->run({act(ActionKind::kUpdateRemote, edited("a.txt", v1, kEdited), v1, v1.Version)})
                 .done,
             1);
         // An update in place keeps the item's ID; a deletion followed by a new upload would show
         // here.
         EXPECT_EQ(w->eng->ItemByPath(w->ctx, "a.txt")->ID, v1.ID);
       },
       {"a.txt"},
       {{"a.txt", kEdited}},
       {{"a.txt", kEdited}}},
      {"changed file, Nimbo changed since the base",
       [&] {
         put("a.txt", kMine);
         syncengine::Item v1 = w->synced("a.txt");
         put("a.txt", kTheirs);
         // Unlike two rows above, the engine is not synced after the second put. The step itself
         // has to notice that Nimbo no longer holds the base version.
         EXPECT_EQ(
             w->run({act(ActionKind::kUpdateRemote, edited("a.txt", v1, kEdited), v1, v1.Version)})
                 .done,
             1);
         // A placeholder of Nimbo's version stands at the file's former path.
         auto at = w->fs.Get("a.txt");
         // This ends only the row's function. The checks in the loop below still run for the row.
         ASSERT_TRUE(at);
         EXPECT_TRUE(at->Placeholder && at->Online);
         EXPECT_EQ(at->Identity, identityOf(*w->eng->ItemByPath(w->ctx, "a.txt")));
       },
       {"a (conflicted copy from DESK-7 2025-03-05 140709).txt", "a.txt"},
       {{"a.txt", kTheirs}, {copy, kEdited}},
       {{copy, kEdited}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.situation);
    // Each row starts from an empty container and a new world, so neither objects nor remembered
    // attempts leak into the next. The deletion's result is ignored, but the creation must
    // succeed.
    base::Ignore(direct->DeleteContainer(container));  // the previous row's objects
    ASSERT_FALSE(direct->CreateContainer(container));
    fresh();
    row.run();
    EXPECT_EQ(names(), row.names);
    for (const auto& [name, data] : row.contents) EXPECT_EQ(get(name), data) << name;
    for (const auto& [path, data] : row.bound) expectBound(path, data);
    // No upload may still be shown as running, also in the rows whose first attempt failed.
    EXPECT_EQ(w->track.snapshot(0).Uploading, 0);
  }
}

// A store over its quota answers 413: the text reaches the problems under
// "upload: ", and the error still matches ErrStorageFull.
TEST_F(ExecutorSwiftTest, AFullContainerRefusesTheUploadAndSaysSo) {
  // The quota of 1000 bytes is below a single segment of 1024, so not even the first piece of the
  // file fits.
  auto set = direct->Do("POST", container, "", {{"X-Container-Meta-Quota-Bytes", "1000"}});
  ASSERT_TRUE(set) << set.error().Text();
  ASSERT_EQ(set->status / 100, 2) << set->status;
  LocalEntry e = local("a.txt", kMine);
  // doAction is called directly because run gives back only counts, while the error itself is
  // needed to match ErrStorageFull. The same action then goes through run to check what reaches
  // the tracker.
  executor x = w->make();
  base::Error err = x.doAction(w->ctx, act(ActionKind::kUpload, e));
  EXPECT_TRUE(base::Is(err, nimbo::ErrStorageFull)) << err.Text();
  EXPECT_THAT(err.Text(), StartsWith("upload: Nimbo storage PUT"));
  runResult r = w->run({act(ActionKind::kUpload, e)});
  EXPECT_EQ(r.failed, 1);
  Status s = w->track.snapshot(0);
  ASSERT_EQ(s.Problems.size(), 1u);
  EXPECT_THAT(s.Problems[0].Error, StartsWith("upload: Nimbo storage PUT"));
  EXPECT_THAT(s.Problems[0].Error, ::testing::HasSubstr("HTTP 413"));
  EXPECT_EQ(s.Uploading, 0);
  // The refused file stays out of sync, so it is not taken for uploaded.
  EXPECT_FALSE(w->fs.Get("a.txt")->InSync);
}

}  // namespace
}  // namespace davevizida::winsync
