/*
 * Checks the HTTP client end to end over real sockets, along with the header and redaction helpers
 * it exposes. A typical test scripts answers on a local server, sends a request through one
 * client, reads the answer as a stream, and then compares what the server recorded with what
 * should have gone over the wire. Connection and request counts serve as evidence for reuse,
 * repeats and requests that must never leave. Cases the scripted server does not cover use a
 * hand-written socket peer, an openssl child process or a fake answer with no network at all.
 * Tests that stall the server mid-body hold it on gates, which have to open before the server is
 * destroyed.
 */
#include "internal/base/http.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/testkit/gate.h"
#include "internal/testkit/scripted_server.h"

// POSIX leaves it to the program to declare this; it is handed to posix_spawnp so that the openssl
// child inherits PATH and the rest of the environment.
extern char** environ;

namespace davevizida::base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::RecordedRequest;
using testkit::ScriptedResponse;
using testkit::ScriptedServer;

using testkit::Gate;

// Opens a gate when the test ends, even by a failed assertion, so that the
// server thread it holds can be joined.
struct OpenAtExit {
  // Declare the guard after the server. Locals are destroyed in reverse order, so the gate then
  // opens before the server's destructor runs; the gate itself must be declared before both.
  Gate& gate;
  ~OpenAtExit() { gate.Open(); }
};

// Fields other than status and body keep their defaults; callers adjust the returned copy before
// queuing it.
ScriptedResponse Answer(int status, std::string body = "") {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The value of a header as the client wrote it, with the name matched
// exactly (case included).
std::vector<std::string> RawValues(const RecordedRequest& req, std::string_view name) {
  // Repeated headers yield one element each, in wire order, so comparing with a one-element vector
  // also proves that a header was not sent twice.
  std::vector<std::string> out;
  for (const auto& [n, v] : req.rawHeaders)
    if (n == name) out.push_back(v);
  return out;
}

// Both names are canonicalised before the comparison, so a header that must be absent is found in
// whatever case it was written, such as "expect" or "EXPECT".
bool HasRawNameIgnoringCase(const RecordedRequest& req, std::string_view name) {
  for (const auto& [n, v] : req.rawHeaders)
    if (CanonicalHeaderKey(n) == CanonicalHeaderKey(name)) return true;
  return false;
}

// Bytes of a recognisable pattern, so that a lost or repeated piece shows.
char PatternByte(uint64_t i) {
  // The factor 7 steps through all 26 letters, and the i / 4096 term shifts the sequence by one
  // more letter at each 4096-byte block. Without the shift the text would repeat every 26 bytes
  // and a lost multiple of 26 would go unseen. Byte 0 is 'a', byte 1 is 'h', and byte 4096 is
  // (28672 + 1) % 26 = 21, 'v', where the plain sequence would give 'u'.
  return static_cast<char>('a' + (i * 7 + i / 4096) % 26);
}

// Makes a body source that appends one piece per call and returns whether more will follow. The
// last piece comes together with false: 64 MiB in 1 MiB pieces takes 64 calls, with no empty call
// at the end.
std::function<bool(std::string&)> PatternStream(uint64_t total, size_t piece) {
  // The counter lives on the heap because std::function copies its target: copies share one
  // position, and the lambda can advance it without being mutable.
  auto sent = std::make_shared<uint64_t>(0);
  return [=](std::string& out) {
    // The last piece may be shorter than the rest. The counter never passes total, so the unsigned
    // subtraction cannot wrap.
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece, total - *sent));
    for (size_t i = 0; i < n; ++i) out.push_back(PatternByte(*sent + i));
    *sent += n;
    return *sent < total;
  };
}

// Relies on the defaults of Request: method GET, no headers and no body. Without a ctx argument
// the request runs under a plain Context.
Result<std::unique_ptr<Response>> Get(HttpClient& client, const std::string& url,
                                      const Context& ctx = Context()) {
  Request req;
  req.url = url;
  return client.Do(ctx, req);
}

TEST(CanonicalHeaderKey, FollowsGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-OBJECT-META-color", "X-Object-Meta-Color"},
      {"etag", "Etag"},
      {"x-auth-token", "X-Auth-Token"},
      {"a--b", "A--B"},
      {"foo bar", "foo bar"},  // not a token: left alone
      {"", ""},
  };
  // The input is streamed into the message so that a failure names the row of the table that
  // caused it.
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Headers, CaseInsensitiveSetAddDel) {
  Headers h;
  h.Add("x-a", "1");
  h.Add("Content-Type", "text/plain");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("x-A"), (std::vector<std::string>{"1", "2"}));
  // Set collapses the two X-A entries into one at the position of the first, leaving X-A before
  // Content-Type although Content-Type was added before the second X-A.
  h.Set("x-a", "3");
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(h.Entries().front().first, "X-A");  // keeps its place
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(RedactURL, DropsQueryFragmentAndUserinfo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://h/p?temp_url_sig=abc", "https://h/p"},
      {"https://h/p#frag", "https://h/p"},
      {"https://user:secret@h:8080/p?x#y", "https://h:8080/p"},
      {"http://h?x=1", "http://h"},
      {"http://h/a@b", "http://h/a@b"},  // "@" in the path is not userinfo
      {"http://h/", "http://h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(RedactSecrets, ReplacesEveryRunThatASecretCovers) {
  struct Case {
    std::string text;
    // Views are enough here because the secrets are string literals, which outlive the table.
    std::vector<std::string_view> secrets;
    std::string want;
  } cases[] = {
      {"password Pw-9 too weak", {"Pw-9"}, "password [redacted] too weak"},
      {"tok and tok again", {"tok", ""}, "[redacted] and [redacted] again"},
      // One secret inside another, and two that overlap: one replacement.
      {"key abcdef!", {"cd", "abcdef"}, "key [redacted]!"},
      {"xabcdy", {"abc", "bcd"}, "x[redacted]y"},
      // Nothing matches inside the replacement text itself.
      {"a red b", {"red", "act"}, "a [redacted] b"},
      {"nothing here", {"zzz"}, "nothing here"},
      {"", {"a"}, ""},
  };
  // In "xabcdy" the secrets cover bytes 1 to 3 and 2 to 4, so the joined run 1 to 4 becomes a
  // single replacement between "x" and "y". The empty secret in the second row must not match at
  // every position.
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.text, c.secrets), c.want) << c.text;

  // Cut after four bytes: a secret that the cut would split goes whole,
  // whatever lies beyond the cut goes.
  EXPECT_EQ(RedactSecrets("ab tok1 cd", {"tok1"}, 4), "ab [redacted]");
  // The secret starts at byte 5, past the four kept bytes, so not even a replacement marker
  // appears. In the check above it starts at byte 3 and straddles the cut, hence the marker.
  EXPECT_EQ(RedactSecrets("abcd tok1", {"tok1"}, 4), "abcd");
  // With no secrets, keep is a plain truncation.
  EXPECT_EQ(RedactSecrets("abcdef", {}, 4), "abcd");
}

