// The uploads, updates and conflict copies on the real engine over an
// in-memory container, with the in-memory local file system's faults.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/testkit/matchers.h"
#include "internal/winsync/executor.h"
#include "internal/winsync/testing/exec_world.h"
#include "internal/winsync/testing/plan_fixtures.h"
#include "pkg/nimbo/errors.h"

namespace davevizida::winsync {
namespace {

using namespace fixtures;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The name conflictName() gives notes.txt on the device DESK-7 at the test world's time, 14:07:09.
// The time stands still until a test advances the clock, so the tests can compare the whole name;
// a first try (n = 1) carries no number.
const std::string kCopy = "notes (conflicted copy from DESK-7 2025-03-05 140709).txt";

// Tests with one scenario use the shared world w, which TearDown() inspects afterwards. Table
// tests build a separate execWorld for each case, so that one case's objects, index entries and
// remembered hashes cannot affect the next.
class UploadTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so the two guards in a step, closer and uploading, are
  // checked on error paths as much as on success.
  void TearDown() override {
    // Every way out of a step ends its upload and closes its file.
    EXPECT_EQ(w.track.snapshot(0).Uploading, 0);
    auto all = w.fs.Scan("");
    ASSERT_TRUE(all);
    for (const LocalEntry& e : *all) EXPECT_EQ(w.fs.OpenReaders(e.Path), 0) << e.Path;
  }

  // A new local file.
  LocalEntry local(const std::string& path, const std::string& data) {
    // The entry handed back is read from the file system after the write, so it describes the file
    // as stored rather than as the fixture built it.
    w.fs.PutFile(plainFile(path), data);
    return *w.fs.Get(path);
  }
  // A synced file changed locally: bound to item, no longer in sync.
  LocalEntry edited(const std::string& path, const syncengine::Item& item,
                    const std::string& data) {
    // The identity names the version the edit started from, while the cleared sync mark makes the
    // file a changed one. Calling this again for the same path puts the file back on the given
    // version, which the lost-answer test uses to plan twice from one base.
    LocalEntry e = notInSync(file(path, item.ID, item.Version));
    w.fs.PutFile(e, data);
    return *w.fs.Get(path);
  }
  std::string content(const std::string& name) { return content(w, name); }
  static std::string content(execWorld& world, const std::string& name) {
    auto got = world.store->Get(world.ctx, name, 0, -1);
    // A failed Get comes back as text in angle brackets, so a comparison fails with the store's
    // reason in its message instead of the test dereferencing an error.
    if (!got) return "<" + got.error().Text() + ">";
    std::string out, buf(4096, '\0');
    for (;;) {
      auto n = got->body->Read(buf.data(), buf.size());
      if (!n || *n == 0) return out;
      out.append(buf.data(), *n);
    }
  }
  std::vector<std::string> names() {
    // Names keep the order of the listing, and the callers compare with that order.
    std::vector<std::string> out;
    for (const nimbo::Object& o : w.store->ListAll(w.ctx, "").value) out.push_back(o.Name);
    return out;
  }
  std::vector<std::string> problems() {
    std::vector<std::string> out;
    // The path is put before the error text, so a message that itself names the file shows it
    // twice, as in "none.txt: refusing to upload none.txt ...".
    for (const Problem& p : w.track.snapshot(0).Problems) out.push_back(p.Path + ": " + p.Error);
    return out;
  }
  // The local file is bound to Nimbo's item at its path and holds its bytes.
  void expectBound(const std::string& path, const std::string& data) {
    // An ASSERT here leaves only this helper; the calling test carries on with its next line.
    auto e = w.fs.Get(path);
    ASSERT_TRUE(e) << path;
    EXPECT_TRUE(e->Placeholder && e->InSync) << path;
    auto item = w.eng->ItemByPath(w.ctx, path);
    ASSERT_TRUE(item) << path << ": " << item.error().Text();
    // The identity covers the version as well as the ID, so a file bound to an older version of
    // the right item fails here. The placeholder and the index are compared separately because a
    // step writes them separately.
    EXPECT_EQ(e->Identity, identityOf(*item)) << path;
    EXPECT_EQ(w.idx.at(path), identityOf(*item)) << path;
    EXPECT_EQ(w.fs.Data(path), data) << path;
    EXPECT_EQ(content(item->Path), data) << path;
  }
  // Returns the step's error object itself. run() leaves only counts and message text behind,
  // which is not enough to test an error with base::Is().
  base::Error step(const Action& a) {
    executor x = w.make();
    return x.doAction(w.ctx, a);
  }

