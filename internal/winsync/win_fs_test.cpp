/*
 * Runs the placeholder file system's tests in two suites. The contract suite puts the same steps
 * to the in-memory double and to the Windows view on a simulated platform, through localFS alone,
 * so the planner's tests can rely on the double. The second suite covers what only the Windows
 * view has: pauses, counts of platform calls, links, sharing and the mapping of Windows errors. In
 * both, changes by "another program" go around the file system under test, through a side or a
 * second simulated process. Tests that need a simulated volume are skipped where none can be set
 * up.
 */
#include "internal/winsync/win_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/winsync/cfapi.h"
#include "internal/winsync/testing/mem_fs.h"
#include "internal/winsync/testing/plan_fixtures.h"
#include "internal/winsync/testing/win_world.h"

namespace davevizida::winsync {
namespace {

namespace pf = platform;
using namespace fixtures;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::ErrorIs;

// Drops the value type of a Result, so that calls returning different types fit one case table or
// matcher; a Result with a value gives the empty error.
template <class T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// Keeps the order of the list, so a check with ElementsAre also checks the order in which a scan
// reports its entries.
std::vector<std::string> paths(const std::vector<LocalEntry>& list) {
  std::vector<std::string> out;
  for (const LocalEntry& e : list) out.push_back(e.Path);
  return out;
}

// A placeholder made from the defaults carries the id with version "h-5": fileItem("b", ...) is
// expected back as identity {"b", "h-5"}. The version does not follow the size, so a test that
// changes one passes the other as well.
syncengine::Item fileItem(std::string id, std::string path, int64_t size = 5,
                          std::string version = "h-5") {
  syncengine::Item i = item(std::move(id), std::move(path), false, std::move(version));
  i.Size = size;
  i.Modified = base::Time::Unix(1741180000, 0);
  return i;
}
syncengine::Item folderItem(std::string id, std::string path) {
  syncengine::Item i = item(std::move(id), std::move(path), true);
  i.Modified = base::Time::Unix(1741180000, 0);
  return i;
}

// The contract both local file systems keep: the in-memory double, on which
// the planner's and executor's tests run, and the Windows view on the
// simulated platform. Each side lays out its tree the way other programs
// would.
class side {
 public:
  // Tests own a side through a pointer to this base, and the Windows side has a handle to close
  // when it goes.
  virtual ~side() = default;
  virtual localFS& fs() = 0;
  // Another program makes a plain file (or writes one that is there) or a
  // plain folder.
  virtual base::Error write(const std::string& path, const std::string& data) = 0;
  // Returns nothing, as no test expects it to fail. write returns its error because the upload
  // test needs to see a write refused.
  virtual void folder(const std::string& path) = 0;
  // Another program keeps the file open for writing, until release.
  virtual void hold(const std::string& path) = 0;
  // Takes no path: each side remembers what its last hold took.
  virtual void release() = 0;
  // The item must already exist; only its pin state changes.
  virtual void pin(const std::string& path) = 0;
};

// Plays the other program by changing the double's tree directly, with a write time later than the
// one fileItem gives.
class memSide final : public side {
 public:
  localFS& fs() override { return m; }
  base::Error write(const std::string& path, const std::string& data) override {
    return m.Write(path, data, base::Time::Unix(1741190000, 0));
  }
  void folder(const std::string& path) override { m.Put(plainFolder(path)); }
  void hold(const std::string& path) override {
    held = path;
    m.HoldForWriting(path);
  }
  void release() override { m.HoldForWriting(held, false); }
  // Puts the entry back together with the data it had, so that setting the pin does not lose the
  // file's content.
  void pin(const std::string& path) override {
    LocalEntry e = *m.Get(path);
    e.Pinned = true;
    m.PutFile(e, m.Data(path));
  }

  memFS m;
  std::string held;
};

class winSide final : public side {
 public:
  // The second program runs as process 777 on the same simulator, so its handles meet the view's
  // under the sharing rules of two separate processes.
  winSide() : other(*w.sim, 777) {
    // A constructor cannot skip a test. It stops here and leaves the set-up error for
    // ContractTest::SetUp to read; connecting regardless would turn a missing volume into a
    // failure.
    if (w.setupError()) return;
    EXPECT_OK(w.connect());
  }
  // Closes a handle left by a test that stopped between hold and release, while the program that
  // opened it still exists.
  ~winSide() override { release(); }
  localFS& fs() override { return *w.fs; }
  base::Error write(const std::string& path, const std::string& data) override {
    return other.WriteAll(w.win(path), data);
  }
  void folder(const std::string& path) override {
    ASSERT_OK(other.Fs().CreateDirectory(w.win(path)));
  }
  // Opens for writing but shares both reading and writing, so it is the held write access that an
  // upload cannot accept, not a refusal by this handle to share reads.
  void hold(const std::string& path) override {
    auto h = other.Fs().CreateFile(w.win(path), pf::kGenericWrite,
                                   pf::kFileShareRead | pf::kFileShareWrite, pf::kOpenExisting, 0);
    ASSERT_OK(h);
    held = *h;
  }
  // May be called with nothing held, as the destructor does after a normal release; zero stands
  // for no handle.
  void release() override {
    if (held != 0) {
      EXPECT_OK(other.Fs().CloseHandle(held));
    }
    held = 0;
  }
  // The handle asks for WRITE_DAC and attribute reading but no data access. Sharing 7 is read (1),
  // write (2) and delete (4) together, so that the open shuts nobody out.
  void pin(const std::string& path) override {
    auto h = w.fs->open(path, pf::kWriteDac | pf::kFileReadAttributes, 7);
    ASSERT_OK(h);
    EXPECT_OK(cfSetPinStateFlags(*w.sim, *h, pf::kCfPinStatePinned, 0));
    w.fs->close(*h);
  }

  // Declared before other, which is built on its simulator. Members are destroyed in reverse
  // order, so the simulator outlives the program using it.
  winWorld w;
  pf::SimProgram other;
  pf::Handle held = 0;
};

// The parameter, "mem" or "win", chooses the side. Test bodies use only side and localFS, so
// whatever they assert has to hold for both implementations.
class ContractTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "mem") {
      s = std::make_unique<memSide>();
      return;
    }
    // Kept as a winSide until the set-up error has been read, since side does not expose the
    // world. After a skip s stays empty, which is fine because the test body does not run.
    auto win = std::make_unique<winSide>();
    if (win->w.setupError())
      GTEST_SKIP() << "no simulated Windows volume here: " << win->w.setupError().Text();
    s = std::move(win);
  }
  localFS& fs() { return s->fs(); }
  // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. After a
  // miss the test goes on with whatever entry the lookup returned, and the failure is already
  // recorded.
  LocalEntry at(const std::string& path) {
    LookupResult r = fs().Lookup(path);
    EXPECT_TRUE(r.found) << path << ": " << r.err;
    return r.entry;
  }
  // Placeholders through the file system itself.
  void create(std::string_view parent, std::vector<syncengine::Item> items) {
    for (const base::Error& err : fs().CreatePlaceholders(parent, items)) ASSERT_OK(err);
  }

  // Made anew for every test, so no tree is carried from one to the next.
  std::unique_ptr<side> s;
};

