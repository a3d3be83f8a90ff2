// The app's update flow.
#include "internal/gui/ui.h"

namespace davevizida::gui {

void ui::applyUpdate() {
  notYet();
}

}  // namespace davevizida::gui
