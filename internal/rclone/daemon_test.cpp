/*
 * Runs the daemon code against a fake rclone process and checks what that child was given, what
 * was asked of it and how it ended. The fake keeps records of its starts and requests, which the
 * tests read back through fake_, and a script set with SetScript makes it exit, stay silent or
 * ignore a quit. Where a wait would be long, a fake clock stands in: Start or Stop runs in a
 * second thread, the test waits until that thread sleeps on the clock, advances it and joins
 * before reading the result. The remaining waits run in real time and are kept short by contexts
 * of 300 ms.
 */
#include "internal/rclone/daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/platform/process_lifetime.h"
#include "internal/rclone/start_internal.h"
#include "internal/rclone/testing/fake_daemon.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"

extern char** environ;

namespace davevizida::rclone {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::AwaitGone;
using testing::FakeDaemonTest;
using testing::FakeOptions;
using testing::ProcessGone;

std::vector<std::string> Strings(const Json& list) {
  std::vector<std::string> out;
  for (const Json& s : list) out.push_back(s.get<std::string>());
  return out;
}

// The length follows from the token size: 24 random bytes written as two hex digits each make 48
// characters.
bool IsLowerHex48(std::string_view s) {
  return s.size() == 48 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A file that can't be opened reads as an empty string, so a missing PID file shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DaemonTest : public FakeDaemonTest {
 protected:
  // The start record of the fake's only (or last) run.
  Json LastStart() {
    // Records pile up over the starts of one test, so a test that starts twice has to read the
    // first record before its second start.
    auto starts = fake_.Records("start");
    return starts.empty() ? Json() : starts.back();
  }
};

TEST_F(DaemonTest, ArgumentsInTheirOrder) {
  Options o = FakeOptions(fake_);
  o.LogFile = fake_.file("rclone.log");
  o.UserAgent = "DavevIzida/3.2.3";
  auto d = StartFake(o);
  ASSERT_NE(d, nullptr);
  std::string addr = d->Client.BaseURL().substr(7, d->Client.BaseURL().size() - 8);
  // The list starts with the program path because the recorded argv includes argv[0], which
  // Arguments() doesn't supply. The exclude pairs follow the order of kReservedNames.
  std::vector<std::string> want = {testkit::FakeRclonePath(),
                                   "rcd",
                                   "--rc-addr",
                                   addr,
                                   "--config",
                                   o.ConfigFile,
                                   "--cache-dir",
                                   o.CacheDir,
                                   "--log-level",
                                   "INFO",
                                   "--use-json-log=false",
                                   "--exclude",
                                   "/.file-segments/**",
                                   "--exclude",
                                   "/.nimbo-trash/**",
                                   "--exclude",
                                   "/.thumbnails/**",
                                   "--log-file",
                                   o.LogFile,
                                   "--log-file-max-size",
                                   "10M",
                                   "--log-file-max-backups",
                                   "5",
                                   "--user-agent",
                                   "DavevIzida/3.2.3"};
  EXPECT_EQ(Strings(LastStart()["argv"]), want);
  EXPECT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  d.reset();

  // No log file and no user agent: no options for them.
  d = StartFake();
  ASSERT_NE(d, nullptr);
  auto argv = Strings(LastStart()["argv"]);
  // The program path, ten fixed entries from "rcd" to "--use-json-log=false", and three exclude
  // pairs: 1 + 10 + 6 = 17.
  ASSERT_EQ(argv.size(), 17u);
  EXPECT_EQ(argv.back(), "/.thumbnails/**");
}

TEST_F(DaemonTest, EnvironmentDropsRcloneVariablesAndEndsWithTheCredentials) {
  // The three spellings check that the prefix is matched without regard to case; DZ_KEPT shows
  // that unrelated variables still get through.
  testkit::ScopedEnv other("RCLONE_CONFIG_OTHER_TYPE", "local");
  testkit::ScopedEnv lower("rclone_transfers", "99");
  testkit::ScopedEnv mixed("Rclone_Rc_Pass", "guess");
  testkit::ScopedEnv kept("DZ_KEPT", "yes");
  Options o = FakeOptions(fake_);
  o.Env.push_back("RCLONE_CONFIG_NIMBO_TYPE=swift");
  o.Env.push_back("RCLONE_CONFIG_NIMBO_KEY=account-password");
  o.Transfers = 4;
  auto d = StartFake(o);
  ASSERT_NE(d, nullptr);
  auto env = Strings(LastStart()["env"]);
  auto argv = Strings(LastStart()["argv"]);

  // Our own environment without its rclone entries, then the options' in
  // order, then user, password and transfers.
  std::vector<std::string> inherited;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!base::HasPrefix(base::ToUpper(entry), "RCLONE_")) inherited.push_back(entry);
  }
  // The three extra entries are user, password and transfers. The sum holds only while no name
  // occurs twice, since DedupEnv would drop the earlier entry. It is an assertion because the
  // checks below index from the end of env.
  ASSERT_EQ(env.size(), inherited.size() + o.Env.size() + 3);
  EXPECT_TRUE(std::equal(inherited.begin(), inherited.end(), env.begin()));
  EXPECT_TRUE(std::equal(o.Env.begin(), o.Env.end(), env.begin() + inherited.size()));
  for (const std::string& e : inherited)
    EXPECT_FALSE(base::HasPrefix(base::ToUpper(e), "RCLONE_")) << e;
  const std::string& user = env[env.size() - 3];
  const std::string& pass = env[env.size() - 2];
  // The credentials are never printed, only checked.
  EXPECT_TRUE(user.starts_with("RCLONE_RC_USER=") && IsLowerHex48(user.substr(15)));
  // Both "RCLONE_RC_USER=" and "RCLONE_RC_PASS=" are 15 characters long, so substr(15) is the bare
  // token.
  EXPECT_TRUE(pass.starts_with("RCLONE_RC_PASS=") && IsLowerHex48(pass.substr(15)));
  EXPECT_TRUE(user.substr(15) != pass.substr(15));
  EXPECT_EQ(env.back(), "RCLONE_TRANSFERS=4");
  // On Linux a command line can normally be read by other users through /proc, while the
  // environment is open only to the owner and root. Secrets therefore travel in the environment
  // and must not turn up in any argument.
  for (const std::string& a : argv) {
    EXPECT_TRUE(a.find(user.substr(15)) == std::string::npos);
    EXPECT_TRUE(a.find(pass.substr(15)) == std::string::npos);
    EXPECT_TRUE(a.find("account-password") == std::string::npos);
  }
  d.reset();

  // An entry of the options replaces an inherited one of the same name.
  testkit::ScopedEnv home("DZ_SHARED", "inherited");
  o.Env.push_back("DZ_SHARED=given");
  // New credentials for every start; no transfers entry at 0.
  o.Transfers = 0;
  d = StartFake(o);
  ASSERT_NE(d, nullptr);
  auto again = Strings(LastStart()["env"]);
  // Without a transfers entry the password moves to the last place and the user to the one before
  // it.
  EXPECT_TRUE(again.back().starts_with("RCLONE_RC_PASS="));
  EXPECT_TRUE(again[again.size() - 2] != user);
  EXPECT_TRUE(again.back() != pass);
  // The options' entries are appended after the inherited ones and DedupEnv keeps the last of each
  // name, so the given value survives exactly once.
  EXPECT_EQ(std::count(again.begin(), again.end(), "DZ_SHARED=given"), 1);
  EXPECT_EQ(std::count(again.begin(), again.end(), "DZ_SHARED=inherited"), 0);
}

