/*
 * Runs the rclone backend, and later the whole agent on top of it, against a fake rclone that
 * records each start and request and answers from a script. A test first adjusts deps, settings
 * and the script, then calls Make and StartIt, and checks both what the backend reports and what
 * the fake recorded. The script can be replaced while the daemon runs, and lines appended to
 * rclone's log reach the backend's log watcher, so a test can stage a refusal, a cancelled upload
 * or a lost network. Time is real unless deps.Clock points to the fake clock; real processes and
 * background tasks are waited for by polling.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/drive_internal.h"
#include "internal/agent/errors.h"
#include "internal/agent/internal.h"
#include "internal/agent/mount_point.h"
#include "internal/agent/testing/fixture.h"
#include "internal/base/json.h"
#include "internal/logging/logger.h"
#include "internal/paths/paths.h"
#include "internal/platform/drives.h"
#include "internal/platform/root.h"
#include "internal/rclone/client.h"
#include "internal/rclone/daemon.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/fakerclone/fake_rclone.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::agent {
namespace {

using namespace std::chrono_literals;
using base::Json;
namespace fs = std::filesystem;

class RcloneBackendTest : public ::testing::Test {
 protected:
  // No backend is made here, so that each test can still change deps, such as the clock, the
  // binary or the quota lookup, before it calls Make.
  void SetUp() override {
    dirs = paths::Under(tmp.file("home"));
    for (const auto& d : {dirs.Config, dirs.Cache, dirs.Logs}) fs::create_directories(d);
    deps.RcloneBinary = testkit::FakeRclonePath();
    deps.RemoteEnv = [this](const nimbo::Account&) { return fake.Env(); };
    deps.Remote = [](const nimbo::Account& a) { return "nimbo:" + a.Email; };
    account.Email = "ana@example.com";
    account.Password = "pw";
    settings.MountPoint = tmp.file("Nimbo");
    settings.CacheMaxSize = "10G";
    settings.Transfers = 4;
  }
  // Stops the daemon even when a failed ASSERT left the test early. A test that has already called
  // Stop is no problem, since a stop without a daemon succeeds; a test that resets backend skips
  // this.
  void TearDown() override {
    if (backend) {
      EXPECT_OK(backend->Stop(ctx));
    }
  }
  // Replaces the backend of an earlier call, so a test that makes several stops or drops the old
  // one first. All of them log to the same capture, which means Count adds up over the whole test.
  std::shared_ptr<Backend> Make() {
    backend = newRcloneBackend(dirs, deps, capture.logger());
    return backend;
  }
  // Passes the settings as they are at this moment: a change between two starts of the same
  // backend is seen by the second.
  base::Result<Started> StartIt() { return backend->Start(ctx, account, settings, info); }
  // The decoded body of a recorded request.
  static Json Body(const Json& request) { return Json::parse(request["body"].get<std::string>()); }
  // Counts lines, not occurrences: a line that holds the message twice counts once.
  int Count(std::string_view message) {
    int n = 0;
    for (const auto& line : capture.Lines())
      if (line.find(message) != std::string::npos) ++n;
    return n;
  }
  // Waits (at most 10 s) for something a real process or a task of the
  // backend does in its own time.
  static bool Eventually(const std::function<bool()>& done) {
    // 2000 rounds of 5 ms make the 10 s, in real time even when the backend runs on the fake
    // clock. The look after the loop catches a condition that came true during the last sleep.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  // The stream is closed on return, so the lines are in the file before the caller advances the
  // clock to the watcher's next tick.
  void AppendLog(const std::vector<std::string>& lines) {
    std::ofstream out(dirs.RcloneLog(), std::ios::app);
    for (const auto& l : lines) out << l << "\n";
  }
  // The recorded requests of a path whose body names this remote path.
  size_t RequestsFor(const std::string& path, const std::string& name) {
    // The count runs over the whole test, because the recorded requests survive a new script. A
    // body without "remote" counts as an empty name and so doesn't match a real one.
    size_t n = 0;
    for (const Json& r : fake.Requests(path))
      if (Body(r).value("remote", "") == name) ++n;
    return n;
  }
  // The process id of the latest start, so after a restart it is the new daemon's. It is 0 when
  // nothing has been started.
  int64_t FakePid() {
    auto starts = fake.Records("start");
    return starts.empty() ? 0 : starts.back().value("pid", int64_t{0});
  }

  // Declared first because root's initialiser below reads it. Members are destroyed in reverse
  // order, so the backend goes before the capture, the fake and the clock it works with, and the
  // temporary folder goes last.
  testkit::TempDir tmp;
  platform::ScopedRoot root{tmp.file("platform"), "ana"};
  // For the tests that pace the backend (set as deps.Clock); it outlives
  // the backend.
  testkit::FakeClock clock;
  testkit::FakeRclone fake;
  paths::Dirs dirs;
  Deps deps;
  nimbo::Account account;
  config::Settings settings;
  nimbo::Info info;
  logging::Capture capture;
  std::shared_ptr<Backend> backend;
  base::Context ctx;
};

// Follows one backend through its whole life: before the start, mounted, started again while
// mounted, stopped, and stopped once more.
TEST_F(RcloneBackendTest, MountsReportsAdoptsAndStops) {
  info.QuotaBytes = 1000;  // no legacy lookup
  // The lookup has an address and a function here, as in the legacy quota test below. The
  // difference is the known quota, which must keep lookups at 0 and DiskSpaceTotalSize out of the
  // mount request.
  deps.APIBaseURL = "http://127.0.0.1:1";
  int lookups = 0;
  deps.LegacyQuota = [&](const base::Context&, std::string_view,
                         const nimbo::Account&) -> base::Result<std::string> {
    ++lookups;
    return std::string("5G");
  };
  Make();
  // The bare name holds until a start has asked the binary for its version; from then on the
  // version is part of the name.
  EXPECT_EQ(backend->Name(), "rclone");
  EXPECT_EQ(backend->Refresh(ctx).Text(), "zovaz is not mounted");
  auto started = StartIt();
  ASSERT_OK(started);
  EXPECT_EQ(started->Location, settings.MountPoint);
  EXPECT_EQ(started->Note, "");
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(backend->Name(), "rclone 1.67.0");
  struct stat st {};
  ASSERT_EQ(::stat(settings.MountPoint.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: the mount folder is
  // open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto mounts = fake.Requests("mount/mount");
  ASSERT_EQ(mounts.size(), 1u);
  Json body = Body(mounts[0]);
  EXPECT_EQ(body["fs"], "nimbo:ana@example.com");
  EXPECT_EQ(body["mountPoint"], settings.MountPoint);
  EXPECT_FALSE(body.contains("mountType"));
  EXPECT_EQ(body["mountOpt"], Json({{"VolumeName", "Nimbo"}}));
  Json vfs = body["vfsOpt"];
  EXPECT_EQ(vfs["CacheMode"], "full");
  // Durations travel as text in the form of Go's duration strings, so one hour is "1h0m0s" and not
  // "1h".
  EXPECT_EQ(vfs["CacheMaxAge"], "1h0m0s");
  EXPECT_EQ(vfs["CacheMaxSize"], "10G");
  EXPECT_EQ(vfs["CacheMinFreeSpace"], "2G");
  EXPECT_EQ(vfs["DirCacheTime"], "10m0s");
  EXPECT_EQ(vfs["WriteBack"], "5s");
  EXPECT_EQ(vfs["NoModTime"], true);
  EXPECT_FALSE(vfs.contains("DiskSpaceTotalSize"));

  auto stats = backend->Check(ctx);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Location, settings.MountPoint);
  EXPECT_FALSE(stats->Offline);

  // A second start adopts the listed mount, whatever the settings now say.
  settings.MountPoint = tmp.file("Elsewhere");
  auto again = StartIt();
  ASSERT_OK(again);
  // The settings now say Elsewhere, yet the answer is the old folder: the location comes from the
  // mount that exists, and neither a second mount request nor a second daemon follows.
  EXPECT_EQ(again->Location, tmp.file("Nimbo"));
  EXPECT_EQ(fake.Requests("mount/mount").size(), 1u);
  EXPECT_EQ(fake.Records("start").size(), 1u) << "the running daemon is reused";

  EXPECT_OK(backend->Refresh(ctx));
  ASSERT_OK(backend->Stop(ctx));
  EXPECT_FALSE(fs::exists(tmp.file("Nimbo"))) << "the folder it made goes with the unmount";
  EXPECT_FALSE(backend->Check(ctx));
  EXPECT_EQ(backend->Name(), "rclone 1.67.0") << "the version outlives Stop";
  EXPECT_OK(backend->Stop(ctx)) << "a stop without a daemon";
}

// Starts one backend twice. The lookup holds fail by reference, so flipping it between the starts
// changes the answer without making a new backend.
TEST_F(RcloneBackendTest, LegacyQuotaSizesTheDriveAndItsFailureOnlyWarns) {
  deps.APIBaseURL = "http://legacy";
  bool fail = false;
  deps.LegacyQuota = [&](const base::Context&, std::string_view base,
                         const nimbo::Account& a) -> base::Result<std::string> {
    EXPECT_EQ(base, "http://legacy");
    EXPECT_EQ(a.Email, "ana@example.com");
    if (fail) return base::Fail(base::New("lookup refused"));
    return std::string("5G");
  };
  Make();
  ASSERT_OK(StartIt());
  EXPECT_EQ(Body(fake.Requests("mount/mount").back())["vfsOpt"]["DiskSpaceTotalSize"], "5G");
  ASSERT_OK(backend->Stop(ctx));
  fail = true;
  ASSERT_OK(StartIt());
  // Requests are kept across the restart, so back() is the second mount. The start itself
  // succeeded; the refused lookup shows only as a missing size and a warning.
  EXPECT_FALSE(Body(fake.Requests("mount/mount").back())["vfsOpt"].contains("DiskSpaceTotalSize"));
  EXPECT_TRUE(capture.Has("quota lookup failed; drive will show rclone's default capacity"));
}

TEST_F(RcloneBackendTest, ResumesUploadsAndHurriesTheWaitingOnes) {
  // Sizes are 10, 20 and 30, and only the second item is uploading. That gives 3 uploads and 60
  // pending bytes in the reports, but just 2 items to hurry.
  Json queue = Json::array();
  for (int i = 1; i <= 3; ++i)
    queue.push_back({{"name", "f" + std::to_string(i)},
                     {"id", i},
                     {"size", 10 * i},
                     {"expiry", 5.0},
                     {"tries", 0},
                     {"uploading", i == 2}});
  // Set before the start, because the note about resumed uploads is part of what the start
  // returns.
  fake.SetScript({{"routes", {{"vfs/queue", {{"body", {{"queue", queue}}}}}}}});
  Make();
  auto started = StartIt();
  ASSERT_OK(started);
  EXPECT_EQ(started->Note, "Resuming 3 upload(s) from your last session");
  auto stats = backend->Check(ctx);
  ASSERT_TRUE(stats);
  // 10 + 20 + 30: the item that is uploading already still counts as pending.
  EXPECT_EQ(stats->PendingBytes, 60);
  auto pending = backend->Pending(ctx);
  ASSERT_OK(pending);
  EXPECT_EQ(pending->size(), 3u);
  auto hurried = backend->Expedite(ctx);
  EXPECT_OK(hurried.err);
  EXPECT_EQ(hurried.value, 2) << "the one uploading already is skipped";
  auto asked = fake.Requests("vfs/queue-set-expiry");
  ASSERT_EQ(asked.size(), 2u);
  // Ids 1 and 3, in queue order; id 2 is the one in flight, for which no new expiry is asked.
  EXPECT_EQ(Body(asked[0])["id"], 1);
  EXPECT_EQ(Body(asked[1])["id"], 3);
}

// Pending has two sources: the queue of the running rclone, and the metadata files in its cache.
// This test fixes when the second may stand in for the first.
TEST_F(RcloneBackendTest, PendingFallsBackOnlyWithoutAMountedFileSystem) {
  // The cache metadata of one unsent file of this account.
  std::string meta = dirs.VFSCache() + "/vfsMeta/nimbo/ana@example.com/d/a.txt";
  fs::create_directories(fs::path(meta).parent_path());
  std::ofstream(meta) << R"({"Size": 7, "Dirty": true})";
  Make();
  auto before = backend->Pending(ctx);
  ASSERT_OK(before);
  ASSERT_EQ(before->size(), 1u) << "read from the metadata while rclone is not running";
  EXPECT_EQ((*before)[0].Size, 7);

  ASSERT_OK(StartIt());
  // A full start and stop lies between the two readings, so the fallback must work for a backend
  // that has run as well as for one that never started.
  ASSERT_OK(backend->Stop(ctx));
  auto after = backend->Pending(ctx);
  ASSERT_OK(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].Name, "d/a.txt") << "named from the drive's root, as the queue does";

  ASSERT_OK(StartIt());
  // fails says whether Pending has to return an error. The first two answers mean there is no
  // queue to ask, and the metadata is used. The third is a real failure, which must reach the
  // caller instead of being covered by what the metadata says.
  struct Case {
    Json route;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{
           {{{"status", 500}, {"body", {{"error", "no VFS active"}}}}, false},
           {{{"status", 404}, {"body", {{"error", "couldn't find method \"vfs/queue\""}}}}, false},
           {{{"status", 500}, {"body", {{"error", "disk on fire"}}}}, true},
       }) {
    fake.SetScript({{"routes", {{"vfs/queue", c.route}}}});
    auto got = backend->Pending(ctx);
    EXPECT_EQ(!got, c.fails) << c.route.dump();
    if (got) {
      // The one entry is the unsent file written above, which shows that the metadata was read:
      // the scripted answer holds an error and no queue.
      EXPECT_EQ(got->size(), 1u) << c.route.dump();
    }
  }
}

TEST_F(RcloneBackendTest, AKilledDaemonIsNoticedOnceAndReplaced) {
  Make();
  ASSERT_OK(StartIt());
  int64_t pid = FakePid();
  // Must hold before the kill below: with a process id of 0, kill would signal the test's own
  // process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // The daemon's exit waiter reaps the child in its own time; wait for it.
  for (int i = 0; i < 500 && !capture.Has("rclone exited unexpectedly"); ++i) {
    // Each round expects no stats, also in the time between the kill and the log line: a dead
    // daemon must not be reported as mounted while its exit is still being noticed.
    EXPECT_FALSE(backend->Check(ctx));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(backend->Check(ctx));
  // Two more checks after the message is in the log would add a second one if each check reported
  // the death anew.
  EXPECT_FALSE(backend->Check(ctx));
  EXPECT_EQ(Count("rclone exited unexpectedly"), 1) << "once per death";
  ASSERT_OK(StartIt());
  EXPECT_EQ(fake.Records("start").size(), 2u);
  EXPECT_NE(FakePid(), pid);
}

// Each case must end in a config error, the kind that is not worth retrying. 1.66.9 is refused
// while the fake's usual 1.67.0 is accepted in the other tests, so the lowest accepted version
// lies above the first and no higher than the second.
TEST_F(RcloneBackendTest, StartFailuresThatNoRetryMends) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string mountPoint;
    std::string want;
  };
  fs::create_directories(tmp.file("exists"));
  std::vector<Case> cases = {
      {"too old", {"FAKERCLONE_VERSION_OUTPUT=rclone v1.66.9"}, tmp.file("N1"), "1.66.9"},
      {"unreadable version", {"FAKERCLONE_VERSION_MODE=fail"}, tmp.file("N2"), ""},
      {"folder exists", {}, tmp.file("exists"), "already exists"},
      {"relative", {}, "Nimbo", "not a full folder path"},
  };
  for (const Case& c : cases) {
    testkit::TempDir bin;
    std::vector<std::string> env = fake.Env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    // The variables of the case are written into a wrapper script with the fake's own, and the
    // wrapper takes the binary's place. Each case has its own, so no setting leaks into the next.
    deps.RcloneBinary = testkit::WriteFakeRcloneWrapper(bin.path(), env);
    settings.MountPoint = c.mountPoint;
    Make();
    auto got = StartIt();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(isConfigError(got.error())) << c.name << ": " << got.error().Text();
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(c.want)) << c.name;
    // Stop succeeds after a failed start too, which leaves nothing running when the next round
    // replaces the backend.
    ASSERT_OK(backend->Stop(ctx));
  }
  // The refusal must leave the folder that was there before the start in place.
  EXPECT_TRUE(fs::exists(tmp.file("exists")));
}

// Uses the real binary, so it is skipped where there is none. The expected text ties it to a
// package of version 1.60.1: with another version installed the test would fail.
TEST_F(RcloneBackendTest, DebiansRcloneIsTooOld) {
  if (!fs::exists("/usr/bin/rclone")) GTEST_SKIP() << "Debian's rclone is not installed";
  deps.RcloneBinary = "/usr/bin/rclone";
  Make();
  auto got = StartIt();
  ASSERT_FALSE(got);
  EXPECT_TRUE(isConfigError(got.error()));
  EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("1.60.1"));
  EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("/usr/bin/rclone"));
}

TEST_F(RcloneBackendTest, ARefusalLineSetsTheRefusalTimeAndWarnsOnce) {
  Make();
  ASSERT_OK(StartIt());
  auto stats = backend->Check(ctx);
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->QuotaRefusedAt.IsZero());
  // The watcher's first look takes the log's end as its start, so lines
  // written before it are not news: the refusals are written until one is
  // seen, two at a time, and still warn once.
  for (int i = 0; i < 1000 && stats && stats->QuotaRefusedAt.IsZero(); ++i) {
    // One pair of lines every 20 rounds, which is about every 200 ms, so several pairs can be
    // written before the watcher reports one.
    if (i % 20 == 0)
      std::ofstream(dirs.RcloneLog(), std::ios::app)
          << "2026/01/01 10:00:00 ERROR : a.txt: Failed to copy: put failed: quota exceeded\n"
          << "2026/01/01 10:00:01 ERROR : b.txt: Failed to copy: put failed: quota exceeded\n";
    std::this_thread::sleep_for(10ms);  // the log is read every 500 ms
    stats = backend->Check(ctx);
  }
  ASSERT_TRUE(stats);
  EXPECT_FALSE(stats->QuotaRefusedAt.IsZero());
  EXPECT_EQ(Count("Nimbo refused an upload: storage full"), 1);
}

// The reaper against the fake's answers: the non-leftovers stay.
TEST_F(RcloneBackendTest, ReaperRemovesOnlyATrueLeftover) {
  // Starts the daemon directly, without the fixture's Make, as reapLeftover needs only a client.
  // TearDown therefore has no backend to stop, and the test must stop the daemon itself at the
  // end.
  rclone::Options o;
  o.Binary = testkit::FakeRclonePath();
  o.Env = fake.Env();
  o.CacheDir = dirs.VFSCache();
  auto daemon = rclone::Start(ctx, o);
  ASSERT_OK(daemon);
  // A reference into the daemon object, so it is valid only as long as daemon is.
  const rclone::Client& rc = (*daemon)->Client;
  std::string mp = tmp.file("Nimbo");
  rclone::MountRequest req;
  req.Remote = "nimbo:ana@example.com";
  req.MountPoint = mp;
  req.CacheMode = "full";
  // A real mount in the fake, so that its list of mounts names this folder. The case with another
  // mount point is then left alone because that folder is not in the list.
  ASSERT_OK(rc.Mount(ctx, req));

  base::Time noticed = base::Time::Unix(1767225600, 0);  // 2026-01-01 00:00 UTC
  // Last changed one minute before the cancellation was noticed, which makes it old enough to be
  // what the cancelled upload left. The other items are copies with one field changed, so each
  // case differs from the true leftover in a single respect.
  Json old = {{"Path", "a.txt"},
              {"Name", "a.txt"},
              {"Size", 5},
              {"MimeType", "text/plain"},
              {"ModTime", "2025-12-31T23:59:00Z"},
              {"IsDir", false}};
  // Changed 30 seconds after the cancellation: a later upload has written it, and deleting it
  // would lose that data.
  Json newer = old;
  newer["ModTime"] = "2026-01-01T00:00:30Z";
  Json folder = old;
  folder["IsDir"] = true;
  auto statOf = [](const Json& item) {
    return Json{{"operations/stat", {{"body", {{"item", item}}}}}};
  };
  // The stored object is the same old one, but the queue still names the file, so its upload is
  // yet to come.
  Json inQueue = statOf(old);
  inQueue["vfs/queue"] = {
      {"body", {{"queue", Json::array({{{"name", "a.txt"}, {"id", 1}, {"size", 5}}})}}}};
  // The object passes every test and its deletion is asked for, but it vanished in between. The
  // 404 is neither an error nor a removal.
  Json gone = statOf(old);
  gone["operations/deletefile"] = {{"status", 404}, {"body", {{"error", "object not found"}}}};
  // When the list of mounts can't be read, nothing shows that the drive is still there. The reaper
  // must report the error and delete nothing.
  Json broken = statOf(old);
  broken["mount/listmounts"] = {{"status", 500}, {"body", {{"error", "boom"}}}};
  // local puts a file of that name back into the mount folder before the call. removed is the
  // value expected back, and fails says whether an error is expected.
  struct Case {
    std::string name;
    Json routes;
    std::string mountPoint;
    bool local;
    bool removed;
    bool fails;
  };
  std::vector<Case> cases = {
      {"still queued", inQueue, mp, false, false, false},
      {"came back", statOf(old), mp, true, false, false},
      {"not in the storage", Json::object(), mp, false, false, false},
      {"a folder", statOf(folder), mp, false, false, false},
      {"written after the cancellation", statOf(newer), mp, false, false, false},
      {"not mounted there", statOf(old), tmp.file("other"), false, false, false},
      {"no mount point", statOf(old), "", false, false, false},
      {"already gone", gone, mp, false, false, false},
      {"mounts unreadable", broken, mp, false, false, true},
      {"a true leftover", statOf(old), mp, false, true, false},
  };
  for (const Case& c : cases) {
    fake.SetScript({{"routes", c.routes}});
    if (c.local) std::ofstream(mp + "/a.txt") << "x";
    // The recorded requests add up over the cases, so each one is measured against the count just
    // before its call.
    size_t deletes = fake.Requests("operations/deletefile").size();
    auto got = reapLeftover(ctx, rc, "nimbo:ana@example.com", c.mountPoint, capture.logger(),
                            "a.txt", noticed);
    EXPECT_EQ(static_cast<bool>(got.err), c.fails) << c.name << ": " << got.err.Text();
    EXPECT_EQ(got.value, c.removed) << c.name;
    // "already gone" is the one case that sends a deletion and still reports false; in the others
    // the request and the result go together.
    size_t want = deletes + ((c.removed || c.name == "already gone") ? 1 : 0);
    EXPECT_EQ(fake.Requests("operations/deletefile").size(), want) << c.name;
    // Takes away the file of the "came back" case, which would otherwise protect the object in the
    // cases after it. Where there is no file, the call does nothing.
    fs::remove(mp + "/a.txt");
  }
  EXPECT_TRUE(
      capture.Has("removed a file from Nimbo that was deleted or renamed during its upload"));

  // A name that is not UTF-8 would reach rclone as another name.
  fake.SetScript({{"routes", statOf(old)}});
  size_t before = fake.Requests("operations/deletefile").size();
  // The byte 0xFF can't occur in UTF-8. The script is that of the true leftover, so the name alone
  // must stop the deletion, and it does so quietly, without an error.
  auto bad =
      reapLeftover(ctx, rc, "nimbo:ana@example.com", mp, capture.logger(), "a\xff.txt", noticed);
  EXPECT_OK(bad.err);
  EXPECT_FALSE(bad.value);
  EXPECT_EQ(fake.Requests("operations/deletefile").size(), before);
  EXPECT_OK((*daemon)->Stop(ctx));
}

// Drive letters and Windows paths have no meaning to the mount itself, so they are turned into
// folders of the platform layer. The test compares the folder that was sent in the mount request,
// not just the one reported.
TEST_F(RcloneBackendTest, MountPointsBecomeFoldersOfTheDriveLayer) {
  struct Case {
    std::string name;
    std::string mountPoint;
    std::string folder;  // empty: a fresh folder of the layer
    // Absent when the mount takes the letter E itself, present when it goes into a folder on E.
    bool ePresent = false;
  };
  // With Z taken, the default has to settle on the next letter down, which is Y.
  ASSERT_OK(platform::SetDrivePresent('Z', true));
  // The small letter in "e:" gives the same folder as a capital, and "E:\Nimbo" becomes the folder
  // Nimbo below that of E, with the backslash turned into a slash.
  std::vector<Case> cases = {
      {"a letter", "e:", platform::DriveFolder('E')},
      {"the default", "", platform::DriveFolder('Y')},
      {"a path on a letter", "E:\\Nimbo", platform::DriveFolder('E') + "/Nimbo", true},
      {"rclone's choice", "*", ""},
  };
  // A letter's folder may exist before the mount, unlike a plain mount path, which is refused when
  // it exists. What was there before must also survive the stop.
  fs::create_directories(platform::DriveFolder('E'));
  for (const Case& c : cases) {
    // Set to the value of the case in both directions, so the order of the cases doesn't matter.
    ASSERT_OK(platform::SetDrivePresent('E', c.ePresent));
    settings.MountPoint = c.mountPoint;
    Make();
    auto started = StartIt();
    ASSERT_OK(started) << c.name;
    std::string sent = Body(fake.Requests("mount/mount").back())["mountPoint"];
    if (c.folder.empty()) {
      EXPECT_THAT(sent, ::testing::StartsWith(platform::UserDir("ana") + "/drives/")) << c.name;
      // The fresh folder lies among the user's drives but must not stand for any drive letter.
      EXPECT_TRUE(platform::DriveOfFolder(sent).empty()) << c.name;
    } else {
      EXPECT_EQ(sent, c.folder) << c.name;
    }
    EXPECT_EQ(started->Location, sent) << c.name << ": rclone's answer is the location";
    EXPECT_TRUE(fs::is_directory(sent)) << c.name;
    ASSERT_OK(backend->Stop(ctx));
    bool made = c.name != "a letter";  // E's folder was there already
    EXPECT_EQ(fs::exists(sent), !made) << c.name;
  }
}

TEST_F(RcloneBackendTest, AFolderLeftByACrashDoesNotBlockTheNextStart) {
  Make();
  ASSERT_OK(StartIt());
  ASSERT_TRUE(fs::is_directory(settings.MountPoint));
  // The program dies: its backend never stops, the daemon goes with it.
  ::kill(static_cast<pid_t>(FakePid()), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return !backend->Check(ctx); }));
  // Dropped without Stop, as in a crash. Destroying the backend must leave the folder alone, which
  // the next line checks, or the rest would prove nothing.
  backend.reset();
  ASSERT_TRUE(fs::is_directory(settings.MountPoint)) << "left behind";

  // This backend did not make the folder itself, yet has to recognise it as the program's own. The
  // folder in the test of start failures, which the program did not make, is refused.
  Make();
  auto started = StartIt();
  ASSERT_OK(started) << "the folder it made is its own to replace";
  EXPECT_EQ(started->Location, settings.MountPoint);
  ASSERT_OK(backend->Stop(ctx));
  EXPECT_FALSE(fs::exists(settings.MountPoint));

  // A folder that someone filled is nobody's to remove: it is refused as it
  // exists, and kept with its file.
  Make();
  ASSERT_OK(StartIt());
  ::kill(static_cast<pid_t>(FakePid()), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return !backend->Check(ctx); }));
  backend.reset();
  // Written only after the daemon is gone, so the file lands in the plain folder that the mount
  // left behind. That one file changes the outcome from replaced to refused.
  std::ofstream(settings.MountPoint + "/mine.txt") << "x";
  Make();
  auto refused = StartIt();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isConfigError(refused.error())) << refused.error().Text();
  EXPECT_TRUE(fs::exists(settings.MountPoint + "/mine.txt"));
}

TEST_F(RcloneBackendTest, ACancelledUploadIsLookedAtAfter3AndAfter30Seconds) {
  // The clock must be in place before Make. From then on the watcher and the re-checks move only
  // when the test advances it, while the requests themselves still take real time.
  deps.Clock = &clock;
  Make();
  ASSERT_OK(StartIt());
  // The watcher has read to the log's end and waits for its next tick.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // One answer serves both files: the stat route ignores which name is asked for. What tells them
  // apart is the queue.
  Json old = {{"Path", "x"},
              {"Name", "x"},
              {"Size", 5},
              {"MimeType", "text/plain"},
              {"ModTime", "2025-12-31T23:59:00Z"},
              {"IsDir", false}};
  // Only a.txt is still queued, so the first look has to end differently for the two files.
  Json queued = {{"name", "a.txt"}, {"id", 1}, {"size", 5}};
  fake.SetScript({{"routes",
                   {{"operations/stat", {{"body", {{"item", old}}}}},
                    {"vfs/queue", {{"body", {{"queue", Json::array({queued})}}}}}}}});
  // Two forms of the same event: a cancelled upload followed by a deletion, and one followed by a
  // rename. Each has to start a re-check of its own under the old name.
  AppendLog({"2026/01/01 00:00:00 INFO  : a.txt: vfs cache: upload canceled",
             "2026/01/01 00:00:00 INFO  : a.txt: vfs cache: removed cache file as file deleted",
             "2026/01/01 00:00:00 INFO  : b.txt: vfs cache: upload canceled",
             "2026/01/01 00:00:00 INFO  : b.txt: vfs cache: renamed in cache to \"c.txt\""});
  auto sleepsOf = [&](base::Duration d) {
    auto all = clock.Sleeps();
    return std::count(all.begin(), all.end(), d);
  };
  // One tick of the log watcher, enough for it to read the four lines. The wait that follows is
  // needed before the clock moves again: a task that fell asleep only after the next advance would
  // have its 3 s still ahead.
  clock.Advance(500ms);
  // Both re-checks wait for their first look.
  ASSERT_TRUE(Eventually([&] { return sleepsOf(3s) == 2; }));

  clock.Advance(3s);
  // a.txt is still queued: left alone, looked at again at 30 s; b.txt is a
  // leftover and goes now.
  ASSERT_TRUE(Eventually(
      [&] { return sleepsOf(27s) == 1 && RequestsFor("operations/deletefile", "b.txt") == 1; }));
  // The queue is asked before the storage, so a queued file costs no stat request.
  EXPECT_EQ(RequestsFor("operations/stat", "a.txt"), 0u) << "the queue settled it";
  EXPECT_EQ(RequestsFor("operations/deletefile", "a.txt"), 0u);
  // Logged once the deletion has been answered.
  EXPECT_TRUE(Eventually([&] {
    return capture.Has("removed a file from Nimbo that was deleted or renamed during its upload");
  }));

  // Leaves out the queue route, so a.txt is no longer waiting. The same old object now counts as a
  // leftover.
  fake.SetScript({{"routes", {{"operations/stat", {{"body", {{"item", old}}}}}}}});
  // 3 s and 27 s make the 30 s after which the second look is due.
  clock.Advance(27s);
  ASSERT_TRUE(Eventually([&] { return RequestsFor("operations/deletefile", "a.txt") == 1; }));
  EXPECT_EQ(RequestsFor("operations/stat", "b.txt"), 1u)
      << "a removed object is not looked at again";
  ASSERT_OK(backend->Stop(ctx));
  backend.reset();
}

TEST_F(RcloneBackendTest, OfflineFollowsTheProbesOnTheirRhythm) {
  deps.Clock = &clock;
  Make();
  ASSERT_OK(StartIt());
  // Each probe is one such request, so the count tells how many probes have been started.
  auto abouts = [&] { return fake.Requests("operations/about").size(); };
  // A probe started by one poll shows in a later one.
  auto poll = [&]() -> Stats {
    auto s = backend->Check(ctx);
    EXPECT_TRUE(s);
    // A poll without stats fails the test but still gives a value, so the callers need no check of
    // their own.
    return s.value_or(Stats{});
  };
  // Starts the first probe at 0 s. It has no result yet, and the drive counts as reachable until
  // one says otherwise.
  EXPECT_FALSE(poll().Offline);
  ASSERT_TRUE(Eventually([&] { return abouts() == 1; }));
  clock.Advance(3s);
  EXPECT_FALSE(poll().Offline);
  // 3 s and 26 s make 29 s, one short of the next probe, so the count has to stay at 1.
  clock.Advance(26s);
  EXPECT_FALSE(poll().Offline);
  EXPECT_EQ(abouts(), 1u) << "30 s apart while reachable";

  fake.SetScript({{"routes",
                   {{"operations/about",
                     {{"status", 500}, {"body", {{"error", "dial tcp: no such host"}}}}}}}});
  // Reaches 30 s, and the poll below starts the second probe, which meets the scripted failure.
  clock.Advance(1s);
  poll();
  ASSERT_TRUE(Eventually([&] { return abouts() == 2; }));
  Stats s;
  // Keeps the stats of the poll that first showed the failure, for the two checks that follow.
  ASSERT_TRUE(Eventually([&] { return (s = poll()).Offline; }));
  EXPECT_EQ(s.OfflineReason, "no network connection");
  // Exact, because the fake clock has not moved since the probe was started: both are at 30 s.
  EXPECT_EQ(s.OfflineSince, clock.Now());
  // 9 s after the failed probe nothing new is asked. One second later the third probe goes out:
  // while offline they are 10 s apart, not 30.
  clock.Advance(9s);
  poll();
  EXPECT_EQ(abouts(), 2u);
  // A remote that cannot report totals is reachable all the same.
  fake.SetScript({{"routes",
                   {{"operations/about",
                     {{"status", 500}, {"body", {{"error", "about not implemented"}}}}}}}});
  clock.Advance(1s);
  poll();
  ASSERT_TRUE(Eventually([&] { return abouts() == 3; }));
  // The error text decides, not the status: both answers were a 500, but only the one about the
  // network means offline.
  ASSERT_TRUE(Eventually([&] { return !poll().Offline; }));
}

class DriveAgentTest : public testing::AgentFixture {
 protected:
  // The assignments follow the base class's SetUp, so they hold whatever it has put into deps.
  void SetUp() override {
    AgentFixture::SetUp();
    deps.Drive = nullptr;  // the built-in drive
    deps.Clock = nullptr;
    deps.RemoteEnv = [this](const nimbo::Account&) { return fake.Env(); };
    probe.Always(nimbo::Info{100, 1000, 1});
  }
  testkit::FakeRclone fake;
};

// The same mount and unmount as above, now through the agent, whose status has to carry the
// backend's location and versioned name.
TEST_F(DriveAgentTest, MountsThroughRcloneAndUnmounts) {
  std::string folder = tmp_.file("Nimbo");
  WriteLogin(testing::kEmail, testing::kPassword,
             [&](config::Settings& s) { s.MountPoint = folder; });
  deps.RcloneBinary = testkit::FakeRclonePath();
  auto a = MakeAgent();
  ASSERT_OK(a->Mount(ctx));
  Status s = a->Status();
  EXPECT_EQ(s.State, kStateMounted);
  EXPECT_EQ(s.MountPoint, folder);
  EXPECT_EQ(s.Backend, "rclone 1.67.0");
  ASSERT_OK(a->Unmount(ctx, false));
  EXPECT_EQ(a->Status().State, kStateStopped);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DriveAgentTest, AMountPointThatClimbsOutOfItsDriveEndsStopped) {
  // Three steps up from the root of E:, the same number that the expected outside path takes from
  // the letter's folder.
  const std::string mountPoint = "E:\\..\\..\\..\\x";
  // Where the folder would have gone: beside the user's folder of the
  // platform layer, outside every drive.
  const std::string outside =
      fs::weakly_canonical(platform::DriveFolder('E') + "/../../../x").string();
  // The letter's folder is there, as after an earlier mount on E:.
  fs::create_directories(platform::DriveFolder('E'));
  WriteLogin(testing::kEmail, testing::kPassword,
             [&](config::Settings& s) { s.MountPoint = mountPoint; });
  deps.RcloneBinary = testkit::FakeRclonePath();
  auto a = MakeAgent();
  // The refusal is a config error, so the agent ends stopped instead of trying again, and it must
  // come before any folder is made.
  base::Error err = a->Mount(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(isConfigError(err)) << err.Text();
  Status s = a->Status();
  EXPECT_EQ(s.State, kStateStopped);
  // The message opens with the mount point exactly as it stands in the settings, not with the
  // folder it would become.
  EXPECT_EQ(s.Message, mountPoint +
                           " reaches above the root of drive E:; choose a folder that does not "
                           "exist yet");
  EXPECT_FALSE(fs::exists(outside)) << outside;
}

TEST_F(DriveAgentTest, DebiansRcloneEndsStoppedAsTooOld) {
  // Asks for a file that may be executed, since the agent has to run it to learn its version.
  if (access("/usr/bin/rclone", X_OK) != 0) GTEST_SKIP() << "Debian's rclone is not installed";
  WriteLogin();
  deps.RcloneBinary = "/usr/bin/rclone";
  auto a = MakeAgent();
  // Mount has to return an error, and the status message must name both the version found and the
  // path of the binary.
  EXPECT_TRUE(a->Mount(ctx));
  Status s = a->Status();
  EXPECT_EQ(s.State, kStateStopped);
  EXPECT_THAT(s.Message, ::testing::HasSubstr("1.60.1"));
  EXPECT_THAT(s.Message, ::testing::HasSubstr("/usr/bin/rclone"));
}

}  // namespace
}  // namespace davevizida::agent
