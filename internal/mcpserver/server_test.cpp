// The protocol core over a real pair of pipes: framing, the handshake, the
// refusals of bad messages, calls at once and their cancellation.
#include "internal/mcpserver/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/testkit/matchers.h"

namespace davevizida::mcpserver {
namespace {

using base::Json;

// Tools hold plain pointers to their records, so these live at namespace scope and outlast the
// servers built in the tests. The fourth field marks an argument as optional: the listing test
// expects "required" to hold just "text". An empty description, as for "loud", is left out of the
// schema.
const Record kEchoInput{{{"text", Kind::kString, "what to say back"},
                         {"times", Kind::kInteger, "how often", true},
                         {"loud", Kind::kBoolean, "", true}}};
const Record kEchoOutput{{{"said", Kind::kString}}};
const Record kWaitInput{{{"id", Kind::kString}}};

// A server with two tools: "echo" answers at once (or fails for "fail"),
// "wait" blocks until its context ends or the test releases it.
struct Fixture {
  // The "wait" handler keeps the address of this fixture, so a Fixture must stay where it was
  // built. Tests declare it before the Session, whose destructor joins the serving thread before
  // the mutex and the condition variable go away.
  Fixture() : server({"nimbo", "Nimbo Cloud Storage", "3.2.3"}, "Be kind.") {
    server.AddTool({"echo", "Echo", "Says it back.", &kEchoInput, &kEchoOutput,
                    Annotations{.ReadOnly = true},
                    [](const base::Context&, const Json& args) -> base::Result<Json> {
                      std::string text = args["text"];
                      // One tool covers three ends of a call: a returned error, a thrown exception
                      // and a plain answer. The arguments test expects the first to reach the
                      // client as its bare text and the second as "internal error: boom".
                      if (text == "fail") return base::Fail(base::New("it failed as asked"));
                      if (text == "throw") throw std::runtime_error("boom");
                      return Json{{"said", text}};
                    }});
    server.AddTool({"wait",
                    "",
                    "Waits.",
                    &kWaitInput,
                    &kEchoOutput,
                    {},
                    [this](const base::Context& ctx, const Json& args) -> base::Result<Json> {
                      std::unique_lock lock(mu);
                      // The counter only goes up, so a test that waits for waiting == 2 knows that
                      // two calls have entered the handler, not that they are still in it.
                      ++waiting;
                      cv.notify_all();
                      // The wait gives up the lock while it blocks, which lets several calls sit
                      // here at once and lets the test take the mutex to set released.
                      ctx.Wait(cv, lock, [&] { return released; });
                      // The context is looked at after the wait, whatever woke it, so a call that
                      // was both released and cancelled counts as cancelled.
                      if (ctx.Err()) {
                        ++cancelled;
                        cv.notify_all();
                        return base::Fail(ctx.Err());
                      }
                      return Json{{"said", args["id"]}};
                    }});
  }

  Server server;
  std::mutex mu;
  std::condition_variable_any cv;
  int waiting = 0;
  int cancelled = 0;
  bool released = false;
};

// One connection of the server over pipes, served on a thread.
class Session {
 public:
  // Makes two pipes and starts the server on its ends of them. The context is copied into the
  // thread, but the server is taken by reference and must outlive the session. With SIGPIPE
  // ignored, a write to a closed pipe returns an error and does not end the test program.
  explicit Session(const Server& server, const base::Context& ctx = base::Context()) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Of the first pipe the test keeps the write end and of the second the read end; the other two
    // ends belong to the serving thread.
    write_ = in[1];
    read_ = out[0];
    serverOut_ = out[1];
    thread_ = std::thread([&server, ctx, in0 = in[0], this] {
      // The result is written on the serving thread without a lock, so it may be read only after
      // the join, as Finish does. Closing the server's output afterwards is what lets NothingMore
      // see the end of the stream.
      result_ = server.Run(ctx, in0, serverOut_);
      ::close(in0);
      ::close(serverOut_);
      done_ = true;
    });
  }
  // The input is closed before the join because its end is what makes Run return; joining first
  // would wait forever on a server that is still reading.
  ~Session() {
    CloseInput();
    if (thread_.joinable()) thread_.join();
    ::close(read_);
  }

