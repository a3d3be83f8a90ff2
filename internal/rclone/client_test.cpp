/*
 * Drives a Client over real loopback HTTP against a scripted fake daemon and checks both
 * directions: what each call sends and what its answer turns into. A test first gives the fake a
 * route for a method's path, then makes the call, then looks at the returned value or error and
 * often at the requests the fake recorded. The fixture starts the daemon before a test and keeps
 * the table of routes, which grows during that test. Besides decoding and refusals, the tests
 * cover the size bound on answers, deadlines, dropped connections, connection reuse, parallel
 * calls and proxy settings.
 */
#include "internal/rclone/client.h"

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/rclone/testing/fake_daemon.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/scripted_server.h"

namespace davevizida::rclone {
namespace {

using base::Json;
using testing::FakeDaemonTest;

// Fixture that owns the started daemon and the route table. Answer, AnswerText and Route differ
// only in the route they store; LastParams reads back what the client sent.
class ClientTest : public FakeDaemonTest {
 protected:
  void SetUp() override {
    d_ = StartFake();
    // A fatal failure in SetUp keeps the test body from running, so client() can dereference d_
    // without a check.
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    // Resetting here ends the daemon object before the base fixture tears down. Left to the
    // destructor, d_ would outlive the base TearDown.
    d_.reset();
    FakeDaemonTest::TearDown();
  }

  // Answers path with the given status and JSON body.
  void Answer(const std::string& path, int status, const Json& body) {
    // The table is kept and sent whole each time, so routes set earlier in a test stay in the
    // script, and a second answer for the same path replaces the first.
    routes_[path] = {{"status", status}, {"body", body}};
    fake_.SetScript({{"routes", routes_}});
  }
  // Sends the body as exact text instead of JSON built here. Tests need this for plain-text
  // refusals, an invalid byte and answers of a precise length.
  void AnswerText(const std::string& path, int status, const std::string& text) {
    routes_[path] = {{"status", status}, {"text", text}};
    fake_.SetScript({{"routes", routes_}});
  }
  // Takes the complete route object, for behaviour other than a plain answer: "drop", "hang" or
  // "delayMs".
  void Route(const std::string& path, const Json& route) {
    routes_[path] = route;
    fake_.SetScript({{"routes", routes_}});
  }

  // The parameters of the last request of path, decoded.
  Json LastParams(const std::string& path) {
    // With no recorded request the result is JSON null, and with an unreadable body it is the
    // string "not JSON". Neither equals a parameter object, so a comparison fails with a readable
    // value instead of an exception.
    auto reqs = fake_.Requests(path);
    if (reqs.empty()) return nullptr;
    auto j = base::ParseJson(reqs.back().value("body", ""));
    return j ? *j : Json("not JSON");
  }

  // The reference points into *d_, so it must not be used once TearDown has reset the daemon.
  const Client& client() { return d_->Client; }
  // "127.0.0.1:<port>" of the daemon.
  std::string Address() {
    const std::string& url = client().BaseURL();
    return url.substr(7, url.size() - 8);
  }

