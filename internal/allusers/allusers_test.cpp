// The machine-wide uninstall against the stand-ins of the machine: profiles,
// sessions, the registry with its hives, reg.exe and schtasks.exe, and the
// clean-up's children as real processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "internal/allusers/allusers.h"
#include "internal/allusers/internal.h"
#include "internal/autostart/autostart.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/explorermenu/explorermenu.h"
#include "internal/platform/machine.h"
#include "internal/platform/registry.h"
#include "internal/platform/root.h"
#include "internal/platform/sessions.h"
#include "internal/platform/testing/system_tools.h"
#include "internal/testkit/captured_file.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"
#include "internal/winnotify/winnotify.h"

namespace davevizida::allusers {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
namespace sessions = platform::sessions;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Machine-wide, one subkey per registration. The tests name it "Nimbo Zovaz!<SID>!<account>", so
// the part between the exclamation marks ties a record to its user.
constexpr std::string_view kSyncRoots =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";
// Ends in a backslash so that a class id can be appended directly; kSyncRoots has none, and its
// users add their own.
constexpr std::string_view kNameSpace =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\";
// One class id for both sides: the machine-wide registration names it in NamespaceCLSID, and the
// user's own CLSID and NameSpace entries are keyed by it. Without the registration the clean-up
// has nothing that leads it to those two entries.
const std::string kCLSID = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// A file that cannot be read gives "<missing>" instead of failing, so a test can also compare
// against that text to show that a file was never written.
std::string Read(const std::string& path) {
  return config::ReadFile(path).value_or("<missing>");
}

class AllUsersTest : public ::testing::Test {
 protected:
  // The root has to be in place before the tools are installed and Dir() is asked, as both work on
  // the machine it stands for. Dir() only names the folder and does not create it, which is what
  // lets tests check that it was never made.
  void SetUp() override {
    root_.emplace(tmp_.file("platform"), "ana");
    ASSERT_OK(platform::testing::InstallSystemTools());
    dir = *Dir();
  }

  // A user's profile listed by the machine, with the traces the program
  // leaves there.
  struct Traces {
    bool roaming = false;       // "Nimbo Zovaz" under AppData\Roaming
    bool local = false;         // ... under AppData\Local
    bool classesFile = true;    // UsrClass.dat exists
    bool registration = false;  // a machine-wide sync-root record
  };
  // The registry entries at the end are written for every profile, whatever t says, while roaming,
  // local and registration are the traces that count as having used the program. A profile added
  // with {} therefore has entries to lose but must be left alone. Returns the profile's folder.
  std::string AddProfile(const std::string& sid, Traces t) {
    std::string profile = tmp_.file("profiles/" + sid);
    fs::create_directories(profile);
    // The hive files are empty; their presence is what matters, since a signed-out user's registry
    // is reached by loading them.
    EXPECT_OK(config::WriteFileAtomic(profile + "/NTUSER.DAT", "", 0600));
    if (t.classesFile) {
      EXPECT_OK(config::WriteFileAtomic(
          sessions::LocalAppData(profile) + "/Microsoft/Windows/UsrClass.dat", "", 0600));
    }
    if (t.roaming) fs::create_directories(sessions::RoamingAppData(profile) + "/Nimbo Zovaz");
    if (t.local) fs::create_directories(sessions::LocalAppData(profile) + "/Nimbo Zovaz");
    EXPECT_OK(reg::Key::Create(reg::Hive::LocalMachine(),
                               std::string(sessions::kProfileListKey) + "\\" + sid)
                  ->SetExpandString("ProfileImagePath", profile));
    if (t.registration) {
      std::string key = std::string(kSyncRoots) + "\\Nimbo Zovaz!" + sid + "!ana@example.com";
      EXPECT_OK(
          reg::Key::Create(reg::Hive::LocalMachine(), key)->SetString("NamespaceCLSID", kCLSID));
      EXPECT_OK(reg::Key::Create(reg::Hive::LocalMachine(), key + "\\UserSyncRoots")
                    ->SetString(sid, profile + "/Nimbo"));
    }
    // What their use of the program left in their own registry.
    reg::Hive tree = reg::Hive::User(sid);
    EXPECT_OK(reg::Key::Create(tree, autostart::kRunKey)->SetString(autostart::kValueName, "x"));
    // A value of some other program in the same Run key: the clean-up must take out its own value
    // and not the whole key.
    EXPECT_OK(reg::Key::Create(tree, autostart::kRunKey)->SetString("Other", "y"));
    for (std::string_view verb : explorermenu::VerbKeys)
      EXPECT_OK(reg::Key::Create(tree, std::string(verb) + "\\command")->SetString("", "x"));
    EXPECT_OK(reg::Key::Create(tree, winnotify::kIdentityKey)->SetString("DisplayName", "N"));
    EXPECT_OK(
        reg::Key::Create(tree, "Software\\Classes\\CLSID\\" + kCLSID)->SetString("", "Nimbo"));
    EXPECT_OK(reg::Key::Create(tree, std::string(kNameSpace) + kCLSID)->SetString("", "Nimbo"));
    return profile;
  }
  // What of the user's registry entries is left, in a fixed order.
  std::vector<std::string> Left(const std::string& sid) {
    // For an untouched user the result has six entries: run, verb twice (one for each of the two
    // verb keys), identity, clsid and namespace.
    reg::Hive tree = reg::Hive::User(sid);
    std::vector<std::string> out;
    // The value is looked up and not just the key, because the Run key stays behind with "Other"
    // in it after a clean-up.
    auto run = reg::Key::Open(tree, autostart::kRunKey);
    if (run && run->GetString(autostart::kValueName)) out.push_back("run");
    for (std::string_view verb : explorermenu::VerbKeys)
      if (reg::Key::Open(tree, verb)) out.push_back("verb");
    if (reg::Key::Open(tree, winnotify::kIdentityKey)) out.push_back("identity");
    if (reg::Key::Open(tree, "Software\\Classes\\CLSID\\" + kCLSID)) out.push_back("clsid");
    if (reg::Key::Open(tree, std::string(kNameSpace) + kCLSID)) out.push_back("namespace");
    return out;
  }
  std::string Program() {
    // A program that does nothing stands in for the copy the task runs.
    std::string p = tmp_.file("bin/davevizida");
    fs::create_directories(fs::path(p).parent_path());
    // Overwriting is needed because a test may call this several times, through Others and
    // directly.
    fs::copy_file("/bin/true", p, fs::copy_options::overwrite_existing);
    return p;
  }
  // With the default wait of 0s nothing is polled. The fixture's clock records sleeps instead of
  // spending them, so longer waits cost no real time either.
  base::Error Others(bool removeData, testkit::CapturedFile& out, base::Duration wait = 0s) {
    return uninstallOthers(ctx, removeData, Program(), out.get(), wait, clock);
  }
  std::string TaskFile() {
    return *platform::machine::SystemFolder() + "/Tasks/Nimbo Zovaz/Finish uninstall";
  }