// The parameter becomes the end of the test's name, as in
// Both/ContractTest.RenameNeverReplaces/win, so a failure shows which side broke the contract.
INSTANTIATE_TEST_SUITE_P(Both, ContractTest, ::testing::Values("mem", "win"),
                         [](const auto& info) { return info.param; });

// Mixes placeholders with plain files made by another program, because both lookups and scans have
// to report the two kinds side by side.
TEST_P(ContractTest, LookupAndScanGiveTheTreeParentsFirst) {
  create("", {folderItem("d", "Docs"), fileItem("t", "abc.txt")});
  create("Docs", {fileItem("b", "Docs/b.txt"), folderItem("s", "Docs/Sub")});
  ASSERT_OK(s->write("Docs/Sub/c", "plain"));
  ASSERT_OK(s->write("top", "plain"));

  // The empty path is the root. It is found even though no entry was made for it, and counts as a
  // folder placeholder in sync.
  LookupResult root = fs().Lookup("");
  EXPECT_TRUE(root.found && root.entry.IsDir && root.entry.Placeholder && root.entry.InSync);
  EXPECT_EQ(root.entry.Path, "");

  // The folders as asked, the last name as on disk.
  LookupResult b = fs().Lookup("docs/B.TXT");
  ASSERT_TRUE(b.found) << b.err;
  EXPECT_EQ(b.entry.Path, "docs/b.txt");
  EXPECT_EQ(b.entry.Identity, (Identity{"b", "h-5"}));
  EXPECT_TRUE(b.entry.Placeholder && b.entry.InSync && b.entry.Online);
  // Size and time are the item's own from the moment of creation, although none of the content has
  // been fetched.
  EXPECT_EQ(b.entry.Size, 5);
  EXPECT_EQ(b.entry.ModTime, base::Time::Unix(1741180000, 0));

  // Nothing there, and names that would be a pattern or leave the root: not
  // found, no error ("a*" must not find abc.txt).
  for (std::string path : {"nothing", "nothing/here", "a*", "ab?.txt", "a<", "..", "Docs/../top",
                           "Docs//b.txt", "/", "top/x"}) {
    LookupResult r = fs().Lookup(path);
    EXPECT_FALSE(r.found) << path;
    EXPECT_OK(r.err) << path;
  }

  // A folder's entries all come before those of its subfolders, so "top" precedes "Docs/Sub".
  // Within a folder the order goes by character value, which puts capitals first: "Docs" before
  // "abc.txt", "Docs/Sub" before "Docs/b.txt".
  auto all = fs().Scan("");
  ASSERT_OK(all);
  EXPECT_THAT(paths(*all),
              ElementsAre("Docs", "abc.txt", "top", "Docs/Sub", "Docs/b.txt", "Docs/Sub/c"));
  // Scanning a folder lists the folder itself first, spelled as on disk, and builds the paths
  // below on that spelling. A scan of the root leaves the root out.
  auto docs = fs().Scan("docs");
  ASSERT_OK(docs);
  EXPECT_THAT(paths(*docs), ElementsAre("Docs", "Docs/Sub", "Docs/b.txt", "Docs/Sub/c"));
  // Index 3 is Docs/Sub/c, the file the other program wrote.
  EXPECT_FALSE((*docs)[3].Placeholder);
  auto one = fs().Scan("Docs/b.txt");
  ASSERT_OK(one);
  EXPECT_THAT(paths(*one), ElementsAre("Docs/b.txt"));
  // Where Lookup answers "not found" without an error, Scan returns the not-exist error, with the
  // path exactly as it was asked for.
  for (std::string path : {"Docs/none", "..", "a*"}) {
    auto missing = fs().Scan(path);
    ASSERT_FALSE(missing) << path;
    EXPECT_THAT(missing.error(), ErrorIs(base::ErrNotExist));
    EXPECT_EQ(missing.error().Text(), path + ": file does not exist");
  }
}

// The root is not an entry of its own scan, so nothing below it means an empty list and not a list
// of one folder.
TEST_P(ContractTest, ScanOfAnEmptyRootIsEmpty) {
  auto all = fs().Scan("");
  ASSERT_OK(all);
  EXPECT_TRUE(all->empty());
}

// Covers the two ways a batch can go wrong: an entry that fails alone while its neighbours are
// made, and an entry that cannot be converted, which fails them all.
TEST_P(ContractTest, CreatePlaceholdersDecidesEachEntry) {
  // A plain file in the way of the item "B", which differs from it only by letter case.
  ASSERT_OK(s->write("b", "here"));
  syncengine::Item noTime = fileItem("c", "c");
  std::vector<base::Error> errs =
      fs().CreatePlaceholders("", {fileItem("a", "a"), fileItem("b", "B"), folderItem("f", "F")});
  // One result per item, in the order of the items; the clash in the middle does not stop the
  // folder after it.
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_OK(errs[0]);
  EXPECT_THAT(errs[1], ErrorIs(base::ErrExist));
  EXPECT_OK(errs[2]);
  EXPECT_EQ(at("b").Placeholder, false);  // what was there stays
  LocalEntry f = at("F");
  EXPECT_TRUE(f.IsDir && f.Placeholder && f.InSync);
  EXPECT_EQ(f.Size, 0);
  EXPECT_FALSE(f.Online);

  // Names Windows cannot hold fail on their own; nothing is made for them.
  std::vector<std::string> bad = {
      "a.", "b ", "CON", "lpt1.txt", "x*", "q?", std::string(256, 'n'), "bad\xff"};
  // Among the bad names, 256 letters are one more than a Windows name may have, and lpt1.txt is
  // refused because an extension does not free a device name.
  std::vector<syncengine::Item> items;
  for (const std::string& name : bad) items.push_back(fileItem("id-" + name, name));
  // Placed last, so its success shows that the refused names before it did not end the batch.
  items.push_back(fileItem("ok", "ok"));
  errs = fs().CreatePlaceholders("", items);
  ASSERT_EQ(errs.size(), bad.size() + 1);
  for (size_t i = 0; i < bad.size(); ++i)
    EXPECT_THAT(errs[i], ErrorIs(ErrBadWindowsName)) << base::Quote(bad[i]);
  EXPECT_OK(errs.back());
  auto all = fs().Scan("");
  ASSERT_OK(all);
  EXPECT_THAT(paths(*all), ElementsAre("F", "a", "b", "ok"));

  // A name that cannot be converted, or an identity that cannot be encoded,
  // fails the whole batch before anything is made.
  syncengine::Item huge = fileItem(std::string(5000, 'i'), "huge");
  // The explicit length 4 keeps the zero character inside the name; built from the literal alone,
  // the string would end after "n". The huge item comes last because the check after the loop
  // reads its error.
  for (syncengine::Item odd : {fileItem("n", std::string("n\0ul", 4)), huge}) {
    errs = fs().CreatePlaceholders("", {fileItem("y", "y"), odd});
    ASSERT_EQ(errs.size(), 2u);
    // The sound item "y" gets the same error as the odd one, and the lookup below shows that it
    // was not made first.
    EXPECT_TRUE(errs[0] && errs[0].Text() == errs[1].Text()) << errs[0] << " / " << errs[1];
    EXPECT_FALSE(fs().Lookup("y").found);
  }
  // The id has 5000 bytes and the version "h-5" has 3; encoding adds 6, which makes the 5009 of
  // the message.
  EXPECT_EQ(errs[0].Text(),
            "placeholder identity is missing or not Nimbo Zovaz's: 5009 bytes exceeds the "
            "4096-byte limit");

  // A parent that is not there fails every entry.
  errs = fs().CreatePlaceholders("Nowhere", {fileItem("z", "Nowhere/z")});
  EXPECT_TRUE(errs[0]);
}

