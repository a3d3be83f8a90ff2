/*
 * Tests the way of an installer from the feed to its start. Downloads run against local HTTP and
 * HTTPS servers and are judged by the returned path, the requests the server saw and the names
 * left in the updates folder, where a forgotten temporary file would show. Starts go through the
 * platform shell under a temporary root, and its record of requests is read back. The relaunch
 * wait runs on a fake clock. Queued answers are used up in order, so a case that sends fewer
 * requests than planned would leave its answer to the next.
 */
#include "internal/update/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/config/files.h"
#include "internal/platform/root.h"
#include "internal/platform/shell.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/scripted_server.h"
#include "internal/testkit/temp_dir.h"
#include "internal/update/internal.h"
#include "internal/update/testing/release_feed.h"
#include "internal/version/version.h"

namespace davevizida::update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::ErrorIs;

const std::string kBody = "0123456789";  // the installer's 10 bytes

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Makes a file as a run killed an hour ago would have left it.
void LeaveOld(const std::string& path) {
  // The times are set after the write, which would otherwise renew them. The function returns void
  // because a failing ASSERT_OK leaves it with a plain return.
  ASSERT_OK(config::WriteFileAtomic(path, "half an installer", 0600));
  const timespec hourAgo{::time(nullptr) - 3600, 0};
  const timespec times[2] = {hourAgo, hourAgo};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

testkit::ScriptedResponse Answer(int status, std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  testkit::ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The defaults agree with kBody, so a test changes just the value it is about. The key has to be
// the platform key that Download looks up; with another one the answer would be ErrNoPackage.
Manifest WithArtifact(std::string url, int64_t size = 10,
                      std::string sha = base::SHA256Hex(kBody)) {
  Manifest m;
  m.Version = "3.2.4";
  m.Artifacts["windows-amd64"] = Artifact{std::move(url), std::move(sha), size, "nsis"};
  return m;
}

// Downloads from a plain-http feed on loopback, the one case in which http
// is allowed.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checker_.FeedURL = server_.URL() + "/Releases/DavevIzida";
    checker_.Channel = "stable";
    checker_.HTTP = std::make_shared<base::HttpClient>();
  }
  base::WithError<Downloaded> Download(const Manifest& m) {
    return checker_.Download({}, m, updates_);
  }
  void Serve(std::string body = kBody) { server_.Enqueue(Answer(200, std::move(body))); }

  testkit::TempDir dir_;
  const std::string updates_ = dir_.file("cache/updates");
  testkit::ScriptedServer server_;
  Checker checker_;
};

TEST_F(DownloadTest, ResolvesARelativeURLAndKeepsTheVerifiedFile) {
  Serve();
  // The two dots take away one folder of the manifest's URL, so the request goes to "files"
  // directly under the feed folder. The last segment becomes the file name.
  base::WithError<Downloaded> got = Download(WithArtifact("../files/setup.exe"));
  ASSERT_OK(got.err);
  EXPECT_EQ(got.value.Path, updates_ + "/setup.exe");
  EXPECT_EQ(got.value.Artifact.URL, "../files/setup.exe");
  EXPECT_THAT(config::ReadFile(got.value.Path), ::testing::Optional(kBody));
  EXPECT_THAT(Names(updates_), ElementsAre("setup.exe"));  // no temporary file left
  const std::vector<testkit::RecordedRequest> req = server_.Requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].target, "/Releases/DavevIzida/files/setup.exe");
  EXPECT_EQ(req[0].header.Get("User-Agent"), version::UserAgent());

  // Already there with the right digest: no request, even when the size
  // disagrees; upper-case hexadecimal matches.
  Manifest again = WithArtifact("../files/setup.exe", 99, base::ToUpper(base::SHA256Hex(kBody)));
  got = Download(again);
  ASSERT_OK(got.err);
  EXPECT_EQ(got.value.Path, updates_ + "/setup.exe");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(DownloadTest, SizeAndDigestMustBothHold) {
  // For 9 the cap is 10 bytes, so the whole body is read and its count differs from 9. For 11 the
  // body ends at 10. Sizes below 1 leave the digest to decide alone. Sixty-four letters z pass the
  // length test and fail at the comparison. INT64_MAX serves as the cap without the extra byte,
  // and the count of 10 differs from it.
  struct Case {
    const char* what;
    int64_t size;
    std::string sha;
    bool ok;
  } cases[] = {
      {"unknown size", 0, base::SHA256Hex(kBody), true},
      {"negative size", -1, base::ToUpper(base::SHA256Hex(kBody)), true},
      {"one byte more than the size", 9, base::SHA256Hex(kBody), false},
      {"one byte less than the size", 11, base::SHA256Hex(kBody), false},
      {"another digest", 10, base::SHA256Hex("other"), false},
      {"a digest that is not hexadecimal", 10, std::string(64, 'z'), false},
      {"a size no download reaches", INT64_MAX, base::SHA256Hex(kBody), false},
  };
  for (const Case& c : cases) {
    // An earlier file under the name stays as it was when the new one fails.
    ASSERT_OK(config::WriteFileAtomic(updates_ + "/setup.exe", "old", 0600));
    // The text "old" matches none of the digests, so each case really sends a request and uses up
    // this answer.
    Serve();
    base::WithError<Downloaded> got = Download(WithArtifact("/setup.exe", c.size, c.sha));
    if (c.ok) {
      EXPECT_OK(got.err) << c.what;
      EXPECT_THAT(config::ReadFile(updates_ + "/setup.exe"), ::testing::Optional(kBody)) << c.what;
    } else {
      EXPECT_THAT(got.err, ErrorIs(ErrChecksum)) << c.what;
      EXPECT_EQ(got.value.Path, "") << c.what;
      EXPECT_EQ(got.value.Artifact.Size, c.size) << c.what;
      EXPECT_THAT(config::ReadFile(updates_ + "/setup.exe"),
                  ::testing::Optional(std::string("old")))
          << c.what;
    }
    EXPECT_THAT(Names(updates_), ElementsAre("setup.exe")) << c.what;
  }
}