  // GoogleTest makes a new fixture object for each test, so w starts fresh. Within a test it
  // outlives the single runs: the store, the index and the remembered hashes carry over from one
  // w.run() to the next, and the second-pass tests depend on that.
  execWorld w;
};

TEST_F(UploadTest, ANewFileGoesUpAndIsBoundToWhatItHolds) {
  // upload() asks parentID() for the containing folder before it sends anything, so Docs is set up
  // in Nimbo and as a bound local folder first.
  w.store->PutMarker("Docs");
  w.fs.Put(folder("Docs", w.synced("Docs").ID, "folder"));
  runResult r = w.run({act(ActionKind::kUpload, local("Docs/a.txt", "alpha"))});
  EXPECT_EQ(r.done, 1);
  expectBound("Docs/a.txt", "alpha");
  // commitUploaded() writes an empty hash once the commit succeeds; an empty entry means no
  // unfinished attempt is on record.
  EXPECT_TRUE(w.tried.get(attemptKeyNew("Docs/a.txt")).empty());
}

TEST_F(UploadTest, NewFoldersAreMadeAdoptedOrMovedAside) {
  struct Case {
    std::string name;
    std::string inNimbo;  // "", "folder" or "file"
    std::string localAfter;
    int markers;
    bool again;
  };
  // The cases follow CreateFolder()'s outcomes: success, ErrExists with a folder, and ErrExists
  // with a file. The last sends the local folder through renameAside(), which sets again because
  // the renamed folder still has to be uploaded.
  std::vector<Case> cases = {
      {"made", "", "New", 1, false},
      {"adopted", "folder", "New", 0, false},
      {"aside", "file", "New (conflicted copy from DESK-7 2025-03-05 140709)", 0, true},
  };
  for (const Case& c : cases) {
    execWorld world;
    if (c.inNimbo == "folder") world.store->PutMarker("New");
    if (c.inNimbo == "file") world.store->PutFile("New", "a file");
    world.fs.Put(plainFolder("New"));
    // The child shows that renaming the folder aside takes its contents along.
    world.fs.Put(plainFile("New/inside"));
    runResult r = world.run({act(ActionKind::kUpload, plainFolder("New"))});
    EXPECT_EQ(r.done, 1) << c.name;
    EXPECT_EQ(r.again, c.again) << c.name;
    // A folder already in Nimbo is adopted without a second marker being written; the one put
    // there by the setup is not counted.
    EXPECT_EQ(world.store->Calls("PutDirMarker"), c.markers) << c.name;
    auto e = world.fs.Get(c.localAfter);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Path, c.localAfter) << c.name;
    EXPECT_TRUE(world.fs.Get(c.localAfter + "/inside")) << c.name;
    if (c.inNimbo != "file") {
      EXPECT_TRUE(e->Placeholder && e->InSync) << c.name;
      EXPECT_EQ(e->Identity, identityOf(world.synced("New"))) << c.name;
    } else {
      // renameAside() renames and updates the index but binds nothing, so the folder is still a
      // plain one.
      EXPECT_FALSE(e->Placeholder) << c.name;
      EXPECT_EQ(content(world, "New"), "a file") << c.name;
    }
  }
}

// OpenUpload() fails before CreateFile() is reached. The run lists such a file as busy, apart from
// the done and failed counts, and reports no problem to the user.
TEST_F(UploadTest, AFileHeldOpenForWritingIsRetriedLaterAndNothingIsSent) {
  LocalEntry e = local("a.txt", "alpha");
  w.fs.HoldForWriting("a.txt");
  runResult r = w.run({act(ActionKind::kUpload, e)});
  EXPECT_THAT(r.busy, ElementsAre("a.txt"));
  EXPECT_EQ(r.done + r.failed, 0);
  EXPECT_EQ(w.remote->Puts("a.txt"), 0);
  EXPECT_THAT(problems(), IsEmpty());
}

