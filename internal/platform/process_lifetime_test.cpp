/*
 * Runs real programs such as sh, ls, sleep and cat through StartChild and checks what a caller can
 * observe of them: the wording of exit results, inherited descriptors and environment, signals,
 * the process group and the pipes. Tests that capture all output read the pipe to its end first
 * and call Wait afterwards, because a child blocked on a full pipe would never exit. The last test
 * covers LookPath, which starts nothing.
 */
#include "internal/platform/process_lifetime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace davevizida::platform {
namespace {

// Returns at end of file or on a read error. End of file comes only when every process holding the
// write end has closed it, so a surviving grandchild would keep this waiting.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ProcessLifetimeTest, ExitResultsReadAsGoWordsThem) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "" for success
  };
  // In a shell $$ is its own pid, so the last two scripts die by a signal instead of exiting with
  // a status.
  std::vector<Case> cases = {
      {{"-c", "exit 0"}, ""},
      {{"-c", "exit 3"}, "exit status 3"},
      {{"-c", "kill -KILL $$"}, "signal: killed"},
      {{"-c", "kill -TERM $$"}, "signal: terminated"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args.back());
    auto child = StartChild({.Path = "/bin/sh", .Args = tc.args, .Env = {}});
    ASSERT_TRUE(child.has_value()) << child.error().Text();
    base::Error err = (*child)->Wait();
    EXPECT_EQ(err ? err.Text() : "", tc.want);
    EXPECT_TRUE((*child)->Reaped());
    // A second wait gives the same.
    base::Error again = (*child)->Wait();
    EXPECT_EQ(again ? again.Text() : "", tc.want);
  }
}

TEST(ProcessLifetimeTest, AFailedExecIsAnError) {
  auto child = StartChild({.Path = "/nonexistent/rclone", .Args = {}, .Env = {}});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().Text(), "fork/exec /nonexistent/rclone: no such file or directory");
  EXPECT_TRUE(base::Is(child.error(), base::ErrNotExist));
}

TEST(ProcessLifetimeTest, TheChildGetsOnlyItsStandardStreamsAndTheGivenEnvironment) {
  // A descriptor the program left inheritable must not reach the child.
  int leaked = open("/dev/null", O_RDONLY);
  // open gives the lowest free number, so 3 or more means 0 to 2 are taken and the leaked
  // descriptor cannot pass for a standard stream in the listing.
  ASSERT_GE(leaked, 3);
  auto child = StartChild(
      {.Path = "/bin/ls", .Args = {"/proc/self/fd"}, .Env = {"ONLY=this"}, .CaptureStdout = true});
  close(leaked);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  std::string out = ReadAll((*child)->StdoutFd());
  EXPECT_TRUE((*child)->Wait().ok());
  // ls's own descriptor of the folder it lists is 3.
  EXPECT_EQ(out, "0\n1\n2\n3\n");

  child =
      StartChild({.Path = "/usr/bin/env", .Args = {}, .Env = {"ONLY=this"}, .CaptureStdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  EXPECT_EQ(ReadAll((*child)->StdoutFd()), "ONLY=this\n");
  EXPECT_TRUE((*child)->Wait().ok());
}

TEST(ProcessLifetimeTest, SignalsReachTheChildWhateverTheCallersMask) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A signal mask survives fork and exec. If the child kept this one, SIGTERM would stay pending
  // and Wait would last the full 60 seconds.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto child = StartChild({.Path = "/bin/sleep", .Args = {"60"}, .Env = {}});
  // Restored before the assertion, which can leave the test early.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  (*child)->Signal(SIGTERM);
  base::Error err = (*child)->Wait();
  EXPECT_EQ(err.Text(), "signal: terminated");
}

TEST(ProcessLifetimeTest, KillEndsTheWholeGroupAndDroppingReaps) {
  // The shell's own child is in the group too.
  auto child = StartChild({.Path = "/bin/sh",
                           .Args = {"-c", "sleep 60 & echo $!; wait"},
                           .Env = {},
                           .CaptureStdout = true});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  // Read byte by byte up to the newline: the background sleep also holds the pipe open, so reading
  // to the end would block.
  std::string line;
  char c;
  while (read((*child)->StdoutFd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  pid_t grandchild = static_cast<pid_t>(std::stol(line));
  // The group's id equals the child's pid, so the child leads its own group.
  EXPECT_EQ(getpgid(grandchild), static_cast<pid_t>((*child)->Pid()));
  (*child)->Kill();
  EXPECT_EQ((*child)->Wait().Text(), "signal: killed");
  // Killing after the reap touches nothing.
  (*child)->Kill();
  int64_t pid = (*child)->Pid();
  child->reset();
  // Signal 0 only probes for existence, and an unreaped zombie would still count as existing.
  EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0);
}

TEST(ProcessLifetimeTest, AChildStartedFromATaskThatEndsKeepsRunning) {
  base::Result<std::unique_ptr<ChildProcess>> child;
  // Joined at once, so the starting thread is gone while the shell still sleeps.
  std::thread([&] {
    child = StartChild({.Path = "/bin/sh",
                        .Args = {"-c", "sleep 0.3; echo alive"},
                        .Env = {},
                        .CaptureStdout = true});
  }).join();
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  // A death signal tied to the task would have come before the line.
  EXPECT_EQ(ReadAll((*child)->StdoutFd()), "alive\n");
  EXPECT_TRUE((*child)->Wait().ok());
}

}  // namespace
}  // namespace davevizida::platform

namespace davevizida::platform {
namespace {

TEST(ProcessLifetimeTest, StandardInputComesFromThePipeUntilClosed) {
  auto child = StartChild(
      {.Path = "/bin/cat", .Args = {}, .Env = {}, .CaptureStdout = true, .PipeStdin = true});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  ASSERT_GE((*child)->StdinFd(), 0);
  std::string text = "line one\nline two";
  // These 17 bytes fit in the pipe's buffer, so one write takes them all before cat reads.
  ASSERT_EQ(write((*child)->StdinFd(), text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  (*child)->CloseStdin();
  EXPECT_EQ((*child)->StdinFd(), -1);
  // cat ends only when its input does, so this would hang had the write end stayed open.
  EXPECT_EQ(ReadAll((*child)->StdoutFd()), text);
  EXPECT_FALSE((*child)->Wait());
}

TEST(ProcessLifetimeTest, LookPathFindsCommandsAsAShellDoes) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value()) << sh.error().Text();
  EXPECT_EQ(access(sh->c_str(), X_OK), 0);
  // A name with a slash comes back unchanged, but line by line below it must still exist.
  EXPECT_EQ(LookPath("/bin/sh").value_or(""), "/bin/sh");
  EXPECT_EQ(LookPath("no-such-tool-here").error().Text(),
            "exec: \"no-such-tool-here\": executable file not found in $PATH");
  EXPECT_FALSE(LookPath("/nonexistent/sh").has_value());
  EXPECT_FALSE(LookPath("").has_value());
}

}  // namespace
}  // namespace davevizida::platform
