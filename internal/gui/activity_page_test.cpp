// The activity page against the fake account service: this computer and
// other devices with their sign-out, the filters and further pages, and
// answers that arrive after a newer load began.
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gui/activity_page.h"
#include "internal/gui/testing/account_fixture.h"
#include "internal/gui/ui.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/matchers.h"
#include "internal/toolkit/testface.h"

namespace davevizida::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace testkit::account;

// Events newest first: "files" ones uploaded "f<i>", every third a sign-in.
std::vector<Json> Events(int n) {
  // The mix gives the tests their numbers: of 120 events, 40 are sign-ins (0, 3, … 117) and 80 are
  // uploads.
  std::vector<Json> out;
  for (int i = 0; i < n; i++) {
    bool security = i % 3 == 0;
    Json e = {{"id", "e" + std::to_string(i)},
              {"at", "2026-03-05T09:07:00Z"},
              {"action", security ? "sign_in" : "file_uploaded"},
              {"category", security ? "security" : "files"},
              {"detail", ""}};
    // Only uploads are named, which makes each of their rows recognisable by its number:
    // "Uploaded: f1".
    if (!security) e["item_name"] = "f" + std::to_string(i);
    out.push_back(e);
  }
  return out;
}

// Each test starts with the service's account saved, and reads the page back through the window's
// front content rather than through the page's own state.
class ActivityPage : public testing::ServiceTest {
 protected:
  void SetUp() override { SaveServiceAccount(); }
  size_t SignedIn() {
    size_t n = 0;
    // Revoked sessions are still in the service's list, so they are skipped.
    for (const SessionRecord& s : service.Sessions("ada@example.com")) n += s.revoked ? 0 : 1;
    return n;
  }
  void SetEvents(std::vector<Json> events) {
    service.UpdateAccount("ada@example.com", [&](Account& a) { a.activity = std::move(events); });
  }
  // The rows' first lines, in order.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    // Tied to the layout in showActivity: the page's last scroll holds a box whose first child is
    // the rows and whose second is "Load more".
    auto scroll = std::static_pointer_cast<toolkit::Scroll>(
        toolkit::FindAll(toolkit::Front(*win), "scroll").back());
    auto rows = std::static_pointer_cast<toolkit::Container>(
        std::static_pointer_cast<toolkit::Container>(scroll->Content())->Objects().at(0));
    for (const auto& row : rows->Objects()) {
      // An event's first label is its headline. The lone "No activity yet." label comes out as a
      // row as well.
      auto texts = toolkit::Texts(row);
      out.push_back(texts.empty() ? "" : texts[0]);
    }
    return out;
  }
  std::shared_ptr<toolkit::Select> Filter() {
    return std::static_pointer_cast<toolkit::Select>(
        toolkit::FindAll(toolkit::Front(*win), "select").at(0));
  }
  // Null while the button is hidden, which is how the tests tell that the list has ended.
  toolkit::WidgetPtr More() { return Find("Load more", "button"); }
  std::vector<std::string> ActivityQueries() {
    std::vector<std::string> out;
    for (const Call& c : service.Requests()) {
      // Written as "category|cursor": "|" is the unfiltered first page, "|act_50" the page after
      // it, "security|" the first page of a filter.
      if (c.path == "/activity") out.push_back(c.Query("category") + "|" + c.Query("cursor"));
    }
    return out;
  }
};

TEST_F(ActivityPage, PagesOfFiftyWithNoRowTwice) {
  SetEvents(Events(120));
  u.showActivity();
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Account activity");
  // Before Settle no answer has been handled, so this is the page as it first appears.
  EXPECT_NE(Find("Loading…", "label"), nullptr);
  EXPECT_EQ(More(), nullptr) << "hidden at first";
  EXPECT_EQ(Filter()->Selected(), "Everything");
  Settle();
  EXPECT_NE(Find("Activity is kept for one year.", "label"), nullptr);
  EXPECT_EQ(Rows().size(), 50u);
  More()->Press();
  Settle();
  More()->Press();
  Settle();
  // Compared row by row, so a page that is repeated, skipped or out of order fails, not just a
  // wrong total.
  std::vector<std::string> want;
  for (int i = 0; i < 120; i++)
    want.push_back(i % 3 == 0 ? "Signed in" : "Uploaded: f" + std::to_string(i));
  EXPECT_THAT(Rows(), ElementsAreArray(want));
  EXPECT_EQ(More(), nullptr) << "the last page hides it";
  // Exactly three requests also shows that preselecting "Everything" sends none of its own.
  EXPECT_THAT(ActivityQueries(), ElementsAre("|", "|act_50", "|act_100"));
}