// Each row sends one request with the same three headers and then compares the recorded header
// names and values, the body framing and the body bytes.
TEST(HttpClient, SendsHeadersAsAGoClientWould) {
  ScriptedServer server;
  HttpClient client;
  struct Case {
    std::string method;
    Body body;
    // An absent length and a length of "0" are different expectations: GET, DELETE and HEAD
    // without a body send none, while PUT and POST send an explicit zero.
    std::string contentLength;  // "" = must be absent
    bool chunked;
  } cases[] = {
      {"GET", Body(), "", false},
      {"DELETE", Body(), "", false},
      {"HEAD", Body(), "", false},
      {"PUT", Body(), "0", false},
      {"POST", Body(), "0", false},
      {"PUT", Body::Bytes(""), "0", false},
      // Large enough that curl would ask for "100-continue" by default.
      {"PUT", Body::Bytes(std::string(3 << 20, 'x')), std::to_string(3 << 20), false},
      {"POST",
       Body::Reopenable(
           [] { return Result<std::unique_ptr<Reader>>(std::make_unique<StringReader>("chunky")); },
           -1),
       "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.contentLength);
    // The server lives across the rows, so the record is emptied first; otherwise the count of one
    // and the index 0 below would refer to earlier requests.
    server.ClearRequests();
    server.Enqueue(Answer(200, "ok"));
    Request req;
    req.method = c.method;
    req.url = server.URL() + "/x";
    req.body = c.body;
    // Written in lower case, yet looked up below by exact spelling, which proves that the
    // canonical form is what goes over the wire.
    req.header.Add("x-object-meta-color", "blue");
    req.header.Add("content-type", "text/plain");
    // libcurl reads a header line of the form "Name:" with nothing after it as an instruction to
    // drop that header, so an empty value needs separate handling to reach the server.
    req.header.Add("X-Empty", "");
    auto resp = client.Do(Context(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    (*resp)->Drain(1 << 20);
    ASSERT_EQ(server.RequestCount(), 1u);
    RecordedRequest got = server.Requests()[0];
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(RawValues(got, "X-Object-Meta-Color"), std::vector<std::string>{"blue"});
    EXPECT_EQ(RawValues(got, "Content-Type"), std::vector<std::string>{"text/plain"});
    EXPECT_EQ(RawValues(got, "X-Empty"), std::vector<std::string>{""});
    // libcurl adds Accept on its own, and Expect for large uploads; these checks hold only while
    // the client suppresses such defaults.
    EXPECT_FALSE(HasRawNameIgnoringCase(got, "Expect"));
    EXPECT_FALSE(HasRawNameIgnoringCase(got, "Accept"));
    EXPECT_FALSE(HasRawNameIgnoringCase(got, "User-Agent"));
    EXPECT_FALSE(HasRawNameIgnoringCase(got, "Accept-Encoding"));
    // An empty expectation covers both requests without a body and the chunked one, where a length
    // next to Transfer-Encoding would be contradictory framing.
    if (c.contentLength.empty())
      EXPECT_FALSE(got.header.Has("Content-Length"));
    else
      EXPECT_EQ(RawValues(got, "Content-Length"), std::vector<std::string>{c.contentLength});
    EXPECT_EQ(got.header.Get("Transfer-Encoding") == "chunked", c.chunked);
    if (!c.body.Empty() && c.method != "HEAD") {
      // Opening the same Body again after it was sent works because the rows use only replayable
      // bodies; a one-shot stream could not be compared this way.
      auto want = c.body.Open();
      ASSERT_TRUE(want);
      // At 4 MiB the buffer is larger than the biggest body, 3 MiB. The loop therefore always
      // offers free space, and a count of 0 can only mean the end of the body, not a full buffer.
      std::string bytes(4 << 20, '\0');
      size_t total = 0;
      for (;;) {
        auto n = (*want)->Read(bytes.data() + total, bytes.size() - total);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        total += *n;
      }
      bytes.resize(total);
      // Compared through EXPECT_TRUE, so a mismatch does not print megabytes of body into the log.
      EXPECT_TRUE(got.body == bytes);
    }
  }
}

TEST(HttpClient, SendsCallerAcceptAndUserAgent) {
  ScriptedServer server;
  server.Enqueue(Answer(204));
  HttpClient client;
  Request req;
  req.url = server.URL() + "/";
  req.header.Set("accept", "application/json");
  req.header.Set("user-agent", "davevizida/1");
  // A body length decides Content-Length, not the caller.
  req.header.Set("Content-Length", "99");
  auto resp = client.Do(Context(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  RecordedRequest got = server.Requests().at(0);
  EXPECT_EQ(RawValues(got, "Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(RawValues(got, "User-Agent"), std::vector<std::string>{"davevizida/1"});
  // The GET has no body, so no length is sent at all; the caller's 99 would otherwise leave the
  // server waiting for bytes that never come.
  EXPECT_FALSE(got.header.Has("Content-Length"));
}

TEST(HttpClient, RefusesHeaderInjection) {
  ScriptedServer server;
  HttpClient client;
  // One value carries a full CRLF and the other a bare LF, which lenient servers also accept as a
  // line end.
  for (std::string value : {"a\r\nX-Evil: 1", "a\nb"}) {
    Request req;
    req.url = server.URL() + "/";
    req.header.Set("X-Name", value);
    auto resp = client.Do(Context(), req);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Text(), HasSubstr("invalid header field value for \"X-Name\""));
  }
  // The refusal has to happen before anything is sent, so the server must not have seen even a
  // partial request.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpClient, SendsPathExactlyAsGiven) {
  ScriptedServer server;
  HttpClient client;
  // By default libcurl would turn "/a/../b" into "/b". The other targets check that an encoded
  // slash stays "%2F", in the path as well as in the query, since decoding it would name a
  // different object.
  for (std::string target : {"/a/../b", "/v1/AUTH_x/c/dir%2Fname/./x", "/c/o?prefix=a%2Fb&x=1"}) {
    server.ClearRequests();
    server.Enqueue(Answer(200));
    auto resp = Get(client, server.URL() + target);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(server.Requests().at(0).target, target);
  }
}

TEST(HttpClient, HandsRedirectsToTheCaller) {
  ScriptedServer server;
  ScriptedResponse r = Answer(302, "moved");
  r.headers = {{"Location", server.URL() + "/elsewhere"}};
  server.Enqueue(r);
  HttpClient client;
  auto resp = Get(client, server.URL() + "/here");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->status, 302);
  EXPECT_EQ((*resp)->statusText, "Found");
  EXPECT_EQ((*resp)->proto, "HTTP/1.1");
  EXPECT_EQ((*resp)->header.Get("location"), server.URL() + "/elsewhere");
  auto body = (*resp)->ReadAll(100);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "moved");
  // A single request shows that the Location was only reported, not fetched.
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(HttpClient, StatusHeadersAndLengths) {
  ScriptedServer server;
  HttpClient client;
  // The length is given explicitly because the bytes end in a NUL; built from the bare literal,
  // the string would stop there and hold three bytes instead of four.
  ScriptedResponse gz = Answer(200, std::string("\x1f\x8b\x08\x00", 4));
  // X-Timestamp appears twice so that the test can see both values kept apart and in order, rather
  // than joined or overwritten.
  gz.headers = {{"Content-Encoding", "gzip"}, {"X-Timestamp", "1.5"}, {"X-Timestamp", "2.5"}};
  server.Enqueue(gz);
  auto resp = Get(client, server.URL() + "/gz");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->contentLength, 4);
  EXPECT_EQ((*resp)->header.Values("x-timestamp"), (std::vector<std::string>{"1.5", "2.5"}));
  auto body = (*resp)->ReadAll(100);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::string("\x1f\x8b\x08\x00", 4));  // not decompressed

  ScriptedResponse chunked = Answer(404, "gone");
  chunked.chunked = true;
  server.Enqueue(chunked);
  resp = Get(client, server.URL() + "/c");
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->status, 404);
  EXPECT_EQ((*resp)->statusText, "Not Found");
  // Chunked framing announces no total, so the length is reported as unknown while the body can
  // still be read to its end.
  EXPECT_EQ((*resp)->contentLength, -1);
  EXPECT_EQ(*(*resp)->ReadAll(100), "gone");

  server.Enqueue(Answer(200, "twelve bytes"));
  Request head;
  head.method = "HEAD";
  head.url = server.URL() + "/h";
  resp = client.Do(Context(), head);
  ASSERT_TRUE(resp);
  // The answer to a HEAD reports the length the body would have, 12 for "twelve bytes", but
  // carries no body. Waiting for those 12 bytes would hang, so the read must end at once.
  EXPECT_EQ((*resp)->contentLength, 12);
  EXPECT_EQ(*(*resp)->ReadAll(100), "");
}

TEST(HttpClient, WaitsPastInterimAnswers) {
  // A peer that sends an interim 103 before the real answer, which the
  // scripted server has no form for.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for any free one; getsockname below writes the chosen port
  // back into addr for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::jthread peer([lfd] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buf[1024];
    // The end of the request headers can be split across several recv calls, so the search runs
    // over everything collected so far. A GET has no body, which makes the blank line the end of
    // the request.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    // Both answers go out in one send, so the client may find the final headers right behind the
    // interim ones in the same read. MSG_NOSIGNAL turns a write to a closed connection into an
    // error instead of a SIGPIPE that would kill the test process.
    std::string_view out =
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: yes\r\n\r\nok";
    (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  HttpClient client;
  {
    auto resp = Get(client, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ((*resp)->status, 200);
    EXPECT_EQ((*resp)->header.Get("X-Final"), "yes");
    // Link belongs to the 103 answer only; fields collected for an interim answer must be dropped
    // before the final ones are stored.
    EXPECT_FALSE((*resp)->header.Has("Link"));
    EXPECT_EQ(*(*resp)->ReadAll(100), "ok");
  }
  peer.join();
  ::close(lfd);
}

TEST(HttpClient, ReopensABodyForEachRequest) {
  ScriptedServer server;
  server.Enqueue(Answer(201));
  server.Enqueue(Answer(201));
  HttpClient client;
  int opens = 0;
  Request req;
  req.method = "PUT";
  req.url = server.URL() + "/obj";
  // The length 7 matches "payload". The callback builds a new reader on each call, so the second
  // request starts from the first byte again.
  req.body = Body::Reopenable(
      [&opens]() -> Result<std::unique_ptr<Reader>> {
        ++opens;
        return std::make_unique<StringReader>("payload");
      },
      7);
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(Context(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ((*resp)->status, 201);
  }
  // Exactly one open per request: more would mean a hidden second attempt, fewer that a used
  // reader was shared.
  EXPECT_EQ(opens, 2);
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "payload");
  EXPECT_EQ(got[1].body, "payload");
}

TEST(HttpClient, SendsAOneShotStreamOnce) {
  ScriptedServer server;
  server.Enqueue(Answer(201));
  HttpClient client;
  Request req;
  req.method = "PUT";
  req.url = server.URL() + "/obj";
  // With the length given as -1 the body goes out chunked, which the Transfer-Encoding check below
  // confirms.
  req.body = Body::Stream(std::make_unique<StringReader>(std::string(100000, 's')), -1);
  EXPECT_FALSE(req.body.Replayable());
  auto resp = client.Do(Context(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  (*resp)->Close();
  // Copies of a Body share the one stream, and the first request has already taken it. The second
  // Do must fail, and the count staying at one shows that no empty or partial PUT was sent in its
  // place.
  auto again = client.Do(Context(), req);
  EXPECT_FALSE(again);
  ASSERT_EQ(server.RequestCount(), 1u);
  RecordedRequest got = server.Requests()[0];
  EXPECT_EQ(got.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(got.body, std::string(100000, 's'));
}

TEST(HttpClient, FailingBodyEndsTheRequestWithItsError) {
  ScriptedServer server;
  server.Enqueue(Answer(201));
  // The same Error value is kept for the Is check at the end, which must find it through the
  // transport error wrapped around it.
  const Error diskGone = New("read /data/file: input/output error");
  // Delivers at most 10 bytes on the first read and fails on the second, so the error strikes in
  // mid-upload, after 10 of the 100 declared bytes.
  class Broken : public Reader {
   public:
    explicit Broken(Error e) : e_(std::move(e)) {}
    Result<size_t> Read(char* buf, size_t n) override {
      if (sent_) return Fail(e_);
      sent_ = true;
      std::memset(buf, 'x', std::min<size_t>(n, 10));
      return std::min<size_t>(n, 10);
    }

   private:
    Error e_;
    bool sent_ = false;
  };
  HttpClient client;
  Request req;
  req.method = "PUT";
  req.url = server.URL() + "/obj";
  req.body = Body::Stream(std::make_unique<Broken>(diskGone), 100);
  auto resp = client.Do(Context(), req);
  ASSERT_FALSE(resp);
  // The caller must be able to tell its own read failure from a network failure, so the original
  // error has to survive as the cause and not merely as text.
  EXPECT_TRUE(Is(resp.error(), diskGone)) << resp.error().Text();
  EXPECT_THAT(resp.error().Text(), HasSubstr("input/output error"));
}

TEST(HttpClient, RefusesABodyWhoseLengthDiffersFromTheDeclaredOne) {
  // A file that grew or shrank between its size being read and its upload.
  // The excess must not reach the server as the start of another request
  // on the kept connection, whose answer the next request would then read.
  struct Case {
    std::string data;
    int64_t length;
  };
  // The first row declares 3 bytes but supplies "abc" followed by a complete second request; the
  // second declares 10 and supplies only 3.
  for (const Case& c : {Case{"abcGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", 3}, Case{"abc", 10}}) {
    SCOPED_TRACE(c.length);
    ScriptedServer server;
    server.Route("", "/obj", [](const RecordedRequest&) { return Answer(201); });
    server.Route("GET", "/smuggled",
                 [](const RecordedRequest&) { return Answer(200, "smuggled"); });
    server.Route("GET", "/next", [](const RecordedRequest&) { return Answer(200, "next"); });
    HttpClient client;
    Request put;
    put.method = "PUT";
    put.url = server.URL() + "/obj";
    put.body = Body::Stream(std::make_unique<StringReader>(c.data), c.length);
    // Bounds the short row: a client that kept waiting for the 7 missing bytes would end here
    // instead of hanging. The check against ErrDeadlineExceeded below then makes sure that the
    // mismatch itself was detected.
    auto ctx = WithTimeout(Context(), std::chrono::seconds(10));
    auto resp = client.Do(ctx.ctx, put);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Text(), HasSubstr("ContentLength=" + std::to_string(c.length)));
    EXPECT_FALSE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().Text();

    // Sent through the same client, because the harm would show up here: on a connection left with
    // stray bytes, this request would read the answer meant for "/smuggled".
    Request next;
    next.url = server.URL() + "/next";
    auto got = client.Do(Context(), next);
    ASSERT_TRUE(got) << got.error().Text();
    auto body = (*got)->ReadAll(1000);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "next");
    for (const RecordedRequest& r : server.Requests()) EXPECT_NE(r.path, "/smuggled");
  }
}

TEST(HttpClient, StreamsALargeBodyThroughASmallBuffer) {
  constexpr uint64_t kTotal = 64ull << 20;
  ScriptedServer server;
  ScriptedResponse r;
  // Each piece is 1 MiB, sixteen times the client's 64 KiB buffer limit, so the transfer has to
  // pause and resume many times.
  r.stream = PatternStream(kTotal, 1 << 20);
  r.streamLength = static_cast<int64_t>(kTotal);
  server.Enqueue(r);
  ClientOptions options;
  options.bufferLimit = 64 * 1024;
  HttpClient client(options);
  auto resp = Get(client, server.URL() + "/big");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->contentLength, static_cast<int64_t>(kTotal));
  // Read sizes below, at and above the buffer limit, so that the paused
  // transfer is resumed from every state.
  const size_t sizes[] = {1, 4093, 64 * 1024, 1 << 20};
  // As large as the biggest read size in the list, so every call below fits.
  std::string buf(1 << 20, '\0');
  uint64_t total = 0;
  size_t round = 0;
  bool intact = true;
  for (;;) {
    // The sizes rotate: 1 byte, 4093, 64 KiB, 1 MiB, then 1 byte again. A read may return less
    // than it asked for, so the position in the pattern advances by the returned count.
    auto n = (*resp)->Read(buf.data(), sizes[round++ % std::size(sizes)]);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    // The comparison stops at the first wrong byte, and the result is asserted once after the loop
    // instead of once for each of 64 Mi bytes.
    for (size_t i = 0; i < *n && intact; ++i) intact = buf[i] == PatternByte(total + i);
    total += *n;
  }
  EXPECT_EQ(total, kTotal);
  EXPECT_TRUE(intact);
}

TEST(HttpClient, ReadAllStopsAtTheLimit) {
  ScriptedServer server;
  HttpClient client;
  // The two framings exercise different knowledge: a sized answer announces its 1000 bytes in
  // advance, a chunked one reveals its size only as data arrives.
  for (bool chunked : {false, true}) {
    ScriptedResponse r = Answer(200, std::string(1000, 'b'));
    r.chunked = chunked;
    // Queued twice, once for the read that exceeds the limit and once for the read that just fits.
    server.Enqueue(r);
    server.Enqueue(r);
    auto resp = Get(client, server.URL() + "/b");
    ASSERT_TRUE(resp);
    // One byte too many must be an error, never a silently shortened body. The limit is inclusive:
    // 1000 bytes with a limit of 1000 succeed below.
    auto over = (*resp)->ReadAll(999);
    EXPECT_FALSE(over);
    resp = Get(client, server.URL() + "/b");
    ASSERT_TRUE(resp);
    auto exact = (*resp)->ReadAll(1000);
    ASSERT_TRUE(exact) << exact.error().Text();
    EXPECT_EQ(exact->size(), 1000u);
  }
}

// A peer that declares a huge length and sends a few bytes.
class ShortBodyResponse : public Response {
 public:
  explicit ShortBodyResponse(std::string body) : body_(std::move(body)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once everything has been handed out, k is 0, which is the end-of-body signal readers expect.
    const size_t k = std::min(n, body_.size() - at_);
    body_.copy(buf, k, at_);
    at_ += k;
    return k;
  }
  void Drain(size_t) override {}
  void Close() override {}

 private:
  std::string body_;
  size_t at_ = 0;
};

TEST(HttpClient, ReadAllGrowsWithWhatArrivesNotWithTheDeclaredLength) {
  ShortBodyResponse r("[]");
  // Declares 256 MiB for a two-byte body. The limit passed to ReadAll is equally large, so the
  // declared length is not rejected and only the memory reserved for it is tested.
  r.contentLength = int64_t{256} << 20;
  Result<std::string> body = r.ReadAll(size_t{256} << 20);
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(*body, "[]");
  // Leaves room for a modest first buffer but fails if the declared length is reserved up front.
  EXPECT_LE(body->capacity(), size_t{64} << 10);
}

TEST(HttpClient, CancellationEndsABodyBeingRead) {
  // The gates come before the server so that they outlive its thread; the guards come after it so
  // that they open first on the way out.
  Gate release, firstPieceRead;
  ScriptedServer server;
  OpenAtExit openRelease{release}, openFirst{firstPieceRead};
  auto [ctx, cancel] = WithCancel(Context());
  ScriptedResponse r;
  // Declares 1 GiB while only 1000 bytes are ever supplied, so any end the client sees is
  // premature.
  r.streamLength = 1 << 30;
  int calls = 0;
  // The init-capture copies cancel because a structured binding cannot be captured directly before
  // C++20. The source runs on the server's side while the test thread is reading.
  r.stream = [&, cancel = cancel](std::string& out) {
    if (calls++ == 0) {
      out.assign(1000, 'x');
      return true;
    }
    // Once the client waits for more, end its context from here, and hold
    // the connection open until the test is over.
    firstPieceRead.Wait();
    cancel();
    release.Wait();
    return false;
  };
  server.Enqueue(r);
  HttpClient client;
  auto resp = Get(client, server.URL() + "/slow", ctx);
  ASSERT_TRUE(resp) << resp.error().Text();
  char buf[4096];
  size_t total = 0;
  Error err;
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof buf);
    if (!n) {
      err = n.error();
      break;
    }
    ASSERT_NE(*n, 0u) << "a cancelled transfer must not look complete";
    total += *n;
    // Opened only when all 1000 bytes have been read, so the cancellation cannot overtake them and
    // the exact total asserted below is reliable.
    if (total == 1000) firstPieceRead.Open();
  }
  release.Open();
  EXPECT_EQ(total, 1000u);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  const auto* te = As<TransportError>(err);
  ASSERT_NE(te, nullptr);
  // Cancellation by the caller is not a timeout; code that retries on timeouts must be able to
  // tell them apart.
  EXPECT_FALSE(te->Timeout());
  EXPECT_EQ(err.Text(), "Get \"" + server.URL() + "/slow\": context canceled");
  // Reading again keeps failing the same way.
  EXPECT_FALSE((*resp)->Read(buf, sizeof buf));
}

TEST(HttpClient, DeadlineEndsASlowAnswer) {
  ScriptedServer server;
  ScriptedResponse slow = Answer(200, "late");
  // The 30-second delay dwarfs the 100 ms deadline, so the failure cannot be confused with a slow
  // but successful answer.
  slow.delay = std::chrono::seconds(30);
  server.Enqueue(slow);
  HttpClient client;
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
  auto resp = Get(client, server.URL() + "/slow", ctx);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().Text();
  const auto* te = As<TransportError>(resp.error());
  ASSERT_NE(te, nullptr);
  EXPECT_TRUE(te->Timeout());
}

// Here the headers arrive in time, so Do succeeds and the deadline strikes later, in ReadAll; the
// context must stay tied to the answer after Do has returned.
TEST(HttpClient, DeadlineEndsAStalledBody) {
  Gate release;
  ScriptedServer server;
  OpenAtExit openRelease{release};
  ScriptedResponse r;
  // 1 MiB is declared and 1000 bytes are sent. The limit of ReadAll equals the declared length, so
  // the failure comes from the deadline and not from the size check.
  r.streamLength = 1 << 20;
  int calls = 0;
  r.stream = [&](std::string& out) {
    if (calls++ == 0) {
      out.assign(1000, 'x');
      return true;
    }
    release.Wait();  // stalls mid-body until the test is over
    return false;
  };
  server.Enqueue(r);
  HttpClient client;
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(200));
  auto resp = Get(client, server.URL() + "/stalled", ctx);
  ASSERT_TRUE(resp) << resp.error().Text();
  auto body = (*resp)->ReadAll(1 << 20);
  release.Open();
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrDeadlineExceeded)) << body.error().Text();
  const auto* te = As<TransportError>(body.error());
  ASSERT_NE(te, nullptr);
  EXPECT_TRUE(te->Timeout());
}

