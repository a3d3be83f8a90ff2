/*
 * Exercises both credential stores, against a temporary platform root for the user "ana". The file
 * tests go through File and then look at the bytes on disk, or put chosen bytes there first and
 * watch how a store reacts to them. The keyring tests use the system's manager for the round trip,
 * and GatedManager for choosing a kind and for time limits, where the test itself decides when a
 * call is answered. Errors convert to true on failure, so EXPECT_FALSE around a Set or Delete
 * means that it succeeded.
 */
#include "internal/creds/creds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/data_protection.h"
#include "internal/platform/root.h"
#include "internal/testkit/child_processes.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::creds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The members depend on their order of declaration: dir_ is taken from tmp_ and path_ from dir_,
// so moving one above its source would read an object that isn't constructed yet.
class CredsTest : public ::testing::Test {
 protected:
  // Data protection seals for the user of the current root, so each test starts as "ana"; a file
  // sealed under another name doesn't open here.
  void SetUp() override { scoped_.emplace(dir_ + "/platform", "ana"); }
  void TearDown() override { scoped_.reset(); }
  // Dereferences the result without a check, so the file must exist.
  std::string Read() { return *config::ReadFile(path_); }
  // Writes the text as it is, past the store, which is how damaged and unsealed files get in
  // place. The assertion ends this helper, not the test that called it.
  void Put(const std::string& text) { ASSERT_FALSE(config::WriteFileAtomic(path_, text, 0600)); }
  // The plain content of the sealed file.
  std::string Opened() {
    // "dpapi:" is six characters long, so substr(6) leaves the Base64 text, which is decoded and
    // then unsealed for the current user.
    std::string text = Read();
    EXPECT_TRUE(base::HasPrefix(text, "dpapi:")) << text;
    auto blob = base::Base64Decode(text.substr(6));
    EXPECT_TRUE(blob);
    return *platform::Unprotect(*blob);
  }

  testkit::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string path_ = dir_ + "/config/credentials.json";
  std::optional<platform::ScopedRoot> scoped_;
};

TEST_F(CredsTest, RefreshTokenKey) {
  EXPECT_EQ(RefreshTokenKey("ana@example.com"), "api-refresh-token:ana@example.com");
}

