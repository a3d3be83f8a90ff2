/*
 * Arranges widgets: a container passes its objects and size to a layout, which moves and resizes
 * them, and a scroll area shows a taller widget through a smaller opening. Sizes flow upward
 * through MinSize, and places flow downward when Resize runs the layout. Draw then only adds each
 * parent's origin to the stored places, so a changed list or visibility has no effect on places
 * until the next Resize. Apart from the form, layouts skip null and hidden objects, which then
 * take neither room nor a gap. Nothing is clipped or shrunk below its minimum by a box, so callers
 * should give at least MinSize.
 */
#include "internal/toolkit/containers.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "internal/toolkit/painter.h"
#include "internal/toolkit/theme.h"
#include "internal/toolkit/widgets.h"

namespace davevizida::toolkit {

Size Container::MinSize() {
  return layout_ ? layout_->MinSize(objects_) : Size{};
}

// The layout runs on every call, even for an unchanged size, so resizing to the same size is the
// way to arrange the objects again. Without a layout the objects keep their places.
void Container::Resize(Size size) {
  Widget::Resize(size);
  if (layout_) layout_->Layout(objects_, size);
}

void Container::Draw(Painter& painter, Position origin) {
  Rect r = Painter::Place(*this, origin);
  // Objects are drawn in list order, so later ones cover earlier ones; stacks rely on this.
  for (const auto& o : objects_) {
    if (o && o->Visible()) o->Draw(painter, {r.X, r.Y});
  }
}

// Erases every entry equal to w and does nothing when there is none. The remaining objects are not
// moved here.
void Container::Remove(const WidgetPtr& w) {
  std::erase(objects_, w);
}

// Visits a parent before its children. With visibleOnly a hidden widget cuts off its whole
// subtree, even children that are themselves marked visible.
void Walk(const WidgetPtr& root, const std::function<void(const WidgetPtr&)>& fn,
          bool visibleOnly) {
  if (!root || (visibleOnly && !root->Visible())) return;
  fn(root);
  for (const auto& c : root->Children()) Walk(c, fn, visibleOnly);
}

namespace {

// Returns shared pointers in the original order, so grid positions count only the shown objects.
std::vector<WidgetPtr> Shown(const std::vector<WidgetPtr>& objects) {
  std::vector<WidgetPtr> out;
  for (const auto& o : objects) {
    if (o && o->Visible()) out.push_back(o);
  }
  return out;
}

// The largest minimum width and height among the shown objects.
Size Largest(const std::vector<WidgetPtr>& objects) {
  Size s;
  for (const auto& o : Shown(objects)) {
    Size m = o->MinSize();
    s.Width = std::max(s.Width, m.Width);
    s.Height = std::max(s.Height, m.Height);
  }
  return s;
}

bool IsSpacer(const WidgetPtr& w) {
  return dynamic_cast<Spacer*>(w.get()) != nullptr;
}

// Lines objects up along one axis at their minimum size and stretches them across the other.
// Spacers share what is left over along the axis.
class BoxLayout : public ContainerLayout {
 public:
  explicit BoxLayout(bool horizontal) : horizontal_(horizontal) {}
  Size MinSize(const std::vector<WidgetPtr>& objects) override {
    Size s;
    int n = 0;
    for (const auto& o : Shown(objects)) {
      if (IsSpacer(o)) continue;
      Size m = o->MinSize();
      if (horizontal_) {
        s.Width += m.Width;
        s.Height = std::max(s.Height, m.Height);
      } else {
        s.Height += m.Height;
        s.Width = std::max(s.Width, m.Width);
      }
      n++;
    }
    // Gaps lie between real objects only: three objects 20 wide with padding 4 need 60 + 8 = 68.
    // The max keeps an empty box from getting a negative gap.
    float gaps = theme::Padding() * static_cast<float>(std::max(n - 1, 0));
    (horizontal_ ? s.Width : s.Height) += gaps;
    return s;
  }
  // The first pass measures the objects and counts the spacers, the second places them. With width
  // 200, padding 4 and objects 40 and 60 around one spacer, used is 104 and the spacer gets 96, so
  // the second object starts at 140 and ends at 200.
  void Layout(const std::vector<WidgetPtr>& objects, Size size) override {
    auto shown = Shown(objects);
    int spacers = 0;
    float used = 0;
    int n = 0;
    for (const auto& o : shown) {
      if (IsSpacer(o)) {
        spacers++;
        continue;
      }
      Size m = o->MinSize();
      used += horizontal_ ? m.Width : m.Height;
      n++;
    }
    used += theme::Padding() * static_cast<float>(std::max(n - 1, 0));
    // Too little room gives 0 rather than a negative share, which would pull objects over each
    // other; they run past the end instead.
    float extra = std::max((horizontal_ ? size.Width : size.Height) - used, 0.0f);
    float each = spacers > 0 ? extra / static_cast<float>(spacers) : 0;
    float at = 0;
    bool first = true;
    for (const auto& o : shown) {
      // A spacer only advances the position. It is never moved or resized, and the gap is added by
      // the next real object.
      if (IsSpacer(o)) {
        at += each;
        continue;
      }
      if (!first) at += theme::Padding();
      first = false;
      Size m = o->MinSize();
      if (horizontal_) {
        o->Move({at, 0});
        o->Resize({m.Width, size.Height});
        at += m.Width;
      } else {
        o->Move({0, at});
        o->Resize({size.Width, m.Height});
        at += o->MinSize().Height;  // a wrapping label grows once it has its width
      }
    }
  }

