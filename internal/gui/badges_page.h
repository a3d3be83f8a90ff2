// The badges page's parts: the clickable card, the icons with their
// download order, the check of an SVG icon and the dates the cards show.
#pragma once

#ifndef DZ_PACKAGE_GUI
#error "internal/gui/badges_page.h is private to the gui package"
#endif

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/apiv2/badge_cache.h"
#include "internal/apiv2/badges.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/toolkit/toolkit.h"

namespace davevizida::gui {

// A card that runs onTap when it is tapped or clicked; it draws content and
// nothing else.
class tapCard : public toolkit::Tappable {
 public:
  toolkit::WidgetPtr content;
  std::function<void()> onTap;

  toolkit::Size MinSize() override;
  void Resize(toolkit::Size size) override;
  std::vector<toolkit::WidgetPtr> Children() const override;
  std::string Kind() const override { return "card"; }
  void Tapped() override;

 protected:
  void DrawContent(toolkit::Painter& painter, toolkit::Position origin) override;
};

std::shared_ptr<tapCard> newTapCard(toolkit::WidgetPtr content, std::function<void()> onTap);

// The badge's icon at the level: a drawable SVG, else the PNG, else the SVG
// that came all the same; named "badge-<id>-<level>.svg" or ".png".
base::Result<toolkit::Resource> loadBadgeIcon(const base::Context& ctx, apiv2::BadgeCache& cache,
                                              const std::string& id, int64_t level,
                                              const apiv2::Catalog& catalog);

// Whether the SVG holds only what is drawn and a view box wider and taller
// than 0.
bool svgDrawable(std::string_view svg);

// "5 Mar 2026" and "5 March 2026", in local time.
std::string shortDate(const base::Time& t);
std::string longDate(const base::Time& t);

}  // namespace davevizida::gui