// A Put that lands and then reports failure: the next pass finds the object
// and binds the file to it without sending it again.
TEST_F(UploadTest, AnUploadReportedAsFailedIsRecognisedByItsHash) {
  LocalEntry e = local("a.txt", "alpha");
  // One call covers one Put: in the tests below, the next Put of the same name succeeds without a
  // reset.
  w.remote->LoseAnswers("a.txt");
  runResult first = w.run({act(ActionKind::kUpload, e)});
  EXPECT_EQ(first.failed, 1);
  EXPECT_THAT(problems(), ElementsAre("a.txt: upload: connection reset by peer"));
  // The hash is taken from the bytes hashingFile passed on during the upload, here all five of
  // "alpha".
  EXPECT_EQ(w.tried.get(attemptKeyNew("a.txt")).md5, base::MD5Hex("alpha"));
  EXPECT_FALSE(w.fs.Get("a.txt")->InSync);

  runResult second = w.run({act(ActionKind::kUpload, e)});
  EXPECT_EQ(second.done, 1);
  // CreateFile() answers ErrExists, but the contents match, so upload() commits and returns before
  // it reaches the line that sets again.
  EXPECT_FALSE(second.again);
  EXPECT_EQ(w.remote->Puts("a.txt"), 1);
  expectBound("a.txt", "alpha");
  EXPECT_THAT(problems(), IsEmpty());
  EXPECT_TRUE(w.tried.get(attemptKeyNew("a.txt")).empty());
}

// Edited after its failed upload, the file goes over the object its own
// attempt left: no conflict copy of itself.
TEST_F(UploadTest, AFailedThenEditedUploadGoesOverItsOwnObject) {
  w.remote->LoseAnswers("a.txt");
  EXPECT_EQ(w.run({act(ActionKind::kUpload, local("a.txt", "alpha"))}).failed, 1);
  ASSERT_OK(w.fs.Write("a.txt", "alpha, edited", base::Time::Unix(1741180000, 0)));
  // CreateFile() now meets the object holding "alpha". The contents differ, but the remembered
  // hash matches that object's version, so overOwnAttempt() updates it with that version as the
  // base. Without the hash this would end in uploadConflictCopy().
  runResult r = w.run({act(ActionKind::kUpload, *w.fs.Get("a.txt"))});
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(w.remote->Puts("a.txt"), 2);
  EXPECT_THAT(names(), ElementsAre("a.txt"));
  expectBound("a.txt", "alpha, edited");
  EXPECT_TRUE(w.logs.Has(
      "an upload reported as failed reached Nimbo; uploading the newer content over it"));
}

// The bytes changed under the reader after a good upload: the commit is
// refused, and the key stays, so the next pass overwrites its own object.
TEST_F(UploadTest, ACommitRefusedAfterAGoodUploadKeepsTheObjectKnownAsOurs) {
  LocalEntry e = local("a.txt", "alpha");
  // The replacement is as long as the original, so comparing sizes alone would not reveal the
  // change.
  w.fs.ChangeWhileReading("a.txt", "ALPHA", 5);
  runResult first = w.run({act(ActionKind::kUpload, e)});
  EXPECT_TRUE(first.again);
  // A refused commit counts as neither done nor failed; it only asks for another pass.
  EXPECT_EQ(first.done + first.failed, 0);
  EXPECT_EQ(content("a.txt"), "alpha");
  EXPECT_FALSE(w.fs.Get("a.txt")->InSync);  // never bound to what it does not hold
  EXPECT_FALSE(w.idx.at("a.txt"));
  EXPECT_EQ(w.tried.get(attemptKeyNew("a.txt")).md5, base::MD5Hex("alpha"));

  runResult second = w.run({act(ActionKind::kUpload, *w.fs.Get("a.txt"))});
  EXPECT_EQ(second.done, 1);
  EXPECT_THAT(names(), ElementsAre("a.txt"));
  expectBound("a.txt", "ALPHA");
}

