// The file operations on the in-memory container: names, collisions, stale
// records, conflict copies, version checks, partial failures.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fakeremote/fake_remote.h"
#include "pkg/nimbo/errors.h"
#include "pkg/syncengine/engine.h"
#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/store.h"
#include "pkg/syncengine/testing/fake_engine_fixture.h"
#include "pkg/syncengine/testing/store_invariants.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// The container, with a hook that runs right after an upload has stored its
// object: the moment between the upload and the database write.
class HookedRemote : public testkit::FakeRemote {
 public:
  // Empty unless a test sets it. It runs on the uploading thread before the result gets back to
  // the engine, so whatever it does comes before the engine records the item.
  std::function<void()> afterPut;
  base::Result<nimbo::Object> Put(const base::Context& ctx, std::string_view name,
                                  base::Reader& body, int64_t size, std::string_view contentType,
                                  const base::Time& modTime) override {
    auto put = testkit::FakeRemote::Put(ctx, name, body, size, contentType, modTime);
    // A failed upload skips the hook, as no object was stored then.
    if (put && afterPut) afterPut();
    return put;
  }
  base::Result<nimbo::Object> PutDirMarker(const base::Context& ctx,
                                           std::string_view path) override {
    auto put = testkit::FakeRemote::PutDirMarker(ctx, path);
    // Folders are uploaded through this call and not through Put, so the hook is needed here as
    // well.
    if (put && afterPut) afterPut();
    return put;
  }
};

// Collects fetched data, and can be told to fail in order to play a full disk.
class StringWriter : public Writer {
 public:
  std::string data;
  // While set, Write returns it and keeps nothing of the chunk. Assigning an empty error makes the
  // writer work again.
  base::Error fail;
  base::Error Write(std::string_view chunk) override {
    if (fail) return fail;
    data.append(chunk);
    return {};
  }
};

// A 503 answer. It says nothing about whether the object exists, so the tests can check that an
// operation hands it on as an HTTPError instead of taking it for "exists" or "not found".
base::Error serverError(std::string_view name) {
  return base::MakeError<nimbo::HTTPError>("HEAD", std::string(name), 503, "busy");
}

// Runs the engine on the hooked in-memory container. The fake clock and the device name fix the
// suffix of conflict copies to "DESK-7 2025-03-05 140709", and the clock also lets a test step
// through the waits between copy attempts.
class OperationsTest : public FakeEngineTest<HookedRemote> {
 protected:
  OperationsTest() : FakeEngineTest(base::Time::Date(2025, 3, 5, 14, 7, 9, 0)) {
    options.Clock = &clock;
    options.DeviceName = "DESK-7";
  }

  // Objects put into the container and then listed.
  void seed(const std::vector<std::pair<std::string, std::string>>& objects) {
    // A name ending in a slash becomes a folder marker, another one a text/plain file.
    for (const auto& [name, data] : objects) {
      if (name.ends_with("/"))
        remote->PutMarker(name);
      else
        remote->PutFile(name, data, {}, "text/plain");
    }
    // The sync brings the objects into the store, and resetting the calls lets a test count from
    // zero. A failed assertion here leaves just this function, not the test that called it.
    ASSERT_FALSE(engine->Sync(ctx));
    remote->ResetCalls();
  }
  // Looks for the path in the change feed from the empty anchor over the last year. A change
  // without an item is skipped, so a deletion does not count as a record.
  bool recorded(std::string_view p) {
    auto all = engine->Changes(ctx, "", 24h * 365);
    EXPECT_FALSE(all.err) << all.err;
    for (const Change& c : all.value.changes)
      if (c.Item && c.Item->Path == p) return true;
    return false;
  }
  std::string content(const std::string& name) {
    auto got = remote->Get(ctx, name, 0, -1);
    // An error comes back as text in angle brackets, so a failed comparison shows the reason
    // rather than an empty string.
    if (!got) return "<" + got.error().Text() + ">";
    std::string out;
    char buf[512];
    // Reads in pieces of up to 512 bytes until a read returns 0. A read that fails ends the loop
    // too, with what has been read so far.
    while (auto n = got->body->Read(buf, sizeof buf)) {
      if (*n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  // The size comes from the data itself. The default time is fixed, so it matters just to the test
  // that passes its own.
  base::WithError<Item> createFile(std::string_view parentID, std::string_view name,
                                   const std::string& data,
                                   base::Time modTime = base::Time::Unix(1700000000, 0)) {
    base::StringReader body(data);
    return engine->CreateFile(ctx, parentID, name, body, static_cast<int64_t>(data.size()),
                              modTime);
  }
  // An empty base asks for no version check; otherwise it is the version the caller believes is
  // current.
  base::Result<UpdateResult> updateFile(std::string_view id, std::string_view base,
                                        const std::string& data) {
    base::StringReader body(data);
    return engine->UpdateFile(ctx, id, base, body, static_cast<int64_t>(data.size()),
                              base::Time::Unix(1700000000, 0));
  }
  // The version expected for some content: the MD5 in hex, a dash and the size, so "v1" ends in
  // "-2".
  static std::string version(const std::string& data) {
    return base::MD5Hex(data) + "-" + std::to_string(data.size());
  }
};

// Names ----------------------------------------------------------------------

TEST_F(OperationsTest, RefusedNamesWriteNothing) {
  seed({{"docs/", ""}});
  std::string docs = byPath("docs").ID;
  // 255 bytes is the longest name accepted; the 256 letters in the table below are one too many.
  std::string longFolder(255, 'f');
  struct Case {
    std::string parent;  // a path
    std::string name;
  };
  // Each name goes through CreateFolder, createFile and Move. The one with a zero byte needs its
  // length of 3 spelled out, as it would otherwise end at that byte and be the valid name "a".
  // ".thumbnails" is refused just in the root, while the two other reserved names are tried at
  // both levels.
  std::vector<Case> cases = {
      {"", ""},
      {"", "."},
      {"", ".."},
      {"", "a/b"},
      {"", std::string("a\0b", 3)},
      {"", ".file-segments"},
      {"docs", ".file-segments"},
      {"", ".nimbo-trash"},
      {"docs", ".nimbo-trash"},
      {"", std::string(256, 'n')},
      {"", ".thumbnails"},
      // The store could not hold these paths after the upload.
      {"", "bad\xff"},
  };
  // 1,023 bytes: a name below it makes a path longer than any object name.
  std::string deepFolder = longFolder;
  ASSERT_FALSE(engine->CreateFolder(ctx, "root", longFolder).err);
  // Each round creates a folder inside the one before. Four names of 255 bytes and three slashes
  // make 1,023 bytes, and the marker's closing slash brings that to 1,024.
  for (char c : {'g', 'h', 'i'}) {
    std::string parent = byPath(deepFolder).ID;
    ASSERT_FALSE(engine->CreateFolder(ctx, parent, std::string(255, c)).err);
    deepFolder += "/" + std::string(255, c);
  }
  // The name itself is fine, but the path would have 1,023 + 1 + 1 = 1,025 bytes.
  cases.push_back({deepFolder, "x"});
  std::string file = createFile(docs, "f.txt", "x").value.ID;
  ASSERT_FALSE(file.empty());
  // The setup has uploaded folders and a file; the zeros at the end must count the refused names
  // alone.
  remote->ResetCalls();

  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.name));
    std::string parentID = byPath(c.parent).ID;
    // The name is quoted in the message, which keeps zero bytes and broken UTF-8 readable.
    std::string want = "invalid name: " + base::Quote(c.name);
    auto folder = engine->CreateFolder(ctx, parentID, c.name);
    EXPECT_TRUE(base::Is(folder.err, ErrInvalidName)) << folder.err;
    EXPECT_EQ(folder.err.Text(), want);
    auto created = createFile(parentID, c.name, "data");
    EXPECT_TRUE(base::Is(created.err, ErrInvalidName)) << created.err;
    EXPECT_EQ(created.err.Text(), want);
    auto moved = engine->Move(ctx, file, parentID, c.name);
    if (c.name.empty()) {
      // An empty new name keeps the old one.
      EXPECT_FALSE(moved.err) << moved.err;
      // The move has just taken f.txt to the root under its old name. Putting it back gives the
      // next case the same start.
      ASSERT_FALSE(engine->Move(ctx, file, docs, "f.txt").err);
    } else {
      EXPECT_TRUE(base::Is(moved.err, ErrInvalidName)) << moved.err;
      EXPECT_EQ(moved.err.Text(), want);
    }
  }
  // The successful moves of the empty name do not show up here, since a moved file is copied and
  // not uploaded again.
  EXPECT_EQ(remote->Calls("Put"), 0);
  EXPECT_EQ(remote->Calls("PutDirMarker"), 0);
}

