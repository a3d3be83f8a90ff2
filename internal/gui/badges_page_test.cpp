// The badges page against the fake account service: the earned cards and
// the ones still to earn, the detail dialog, the icons in their download
// order, and the marking as seen.
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apiv2/badge_cache.h"
#include "internal/cli/badges.h"
#include "internal/cli/cli.h"
#include "internal/gui/badges_page.h"
#include "internal/gui/testing/account_fixture.h"
#include "internal/gui/ui.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/pictures.h"
#include "internal/toolkit/testface.h"

namespace davevizida::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace testkit::account;
using testing::Eventually;

// The label stays empty unless a test passes one, so the names the tests expect come from the
// level's number: 1 is Bronze, 2 is Silver and 3 is Gold. The threshold is ten times the level, so
// level 3 stands at 30 files.
Json Level(int n, const std::string& text, const std::string& label = "") {
  return {{"level", n}, {"label", label}, {"threshold", n * 10}, {"unit", "files"}, {"text", text}};
}

// Each badge covers a case of its own. "reader" has three levels, "sharer" an empty description
// and "secret" is hidden until earned. "sorter" has two levels, so level 2 is its highest, and
// "zero" has neither a description nor a level text. Several tests change a copy by index, so
// "reader" must stay first and "sharer" second.
Json Catalog() {
  return {{"catalog_version", "c1"},
          {"categories", {{{"id", "files"}, {"name", "Files"}}}},
          {"badges",
           {{{"id", "reader"},
             {"category", "files"},
             {"name", "Reader"},
             {"description", "Opens files often."},
             {"levels",
              {Level(1, "Open 10 files"), Level(2, "Open 20 files"), Level(3, "Open 30 files")}}},
            {{"id", "sharer"},
             {"name", "Sharer"},
             {"description", ""},
             {"levels", {Level(1, "Share a link")}}},
            {{"id", "secret"},
             {"name", "Secret"},
             {"hidden_until_earned", true},
             {"levels", {Level(1, "Find it")}}},
            {{"id", "uploader"},
             {"name", "Uploader"},
             {"description", "Uploads."},
             {"levels", {Level(1, "Upload a file")}}},
            {{"id", "sorter"},
             {"name", "Sorter"},
             {"description", "Keeps folders tidy."},
             {"levels", {Level(1, "Make a folder"), Level(2, "Make ten folders")}}},
            {{"id", "zero"}, {"name", "Zero"}, {"levels", {Level(1, "")}}}}}};
}

// The time is RFC 3339 text in UTC; the page turns it into a local date, so the expected dates
// depend on the TZ set by the fixture.
Json Earned(const std::string& id, int level, bool seen, const std::string& at) {
  return {{"id", id}, {"level", level}, {"earned_at", at}, {"seen", seen}, {"period", nullptr}};
}

// Current and target go out unchecked, so a test can send a target of 0 or a current value beyond
// the target.
Json Progress(const std::string& id, int next, int current, int target) {
  return {{"id", id},
          {"next_level", next},
          {"current", current},
          {"target", target},
          {"unit", "files"}};
}