TEST_F(CredsTest, FileStoreSavesReadsAndDeletes) {
  File store(path_);
  EXPECT_EQ(store.Kind(), "file");
  // A file that doesn't exist counts as an empty map: Get reports a missing key, not a read error,
  // and neither Get nor Delete creates the file.
  EXPECT_TRUE(base::Is(store.Get("ana@example.com").error(), ErrNoPassword));
  EXPECT_FALSE(store.Delete("ana@example.com")) << "a missing file and key are fine";
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_FALSE(store.Set("ana@example.com", "s3cret"));
  ASSERT_FALSE(store.Set(RefreshTokenKey("ana@example.com"), "tok<&>"));
  EXPECT_EQ(*store.Get("ana@example.com"), "s3cret");
  EXPECT_EQ(*store.Get(RefreshTokenKey("ana@example.com")), "tok<&>");

  std::string text = Read();
  EXPECT_TRUE(base::HasPrefix(text, "dpapi:"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(
      Opened(),
      R"({"ana@example.com":"s3cret","api-refresh-token:ana@example.com":"tok\u003c\u0026\u003e"})");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(store.Delete("ana@example.com"));
  EXPECT_TRUE(base::Is(store.Get("ana@example.com").error(), ErrNoPassword));
  EXPECT_FALSE(store.Delete("nobody")) << "deleting a missing key succeeds";
  ASSERT_FALSE(store.Delete(RefreshTokenKey("ana@example.com")));
  EXPECT_FALSE(fs::exists(path_)) << "the last key removes the file";
}

TEST_F(CredsTest, PlainFileIsReadAndWrittenBackSealed) {
  Put(R"({"ana@example.com":"old"})");
  File store(path_);
  EXPECT_EQ(*store.Get("ana@example.com"), "old");
  // The key isn't there, so the map stays the same, yet the delete still saves it; that save is
  // what turns the plain file into a sealed one.
  ASSERT_FALSE(store.Delete("nobody"));
  EXPECT_EQ(Opened(), R"({"ana@example.com":"old"})");
}

TEST_F(CredsTest, SealedFileWithBlanksAroundTheTextIsRead) {
  File store(path_);
  ASSERT_FALSE(store.Set("k", "v"));
  std::string text = Read();
  // Two blanks follow the prefix and a line end follows the Base64 text; both have to be dropped
  // before decoding.
  Put("dpapi:  " + text.substr(6) + "\r\n");
  EXPECT_EQ(*store.Get("k"), "v");
}

TEST_F(CredsTest, DamagedFilesFailEveryCallAndStayInPlace) {
  File good(path_);
  ASSERT_FALSE(good.Set("k", "v"));
  const std::string sealed = Read();
  std::string tampered = sealed;
  // Swaps one character in the middle for another letter of the Base64 alphabet, 'B' if it was 'A'
  // and 'A' otherwise. The text still decodes, so the failure comes from decryption and not from
  // Base64.
  tampered[sealed.size() / 2] = tampered[sealed.size() / 2] == 'A' ? 'B' : 'A';

  std::string foreign;
  {
    // The inner root lasts for this block alone, and the store in it seals for "bo".
    platform::ScopedRoot other(dir_ + "/platform", "bo");
    File bo(dir_ + "/bo.json");
    ASSERT_FALSE(bo.Set("k", "bo's"));
    foreign = *config::ReadFile(dir_ + "/bo.json");
  }

  struct Case {
    const char* name;
    std::string file;
    std::string wantPrefix;
  };
  // The prefix tells which stage failed: Base64 decoding, decryption or parsing. "{oops" and
  // {"k":1} lack "dpapi:", so they are taken as plain text and reach the parser; the second is
  // valid JSON, but its value is a number.
  const Case cases[] = {
      {"tampered", tampered, "decrypt the password file: "},
      {"another user's", foreign, "decrypt the password file: "},
      {"not base64", "dpapi:@@@@", "read the password file: "},
      {"not json", "{oops", "parse " + path_ + ": "},
      {"not texts", R"({"k":1})", "parse " + path_ + ": "},
  };
  for (const Case& c : cases) {
    Put(c.file);
    File store(path_);
    base::Result<std::string> got = store.Get("k");
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::HasPrefix(got.error().Text(), c.wantPrefix))
        << c.name << ": " << got.error().Text();
    // Set and Delete must load the old map before they save, so they fail just as Get does.
    // Starting from an empty map instead would overwrite the other saved secrets.
    base::Error setErr = store.Set("k", "new");
    base::Error delErr = store.Delete("k");
    EXPECT_TRUE(setErr && base::HasPrefix(setErr.Text(), c.wantPrefix)) << c.name;
    EXPECT_TRUE(delErr && base::HasPrefix(delErr.Text(), c.wantPrefix)) << c.name;
    EXPECT_EQ(Read(), c.file) << c.name << ": the file is left untouched";
  }
}

TEST_F(CredsTest, ChangesFromSeveralProcessesAtOnceAreAllKept) {
  // The running program and a command each open a store of their own and
  // change the file at the same time (a sign-out removing the password while
  // a command saves a renewed token): no change may undo another.
  ASSERT_FALSE(File(path_).Set("gone", "removed by the first child"));
  // Six children with 15 keys each make 90 additions that compete with one removal. A File's mutex
  // belongs to that one object, so it can't order the changes made by other processes.
  constexpr int kChildren = 6;
  constexpr int kKeys = 15;
  ASSERT_TRUE(testkit::RunInChildren(kChildren, [&](int child) {
    bool ok = true;
    if (child == 0) ok = !File(path_).Delete("gone");
    for (int i = 0; i < kKeys; ++i) {
      // A new store for each key, so that nothing held by an object could hide a change that
      // another process made.
      File store(path_);
      // Set stands left of && so that it still runs after an earlier failure; the other way round,
      // the first failure would skip the remaining writes.
      ok = !store.Set("child" + std::to_string(child) + "-" + std::to_string(i), "v") && ok;
    }
    return ok;
  }));
  File store(path_);
  auto gone = store.Get("gone");
  ASSERT_FALSE(gone) << "a removed key came back";
  EXPECT_TRUE(base::Is(gone.error(), ErrNoPassword)) << gone.error().Text();
  int missing = 0;
  for (int child = 0; child < kChildren; ++child) {
    // A lookup that fails adds one to missing, so a single lost update among the 90 keys shows up
    // in the count.
    for (int i = 0; i < kKeys; ++i)
      missing += !store.Get("child" + std::to_string(child) + "-" + std::to_string(i));
  }
  EXPECT_EQ(missing, 0);
}

TEST_F(CredsTest, DamagedPlainFileKeepsItsSecretsOutOfTheError) {
  // A parser's message often quotes the text near the fault. In each of these files the fault lies
  // in or right after the secret, where such a quote would carry it into the error and from there
  // into logs.
  const char* secret = "hunter2-horse";
  const std::string files[] = {
      R"({"ana@example.com":"hunter2-horse)",            // cut inside the value
      R"({"ana@example.com":"hunter2-horse" "x":"y"})",  // a comma missing after it
      R"({"ana@example.com":hunter2-horse})",            // the value unquoted
  };
  for (const std::string& file : files) {
    Put(file);
    File store(path_);
    base::Result<std::string> got = store.Get("ana@example.com");
    ASSERT_FALSE(got) << file;
    EXPECT_TRUE(base::HasPrefix(got.error().Text(), "parse " + path_ + ": ")) << got.error().Text();
    EXPECT_EQ(got.error().Text().find(secret), std::string::npos) << got.error().Text();
    base::Error setErr = store.Set("k", "v");
    ASSERT_TRUE(setErr);
    EXPECT_EQ(setErr.Text().find(secret), std::string::npos) << setErr.Text();
    EXPECT_EQ(Read(), file);
  }
}

