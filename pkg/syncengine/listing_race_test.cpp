// A listing that read the container before a file operation and is applied
// after the operation recorded its outcome: the operation's records, their
// IDs and the change feed must come through it unharmed, while the listing
// still brings in what it rightly saw.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fakeremote/fake_remote.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/store.h"
#include "pkg/syncengine/testing/store_invariants.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

// A container that runs a step once, at a chosen point of the next listing:
// right after the listing has read the objects, or when the listing checks
// one of the records it lacks (after it has looked for them in the store).
// Whatever the step does happens between the listing's read and its apply,
// with no timing involved.
class RacingRemote : public testkit::FakeRemote {
 public:
  std::function<void()> step;
  // Empty: at the read; else at the Stat of this name.
  std::string atStat;
  // Set: after the Delete of this name instead, outside any listing.
  std::string afterDelete;

  base::Error Delete(const base::Context& ctx, std::string_view name) override {
    base::Error err = testkit::FakeRemote::Delete(ctx, name);
    if (!afterDelete.empty() && name == afterDelete) race();
    return err;
  }

  base::Result<nimbo::Object> Stat(const base::Context& ctx, std::string_view name) override {
    if (!atStat.empty() && name == atStat) race();
    return testkit::FakeRemote::Stat(ctx, name);
  }

  base::WithError<std::vector<nimbo::Object>> ListAll(const base::Context& ctx,
                                                      std::string_view prefix) override {
    auto out = testkit::FakeRemote::ListAll(ctx, prefix);
    // Folder deletes and moves list their own contents; only the full
    // listing races here.
    if (prefix.empty() && atStat.empty() && afterDelete.empty()) race();
    return out;
  }
  base::WithError<nimbo::DirListing> ListDir(const base::Context& ctx,
                                             std::string_view prefix) override {
    auto out = testkit::FakeRemote::ListDir(ctx, prefix);
    if (atStat.empty() && afterDelete.empty()) race();
    return out;
  }

 private:
  void race() {
    if (auto run = std::exchange(step, nullptr)) run();
  }
};

enum class Kind { kFull, kFolder };

// One engine on a small tree: docs/ holds files, a sub-folder with a file and
// an empty destination folder.
class Race {
 public:
  Race() {
    remote->PutMarker("docs");
    for (std::string name :
         {"docs/old.txt", "docs/gone.txt", "docs/changed.txt", "docs/late.txt", "docs/sub/in.txt"})
      remote->PutFile(name, "v1 of " + name, {}, "text/plain");
    remote->PutMarker("docs/sub");
    remote->PutMarker("docs/dest");
    Options options;
    options.Now = [this] { return clock.Now(); };
    auto opened = Engine::Open(remote, path, options);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return;
    engine = std::move(*opened);
    EXPECT_FALSE(engine->Sync(ctx));
    EXPECT_TRUE(engine->List(ctx, id("docs")));
  }

  // The ID recorded at a path, empty when there is none.
  std::string id(const std::string& path) {
    auto all = recorded();
    auto it = all.find(path);
    return it == all.end() ? "" : it->second;
  }
  // Every live record: path -> ID.
  std::map<std::string, std::string> recorded() {
    std::map<std::string, std::string> out;
    auto all = engine->Changes(ctx, "", 24h * 365);
    EXPECT_FALSE(all.err) << all.err;
    for (const Change& c : all.value.changes) out[c.Item->Path] = c.ID;
    return out;
  }
  std::string version(const std::string& path) {
    auto it = engine->ItemByPath(ctx, path);
    return it ? it->Version : "<" + it.error().Text() + ">";
  }
  base::Error listing(Kind kind) {
    if (kind == Kind::kFull) return engine->Sync(ctx);
    // Stale, so that List lists the folder again.
    clock.Advance(31s);
    auto listed = engine->List(ctx, id("docs"));
    return listed ? base::Error() : listed.error();
  }
  std::vector<std::string> violations() {
    (void)engine->Close();
    engine.reset();
    auto st = openStore(path, 1s);
    if (!st) return {st.error().Text()};
    return storeViolations(**st);
  }

  base::Context ctx;
  TempDir dir;
  std::string path = dir.file("sync.db");
  testkit::FakeClock clock{base::Time::Date(2025, 3, 5, 14, 7, 9, 0)};
  std::shared_ptr<RacingRemote> remote = std::make_shared<RacingRemote>();
  std::unique_ptr<Engine> engine;
};

// What an operation recorded: paths that must keep these IDs, and paths that
// it vacated, which no listing older than it may bring back.
struct Outcome {
  std::map<std::string, std::string> kept;
  std::vector<std::string> vacated;
  // A file whose new version the operation recorded.
  std::string updated, version;
};

struct Case {
  std::string name;
  std::function<Outcome(Race&, Kind)> op;
};

