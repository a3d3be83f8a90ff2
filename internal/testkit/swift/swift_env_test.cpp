/*
 * Exercises the test helpers against the running local Swift, so that a fault in the service or
 * the helpers shows here and not in the tests of the client. Each test leases a user and gets a
 * fresh container through the fixture, then talks to the server by two routes: Call with a token
 * from a v2 sign-in, and direct_ with its own v1 token. Fixtures and cleanup go through direct_,
 * which can renew its token, while Call keeps the token it was given, which lets the revocation
 * test see a 401.
 */
#include "internal/testkit/swift/swift_env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace davevizida::testkit::swift {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// base::Error converts to true on failure, hence the ASSERT_FALSE and EXPECT_FALSE around calls
// that should succeed, while a Result is true on success.
class SwiftEnvTest : public SwiftTest {
 protected:
  void SetUp() override {
    SwiftTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone; without this
    // check the code would go on to use a user that was never leased.
    if (IsSkipped() || HasFatalFailure()) return;
    auto d = Direct::SignIn(user());
    ASSERT_TRUE(d) << d.error().Text();
    direct_.emplace(std::move(*d));
    container_ = UniqueContainer("swift-env");
    ASSERT_FALSE(direct_->CreateContainer(container_));
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp failed or skipped, when direct_ may still be
    // empty. A container that was never created, or that the test deleted itself, is no error
    // here.
    if (direct_) {
      EXPECT_FALSE(direct_->DeleteContainer(container_));
    }
  }

  // A request with a v2 token on the storage URL of its sign-in.
  Answer Call(const SignInAnswer& s, std::string_view method, std::string_view object,
              std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("X-Auth-Token", s.token);
    std::string url = s.storageURL + "/" + EscapePath(container_, false);
    // Slashes in the object name stay as separators while other special bytes are encoded: "docs/a
    // b?.txt" becomes "docs/a%20b%3F.txt". A raw "?" would start the query and cut the name short.
    if (!object.empty()) url += "/" + EscapePath(object, true);
    auto a = SendRaw(method, url, headers, std::move(body));
    EXPECT_TRUE(a) << a.error().Text();
    // A request that got no answer yields status 0, so the caller's status check fails too and
    // nothing dereferences an empty result.
    return a ? *a : Answer{};
  }

  // Uses EXPECT because the fatal ASSERT macros need a function returning void. A caller that
  // depends on the token must check it, since a failed sign-in returns an empty one.
  SignInAnswer SignIn() {
    auto s = SignInV2(user().email, user().password);
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return {};
    EXPECT_EQ(s->status, 200) << s->body;
    return *s;
  }

  // Optional because Direct has no default constructor; it is filled once SetUp has signed in.
  std::optional<Direct> direct_;
  std::string container_;
};

// Seconds since the epoch of an RFC 3339 UTC text ("2026-01-02T03:04:05Z").
int64_t ParseUtc(const std::string& text) {
  // Zeroed first, as strptime sets just the fields named in the format. timegm then reads them as
  // UTC, where mktime would apply the local time zone.
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // Trailing text, such as an offset in place of "Z", is refused as well. The -1 lies far below
  // the current time, so the expiry check fails on it.
  if (end == nullptr || *end != '\0') return -1;
  return static_cast<int64_t>(timegm(&tm));
}

TEST_F(SwiftEnvTest, V2SignInGivesATokenAndStorageURLThatServeObjects) {
  SignInAnswer s = SignIn();
  ASSERT_FALSE(s.token.empty()) << s.body;
  EXPECT_THAT(s.storageURL, StartsWith(env().proxyURL + "/v1/AUTH_"));
  EXPECT_THAT(env().authURL, ::testing::EndsWith("/v2.0"));
  // tempauth's tokens live a day; the answer's expiry says so.
  int64_t expires = ParseUtc(s.expires);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // A sign-in may return a token issued earlier, so up to an hour of age is accepted; the upper
  // bound leaves a minute of slack.
  EXPECT_GT(expires, now + 23 * 3600) << s.expires;
  EXPECT_LE(expires, now + 24 * 3600 + 60) << s.expires;

  EXPECT_EQ(Call(s, "PUT", "docs/a b?.txt", "hello").status, 201);
  Answer got = Call(s, "GET", "docs/a b?.txt");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");

  // The default container of a user is named by its e-mail address.
  std::string own = s.storageURL + "/" + EscapePath(user().email, false);
  auto put = SendRaw("PUT", own, {{"X-Auth-Token", s.token}});
  ASSERT_TRUE(put);
  // Users are shared between tests, so the container may exist already: 201 means created, 202
  // means it was there.
  EXPECT_TRUE(put->status == 201 || put->status == 202) << put->status;
  // TearDown removes just container_, so this one has to be deleted here.
  EXPECT_FALSE(direct_->DeleteContainer(user().email));
}

