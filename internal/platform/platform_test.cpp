#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/config/files.h"
#include "internal/platform/credentials.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/known_folders.h"
#include "internal/platform/registry.h"
#include "internal/platform/root.h"
#include "internal/platform/sessions.h"
#include "internal/platform/win_types.h"
#include "internal/testkit/child_processes.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root. SetUp installs it together with the current user, and TearDown
// withdraws it before the temporary folder goes.
class PlatformTest : public ::testing::Test {
 protected:
  // The platform root does not exist yet: the stand-ins make it.
  void SetUp() override { scoped_.emplace(root_, "ana"); }
  // The override ends here, while tmp_ still exists; members are destroyed only after TearDown.
  void TearDown() override { scoped_.reset(); }
  // Every file below the root, concatenated.
  std::string AllBytes() {
    // Lets a test search the whole store for text that must not appear in the clear. A file that
    // can't be read would break the dereference, so the tests call this only when nothing is
    // writing.
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file()) all += *config::ReadFile(e.path().string());
    return all;
  }

  // tmp_ has to stay above root_: members are initialised in this order, and root_ is computed
  // from it.
  testkit::TempDir tmp_;
  std::string root_ = tmp_.file("platform");
  // Optional, so that it can be built in SetUp rather than with the fixture, and dropped within a
  // test that needs Root() without an override.
  std::optional<ScopedRoot> scoped_;
};

// Registry --------------------------------------------------------------------

namespace reg = registry;

// Names match in any case but keep their first spelling: writing "NAME" changes the value stored
// as "Name" and adds no second one.
TEST_F(PlatformTest, RegistryKeysAndValuesIgnoreLetterCase) {
  auto key = reg::Key::Create(reg::Hive::CurrentUser(), "Software\\Nimbo\\Zovaz");
  ASSERT_TRUE(key) << key.error().Text();
  ASSERT_FALSE(key->SetString("Name", "first"));
  ASSERT_FALSE(key->SetString("NAME", "second")) << "the same value";

  auto again = reg::Key::Open(reg::Hive::CurrentUser(), "SOFTWARE\\nimbo\\ZOVAZ");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->GetString("name"), "second");
  // One name in the list proves that the second write replaced the value; its spelling proves that
  // the write didn't rename it.
  EXPECT_EQ(*again->ValueNames(), std::vector<std::string>{"Name"}) << "case as created";
  auto parent = reg::Key::Open(reg::Hive::CurrentUser(), "software");
  EXPECT_EQ(*parent->SubKeyNames(), std::vector<std::string>{"Nimbo"});
}

// Each type is written and read back through its getter. GetInteger serves both integer widths,
// while a getter of another kind reports the wrong type instead of converting.
TEST_F(PlatformTest, RegistryValueTypes) {
  auto key = reg::Key::Create(reg::Hive::CurrentUser(), "Software\\T");
  ASSERT_TRUE(key);
  ASSERT_FALSE(key->SetString("s", "text"));
  ASSERT_FALSE(key->SetExpandString("e", "%HOME%\\x"));
  // The reference must come back unexpanded; reading is not the moment at which %HOME% is
  // replaced.
  ASSERT_FALSE(key->SetDWord("d", 0xFFFFFFFFu));
  ASSERT_FALSE(key->SetQWord("q", 1ull << 40));
  // The explicit length 3 is needed because the data starts with a zero byte, at which a plain C
  // string would end.
  ASSERT_FALSE(key->SetBinary("b", std::string("\0\x01\xff", 3)));

  EXPECT_EQ(*key->GetString("s"), "text");
  EXPECT_EQ(*key->GetString("e"), "%HOME%\\x");
  EXPECT_EQ(*key->GetType("e"), reg::ValueType::kExpandString);
  EXPECT_EQ(*key->GetInteger("d"), 0xFFFFFFFFu);
  EXPECT_EQ(*key->GetInteger("q"), 1ull << 40);
  EXPECT_EQ(*key->GetBinary("b"), std::string("\0\x01\xff", 3));
  EXPECT_TRUE(base::Is(key->GetString("d").error(), reg::ErrUnexpectedType));
  EXPECT_TRUE(base::Is(key->GetInteger("s").error(), reg::ErrUnexpectedType));
  // A missing value has its own error, distinct from that of a value with another type.
  EXPECT_TRUE(base::Is(key->GetString("none").error(), reg::ErrNotExist));
}

