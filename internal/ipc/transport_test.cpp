/*
 * Tests the client side of HTTP over a local socket at two levels. An AnswerReader is first fed
 * raw answers by hand, cut into pieces of several sizes, so that a result which depends on how the
 * bytes arrive shows up. A Client then talks to a scripted server on a socket in a temporary
 * directory. Those tests set up an answer before they make the call, since the call blocks until
 * the answer, an error or the end of its context. They then check the value or the error's text
 * and, in some, what the server recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/http.h"
#include "internal/ipc/internal.h"
#include "internal/ipc/ipc.h"
#include "internal/testkit/gate.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scripted_server.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::ipc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::ScriptedResponse;

// Feeds the answer in pieces of the given size, then the connection's end.
base::Error ReadInPieces(AnswerReader& r, std::string_view bytes, size_t piece) {
  // The last piece may be shorter, as substr stops at the end of the bytes. With no bytes at all
  // the loop is skipped and End alone decides, which is how the empty reply is tested.
  for (size_t off = 0; off < bytes.size(); off += piece) {
    // The first failure is returned as it is and End is not called after it, so a test sees the
    // error of the piece that caused it.
    if (base::Error err = r.Feed(bytes.substr(off, piece))) return err;
  }
  return r.End();
}

// A piece of 1 puts a break inside each line ending and header name, while 1 << 20 is longer than
// any answer used here and so hands it over in a single Feed.
constexpr size_t kPieces[] = {1, 2, 7, 1 << 20};

TEST(AnswerReaderTest, TakesEveryFramingInAnyPieces) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
  };
  // The chunk sizes have to match the text by hand: 5 covers {"err and 7 covers or":1} with its
  // line feed, which join to the 12 bytes expected. The extension after the semicolon and the
  // trailer must leave no trace in the body.
  const Case cases[] = {
      {"a length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"ok\":true}\n", 200,
       "{\"ok\":true}\n"},
      {"chunked, with an extension and a trailer",
       "HTTP/1.1 409 Conflict\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;x=y\r\n{\"err\r\n7\r\nor\":1}\n\r\n0\r\nX-Trailer: 1\r\n\r\n",
       409, "{\"error\":1}\n"},
      {"until the connection closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n[1,2]\n", 200,
       "[1,2]\n"},
      {"an interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Internal Server Error\r\nContent-Length: "
       "2\r\n\r\n{}",
       500, "{}"},
      {"no body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, ""},
      {"bytes after the answer", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1HTTP/1.1 junk", 200,
       "1"},
  };
  for (const Case& c : cases) {
    for (size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      AnswerReader r(1 << 20);
      // Feeding does not stop once the answer is complete, so in the case with bytes after the
      // answer the reader must take the surplus without an error and without adding it to the
      // body.
      ASSERT_OK(ReadInPieces(r, c.bytes, piece));
      ASSERT_TRUE(r.Done());
      EXPECT_EQ(r.Status(), c.status);
      EXPECT_EQ(r.TakeBody(), c.body);
    }
  }
}

TEST(AnswerReaderTest, AnAnswerCutShortIsNeverASuccess) {
  struct Case {
    std::string bytes;
    std::string error;  // the start of the error's text
  };
  // The count in the length case is what is still owed: 10 bytes were promised and {"ok": is 6, so
  // 4 remain. A chunked answer has no total to count against, so both chunked cases share one
  // text, whether the cut falls between chunks or inside one.
  const Case cases[] = {
      {"", "Empty reply from server"},
      {"HTTP/1.1 200 OK\r\nContent-", "connection closed before the answer's headers"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"ok\":",
       "transfer closed with 4 bytes "
       "remaining to read"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",
       "transfer closed with outstanding read data remaining"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{}",
       "transfer closed with outstanding read data remaining"},
      {"HTTP/1.1 abc\r\n\r\n", "malformed HTTP answer: "},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP answer: "},
      {"xyz\r\n\r\n", "malformed HTTP answer: "},
      {"\r\n\r\n", "malformed HTTP answer: "},
      {"HTTP/1.1 020 OK\r\nContent-Length: 0\r\n\r\n", "malformed HTTP answer: status 020"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n12",
       "malformed HTTP answer: "},
  };
  for (const Case& c : cases) {
    for (size_t piece : kPieces) {
      SCOPED_TRACE(base::Quote(c.bytes) + ", pieces of " + std::to_string(piece));
      AnswerReader r(1 << 20);
      base::Error err = ReadInPieces(r, c.bytes, piece);
      // Only the start is compared, because some of the errors go on with details of the answer.
      EXPECT_THAT(err.Text(), StartsWith(c.error));
      EXPECT_FALSE(r.Done());
      // A broken answer must stay distinguishable from an oversized one, so this flag may not be
      // set here.
      EXPECT_FALSE(r.TooLarge());
    }
  }
}

TEST(AnswerReaderTest, ABodyAboveTheLimitIsRefusedHoweverItIsFramed) {
  constexpr size_t kLimit = 16;
  const std::string fits(kLimit, 'a'), over(kLimit + 1, 'a');
  auto withLength = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto chunked = [](const std::string& body) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // One byte per chunk keeps each chunk far below the limit. Only the running total can pass it,
    // at the 17th chunk.
    for (char c : body) out += std::string("1\r\n") + c + "\r\n";
    return out + "0\r\n\r\n";
  };
  auto untilClosed = [](const std::string& body) { return "HTTP/1.1 200 OK\r\n\r\n" + body; };
  // The unary plus turns each lambda, none of which captures anything, into a plain function
  // pointer. Without it the three have different types and cannot share one list.
  for (auto frame : {+withLength, +chunked, +untilClosed}) {
    for (size_t piece : kPieces) {
      SCOPED_TRACE(base::Quote(frame(over)) + ", pieces of " + std::to_string(piece));
      AnswerReader ok(kLimit);
      // A body of exactly 16 bytes must pass and one of 17 must fail, which pins the limit as
      // inclusive.
      ASSERT_OK(ReadInPieces(ok, frame(fits), piece));
      EXPECT_EQ(ok.TakeBody(), fits);
      AnswerReader refused(kLimit);
      EXPECT_EQ(ReadInPieces(refused, frame(over), piece).Text(),
                "answer body is larger than the limit of 16 bytes");
      EXPECT_TRUE(refused.TooLarge());
      EXPECT_FALSE(refused.Done());
    }
  }
  // A claim is refused before any byte of the body comes.
  AnswerReader claim(kLimit);
  EXPECT_TRUE(claim.Feed("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"));
  EXPECT_TRUE(claim.TooLarge());
  // A chunk line that never ends is not held without bound.
  AnswerReader line(kLimit);
  // The chunk's size of 1 is within the limit, so the error has to come from the length of the
  // unfinished line itself, which is 102 bytes with no line ending.
  base::Error err =
      line.Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(100, 'x'));
  EXPECT_TRUE(err);
}

// A client of a scripted server on a socket of its own.
class ClientTransportTest : public ::testing::Test {
 protected:
  // The server has to exist before Dial is called on its socket. A failed assertion here keeps the
  // test's body from running, so the tests can use client without a check.
  void SetUp() override {
    server = std::make_unique<testkit::ScriptedServer>(sock);
    auto c = Dial(sock);
    ASSERT_OK(c);
    client = std::move(*c);
  }
  static ScriptedResponse statusAnswer(bool chunked) {
    agent::Status st;
    st.Email = "ann@example.com";
    st.State = agent::kStateMounted;
    ScriptedResponse r;
    r.body = base::Marshal(agent::ToJSON(st)) + "\n";
    r.chunked = chunked;
    return r;
  }

  // The order of the members matters: sock is built from tmp, and destruction runs backwards, so
  // the client and the server are gone before the directory that holds their socket.
  testkit::TempDir tmp;
  std::string sock = tmp.file("s.sock");
  std::unique_ptr<testkit::ScriptedServer> server;
  std::unique_ptr<Client> client;
  base::Context ctx;
};

TEST_F(ClientTransportTest, AnswersComeWholeWithALengthOrChunked) {
  for (bool chunked : {false, true}) {
    server->Enqueue(statusAnswer(chunked));
    auto st = client->Status(ctx);
    ASSERT_OK(st);
    EXPECT_EQ(st->Email, "ann@example.com");
    EXPECT_EQ(st->State, agent::kStateMounted);
  }
  ScriptedResponse refusal;
  refusal.status = 409;
  refusal.chunked = true;
  refusal.body = R"({"error":"not yet","code":"pending_uploads","files":2,"bytes":2000})";
  server->Enqueue(refusal);
  // The refusal's code and counts must come back as a typed error and not just as text, so that a
  // caller can read the numbers. The path has a blank and a letter outside ASCII to check its way
  // through the JSON body.
  base::Error err = client->Pin(ctx, "Docs/ä b").error();
  const auto* pending = base::As<agent::PendingUploadsError>(err);
  ASSERT_NE(pending, nullptr) << err.Text();
  EXPECT_EQ(pending->Files, 2);
  EXPECT_EQ(pending->Bytes, 2000);

  std::vector<testkit::RecordedRequest> got = server->Requests();
  // Two status calls from the loop and the one pin, in the order they were made, so index 2 below
  // is the pin.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/v1/status");
  EXPECT_EQ(got[0].body, "");
  // A body goes with its length, and each request on a connection of its own.
  EXPECT_EQ(got[2].method, "POST");
  EXPECT_EQ(got[2].target, "/v1/pin");
  EXPECT_EQ(got[2].Header("Content-Length"), std::to_string(got[2].body.size()));
  EXPECT_EQ(got[2].JSON(), base::Json({{"Path", "Docs/ä b"}}));
  EXPECT_EQ(got[2].Header("Connection"), "close");
}

TEST_F(ClientTransportTest, AnAnswerAboveTheLimitIsRefused) {
  constexpr int64_t kLimit = 64 << 20;
  ScriptedResponse claim;
  // The header claims one byte more than the limit while the body is only 2 bytes, so the refusal
  // must rest on the claim. Waiting for the body would end in a different error.
  claim.headers = {{"Content-Length", std::to_string(kLimit + 1)}};
  claim.body = "{}";
  server->Enqueue(claim);
  EXPECT_EQ(client->Status(ctx).error().Text(),
            "answer body is larger than the limit of 67108864 bytes");

  // The same without a claim: a chunked answer that goes on past the limit.
  ScriptedResponse endless;
  int64_t sent = 0;
  // Each call adds 1 MiB. The result is still true at 64 MiB, which is the limit itself, and turns
  // false at 65 MiB, so the stream can pass the limit before it ends.
  endless.stream = [&sent](std::string& out) {
    out.append(1 << 20, ' ');
    sent += 1 << 20;
    return sent <= kLimit;
  };
  server->Enqueue(endless);
  EXPECT_EQ(client->Pending(ctx).error().Text(),
            "answer body is larger than the limit of 67108864 bytes");
}

TEST_F(ClientTransportTest, AServerThatEndsTheConnectionMidAnswerGivesAnError) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string error;
  };
  ScriptedResponse cut = statusAnswer(false);
  // The cut comes after 10 bytes of the body, hence the body's size minus 10 in the error expected
  // below.
  cut.cutAfter = 10;
  ScriptedResponse cutChunked = statusAnswer(true);
  cutChunked.cutAfter = 10;
  ScriptedResponse closed;
  closed.drop = ScriptedResponse::Drop::kClose;
  const Case cases[] = {
      {"cut in a body with a length", cut,
       "Get \"http://davevizida/v1/status\": transfer closed with " +
           std::to_string(cut.body.size() - 10) + " bytes remaining to read"},
      {"cut in a chunked body", cutChunked,
       "Get \"http://davevizida/v1/status\": transfer closed with outstanding read data "
       "remaining"},
      {"closed before any answer", closed,
       "Get \"http://davevizida/v1/status\": Empty reply from "
       "server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->Enqueue(c.answer);
    base::Result<agent::Status> st = client->Status(ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    // The text alone would not let a caller tell a failed connection from a refusal by the server,
    // so the type is checked as well.
    EXPECT_NE(base::As<base::TransportError>(st.error()), nullptr);
  }
}

TEST_F(ClientTransportTest, AServerThatNeverAnswersEndsWithTheContext) {
  testkit::Gate asked[2];
  std::atomic<int> calls{0};
  server->Route("GET", "/v1/status", [&](const testkit::RecordedRequest&) {
    // The first request opens gate 0 and the second gate 1. The minimum keeps the index inside the
    // array should more requests come.
    asked[std::min(calls++, 1)].Open();
    ScriptedResponse never;
    never.delay = 600s;  // the server's end wakes it
    return never;
  });
  base::CancelableContext limited = base::WithTimeout(ctx, 100ms);
  base::Result<agent::Status> st = client->Status(limited.ctx);
  EXPECT_THAT(st, testkit::ErrorIs(base::ErrDeadlineExceeded));
  EXPECT_EQ(st.error().Text(), "Get \"http://davevizida/v1/status\": context deadline exceeded");
  const auto* transport = base::As<base::TransportError>(st.error());
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->Timeout());

  base::CancelableContext canceled = base::WithCancel(ctx);
  std::thread user([&] {
    // Canceling waits until the server has the second request, so the call is interrupted while it
    // waits for an answer and not before it was sent. It needs a thread of its own because Status
    // blocks this one.
    if (asked[1].Wait()) canceled.cancel();
  });
  st = client->Status(canceled.ctx);
  user.join();
  EXPECT_THAT(st, testkit::ErrorIs(base::ErrCanceled));
  EXPECT_EQ(st.error().Text(), "Get \"http://davevizida/v1/status\": context canceled");

  // A context that has already ended sends nothing.
  size_t before = server->RequestCount();
  EXPECT_THAT(client->Mount(canceled.ctx), testkit::ErrorIs(base::ErrCanceled));
  EXPECT_EQ(server->RequestCount(), before);
}

TEST_F(ClientTransportTest, AnInstanceGoneAfterTheDialGivesAnError) {
  // The client was dialed while the server was up. Its next request has to connect again, and that
  // is where the failure shows, with the socket's path in the text.
  server.reset();
  base::Error err = client->Refresh(ctx);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("Post \"http://davevizida/v1/refresh\": dial " + sock + ": "));
  EXPECT_NE(base::As<base::TransportError>(err), nullptr);
}

TEST_F(ClientTransportTest, OneClientServesSeveralThreadsAtOnce) {
  // A route answers however many requests come, whereas a queued answer is set up for one call.
  server->Route("GET", "/v1/status",
                [](const testkit::RecordedRequest&) { return statusAnswer(true); });
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto st = client->Status(ctx);
        // The threads only count, and the verdict is given once after they are joined. The total
        // of 40 below is 4 threads with 10 calls each.
        if (!st || st->Email != "ann@example.com") failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server->RequestCount(), 40u);
}

}  // namespace
}  // namespace davevizida::ipc
