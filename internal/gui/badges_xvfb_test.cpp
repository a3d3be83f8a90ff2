// The badges page as users meet it: the app on a private X server with a
// saved account whose badges and icons come from the fake account service;
// the grid drawn with its icons, a card clicked with the pointer, its
// detail dialog closed again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gui/testing/xvfb_app.h"
#include "internal/testkit/child_processes.h"
#include "internal/testkit/pictures.h"

namespace davevizida::gui {
namespace {

using testkit::desktop::Desktop;
using toolkit::OnUI;
using namespace testkit::account;

using testing::Check;
using testing::Eventually;

// The label is empty, so the "Silver" in the card's title comes from level 2 itself.
Json Level(int n, const std::string& text) {
  return {{"level", n}, {"label", ""}, {"threshold", n * 10}, {"unit", "files"}, {"text", text}};
}

// The description is built from the name, which is where the dialog's "Reader badge." comes from.
Json Badge(const std::string& id, const std::string& name, std::vector<Json> levels) {
  return {{"id", id}, {"name", name}, {"description", name + " badge."}, {"levels", levels}};
}

using BadgesPageOnXvfb = testing::XvfbTest;

TEST_F(BadgesPageOnXvfb, TheGridWithItsIconsAndADetailDialog) {
  const Desktop& desk = *desktop;

  testkit::TempDir dir;
  std::string shots = testing::ScreenshotDir(dir);

  // The body runs in a child process and creates the service there, so nothing in it is shared
  // with the parent. The outcome travels back only as the returned bool.
  auto app = [&](int) {
    FakeService service;
    Account ada = testing::Ada();
    // Reader is the one unseen badge, so exactly one marking request is due. Its time, 09:07 UTC,
    // falls on 5 March in any zone from UTC-9 to UTC+14.
    ada.badges = {
        {{"id", "reader"}, {"level", 2}, {"earned_at", "2026-03-05T09:07:00Z"}, {"seen", false}},
        {{"id", "sharer"}, {"level", 1}, {"earned_at", "2026-02-01T10:00:00Z"}, {"seen", true}}};
    ada.badgeProgress = {
        {{"id", "reader"}, {"next_level", 3}, {"current", 25}, {"target", 30}, {"unit", "files"}},
        {{"id", "sorter"}, {"next_level", 1}, {"current", 2}, {"target", 5}, {"unit", "folders"}}};
    service.AddAccount(ada);
    service.SetBadgeCatalog(
        {{"catalog_version", "c1"},
         {"badges",
          {Badge("reader", "Reader",
                 {Level(1, "Open 10 files"), Level(2, "Open 20 files"), Level(3, "Open 30 files")}),
           Badge("sharer", "Sharer", {Level(1, "Share a link")}),
           Badge("sorter", "Sorter", {Level(1, "Make five folders")}),
           Badge("uploader", "Uploader", {Level(1, "Upload a file")}),
           Badge("zero", "Without an icon", {Level(1, "Nothing")})}}});
    auto svg = [](const std::string& body) { return Reply::Raw(200, body, "image/svg+xml"); };
    // With a view box; without one (the PNG instead); with a foreign object
    // and no PNG (shown all the same); none (the PNG); neither (the
    // placeholder).
    service.ServeFile("/v2/badges/icons/reader.svg", svg(testkit::SVG("#2a7")));
    // The empty view box makes this SVG unfit to draw, so the card must take the PNG served next
    // to it.
    service.ServeFile("/v2/badges/icons/sharer.svg", svg(testkit::SVG("#d33", "")));
    service.ServeFile("/v2/badges/icons/sharer.png",
                      Reply::Raw(200, testkit::PNG(128, 128, 0x3366ccff), "image/png"));
    service.ServeFile("/v2/badges/icons/sorter.svg",
                      svg(testkit::SVG("#e90", "0 0 64 64", "<foreignObject/>")));
    service.ServeFile("/v2/badges/icons/uploader.png",
                      Reply::Raw(200, testkit::PNG(64, 64, 0x8844aaff), "image/png"));

    // The badge watcher would mark the new badge seen first.
    auto quiet = [](config::Settings& settings) { settings.BadgeNotifications = false; };
    return testing::RunSignedIn(
        desk, dir, service, ada, quiet, [&](ui& running, testing::Steps& s) {
          ui* u = &running;
          // The steps run outside the UI thread, so whatever touches widgets goes through OnUI.
          OnUI(*u->app, [&] { u->showBadges(); });
          // Each later step is joined with ok &&, so after the first failure the rest are skipped
          // instead of waiting in vain for a page that never came.
          bool ok = s.onPage("Nimbo Zovaz — Badges");
          ok = ok &&
               s.shows("You have earned 2 badges. Click a badge to see what it takes.", "label");
          ok = ok && s.shows("New · 5 Mar 2026", "label");
          // The names are copied out on the UI thread, because a finished icon changes its image
          // there.
          auto names = [&] {
            return OnUI(*u->app, [&] {
              std::vector<std::string> out;
              for (const auto& w : toolkit::FindAll(s.front(), "image"))
                out.push_back(std::static_pointer_cast<toolkit::Image>(w)->Name());
              return out;
            });
          };
          // The icons arrive one by one after the cards. Four of the five get a name; the badge
          // without an icon keeps an empty one, so waiting for five would never end well.
          ok = ok && Check(Eventually([&] {
                             auto n = names();
                             return std::count_if(n.begin(), n.end(), [](const std::string& name) {
                                      return !name.empty();
                                    }) == 4;
                           }),
                           "four icons loaded");
          // The order is left open, but the number of images is not: five and no more. The number
          // in a name is the level held, 2 for Reader and 0 for badges not earned.
          ok = ok && Check(::testing::Matches(::testing::UnorderedElementsAre(
                               "badge-reader-2.svg", "badge-sharer-1.png", "badge-sorter-0.svg",
                               "badge-uploader-0.png", ""))(names()),
                           "the icons in their forms");
          ok = ok && s.screenshot(shots + "/badges.png");
          // The click lands on the label, which lies inside the card, so this also shows that the
          // card receives clicks made on its content.
          ok = ok && s.click("Reader (Silver)", "label");
          ok = ok && s.shows("Reader badge. Earned on 5 March 2026.", "label");
          ok = ok && s.shows("Close", "button");
          ok = ok && s.screenshot(shots + "/badge-detail.png");
          ok = ok && s.click("Close", "button");
          ok = ok &&
               Check(Eventually([&] {
                       return OnUI(*u->app, [&] { return u->win->CurrentDialog() == nullptr; });
                     }),
                     "the dialog closed");
          // With the badge notifications off, the request can come only from the page.
          ok = ok &&
               Check(Eventually([&] { return service.Count("POST", "/account/badges/seen") == 1; }),
                     "the new badge marked seen");
          return ok;
        });
  };
  // A failed step makes the child's result false, which is how it reaches this expectation.
  EXPECT_TRUE(testkit::RunInChildren(1, app));
}

}  // namespace
}  // namespace davevizida::gui