TEST_F(DaemonTest, NoCredentialsNoStart) {
  Options o = FakeOptions(fake_);
  auto failing = [](size_t) -> base::Result<std::string> {
    return base::Fail(base::New("entropy source broken"));
  };
  auto d = StartWithRandom(base::Context(), o, failing);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "make rc credentials: entropy source broken");
  // Asked for 24 bytes, this source succeeds with 23. RandomToken has to compare the size itself,
  // or a shorter credential would be used.
  auto shortRead = [](size_t n) -> base::Result<std::string> { return std::string(n - 1, 'x'); };
  EXPECT_FALSE(StartWithRandom(base::Context(), o, shortRead).has_value());
  // Credentials are made before the child is started, so neither failure may leave a start record.
  EXPECT_TRUE(fake_.Records("start").empty());
}

TEST_F(DaemonTest, PIDFileFromStartToExit) {
  Options o = FakeOptions(fake_);
  o.PIDFile = fake_.file("rclone.pid");
  auto d = StartFake(o);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ReadFile(o.PIDFile), std::to_string(d->Pid()));
  struct stat st;
  ASSERT_EQ(stat(o.PIDFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_OK(d->Stop(base::Context()));
  // No polling is needed: the waiter removes the file before it reports the exit, and Stop returns
  // only after that report.
  EXPECT_FALSE(std::filesystem::exists(o.PIDFile));
}

TEST_F(DaemonTest, AStaleDaemonIsEndedThroughThePIDFile) {
  Options o = FakeOptions(fake_);
  o.PIDFile = fake_.file("rclone.pid");
  // A daemon of an earlier run, that no one owns any more.
  auto stale = platform::StartChild(
      {.Path = testkit::FakeRclonePath(), .Args = {"rcd", "--rc-addr", "127.0.0.1:0"}, .Env = {}});
  ASSERT_OK(stale);
  int64_t stalePid = (*stale)->Pid();
  // The temporary stream is closed at the end of this statement, so the number is on disk before
  // the start reads it.
  std::ofstream(o.PIDFile) << stalePid;
  // KillStale signals the old process only if its executable's file name matches kBinaryName, so
  // the fake's binary must bear that name for this test to work.
  auto d = StartFake(o);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(AwaitGone(stalePid));
  EXPECT_EQ(ReadFile(o.PIDFile), std::to_string(d->Pid()));
}

TEST_F(DaemonTest, PIDFilesNamingNoRcloneAreRemovedAndKillNothing) {
  // A live program that is not rclone.
  auto sleeper = platform::StartChild({.Path = "/bin/sleep", .Args = {"60"}, .Env = {}});
  ASSERT_OK(sleeper);
  // "99999999999" doesn't fit the 32 bits that KillStale parses. "0" and "-5" do parse but must be
  // turned away, since kill() takes zero and negative numbers as process groups. The last two name
  // a live process, one of them only after trimming, and are stopped by the check of the
  // executable's name.
  std::vector<std::string> contents = {"abc",
                                       "0",
                                       "-5",
                                       "  ",
                                       "",
                                       "12x",
                                       "99999999999",
                                       std::to_string((*sleeper)->Pid()),
                                       " " + std::to_string((*sleeper)->Pid()) + "\n"};
  Options o = FakeOptions(fake_);
  o.PIDFile = fake_.file("rclone.pid");
  o.Binary = fake_.file("no-such-rclone");  // the start fails after the clean-up
  for (const std::string& c : contents) {
    SCOPED_TRACE(base::Quote(c));
    std::ofstream(o.PIDFile) << c;
    auto d = Start(base::Context(), o);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Text().starts_with("start rclone: fork/exec ")) << d.error().Text();
    // The new PID file is written only after a successful start, so its absence here shows that
    // the old one was removed and not replaced.
    EXPECT_FALSE(std::filesystem::exists(o.PIDFile));
  }
  // Checked after all rounds, so one wrong signal in any of them is enough to fail.
  EXPECT_FALSE(ProcessGone((*sleeper)->Pid()));
}

