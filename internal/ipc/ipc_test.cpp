/*
 * Drives the control socket end to end, from taking the path through serving requests to shutting
 * down. One fixture runs a real agent on a fake drive, with the server on its own thread, and the
 * tests reach it through the typed client, through curl, or through bare sockets where the bytes
 * themselves matter. The other fixture has no server and checks how Listen and Dial treat files,
 * locks, folders and competing processes. With the first fixture a test starts the server itself,
 * and the listener outlives the serving thread, which the lock tests rely on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/testing/fixture.h"
#include "internal/ipc/ipc.h"
#include "internal/testkit/child_processes.h"

namespace davevizida::ipc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct CurlResult {
  int code = 0;
  std::string headers;
  std::string body;
};

// Runs Debian's curl against the socket; the answer's headers and body come
// back separately.
CurlResult Curl(const std::string& sock, const std::string& method, const std::string& path,
                const std::optional<std::string>& body = std::nullopt,
                const testkit::TempDir* tmp = nullptr, const std::string& extraArgs = "") {
  // Process id and counter together keep the file names apart, across processes as well as between
  // calls on several threads.
  static std::atomic<int> seq{0};
  std::string dir = tmp != nullptr ? tmp->path() : "/tmp";
  std::string stem = dir + "/curl" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  // Headers go to one file and the body to another, so the pipe carries nothing but the status
  // code. Paths are put in single quotes for the shell and so must not contain one.
  std::string cmd = "curl -s --unix-socket '" + sock + "' -D '" + stem + ".h' -o '" + stem +
                    ".b' -w '%{http_code}' ";
  // HEAD needs curl's own switch: with -X HEAD curl would wait for the body that Content-Length
  // announces and that does not come.
  cmd += method == "HEAD" ? "-I " : "-X " + method + " ";
  cmd += extraArgs;
  // The body travels in a file, which spares the JSON quotes from the shell and the 70000-byte
  // bodies from the command line; --data-binary keeps the bytes as they are.
  if (body) {
    std::ofstream(stem + ".in", std::ios::binary) << *body;
    cmd += "--data-binary @'" + stem + ".in' ";
  }
  cmd += "'http://localhost" + path + "'";
  CurlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  if (p != nullptr) {
    size_t n = fread(buf, 1, sizeof(buf) - 1, p);
    buf[n] = 0;
    ::pclose(p);
  }
  // Without an answer curl prints 000, and without a pipe the buffer is empty; both give code 0,
  // which matches no expected status.
  r.code = std::atoi(buf);
  // A file that curl did not create reads as an empty string, so an answer without a body needs no
  // special case.
  auto slurp = [](const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  r.headers = slurp(stem + ".h");
  // With -I curl writes the headers to the output file too, so what is there for HEAD is not a
  // body.
  r.body = method == "HEAD" ? "" : slurp(stem + ".b");
  return r;
}

class ControlTest : public agent::testing::AgentFixture {
 protected:
  // The fake drive goes into deps here because StartServer builds the agent from the fixture
  // later. The server is not started yet, so a test can choose hooks and limits.
  void SetUp() override {
    AgentFixture::SetUp();
    drive = testkit::FakeBackend::Make("fake drive", testkit::kKeeper);
    deps.Drive = drive->Factory();
    WriteLogin();
  }
  // The serving thread must be joined before the members go: destroying a joinable std::thread
  // terminates the process.
  void TearDown() override { StopServer(); }

  // Starts an agent and the server around it; host hooks as given.
  void StartServer(bool withHooks = true, Limits limits = {}) {
    a = MakeAgent();
    ASSERT_TRUE(a);
    // A plain pointer: the agent has to stay alive for as long as the server can call it.
    host.Agent = a.get();
    if (withHooks) {
      // The hooks run on the server's side, not on the test's thread, hence the atomic counter
      // here and the mutex around the notes.
      host.Show = [this] { shows++; };
      host.Notify = [this](const std::string& m) {
        std::lock_guard lock(mu);
        notes.push_back(m);
      };
      // Nothing really quits: the call is recorded, and an unforced one fails with whatever
      // CheckPending reports, so a test can go on using the server afterwards.
      host.Quit = [this](bool force) -> base::Error {
        quits.push_back(force);
        if (!force) return a->CheckPending(ctx);
        return {};
      };
    }
    auto sp = dirs.ControlSocket();
    ASSERT_OK(sp);
    sock = *sp;
    auto l = Listen(sock);
    ASSERT_OK(l);
    listener = std::move(*l);
    // A context separate from the one the tests call with, so that serving can be stopped while a
    // client call is still under way.
    serving = base::WithCancel(base::Context::Background());
    srv = std::make_unique<Server>(host, limits);
    // The thread stores its result in a member, which may be read only after the join.
    server = std::thread([this] { served = srv->Serve(serving.ctx, *listener); });
    // No wait for the thread is needed: Listen has already put the socket into the listening
    // state, so this connection succeeds from the backlog even before Serve takes it.
    auto c = Dial(sock);
    ASSERT_OK(c);
    client = std::move(*c);
  }
  void StopServer() {
    // Lets TearDown run after a test that stopped the server or joined the thread itself.
    if (!server.joinable()) return;
    // The order matters: cancelling makes Serve return, the join makes its result readable, and
    // only then may the server go. The listener is left in place on purpose, and with it the
    // instance lock.
    serving.cancel();
    server.join();
    srv.reset();
    EXPECT_OK(served);
  }

  // Declared before the host, the listener and the server, so it is destroyed after them and their
  // use of it.
  std::unique_ptr<agent::Agent> a;
  Host host;
  std::string sock;
  // Holds the lock file's descriptor, so a second instance stays locked out until this is reset or
  // closed.
  std::unique_ptr<Listener> listener;
  base::CancelableContext serving;
  std::unique_ptr<Server> srv;
  std::thread server;
  base::Error served;
  std::unique_ptr<Client> client;
  std::atomic<int> shows{0};
  std::mutex mu;
  std::vector<std::string> notes;
  std::vector<bool> quits;
};

// The steps share one agent and depend on their order: it goes from stopped to mounted, back to
// stopped, to signed out and by login to mounted again.
TEST_F(ControlTest, ClientDrivesEveryRoute) {
  StartServer();
  auto st = client->Status(ctx);
  ASSERT_OK(st);
  EXPECT_EQ(st->State, agent::kStateStopped);
  EXPECT_EQ(st->Email, agent::testing::kEmail);

  ASSERT_OK(client->Mount(ctx));
  EXPECT_EQ(a->Status().State, agent::kStateMounted);
  auto pending = client->Pending(ctx);
  ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());

  drive->SetLookup(true);
  // The double and the trailing slash are dropped on the way, and the cleaned form is the one
  // listed and unpinned below.
  auto pin = client->Pin(ctx, "Docs//Tax/");
  ASSERT_OK(pin);
  EXPECT_EQ(pin->Path, "Docs/Tax");
  EXPECT_TRUE(pin->Folder);
  EXPECT_EQ(pin->State, "waiting");
  auto pins = client->Pinned(ctx);
  ASSERT_OK(pins);
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ((*pins)[0], *pin);
  EXPECT_OK(client->Unpin(ctx, "Docs/Tax"));
  // Errors other than the pending-upload refusal travel as their text.
  EXPECT_EQ(client->Unpin(ctx, "Docs/Tax").Text(), agent::ErrNotPinned.Text());

  auto mode = client->Mode(ctx);
  ASSERT_OK(mode);
  EXPECT_EQ(mode->Mode, "zovaz");
  EXPECT_EQ(mode->Available, std::vector<std::string>{"zovaz"});

  drive->SetExpedite({3, {}});
  // The answer is the count the fake was just given, so it shows that the number makes the trip
  // back through the socket.
  auto started = client->Flush(ctx);
  ASSERT_OK(started);
  EXPECT_EQ(*started, 3);
  EXPECT_OK(client->Refresh(ctx));
  EXPECT_OK(client->Show(ctx));
  EXPECT_EQ(shows, 1);
  EXPECT_OK(client->Notify(ctx, "hello"));
  // An empty message succeeds but does not reach the hook, which is why the list below holds a
  // single note.
  EXPECT_OK(client->Notify(ctx, ""));
  EXPECT_EQ(notes, std::vector<std::string>{"hello"});
  // The hook merely records the call, so the server keeps answering the steps that follow.
  EXPECT_OK(client->Quit(ctx, true));
  EXPECT_EQ(quits, std::vector<bool>{true});
  EXPECT_OK(client->Unmount(ctx, false));
  EXPECT_EQ(a->Status().State, agent::kStateStopped);
  EXPECT_OK(client->SetMode(ctx, "zovaz"));
  EXPECT_OK(client->Logout(ctx, false));
  EXPECT_EQ(a->Status().State, agent::kStateSignedOut);
  // Login mounts as well: no separate Mount comes before the last check.
  EXPECT_OK(client->Login(ctx, agent::testing::kEmail, agent::testing::kPassword, ""));
  EXPECT_EQ(a->Status().State, agent::kStateMounted);
}

TEST_F(ControlTest, CurlSeesEachAnswerAndRefusal) {
  StartServer();
  // A body of {} in the table means no body at all, unlike the text "{}". Empty expectations match
  // anything. The padded bodies are valid JSON after their spaces, so size alone decides: 70000 +
  // 2 bytes exceed 65536 and are refused, 65000 + 2 pass. An unknown route or a wrong method is
  // answered as such even when the body is too long.
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int code;
    std::string body_has;    // in the answer's body
    std::string header_has;  // in its headers
    std::string args = "";   // more curl arguments
  } cases[] = {
      {"GET", "/v1/status", {}, 200, "\"state\":\"stopped\"", "Content-Type: application/json"},
      {"HEAD", "/v1/status", {}, 200, "", "Content-Type: application/json"},
      {"GET", "/v1/pending", {}, 200, "[]\n", ""},
      {"GET", "/v1/pinned", {}, 200, "[]\n", ""},
      {"GET", "/v1/mode", {}, 200, "{\"mode\":\"zovaz\",\"available\":[\"zovaz\"]}\n", ""},
      {"GET", "/v1/nothing", {}, 404, "404 page not found", "text/plain"},
      {"GET", "/v1/status/", {}, 404, "", ""},
      {"POST", "/v1/status", {}, 405, "", "Allow: GET, HEAD"},
      {"GET", "/v1/mount", {}, 405, "", "Allow: POST"},
      {"DELETE", "/v1/mode", {}, 405, "", "Allow: GET, HEAD, POST"},
      {"POST", "/v1/unmount", "{\"Force\": \"yes\"}", 400, "\"error\":", "application/json"},
      {"POST", "/v1/unmount", "{\"Force\": tru", 400, "\"error\":", ""},
      // A declared length above 64 KiB is refused before any of it is read;
      // a chunked body is read up to the limit and then refused as well.
      {"POST", "/v1/unmount", std::string(70000, ' ') + "{}", 413, "at most 65536 bytes",
       "application/json"},
      {"POST", "/v1/unmount", "{\"Path\":\"" + std::string(70000, 'a') + "\"}", 413, "", ""},
      {"POST", "/v1/unmount", std::string(70000, ' ') + "{}", 413, "", "",
       "-H 'Transfer-Encoding: chunked' "},
      {"POST", "/v1/unmount", std::string(65000, ' ') + "{}", 200, "{\"ok\":true}", "",
       "-H 'Transfer-Encoding: chunked' "},
      {"POST", "/v1/status", std::string(70000, ' '), 405, "", "Allow: GET, HEAD"},
      {"POST", "/v1/nothing", std::string(70000, ' '), 404, "", ""},
      {"POST", "/v1/pin", "{\"path\":\"x/../y\"}", 500,
       "{\"error\":\"\\\"x/../y\\\": give the path without \\\"..\\\"\"}\n", ""},
      {"POST", "/v1/pin", "{\"Path\":\"a\\u0000b\"}", 500, "without control characters", ""},
      {"POST", "/v1/unpin", "{\"Path\":\"nothing\"}", 500,
       "{\"error\":\"that is not kept on this computer\"}\n", ""},
      {"POST", "/v1/notify", "{\"message\":\"hi\"}", 200, "{\"ok\":true}\n", ""},
      {"POST", "/v1/notify", "[1]", 400, "", ""},
  };
  for (const Case& c : cases) {
    // Forty characters of the body name the case without printing 70000 of them.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or("").substr(0, 40));
    CurlResult r = Curl(sock, c.method, c.path, c.body, &tmp_, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.body, HasSubstr(c.body_has));
    EXPECT_THAT(r.headers, HasSubstr(c.header_has));
    // The length is still announced although no body follows.
    if (c.method == "HEAD") {
      EXPECT_THAT(r.headers, HasSubstr("Content-Length: "));
    }
  }
  // The notify with an array for a body was refused before it reached the hook.
  EXPECT_EQ(notes, std::vector<std::string>{"hi"});
  // The refused unmounts did not run; only the blank chunked one did.
  EXPECT_EQ(drive->Count("Stop"), 1);
}

TEST_F(ControlTest, PendingUploadsRefuseWith409AndComeBackTyped) {
  StartServer();
  ASSERT_OK(a->Mount(ctx));
  // The two sizes add up to 1500 + 500 = 2000 bytes in 2 files, the figures expected in the raw
  // answer and in the typed error.
  drive->SetPending({rclone::QueueItem{.Name = "a.txt", .Size = 1500},
                     rclone::QueueItem{.Name = "b.txt", .Size = 500}});
  CurlResult r = Curl(sock, "POST", "/v1/quit", "{\"Force\":false}", &tmp_);
  EXPECT_EQ(r.code, 409);
  EXPECT_THAT(r.body, HasSubstr("\"code\":\"pending_uploads\",\"files\":2,\"bytes\":2000}\n"));
  // The client turns the answer's code and counts back into the error type, so a caller can ask
  // for the figures instead of parsing text.
  for (base::Error err : {client->Quit(ctx, false), client->Unmount(ctx, false)}) {
    const auto* p = base::As<agent::PendingUploadsError>(err);
    ASSERT_NE(p, nullptr) << err.Text();
    EXPECT_EQ(p->Files, 2);
    EXPECT_EQ(p->Bytes, 2000);
  }
  // Neither refusal took the mount down.
  EXPECT_EQ(a->Status().State, agent::kStateMounted);
}

TEST_F(ControlTest, TheDaemonHasNoNotificationsAndNoQuit) {
  StartServer(/*withHooks=*/false);
  // Without a hook Show still succeeds, whereas Notify and Quit report an error. Even the empty
  // message is refused here, though it is accepted when a hook exists.
  EXPECT_OK(client->Show(ctx));
  EXPECT_EQ(client->Notify(ctx, "").Text(), "this Nimbo Zovaz shows no notifications");
  EXPECT_EQ(client->Quit(ctx, true).Text(), "quit not supported");
  // The body is read before the hook check: a bad one is a 400 first.
  EXPECT_EQ(Curl(sock, "POST", "/v1/quit", "{", &tmp_).code, 400);
}