  std::unique_ptr<Daemon> d_;
  Json routes_ = Json::object();
  base::Context ctx_;
};

TEST_F(ClientTest, EveryMethodSendsItsPathAndParameters) {
  // Every path answers {} or what its reader needs.
  for (const char* p : {"mount/unmount", "mount/unmountall", "vfs/queue-set-expiry",
                        "operations/copyfile", "operations/mkdir", "operations/deletefile"})
    Answer(p, 200, Json::object());
  Answer("vfs/queue", 200, {{"queue", Json::array()}});
  Answer("vfs/stats", 200, {{"diskCache", Json::object()}});
  // One route serves both refresh rows below, the folder "x" and the root: success depends on the
  // outcomes being "OK", not on the answer naming the folder that was asked for.
  Answer("vfs/refresh", 200, {{"result", {{"x", "OK"}}}});
  Answer("core/quit", 200, Json::object());
  // Rows after core/quit still need a running daemon, hence ignoreQuit. The scripts sent by Answer
  // carry only routes, so this one is sent after the last of them.
  fake_.SetScript({{"routes", routes_}, {"ignoreQuit", true}});

  MountRequest mount{.Remote = "nimbo:a@b.c", .MountPoint = "/m", .CacheMode = "full"};
  struct Case {
    std::string path;
    std::function<base::Error()> call;
    Json params;
  };
  // Reduces a result of whatever value type to its error, empty on success, so that calls with
  // different return types fit the one std::function in Case.
  auto err = [](auto r) {
    if constexpr (std::is_same_v<decltype(r), base::Error>)
      return r;
    else
      return r ? base::Error() : r.error();
  };
  const Client& c = client();
  // The rows pin down what is left out as well as what is sent. An empty remote drops "fs" from
  // the vfs calls, but operations/about sends it even when empty. The recursive flag travels as
  // the string "true" and is absent when false, and a root refresh has no "dir". The expiry is
  // written as a number, so a change of kExpediteExpiry fails here. The mount row compares with
  // Params(mount), so it checks that Mount sends that object, not how Params builds it.
  std::vector<Case> cases = {
      {"core/version", [&] { return err(c.Version(ctx_)); }, Json::object()},
      {"mount/mount", [&] { return err(c.Mount(ctx_, mount)); }, Params(mount)},
      {"mount/unmount", [&] { return c.Unmount(ctx_, "/m"); }, {{"mountPoint", "/m"}}},
      {"mount/unmountall", [&] { return c.UnmountAll(ctx_); }, Json::object()},
      {"mount/listmounts", [&] { return err(c.ListMounts(ctx_)); }, Json::object()},
      {"vfs/queue", [&] { return err(c.Queue(ctx_, "")); }, Json::object()},
      {"vfs/queue", [&] { return err(c.Queue(ctx_, "nimbo:")); }, {{"fs", "nimbo:"}}},
      {"vfs/queue-set-expiry",
       [&] { return c.Expedite(ctx_, "", 7); },
       {{"id", 7}, {"expiry", -1000000000}}},
      {"vfs/stats", [&] { return err(c.VFSStats(ctx_, "nimbo:")); }, {{"fs", "nimbo:"}}},
      {"core/stats", [&] { return err(c.Transferring(ctx_)); }, Json::object()},
      {"vfs/refresh",
       [&] { return c.RefreshDir(ctx_, "", "x", true); },
       {{"dir", "x"}, {"recursive", "true"}}},
      {"vfs/refresh", [&] { return c.Refresh(ctx_, "nimbo:", false); }, {{"fs", "nimbo:"}}},
      {"operations/about", [&] { return err(c.About(ctx_, "")); }, {{"fs", ""}}},
      {"core/quit", [&] { return c.Quit(ctx_); }, Json::object()},
      {"operations/list",
       [&] { return err(c.List(ctx_, "nimbo:", "Docs", true)); },
       {{"fs", "nimbo:"}, {"remote", "Docs"}, {"opt", {{"recurse", true}, {"noModTime", false}}}}},
      {"operations/stat",
       [&] { return err(c.Stat(ctx_, "nimbo:", "a.txt")); },
       {{"fs", "nimbo:"}, {"remote", "a.txt"}}},
      {"operations/copyfile",
       [&] { return c.CopyFile(ctx_, "/tmp", "x", "nimbo:", "y"); },
       {{"srcFs", "/tmp"}, {"srcRemote", "x"}, {"dstFs", "nimbo:"}, {"dstRemote", "y"}}},
      {"operations/mkdir",
       [&] { return c.Mkdir(ctx_, "nimbo:", "New"); },
       {{"fs", "nimbo:"}, {"remote", "New"}}},
      {"operations/deletefile",
       [&] { return c.DeleteFile(ctx_, "nimbo:", "old"); },
       {{"fs", "nimbo:"}, {"remote", "old"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_OK(tc.call());
    auto reqs = fake_.Requests(tc.path);
    // Must be fatal, because back() on an empty vector is undefined. Taking the last request
    // matters too: paths such as vfs/queue occur in two rows, and each row must see its own call.
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().value("method", ""), "POST");
    EXPECT_EQ(reqs.back().value("contentType", ""), "application/json");
    // The credentials are never printed: only whether they were right.
    EXPECT_TRUE(reqs.back().value("auth", "").starts_with("Basic "));
    // Whole objects are compared, so an extra parameter fails just as a missing one does.
    EXPECT_EQ(LastParams(tc.path), tc.params);
  }
}

TEST_F(ClientTest, CallsWithoutParametersSendAnEmptyObjectWithAuthentication) {
  ASSERT_OK(client().Call(ctx_, "core/version"));
  auto reqs = fake_.Requests("core/version");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().value("body", ""), "{}");
  // The fake answers 401 to anything but the daemon's own credentials, so
  // the success above shows they were sent; a client with others is refused.
  Client stranger(Address(), "someone", "else");
  base::Error err = stranger.Call(ctx_, "core/version");
  // As yields null when the failure is of another kind, such as a lost connection, so this check
  // must come before the fields are read.
  const Error* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Status, 401);
  EXPECT_EQ(e->Msg, "Unauthorized");
  EXPECT_EQ(err.Text(), "rclone core/version: Unauthorized");
}

TEST_F(ClientTest, AnswersBecomeValues) {
  // The extra pair of braces makes an array holding one object. MountedOn has no place in the
  // expected ActiveMount, so this also shows that unknown members are passed over.
  Answer("mount/listmounts", 200,
         {{"mountPoints", {{{"Fs", "nimbo:a"}, {"MountPoint", "/m"}, {"MountedOn", "x"}}}}});
  Answer("vfs/queue", 200,
         {{"queue",
           {{{"name", "Docs/a.txt"},
             {"id", 3},
             {"size", 10},
             {"expiry", -1.5},
             {"tries", 2},
             {"uploading", true},
             {"other", "ignored"}}}}});
  Answer("vfs/stats", 200,
         {{"diskCache",
           {{"bytesUsed", 5},
            {"erroredFiles", 1},
            {"files", 2},
            {"outOfSpace", true},
            {"uploadsInProgress", 3},
            {"uploadsQueued", 4},
            {"path", "/c"}}}});
  Answer("core/stats", 200, {{"transferring", {{{"name", "a"}}, {{"name", "b"}}}}});
  Answer("operations/about", 200, {{"total", 30}, {"used", 20}});
  Answer("operations/list", 200,
         {{"list",
           {{{"Path", "Docs/a.txt"},
             {"Name", "a.txt"},
             {"Size", 10},
             {"MimeType", "text/plain"},
             {"ModTime", "2024-05-01T10:00:00.5+02:00"},
             {"IsDir", false}}}}});
  Answer("operations/stat", 200, {{"item", {{"Path", "Docs"}, {"Name", "Docs"}, {"IsDir", true}}}});
  Answer("core/version", 200, {{"version", "v1.67.0"}});

  EXPECT_EQ(client().Version(ctx_).value_or("?"), "v1.67.0");
  auto mounts = client().ListMounts(ctx_);
  ASSERT_OK(mounts);
  EXPECT_EQ(*mounts, (std::vector<ActiveMount>{{"nimbo:a", "/m"}}));
  auto queue = client().Queue(ctx_, "");
  ASSERT_OK(queue);
  // Compares the complete record, so a field read from the wrong member shows up. The values
  // differ from one another for that reason.
  EXPECT_EQ(*queue, (std::vector<QueueItem>{{"Docs/a.txt", 3, 10, -1.5, 2, true}}));
  auto stats = client().VFSStats(ctx_, "");
  ASSERT_OK(stats);
  EXPECT_EQ(stats->DiskCache, (DiskCacheStats{5, 1, 2, true, 3, 4, "/c"}));
  // Transferring returns the length of the list, here two objects. The fallback of -1 keeps a
  // failed call apart from a true count of 0.
  EXPECT_EQ(client().Transferring(ctx_).value_or(-1), 2);
  auto about = client().About(ctx_, "nimbo:");
  ASSERT_OK(about);
  // The answer gives only total and used, so the third field stays empty instead of becoming 0; a
  // caller can tell "not reported" from "nothing".
  EXPECT_EQ(*about, (rclone::About{30, 20, std::nullopt}));
  auto list = client().List(ctx_, "nimbo:", "", false);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "a.txt");
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC, which is 1714550400 seconds and 500000000 nanoseconds.
  // The next check shows that the offset itself, 2 x 3600 = 7200 seconds, survives the decoding.
  EXPECT_TRUE((*list)[0].ModTime.Equal(base::Time::Unix(1714550400, 500000000)));
  EXPECT_EQ((*list)[0].ModTime.Offset(), 7200);
  auto stat = client().Stat(ctx_, "nimbo:", "Docs");
  ASSERT_OK(stat);
  ASSERT_TRUE(stat->has_value());
  EXPECT_TRUE((*stat)->IsDir);