// Follows one upload from a refused open through reading and two commits to its close, with
// another program trying to write before, during and after.
TEST_P(ContractTest, UploadsShutOutWritersAndCommitThroughTheirOwnFile) {
  ASSERT_OK(s->write("a.txt", "alpha"));
  s->hold("a.txt");
  auto held = fs().OpenUpload("a.txt");
  ASSERT_FALSE(held);
  EXPECT_THAT(held.error(), ErrorIs(ErrFileInUse));
  EXPECT_EQ(held.error().Text(), "a.txt: file is in use");
  s->release();

  auto f = fs().OpenUpload("a.txt");
  ASSERT_OK(f);
  EXPECT_EQ((*f)->Size(), 5);
  // An error counts as true, so this expects the write to be refused. The read that follows must
  // still give "alpha".
  EXPECT_TRUE(s->write("a.txt", "beta")) << "a writer got in during the upload";
  char buf[16] = {};
  auto n = (*f)->Read(buf, sizeof buf);
  ASSERT_OK(n);
  EXPECT_EQ(std::string(buf, *n), "alpha");
  // At the end of the file a read succeeds with zero bytes. The fallback 99 keeps a failed read
  // from passing for that.
  EXPECT_EQ((*f)->Read(buf, sizeof buf).value_or(99), 0u);
  // Three back from the end of five bytes is offset 2, so the next two bytes of "alpha" are "ph".
  // Seek returns the new offset counted from the start.
  EXPECT_EQ((*f)->Seek(-3, SEEK_END).value_or(-1), 2);
  n = (*f)->Read(buf, 2);
  ASSERT_OK(n);
  EXPECT_EQ(std::string(buf, *n), "ph");
  EXPECT_EQ((*f)->Seek(1, SEEK_SET).value_or(-1), 1);
  EXPECT_EQ((*f)->Seek(1, SEEK_CUR).value_or(-1), 2);

  // Turns the plain file into a placeholder in sync while the upload still holds it open. The data
  // is already here, so the entry is not online-only.
  ASSERT_OK((*f)->Commit(Identity{"id", "v-5"}));
  LocalEntry e = at("a.txt");
  EXPECT_TRUE(e.Placeholder && e.InSync);
  EXPECT_FALSE(e.Online);
  EXPECT_EQ(e.Identity, (Identity{"id", "v-5"}));
  // The file is a placeholder by now, so a second commit only has to replace the identity.
  ASSERT_OK((*f)->Commit(Identity{"id", "v-6"}));
  EXPECT_EQ(at("a.txt").Identity, (Identity{"id", "v-6"}));
  EXPECT_OK((*f)->Close());
  // Closing twice is allowed and reports no error, but a commit needs the open handle and is
  // refused afterwards.
  EXPECT_OK((*f)->Close());
  EXPECT_EQ((*f)->Commit(Identity{"id", "v-7"}).Text(), "a.txt: file already closed");

  // Once it is closed, a writer gets in and the placeholder is modified.
  ASSERT_OK(s->write("a.txt", "gamma!"));
  EXPECT_EQ(pending(at("a.txt")), kPendingModified);

  s->folder("Docs");
  auto dir = fs().OpenUpload("Docs");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "Docs is a folder");
  auto none = fs().OpenUpload("none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "none: file does not exist");
}

TEST_P(ContractTest, MarkInSyncOnlyWhileTheDataIsStillOnline) {
  create("", {fileItem("a", "a")});
  // With no data here, a new version can be recorded by changing the identity alone; the file
  // stays online-only.
  ASSERT_OK(fs().MarkInSync("a", Identity{"a", "h2-5"}));
  LocalEntry e = at("a");
  EXPECT_EQ(e.Identity, (Identity{"a", "h2-5"}));
  EXPECT_TRUE(e.InSync && e.Online);

  // The download is no local edit and leaves the file in sync, yet it is enough for a refusal:
  // marking it h3-5 would put a new version's name on content fetched before. The old identity has
  // to stay.
  ASSERT_OK(fs().Download(base::Context(), "a"));
  EXPECT_FALSE(at("a").Online);
  base::Error err = fs().MarkInSync("a", Identity{"a", "h3-5"});
  EXPECT_THAT(err, ErrorIs(ErrLocalChanged));
  EXPECT_EQ(err.Text(), "a: downloaded meanwhile: file changed on this computer");
  EXPECT_EQ(at("a").Identity, (Identity{"a", "h2-5"}));
  EXPECT_THAT(fs().MarkInSync("gone", Identity{"g", "v"}), ErrorIs(base::ErrNotExist));
}

// Goes through a locally changed file, files in sync and a pinned one, since the state of the file
// decides whether its data may be dropped.
TEST_P(ContractTest, RefreshAndDehydrateRefuseLocalChanges) {
  create("", {fileItem("a", "a"), fileItem("b", "b"), fileItem("p", "p")});
  ASSERT_OK(fs().Download(base::Context(), "a"));
  // Writing clears the in-sync state. From here on, both refreshes and the dehydration would lose
  // the other program's data, so all three must refuse and leave the identity alone.
  ASSERT_OK(s->write("a", "mine!"));
  syncengine::Item newer = fileItem("a", "a", 7, "h9-7");
  base::Error err = fs().Refresh("a", newer);
  EXPECT_THAT(err, ErrorIs(ErrLocalChanged));
  EXPECT_EQ(err.Text(), "a: file changed on this computer");
  EXPECT_THAT(fs().RefreshStale("a", newer), ErrorIs(ErrLocalChanged));
  EXPECT_THAT(fs().Dehydrate("a"), ErrorIs(ErrLocalChanged));
  EXPECT_EQ(at("a").Identity, (Identity{"a", "h-5"}));

  // In sync: it takes the item's size, time and identity, online only.
  ASSERT_OK(fs().Download(base::Context(), "b"));
  syncengine::Item nb = fileItem("b", "b", 9, "hb-9");
  nb.Modified = base::Time::Unix(1741200000, 0);
  // The file was downloaded just before, so being online-only afterwards shows that Refresh
  // dropped the old content as well as changing size, time and identity.
  ASSERT_OK(fs().Refresh("b", nb));
  LocalEntry e = at("b");
  EXPECT_EQ(e.Identity, (Identity{"b", "hb-9"}));
  EXPECT_EQ(e.Size, 9);
  EXPECT_EQ(e.ModTime, nb.Modified);
  EXPECT_TRUE(e.InSync && e.Online);

  ASSERT_OK(fs().Download(base::Context(), "b"));
  ASSERT_OK(fs().Dehydrate("b"));
  EXPECT_TRUE(at("b").Online);

  // Pinning means the data is to stay on this computer. Dehydrate reports that with the in-use
  // error, although no handle is open.
  s->pin("p");
  ASSERT_OK(fs().Download(base::Context(), "p"));
  EXPECT_THAT(fs().Dehydrate("p"), ErrorIs(ErrFileInUse));
  EXPECT_THAT(fs().Dehydrate("gone"), ErrorIs(base::ErrNotExist));
}