// The counterparts of the refused names: exactly 255 bytes, ".thumbnails" below the root, a
// backslash as an ordinary character, three dots, and a leading dot that is not reserved.
TEST_F(OperationsTest, AcceptedNames) {
  seed({{"docs/", ""}});
  std::string docs = byPath("docs").ID;
  for (auto [parent, name] : std::vector<std::pair<std::string, std::string>>{
           {"root", std::string(255, 'n')},
           {docs, ".thumbnails"},
           {"root", "back\\slash"},
           {"root", "..."},
           {"root", ".profile"},
       }) {
    SCOPED_TRACE(name);
    auto created = createFile(parent, name, "x");
    ASSERT_FALSE(created.err) << created.err;
    EXPECT_EQ(created.value.Name, name);
    EXPECT_TRUE(remote->Has(created.value.Path));
  }
}

TEST_F(OperationsTest, ParentMustBeAFolder) {
  seed({{"a.txt", "a"}});
  std::string file = byPath("a.txt").ID;
  // A file as parent is an error that names its path, while an ID without a record gives
  // ErrItemNotFound. Both come before anything is uploaded.
  EXPECT_EQ(engine->CreateFolder(ctx, file, "x").err.Text(), "a.txt is not a folder");
  EXPECT_EQ(createFile(file, "x", "x").err.Text(), "a.txt is not a folder");
  EXPECT_TRUE(
      base::Is(engine->CreateFolder(ctx, "0123456789abcdef01234567", "x").err, ErrItemNotFound));
  EXPECT_EQ(remote->Calls("Put") + remote->Calls("PutDirMarker"), 0);
}

// CreateFolder and CreateFile ----------------------------------------------------

TEST_F(OperationsTest, CreateFolder) {
  seed({{"docs/", ""}, {"a.txt", "a"}});
  auto made = engine->CreateFolder(ctx, byPath("docs").ID, "new");
  ASSERT_FALSE(made.err) << made.err;
  EXPECT_TRUE(made.value.IsFolder);
  EXPECT_EQ(made.value.Path, "docs/new");
  EXPECT_EQ(made.value.ParentID, byPath("docs").ID);
  EXPECT_TRUE(remote->Has("docs/new/"));
  // The new folder can be looked up at once under the ID that was returned, without a sync in
  // between.
  EXPECT_EQ(byPath("docs/new").ID, made.value.ID);

  // A path that is taken gives its item, whatever its kind, and no marker.
  remote->ResetCalls();
  // A file blocks a folder of the same name just as a folder does. The ID that comes back is that
  // of the item already there.
  for (std::string name : {"docs", "a.txt"}) {
    auto again = engine->CreateFolder(ctx, "root", name);
    EXPECT_TRUE(base::Is(again.err, ErrExists)) << again.err;
    EXPECT_EQ(again.value.ID, byPath(name).ID);
  }
  EXPECT_EQ(remote->Calls("PutDirMarker"), 0);
}

TEST_F(OperationsTest, CreateFileUploads) {
  seed({{"docs/", ""}});
  // Differs from the fixture's clock, so the check on Modified shows that the caller's time is
  // kept and not the time of the upload.
  base::Time own = base::Time::Date(2024, 6, 1, 8, 30, 0, 0);
  auto made = createFile(byPath("docs").ID, "photo.png", "png bytes", own);
  ASSERT_FALSE(made.err) << made.err;
  EXPECT_EQ(made.value.Path, "docs/photo.png");
  EXPECT_EQ(made.value.Version, version("png bytes"));
  // The caller gives no type and the bytes are no real image, so the type has to come from the
  // extension.
  EXPECT_EQ(made.value.ContentType, "image/png");
  EXPECT_TRUE(made.value.Modified.Equal(own));
  EXPECT_EQ(content("docs/photo.png"), "png bytes");
  // What the creation returned is what the store holds, field for field.
  EXPECT_EQ(byPath("docs/photo.png"), made.value);
}

TEST_F(OperationsTest, CreateFileOverStaleRecordUploadsWithANewID) {
  seed({{"a.txt", "old"}});
  Item stale = byPath("a.txt");
  // Removed behind the engine's back: the store still has a record for a.txt.
  remote->Remove("a.txt");
  // Taken before the creation, so the feed read from it holds just what the creation changed.
  std::string anchor = engine->Anchor();

  auto made = createFile("root", "a.txt", "new");
  ASSERT_FALSE(made.err) << made.err;
  // The vanished file and the new one are different items that share a path. Keeping the ID would
  // make the new file look like an edit of the old, so the old ID is reported as deleted.
  EXPECT_NE(made.value.ID, stale.ID);
  EXPECT_EQ(content("a.txt"), "new");
  auto feed = engine->Changes(ctx, anchor, 24h);
  ASSERT_FALSE(feed.err) << feed.err;
  bool tombstone = false;
  for (const Change& c : feed.value.changes) tombstone |= c.Deleted && c.ID == stale.ID;
  EXPECT_TRUE(tombstone);
}

