// The kit's test face: what a window shows, as a test reads and drives it.
// Finding, pressing and typing work on the widget tree; the rectangles are
// those the last frame drew (zero before one), for a pointer at the real
// window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/toolkit/app.h"
#include "internal/toolkit/widget.h"

namespace davevizida::toolkit {

// The first visible widget whose text is text (and whose kind is kind, when
// given), depth first; nullptr when none.
WidgetPtr FindByText(const WidgetPtr& root, std::string_view text, std::string_view kind = {});
// Every visible widget of a kind.
std::vector<WidgetPtr> FindAll(const WidgetPtr& root, std::string_view kind);
// Every text a visible widget shows, in tree order.
std::vector<std::string> Texts(const WidgetPtr& root);

// One widget as the last frame drew it.
struct Published {
  std::string kind;
  std::string text;
  Rect rect;
  bool disabled = false;
};
// The window's content and, over it, its dialog.
std::vector<Published> Snapshot(const Window& window);

// The widget that the window shows for input now: the dialog's body when a
// dialog shows, else the content.
WidgetPtr Front(const Window& window);

}  // namespace davevizida::toolkit