 private:
  bool horizontal_;
};

// Top and bottom take the full width, left and right the height between them, and the centre what
// remains. The edges are known by pointer, so each must be the same widget that is in the
// container's list.
class BorderLayout : public ContainerLayout {
 public:
  BorderLayout(WidgetPtr top, WidgetPtr bottom, WidgetPtr left, WidgetPtr right)
      : top_(std::move(top)),
        bottom_(std::move(bottom)),
        left_(std::move(left)),
        right_(std::move(right)) {}
  Size MinSize(const std::vector<WidgetPtr>& objects) override {
    std::vector<WidgetPtr> center;
    for (const auto& o : objects) {
      if (!IsEdge(o)) center.push_back(o);
    }
    // For a centre of 100 by 50, a left side of 30 by 20, a top of 80 by 10 and padding 4, the
    // sides give 134 by 50 and the top then makes it 134 by 64.
    Size s = Largest(center);
    float p = theme::Padding();
    // The sides widen the centre, then the top and bottom heighten both.
    for (const auto& side : {left_, right_}) {
      if (!Live(side)) continue;
      Size m = side->MinSize();
      s.Width += m.Width + p;
      s.Height = std::max(s.Height, m.Height);
    }
    for (const auto& edge : {top_, bottom_}) {
      if (!Live(edge)) continue;
      Size m = edge->MinSize();
      s.Height += m.Height + p;
      s.Width = std::max(s.Width, m.Width);
    }
    return s;
  }
  void Layout(const std::vector<WidgetPtr>& objects, Size size) override {
    float p = theme::Padding();
    // These four hold the inner edges of the free area and move inward as each side is placed. Top
    // and bottom go first because the sides' height depends on them: height 100, padding 4, a top
    // of 10 and a bottom of 12 leave 14 to 84.
    float top = 0, bottom = size.Height, left = 0, right = size.Width;
    if (Live(top_)) {
      float h = top_->MinSize().Height;
      top_->Move({0, 0});
      top_->Resize({size.Width, h});
      top = h + p;
    }
    if (Live(bottom_)) {
      float h = bottom_->MinSize().Height;
      bottom_->Move({0, size.Height - h});
      bottom_->Resize({size.Width, h});
      bottom = size.Height - h - p;
    }
    if (Live(left_)) {
      float w = left_->MinSize().Width;
      left_->Move({0, top});
      left_->Resize({w, std::max(bottom - top, 0.0f)});
      left = w + p;
    }
    if (Live(right_)) {
      float w = right_->MinSize().Width;
      right_->Move({size.Width - w, top});
      right_->Resize({w, std::max(bottom - top, 0.0f)});
      right = size.Width - w - p;
    }
    // Every centre object gets the same rectangle, so several of them lie on top of each other.
    for (const auto& o : Shown(objects)) {
      if (IsEdge(o)) continue;
      o->Move({left, top});
      o->Resize({std::max(right - left, 0.0f), std::max(bottom - top, 0.0f)});
    }
  }