TEST_F(OperationsTest, CreateFileMeetsAnUnlistedObject) {
  seed({});
  remote->PutFile("a.txt", "theirs", base::Time::Unix(1600000000, 0), "text/plain");
  // The object can be reached by name but is missing from listings, so the List below leaves the
  // store without a record of it.
  remote->Unlisted("a.txt");
  ASSERT_TRUE(engine->List(ctx, "root"));
  remote->ResetCalls();

  auto made = createFile("root", "a.txt", "mine");
  // The check by name finds the object, nothing is uploaded over it, and it is recorded, which is
  // how the returned item gets its ID.
  EXPECT_TRUE(base::Is(made.err, ErrExists)) << made.err;
  EXPECT_EQ(made.value.Version, version("theirs"));
  EXPECT_FALSE(made.value.ID.empty());
  EXPECT_EQ(remote->Calls("Put"), 0);
  EXPECT_EQ(content("a.txt"), "theirs");
  EXPECT_TRUE(recorded("a.txt"));
}

TEST_F(OperationsTest, CreateFileOverAListedItem) {
  seed({{"a.txt", "theirs"}, {"dir/", ""}});
  // A folder at the path refuses a file just as another file does, and the recorded item comes
  // back unchanged.
  for (std::string name : {"a.txt", "dir"}) {
    auto made = createFile("root", name, "mine");
    EXPECT_TRUE(base::Is(made.err, ErrExists)) << made.err;
    EXPECT_EQ(made.value, byPath(name));
  }
  EXPECT_EQ(remote->Calls("Put"), 0);
  EXPECT_EQ(content("a.txt"), "theirs");
}

// A check that could not be made is no proof of existence, nor of absence.
TEST_F(OperationsTest, CreateFileReturnsAFailedExistenceCheck) {
  // With a record, the failed check must not confirm it; without one, it must not clear the way
  // for an upload that could overwrite something.
  for (bool withRecord : {true, false}) {
    SCOPED_TRACE(withRecord ? "recorded" : "unrecorded");
    std::string name = withRecord ? "known.txt" : "unknown.txt";
    if (withRecord) seed({{name, "theirs"}});
    remote->Fail("Stat", serverError(name));
    auto made = createFile("root", name, "mine");
    // An empty error lifts the fault, so that the checks below see the container as it is.
    remote->Fail("Stat", {});
    EXPECT_FALSE(base::Is(made.err, ErrExists)) << made.err;
    // The caller gets the server's own error, and can tell it from ErrExists and try again later.
    EXPECT_NE(base::As<nimbo::HTTPError>(made.err), nullptr) << made.err;
    EXPECT_EQ(remote->Calls("Put"), 0);
    if (withRecord) {
      EXPECT_EQ(content(name), "theirs");
      EXPECT_TRUE(recorded(name));
    } else {
      EXPECT_FALSE(remote->Has(name));
    }
  }
}

TEST_F(OperationsTest, FailedUploadLeavesNothing) {
  seed({});
  // The upload fails before an object is stored, so neither the file nor the folder may get a
  // record.
  remote->Fail("Put", serverError("a.txt"));
  EXPECT_TRUE(createFile("root", "a.txt", "x").err);
  remote->Fail("PutDirMarker", serverError("dir/"));
  EXPECT_TRUE(engine->CreateFolder(ctx, "root", "dir").err);
  EXPECT_FALSE(recorded("a.txt"));
  EXPECT_FALSE(recorded("dir"));
}

// The upload succeeds, the database write after it fails: the object is taken
// back, so neither side shows a half-created item.
TEST_F(OperationsTest, FailedRecordAfterUploadTakesTheObjectBack) {
  seed({{"docs/", ""}});
  std::string docs = byPath("docs").ID;
  // Closes the engine once the object is stored, so that the database write that follows has
  // nowhere to go.
  remote->afterPut = [this] { ASSERT_FALSE(engine->Close()); };

  auto made = createFile(docs, "a.txt", "data");
  EXPECT_TRUE(made.err);
  EXPECT_TRUE(made.value.ID.empty());
  // The object was there a moment ago, as the hook runs just after a successful upload. The failed
  // creation has deleted it again.
  EXPECT_FALSE(remote->Has("docs/a.txt"));
  // The hook closed the engine, so it is opened again. The hook is still set and makes the folder
  // fail in the same way.
  open();
  auto folder = engine->CreateFolder(ctx, docs, "sub");
  EXPECT_TRUE(folder.err);
  EXPECT_FALSE(remote->Has("docs/sub/"));

  // Cleared before the last reopening, so that no later upload would close the engine.
  remote->afterPut = nullptr;
  open();
  EXPECT_FALSE(recorded("docs/a.txt"));
  EXPECT_FALSE(recorded("docs/sub"));
  EXPECT_TRUE(recorded("docs"));
}

// UpdateFile and conflict copies -------------------------------------------------

TEST_F(OperationsTest, UpdateWithTheCurrentVersionOverwrites) {
  seed({{"a.txt", "v1"}});
  Item a = byPath("a.txt");
  // First with the matching version, then with none; both overwrite in place and keep the ID. The
  // content differs between the rounds, so each upload gives a new version.
  for (std::string base : {a.Version, std::string()}) {
    std::string data = "next " + base;
    auto got = updateFile(a.ID, base, data);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->ConflictCopy);
    EXPECT_EQ(got->Item.ID, a.ID);
    EXPECT_EQ(got->Item.Version, version(data));
    EXPECT_EQ(content("a.txt"), data);
    a = got->Item;
  }
}

TEST_F(OperationsTest, UpdateWithoutBaseIgnoresAChange) {
  seed({{"a.txt", "v1"}});
  Item a = byPath("a.txt");
  remote->PutFile("a.txt", "theirs");
  // Without a base there is nothing to compare, so the other client's "theirs" is replaced and no
  // copy is made.
  auto got = updateFile(a.ID, "", "mine");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->ConflictCopy);
  EXPECT_EQ(content("a.txt"), "mine");
}

TEST_F(OperationsTest, UpdateOfAVanishedObjectRecreatesIt) {
  seed({{"a.txt", "v1"}});
  Item a = byPath("a.txt");
  remote->Remove("a.txt");
  // The base matches nothing any more, but there is no foreign content to protect either. The
  // upload goes to the old path under the old ID instead of becoming a conflict copy.
  auto got = updateFile(a.ID, a.Version, "again");
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->ConflictCopy);
  EXPECT_EQ(got->Item.ID, a.ID);
  EXPECT_EQ(content("a.txt"), "again");
}