TEST_F(DownloadTest, NamesThatCouldLeaveTheFolderBecomeTheFallbackName) {
  // Percent escapes are decoded before the name is judged: %2E%2E is the parent folder, %5C and
  // %2F are separators, %3A is a colon, %00 and %0A are control characters. An escape that cannot
  // be decoded, %zz, gets the fallback too. The query is no part of the name, and a slash at the
  // end is dropped.
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/", "davevizida-update"},
      {"/files/%2E%2E", "davevizida-update"},
      {"/files/%2e", "davevizida-update"},
      {"/files/..%5C..%5Cx.exe", "davevizida-update"},
      {"/files/..%2F..%2Fx.exe", "davevizida-update"},
      {"/files/C%3Ax.exe", "davevizida-update"},
      {"/files/x%00.exe", "davevizida-update"},
      {"/files/x%0A.exe", "davevizida-update"},
      {"/files/%zz.exe", "davevizida-update"},
      {"/a/../../x.exe", "x.exe"},  // dot segments go when the URL is resolved
      {"/files/", "files"},
      {"/files/set%20up.exe?v=1", "set up.exe"},
  };
  for (const Case& c : cases) {
    // Several cases end at the same fallback name with the same digest. Were the folder kept, the
    // next one would be met from disk and its queued answer left over.
    fs::remove_all(updates_);
    Serve();
    base::WithError<Downloaded> got = Download(WithArtifact(server_.URL() + c.path));
    ASSERT_OK(got.err) << c.path;
    EXPECT_EQ(got.value.Path, updates_ + "/" + c.name) << c.path;
    EXPECT_THAT(Names(updates_), ElementsAre(c.name)) << c.path;
  }
  // Looks one level up: nothing may have been written beside the updates folder.
  EXPECT_THAT(Names(dir_.file("cache")), ElementsAre("updates"));
}