TEST_F(PlatformTest, RegistryMissingKeysValuesAndDeletes) {
  EXPECT_TRUE(
      base::Is(reg::Key::Open(reg::Hive::CurrentUser(), "Software\\X").error(), reg::ErrNotExist));
  // Creating Y also creates X on the way, which the refusal to delete X below depends on.
  auto key = reg::Key::Create(reg::Hive::CurrentUser(), "Software\\X\\Y");
  ASSERT_TRUE(key);
  ASSERT_FALSE(key->SetString("v", "1"));
  // Success is an empty error, hence EXPECT_FALSE; the upper-case name also shows that deleting
  // ignores case.
  EXPECT_FALSE(key->DeleteValue("V"));
  EXPECT_TRUE(base::Is(key->DeleteValue("v"), reg::ErrNotExist));

  EXPECT_TRUE(
      base::Is(reg::DeleteKey(reg::Hive::CurrentUser(), "Software\\X"), reg::ErrAccessDenied))
      << "a key with subkeys stays";
  EXPECT_FALSE(reg::DeleteKey(reg::Hive::CurrentUser(), "software\\x\\y"));
  // key still refers to the deleted path. Writing through it must fail rather than quietly bring
  // the key back.
  EXPECT_TRUE(base::Is(key->SetString("v", "1"), reg::ErrNotExist)) << "the key is gone";
  EXPECT_TRUE(
      base::Is(reg::DeleteKey(reg::Hive::CurrentUser(), "Software\\X\\Y"), reg::ErrNotExist));
  // X can go now that its only subkey is gone, so the earlier refusal was about the subkey and not
  // about X itself.
  EXPECT_FALSE(reg::DeleteKey(reg::Hive::CurrentUser(), "Software\\X"));
}