  testkit::TempDir tmp_;
  std::optional<platform::ScopedRoot> root_;
  // This time is 2026-01-01T00:00:00Z, the value the records must show as "created".
  testkit::FakeClock clock{base::Time::Unix(1767225600, 0), testkit::FakeClock::Mode::kRecord};
  base::Context ctx;
  std::string dir;
};

TEST_F(AllUsersTest, WhenNoOtherUserUsedTheProgramNothingIsScheduled) {
  // Each profile below is ruled out for a different reason: it is the caller, a system account,
  // without a trace of use, or without a usable folder. A single one slipping through would create
  // the folder and the task.
  const std::string me = *sessions::ProcessSID();
  AddProfile(me, {.roaming = true});
  // This and the next two carry traces of use but are not user SIDs (see the UserSIDs test), so
  // the traces must not matter.
  AddProfile("S-1-5-18", {.roaming = true});
  AddProfile("S-1-5-19", {.local = true});
  AddProfile("S-1-5-20", {.local = true});
  AddProfile("S-1-5-21-1-2-3-1001", {});  // never used it
  // A profile whose folder is gone, one without a path and one with an
  // empty path.
  AddProfile("S-1-5-21-1-2-3-1002", {.roaming = true});
  // The roaming trace goes with the folder, which leaves only the entry in the machine's profile
  // list.
  fs::remove_all(tmp_.file("profiles/S-1-5-21-1-2-3-1002"));
  ASSERT_OK(reg::Key::Create(reg::Hive::LocalMachine(),
                             std::string(sessions::kProfileListKey) + "\\S-1-5-21-1-2-3-1003"));
  ASSERT_OK(reg::Key::Create(reg::Hive::LocalMachine(),
                             std::string(sessions::kProfileListKey) + "\\S-1-5-21-1-2-3-1004")
                ->SetString("ProfileImagePath", ""));
  // The caller's own SID in other letter case is still the caller.
  AddProfile(base::ToLower(me), {.roaming = true});

  testkit::CapturedFile out;
  ASSERT_OK(Others(false, out));
  EXPECT_EQ(out.Text(), "No other user of this computer has used Nimbo Zovaz.\n");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(TaskFile()));
  // Six is the full set that AddProfile writes: run, two verbs, identity, clsid and namespace.
  EXPECT_EQ(Left("S-1-5-21-1-2-3-1001").size(), 6u) << "nothing of theirs was touched";
}