class BadgesPage : public testing::ServiceTest {
 protected:
  // The TZ member is constructed before SetUp runs, so tzset picks up UTC here. Without the call
  // the C library could keep a zone it read earlier, and the expected dates could shift by a day.
  void SetUp() override {
    tzset();
    SaveServiceAccount();
    service.SetBadgeCatalog(Catalog());
    // The progress records hold the edge cases: "uploader" has 9 of 3, which must show as 100%,
    // and "sorter" has 1 of 0, which must show as 0% without a division by zero. "zero" has no
    // record at all.
    SetBadges({Earned("reader", 2, false, "2026-03-05T09:07:00Z"),
               Earned("sharer", 1, true, "2026-02-01T10:00:00Z")},
              {Progress("reader", 3, 25, 30), Progress("sorter", 2, 1, 0),
               Progress("uploader", 1, 9, 3)});
    // Only SVGs are served, so a test that needs the PNG must serve it itself. The paths here
    // carry the "/v2" prefix, while the recorded requests and the injected faults are matched
    // without it.
    for (const char* id : {"reader", "sharer", "uploader", "sorter", "zero", "secret"}) {
      service.ServeFile(std::string("/v2/badges/icons/") + id + ".svg",
                        Reply::Raw(200, testkit::SVG("#2a7"), "image/svg+xml"));
    }
  }
  // Both lists are replaced, never merged: a test that passes {} for the progress drops the
  // records from SetUp.
  void SetBadges(std::vector<Json> earned, std::vector<Json> progress) {
    service.UpdateAccount("ada@example.com", [&](Account& a) {
      a.badges = std::move(earned);
      a.badgeProgress = std::move(progress);
    });
  }
  // The cards in the section under the heading, each as its texts.
  std::vector<std::vector<std::string>> Section(const std::string& heading) {
    // Takes the last scroll in the tree as the one that holds the sections. Its content is a flat
    // list in which a heading is followed directly by the container of its cards.
    auto scroll = std::static_pointer_cast<toolkit::Scroll>(
        toolkit::FindAll(toolkit::Front(*win), "scroll").back());
    auto sections = std::static_pointer_cast<toolkit::Container>(scroll->Content());
    const auto& objects = sections->Objects();
    // Comparing i + 1 with the size keeps objects[i + 1] in range and also copes with an empty
    // list, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < objects.size(); i++) {
      if (objects[i]->Text() != heading) continue;
      std::vector<std::vector<std::string>> cards;
      for (const auto& card :
           std::static_pointer_cast<toolkit::Container>(objects[i + 1])->Objects())
        cards.push_back(toolkit::Texts(card));
      return cards;
    }
    // A missing heading gives the same empty result as a heading without cards; a test that must
    // tell them apart looks for the heading itself.
    return {};
  }
  // Finds the first card with the text anywhere inside it. The title must include the level where
  // the page shows one, as in "Reader (Silver)". The cast relies on tapCard being what reports the
  // kind "card", and the result is null when no card matches.
  std::shared_ptr<tapCard> Card(const std::string& title) {
    for (const auto& w : toolkit::FindAll(toolkit::Front(*win), "card")) {
      if (toolkit::FindByText(w, title)) return std::static_pointer_cast<tapCard>(w);
    }
    return nullptr;
  }
  // Gives the i-th widget of the kind below root, or null when there are too few. The cast is
  // unchecked, so T must be the class that belongs to the kind.
  template <class T>
  std::shared_ptr<T> In(const toolkit::WidgetPtr& root, const std::string& kind, size_t i = 0) {
    auto all = toolkit::FindAll(root, kind);
    return i < all.size() ? std::static_pointer_cast<T>(all[i]) : nullptr;
  }
  // Collects the body of each marking request in the order received, including those the service
  // answered with an error.
  std::vector<Json> SeenBodies() {
    std::vector<Json> out;
    for (const Call& c : service.Requests())
      if (c.method == "POST" && c.path == "/account/badges/seen") out.push_back(c.JSON());
    return out;
  }
  // The prefix "/badges/icons/" is 14 characters long, so "/badges/icons/reader.svg" with level 2
  // becomes "reader.svg?level=2". The order of the result is the download order.
  std::vector<std::string> IconRequests() {
    std::vector<std::string> out;
    for (const Call& c : service.Requests())
      if (c.path.starts_with("/badges/icons/"))
        out.push_back(c.path.substr(14) + "?level=" + c.Query("level"));
    return out;
  }
  // As a member it lasts for the whole test, and it is set before SetUp calls tzset.
  testkit::ScopedEnv tz{"TZ", std::string("UTC0")};
};