TEST_F(OperationsTest, UpdateOverAnotherVersionMakesAConflictCopy) {
  struct Case {
    std::string name, copy;
  };
  // The suffix goes before the last dot: "archive.tar.gz" is split into "archive.tar" and ".gz",
  // and "README" has no dot and gets it at the end. In ".profile" the leading dot is the last one,
  // so the stem is empty and the copy's name begins with a space.
  std::vector<Case> cases = {
      {"report.docx", "report (conflicted copy from DESK-7 2025-03-05 140709).docx"},
      {"README", "README (conflicted copy from DESK-7 2025-03-05 140709)"},
      {"archive.tar.gz", "archive.tar (conflicted copy from DESK-7 2025-03-05 140709).gz"},
      {".profile", " (conflicted copy from DESK-7 2025-03-05 140709).profile"},
  };
  seed({{"docs/", ""}});
  std::string docs = byPath("docs").ID;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "docs/" + c.name;
    remote->PutFile(name, "v1");
    // Records "v1", so that the next write makes the container differ from the version the update
    // is based on.
    ASSERT_FALSE(engine->Sync(ctx));
    Item item = byPath(name);
    remote->PutFile(name, "theirs", base::Time::Unix(1600000000, 0));

    auto got = updateFile(item.ID, item.Version, "mine");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->Item.ID, item.ID);
    // The item keeps its ID but now describes "theirs", in the result as well as in the store. The
    // caller's data lives in the copy, an item with its own ID in the same folder.
    EXPECT_EQ(got->Item.Version, version("theirs"));
    EXPECT_EQ(byPath(name).Version, version("theirs"));
    EXPECT_EQ(content(name), "theirs");
    ASSERT_TRUE(got->ConflictCopy);
    EXPECT_EQ(got->ConflictCopy->Name, c.copy);
    EXPECT_EQ(got->ConflictCopy->ParentID, docs);
    EXPECT_NE(got->ConflictCopy->ID, item.ID);
    EXPECT_EQ(content("docs/" + c.copy), "mine");
  }
}

TEST_F(OperationsTest, ConflictCopyWithAnOverlongNameUploadsNothing) {
  // 244 bytes, a valid name. The suffix for this device and time adds 48, and the 292 bytes of the
  // copy's name are over the limit of 255.
  std::string name = std::string(240, 'n') + ".txt";
  seed({{name, "v1"}});
  Item item = byPath(name);
  remote->PutFile(name, "theirs");
  auto got = updateFile(item.ID, item.Version, "mine");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidName)) << got.error();
  // The copy's name is checked before the upload, so the failure leaves no object behind.
  EXPECT_EQ(remote->Calls("Put"), 0);
  EXPECT_EQ(content(name), "theirs");
  // The container's version is recorded all the same.
  EXPECT_EQ(byPath(name).Version, version("theirs"));
}

TEST_F(OperationsTest, UpdateFailures) {
  seed({{"a.txt", "v1"}, {"dir/", ""}});
  Item a = byPath("a.txt");
  EXPECT_EQ(updateFile(byPath("dir").ID, "", "x").error().Text(), "dir is a folder");
  EXPECT_TRUE(base::Is(updateFile("0123456789abcdef01234567", "", "x").error(), ErrItemNotFound));
  // Without knowing the container's version, the update can tell neither a match nor a conflict,
  // so it stops before uploading.
  remote->Fail("Stat", serverError("a.txt"));
  auto got = updateFile(a.ID, a.Version, "x");
  ASSERT_FALSE(got);
  EXPECT_NE(base::As<nimbo::HTTPError>(got.error()), nullptr);
  EXPECT_EQ(remote->Calls("Put"), 0);
  remote->Fail("Stat", {});
  remote->Fail("Put", serverError("a.txt"));
  EXPECT_FALSE(updateFile(a.ID, a.Version, "x"));
  // The refused update and the failed upload both leave the record as it was, so the caller can
  // try again with the same version.
  EXPECT_EQ(byPath("a.txt"), a);
}

TEST(UpdateResultJson, LeavesOutAnAbsentCopy) {
  UpdateResult r;
  r.Item.ID = "root";
  // An absent copy leaves the key out entirely instead of writing null.
  EXPECT_FALSE(ToJSON(r).value().contains("conflict_copy"));
  r.ConflictCopy = Item();
  r.ConflictCopy->Name = "c";
  base::Json json = ToJSON(r).value();
  // "item" comes first although "conflict_copy" sorts before it, so the object has to keep the
  // order in which its keys were added.
  EXPECT_EQ(json.begin().key(), "item");
  EXPECT_EQ(json["conflict_copy"]["name"], "c");
}

// Delete ---------------------------------------------------------------------

TEST_F(OperationsTest, DeleteOfAnUnknownIDSucceeds) {
  // Deleting what is not there counts as done, so a delete can be repeated without harm.
  EXPECT_FALSE(engine->Delete(ctx, "0123456789abcdef01234567", "", false));
  // Both spellings mean the root, and permission to delete contents does not change the refusal.
  for (std::string root : {"", "root"})
    EXPECT_EQ(engine->Delete(ctx, root, "", true).Text(), "cannot delete the root folder");
}

TEST_F(OperationsTest, DeleteFolders) {
  // "fullish" begins like "full" but is its neighbour. A delete by the prefix "full" without a
  // slash would take it along.
  seed({{"empty/", ""},
        {"full/", ""},
        {"full/a.txt", "a"},
        {"full/sub/", ""},
        {"full/sub/b.txt", "b"},
        {"fullish/c.txt", "c"}});
  // An empty folder needs no permission to delete contents.
  EXPECT_FALSE(engine->Delete(ctx, byPath("empty").ID, "", false));
  EXPECT_FALSE(remote->Has("empty/"));
  EXPECT_FALSE(recorded("empty"));

  Item full = byPath("full");
  // The refusal comes before the first deletion, so the folder and everything below it are still
  // in the container and in the store.
  EXPECT_TRUE(base::Is(engine->Delete(ctx, full.ID, "", false), ErrNotEmpty));
  EXPECT_TRUE(remote->Has("full/a.txt"));
  EXPECT_TRUE(recorded("full/sub/b.txt"));

  EXPECT_FALSE(engine->Delete(ctx, full.ID, "", true));
  for (std::string name : {"full/", "full/a.txt", "full/sub/", "full/sub/b.txt"})
    EXPECT_FALSE(remote->Has(name)) << name;
  for (std::string p : {"full", "full/a.txt", "full/sub", "full/sub/b.txt"})
    EXPECT_FALSE(recorded(p)) << p;
  // The sibling whose name shares the prefix stays.
  EXPECT_TRUE(remote->Has("fullish/c.txt"));
  EXPECT_TRUE(recorded("fullish/c.txt"));
}

