/*
 * Checks the pin rules from plain path and size text up to an agent with a mounted drive. The
 * first tests call the free functions of pins.h on tables of inputs. The later ones go through the
 * agent, which PinsTest builds over a fake drive and a temporary login, and compare its answers
 * with the list file on disk. Settings and drive have to be in place before Start, since the agent
 * is made from them there; the list file may be changed later, because the agent reads it again on
 * use.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/pins.h"
#include "internal/agent/testing/fixture.h"
#include "internal/config/files.h"
#include "internal/logging/logger.h"

namespace davevizida::agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentFixture;
using testing::kEmail;

// An empty err marks a case that must succeed; otherwise the whole error text is compared,
// including its escapes. The NUL case needs the explicit length 3, because a plain literal would
// end after "a". Three dots are an ordinary name, so the ".." rule compares a whole piece, not its
// beginning.
TEST(CleanPinPathTest, CanonicalFormAndRefusals) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"a//b\\c/./d/", "a/b/c/d", ""},
      {"Docs", "Docs", ""},
      {"/Docs/Tax 2023.pdf", "Docs/Tax 2023.pdf", ""},
      {"/", "", "choose a file or folder inside Nimbo, not the whole drive"},
      {"\\", "", "choose a file or folder inside Nimbo, not the whole drive"},
      {"", "", "choose a file or folder inside Nimbo, not the whole drive"},
      {".", "", "choose a file or folder inside Nimbo, not the whole drive"},
      {"./", "", "choose a file or folder inside Nimbo, not the whole drive"},
      {"x/../y", "", "\"x/../y\": give the path without \"..\""},
      {"a\\..", "", "\"a\\\\..\": give the path without \"..\""},
      {std::string("a\0b", 3), "", "\"a\\x00b\": give the path without control characters"},
      {"a\nb", "", "\"a\\nb\": give the path without control characters"},
      {"a\x7f", "", "\"a\\x7f\": give the path without control characters"},
      {"...", "...", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<std::string> got = CleanPinPath(c.in);
    if (c.err.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

// Sums are rounded up to whole MiB: 10G is 10240 MiB, so one pinned byte gives 10241M, and 512 KiB
// plus one byte gives 1M. Outer blanks and a small unit letter are accepted, an inner blank is
// not. A refused size must come back exactly as written, as must any size when the pinned count is
// zero or negative.
TEST(CacheBudgetTest, SizesAndSums) {
  struct Case {
    std::string size;
    int64_t pinned;
    std::string want;
  } cases[] = {
      {"10G", 1, "10241M"},
      {"10G", 1073741824, "11264M"},
      {"10G", 0, "10G"},
      {"10G", -5, "10G"},
      {"1.5G", 1, "1537M"},
      {"512", 1, "1M"},
      {"10GB", 1, "10GB"},
      {"10 G", 1, "10 G"},
      {"-1G", 1, "-1G"},
      {"", 1, ""},
      {"4P", 1, "4294967297M"},
      {"4096P", 1, "4398046511105M"},  // exactly 2^62 bytes is still a size
      {"4097P", 1, "4097P"},           // above 2^62 bytes
      {"1M", INT64_MAX, "1M"},         // the sum overflows
      {" 2m ", 1048576, "3M"},
      {"1e1k", 0, "1e1k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size + " + " + std::to_string(c.pinned));
    EXPECT_EQ(cacheBudget(c.size, c.pinned), c.want);
  }
  // The parser is also called directly because cacheBudget hides its result when nothing is
  // pinned. "1e1k" is ten times 1024 bytes. "nan" and "inf" are spellings that C++ number parsing
  // accepts, so they have to be refused separately.
  EXPECT_EQ(parseRcloneSize("1.5G"), 1610612736);
  EXPECT_EQ(parseRcloneSize("512"), 512 * 1024);
  EXPECT_EQ(parseRcloneSize("1e1k"), 10240);
  EXPECT_EQ(parseRcloneSize("nanG"), std::nullopt);
  EXPECT_EQ(parseRcloneSize("infM"), std::nullopt);
}

TEST(PinStatusTest, JsonForm) {
  PinStatus p;
  p.Path = "Docs";
  // The time carries an offset of one hour, yet the expected text shows the same instant in UTC,
  // with the trailing zeros of the fraction dropped.
  p.Added = base::Time::Unix(1767225600, 120000000, 3600);
  p.State = "waiting";
  EXPECT_EQ(base::Marshal(ToJSON(p)),
            R"({"path":"Docs","added":"2026-01-01T00:00:00.12Z","files":0,"local_files":0,)"
            R"("bytes":0,"state":"waiting"})");
  p.Folder = true;
  p.Error = "boom";
  p.CheckedAt = base::Time::Unix(1767225601, 0);
  p.Files = 3;
  base::Json j = ToJSON(p);
  EXPECT_EQ(j["checked_at"], "2026-01-01T00:00:01Z");
  PinStatus back;
  ASSERT_OK(FromJSON(j, back));
  EXPECT_EQ(back.Path, p.Path);
  // Compared as an instant, because the offset of the original does not survive the UTC text.
  EXPECT_EQ(back.Added.UnixNano(), p.Added.UnixNano());
  EXPECT_TRUE(back.Folder);
  EXPECT_EQ(back.Error, "boom");
  ASSERT_TRUE(back.CheckedAt);
  EXPECT_EQ(back.Files, 3);
}

// Fixture for tests through the agent, signed in and with a drive that can keep files.
class PinsTest : public AgentFixture {
 protected:
  // The base set-up comes first because it prepares the dirs and deps used here. A test that wants
  // another drive replaces deps.Drive before calling Start.
  void SetUp() override {
    AgentFixture::SetUp();
    drive = testkit::FakeBackend::Make("fake drive", testkit::kKeeper);
    deps.Drive = drive->Factory();
    WriteLogin();
  }
  std::unique_ptr<Agent> Start() { return MakeAgent(log.logger()); }
  // The raw bytes of the list, for checks of its exact form; a missing file reads as an empty
  // string.
  std::string File() {
    std::ifstream in(dirs.PinsFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Paths(Agent& a) {
    std::vector<std::string> out;
    for (const PinStatus& p : a.Pinned()) out.push_back(p.Path);
    return out;
  }
  // Agents are locals of the tests, so they are gone before this capture that their logger writes
  // to.
  logging::Capture log;
};

// Byte order puts "A" before the small letters, and "-" (0x2D) before "/" (0x2F), so "a-b" sorts
// ahead of "a/b". Removing the last pin keeps the file, with an empty array rather than null.
TEST_F(PinsTest, FileFormIsSortedByBytesAndEmptyListIsAnArray) {
  auto a = Start();
  for (const char* p : {"a/b", "a-b", "ab", "A"}) ASSERT_OK(a->Pin(ctx, p));
  EXPECT_EQ(Paths(*a), (std::vector<std::string>{"A", "a-b", "a/b", "ab"}));
  std::string text = File();
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"email\": \"ana@example.com\",\n  \"pins\": [\n"));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(fs::status(dirs.PinsFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const char* p : {"a/b", "a-b", "ab", "A"}) ASSERT_OK(a->Unpin(ctx, p));
  EXPECT_EQ(File(), "{\n  \"email\": \"ana@example.com\",\n  \"pins\": []\n}\n");
  EXPECT_TRUE(a->Pinned().empty());
}

// A pin covered by a folder adds nothing: the caller gets the folder's record and the file stays
// byte for byte the same. Pinning the folder after its children replaces their records with one.
TEST_F(PinsTest, CoveringPinsAnswerUnchangedAndANewFolderTakesItsChildren) {
  auto a = Start();
  ASSERT_OK(a->Pin(ctx, "Docs/a"));
  ASSERT_OK(a->Pin(ctx, "Docs/b/c"));
  auto docs = a->Pin(ctx, "Docs");
  ASSERT_OK(docs);
  EXPECT_EQ(docs->State, "waiting");
  EXPECT_EQ(Paths(*a), std::vector<std::string>{"Docs"});
  std::string before = File();
  auto inside = a->Pin(ctx, "Docs/Tax/2023.pdf");
  ASSERT_OK(inside);
  EXPECT_EQ(*inside, *docs);
  auto again = a->Pin(ctx, "Docs");
  ASSERT_OK(again);
  EXPECT_EQ(*again, *docs);
  EXPECT_EQ(File(), before);

  // The covered path has no record of its own, so the error must name the folder that has to be
  // unpinned instead; a path without any cover gets ErrNotPinned.
  base::Error inherited = a->Unpin(ctx, "Docs/Tax");
  const auto* e = base::As<ErrPinInherited>(inherited);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Path, "Docs/Tax");
  EXPECT_EQ(e->By, "Docs");
  EXPECT_EQ(inherited.Text(),
            "Docs/Tax is kept on this computer because the folder Docs is; unpin Docs instead");
  EXPECT_THAT(a->Unpin(ctx, "Other"), testkit::ErrorIs(ErrNotPinned));
  EXPECT_TRUE(drive->PathsOf("Lookup").empty()) << "no lookup while not mounted";
  EXPECT_TRUE(drive->PathsOf("Release").empty()) << "no release while not mounted";
}

TEST_F(PinsTest, WhileMountedThePathIsLookedUpFirstAndReleasedAfter) {
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  drive->SetLookup(true);
  auto docs = a->Pin(ctx, "Docs");
  ASSERT_OK(docs);
  EXPECT_TRUE(docs->Folder);
  // "Docs" already covers this path, but the lookup comes first while mounted, so the missing file
  // is still reported. The error is a new one that no longer matches ErrNotExist.
  drive->SetLookup(base::Fail(base::ErrNotExist));
  auto missing = a->Pin(ctx, "Docs/gone.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Docs/gone.txt is not in your Nimbo drive");
  EXPECT_FALSE(base::Is(missing.error(), base::ErrNotExist));
  // A failing release must not fail the unpin.
  drive->SetRelease(base::New("busy"));
  EXPECT_OK(a->Unpin(ctx, "Docs"));
  EXPECT_EQ(drive->PathsOf("Release"), std::vector<std::string>{"Docs"});
}

// The path is checked before the sign-in, so a bad path is reported even when signed out.
TEST_F(PinsTest, RefusalsComeInOrderBeforeAnythingIsWritten) {
  WriteSettings([](config::Settings&) {});  // signed out
  auto a = Start();
  EXPECT_THAT(a->Pin(ctx, "x/../y").error().Text(), ::testing::HasSubstr("give the path"));
  EXPECT_THAT(a->Pin(ctx, "Docs").error(), testkit::ErrorIs(ErrSignedOut));
  EXPECT_THAT(a->Unpin(ctx, "Docs"), testkit::ErrorIs(ErrSignedOut));
  EXPECT_TRUE(a->Pinned().empty());
  EXPECT_FALSE(fs::exists(dirs.PinsFile()));
}

// The fake drive is made again without kKeeper, before Start.
TEST_F(PinsTest, AModeWithoutKeeperCannotPin) {
  drive = testkit::FakeBackend::Make("plain drive");
  deps.Drive = drive->Factory();
  auto a = Start();
  EXPECT_THAT(a->Pin(ctx, "Docs").error(), testkit::ErrorIs(ErrCannotKeep));
}

TEST_F(PinsTest, TheFileCountsOnlyForItsAccountWithoutLetterCase) {
  ASSERT_OK(config::WriteFileAtomic(
      dirs.PinsFile(),
      R"({"email":"ANA@Example.com","pins":[{"path":"Docs","added":"2026-01-01T00:00:00Z","files":2,"local_files":2,"bytes":5,"state":"kept"}]})",
      0600));
  auto a = Start();
  EXPECT_EQ(Paths(*a), std::vector<std::string>{"Docs"});
  // Replaced while the agent runs. Another account's list counts as empty, and the next pin writes
  // a new list for the signed-in account without "Old".
  ASSERT_OK(config::WriteFileAtomic(dirs.PinsFile(),
                                    R"({"email":"bo@example.com","pins":[{"path":"Old"}]})", 0600));
  EXPECT_TRUE(a->Pinned().empty());
  ASSERT_OK(a->Pin(ctx, "New"));
  EXPECT_EQ(Paths(*a), std::vector<std::string>{"New"});
  EXPECT_THAT(File(), ::testing::HasSubstr("\"email\": \"ana@example.com\""));
}

TEST_F(PinsTest, ADamagedFileCountsAsEmptyAndIsKeptAsideBeforeAPinReplacesIt) {
  ASSERT_OK(config::WriteFileAtomic(dirs.PinsFile(), "{broken", 0600));
  auto a = Start();
  EXPECT_TRUE(a->Pinned().empty());
  EXPECT_TRUE(a->Pinned().empty());
  // One warning for each of the two reads above, counted before the pin reads the list again.
  int warnings = 0;
  for (const std::string& line : log.Lines())
    if (line.find("pinned files list unreadable") != std::string::npos) warnings++;
  EXPECT_EQ(warnings, 2);
  ASSERT_OK(a->Pin(ctx, "Docs"));
  std::ifstream kept(dirs.PinsFile() + ".broken");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{broken");
  EXPECT_EQ(Paths(*a), std::vector<std::string>{"Docs"});
}

TEST_F(PinsTest, AListThatCannotBeReadIsNeitherReplacedNorKeptAside) {
  // A link to itself reads as an error other than "missing", as an
  // unreadable file does; the rename of a save would replace it.
  ASSERT_EQ(::symlink("pinned.json", dirs.PinsFile().c_str()), 0);
  auto a = Start();
  EXPECT_TRUE(a->Pinned().empty());
  EXPECT_FALSE(a->Pin(ctx, "Docs"));
  // lstat looks at the link itself; stat would follow it and fail.
  struct stat st;
  ASSERT_EQ(::lstat(dirs.PinsFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the list was replaced";
  EXPECT_FALSE(std::filesystem::exists(dirs.PinsFile() + ".broken"));
}

// 10240 MiB plus 1024 MiB plus one byte rounds up to 11265M. Only the settings given to the drive
// are raised; the agent's own keep 10G, otherwise each mount would add the pins once more.
TEST_F(PinsTest, TheMountRaisesTheCacheByThePinnedBytes) {
  WriteLogin(kEmail, testing::kPassword, [](config::Settings& s) { s.CacheMaxSize = "10G"; });
  ASSERT_OK(config::WriteFileAtomic(
      dirs.PinsFile(),
      R"({"email":"ana@example.com","pins":[{"path":"a","bytes":1,"state":"kept"},{"path":"b","bytes":1073741824,"state":"kept"}]})",
      0600));
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  auto started = drive->LastStart();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Settings.CacheMaxSize, "11265M");
  EXPECT_EQ(a->Settings().CacheMaxSize, "10G");
}

// Each pin reads, changes and rewrites the whole list, so unserialized calls would lose entries.
// No path covers another, hence 8 times 10 records.
TEST_F(PinsTest, ConcurrentPinsAllSurvive) {
  auto a = Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        EXPECT_OK(a->Pin(ctx, "t" + std::to_string(t) + "/" + std::to_string(i)));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(a->Pinned().size(), 80u);
}

// Both the file and the agent's answer must be empty after signing out.
TEST_F(PinsTest, SignOutRemovesTheList) {
  auto a = Start();
  ASSERT_OK(a->Pin(ctx, "Docs"));
  ASSERT_OK(a->Logout(ctx, true));
  EXPECT_FALSE(fs::exists(dirs.PinsFile()));
  EXPECT_TRUE(a->Pinned().empty());
}

}  // namespace
}  // namespace davevizida::agent