  // One write must take the whole text. A blocking pipe holds the writer until the reader has made
  // room, so a text larger than the pipe has to be sent while the server is reading.
  void Send(std::string_view text) {
    ASSERT_EQ(::write(write_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void SendLine(const Json& message) { Send(base::Marshal(message) + "\n"); }
  void CloseInput() {
    if (write_ >= 0) ::close(write_);
    // The -1 makes a second call do nothing. That matters because the destructor closes the input
    // again after Finish or NothingMore has done so.
    write_ = -1;
  }

  // The next line the server wrote, parsed; null when none comes in 10 s.
  Json Next() {
    for (;;) {
      size_t nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        // Only the first line is taken; bytes after it stay buffered for the next call, since one
        // read may bring several answers.
        buffered_.erase(0, nl + 1);
        auto doc = base::ParseJson(line);
        EXPECT_TRUE(doc.has_value()) << line;
        return doc ? *doc : Json();
      }
      pollfd p{read_, POLLIN, 0};
      // The ten seconds start afresh for each wait for bytes. A timeout, a failed read and the end
      // of the stream alike give a null value, which then fails the caller's comparison.
      if (::poll(&p, 1, 10000) <= 0) return Json();
      char buf[65536];
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) return Json();
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server wrote nothing more before it ended.
  bool NothingMore() {
    CloseInput();
    thread_.join();
    char buf[1];
    // Both places are checked: a surplus line may already sit in the buffer from an earlier read,
    // or still be in the pipe. The read gives 0 only at the end of the stream, which the join has
    // already ensured.
    return buffered_.empty() && ::read(read_, buf, 1) == 0;
  }
  base::Error Finish() {
    CloseInput();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  // Does the whole handshake: the request with id 0, its reply, then the notification. The
  // notification gets no answer, so the next call of Next belongs to the test's own request.
  Json Initialize(std::string_view version = "2025-11-25") {
    SendLine({{"jsonrpc", "2.0"},
              {"id", 0},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", version},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}});
    Json reply = Next();
    SendLine({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return reply;
  }

 private:
  int write_ = -1;
  int read_ = -1;
  int serverOut_ = -1;
  std::string buffered_;
  std::thread thread_;
  base::Error result_;
  std::atomic<bool> done_{false};
};

// Builds a tool call request but does not send it, so that tests can choose the id and match the
// answer to it.
Json call(int id, std::string name, Json arguments) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}

TEST(MCPProtocol, InitializeNegotiatesTheVersionAndTellsWhoTheServerIs) {
  // The first four cases are versions the server speaks and come back unchanged. The last two are
  // unknown to it, so the answer names the first entry of kProtocolVersions, "2025-11-25".
  struct Case {
    std::string asked, given;
  } cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},
               {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
               {"2024-10-07", "2025-11-25"}, {"1999-01-01", "2025-11-25"}};
  for (const Case& c : cases) {
    Fixture f;
    Session s(f.server);
    Json reply = s.Initialize(c.asked);
    // The whole reply is compared, so an added or missing field in the handshake fails the test
    // too.
    EXPECT_EQ(reply, Json::parse(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":")" +
                                 c.given + R"(","capabilities":{"tools":{"listChanged":false}},)" +
                                 R"("serverInfo":{"name":"nimbo","title":"Nimbo Cloud Storage",)" +
                                 R"("version":"3.2.3"},"instructions":"Be kind."}})"))
        << c.asked;
    EXPECT_OK(s.Finish());
  }
}

TEST(MCPProtocol, ListsToolsWithSchemasFromTheirRecords) {
  Fixture f;
  Session s(f.server);
  s.Initialize();
  s.SendLine({{"jsonrpc", "2.0"}, {"id", "l"}, {"method", "tools/list"}});
  Json reply = s.Next();
  // Index 0 is "echo" because tools are listed in the order they were added. The single annotation
  // shows that hints left unset are not sent as false.
  EXPECT_EQ(reply["result"]["tools"][0], Json::parse(R"({
    "name": "echo", "title": "Echo", "description": "Says it back.",
    "inputSchema": {"type": "object", "properties": {
        "text": {"type": "string", "description": "what to say back"},
        "times": {"type": "integer", "description": "how often"},
        "loud": {"type": "boolean"}},
      "required": ["text"], "additionalProperties": false},
    "outputSchema": {"type": "object", "properties": {"said": {"type": "string"}},
      "required": ["said"], "additionalProperties": false},
    "annotations": {"readOnlyHint": true}})"));
  // No hint named: no annotations at all; no title: none sent.
  EXPECT_FALSE(reply["result"]["tools"][1].contains("annotations"));
  EXPECT_FALSE(reply["result"]["tools"][1].contains("title"));
}

// The expected id is the request's own where it could be read and is a string or whole number. A
// line that does not parse, a batch, a null id and the id 1.5 are answered with a null id.
TEST(MCPProtocol, BadMessagesGetTheirErrorAndTheConnectionGoesOn) {
  struct Case {
    std::string line;
    Json id;
    int code;
  } cases[] = {
      {"this is not json", nullptr, kParseError},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"", nullptr, kParseError},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr, kInvalidRequest},
      {R"("ping")", nullptr, kInvalidRequest},
      {R"({"id":2,"method":"ping"})", 2, kInvalidRequest},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 3, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", nullptr, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":4})", 4, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", 5, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})", 6, kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":[1]})", 7, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"nope"}})", 8,
       kInvalidParams},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"arguments":{}}})", 9,
       kInvalidParams},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"echo","arguments":[]}})",
       10, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":11,"method":"initialize","params":{}})", 11, kInvalidParams},
  };
  Fixture f;
  Session s(f.server);
  // The handshake comes first, since otherwise requests such as an unknown method would be refused
  // for coming too early and not for the fault under test.
  s.Initialize();
  for (const Case& c : cases) {
    s.Send(c.line + "\n");
    Json reply = s.Next();
    EXPECT_EQ(reply["jsonrpc"], "2.0") << c.line;
    EXPECT_EQ(reply["id"], c.id) << c.line;
    EXPECT_EQ(reply["error"]["code"], c.code) << c.line << "\n" << reply.dump();
    EXPECT_TRUE(reply["error"]["message"].is_string()) << c.line;
  }
  // A normal answer after the whole table shows that none of the bad lines ended the connection or
  // left a stray reply behind.
  s.SendLine({{"jsonrpc", "2.0"}, {"id", 99}, {"method", "ping"}});
  EXPECT_EQ(s.Next(), Json::parse(R"({"jsonrpc":"2.0","id":99,"result":{}})"));
}