TEST_F(DaemonTest, AChildThatExitsAtOnceFailsTheStart) {
  fake_.SetScript({{"startup", "exit"}, {"exitCode", 3}});
  Options o = FakeOptions(fake_);
  o.LogFile = fake_.file("rclone.log");
  auto d = Start(base::Context(), o);
  ASSERT_FALSE(d);
  // The exit status is already there when the start looks for it, because the waiter stores the
  // result before it ends the Done() context.
  EXPECT_EQ(d.error().Text(),
            "rclone exited during startup: exit status 3 (see " + o.LogFile + ")");
  o.LogFile.clear();
  d = Start(base::Context(), o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "rclone exited during startup: exit status 3 (see )");
}

TEST_F(DaemonTest, AChildThatNeverAnswersIsEndedAfterThirtySeconds) {
  fake_.SetScript({{"startup", "noanswer"}});
  testkit::FakeClock clock;
  Options o = FakeOptions(fake_);
  o.Clock = &clock;
  base::Result<std::unique_ptr<Daemon>> d;
  std::jthread starter([&] { d = Start(base::Context(), o); });
  // A round is one call (2 s at most) and a 200 ms pause on the clock; the
  // first pause that ends past the deadline ends the start.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The deadline was set before the first pause, at 30 s on this clock, and the comparison is
  // strict: an advance of exactly 30 s would lead to another round.
  clock.Advance(31s);
  // The join must come before d is read, as the other thread writes it.
  starter.join();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Text().starts_with("rclone did not become ready: ")) << d.error().Text();
}