// A first-page load supersedes every earlier one: a "Load more" still
// running, and the first pages of filters chosen meanwhile, land nothing.
TEST_F(ActivityPage, OnlyTheLatestFirstPageLands) {
  SetEvents(Events(120));
  u.showActivity();
  Settle();
  // The generations: the page's first load is 1 and this "Load more" carries 1 as well; "Files"
  // raises it to 2 and "Everything" to 3. Only the answer carrying 3 may land.
  More()->Press();  // page 2, answered after what follows began
  Filter()->SetSelected("Files");
  Filter()->SetSelected("Everything");
  // The delay can change the order in which the answers come back; the result must not depend on
  // it.
  service.Inject("GET", "/activity", Fault::Slow(std::chrono::milliseconds(50), 1));
  Settle();
  // Fifty, not a hundred or more: no dropped answer added its rows.
  ASSERT_EQ(Rows().size(), 50u);
  // The second row tells the filters apart, since under "Files" it would be f2.
  EXPECT_EQ(Rows()[1], "Uploaded: f1");
  ASSERT_NE(More(), nullptr);
  // A dropped answer returns before it enables the button, so the one that landed must have done
  // it.
  EXPECT_FALSE(More()->Disabled());
  More()->Press();
  Settle();
  ASSERT_EQ(Rows().size(), 100u);
  // 50 leaves 2 when divided by 3, an upload; 99 divides evenly, a sign-in. The second page thus
  // follows on the first without a gap.
  EXPECT_EQ(Rows()[50], "Uploaded: f50");
  EXPECT_EQ(Rows()[99], "Signed in");

  // The filter in force is the one asked for.
  Filter()->SetSelected("Sign-ins and security");
  Settle();
  // The 40 sign-ins fit in one page of 50.
  EXPECT_EQ(Rows().size(), 40u);
  Filter()->SetSelected("Sign-ins and security");
  Settle();
  EXPECT_EQ(ActivityQueries().back(), "security|");
}

TEST_F(ActivityPage, EmptyFailedAndRepeatingPages) {
  u.showActivity();
  Settle();
  // No events were set for this account, so the first answer is empty.
  EXPECT_THAT(Rows(), ElementsAre("No activity yet."));

  // A failed "Load more" keeps the rows and the button for another try.
  SetEvents(Events(90));
  Filter()->SetSelected("Files");
  Settle();
  ASSERT_EQ(Rows().size(), 50u);
  service.Inject("GET", "/activity",
                 Fault::Answer(Reply::Problem(500, "internal", "", "Something broke."), 1));
  More()->Press();
  Settle();
  // The text in the brackets is the detail of the service's own answer.
  EXPECT_NE(Find("Your activity can't be shown right now (Something broke.).", "label"), nullptr);
  EXPECT_EQ(Rows().size(), 50u);
  ASSERT_NE(More(), nullptr);
  EXPECT_FALSE(More()->Disabled());
  // A later page without events adds nothing; a cursor that repeats the one
  // sent ends the list.
  service.Route("GET", "/activity", [](const Call& c) {
    // Echoes the cursor it was sent. The failed try kept the old cursor, so this request carries
    // one that isn't empty and the repeat is what ends the list.
    Json page = {{"events", Json::array()}, {"next_cursor", c.Query("cursor")}};
    return Reply::JSON(200, page);
  });
  More()->Press();
  Settle();
  EXPECT_EQ(Rows().size(), 50u);
  EXPECT_EQ(More(), nullptr);
}

TEST_F(ActivityPage, NoAccountSavedShowsTheFailuresInTheirPlaces) {
  // Without a saved account no session can be built, so both loads fail before any request; each
  // must report it in its own part of the page.
  ASSERT_OK(rt->Agent->Logout(life.ctx, true));
  u.showActivity();
  Settle();
  EXPECT_NE(Find("Signed-in devices can't be shown right now.", "label"), nullptr);
  auto texts = toolkit::Texts(toolkit::Front(*win));
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.starts_with("Your activity can't be shown right now (");
  }));
}