TEST(MCPProtocol, NotificationsAndAnswersAreNeverAnswered) {
  Fixture f;
  Session s(f.server);
  s.Initialize();
  // In turn: an unknown notification, a message with neither version nor id, a cancellation for a
  // call that does not exist, an answer to a request the server never made, and blank lines.
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/whatever"})"
         "\n"
         R"({"method":"no version at all"})"
         "\n"
         R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":42}})"
         "\n"
         R"({"jsonrpc":"2.0","id":5,"result":{}})"
         "\n\n   \n");
  // This waits for the server to end before it looks, so a late answer would be caught as well.
  EXPECT_TRUE(s.NothingMore());
}

TEST(MCPProtocol, RequestsBeforeInitializeAreRefusedButPingIsAnswered) {
  Fixture f;
  Session s(f.server);
  s.SendLine({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  EXPECT_EQ(s.Next()["error"]["code"], kInvalidRequest);
  // The call is refused with a protocol error and the tool does not run. The same call succeeds
  // below as id 4, once the handshake is done.
  s.SendLine(call(2, "echo", {{"text", "hi"}}));
  EXPECT_EQ(s.Next()["error"]["code"], kInvalidRequest);
  s.SendLine({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}});
  EXPECT_EQ(s.Next()["result"], Json::object());
  s.Initialize();
  s.SendLine(call(4, "echo", {{"text", "hi"}}));
  EXPECT_EQ(s.Next()["result"]["structuredContent"], Json({{"said", "hi"}}));
}

// The mistakes come back as a result with isError set and not as a JSON-RPC error. The last two
// cases have arguments that fit and fail inside the handler, which takes the same form. A null
// "text" counts as the wrong type, not as missing.
TEST(MCPProtocol, ArgumentsThatDoNotFitAreAToolErrorBeforeTheHandlerRuns) {
  struct Case {
    Json arguments;
    std::string text;
  } cases[] = {
      {Json::object(), "invalid arguments: missing argument \"text\""},
      {{{"text", "a"}, {"extra", 1}}, "invalid arguments: unknown argument \"extra\""},
      {{{"text", 5}}, "invalid arguments: \"text\" must be a string"},
      {{{"text", "a"}, {"times", "5"}}, "invalid arguments: \"times\" must be an integer"},
      {{{"text", "a"}, {"times", 1.5}}, "invalid arguments: \"times\" must be an integer"},
      {{{"text", "a"}, {"loud", 1}}, "invalid arguments: \"loud\" must be true or false"},
      {{{"text", nullptr}}, "invalid arguments: \"text\" must be a string"},
      {{{"text", "fail"}}, "it failed as asked"},
      {{{"text", "throw"}}, "internal error: boom"},
  };
  Fixture f;
  Session s(f.server);
  s.Initialize();
  int id = 1;
  for (const Case& c : cases) {
    s.SendLine(call(id, "echo", c.arguments));
    Json reply = s.Next();
    EXPECT_EQ(reply["id"], id) << c.arguments.dump();
    EXPECT_EQ(reply["result"],
              Json({{"content", {{{"type", "text"}, {"text", c.text}}}}, {"isError", true}}))
        << c.arguments.dump();
    ++id;
  }
  // A whole number written with a zero fraction is an integer.
  s.SendLine(call(id, "echo", {{"text", "ok"}, {"times", 2.0}}));
  // A successful answer carries the output record twice: as JSON text in the content and as
  // structuredContent.
  EXPECT_EQ(s.Next()["result"],
            Json::parse(R"({"content":[{"type":"text","text":"{\"said\":\"ok\"}"}],)"
                        R"("structuredContent":{"said":"ok"}})"));
}

