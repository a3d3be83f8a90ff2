/*
 * Drives the fake account service through a plain HTTP client and checks how it matches routes,
 * guards signed-in routes and applies faults. Each test builds its own fake, registers routes,
 * accounts or faults on it, then sends requests through one helper that folds the answer into a
 * status, a body and a transfer error. The fake's own record of requests is read afterwards to see
 * what arrived.
 */
#include "internal/testkit/account/fake_service.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/http.h"

namespace davevizida::testkit::account {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
  base::Error err;  // of the transfer, reading included
};

// A request that gets no response gives status 0 and the error. A body that breaks off while being
// read keeps its status but sets err, which is how the cut transfer below shows itself.
Answer Get(const FakeService& fake, const std::string& path, std::string_view token = "") {
  base::HttpClient http;
  base::Request req;
  req.url = fake.BaseURL() + path;
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + std::string(token));
  base::Result<std::unique_ptr<base::Response>> r = http.Do(base::Context(), req);
  if (!r) return {0, "", r.error()};
  Answer a;
  a.status = (*r)->status;
  base::Result<std::string> body = (*r)->ReadAll(1 << 20);
  if (body)
    a.body = *body;
  else
    a.err = body.error();
  return a;
}

TEST(FakeServiceTest, RoutesMatchEscapedSegmentsAndHandDecodedParams) {
  FakeService fake;
  fake.Route("GET", "/files/{}/children", [](const Call& c) {
    return Reply::JSON(200, {{"id", c.params.at(0)}, {"name", c.Query("name")}});
  });
  Answer a = Get(fake, "/files/a%2Fb/children?name=x+y");
  ASSERT_FALSE(a.err) << a.err.Text();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Json::parse(a.body), Json({{"id", "a/b"}, {"name", "x y"}}));
  // The count is looked up by the path as sent, with %2F still escaped and the query left out.
  EXPECT_EQ(fake.Count("GET", "/files/a%2Fb/children"), 1u);

  // A bare slash splits a/b into two segments, which one {} does not match, and neither does an
  // empty segment. The last path exists, but not for GET.
  EXPECT_EQ(Get(fake, "/files/a/b/children").status, 404);
  EXPECT_EQ(Get(fake, "/files//children").status, 404);
  EXPECT_EQ(Get(fake, "/auth/login").status, 405);
}

TEST(FakeServiceTest, SignedInRoutesCheckTheBearerToken) {
  FakeService fake;
  Account a;
  a.email = "ana@example.com";
  a.password = "pw";
  fake.AddAccount(a);
  fake.RouteSignedIn("GET", "/me", [](const Call&, Account& acc) {
    return Reply::JSON(200, {{"email", acc.email}});
  });
  EXPECT_EQ(Json::parse(Get(fake, "/me").body)["code"], "unauthorized");
  EXPECT_EQ(Json::parse(Get(fake, "/me", "at_nope").body)["code"], "invalid_token");
}

TEST(FakeServiceTest, FaultsApplyTheGivenNumberOfTimes) {
  FakeService fake;
  fake.Inject("GET", "/legal/documents", Fault::Answer(Reply::Raw(502, "bad gateway"), 1));
  // Faults on one route queue up: the first request takes the 502, the second the cut, and the
  // third reaches the normal answer.
  fake.Inject("GET", "/legal/documents", Fault::Cut(5, 1));
  Answer first = Get(fake, "/legal/documents");
  EXPECT_EQ(first.status, 502);
  EXPECT_EQ(first.body, "bad gateway");
  Answer cut = Get(fake, "/legal/documents");
  EXPECT_TRUE(cut.err) << cut.body;
  Answer third = Get(fake, "/legal/documents");
  ASSERT_FALSE(third.err);
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(fake.Requests().size(), 3u);
}

}  // namespace
}  // namespace davevizida::testkit::account