// The same key name holds three different values in three trees, so a mix-up between hives would
// show as a wrong "who".
TEST_F(PlatformTest, RegistryHivesAreSeparateAndPrivate) {
  ASSERT_FALSE(reg::Key::Create(reg::Hive::CurrentUser(), "K")->SetString("who", "ana"));
  ASSERT_FALSE(reg::Key::Create(reg::Hive::User("bo"), "K")->SetString("who", "bo"));
  ASSERT_FALSE(reg::Key::Create(reg::Hive::LocalMachine(), "K")->SetString("who", "machine"));
  // Written through CurrentUser and read through the named user: both must lead to the same tree.
  EXPECT_EQ(*reg::Key::Open(reg::Hive::User("ana"), "K")->GetString("who"), "ana");
  EXPECT_EQ(*reg::Key::Open(reg::Hive::User("bo"), "K")->GetString("who"), "bo");
  EXPECT_EQ(*reg::Key::Open(reg::Hive::LocalMachine(), "K")->GetString("who"), "machine");
  struct stat st {};
  ASSERT_EQ(::stat(reg::Hive::CurrentUser().File().c_str(), &st), 0);
  // No group or other permission bits may be set on the hive's file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Under Users, a user's tree appears by its SID, and the SID with "_Classes" added is a second way
// to that tree's Software\Classes.
TEST_F(PlatformTest, RegistryUsersHiveNamesEachUsersTreeAndItsClasses) {
  // Has to match the SID the platform derives from the user number, or the paths below would name
  // a stranger.
  const std::string me = "S-1-5-21-0-0-0-" + std::to_string(::getuid());
  ASSERT_FALSE(reg::Key::Create(reg::Hive::CurrentUser(), "Software\\Classes\\CLSID\\{A}")
                   ->SetString("", "mine"));
  ASSERT_FALSE(reg::Key::Create(reg::Hive::User("S-1-5-21-9-9-9-1001"), "Software\\Classes\\K")
                   ->SetString("who", "other"));
  // Another user's hive is there only while they are signed in.
  EXPECT_TRUE(base::Is(reg::Key::Open(reg::Hive::Users(), "S-1-5-21-9-9-9-1001_Classes\\K").error(),
                       reg::ErrNotExist));
  // Added in lower case but looked up in upper case below, so SIDs must compare without regard to
  // case.
  ASSERT_FALSE(sessions::Add(2, "s-1-5-21-9-9-9-1001"));
  // The first three rows reach one value by the full path, by the short form, and by the short
  // form in other letter case; the last reaches the other user's tree, now that they are signed
  // in.
  struct Case {
    std::string path, value, want;
  } cases[] = {
      {me + "\\Software\\Classes\\CLSID\\{A}", "", "mine"},
      {me + "_Classes\\CLSID\\{a}", "", "mine"},
      {me + "_CLASSES\\clsid\\{A}", "", "mine"},
      {"S-1-5-21-9-9-9-1001_Classes\\K", "who", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto key = reg::Key::Open(reg::Hive::Users(), c.path);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(key->GetString(c.value).value_or("?"), c.want);
  }
  // Changes through HKEY_USERS are the user's own tree's.
  ASSERT_FALSE(reg::DeleteKey(reg::Hive::Users(), me + "_Classes\\CLSID\\{A}"));
  // The key was deleted through the short form, so its absence under CurrentUser shows that both
  // names lead to the same data and not to copies.
  EXPECT_TRUE(
      base::Is(reg::Key::Open(reg::Hive::CurrentUser(), "Software\\Classes\\CLSID\\{A}").error(),
               reg::ErrNotExist));
  // A SID that belongs to neither the current user nor a session added above has no tree.
  EXPECT_TRUE(base::Is(reg::Key::Open(reg::Hive::Users(), "S-1-5-21-0-0-0-77777\\Software").error(),
                       reg::ErrNotExist));
  // The top of Users can't be created as a key; it only holds the users' trees.
  EXPECT_TRUE(base::Is(reg::Key::Create(reg::Hive::Users(), "").error(), reg::ErrAccessDenied));
}

// With machine writes denied, the four ways to change the machine hive fail, while reading and the
// user's own hive go on working.
TEST_F(PlatformTest, RegistryMachineWritesCanBeDeniedAndReadsStillWork) {
  auto key = reg::Key::Create(reg::Hive::LocalMachine(), "SOFTWARE\\K");
  ASSERT_TRUE(key);
  ASSERT_FALSE(key->SetString("v", "1"));
  ASSERT_FALSE(reg::SetMachineWritesDenied(true));
  // The list is evaluated before the loop starts, so all four attempts are made while writes are
  // denied.
  for (base::Error err : {key->SetString("v", "2"), key->DeleteValue("v"),
                          reg::DeleteKey(reg::Hive::LocalMachine(), "SOFTWARE\\K"),
                          reg::Key::Create(reg::Hive::LocalMachine(), "SOFTWARE\\New").error()}) {
    EXPECT_TRUE(base::Is(err, reg::ErrAccessDenied)) << err.Text();
    // The error must also carry the Win32 number, for callers that look at the number rather than
    // the error's identity.
    EXPECT_EQ(Win32Number(err), win32::kAccessDenied);
  }
  // Still "1": neither the refused write nor the refused delete had an effect.
  EXPECT_EQ(key->GetString("v").value_or(""), "1");
  EXPECT_FALSE(reg::Key::Create(reg::Hive::CurrentUser(), "Software\\K")->SetString("v", "u"))
      << "the user's own tree stays writable";
  ASSERT_FALSE(reg::SetMachineWritesDenied(false));
  // The handle opened before the denial works again, so the permission is checked at each write
  // and not fixed when the key is opened.
  EXPECT_FALSE(key->SetString("v", "3"));
}

// The limit applies to each part of a path, not to the path as a whole: "Software\" plus 255
// characters is accepted.
TEST_F(PlatformTest, RegistryKeyNamesOver255CharactersAreRefused) {
  const std::string at255(255, 'k'), at256(256, 'k');
  // Characters, not bytes: 255 two-byte letters are one legal name.
  std::string wide;
  // The name takes 510 bytes but only 255 characters, so a check that counted bytes would refuse
  // it.
  for (int i = 0; i < 255; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(reg::Key::Create(reg::Hive::CurrentUser(), "Software\\" + at255));
  EXPECT_TRUE(reg::Key::Create(reg::Hive::CurrentUser(), "Software\\" + wide));
  // The long name stands in the middle of the path, with a new parent before it and a child after
  // it. This exposes code that creates parts before it has checked them all.
  auto refused = reg::Key::Create(reg::Hive::LocalMachine(), "SOFTWARE\\" + at256 + "\\x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Win32Number(refused.error()), win32::kInvalidParameter);
  EXPECT_TRUE(
      base::Is(reg::Key::Open(reg::Hive::LocalMachine(), "SOFTWARE").error(), reg::ErrNotExist))
      << "nothing was created on the way";
}

// Eight threads each write ten values under their own key, yet all keys live in one hive. A writer
// that saved a stale copy of the hive would wipe out the others' changes.
TEST_F(PlatformTest, RegistryConcurrentWritersLoseNoChange) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // The key is created anew in each round, so creating an existing key has to open it and
        // keep its values.
        auto key = reg::Key::Create(reg::Hive::CurrentUser(), "Software\\T" + std::to_string(t));
        ASSERT_TRUE(key);
        ASSERT_FALSE(key->SetDWord("v" + std::to_string(i), static_cast<uint32_t>(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    auto key = reg::Key::Open(reg::Hive::CurrentUser(), "Software\\T" + std::to_string(t));
    ASSERT_TRUE(key);
    // The values are counted only after all threads have joined; fewer than 10 would mean a lost
    // update.
    EXPECT_EQ(key->ValueNames()->size(), static_cast<size_t>(kEach));
  }
}

// The same promise across processes, where a lock inside one process would not help. Here the
// writers also share a single key.
TEST_F(PlatformTest, RegistryWritersInSeveralProcessesLoseNoChange) {
  constexpr int kProcesses = 4, kEach = 15;
  EXPECT_TRUE(testkit::RunInChildren(kProcesses, [&](int p) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      auto key = reg::Key::Create(reg::Hive::CurrentUser(), "Software\\Shared");
      // Failures in a child are counted and passed back through its return value, which the parent
      // checks.
      if (!key || key->SetDWord("p" + std::to_string(p) + "-" + std::to_string(i), 1)) ++failures;
    }
    return failures == 0;
  }));
  auto key = reg::Key::Open(reg::Hive::CurrentUser(), "Software\\Shared");
  ASSERT_TRUE(key);
  // Process and round are both part of the value name, so 4 processes with 15 writes must leave 60
  // values.
  EXPECT_EQ(key->ValueNames()->size(), static_cast<size_t>(kProcesses * kEach));
}

// Even Create, which makes what is missing, must not treat an unreadable hive as an empty one;
// that would cost the user all stored keys.
TEST_F(PlatformTest, RegistryDamagedFileIsReportedNotReplaced) {
  std::string file = reg::Hive::CurrentUser().File();
  ASSERT_FALSE(config::WriteFileAtomic(file, "{not json", 0600));
  auto key = reg::Key::Create(reg::Hive::CurrentUser(), "K");
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().Text().find("damaged"), std::string::npos);
  // The damaged text is unchanged, so it could still be repaired by hand.
  EXPECT_EQ(*config::ReadFile(file), "{not json");
}

// A damaged tree file is an error of every call, never a crash: a file nested
// deeper than any stack, a key or a value held as some other JSON value.
TEST_F(PlatformTest, RegistryDamagedTreesAreErrorsNotCrashes) {
  const std::string file = reg::Hive::CurrentUser().File();
  // Valid JSON of 100000 nested arrays: a parser that calls itself for each level could use up the
  // stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The three texts parse well but break the expected shape at different depths: the key itself,
  // its two members, and a single value.
  const std::string keyNotObject = R"({"values":{},"keys":{"K":5}})";
  const std::string keysNotObject = R"({"values":{},"keys":{"K":{"keys":[1],"values":"x"}}})";
  const std::string valueNotObject = R"({"values":{},"keys":{"K":{"values":{"v":[]}}}})";
  for (const std::string& text : {deep, keyNotObject, keysNotObject, valueNotObject}) {
    // Only the start is shown on failure, as the nested text is 200000 characters long.
    SCOPED_TRACE(text.substr(0, 60));
    ASSERT_FALSE(config::WriteFileAtomic(file, text, 0600));
    base::Result<reg::Key> key = reg::Key::Open(reg::Hive::CurrentUser(), "K");
    // Opening may succeed or fail, depending on where the damage sits. If it succeeds, reading the
    // value must still fail, while listing the names must work.
    if (key) {
      EXPECT_FALSE(key->GetString("v"));
      EXPECT_FALSE(key->GetInteger("v"));
      EXPECT_TRUE(key->ValueNames());
      base::Ignore(key->SetString("w", "x"));  // either outcome, as long as it returns
      base::Ignore(key->DeleteValue("v"));
    }
    // The path goes below the damaged key, so the walk has to step through it instead of just
    // finding it.
    base::Ignore(reg::DeleteKey(reg::Hive::CurrentUser(), "K\\L"));
    base::Result<reg::Key> made = reg::Key::Create(reg::Hive::CurrentUser(), "K\\L");
    // Either outcome is accepted, but a failure has to carry a message.
    EXPECT_TRUE(made || !made.error().Text().empty());
  }
  // Written again, since the calls in the loop may have changed the file; this time both the
  // message and the untouched file are checked.
  ASSERT_FALSE(config::WriteFileAtomic(file, deep, 0600));
  base::Result<reg::Key> key = reg::Key::Create(reg::Hive::CurrentUser(), "K");
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().Text().find("damaged"), std::string::npos) << key.error().Text();
  EXPECT_EQ(*config::ReadFile(file), deep);
}

// The table of hives attached by name is shared with every other process of
// the machine: an entry whose fields have other types is a damaged table, for
// every key under that name, and the table is left as it was.
TEST_F(PlatformTest, RegistryDamagedHiveTableIsAnErrorNotACrash) {
  const std::string file = MachineDir() + "/hives.json";
  // The fresh root has no machine folder yet, and the table is written straight into it.
  std::filesystem::create_directories(MachineDir());
  // Each text gives one or both fields a type the table doesn't use: a boolean for the user, a
  // string for the classes flag, or a flag without any user.
  for (const std::string text : {R"({"H": {"user": true}})", R"({"H": {"user": "u", "classes": "yes"}})",
                                 R"({"H": {"classes": false}})"}) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(config::WriteFileAtomic(file, text, 0600));
    base::Result<reg::Key> key = reg::Key::Open(reg::Hive::Users(), "H\\Software");
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().Text().find("damaged"), std::string::npos) << key.error().Text();
    // Creating must fail too, and the check below shows that it didn't write a new table over the
    // damaged one.
    EXPECT_FALSE(reg::Key::Create(reg::Hive::Users(), "H\\Software\\K"));
    EXPECT_EQ(*config::ReadFile(file), text);
  }
}