TEST_F(AllUsersTest, SignedOutUsersAreCleanedThroughTheirHivesRecordedAndScheduled) {
  const std::string a = "S-1-5-21-1-2-3-1001", b = "S-1-5-21-1-2-3-1002", c = "S-1-5-21-1-2-3-1003";
  AddProfile(a, {.roaming = true});
  // Without UsrClass.dat there is no classes hive to load, so whatever lives under
  // Software\Classes is out of reach until the user signs in.
  AddProfile(b, {.local = true, .classesFile = false});
  AddProfile(c, {.registration = true});  // only the sync root shows the use
  testkit::CapturedFile out;
  ASSERT_OK(Others(true, out, 10s));
  // The report has two passes: first a line per user as their registry is cleaned, then, after
  // scheduling, a line per user on how the rest stands. Both keep the same order of users.
  EXPECT_EQ(
      out.Text(),
      a + ": removed start at sign-in, \"Copy Nimbo link\" and the Explorer entry\n" + b +
          ": removed start at sign-in, \"Copy Nimbo link\" and the Explorer entry\n" + c +
          ": removed start at sign-in, \"Copy Nimbo link\" and the Explorer entry\n" + a +
          ": signed out; Nimbo Zovaz is removed from their account when they next sign in\n" + b +
          ": signed out; Nimbo Zovaz is removed from their account when they next sign in\n" + c +
          ": signed out; Nimbo Zovaz is removed from their account when they next sign in\n");
  EXPECT_EQ(Left(a), (std::vector<std::string>{"clsid", "namespace"}))
      << "no registration: no navigation-pane entry is named";
  EXPECT_EQ(Left(b), (std::vector<std::string>{"verb", "verb", "identity", "clsid", "namespace"}))
      << "without a classes hive only the start at login goes";
  EXPECT_THAT(Left(c), IsEmpty());
  EXPECT_EQ(*reg::Key::Open(reg::Hive::User(a), autostart::kRunKey)->GetString("Other"), "y");
  EXPECT_EQ(Read(platform::MachineDir() + "/hives.json"), "{}") << "every hive unloaded";
  // The 10s passed above is only an upper bound, used when there is a session to wait for.
  EXPECT_TRUE(clock.Sleeps().empty()) << "nobody signed in: no wait";

  // The records, byte for byte.
  EXPECT_EQ(Read(usersDir(dir) + "/" + a + ".json"),
            "{\n  \"sid\": \"" + a + "\",\n  \"user\": \"" + a + "\",\n  \"profile\": \"" +
                tmp_.file("profiles/" + a) +
                "\",\n  \"remove_data\": true,\n  \"created\": \"2026-01-01T00:00:00Z\",\n"
                "  \"tries\": 0\n}");
  struct stat st {};
  ASSERT_EQ(::stat((usersDir(dir) + "/" + a + ".json").c_str(), &st), 0);
  // The record is for its owner only, while the folder around it is checked below to be 0755.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // User c counts too, although their only trace is the machine-wide registration.
  EXPECT_THAT(*listPending(usersDir(dir)), ::testing::SizeIs(3));
  // The folder, its access list, the program copy and the task.
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(platform::machine::AccessList(dir), std::string(kFolderSDDL));
  EXPECT_EQ(Read(programCopy(dir)), Read("/bin/true"));
  // The definition is handed to schtasks through this file, which must not stay behind once the
  // task is registered.
  EXPECT_FALSE(fs::exists(dir + "/task.xml"));
  // The task has to run the copy in the machine-wide folder and not the program the caller
  // started, with the log path quoted because the folder's name contains a space.
  EXPECT_EQ(Read(TaskFile()),
            taskBytes(taskXML(programCopy(dir), "uninstall-sweep --log \"" + dir + "/cleanup.log\"",
                              30s)));
}

// A user who is signed in keeps their hive loaded: it is cleaned where it
// is, and the wait polls each second for their session's clean-up.
TEST_F(AllUsersTest, SignedInUsersAreWaitedForEachSecondUntilTheDeadline) {
  const std::string in = "S-1-5-21-1-2-3-1001", failed = "S-1-5-21-1-2-3-1002";
  AddProfile(in, {.roaming = true, .registration = true});
  AddProfile(failed, {.roaming = true});
  // The session carries the SID in lower case while the profile list has it in upper case; the two
  // must still be matched as one user.
  ASSERT_OK(sessions::Add(4, base::ToLower(in)));
  ASSERT_OK(sessions::Add(5, failed));
  struct Case {
    base::Duration wait;
    size_t polls;
  } cases[] = {{0s, 0}, {10s, 10}};
  // The wait is cut into polls of 1 s: 0s gives none and 10s gives ten. No task run finishes the
  // users here, so the full time is used. The second case starts from what the first left behind,
  // hence only the end of the report is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(base::FormatDuration(c.wait));
    // A new clock per case, as the sleeps recorded for one must not count towards the next.
    testkit::FakeClock fake{base::Time::Unix(1767225600, 0), testkit::FakeClock::Mode::kRecord};
    testkit::CapturedFile report;
    ASSERT_OK(uninstallOthers(ctx, false, Program(), report.get(), c.wait, fake));
    EXPECT_EQ(fake.Sleeps(), std::vector<base::Duration>(c.polls, 1s));
    EXPECT_THAT(report.Text(),
                ::testing::EndsWith(in + ": still being cleaned up in their session\n" + failed +
                                    ": still being cleaned up in their session\n"));
  }
  EXPECT_THAT(Left(in), IsEmpty()) << "the loaded hive, cleaned where it is";
  // The file is written when a hive is loaded. Loading was not needed here, because a signed-in
  // user's hive is already there.
  EXPECT_EQ(Read(platform::MachineDir() + "/hives.json"), "<missing>") << "nothing was loaded";
}