// Before Settle the page shows only its loading state; the cards exist once the load has finished
// and its result has run on the UI thread. The checks on either side of Settle therefore must not
// trade places.
TEST_F(BadgesPage, ShowsEarnedCardsWithTheirDatesAndTheRestWithProgress) {
  u.showBadges();
  EXPECT_EQ(win->Title(), "Nimbo Zovaz — Badges");
  EXPECT_NE(Find("Loading your badges…", "label"), nullptr);
  EXPECT_NE(Find("Back to Settings", "button"), nullptr);
  Settle();
  EXPECT_NE(Find("You have earned 2 badges. Click a badge to see what it takes.", "label"),
            nullptr);
  // Latest earned first; the others by progress, the hidden one left out.
  // A card's texts: the foot, then the title.
  EXPECT_THAT(Section("Earned"), ElementsAre(ElementsAre("New · 5 Mar 2026", "Reader (Silver)"),
                                             ElementsAre("1 Feb 2026", "Sharer")));
  // Uploader leads because 9 of 3 is capped at 100%. Sorter (1 of 0) and Zero (no record) tie at
  // 0% and stand in the catalog's order.
  EXPECT_THAT(Section("Still to earn"),
              ElementsAre(ElementsAre("100%", "Uploader"), ElementsAre("0%", "Sorter"),
                          ElementsAre("0%", "Zero")));
  auto isNew = std::static_pointer_cast<toolkit::Label>(Find("New · 5 Mar 2026", "label"));
  EXPECT_EQ(isNew->importance, toolkit::Importance::kSuccess);
  auto seen = std::static_pointer_cast<toolkit::Label>(Find("1 Feb 2026", "label"));
  EXPECT_NE(seen->importance, toolkit::Importance::kSuccess);
  auto bold = std::static_pointer_cast<toolkit::Label>(Find("Reader (Silver)", "label"));
  EXPECT_EQ(bold->style, toolkit::TextStyle::kBold);
  EXPECT_EQ(std::static_pointer_cast<toolkit::Label>(Find("Sorter", "label"))->style,
            toolkit::TextStyle::kRegular);
  // Every card must have its image at the fixed size, also those whose badge is not earned, so
  // that the grid stays even.
  for (const auto& card : toolkit::FindAll(toolkit::Front(*win), "card")) {
    auto image = In<toolkit::Image>(card, "image");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->MinSize(), (toolkit::Size{72, 72}));
  }
}

// The page draws the cards from the answer it loaded and then reports the unseen ones, so the
// first visit still says "New". The fake service keeps the marking, and the second visit loads the
// same badges as seen.
TEST_F(BadgesPage, MarksTheNewBadgesSeenOnceAndShowsThemPlainNextTime) {
  SetBadges({Earned("reader", 2, false, "2026-03-05T09:07:00Z"),
             Earned("sharer", 1, true, "2026-02-01T10:00:00Z"),
             Earned("secret", 1, false, "2026-01-01T10:00:00Z")},
            {});
  u.showBadges();
  Settle();
  EXPECT_NE(Find("New · 1 Jan 2026", "label"), nullptr) << "this load still shows them new";
  // Both unseen badges go out in one request, and "sharer", seen before, is left out. "secret" is
  // among them because a hidden badge is shown once it is earned.
  EXPECT_THAT(SeenBodies(), ElementsAre(Json{{"ids", {"reader", "secret"}}}));
  u.showBadges();
  Settle();
  EXPECT_NE(Find("5 Mar 2026", "label"), nullptr);
  EXPECT_NE(Find("1 Jan 2026", "label"), nullptr);
  EXPECT_EQ(SeenBodies().size(), 1u) << "nothing is sent when every badge was seen";
}

TEST_F(BadgesPage, StatusByTheNumberEarned) {
  struct Case {
    std::vector<Json> earned;
    std::string status;
    bool earnedHeading;
  };
  // The cases share one window, and each showBadges replaces the page of the case before. The
  // count in the status is of badges, not records: levels 1 and 3 of "reader" count as one. No
  // case earns everything, so "Still to earn" is present in all of them.
  for (const Case& c : std::vector<Case>{
           {{},
            "No badges yet. Keep using Nimbo: your first ones are close. Click a badge to see "
            "what it takes.",
            false},
           {{Earned("sharer", 1, true, "2026-02-01T10:00:00Z")},
            "You have earned 1 badge. Click a badge to see what it takes.",
            true},
           // Two records of one badge make one card.
           {{Earned("reader", 1, true, "2026-01-01T10:00:00Z"),
             Earned("reader", 3, true, "2026-02-01T10:00:00Z")},
            "You have earned 1 badge. Click a badge to see what it takes.",
            true},
       }) {
    SCOPED_TRACE(c.status);
    SetBadges(c.earned, {});
    u.showBadges();
    Settle();
    EXPECT_NE(Find(c.status, "label"), nullptr);
    EXPECT_EQ(Find("Earned", "label") != nullptr, c.earnedHeading);
    EXPECT_NE(Find("Still to earn", "label"), nullptr);
  }
}