TEST_F(DownloadTest, FailuresNameTheirCause) {
  Manifest none;
  // Without an entry for the platform there is no artifact to return, unlike in the failures
  // below.
  base::WithError<Downloaded> got = Download(none);
  EXPECT_THAT(got.err, ErrorIs(ErrNoPackage));
  EXPECT_EQ(got.value.Artifact, Artifact{});

  // Three characters fail the length test before a request is sent, so no answer is queued.
  got = Download(WithArtifact("/setup.exe", 10, "abc"));
  EXPECT_EQ(got.err.Text(), "manifest has no valid checksum for windows-amd64");

  server_.Enqueue(Answer(500, "broken"));
  got = Download(WithArtifact("/setup.exe"));
  EXPECT_EQ(got.err.Text(), "download " + server_.URL() + "/setup.exe: HTTP 500");

  // A body cut short is a read error; the partial file goes.
  testkit::ScriptedResponse cut = Answer(200, kBody);
  cut.cutAfter = 4;
  server_.Enqueue(cut);
  got = Download(WithArtifact("/cut.exe"));
  EXPECT_TRUE(got.err);
  EXPECT_THAT(Names(updates_), IsEmpty());

  // Redirects are followed, at most 10 of them.
  for (int i = 0; i < 10; ++i)
    server_.Enqueue(Answer(302, "", {{"Location", "/hop" + std::to_string(i)}}));
  // The tenth redirect leads to /hop9, which gives the body: eleven requests in all.
  Serve();
  EXPECT_OK(Download(WithArtifact("/redirected.exe")).err);
  for (int i = 0; i < 11; ++i)
    server_.Enqueue(Answer(302, "", {{"Location", "/hop" + std::to_string(i)}}));
  // The first URL and /hop0 to /hop9 make eleven requests. The answer of /hop9 would be the
  // eleventh redirect, so the error names that URL.
  got = Download(WithArtifact("/too-far.exe"));
  EXPECT_EQ(got.err.Text(), "Get \"" + server_.URL() + "/hop9\": stopped after 10 redirects");
  EXPECT_THAT(Names(updates_), ElementsAre("redirected.exe"));
}

TEST_F(DownloadTest, ADownloadCutShortByAKilledRunGoesAtTheNextOne) {
  // A run killed in the middle of a download (a shutdown, a crash) leaves
  // its temporary file; nothing else would ever remove it.
  LeaveOld(updates_ + "/.download-a1B2c3");
  LeaveOld(updates_ + "/.download-held");
  LeaveOld(updates_ + "/notes.txt");
  // A download still running in another process holds its file.
  const std::string held = updates_ + "/.download-held";
  // A flock belongs to the open file description, so this one conflicts with a lock tried through
  // another open, even in the same process. That lets the test play the other process.
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Serve();
  ASSERT_OK(Download(WithArtifact("/setup.exe")).err);
  ::close(fd);
  // The three leftovers are equally old: the lock spares the held file, and notes.txt lacks the
  // prefix of a download.
  EXPECT_THAT(Names(updates_), ElementsAre(".download-held", "notes.txt", "setup.exe"));
}

// The exception switches off the https rule, so the address has to be the whole host: not the
// start of a longer name, not the user part before an @, not text in the path. The scheme ignores
// case, and localhost does not count although it usually means the same machine.
TEST(LoopbackFeedTest, OnlyPlainHttpOnTheLoopbackAddressCounts) {
  struct Case {
    const char* feed;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080/Releases/DavevIzida", true},
      {"HTTP://127.0.0.1:1/", true},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://evil.example/http://127.0.0.1", false},
      {"https://127.0.0.1/", false},
      {"http://localhost/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LoopbackFeed(c.feed), c.loopback) << c.feed;
}

// The https rule against a real HTTPS feed on loopback.
class HttpsDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checker_.FeedURL = feed_.URL() + "/Releases/DavevIzida";
    checker_.Channel = "stable";
    base::ClientOptions options;
    // The client is given the test authority's certificate, without which the feed's own would not
    // verify.
    options.caFile = testing::Tls().CA;
    checker_.HTTP = std::make_shared<base::HttpClient>(options);
  }
  testkit::TempDir dir_;
  const std::string updates_ = dir_.file("updates");
  testing::HttpsFeed feed_;
  testkit::ScriptedServer plain_;
  Checker checker_;
};