// The task's run (a stand-in here) fails for a signed-in user: the wait ends
// and the report gives the error.
TEST_F(AllUsersTest, AFailedCleanUpEndsTheWaitAndIsReported) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  AddProfile(sid, {.local = true});
  ASSERT_OK(sessions::Add(4, sid));
  // This must be the very path that uninstallOthers writes to, since the script below edits that
  // record.
  const std::string record = usersDir(dir) + "/" + sid + ".json";
  const std::string program = tmp_.file("bin/sweep.sh");
  // The script ignores its arguments and plays a failed run: "tries": 0 becomes "tries": 1
  // followed by a last_error field. That keeps the JSON valid because tries is the last field of a
  // fresh record. The result goes to a side file and is moved over the record, so a poll never
  // reads half of it.
  ASSERT_OK(config::WriteFileAtomic(
      program,
      "#!/bin/sh\nsed -e 's/\"tries\": 0/\"tries\": 1,\\n  \"last_error\": \"exit status 1\"/' '" +
          record + "' > '" + record + ".x' && mv '" + record + ".x' '" + record + "'\n",
      0755));
  // Each poll's second passes once the stand-in has written the record (the
  // task runs on its own; a generous real limit only guards the test).
  struct AfterTheRun : base::Clock {
    testkit::FakeClock fake{testkit::FakeClock::Mode::kRecord};
    std::string record;
    base::Time Now() override { return fake.Now(); }
    base::SteadyClock::time_point Steady() override { return fake.Steady(); }
    base::Error Sleep(const base::Context& c, base::Duration d) override {
      // At most 4000 rounds of 5 ms, about 20 s of real time. Once the error is in the record the
      // loop ends at once and the sleep is only recorded.
      for (int i = 0; i < 4000 && Read(record).find("last_error") == std::string::npos; ++i)
        ::usleep(5000);
      return fake.Sleep(c, d);
    }
  } waits;
  // Has to be set before the call below, because Sleep looks for the error in this file.
  waits.record = record;
  testkit::CapturedFile report;
  // An hour would allow 3600 polls, so a wait that overlooked the failure would show clearly in
  // the count of sleeps.
  ASSERT_OK(uninstallOthers(ctx, false, program, report.get(), 1h, waits));
  EXPECT_THAT(
      report.Text(),
      ::testing::EndsWith(sid + ": not finished (exit status 1); retried at their next sign-in\n"));
  // None when the script was done before the first look at the record, one when the first poll had
  // to wait for it.
  EXPECT_LE(waits.fake.Sleeps().size(), 1u) << "the wait ended with the failure";
}

TEST_F(AllUsersTest, TheStoredTaskIsUTF16XMLThatParses) {
  AddProfile("S-1-5-21-1-2-3-1001", {.roaming = true});
  testkit::CapturedFile out;
  ASSERT_OK(Others(false, out));
  const std::string stored = TaskFile();
  // FF FE is the little-endian byte-order mark, followed by "<" as two bytes. The length is given
  // because the literal contains a zero byte.
  EXPECT_EQ(Read(stored).substr(0, 4), std::string("\xFF\xFE<\0", 4));
  const std::string utf8 = tmp_.file("task-utf8.xml");
  // Naming UTF-16LE, and not plain UTF-16, makes iconv treat the mark as an ordinary character, so
  // it arrives in the output as EF BB BF.
  ASSERT_EQ(std::system(("iconv -f UTF-16LE -t UTF-8 '" + stored + "' > '" + utf8 + "'").c_str()),
            0);
  std::string text = Read(utf8);
  ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF")) << "the byte-order mark comes through";
  // The three bytes skipped are the converted mark; the rest must be exactly the text that taskXML
  // made.
  EXPECT_EQ(text.substr(3),
            taskXML(programCopy(dir), "uninstall-sweep --log \"" + dir + "/cleanup.log\"", 30s));
  // xmllint reads the declared encoding itself.
  EXPECT_EQ(std::system(("xmllint --noout '" + stored + "'").c_str()), 0);
}