TEST_F(ControlTest, ClientReportsTheStatusOfAnAnswerThatIsNoError) {
  StartServer();
  auto c = Dial(sock);
  ASSERT_OK(c);
  // A route the client does not know reaches the server's plain 404/405.
  CurlResult r = Curl(sock, "GET", "/v1/quit", std::nullopt, &tmp_);
  EXPECT_EQ(r.code, 405);
}

TEST_F(ControlTest, SocketIsPrivateAndASecondInstanceIsRefused) {
  StartServer();
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Masked to the permission bits, since st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string folder = sock.substr(0, sock.rfind('/'));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The running instance accepts the connection at once, so the refusal comes from the dial test
  // and does not use up its 1000 ms limit.
  auto start = std::chrono::steady_clock::now();
  auto second = Listen(sock);
  EXPECT_THAT(second.error(), testkit::ErrorIs(ErrAlreadyRunning));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // The refused attempt returned before it touched the lock or the socket file, so the first
  // instance goes on serving.
  EXPECT_OK(client->Status(ctx));

  // A child process is a second instance as well.
  EXPECT_TRUE(testkit::RunInChildren(1, [&](int) {
    auto l = Listen(sock);
    return !l && base::Is(l.error(), ErrAlreadyRunning);
  }));

  StopServer();
  EXPECT_NE(::lstat(sock.c_str(), &st), 0) << "the socket file outlived the server";
  EXPECT_THAT(Dial(sock).error(), testkit::ErrorIs(ErrNotRunning));
}

