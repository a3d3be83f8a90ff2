/*
 * Tests sessions, the registry and task tools, child processes and machine state against a
 * platform root in a temporary folder. The fixture sets that root anew for each test, and the
 * tools run as real child processes that get the same root through their environment. State is
 * therefore written by one side and checked from the other, for example a hive loaded by reg.exe
 * and then read through the registry classes. Tests that need to change owners or users are
 * skipped unless they run as root.
 */
#include "internal/platform/sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "internal/config/files.h"
#include "internal/platform/machine.h"
#include "internal/platform/process_lifetime.h"
#include "internal/platform/registry.h"
#include "internal/platform/remove_all.h"
#include "internal/platform/root.h"
#include "internal/platform/testing/system_tools.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::platform {
namespace {

namespace fs = std::filesystem;
namespace reg = registry;

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { scoped_.emplace(tmp_.file("platform"), "ana"); }

  // Runs a tool of the stand-in system folder; its exit code and output.
  std::pair<int, std::string> Tool(const std::string& name, std::vector<std::string> args) {
    ChildSpec spec;
    spec.Path = *machine::SystemFolder() + "/" + name;
    spec.Args = std::move(args);
    // This is the only variable passed; it makes the tool work on the test's state.
    spec.Env = {"DAVEVIZIDA_PLATFORM_ROOT=" + Root()};
    spec.CaptureStdout = true;
    spec.MergeStderr = true;
    auto child = StartChild(spec);
    EXPECT_TRUE(child) << child.error().Text();
    std::string out;
    char buf[4096];
    // The output is read to its end before Wait, because a child blocked on a full pipe would
    // never exit.
    ssize_t n;
    while ((n = ::read((*child)->StdoutFd(), buf, sizeof buf)) > 0) out.append(buf, n);
    base::Error err = (*child)->Wait();
    // No error means exit code 0, an ExitError carries the code, and any other failure becomes -1.
    const auto* exit = base::As<ExitError>(err);
    return {err ? (exit ? exit->Code : -1) : 0, out};
  }
  // A profile listed for the SID, with its hive files.
  std::string Profile(const std::string& sid, bool classes) {
    std::string profile = tmp_.file("profiles/" + sid);
    fs::create_directories(profile);
    EXPECT_OK(config::WriteFileAtomic(profile + "/NTUSER.DAT", "", 0600));
    if (classes) {
      EXPECT_OK(config::WriteFileAtomic(
          sessions::LocalAppData(profile) + "/Microsoft/Windows/UsrClass.dat", "", 0600));
    }
    // RecordProfile cannot write this entry: it starts from a uid in the password database, and
    // the SIDs used here stand for none.
    EXPECT_OK(reg::Key::Create(reg::Hive::LocalMachine(),
                               std::string(sessions::kProfileListKey) + "\\" + sid)
                  ->SetExpandString("ProfileImagePath", profile));
    return profile;
  }

  testkit::TempDir tmp_;
  // Declared after tmp_ and so destroyed first: the previous root is back before the temporary
  // folder goes.
  std::optional<ScopedRoot> scoped_;
};

// Adds 0, 3, 1 and 3 again. The second 3 replaces the first and goes to the end, and session 0 is
// stored but not listed, which leaves 1 and 3 in that order.
TEST_F(SessionsTest, TheTableListsSignedInSessionsButNeverSessionZero) {
  EXPECT_TRUE(sessions::List()->empty());
  ASSERT_OK(sessions::Add(0, "S-1-5-18"));
  ASSERT_OK(sessions::Add(3, "S-1-5-21-0-0-0-0"));
  ASSERT_OK(sessions::Add(1, "S-1-5-21-1-2-3-1001"));
  ASSERT_OK(sessions::Add(3, "S-1-5-21-0-0-0-0"));
  EXPECT_EQ(*sessions::List(),
            (std::vector<sessions::Session>{{1, "S-1-5-21-1-2-3-1001"}, {3, "S-1-5-21-0-0-0-0"}}));
  EXPECT_EQ(*sessions::SessionToken(3), 0u);
  EXPECT_FALSE(sessions::SessionToken(1)) << "a SID that names no account here has no token";
  // Session 0 is in the file, but SessionToken looks it up through List and does not find it.
  EXPECT_FALSE(sessions::SessionToken(0));
  ASSERT_OK(sessions::Remove(1));
  EXPECT_EQ(sessions::List()->size(), 1u);

  // Valid JSON, but an object where the table has to be an array.
  ASSERT_OK(config::WriteFileAtomic(MachineDir() + "/sessions.json", "{\"id\": 1}", 0600));
  EXPECT_FALSE(sessions::List()) << "a damaged table is an error, not no session";
}