 private:
  bool IsEdge(const WidgetPtr& o) const {
    return o == top_ || o == bottom_ || o == left_ || o == right_;
  }
  // An absent or hidden edge gives up its padding along with its size.
  static bool Live(const WidgetPtr& w) { return w && w->Visible(); }
  WidgetPtr top_, bottom_, left_, right_;
};

// Lays out label and field pairs in two columns. The field's visibility decides for the whole row,
// and neither object of a pair may be null, since they are used unchecked.
class FormLayout : public ContainerLayout {
 public:
  // objects alternate label, widget.
  Size MinSize(const std::vector<WidgetPtr>& objects) override {
    auto [labelW, fieldW] = Columns(objects);
    float h = 0;
    int rows = 0;
    // The bound i + 1 leaves out a last label that has no field.
    for (size_t i = 0; i + 1 < objects.size(); i += 2) {
      if (!objects[i + 1]->Visible()) continue;
      h += RowHeight(objects[i], objects[i + 1]);
      rows++;
    }
    h += theme::Padding() * static_cast<float>(std::max(rows - 1, 0));
    return {labelW + theme::Padding() + fieldW, h};
  }
  void Layout(const std::vector<WidgetPtr>& objects, Size size) override {
    float labelW = Columns(objects).first;
    float fieldX = labelW + theme::Padding();
    float y = 0;
    for (size_t i = 0; i + 1 < objects.size(); i += 2) {
      auto& label = objects[i];
      auto& field = objects[i + 1];
      // Overrides whatever visibility the label had, so a row is hidden or brought back by
      // changing its field alone.
      label->Show();
      if (!field->Visible()) {
        label->Hide();
        continue;
      }
      field->Move({fieldX, y});
      field->Resize({std::max(size.Width - fieldX, 0.0f), field->MinSize().Height});
      // Measured after the field has its width, because a wrapping widget's minimum height can
      // change with it.
      float h = RowHeight(label, field);
      // The label sits on the field's first line.
      float labelH = label->MinSize().Height;
      // Lowers the label by the inner padding, but never out of its row: with an inner padding of
      // 8 and a label 20 high, a row of 40 gives 8, a row of 24 gives 4 and a row of 20 gives 0.
      float offset = std::min(theme::InnerPadding(), std::max(h - labelH, 0.0f));
      label->Move({0, y + offset});
      label->Resize({labelW, labelH});
      y += h + theme::Padding();
    }
  }

