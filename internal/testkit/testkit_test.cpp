/*
 * Tests a clock moved by hand and a scripted HTTP server. The clock tests park a second thread in
 * Sleep, wait until the clock counts it as a sleeper, then advance the time or cancel the context
 * and join. The server tests set up routes and queued answers first, then write raw request bytes
 * over a loopback socket and compare the answer's bytes. What the server understood is checked
 * last, through its recorded requests.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/testkit/fake_clock.h"
#include "internal/testkit/scripted_server.h"

namespace davevizida::testkit {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepEndsOnlyWhenAdvancedFarEnough) {
  FakeClock clock;
  base::Time start = clock.Now();
  auto steadyStart = clock.Steady();
  std::atomic<bool> woke{false};
  // Starts as an error, so the later check for no error also proves that Sleep returned and
  // assigned its result.
  base::Error err = base::New("not set");
  std::jthread sleeper([&] {
    err = clock.Sleep(base::Context(), 10s);
    woke = true;
  });
  // Advancing before the sleeper is registered could start its 10 s at the already moved time; it
  // would then never be released and join would hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(9s);
  // 9 s of the 10 s have passed, so the sleeper must still be counted; the next second reaches the
  // deadline exactly, which has to be enough.
  EXPECT_EQ(clock.Sleepers(), 1);
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  // err is a plain variable written by the other thread, so it may be read only after the join.
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_EQ(clock.Now().Sub(start), base::Duration(10s));
  EXPECT_EQ(clock.Steady() - steadyStart, std::chrono::seconds(10));
}

TEST(FakeClock, SleepEndsWithTheContext) {
  FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Error err;
  std::jthread sleeper([&] { err = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  sleeper.join();
  // The fake time never moved here, so the cancelled context alone ended the one-hour sleep.
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  // An ended context does not sleep at all, and a zero sleep returns at once.
  EXPECT_TRUE(base::Is(clock.Sleep(ctx, 1s), base::ErrCanceled));
  EXPECT_FALSE(clock.Sleep(base::Context(), 0s));
}

TEST(FakeClock, SetMovesTheWallClockOnly) {
  FakeClock clock(base::Time::Unix(1000, 0));
  auto steady = clock.Steady();
  clock.Set(base::Time::Unix(5000, 0));
  EXPECT_EQ(clock.Now().Unix(), 5000);
  // A wall clock jump of 4000 s must leave measured intervals alone.
  EXPECT_EQ(clock.Steady(), steady);
}

TEST(FakeClock, RecordingModeMovesByEachWaitAndKeepsThem) {
  FakeClock clock(base::Time::Unix(1000, 0), FakeClock::Mode::kRecord);
  auto steady = clock.Steady();
  EXPECT_FALSE(clock.Sleep(base::Context(), 2s));
  EXPECT_FALSE(clock.Sleep(base::Context(), 0s));
  EXPECT_FALSE(clock.Sleep(base::Context(), 500ms));
  clock.Advance(1s);
  // In this mode Sleep returns without another thread advancing the clock: 2 s + 0 s + 500 ms of
  // waits and the 1 s Advance make 3.5 s on both clocks.
  EXPECT_EQ(clock.Now().Sub(base::Time::Unix(1000, 0)), base::Duration(3500ms));
  EXPECT_EQ(clock.Steady() - steady, std::chrono::milliseconds(3500));
  // A wait whose context has ended is neither made nor recorded.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_TRUE(base::Is(clock.Sleep(ctx, 1h), base::ErrCanceled));
  // The zero wait is kept as an entry of its own, while Advance adds none.
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{2s, 0s, 500ms}));
  EXPECT_EQ(clock.Sleepers(), 0);
}

// A bare client socket, to see the server's answers byte for byte.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view s) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process. A failed ASSERT leaves only Send; the calling test goes on.
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Reads until `marker` was seen (or the connection ends).
  std::string ReadUntil(std::string_view marker) {
    // Searches what is already buffered before receiving, since one recv may bring more than one
    // answer. Bytes after the marker stay in in_ for the next call.
    while (in_.find(marker) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      in_.append(buf, static_cast<size_t>(n));
    }
    size_t end = in_.find(marker);
    // Without the marker the connection has ended or failed, and everything received so far is
    // handed out.
    end = end == std::string::npos ? in_.size() : end + marker.size();
    std::string out = in_.substr(0, end);
    in_.erase(0, end);
    return out;
  }
  // Asks for a marker that the text answers here do not contain, so reading goes on until the peer
  // closes. The NUL is built separately because a literal starting with one would convert to an
  // empty string, which is found at once.
  std::string ReadToEnd() { return ReadUntil(std::string(1, '\0') + "never"); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

TEST(ScriptedServer, RoutesThenQueueThen599) {
  ScriptedServer server;
  server.Route("GET", "/routed", [](const RecordedRequest& req) {
    ScriptedResponse r;
    r.body = "route saw " + req.query;
    return r;
  });
  ScriptedResponse first;
  first.status = 201;
  first.body = "first";
  ScriptedResponse second;
  second.status = 202;
  second.body = "second";
  server.Enqueue(first);
  server.Enqueue(second);

  RawClient c(server.Port());
  ASSERT_TRUE(c.connected());
  // Two requests on one kept connection; the route does not use up the
  // queue.
  c.Send("GET /routed?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  // The route fills in only the body; the 200 status and the length of 13 come from the server.
  EXPECT_EQ(c.ReadUntil("route saw a=1"),
            "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nroute saw a=1");
  c.Send("POST /q HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.ReadUntil("first"), "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nfirst");
  // An HTTP/1.0 request without keep-alive ends its connection.
  c.Send("GET /routed HTTP/1.0\r\n\r\n");
  // ReadToEnd returns only once the server has closed its side, so this also checks that the
  // connection really ends.
  EXPECT_NE(c.ReadToEnd().find("Connection: close"), std::string::npos);

  RawClient d(server.Port());
  d.Send("GET /q HTTP/1.1\r\n\r\n");
  // The routed requests left the queue alone, so its second answer is still there for a new
  // connection.
  EXPECT_NE(d.ReadUntil("second").find("202 Accepted"), std::string::npos);
  d.Send("GET /q HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string none = d.ReadToEnd();
  // Both queued answers are used up and no route matches. rfind from position 0 tests for a
  // prefix.
  EXPECT_EQ(none.rfind("HTTP/1.1 599 ", 0), 0u) << none;
  EXPECT_EQ(server.ConnectionCount(), 2u);

  auto got = server.Requests();
  // Routed, queued and unanswered requests are all recorded, in order of arrival: three from c,
  // then two from d.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].target, "/routed?a=1");
  EXPECT_EQ(got[0].path, "/routed");
  EXPECT_EQ(got[0].query, "a=1");
  EXPECT_EQ(got[1].body, "abc");
}

// The record the fakes share reads its header fields in any case, decodes
// the query and the body, and finds a bearer token.
TEST(RecordedRequest, ReadsHeadersQueryBodyAndToken) {
  ScriptedServer server;
  server.Enqueue({});
  server.Enqueue({});
  RawClient c(server.Port());
  c.Send(
      "POST /r?name=a+b%2Fc&flag=&name=second HTTP/1.1\r\nhost: x\r\n"
      "authorization: Bearer tok-1\r\ncontent-length: 13\r\n\r\n{\"n\":[1,\"x\"]}");
  EXPECT_NE(c.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  c.Send("GET /r?bad=%zz HTTP/1.1\r\nAuthorization: Basic eDp5\r\n\r\n");
  EXPECT_NE(c.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  const RecordedRequest& r = got[0];
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.Header("AUTHORIZATION"), "Bearer tok-1");
  EXPECT_EQ(r.Header("X-Missing"), "");
  EXPECT_EQ(r.Bearer(), "tok-1");
  // The plus becomes a space and %2F a slash, and the first of two equal names wins.
  EXPECT_EQ(r.Query("name"), "a b/c");
  // HasQuery tells a parameter with an empty value from an absent one; Query returns an empty
  // string for flag.
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_FALSE(r.HasQuery("other"));
  EXPECT_EQ(r.JSON(), base::Json::parse(R"({"n":[1,"x"]})"));
  // Not a bearer token, an unreadable query, no JSON body.
  EXPECT_EQ(got[1].Bearer(), "");
  EXPECT_FALSE(got[1].HasQuery("bad"));
  EXPECT_TRUE(got[1].JSON().is_null());
}

TEST(ScriptedServer, ReadsChunkedBodiesAndAnswersExpect) {
  ScriptedServer server;
  server.Enqueue({});
  RawClient c(server.Port());
  c.Send(
      "PUT /o HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ntransfer-encoding: chunked\r\n\r\n");
  // The body is held back until the interim answer arrives, so the server has to send it on the
  // headers alone.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // Chunks of 5 and 7 bytes join to the 12 of "hello, world"; the chunk extension and the trailer
  // must not end up in the body.
  c.Send("5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_NE(c.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "hello, world");
  EXPECT_EQ(got[0].header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(got[0].rawHeaders.at(0), (std::pair<std::string, std::string>{"host", "x"}));
}

TEST(ScriptedServer, SendsChunkedStreamedAndCutAnswers) {
  ScriptedServer server;
  ScriptedResponse chunked;
  chunked.body = "abc";
  chunked.chunked = true;
  server.Enqueue(chunked);
  ScriptedResponse streamed;
  int calls = 0;
  streamed.stream = [&calls](std::string& out) {
    out += "piece" + std::to_string(calls);
    // Returns whether another piece follows. The third call returns false, yet its piece2 is still
    // sent, before the closing zero chunk.
    return ++calls < 3;
  };
  server.Enqueue(streamed);
  ScriptedResponse cut;
  cut.body = "0123456789";
  cut.cutAfter = 4;
  server.Enqueue(cut);

  RawClient c(server.Port());
  c.Send("GET /1 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  c.Send("GET /2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            "6\r\npiece0\r\n6\r\npiece1\r\n6\r\npiece2\r\n0\r\n\r\n");
  c.Send("GET /3 HTTP/1.1\r\n\r\n");
  // The header promises 10 bytes, but the connection ends after 4, as a client would see a broken
  // download.
  EXPECT_EQ(c.ReadToEnd(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
}

}  // namespace
}  // namespace davevizida::testkit