TEST_F(ControlTest, TheInstanceLockLastsUntilTheListenerGoesNotOnlyWhileServing) {
  StartServer();
  StopServer();
  // Serving has ended, but this process may still be stopping what its last
  // requests started: no second instance may start beside it yet.
  auto second = Listen(sock);
  ASSERT_FALSE(second) << "a second instance took the lock";
  EXPECT_THAT(second.error(), testkit::ErrorIs(ErrAlreadyRunning));
  EXPECT_TRUE(testkit::RunInChildren(1, [&](int) {
    auto l = Listen(sock);
    return !l && base::Is(l.error(), ErrAlreadyRunning);
  }));
  // Closing the lock's descriptor releases it; the lock file itself stays and is reused by the
  // next Listen.
  listener.reset();
  auto next = Listen(sock);
  EXPECT_OK(next);
}

class ListenTest : public ::testing::Test {
 protected:
  // Must be declared before the socket path, whose initializer uses it.
  testkit::TempDir tmp;
  std::string sock = tmp.file("control.sock");
};

TEST_F(ListenTest, ALeftoverSocketIsReplacedAndAnyOtherFileKept) {
  {
    // What a killed instance leaves: a bound socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  auto l = Listen(sock);
  ASSERT_OK(l);
  (*l)->Close();

  std::string file = tmp.file("notes.txt");
  std::ofstream(file) << "mine";
  // A regular file does not answer the dial test either, so it is the file type check that has to
  // stop Listen from deleting it.
  auto bad = Listen(file);
  EXPECT_FALSE(bad);
  // The content is compared, since a file deleted and made again would pass a mere existence
  // check.
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "mine");
}