TEST(HttpClient, AnEndedContextSendsNothing) {
  ScriptedServer server;
  HttpClient client;
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before Do is called: the client has to look at the context first and not open a
  // request that it would then abort.
  cancel();
  auto resp = Get(client, server.URL() + "/", ctx);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpClient, ACutConnectionIsAnError) {
  ScriptedServer server;
  HttpClient client;
  struct Case {
    const char* name;
    bool chunked;
    // Number of body bytes sent before the connection is dropped. With 0, the headers still go
    // out, so Do succeeds even then and the failure appears only while reading.
    int64_t cutAfter;
  } cases[] = {{"sized body cut midway", false, 500},
               {"chunked body cut midway", true, 500},
               {"sized body cut before any byte", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse r = Answer(200, std::string(1000, 'c'));
    r.chunked = c.chunked;
    r.cutAfter = c.cutAfter;
    server.Enqueue(r);
    auto resp = Get(client, server.URL() + "/cut");
    ASSERT_TRUE(resp) << resp.error().Text();
    auto body = (*resp)->ReadAll(1 << 20);
    // For a chunked body the missing final chunk is the only sign of the cut, since no length was
    // announced. The message reads body->size() only when the assertion fails, that is, when there
    // is a body.
    ASSERT_FALSE(body) << "short body taken as complete: " << body->size() << " bytes";
    EXPECT_NE(As<TransportError>(body.error()), nullptr);
  }
}

TEST(HttpClient, ReusesConnectionsOnlyAfterTheWholeBody) {
  ScriptedServer server;
  HttpClient client;
  for (int i = 0; i < 3; ++i) server.Enqueue(Answer(200, "read to the end"));
  for (int i = 0; i < 3; ++i) {
    auto resp = Get(client, server.URL() + "/r");
    ASSERT_TRUE(resp);
    // Reading to the end is what releases the connection; the next round then finds it idle and
    // the connection count stays at one.
    ASSERT_TRUE((*resp)->ReadAll(100));
  }
  EXPECT_EQ(server.ConnectionCount(), 1u);

  // Drained: still reusable.
  server.Enqueue(Answer(200, "drained"));
  auto resp = Get(client, server.URL() + "/d");
  ASSERT_TRUE(resp);
  (*resp)->Drain(1 << 20);
  (*resp)->Close();
  server.Enqueue(Answer(200, "next"));
  resp = Get(client, server.URL() + "/n");
  ASSERT_TRUE(resp);
  EXPECT_EQ(*(*resp)->ReadAll(100), "next");
  EXPECT_EQ(server.ConnectionCount(), 1u);

  // Closed early: that connection must not carry the next request, which
  // would otherwise read the rest of the old body as its answer.
  server.Enqueue(Answer(200, std::string(4 << 20, 'z')));
  // The 4 MiB body exceeds the default buffer limit of 1 MiB, so after a read of at most 100 bytes
  // much of it is still outstanding when the answer is closed.
  resp = Get(client, server.URL() + "/big");
  ASSERT_TRUE(resp);
  char buf[100];
  ASSERT_TRUE((*resp)->Read(buf, sizeof buf));
  (*resp)->Close();
  server.Enqueue(Answer(200, "fresh"));
  resp = Get(client, server.URL() + "/after");
  ASSERT_TRUE(resp);
  EXPECT_EQ(*(*resp)->ReadAll(100), "fresh");
  // The first connection served everything up to the abandoned body; only the request after it
  // needed a second one.
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST(HttpClient, KeepsReusingConnectionsForEveryMethod) {
  ScriptedServer server;
  HttpClient client;
  // Mixes uploads, empty bodies and HEAD on one client, so that settings left over from one method
  // would upset the framing of the next.
  const std::pair<std::string, std::string> requests[] = {
      {"POST", "form"}, {"PUT", "object"}, {"PATCH", "p"}, {"DELETE", ""},
      {"POST", ""},     {"HEAD", ""},      {"GET", ""},
  };
  for (const auto& [method, body] : requests) {
    SCOPED_TRACE(method);
    server.Enqueue(Answer(200, "ok"));
    Request req;
    req.method = method;
    req.url = server.URL() + "/r";
    // An empty string in the table means no body at all, which is not the same as a body of zero
    // bytes.
    if (!body.empty()) req.body = Body::Bytes(body);
    auto resp = client.Do(Context(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    ASSERT_TRUE((*resp)->ReadAll(100));
  }
  EXPECT_EQ(server.RequestCount(), std::size(requests));
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST(HttpClient, SendsOnAFreshConnectionWhenTheKeptOneWasClosed) {
  ScriptedServer server;
  // The whole answer, then the server drops the connection without saying
  // so beforehand; the client has kept it for the next request.
  ScriptedResponse closing = Answer(200, "bye");
  // Equal to the length of "bye", so the body is complete and the read succeeds; only then does
  // the server drop the connection.
  closing.cutAfter = 3;
  server.Enqueue(closing);
  server.Enqueue(Answer(201));
  HttpClient client;
  auto resp = Get(client, server.URL() + "/first");
  ASSERT_TRUE(resp);
  EXPECT_EQ(*(*resp)->ReadAll(100), "bye");
  // Closed before the next request leaves: the client sees it and does not
  // send on it, so that even a request that must not be repeated goes out.
  server.WaitForClosedConnections(1);
  Request put;
  put.method = "PUT";
  put.url = server.URL() + "/obj";
  put.body = Body::Bytes("content");
  resp = client.Do(Context(), put);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->status, 201);
  auto got = server.Requests();
  // Two requests in total: the PUT arrived once, with its whole body, on the second connection.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].body, "content");
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

// A server that drops a kept connection after reading a request, before any
// byte of an answer. Only a request that is safe to repeat may go again on a
// fresh connection; any other must fail, so that it never reaches the server
// twice without the caller knowing.
TEST(HttpClient, RepeatsOnlyASafeRequestWhenAKeptConnectionDies) {
  using Drop = ScriptedResponse::Drop;
  struct Case {
    std::string method;
    std::string body;
    // True only for the four safe methods without a body. A GET with a body counts as unsafe, as
    // the last row shows.
    bool repeated;
  } cases[] = {
      {"GET", "", true},     {"HEAD", "", true},      {"OPTIONS", "", true},   {"TRACE", "", true},
      {"POST", "", false},   {"POST", "form", false}, {"PUT", "obj", false},   {"PUT", "", false},
      {"DELETE", "", false}, {"PATCH", "p", false},   {"GET", "query", false},
  };
  // An orderly close and a reset reach the client as different errors, and the rule for repeating
  // has to hold for both.
  for (Drop drop : {Drop::kClose, Drop::kReset}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + (c.body.empty() ? "" : " with a body") +
                   (drop == Drop::kClose ? ", closed" : ", reset"));
      ScriptedServer server;
      // Three answers are queued: one to warm up the connection, one that drops it, and a third
      // that is used only if the client sends the request again.
      server.Enqueue(Answer(200, "warm"));
      ScriptedResponse dropped;
      dropped.drop = drop;
      server.Enqueue(dropped);
      server.Enqueue(Answer(200, "again"));
      HttpClient client;
      {
        // Reading the answer to its end puts the connection back for reuse, and the next request
        // must meet the drop on that kept connection. On a new connection the case under test
        // would not arise.
        auto warm = Get(client, server.URL() + "/warm");
        ASSERT_TRUE(warm) << warm.error().Text();
        ASSERT_TRUE((*warm)->ReadAll(100));
      }

      Request req;
      req.method = c.method;
      // The token in the query lets the failing rows check that the error text does not repeat it.
      req.url = server.URL() + "/op?token=secret";
      if (!c.body.empty()) req.body = Body::Bytes(c.body);
      auto resp = client.Do(Context(), req);
      auto got = server.Requests();
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(got[1].method, c.method);
      EXPECT_EQ(got[1].body, c.method == "HEAD" ? "" : c.body);
      if (c.repeated) {
        ASSERT_TRUE(resp) << resp.error().Text();
        EXPECT_EQ((*resp)->status, 200);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[2].method, c.method);
        // The dropped request went out on the kept connection, the repeat on
        // a fresh one.
        EXPECT_EQ(server.ConnectionCount(), 2u);
      } else {
        ASSERT_FALSE(resp) << "sent again after the connection died";
        // The warm-up and the dropped request, nothing more: the third queued answer stayed
        // unused.
        EXPECT_EQ(got.size(), 2u);
        const auto* te = As<TransportError>(resp.error());
        ASSERT_NE(te, nullptr) << resp.error().Text();
        EXPECT_EQ(te->Method, c.method);
        // The failure the repeat would have hidden, as a fresh connection
        // that ends this way reports it.
        EXPECT_THAT(resp.error().Text(),
                    HasSubstr(drop == Drop::kClose ? "Empty reply from server"
                                                   : "Connection reset by peer"));
        EXPECT_THAT(resp.error().Text(), Not(HasSubstr("secret")));
      }
    }
  }
}

TEST(HttpClient, ServesManyThreadsAtOnce) {
  ScriptedServer server;
  // Answering with the query lets each caller verify that it received its own answer and not one
  // belonging to another thread.
  server.Route("GET", "/echo", [](const RecordedRequest& req) { return Answer(200, req.query); });
  HttpClient client;
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> ok{0};
  {
    // Leaving this block destroys the jthreads, which joins them, so the counter is final when it
    // is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes it while earlier threads
      // are still running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string q = std::to_string(t) + "-" + std::to_string(i);
          auto resp = Get(client, server.URL() + "/echo?" + q);
          // A failed request is simply not counted, so it shows up below as a total short of 8 *
          // 25 = 200.
          if (!resp) continue;
          auto body = (*resp)->ReadAll(100);
          if (body && *body == q) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Connections were kept: far fewer than one per request.
  EXPECT_LE(server.ConnectionCount(), static_cast<size_t>(kThreads * 2));
}

TEST(HttpClient, DialsAUnixSocket) {
  // The process id keeps parallel runs apart. The name is short because an AF_UNIX path must fit
  // into the small fixed array of sockaddr_un.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("dz-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "control.sock").string();
  {
    // The inner block ends the client and the server before the directory holding their socket is
    // removed.
    ScriptedServer server(path);
    server.Route("GET", "/v1/status",
                 [](const RecordedRequest&) { return Answer(200, R"({"state":"idle"})"); });
    ClientOptions options;
    options.unixSocket = path;
    HttpClient client(options);
    for (int i = 0; i < 2; ++i) {
      auto resp = Get(client, server.URL() + "/v1/status?verbose=1");
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ((*resp)->status, 200);
      EXPECT_EQ(*(*resp)->ReadAll(100), R"({"state":"idle"})");
    }
    // Only the path and query reach the server, just as over TCP; the socket path must not leak
    // into the request target.
    EXPECT_EQ(server.Requests().at(0).target, "/v1/status?verbose=1");
    EXPECT_EQ(server.ConnectionCount(), 1u);
  }
  std::filesystem::remove_all(dir);
}

// A TLS server on loopback: the openssl command's test server, with a
// certificate made for 127.0.0.1 and signed by nobody the system trusts.
class TlsPeer {
 public:
  // Creates the certificate, starts the server and learns its port. Any failure leaves the URL
  // empty instead of throwing, so a test must check URL() before using the peer.
  TlsPeer() {
    dir_ = std::filesystem::temp_directory_path() /
           ("dz-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    std::string key = (dir_ / "key.pem").string();
    // Waits for openssl to finish, since the server needs both files. The address goes into
    // subjectAltName because host verification of an IP address looks there; the certificate is
    // self-signed, so it can also serve as its own CA file.
    if (Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", key, "-out", cert_, "-days", "1", "-subj", "/CN=test peer",
             "-addext", "subjectAltName=IP:127.0.0.1"},
            nullptr) != 0)
      return;
    int out = -1;
    // Port 0 lets the kernel choose, which avoids clashes but means that the port has to be read
    // from the child's output. With -www the server answers requests with a status page, enough
    // for a complete HTTP exchange.
    pid_ = Spawn(
        {"openssl", "s_server", "-cert", cert_, "-key", key, "-accept", "127.0.0.1:0", "-www"},
        &out);
    if (pid_ <= 0) return;
    // It names its port once it listens: "ACCEPT 127.0.0.1:41633".
    std::string text;
    // Read byte by byte until a newline follows "ACCEPT". While the word is missing, the inner
    // find yields npos and a search from there fails too, so earlier lines do not end the loop. If
    // the child exits, read returns 0 and the loop ends without a port.
    char c;
    while (text.find('\n', text.find("ACCEPT")) == std::string::npos && ::read(out, &c, 1) == 1)
      text += c;
    ::close(out);
    // The last colon precedes the port: for the line above, atoi starts at "41633" and stops at
    // the newline.
    size_t colon = text.rfind(':');
    if (text.find("ACCEPT") != std::string::npos && colon != std::string::npos)
      url_ = "https://127.0.0.1:" + std::to_string(std::atoi(text.c_str() + colon + 1)) + "/";
  }
  // waitpid reaps the child so that no zombie is left, and the files are removed only after the
  // server using them has gone.
  ~TlsPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string URL() const { return url_; }
  std::string CertFile() const { return cert_; }

 private:
  // Starts a program found through PATH and returns its pid, or -1. With out set, the child's
  // stdout goes to a pipe whose read end the caller receives and must close; otherwise its stdout
  // is discarded.
  static pid_t Spawn(std::vector<std::string> args, int* out) {
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which is taken by value and so stays alive
    // until the spawn call has copied them.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (out != nullptr) {
      if (::pipe(fds) != 0) return -1;
      // The actions run in the child in the order they were added: stdout becomes the write end of
      // the pipe, then the read end, which the child has no use for, is closed.
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself rather than setting errno, so any nonzero
    // result means that no child was started.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end; while it stayed open, reading from a
    // child that had died would block instead of reporting the end.
    if (out != nullptr) {
      ::close(fds[1]);
      *out = fds[0];
    }
    return pid;
  }
  // Runs a program to its end and returns its exit code, or -1 when it could not be started or was
  // killed by a signal.
  static int Run(std::vector<std::string> args, int* out) {
    pid_t pid = Spawn(std::move(args), out);
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Shared by all instances, so that several peers in one process get separate directories.
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string cert_;
  std::string url_;
  // Stays at -1 when no server was started, and the destructor then signals nobody.
  pid_t pid_ = -1;
};

TEST(HttpClient, VerifiesTheServerCertificate) {
  TlsPeer peer;
  ASSERT_FALSE(peer.URL().empty()) << "the openssl test server did not start";
  {
    // Without a caFile only the system's authorities count, and none of them signed this
    // certificate.
    HttpClient client;
    auto resp = Get(client, peer.URL());
    ASSERT_FALSE(resp) << "an untrusted certificate was accepted";
    const auto* te = As<TransportError>(resp.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->CurlCode, 60) << resp.error().Text();  // peer verification failed
  }
  ClientOptions options;
  // The self-signed certificate acts as the authority that vouches for itself, so the same server
  // is now accepted with verification still on.
  options.caFile = peer.CertFile();
  HttpClient client(options);
  auto resp = Get(client, peer.URL());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_TRUE((*resp)->ReadAll(1 << 20));
}

TEST(HttpClient, TransportErrorHidesQueryAndPassword) {
  // A port that was free a moment ago and has no listener now.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 reserves a free port without listening on it; once the socket is closed, a
  // connection attempt there is refused at once, which gives a quick transport failure.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  HttpClient client;
  Request req;
  req.method = "POST";
  // Places a password in the userinfo and a signature in the query, and adds a fragment; all three
  // parts must be missing from the reported URL.
  req.url = "http://admin:hunter2@" + host + "/v1/x?temp_url_sig=s3cr3t#part";
  auto resp = client.Do(Context(), req);
  ASSERT_FALSE(resp);
  std::string text = resp.error().Text();
  // The method appears as "Post" rather than "POST", the form Go uses in its URL errors.
  EXPECT_THAT(text, HasSubstr("Post \"http://" + host + "/v1/x\": "));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  const auto* te = As<TransportError>(resp.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->URL, "http://" + host + "/v1/x");
  // A refused connection is neither a timeout nor a cancellation, and callers that sort failures
  // by these checks must see neither.
  EXPECT_FALSE(te->Timeout());
  EXPECT_FALSE(Is(resp.error(), ErrCanceled));
}

}  // namespace
}  // namespace davevizida::base