TEST_F(BadgesPage, TheDetailDialogShowsTheLevelsAndTheProgress) {
  // Sorter is at level 2 of 2 to reach the text for the highest level, and Reader is at 25 of 100,
  // so that the bar's value is a plain quarter. Uploader is not earned and has no record.
  SetBadges({Earned("reader", 2, true, "2026-03-05T09:07:00Z"),
             Earned("sorter", 2, true, "2026-01-05T09:07:00Z"),
             Earned("sharer", 1, true, "2026-02-01T10:00:00Z")},
            {Progress("reader", 3, 25, 100)});
  u.showBadges();
  Settle();
  struct Case {
    std::string card;
    std::string title;
    std::string text;
    std::vector<bool> checks;  // per level, for a badge of several
    std::string below;         // the progress text, or the last line
  };
  // A badge with one level has no list of marks, so its checks are empty, and its title has no
  // level in brackets. An unearned badge shows its description without the sentence about the
  // date.
  for (const Case& c : std::vector<Case>{
           {"Reader (Silver)",
            "Reader (Silver)",
            "Opens files often. Earned on 5 March 2026.",
            {true, true, false},
            "25 files of 100 files for Gold"},
           {"Sorter (Silver)",
            "Sorter (Silver)",
            "Keeps folders tidy. Earned on 5 January 2026.",
            {true, true},
            "You have reached the highest level."},
           // No description: the sentence alone, without a blank in front.
           {"Sharer", "Sharer", "Earned on 1 February 2026.", {}, ""},
           {"Uploader", "Uploader", "Uploads.", {}, "Upload a file"},
       }) {
    SCOPED_TRACE(c.card);
    auto card = Card(c.card);
    ASSERT_NE(card, nullptr);
    card->Press();
    auto dialog = win->CurrentDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->Title(), c.title);
    EXPECT_EQ(dialog->GetSize().Width, 560);
    ASSERT_EQ(dialog->Buttons().size(), 1u);
    EXPECT_EQ(dialog->Buttons()[0]->Text(), "Close");
    auto content = dialog->Content();
    auto icon = In<toolkit::Image>(content, "image");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->MinSize(), (toolkit::Size{96, 96}));
    auto texts = toolkit::Texts(content);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], c.text);
    // The badge's own icon is an image as well, but its placeholder is neither of the two marks,
    // so it adds nothing. What is left is one entry for each level, true where the level is
    // reached.
    std::vector<bool> checks;
    for (const auto& w : toolkit::FindAll(content, "image")) {
      auto mark = std::static_pointer_cast<toolkit::Image>(w)->placeholder;
      if (mark == toolkit::ThemeIcon::kCheck) checks.push_back(true);
      if (mark == toolkit::ThemeIcon::kRadioOff) checks.push_back(false);
    }
    EXPECT_EQ(checks, c.checks);
    if (!c.below.empty()) {
      EXPECT_NE(toolkit::FindByText(content, c.below), nullptr);
    }
    // Closing the dialog before the next card is pressed ensures that CurrentDialog belongs to the
    // card under test.
    dialog->Buttons()[0]->Press();
    EXPECT_EQ(win->CurrentDialog(), nullptr);
  }
  // The levels' labels with their texts; the progress bar beside its text.
  Card("Reader (Silver)")->Press();
  auto content = win->CurrentDialog()->Content();
  EXPECT_NE(toolkit::FindByText(content, "Bronze: Open 10 files"), nullptr);
  EXPECT_NE(toolkit::FindByText(content, "Gold: Open 30 files"), nullptr);
  auto bar = In<toolkit::ProgressBar>(content, "progress");
  ASSERT_NE(bar, nullptr);
  // 25 of 100 is 0.25: the bar runs from 0 to 1 and measures from nothing, not from the threshold
  // of the level already reached.
  EXPECT_DOUBLE_EQ(bar->Value(), 0.25);
}