TEST_F(AllUsersTest, TheTaskDefinition) {
  // Both strings hold characters that XML reserves. Unescaped, the & or < in a path would make the
  // definition unreadable for the scheduler.
  std::string xml =
      taskXML("C:\\A&B <x>\\\"davevizida.exe", "uninstall-sweep --log \"C:\\l&g\"", 30s);
  EXPECT_THAT(xml,
              ::testing::HasSubstr(
                  "      <Command>C:\\A&amp;B &lt;x&gt;\\&quot;davevizida.exe</Command>\n"
                  "      <Arguments>uninstall-sweep --log &quot;C:\\l&amp;g&quot;</Arguments>\n"));
  EXPECT_THAT(xml, ::testing::StartsWith("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task "
                                         "version=\"1.2\" xmlns=\"http://schemas.microsoft.com/"
                                         "windows/2004/02/mit/task\">\n  <RegistrationInfo>\n"));
  EXPECT_THAT(xml, ::testing::HasSubstr("      <Delay>PT30S</Delay>\n"));
  EXPECT_THAT(xml, ::testing::EndsWith("  </Actions>\n</Task>\n"));
  // A negative delay is raised to zero, as the duration has to be one the scheduler can use.
  EXPECT_THAT(taskXML("a", "b", -5s), ::testing::HasSubstr("<Delay>PT0S</Delay>"));
  // A part of a second is not cut off: 1500 ms becomes 2 s, not 1 s.
  EXPECT_THAT(taskXML("a", "b", 1500ms), ::testing::HasSubstr("<Delay>PT2S</Delay>"));
  // U+00E9 fits one unit, E9 00. U+1F600 lies above FFFF and needs the surrogate pair D83D DE00,
  // stored as 3D D8 00 DE. In all 2 bytes of mark, 6 for <T>, 2, 4, 8 for </T> and 2 for the
  // newline make 24.
  std::string bytes = taskBytes("<T>\xC3\xA9\xF0\x9F\x98\x80</T>\n");
  EXPECT_EQ(bytes, std::string("\xFF\xFE<\0T\0>\0\xE9\0\x3D\xD8\x00\xDE<\0/\0T\0>\0\n\0", 24));
}

TEST_F(AllUsersTest, RecordsThatAreNotWholeAreSkipped) {
  const std::string users = usersDir(dir);
  // In order: SID, user, profile, remove_data, created, tries and last error. The user is left
  // empty on purpose, to see how an empty field is written.
  Pending good{"S-1-5-21-1-2-3-1002", "", "/p", false, base::Time::Unix(1, 0).UTC(), 2, "x"};
  ASSERT_OK(writePending(users, good));
  // From here on each file is wrong in one way: no JSON at all, no sid, a sid that is not a
  // string, another extension, and a folder with a record's name. None of them may make the
  // listing fail, or one bad file would hold up the clean-up of the other users.
  ASSERT_OK(config::WriteFileAtomic(users + "/S-1-5-21-1-2-3-1001.json", "not json", 0600));
  ASSERT_OK(
      config::WriteFileAtomic(users + "/S-1-5-21-1-2-3-1003.json", "{\"user\": \"x\"}", 0600));
  ASSERT_OK(config::WriteFileAtomic(users + "/S-1-5-21-1-2-3-1004.json", "{\"sid\": 5}", 0600));
  ASSERT_OK(config::WriteFileAtomic(users + "/S-1-5-21-1-2-3-1005.tmp", "{\"sid\": \"S\"}", 0600));
  fs::create_directories(users + "/S-1-5-21-1-2-3-1006.json");
  auto listed = listPending(users);
  ASSERT_OK(listed);
  EXPECT_THAT(*listed, ElementsAre(good));
  // The empty user is left out altogether, and last_error appears because it is set. A tries of 0
  // is still written, as the record in the signed-out test shows.
  EXPECT_EQ(Read(users + "/S-1-5-21-1-2-3-1002.json"),
            "{\n  \"sid\": \"S-1-5-21-1-2-3-1002\",\n  \"profile\": \"/p\",\n  \"remove_data\": "
            "false,\n  \"created\": \"1970-01-01T00:00:01Z\",\n  \"tries\": 2,\n  \"last_error\": "
            "\"x\"\n}");
  // No temporary file may stay beside the record after a successful write.
  EXPECT_FALSE(fs::exists(users + "/S-1-5-21-1-2-3-1002.tmp"));
  // A folder that does not exist counts as nobody pending, not as an error.
  EXPECT_THAT(*listPending(tmp_.file("nowhere")), IsEmpty());
  Pending escaping = good;
  // The SID becomes the file's name, so this one would land at x.json in the folder above. The
  // write has to be refused before anything reaches the disk.
  escaping.SID = "../x";
  EXPECT_TRUE(writePending(users, escaping));
  EXPECT_FALSE(fs::exists(dir + "/x.json"));
}

TEST_F(AllUsersTest, UserSIDs) {
  // The accepted ones start with S-1-5-21- (local and domain accounts) or S-1-12-1- (cloud
  // directory accounts). The prefix is compared with its letter case, so a lower-case "s" is not
  // accepted here.
  struct Case {
    std::string sid;
    bool user;
  } cases[] = {{"S-1-5-21-1-2-3-500", true}, {"S-1-12-1-9-8-7-6", true}, {"S-1-5-18", false},
               {"S-1-5-19", false},          {"S-1-5-20", false},        {"s-1-5-21-1", false}};
  for (const Case& c : cases) EXPECT_EQ(isUserSID(c.sid), c.user) << c.sid;
}