TEST_F(DaemonTest, CancellingTheStartEndsTheChild) {
  fake_.SetScript({{"startup", "noanswer"}});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  auto d = Start(ctx, FakeOptions(fake_));
  cancel();
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), base::ErrDeadlineExceeded)) << d.error().Text();
  // The context's error is returned without a prefix, and it is looked at before the child's exit
  // and the 30 s limit.
  EXPECT_EQ(d.error().Text(), "context deadline exceeded");
}

TEST_F(DaemonTest, CancellingAfterTheStartLeavesTheChildAlone) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto d = Start(ctx, FakeOptions(fake_));
  ASSERT_OK(d);
  // The daemon's own Done() context derives from a fresh one, so ending the start's context must
  // not reach the running child.
  cancel();
  EXPECT_OK((*d)->Client.Version(base::Context()));
  EXPECT_FALSE((*d)->Exited());
}

TEST_F(DaemonTest, StopUnmountsQuitsAndGivesTheUnmountError) {
  auto d = StartFake();
  ASSERT_NE(d, nullptr);
  fake_.SetScript(
      {{"routes", {{"mount/unmountall", {{"status", 500}, {"body", {{"error", "busy"}}}}}}}});
  // The failed unmount must not cut the stop short: the quit is still sent, and the unmount's
  // error is what comes back.
  base::Error err = d->Stop(base::Context());
  const Error* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Method, "mount/unmountall");
  EXPECT_TRUE(d->Exited());
  EXPECT_TRUE(d->Done().Done());
  EXPECT_OK(d->ExitErr());  // quit: exit code 0
  EXPECT_EQ(fake_.Requests("core/quit").size(), 1u);

  // A second stop, and a stop of a dead daemon, make no call.
  size_t calls = fake_.Records("request").size();
  // The first stop's error isn't repeated: once the child has exited, Stop returns success before
  // it touches the client.
  EXPECT_OK(d->Stop(base::Context()));
  EXPECT_EQ(fake_.Records("request").size(), calls);
}

TEST_F(DaemonTest, AnRcloneThatIgnoresQuitIsKilledFifteenSecondsLater) {
  fake_.SetScript({{"ignoreQuit", true}});
  testkit::FakeClock clock;
  auto d = StartFake(FakeOptions(fake_), clock);
  ASSERT_NE(d, nullptr);
  base::Error err;
  std::jthread stopper([&] { err = d->Stop(base::Context()); });
  // A sleeper on the clock means that Stop is past the unmount and quit calls and has begun its
  // grace period.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(d->Exited());
  // Exactly the grace period is enough, as the sleep ends when its time is reached.
  clock.Advance(15s);
  stopper.join();
  // Having to kill the child isn't an error of Stop, which gives only the unmount's result.
  EXPECT_OK(err);
  EXPECT_TRUE(d->Exited());
  EXPECT_EQ(d->ExitErr().Text(), "signal: killed");
}