TEST_F(ActivityPage, DevicesAndSigningOthersOut) {
  // Adds a second session next to the one the fixture saved, so there is another device to sign
  // out.
  service.IssueRefreshToken("ada@example.com");  // "seeded device"
  SetEvents(Events(3));
  u.showActivity();
  Settle();
  auto sessions = service.Sessions("ada@example.com");
  ASSERT_EQ(sessions.size(), 2u);
  auto texts = toolkit::Texts(toolkit::Front(*win));
  auto line = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
    // Searched for inside the line, because the name of this computer in front of it differs from
    // machine to machine.
    return t.find(" (this computer) · windows · last active ") != std::string::npos;
  });
  EXPECT_NE(line, texts.end());
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const std::string& t) {
                           return t.starts_with("seeded device · windows · last active ");
                         }),
            texts.end());
  // "Load more" is not among them: three events fit in one page, so it is hidden.
  EXPECT_EQ(toolkit::FindAll(toolkit::Front(*win), "button").size(), 3u)
      << "one Sign out, all others, Back to Settings";

  // No sends nothing.
  Find("Sign out", "button")->Press();
  auto dialog = win->CurrentDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->Title(), "Sign out seeded device?");
  EXPECT_NE(toolkit::FindByText(dialog->Body(),
                                "That device will need your password to use Nimbo again."),
            nullptr);
  dialog->Finish(false);
  Settle();
  // Both ids are counted, since the test doesn't assume which of the two sessions is the other
  // device's.
  EXPECT_EQ(service.Count("DELETE", "/auth/sessions/" + sessions[1].id) +
                service.Count("DELETE", "/auth/sessions/" + sessions[0].id),
            0u);

  // From here on the counts cover only the sign-out and the reloads it causes.
  service.ClearRequests();
  Find("Sign out all other devices", "button")->Press();
  dialog = win->CurrentDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->Title(), "Sign out all other devices?");
  dialog->Finish(true);
  Settle();
  // One request for all of them, not one for each device.
  EXPECT_EQ(service.Count("DELETE", "/auth/sessions"), 1u);
  EXPECT_EQ(SignedIn(), 1u);
  EXPECT_EQ(Find("Sign out all other devices", "button"), nullptr) << "the list was reloaded";
  EXPECT_EQ(Find("Sign out", "button"), nullptr);
  EXPECT_THAT(ActivityQueries(), ElementsAre("|")) << "the activity from its first page";
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(ActivityPage, AFailedSignOutSaysSoAndChangesNothing) {
  service.IssueRefreshToken("ada@example.com");
  u.showActivity();
  Settle();
  // Every session gets the refusal, so it doesn't matter which one the button belongs to.
  for (const SessionRecord& s : service.Sessions("ada@example.com")) {
    service.Inject("DELETE", "/auth/sessions/" + s.id,
                   Fault::Answer(Reply::Problem(403, "forbidden", "", "Not now."), 1));
  }
  // Forgets the page's own loads, so the empty list of queries below proves that a failure reloads
  // nothing.
  service.ClearRequests();
  Find("Sign out", "button")->Press();
  win->CurrentDialog()->Finish(true);
  Settle();
  // The question has been answered, so the dialog now in front is the one that reports the
  // failure.
  auto dialog = win->CurrentDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->GetType(), toolkit::Dialog::Type::kError);
  // The message is built with a small "could"; the error dialog shows it with a capital.
  EXPECT_NE(toolkit::FindByText(dialog->Body(), "Could not sign out: Not now."), nullptr);
  EXPECT_TRUE(ActivityQueries().empty());
  EXPECT_EQ(SignedIn(), 2u);
}

TEST(ActivityRow, LinesOfAnEvent) {
  // In a POSIX TZ value the sign is reversed: "IST-5:30" is 5:30 ahead of UTC. tzset makes the C
  // library take it up.
  testkit::ScopedEnv env("TZ", std::string("IST-5:30"));
  tzset();
  auto event = [](const char* at, const char* action, const char* category, bool current,
                  const char* platform, const char* detail) {
    apiv2::ActivityEvent e;
    e.At = *base::ParseRFC3339(at);
    e.Action = action;
    e.Category = category;
    e.CurrentSession = current;
    e.Platform = platform;
    e.Detail = detail;
    return e;
  };
  // The times check the conversion: 03:37 UTC becomes 09:07 on the same day, and 20:00 on 31
  // December becomes 01:30 in the next year.
  struct Case {
    std::string name;
    apiv2::ActivityEvent event;
    std::vector<std::string> lines;
    bool bold;
  } cases[] = {
      {"a sign-in with place and detail",
       event("2026-03-05T03:37:00Z", "sign_in", "security", true, "windows", "new device"),
       {"Signed in", "5 Mar 2026 09:07 · This device · windows\nnew device"},
       true},
      {"an unknown action with neither",
       event("2026-12-31T20:00:00Z", "teleported", "files", false, "", ""),
       {"Other activity", "1 Jan 2027 01:30"},
       false},
  };
  for (const Case& c : cases) {
    auto row = activityRow(c.event);
    EXPECT_THAT(toolkit::Texts(row), ElementsAreArray(c.lines)) << c.name;
    auto labels = toolkit::FindAll(row, "label");
    // Still two when there is a detail: it follows a line break inside the second label.
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(
        std::static_pointer_cast<toolkit::Label>(labels[0])->style == toolkit::TextStyle::kBold,
        c.bold)
        << c.name;
    EXPECT_EQ(std::static_pointer_cast<toolkit::Label>(labels[1])->importance,
              toolkit::Importance::kLow);
  }
}

}  // namespace
}  // namespace davevizida::gui
