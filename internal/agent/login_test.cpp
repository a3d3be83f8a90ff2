/*
 * Runs sign-in, sign-out and the import of an older client's login file against fakes for the
 * account check, the keyring, the drive and the account service. The tests prepare dependencies
 * and saved files, build an agent, then compare its status and settings with what is left in the
 * stores and on disk. LoginTest also records status changes, and LogoutTest builds on it with a
 * saved login and a service to sign out from. Import tests need no call after building the agent,
 * because the import happens while it is built.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/internal.h"
#include "internal/agent/testing/fixture.h"
#include "internal/apiv2/client.h"
#include "internal/config/files.h"
#include "internal/platform/credentials.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/scoped_env.h"
#include "pkg/nimbo/errors.h"

namespace davevizida::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentFixture;
using testing::kEmail;
using testing::kPassword;
using testing::Recorder;
using testkit::PendingFile;

// A credential manager that refuses every write, as a locked keyring does.
class RefusingKeyring : public platform::CredentialManager {
 public:
  // Reads and deletes report a missing entry, so writing is the only operation that fails as a
  // locked keyring would.
  base::Result<platform::Credential> Read(std::string_view) override {
    return base::Fail(platform::ErrCredentialNotFound);
  }
  base::Error Write(const platform::Credential&) override {
    return base::New("the keyring is locked");
  }
  base::Error Delete(std::string_view) override { return platform::ErrCredentialNotFound; }
};

class LoginTest : public AgentFixture {
 protected:
  // The listener is added once the agent exists, so status changes made during construction are
  // not in rec.
  std::unique_ptr<Agent> Start(logging::Logger log = {}) {
    auto a = MakeAgent(std::move(log));
    a->OnChange(rec.Listener());
    return a;
  }
  // A fixture member outlives the agents, which are locals of the tests, so the listener has a
  // valid target for as long as they run.
  Recorder rec;
};

TEST_F(LoginTest, SaveLoginChecksThenSaves) {
  auto a = Start();
  // The spaces and the line break around the address must go, while those around the password must
  // stay.
  ASSERT_OK(a->SaveLogin(ctx, "  Ana@Example.com \n", " pass word ", "Y:"));
  Status s = a->Status();
  EXPECT_EQ(s.State, kStateStopped);
  EXPECT_EQ(s.Email, "Ana@Example.com");
  config::Settings set = a->Settings();
  EXPECT_EQ(set.Email, "Ana@Example.com");
  EXPECT_EQ(set.CredentialStore, "keyring");
  EXPECT_EQ(set.MountPoint, "Y:");
  EXPECT_EQ(*Keyring()->Get("Ana@Example.com"), " pass word ") << "the password is kept as typed";
  // The account check has to see the same trimmed address that is saved, not the text as typed.
  EXPECT_EQ(probe.Calls().at(0).Email, "Ana@Example.com");
  EXPECT_EQ(probe.Calls().at(0).Password, " pass word ");
  EXPECT_TRUE(autostartManager->On) << "start at login follows the saved account";
  auto acc = a->Account();
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->Password, " pass word ");

  // Again with an empty mount point: the configured one stays.
  ASSERT_OK(a->SaveLogin(ctx, "Ana@Example.com", "new", ""));
  EXPECT_EQ(a->Settings().MountPoint, "Y:");
  // Account answers from memory when it can, so this shows that the second sign-in replaced the
  // cached account too.
  EXPECT_EQ(a->Account()->Password, "new");
}

TEST_F(LoginTest, RefusalsSaveNothing) {
  auto a = Start();
  EXPECT_EQ(a->SaveLogin(ctx, "  ", "x", "").Text(), "enter your Nimbo email and password");
  EXPECT_EQ(a->SaveLogin(ctx, kEmail, "", "").Text(), "enter your Nimbo email and password");
  // Empty input is refused before the service is asked. An address of spaces counts as empty
  // because it is trimmed first.
  EXPECT_TRUE(probe.Calls().empty());

  probe.Once(nimbo::ErrBadLogin);
  base::Error err = a->SaveLogin(ctx, kEmail, "wrong", "");
  EXPECT_TRUE(err.SameAs(nimbo::ErrBadLogin)) << "returned unchanged: " << err.Text();
  EXPECT_EQ(a->Settings().Email, "");
  // Neither store may hold anything after a refusal, hence a look at both the file and the
  // keyring.
  EXPECT_FALSE(fs::exists(dirs.CredentialsFile()));
  EXPECT_FALSE(Keyring()->Get(kEmail));
  EXPECT_TRUE(rec.Seen().empty());

  ASSERT_OK(a->SaveLogin(ctx, kEmail, kPassword, ""));
  // The account check accepts this address, so the refusal comes from the comparison with the
  // saved one.
  err = a->SaveLogin(ctx, "bob@example.com", "pw", "");
  EXPECT_EQ(err.Text(), "already signed in as ana@example.com; log out first");
  EXPECT_EQ(a->Settings().Email, kEmail);
  EXPECT_FALSE(Keyring()->Get("bob@example.com"));
}

TEST_F(LoginTest, ARefusingKeyringFallsBackToTheFileOnlyWhenNoKindIsChosen) {
  RefusingKeyring locked;
  deps.Keyring.Manager = &locked;
  logging::Capture logs;
  auto a = Start(logs.logger());
  ASSERT_OK(a->SaveLogin(ctx, kEmail, kPassword, ""));
  EXPECT_EQ(a->Settings().CredentialStore, "file");
  EXPECT_EQ(*FileStore().Get(kEmail), kPassword);
  // Both warnings are expected: one for the refused write, and one because the password ended up
  // in the file.
  EXPECT_TRUE(logs.Has("OS keyring refused the password; using the owner-only file"));
  EXPECT_TRUE(logs.Has("no OS keyring available; password stored in owner-only file"));

  // With "keyring" named in the settings the same refusal is final. The file from the first half
  // is removed, so finding one at the end would mean that the fallback ran again.
  WriteSettings([](config::Settings& s) { s.CredentialStore = "keyring"; });
  fs::remove(dirs.CredentialsFile());
  auto b = Start();
  base::Error err = b->SaveLogin(ctx, kEmail, kPassword, "");
  EXPECT_TRUE(err.Text().starts_with("save password: ")) << err.Text();
  EXPECT_EQ(b->Settings().Email, "");
  EXPECT_FALSE(fs::exists(dirs.CredentialsFile()));
}

TEST_F(LoginTest, ASettingsFailureAtSignInKeepsThePassword) {
  auto a = Start();
  // A folder standing where the settings file belongs makes writing the settings fail, while the
  // keyring still works.
  fs::create_directories(dirs.SettingsFile());
  EXPECT_TRUE(a->SaveLogin(ctx, kEmail, kPassword, ""));
  EXPECT_EQ(a->Settings().Email, "");
  EXPECT_EQ(a->Status().State, kStateSignedOut) << "the status is unchanged";
  // The password is saved before the settings, so it is already there when their write fails.
  EXPECT_EQ(*Keyring()->Get(kEmail), kPassword);
}

TEST_F(LoginTest, OtherLetterCaseMovesTheOldFormsSecrets) {
  // The "file" store tells the forms apart: the old password and refresh
  // token would stay behind where no sign-out finds them.
  WriteLogin("Ana@Example.com", "old");
  // WriteLogin has put the old password into the file store, so with this token both kinds of
  // entry exist under the old form.
  ASSERT_OK(FileStore().Set(creds::RefreshTokenKey("Ana@Example.com"), "refresh-1"));
  auto a = Start();
  ASSERT_OK(a->SaveLogin(ctx, "ana@example.com", "new", ""));
  creds::File store = FileStore();
  EXPECT_EQ(*store.Get("ana@example.com"), "new");
  EXPECT_EQ(*store.Get(creds::RefreshTokenKey("ana@example.com")), "refresh-1");
  // Checking for ErrNoPassword tells a deleted entry from a store that could not be read.
  EXPECT_TRUE(base::Is(store.Get("Ana@Example.com").error(), creds::ErrNoPassword));
  EXPECT_TRUE(
      base::Is(store.Get(creds::RefreshTokenKey("Ana@Example.com")).error(), creds::ErrNoPassword));
  ASSERT_OK(a->Logout(ctx, true));
  // Logout deletes by the address now in the settings, so a secret left under the old form would
  // still be in this file.
  EXPECT_FALSE(fs::exists(dirs.CredentialsFile())) << "nothing of the account is left";
}

TEST_F(LoginTest, OtherLetterCaseInTheKeyringKeepsWhatWasSaved) {
  // The keyring's targets ignore letter case: both forms are one entry.
  WriteSettings([](config::Settings& s) {
    s.Email = "Ana@Example.com";
    s.CredentialStore = "keyring";
  });
  ASSERT_OK(Keyring()->Set("Ana@Example.com", "old"));
  ASSERT_OK(Keyring()->Set(creds::RefreshTokenKey("Ana@Example.com"), "refresh-1"));
  auto a = Start();
  ASSERT_OK(a->SaveLogin(ctx, "ana@example.com", "new", ""));
  // Deleting the old form after saving would have removed this very entry, and the new password
  // with it.
  EXPECT_EQ(*Keyring()->Get("ana@example.com"), "new");
  EXPECT_EQ(*Keyring()->Get(creds::RefreshTokenKey("ana@example.com")), "refresh-1");
  // A second agent has no account in memory, so it must read the password from the keyring.
  auto b = Start();
  auto acc = b->Account();
  ASSERT_TRUE(acc) << acc.error().Text();
  EXPECT_EQ(acc->Password, "new");
}

TEST_F(LoginTest, LoginMountsAndAFailedMountKeepsTheLogin) {
  auto a = Start();
  ASSERT_OK(a->Login(ctx, kEmail, kPassword, ""));
  EXPECT_EQ(a->Status().State, kStateMounted);
  // Signing out first makes the next Login start without a saved account, so the address found
  // afterwards comes from the failed attempt.
  ASSERT_OK(a->Logout(ctx, true));
  drive->ScriptStart(base::Fail(base::New("contact Nimbo: timeout")));
  EXPECT_EQ(a->Login(ctx, kEmail, kPassword, "").Text(), "contact Nimbo: timeout");
  EXPECT_EQ(a->Settings().Email, kEmail);
  // The login is complete and only the mount failed, so the state is retrying and not signed out.
  EXPECT_EQ(a->Status().State, kStateRetrying);
}

class LogoutTest : public LoginTest {
 protected:
  // Kept out of SetUp because only the tests that let a sign-out reach the service need an account
  // there.
  void AddAccount() {
    testkit::account::Account account;
    account.email = kEmail;
    account.password = kPassword;
    service.AddAccount(account);
  }
  void SetUp() override {
    LoginTest::SetUp();
    // The variable is cleared so that the address written to the settings below, that of the fake
    // service, is the one used.
    env.emplace(apiv2::kBaseURLEnv, std::nullopt);
    WriteLogin(kEmail, kPassword, [&](config::Settings& s) { s.APIURL = service.BaseURL(); });
  }
  std::optional<testkit::ScopedEnv> env;
  testkit::account::FakeService service;
};

TEST_F(LogoutTest, SignsOutCompletely) {
  AddAccount();
  // The token comes from the service itself, so the sign-out can use it and the session it belongs
  // to can be seen revoked.
  ASSERT_OK(FileStore().Set(creds::RefreshTokenKey(kEmail), service.IssueRefreshToken(kEmail)));
  ASSERT_OK(config::WriteFileAtomic(dirs.PinsFile(), "{}\n", 0600));
  fs::create_directories(dirs.VFSCache());
  auto native = testkit::FakeBackend::Make("Windows Cloud Files", testkit::kUnregisterer);
  // A second mode is registered so that the release of the modes not in use can be observed.
  deps.Backends["native"] = native->Factory();
  logging::Capture logs;
  auto a = Start(logs.logger());
  ASSERT_OK(a->Mount(ctx));
  // Drops the states recorded while mounting, leaving those of the sign-out for the comparison
  // below.
  rec.Clear();

  ASSERT_OK(a->Logout(ctx, false));
  Status s = a->Status();
  Status fresh;
  fresh.State = kStateSignedOut;
  // The version is taken from the status under test and so is not checked here. The other fields
  // must match a new status with the state and time set.
  fresh.Version = s.Version;
  fresh.Since = clock.Now();
  EXPECT_EQ(s, fresh) << "the whole status is replaced";
  EXPECT_EQ(rec.States(), (std::vector<std::string>{"stopping", "signed_out"}));
  config::Settings set = a->Settings();
  EXPECT_EQ(set.Email, "");
  EXPECT_EQ(set.CredentialStore, "");
  EXPECT_EQ(set.APIURL, service.BaseURL()) << "other settings stay";
  EXPECT_FALSE(fs::exists(dirs.CredentialsFile()));
  EXPECT_FALSE(fs::exists(dirs.PinsFile()));
  EXPECT_EQ(native->Unregistered(), std::vector<std::string>{kEmail});
  EXPECT_EQ(drive->Actions(), (std::vector<std::string>{"Start", "Stop", "Forget", "Forget"}))
      << "its own data, then the drive cache as the other modes are released";
  EXPECT_TRUE(logs.Has("signed out of the Nimbo API"));
  EXPECT_EQ(service.Count("POST", "/auth/logout"), 1u);
  for (const auto& session : service.Sessions(kEmail)) EXPECT_TRUE(session.revoked);
  // The account must be gone from memory as well as from the store, or this call would still
  // answer.
  EXPECT_TRUE(base::Is(a->Account().error(), ErrSignedOut));
}

TEST_F(LogoutTest, WithoutARefreshTokenNoCallAndWithoutAnAddressStillClean) {
  auto a = Start();
  ASSERT_OK(a->Logout(ctx, false));
  // A login is saved but no refresh token, so ending the session returns before any request is
  // made.
  EXPECT_TRUE(service.Requests().empty());

  // Signed out already: the backend is still stopped, data and pins go.
  ASSERT_OK(config::WriteFileAtomic(dirs.PinsFile(), "{}\n", 0600));
  // Forgets the calls of the first sign-out, so the list below belongs to the second one alone.
  drive->ClearCalls();
  ASSERT_OK(a->Logout(ctx, false));
  EXPECT_EQ(drive->Actions(), (std::vector<std::string>{"Stop", "Forget", "Forget"}));
  EXPECT_FALSE(fs::exists(dirs.PinsFile()));
  EXPECT_EQ(a->Status().State, kStateSignedOut);
}

TEST_F(LogoutTest, ASlowServiceIsCutAtFiveSecondsAndOnlyLogged) {
  AddAccount();
  ASSERT_OK(FileStore().Set(creds::RefreshTokenKey(kEmail), service.IssueRefreshToken(kEmail)));
  // The delay sits on the refresh call because the sign-out first needs an access token, which it
  // gets with the refresh token.
  service.Inject("POST", "/auth/refresh", testkit::account::Fault::Slow(30s));
  logging::Capture logs;
  auto a = Start(logs.logger());
  auto began = std::chrono::steady_clock::now();
  ASSERT_OK(a->Logout(ctx, false));
  auto took = std::chrono::steady_clock::now() - began;
  // The limit is 5 s and the service would take 30 s. A bound of 20 s leaves room for a slow
  // machine and still proves that the wait was cut short.
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(logs.Has("could not end the Nimbo API session; it will expire on its own"));
  EXPECT_FALSE(fs::exists(dirs.CredentialsFile())) << "the sign-out went on";
  EXPECT_EQ(a->Status().State, kStateSignedOut);
}

// A service that quotes the session's tokens in its refusal: the warning
// names neither.
TEST_F(LogoutTest, TokensTheServiceEchoesStayOutOfTheLog) {
  AddAccount();
  const std::string refresh = service.IssueRefreshToken(kEmail);
  ASSERT_OK(FileStore().Set(creds::RefreshTokenKey(kEmail), refresh));
  // Filled by the route below, since the access token is not known until the sign-out calls the
  // service with it.
  std::string access;
  service.Route("POST", "/auth/logout", [&](const testkit::account::Call& c) {
    access = c.Bearer();
    return testkit::account::Reply::Problem(500, "server_error", "",
                                            "cannot end " + access + " of " + refresh + " now");
  });
  logging::Capture logs;
  auto a = Start(logs.logger());
  ASSERT_OK(a->Logout(ctx, false));
  // Shows that the route was called. Without a token the searches below would prove nothing, as an
  // empty string is found in every line.
  ASSERT_FALSE(access.empty());
  std::vector<std::string> warned;
  for (const std::string& line : logs.Lines())
    if (line.find("could not end the Nimbo API session") != std::string::npos)
      warned.push_back(line);
  ASSERT_EQ(warned.size(), 1u);
  // The rest of the service's message must survive, so that the warning stays useful with both
  // tokens replaced.
  EXPECT_NE(warned[0].find("cannot end [redacted] of [redacted] now"), std::string::npos)
      << warned[0];
  EXPECT_EQ(warned[0].find(access), std::string::npos);
  EXPECT_EQ(warned[0].find(refresh), std::string::npos);
}

TEST_F(LogoutTest, PendingUploadsRefuseUnlessDiscarded) {
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  // Sizes are shown in decimal units, so 1500000 bytes become 1.5 MB in the message.
  drive->SetPending({PendingFile("a.txt", 1500000)});
  base::Error err = a->Logout(ctx, false);
  EXPECT_EQ(err.Text(), "1 file(s) (1.5 MB) have not finished uploading to Nimbo");
  // The first look at pending files comes before the backend is stopped, so a refusal leaves the
  // drive running.
  EXPECT_TRUE(drive->Running());
  EXPECT_EQ(a->Status().State, kStateMounted);
  EXPECT_EQ(a->Settings().Email, kEmail);

  ASSERT_OK(a->Logout(ctx, true));
  EXPECT_EQ(a->Status().State, kStateSignedOut);
}

TEST_F(LogoutTest, FilesWrittenWhileStoppingAreNotLost) {
  fs::create_directories(dirs.VFSCache() + "/nimbo");
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  // The file appears only during Stop: the first look finds nothing pending, and the second one
  // has to catch it.
  drive->OnCall("Stop", [&] { drive->SetPending({PendingFile("written-late.txt", 10)}); });
  base::Error err = a->Logout(ctx, false);
  ASSERT_NE(base::As<PendingUploadsError>(err), nullptr) << err.Text();
  EXPECT_TRUE(fs::exists(dirs.VFSCache() + "/nimbo")) << "the drive's cache with the file stays";
  EXPECT_EQ(*FileStore().Get(kEmail), kPassword);
  EXPECT_EQ(a->Settings().Email, kEmail);
  // Forget would have cleared the local data, including the file that still has to upload.
  EXPECT_EQ(drive->Count("Forget"), 0);
  EXPECT_TRUE(drive->Running()) << "the drive comes back, so the file can upload";
  EXPECT_EQ(a->Status().State, kStateMounted);

  // Not mounted before: nothing restarts, and the account is still shown.
  ASSERT_OK(a->Unmount(ctx, true));
  // Cleared again so that the first look passes and the refusal once more comes from the look
  // after stopping.
  drive->SetPending({});
  drive->OnCall("Stop", [&] { drive->SetPending({PendingFile("late", 1)}); });
  EXPECT_TRUE(a->Logout(ctx, false));
  EXPECT_FALSE(drive->Running());
  // Stopping was asked to end in the signed-out state, so the refusal has to put the stopped state
  // and the address back.
  EXPECT_EQ(a->Status().State, kStateStopped);
  EXPECT_EQ(a->Status().Email, kEmail);

  // Discarding skips every look.
  ASSERT_OK(a->Logout(ctx, true));
  // One call clears the current backend's data and one comes from releasing the other modes. The
  // refused sign-outs before added none.
  EXPECT_EQ(drive->Count("Forget"), 2);
  EXPECT_EQ(a->Settings().Email, "");
}

TEST_F(LogoutTest, AFailedPasswordRemovalEndsTheSignOut) {
  // The credentials file cannot be written: a folder stands in its way of
  // being replaced.
  auto a = Start();
  ASSERT_OK(a->Mount(ctx));
  std::string file = dirs.CredentialsFile();
  // The content is kept aside so that the credentials can be put back for the second sign-out.
  std::string saved = *config::ReadFile(file);
  fs::remove(file);
  fs::create_directories(file);
  base::Error err = a->Logout(ctx, false);
  EXPECT_TRUE(err.Text().starts_with("remove saved password: ")) << err.Text();
  // The backend was stopped before the removal failed, so the state is already signed out while
  // address and settings remain. That saved address lets the next attempt find the password.
  EXPECT_EQ(a->Status().State, kStateSignedOut);
  EXPECT_EQ(a->Status().Email, kEmail);
  EXPECT_EQ(a->Settings().Email, kEmail);
  // The password is removed before Forget, so its failure is met while the local data is still
  // whole.
  EXPECT_EQ(drive->Count("Forget"), 0) << "local data untouched";
  fs::remove_all(file);
  ASSERT_OK(config::WriteFileAtomic(file, saved, 0600));
  // A second sign-out repeats the whole sequence.
  ASSERT_OK(a->Logout(ctx, false));
  EXPECT_EQ(a->Settings().Email, "");
}

TEST_F(LogoutTest, TheNoteOfTheBackendBecomesTheMessage) {
  auto native = testkit::FakeBackend::Make("Windows Cloud Files",
                                           testkit::kUnregisterer | testkit::kLogoutNoter);
  native->SetLogoutNote("2 files that were only on this computer are in Nimbo Zovaz leftovers.");
  deps.Backends["native"] = native->Factory();
  // This makes the native backend the current one and the drive one of the others, the reverse of
  // SignsOutCompletely.
  WriteLogin(kEmail, kPassword, [](config::Settings& s) { s.Mode = "native"; });
  auto a = Start();
  ASSERT_OK(a->Logout(ctx, true));
  EXPECT_EQ(a->Status().Message,
            "2 files that were only on this computer are in Nimbo Zovaz leftovers.");
  EXPECT_TRUE(native->Unregistered().empty()) << "the current mode forgets, it is not released";
  EXPECT_EQ(native->Count("Forget"), 1);
  EXPECT_EQ(native->Builds(), 1) << "the only other mode is the current one: nothing is built";
  EXPECT_EQ(drive->Count("Forget"), 1) << "not the drive mode: its cache is cleared";
}

// The older client's login file ---------------------------------------------------

class LegacyImportTest : public AgentFixture {
 protected:
  // The folder is created here because the file must exist before the agent does. Binary mode
  // writes the bytes exactly as given, which the size comparison in the first test relies on.
  void Put(const std::string& text) {
    fs::create_directories(dirs.Config);
    std::ofstream(dirs.LegacyImport(), std::ios::binary) << text;
  }
};

TEST_F(LegacyImportTest, ImportsOnceAndWipes) {
  Put("user = ana@example.com\nkey = \"s3 cret\"\nzovaz = x\n");
  // Keep a second name for the file's bytes to read them after the removal.
  std::string witness = tmp_.file("witness");
  // A hard link names the same bytes on disk, so it shows whether they were overwritten in place.
  // Removing the file or writing a new one in its stead would leave the password readable here.
  ASSERT_EQ(::link(dirs.LegacyImport().c_str(), witness.c_str()), 0);
  logging::Capture logs;
  auto a = MakeAgent(logs.logger());
  EXPECT_EQ(a->Status().State, kStateStopped);
  EXPECT_EQ(a->Status().Email, kEmail);
  config::Settings s = a->Settings();
  EXPECT_EQ(s.Email, kEmail);
  // The single letter x from the file becomes a drive letter in the usual form, upper case with a
  // colon.
  EXPECT_EQ(s.MountPoint, "X:");
  EXPECT_EQ(s.CredentialStore, "keyring");
  // The quotes around the value are dropped and the space inside it is kept.
  EXPECT_EQ(*Keyring()->Get(kEmail), "s3 cret");
  EXPECT_FALSE(fs::exists(dirs.LegacyImport()));
  std::string left = *config::ReadFile(witness);
  // Zero bytes at the full original length mean that the content was overwritten, not just cut
  // off.
  EXPECT_EQ(left, std::string(left.size(), '\0')) << "the password is not left behind";
  EXPECT_EQ(left.size(),
            std::string("user = ana@example.com\nkey = \"s3 cret\"\nzovaz = x\n").size());
  EXPECT_TRUE(logs.Has("imported the login of the older Nimbo client (2.x)"));
  EXPECT_TRUE(probe.Calls().empty()) << "the import never contacts the service";
}

TEST_F(LegacyImportTest, WhatIsNotImported) {
  struct Case {
    std::string name, content;
    bool signedIn;
    std::string mountPoint;
  };
  // A remote name is no place to mount, so that login is imported without a mount point. Keys in
  // capitals are not recognised, and a user without a key is not enough to sign in.
  const Case cases[] = {
      {"remote name", "user=ana@example.com\nkey=k\nzovaz=nimbo:\n", true, ""},
      {"folder", "user=ana@example.com\nkey=k\nzovaz=/mnt/nimbo\n", true, "/mnt/nimbo"},
      {"capitals", "USER=ana@example.com\nKEY=k\n", false, ""},
      {"only a user", "user=ana@example.com\n", false, ""},
  };
  for (const Case& c : cases) {
    // Each case needs an empty folder: settings saved by an earlier import would count as an
    // existing sign-in and block the next one.
    fs::remove_all(dirs.Config);
    Put(c.content);
    auto a = MakeAgent();
    EXPECT_EQ(a->Status().State, c.signedIn ? kStateStopped : kStateSignedOut) << c.name;
    EXPECT_EQ(a->Settings().MountPoint, c.signedIn ? c.mountPoint : "") << c.name;
    EXPECT_FALSE(fs::exists(dirs.LegacyImport())) << c.name;
    // The keyring is not part of the removed folder, so it is emptied by hand. The last two cases
    // saved nothing, so deleting a missing entry has to succeed too.
    ASSERT_OK(Keyring()->Delete(kEmail));
  }
}

TEST_F(LegacyImportTest, AnExistingSignInIsNeverReplaced) {
  WriteLogin();
  Put("user=other@example.com\nkey=k\n");
  auto a = MakeAgent();
  EXPECT_EQ(a->Settings().Email, kEmail);
  // The file is removed even when its login is not used, so its password does not stay on disk.
  EXPECT_FALSE(fs::exists(dirs.LegacyImport()));
  EXPECT_FALSE(Keyring()->Get("other@example.com"));
}

TEST_F(LegacyImportTest, ALinkOrOtherEntryIsOnlyRemoved) {
  fs::create_directories(dirs.Config);
  std::string target = tmp_.file("target");
  std::ofstream(target) << "user=ana@example.com\nkey=k\n";
  fs::create_symlink(target, dirs.LegacyImport());
  auto a = MakeAgent();
  EXPECT_EQ(a->Status().State, kStateSignedOut) << "nothing is read through a link";
  // symlink_status looks at the link itself, where a plain exists would follow it to the target,
  // which is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dirs.LegacyImport())));
  EXPECT_EQ(*config::ReadFile(target), "user=ana@example.com\nkey=k\n") << "never written through";

  // Opening a pipe for reading normally blocks until a writer appears, and here none ever does.
  ASSERT_EQ(::mkfifo(dirs.LegacyImport().c_str(), 0600), 0);
  auto b = MakeAgent();  // must not hang on the pipe
  EXPECT_EQ(b->Status().State, kStateSignedOut);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dirs.LegacyImport())));
}

TEST_F(LegacyImportTest, ASaveFailureStillWipes) {
  RefusingKeyring locked;
  deps.Keyring.Manager = &locked;
  // Naming the keyring rules out the fallback to the file, so saving the imported password has to
  // fail.
  deps.CredentialStore = "keyring";
  Put("user=ana@example.com\nkey=k\n");
  logging::Capture logs;
  auto a = MakeAgent(logs.logger());
  EXPECT_TRUE(logs.Has("legacy import: save password"));
  EXPECT_EQ(a->Status().State, kStateSignedOut);
  // The login is lost to the import in this case, but its password does not remain in the old
  // file.
  EXPECT_FALSE(fs::exists(dirs.LegacyImport()));
}

}  // namespace
}  // namespace davevizida::agent