TEST_F(UploadTest, AFullStoreReachesTheProblemsAndStillMatchesItsSentinel) {
  LocalEntry e = local("a.txt", "alpha");
  // Unlike a lost answer, the refusal stays in force, so both the direct step and the run below
  // meet it.
  w.remote->Refuse("a.txt", base::MakeError<nimbo::HTTPError>("PUT", "a.txt", 413, ""));
  base::Error err = step(act(ActionKind::kUpload, e));
  // base::Wrapf() keeps the cause inside the new message, so the sentinel is still found under the
  // "upload: " prefix.
  EXPECT_TRUE(base::Is(err, nimbo::ErrStorageFull)) << err.Text();
  runResult r = w.run({act(ActionKind::kUpload, e)});
  EXPECT_EQ(r.failed, 1);
  ASSERT_EQ(problems().size(), 1u);
  EXPECT_THAT(problems()[0], StartsWith("a.txt: upload: Nimbo storage PUT \"a.txt\": HTTP 413"));
  EXPECT_THAT(w.track.snapshot(0).LastError, StartsWith("a.txt: upload: Nimbo storage PUT"));
  // Nothing was read, so nothing is remembered.
  EXPECT_TRUE(w.tried.get(attemptKeyNew("a.txt")).empty());
}

TEST_F(UploadTest, ANewFileMeetingOtherContentBecomesAConflictCopy) {
  struct Case {
    std::string name, local, copy;
    bool folderThere;
  };
  // A file in Nimbo is compared by content before the copy is made; a folder has no content to
  // compare and leads straight to the copy.
  std::vector<Case> cases = {
      {"notes.txt", "notes.txt", kCopy, false},
      {"Report.pdf", "Report.pdf", "Report (conflicted copy from DESK-7 2025-03-05 140709).pdf",
       true},
  };
  for (const Case& c : cases) {
    execWorld world;
    if (c.folderThere) {
      world.store->PutMarker(c.name);
      world.store->PutFile(c.name + "/inside", "theirs");
    } else {
      world.store->PutFile(c.name, "theirs");
    }
    world.fs.PutFile(plainFile(c.local), "mine");
    runResult r = world.run({act(ActionKind::kUpload, *world.fs.Get(c.local))});
    EXPECT_EQ(r.done, 1) << c.name;
    // upload() sets again before making the copy, because what appeared at the path was not in the
    // plan and has yet to be shown locally.
    EXPECT_TRUE(r.again) << c.name;
    EXPECT_EQ(content(world, c.copy), "mine") << c.name;
    if (!c.folderThere) {
      EXPECT_EQ(content(world, c.name), "theirs") << c.name;
    }
    // The path may be empty or hold a folder by now, but the local file must have left it.
    EXPECT_FALSE(world.fs.Get(c.local) && !world.fs.Get(c.local)->IsDir) << c.name;
    auto moved = world.fs.Get(c.copy);
    ASSERT_TRUE(moved) << c.name;
    auto copy = world.eng->ItemByPath(world.ctx, c.copy);
    ASSERT_TRUE(copy) << c.name;
    EXPECT_EQ(moved->Identity, identityOf(*copy)) << c.name;
    EXPECT_EQ(world.idx.at(c.copy), identityOf(*copy)) << c.name;
    EXPECT_TRUE(world.logs.Has("conflict: kept this computer's version as a copy")) << c.name;
  }
}