// Data protection -------------------------------------------------------------

TEST_F(PlatformTest, ProtectedDataOpensOnlyForItsUserAndUnchanged) {
  // Protect makes the user's key on first use, so this call is also what creates the key file
  // checked below.
  base::Result<std::string> blob = Protect("secret text");
  ASSERT_TRUE(blob) << blob.error().Text();
  EXPECT_EQ(blob->find("secret text"), std::string::npos);
  EXPECT_EQ(*Unprotect(*blob), "secret text");
  // Equal texts give different blobs, so nobody can tell from two blobs that they hold the same
  // secret.
  EXPECT_NE(*Protect("secret text"), *blob) << "each seal is fresh";

  struct stat st {};
  ASSERT_EQ(::stat((fs::path(UserDir("ana")) / "protect.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Flips one bit in every seventh byte, from the first onwards. A change in any of these places
  // must be noticed, not just one in the sealed text.
  for (size_t i = 0; i < blob->size(); i += 7) {
    std::string changed = *blob;
    changed[i] ^= 0x01;
    base::Result<std::string> r = Unprotect(changed);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidData));
  }
  // A blob cut short by one byte and an empty one get the same error as a changed one, so callers
  // need to handle a single case.
  EXPECT_TRUE(base::Is(Unprotect(blob->substr(0, blob->size() - 1)).error(), ErrInvalidData));
  EXPECT_TRUE(base::Is(Unprotect("").error(), ErrInvalidData));

  {
    // Tried twice for the second user: before they have a key, and after Protect has given them
    // one. A missing key must not be reported differently from a wrong one.
    ScopedRoot otherUser(root_, "bo");
    EXPECT_TRUE(base::Is(Unprotect(*blob).error(), ErrInvalidData));
    ASSERT_TRUE(Protect("bo's"));  // bo gets a key of his own ...
    EXPECT_TRUE(base::Is(Unprotect(*blob).error(), ErrInvalidData));  // ... which does not fit
  }
  {
    // The same user name under another root is a different machine: the name alone must not open
    // the blob.
    ScopedRoot otherMachine(root_ + "-elsewhere", "ana");
    EXPECT_TRUE(base::Is(Unprotect(*blob).error(), ErrInvalidData));
    // This root lies next to the platform folder, so it is removed here rather than left to the
    // end of the test.
    fs::remove_all(root_ + "-elsewhere");
  }
  // Back in the first user's scope the blob still opens, so the failed attempts have not replaced
  // that user's key.
  EXPECT_EQ(*Unprotect(*blob), "secret text");
}

// The first Protect for a user creates the key. If two threads each made one, the blob sealed with
// the losing key could never be opened again.
TEST_F(PlatformTest, ThreadsSealingAtOnceForANewUserShareOneKey) {
  constexpr int kRounds = 40, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    // A new user in each round means a new race for the key; with one user, only the first round
    // would test anything.
    ScopedRoot user(root_, "user" + std::to_string(round));
    std::atomic<int> waiting{kThreads};
    // Sized beforehand, so each thread writes its own element and the vector never moves while
    // they run.
    std::vector<base::Result<std::string>> blobs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        waiting.fetch_sub(1);
        // Spins until all eight threads have arrived, so their calls start as close together as
        // possible; starting a thread takes long enough to hide the race otherwise.
        while (waiting.load() > 0) {
        }
        blobs[t] = Protect("text " + std::to_string(t));
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(blobs[t]) << "round " << round << ": " << blobs[t].error().Text();
      // Opened after the join with whatever key was kept, so a blob sealed with another key fails
      // here.
      base::Result<std::string> plain = Unprotect(*blobs[t]);
      ASSERT_TRUE(plain) << "round " << round << ", thread " << t << ": " << plain.error().Text();
      EXPECT_EQ(*plain, "text " + std::to_string(t));
    }
  }
}