TEST_P(ContractTest, RenameNeverReplaces) {
  create("", {fileItem("a", "a"), fileItem("b", "b"), folderItem("d", "Docs")});
  // "B" names the existing file b, since names are compared without regard to case. Both files
  // must keep their identities.
  base::Error err = fs().Rename("a", "B");
  EXPECT_THAT(err, ErrorIs(base::ErrExist));
  EXPECT_EQ(err.Text(), "rename a: file already exists");
  EXPECT_EQ(at("a").Identity, (Identity{"a", "h-5"}));
  EXPECT_EQ(at("b").Identity, (Identity{"b", "h-5"}));

  // Here the target name finds the source itself, which must not count as a file in the way.
  ASSERT_OK(fs().Rename("a", "A"));  // only the letter case
  EXPECT_EQ(at("a").Path, "A");
  // The identity moves along with the file into another folder.
  ASSERT_OK(fs().Rename("A", "Docs/a2"));
  EXPECT_EQ(at("docs/a2").Identity, (Identity{"a", "h-5"}));
  EXPECT_FALSE(fs().Lookup("A").found);
  EXPECT_THAT(fs().Rename("none", "x"), ErrorIs(base::ErrNotExist));
  // An impossible target is a bad-name error, while a missing source is the not-exist error, so a
  // caller can tell which of the two paths was at fault.
  EXPECT_THAT(fs().Rename("b", "x*"), ErrorIs(ErrBadWindowsName));
  EXPECT_THAT(fs().Rename("b", "../x"), ErrorIs(ErrBadWindowsName));
}

TEST_P(ContractTest, RemoveSyncedKeepsWhatIsNotInNimbo) {
  create("", {folderItem("d", "Docs"), fileItem("e", "edited")});
  create("Docs", {fileItem("a", "Docs/a"), folderItem("s", "Docs/Sub")});
  ASSERT_OK(s->write("Docs/new.txt", "not uploaded"));

  // The two kept items are Docs/new.txt, which was never uploaded, and Docs itself, which cannot
  // go while that file is in it. The synced file and the empty subfolder are removed.
  base::Error kept = fs().RemoveSynced("Docs", true);
  EXPECT_EQ(kept.Text(), "Docs: kept 2 items that are not in Nimbo");
  EXPECT_FALSE(fs().Lookup("Docs/a").found);
  EXPECT_FALSE(fs().Lookup("Docs/Sub").found);
  EXPECT_TRUE(fs().Lookup("Docs/new.txt").found);
  EXPECT_TRUE(fs().Lookup("Docs").found);

  // Fetched and then overwritten, so the placeholder is no longer in sync and its content exists
  // only here.
  ASSERT_OK(fs().Download(base::Context(), "edited"));
  ASSERT_OK(s->write("edited", "changed here"));
  EXPECT_EQ(fs().RemoveSynced("edited", false).Text(),
            "edited: kept 1 items that are not in Nimbo");
  EXPECT_TRUE(fs().Lookup("edited").found);

  // A file that is already gone counts as removed. A missing folder is an error, because its
  // content has to be listed first.
  EXPECT_OK(fs().RemoveSynced("gone", false));
  base::Error gone = fs().RemoveSynced("Gone", true);
  EXPECT_THAT(gone, ErrorIs(base::ErrNotExist));
  EXPECT_EQ(gone.Text(), "Gone: file does not exist");
}

TEST_P(ContractTest, IdentitiesOfFoldersAndFiles) {
  s->folder("Plain");
  // Converts the plain folder into a placeholder; the second call below finds one and replaces the
  // identity.
  ASSERT_OK(fs().SetFolderIdentity("Plain", Identity{"p", "folder"}));
  LocalEntry e = at("plain");
  EXPECT_TRUE(e.Placeholder && e.InSync && e.IsDir);
  EXPECT_EQ(e.Identity, (Identity{"p", "folder"}));
  ASSERT_OK(fs().SetFolderIdentity("Plain", Identity{"p2", "folder"}));
  EXPECT_EQ(at("Plain").Identity, (Identity{"p2", "folder"}));

  create("", {fileItem("a", "a")});
  ASSERT_OK(fs().Download(base::Context(), "a"));
  ASSERT_OK(s->write("a", "local"));
  // Only the identity changes. Were the file marked in sync as well, the local edit would no
  // longer show as waiting for upload.
  ASSERT_OK(fs().Rebind("a", Identity{"a2", "v"}));
  e = at("a");
  EXPECT_EQ(e.Identity, (Identity{"a2", "v"}));
  EXPECT_FALSE(e.InSync) << "a rebind keeps the in-sync state";
  // An identity without an id cannot be encoded, so the rebind fails and not just a later read.
  EXPECT_THAT(fs().Rebind("a", Identity{"", "v"}), ErrorIs(ErrNotOurIdentity));
  EXPECT_THAT(fs().Rebind("gone", Identity{"g", "v"}), ErrorIs(base::ErrNotExist));
}

// The Windows view on the simulated platform --------------------------------------