// Covers the SID conversions in both directions, then the profile entry. It relies on the host
// having a "root" account with uid 0 and the home folder "/root".
TEST_F(SessionsTest, SIDsAndAccounts) {
  struct Case {
    std::string sid;
    // An empty optional means the SID is refused. The lower-case prefix is accepted, a bare prefix
    // and a trailing letter are not, and the eleven-digit number fails on its length before it is
    // converted.
    std::optional<uint32_t> uid;
  } cases[] = {
      {"S-1-5-21-0-0-0-1000", 1000},
      {"s-1-5-21-0-0-0-0", 0},
      {"S-1-5-21-0-0-0-", std::nullopt},
      {"S-1-5-21-0-0-0-1x", std::nullopt},
      {"S-1-5-21-0-0-0-99999999999", std::nullopt},
      {"S-1-5-18", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sessions::UIDOfSID(c.sid), c.uid) << c.sid;
  EXPECT_EQ(sessions::SIDOfUID(42), "S-1-5-21-0-0-0-42");
  EXPECT_EQ(*sessions::ProcessSID(), sessions::SIDOfUID(::geteuid()));
  EXPECT_EQ(sessions::AccountName(sessions::SIDOfUID(0)), "root");
  EXPECT_EQ(sessions::AccountName("S-1-5-21-1-2-3-1001"), std::nullopt);

  ASSERT_OK(sessions::RecordProfile(0));
  auto key = reg::Key::Open(reg::Hive::LocalMachine(),
                            std::string(sessions::kProfileListKey) + "\\S-1-5-21-0-0-0-0");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->GetString("ProfileImagePath").value_or(""), "/root");
  // The environment the user's sign-in gives: their profile as listed.
  ASSERT_OK(key->SetExpandString("ProfileImagePath", "/srv/profiles/root"));
  auto env = sessions::UserEnvironment(0);
  ASSERT_OK(env);
  EXPECT_EQ(*env, (std::vector<std::string>{"HOME=/srv/profiles/root", "USER=root", "LOGNAME=root",
                                            "USERNAME=root", "PATH=/usr/local/bin:/usr/bin:/bin",
                                            "DAVEVIZIDA_PLATFORM_ROOT=" + Root()}));
}

// Writes a key into the hives of a signed-out user, loads both files under names of their own and
// checks that the same data shows up there. The user's Software\Classes lives in the second file,
// so K appears under Mine and also directly under Mine_Classes.
TEST_F(SessionsTest, RegLoadAttachesASignedOutUsersHivesAndUnloadDetachesThem) {
  ASSERT_OK(testing::InstallSystemTools());
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const std::string profile = Profile(sid, true);
  ASSERT_OK(reg::Key::Create(reg::Hive::User(sid), "Software\\Classes\\K")->SetString("v", "x"));
  EXPECT_FALSE(reg::Key::Open(reg::Hive::Users(), sid)) << "signed out: not loaded";

  const std::string ok = "The operation completed successfully.\n";
  EXPECT_EQ(Tool("reg.exe", {"load", "HKU\\Mine", profile + "/NTUSER.DAT"}), std::make_pair(0, ok));
  EXPECT_EQ(Tool("reg.exe", {"load", "HKU\\Mine_Classes",
                             sessions::LocalAppData(profile) + "/Microsoft/Windows/UsrClass.dat"}),
            std::make_pair(0, ok));
  // "mine" in lower case also checks that the name of a loaded hive is matched without regard to
  // case.
  EXPECT_EQ(
      reg::Key::Open(reg::Hive::Users(), "mine\\Software\\Classes\\K")->GetString("v").value_or(""),
      "x");
  EXPECT_EQ(reg::Key::Open(reg::Hive::Users(), "Mine_Classes\\K")->GetString("v").value_or(""),
            "x");
  // Deleting through the loaded name has to reach the user's own tree, which shows that both are
  // one file and not a copy.
  ASSERT_OK(reg::DeleteKey(reg::Hive::Users(), "Mine_Classes\\K"));
  EXPECT_FALSE(reg::Key::Open(reg::Hive::User(sid), "Software\\Classes\\K"))
      << "the user's own tree";

  // Calls that reg.exe has to refuse with exit code 1 and this exact text. The first depends on
  // Mine still being loaded, so the table has to run before the unloads below.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } refused[] = {
      {{"load", "HKU\\Mine", profile + "/NTUSER.DAT"},
       "ERROR: The process cannot access the file because it is being used by another process.\n"},
      {{"load", "HKU\\Other", tmp_.file("nowhere/NTUSER.DAT")},
       "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"load", "HKLM\\Other", profile + "/NTUSER.DAT"}, "ERROR: Invalid key name.\n"},
      {{"unload", "HKU\\Nothing"}, "ERROR: The parameter is incorrect.\n"},
      {{"query", "HKU\\Mine"}, "ERROR: Invalid syntax.\n"},
  };
  for (const Case& c : refused)
    EXPECT_EQ(Tool("reg.exe", c.args), std::make_pair(1, c.out)) << c.args[1];

  EXPECT_EQ(Tool("reg.exe", {"unload", "HKU\\Mine_Classes"}), std::make_pair(0, ok));
  EXPECT_EQ(Tool("reg.exe", {"unload", "HKU\\Mine"}), std::make_pair(0, ok));
  EXPECT_FALSE(reg::Key::Open(reg::Hive::Users(), "Mine\\Software"));
}