TEST_F(BadgesPage, AFailedLoadOnlyChangesTheStatus) {
  struct Case {
    std::string name;
    std::string method, path;
    Reply reply;
    std::string status;
  };
  // The first two cases fail on the account's badges and the last on the catalog, which answers
  // 200 with JSON that ends too early. The status must carry the reason in each case, be it the
  // service's own text or a general one.
  for (const Case& c : std::vector<Case>{
           {"badges refused", "GET", "/account/badges",
            Reply::Problem(500, "server_error", "Something broke"), "Something broke"},
           {"service unavailable", "GET", "/account/badges",
            Reply::Problem(503, "unavailable", "Down"), "can't be reached"},
           {"catalog broken", "GET", "/badges/catalog", Reply::Raw(200, "{", "application/json"),
            "unexpected answer"},
       }) {
    SCOPED_TRACE(c.name);
    // Faults and recorded requests outlive a round, so both are cleared first; otherwise an
    // earlier fault could answer in place of this case's.
    service.ClearFaults();
    service.Inject(c.method, c.path, Fault::Answer(c.reply));
    service.ClearRequests();
    u.showBadges();
    Settle();
    // The status is the first label on the page. After a failed load it is changed in place, and
    // no cards are added.
    auto status = toolkit::FindAll(toolkit::Front(*win), "label").at(0);
    EXPECT_THAT(status->Text(), HasSubstr("Your badges can't be shown right now ("));
    EXPECT_THAT(status->Text(), HasSubstr(c.status));
    EXPECT_EQ(toolkit::FindAll(toolkit::Front(*win), "card").size(), 0u);
    EXPECT_THAT(SeenBodies(), IsEmpty());
  }
}

TEST_F(BadgesPage, WithoutASessionOnlyTheStatusChanges) {
  // A false result means that no error came back, so the session is really gone before the page
  // opens.
  ASSERT_FALSE(rt->Agent->Logout(base::Context::Background(), true));
  u.showBadges();
  Settle();
  auto status = toolkit::FindAll(toolkit::Front(*win), "label").at(0);
  EXPECT_THAT(status->Text(), HasSubstr("Your badges can't be shown right now ("));
  EXPECT_THAT(SeenBodies(), IsEmpty());
}

// The service records the request although it answers 500. The count of 1 shows that the page does
// not try again, and the "New" label shows that the cards are left as they were.
TEST_F(BadgesPage, AFailedMarkingIsOnlyLogged) {
  service.Inject("POST", "/account/badges/seen", Fault::Answer(Reply::Problem(500, "oops", "No")));
  u.showBadges();
  Settle();
  EXPECT_NE(Find("New · 5 Mar 2026", "label"), nullptr);
  EXPECT_TRUE(capture.Has("badges: could not mark seen"));
  EXPECT_EQ(SeenBodies().size(), 1u);
}

TEST_F(BadgesPage, APageReplacedBeforeItsLoadStillMarksTheBadgesSeen) {
  u.showBadges();
  // Holding the label keeps the widget alive after notYet has replaced the page, so the test can
  // check that the late result did not write to it.
  auto status = Find("Loading your badges…", "label");
  u.notYet();
  Settle();
  EXPECT_EQ(status->Text(), "Loading your badges…") << "the page that is gone is left alone";
  EXPECT_EQ(win->Title(), "Nimbo Zovaz");
  // The marking belongs to the load, not to the widgets, so it is sent even though the page was
  // replaced.
  EXPECT_THAT(SeenBodies(), ElementsAre(Json{{"ids", {"reader"}}}));
}

// Icons ------------------------------------------------------------------------------

class BadgeIcons : public BadgesPage {
 protected:
  // The cache and catalog of one load, as the page builds them.
  void Load() {
    // A failed ASSERT_OK returns from Load alone, not from the test that called it. Each call
    // builds a new cache object and replaces the catalog and views, so a test that changes the
    // catalog must do so before calling Load.
    auto session = cli::APISession();
    ASSERT_OK(session);
    cache = std::make_shared<apiv2::BadgeCache>();
    cache->Client = (*session)->Client;
    cache->Dir = rt->Dirs.BadgesCache();
    auto loaded = cli::LoadBadges(base::Context::Background(), **session, *cache);
    ASSERT_OK(loaded.err);
    // The catalog is shared because badgeIcon takes it along to work that runs in the background.
    // It must be set before the views, which are built from it.
    catalog = std::make_shared<const apiv2::Catalog>(loaded.value.Catalog);
    views = apiv2::Views(*catalog, loaded.value.Response);
  }
  // The reference points into views and is valid only until the next Load. An unknown id throws,
  // which ends the test as a failure.
  const apiv2::BadgeView& View(const std::string& id) {
    for (const auto& v : views)
      if (v.Badge.ID == id) return v;
    throw std::runtime_error("no view " + id);
  }
  std::shared_ptr<apiv2::BadgeCache> cache;
  std::shared_ptr<const apiv2::Catalog> catalog;
  std::vector<apiv2::BadgeView> views;
};

