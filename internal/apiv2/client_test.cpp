/*
 * Checks how the request core chooses its base address, words its errors and sorts the outcomes of
 * a request. The first tests call the free functions directly and need no server. The SendTest
 * fixture starts a FakeService, points a Client at it, and sends requests for /probe whose answers
 * are set beforehand by a route or an injected fault. A Probe record shows afterwards whether the
 * decoder ran, and the recorded requests show what went over the wire. Errors are examined by type
 * through their wrappers, because an Unreachable can carry a Problem, a context error or a
 * transport error inside.
 */
#include "internal/apiv2/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/base/http.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/version/version.h"

namespace davevizida::apiv2 {
namespace {

using testkit::account::FakeService;
using testkit::account::Fault;
using testkit::account::Reply;
using namespace std::chrono_literals;

// Sets or clears the base-address variable for one test and restores it.
class EnvGuard {
 public:
  explicit EnvGuard(const char* value) {
    // The value is copied into a string at once, because a later setenv or unsetenv may invalidate
    // the pointer that getenv returned.
    if (const char* old = std::getenv(kBaseURLEnv)) old_ = old;
    if (value != nullptr)
      setenv(kBaseURLEnv, value, 1);
    else
      unsetenv(kBaseURLEnv);
  }
  ~EnvGuard() {
    if (old_)
      setenv(kBaseURLEnv, old_->c_str(), 1);
    else
      unsetenv(kBaseURLEnv);
  }

 private:
  // Holds nothing when the variable was unset before the test, so that the destructor can tell
  // that state from a variable set to an empty string.
  std::optional<std::string> old_;
};

TEST(BaseURLTest, EnvironmentThenConfigurationThenBuiltIn) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* configured;
    std::string want;
  } cases[] = {
      {"  https://env.example/v2/ \t", "https://conf.example/v2", "https://env.example/v2"},
      {"https://env.example/v2//", "", "https://env.example/v2"},
      {" \t ", " https://conf.example/v2/ ", "https://conf.example/v2"},
      {nullptr, "https://conf.example/v2", "https://conf.example/v2"},
      {"", "   ", std::string(kDefaultBaseURL)},
      {nullptr, "", std::string(kDefaultBaseURL)},
  };
  for (const Case& c : cases) {
    // The guard lives for one pass of the loop, so each case starts from the environment the test
    // was given, not from the previous case's value.
    EnvGuard env(c.env);
    EXPECT_EQ(BaseURL(c.configured), c.want)
        << "env " << (c.env ? c.env : "(unset)") << ", configured " << c.configured;
  }
  // The built-in address is a build setting, so these two checks hold for a build whose setting is
  // an https address ending in /v2.
  EXPECT_TRUE(std::string(kDefaultBaseURL).starts_with("https://"));
  EXPECT_TRUE(std::string(kDefaultBaseURL).ends_with("/v2"));
}