  // A missing item is no entry and no error; a null list is empty.
  Answer("operations/stat", 200, {{"item", nullptr}});
  Answer("vfs/queue", 200, {{"queue", nullptr}});
  // With no "transferring" member at all, the count must be 0 and not an error.
  Answer("core/stats", 200, Json::object());
  stat = client().Stat(ctx_, "nimbo:", "gone");
  ASSERT_OK(stat);
  EXPECT_FALSE(stat->has_value());
  queue = client().Queue(ctx_, "");
  ASSERT_OK(queue);
  EXPECT_TRUE(queue->empty());
  EXPECT_EQ(client().Transferring(ctx_).value_or(-1), 0);
}

// The first answer has no mountPoint, so the requested path comes back. The second names "Z:",
// which wins although the request asked for something else.
TEST_F(ClientTest, MountReturnsTheReportedOrTheRequestedMountPoint) {
  MountRequest req{.Remote = "nimbo:a", .MountPoint = fake_.file("m"), .CacheMode = "full"};
  Answer("mount/mount", 200, Json::object());
  EXPECT_EQ(client().Mount(ctx_, req).value_or("?"), fake_.file("m"));
  Answer("mount/mount", 200, {{"mountPoint", "Z:"}});
  EXPECT_EQ(client().Mount(ctx_, req).value_or("?"), "Z:");
}

TEST_F(ClientTest, RefusalsBecomeErrors) {
  struct Case {
    std::string name;
    std::string path;
    int status;
    std::string text;  // the answer's body as sent
    std::function<base::Error(const Client&)> call;
    std::string msg;
    bool noVFS;
  };
  auto err = [](auto r) { return r ? base::Error() : r.error(); };
  // The message is the "error" member when that is a string; otherwise it is the body with
  // surrounding white space trimmed, as for {"error": 5}, which comes back as it was sent. The
  // first two rows carry the same text, yet IsNoVFS holds only for the vfs call, so the method
  // counts as well as the wording.
  std::vector<Case> cases = {
      {"no VFS on a vfs call", "vfs/queue", 500, R"({"error": "no VFS active"})",
       [&](const Client& c) { return err(c.Queue(ctx_, "")); }, "no VFS active", true},
      {"no VFS text on another call", "operations/list", 500, R"({"error": "no VFS active"})",
       [&](const Client& c) { return err(c.List(ctx_, "nimbo:", "", false)); }, "no VFS active",
       false},
      {"plain text, trimmed", "vfs/stats", 401, "  not allowed here \n",
       [&](const Client& c) { return err(c.VFSStats(ctx_, "")); }, "not allowed here", false},
      {"error member of another type", "mount/unmountall", 500, R"({"error": 5})",
       [&](const Client& c) { return c.UnmountAll(ctx_); }, R"({"error": 5})", false},
      {"unknown method", "vfs/queue-set-expiry", 404,
       R"({"error": "couldn't find method \"vfs/queue-set-expiry\""})",
       [&](const Client& c) { return c.Expedite(ctx_, "", 1); },
       "couldn't find method \"vfs/queue-set-expiry\"", false},
      {"quit refused", "core/quit", 500, R"({"error": "busy"})",
       [&](const Client& c) { return c.Quit(ctx_); }, "busy", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    AnswerText(tc.path, tc.status, tc.text);
    // The calls receive the client as an argument, and each is made after its own route is set, so
    // every row meets its own refusal.
    base::Error e = tc.call(client());
    const Error* re = base::As<Error>(e);
    ASSERT_NE(re, nullptr) << e.Text();
    EXPECT_EQ(re->Method, tc.path);
    EXPECT_EQ(re->Status, tc.status);
    EXPECT_EQ(re->Msg, tc.msg);
    EXPECT_EQ(e.Text(), "rclone " + tc.path + ": " + tc.msg);
    EXPECT_EQ(IsNoVFS(e), tc.noVFS);
  }
}

TEST_F(ClientTest, InvalidUTF8InARefusalNeverBreaksAJSONAnswer) {
  // The space after \xff is needed: a hex escape takes in every hex digit that follows, so a "b"
  // placed directly behind it would become part of the escape.
  AnswerText("vfs/queue", 500, "{\"error\": \"bad \xff byte\"}");
  auto q = client().Queue(ctx_, "");
  ASSERT_FALSE(q);
  const Error* e = base::As<Error>(q.error());
  ASSERT_NE(e, nullptr) << q.error().Text();
  EXPECT_TRUE(base::ValidUTF8(e->Msg));
  // Even nlohmann's own throwing dump takes it.
  EXPECT_NO_THROW((void)Json({{"message", e->Msg}}).dump());
}

TEST_F(ClientTest, RefreshNeedsEveryFolderOK) {
  Answer("vfs/refresh", 200, {{"result", {{"", "OK"}}}});
  EXPECT_OK(client().Refresh(ctx_, "", false));
  // One folder that is "OK" does not make up for another that is not. The error names the failing
  // folder in quotes with its tab escaped, and its status is 200 because the HTTP call itself
  // succeeded.
  Answer("vfs/refresh", 200, {{"result", {{"Docs", "OK"}, {"a\tb", "file does not exist"}}}});
  base::Error err = client().RefreshDir(ctx_, "", "a\tb", false);
  const Error* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr) << err.Text();
  EXPECT_EQ(e->Method, "vfs/refresh");
  EXPECT_EQ(e->Status, 200);
  EXPECT_EQ(e->Msg, "\"a\\tb\": file does not exist");
  // A result that is not an object of folders cannot confirm anything, so it counts as a failure
  // too.
  Answer("vfs/refresh", 200, {{"result", "OK"}});
  EXPECT_FALSE(client().Refresh(ctx_, "", false).ok());
}

TEST_F(ClientTest, WrongTypesInAnswersAreErrors) {
  struct Case {
    std::string path;
    Json body;
    std::function<base::Error(const Client&)> call;
  };
  auto err = [](auto r) { return r ? base::Error() : r.error(); };
  // The bad value sits at different depths: the list itself, a member of one element, a nested
  // object, a time text that does not parse, and a whole answer that is an array. One bad element
  // fails the complete call instead of being skipped.
  std::vector<Case> cases = {
      {"vfs/queue", {{"queue", "many"}}, [&](const Client& c) { return err(c.Queue(ctx_, "")); }},
      {"vfs/queue",
       {{"queue", {{{"size", "big"}}}}},
       [&](const Client& c) { return err(c.Queue(ctx_, "")); }},
      {"mount/listmounts",
       {{"mountPoints", 5}},
       [&](const Client& c) { return err(c.ListMounts(ctx_)); }},
      {"vfs/stats",
       {{"diskCache", {{"outOfSpace", "yes"}}}},
       [&](const Client& c) { return err(c.VFSStats(ctx_, "")); }},
      {"operations/about",
       {{"total", "lots"}},
       [&](const Client& c) { return err(c.About(ctx_, "")); }},
      {"operations/list",
       {{"list", {{{"ModTime", "yesterday"}}}}},
       [&](const Client& c) { return err(c.List(ctx_, "", "", false)); }},
      {"core/stats",
       {{"transferring", 3}},
       [&](const Client& c) { return err(c.Transferring(ctx_)); }},
      {"core/version", Json::array(), [&](const Client& c) { return err(c.Version(ctx_)); }},
  };
  for (const Case& tc : cases) {
    // The body is part of the trace because vfs/queue has two rows that the path alone would not
    // tell apart.
    SCOPED_TRACE(tc.path + " " + tc.body.dump());
    Answer(tc.path, 200, tc.body);
    base::Error e = tc.call(client());
    EXPECT_FALSE(e.ok());
    // A decoding failure must not look like a refusal: rclone::Error carries a status and message
    // from the daemon, and here the daemon answered 200.
    EXPECT_EQ(base::As<Error>(e), nullptr) << e.Text();
  }
}

TEST_F(ClientTest, RepliesAreReadToSixteenMiBAtMost) {
  // Valid JSON that only fits when read whole.
  std::string big = "{\"version\": \"v1\"" + std::string(kMaxReplyBytes, ' ') + "}";
  // The text is 17 bytes over the bound: 16 before the padding and the closing brace after it. Cut
  // at the bound, it would lose that brace and no longer parse.
  AnswerText("core/version", 200, big);
  auto v = client().Version(ctx_);
  ASSERT_FALSE(v.has_value());
  // Said as such, not as the parser's complaint about a cut text.
  EXPECT_THAT(v.error(), testkit::ErrorIs(ErrReplyTooLarge));
  EXPECT_EQ(v.error().Text(), "rclone core/version: answer larger than 16 MiB");
  // A call that reads no answer does not care.
  AnswerText("mount/unmountall", 200, big);
  EXPECT_OK(client().UnmountAll(ctx_));
  // Just at the limit it decodes.
  std::string fits = "{\"version\": \"v1\"";
  // The opening part has 16 bytes, so 16777216 - 16 - 1 = 16777199 spaces plus the brace give
  // exactly kMaxReplyBytes. Together with the longer text above, this shows that the bound itself
  // is still accepted.
  fits += std::string(kMaxReplyBytes - fits.size() - 1, ' ') + "}";
  AnswerText("core/version", 200, fits);
  EXPECT_EQ(client().Version(ctx_).value_or("?"), "v1");
}

TEST_F(ClientTest, AQueueAtTheBoundIsReadWholeAndOneBeyondItIsRefused) {
  // Uploads until the answer is just below 16 MiB; the last one is kept.
  std::string text = "{\"queue\":[";
  size_t n = 0;
  std::string item;
  for (;;) {
    // Doubled braces are literal ones to fmt. The id, size and name follow n, so a lost, repeated
    // or shifted element would not match the last record.
    std::string next = fmt::format(
        "{{\"name\":\"Photos/IMG_{:07}.jpg\",\"id\":{},\"size\":{},\"expiry\":-1.5,"
        "\"tries\":2,\"uploading\":{}}}",
        n, n + 1, 4096 + n, n % 2 == 0 ? "true" : "false");
    // The 3 bytes are the comma before the item and the closing "]}", so the finished text never
    // exceeds the bound.
    if (text.size() + next.size() + 3 > kMaxReplyBytes) break;
    if (n > 0) text += ',';
    text += next;
    item = next;
    ++n;
  }
  text += "]}";
  AnswerText("vfs/queue", 200, text);
  auto q = client().Queue(ctx_, "");
  ASSERT_OK(q);
  ASSERT_EQ(q->size(), n);
  QueueItem last;
  // Decodes the last item on its own as the expected record. Since both sides go through the same
  // reader, the name is also checked against independently formatted text.
  ASSERT_OK(FromJSON(*base::ParseJson(item), last));
  EXPECT_EQ(q->back(), last);
  EXPECT_EQ(q->back().Name, fmt::format("Photos/IMG_{:07}.jpg", n - 1));

  // Beyond the bound the answer is refused as too large, not as a text the
  // cut made unreadable.
  text.insert(text.size() - 2, "," + item + "," + item);
  AnswerText("vfs/queue", 200, text);
  auto cut = client().Queue(ctx_, "");
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error(), testkit::ErrorIs(ErrReplyTooLarge));
  EXPECT_EQ(cut.error().Text(), "rclone vfs/queue: answer larger than 16 MiB");
}

