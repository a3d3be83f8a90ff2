/*
 * Holds the in-memory localFS double to the contract that other tests rely on. Entries are put
 * into a memFS, operations change them, and the effect is read back through Scan, Lookup or Get,
 * which match paths without regard to letter case. The steps of a test share one memFS and build
 * on each other, so moving or dropping one changes what later ones must expect. A base::Error
 * tests true when there is an error, so EXPECT_FALSE around an operation means that it succeeded.
 */
#include "internal/winsync/testing/mem_fs.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/winsync/testing/plan_fixtures.h"

namespace davevizida::winsync {
namespace {

using namespace fixtures;

// Keeps the order of the scan, so comparing the result checks the order as well as the content.
std::vector<std::string> paths(const std::vector<LocalEntry>& list) {
  std::vector<std::string> out;
  for (const LocalEntry& e : list) out.push_back(e.Path);
  return out;
}

// The double keeps the contract of Scan and Lookup that the planner's tests
// and benchmarks rely on.
TEST(MemFSTest, ScanAndLookupKeepTheirContract) {
  memFS fs;
  LocalEntry link = plainFolder("Docs/Link");
  link.Foreign = true;
  for (LocalEntry e : {folder("Docs", "d", "folder"), file("Docs/b.txt", "b", "h"),
                       dirty(folder("Docs/Sub", "s", "folder")), file("Docs/Sub/c", "c", "h"), link,
                       plainFile("Docs/Link/inside"), folder("Docs2", "d2", "folder"),
                       file("Docs2/x", "x", "h"), plainFile("top")})
    fs.Put(e);

  // The order is by depth, then by the bytes of the path: "Docs/Sub" comes before "Docs/b.txt",
  // and "Docs/Sub/c" is last as the only entry three levels down. Docs/Link/inside is absent
  // because a scan does not enter a foreign folder.
  auto all = fs.Scan("");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(paths(*all), (std::vector<std::string>{"Docs", "Docs2", "top", "Docs/Link", "Docs/Sub",
                                                   "Docs/b.txt", "Docs2/x", "Docs/Sub/c"}));
  for (const LocalEntry& e : *all) EXPECT_FALSE(e.Dirty) << e.Path;

  // Docs2 shares the leading letters but is not below Docs, so it must not appear. The paths come
  // back as stored, not as asked.
  auto docs = fs.Scan("docs");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(paths(*docs), (std::vector<std::string>{"Docs", "Docs/Link", "Docs/Sub", "Docs/b.txt",
                                                    "Docs/Sub/c"}));
  auto one = fs.Scan("DOCS/B.TXT");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(paths(*one), std::vector<std::string>{"Docs/b.txt"});

  // A scan of one file or of a foreign folder hands it back not dirty too.
  LocalEntry dirtyLink = dirty(link);
  fs.Put(dirtyLink);
  fs.Put(dirty(file("Docs/b.txt", "b", "h")));
  for (const char* at : {"Docs/b.txt", "Docs/Link"}) {
    auto got = fs.Scan(at);
    ASSERT_TRUE(got.has_value()) << at;
    // Must stop the test on a mismatch, since front() below needs an entry.
    ASSERT_EQ(paths(*got), std::vector<std::string>{at});
    EXPECT_FALSE(got->front().Dirty) << at;
  }

  auto missing = fs.Scan("Docs/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "Docs/none: file does not exist");

  // The root was never put; Lookup makes up its entry, while the scan of "" above leaves it out.
  LookupResult root = fs.Lookup("");
  EXPECT_TRUE(root.found && root.entry.IsDir && root.entry.Placeholder && root.entry.InSync);
  EXPECT_EQ(root.entry.Path, "");
  // The parent part as asked, the last element as stored.
  LookupResult b = fs.Lookup("docs/B.TXT");
  ASSERT_TRUE(b.found);
  EXPECT_FALSE(b.err);
  EXPECT_EQ(b.entry.Path, "docs/b.txt");
  EXPECT_EQ(b.entry.Identity, (Identity{"b", "h"}));
  LookupResult none = fs.Lookup("nothing/here");
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.err);

  fs.Drop("Docs");
  // Nine entries went in and six go with Docs, Docs/Link/inside among them; Docs2, Docs2/x and top
  // remain.
  EXPECT_EQ(fs.Count(), 3u);
}

// A whole-root scan keeps its own order of the tree between scans: every
// change of the tree, whichever operation makes it, shows in the next scan,
// parents first.
TEST(MemFSTest, AWholeScanSeesEveryChangeSinceTheLast) {
  memFS fs;
  struct Step {
    const char* change;
    // Returns void as the ASSERT macros require. A failing one ends only this function, so the
    // loop still goes on to compare the scan.
    std::function<void()> make;
    std::vector<std::string> want;
  };
  // Each want is the whole tree after that step and all steps before it, so a new step in the
  // middle shifts the lists that follow.
  const std::vector<Step> steps = {
      {"put",
       [&] {
         for (LocalEntry e :
              {folder("Docs", "d", "folder"), file("Docs/b", "b", "h"), plainFile("top")})
           fs.Put(e);
       },
       {"Docs", "top", "Docs/b"}},
      {"a case-only rename",
       [&] { ASSERT_FALSE(fs.Rename("Docs/b", "Docs/B")); },
       {"Docs", "top", "Docs/B"}},
      {"a put over another case", [&] { fs.Put(plainFile("TOP")); }, {"Docs", "TOP", "Docs/B"}},
      {"placeholders",
       [&] {
         for (base::Error err :
              fs.CreatePlaceholders("Docs", {item("a", "Docs/a"), item("c", "Docs/c")}))
           ASSERT_FALSE(err);
       },
       {"Docs", "TOP", "Docs/B", "Docs/a", "Docs/c"}},
      {"a write of a new file",
       [&] { ASSERT_FALSE(fs.Write("new", "data", base::Time::Unix(1, 0))); },
       {"Docs", "TOP", "new", "Docs/B", "Docs/a", "Docs/c"}},
      {"a synced file removed",
       [&] { ASSERT_FALSE(fs.RemoveSynced("Docs/c", false)); },
       {"Docs", "TOP", "new", "Docs/B", "Docs/a"}},
      {"a folder moved",
       [&] { ASSERT_FALSE(fs.Rename("Docs", "new2")); },
       {"TOP", "new", "new2", "new2/B", "new2/a"}},
      {"a folder dropped", [&] { fs.Drop("NEW2"); }, {"TOP", "new"}},
      {"put under a file's name",
       [&] {
         // Replaces the file "new" written earlier, since both names are the same path in another
         // case; the next scan shows "New" alone.
         fs.Put(folder("New", "n", "folder"));
         fs.Put(plainFile("New/x"));
       },
       {"New", "TOP", "New/x"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.make();
    auto all = fs.Scan("");
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(paths(*all), step.want);
  }
  // What changes inside an entry shows too.
  ASSERT_FALSE(fs.Write("new/x", "four", base::Time::Unix(2, 0)));
  // New/x is at index 2, after the two top-level entries. Its size becomes 4, the length of
  // "four", though no path in the tree changed.
  auto all = fs.Scan("");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].Size, 4);
  EXPECT_FALSE((*all)[2].InSync);
}

// The share-mode promise of uploads: other writers are shut out while an
// upload has the file open, and where the promise breaks, Commit refuses.
TEST(MemFSTest, UploadsShutOutWritersAndCommitOnlyWhatTheyRead) {
  memFS fs;
  fs.PutFile(plainFile("a.txt"), "alpha");
  // Stands for another program writing the file; the upload cannot open it until the call with
  // false lets go.
  fs.HoldForWriting("a.txt");
  auto held = fs.OpenUpload("a.txt");
  ASSERT_FALSE(held);
  EXPECT_TRUE(base::Is(held.error(), ErrFileInUse));
  fs.HoldForWriting("a.txt", false);

  auto f = fs.OpenUpload("a.txt");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(base::Is(fs.Write("a.txt", "beta", base::Time::Unix(9, 0)), ErrFileInUse));
  EXPECT_TRUE(base::Is(fs.Rename("a.txt", "b.txt"), ErrFileInUse));
  // Commit goes through the open file, so the lock that refused Write and Rename does not stop it.
  // It turns the plain file into a placeholder.
  EXPECT_FALSE((*f)->Commit(Identity{"id", "v-5"}));
  EXPECT_EQ(fs.Get("a.txt")->Identity, (Identity{"id", "v-5"}));
  EXPECT_TRUE(fs.Get("a.txt")->InSync);
  EXPECT_FALSE((*f)->Close());
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ((*f)->Commit(Identity{"id", "v-5"}).Text(), "a.txt: file already closed");
  // Two closes must take only one reader off the count.
  EXPECT_EQ(fs.OpenReaders("a.txt"), 0);

  // Bytes that change under the reader (a raw write) are never committed.
  fs.ChangeWhileReading("a.txt", "alpha, changed", 2);
  auto g = fs.OpenUpload("a.txt");
  ASSERT_TRUE(g) << g.error().Text();
  char buf[16];
  ASSERT_TRUE((*g)->Read(buf, 3));
  EXPECT_TRUE(base::Is((*g)->Commit(Identity{"id", "v-6"}), ErrLocalChanged));
  // A refused Commit writes nothing: the identity is still the one from the first upload.
  EXPECT_EQ(fs.Get("a.txt")->Identity, (Identity{"id", "v-5"}));

  fs.Put(plainFolder("Docs"));
  EXPECT_EQ(fs.OpenUpload("Docs").error().Text(), "Docs is a folder");
}

TEST(MemFSTest, ChangesPlaceholdersToTheirContract) {
  memFS fs;
  fs.Put(folder("Docs", "d", "folder"));
  fs.Put(plainFile("Docs/b"));
  std::vector<base::Error> errs = fs.CreatePlaceholders(
      "Docs", {item("a", "Docs/a"), item("b", "Docs/b"), item("c", "Docs/c", true)});
  // One error per item in the order given, so errs[1] belongs to b, whose name the plain file
  // already takes. The items around it are still created.
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_FALSE(errs[0]);
  EXPECT_TRUE(base::Is(errs[1], base::ErrExist));
  EXPECT_FALSE(errs[2]);
  EXPECT_TRUE(fs.Get("Docs/a")->Online);
  EXPECT_TRUE(fs.Get("Docs/c")->IsDir);
  EXPECT_TRUE(
      base::Is(fs.CreatePlaceholders("Nowhere", {item("x", "Nowhere/x")})[0], base::ErrNotExist));

  // Differs from the stored Docs/b only in case, so the target exists. In the next rename the
  // target is the source itself, which is allowed.
  EXPECT_TRUE(base::Is(fs.Rename("Docs/a", "docs/B"), base::ErrExist));
  EXPECT_FALSE(fs.Rename("Docs/a", "Docs/A"));  // a case-only rename
  EXPECT_EQ(fs.Get("docs/a")->Path, "Docs/A");
  EXPECT_FALSE(fs.MarkInSync("Docs/A", Identity{"a", "h-2"}));
  // Brings the data here, so the MarkInSync that just succeeded on the online-only file is refused
  // afterwards.
  EXPECT_FALSE(fs.Download(base::Context(), "Docs/A"));
  EXPECT_TRUE(base::Is(fs.MarkInSync("Docs/A", Identity{"a", "h-2"}), ErrLocalChanged));

  // Synced content goes; what is not in Nimbo stays, and so does its folder.
  base::Error kept = fs.RemoveSynced("Docs", true);
  // Of the four entries, A and c were synced and go; the two kept are Docs/b and Docs itself.
  EXPECT_EQ(kept.Text(), "Docs: kept 2 items that are not in Nimbo");
  EXPECT_FALSE(fs.Get("Docs/A"));
  EXPECT_FALSE(fs.Get("Docs/c"));
  EXPECT_TRUE(fs.Get("Docs/b"));
  // A missing folder is an error, but a missing file counts as already removed.
  EXPECT_TRUE(base::Is(fs.RemoveSynced("Gone", true), base::ErrNotExist));
  EXPECT_FALSE(fs.RemoveSynced("Gone/file", false));

  fs.Fail("Rename", "Docs", base::New("boom"));
  EXPECT_EQ(fs.Rename("Docs", "Other").Text(), "boom");
  // An empty error lifts the failure set above. The failed rename left Docs in place, so this one
  // can move it with its content.
  fs.Fail("Rename", "Docs", {});
  EXPECT_FALSE(fs.Rename("Docs", "Other"));
  EXPECT_TRUE(fs.Get("Other/b"));
}

}  // namespace
}  // namespace davevizida::winsync