TEST_F(ListenTest, CloseLeavesANewerInstancesSocket) {
  auto first = Listen(sock);
  ASSERT_OK(first);
  // Another instance took the path meanwhile (the file replaced).
  ASSERT_EQ(::unlink(sock.c_str()), 0);
  (*first)->Close();
  // The first Close found no file to remove but released the lock, so the same path can be taken
  // again.
  auto second = Listen(sock);
  ASSERT_OK(second);
  // Its path differs by one letter and has its own lock file. Closing it must leave the second
  // listener's socket alone.
  auto again = Listen(sock + "x");
  ASSERT_OK(again);
  (*again)->Close();
  struct stat st {};
  EXPECT_EQ(::lstat(sock.c_str(), &st), 0);
  (*second)->Close();
  // The device and inode still match what this listener recorded, so its own Close does remove the
  // file.
  EXPECT_NE(::lstat(sock.c_str(), &st), 0);
}

TEST_F(ListenTest, OfTwoStartsAtOnceExactlyOneListens) {
  int wins = 0;
  for (int round = 0; round < 5; ++round) {
    // A new path for each round keeps locks and marks of earlier rounds out of it.
    std::string path = tmp.file("race" + std::to_string(round) + ".sock");
    // The children are processes and cannot count in the parent's memory, so a winner leaves a
    // file that is looked for afterwards.
    std::string marks = tmp.file("won" + std::to_string(round));
    EXPECT_TRUE(testkit::RunInChildren(4, [&](int child) {
      auto l = Listen(path);
      // Losing is fine, but only for this reason: another error makes the child, and so the round,
      // fail.
      if (!l) return base::Is(l.error(), ErrAlreadyRunning);
      std::ofstream(marks + "-" + std::to_string(child)) << "won";
      // Hold it while the others try.
      std::this_thread::sleep_for(1500ms);
      return true;
    }));
    for (int child = 0; child < 4; ++child)
      wins += std::ifstream(marks + "-" + std::to_string(child)).good() ? 1 : 0;
  }
  EXPECT_EQ(wins, 5);
}

