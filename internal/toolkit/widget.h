// The widget kit's objects: a retained tree of widgets and containers,
// measured and laid out by the kit, drawn with Dear ImGui.
//
// Sizes and positions are float device-independent units; a position is
// relative to the parent. Widgets are made, changed and drawn on the UI
// thread only (App::Post brings work there).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace davevizida::toolkit {

struct Size {
  float Width = 0;
  float Height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  float X = 0;
  float Y = 0;
  bool operator==(const Position&) const = default;
};

// A rectangle in window units, as the last frame drew it.
struct Rect {
  float X = 0, Y = 0, Width = 0, Height = 0;
  bool operator==(const Rect&) const = default;
};

class Painter;
class Widget;
using WidgetPtr = std::shared_ptr<Widget>;

class Widget : public std::enable_shared_from_this<Widget> {
 public:
  virtual ~Widget() = default;

  // The smallest size the widget can be drawn at.
  virtual Size MinSize() = 0;
  // Sets the size; containers lay their children out again.
  virtual void Resize(Size size) { size_ = size; }
  void Move(Position pos) { pos_ = pos; }
  Size GetSize() const { return size_; }
  Position GetPosition() const { return pos_; }

  bool Visible() const { return visible_; }
  virtual void Show() { visible_ = true; }
  virtual void Hide() { visible_ = false; }
  // Asks for the widget to be measured and drawn again (the window lays its
  // content out on every frame, so this only matters to widgets that cache).
  virtual void Refresh() {}

  // The widgets inside this one, for the layout passes and the test face.
  virtual std::vector<WidgetPtr> Children() const { return {}; }

  // Draws at origin (the parent's top-left corner on the window). Inside a
  // frame only.
  virtual void Draw(Painter& painter, Position origin) = 0;

  // The test face: what a widget is, what it says and what state it is in.
  virtual std::string Kind() const = 0;
  virtual std::string Text() const { return ""; }
  virtual bool Disabled() const { return false; }
  // What a press does (a button's tap, a check's toggle); nothing by default.
  virtual void Press() {}
  // What typing does (an entry's text grows); nothing by default.
  virtual void Type(const std::string&) {}

  // Where the last frame drew the widget, in window units (zero until drawn).
  Rect Drawn() const { return drawn_; }
  void SetDrawn(Rect r) { drawn_ = r; }

 private:
  Size size_;
  Position pos_;
  bool visible_ = true;
  Rect drawn_;
};

// Lays out the objects of a container. Custom layouts implement it.
class ContainerLayout {
 public:
  virtual ~ContainerLayout() = default;
  virtual Size MinSize(const std::vector<WidgetPtr>& objects) = 0;
  virtual void Layout(const std::vector<WidgetPtr>& objects, Size size) = 0;
};

// Widgets in a layout.
class Container : public Widget {
 public:
  Container(std::shared_ptr<ContainerLayout> layout, std::vector<WidgetPtr> objects)
      : layout_(std::move(layout)), objects_(std::move(objects)) {}
  Size MinSize() override;
  void Resize(Size size) override;
  std::vector<WidgetPtr> Children() const override { return objects_; }
  void Draw(Painter& painter, Position origin) override;
  std::string Kind() const override { return "container"; }

  const std::vector<WidgetPtr>& Objects() const { return objects_; }
  void SetObjects(std::vector<WidgetPtr> objects) { objects_ = std::move(objects); }
  void Add(WidgetPtr w) { objects_.push_back(std::move(w)); }
  void Remove(const WidgetPtr& w);
  void SetLayout(std::shared_ptr<ContainerLayout> layout) { layout_ = std::move(layout); }

 private:
  std::shared_ptr<ContainerLayout> layout_;
  std::vector<WidgetPtr> objects_;
};

// Walks the tree depth first (visible widgets only when visibleOnly).
void Walk(const WidgetPtr& root, const std::function<void(const WidgetPtr&)>& fn,
          bool visibleOnly = true);

}  // namespace davevizida::toolkit