class WinFSTest : public ::testing::Test {
 protected:
  // The world is not connected here, unlike in winSide; a test that needs content fetched connects
  // it first.
  void SetUp() override {
    w = std::make_unique<winWorld>(&clock, logs.logger());
    if (w->setupError())
      GTEST_SKIP() << "no simulated Windows volume here: " << w->setupError().Text();
    other = std::make_unique<pf::SimProgram>(*w->sim, 777);
  }
  winFS& fs() { return *w->fs; }
  LocalEntry at(const std::string& path) {
    LookupResult r = fs().Lookup(path);
    EXPECT_TRUE(r.found) << path << ": " << r.err;
    return r.entry;
  }
  void create(std::string_view parent, std::vector<syncengine::Item> items) {
    for (const base::Error& err : fs().CreatePlaceholders(parent, items)) ASSERT_OK(err);
  }
  // Counts from the start of the simulator, so most tests take the count before and after and
  // compare. The log also holds callbacks, which can be counted by their own prefix.
  int calls(std::string_view prefix) {
    std::vector<std::string> all = w->sim->CfCalls();
    return static_cast<int>(std::count_if(
        all.begin(), all.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
  }
  // Reads the simulator's own record of the item, to check the result without going through the
  // view under test.
  pf::SimPlaceholderState state(const std::string& rel) {
    auto st = w->sim->State(w->win(rel));
    EXPECT_TRUE(st) << rel;
    return st.value_or(pf::SimPlaceholderState{});
  }

  // 2025-03-05 14:07:09 UTC.
  testkit::FakeClock clock{base::Time::Unix(1741183629, 0)};
  // The clock and the log are declared before the world that is given both, so they outlive it and
  // its background tasks.
  logging::Capture logs;
  // Comes before other, which works on this world's simulator and so must go first.
  std::unique_ptr<winWorld> w;
  std::unique_ptr<pf::SimProgram> other;
};

TEST_F(WinFSTest, PausesBeforeEveryOpenLookupAndListingOnly) {
  create("", {folderItem("d", "Docs")});
  create("Docs", {fileItem("a", "Docs/a")});
  ASSERT_OK(other->WriteAll(w->win("plain"), "x"));
  std::atomic<int> paused = 0;
  // A second view of the same tree, differing only in its hook, so the set-up above adds nothing
  // to the count.
  winFS v = fs().withPause([&] { ++paused; });

  // The steps share one tree and run in order: the rename uses the plain file looked up earlier,
  // and the rebind needs the b that the creation step makes. The scan's four pauses are the
  // listings of the root and Docs and the opens of Docs and Docs/a.
  struct Step {
    std::string what;
    std::function<void()> run;
    int pauses;
  } steps[] = {
      {"lookup of the root", [&] { v.Lookup(""); }, 0},
      {"lookup of a plain file", [&] { v.Lookup("plain"); }, 1},
      {"lookup of a placeholder (search, then open)", [&] { v.Lookup("Docs/a"); }, 2},
      // Two listings, and one open per placeholder.
      {"scan of the root", [&] { ASSERT_OK(v.Scan("")); }, 4},
      {"rename", [&] { ASSERT_OK(v.Rename("plain", "plain2")); }, 0},
      {"creation", [&] { v.CreatePlaceholders("", {fileItem("b", "b")}); }, 0},
      {"rebind",
       [&] {
         ASSERT_OK(v.Rebind("b", Identity{"b", "v"}));
       },
       1},
  };
  for (const Step& s : steps) {
    paused = 0;
    s.run();
    EXPECT_EQ(paused, s.pauses) << s.what;
  }
}

TEST_F(WinFSTest, AScanOpensOnlyPlaceholdersAndFetchesNothing) {
  // Connected, so a scan that touched content would really raise a callback and be counted as a
  // fetch.
  ASSERT_OK(w->connect());
  create("", {folderItem("d", "Docs"), fileItem("a", "a", 10000)});
  create("Docs", {fileItem("b", "Docs/b", 20000), fileItem("c", "Docs/c", 30000)});
  ASSERT_OK(other->WriteAll(w->win("plain"), "x"));
  ASSERT_OK(other->WriteAll(w->win("Docs/plain"), "y"));
  int infos = calls("CfGetPlaceholderInfo");
  auto all = fs().Scan("");
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 6u);
  // Four placeholders (Docs, a, Docs/b, Docs/c) are read once each; the two plain files need no
  // such call.
  EXPECT_EQ(calls("CfGetPlaceholderInfo") - infos, 4);
  EXPECT_EQ(calls("callback"), 0) << "a scan raised a callback";
  EXPECT_EQ(w->fetches(), 0);
  for (const LocalEntry& e : *all)
    if (e.Placeholder && !e.IsDir) {
      EXPECT_TRUE(e.Online) << e.Path;
    }
}

TEST_F(WinFSTest, AnItemDeletedBetweenListingAndOpeningIsLeftOut) {
  create("", {fileItem("a", "a"), fileItem("b", "b")});
  // The hook is the way in between listing and opening. At the second pause b has been listed but
  // not opened, so opening it finds nothing, and the scan has to go on without an error.
  int n = 0;
  winFS v = fs().withPause([&] {
    // The listing is the first access; the placeholder of a is opened next.
    if (++n == 2) {
      EXPECT_OK(other->Delete(w->win("b")));
    }
  });
  auto all = v.Scan("");
  ASSERT_OK(all);
  EXPECT_THAT(paths(*all), ElementsAre("a"));
}

TEST_F(WinFSTest, LinksAreForeignAndNotEntered) {
  std::string outside = w->dir.file("outside");
  ::mkdir(outside.c_str(), 0700);
  std::ofstream(outside + "/secret") << "s";
  ASSERT_EQ(::symlink(outside.c_str(), w->linuxPath("Link").c_str()), 0);
  ASSERT_OK(other->Fs().CreateDirectory(w->win("Real")));
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), w->linuxPath("Real/file-link").c_str()), 0);
  auto all = fs().Scan("");
  ASSERT_OK(all);
  // The link is listed but "secret" behind it is not, and a link to a file is reported in the same
  // way as one to a folder.
  EXPECT_THAT(paths(*all), ElementsAre("Link", "Real", "Real/file-link"));
  EXPECT_TRUE((*all)[0].Foreign && (*all)[0].IsDir && !(*all)[0].Placeholder);
  EXPECT_TRUE((*all)[2].Foreign);
  // Even when asked for directly, a link gives only itself.
  auto link = fs().Scan("Link");
  ASSERT_OK(link);
  EXPECT_THAT(paths(*link), ElementsAre("Link"));
  // Nothing is looked up, made or moved through a link: Windows would
  // follow it out of the root.
  EXPECT_FALSE(fs().Lookup("Link/secret").found);
  EXPECT_THAT(fs().CreatePlaceholders("Link", {fileItem("x", "Link/x")})[0],
              ErrorIs(base::ErrNotExist));
  EXPECT_THAT(fs().Rename("Link/secret", "stolen"), ErrorIs(base::ErrNotExist));
  ASSERT_OK(other->WriteAll(w->win("mine"), "m"));
  EXPECT_THAT(fs().Rename("mine", "Link/mine"), ErrorIs(base::ErrNotExist));
  // Looks at the target folder on the Linux side, past the simulator: nothing was created there
  // and "secret" has not been moved away.
  struct stat st;
  EXPECT_NE(::stat((outside + "/x").c_str(), &st), 0);
  EXPECT_EQ(::stat((outside + "/secret").c_str(), &st), 0);
}

