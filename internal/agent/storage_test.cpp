/*
 * Checks the path from an agent status to a storage notice: pure functions that turn used bytes,
 * quota and the full flag into texts or a yes or no, and a watcher that remembers the last level
 * of each account. The watcher tests feed statuses through OnStatus, then compare the notices
 * gathered by a hook and the JSON state file. A new watcher over the same file plays a restarted
 * process, and a fake clock lets a day pass at once. The last test feeds the watcher from a real
 * agent's change listener.
 */
#include "internal/agent/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/agent/internal.h"
#include "internal/agent/testing/fixture.h"
#include "internal/config/files.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::agent {
namespace {

using namespace std::chrono_literals;
using storagelevel::Level;
using ::testing::HasSubstr;

// Decimal gigabytes, as the notices print them: 10 * kGB has to read "10 GB". The constant is 64
// bits wide, so ten times it does not overflow, as it would in a 32-bit int.
constexpr int64_t kGB = 1000 * 1000 * 1000;

// With a quota of 1000, used reads as tenths of a percent: 850 is 85 %. StorageLevel is left
// unset, so the code under test has to derive the level from the bytes and the full flag.
Status signedIn(std::string email, int64_t used, int64_t quota, bool full = false,
                State state = kStateMounted) {
  Status s;
  s.State = state;
  s.Email = std::move(email);
  s.UsedBytes = used;
  s.QuotaBytes = quota;
  s.StorageFull = full;
  return s;
}

TEST(StorageTexts, NoticesNameTheThresholdAndTheSizes) {
  struct Case {
    Level level;
    int64_t used, quota;
    Notice want;
  };
  // The full notice ignores the sizes, so 123 of 456 and 0 of 0 read alike. Levels with nothing to
  // tell, and a number outside the named ones, give an empty Notice.
  const Case cases[] = {
      // The title takes the threshold, not the real percent.
      {storagelevel::kWarn80,
       8'700 * 1'000'000LL,
       10 * kGB,
       {"Your Nimbo is 80% full",
        "You've used 8.7 GB of 10 GB. Get more space or tidy up anytime."}},
      {storagelevel::kWarn90,
       9 * kGB,
       10 * kGB,
       {"Your Nimbo is 90% full", "You've used 9 GB of 10 GB. Get more space or tidy up anytime."}},
      {storagelevel::kWarn95,
       990,
       1000,
       {"Your Nimbo is 95% full",
        "You've used 990 bytes of 1 KB, so you're almost out of space. Get more space now to keep "
        "your uploads going, or free up some room."}},
      // Without a quota there is no usage phrase.
      {storagelevel::kWarn90,
       5,
       0,
       {"Your Nimbo is 90% full", ". Get more space or tidy up anytime."}},
      {storagelevel::kFull,
       123,
       456,
       {"Your Nimbo storage is full",
        "New uploads are paused. Free up space or get more storage."}},
      {storagelevel::kFull,
       0,
       0,
       {"Your Nimbo storage is full",
        "New uploads are paused. Free up space or get more storage."}},
      {storagelevel::kOK, 10, 1000, {}},
      {storagelevel::kUnknown, 10, 1000, {}},
      {static_cast<Level>(9), 10, 1000, {}},
  };
  for (const Case& c : cases) {
    // Shows the level and the bytes used in a failure, since several rows share a level.
    SCOPED_TRACE(storagelevel::String(c.level) + " " + std::to_string(c.used));
    EXPECT_EQ(StorageNotice(c.level, c.used, c.quota), c.want);
  }
}

TEST(StorageTexts, TheStatusLineSaysNothingBelowEightyPercent) {
  struct Case {
    Status status;
    std::string want;
  };
  // 9.512 GB of 10 GB is 95.12 %, shown with one decimal and a whole percent. 500 of 1000 is only
  // half, and 500 of 0 has no percent at all, so both stay empty. The last two rows are full for
  // different reasons: one by the flag without a quota, the other by 2000 bytes against 1000.
  const Case cases[] = {
      {signedIn("a@b.c", 850, 1000), "850 bytes of 1 KB used \u2014 85% full"},
      {signedIn("a@b.c", 9'512 * 1'000'000LL, 10 * kGB), "9.5 GB of 10 GB used \u2014 95% full"},
      {signedIn("a@b.c", 500, 1000), ""},
      {signedIn("a@b.c", 500, 0), ""},
      {signedIn("a@b.c", 0, 0, true), "Storage full \u2014 uploads paused"},
      {signedIn("a@b.c", 2000, 1000), "Storage full \u2014 uploads paused"},
  };
  for (const Case& c : cases) EXPECT_EQ(StorageLine(c.status), c.want) << c.status.UsedBytes;
}

TEST(StorageTexts, QuotaRefusalsAreFoundInAnyLetterCase) {
  struct Case {
    std::string text;
    bool want;
  };
  // The match looks for phrases inside the text: "Too Large" is enough without a status code,
  // while "quota" alone is not, because it does not say that the limit was passed. The 403 row
  // keeps other HTTP errors out.
  const Case cases[] = {
      {"upload failed: HTTP 413 Request Entity Too Large", true},
      {"Http 413", true},
      {"failed to copy: Too Large Object", true},
      {"Quota Exceeded for account", true},
      {"object exceeds QUOTA", true},
      {"YOUR NIMBO STORAGE IS FULL", true},
      {"HTTP 403 Forbidden", false},
      {"http 4130", true},  // a phrase, not a word
      {"quota", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isQuotaRefusal(c.text), c.want) << c.text;
}

TEST(StorageTexts, AUsageReadIsDueWhenSomethingMayHaveChangedIt) {
  // Takes the status by value, so each row changes its own copy and mounted stays the common base.
  auto with = [](Status s, const std::function<void(Status&)>& change) {
    change(s);
    return s;
  };
  Status mounted = signedIn("ana@example.com", 10, 100);
  Status stopped = with(mounted, [](Status& s) { s.State = kStateStopped; });
  struct Case {
    std::string name;
    Status previous, current;
    bool want;
  };
  // A read is due on a change, not on a condition: from stopped to mounted or reconnecting, the
  // last upload ending, the full flag rising, or another address. Going from two queued uploads to
  // one is not yet the end. The current status must also have an address and must not be signed
  // out or waiting for a login, whatever else changed.
  const Case cases[] = {
      {"the drive comes up", stopped, mounted, true},
      {"reconnecting counts as up", stopped,
       with(mounted, [](Status& s) { s.State = kStateReconnecting; }), true},
      {"still up", with(mounted, [](Status& s) { s.State = kStateReconnecting; }), mounted, false},
      {"the last upload finished", with(mounted, [](Status& s) { s.UploadsInProgress = 1; }),
       mounted, true},
      {"uploads still going", with(mounted, [](Status& s) { s.UploadsQueued = 2; }),
       with(mounted, [](Status& s) { s.UploadsQueued = 1; }), false},
      {"storage marked full", mounted, with(mounted, [](Status& s) { s.StorageFull = true; }),
       true},
      {"still full", with(mounted, [](Status& s) { s.StorageFull = true; }),
       with(mounted, [](Status& s) { s.StorageFull = true; }), false},
      {"another account", mounted, with(mounted, [](Status& s) { s.Email = "bo@example.com"; }),
       true},
      {"the same account spelled otherwise", mounted,
       with(mounted, [](Status& s) { s.Email = " ANA@example.com"; }), false},
      {"the first account after start", Status{}, mounted, true},
      {"no e-mail", stopped, with(mounted, [](Status& s) { s.Email = ""; }), false},
      {"needs login", Status{}, with(mounted, [](Status& s) { s.State = kStateNeedsLogin; }),
       false},
      {"signed out", mounted, with(mounted, [](Status& s) { s.State = kStateSignedOut; }), false},
      {"nothing changed", mounted, with(mounted, [](Status& s) { s.Message = "hi"; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(UsageRefreshDue(c.previous, c.current), c.want) << c.name;
}

// A watcher over a state file in a temporary folder, with the notices it
// gave and its log.
class StorageWatcherTest : public ::testing::Test {
 protected:
  struct Told {
    Level level;
    std::string title, body;
  };

  // Each call builds a watcher with an empty memory but the same clock, log and list of notices,
  // so a second one over the same file knows only what the first one saved. The hooks point into
  // the fixture, so the watcher must not outlive the test.
  std::unique_ptr<StorageWatcher> Watcher(std::string path = "") {
    auto w = std::make_unique<StorageWatcher>();
    // An empty argument picks the default file, so a watcher without any path has to be built
    // directly, as a later test does.
    w->Path = path.empty() ? Path() : path;
    w->Log = log.logger();
    w->Now = [this] { return clock.Now(); };
    w->Notify = [this](Level level, const std::string& title, const std::string& body) {
      // One test calls OnStatus from six threads at once, so two notices can arrive together.
      std::lock_guard lock(mu);
      told.push_back({level, title, body});
    };
    return w;
  }
  std::string Path() const { return tmp.file("config/storage-levels.json"); }
  // The levels told since the last call.
  std::vector<Level> Taken() {
    // Copying and clearing under one lock means that no notice can slip in between and be lost.
    std::lock_guard lock(mu);
    std::vector<Level> out;
    for (const Told& t : told) out.push_back(t.level);
    told.clear();
    return out;
  }
  // A read error comes back as text in angle brackets, which equals no expected JSON. A missing
  // file then shows up as a readable mismatch and not as the use of an empty result.
  std::string File() {
    base::Result<std::string> text = config::ReadFile(Path());
    return text ? *text : "<" + text.error().Text() + ">";
  }
  // Builds the exact bytes the watcher should write: two-space indent, a closing newline, and the
  // accounts in key order, because std::map iterates sorted. Keys are not escaped, so it fits
  // plain addresses only.
  static std::string FileOf(const std::map<std::string, std::string>& told) {
    std::string out = "{\n  \"told\": {";
    bool first = true;
    for (const auto& [k, v] : told) {
      out += std::string(first ? "" : ",") + "\n    \"" + k + "\": \"" + v + "\"";
      first = false;
    }
    return out + "\n  }\n}\n";
  }

  testkit::TempDir tmp;
  testkit::FakeClock clock;
  logging::Capture log;
  std::mutex mu;
  std::vector<Told> told;
};

TEST_F(StorageWatcherTest, AFirstLevelIsToldOnceAndRememberedAcrossRestarts) {
  auto w = Watcher();
  w->OnStatus(signedIn("ana@example.com", 850, 1000));
  // The notice must be there when OnStatus returns, since nothing here waits for it. ASSERT ends
  // the test before told[0] could be read from an empty list.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, storagelevel::kWarn80);
  EXPECT_EQ(told[0].title, "Your Nimbo is 80% full");
  EXPECT_EQ(Taken(), std::vector<Level>{storagelevel::kWarn80});
  EXPECT_EQ(File(), FileOf({{"ana@example.com", "warn_80"}}));
  // The file names the user's accounts, so only its owner may read or write it. The mask drops the
  // file type bits that st_mode also carries.
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(log.Lines(),
              ::testing::Contains(AllOf(HasSubstr("msg=\"storage: told the user\""),
                                        HasSubstr("level=warn_80"), HasSubstr("used=850"),
                                        HasSubstr("quota=1000"))));

  // A new process: the same status, and the account written otherwise.
  auto again = Watcher();
  // 85 % and 86 % both belong to the saved warn_80, and case and outer blanks in the address do
  // not make a new account, so neither status tells. 910 of 1000 then passes 90 %.
  again->OnStatus(signedIn("  Ana@Example.COM ", 850, 1000));
  again->OnStatus(signedIn("ana@example.com", 860, 1000));
  EXPECT_EQ(Taken(), std::vector<Level>{});
  again->OnStatus(signedIn(" ANA@example.com", 910, 1000));
  EXPECT_EQ(Taken(), std::vector<Level>{storagelevel::kWarn90});
  // The new level replaces the old one under the trimmed, lower-case address; no second entry
  // appears for the other spellings.
  EXPECT_EQ(File(), FileOf({{"ana@example.com", "warn_90"}}));
}

// The steps of a case run on one watcher, so what a step tells depends on the steps before it.
TEST_F(StorageWatcherTest, StatusSequences) {
  struct Step {
    Status status;
    std::vector<Level> want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::map<std::string, std::string> file;  // afterwards; empty: no file
  };
  const std::string ana = "ana@example.com";
  const std::vector<Level> none;
  // In the first case 890 is less than 2 % below the 90 % mark, so the level stays warn_90 and 905
  // is no new rise. 870 is far enough down to lower it silently, so 900 crosses 90 % afresh and is
  // told again. The cases that end at full show its two sources: the flag, which needs no quota,
  // and use that reaches the quota, which needs no flag.
  const Case cases[] = {
      {"each rise once; a fall is silent and needs 2 % more",
       {{signedIn(ana, 850, 1000), {storagelevel::kWarn80}},
        {signedIn(ana, 910, 1000), {storagelevel::kWarn90}},
        {signedIn(ana, 890, 1000), none},
        {signedIn(ana, 905, 1000), none},
        {signedIn(ana, 870, 1000), none},
        {signedIn(ana, 900, 1000), {storagelevel::kWarn90}}},
       {{ana, "warn_90"}}},
      {"the same figures give no work, whatever else changed",
       {{signedIn(ana, 850, 1000), {storagelevel::kWarn80}},
        {[&] {
           // signedIn has no parameters for these two fields, so the row sets them on a status of
           // its own.
           Status s = signedIn(ana, 850, 1000);
           s.UploadsQueued = 4;
           s.Message = "uploading";
           return s;
         }(),
         none}},
       {{ana, "warn_80"}}},
      {"a refusal with a rise in the same status gives only the full notice",
       {{signedIn(ana, 500, 1000), none}, {signedIn(ana, 960, 1000, true), {storagelevel::kFull}}},
       {{ana, "full"}}},
      {"a refusal without a quota still tells",
       {{signedIn(ana, 0, 0, true), {storagelevel::kFull}}},
       {{ana, "full"}}},
      {"no quota, no level", {{signedIn(ana, 999, 0), none}, {signedIn(ana, 999, -5), none}}, {}},
      {"needs login forgets the seen status, not the level",
       {{signedIn(ana, 850, 1000), {storagelevel::kWarn80}},
        {signedIn(ana, 850, 1000, false, kStateNeedsLogin), none},
        {signedIn(ana, 850, 1000), none},
        {signedIn(ana, 850, 1000, false, kStateSignedOut), none},
        {signedIn(ana, 0, 0), none},
        {signedIn(ana, 950, 1000), {storagelevel::kWarn95}}},
       {{ana, "warn_95"}}},
      {"each account has its own level",
       {{signedIn(ana, 850, 1000), {storagelevel::kWarn80}},
        {signedIn("bo@example.com", 850, 1000), {storagelevel::kWarn80}},
        {signedIn(ana, 850, 1000), none},
        {signedIn("", 990, 1000), none}},
       {{ana, "warn_80"}, {"bo@example.com", "warn_80"}}},
      {"use at the quota is full at once",
       {{signedIn(ana, 1000, 1000), {storagelevel::kFull}}, {signedIn(ana, 1200, 1000), none}},
       {{ana, "full"}}},
      {"below 80 % nothing is told or written", {{signedIn(ana, 790, 1000), none}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder: a warn_90 left by the first would silence the 80 % notice of the
    // next. Removing a file that is not there returns false and is no error. The new watcher below
    // starts with an empty memory as well.
    std::filesystem::remove(Path());
    auto w = Watcher();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      w->OnStatus(c.steps[i].status);
      // Taken also empties the list, so each step is compared with its own notices only.
      EXPECT_EQ(Taken(), c.steps[i].want) << "step " << i;
    }
    // With no level to remember there must be no file at all, not one with an empty told object.
    if (c.file.empty()) {
      EXPECT_FALSE(std::filesystem::exists(Path()));
    } else {
      EXPECT_EQ(File(), FileOf(c.file));
    }
  }
}

// The usage read after a refusal clears the full flag whenever one file is
// larger than the space left; rclone's next retry raises it again. The
// user hears of it once a day, not at every read.
TEST_F(StorageWatcherTest, RepeatedRefusalsTellOnceADay) {
  auto w = Watcher();
  const std::string ana = "ana@example.com";
  // One retry of a refused upload: the flag goes up, then the usage read takes it down because
  // used is below the quota, and the level falls from full. That fall makes the next refusal a
  // rise again, so without the daily limit each cycle would tell. The result holds only what the
  // refusal itself told.
  auto cycle = [&](int64_t used) {
    Status refused = signedIn(ana, used, 1000, true);
    w->OnStatus(refused);
    std::vector<Level> got = Taken();
    applyUsage(refused, used, 1000);  // the next usage read
    EXPECT_FALSE(refused.StorageFull);
    w->OnStatus(refused);
    EXPECT_EQ(Taken(), std::vector<Level>{}) << "a fall is never told";
    return got;
  };
  w->OnStatus(signedIn(ana, 960, 1000));
  EXPECT_EQ(Taken(), std::vector<Level>{storagelevel::kWarn95});
  EXPECT_EQ(cycle(960), std::vector<Level>{storagelevel::kFull});
  // The five retries span five minutes, well within the day that began with the first full notice.
  for (int retry = 0; retry < 5; ++retry) {
    clock.Advance(1min);
    EXPECT_EQ(cycle(960 + retry), std::vector<Level>{}) << "retry " << retry;
  }
  // The level is still set and saved each time.
  w->OnStatus(signedIn(ana, 964, 1000, true));
  EXPECT_EQ(File(), FileOf({{ana, "full"}}));
  // Use that reaches the quota is told as before.
  w->OnStatus(signedIn(ana, 970, 1000));
  // Full is reached by the bytes here, without the flag, so the daily limit on refusals does not
  // hold it back although only five minutes have passed.
  w->OnStatus(signedIn(ana, 1000, 1000));
  EXPECT_EQ(Taken(), std::vector<Level>{storagelevel::kFull});
  // Brings the level below full, so that the refusal a day later counts as a rise.
  w->OnStatus(signedIn(ana, 960, 1000));

  // This is exactly 24 hours after the notice at 1000 of 1000, the latest full one, and that is
  // enough. The cycle after it runs at the same clock time and is held back again.
  clock.Advance(24h);
  EXPECT_EQ(cycle(961), std::vector<Level>{storagelevel::kFull}) << "a day later";
  EXPECT_EQ(cycle(962), std::vector<Level>{});
  // Another account is told at once.
  Status bo = signedIn("bo@example.com", 10, 1000, true);
  // The limit is kept for each account: ana was told at this same clock time, and bo, at only 1 %
  // use, still hears of a first refusal.
  w->OnStatus(bo);
  EXPECT_EQ(Taken(), std::vector<Level>{storagelevel::kFull});
  // A clock set back does not hold the notice for a day.
  w->OnStatus(signedIn(ana, 960, 1000));
  // The last notice now lies 48 hours in the future. A plain check that 24 hours have passed since
  // then would stay silent for three days.
  clock.Set(clock.Now().Add(-48h));
  EXPECT_EQ(cycle(963), std::vector<Level>{storagelevel::kFull});
}

TEST_F(StorageWatcherTest, BadStateFilesStartOverWithoutLosingTheFile) {
  struct Case {
    std::string name;
    std::string content;  // "<none>": no file
    bool unreadable;
    std::vector<Level> at85;  // told for a first status at 85 %
  };
  // JSON null, at the top or as told, counts as nothing remembered and is not logged, while a
  // wrong type, even in a single entry, makes the whole file unreadable. An empty at85 means that
  // a saved warn_80 was found, so 85 % is no rise. Keys are trimmed and lower-cased on reading;
  // when two become the same address, the higher level wins, here warn_80 over ok.
  const Case cases[] = {
      {"absent", "<none>", false, {storagelevel::kWarn80}},
      {"empty", "", true, {storagelevel::kWarn80}},
      {"not JSON", "{\"told\": ", true, {storagelevel::kWarn80}},
      {"a list", "[]", true, {storagelevel::kWarn80}},
      {"told of the wrong type", "{\"told\": [\"warn_80\"]}", true, {storagelevel::kWarn80}},
      {"a level of the wrong type",
       "{\"told\": {\"ana@example.com\": 2}}",
       true,
       {storagelevel::kWarn80}},
      {"null", "null", false, {storagelevel::kWarn80}},
      {"told null", "{\"told\": null}", false, {storagelevel::kWarn80}},
      {"an unknown level counts as ok",
       "{\"told\": {\"ana@example.com\": \"warn_85\"}}",
       false,
       {storagelevel::kWarn80}},
      {"capitals and blanks in the key",
       "{\"told\": {\" ANA@Example.com\\t\": \"warn_80\"}, \"other\": 1}",
       false,
       {}},
      {"two spellings keep the higher level",
       "{\"told\": {\"ana@example.com\": \"ok\", \"Ana@example.com\": \"warn_80\"}}",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path());
    if (c.content != "<none>") {
      ASSERT_OK(config::WriteFileAtomic(Path(), c.content, 0600));
    }
    // Each case gets its own log, set before the first status triggers the read, so that its lines
    // can be counted exactly at the end.
    logging::Capture caseLog;
    auto w = Watcher();
    w->Log = caseLog.logger();
    // Nothing to tell or to lower: the file is read but not rewritten.
    w->OnStatus(signedIn("ana@example.com", 790, 1000));
    EXPECT_EQ(caseLog.Has("storage: state unreadable, starting over"), c.unreadable);
    // The content must be the same byte for byte, damaged or not: reading alone may not overwrite
    // it.
    if (c.content != "<none>") {
      EXPECT_EQ(File(), c.content);
    }
    w->OnStatus(signedIn("ana@example.com", 850, 1000));
    EXPECT_EQ(Taken(), c.at85);
    // The first notice writes the file anew, so damaged content is replaced only once there is a
    // level to save.
    if (!c.at85.empty()) {
      EXPECT_EQ(File(), FileOf({{"ana@example.com", "warn_80"}}));
    }
    // One line for an unreadable file plus one for each notice. Reading the file again at 85 %
    // would log the damage twice and make the count too high.
    EXPECT_EQ(caseLog.Lines().size(), (c.unreadable ? 1u : 0u) + c.at85.size())
        << "read once per watcher";
  }
}

TEST_F(StorageWatcherTest, AFailedSaveKeepsTheLevelInMemory) {
  // A file where the folder should be: even root cannot write below it.
  std::ofstream(tmp.file("blocked")) << "a file";
  auto w = Watcher(tmp.file("blocked/storage-levels.json"));
  w->OnStatus(signedIn("ana@example.com", 850, 1000));
  EXPECT_EQ(Taken(), std::vector<Level>{storagelevel::kWarn80});
  EXPECT_TRUE(log.Has("storage: state not saved"));
  // 86 % is still warn_80, so this stays silent only if the level was kept although the save
  // failed.
  w->OnStatus(signedIn("ana@example.com", 860, 1000));
  EXPECT_EQ(Taken(), std::vector<Level>{});

  // No path: memory only.
  StorageWatcher memory;
  int notices = 0;
  memory.Notify = [&](Level, const std::string&, const std::string&) { ++notices; };
  memory.OnStatus(signedIn("ana@example.com", 850, 1000));
  memory.OnStatus(signedIn("ana@example.com", 855, 1000));
  EXPECT_EQ(notices, 1);
  // No notify hook: the level still moves, silently.
  StorageWatcher silent;
  silent.Path = Path();
  silent.OnStatus(signedIn("bo@example.com", 950, 1000));
  // With no hook, the saved level is the only sign here that the 95 % status was handled.
  EXPECT_THAT(File(), HasSubstr("\"bo@example.com\": \"warn_95\""));
}

TEST_F(StorageWatcherTest, NotifyRunsAfterTheLockIsReleased) {
  auto w = Watcher();
  // The status sent from inside is at 1 %, which gives no notice, so this hook is not entered a
  // second time.
  w->Notify = [&](Level, const std::string&, const std::string&) {
    // Another status published while the notice is shown must not wait for
    // it.
    auto other =
        std::async(std::launch::async, [&] { w->OnStatus(signedIn("bo@example.com", 10, 1000)); });
    // If OnStatus still held its lock while calling the hook, the second thread would block and
    // this wait would run out. std::launch::async matters: a deferred call would not start during
    // wait_for.
    EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
  };
  w->OnStatus(signedIn("ana@example.com", 850, 1000));
}

// Six threads, two for each of three accounts, climb from 70 % to 100 % in steps of 1 %. Their
// statuses interleave, so an account's use can seem to fall and rise again; the number of notices
// is therefore not checked, only the final file.
TEST_F(StorageWatcherTest, ConcurrentStatusesKeepOneConsistentFile) {
  auto w = Watcher();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      std::string email = "user" + std::to_string(t % 3) + "@example.com";
      for (int64_t used = 700; used <= 1000; used += 10) w->OnStatus(signedIn(email, used, 1000));
    });
  }
  for (std::thread& t : threads) t.join();
  std::map<std::string, std::string> want;
  // Both threads of an account finish with 1000 of 1000, so its last status is full in whatever
  // order they ran.
  for (int u = 0; u < 3; ++u) want["user" + std::to_string(u) + "@example.com"] = "full";
  EXPECT_EQ(File(), FileOf(want));
}

// With a real agent: the listener sees what SetUsage publishes.
class StorageWithAgent : public testing::AgentFixture {};

TEST_F(StorageWithAgent, UsageThroughTheAgentIsToldOnce) {
  WriteLogin();
  auto a = MakeAgent();
  StorageWatcher w;
  w.Path = dirs.StorageLevelsFile();
  std::vector<Level> levels;
  std::mutex m;
  w.Notify = [&](Level l, const std::string&, const std::string&) {
    std::lock_guard lock(m);
    levels.push_back(l);
  };
  a->OnChange([&](const Status& s) { w.OnStatus(s); });
  w.OnStatus(a->Status());
  ASSERT_OK(a->Mount(ctx));
  a->SetUsage(850, 1000);
  a->SetUsage(850, 1000);
  a->SetUsage(10, 0);  // ignored
  // 99 % is still below the quota and no upload was refused, so the level is warn_95 and not full.
  a->SetUsage(990, 1000);
  EXPECT_EQ(levels, (std::vector<Level>{storagelevel::kWarn80, storagelevel::kWarn95}));
  EXPECT_THAT(*config::ReadFile(dirs.StorageLevelsFile()),
              HasSubstr("\"ana@example.com\": \"warn_95\""));
}

}  // namespace
}  // namespace davevizida::agent
