// The single-record probes: Confirm, ConfirmFolder and DropIfGone bring one
// record in line with what the container holds.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/logger.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fakeremote/fake_remote.h"
#include "pkg/nimbo/errors.h"
#include "pkg/nimbo/reader.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/store.h"
#include "pkg/syncengine/testing/fake_engine_fixture.h"
#include "pkg/syncengine/testing/store_invariants.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;

base::Error serverError() {
  return base::MakeError<nimbo::HTTPError>("HEAD", "x", 503, "busy");
}

class ProbesTest : public FakeEngineTest<> {
 protected:
  // Asks the store alone; no container call.
  bool recorded(const std::string& id) { return engine->Item(ctx, id).has_value(); }
};

TEST_F(ProbesTest, ConfirmRecordsAFileNoListingHasShown) {
  remote->PutFile("docs/a.txt", "hello", {}, "text/plain");
  remote->Unlisted("docs/a.txt");
  Engine::Confirmed got = engine->Confirm(ctx, "docs//a.txt");
  ASSERT_FALSE(got.err) << got.err;
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.item.Path, "docs/a.txt");
  EXPECT_EQ(got.item.Size, 5);
  EXPECT_FALSE(got.item.ID.empty());
  EXPECT_TRUE(recorded(got.item.ID));
  // Confirming again keeps the ID.
  EXPECT_EQ(engine->Confirm(ctx, "docs/a.txt").item.ID, got.item.ID);
}

TEST_F(ProbesTest, ProbesOfMissingThingsFindNothingWithoutError) {
  Engine::Confirmed file = engine->Confirm(ctx, "nothing.txt");
  EXPECT_FALSE(file.found);
  EXPECT_FALSE(file.err);
  EXPECT_TRUE(file.item.ID.empty());
  // Files below a path without a marker do not make it a folder.
  remote->PutFile("photos/1.jpg", "x");
  Engine::Confirmed folder = engine->ConfirmFolder(ctx, "photos");
  EXPECT_FALSE(folder.found);
  EXPECT_FALSE(folder.err);
}

TEST_F(ProbesTest, ConfirmFolderRecordsAMarkedFolderAndTheRoot) {
  remote->PutMarker("music/");
  Engine::Confirmed got = engine->ConfirmFolder(ctx, "music/");
  ASSERT_FALSE(got.err) << got.err;
  EXPECT_TRUE(got.found);
  EXPECT_TRUE(got.item.IsFolder);
  EXPECT_EQ(got.item.Path, "music");
  Engine::Confirmed root = engine->ConfirmFolder(ctx, "");
  EXPECT_TRUE(root.found);
  EXPECT_EQ(root.item.ID, engine->Root().ID);
  // A file standing where a marker would be is no folder.
  remote->PutFile("notes", "text");
  EXPECT_FALSE(engine->ConfirmFolder(ctx, "notes").found);
}

TEST_F(ProbesTest, ProbeFailuresAreReturnedNotHidden) {
  remote->PutFile("a.txt", "x");
  remote->PutMarker("f/");
  remote->Fail("Stat", serverError());
  Engine::Confirmed file = engine->Confirm(ctx, "a.txt");
  EXPECT_FALSE(file.found);
  EXPECT_TRUE(base::As<nimbo::HTTPError>(file.err));
  Engine::Confirmed folder = engine->ConfirmFolder(ctx, "f");
  EXPECT_FALSE(folder.found);
  EXPECT_TRUE(base::As<nimbo::HTTPError>(folder.err));
  remote->Fail("Stat", {});
}

TEST_F(ProbesTest, DropIfGoneForgetsOnlyFilesWhoseObjectIsGone) {
  remote->PutFile("keep.txt", "1");
  remote->PutFile("gone.txt", "2");
  remote->PutMarker("dir/");
  ASSERT_FALSE(engine->Sync(ctx));
  std::string keep = engine->ItemByPath(ctx, "keep.txt")->ID;
  std::string gone = engine->ItemByPath(ctx, "gone.txt")->ID;
  std::string folder = engine->ItemByPath(ctx, "dir")->ID;
  remote->Remove("gone.txt");
  remote->Remove("dir/");

  auto kept = engine->DropIfGone(ctx, keep);
  EXPECT_FALSE(kept.value);
  EXPECT_FALSE(kept.err);
  auto dropped = engine->DropIfGone(ctx, gone);
  EXPECT_TRUE(dropped.value);
  EXPECT_FALSE(dropped.err);
  EXPECT_FALSE(recorded(gone));
  EXPECT_TRUE(recorded(keep));
  auto dir = engine->DropIfGone(ctx, folder);
  EXPECT_FALSE(dir.value) << "folders are never dropped here";
  EXPECT_FALSE(engine->DropIfGone(ctx, "").value) << "nor the root";
  auto unknown = engine->DropIfGone(ctx, "0123456789abcdef01234567");
  EXPECT_TRUE(unknown.value);
  EXPECT_FALSE(unknown.err);
}