TEST_F(WinFSTest, PlaceholdersOfOthersComeBackWithoutIdentity) {
  ASSERT_OK(other->WriteAll(w->win("theirs"), "data"));
  Identity big{"big", ""};
  // Leaves 4087 letters: the id takes 3 bytes and the encoding 6. Reading must cope with a blob of
  // exactly the limit.
  big.Version.assign(kMaxIdentityBytes - 3 - 1 - 3 - 2, 'v');  // a blob of exactly 4096 bytes
  ASSERT_EQ(big.Encode()->size(), kMaxIdentityBytes);
  ASSERT_OK(other->WriteAll(w->win("big"), "data"));
  ASSERT_OK(other->WriteAll(w->win("none"), "data"));
  // Converts through the platform wrapper and not the view, since the view writes only identities
  // it can encode.
  for (auto [path, blob] : {std::pair<std::string, std::string>{"theirs", "other provider"},
                            {"none", ""},
                            {"big", *big.Encode()}}) {
    auto h = fs().open(path, pf::kWriteDac | pf::kFileReadAttributes, 7);
    ASSERT_OK(h);
    ASSERT_OK(cfConvertToPlaceholder(*w->sim, *h, blob, pf::kCfConvertFlagMarkInSync));
    fs().close(*h);
  }
  // A blob in another format is no error: the entry is still a placeholder in sync, just without
  // an identity.
  LocalEntry theirs = at("theirs");
  EXPECT_TRUE(theirs.Placeholder && theirs.InSync);
  EXPECT_FALSE(theirs.Identity.has_value());
  EXPECT_TRUE(at("none").Placeholder);
  EXPECT_FALSE(at("none").Identity.has_value());
  EXPECT_EQ(at("big").Identity, big);
}

TEST_F(WinFSTest, PlaceholdersTakeTheItemsTimesOrNow) {
  syncengine::Item timeless = fileItem("t", "timeless", 3);
  // The zero time, which stands for the clock's present time when the placeholder is made.
  timeless.Modified = base::Time();
  syncengine::Item dir = folderItem("d", "Dir");
  dir.Size = 4096;  // folders are created empty whatever the item says
  int before = calls("CfCreatePlaceholders");
  create("", {fileItem("a", "a", 12345), timeless, dir});
  EXPECT_EQ(calls("CfCreatePlaceholders") - before, 1) << "one call per batch";
  EXPECT_EQ(at("a").Size, 12345);
  EXPECT_EQ(at("a").ModTime, base::Time::Unix(1741180000, 0));
  EXPECT_EQ(at("timeless").ModTime, clock.Now());
  struct stat st;
  // The access time is read from the volume itself and must also be the fake clock's time.
  ASSERT_EQ(::stat(w->linuxPath("timeless").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, clock.Now().Unix());
  EXPECT_EQ(at("Dir").Size, 0);
  // With population off, Windows does not ask the provider to list the folder when it is opened.
  EXPECT_TRUE(state("Dir").populationDisabled);

  pf::CfFsMetadata m = fsMetadata(pf::kFileAttributeNormal, timeless, clock);
  int64_t now = timeToFiletime(clock.Now(), clock);
  EXPECT_EQ(m.BasicInfo.CreationTime, now);
  EXPECT_EQ(m.BasicInfo.LastAccessTime, now);
  EXPECT_EQ(m.BasicInfo.LastWriteTime, now);
  EXPECT_EQ(m.BasicInfo.ChangeTime, now);
  // A FILETIME counts steps of 100 nanoseconds, so 100 nanoseconds after the Unix epoch is one
  // step.
  EXPECT_EQ(timeToFiletime(base::Time::Unix(0, 100), clock), pf::kFiletimeUnixEpoch + 1);
  // The fraction is a whole number of 100-nanosecond steps, so nothing is lost on the way there
  // and back.
  EXPECT_EQ(timeFromFiletime(timeToFiletime(base::Time::Unix(1741180000, 123456700), clock)),
            base::Time::Unix(1741180000, 123456700));
  // Years outside what nanoseconds since 1970 hold.
  base::Time old = base::Time::Date(1601, 1, 1, 0, 0, 1, 0, 0);
  // One second after the start of FILETIME is 10,000,000 steps. Nanoseconds since 1970 in 64 bits
  // reach back only to 1677, so a conversion through them would overflow.
  EXPECT_EQ(timeToFiletime(old, clock), 10000000);
}

// Tries a batch that fails as a whole and one in which every name is refused. The count of
// platform calls must be unchanged after both.
TEST_F(WinFSTest, ABatchThatCannotBeBuiltReachesNoCall) {
  int before = calls("CfCreatePlaceholders");
  std::vector<base::Error> errs = fs().CreatePlaceholders(
      "", {fileItem("a", "a"), fileItem(std::string(kMaxIdentityBytes, 'i'), "big")});
  // The first item is sound; it carries the error of the second, whose id alone fills the limit
  // and leaves no room for the rest of the blob.
  EXPECT_THAT(errs[0], ErrorIs(ErrNotOurIdentity));
  errs = fs().CreatePlaceholders("", {fileItem("b", "b."), fileItem("c", "CON")});
  EXPECT_THAT(errs[1], ErrorIs(ErrBadWindowsName));
  EXPECT_EQ(calls("CfCreatePlaceholders"), before);
}

TEST_F(WinFSTest, ACaseVariantOfASiblingIsTheExistsError) {
  create("", {fileItem("a", "Report.txt")});
  std::vector<base::Error> errs = fs().CreatePlaceholders("", {fileItem("b", "REPORT.TXT")});
  EXPECT_THAT(errs[0], ErrorIs(base::ErrExist));
  EXPECT_EQ(at("report.txt").Identity, (Identity{"a", "h-5"}));
  // Result codes are also checked directly: 80 is another way of saying that the name exists, 5
  // keeps its Win32 number, and E_FAIL, which holds no Win32 number, is worded as a plain HRESULT
  // error.
  EXPECT_TRUE(base::Is(placeholderResult(pf::HResultFromWin32(80)), base::ErrExist));
  EXPECT_OK(placeholderResult(pf::S_OK));
  EXPECT_EQ(pf::Win32Number(placeholderResult(pf::HResultFromWin32(5))), 5u);
  EXPECT_EQ(placeholderResult(pf::E_FAIL).Text(), HResultError(pf::E_FAIL).Text());
}

TEST_F(WinFSTest, AnUploadCommitsThroughItsOwnHandleWhileOthersMayOnlyRead) {
  ASSERT_OK(other->WriteAll(w->win("a.txt"), "content"));
  auto f = fs().OpenUpload("a.txt");
  ASSERT_OK(f);
  // While the upload is open, writing and moving are refused but reading works, so the handle
  // shares reading and nothing more.
  auto blocked = other->WriteAll(w->win("a.txt"), "theirs");
  EXPECT_EQ(pf::Win32Number(blocked), pf::win32::kSharingViolation);
  EXPECT_EQ(other->ReadAll(w->win("a.txt")).value_or("<failed>"), "content");
  EXPECT_EQ(pf::Win32Number(other->Move(w->win("a.txt"), w->win("b.txt"))),
            pf::win32::kSharingViolation);
  int converts = calls("CfConvertToPlaceholder");
  ASSERT_OK((*f)->Commit(Identity{"id", "v-7"}));
  ASSERT_OK((*f)->Commit(Identity{"id", "v-8"}));
  // Two commits but one conversion: the second finds a placeholder and takes the other route.
  EXPECT_EQ(calls("CfConvertToPlaceholder") - converts, 1);
  EXPECT_OK((*f)->Close());
  pf::SimPlaceholderState st = state("a.txt");
  EXPECT_TRUE(st.placeholder && st.inSync);
  EXPECT_EQ(st.onDisk, 7) << "the data stays";

  // A range another program locked makes the upload's read busy.
  auto g = fs().OpenUpload("a.txt");
  ASSERT_OK(g);
  // Opens for reading with full sharing, which the upload's handle permits. The lock on the first
  // four bytes then makes the upload's read fail, not its open.
  auto locker = other->Fs().CreateFile(w->win("a.txt"), pf::kGenericRead, 7, pf::kOpenExisting, 0);
  ASSERT_OK(locker);
  ASSERT_OK(other->Fs().LockFile(*locker, 0, 4));
  char buf[8];
  auto n = (*g)->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error(), ErrorIs(ErrFileInUse));
  ASSERT_OK(other->Fs().CloseHandle(*locker));
}

