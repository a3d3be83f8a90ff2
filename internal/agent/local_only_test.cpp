/*
 * Checks what happens to files left in a folder when it is released, using real files in temporary
 * folders. The name rules and the note's wording are tested on their own. The MoveLocalOnly cases
 * fill root, mostly run moveLocalOnly towards dest, then look at the returned count and error and
 * at what exists on both sides. Some pass that count and error on to localOnlyNote, the way the
 * two functions fit together.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal/agent/native_internal.h"
#include "internal/platform/move_items.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::agent {
namespace {

// The parent folder must exist already: the stream creates no folders and a failed write goes
// unreported, so each mkdir comes before the put that needs it.
void put(const std::string& path, const std::string& data = "x") {
  std::ofstream(path) << data;
}

// A missing file reads as empty text, so comparing with non-empty content also proves that the
// file is there.
std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Uses lstat, so a link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Case is ignored, but the full name or the start must match: thumbs.db.bak and x~$y stay user
// files. A lock name needs its closing # as well as its prefix.
TEST(LocalOnly, ScratchNamesAreFilesOfExplorerAndOfficePrograms) {
  struct Case {
    std::string_view name;
    bool junk;
  } cases[] = {
      {"desktop.ini", true},    {"DESKTOP.INI", true},   {"Thumbs.db", true},
      {"~$report.docx", true},  {".~lock.a.odt#", true}, {".~lock.a.odt", false},
      {"thumbs.db.bak", false}, {"notes.txt", false},    {"x~$y", false},
  };
  for (const Case& c : cases) EXPECT_EQ(junkName(c.name), c.junk) << c.name;
}

// The split is at the last dot, so archive.tar.gz becomes archive.tar (2).gz. A dot in first
// place, as in .profile, starts no extension and the number goes at the end.
TEST(LocalOnly, FreeNamesNumberBeforeTheLastExtension) {
  testkit::TempDir dir;
  struct Case {
    std::string name, taken, want;
  } cases[] = {
      {"report.pdf", "report.pdf", "report (2).pdf"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar (2).gz"},
      {".profile", ".profile", ".profile (2)"},
      {"Photos", "Photos", "Photos (2)"},
      {"free.txt", "", "free.txt"},
  };
  for (const Case& c : cases) {
    // All cases share one folder, so their names must not collide with each other.
    if (!c.taken.empty()) put(dir.file(c.taken));
    EXPECT_EQ(freeName(dir.path(), c.name), dir.file(c.want)) << c.name;
  }
  put(dir.file("notes.txt"));
  put(dir.file("notes (2).txt"));
  // Number 1 is the plain name and 2 the first with a suffix; both are taken, so the search stops
  // at 3.
  EXPECT_EQ(freeName(dir.path(), "notes.txt"), dir.file("notes (3).txt"));
}

TEST(LocalOnly, NotesCountFilesAndSayWhereTheyAre) {
  // The note never quotes this text; having an error at all only selects the wording.
  base::Error some = base::New("rename failed");
  EXPECT_EQ(localOnlyNote(0, "/d", "/n", {}), "");
  EXPECT_EQ(localOnlyNote(1, "/d", "/n", {}),
            "1 file that was only on this computer, not in Nimbo, was moved to /d.");
  EXPECT_EQ(localOnlyNote(2, "/d", "/n", {}),
            "2 files that were only on this computer, not in Nimbo, were moved to /d.");
  EXPECT_EQ(localOnlyNote(3, "/d", "/n", some),
            "3 files that were only on this computer, not in Nimbo, were moved to /d; some could "
            "not be moved and are still in /n.");
  EXPECT_EQ(localOnlyNote(0, "/d", "/n", some),
            "Files that were only on this computer, not in Nimbo, were kept in /n.");
}

class MoveLocalOnly : public ::testing::Test {
 protected:
  void SetUp() override { ::mkdir(root.c_str(), 0700); }
  // Must stay above root and dest, whose initial values call it.
  testkit::TempDir dir;
  std::string root = dir.file("Nimbo");
  // Its parent docs is not created here, so the move has to make both levels.
  std::string dest = dir.file("docs/Nimbo Zovaz leftovers");
};

TEST_F(MoveLocalOnly, MovesFilesDropsScratchAndEmptyFoldersAndRemovesTheFolder) {
  put(root + "/a.txt", "A");
  put(root + "/b.txt", "B");
  ::mkdir((root + "/empty").c_str(), 0700);
  ::mkdir((root + "/Photos").c_str(), 0700);
  for (const char* n : {"1.jpg", "2.jpg", "3.jpg", "Thumbs.db"}) put(root + "/Photos/" + n);
  ::mkdir((root + "/junk").c_str(), 0700);
  put(root + "/junk/thumbs.DB");
  put(root + "/junk/DESKTOP.INI");
  put(root + "/~$owner.docx");
  put(root + "/.~lock.x.odt#");
  auto moved = moveLocalOnly(root, dest);
  ASSERT_OK(moved.err);
  // Two text files and three pictures make 5. The scratch files are deleted before anything is
  // counted.
  EXPECT_EQ(moved.value, 5);
  EXPECT_EQ(read(dest + "/a.txt"), "A");
  EXPECT_TRUE(exists(dest + "/Photos/3.jpg"));
  EXPECT_FALSE(exists(dest + "/Photos/Thumbs.db"));
  // The folder junk held only scratch files, so after the sweep it is as empty as the folder
  // empty, and both are deleted rather than moved.
  for (const char* gone : {"empty", "junk", "~$owner.docx", ".~lock.x.odt#"})
    EXPECT_FALSE(exists(dest + "/" + gone)) << gone;
  // The final rmdir works only on an empty folder, so this also proves that nothing was left
  // behind.
  EXPECT_FALSE(exists(root));
}

TEST_F(MoveLocalOnly, AFolderOfOnlyScratchFilesLeavesNoNoteAndNoLeftovers) {
  ::mkdir((root + "/sub").c_str(), 0700);
  put(root + "/sub/Thumbs.db");
  put(root + "/DESKTOP.INI");
  auto moved = moveLocalOnly(root, dest);
  ASSERT_OK(moved.err);
  // The sweep deletes both files. What remains of sub has a complete count of 0, so it is removed
  // without adding to the total.
  EXPECT_EQ(moved.value, 0);
  EXPECT_EQ(localOnlyNote(moved.value, dest, root, moved.err), "");
  EXPECT_FALSE(exists(root));
}

TEST_F(MoveLocalOnly, AMissingFolderIsNothingToDo) {
  auto moved = moveLocalOnly(dir.file("none"), dest);
  EXPECT_OK(moved.err);
  EXPECT_EQ(moved.value, 0);
  // The missing folder ends the call before the leftovers folder would be made.
  EXPECT_FALSE(exists(dest));
}

TEST_F(MoveLocalOnly, LinksMoveAsLinksAndWhatTheyPointAtStays) {
  std::string outside = dir.file("outside");
  ::mkdir(outside.c_str(), 0700);
  put(outside + "/precious.txt", "P");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/linked").c_str()), 0);
  ::mkdir((root + "/holder").c_str(), 0700);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/holder/inner").c_str()), 0);
  auto moved = moveLocalOnly(root, dest);
  ASSERT_OK(moved.err);
  // Each link counts as one file, linked and holder/inner, and precious.txt is not counted because
  // the walk does not enter a link. The count of 1 in holder is also what saves that folder from
  // deletion.
  EXPECT_EQ(moved.value, 2);
  struct stat st {};
  ASSERT_EQ(::lstat((dest + "/linked").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat((dest + "/holder/inner").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read(outside + "/precious.txt"), "P");
}

TEST_F(MoveLocalOnly, AFolderWhoseCountWasCutShortIsMovedNotDeleted) {
  // Root ignores the folder's mode, so the count would not be cut short.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  ::mkdir((root + "/Tax").c_str(), 0700);
  ::mkdir((root + "/Tax/locked").c_str(), 0700);
  put(root + "/Tax/locked/return.pdf", "R");
  ::chmod((root + "/Tax/locked").c_str(), 0);
  // The walk cannot open locked, so Tax has a count of 0 that is marked incomplete. Deleting on
  // the 0 alone would lose return.pdf. Access is restored afterwards at whichever place the folder
  // is, so that it can be read and cleaned up.
  auto moved = moveLocalOnly(root, dest);
  ::chmod((dest + "/Tax/locked").c_str(), 0700);
  ::chmod((root + "/Tax/locked").c_str(), 0700);
  EXPECT_EQ(read(dest + "/Tax/locked/return.pdf"), "R");
}

TEST_F(MoveLocalOnly, TakenNamesInTheLeftoversGetTheNextNumber) {
  ::mkdir(dir.file("docs").c_str(), 0700);
  ::mkdir(dest.c_str(), 0700);
  put(dest + "/notes.txt", "old");
  put(dest + "/notes (2).txt", "older");
  put(root + "/notes.txt", "new");
  auto moved = moveLocalOnly(root, dest);
  ASSERT_OK(moved.err);
  EXPECT_EQ(read(dest + "/notes.txt"), "old");
  EXPECT_EQ(read(dest + "/notes (2).txt"), "older");
  // The older files keep their names and content; only the newcomer is renumbered.
  EXPECT_EQ(read(dest + "/notes (3).txt"), "new");
}

TEST_F(MoveLocalOnly, AMoveNeverReplacesWhatTookTheNameMeanwhile) {
  // The name was free when it was chosen; another program took it before the
  // move landed.
  put(root + "/a.txt", "mine");
  put(dir.file("theirs.txt"), "theirs");
  // Calls the platform move directly, since moveLocalOnly would choose a free name first and never
  // meet this clash. moveNoReplace relies on exactly this error to try the next number; any other
  // error ends its attempt.
  base::Error err = platform::MoveNoReplace(root + "/a.txt", dir.file("theirs.txt"));
  EXPECT_TRUE(base::Is(err, platform::ErrTargetTaken)) << err.Text();
  EXPECT_EQ(read(dir.file("theirs.txt")), "theirs");
  EXPECT_EQ(read(root + "/a.txt"), "mine");
}

TEST_F(MoveLocalOnly, AnUnwritableLeftoversFolderKeepsEverythingInPlace) {
  // A regular file at docs makes creating dest fail, which happens before the first move.
  put(dir.file("docs"), "a file where the folder would be");
  put(root + "/a.txt");
  auto moved = moveLocalOnly(root, dest);
  EXPECT_EQ(moved.value, 0);
  // Only the start is compared, because the rest is the cause's own text.
  EXPECT_THAT(moved.err.Text(), ::testing::StartsWith("make " + dest + ": "));
  EXPECT_TRUE(exists(root + "/a.txt"));
  EXPECT_EQ(localOnlyNote(moved.value, dest, root, moved.err),
            "Files that were only on this computer, not in Nimbo, were kept in " + root + ".");
}

TEST_F(MoveLocalOnly, LeftoversOnAnotherFileSystemAreCopiedThenDeleted) {
  struct stat here {
  }, shm{};
  // A rename cannot cross file systems, so the two device numbers must differ for this test to
  // reach the copying path.
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  testkit::TempDir other("/dev/shm");
  std::string there = other.file("leftovers");
  ::mkdir((root + "/Photos").c_str(), 0700);
  put(root + "/Photos/1.jpg", "one");
  // The target is relative, so the link still finds 1.jpg beside it after the folder has moved.
  ASSERT_EQ(::symlink("1.jpg", (root + "/Photos/latest").c_str()), 0);
  put(root + "/a.txt", "A");
  auto moved = moveLocalOnly(root, there);
  ASSERT_OK(moved.err);
  // Counts 1.jpg, the link latest and a.txt.
  EXPECT_EQ(moved.value, 3);
  EXPECT_EQ(read(there + "/Photos/1.jpg"), "one");
  EXPECT_EQ(read(there + "/a.txt"), "A");
  struct stat st {};
  ASSERT_EQ(::lstat((there + "/Photos/latest").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(exists(root));
}

TEST(LocalOnly, TheLeftoversFolderIsInDocuments) {
  testkit::TempDir dir;
  testkit::ScopedEnv docs("XDG_DOCUMENTS_DIR", dir.file("Docs"));
  // Docs is never created here; only the resulting path is compared.
  EXPECT_EQ(localOnlyDest(), dir.file("Docs") + "/Nimbo Zovaz leftovers");
}

}  // namespace
}  // namespace davevizida::agent