// Two conflicts at one path within a second: the second copy takes the next
// number, unless the copy there already holds the same content.
TEST_F(UploadTest, ATakenCopyNameIsBoundWhenItHoldsTheContentElseNumbered) {
  // conflictName() puts the number after the closing bracket and before the extension. The first
  // try meets kCopy with other content, so n goes from 1 to 2.
  const std::string second = "notes (conflicted copy from DESK-7 2025-03-05 140709) 2.txt";
  {
    execWorld world;
    world.store->PutFile("notes.txt", "theirs");
    world.store->PutFile(kCopy, "an earlier copy");
    world.fs.PutFile(plainFile("notes.txt"), "mine");
    runResult r = world.run({act(ActionKind::kUpload, *world.fs.Get("notes.txt"))});
    EXPECT_EQ(r.done, 1);
    EXPECT_EQ(content(world, kCopy), "an earlier copy");
    EXPECT_EQ(content(world, second), "mine");
    EXPECT_TRUE(world.fs.Get(second));
  }
  {
    execWorld world;
    world.store->PutFile("notes.txt", "theirs");
    // With equal content the loop takes the existing object as the copy and ends at n = 1, so
    // nothing is sent and no second name is tried.
    world.store->PutFile(kCopy, "mine");
    world.fs.PutFile(plainFile("notes.txt"), "mine");
    runResult r = world.run({act(ActionKind::kUpload, *world.fs.Get("notes.txt"))});
    EXPECT_EQ(r.done, 1);
    EXPECT_EQ(world.remote->Puts(kCopy), 0);
    EXPECT_FALSE(world.store->Has(second));
    auto copy = world.eng->ItemByPath(world.ctx, kCopy);
    ASSERT_TRUE(copy);
    EXPECT_EQ(world.fs.Get(kCopy)->Identity, identityOf(*copy));
  }
}

TEST_F(UploadTest, ACopyThatCannotBeRenamedLocallyStaysBoundWhereItStands) {
  w.store->PutFile("notes.txt", "theirs");
  w.fs.PutFile(plainFile("notes.txt"), "mine");
  // The rename comes after the upload and the commit, so by the time it fails the file already
  // belongs to the copy. moveToCopy() then records the copy under the old path and sets drift,
  // since the local name and Nimbo's name differ.
  w.fs.Fail("Rename", "notes.txt", base::New("access denied"));
  runResult r = w.run({act(ActionKind::kUpload, *w.fs.Get("notes.txt"))});
  EXPECT_EQ(r.failed, 1);
  EXPECT_TRUE(r.drift);
  EXPECT_THAT(problems(), ElementsAre("notes.txt: your version is safe in Nimbo as \"" + kCopy +
                                      "\", but the local file could not be renamed to match: "
                                      "access denied"));
  auto copy = w.eng->ItemByPath(w.ctx, kCopy);
  ASSERT_TRUE(copy);
  EXPECT_EQ(w.fs.Get("notes.txt")->Identity, identityOf(*copy));
  EXPECT_EQ(w.idx.at("notes.txt"), identityOf(*copy));
  EXPECT_EQ(content("notes.txt"), "theirs");
}

TEST_F(UploadTest, AFailedConflictCopyIsNotRememberedAndTheNextOneIsNamedAfresh) {
  w.store->PutFile("notes.txt", "theirs");
  w.fs.PutFile(plainFile("notes.txt"), "mine");
  w.remote->Refuse(kCopy, base::New("service unavailable"));
  runResult r = w.run({act(ActionKind::kUpload, *w.fs.Get("notes.txt"))});
  EXPECT_EQ(r.failed, 1);
  EXPECT_THAT(problems(),
              ElementsAre("notes.txt: upload conflict copy " + kCopy + ": service unavailable"));
  // uploadConflictCopy() reads the file directly, not through hashingFile, and records no attempt,
  // so a later pass has no claim on an object left under a copy's name.
  EXPECT_TRUE(w.tried.get(attemptKeyNew("notes.txt")).empty());

  // Five seconds turn 140709 into 140714, which gives a name the refusal does not cover.
  w.clock.Advance(std::chrono::seconds(5));
  r = w.run({act(ActionKind::kUpload, *w.fs.Get("notes.txt"))});
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(content("notes (conflicted copy from DESK-7 2025-03-05 140714).txt"), "mine");
}