TEST(MCPProtocol, InvalidUTF8IsReadAsAReplacementCharacter) {
  Fixture f;
  Session s(f.server);
  s.Initialize();
  // The line is written by hand so that the bad bytes reach the server as they are. The literal is
  // split after \xfe because a hex escape would otherwise take the following "b" as another digit.
  // The two bad bytes in a row become a single U+FFFD.
  s.Send(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\","
      "\"arguments\":{\"text\":\"a\xff\xfe"
      "b\"}}}\n");
  EXPECT_EQ(s.Next()["result"]["structuredContent"]["said"], "a\uFFFDb");
}

TEST(MCPProtocol, AnOverlongLineIsRefusedAndSkipped) {
  Fixture f;
  Session s(f.server);
  s.Initialize();
  std::string big =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":"
      "\"echo\",\"arguments\":{\"text\":\"" +
      std::string(kMaxMessageBytes + 10, 'x') + "\"}}}\n";
  // The line is over 4 MiB, more than a pipe normally holds, so it is written on a second thread
  // while this one waits for the answer.
  std::thread writer([&] { s.Send(big); });
  Json reply = s.Next();
  // The join comes before the next send, so that the ping cannot land in the middle of the long
  // line.
  writer.join();
  EXPECT_EQ(reply["id"], nullptr);
  EXPECT_EQ(reply["error"]["code"], kParseError);
  s.SendLine({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}});
  // Getting the ping's answer next shows that the rest of the long line was dropped and not read
  // as further messages.
  EXPECT_EQ(s.Next()["id"], 2);
}