 private:
  static float RowHeight(const WidgetPtr& label, const WidgetPtr& field) {
    return std::max(label->MinSize().Height, field->MinSize().Height);
  }
  // The widest label and widest field among the visible rows, so that all rows share one column
  // edge.
  static std::pair<float, float> Columns(const std::vector<WidgetPtr>& objects) {
    float l = 0, f = 0;
    for (size_t i = 0; i + 1 < objects.size(); i += 2) {
      if (!objects[i + 1]->Visible()) continue;
      l = std::max(l, objects[i]->MinSize().Width);
      f = std::max(f, objects[i + 1]->MinSize().Width);
    }
    return {l, f};
  }
};

class GridLayout : public ContainerLayout {
 public:
  // At least one column, since the layout divides by this number.
  explicit GridLayout(int columns) : columns_(std::max(columns, 1)) {}
  Size MinSize(const std::vector<WidgetPtr>& objects) override {
    auto shown = Shown(objects);
    Size cell = Largest(objects);
    int cols = std::min(columns_, static_cast<int>(std::max<size_t>(shown.size(), 1)));
    // Division rounded up: 5 objects in 3 columns give (5 + 2) / 3 = 2 rows.
    int rows = (static_cast<int>(shown.size()) + columns_ - 1) / columns_;
    float p = theme::Padding();
    return {cell.Width * static_cast<float>(cols) + p * static_cast<float>(std::max(cols - 1, 0)),
            cell.Height * static_cast<float>(rows) + p * static_cast<float>(std::max(rows - 1, 0))};
  }
  void Layout(const std::vector<WidgetPtr>& objects, Size size) override {
    auto shown = Shown(objects);
    int rows = (static_cast<int>(shown.size()) + columns_ - 1) / columns_;
    // Nothing is shown, so there is no row to divide the height by.
    if (rows == 0) return;
    float p = theme::Padding();
    // All cells share the room left after the gaps: width 320, 3 columns and padding 4 give (320 -
    // 8) / 3 = 104, so the columns start at 0, 108 and 216.
    float w = (size.Width - p * static_cast<float>(columns_ - 1)) / static_cast<float>(columns_);
    float h = (size.Height - p * static_cast<float>(rows - 1)) / static_cast<float>(rows);
    for (size_t i = 0; i < shown.size(); i++) {
      int c = static_cast<int>(i) % columns_, r = static_cast<int>(i) / columns_;
      shown[i]->Move({(w + p) * static_cast<float>(c), (h + p) * static_cast<float>(r)});
      shown[i]->Resize({std::max(w, 0.0f), std::max(h, 0.0f)});
    }
  }

 private:
  int columns_;
};

// Places cells of one fixed size, as many to a row as the width allows. MinSize depends on the
// column count of the last Layout, so its height is that of a single column until the first one
// and can change after each.
class GridWrapLayout : public ContainerLayout {
 public:
  explicit GridWrapLayout(Size cell) : cell_(cell) {}
  Size MinSize(const std::vector<WidgetPtr>& objects) override {
    auto shown = Shown(objects);
    if (shown.empty()) return {};
    int cols = std::max(columns_, 1);
    int rows = (static_cast<int>(shown.size()) + cols - 1) / cols;
    float p = theme::Padding();
    // Asks for just one cell's width, which lets a parent narrow the container down to one column.
    return {cell_.Width, cell_.Height * static_cast<float>(rows) +
                             p * static_cast<float>(std::max(rows - 1, 0))};
  }
  void Layout(const std::vector<WidgetPtr>& objects, Size size) override {
    float p = theme::Padding();
    // A row of n cells has n - 1 gaps, so one padding is added to the width before dividing: width
    // 320, cells of 100 and padding 4 give 324 / 104, rounded down to 3. A width below one cell
    // still gives one column.
    columns_ = std::max(1, static_cast<int>(std::floor((size.Width + p) / (cell_.Width + p))));
    auto shown = Shown(objects);
    for (size_t i = 0; i < shown.size(); i++) {
      int c = static_cast<int>(i) % columns_, r = static_cast<int>(i) / columns_;
      shown[i]->Move(
          {(cell_.Width + p) * static_cast<float>(c), (cell_.Height + p) * static_cast<float>(r)});
      shown[i]->Resize(cell_);
    }
  }

