/*
 * Reads a window's widget tree for a test through Walk, collecting the widgets, texts or last
 * drawn rectangles it visits. Snapshot and Front also ask the window for its dialog: Snapshot
 * lists it after the content, Front gives it in place of the content.
 */
#include "internal/toolkit/testface.h"

#include "internal/toolkit/dialog.h"

namespace davevizida::toolkit {

WidgetPtr FindByText(const WidgetPtr& root, std::string_view text, std::string_view kind) {
  WidgetPtr found;
  Walk(root, [&](const WidgetPtr& w) {
    // The walk goes on after a match, so the test of found keeps the first one.
    if (!found && w->Text() == text && (kind.empty() || w->Kind() == kind)) found = w;
  });
  return found;
}

std::vector<WidgetPtr> FindAll(const WidgetPtr& root, std::string_view kind) {
  std::vector<WidgetPtr> out;
  Walk(root, [&](const WidgetPtr& w) {
    if (w->Kind() == kind) out.push_back(w);
  });
  return out;
}

std::vector<std::string> Texts(const WidgetPtr& root) {
  std::vector<std::string> out;
  Walk(root, [&](const WidgetPtr& w) {
    if (std::string t = w->Text(); !t.empty()) out.push_back(std::move(t));
  });
  return out;
}

std::vector<Published> Snapshot(const Window& window) {
  std::vector<Published> out;
  auto add = [&](const WidgetPtr& root) {
    Walk(root, [&](const WidgetPtr& w) {
      out.push_back({w->Kind(), w->Text(), w->Drawn(), w->Disabled()});
    });
  };
  add(window.Content());
  if (auto d = window.CurrentDialog()) add(d->Body());
  return out;
}

WidgetPtr Front(const Window& window) {
  if (auto d = window.CurrentDialog()) return d->Body();
  return window.Content();
}

}  // namespace davevizida::toolkit