TEST_F(OperationsTest, FolderDeleteFailingMidwayKeepsTheStore) {
  seed({{"full/a.txt", "a"}, {"full/b.txt", "b"}});
  Item full = byPath("full");
  // The container refuses to delete. The records must wait for it: were they dropped first, the
  // store would forget files that still exist.
  remote->Fail("Delete", serverError("full/a.txt"));
  EXPECT_TRUE(engine->Delete(ctx, full.ID, "", true));
  remote->Fail("Delete", {});
  EXPECT_TRUE(recorded("full/a.txt"));
  EXPECT_TRUE(recorded("full/b.txt"));
  // The kept records let the same ID be used for the second attempt, which removes the folder.
  EXPECT_FALSE(engine->Delete(ctx, full.ID, "", true));
  EXPECT_FALSE(recorded("full"));
}

TEST_F(OperationsTest, DeleteFiles) {
  seed({{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"d.txt", "d"}});
  Item a = byPath("a.txt"), b = byPath("b.txt"), c = byPath("c.txt"), d = byPath("d.txt");

  // A stale base version keeps the file and records what the container has.
  remote->PutFile("a.txt", "theirs");
  // The delete compares the base with the container, not with the record: the record still agreed
  // with a.Version when the call was made.
  EXPECT_TRUE(base::Is(engine->Delete(ctx, a.ID, a.Version, false), ErrChanged));
  EXPECT_EQ(content("a.txt"), "theirs");
  EXPECT_EQ(byPath("a.txt").Version, version("theirs"));
  EXPECT_EQ(byPath("a.txt").ID, a.ID);

  EXPECT_FALSE(engine->Delete(ctx, b.ID, b.Version, false));
  EXPECT_FALSE(remote->Has("b.txt"));
  // No base version: whatever the container holds goes.
  remote->PutFile("c.txt", "theirs");
  // An empty base skips the comparison, so even the content that was changed meanwhile is deleted.
  EXPECT_FALSE(engine->Delete(ctx, c.ID, "", false));
  EXPECT_FALSE(remote->Has("c.txt"));
  // Already gone in the container.
  remote->Remove("d.txt");
  // The object being gone already is what the caller wanted, so this succeeds and the leftover
  // record is dropped.
  EXPECT_FALSE(engine->Delete(ctx, d.ID, d.Version, false));
  for (std::string p : {"b.txt", "c.txt", "d.txt"}) EXPECT_FALSE(recorded(p)) << p;

  remote->Fail("Stat", serverError("a.txt"));
  // The version cannot be checked while the server fails, so the file must stay, and the caller
  // gets the server's error.
  EXPECT_NE(base::As<nimbo::HTTPError>(engine->Delete(ctx, a.ID, "x-1", false)), nullptr);
  EXPECT_TRUE(remote->Has("a.txt"));
}

// Move -----------------------------------------------------------------------

TEST_F(OperationsTest, MoveToTheSamePlaceDoesNothing) {
  seed({{"dir/a.txt", "a"}});
  Item a = byPath("dir/a.txt");
  // An empty parent and an empty name both mean "keep it", so this asks for the place the file
  // already has.
  auto moved = engine->Move(ctx, a.ID, "", "");
  EXPECT_FALSE(moved.err) << moved.err;
  EXPECT_EQ(moved.value, a);
  moved = engine->Move(ctx, a.ID, a.ParentID, "a.txt");
  EXPECT_EQ(moved.value, a);
  // The same place is recognised from the record, without a request to the container. Going on
  // would copy the file onto itself and then delete it.
  EXPECT_EQ(remote->Calls("Copy") + remote->Calls("Delete") + remote->Calls("Stat"), 0);
}

TEST_F(OperationsTest, MoveFiles) {
  seed({{"dir/a.txt", "a"}, {"other/", ""}});
  Item a = byPath("dir/a.txt");
  std::string other = byPath("other").ID;
  struct Step {
    std::string parent, name, path;
  };
  // Each step starts where the one before ended. "b.txt" to "B.txt" is a real move, since names
  // that differ just in case are different objects.
  for (const Step& s : std::vector<Step>{{"", "b.txt", "dir/b.txt"},
                                         {"", "B.txt", "dir/B.txt"},
                                         {other, "", "other/B.txt"},
                                         {"root", "top.txt", "top.txt"}}) {
    SCOPED_TRACE(s.path);
    // Noted before the move, to check afterwards that the old object is gone and not left as a
    // duplicate.
    std::string from = byPath(a.Path).Path;
    auto moved = engine->Move(ctx, a.ID, s.parent, s.name);
    ASSERT_FALSE(moved.err) << moved.err;
    EXPECT_EQ(moved.value.ID, a.ID);
    EXPECT_EQ(moved.value.Path, s.path);
    EXPECT_EQ(content(s.path), "a");
    EXPECT_FALSE(remote->Has(from));
    EXPECT_EQ(byPath(s.path).ID, a.ID);
    a = moved.value;
  }
}

TEST_F(OperationsTest, MoveFolderKeepsIDsBelowIt) {
  // "a/nomarker" has no marker of its own and exists just through the file below it; its contents
  // must move too.
  seed({{"a/", ""},
        {"a/x.txt", "x"},
        {"a/sub/", ""},
        {"a/sub/y.txt", "y"},
        {"a/nomarker/z", "z"},
        {"dest/", ""}});
  Item a = byPath("a"), x = byPath("a/x.txt"), sub = byPath("a/sub"), y = byPath("a/sub/y.txt");
  auto moved = engine->Move(ctx, a.ID, byPath("dest").ID, "b");
  ASSERT_FALSE(moved.err) << moved.err;
  EXPECT_EQ(moved.value.ID, a.ID);
  EXPECT_EQ(moved.value.Path, "dest/b");
  for (std::string name : {"a/", "a/x.txt", "a/sub/", "a/sub/y.txt", "a/nomarker/z"})
    EXPECT_FALSE(remote->Has(name)) << name;
  for (std::string name :
       {"dest/b/", "dest/b/x.txt", "dest/b/sub/", "dest/b/sub/y.txt", "dest/b/nomarker/z"})
    EXPECT_TRUE(remote->Has(name)) << name;
  EXPECT_EQ(content("dest/b/sub/y.txt"), "y");
  // No listing is needed to find them at the new place, under their IDs.
  remote->ResetCalls();
  EXPECT_EQ(byPath("dest/b/x.txt").ID, x.ID);
  EXPECT_EQ(byPath("dest/b/sub").ID, sub.ID);
  EXPECT_EQ(byPath("dest/b/sub/y.txt").ID, y.ID);
  // The move itself rewrote the paths of the records below the folder, so the lookups are answered
  // without asking for a listing.
  EXPECT_EQ(remote->Calls("ListDir"), 0);
  EXPECT_FALSE(recorded("a/x.txt"));
}