 private:
  Size cell_;
  int columns_ = 1;  // as the last layout found room for
};

class PaddedLayout : public ContainerLayout {
 public:
  Size MinSize(const std::vector<WidgetPtr>& objects) override {
    Size s = Largest(objects);
    float p = theme::Padding();
    return {s.Width + 2 * p, s.Height + 2 * p};
  }
  void Layout(const std::vector<WidgetPtr>& objects, Size size) override {
    float p = theme::Padding();
    // Several objects would all get this same inset rectangle.
    for (const auto& o : Shown(objects)) {
      o->Move({p, p});
      o->Resize({std::max(size.Width - 2 * p, 0.0f), std::max(size.Height - 2 * p, 0.0f)});
    }
  }
};

class StackLayout : public ContainerLayout {
 public:
  Size MinSize(const std::vector<WidgetPtr>& objects) override {
    Size s = Largest(objects);
    return s;
  }
  void Layout(const std::vector<WidgetPtr>& objects, Size size) override {
    for (const auto& o : Shown(objects)) {
      o->Move({0, 0});
      o->Resize(size);
    }
  }
};

// Shares the stack's minimum size but leaves each object at its own minimum, in the middle.
class CenterLayout : public StackLayout {
 public:
  void Layout(const std::vector<WidgetPtr>& objects, Size size) override {
    for (const auto& o : Shown(objects)) {
      Size m = o->MinSize();
      // Rounded down to whole units: a width of 101 and an object of 40 give 30. An object larger
      // than the area gets a negative place and sticks out on both sides.
      o->Move({std::floor((size.Width - m.Width) / 2), std::floor((size.Height - m.Height) / 2)});
      o->Resize(m);
    }
  }
};

}  // namespace

ContainerLayout& BoxLayoutOf(bool horizontal) {
  // One instance per direction serves all callers for the life of the program. That works because
  // a box layout keeps nothing but its direction between calls.
  static BoxLayout vertical(false), across(true);
  return horizontal ? across : vertical;
}

std::shared_ptr<Container> NewVBox(std::vector<WidgetPtr> objects) {
  return std::make_shared<Container>(std::make_shared<BoxLayout>(false), std::move(objects));
}
std::shared_ptr<Container> NewHBox(std::vector<WidgetPtr> objects) {
  return std::make_shared<Container>(std::make_shared<BoxLayout>(true), std::move(objects));
}
std::shared_ptr<Container> NewBorder(WidgetPtr top, WidgetPtr bottom, WidgetPtr left,
                                     WidgetPtr right, std::vector<WidgetPtr> center) {
  std::vector<WidgetPtr> all;
  // Absent edges stay out of the object list, while the layout still receives all four pointers
  // and checks them itself. The centre is added last and is therefore drawn over the edges.
  for (const auto& w : {top, bottom, left, right}) {
    if (w) all.push_back(w);
  }
  all.insert(all.end(), center.begin(), center.end());
  return std::make_shared<Container>(std::make_shared<BorderLayout>(top, bottom, left, right),
                                     std::move(all));
}
std::shared_ptr<Container> NewForm(std::vector<std::pair<std::string, WidgetPtr>> rows) {
  std::vector<WidgetPtr> objects;
  // Keeps the strict alternation of label and field that the form layout counts on.
  for (auto& [label, field] : rows) {
    auto l = NewLabel(label);
    l->style = TextStyle::kBold;
    objects.push_back(l);
    objects.push_back(field);
  }
  return std::make_shared<Container>(std::make_shared<FormLayout>(), std::move(objects));
}
std::shared_ptr<Container> NewGrid(int columns, std::vector<WidgetPtr> objects) {
  return std::make_shared<Container>(std::make_shared<GridLayout>(columns), std::move(objects));
}
std::shared_ptr<Container> NewGridWrap(Size cell, std::vector<WidgetPtr> objects) {
  return std::make_shared<Container>(std::make_shared<GridWrapLayout>(cell), std::move(objects));
}
std::shared_ptr<Container> NewPadded(WidgetPtr object) {
  return std::make_shared<Container>(std::make_shared<PaddedLayout>(),
                                     std::vector<WidgetPtr>{std::move(object)});
}
std::shared_ptr<Container> NewStack(std::vector<WidgetPtr> objects) {
  return std::make_shared<Container>(std::make_shared<StackLayout>(), std::move(objects));
}
std::shared_ptr<Container> NewCenter(WidgetPtr object) {
  return std::make_shared<Container>(std::make_shared<CenterLayout>(),
                                     std::vector<WidgetPtr>{std::move(object)});
}
// A null layout is allowed: the container then has a minimum size of zero and leaves its objects
// where they are.
std::shared_ptr<Container> NewWithLayout(std::shared_ptr<ContainerLayout> layout,
                                         std::vector<WidgetPtr> objects) {
  return std::make_shared<Container>(std::move(layout), std::move(objects));
}

// Scroll ----------------------------------------------------------------------

std::shared_ptr<Scroll> NewVScroll(WidgetPtr content) {
  return std::make_shared<Scroll>(std::move(content));
}

// Scrolling is vertical only, so the content's full width is required but not its height. The
// height is the one set in min_, or 32 when none is.
Size Scroll::MinSize() {
  Size c = content_ ? content_->MinSize() : Size{};
  return {std::max(c.Width, min_.Width), min_.Height > 0 ? min_.Height : 32.0f};
}

void Scroll::Resize(Size size) {
  Widget::Resize(size);
  if (!content_) return;
  Size c = content_->MinSize();
  // Content shorter than the opening is stretched to fill it; taller content keeps its minimum
  // height and becomes scrollable.
  content_->Resize({size.Width, std::max(size.Height, c.Height)});
  // Comes after the content's resize because the range is computed from both new sizes. An opening
  // of 100 over content of 250 allows offsets from 0 to 150.
  offset_ = std::clamp(offset_, 0.0f, ScrollRange());
}

float Scroll::ScrollRange() {
  if (!content_) return 0;
  return std::max(content_->GetSize().Height - GetSize().Height, 0.0f);
}

// Only notes the request, limited to the range of the last layout. ImGui's scroll functions act on
// the current window, so Draw passes it on inside the child.
void Scroll::ScrollTo(float offset) {
  offset_ = std::clamp(offset, 0.0f, ScrollRange());
  offsetSet_ = true;
}

void Scroll::Draw(Painter& painter, Position origin) {
  Rect r = Painter::Place(*this, origin);
  if (!content_) return;
  // All scroll areas use the same child name; the object's address keeps their ImGui state apart.
  ImGui::PushID(this);
  ImGui::SetCursorScreenPos({r.X, r.Y});
  // Without padding the child's content starts exactly at the opening's corner, where the widget
  // positions expect it.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::BeginChild("##scroll", {r.Width, r.Height}, false, ImGuiWindowFlags_NoBackground);
  // Applied once per request. Setting it in every frame would undo the user's own scrolling.
  if (offsetSet_) {
    ImGui::SetScrollY(offset_);
    offsetSet_ = false;
  }
  float scroll = ImGui::GetScrollY();
  // Takes over where the wheel or scroll bar has moved the view, so ImGui's position is the one
  // that counts after each frame.
  offset_ = scroll;
  Size c = content_->GetSize();
  // Scrolling shifts the content's origin up: a scroll of 30 draws it 30 above the opening, and
  // the child clips the rest.
  content_->Draw(painter, {r.X, r.Y - scroll});
  // The extent ImGui scrolls over.
  ImGui::SetCursorScreenPos({r.X, r.Y - scroll});
  // The widgets are drawn at absolute positions, so an empty item as large as the content tells
  // ImGui how far it can scroll. The cursor goes back to the content's top first, because drawing
  // has moved it.
  ImGui::Dummy({std::max(c.Width, 1.0f), std::max(c.Height, 1.0f)});
  // EndChild is due whatever BeginChild returned, and the pushed colour, style and ID must each be
  // popped once, or they would leak into the widgets drawn next.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::PopID();
}

}  // namespace davevizida::toolkit