// Credential manager ----------------------------------------------------------

TEST_F(PlatformTest, CredentialsAreKeptSealedAndFoundByTargetInAnyCase) {
  // Follows one credential from writing through replacing to deleting, with the target spelled in
  // different letter case on the way.
  CredentialManager& cm = SystemCredentials();
  const std::string secret = "pa55-w0rd-unique-marker";
  ASSERT_FALSE(cm.Write({"Nimbo Zovaz:ana@example.com", "ana@example.com", secret,
                         CredentialPersist::kLocalMachine}));
  base::Result<Credential> c = cm.Read("nimbo zovaz:ANA@example.com");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Secret, secret);
  EXPECT_EQ(c->UserName, "ana@example.com");
  // The target comes back as it was written, not as it was asked for.
  EXPECT_EQ(c->TargetName, "Nimbo Zovaz:ana@example.com");

  EXPECT_EQ(AllBytes().find(secret), std::string::npos) << "no secret in the clear";
  // The user name must be hidden as well, and so must the target, which contains it.
  EXPECT_EQ(AllBytes().find("ana@example.com"), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The mask 077 covers the group and other bits: 0600 passes, while 0640 leaves 040 and fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
  }

  // Writing to an existing target replaces the secret; the read that follows must not find the old
  // one.
  ASSERT_FALSE(cm.Write({"Nimbo Zovaz:ana@example.com", "ana@example.com", "new", {}}));
  EXPECT_EQ(cm.Read("Nimbo Zovaz:ana@example.com")->Secret, "new");
  {
    // Credentials belong to a user: under the same root, another user is told that none exists.
    ScopedRoot otherUser(root_, "bo");
    EXPECT_TRUE(base::Is(cm.Read("Nimbo Zovaz:ana@example.com").error(), ErrCredentialNotFound));
  }
  EXPECT_FALSE(cm.Delete("NIMBO ZOVAZ:ana@example.com"));
  EXPECT_TRUE(base::Is(cm.Read("Nimbo Zovaz:ana@example.com").error(), ErrCredentialNotFound));
  // A second delete reports that nothing was found rather than succeeding quietly.
  EXPECT_TRUE(base::Is(cm.Delete("Nimbo Zovaz:ana@example.com"), ErrCredentialNotFound));
}