TEST_F(SwiftEnvTest, SignInRefusalsAndMalformedBodies) {
  const std::string url = env().authURL + "/tokens";
  const std::string email = user().email;
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  // Credentials that parse but do not match expect 401, bodies of the wrong shape 400. The unknown
  // user leaves out the tenant, which is optional as shown below, so the user name alone causes
  // that refusal.
  const std::vector<Case> cases = {
      {"wrong password",
       R"({"auth":{"passwordCredentials":{"username":")" + email +
           R"(","password":"not-it"},"tenantName":"storage"}})",
       401},
      {"empty password",
       R"({"auth":{"passwordCredentials":{"username":")" + email +
           R"(","password":""},"tenantName":"storage"}})",
       401},
      {"unknown user",
       R"({"auth":{"passwordCredentials":{"username":"nobody@nimbo.test","password":"x"}}})", 401},
      {"other tenant",
       R"({"auth":{"passwordCredentials":{"username":")" + email + R"(","password":")" +
           user().password + R"("},"tenantName":"other"}})",
       401},
      {"not JSON", "{\"auth\":", 400},
      {"no auth", R"({"user":"x"})", 400},
      {"no credentials", R"({"auth":{"tenantName":"storage"}})", 400},
      {"username not text", R"({"auth":{"passwordCredentials":{"username":7,"password":"x"}}})",
       400},
      {"array", "[]", 400},
  };
  for (const Case& c : cases) {
    auto a = SendRaw("POST", url, {{"Content-Type", "application/json"}}, c.body);
    ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
    EXPECT_EQ(a->status, c.status) << c.name << ": " << a->body;
    EXPECT_THAT(a->body, HasSubstr("\"error\"")) << c.name;
  }
  // The right password without a tenant also signs in.
  auto ok = SendRaw("POST", url, {{"Content-Type", "application/json"}},
                    R"({"auth":{"passwordCredentials":{"username":")" + email +
                        R"(","password":")" + user().password + R"("}}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  auto get = SendRaw("GET", url);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

TEST_F(SwiftEnvTest, DynamicLargeObjectListsEmptyAndReadsJoined) {
  SignInAnswer s = SignIn();
  // The literal "%41" catches one decoding too many, which would turn it into "A" and address
  // another object.
  const std::string name = "big file?&%41.bin";
  const std::string segments = ".file-segments/" + name + "/1700000000/";
  std::string whole;
  // Parts differ in letter and length, 1000 to 1011 bytes and 12066 in total, so a missing or
  // misplaced part changes the joined body.
  for (int i = 0; i < 12; ++i) {
    std::string part(1000 + i, static_cast<char>('a' + i));
    whole += part;
    char seq[16];
    // Segments are joined in name order, and zero padding makes that the numeric order; unpadded,
    // "10" would come before "2".
    std::snprintf(seq, sizeof seq, "%08d", i);
    ASSERT_EQ(Call(s, "PUT", segments + seq, part).status, 201);
  }
  // The manifest value is percent-decoded by Swift, and a raw "?" or "&" in
  // it is refused.
  const std::string raw = container_ + "/" + segments;
  EXPECT_EQ(Call(s, "PUT", name, "", {{"X-Object-Manifest", raw}}).status, 400);
  const std::string encoded = EscapePath(container_, false) + "/" + EscapePath(segments, true);
  ASSERT_EQ(Call(s, "PUT", name, "", {{"X-Object-Manifest", encoded}}).status, 201);

  // The prefix leaves out the segments, whose names begin with ".file-segments/", so the first row
  // is the manifest. Its row shows the manifest's own zero bytes, while HEAD below reports the
  // joined length.
  auto rows = direct_->ListObjects(container_, name);
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_FALSE(rows->empty());
  const Row& manifest = rows->front();
  EXPECT_EQ(manifest.name, name);
  EXPECT_EQ(manifest.bytes, 0);
  EXPECT_EQ(manifest.hash, "d41d8cd98f00b204e9800998ecf8427e");
  // Six fraction digits, no zone.
  EXPECT_EQ(manifest.lastModified.size(), std::string("2026-01-02T03:04:05.123456").size())
      << manifest.lastModified;

  Answer head = Call(s, "HEAD", name);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(whole.size()));
  EXPECT_THAT(head.Header("Etag"), StartsWith("\""));
  Answer get = Call(s, "GET", name);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, whole);  // more than ten segments, read without a rate limit
  // Both ends of the range are inclusive and it crosses a segment border: byte 999 is the last
  // "a", bytes 1000 and 1001 are the first of "b", giving "abb".
  Answer range = Call(s, "GET", name, "", {{"Range", "bytes=999-1001"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, whole.substr(999, 3));
}

TEST_F(SwiftEnvTest, CopyAndContainerQuotaMiddlewaresAreOn) {
  SignInAnswer s = SignIn();
  ASSERT_EQ(Call(s, "PUT", "src", "data",
                 {{"Content-Type", "text/plain"}, {"X-Object-Meta-Mtime", "12.5"}})
                .status,
            201);
  // The copy happens on the server, hence the empty body. Metadata comes from the source, while
  // the Content-Type sent here replaces the source's.
  EXPECT_EQ(Call(s, "PUT", "dst", "",
                 {{"X-Copy-From", EscapePath(container_, false) + "/src"},
                  {"Content-Type", "application/x-test"}})
                .status,
            201);
  Answer head = Call(s, "HEAD", "dst");
  EXPECT_EQ(head.Header("X-Object-Meta-Mtime"), "12.5");
  EXPECT_EQ(head.Header("Content-Type"), "application/x-test");

  // A quota on the container gives the 413 of a full store.
  std::string url = s.storageURL + "/" + EscapePath(container_, false);
  auto post =
      SendRaw("POST", url, {{"X-Auth-Token", s.token}, {"X-Container-Meta-Quota-Bytes", "6"}});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 204);
  // Five bytes alone would fit a quota of six; the refusal comes from counting what src and dst
  // already store, four bytes each.
  EXPECT_EQ(Call(s, "PUT", "over", "12345").status, 413);
}