TEST_F(OperationsTest, MoveRefusals) {
  seed({{"a/", ""}, {"a/b/", ""}, {"ab/", ""}, {"f.txt", "f"}, {"g.txt", "g"}});
  Item a = byPath("a");
  EXPECT_EQ(engine->Move(ctx, "root", "", "x").err.Text(), "cannot move the root folder");
  // The target lies below the folder that is to move, so the tree would have to be copied into
  // itself.
  EXPECT_EQ(engine->Move(ctx, a.ID, byPath("a/b").ID, "").err.Text(),
            "cannot move a folder into itself");
  EXPECT_EQ(engine->Move(ctx, a.ID, byPath("f.txt").ID, "").err.Text(), "f.txt is not a folder");
  EXPECT_TRUE(
      base::Is(engine->Move(ctx, "0123456789abcdef01234567", "", "x").err, ErrItemNotFound));
  // A taken name returns the item that holds it, which the caller can show or compare.
  auto taken = engine->Move(ctx, byPath("f.txt").ID, "", "g.txt");
  EXPECT_TRUE(base::Is(taken.err, ErrExists));
  EXPECT_EQ(taken.value, byPath("g.txt"));
  // The refusals so far come before the first change, so there is nothing to undo in the
  // container.
  EXPECT_EQ(remote->Calls("Copy") + remote->Calls("PutDirMarker") + remote->Calls("Delete"), 0);
  EXPECT_EQ(content("g.txt"), "g");

  // A name that only begins like the folder's is no place inside it.
  auto moved = engine->Move(ctx, a.ID, byPath("ab").ID, "");
  EXPECT_FALSE(moved.err) << moved.err;
  EXPECT_EQ(moved.value.Path, "ab/a");
}

// A target that no listing has shown yet is there all the same.
TEST_F(OperationsTest, MoveNeverOverwritesAnUnlistedTarget) {
  seed({{"f.txt", "mine"}, {"dir/", ""}, {"dir/in.txt", "in"}});
  // Fixes what the store knows of the root before the other names appear in it.
  ASSERT_TRUE(engine->List(ctx, "root"));
  // Made after the last listing of their folder, one of them not even listed
  // by the container yet.
  remote->PutFile("g.txt", "theirs", {}, "text/plain");
  remote->Unlisted("g.txt");
  // "newdir" has no marker and shows up just through the file in it, while "marked" is a marker
  // that listings leave out. Finding both takes a look at what lies below the name as well as a
  // direct check of the marker.
  remote->PutFile("newdir/in.txt", "theirs");
  remote->PutMarker("marked");
  remote->Unlisted("marked/");
  remote->ResetCalls();

  auto file = engine->Move(ctx, byPath("f.txt").ID, "", "g.txt");
  EXPECT_TRUE(base::Is(file.err, ErrExists)) << file.err;
  // The returned item describes the object found at the target, not the file that was to be moved.
  EXPECT_EQ(file.value.Version, version("theirs"));
  EXPECT_EQ(content("g.txt"), "theirs");
  EXPECT_EQ(content("f.txt"), "mine");

  for (std::string name : {"newdir", "marked"}) {
    auto folder = engine->Move(ctx, byPath("dir").ID, "", name);
    EXPECT_TRUE(base::Is(folder.err, ErrExists)) << folder.err;
    EXPECT_TRUE(folder.value.IsFolder);
    EXPECT_EQ(folder.value.Path, name);
  }
  EXPECT_TRUE(remote->Has("dir/in.txt"));
  EXPECT_EQ(content("newdir/in.txt"), "theirs");
  EXPECT_EQ(remote->Calls("Copy") + remote->Calls("PutDirMarker") + remote->Calls("Delete"), 0);

  // A check that fails does not prove the target free, so nothing may be copied there.
  remote->Fail("Stat", serverError("h.txt"));
  auto failed = engine->Move(ctx, byPath("f.txt").ID, "", "h.txt");
  EXPECT_NE(base::As<nimbo::HTTPError>(failed.err), nullptr) << failed.err;
  EXPECT_EQ(remote->Calls("Copy"), 0);
}

TEST_F(OperationsTest, FolderMoveFailingMidwayKeepsTheStore) {
  seed({{"a/", ""}, {"a/x.txt", "x"}, {"a/y.txt", "y"}});
  Item a = byPath("a");
  // What must hold after a failed move: the old records and the source objects are in place, and
  // the target has no record.
  auto expectAtOldPlace = [&] {
    EXPECT_EQ(byPath("a"), a);
    EXPECT_TRUE(recorded("a/x.txt"));
    EXPECT_FALSE(recorded("b"));
    for (std::string name : {"a/", "a/x.txt", "a/y.txt"}) EXPECT_TRUE(remote->Has(name)) << name;
  };

  // Failing while copying, every source is still there: what was written
  // below the target is taken back, and a retry finds the target free.
  for (std::string op : {"Copy", "PutDirMarker"}) {
    SCOPED_TRACE(op);
    // Both kinds of write to the target are made to fail, for files and for the folder's marker.
    remote->Fail(op, serverError("a/y.txt"));
    EXPECT_NE(base::As<nimbo::HTTPError>(engine->Move(ctx, a.ID, "", "b").err), nullptr);
    remote->Fail(op, {});
    expectAtOldPlace();
    // Anything left here would make the next round end with ErrExists instead of the server's
    // error.
    for (std::string name : {"b/", "b/x.txt", "b/y.txt"}) EXPECT_FALSE(remote->Has(name)) << name;
  }

  // Failing while deleting, the new tree is whole and stays.
  remote->Fail("Delete", serverError("a/y.txt"));
  // By now the copies are complete. Taking them back could lose data if some sources had already
  // been deleted, so here the target stays and the records go on pointing to the old place.
  EXPECT_TRUE(engine->Move(ctx, a.ID, "", "b").err);
  remote->Fail("Delete", {});
  expectAtOldPlace();
  for (std::string name : {"b/", "b/x.txt", "b/y.txt"}) EXPECT_TRUE(remote->Has(name)) << name;

  // The whole copy is still at the target and would refuse the retry as taken, so the test clears
  // it by hand.
  for (std::string name : {"b/", "b/x.txt", "b/y.txt"}) remote->Remove(name);
  auto moved = engine->Move(ctx, a.ID, "", "b");
  ASSERT_FALSE(moved.err) << moved.err;
  EXPECT_EQ(content("b/y.txt"), "y");
}