TEST(MCPProtocol, CallsRunAtOnceAndACancelledOneIsNotAnswered) {
  Fixture f;
  Session s(f.server);
  s.Initialize();
  s.SendLine(call(1, "wait", {{"id", "first"}}));
  s.SendLine(call(2, "wait", {{"id", "second"}}));
  {
    std::unique_lock lock(f.mu);
    // Both calls must be inside the handler before anything else is sent; this proves that they
    // run at the same time and that the cancellation meets a running call.
    ASSERT_TRUE(f.cv.wait_for(lock, std::chrono::seconds(10), [&] { return f.waiting == 2; }));
  }
  // While both wait, other requests are answered.
  s.SendLine(call(3, "echo", {{"text", "meanwhile"}}));
  EXPECT_EQ(s.Next()["id"], 3);
  s.SendLine({{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", 1}, {"reason", "no longer needed"}}}});
  {
    std::unique_lock lock(f.mu);
    // The first call must have ended as cancelled before released is set, so that the count shows
    // the cancellation alone woke it.
    ASSERT_TRUE(f.cv.wait_for(lock, std::chrono::seconds(10), [&] { return f.cancelled == 1; }));
    f.released = true;
  }
  f.cv.notify_all();
  Json reply = s.Next();
  EXPECT_EQ(reply["id"], 2);
  EXPECT_EQ(reply["result"]["structuredContent"]["said"], "second");
  // Call 1 must leave no answer at all, not even an error.
  EXPECT_TRUE(s.NothingMore());
}

TEST(MCPProtocol, CallsBeyondTheLimitAreRefusedAndTheRunningOnesAnswered) {
  Fixture f;
  Session s(f.server);
  s.Initialize();
  const int limit = static_cast<int>(kMaxRunningCalls);
  for (int i = 1; i <= limit; ++i) s.SendLine(call(i, "wait", {{"id", std::to_string(i)}}));
  {
    std::unique_lock lock(f.mu);
    // Only when all the calls are in the handler is the limit surely reached, so that the next one
    // has to be refused.
    ASSERT_TRUE(
        f.cv.wait_for(lock, std::chrono::seconds(30), [&] { return f.waiting == limit; }));
  }
  s.SendLine(call(limit + 1, "wait", {{"id", "one too many"}}));
  // The refusal is the only message that can arrive here, since the other calls stay blocked until
  // released is set below.
  Json refused = s.Next();
  EXPECT_EQ(refused["id"], limit + 1);
  EXPECT_EQ(refused["error"]["code"], kServerBusy);
  {
    std::lock_guard lock(f.mu);
    f.released = true;
  }
  f.cv.notify_all();
  // Answers may come in any order, so the ids are gathered in a set; 64 distinct ones mean that no
  // call was lost or answered twice.
  std::set<int> answered;
  for (int i = 0; i < limit; ++i) answered.insert(s.Next()["id"].get<int>());
  EXPECT_EQ(answered.size(), kMaxRunningCalls);
}

TEST(MCPProtocol, TheEndOfInputCancelsRunningCallsAndIsNoError) {
  Fixture f;
  Session s(f.server);
  s.Initialize();
  s.SendLine(call(1, "wait", {{"id", "x"}}));
  {
    std::unique_lock lock(f.mu);
    ASSERT_TRUE(f.cv.wait_for(lock, std::chrono::seconds(10), [&] { return f.waiting == 1; }));
  }
  // A last line cut short is no message.
  s.Send(R"({"jsonrpc":"2.0","id":2,"method":"pi)");
  EXPECT_OK(s.Finish());
  // No lock is needed, because Finish has joined the serving thread and Run waits for its calls
  // before it returns.
  EXPECT_EQ(f.cancelled, 1);
}

TEST(MCPProtocol, TheEndOfTheContextEndsTheConnectionWithItsError) {
  Fixture f;
  base::CancelableContext ctx = base::WithCancel(base::Context());
  Session s(f.server, ctx.ctx);
  s.Initialize();
  s.SendLine(call(1, "wait", {{"id", "x"}}));
  {
    std::unique_lock lock(f.mu);
    ASSERT_TRUE(f.cv.wait_for(lock, std::chrono::seconds(10), [&] { return f.waiting == 1; }));
  }
  // The cancel must come before Finish closes the input, since the end of input alone would end
  // Run without an error.
  ctx.cancel();
  EXPECT_THAT(s.Finish(), testkit::ErrorIs(base::ErrCanceled));
  EXPECT_EQ(f.cancelled, 1);
}

// The pipes are made by hand because a Session keeps the read end of the output open, and here it
// has to be closed before the server writes.
TEST(MCPProtocol, AClientThatStopsReadingEndsTheConnection) {
  Fixture f;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::signal(SIGPIPE, SIG_IGN);
  ::close(out[0]);
  // A ping is enough to force a write, as it is answered even before the handshake.
  std::string init = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                     "\n";
  ASSERT_GT(::write(in[1], init.data(), init.size()), 0);
  // Run is called on the test's own thread. The input's write end is still open, so only the
  // failed write can make it return.
  base::Error err = f.server.Run(base::Context(), in[0], out[1]);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("write to the client"));
  for (int fd : {in[0], in[1], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace davevizida::mcpserver