TEST_F(CredsTest, KeyringSavesReadsAndDeletes) {
  Keyring k;
  EXPECT_EQ(k.Kind(), "keyring");
  EXPECT_TRUE(base::Is(k.Get("ana@example.com").error(), ErrNoPassword));
  EXPECT_FALSE(k.Delete("ana@example.com"));
  ASSERT_FALSE(k.Set("ana@example.com", "s3cret"));
  EXPECT_EQ(*k.Get("ana@example.com"), "s3cret");
  // Reads past the store to show how an entry is laid out: the service name, a colon and the key
  // form the target, and the key alone is the user name.
  base::Result<platform::Credential> c =
      platform::SystemCredentials().Read("Nimbo Zovaz:ana@example.com");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->UserName, "ana@example.com");
  EXPECT_EQ(c->Persist, platform::CredentialPersist::kLocalMachine);

  // 2,560 bytes is the largest value accepted, so 2,561 gives an error and the next line, at the
  // limit, succeeds.
  EXPECT_TRUE(k.Set("big", std::string(2561, 'x'))) << "over 2,560 bytes is refused";
  EXPECT_FALSE(k.Set("max", std::string(2560, 'x')));

  ASSERT_FALSE(k.Delete("ana@example.com"));
  EXPECT_TRUE(base::Is(k.Get("ana@example.com").error(), ErrNoPassword));
  EXPECT_TRUE(KeyringAvailable());
  EXPECT_TRUE(KeyringWritable());
  // Writable has just written the probe entry, so finding none here shows that it was deleted
  // again.
  EXPECT_TRUE(base::Is(k.Get(std::string(kProbeKey)).error(), ErrNoPassword))
      << "the probe entry is gone after the probe";
}