TEST_F(OperationsTest, FolderMoveRefusesPathsTheStoreCannotHold) {
  // 255 + 255 + 255 + 200 bytes and three slashes make 968, and "a/" brings the path to 970. Below
  // a folder name of 100 bytes and its slash it would have 1,071, over the 1,024 that an object
  // name may have.
  std::string deep = std::string(255, 'd') + "/" + std::string(255, 'e') + "/" +
                     std::string(255, 'f') + "/" + std::string(200, 'g');
  seed({{"a/" + deep, "x"}, {std::string(100, 'p') + "/", ""}});
  Item a = byPath("a");
  // The folder's own new path has just 102 bytes. The file deep below it is what does not fit, so
  // the paths of the whole tree have to be checked before the first copy.
  auto moved = engine->Move(ctx, a.ID, byPath(std::string(100, 'p')).ID, "");
  EXPECT_TRUE(base::Is(moved.err, ErrInvalidName)) << moved.err;
  EXPECT_EQ(remote->Calls("Copy") + remote->Calls("PutDirMarker"), 0);
  EXPECT_TRUE(recorded("a/" + deep));
}

// copyLagging ------------------------------------------------------------------

// The source of a copy may not be visible yet right after its upload.
TEST_F(OperationsTest, CopyWaitsForALaggingSource) {
  seed({{"a.txt", "a"}, {"b.txt", "b"}});
  ASSERT_TRUE(engine->List(ctx, "root"));
  Item a = byPath("a.txt");
  // The record stays, so the move starts, but the copy finds no source, as if the upload were not
  // visible yet.
  remote->Remove("a.txt");
  // Until the mover has made its n-th copy attempt and waits again.
  auto attempted = [&](int n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    // Both conditions are needed. The call count rises before the mover goes to sleep, and a clock
    // advanced in that gap would pass before the wait has begun. The limit of 10 real seconds
    // keeps a broken retry from hanging the test.
    while (!(remote->Calls("Copy") == n && clock.Sleepers() == 1)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  };

  // Never there: 6 attempts, 1, 2, 3, 4 and 5 s apart.
  auto moving =
      std::async(std::launch::async, [&] { return engine->Move(ctx, a.ID, "", "c.txt"); });
  base::Time start = clock.Now();
  int n = 0;
  // Each round waits for an attempt to fail and then advances the clock by just the pause that
  // follows it.
  for (base::Duration wait : {1s, 2s, 3s, 4s, 5s}) {
    ASSERT_TRUE(attempted(++n)) << n;
    clock.Advance(wait);
  }
  auto moved = moving.get();
  EXPECT_TRUE(base::Is(moved.err, nimbo::ErrNotFound)) << moved.err;
  // The five pauses lie between six attempts and add up to 1 + 2 + 3 + 4 + 5 = 15 seconds. There
  // is no pause after the last attempt, or the move would still be sleeping.
  EXPECT_EQ(remote->Calls("Copy"), 6);
  EXPECT_EQ(clock.Now().Sub(start), 15s);
  // Giving up leaves the record in its old place, under the same ID.
  EXPECT_EQ(byPath("a.txt").ID, a.ID);

  // There after the second attempt.
  remote->ResetCalls();
  moving = std::async(std::launch::async, [&] { return engine->Move(ctx, a.ID, "", "c.txt"); });
  ASSERT_TRUE(attempted(1));
  clock.Advance(1s);
  ASSERT_TRUE(attempted(2));
  // The object appears during the second pause, so the third attempt finds it and the move ends
  // there.
  remote->PutFile("a.txt", "a");
  clock.Advance(2s);
  moved = moving.get();
  ASSERT_FALSE(moved.err) << moved.err;
  EXPECT_EQ(moved.value.ID, a.ID);
  EXPECT_EQ(remote->Calls("Copy"), 3);
  EXPECT_EQ(content("c.txt"), "a");

  // A context that ends cuts the wait short.
  Item b = byPath("b.txt");
  remote->Remove("b.txt");
  remote->ResetCalls();
  auto [cancelable, cancel] = base::WithCancel(ctx);
  moving = std::async(std::launch::async,
                      [&, c = cancelable] { return engine->Move(c, b.ID, "", "d.txt"); });
  ASSERT_TRUE(attempted(1));
  // The mover is asleep on the fake clock, which is not advanced here. The cancellation alone has
  // to wake it.
  cancel();
  moved = moving.get();
  // The result is the error of the copy that failed, not that of the cancelled context, and no
  // second attempt is made.
  EXPECT_TRUE(base::Is(moved.err, nimbo::ErrNotFound)) << moved.err;
  EXPECT_EQ(remote->Calls("Copy"), 1);
}

// Concurrency ------------------------------------------------------------------

// The operations take no lock of their own: tasks working on their own files
// side by side all succeed, alone and beside full listings, and what they
// record stays, under the IDs they handed out.
TEST_F(OperationsTest, ConcurrentOperationsKeepTheStoreConsistent) {
  seed({{"shared/", ""}});
  std::string shared = byPath("shared").ID;
  // Listed now, so that no folder listing runs beside the operations.
  ASSERT_TRUE(engine->List(ctx, shared));
  constexpr int kTasks = 6, kRounds = 15;
  // The errors, and the path and ID of every file left.
  struct Outcome {
    std::string errors;
    std::map<std::string, std::string> files;
  };
  // Starts the tasks side by side and gathers what they report. The prefix keeps the names of two
  // runs apart, so files left by the first do not meet those of the second.
  auto run = [&](const std::string& prefix) {
    std::vector<std::future<Outcome>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      // The task number is captured by value, as the loop goes on counting while the tasks run.
      tasks.push_back(std::async(std::launch::async, [&, t]() -> Outcome {
        std::string errors;
        std::map<std::string, std::string> files;
        for (int r = 0; r < kRounds; ++r) {
          // Prefix, task and round make the name unique, "a2-5.txt" for example, so no two tasks
          // meet on a path.
          std::string name = prefix + std::to_string(t) + "-" + std::to_string(r) + ".txt";
          auto made = createFile(shared, name, "v1");
          if (made.err) {
            errors += "create " + name + ": " + made.err.Text() + "\n";
            // The steps below need the new ID, so a failed creation ends the round.
            continue;
          }
          auto updated = updateFile(made.value.ID, made.value.Version, "v2");
          if (!updated) errors += "update " + name + ": " + updated.error().Text() + "\n";
          // The empty parent keeps the file in the shared folder; an "m" is put before its name.
          auto moved = engine->Move(ctx, made.value.ID, "", "m" + name);
          if (moved.err) errors += "move " + name + ": " + moved.err.Text() + "\n";
          // Deletes the files of even rounds and leaves the others, so the final check covers
          // records that must stay next to ones that must go.
          if (r % 2 == 0) {
            if (base::Error err = engine->Delete(ctx, made.value.ID, "", false))
              errors += "delete " + name + ": " + err.Text() + "\n";
          } else {
            files["shared/m" + name] = made.value.ID;
          }
        }
        return {errors, files};
      }));
    }
    Outcome all;
    for (auto& t : tasks) {
      Outcome one = t.get();
      all.errors += one.errors;
      // The paths are unique, so merging drops none of them.
      all.files.merge(one.files);
    }
    return all;
  };
  auto children = [&] {
    auto listed = engine->List(ctx, shared);
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> paths;
    if (listed)
      for (const Item& it : *listed) paths.push_back(it.Path);
    // Sorted for the comparison with the container's names.
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  auto container = [&] {
    std::vector<std::string> names;
    auto all = remote->ListAll(ctx, "shared/");
    EXPECT_FALSE(all.err) << all.err;
    // The folder's own marker is among the names below the prefix but is no child of the folder.
    for (const nimbo::Object& o : all.value)
      if (o.Name != "shared/") names.push_back(o.Name);
    return names;
  };

  // Each file left is recorded at its path under the ID its creation gave,
  // and no change since the anchor deleted it.
  auto expectKept = [&](const Outcome& out, const std::string& anchor) {
    // Of 15 rounds, the 8 even ones delete their file and 7 keep it: 6 tasks leave 42 files. The
    // integer division 15 / 2 gives that 7.
    EXPECT_EQ(out.files.size(), static_cast<size_t>(kTasks * (kRounds / 2)));
    for (const auto& [p, id] : out.files) EXPECT_EQ(byPath(p).ID, id) << p;
    auto feed = engine->Changes(ctx, anchor, 24h * 365);
    ASSERT_FALSE(feed.err) << feed.err;
    for (const Change& c : feed.value.changes) {
      // Deletions are expected for the even rounds. Just one that carries the ID of a kept file
      // would be wrong, even if the file were recorded again under another ID.
      if (!c.Deleted) continue;
      for (const auto& [p, id] : out.files) EXPECT_NE(c.ID, id) << "deletion of " << p;
    }
  };

  std::string anchor = engine->Anchor();
  Outcome alone = run("a");
  EXPECT_EQ(alone.errors, "");
  EXPECT_EQ(children().size(), alone.files.size());
  EXPECT_EQ(children(), container());
  expectKept(alone, anchor);

  // Full listings that read the container before an operation and apply
  // after it leave what it recorded alone.
  anchor = engine->Anchor();
  // Ten full listings in a row beside the tasks. The first error ends them and comes back as text,
  // empty on success.
  auto lister = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10; ++i)
      if (base::Error err = engine->Sync(ctx)) return err.Text();
    return std::string();
  });
  // The files of the first run are still there, so this also shows that the listings leave settled
  // records alone.
  Outcome beside = run("b");
  EXPECT_EQ(lister.get(), "");
  EXPECT_EQ(beside.errors, "");
  EXPECT_EQ(children(), container());
  expectKept(beside, anchor);
  // One more listing, with nothing else running, must agree with the store: same paths, same IDs
  // and no late deletions.
  ASSERT_FALSE(engine->Sync(ctx));
  EXPECT_EQ(children(), container());
  expectKept(beside, anchor);
}