TEST_F(HttpsDownloadTest, EveryHopMustBeHttps) {
  feed_.Set("/Releases/DavevIzida/files/setup.exe", {200, kBody, {}});
  base::WithError<Downloaded> got =
      checker_.Download({}, WithArtifact("../files/setup.exe"), updates_);
  ASSERT_OK(got.err);
  EXPECT_EQ(got.value.Path, updates_ + "/setup.exe");

  // An absolute URL replaces the feed's address. It is refused at the first check, before the
  // folder is made.
  const std::string plainURL = plain_.URL() + "/setup.exe";
  got = checker_.Download({}, WithArtifact(plainURL), dir_.file("other"));
  EXPECT_EQ(got.err.Text(), "refusing non-HTTPS update URL " + plainURL);

  // Here the first hop is https and passes; the redirect is refused before it is followed.
  feed_.Set("/files/moved.exe", {302, "", {{"Location", plainURL}}});
  got = checker_.Download({}, WithArtifact("/files/moved.exe"), dir_.file("other"));
  EXPECT_EQ(got.err.Text(), "refusing non-HTTPS update URL " + plainURL);

  // A feed that only looks like the loopback one gets no exception.
  for (const std::string feed : {"http://127.0.0.1.evil.example/Releases/DavevIzida",
                                 "http://127.0.0.1@evil.example/Releases/DavevIzida"}) {
    checker_.FeedURL = feed;
    got = checker_.Download({}, WithArtifact(plainURL), dir_.file("other"));
    EXPECT_EQ(got.err.Text(), "refusing non-HTTPS update URL " + plainURL) << feed;
  }
  EXPECT_EQ(plain_.RequestCount(), 0u);
  EXPECT_THAT(Names(dir_.file("other")), IsEmpty());  // nothing kept
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(config::WriteFileAtomic(installer_.Path, kBody, 0600)); }
  std::vector<platform::shell::ExecuteRequest> Started() {
    return platform::shell::Executed().value_or(std::vector<platform::shell::ExecuteRequest>{});
  }
  testkit::TempDir dir_;
  // Declared after dir_, and so destroyed before the folder it uses is deleted.
  platform::ScopedRoot root_{dir_.file("platform"), "ana"};
  Installer installer_{"3.2.2", dir_.file("rollback/3.2.2-setup.exe"), base::SHA256Hex(kBody),
                       "nsis"};
};

TEST_F(ApplyTest, StartsAnNsisInstallerElevatedAndSilent) {
  ASSERT_OK(Apply(installer_.Path, Artifact{"", "", 0, "nsis"}));
  EXPECT_THAT(Started(),
              ElementsAre(platform::shell::ExecuteRequest{"runas", installer_.Path, "/S /RELAUNCH",
                                                          "", platform::shell::kShowNormal}));

  EXPECT_THAT(Apply(installer_.Path, Artifact{"", "", 0, "msi"}),
              ErrorIs(ErrAutoInstallUnsupported));
  EXPECT_THAT(Apply(dir_.file("gone.exe"), Artifact{"", "", 0, "nsis"}),
              ErrorIs(platform::shell::ErrFileNotFound));
  // Set last, so the cases above run with elevation granted.
  ASSERT_OK(platform::shell::SetDeclineElevation(true));
  EXPECT_THAT(Apply(installer_.Path, Artifact{"", "", 0, "nsis"}),
              ErrorIs(platform::shell::ErrCancelled));
  // Just the first start is on record: the three failed attempts left no entry.
  EXPECT_EQ(Started().size(), 1u);
}

TEST_F(ApplyTest, ARevertRunsOnlyAnIntactKeptInstaller) {
  Installer changed = installer_;
  changed.SHA256 = base::SHA256Hex("other");
  EXPECT_THAT(ApplyRevert(changed), ErrorIs(ErrChecksum));
  Installer gone = installer_;
  // A missing file gives the error of opening it, not ErrChecksum, so the two causes stay apart.
  gone.Path = dir_.file("rollback/gone.exe");
  EXPECT_THAT(ApplyRevert(gone), ErrorIs(base::ErrNotExist));
  EXPECT_THAT(Started(), IsEmpty());

  ASSERT_OK(ApplyRevert(installer_));
  EXPECT_THAT(Started(),
              ElementsAre(platform::shell::ExecuteRequest{"runas", installer_.Path, "/S /RELAUNCH",
                                                          "", platform::shell::kShowNormal}));
}

