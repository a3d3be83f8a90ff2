// The activity page's filters and rows.
#pragma once

#ifndef DZ_PACKAGE_GUI
#error "internal/gui/activity_page.h is private to the gui package"
#endif

#include <string>
#include <vector>

#include "internal/apiv2/records.h"
#include "internal/toolkit/toolkit.h"

namespace davevizida::gui {

struct activityFilter {
  std::string label;     // shown in the drop-down
  std::string category;  // sent; empty for no filter
};
// The five filters, in the drop-down's order.
const std::vector<activityFilter>& activityFilters();

// "%s · %s · last active %s", the name marked for this computer.
std::string deviceLine(const apiv2::SignedInDevice& d);
toolkit::WidgetPtr activityRow(const apiv2::ActivityEvent& e);

}  // namespace davevizida::gui