// A sealed credential whose members have the wrong type is damaged: an
// error, not an exception out of the package.
TEST_F(PlatformTest, CredentialWithMembersOfTheWrongTypeIsDamaged) {
  CredentialManager& cm = SystemCredentials();
  ASSERT_FALSE(cm.Write({"T", "u", "s", CredentialPersist::kLocalMachine}));
  std::string file;
  // The file's name is the store's own business, so it is found by its extension; with one
  // credential written there is only one candidate.
  for (const auto& e : fs::recursive_directory_iterator(root_))
    if (e.path().extension() == ".cred") file = e.path().string();
  ASSERT_FALSE(file.empty());
  for (std::string doc : {R"({"target":"T","user":5,"secret":"cw=="})",
                          R"({"target":{},"secret":"cw=="})", R"({"secret":[1]})",
                          R"({"secret":"cw==","persist":true})", R"({"secret":"not base64!"})"}) {
    // Each text is sealed properly, so opening the seal succeeds and the error can come only from
    // reading the members.
    base::Result<std::string> sealed = Protect(doc);
    ASSERT_TRUE(sealed);
    ASSERT_FALSE(config::WriteFileAtomic(file, *sealed, 0600));
    base::Result<Credential> c = cm.Read("T");
    ASSERT_FALSE(c) << doc;
    // The whole text is compared, so no detail of the stored content can slip into the message.
    EXPECT_EQ(c.error().Text(), "read credential: the stored credential is damaged") << doc;
  }
  // null leaves a member empty, as the reader does everywhere.
  ASSERT_FALSE(config::WriteFileAtomic(file, *Protect(R"({"user":null,"secret":"cw=="})"), 0600));
  // The null user reads as an empty name, and the secret still arrives in full.
  base::Result<Credential> c = cm.Read("T");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Secret, "s");
  EXPECT_EQ(c->UserName, "");
}