// A folder someone else made beforehand is not taken over: whoever owns it
// could swap the program the task runs with the system's rights.
TEST_F(AllUsersTest, AMachineFolderThatIsNotOursIsRefused) {
  AddProfile("S-1-5-21-1-2-3-1001", {.roaming = true});
  fs::create_directories(fs::path(dir).parent_path());
  const std::string elsewhere = tmp_.file("elsewhere");
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dir);
  testkit::CapturedFile out;
  base::Error err = Others(false, out);
  EXPECT_EQ(err.Text(), "prepare " + dir + ": " + dir + " is a symbolic link");
  // Nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Removes the link itself and leaves its target alone, which frees the path for a real folder.
  fs::remove(dir);
  if (::geteuid() != 0) return;  // only root can hand a folder to another user
  fs::create_directories(dir + "/cleanup");
  // Only the outer folder changes hands, not "cleanup" in it: its owner alone is enough for the
  // refusal.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  err = Others(false, out);
  EXPECT_EQ(err.Text(), "prepare " + dir + ": " + dir + " belongs to another user");
  EXPECT_FALSE(fs::exists(programCopy(dir)));
  EXPECT_FALSE(fs::exists(TaskFile()));
}

// A copy that fails is survived only when the file already there is this
// very program.
TEST_F(AllUsersTest, AFailedCopyGoesOnOnlyWithTheSameProgram) {
  AddProfile("S-1-5-21-1-2-3-1001", {.roaming = true});
  fs::create_directories(dir + "/cleanup/davevizida.exe.new");  // the copy cannot be written
  // Someone else's file in the place of the copy. Going on with it would make the task run a
  // foreign program, so the failed copy has to end the uninstall.
  ASSERT_OK(config::WriteFileAtomic(programCopy(dir), "someone's program", 0755));
  testkit::CapturedFile out;
  base::Error err = Others(false, out);
  ASSERT_TRUE(err);
  // Finding the text at position 0 means that the message starts with it; the system's own wording
  // of the error follows and is left open.
  EXPECT_EQ(
      err.Text().rfind("copy Nimbo Zovaz for the clean-up: open " + programCopy(dir) + ".new: ", 0),
      0u)
      << err.Text();
  EXPECT_FALSE(fs::exists(TaskFile()));

  // The folder in the way of the ".new" file is still there, so the copy fails again. This time
  // the file in place has the same content as the program, and the uninstall may go on to schedule
  // it.
  fs::copy_file(Program(), programCopy(dir), fs::copy_options::overwrite_existing);
  ASSERT_OK(Others(false, out));
  EXPECT_TRUE(fs::exists(TaskFile()));
}

TEST_F(AllUsersTest, ATaskThatCannotBeRegisteredEndsWithoutAReport) {
  AddProfile("S-1-5-21-1-2-3-1001", {.roaming = true});
  // Without the tool the call fails at starting the process, not with an exit code.
  fs::remove(*platform::machine::SystemFolder() + "/schtasks.exe");
  testkit::CapturedFile out;
  base::Error err = Others(false, out, 10s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind(
                "schedule the clean-up for the other users: schtasks /Create: fork/exec ", 0),
            0u)
      << err.Text();
  // The registry is cleaned before the task is scheduled, so that line is already out. The lines
  // on who is signed out or still being cleaned up must not follow, since no task exists to keep
  // their promise.
  EXPECT_EQ(out.Text(),
            "S-1-5-21-1-2-3-1001: removed start at sign-in, \"Copy Nimbo link\" and "
            "the Explorer entry\n");
  // The temporary definition is removed on the failing path too.
  EXPECT_FALSE(fs::exists(dir + "/task.xml"));
}

