// The account's badges as a grid of cards, earned ones with their date and
// the others with their progress; a card opens the badge's levels. Opening
// the page marks the newly earned badges as seen.
#include "internal/gui/badges_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/apiv2/session.h"
#include "internal/base/text.h"
#include "internal/cli/badges.h"
#include "internal/cli/cli.h"
#include "internal/cli/runtime.h"
#include "internal/gui/account_pages.h"
#include "internal/gui/ui.h"

namespace davevizida::gui {

namespace {

using namespace std::chrono_literals;

// One deadline shared by loading the badges and marking them as seen: a load of 40 s leaves 5 s
// for the marking. Each icon has its own limit, which covers both the SVG and the PNG attempt.
constexpr base::Duration kLoadLimit = 45s;
constexpr base::Duration kIconLimit = 30s;
// Each card gets this fixed cell whatever its content, which keeps the rows of the grid even.
constexpr toolkit::Size kCell{146, 176};
constexpr float kCardIcon = 72;
constexpr float kDetailIcon = 96;
constexpr float kDetailWidth = 560;
constexpr float kUnearnedTranslucency = 0.6f;

using cachePtr = std::shared_ptr<apiv2::BadgeCache>;
using catalogPtr = std::shared_ptr<const apiv2::Catalog>;

std::shared_ptr<toolkit::Label> boldHeading(const std::string& text) {
  auto label = toolkit::NewLabel(text);
  label->style = toolkit::TextStyle::kBold;
  return label;
}

std::shared_ptr<toolkit::Label> centred(const std::string& text) {
  auto label = newWrapped(text);
  label->alignment = toolkit::Alignment::kCenter;
  return label;
}

std::string statusText(size_t earned) {
  const std::string tail = "Click a badge to see what it takes.";
  if (earned == 0) return "No badges yet. Keep using Nimbo: your first ones are close. " + tail;
  if (earned == 1) return "You have earned 1 badge. " + tail;
  return fmt::format("You have earned {} badges. {}", earned, tail);
}

// The levels of a badge with more than one: a check up to the earned one.
toolkit::WidgetPtr levelGrid(const apiv2::BadgeView& view) {
  std::vector<toolkit::WidgetPtr> cells;
  // Levels is dereferenced unchecked, so callers must make sure it is set; showBadgeDetail calls
  // this only for more than one level.
  for (const apiv2::BadgeLevel& level : *view.Badge.Levels) {
    // With level 2 earned out of 3, the first two get a check and the third an empty circle. An
    // unearned badge has no level to compare, so none is checked.
    bool reached = view.Earned && view.Earned->Level >= level.Level;
    auto mark =
        toolkit::NewThemeIcon(reached ? toolkit::ThemeIcon::kCheck : toolkit::ThemeIcon::kRadioOff,
                              toolkit::LineHeight());
    auto text = newWrapped(view.Badge.LevelLabel(level.Level) + ": " + level.Text);
    cells.push_back(toolkit::NewBorder(nullptr, nullptr, mark, nullptr, {text}));
  }
  return toolkit::NewGrid(2, std::move(cells));
}

}  // namespace

// tapCard ------------------------------------------------------------------------

toolkit::Size tapCard::MinSize() {
  return content ? content->MinSize() : toolkit::Size{};
}

// The content fills the card from its top left corner. Its position is relative to the card;
// DrawContent adds the card's own place.
void tapCard::Resize(toolkit::Size size) {
  Widget::Resize(size);
  if (!content) return;
  content->Move({0, 0});
  content->Resize(size);
}

// Without content the list is empty rather than holding a null pointer that a walk over the tree
// would meet.
std::vector<toolkit::WidgetPtr> tapCard::Children() const {
  if (!content) return {};
  return {content};
}

void tapCard::Tapped() {
  if (onTap) onTap();
}

// The origin passed in is the parent's, so the card's position is added before the content draws.
// A card at (146, 0) under an origin of (10, 20) draws its content from (156, 20).
void tapCard::DrawContent(toolkit::Painter& painter, toolkit::Position origin) {
  if (!content) return;
  toolkit::Position at = GetPosition();
  content->Draw(painter, {origin.X + at.X, origin.Y + at.Y});
}

std::shared_ptr<tapCard> newTapCard(toolkit::WidgetPtr content, std::function<void()> onTap) {
  auto card = std::make_shared<tapCard>();
  card->content = std::move(content);
  card->onTap = std::move(onTap);
  return card;
}

// Icons --------------------------------------------------------------------------

bool svgDrawable(std::string_view svg) {
  base::Result<toolkit::SVGInfo> info = toolkit::ReadSVG(svg, toolkit::SVGCheck::kStrict);
  // The picture is scaled from its view box, so one without it, or with a side of zero, doesn't
  // count as drawable and the caller turns to the PNG.
  return info && info->HasViewBox && info->ViewBoxWidth > 0 && info->ViewBoxHeight > 0;
}

// Tries the SVG, then the PNG, and falls back to an SVG that failed the strict check, leaving it
// to the decoder to accept or refuse it. If neither could be fetched, the SVG's error is returned
// and the PNG's is dropped.
base::Result<toolkit::Resource> loadBadgeIcon(const base::Context& ctx, apiv2::BadgeCache& cache,
                                              const std::string& id, int64_t level,
                                              const apiv2::Catalog& catalog) {
  base::Result<std::string> svg = cache.Icon(ctx, id, level, "svg", catalog);
  // The SVG text is copied and not moved, since the check on the next step still reads it. After a
  // failed fetch this holds an empty string, but it is not returned in that case.
  toolkit::Resource asSVG{fmt::format("badge-{}-{}.svg", id, level), svg ? *svg : ""};
  if (svg && svgDrawable(*svg)) return asSVG;
  base::Result<std::string> png = cache.Icon(ctx, id, level, "png", catalog);
  if (png) return toolkit::Resource{fmt::format("badge-{}-{}.png", id, level), std::move(*png)};
  if (!svg) return base::Fail(svg.error());
  return asSVG;
}

std::string shortDate(const base::Time& t) {
  // Turned into local time first, so a badge earned near midnight shows the user's own day. The
  // pattern is a sample date in the manner of Go's time layouts.
  return t.Local().Format("2 Jan 2006");
}

std::string longDate(const base::Time& t) {
  return t.Local().Format("2 January 2006");
}

// Returns at once with a question mark and fills in the real picture when the background task is
// done. If the task fails, the question mark stays and the log gets a warning.
std::shared_ptr<toolkit::Image> ui::badgeIcon(const cachePtr& cache, float edge,
                                              const catalogPtr& catalog,
                                              const apiv2::BadgeView& view) {
  auto image = toolkit::NewThemeIcon(toolkit::ThemeIcon::kQuestion, edge);
  // Unearned badges ask the cache for level 0; earned ones ask for the level reached.
  int64_t level = 0;
  if (view.Earned) {
    level = view.Earned->Level;
  } else {
    image->translucency = kUnearnedTranslucency;
  }
  // Drawn at the size it is shown at, whatever size the picture claims.
  float scale = win ? win->Scale() : 1;
  // An icon of edge 72 on a window scaled by 1.5 is decoded at 108 pixels. Without a window the
  // scale is 1, and the clamp keeps the side at one pixel or more and within the largest bitmap
  // allowed.
  int pixels = std::clamp(static_cast<int>(std::lround(edge * scale)), 1, toolkit::kMaxBitmapSide);
  struct loaded {
    std::string name;
    toolkit::Picture picture;
  };
  // Held weakly so that the task doesn't keep a replaced page's image alive; if it is gone by the
  // time the picture arrives, the result is dropped.
  std::weak_ptr<toolkit::Image> shown = image;
  std::string id = view.Badge.ID;
  inTask<base::Result<loaded>>(
      *this, kIconLimit,
      [cache, catalog, id, level, pixels](const base::Context& c) -> base::Result<loaded> {
        base::Result<toolkit::Resource> icon = loadBadgeIcon(c, *cache, id, level, *catalog);
        if (!icon) return base::Fail(icon.error());
        base::Result<toolkit::Picture> picture = toolkit::DecodeResource(*icon, pixels, pixels);
        if (!picture) return base::Fail(picture.error());
        return loaded{icon->Name, std::move(*picture)};
      },
      [this, shown, id](const base::Result<loaded>& icon) {
        if (!icon) {
          logger().Warn("badges: icon", {{"id", id}, {"err", icon.error()}});
          return;
        }
        auto image = shown.lock();
        if (!image) return;
        image->SetPicture(icon->name, icon->picture);
        image->Refresh();
      });
  return image;
}

// The page ------------------------------------------------------------------------

toolkit::WidgetPtr ui::badgeCard(const cachePtr& cache, const catalogPtr& catalog,
                                 const apiv2::BadgeView& view) {
  auto icon = badgeIcon(cache, kCardIcon, catalog, view);
  auto title = centred(view.Title());
  title->ellipsis = true;
  if (view.Earned) title->style = toolkit::TextStyle::kBold;
  toolkit::WidgetPtr foot;
  if (view.Earned) {
    std::string date = shortDate(view.Earned->EarnedAt);
    // A badge not yet seen reads "New · 1 Mar 2026" in the success colour. That comes from the
    // loaded response, so it stays on this page even after the badge is marked as seen.
    auto label = centred(view.Earned->Seen ? date : "New · " + date);
    if (!view.Earned->Seen) label->importance = toolkit::Importance::kSuccess;
    foot = label;
  } else {
    auto bar = toolkit::NewProgressBar();
    bar->SetValue(view.fraction());
    foot = bar;
  }
  auto content = toolkit::NewBorder(toolkit::NewCenter(icon), foot, nullptr, nullptr, {title});
  // The view is captured by value: fillBadges passes a reference into a list that is gone when its
  // loop ends, while a click can come much later.
  return newTapCard(content,
                    [this, cache, catalog, view] { showBadgeDetail(cache, catalog, view); });
}

void ui::showBadgeDetail(const cachePtr& cache, const catalogPtr& catalog,
                         const apiv2::BadgeView& view) {
  std::vector<toolkit::WidgetPtr> rows{
      toolkit::NewCenter(badgeIcon(cache, kDetailIcon, catalog, view))};
  std::string text = view.Badge.Description;
  if (view.Earned) text += " Earned on " + longDate(view.Earned->EarnedAt) + ".";
  // With an empty description the text would start with the space before "Earned on", which the
  // trim takes away.
  rows.push_back(newWrapped(std::string(base::TrimSpace(text))));
  size_t levels = view.Badge.Levels ? view.Badge.Levels->size() : 0;
  // A badge with one level or none gets no grid. Its first level's text is shown only while it is
  // unearned, and only if there is one.
  if (levels > 1) {
    rows.push_back(levelGrid(view));
  } else if (!view.Earned) {
    if (std::string first = view.Badge.LevelText(1); !first.empty())
      rows.push_back(newWrapped(first));
  }
  // Progress wins over the closing sentence: while there is something to count the bar is shown,
  // and the sentence appears only for a maxed badge without progress.
  if (view.Progress) {
    auto bar = toolkit::NewProgressBar();
    bar->SetValue(view.fraction());
    rows.push_back(toolkit::NewBorder(nullptr, nullptr, toolkit::NewLabel(view.ProgressText()),
                                      nullptr, {bar}));
  } else if (view.Maxed()) {
    rows.push_back(toolkit::NewLabel("You have reached the highest level."));
  }
  auto dialog = toolkit::NewCustom(view.Title(), "Close", toolkit::NewVBox(rows), win.get());
  dialog->Resize({kDetailWidth, dialog->MinSize().Height});
  dialog->Show();
}

// Runs on the UI thread and only adds to the sections, never clears them, so it must be called
// once per page. Each card it makes also starts an icon load.
void ui::fillBadges(const std::shared_ptr<toolkit::Label>& status,
                    const std::shared_ptr<toolkit::Container>& sections, const cachePtr& cache,
                    const catalogPtr& catalog, const apiv2::BadgesResponse& badges) {
  std::vector<toolkit::WidgetPtr> earned, toEarn;
  for (const apiv2::BadgeView& view : apiv2::Views(*catalog, badges)) {
    (view.Earned ? earned : toEarn).push_back(badgeCard(cache, catalog, view));
  }
  // The count is taken before the list is moved into the grid below, after which its size could no
  // longer be relied on.
  status->SetText(statusText(earned.size()));
  if (!earned.empty()) {
    sections->Add(boldHeading("Earned"));
    sections->Add(toolkit::NewGridWrap(kCell, std::move(earned)));
  }
  if (!toEarn.empty()) {
    sections->Add(boldHeading("Still to earn"));
    sections->Add(toolkit::NewGridWrap(kCell, std::move(toEarn)));
  }
}

void ui::showBadges() {
  auto status = newWrapped("Loading your badges…");
  auto sections = toolkit::NewVBox({});
  auto scroll = toolkit::NewVScroll(sections);
  scroll->SetMinSize({620, 440});
  auto back = toolkit::NewButton("Back to Settings", [this] { showSettings(); });
  present("Nimbo Zovaz — Badges", toolkit::NewVBox({status, scroll, toolkit::NewHBox({back})}),
          660);

  // The page's widgets are held weakly: a page that was replaced takes them
  // along, and its late load changes nothing.
  std::weak_ptr<toolkit::Label> shownStatus = status;
  std::weak_ptr<toolkit::Container> shownSections = sections;
  // Read here, on the UI thread, and handed to the background task as a copy. An empty string,
  // when there is no runtime, sends the task to the cache that cli::BadgeCache makes.
  std::string dir = rt != nullptr ? rt->Dirs.BadgesCache() : "";
  spawn([this, shownStatus, shownSections, dir] {
    base::CancelableContext c = base::WithTimeout(ctx, kLoadLimit);
    auto failed = [&](const base::Error& err) {
      // The label may be touched on the UI thread only, so the error is copied into the post; this
      // frame may have ended before it runs.
      post([shownStatus, err] {
        if (auto status = shownStatus.lock())
          status->SetText("Your badges can't be shown right now (" + friendly(err) + ").");
      });
    };
    base::Result<std::unique_ptr<apiv2::Session>> session = cli::APISession();
    if (!session) return failed(session.error());
    std::shared_ptr<apiv2::BadgeCache> cache;
    if (dir.empty()) {
      base::Result<std::unique_ptr<apiv2::BadgeCache>> made = cli::BadgeCache((*session)->Client);
      if (!made) return failed(made.error());
      // Shared from here on, because the cards and their icon tasks go on using the cache after
      // this load has finished.
      cache = std::move(*made);
    } else {
      cache = std::make_shared<apiv2::BadgeCache>();
      cache->Client = (*session)->Client;
      cache->Dir = dir;
    }
    base::WithError<cli::LoadedBadges> loaded = cli::LoadBadges(c.ctx, **session, *cache);
    if (loaded.err) return failed(loaded.err);
    auto catalog = std::make_shared<const apiv2::Catalog>(std::move(loaded.value.Catalog));
    // Shared and const because two threads read it: the posted fill on the UI thread and the
    // search for unseen badges here.
    auto badges = std::make_shared<const apiv2::BadgesResponse>(std::move(loaded.value.Response));
    post([this, shownStatus, shownSections, cache, catalog, badges] {
      auto status = shownStatus.lock();
      auto sections = shownSections.lock();
      if (status && sections) fillBadges(status, sections, cache, catalog, *badges);
    });
    // Marking comes after the page has been posted, so a slow or failed request doesn't hold back
    // the cards. A failure is only logged, and with nothing new no request is sent.
    std::vector<std::string> unseen;
    for (const apiv2::EarnedBadge& e : badges->Unseen()) unseen.push_back(e.ID);
    if (unseen.empty()) return;
    if (base::Error err = (*session)->MarkBadgesSeen(c.ctx, unseen))
      logger().Warn("badges: could not mark seen", {{"err", err}});
  });
}

}  // namespace davevizida::gui