TEST_F(WinFSTest, RefreshOfAPinnedFileKeepsItPinnedAndFetchesTheNewContent) {
  ASSERT_OK(w->connect());
  create("", {fileItem("p", "p", 5, "h-5")});
  // Sets what the provider will send for this file; the length matches the item's size of 5.
  w->serve("p", "old!!");
  auto h = fs().open("p", pf::kWriteDac | pf::kFileReadAttributes, 7);
  ASSERT_OK(h);
  ASSERT_OK(cfSetPinStateFlags(*w->sim, *h, pf::kCfPinStatePinned, 0));
  fs().close(*h);
  ASSERT_OK(fs().Download(base::Context(), "p"));

  w->serve("p", "brand new");
  ASSERT_OK(fs().Refresh("p", fileItem("p", "p", 9, "h2-9")));
  // Refresh only starts the fetch, in a task of its own. Without the wait the checks below could
  // run before the content is here.
  ASSERT_TRUE(w->tasks.Wait(base::Context()));
  LocalEntry e = at("p");
  EXPECT_TRUE(e.Pinned && e.InSync);
  EXPECT_FALSE(e.Online) << "the pinned file was not fetched again";
  EXPECT_EQ(e.Identity, (Identity{"p", "h2-9"}));
  EXPECT_EQ(other->ReadAll(w->win("p")).value_or(""), "brand new");
  EXPECT_FALSE(logs.Has("could not download the new content of a file kept on this device"));

  // RefreshStale does not treat a pinned file specially.
  EXPECT_EQ(pf::Win32Number(fs().RefreshStale("p", fileItem("p", "p", 3, "h3-3"))),
            pf::win32::kCloudFilePinned);

  // A file another program has open refuses the refresh.
  create("", {fileItem("q", "q")});
  // The reader shares everything and still stops both Refresh and Dehydrate, which need the file
  // to themselves. RefreshStale goes through with the same reader open.
  auto reader = other->Fs().CreateFile(w->win("q"), pf::kGenericRead, 7, pf::kOpenExisting, 0);
  ASSERT_OK(reader);
  EXPECT_THAT(fs().Refresh("q", fileItem("q", "q", 6, "h4-6")), ErrorIs(ErrFileInUse));
  EXPECT_THAT(fs().Dehydrate("q"), ErrorIs(ErrFileInUse));
  EXPECT_OK(fs().RefreshStale("q", fileItem("q", "q", 6, "h4-6")));
  ASSERT_OK(other->Fs().CloseHandle(*reader));
}