std::vector<Case> cases() {
  return {
      {"CreateFile",
       [](Race& r, Kind) {
         base::StringReader body("new");
         auto made =
             r.engine->CreateFile(r.ctx, r.id("docs"), "new.txt", body, 3, base::Time::Unix(1, 0));
         EXPECT_FALSE(made.err) << made.err;
         return Outcome{{{"docs/new.txt", made.value.ID}}, {}, "", ""};
       }},
      {"CreateFolder",
       [](Race& r, Kind) {
         auto made = r.engine->CreateFolder(r.ctx, r.id("docs"), "newdir");
         EXPECT_FALSE(made.err) << made.err;
         return Outcome{{{"docs/newdir", made.value.ID}}, {}, "", ""};
       }},
      {"MoveFile",
       [](Race& r, Kind) {
         std::string old = r.id("docs/old.txt");
         auto moved = r.engine->Move(r.ctx, old, "", "renamed.txt");
         EXPECT_FALSE(moved.err) << moved.err;
         EXPECT_EQ(moved.value.ID, old);
         return Outcome{{{"docs/renamed.txt", old}}, {"docs/old.txt"}, "", ""};
       }},
      {"MoveFileToAnotherFolder",
       [](Race& r, Kind) {
         std::string old = r.id("docs/old.txt");
         auto moved = r.engine->Move(r.ctx, old, r.id("docs/dest"), "");
         EXPECT_FALSE(moved.err) << moved.err;
         return Outcome{{{"docs/dest/old.txt", old}}, {"docs/old.txt"}, "", ""};
       }},
      {"MoveFolder",
       [](Race& r, Kind) {
         std::string sub = r.id("docs/sub"), in = r.id("docs/sub/in.txt");
         auto moved = r.engine->Move(r.ctx, sub, "", "moved");
         EXPECT_FALSE(moved.err) << moved.err;
         return Outcome{{{"docs/moved", sub}, {"docs/moved/in.txt", in}},
                        {"docs/sub", "docs/sub/in.txt"},
                        "",
                        ""};
       }},
      {"DeleteFile",
       [](Race& r, Kind) {
         EXPECT_FALSE(r.engine->Delete(r.ctx, r.id("docs/old.txt"), "", false));
         return Outcome{{}, {"docs/old.txt"}, "", ""};
       }},
      {"DeleteFolder",
       [](Race& r, Kind) {
         EXPECT_FALSE(r.engine->Delete(r.ctx, r.id("docs/sub"), "", true));
         return Outcome{{}, {"docs/sub", "docs/sub/in.txt"}, "", ""};
       }},
      {"UpdateFile",
       [](Race& r, Kind) {
         std::string old = r.id("docs/old.txt");
         base::StringReader body("v2");
         auto updated = r.engine->UpdateFile(r.ctx, old, "", body, 2, base::Time::Unix(1, 0));
         EXPECT_TRUE(updated) << updated.error();
         std::string version = updated ? updated->Item.Version : "";
         return Outcome{{{"docs/old.txt", old}}, {}, "docs/old.txt", version};
       }},
      // A listing of the other kind that read the container later.
      {"NewerListing",
       [](Race& r, Kind kind) {
         r.remote->Remove("docs/late.txt");
         EXPECT_FALSE(r.listing(kind == Kind::kFull ? Kind::kFolder : Kind::kFull));
         return Outcome{{}, {"docs/late.txt"}, "", ""};
       }},
  };
}