// Takes a task through its whole life: create, refuse to overwrite, run, delete, and delete its
// folder. The tools' exact messages are part of what is checked.
TEST_F(SessionsTest, SchtasksStoresRunsAndDeletesATask) {
  ASSERT_OK(testing::InstallSystemTools());
  const std::string marker = tmp_.file("ran");
  // A task whose command writes its arguments, one a line.
  const std::string script = tmp_.file("task.sh");
  ASSERT_OK(
      config::WriteFileAtomic(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + marker + "\n", 0755));
  // The quotes and the "&amp;" check that the arguments are first decoded from XML and then split:
  // "a & b.log" has to arrive as one argument.
  std::string xml =
      "<Task><Actions><Exec><Command>" + script +
      "</Command><Arguments>sweep --log \"a &amp; b.log\"</Arguments></Exec></Actions></Task>";
  // The file is UTF-16, low byte first, with its byte order mark. Adding a zero byte after each
  // character is enough as long as the text is ASCII: "<" becomes 3C 00.
  std::string bytes = "\xFF\xFE";
  for (char c : xml) bytes += std::string{c, '\0'};
  ASSERT_OK(config::WriteFileAtomic(tmp_.file("task.xml"), bytes, 0600));

  const std::string name = "\\Nimbo Zovaz\\Finish uninstall";
  EXPECT_EQ(Tool("schtasks.exe", {"/Create", "/TN", name, "/XML", tmp_.file("task.xml"), "/F"}),
            std::make_pair(0, std::string("SUCCESS: The scheduled task \"Finish uninstall\" has "
                                          "successfully been created.\n")));
  const std::string stored = *machine::SystemFolder() + "/Tasks/Nimbo Zovaz/Finish uninstall";
  // The stored task is the given file byte for byte, not a converted copy.
  EXPECT_EQ(*config::ReadFile(stored), bytes);
  EXPECT_EQ(Tool("schtasks.exe", {"/Create", "/TN", name, "/XML", tmp_.file("task.xml")}).first, 1)
      << "without /F an existing task stays";

  EXPECT_EQ(Tool("schtasks.exe", {"/Run", "/TN", name}).first, 0);
  // The task may still be running after /Run returns, so the test polls, at most 2000 times 5 ms,
  // about ten seconds.
  for (int i = 0; i < 2000 && !fs::exists(marker); ++i) ::usleep(5000);
  std::string ran;
  for (int i = 0; i < 2000; ++i, ::usleep(5000))
    if ((ran = config::ReadFile(marker).value_or("")).ends_with("\n") && ran.size() > 20) break;
  EXPECT_EQ(ran, "sweep\n--log\na & b.log\n");

  // The order matters: the folder is refused while it holds the task, the task goes once and is
  // then not found, and only the empty folder can be deleted.
  EXPECT_EQ(Tool("schtasks.exe", {"/Delete", "/TN", "\\Nimbo Zovaz", "/F"}),
            std::make_pair(1, std::string("ERROR: The directory is not empty.\n")));
  EXPECT_EQ(Tool("schtasks.exe", {"/Delete", "/TN", name, "/F"}).first, 0);
  EXPECT_EQ(Tool("schtasks.exe", {"/Delete", "/TN", name, "/F"}),
            std::make_pair(1, std::string("ERROR: The system cannot find the file specified.\n")));
  EXPECT_EQ(Tool("schtasks.exe", {"/Delete", "/TN", "\\Nimbo Zovaz", "/F"}).first, 0);
  EXPECT_FALSE(fs::exists(*machine::SystemFolder() + "/Tasks/Nimbo Zovaz"));
  // A name with ".." would lead out of the task folder and is refused as bad syntax.
  EXPECT_EQ(Tool("schtasks.exe", {"/Delete", "/TN", "\\..\\x", "/F"}),
            std::make_pair(1, std::string("ERROR: Invalid syntax.\n")));
}