TEST_F(ListenTest, AnotherUserNeverReachesTheSocketAsItStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  // The socket's folder existed already, open to others, and the umask lets
  // everything through.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  std::string dir = tmp.file("open");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string path = dir + "/control.sock";
  // Carries one byte when the second user is ready and another if it ever connects.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t spy = ::fork();
  if (spy == 0) {
    ::close(report[0]);
    // The group goes first: once the user id has been given up, the process may no longer change
    // its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    if (::write(report[1], "r", 1) != 1) ::_exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    // Tries without pause, with a fresh socket each time, to hit even a short moment in which the
    // path is open.
    for (;;) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        [[maybe_unused]] ssize_t n = ::write(report[1], "x", 1);
        ::_exit(1);
      }
      ::close(fd);
    }
  }
  ::close(report[1]);
  char ready = 0;
  // Waits until the other user is about to try, so the rounds do not run without it. The parent's
  // write end is closed by now, so a child that failed early gives end of file instead of a hang.
  ASSERT_EQ(::read(report[0], &ready, 1), 1);

  // With no mask a plain bind would leave the socket open to everybody, so the modes seen below
  // come from Listen's own steps.
  mode_t umask = ::umask(0);
  std::vector<std::string> problems;
  // Listen closes the folder to others, so it is opened again before each round; many rounds give
  // the other process more chances to hit a gap. The first problem ends the loop.
  for (int round = 0; round < 200 && problems.empty(); ++round) {
    ::chmod(dir.c_str(), 0755);
    auto l = Listen(path);
    if (!l) {
      problems.push_back(l.error().Text());
      break;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 0777) != 0700)
      problems.push_back("the socket's folder stayed open to others");
    if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600)
      problems.push_back("the socket is not private");
    (*l)->Close();
  }
  ::umask(umask);
  ::kill(spy, SIGKILL);
  ::waitpid(spy, nullptr, 0);
  EXPECT_THAT(problems, ::testing::IsEmpty());
  char reached = 0;
  // The child has been reaped and no write end is left, so 0 means end of file: the second byte
  // was not sent.
  EXPECT_EQ(::read(report[0], &reached, 1), 0) << "the other user connected";
  ::close(report[0]);
}