TEST(NewTest, TrimsSlashesAndDefaultsToBaseURL) {
  // With the variable cleared, an empty argument to New falls through to the built-in address,
  // whatever the machine running the tests has set.
  EnvGuard env(nullptr);
  Client c = New("https://api.example/v2//");
  EXPECT_EQ(c.BaseURL, "https://api.example/v2");
  EXPECT_NE(c.HTTP, nullptr);
  EXPECT_EQ(c.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(New("").BaseURL, BaseURL(""));
}

TEST(UserAgentTest, NamesProgramPlatformAndArchitecture) {
  EXPECT_EQ(userAgent(), version::UserAgent() + " (windows; amd64)");
}

// The detail is preferred to the title, and the status with the code is used when both are empty.
// The last field is appended as a sentence of its own: trailing dots of the text before it shrink
// to one, so "Title..." gives "Title. Try again.". It is left out when the detail already ends
// with it.
TEST(ProblemTest, Text) {
  struct Case {
    Problem p;
    std::string want;
  } cases[] = {
      {{400, "x", "Title", "The detail.", ""}, "The detail."},
      {{400, "x", "Title.", "", "Try again."}, "Title. Try again."},
      {{400, "x", "Title...", "", "Try again."}, "Title. Try again."},
      {{400, "x", "", "Wrong code. Try again.", "Try again."}, "Wrong code. Try again."},
      {{401, "session_revoked", "", "", ""}, "Nimbo answered 401 (session_revoked)"},
      {{401, "session_revoked", "", "", "Sign in."},
       "Nimbo answered 401 (session_revoked). Sign in."},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeProblem(c.p).Text(), c.want);
}

// The cause must stay reachable through the wrapper, since callers look for codes and context
// errors inside an Unreachable.
TEST(UnreachableTest, TextWrapsCauseAndNamesFallback) {
  base::Error cause = base::New("no route to host");
  base::Error err = MakeUnreachable(cause, "https://dash.example/");
  EXPECT_EQ(err.Text(),
            "Nimbo's account service can't be reached right now (no route to host). You can "
            "also do this on the Nimbo dashboard: https://dash.example/");
  EXPECT_TRUE(base::Is(err, cause));
  ASSERT_NE(base::As<Unreachable>(err), nullptr);
  EXPECT_EQ(base::As<Unreachable>(err)->Fallback, "https://dash.example/");

  // A code is found in a Problem below one or more wrappers, but a plain error whose text happens
  // to equal the code does not match.
  base::Error wrapped = MakeUnreachable(MakeProblem({503, "unavailable"}), "f");
  EXPECT_TRUE(IsCode(wrapped, "unavailable"));
  EXPECT_FALSE(IsCode(wrapped, "not_found"));
  EXPECT_FALSE(IsCode(base::New("unavailable"), "unavailable"));
  EXPECT_TRUE(TermsRequired(base::Wrap(MakeProblem({403, "terms_required"}), "list")));
}

TEST(InvalidInputTest, TextIsTheMessage) {
  base::Error err = MakeInvalidInput("Enter a valid email address.");
  EXPECT_EQ(err.Text(), "Enter a valid email address.");
  ASSERT_NE(base::As<InvalidInput>(err), nullptr);
}

class SendTest : public ::testing::Test {
 protected:
  FakeService fake;
  // Must stay declared after fake: members are initialised in declaration order, and this
  // initialiser asks the running fake for its address.
  Client client = New(fake.BaseURL());
  base::Context ctx;

  // A record that notes whether it was decoded into.
  struct Probe {
    // Kept apart from value, so that a decoder that ran without changing the value can be told
    // from one that was not called.
    bool decoded = false;
    std::string value = "untouched";
  };
  // Takes the place of the namespace's Into template within the fixture. The flag is set before
  // any field is read, so it is true even when decoding then fails. The decoder refers to p, which
  // must outlive the request.
  Decoder Into(Probe& p) {
    return [&p](const base::Json& j) {
      p.decoded = true;
      base::JsonReader r(j);
      r.Get("value", p.value);
      return r.Err();
    };
  }
  base::Error Get(const std::string& path, Probe& p, std::string_view token = "") {
    return client.send(ctx, "GET", path, std::nullopt, Into(p), "https://fallback.example/", token);
  }
};

// A 204 has no body to decode, so it counts as success without calling the decoder, and the
// caller's record keeps what it held before.
TEST_F(SendTest, DecodesSuccessAndKeepsDestinationOn204) {
  fake.Route("GET", "/probe", [](const auto&) { return Reply::JSON(200, {{"value", "v"}}); });
  Probe p;
  ASSERT_FALSE(Get("/probe", p));
  EXPECT_EQ(p.value, "v");

  fake.Route("GET", "/probe", [](const auto&) { return Reply::Empty(204); });
  Probe q;
  ASSERT_FALSE(Get("/probe", q));
  EXPECT_FALSE(q.decoded);
  EXPECT_EQ(q.value, "untouched");
}

TEST_F(SendTest, ClassifiesAnswers) {
  // 2 << 20 is 2097152 characters, twice kMaxAnswer. The body is cut inside the string value, so
  // what remains is not complete JSON and the 200 becomes an Unreachable.
  std::string big = "{\"value\": \"" + std::string(2 << 20, 'a') + "\"}";
  enum Kind { kProblem, kUnreachable };
  struct Case {
    const char* name;
    Reply reply;
    Kind kind;
    // Compared only where a Problem is expected, alone or inside an Unreachable. In the row
    // "status 0 replaced" the body says 0 and the HTTP status 401 is what must come out.
    int64_t status = 0;  // of the Problem
    std::string code;    // of the Problem (also inside an Unreachable)
    std::string cause;   // text of the Unreachable's error
  } cases[] = {
      {"empty 200", Reply::Raw(200, "", "application/json"), kUnreachable, 0, "",
       "unexpected answer from " + client.BaseURL},
      {"html 200", Reply::Raw(200, "<html>hi</html>", "text/html"), kUnreachable, 0, "",
       "unexpected answer from " + client.BaseURL},
      {"wrong type", Reply::JSON(200, {{"value", 7}}), kUnreachable, 0, "",
       "unexpected answer from " + client.BaseURL},
      {"longer than 1 MiB", Reply::Raw(200, big, "application/json"), kUnreachable, 0, "",
       "unexpected answer from " + client.BaseURL},
      {"html 500", Reply::Raw(500, "<html>oops</html>", "text/html"), kUnreachable, 0, "",
       "HTTP 500 from " + client.BaseURL},
      {"empty code", Reply::JSON(400, {{"code", ""}, {"title", "t"}}), kUnreachable, 0, "",
       "HTTP 400 from " + client.BaseURL},
      {"status of wrong type", Reply::JSON(404, {{"code", "not_found"}, {"status", "x"}}),
       kUnreachable, 0, "", "HTTP 404 from " + client.BaseURL},
      {"status 0 replaced", Reply::JSON(401, {{"status", 0}, {"code", "session_revoked"}}),
       kProblem, 401, "session_revoked", ""},
      {"status replaced", Reply::Problem(409, "conflict", "Conflict"), kProblem, 409, "conflict",
       ""},
      {"unavailable", Reply::Problem(503, "unavailable", "Down for maintenance"), kUnreachable, 503,
       "unavailable", "Down for maintenance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the answer injected by the previous case, which could otherwise serve this case's
    // request.
    fake.ClearFaults();
    fake.Inject("GET", "/probe", Fault::Answer(c.reply));
    Probe p;
    base::Error err = Get("/probe", p);
    ASSERT_TRUE(err);
    if (c.kind == kProblem) {
      // Checked first, because looking for a Problem also succeeds when one sits inside an
      // Unreachable, as the row "unavailable" shows; only the missing Unreachable proves the plain
      // kind.
      EXPECT_EQ(base::As<Unreachable>(err), nullptr);
      const Problem* pr = base::As<Problem>(err);
      ASSERT_NE(pr, nullptr);
      EXPECT_EQ(pr->Status, c.status);
      EXPECT_EQ(pr->Code, c.code);
      continue;
    }
    const Unreachable* u = base::As<Unreachable>(err);
    ASSERT_NE(u, nullptr) << err.Text();
    EXPECT_EQ(u->Fallback, "https://fallback.example/");
    EXPECT_EQ(u->Err.Text(), c.cause);
    // Rows without a code had no usable problem body, so there is no inner Problem to look at.
    if (!c.code.empty()) {
      EXPECT_TRUE(IsCode(err, c.code));
      EXPECT_EQ(base::As<Problem>(err)->Status, c.status);
    }
  }
}

TEST_F(SendTest, SendsHeadersAndBodyAsTheServiceExpects) {
  fake.Route("POST", "/probe", [](const auto&) { return Reply::JSON(200, {{"value", "ok"}}); });
  fake.Route("GET", "/probe", [](const auto&) { return Reply::JSON(200, {{"value", "ok"}}); });
  Probe p;
  // The keys are out of alphabetical order and the value holds HTML characters on purpose: the
  // expected text below pins both the order and the escaping.
  base::Json body = {{"b", "<&>"}, {"a", 1}};
  ASSERT_FALSE(client.send(ctx, "POST", "/probe?a=1&b=x%2Fy", body, Into(p), "f", "tok-123"));
  ASSERT_FALSE(Get("/probe", p));

  auto calls = fake.Requests();
  ASSERT_EQ(calls.size(), 2u);
  const auto& post = calls[0];
  // The base path and the given path are joined as they are: "%2F" is neither decoded to "/" nor
  // encoded again to "%252F".
  EXPECT_EQ(post.target, "/v2/probe?a=1&b=x%2Fy");
  EXPECT_EQ(post.Header("Accept"), "application/json");
  EXPECT_EQ(post.Header("User-Agent"), userAgent());
  EXPECT_EQ(post.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  EXPECT_EQ(post.body, R"({"b":"\u003c\u0026\u003e","a":1})");

  // Without a token and a body, the headers that describe them must be missing too.
  const auto& get = calls[1];
  EXPECT_EQ(get.Header("Authorization"), "");
  EXPECT_EQ(get.Header("Content-Type"), "");
  EXPECT_EQ(get.body, "");
}

TEST_F(SendTest, TransportFailuresAreUnreachable) {
  fake.Route("GET", "/probe", [](const auto&) { return Reply::JSON(200, {{"value", "v"}}); });

  // The connection ends in the middle of the answer.
  fake.Inject("GET", "/probe", Fault::Cut(3, 1));
  // One record serves all the failures below, so the last check of its value covers each of them:
  // a single decoded answer would have left "v" there.
  Probe p;
  base::Error err = Get("/probe", p);
  ASSERT_NE(base::As<Unreachable>(err), nullptr) << err.Text();
  EXPECT_EQ(base::As<Unreachable>(err)->Fallback, "https://fallback.example/");

  // The request's own limit.
  fake.Inject("GET", "/probe", Fault::Slow(10s, 1));
  // Far below the 10 s delay of the answer, so that the client's own limit is what ends the
  // request.
  client.Timeout = 100ms;
  err = Get("/probe", p);
  ASSERT_NE(base::As<Unreachable>(err), nullptr) << err.Text();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Text();
  // Back to 30 s, so that the next failure can come only from the caller's 100 ms deadline.
  client.Timeout = kRequestTimeout;

  // The caller's deadline and cancellation.
  fake.Inject("GET", "/probe", Fault::Slow(10s, 1));
  auto [short_ctx, cancel] = base::WithTimeout(ctx, 100ms);
  err = client.send(short_ctx, "GET", "/probe", std::nullopt, Into(p), "f", "");
  cancel();
  ASSERT_NE(base::As<Unreachable>(err), nullptr) << err.Text();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Text();

  auto [cancelled, cancelNow] = base::WithCancel(ctx);
  // Cancelled before the request starts; even then the result is an Unreachable with the context's
  // error inside, not the bare context error.
  cancelNow();
  err = client.send(cancelled, "GET", "/probe", std::nullopt, Into(p), "f", "");
  ASSERT_NE(base::As<Unreachable>(err), nullptr) << err.Text();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();

  // Nothing listens there.
  Client closed = New("http://127.0.0.1:1/v2");
  err = closed.send(ctx, "GET", "/probe", std::nullopt, Into(p), "f", "");
  ASSERT_NE(base::As<Unreachable>(err), nullptr) << err.Text();
  EXPECT_EQ(p.value, "untouched");
}

TEST_F(SendTest, PlainHTTPOnlyForALoopbackHost) {
  std::string port = std::to_string(std::stoi(fake.BaseURL().substr(17)));
  fake.Route("GET", "/probe", [](const auto&) { return Reply::JSON(200, {{"value", "v"}}); });
  struct Case {
    std::string base;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/v2", true},
      {"HTTP://127.0.0.1:" + port + "/v2", true},
      {"http://localhost:" + port + "/v2", true},
      {"http://127.0.0.1.example:" + port + "/v2", false},
      {"http://localhost.example:" + port + "/v2", false},
      {"http://127.0.0.1@nimbo.invalid:" + port + "/v2", false},
      {"http://nimbo.invalid:" + port + "/v2", false},
      {"http://[::ffff:10.0.0.1]:" + port + "/v2", false},
      {"ftp://127.0.0.1:" + port + "/v2", false},
      {"file:///etc/v2", false},
      {"127.0.0.1:" + port + "/v2", false},
      {"not an address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    fake.ClearRequests();
    // A copy shares the HTTP client but has its own address, so the fixture's client keeps
    // pointing at the fake.
    Client cl = client;
    cl.BaseURL = c.base;
    Probe p;
    base::Error err = cl.send(ctx, "GET", "/probe", std::nullopt, Into(p), "f", "secret-token");
    if (c.allowed) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(fake.Count("GET", "/probe"), 1u);
      continue;
    }
    // Refused before anything is sent.
    ASSERT_NE(base::As<Unreachable>(err), nullptr);
    // A TransportError would mean that a connection was tried. Its absence separates a refused
    // address from a host that merely failed to answer.
    EXPECT_EQ(base::As<base::TransportError>(err), nullptr) << err.Text();
    EXPECT_EQ(fake.Count("GET", "/probe"), 0u);
    EXPECT_EQ(err.Text().find("secret-token"), std::string::npos);
  }

  // https is never refused by the check; here it fails only for want of a
  // listener.
  Client tls = client;
  tls.BaseURL = "https://127.0.0.1:1/v2";
  Probe p;
  base::Error err = tls.send(ctx, "GET", "/probe", std::nullopt, Into(p), "f", "");
  EXPECT_NE(base::As<base::TransportError>(err), nullptr) << err.Text();
}

}  // namespace
}  // namespace davevizida::apiv2