// A credential manager that answers only when the test lets it, and counts
// what it was asked.
class GatedManager : public platform::CredentialManager {
 public:
  base::Result<platform::Credential> Read(std::string_view) override {
    Wait();
    // Counted after the gate, so a call that is still held up shows neither here nor in calls.
    ++reads;
    Done();
    if (fail) return base::Fail(base::New("keyring locked"));
    return base::Fail(platform::ErrCredentialNotFound);
  }
  base::Error Write(const platform::Credential&) override {
    Wait();
    ++writes;
    Done();
    return {};
  }
  base::Error Delete(std::string_view) override {
    Wait();
    Done();
    return {};
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Waits until n calls have ended in all.
  bool WaitCalls(int n) {
    std::unique_lock lock(mu);
    // The ten seconds are real time, not the fake clock's, and keep a broken test from hanging;
    // the result is false if they run out.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Changed outside mu by the threads that carry the keyring calls and read by the test's thread,
  // hence atomic.
  std::atomic<int> reads{0}, writes{0};
  std::atomic<bool> fail{false};

 private:
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Done() {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  // Open from the start, so a test that never calls Close gets its answers at once.
  bool open = true;
  int calls = 0;

 public:
  void Close() {
    std::lock_guard lock(mu);
    open = false;
  }
};

TEST_F(CredsTest, OpenChoosesTheKind) {
  static GatedManager manager;  // outlives any late answer
  // The manager is static and keeps its count when the test is repeated in one process, so the
  // waits below are relative to this number.
  const int before = manager.Calls();
  manager.reads = 0;
  Keyring::Options opts{.Manager = &manager};

  EXPECT_EQ(Open("file", path_, opts)->Kind(), "file");
  EXPECT_EQ(Open("keyring", path_, opts)->Kind(), "keyring");
  EXPECT_EQ(manager.reads, 0) << "named kinds never probe";

  // "Not found" is a proper answer from a working keyring, so the probe passes although nothing is
  // stored.
  EXPECT_EQ(Open("", path_, opts)->Kind(), "keyring") << "no probe entry: available";
  EXPECT_EQ(Open("other", path_, opts)->Kind(), "keyring");
  EXPECT_TRUE(manager.WaitCalls(before + 2));
  EXPECT_EQ(manager.reads, 2);

  manager.fail = true;
  EXPECT_EQ(Open("", path_, opts)->Kind(), "file") << "a failing keyring is not used";
  // Waits for the third probe to end before fail is reset.
  EXPECT_TRUE(manager.WaitCalls(before + 3));
  manager.fail = false;
}

TEST_F(CredsTest, KeyringThatDoesNotAnswerTimesOut) {
  static GatedManager manager;  // outlives the abandoned calls
  testkit::FakeClock clock;
  Keyring::Options opts{.Manager = &manager, .Clock = &clock};
  manager.Close();
  const int before = manager.Calls();

  // Each call gives up at its own limit, measured on the injected clock.
  auto expectTimeout = [&](base::Duration limit, auto call) {
    // The call under test blocks this thread, so a second one moves the clock, and only once the
    // call is sleeping on it. The two steps add up to exactly the limit, for 10 s as 9.999 s and 1
    // ms; a call with a longer limit would keep waiting.
    std::thread t([&] {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(limit - 1ms);
      clock.Advance(1ms);
    });
    call();
    t.join();
  };
  expectTimeout(10s,
                [&] { EXPECT_TRUE(base::Is(Keyring(opts).Get("k").error(), ErrKeyringTimeout)); });
  expectTimeout(10s,
                [&] { EXPECT_TRUE(base::Is(Keyring(opts).Set("k", "v"), ErrKeyringTimeout)); });
  expectTimeout(10s, [&] { EXPECT_TRUE(base::Is(Keyring(opts).Delete("k"), ErrKeyringTimeout)); });
  // An unnamed kind probes the keyring first, under the shorter probe limit, and falls back to the
  // file when the probe times out.
  expectTimeout(3s, [&] { EXPECT_EQ(Open("", path_, opts)->Kind(), "file"); });
  expectTimeout(3s, [&] { EXPECT_FALSE(Keyring(opts).Writable()); });

  // The abandoned calls finish once the keyring answers; their results are
  // dropped.
  manager.Open();
  // One call was abandoned in each of the five expectTimeout runs, and none could end while the
  // gate was closed.
  EXPECT_TRUE(manager.WaitCalls(before + 5));
  // Nobody advances the fake clock now, so this call can end only by being answered.
  EXPECT_FALSE(Keyring(opts).Set("k", "v"));
}

}  // namespace
}  // namespace davevizida::creds