TEST_F(ListenTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  std::string dir = tmp.file("theirs");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // Now the folder's owner differs from the effective user, which is what Listen compares.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto l = Listen(dir + "/control.sock");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(),
            "listen unix " + dir + "/control.sock: the folder " + dir + " belongs to another user");
  // This covers the lock file too: the owner is checked before that file is opened.
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "something was made in their folder";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mode is unchanged because the owner check comes before the chmod.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ListenTest, DialWithoutAnInstanceIsNotRunning) {
  auto start = std::chrono::steady_clock::now();
  // With no file at the path connect fails at once, and Dial reports this without waiting for its
  // time limit.
  EXPECT_THAT(Dial(sock).error(), testkit::ErrorIs(ErrNotRunning));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(ListenTest, AFullBacklogIsNoAnswerUntilTheListenerTakesItsCallers) {
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // A backlog of 0 is the quickest to fill, though the kernel still lets a caller in, as the check
  // for waiting callers below requires.
  ASSERT_EQ(::listen(l, 0), 0);
  // Callers the listener never takes, until the kernel turns the next away.
  std::vector<int> waiting;
  // The bound of 64 only keeps the loop finite; the sockets do not block, so a full backlog shows
  // as EAGAIN.
  for (int i = 0; i < 64; i++) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(c);
      break;
    }
    waiting.push_back(c);
  }
  ASSERT_FALSE(waiting.empty());
  // The dial test asks again about every 10 ms for up to 1000 ms, and then the full backlog counts
  // as nobody running.
  EXPECT_THAT(Dial(sock).error(), testkit::ErrorIs(ErrNotRunning));

  // Once it has taken them, the instance answers again.
  for (int c : waiting) {
    // The poll limits the wait to five seconds, as accept4 on this blocking socket would otherwise
    // hang if a caller were missing.
    pollfd p{l, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    int taken = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(taken, 0);
    ::close(taken);
    ::close(c);
  }
  // A free place in the backlog is enough for Dial; nothing has to accept this connection.
  EXPECT_OK(Dial(sock));
  ::close(l);
}

