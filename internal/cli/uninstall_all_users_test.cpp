// The machine-wide uninstall as the uninstaller and the scheduled task run
// it: the built program as root, real throw-away users, the stand-ins of
// reg.exe and schtasks.exe, and each user's clean-up in their own uid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/autostart/autostart.h"
#include "internal/base/crypto.h"
#include "internal/cli/testing/program.h"
#include "internal/config/files.h"
#include "internal/explorermenu/explorermenu.h"
#include "internal/platform/machine.h"
#include "internal/platform/registry.h"
#include "internal/platform/root.h"
#include "internal/platform/sessions.h"
#include "internal/platform/testing/system_tools.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::cli {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
namespace sessions = platform::sessions;
using ::testing::HasSubstr;

// A file that cannot be read gives a text that no expectation matches, so the comparison fails and
// shows why instead of ending the test program.
std::string Read(const std::string& path) {
  return config::ReadFile(path).value_or("<missing>");
}

// A user of the password database with a home of its own, gone again with
// the value.
class ThrowAwayUser {
 public:
  // made() is true only if useradd succeeded and the password database then knows the name.
  // Otherwise the uid stays 0, which is root's, so callers must check made() before they use the
  // uid or gid.
  ThrowAwayUser(std::string name, const std::string& home) : name_(std::move(name)) {
    std::string cmd = "useradd -m -d '" + home + "' -s /bin/sh " + name_ + " 2>&1";
    made_ = std::system(cmd.c_str()) == 0;
    if (passwd* pw = made_ ? ::getpwnam(name_.c_str()) : nullptr) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    } else {
      made_ = false;
    }
  }
  // userdel runs without its option to delete the home, which lies in the test's temporary folder
  // and goes with it. A destructor cannot return an error, so a failure is added to the running
  // test.
  ~ThrowAwayUser() {
    if (made_) {
      std::string cmd = "userdel " + name_ + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "userdel " << name_;
    }
  }
  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  std::string sid() const { return sessions::SIDOfUID(uid_); }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST(UninstallAllUsers, CleansASignedOutHiveAndASignedInUserInTheirOwnUid) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to make throw-away users and to start programs as them";
  testkit::TempDir tmp;
  // Every user has to reach their home, the platform root and the program.
  fs::permissions(tmp.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string root = tmp.file("platform");
  fs::create_directories(root + "/machine");
  fs::create_directories(root + "/users");
  // The modes are set outright because those of new folders depend on the umask. The users' own
  // processes must be able to list and enter all three folders.
  for (const std::string& d : {root, root + "/machine", root + "/users"})
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // Points this process at the same root that the started programs get through their environment,
  // so both see one registry and one list of sessions.
  platform::ScopedRoot scoped(root);
  ASSERT_OK(platform::testing::InstallSystemTools());

  // The tag keeps the account names of separate runs apart, since the password database is shared
  // by the whole machine.
  const std::string tag = base::RandomHex(3).value_or("000000");
  ThrowAwayUser away("dzout" + tag, tmp.file("home/away"));
  ThrowAwayUser here("dzin" + tag, tmp.file("home/here"));
  if (!away.made() || !here.made()) {
    // Where the variable is "1", as on a machine that must be able to run this test, a missing
    // useradd is a failure and not a skip.
    if (const char* r = std::getenv("DZ_REQUIRE_SERVICES"); r != nullptr && std::string(r) == "1")
      FAIL() << "useradd failed";
    GTEST_SKIP() << "useradd is not available";
  }
  // Both used the program; the machine lists their profiles, and their
  // registry trees are their own.
  for (const ThrowAwayUser* u : {&away, &here}) {
    ASSERT_OK(sessions::RecordProfile(u->uid()));
    const std::string home = tmp.file(u == &away ? "home/away" : "home/here");
    const std::string mark = sessions::RoamingAppData(home) + "/Nimbo Zovaz";
    fs::create_directories(mark);
    ASSERT_OK(config::WriteFileAtomic(home + "/NTUSER.DAT", "", 0600));
    reg::Hive tree = reg::Hive::User(u->name());
    ASSERT_OK(reg::Key::Create(tree, autostart::kRunKey)->SetString(autostart::kValueName, "x"));
    ASSERT_OK(reg::Key::Create(tree, std::string(explorermenu::VerbKeys[0]) + "\\command")
                  ->SetString("", "x"));
    // The test runs as root, so what it just made belongs to root. chown does not go into folders,
    // so each path the user's own processes may have to change is named, the registry file and its
    // lock included.
    for (const fs::path& p :
         {fs::path(home) / ".config", fs::path(mark), fs::path(home) / "NTUSER.DAT",
          fs::path(platform::UserDir(u->name())), fs::path(reg::Hive::User(u->name()).File()),
          fs::path(reg::Hive::User(u->name()).File() + ".lock")})
      ASSERT_EQ(::chown(p.c_str(), u->uid(), u->gid()), 0) << p;
  }
  // Only this user gets a session. That is the one difference between the two in this set-up, and
  // it decides which way each is cleaned.
  ASSERT_OK(sessions::Add(1, here.sid()));

  testing::Launch all;
  all.args = {"uninstall-all-users", "--wait", "60s"};
  // Root's home is moved into the temporary folder too, so the run leaves the real one alone.
  all.env = {{"DAVEVIZIDA_PLATFORM_ROOT", root}, {"HOME", tmp.file("home/root")}};
  testing::Outcome got = testing::RunProgram(all);
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.err, "");
  const std::string cleaned =
      ": removed start at sign-in, \"Copy Nimbo link\" and the Explorer entry\n";
  // The exact order is expected: first the registry clean-up of both users, then the outcome for
  // each, the signed-out user before the signed-in one in both parts.
  EXPECT_EQ(got.out, away.name() + cleaned + here.name() + cleaned + away.name() +
                         ": signed out; Nimbo Zovaz is removed from their account when they next "
                         "sign in\n" +
                         here.name() +
                         ": Nimbo Zovaz removed (downloaded files kept as ordinary files)\n");

  // The signed-out user's hive was loaded through reg.exe, cleaned and let go.
  EXPECT_FALSE(reg::Key::Open(reg::Hive::User(away.name()), autostart::kRunKey)
                   ->GetString(autostart::kValueName));
  // An empty object means that no hive is left loaded.
  EXPECT_EQ(Read(platform::MachineDir() + "/hives.json"), "{}");
  struct stat st {};
  // Root's process has rewritten this file, so its owner is checked again; a file left to root
  // would be closed to the user's own programs.
  ASSERT_EQ(::stat(reg::Hive::User(away.name()).File().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, away.uid()) << "their tree stays theirs";
  // The signed-in user's clean-up ran as them, its output in the sweep's log.
  const std::string dir = *platform::machine::ProgramData() + "/Nimbo Zovaz";
  const std::string log = Read(dir + "/cleanup.log");
  EXPECT_THAT(log, HasSubstr(": removing Nimbo Zovaz for " + here.name() + "\n"));
  EXPECT_THAT(log, HasSubstr("Nimbo Zovaz is uninstalled for this user."));
  EXPECT_THAT(log, HasSubstr(here.name() + ": done\n"));
  EXPECT_THAT(log, HasSubstr(away.name() + " (" + away.sid() +
                             "): signed out; waiting for their next sign-in\n"));
  // st is used again for this check. The folder did not exist before the run, so its owner shows
  // which uid the clean-up ran in.
  ASSERT_EQ(::stat((tmp.file("home/here") + "/.config/Nimbo Zovaz").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, here.uid()) << "the user's own folders, made in their uid";
  // The record and the task must outlast the first run, because they are what finishes the job for
  // the user who is still signed out.
  EXPECT_TRUE(fs::exists(dir + "/users/" + away.sid() + ".json"));
  const std::string task =
      *platform::machine::SystemFolder() + "/Tasks/Nimbo Zovaz/Finish uninstall";
  EXPECT_TRUE(fs::exists(task)) << "one user still waits";

  // The other user signs in; the task's next run cleans them and then
  // removes itself and the folder.
  ASSERT_OK(sessions::Add(2, away.sid()));
  // Started directly in place of the scheduler. Its log goes outside the ProgramData folder, which
  // this run is expected to delete, so that it can still be read afterwards.
  testing::Launch sweep;
  sweep.args = {"uninstall-sweep", "--log", tmp.file("second.log")};
  sweep.env = all.env;
  got = testing::RunProgram(sweep);
  EXPECT_EQ(got.code, 0) << got.err << Read(tmp.file("second.log"));
  EXPECT_THAT(Read(tmp.file("second.log")), HasSubstr(away.name() + ": done\n"));
  // With nobody left waiting, the record folder, the task and the folder of the task all have to
  // go.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(task));
  EXPECT_FALSE(fs::exists(fs::path(task).parent_path()));
}

}  // namespace
}  // namespace davevizida::cli