// Checks both sides of the limit: exactly the maximum is accepted, and one byte more is refused.
TEST_F(PlatformTest, CredentialSecretsOverTheLimitAreRefused) {
  CredentialManager& cm = SystemCredentials();
  EXPECT_FALSE(cm.Write({"t:max", "u", std::string(kMaxCredentialBlobSize, 'x'), {}}));
  EXPECT_TRUE(base::Is(cm.Write({"t:big", "u", std::string(kMaxCredentialBlobSize + 1, 'x'), {}}),
                       ErrInvalidParameter));
  // The refused write must not leave a shortened or empty credential behind.
  EXPECT_TRUE(base::Is(cm.Read("t:big").error(), ErrCredentialNotFound));
}

// Root and known folders ------------------------------------------------------

using testkit::ScopedEnv;

TEST_F(PlatformTest, RootAndUserFolders) {
  EXPECT_EQ(Root(), root_);
  EXPECT_EQ(CurrentUser(), "ana");
  EXPECT_EQ(UserDir("ana"), root_ + "/users/ana");
  // The slash is escaped as %2F, so "../x" becomes one folder name below users instead of a step
  // up.
  EXPECT_EQ(UserDir("../x"), root_ + "/users/..%2Fx") << "a user name never leaves its folder";
  EXPECT_EQ(MachineDir(), root_ + "/machine");

  // The override would hide the environment, so it is dropped to let Root() read the variable and
  // then HOME.
  scoped_.reset();
  ScopedEnv env("DAVEVIZIDA_PLATFORM_ROOT", "/srv/platform");
  EXPECT_EQ(Root(), "/srv/platform");
  // Removes the variable on top of the setting above. The ScopedEnv objects end in reverse order,
  // so the value from before the test returns last.
  ScopedEnv unset("DAVEVIZIDA_PLATFORM_ROOT", std::nullopt);
  ScopedEnv home("HOME", "/home/ana");
  EXPECT_EQ(Root(), "/home/ana/.davevizida-platform");
  // Puts the override back for the rest of the test's life, as SetUp left it.
  scoped_.emplace(root_, "ana");
}