// Quit forgives only the lost connection. A daemon that answers with a refusal still gives an
// error, as the "quit refused" row of RefusalsBecomeErrors shows.
TEST_F(ClientTest, QuitTakesADroppedConnectionAsSuccess) {
  Route("core/quit", {{"drop", true}});
  EXPECT_OK(client().Quit(ctx_));
  // (libcurl sends a request once more when a kept connection dies before
  // any answer, so the fake may have seen it twice.)
  EXPECT_GE(fake_.Requests("core/quit").size(), 1u);
  // Other calls report the same drop.
  Route("mount/unmountall", {{"drop", true}});
  EXPECT_FALSE(client().UnmountAll(ctx_).ok());
}

TEST_F(ClientTest, CallsEndWithTheirContext) {
  Route("vfs/queue", {{"hang", true}});
  // The route hangs, so the 200 ms deadline is what ends the call. The error must be recognisable
  // as ErrDeadlineExceeded, not just as some transport failure.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(200));
  auto q = client().Queue(ctx, "");
  ASSERT_FALSE(q);
  EXPECT_TRUE(base::Is(q.error(), base::ErrDeadlineExceeded)) << q.error().Text();
  cancel();
}

TEST_F(ClientTest, CallsReuseTheKeptConnection) {
  for (int i = 0; i < 5; ++i) ASSERT_OK(client().Version(ctx_));
  auto reqs = fake_.Requests("core/version");
  ASSERT_GE(reqs.size(), 5u);
  // The fallbacks differ on purpose, 0 here and -1 in the loop, so requests recorded without a
  // connection number fail instead of matching.
  int conn = reqs.back().value("conn", 0);
  // Looks at the last five requests only, as starting the daemon may have made some before. The
  // size check above keeps the unsigned subtraction from wrapping.
  for (size_t i = reqs.size() - 5; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].value("conn", -1), conn);
}