TEST_F(BadgeIcons, TheSVGComesFirstThenThePNGThenTheSVGAllTheSame) {
  std::string png = testkit::PNG(8, 8, 0xff0000ff);
  Reply missing = Reply::Problem(404, "not_found", "Not found");
  struct Case {
    std::string name;
    std::optional<Reply> svg, png;
    std::string want;  // the resource's name, or the error's text
    bool ok;
  };
  int round = 0;
  // The PNG is preferred over an SVG that svgDrawable turns down, yet such an SVG is still
  // returned when there is no PNG. That last resort has a limit: an answer that is no SVG at all
  // gives an error. When both are missing, the error carries the HTTP status.
  for (const Case& c : std::vector<Case>{
           {"a drawable SVG", Reply::Raw(200, testkit::SVG("red")), Reply::Raw(200, png),
            "badge-reader-2.svg", true},
           {"a zero view box", Reply::Raw(200, testkit::SVG("red", "0 0 0 0")),
            Reply::Raw(200, png), "badge-reader-2.png", true},
           {"no view box", Reply::Raw(200, testkit::SVG("red", "")), Reply::Raw(200, png),
            "badge-reader-2.png", true},
           {"a foreign object",
            Reply::Raw(200, testkit::SVG("red", "0 0 64 64", "<foreignObject/>")),
            Reply::Raw(200, png), "badge-reader-2.png", true},
           {"a script, no PNG", Reply::Raw(200, testkit::SVG("red", "0 0 64 64", "<script/>")),
            missing, "badge-reader-2.svg", true},
           {"no SVG", missing, Reply::Raw(200, png), "badge-reader-2.png", true},
           {"neither", missing, missing, "HTTP 404", false},
           {"not an SVG, no PNG", Reply::Raw(200, "<html>hello</html>"), missing,
            "badge icon reader is not an SVG image", false},
       }) {
    SCOPED_TRACE(c.name);
    // Every case its own catalog version, so that no icon comes from disk.
    Json cat = Catalog();
    cat["catalog_version"] = "v" + std::to_string(round++);
    service.SetBadgeCatalog(cat);
    service.ServeFile("/v2/badges/icons/reader.svg", *c.svg);
    service.ServeFile("/v2/badges/icons/reader.png", *c.png);
    Load();
    auto icon = loadBadgeIcon(base::Context::Background(), *cache, "reader", 2, *catalog);
    ASSERT_EQ(icon.has_value(), c.ok) << (icon ? icon->Name : icon.error().Text());
    if (c.ok) {
      EXPECT_EQ(icon->Name, c.want);
      // The bytes must arrive unchanged: the check for a drawable SVG chooses between the forms
      // but does not rewrite them.
      EXPECT_EQ(icon->Content, icon->Name.ends_with(".png") ? png : c.svg->body);
    } else {
      EXPECT_THAT(icon.error().Text(), HasSubstr(c.want));
    }
  }
}

// Shows the two stages of an icon: the background task loads and draws, and the posted work then
// changes the widget. At scale 2 a widget of 72 units gets 144 × 144 pixels, whatever size the SVG
// claims.
TEST_F(BadgeIcons, AnIconShowsOnlyOnceTheUIThreadHasItAtTheShownSize) {
  win->scale = 2;
  // Claims 20,000 × 20,000 pixels: drawn at the widget's size only.
  service.ServeFile("/v2/badges/icons/reader.svg",
                    Reply::Raw(200,
                               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20000\" "
                               "height=\"20000\" viewBox=\"0 0 64 64\"><rect width=\"64\" "
                               "height=\"64\" fill=\"#00f\"/></svg>"));
  Load();
  service.ClearRequests();
  auto image = u.badgeIcon(cache, 72, catalog, View("reader"));
  EXPECT_EQ(image->placeholder, toolkit::ThemeIcon::kQuestion);
  EXPECT_EQ(image->translucency, 0);
  EXPECT_EQ(image->MinSize(), (toolkit::Size{72, 72}));
  // Join waits for the background task but does not run what it posted, so the image can be
  // examined between the two stages.
  u.taskGroup.Join();
  EXPECT_THAT(image->Pixels(), IsEmpty()) << "changed only by the work posted to the UI thread";
  EXPECT_EQ(kit.RunPosted(), 1);
  EXPECT_EQ(image->Name(), "badge-reader-2.svg");
  EXPECT_EQ(image->PixelWidth(), 144);
  EXPECT_EQ(image->PixelHeight(), 144);
  // One request is enough here: the PNG is not asked for when the SVG can be drawn.
  EXPECT_THAT(IconRequests(), ElementsAre("reader.svg?level=2"));
}