TEST(FallbackInstallerTest, TakesTheFirstSetupCopyInByteOrder) {
  testkit::TempDir dir;
  auto make = [&](std::vector<std::string> names) {
    fs::remove_all(dir.file("setup"));
    for (const std::string& n : names)
      ASSERT_OK(config::WriteFileAtomic(dir.file("setup/" + n), "", 0600));
  };
  // The name with b is made before the one with a, so the result cannot come from the order of
  // creation.
  make({"nimbodrive-3.2.3-b-setup.exe", "nimbodrive-3.2.3-a-setup.exe", "nimbodrive-3.2.3-x.zip"});
  EXPECT_EQ(FallbackInstaller(dir.file("setup"), "3.2.3"),
            dir.file("setup/nimbodrive-3.2.3-a-setup.exe"));
  make({"nimbodrive-3.2.3-x.zip"});
  EXPECT_EQ(FallbackInstaller(dir.file("setup"), "3.2.3"), "");
  // The version 3.2.30 fails the pattern, and the other four names match one. The suffix is
  // compared with its case, which drops the names ending in .EXE and .part. Of the two left, the
  // first in byte order wins.
  make({"nimbodrive-3.2.3-b-setup.exe", "davevizida-3.2.3-setup.exe",
        "davevizida-3.2.3-win-setup.EXE", "davevizida-3.2.30-setup.exe",
        "davevizida-3.2.3-setup.exe.part"});
  // "d" sorts before "n"; "davevizida-3.2.3-setup.exe" does match "-*".
  EXPECT_EQ(FallbackInstaller(dir.file("setup"), "3.2.3"),
            dir.file("setup/davevizida-3.2.3-setup.exe"));
  EXPECT_EQ(FallbackInstaller(dir.file("setup"), ""), "");
  EXPECT_EQ(FallbackInstaller("", "3.2.3"), "");
  EXPECT_EQ(FallbackInstaller(dir.file("missing"), "3.2.3"), "");
}

TEST(KeptSetupDirTest, IsBesideTheProgram) {
  EXPECT_EQ(KeptSetupDir(), (fs::read_symlink("/proc/self/exe").parent_path() / "setup").string());
}

TEST(WaitRelaunchTest, WaitsForThePredecessorOnlyWhenRelaunched) {
  const base::Error already = base::New("already running");
  // The sleeps advance this clock instead of the real one, so the ninety seconds pass at once.
  testkit::FakeClock clock(testkit::FakeClock::Mode::kRecord);
  int calls = 0;
  auto busy = [&]() -> base::Result<int> {
    ++calls;
    return base::Fail(already);
  };

  {  // No marker: one attempt.
    testkit::ScopedEnv env(kRelaunchVariable, std::nullopt);
    EXPECT_THAT(WaitRelaunch(busy, already, clock), ErrorIs(already));
    EXPECT_EQ(calls, 1);
  }
  {  // Relaunched and the socket stays taken: 90 s of attempts every 500 ms.
    testkit::ScopedEnv env(kRelaunchVariable, "1");
    calls = 0;
    const auto start = clock.Steady();
    EXPECT_THAT(WaitRelaunch(busy, already, clock), ErrorIs(already));
    // One first call, then 180 pauses of 500 ms until the 90 s are used up, each followed by a
    // call: 1 + 180 = 181.
    EXPECT_EQ(calls, 181);
    EXPECT_EQ(clock.Steady() - start, std::chrono::seconds(90));
    EXPECT_EQ(std::getenv(kRelaunchVariable), nullptr);
    // The marker is used up.
    calls = 0;
    EXPECT_THAT(WaitRelaunch(busy, already, clock), ErrorIs(already));
    EXPECT_EQ(calls, 1);
  }
  {  // The predecessor lets go on the third attempt.
    testkit::ScopedEnv env(kRelaunchVariable, "yes");
    calls = 0;
    auto freed = [&]() -> base::Result<int> {
      // Calls 1 and 2 fail, so two pauses pass before the value 7 ends the loop.
      if (++calls < 3) return base::Fail(already);
      return 7;
    };
    EXPECT_THAT(WaitRelaunch(freed, already, clock), ::testing::Optional(7));
    EXPECT_EQ(calls, 3);
  }
  {  // Another error ends the wait at once; an empty marker is no marker.
    testkit::ScopedEnv env(kRelaunchVariable, "1");
    const base::Error other = base::New("permission denied");
    calls = 0;
    auto broken = [&]() -> base::Result<int> {
      ++calls;
      return base::Fail(other);
    };
    // The marker is used up here although no retry followed, so the next part starts without one.
    EXPECT_THAT(WaitRelaunch(broken, already, clock), ErrorIs(other));
    EXPECT_EQ(calls, 1);
    // Were the empty value taken for a marker, the busy call would be tried 181 times.
    testkit::ScopedEnv empty(kRelaunchVariable, "");
    calls = 0;
    EXPECT_THAT(WaitRelaunch(busy, already, clock), ErrorIs(already));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::getenv(kRelaunchVariable), nullptr);
  }
}

}  // namespace
}  // namespace davevizida::update