TEST_F(ProbesTest, DropIfGoneKeepsTheRecordWhenTheCheckFails) {
  remote->PutFile("a.txt", "1");
  ASSERT_FALSE(engine->Sync(ctx));
  std::string id = engine->ItemByPath(ctx, "a.txt")->ID;
  remote->Remove("a.txt");
  remote->Fail("Stat", serverError());
  auto got = engine->DropIfGone(ctx, id);
  EXPECT_FALSE(got.value);
  EXPECT_TRUE(base::As<nimbo::HTTPError>(got.err));
  remote->Fail("Stat", {});
  EXPECT_TRUE(recorded(id));
}

// Runs a callback once, just before the first read or check of an object,
// as another task could between the engine's lookup and the container's
// answer.
class RacingRemote : public testkit::FakeRemote {
 public:
  std::function<void()> Before;
  base::Result<nimbo::Download> Get(const base::Context& ctx, std::string_view name, int64_t offset,
                                    int64_t length) override {
    race();
    return testkit::FakeRemote::Get(ctx, name, offset, length);
  }
  base::Result<nimbo::Object> Stat(const base::Context& ctx, std::string_view name) override {
    race();
    return testkit::FakeRemote::Stat(ctx, name);
  }

 private:
  void race() {
    if (auto run = std::exchange(Before, nullptr)) run();
  }
};

class DiscardWriter : public Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

// An engine over a container holding "a.txt", listed once.
struct RaceSetup {
  RaceSetup() {
    remote->PutFile("a.txt", "hello");
    Options options;
    options.Log = log.logger();
    auto opened = Engine::Open(remote, dir.file("sync.db"), options);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return;
    engine = std::move(*opened);
    EXPECT_FALSE(engine->Sync(ctx));
    auto item = engine->ItemByPath(ctx, "a.txt");
    EXPECT_TRUE(item);
    if (item) id = item->ID;
  }
  TempDir dir;
  std::shared_ptr<RacingRemote> remote = std::make_shared<RacingRemote>();
  std::unique_ptr<Engine> engine;
  base::Context ctx;
  std::string id;
  logging::Capture log;
};

// A file moved while a read or a check of its old name is on the way must
// keep its record: the old name's absence says nothing about the record,
// which now lives at the new name.
TEST(ProbesRace, AMoveMeanwhileKeepsTheMovedRecord) {
  for (bool fetch : {true, false}) {
    SCOPED_TRACE(fetch ? "Fetch" : "DropIfGone");
    RaceSetup r;
    ASSERT_TRUE(r.engine);
    auto& [dir, remote, engine, ctx, id, log] = r;

    remote->Before = [&] {
      auto moved = engine->Move(ctx, id, "", "b.txt");
      ASSERT_FALSE(moved.err) << moved.err;
    };
    if (fetch) {
      DiscardWriter out;
      (void)engine->Fetch(ctx, id, out, 0, -1);
    } else {
      auto dropped = engine->DropIfGone(ctx, id);
      EXPECT_FALSE(dropped.value);
      EXPECT_FALSE(dropped.err) << dropped.err;
    }
    auto item = engine->Item(ctx, id);
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(item->Path, "b.txt");
    (void)engine->Close();
  }
}

// A move of a record while a file is being created at its name waits for
// the create, which finds the name taken; the record then moves whole.
TEST(ProbesRace, AMoveOfTheRecordACreateFindsWaitsForTheCreate) {
  RaceSetup r;
  ASSERT_TRUE(r.engine);
  auto& [dir, remote, engine, ctx, id, log] = r;

  std::jthread move;
  base::WithError<Item> moved;
  remote->Before = [&] {
    move = std::jthread([&] { moved = engine->Move(ctx, id, "", "b.txt"); });
    while (!log.Has("waiting for another operation on the same place")) std::this_thread::yield();
  };
  nimbo::BytesReader content("new");
  auto created = engine->CreateFile(ctx, "", "a.txt", content, 3, {});
  EXPECT_THAT(created.err, testkit::ErrorIs(ErrExists));
  EXPECT_EQ(created.value.ID, id);
  move.join();
  ASSERT_OK(moved.err);
  auto item = engine->Item(ctx, id);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->Path, "b.txt");
  EXPECT_FALSE(remote->Has("a.txt"));
  EXPECT_TRUE(remote->Has("b.txt"));
  (void)engine->Close();
}

}  // namespace
}  // namespace davevizida::syncengine