// The resource's name spells the level out as 0, while the request's level is blank. Sorter has
// progress towards level 2, but only an earned record counts as a level.
TEST_F(BadgeIcons, AnUnearnedIconIsTranslucentAndAsksForLevelZero) {
  Load();
  service.ClearRequests();
  auto image = u.badgeIcon(cache, 96, catalog, View("sorter"));
  EXPECT_FLOAT_EQ(image->translucency, 0.6f);
  Settle();
  EXPECT_EQ(image->Name(), "badge-sorter-0.svg");
  EXPECT_THAT(IconRequests(), ElementsAre("sorter.svg?level="));
}

TEST_F(BadgeIcons, ARefusedIconKeepsThePlaceholderWithAWarning) {
  std::string tiny = testkit::PNG(2, 2, 0xffffffff);
  Reply missing = Reply::Problem(404, "not_found", "Not found");
  struct Case {
    std::string name;
    Reply svg, png;
  };
  // Every case ends without pixels, but at different points: a size refused before drawing, an SVG
  // returned as the last resort that then cannot be drawn, and a download that fails in both
  // forms.
  for (const Case& c : std::vector<Case>{
           {"a PNG claiming 100,000 × 100,000", missing,
            Reply::Raw(200, testkit::WithPNGSize(tiny, 100000, 100000))},
           {"an SVG that loads a file, no PNG",
            Reply::Raw(200,
                       testkit::SVG("red", "0 0 64 64", "<image href=\"file:///etc/passwd\"/>")),
            missing},
           {"an ill-formed SVG, no PNG",
            Reply::Raw(200, "<svg xmlns=\"http://www.w3.org/2000/svg\"><g>"), missing},
           {"neither", missing, missing},
       }) {
    SCOPED_TRACE(c.name);
    Json cat = Catalog();
    // The first six characters of the four names differ ("a PNG ", "an SVG", "an ill", "neithe"),
    // which gives each case its own catalog version. A new case must differ there too, or it may
    // get an icon cached by another.
    cat["catalog_version"] = "v-" + c.name.substr(0, 6);
    service.SetBadgeCatalog(cat);
    service.ServeFile("/v2/badges/icons/uploader.svg", c.svg);
    service.ServeFile("/v2/badges/icons/uploader.png", c.png);
    Load();
    // The new capture starts after Load, so the single line expected below can come only from the
    // icon. It lives for one round, which is why the logger is set back at the end.
    logging::Capture fresh;
    rt->Log = fresh.logger();
    auto image = u.badgeIcon(cache, 72, catalog, View("uploader"));
    Settle();
    EXPECT_THAT(image->Pixels(), IsEmpty());
    EXPECT_EQ(image->placeholder, toolkit::ThemeIcon::kQuestion);
    // One warning covers the icon as a whole, even when both the SVG and the PNG were tried.
    ASSERT_EQ(fresh.Lines().size(), 1u);
    EXPECT_THAT(fresh.Lines()[0], HasSubstr("badges: icon"));
    EXPECT_THAT(fresh.Lines()[0], HasSubstr("uploader"));
    rt->Log = capture.logger();
  }
}