TEST_F(ClientTest, KeepsAtMostFourIdleConnections) {
  // Eight calls at once need eight connections; of those, four are kept.
  Route("core/version", {{"delayMs", 300}, {"status", 200}, {"body", {{"version", "v9"}}}});
  auto batch = [&] {
    std::vector<std::jthread> tasks;
    // The jthreads join when the vector is destroyed at the end of the lambda, so batch returns
    // once its eight calls are over and their connections are closed or idle.
    for (int t = 0; t < 8; ++t) tasks.emplace_back([&] { EXPECT_OK(client().Version(ctx_)); });
  };
  batch();
  std::set<int> first;
  for (const Json& r : fake_.Requests("core/version")) first.insert(r.value("conn", 0));
  // Marks where the second batch begins in the recorded requests.
  size_t seen = fake_.Requests("core/version").size();
  batch();
  auto reqs = fake_.Requests("core/version");
  std::set<int> reused;
  for (size_t i = seen; i < reqs.size(); ++i)
    if (first.count(reqs[i].value("conn", 0)) > 0) reused.insert(reqs[i].value("conn", 0));
  // Connections of the second batch that were already known had been kept idle in between. The set
  // counts each once, however many calls used it; the lower bound of 1 shows that keeping
  // connections works at all.
  EXPECT_LE(reused.size(), 4u);
  EXPECT_GE(reused.size(), 1u);
}