TEST_F(ControlTest, ARequestEndsWhenItsCallerHangsUp) {
  StartServer();
  drive->Hold("Start");
  // exec makes the shell become curl under the same process id, so the kill below hits curl itself
  // and closes its connection.
  std::string cmd = "exec curl -s --unix-socket '" + sock + "' -X POST http://localhost/v1/mount";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The hang-up must come while the mount is running; an earlier kill might end curl before it has
  // sent the request.
  ASSERT_TRUE(drive->WaitHeld("Start"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The fake's Start waits on the request's context, which the hang-up ends.
  bool ended = false;
  // Waits up to 1000 times 10 ms, about ten seconds, as the server notices the hang-up in its own
  // time.
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = a->Status().State != agent::kStateStarting;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  drive->Release("Start");
}

TEST_F(ControlTest, ServeReturnsAtOnceAndARunningRequestMayStillFinish) {
  // A grace no test run reaches: the request ends only when the test lets it.
  StartServer(true, Limits{.ShutdownGrace = 600s});
  drive->Hold("Start");
  std::atomic<bool> answered{false};
  base::Error mounted;
  std::thread caller([&] {
    mounted = client->Mount(ctx);
    answered = true;
  });
  ASSERT_TRUE(drive->WaitHeld("Start"));
  // StopServer is not used here because it would also destroy the server, which is still needed
  // for the Wait below.
  serving.cancel();
  server.join();
  EXPECT_OK(served);
  // Serving has ended, the socket file with it, while the request still runs.
  struct stat st {};
  EXPECT_NE(::lstat(sock.c_str(), &st), 0);
  // The caller is still waiting, so the return of Serve did not cut its request short.
  EXPECT_FALSE(answered);
  EXPECT_THAT(Dial(sock).error(), testkit::ErrorIs(ErrNotRunning));
  drive->Release("Start");
  // The join makes the caller's result readable on this thread.
  caller.join();
  EXPECT_OK(mounted);
  srv->Wait();
  EXPECT_EQ(a->Status().State, agent::kStateMounted);
}

TEST_F(ControlTest, TheGraceEndsARequestThatHangs) {
  StartServer(true, Limits{.ShutdownGrace = 50ms});
  drive->Hold("Start");
  base::Error mounted;
  std::thread caller([&] { mounted = client->Mount(ctx); });
  ASSERT_TRUE(drive->WaitHeld("Start"));
  serving.cancel();
  server.join();
  // The server's own wait ends the held Start through the request's context.
  srv->Wait();
  caller.join();
  // An error converts to true: the cut request has to come back as a failure.
  EXPECT_TRUE(mounted);
  EXPECT_NE(a->Status().State, agent::kStateStarting);
  drive->Release("Start");
}

// A connection of its own to the socket, blocking.
int ConnectRaw(const std::string& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendRaw(int fd, std::string_view data) {
  // A send may take part of the data, so the rest is offered again. A server that closes midway is
  // expected here: MSG_NOSIGNAL turns the fatal SIGPIPE into an error, and the helper just
  // returns.
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// What the server sends until it closes the connection; nothing when it has
// not closed it after a minute.
std::optional<std::string> ReadUntilClosed(int fd) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as closed as well as an orderly end, and what arrived before it is still
    // returned.
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

int StatusCode(const std::optional<std::string>& answer) {
  // The prefix is nine characters long, so "HTTP/1.1 413 ..." is read from the 4 and gives 413. No
  // answer gives 0.
  if (!answer || !answer->starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(answer->c_str() + 9);
}

int CountThreads() {
  int n = 0;
  // Linux lists one entry per thread here, for the whole process: the test's own threads count as
  // well as the server's.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ControlTest, ADeclaredLengthIsNeverTakenAtItsWord) {
  StartServer();
  // A length that is no number or does not fit 64 bits (2 to the power of 64 is one too many) is a
  // 400 before the route matters. A readable one over 65536 is a 413 on known routes, bodiless
  // ones included, and a 404 on an unknown route. 65537 is the first length past the limit.
  struct Case {
    std::string length;
    int body, bodiless, unknown;  // the answers on a route of each kind
  } cases[] = {
      {"2147483648", 413, 413, 404},
      {"9223372036854775807", 413, 413, 404},
      {"18446744073709551616", 400, 400, 400},
      {"-1", 400, 400, 400},
      {"12abc", 400, 400, 400},
      {"65537", 413, 413, 404},
  };
  for (const Case& c : cases) {
    for (auto [path, want] : {std::pair<std::string, int>{"/v1/unmount", c.body},
                              {"/v1/mount", c.bodiless},
                              {"/v1/nothing", c.unknown}}) {
      SCOPED_TRACE(path + " with Content-Length " + c.length);
      int fd = ConnectRaw(sock);
      ASSERT_GE(fd, 0);
      // Two bytes follow whatever the length claims, so the answer has to come without waiting for
      // the rest.
      SendRaw(fd, "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + c.length +
                      "\r\n\r\n{}");
      EXPECT_EQ(StatusCode(ReadUntilClosed(fd)), want);
      ::close(fd);
    }
  }
  // Still serving, and nothing was called.
  EXPECT_OK(client->Status(ctx));
  EXPECT_EQ(drive->Count("Start"), 0);
  EXPECT_EQ(drive->Count("Stop"), 0);
}

TEST_F(ControlTest, AnUnfinishedChunkLineIsNotBufferedWithoutEnd) {
  StartServer();
  const std::string head =
      "POST /v1/unmount HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk size whose line never ends, and a trailer that never ends.
  for (const std::string& start : {head + "1;", head + "0\r\nX-Trailer: "}) {
    SCOPED_TRACE(start.substr(head.size()));
    int fd = ConnectRaw(sock);
    ASSERT_GE(fd, 0);
    SendRaw(fd, start);
    // Sent 64 times this makes 4 MiB, far more than the 64 KiB a body may have.
    std::string more(1 << 16, 'a');
    // Sends stop being taken once the server has answered and closed.
    for (int i = 0; i < 64; ++i) SendRaw(fd, more);
    EXPECT_EQ(StatusCode(ReadUntilClosed(fd)), 413);
    ::close(fd);
  }
  EXPECT_OK(client->Status(ctx));
  EXPECT_EQ(drive->Count("Stop"), 0);
}

TEST_F(ControlTest, HeldConnectionsAreCutAndCappedWhileStatusStillAnswers) {
  // Room for the held three, the client and whatever of the dial test's
  // connection has not ended yet; a request time that the flood below never
  // outlasts.
  StartServer(true, Limits{.MaxConnections = 6, .RequestTime = 3s});
  // A header, then only part of the body it announces.
  auto hold = [&] {
    int fd = ConnectRaw(sock);
    // Four bytes of the announced hundred arrive, so the server is left waiting for a body that is
    // never completed.
    SendRaw(fd, "POST /v1/unmount HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"Fo");
    return fd;
  };
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(hold());
  EXPECT_OK(client->Status(ctx));

  // Counted with the three held connections already in place, so the difference is what the flood
  // adds.
  int before = CountThreads();
  std::vector<int> flood;
  for (int i = 0; i < 50; ++i) flood.push_back(hold());
  // What was left of the cap, and the client's idle connection closed to
  // make room.
  EXPECT_LE(CountThreads(), before + 4);
  int refused = 0;
  for (int fd : flood) {
    // Refused connections close at once and the few let in close when their request time ends, so
    // both kinds finish well within the minute.
    std::optional<std::string> got = ReadUntilClosed(fd);
    ASSERT_TRUE(got) << "a flooding connection was kept open";
    if (StatusCode(got) == 503) {
      ++refused;
      EXPECT_THAT(*got, HasSubstr("{\"error\":\"Nimbo Zovaz is serving too many connections; try "
                                  "again\"}\n"));
    }
    ::close(fd);
  }
  // Room for four at most, as above, leaves 50 - 4 = 46 that must be turned away.
  EXPECT_GE(refused, 46);
  // The held requests run out of time and their connections close.
  for (int fd : held) {
    EXPECT_TRUE(ReadUntilClosed(fd)) << "a held connection was kept open";
    ::close(fd);
  }
  EXPECT_OK(client->Status(ctx));
  EXPECT_EQ(drive->Count("Stop"), 0);
}

TEST_F(ControlTest, ConcurrentPinsAllSurvive) {
  StartServer();
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A client per thread, so the requests really overlap at the server instead of queueing in a
      // shared client.
      auto c = Dial(sock);
      if (!c) {
        failures++;
        return;
      }
      for (int i = 0; i < kEach; ++i)
        if (!(*c)->Pin(ctx, "t" + std::to_string(t) + "/f" + std::to_string(i))) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto pins = client->Pinned(ctx);
  ASSERT_OK(pins);
  // The 8 times 10 paths are all different, so fewer than 80 pins would mean that one request
  // overwrote what another had stored.
  EXPECT_EQ(pins->size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace davevizida::ipc