TEST_F(SwiftEnvTest, FlushTokensMakesTheNextRequestOfLeasedUsersUnauthorized) {
  // With the fixture's lease, this test holds three users at once for a moment, so the environment
  // must offer at least three.
  auto other = AcquireUser();
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_NE(other->user().email, user().email);
  auto stranger = AcquireUser();
  ASSERT_TRUE(stranger) << stranger.error().Text();
  User outside = stranger->user();
  auto theirs = SignInV2(outside.email, outside.password);
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->status, 200);
  // Released: no longer this process's to flush, like a user of a parallel test.
  *stranger = UserLease();

  SignInAnswer mine = SignIn();
  auto second = SignInV2(other->user().email, other->user().password);
  ASSERT_TRUE(second);
  // Shows the token working beforehand, so that the 401 below can be put down to the flush.
  EXPECT_EQ(Call(mine, "HEAD", "").status, 204);
  // A second sign-in while the token is valid gets the same token back, so
  // the client under test holds the one that gets revoked.
  EXPECT_EQ(SignIn().token, mine.token);

  ASSERT_FALSE(FlushTokens());
  EXPECT_EQ(Call(mine, "HEAD", "").status, 401);
  auto secondHead = SendRaw("HEAD", second->storageURL, {{"X-Auth-Token", second->token}});
  ASSERT_TRUE(secondHead);
  EXPECT_EQ(secondHead->status, 401);
  auto theirHead = SendRaw("HEAD", theirs->storageURL, {{"X-Auth-Token", theirs->token}});
  ASSERT_TRUE(theirHead);
  EXPECT_EQ(theirHead->status / 100, 2) << theirHead->status;

  SignInAnswer again = SignIn();
  EXPECT_NE(again.token, mine.token);
  EXPECT_EQ(Call(again, "HEAD", "").status, 204);
  // The direct helper signs in again by itself.
  auto rows = direct_->ListObjects(container_);
  EXPECT_TRUE(rows) << rows.error().Text();
}

TEST_F(SwiftEnvTest, LeasedUserIsLockedUntilReleased) {
  // Built by hand from the lock directory and the e-mail address, so it must follow the naming
  // AcquireUser uses.
  std::string path = (std::filesystem::path(env().lockDir) / (user().email + ".lock")).string();
  auto held = [&] {
    // flock locks belong to the open file description, so a second open conflicts with the lease
    // even within one process. If the lock is obtained after all, close gives it up again.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
  };
  EXPECT_TRUE(held());

  auto second = AcquireUser();
  ASSERT_TRUE(second) << second.error().Text();
  std::string secondPath =
      (std::filesystem::path(env().lockDir) / (second->user().email + ".lock")).string();
  EXPECT_NE(secondPath, path);
  { UserLease gone = std::move(*second); }
  // The lease was moved into a scope that has ended, while the moved-from one still exists;
  // getting the lock shows that the move handed over ownership and the destructor released it.
  int fd = open(secondPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "a released user stays locked";
  close(fd);
}

TEST_F(SwiftEnvTest, DirectListingPagesAndDeletesAwkwardNames) {
  // Listed in byte order, as the server returns them, because the comparison below includes the
  // order; "é" begins with a byte above the ASCII letters.
  const std::vector<std::string> names = {"a b", "a+b", "a?b#c", "dir/x%41", "z", "é/ü"};
  // Each object holds its own name, which is why "dir/x%41" is expected to have 8 bytes below.
  for (const std::string& n : names) ASSERT_FALSE(direct_->PutObject(container_, n, n));
  // Two rows a page spread the six names over several requests, so awkward names also serve as the
  // point where the next page starts.
  auto rows = direct_->ListObjects(container_, "", 2);
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<std::string> listed;
  for (const Row& r : *rows) listed.push_back(r.name);
  EXPECT_EQ(listed, names);
  auto under = direct_->ListObjects(container_, "dir/");
  ASSERT_TRUE(under);
  ASSERT_EQ(under->size(), 1u);
  EXPECT_EQ(under->front().bytes, 8);

  ASSERT_FALSE(direct_->DeleteContainer(container_));
  auto head = direct_->Do("HEAD", container_, "");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_FALSE(direct_->DeleteContainer(container_)) << "a missing container is no error";
}

}  // namespace
}  // namespace davevizida::testkit::swift