// Starts a shell under another uid and gid and compares what it reports about itself. "oops" goes
// to the error stream and has to land in the same file as the rest.
TEST_F(SessionsTest, AChildRunsAsAnotherUserInItsFolderWithItsOutputOnOneDescriptor) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a program as another user";
  const std::string dir = tmp_.file("work");
  fs::create_directories(dir);
  // The other user has to reach the folder it starts in.
  fs::permissions(fs::path(dir).parent_path(), fs::perms::owner_all | fs::perms::others_exec);
  const std::string log = tmp_.file("out.log");
  // The descriptor is opened here, as root, and handed to the child, so the other user needs no
  // right to open the log.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ChildSpec spec;
  spec.Path = "/bin/sh";
  spec.Args = {"-c", "id -u; id -g; pwd; echo oops >&2"};
  spec.Uid = 65534;  // nobody
  spec.Gid = 65534;
  spec.Dir = dir;
  spec.Output = fd;
  auto child = StartChild(spec);
  ASSERT_OK(child);
  EXPECT_OK((*child)->Wait());
  ::close(fd);
  EXPECT_EQ(*config::ReadFile(log), "65534\n65534\n" + dir + "\noops\n");
}

// Checks the folder paths and two records kept as plain data: access lists by path, and paths to
// delete at a restart. The test creates none of these paths. "/b c" contains a space to show that
// an entry is not split there.
TEST_F(SessionsTest, MachineFoldersAccessListsAndDeletionsAtRestart) {
  EXPECT_EQ(*machine::ProgramData(), MachineDir() + "/ProgramData");
  EXPECT_EQ(*machine::SystemFolder(), MachineDir() + "/Windows/System32");
  EXPECT_EQ(machine::TempFolder(), MachineDir() + "/Windows/Temp");
  EXPECT_EQ(machine::AccessList("/x"), "");
  ASSERT_OK(machine::SetAccessList("/x", "D:PAI(A;OICI;FA;;;SY)"));
  EXPECT_EQ(machine::AccessList("/x"), "D:PAI(A;OICI;FA;;;SY)");
  ASSERT_OK(machine::DeleteAtRestart("/a"));
  ASSERT_OK(machine::DeleteAtRestart("/b c"));
  EXPECT_EQ(machine::PendingDeletes(), (std::vector<std::string>{"/a", "/b c"}));
}

// Root changing another user's tree (their hive loaded by the clean-up) hands
// the tree back to them, but never through a link or a second name they put
// in their folder: that would give them any file of root's choosing.
TEST_F(SessionsTest, RootHandsAUsersTreeBackButNeverWhatALinkNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root writes another user's tree";
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const reg::Hive hive = reg::Hive::User(sid);
  const std::string file = hive.File();
  const std::string folder = fs::path(file).parent_path().string();
  ASSERT_OK(reg::Key::Create(hive, "Software\\Run")->SetString("v", "x"));
  // Only the folder changes hands here; the hive and its lock are expected to take their owner
  // from it.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  // lstat reports on a link itself, not on its target. A missing file gives uid_t(-1), which
  // equals none of the owners expected below.
  auto ownerOf = [](const std::string& f) {
    struct stat st {};
    return ::lstat(f.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
  };

  // A change that fails still leaves the lock theirs.
  base::Ignore(reg::DeleteKey(hive, "Software\\Missing"));
  EXPECT_EQ(ownerOf(file + ".lock"), 65534u);
  ASSERT_OK(reg::Key::Open(hive, "Software\\Run")->DeleteValue("v"));
  EXPECT_EQ(ownerOf(file), 65534u);
  EXPECT_EQ(ownerOf(file + ".lock"), 65534u);

  // Stands for a file of root's that must not change owner; both cases plant another way to reach
  // it in place of the lock.
  const std::string secret = tmp_.file("root-only");
  ASSERT_OK(config::WriteFileAtomic(secret, "root's", 0600));
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link as the lock",
       [&] {
         // The lock is left over from the changes above, and a link cannot be created over an
         // existing name.
         fs::remove(file + ".lock");
         fs::create_symlink(secret, file + ".lock");
       }},
      {"a second name as the lock",
       [&] {
         fs::remove(file + ".lock");
         // A hard link is no link to lstat or O_NOFOLLOW: it is the same file under a second name,
         // so changing the owner of the lock would change the secret's.
         fs::create_hard_link(secret, file + ".lock");
       }},
  };
  for (const Case& c : cases) {
    c.plant();
    auto key = reg::Key::Open(hive, "Software\\Run");
    ASSERT_TRUE(key) << key.error().Text();
    // SetString returns an error that is true when set, so this expects the write to be refused,
    // although opening the key still worked.
    EXPECT_TRUE(key->SetString("w", "y")) << c.what;
    EXPECT_EQ(ownerOf(secret), 0u) << c.what;
  }
}

}  // namespace
}  // namespace davevizida::platform