TEST_F(ClientTest, ServesSeveralTasksAtOnce) {
  Route("core/version", {{"delayMs", 20}, {"status", 200}, {"body", {{"version", "v9"}}}});
  std::atomic<int> ok{0};
  {
    // The inner block joins the tasks before ok is read. Without it, the count could be checked
    // while calls are still running.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t)
      tasks.emplace_back([&] {
        for (int i = 0; i < 3; ++i)
          if (client().Version(ctx_).value_or("") == "v9") ++ok;
      });
  }
  // 8 tasks with 3 calls each make 24, so a single failed or mixed-up answer is noticed.
  EXPECT_EQ(ok.load(), 24);
}

TEST_F(ClientTest, NeverGoesThroughAProxy) {
  testkit::ScriptedServer proxy;
  // Lower case is what counts for this one: libcurl ignores an upper-case HTTP_PROXY.
  testkit::ScopedEnv http("http_proxy", proxy.URL());
  testkit::ScopedEnv all("ALL_PROXY", proxy.URL());
  testkit::ScopedEnv allLower("all_proxy", proxy.URL());
  // An inherited no_proxy could exempt the loopback address, and the test would then pass without
  // showing anything.
  testkit::ScopedEnv no("no_proxy", std::nullopt);
  testkit::ScopedEnv noUpper("NO_PROXY", std::nullopt);
  // Created after the variables are set, so that neither its construction nor its call can have
  // missed them. The wrong credentials make the fake refuse, which gives an rclone::Error as
  // evidence of an answer.
  Client fresh(Address(), "u", "p");
  base::Error err = fresh.Call(ctx_, "core/version");
  // The fake itself refused the strangers; the proxy saw nothing.
  ASSERT_NE(base::As<Error>(err), nullptr) << err.Text();
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

}  // namespace
}  // namespace davevizida::rclone