TEST_F(UploadTest, ACollisionUploadsOverAGoneItemBindsTheSameContentOrCopiesBeside) {
  struct Case {
    std::string name;
    std::string inNimbo;  // "" when the object is gone from the store
    std::string localData;
    std::vector<std::string> names;
  };
  // The cases take collide() through DropIfGone() and upload(), through the content comparison,
  // and into uploadConflictCopy(). In the last, the copy is listed first because the space after
  // "notes" sorts before the dot.
  std::vector<Case> cases = {
      {"gone", "", "mine", {"notes.txt"}},
      {"same", "mine", "mine", {"notes.txt"}},
      {"other", "theirs", "mine", {kCopy, "notes.txt"}},
  };
  for (const Case& c : cases) {
    execWorld world;
    world.store->PutFile("notes.txt", "theirs");
    syncengine::Item there = world.synced("notes.txt");
    if (c.inNimbo.empty())
      world.store->Remove("notes.txt");
    else
      world.store->PutFile("notes.txt", c.inNimbo);
    // Rewriting the object gave it a new version, so the planned item is taken again to match it.
    if (c.inNimbo == "mine") there = world.synced("notes.txt");
    world.fs.PutFile(plainFile("notes.txt"), c.localData);
    runResult r = world.run({act(ActionKind::kUploadCollision, *world.fs.Get("notes.txt"), there)});
    EXPECT_EQ(r.done, 1) << c.name;
    // Unlike upload(), collide() does not set again for a conflict copy: the plan already knew of
    // Nimbo's item at this path.
    EXPECT_FALSE(r.again) << c.name;
    std::vector<std::string> got;
    for (const nimbo::Object& o : world.store->ListAll(world.ctx, "").value) got.push_back(o.Name);
    EXPECT_EQ(got, c.names) << c.name;
    std::string bound = c.names.size() == 2 ? kCopy : "notes.txt";
    auto item = world.eng->ItemByPath(world.ctx, bound);
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(world.fs.Get(bound)->Identity, identityOf(*item)) << c.name;
    EXPECT_EQ(content(world, bound), "mine") << c.name;
  }
}

TEST_F(UploadTest, UpdatesFollowTheVersionTheFileWasEditedFrom) {
  w.store->PutFile("same.txt", "v1");
  w.store->PutFile("base.txt", "v1");
  w.store->PutFile("moved.txt", "v1");
  // These items are taken before the store changes below, so they hold the versions the local
  // files were edited from.
  syncengine::Item same = w.synced("same.txt"), base = w.synced("base.txt"),
                   moved = w.synced("moved.txt");
  w.store->PutFile("same.txt", "v2");     // Nimbo changed to what the file holds
  w.store->PutFile("moved.txt", "them");  // Nimbo changed to something else
  syncengine::Item sameNow = w.synced("same.txt");
  runResult r = w.run({
      act(ActionKind::kUpdateRemote, edited("none.txt", base, "x"), base, ""),
      act(ActionKind::kUpdateRemote, edited("unknown.txt", item("no-id", "unknown.txt"), "x"),
          item("no-id", "unknown.txt"), "h-1"),
      act(ActionKind::kUpdateRemote, edited("same.txt", same, "v2"), same, same.Version),
      act(ActionKind::kUpdateRemote, edited("base.txt", base, "v2"), base, base.Version),
      act(ActionKind::kUpdateRemote, edited("moved.txt", moved, "mine"), moved, moved.Version),
  });
  // The three are same.txt, bound without sending, base.txt, updated in place, and moved.txt, kept
  // as a copy. none.txt fails for its empty base, and unknown.txt becomes ErrLocalChanged, which
  // counts as neither.
  EXPECT_EQ(r.done, 3);
  EXPECT_EQ(r.failed, 1);
  EXPECT_TRUE(r.again);  // the unknown item
  EXPECT_THAT(problems(),
              ElementsAre("none.txt: refusing to upload none.txt without knowing which version "
                          "it was edited from"));
  EXPECT_EQ(w.remote->Puts("none.txt"), 0);
  EXPECT_EQ(w.remote->Puts("same.txt"), 0);
  expectBound("same.txt", "v2");
  EXPECT_EQ(w.fs.Get("same.txt")->Identity, identityOf(sameNow));
  expectBound("base.txt", "v2");
  // An update keeps the item's ID and changes only its version.
  EXPECT_EQ(w.eng->ItemByPath(w.ctx, "base.txt")->ID, base.ID);

  // Both sides changed: Nimbo's version stays, the local one is the copy.
  const std::string copyName = "moved (conflicted copy from DESK-7 2025-03-05 140709).txt";
  EXPECT_EQ(content("moved.txt"), "them");
  expectBound(copyName, "mine");
  auto at = w.fs.Get("moved.txt");
  ASSERT_TRUE(at);
  // applyUpdate() created this placeholder for Nimbo's version after the local file had moved to
  // the copy's name.
  EXPECT_TRUE(at->Placeholder && at->Online);
  syncengine::Item theirs = *w.eng->ItemByPath(w.ctx, "moved.txt");
  EXPECT_EQ(at->Identity, identityOf(theirs));
  EXPECT_EQ(w.idx.at("moved.txt"), identityOf(theirs));
}