TEST(ListingRace, OperationsRecordedDuringAListingSurviveIt) {
  for (auto [kind, at] :
       std::vector<std::pair<Kind, std::string>>{{Kind::kFull, ""},
                                                 {Kind::kFull, "docs/gone.txt"},
                                                 {Kind::kFolder, ""},
                                                 {Kind::kFolder, "docs/gone.txt"}})
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(kind == Kind::kFull ? "full listing, " : "folder listing, ") +
                   (at.empty() ? "at its read, " : "at its check, ") + c.name);
      Race r;
      ASSERT_TRUE(r.engine);
      std::string gone = r.id("docs/gone.txt");
      ASSERT_FALSE(gone.empty());
      // What the listing rightly sees: one file gone, one changed.
      r.remote->Remove("docs/gone.txt");
      r.remote->PutFile("docs/changed.txt", "v2", {}, "text/plain");
      std::string anchor = r.engine->Anchor();

      Outcome want;
      bool ran = false;
      r.remote->atStat = at;
      r.remote->step = [&] {
        want = c.op(r, kind);
        ran = true;
      };
      ASSERT_FALSE(r.listing(kind));
      ASSERT_TRUE(ran);

      auto check = [&](const std::string& when) {
        SCOPED_TRACE(when);
        auto all = r.recorded();
        for (const auto& [path, id] : want.kept) {
          EXPECT_FALSE(id.empty()) << path;
          EXPECT_EQ(all[path], id) << path;
        }
        for (const std::string& path : want.vacated) EXPECT_FALSE(all.contains(path)) << path;
        if (!want.updated.empty()) {
          EXPECT_EQ(r.version(want.updated), want.version);
        }
        EXPECT_FALSE(all.contains("docs/gone.txt"));
        EXPECT_EQ(r.version("docs/changed.txt"), "1b267619c4812cc46ee281747884ca50-2");

        auto feed = r.engine->Changes(r.ctx, anchor, 24h * 365);
        ASSERT_FALSE(feed.err) << feed.err;
        bool goneDeleted = false;
        for (const Change& ch : feed.value.changes) {
          goneDeleted |= ch.Deleted && ch.ID == gone;
          for (const auto& [path, id] : want.kept)
            EXPECT_FALSE(ch.Deleted && ch.ID == id) << "deletion of " << path;
          if (!ch.Item) continue;
          for (const std::string& path : want.vacated)
            EXPECT_NE(ch.Item->Path, path) << "brought back";
        }
        EXPECT_TRUE(goneDeleted);
      };
      check("after the racing listing");
      // A listing that read the container after the operation agrees.
      ASSERT_FALSE(r.engine->Sync(r.ctx));
      check("after the next listing");
      EXPECT_THAT(r.violations(), IsEmpty());
    }
}

// The listing leaves alone only what was written after it began: a record
// written before it and lacking from the container still goes.
TEST(ListingRace, WritesBeforeTheListingDoNotProtect) {
  Race r;
  ASSERT_TRUE(r.engine);
  base::StringReader body("x");
  auto made = r.engine->CreateFile(r.ctx, r.id("docs"), "early.txt", body, 1, {});
  ASSERT_FALSE(made.err) << made.err;
  r.remote->Remove("docs/early.txt");
  // A listing in flight beside the write does not make it protected for the
  // listings that begin after it.
  r.remote->step = [&] {
    base::StringReader again("y");
    ASSERT_FALSE(r.engine->CreateFile(r.ctx, r.id("docs"), "later.txt", again, 1, {}).err);
  };
  ASSERT_FALSE(r.engine->Sync(r.ctx));
  EXPECT_FALSE(r.id("docs/later.txt").empty());
  r.remote->Remove("docs/later.txt");
  for (Kind kind : {Kind::kFolder, Kind::kFull}) ASSERT_FALSE(r.listing(kind));
  EXPECT_EQ(r.id("docs/early.txt"), "");
  EXPECT_EQ(r.id("docs/later.txt"), "");
  EXPECT_THAT(r.violations(), IsEmpty());
}

// A listing that reads the container after a move has copied and deleted,
// and is applied before the move records itself: the move still records under
// its IDs, with no deletion of them in the feed.
TEST(ListingRace, AListingBetweenAMoveAndItsRecord) {
  struct Move {
    std::string from, to, lastDeleted;
    std::vector<std::pair<std::string, std::string>> below;  // old, new
  };
  for (Kind kind : {Kind::kFull, Kind::kFolder}) {
    for (const Move& m :
         {Move{"docs/old.txt", "docs/new.txt", "docs/old.txt", {}},
          Move{
              "docs/sub", "docs/moved", "docs/sub/", {{"docs/sub/in.txt", "docs/moved/in.txt"}}}}) {
      SCOPED_TRACE(std::string(kind == Kind::kFull ? "full listing, " : "folder listing, ") +
                   m.from);
      Race r;
      ASSERT_TRUE(r.engine);
      std::map<std::string, std::string> want{{m.to, r.id(m.from)}};
      for (const auto& [from, to] : m.below) want[to] = r.id(from);
      std::string anchor = r.engine->Anchor();
      r.remote->afterDelete = m.lastDeleted;
      bool ran = false;
      r.remote->step = [&] {
        EXPECT_FALSE(r.listing(kind));
        ran = true;
      };
      auto moved = r.engine->Move(r.ctx, want[m.to], "", std::string(lastElement(m.to)));
      ASSERT_TRUE(ran);
      ASSERT_FALSE(moved.err) << moved.err;
      ASSERT_FALSE(r.engine->Sync(r.ctx));

      auto all = r.recorded();
      for (const auto& [path, id] : want) EXPECT_EQ(all[path], id) << path;
      EXPECT_FALSE(all.contains(m.from));
      auto feed = r.engine->Changes(r.ctx, anchor, 24h * 365);
      ASSERT_FALSE(feed.err) << feed.err;
      for (const Change& c : feed.value.changes)
        for (const auto& [path, id] : want) EXPECT_FALSE(c.Deleted && c.ID == id) << path;
      EXPECT_THAT(r.violations(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace davevizida::syncengine