// The sweep, with the task's program copy a script that records its runs.
class SweepTest : public AllUsersTest {
 protected:
  void SetUp() override {
    AllUsersTest::SetUp();
    // The test process's own SID, used for the user who is signed in and whose clean-up really
    // runs as a child.
    me = *sessions::ProcessSID();
    profile = tmp_.file("profiles/me");
    fs::create_directories(profile);
    ASSERT_OK(reg::Key::Create(reg::Hive::LocalMachine(),
                               std::string(sessions::kProfileListKey) + "\\" + me)
                  ->SetExpandString("ProfileImagePath", profile));
    fs::create_directories(usersDir(dir));
    // The copy writes a line per run and exits with the code in "code".
    Script("echo \"run $* in $(pwd) as $HOME\"; exit $(cat " + tmp_.file("code") +
           " 2>/dev/null || echo 0)");
    ASSERT_OK(registerTask(dir, programCopy(dir), "uninstall-sweep"));
    // Beside the folder: the log in it goes with it.
    log = tmp_.file("cleanup.log");
  }
  // Replaces the program that the sweep starts, so a call in a test overrides the script from
  // SetUp. It needs the execute bits to be started at all.
  void Script(const std::string& body) {
    ASSERT_OK(config::WriteFileAtomic(programCopy(dir), "#!/bin/sh\n" + body + "\n", 0755));
  }
  // Every record gets the fixture's profile folder, whatever its SID, and a fixed creation time.
  // Setting tries lets a test begin just short of the limit.
  void Record(const std::string& sid, std::string user, int64_t tries = 0, bool remove = false) {
    ASSERT_OK(writePending(usersDir(dir), Pending{sid, std::move(user), profile, remove,
                                                  base::Time::Unix(1, 0).UTC(), tries, ""}));
  }
  // The log's lines without their times, each of which must be there.
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    // Takes a time such as "2026-01-01T00:00:00Z " or one with an offset such as "+01:00 ",
    // including the blank after it.
    static const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) )");
    for (const std::string& line : base::Split(Read(log), "\n")) {
      if (line.empty()) continue;
      std::smatch m;
      if (std::regex_search(line, m, time)) {
        out.push_back(m.suffix());
      } else {
        out.push_back(line);  // a child's own output
      }
    }
    return out;
  }
  base::Error Run(sweepOptions o = {}) { return sweep(ctx, log, o); }

  std::string me, profile, log;
};

TEST_F(SweepTest, ASignedOutUserWaitsAndTheTaskStays) {
  Record("S-1-5-21-1-2-3-1001", "ana");
  // Being signed out is not a failed attempt: the record must stay the same to the byte, with
  // tries still at 0. Otherwise a user who stays away for long would use up their attempts.
  const std::string before = Read(usersDir(dir) + "/S-1-5-21-1-2-3-1001.json");
  ASSERT_OK(Run());
  EXPECT_THAT(LogLines(),
              ElementsAre("ana (S-1-5-21-1-2-3-1001): signed out; waiting for their next sign-in"));
  EXPECT_EQ(Read(usersDir(dir) + "/S-1-5-21-1-2-3-1001.json"), before);
  EXPECT_TRUE(fs::exists(TaskFile()));
}

TEST_F(SweepTest, ASignedInUserIsCleanedOnceInTheirSessionAndTheFolderGoes) {
  ASSERT_OK(sessions::Add(1, me));
  // Two sessions of one user, written in different letter case, must lead to a single run.
  ASSERT_OK(sessions::Add(2, base::ToLower(me)));  // signed in twice
  Record(base::ToLower(me), "root", 0, true);
  ASSERT_OK(Run());
  EXPECT_THAT(
      LogLines(),
      ElementsAre("root (" + base::ToLower(me) +
                      "): running [\"uninstall-user\" \"--remove-data\"] in their session",
                  "run uninstall-user --remove-data in " + profile + " as " + profile, "root: done",
                  "every user is cleaned up; removing the clean-up task and " + dir))
      << Read(log);
  EXPECT_FALSE(fs::exists(TaskFile()));
  // The scheduler folder made for the task goes as well, once it is empty.
  EXPECT_FALSE(fs::exists(fs::path(TaskFile()).parent_path()));
  EXPECT_FALSE(fs::exists(dir));
  // The running copy went out of the way under a name nobody could have
  // chosen for it, and is deleted at the next restart.
  auto pending = platform::machine::PendingDeletes();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_THAT(pending[0], ::testing::MatchesRegex(
                              ".*/Windows/Temp/davevizida-cleanup-[0-9]+-[0-9a-f]{16}\\.exe"));
  // Only the move has happened so far; the deletion is merely noted for the restart, so the file
  // is still there.
  EXPECT_TRUE(fs::exists(pending[0]));
}

TEST_F(SweepTest, FailuresAreCountedAndTheFifthGivesUp) {
  ASSERT_OK(sessions::Add(1, me));
  // The script reads this file each time it starts, so all later runs in this test exit with 3.
  ASSERT_OK(config::WriteFileAtomic(tmp_.file("code"), "3", 0600));
  // Three failures are already counted: the first run below makes it 4 and is kept for a retry,
  // the second makes it 5 and gives up.
  Record(me, "root", 3);
  Record("S-1-5-21-1-2-3-1001", "bo");
  // A user's failed clean-up is kept in their record and in the log; it is not an error of the
  // sweep itself.
  ASSERT_OK(Run());
  auto rec = readPending(usersDir(dir) + "/" + me + ".json");
  ASSERT_OK(rec);
  EXPECT_EQ(rec->Tries, 4);
  EXPECT_EQ(rec->LastError, "exit status 3");
  EXPECT_THAT(LogLines(),
              ::testing::Contains(
                  "root: failed (attempt 4): exit status 3; retried at their next sign-in"));

  // The fifth failure: given up; the other user still waits, so the task stays.
  ASSERT_OK(Run());
  // Runs append to the same log, so the lines of the first run are still in it and only this one
  // is looked for.
  EXPECT_THAT(LogLines(), ::testing::Contains("root: giving up after 5 attempts: exit status 3"));
  EXPECT_FALSE(fs::exists(usersDir(dir) + "/" + me + ".json"));
  EXPECT_TRUE(fs::exists(TaskFile()));

  // With the last record given up, everything goes in the same run.
  fs::remove(usersDir(dir) + "/S-1-5-21-1-2-3-1001.json");
  // With four failures recorded, the next one is the fifth and removes the last record, which lets
  // the same run clear away the task and the folder.
  Record(me, "root", 4);
  ASSERT_OK(Run());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(TaskFile()));
}