// Fetch ----------------------------------------------------------------------

TEST_F(OperationsTest, FetchStreamsARange) {
  seed({{"a.txt", "0123456789"}});
  Item a = byPath("a.txt");
  struct Case {
    int64_t offset, length;
    std::string want;
  };
  // A length of -1 means up to the end. Offset 3 with length 4 gives bytes 3 to 6, and offset 8
  // leaves the last two.
  for (const Case& c : std::vector<Case>{{0, -1, "0123456789"}, {3, 4, "3456"}, {8, -1, "89"}}) {
    StringWriter out;
    auto got = engine->Fetch(ctx, a.ID, out, c.offset, c.length);
    ASSERT_FALSE(got.err) << got.err;
    EXPECT_EQ(got.value, a);
    EXPECT_EQ(out.data, c.want);
  }
}

TEST_F(OperationsTest, FetchOfAChangedFileWritesNothing) {
  seed({{"a.txt", "old"}});
  Item a = byPath("a.txt");
  // The last argument is an empty content type, which the check on ContentType below relies on.
  remote->PutFile("a.txt", "new and longer", {}, "");
  StringWriter out;
  auto got = engine->Fetch(ctx, a.ID, out, 0, -1);
  EXPECT_TRUE(base::Is(got.err, ErrChanged)) << got.err;
  // The change is noticed before the first write, so the caller's output holds no part of either
  // version.
  EXPECT_EQ(out.data, "");
  EXPECT_EQ(got.value.ID, a.ID);
  EXPECT_EQ(got.value.Version, version("new and longer"));
  // The object has no type of its own: the recorded one stays.
  EXPECT_EQ(got.value.ContentType, "text/plain");
  EXPECT_EQ(byPath("a.txt"), got.value);

  // Asked again, it is the version the caller now knows.
  got = engine->Fetch(ctx, a.ID, out, 0, 3);
  ASSERT_FALSE(got.err) << got.err;
  EXPECT_EQ(out.data, "new");
}

TEST_F(OperationsTest, FetchFailures) {
  seed({{"a.txt", "a"}, {"b.txt", "b"}, {"dir/", ""}});
  StringWriter out;
  EXPECT_EQ(engine->Fetch(ctx, byPath("dir").ID, out, 0, -1).err.Text(), "dir is a folder");
  EXPECT_TRUE(
      base::Is(engine->Fetch(ctx, "0123456789abcdef01234567", out, 0, -1).err, ErrItemNotFound));

  out.fail = base::New("disk full");
  // The writer's own error comes back unchanged, so the caller can tell a full disk from trouble
  // with the store.
  EXPECT_EQ(engine->Fetch(ctx, byPath("a.txt").ID, out, 0, -1).err.Text(), "disk full");
  out.fail = {};

  remote->Fail("Get", serverError("a.txt"));
  auto failed = engine->Fetch(ctx, byPath("a.txt").ID, out, 0, -1);
  EXPECT_NE(base::As<nimbo::HTTPError>(failed.err), nullptr) << failed.err;
  // A server error does not show that the file is gone, so its record has to stay, unlike after
  // the removal below.
  EXPECT_TRUE(recorded("a.txt"));
  remote->Fail("Get", {});

  // A vanished object takes its record with it.
  Item b = byPath("b.txt");
  remote->Remove("b.txt");
  EXPECT_TRUE(base::Is(engine->Fetch(ctx, b.ID, out, 0, -1).err, ErrItemNotFound));
  EXPECT_FALSE(recorded("b.txt"));
  // Covers the whole test: no failed fetch left data in the writer, which stores nothing while its
  // own error is set.
  EXPECT_EQ(out.data, "");
}

}  // namespace
}  // namespace davevizida::syncengine