TEST_F(DaemonTest, StopEndsSoonerWithItsContext) {
  fake_.SetScript({{"ignoreQuit", true}});
  auto d = StartFake();
  ASSERT_NE(d, nullptr);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  // The unmount call runs under the same 300 ms and has to finish within them for this to be OK;
  // what is left then bounds the wait for the exit.
  EXPECT_OK(d->Stop(ctx));
  cancel();
  EXPECT_TRUE(d->Exited());
}

TEST_F(DaemonTest, KillEndsTheChildAndTheWaiterRecordsIt) {
  Options o = FakeOptions(fake_);
  o.PIDFile = fake_.file("rclone.pid");
  auto d = StartFake(o);
  ASSERT_NE(d, nullptr);
  EXPECT_OK(d->ExitErr());
  d->Kill();
  // The result is recorded before the signal closes.
  EXPECT_TRUE(base::Is(d->Done().Sleep(10s), base::ErrCanceled));
  EXPECT_EQ(d->ExitErr().Text(), "signal: killed");
  // The PID file goes before Done() ends, so it can be checked at once.
  EXPECT_FALSE(std::filesystem::exists(o.PIDFile));
  EXPECT_OK(d->Stop(base::Context()));
}

TEST_F(DaemonTest, DroppingARunningDaemonKillsAndReapsIt) {
  auto d = StartFake();
  ASSERT_NE(d, nullptr);
  int64_t pid = d->Pid();
  // The destructor only sends the kill; the waiter thread, joined as the last member goes,
  // collects the exit status before reset() returns.
  d.reset();
  // Reaped: not even a zombie is left.
  EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0);
}

TEST_F(DaemonTest, ADaemonStartedFromATaskThatEndsKeepsRunning) {
  std::unique_ptr<Daemon> d;
  // Linux ties a parent-death signal to the thread that created the child, not to the whole
  // process. A start from a thread that ends at once would therefore lose its daemon if the signal
  // were bound to that thread.
  std::thread([&] { d = StartFake(); }).join();
  ASSERT_NE(d, nullptr);
  // The death signal would have come with the task's end.
  EXPECT_OK(d->Done().Sleep(300ms));
  EXPECT_OK(d->Client.Version(base::Context()));
}

TEST_F(DaemonTest, TheDaemonDiesWithTheProgramThatStartedIt) {
  std::vector<std::string> args = {testkit::FakeRclonePath(), fake_.file("")};
  for (const std::string& e : fake_.Env()) args.push_back(e);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // The probe is a separate program that starts a daemon and prints its process ID, so that it can
  // be killed without ending the test itself.
  auto probe = platform::StartChild(
      {.Path = DZ_LIFETIME_PROBE, .Args = args, .Env = env, .CaptureStdout = true});
  ASSERT_OK(probe);
  std::string line;
  // Reading byte by byte stops at the newline and doesn't wait for the pipe to close, which
  // needn't happen while the probe runs.
  char c;
  while (read((*probe)->StdoutFd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  auto pid = base::ParseInt(line);
  ASSERT_OK(pid);
  // Shows that the daemon was alive before the kill; otherwise the last check could pass for a
  // child that had died on its own.
  EXPECT_FALSE(ProcessGone(*pid));
  // SIGKILL can't be caught, so no destructor runs in the probe and the daemon's end can't come
  // from ordinary clean-up.
  kill(static_cast<pid_t>((*probe)->Pid()), SIGKILL);
  EXPECT_TRUE(AwaitGone(*pid));
}

}  // namespace
}  // namespace davevizida::rclone
