// Containers with the kit's layouts, and the vertical scroll.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/toolkit/widget.h"

namespace davevizida::toolkit {

// Children stacked top to bottom at their minimum heights, full width,
// with the theme's padding between them (hidden ones take no room). A
// Spacer takes what room is left.
std::shared_ptr<Container> NewVBox(std::vector<WidgetPtr> objects);
// The same left to right.
std::shared_ptr<Container> NewHBox(std::vector<WidgetPtr> objects);
// The edges at their minimum sizes around a centre that takes the rest; any
// edge may be null.
std::shared_ptr<Container> NewBorder(WidgetPtr top, WidgetPtr bottom, WidgetPtr left,
                                     WidgetPtr right, std::vector<WidgetPtr> center);
// Rows of a label (bold) and a widget; the labels' column as wide as the
// widest label.
std::shared_ptr<Container> NewForm(std::vector<std::pair<std::string, WidgetPtr>> rows);
// Equal cells, `columns` to a row.
std::shared_ptr<Container> NewGrid(int columns, std::vector<WidgetPtr> objects);
// Cells of one size, as many to a row as fit.
std::shared_ptr<Container> NewGridWrap(Size cell, std::vector<WidgetPtr> objects);
// The child inset by the theme's padding on every side.
std::shared_ptr<Container> NewPadded(WidgetPtr object);
// Every child over the whole area.
std::shared_ptr<Container> NewStack(std::vector<WidgetPtr> objects);
// The child at its minimum size, centred.
std::shared_ptr<Container> NewCenter(WidgetPtr object);
// The boxes' layout itself (stateless, shared), for widgets that stack
// parts of their own.
ContainerLayout& BoxLayoutOf(bool horizontal);
// A container with a layout of the caller's.
std::shared_ptr<Container> NewWithLayout(std::shared_ptr<ContainerLayout> layout,
                                         std::vector<WidgetPtr> objects);

// Scrolls its content vertically. Its minimum width is the content's, its
// minimum height the one set (a small default otherwise); the content gets
// at least its minimum size.
class Scroll : public Widget {
 public:
  explicit Scroll(WidgetPtr content) : content_(std::move(content)) {}
  Size MinSize() override;
  void Resize(Size size) override;
  void Draw(Painter& painter, Position origin) override;
  std::vector<WidgetPtr> Children() const override { return {content_}; }
  std::string Kind() const override { return "scroll"; }

  void SetMinSize(Size size) { min_ = size; }
  // The content's height beyond the visible area (0: nothing to scroll).
  float ScrollRange();
  float Offset() const { return offset_; }
  void ScrollTo(float offset);
  const WidgetPtr& Content() const { return content_; }

 private:
  WidgetPtr content_;
  Size min_;
  float offset_ = 0;
  bool offsetSet_ = false;
};
std::shared_ptr<Scroll> NewVScroll(WidgetPtr content);

}  // namespace davevizida::toolkit