TEST_F(WinFSTest, AFailedBackgroundFetchIsLoggedAndTheTasksEndWithTheWorld) {
  // Not connected: the fetch of the pinned file's new content fails.
  create("", {fileItem("p", "p")});
  auto h = fs().open("p", pf::kWriteDac | pf::kFileReadAttributes, 7);
  ASSERT_OK(h);
  ASSERT_OK(cfSetPinStateFlags(*w->sim, *h, pf::kCfPinStatePinned, 0));
  fs().close(*h);
  // Succeeds although its fetch will fail: the metadata is already changed, and the task can
  // report its failure only in the log.
  ASSERT_OK(fs().Refresh("p", fileItem("p", "p", 9, "h2-9")));
  ASSERT_TRUE(w->tasks.Wait(base::Context()));
  EXPECT_TRUE(logs.Has("could not download the new content of a file kept on this device"));
  std::string line;
  for (const std::string& l : logs.Lines())
    if (l.find("could not download") != std::string::npos) line = l;
  EXPECT_THAT(line, HasSubstr("level=WARN"));
  EXPECT_THAT(line, HasSubstr("path=p"));
  EXPECT_THAT(line, HasSubstr("err="));

  // After Stop nothing starts any more, and what runs is told to end.
  w->tasks.Stop();
  // A function handed over after Stop is dropped without being run or counted.
  bool ran = false;
  w->tasks.Go([&](const base::Context&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(w->tasks.Running(), 0);
}

// If Stop did not cancel, this test would take an hour; if it did not join, ended could still be
// false when Stop returns.
TEST(TaskGroupTest, StopCancelsAndJoins) {
  taskGroup g;
  std::atomic<bool> ended = false;
  g.Go([&](const base::Context& ctx) {
    base::Ignore(ctx.Sleep(std::chrono::hours(1)));  // ends with the group
    ended = true;
  });
  // The task counts from the moment of Go, whether or not it has begun to run.
  EXPECT_EQ(g.Running(), 1);
  g.Stop();
  EXPECT_TRUE(ended);
  EXPECT_EQ(g.Running(), 0);
}

TEST_F(WinFSTest, RemoveOneDeletesOnlySyncedPlaceholders) {
  ASSERT_OK(w->connect());
  create("", {folderItem("d", "Docs"), fileItem("a", "a")});
  create("Docs", {fileItem("b", "Docs/b")});
  ASSERT_OK(other->WriteAll(w->win("plain"), "x"));
  // The order matters: Docs is kept while Docs/b is in it, and the same call removes it once that
  // file has gone.
  struct Case {
    std::string path;
    bool folder;
    bool removed;
  } cases[] = {
      {"plain", false, false},  // not a placeholder
      {"Docs", true, false},    // not empty (145): kept, no error
      {"Docs/b", false, true}, {"Docs", true, true}, {"a", false, true},
  };
  for (const Case& c : cases) {
    // A refusal is no error here, just removed left false, so RemoveSynced can count what it kept.
    winFS::removal r = fs().removeOne(c.path, c.folder);
    EXPECT_OK(r.err) << c.path;
    EXPECT_EQ(r.removed, c.removed) << c.path;
    EXPECT_EQ(fs().Lookup(c.path).found, !c.removed) << c.path;
  }
  // Each deletion was put to the provider as this process's own.
  EXPECT_THAT(w->deleters(), ElementsAre(4242u, 4242u, 4242u));
  // Held open elsewhere: in use, nothing deleted.
  create("", {fileItem("c", "c")});
  auto reader = other->Fs().CreateFile(w->win("c"), pf::kGenericRead, 7, pf::kOpenExisting, 0);
  ASSERT_OK(reader);
  EXPECT_THAT(fs().removeOne("c", false).err, ErrorIs(ErrFileInUse));
  EXPECT_THAT(fs().RemoveSynced("c", false), ErrorIs(ErrFileInUse));
  ASSERT_OK(other->Fs().CloseHandle(*reader));
}

TEST_F(WinFSTest, RevertAndFullyHydrated) {
  ASSERT_OK(w->connect());
  create("", {fileItem("a", "a", 5000)});
  // Taken before the download and used again after it. The answer changes although the entry does
  // not, so it has to come from the file itself.
  LocalEntry e = at("a");
  // The fallbacks are the opposite of the expected answers, so a failed call cannot pass the
  // check.
  EXPECT_FALSE(fs().fullyHydrated("a", e).value_or(true));
  ASSERT_OK(fs().Download(base::Context(), "a"));
  EXPECT_TRUE(fs().fullyHydrated("a", e).value_or(false));
  // Ends the placeholder but keeps the data, which the read below finds complete.
  ASSERT_OK(fs().revert("a"));
  e = at("a");
  EXPECT_FALSE(e.Placeholder);
  EXPECT_EQ(other->ReadAll(w->win("a")).value_or(""), std::string(5000, 'x'));
  EXPECT_THAT(fs().revert("none"), ErrorIs(base::ErrNotExist));
  EXPECT_THAT(fs().fullyHydrated("none", e), ErrorIs(base::ErrNotExist));
}

// Windows' errors become the provider's, by the failure table.
TEST_F(WinFSTest, ErrorsMapByTheFailureTable) {
  create("", {folderItem("d", "Docs"), fileItem("a", "a")});
  // Each case makes one platform function fail once and checks the wording. The text is a prefix,
  // which leaves room for what the system adds. Cf functions fail with an HRESULT, the file
  // functions with a plain Win32 number. Listing errors name the full Windows path, the others the
  // path inside the root.
  struct Case {
    std::string what;
    std::string fail;  // the function that fails next
    uint32_t code;
    std::function<base::Error()> run;
    std::string text;  // empty: only the sentinel is checked
    // Left empty where the cause has no sentinel of its own; then only the text is compared.
    base::Error is;
  } cases[] = {
      {"open, sharing", "CreateFile", 32,
       [&] {
         return fs().Rebind("a", {"a", "v"});
       },
       "a: file is in use", ErrFileInUse},
      {"open, lock", "CreateFile", 33,
       [&] {
         return fs().Rebind("a", {"a", "v"});
       },
       "a: file is in use", ErrFileInUse},
      {"open, path", "CreateFile", 3,
       [&] {
         return fs().Rebind("a", {"a", "v"});
       },
       "a: file does not exist", base::ErrNotExist},
      {"open, other",
       "CreateFile",
       5,
       [&] {
         return fs().Rebind("a", {"a", "v"});
       },
       "open a: Access is denied.",
       {}},
      {"look up",
       "FindFirstFile",
       5,
       [&] { return fs().Lookup("a").err; },
       "look up a: Access is denied.",
       {}},
      {"list",
       "FindFirstFile",
       5,
       [&] { return errOf(fs().Scan("")); },
       "list C:\\Root: Access is denied.",
       {}},
      {"list, next",
       "FindNextFile",
       5,
       [&] { return errOf(fs().Scan("")); },
       "list C:\\Root: Access is denied.",
       {}},
      {"stat",
       "GetFileInformationByHandle",
       5,
       [&] { return errOf(fs().OpenUpload("a")); },
       "stat a: Access is denied.",
       {}},
      {"read placeholder",
       "CfGetPlaceholderInfo",
       pf::E_FAIL,
       [&] { return fs().Lookup("a").err; },
       "read placeholder a: CfGetPlaceholderInfo: ",
       {}},
      {"rename, sharing", "MoveFileEx", 32, [&] { return fs().Rename("a", "b"); },
       "rename a: file is in use", ErrFileInUse},
      {"rename, other",
       "MoveFileEx",
       5,
       [&] { return fs().Rename("a", "b"); },
       "rename a to b: Access is denied.",
       {}},
      {"dehydrate, not in sync", "CfDehydratePlaceholder", pf::HResultFromWin32(377),
       [&] { return fs().Dehydrate("a"); }, "a: file changed on this computer", ErrLocalChanged},
      {"remove, not empty",
       "SetFileInformationByHandle",
       145,
       [&] { return fs().RemoveSynced("Docs", true); },
       "Docs: kept 1 items that are not in Nimbo",
       {}},
  };
  for (const Case& c : cases) {
    // Arms a single failure. The case must reach that function, or the failure would stay armed
    // and hit the next case.
    w->sim->FailNext(c.fail, c.code);
    base::Error err = c.run();
    ASSERT_TRUE(err) << c.what;
    EXPECT_THAT(err.Text(), ::testing::StartsWith(c.text)) << c.what;
    if (c.is) {
      EXPECT_THAT(err, ErrorIs(c.is)) << c.what;
    }
  }
}

TEST_F(WinFSTest, PathsThatCannotNameAnItemReachNoCall) {
  create("", {fileItem("a", "a"), folderItem("d", "Docs")});
  ASSERT_EQ(::symlink(w->linuxPath("Docs").c_str(), w->linuxPath("Link").c_str()), 0);
  // Taken after the set-up, so any Cloud Files call made for one of the refused paths shows up as
  // a difference.
  size_t before = w->sim->CfCalls().size();
  // "../Root/a" would lead back to a real file and "Docs\a" uses Windows' own separator; both are
  // refused by their form, without looking at the disk.
  for (std::string path : {"/", "a//b", "..", "Docs/..", "../Root/a", "a/", "Docs\\a", "CON", "a.",
                           "a*", "Docs/x?", "a\"", "a>"}) {
    EXPECT_FALSE(fs().Lookup(path).found) << path;
    EXPECT_THAT(fs().Rebind(path, {"x", "v"}), ErrorIs(base::ErrNotExist)) << path;
    EXPECT_THAT(errOf(fs().OpenUpload(path)), ErrorIs(base::ErrNotExist)) << path;
    EXPECT_THAT(errOf(fs().Scan(path)), ErrorIs(base::ErrNotExist)) << path;
  }
  EXPECT_EQ(w->sim->CfCalls().size(), before);
  // A file where a folder is expected, and a path through a link.
  EXPECT_FALSE(fs().Lookup("a/b").found);
  EXPECT_THAT(fs().Rebind("a/b", {"x", "v"}), ErrorIs(base::ErrNotExist));
  // Creating below a file has to fail, and a must still be a file afterwards.
  EXPECT_TRUE(fs().CreatePlaceholders("a", {fileItem("x", "a/x")})[0]);
  EXPECT_FALSE(fs().Lookup("a").entry.IsDir);
}

}  // namespace
}  // namespace davevizida::winsync