// An update whose answer was lost: the next attempt finds that it reached the
// store and goes on from there, with no conflict copy of itself.
TEST_F(UploadTest, AnUpdateReportedAsFailedContinuesFromWhatItLeft) {
  w.store->PutFile("a.txt", "v1");
  syncengine::Item v1 = w.synced("a.txt");
  w.remote->LoseAnswers("a.txt");
  runResult first =
      w.run({act(ActionKind::kUpdateRemote, edited("a.txt", v1, "v2"), v1, v1.Version)});
  EXPECT_EQ(first.failed, 1);
  EXPECT_THAT(problems(), ElementsAre("a.txt: upload changes: connection reset by peer"));
  // Updates are remembered under the item's ID, new files under their path, so the two kinds of
  // attempt do not share an entry.
  EXPECT_FALSE(w.tried.get(attemptKeyItem(v1.ID)).empty());

  // Planned again from the same base: the content is there already.
  runResult second =
      w.run({act(ActionKind::kUpdateRemote, edited("a.txt", v1, "v2"), v1, v1.Version)});
  EXPECT_EQ(second.done, 1);
  // Confirm() finds the version holding "v2" and recognises it by the remembered hash. The
  // comparison then runs against that version and matches, so the file is bound without a second
  // Put.
  EXPECT_EQ(w.remote->Puts("a.txt"), 1);
  EXPECT_THAT(names(), ElementsAre("a.txt"));
  expectBound("a.txt", "v2");
  EXPECT_TRUE(w.logs.Has("an upload reported as failed reached Nimbo; continuing from it"));

  // Lost again, then edited once more: it goes over its own version.
  syncengine::Item v2 = *w.eng->ItemByPath(w.ctx, "a.txt");
  w.remote->LoseAnswers("a.txt");
  EXPECT_EQ(
      w.run({act(ActionKind::kUpdateRemote, edited("a.txt", v2, "v3"), v2, v2.Version)}).failed, 1);
  // The plan still names v2 as the base while the store holds "v3". Since "v3" is recognised as
  // this program's own, its version replaces the base and "v4" goes up as an ordinary update
  // instead of a conflict.
  runResult third =
      w.run({act(ActionKind::kUpdateRemote, edited("a.txt", v2, "v4"), v2, v2.Version)});
  EXPECT_EQ(third.done, 1);
  EXPECT_THAT(names(), ElementsAre("a.txt"));
  expectBound("a.txt", "v4");
  EXPECT_EQ(w.eng->ItemByPath(w.ctx, "a.txt")->ID, v1.ID);
}

TEST_F(UploadTest, NimbosVersionThatCannotBeShownAfterAConflictAsksForANewPlan) {
  w.store->PutFile("a.txt", "v1");
  syncengine::Item v1 = w.synced("a.txt");
  w.store->PutFile("a.txt", "theirs");
  // This fails the last part of applyUpdate(): the upload, the binding and the rename are complete
  // by then, so the copy is checked as fully bound below.
  w.fs.Fail("CreatePlaceholders", "a.txt", base::New("disk full"));
  runResult r =
      w.run({act(ActionKind::kUpdateRemote, edited("a.txt", v1, "mine"), v1, v1.Version)});
  EXPECT_EQ(r.failed, 1);
  // The step counts as failed and still sets again, because nothing stands at a.txt locally until
  // a new plan shows Nimbo's version.
  EXPECT_TRUE(r.again);
  EXPECT_THAT(problems(), ElementsAre("a.txt: show Nimbo's version of a.txt: disk full"));
  expectBound("a (conflicted copy from DESK-7 2025-03-05 140709).txt", "mine");
}

}  // namespace
}  // namespace davevizida::winsync
