/*
 * Checks the texts of activity events and the session calls behind the feed and the device list.
 * The text tests fill an ActivityEvent by hand and need no service. The others use the fixture's
 * fake account service, session and context, and look both at what a call returned and at the
 * requests the fake recorded. In the device tests the order of steps matters, because each
 * revocation changes the state that the next assertion relies on.
 */
#include "internal/apiv2/activity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apiv2/testing/signed_in.h"
#include "internal/testkit/matchers.h"

namespace davevizida::apiv2 {
namespace {

using fixture::kEmail;
using testkit::account::Json;
using testkit::account::Reply;

// The two bulk_deleted rows differ only in the count, which decides between the number and the
// item name. The favorite_removed row has a count of 2 to show that other actions ignore it, and
// "teleported" stands for an action the table does not know.
TEST(ActivityTextTest, Label) {
  struct Case {
    std::string action;
    int64_t count;
    std::string itemName;
    std::string want;
  } cases[] = {
      {"bulk_deleted", 3, "old photos", "3 items deleted"},
      {"bulk_deleted", 0, "old photos", "Items deleted: old photos"},
      {"sign_in", 0, "", "Signed in"},
      {"file_uploaded", 0, "report.pdf", "Uploaded: report.pdf"},
      {"mfa_enabled", 0, "", "Two-step sign-in turned on"},
      {"favorite_removed", 2, "a", "Removed from favorites: a"},
      {"teleported", 0, "report.pdf", "Other activity: report.pdf"},
      {"", 0, "", "Other activity"},
  };
  for (const Case& c : cases) {
    ActivityEvent e;
    e.Action = c.action;
    e.Count = c.count;
    e.ItemName = c.itemName;
    EXPECT_EQ(e.Label(), c.want) << c.action << " " << c.count << " " << c.itemName;
  }
}

// The second row has both a device name and the current session, and the name must give way. The
// "sms" row has nothing but an unlisted method, so the whole text is empty, without a separator.
TEST(ActivityTextTest, Where) {
  struct Case {
    bool current;
    std::string device, platform, ip, mfa;
    std::string want;
  } cases[] = {
      {true, "", "windows", "", "", "This device \u00B7 windows"},
      {true, "Ana's laptop", "", "", "", "This device"},
      {false, "Ana's laptop", "macos", "192.0.2.7", "totp",
       "Ana's laptop \u00B7 macos \u00B7 192.0.2.7 \u00B7 with authenticator code"},
      {false, "", "", "2001:db8::1", "recovery_code", "2001:db8::1 \u00B7 with recovery code"},
      {false, "", "", "", "sms", ""},
      {false, "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    ActivityEvent e;
    e.CurrentSession = c.current;
    e.DeviceName = c.device;
    e.Platform = c.platform;
    e.IP = c.ip;
    e.MFAMethod = c.mfa;
    EXPECT_EQ(e.Where(), c.want) << c.device << "|" << c.platform << "|" << c.ip << "|" << c.mfa;
  }
}

TEST(ActivityTextTest, CategoriesInOrder) {
  EXPECT_THAT(ActivityCategories(),
              ::testing::ElementsAre("security", "sharing", "billing", "files"));
}

class ActivityTest : public fixture::SignedInTest {};

TEST_F(ActivityTest, PagesThroughTheFeedWithEachKeyOnlyWhenGiven) {
  fake.UpdateAccount(kEmail, [](testkit::account::Account& a) {
    // Counts down so that the newest event comes first, as in a real feed. Odd numbers are
    // sign-ins in "security" (ev5, ev3, ev1), even ones uploads in "files" (ev4, ev2).
    for (int i = 5; i >= 1; --i) {
      a.activity.push_back({{"id", "ev" + std::to_string(i)},
                            {"at", "2026-03-0" + std::to_string(i) + "T10:00:00.5+01:00"},
                            {"action", i % 2 ? "sign_in" : "file_uploaded"},
                            {"category", i % 2 ? "security" : "files"},
                            {"item_name", "f" + std::to_string(i)},
                            {"current_session", i == 5},
                            {"count", i},
                            {"mfa_method", "totp"},
                            {"detail", ""}});
    }
  });

  base::Result<ActivityPage> all = session.Activity(ctx, "", "", 0);
  ASSERT_OK(all);
  ASSERT_TRUE(all->Events);
  EXPECT_EQ(all->Events->size(), 5u);
  // With no limit given the fake answers all five events at once, so there is no next page.
  EXPECT_FALSE(all->NextCursor);
  const ActivityEvent& newest = all->Events->front();
  EXPECT_EQ(newest.ID, "ev5");
  // 10:00:00.5 at +01:00 is 09:00:00.5 in UTC. The next check shows that the original offset of
  // 3600 seconds survives the parsing as well.
  EXPECT_TRUE(newest.At.Equal(base::Time::Date(2026, 3, 5, 9, 0, 0, 500000000)));
  EXPECT_EQ(newest.At.Offset(), 3600);
  EXPECT_TRUE(newest.CurrentSession);
  EXPECT_EQ(newest.Count, 5);
  EXPECT_EQ(newest.Label(), "Signed in: f5");
  // The event has no device name, platform or IP, so only the session mark and the sign-in method
  // remain.
  EXPECT_EQ(newest.Where(), "This device \u00B7 with authenticator code");
  EXPECT_EQ(Target("GET", "/activity"), "/v2/activity?");

  // The caller pages with the answered cursor until none comes back.
  fake.ClearRequests();
  std::vector<std::string> ids;
  std::string cursor;
  // Ten rounds are far more than the two needed; the bound keeps a cursor that never runs out from
  // hanging the test.
  for (int round = 0; round < 10; ++round) {
    base::Result<ActivityPage> page = session.Activity(ctx, "security", cursor, 2);
    ASSERT_OK(page);
    for (const ActivityEvent& e : page->Events.value_or(std::vector<ActivityEvent>{}))
      ids.push_back(e.ID);
    if (!page->NextCursor || page->NextCursor->empty()) break;
    cursor = *page->NextCursor;
  }
  // Three security events at two to a page: ev5 and ev3 come first, then ev1, which makes exactly
  // two requests. The second carries the cursor as the first answer gave it.
  EXPECT_THAT(ids, ::testing::ElementsAre("ev5", "ev3", "ev1"));
  std::vector<testkit::account::Call> calls = Calls("GET", "/activity");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, "/v2/activity?category=security&limit=2");
  EXPECT_EQ(calls[1].target, "/v2/activity?category=security&cursor=act_2&limit=2");
}

TEST_F(ActivityTest, SignedInDevicesMarkTheCallerAndSignOthersOut) {
  // Each refresh token stands for one more device of the account, so with the caller's own the
  // list must hold three.
  std::string other1 = fake.IssueRefreshToken(kEmail);
  std::string other2 = fake.IssueRefreshToken(kEmail);
  ASSERT_FALSE(other1.empty());

  base::Result<std::vector<SignedInDevice>> devices = session.Sessions(ctx);
  ASSERT_OK(devices);
  ASSERT_EQ(devices->size(), 3u);
  std::string mine;
  int current = 0;
  for (const SignedInDevice& d : *devices) {
    if (!d.Current) continue;
    ++current;
    mine = d.ID;
    EXPECT_EQ(d.Device.InstallID, fixture::kInstallID);
    EXPECT_EQ(d.Device.Platform, "windows");
    EXPECT_EQ(d.LastIP, "192.0.2.10");
    EXPECT_FALSE(d.CreatedAt.IsZero());
  }
  EXPECT_EQ(current, 1);

  // One device by its ID, then the rest; the caller stays signed in.
  std::string first = devices->front().ID == mine ? (*devices)[1].ID : devices->front().ID;
  ASSERT_OK(session.RevokeSession(ctx, first));
  // Revoking the same device again must fail with not_found, which shows that the first call
  // really removed it.
  base::Error again = session.RevokeSession(ctx, first);
  EXPECT_TRUE(IsCode(again, "not_found")) << again.Text();

  base::Result<int64_t> revoked = session.RevokeOtherSessions(ctx);
  ASSERT_OK(revoked);
  // Of three devices one is already gone and the caller is spared, which leaves one to sign out.
  EXPECT_EQ(*revoked, 1);
  devices = session.Sessions(ctx);
  ASSERT_OK(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().ID, mine);
  // One login in the whole test shows that the caller's session outlived both revocations and was
  // not quietly replaced by a new sign-in.
  EXPECT_EQ(fake.Count("POST", "/auth/login"), 1u);
}

TEST_F(ActivityTest, ABlankSessionIDIsRefusedWithoutARequest) {
  // Besides blanks, the list holds "." and "..", which are dot segments in a path and would point
  // to another route once resolved.
  for (std::string id : {"", "  ", "\t", ".", "..", " .. "}) {
    base::Error err = session.RevokeSession(ctx, id);
    const InvalidInput* invalid = base::As<InvalidInput>(err);
    ASSERT_NE(invalid, nullptr) << base::Quote(id) << ": " << err.Text();
    EXPECT_EQ(invalid->Message, "Give the ID of the device to sign out.");
  }
  // Both routes are checked, since a request with an empty ID could arrive at either of them.
  EXPECT_TRUE(Calls("DELETE", "/auth/sessions/").empty());
  EXPECT_TRUE(Calls("DELETE", "/auth/sessions").empty());
}

TEST_F(ActivityTest, ASessionIDTravelsAsOnePathSegment) {
  // Holds the characters that would otherwise end or split the path segment, or start an escape:
  // "/", "?", "#", "%" and a space. Each must arrive as its own escape.
  const std::string id = "a/b?c#d%e f";
  base::Error err = session.RevokeSession(ctx, id);
  // The route of one device answered, not the service's unknown-path 404.
  const Problem* p = base::As<Problem>(err);
  ASSERT_NE(p, nullptr) << err.Text();
  EXPECT_EQ(p->Code, "not_found");
  EXPECT_EQ(p->Title, "The device was not found");
  std::vector<testkit::account::Call> calls = Calls("DELETE", "/auth/sessions/");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/v2/auth/sessions/a%2Fb%3Fc%23d%25e%20f");
}

TEST_F(ActivityTest, ARevokedDeviceIsRefusedWithSessionRevoked) {
  // A second device of the account, signed in with its own refresh token.
  std::string saved = fake.IssueRefreshToken(kEmail);
  Session other;
  other.Client = New(fake.BaseURL());
  other.Email = kEmail;
  // Both callbacks share the local variable saved, so a token stored on renewal is the one loaded
  // next. The variable has to outlive the session.
  other.LoadRefresh = [&saved] { return saved; };
  other.SaveRefresh = [&saved](const std::string& t) { saved = t; };
  // The access token is taken while the device is still signed in, so that it can be used after
  // the revocation.
  base::Result<std::string> token = other.token(ctx);
  ASSERT_OK(token);
  base::Result<std::vector<SignedInDevice>> seen = other.Sessions(ctx);
  ASSERT_OK(seen);
  std::string otherID;
  for (const SignedInDevice& d : *seen)
    if (d.Current) otherID = d.ID;
  ASSERT_FALSE(otherID.empty());

  ASSERT_OK(session.RevokeSession(ctx, otherID));
  // Sends the old token through the client directly, to see the service's own 401 and code; the
  // last check shows what the session makes of the same state.
  base::Error refused =
      other.Client.send(ctx, "GET", "/auth/sessions", std::nullopt, nullptr, kStartPage, *token);
  const Problem* p = base::As<Problem>(refused);
  ASSERT_NE(p, nullptr) << refused.Text();
  EXPECT_EQ(p->Status, 401);
  EXPECT_EQ(p->Code, "session_revoked");
  // Renewing fails too; with no saved password the device is signed out.
  EXPECT_THAT(fixture::ErrorOf(other.Sessions(ctx)), testkit::ErrorIs(ErrNotSignedIn));
}

}  // namespace
}  // namespace davevizida::apiv2