// An icon whose answer does not come ends with the time limit, which
// derives from the app's context: ending that context ends it as well.
TEST_F(BadgeIcons, AnIconThatDoesNotComeEndsWithTheAppsContext) {
  Load();
  service.Inject("GET", "/badges/icons/reader.svg", Fault::Slow(std::chrono::minutes(5)));
  auto image = u.badgeIcon(cache, 72, catalog, View("reader"));
  // Waits until the request has reached the service, so that the cancel below ends a download
  // under way and not one that has yet to start.
  ASSERT_TRUE(Eventually([&] { return service.Count("GET", "/badges/icons/reader.svg") == 1; }));
  life.cancel();
  Settle();
  EXPECT_THAT(image->Pixels(), IsEmpty());
  EXPECT_TRUE(capture.Has("badges: icon"));
}

TEST_F(BadgesPage, LevelsInCatalogOrderAndDuplicateBadges) {
  Json cat = Catalog();
  // The level numbers are out of order on purpose. With level 2 earned, 3, 1, 2 must give the
  // marks open, reached, reached: a level is judged by its number, not by its place in the list.
  cat["badges"][0]["levels"] = {Level(3, "Open 30 files"), Level(1, "Open 10 files"),
                                Level(2, "Open 20 files")};
  cat["badges"].push_back(cat["badges"][1]);  // "sharer" twice
  service.SetBadgeCatalog(cat);
  SetBadges({Earned("reader", 2, true, "2026-03-05T09:07:00Z"),
             Earned("sharer", 1, true, "2026-02-01T10:00:00Z")},
            {});
  u.showBadges();
  Settle();
  // Reader makes one card and the doubled Sharer two, although the account has a single record for
  // "sharer".
  EXPECT_EQ(Section("Earned").size(), 3u) << "one card for each badge of the catalog";
  Card("Reader (Silver)")->Press();
  auto content = win->CurrentDialog()->Content();
  std::vector<std::string> levels;
  for (const auto& w : toolkit::FindAll(content, "image")) {
    auto mark = std::static_pointer_cast<toolkit::Image>(w)->placeholder;
    if (mark == toolkit::ThemeIcon::kCheck) levels.push_back("x");
    if (mark == toolkit::ThemeIcon::kRadioOff) levels.push_back(" ");
  }
  EXPECT_THAT(levels, ElementsAre(" ", "x", "x"));
  auto texts = toolkit::Texts(content);
  EXPECT_THAT(texts, ::testing::Contains("Gold: Open 30 files"));
  // A distance of -1 means that Gold comes directly before Bronze, with no other text in between.
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "Gold: Open 30 files") -
                std::find(texts.begin(), texts.end(), "Bronze: Open 10 files"),
            -1)
      << "in the catalog's order";
}

TEST(SVGDrawable, NeedsOnlyWhatIsDrawnAndAViewBox) {
  struct Case {
    std::string name, svg;
    bool drawable;
  };
  // One flaw is enough for a refusal. The flat box of 64 by 0 shows that width and height are both
  // checked, and ill-formed text gives false rather than an error.
  for (const Case& c : std::vector<Case>{
           {"a drawing", testkit::SVG("red"), true},
           {"no view box", testkit::SVG("red", ""), false},
           {"a zero view box", testkit::SVG("red", "0 0 0 0"), false},
           {"a flat view box", testkit::SVG("red", "0 0 64 0"), false},
           {"a script", testkit::SVG("red", "0 0 64 64", "<script>x()</script>"), false},
           {"a foreign object", testkit::SVG("red", "0 0 64 64", "<foreignObject/>"), false},
           {"an external image",
            testkit::SVG("red", "0 0 64 64", "<image href=\"file:///etc/passwd\"/>"), false},
           {"ill-formed", "<svg", false},
       }) {
    EXPECT_EQ(svgDrawable(c.svg), c.drawable) << c.name;
  }
}

// In POSIX notation "CET-1" is one hour ahead of UTC, so 23:30 on 4 March becomes 00:30 on 5
// March. A date taken from the UTC time would show the 4th. The day has no leading zero.
TEST(BadgeDates, ShortAndLongInLocalTime) {
  testkit::ScopedEnv tz("TZ", std::string("CET-1"));
  tzset();
  auto t = base::ParseRFC3339("2026-03-04T23:30:00Z");
  ASSERT_OK(t);
  EXPECT_EQ(shortDate(*t), "5 Mar 2026");
  EXPECT_EQ(longDate(*t), "5 March 2026");
}

}  // namespace
}  // namespace davevizida::gui