TEST_F(SweepTest, ACleanUpThatRunsTooLongIsEndedAsTimedOut) {
  ASSERT_OK(sessions::Add(1, me));
  // With exec the shell becomes the sleep, so ending the child ends the sleep and leaves no
  // process behind.
  Script("exec sleep 1000");
  Record(me, "root");
  testkit::FakeClock fake(testkit::FakeClock::Mode::kRecord);
  ASSERT_OK(Run({.clock = &fake}));
  auto rec = readPending(usersDir(dir) + "/" + me + ".json");
  ASSERT_OK(rec);
  EXPECT_EQ(rec->Tries, 1);
  EXPECT_EQ(rec->LastError, "timed out");
  // Waiting in slices lets the sweep look at the child between them; 600 s at 0.5 s each makes
  // 1200.
  EXPECT_EQ(fake.Sleeps().size(), 1200u) << "600 s in slices of 500 ms";
}

TEST_F(SweepTest, ADoneUserGoesWhileASignedOutOneKeepsTheTask) {
  ASSERT_OK(sessions::Add(1, me));
  Record(me, "root");
  Record("S-1-5-21-1-2-3-1001", "bo");
  // The done user's machine-wide sync-root record goes with them.
  std::string key = std::string(kSyncRoots) + "\\Nimbo Zovaz!" + me + "!a@example.com";
  ASSERT_OK(reg::Key::Create(reg::Hive::LocalMachine(), key)->SetString("NamespaceCLSID", kCLSID));
  ASSERT_OK(Run());
  EXPECT_FALSE(fs::exists(usersDir(dir) + "/" + me + ".json"));
  EXPECT_TRUE(fs::exists(usersDir(dir) + "/S-1-5-21-1-2-3-1001.json"));
  // The key lies in the machine's part of the registry, outside the user's own hive, so the sweep
  // removes it besides what the child does.
  EXPECT_FALSE(reg::Key::Open(reg::Hive::LocalMachine(), key));
  EXPECT_TRUE(fs::exists(TaskFile()));
}

TEST_F(SweepTest, AFailedTaskDeletionRemovesNothingElse) {
  // There are no records, so the sweep goes straight to its final step and fails at the first part
  // of it.
  fs::remove(TaskFile());  // the scheduler knows no such task
  base::Error err = Run();
  EXPECT_EQ(err.Text(),
            "schtasks /Delete: exit status 1: ERROR: The system cannot find the file specified.");
  // The task is deleted before the folder. In the other order a task that could not be deleted
  // would stay scheduled with its program gone.
  EXPECT_TRUE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(programCopy(dir)));
}

TEST_F(SweepTest, AnEmptyUsersFolderRemovesTheTaskAndTheFolderAtOnce) {
  ASSERT_OK(Run());
  EXPECT_THAT(LogLines(),
              ElementsAre("every user is cleaned up; removing the clean-up task and " + dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(TaskFile()));
}

TEST_F(SweepTest, RemoveDirNeverMovesOntoAFileAlreadyInTemp) {
  const std::string temp = platform::machine::TempFolder();
  fs::create_directories(temp);
  // The name a mover would use if it relied on the process id alone, which can be guessed. The
  // random part in the real name keeps the two apart.
  const std::string planted = temp + "/davevizida-cleanup-" + std::to_string(::getpid()) + ".exe";
  ASSERT_OK(config::WriteFileAtomic(planted, "planted", 0644));
  // Called directly, without a sweep, so only the move to the temporary folder and the removal are
  // tested.
  ASSERT_OK(removeDir(dir));
  EXPECT_EQ(Read(planted), "planted");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SweepTest, TheLogMustOpen) {
  base::Error err = sweep(ctx, tmp_.file("no/such/folder/log"), {});
  EXPECT_EQ(err.Text(), "open " + tmp_.file("no/such/folder/log") + ": no such file or directory");
  // With no records a sweep would delete the task, so its presence shows that the run stopped
  // before doing any work it could not log.
  EXPECT_TRUE(fs::exists(TaskFile()));
}

}  // namespace
}  // namespace davevizida::allusers