TEST_F(PlatformTest, KnownFoldersFromWindowsVariablesElseLinuxDefaults) {
  ScopedEnv home("HOME", "/home/ana");
  // Both spellings are removed because the lookup ignores case; one left over from the caller's
  // environment would win over the defaults tested here.
  ScopedEnv a1("AppData", std::nullopt), a2("APPDATA", std::nullopt);
  ScopedEnv l1("LocalAppData", std::nullopt), l2("LOCALAPPDATA", std::nullopt);
  ScopedEnv x1("XDG_CONFIG_HOME", std::nullopt), x2("XDG_DATA_HOME", std::nullopt);
  ScopedEnv x3("XDG_DOCUMENTS_DIR", std::nullopt);
  EXPECT_EQ(*Home(), "/home/ana");
  EXPECT_EQ(*RoamingAppData(), "/home/ana/.config");
  EXPECT_EQ(*LocalAppData(), "/home/ana/.local/share");
  EXPECT_EQ(*Documents(), "/home/ana/Documents");
  {
    // The relative path is ignored, so local data stays at its default while the configuration
    // folder follows its variable.
    ScopedEnv c("XDG_CONFIG_HOME", "/cfg"), d("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(*RoamingAppData(), "/cfg");
    EXPECT_EQ(*LocalAppData(), "/home/ana/.local/share");
  }
  // Set in capitals but looked up as AppData, so this one is found only by the search without
  // regard to case; LocalAppData below is found by its exact name.
  ScopedEnv upper("APPDATA", "/win/roaming");  // Windows names ignore case
  ScopedEnv local("LocalAppData", "/win/local");
  EXPECT_EQ(*RoamingAppData(), "/win/roaming");
  EXPECT_EQ(*LocalAppData(), "/win/local");
}

}  // namespace
}  // namespace davevizida::platform
