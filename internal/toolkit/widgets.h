// The kit's widgets. Each is made with its New function and changed only on
// the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/toolkit/pictures.h"
#include "internal/toolkit/theme.h"
#include "internal/toolkit/widget.h"

namespace davevizida::toolkit {

struct TextureBin;

enum class Wrapping { kOff, kWord };
enum class Alignment { kLeading, kCenter, kTrailing };

class Label : public Widget {
 public:
  explicit Label(std::string text) : text_(std::move(text)) {}
  Size MinSize() override;
  void Draw(Painter& painter, Position origin) override;
  std::string Kind() const override { return "label"; }
  std::string Text() const override { return text_; }

  void SetText(std::string text) { text_ = std::move(text); }
  // Empties the label, overwriting what it showed first (a secret).
  void Wipe();
  Wrapping wrapping = Wrapping::kOff;
  // Cut to the width with "…" instead of growing (one line); with word
  // wrapping, the lines that fit the height are shown, the last one cut.
  bool ellipsis = false;
  Alignment alignment = Alignment::kLeading;
  TextStyle style = TextStyle::kRegular;
  Importance importance = Importance::kMedium;

 private:
  std::string text_;
};
std::shared_ptr<Label> NewLabel(std::string text);

class Button : public Widget {
 public:
  Button(std::string text, std::function<void()> onTapped)
      : OnTapped(std::move(onTapped)), text_(std::move(text)) {}
  Size MinSize() override;
  void Draw(Painter& painter, Position origin) override;
  std::string Kind() const override { return "button"; }
  std::string Text() const override { return text_; }
  bool Disabled() const override { return disabled_; }
  void Press() override;

  void SetText(std::string text) { text_ = std::move(text); }
  void Disable() { disabled_ = true; }
  void Enable() { disabled_ = false; }
  Importance importance = Importance::kMedium;
  // A symbol shown before the text ("✓", "→"); empty for none.
  std::string icon;
  std::function<void()> OnTapped;

 private:
  std::string text_;
  bool disabled_ = false;
};
std::shared_ptr<Button> NewButton(std::string text, std::function<void()> onTapped);

class Entry : public Widget {
 public:
  Size MinSize() override;
  void Draw(Painter& painter, Position origin) override;
  std::string Kind() const override { return "entry"; }
  std::string Text() const override { return text_; }
  bool Disabled() const override { return disabled_; }
  void Type(const std::string& text) override;

  void SetText(std::string text);
  // Empties the entry, overwriting what it held first (a password).
  void Wipe();
  // Asks for the keyboard focus at the next frame.
  void Focus() { focusWanted = true; }
  void Disable() { disabled_ = true; }
  void Enable() { disabled_ = false; }
  // Enter in a one-line entry.
  void Submit();
  // The validator's verdict on the text (empty: valid, or no validator).
  base::Error Validate() const;

  std::string placeholder;
  bool password = false;
  bool multiLine = false;
  int lines = 3;             // the height of a multi-line entry
  bool focusWanted = false;  // until the next frame takes the focus
  std::function<base::Error(const std::string&)> Validator;
  std::function<void(const std::string&)> OnChanged;
  std::function<void(const std::string&)> OnSubmitted;

 private:
  friend class EntryBuffer;
  std::string text_;
  bool disabled_ = false;
};
std::shared_ptr<Entry> NewEntry();
std::shared_ptr<Entry> NewPasswordEntry();
std::shared_ptr<Entry> NewMultiLineEntry();

class Select : public Widget {
 public:
  Select(std::vector<std::string> options, std::function<void(const std::string&)> onChanged)
      : options(std::move(options)), OnChanged(std::move(onChanged)) {}
  Size MinSize() override;
  void Draw(Painter& painter, Position origin) override;
  std::string Kind() const override { return "select"; }
  std::string Text() const override { return selected_; }
  bool Disabled() const override { return disabled_; }

  void SetSelected(const std::string& option);
  const std::string& Selected() const { return selected_; }
  void Disable() { disabled_ = true; }
  void Enable() { disabled_ = false; }
  std::vector<std::string> options;
  std::string placeholder = "(Select one)";
  std::function<void(const std::string&)> OnChanged;

 private:
  std::string selected_;
  bool disabled_ = false;
};
std::shared_ptr<Select> NewSelect(std::vector<std::string> options,
                                  std::function<void(const std::string&)> onChanged);

class Check : public Widget {
 public:
  Check(std::string text, std::function<void(bool)> onChanged)
      : OnChanged(std::move(onChanged)), text_(std::move(text)) {}
  Size MinSize() override;
  void Draw(Painter& painter, Position origin) override;
  std::string Kind() const override { return "check"; }
  std::string Text() const override { return text_; }
  bool Disabled() const override { return disabled_; }
  void Press() override { SetChecked(!checked_); }

  bool Checked() const { return checked_; }
  void SetChecked(bool checked);
  void Disable() { disabled_ = true; }
  void Enable() { disabled_ = false; }
  std::function<void(bool)> OnChanged;
  // With word wrapping the text takes as many lines as the width asks; a
  // press on any of it changes the check, as on the box.
  Wrapping wrapping = Wrapping::kOff;

 private:
  std::string text_;
  bool checked_ = false;
  bool disabled_ = false;
};
std::shared_ptr<Check> NewCheck(std::string text, std::function<void(bool)> onChanged);

// Several checks, one per option; Selected keeps the options' order.
class CheckGroup : public Widget {
 public:
  CheckGroup(std::vector<std::string> options,
             std::function<void(const std::vector<std::string>&)> onChanged);
  Size MinSize() override;
  void Resize(Size size) override;
  void Draw(Painter& painter, Position origin) override;
  std::vector<WidgetPtr> Children() const override;
  std::string Kind() const override { return "checkgroup"; }

  std::vector<std::string> Selected() const;
  void SetSelected(const std::vector<std::string>& selected);
  bool horizontal = false;
  std::function<void(const std::vector<std::string>&)> OnChanged;

 private:
  std::vector<std::string> options_;
  std::vector<std::shared_ptr<Check>> checks_;
};
std::shared_ptr<CheckGroup> NewCheckGroup(
    std::vector<std::string> options,
    std::function<void(const std::vector<std::string>&)> onChanged);

// One of several options; pressing the chosen one again keeps it chosen.
class RadioGroup : public Widget {
 public:
  RadioGroup(std::vector<std::string> options, std::function<void(const std::string&)> onChanged);
  Size MinSize() override;
  void Resize(Size size) override;
  void Draw(Painter& painter, Position origin) override;
  std::vector<WidgetPtr> Children() const override;
  std::string Kind() const override { return "radiogroup"; }
  std::string Text() const override { return selected_; }

  const std::string& Selected() const { return selected_; }
  void SetSelected(const std::string& option);
  void Disable();
  void Enable();
  bool horizontal = false;
  std::function<void(const std::string&)> OnChanged;

 private:
  class Option;
  std::vector<std::string> options_;
  std::vector<std::shared_ptr<Option>> items_;
  std::string selected_;
};
std::shared_ptr<RadioGroup> NewRadioGroup(std::vector<std::string> options,
                                          std::function<void(const std::string&)> onChanged);

class ProgressBar : public Widget {
 public:
  explicit ProgressBar(bool endless) : endless_(endless) {}
  Size MinSize() override;
  void Draw(Painter& painter, Position origin) override;
  std::string Kind() const override { return endless_ ? "progress-endless" : "progress"; }
  std::string Text() const override;

  void SetValue(double value) { value_ = value; }
  double Value() const { return value_; }
  bool Endless() const { return endless_; }

 private:
  bool endless_;
  double value_ = 0;  // 0 to 1
};
std::shared_ptr<ProgressBar> NewProgressBar();
std::shared_ptr<ProgressBar> NewProgressBarEndless();

// The theme's icons, drawn by the kit at any size.
enum class ThemeIcon { kNone, kQuestion, kCheck, kRadioOff };

// A decoded picture; drawn at its minimum size or the size it is given,
// keeping its aspect. Without pixels it shows its placeholder icon.
class Image : public Widget {
 public:
  ~Image() override;
  Size MinSize() override { return minSize; }
  void Draw(Painter& painter, Position origin) override;
  std::string Kind() const override { return "image"; }

  // The picture's name ("" while the placeholder shows).
  const std::string& Name() const { return name_; }
  int PixelWidth() const { return width_; }
  int PixelHeight() const { return height_; }
  const std::vector<uint8_t>& Pixels() const { return rgba_; }  // RGBA rows
  // Shows these pixels from the next frame on (UI thread).
  void SetPicture(std::string name, Picture picture);

  Size minSize;
  float translucency = 0;  // 0 opaque, 1 invisible
  ThemeIcon placeholder = ThemeIcon::kNone;

 private:
  friend base::Result<std::shared_ptr<Image>> NewImageFromBytes(const std::string&,
                                                                const std::vector<uint8_t>&);
  void ReleaseTexture();
  std::string name_;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> rgba_;
  uintptr_t texture_ = 0;  // made on the UI thread at the first draw
  // The window whose renderer made the texture, which deletes it later.
  std::weak_ptr<TextureBin> bin_;
  friend class Painter;
};
// A PNG (or JPEG, BMP, GIF) image; name is kept for the test face.
base::Result<std::shared_ptr<Image>> NewImageFromBytes(const std::string& name,
                                                       const std::vector<uint8_t>& bytes);
// A theme icon of an edge length.
std::shared_ptr<Image> NewThemeIcon(ThemeIcon icon, float edge);

// A widget that does something when clicked: it draws what DrawContent
// draws and nothing else, with an unseen click area over it (no hover or
// focus of its own); Tapped runs after the frame, as a button's tap does.
class Tappable : public Widget {
 public:
  void Draw(Painter& painter, Position origin) final;
  void Press() override { Tapped(); }
  virtual void Tapped() = 0;

 protected:
  virtual void DrawContent(Painter& painter, Position origin) = 0;
};

class Separator : public Widget {
 public:
  Size MinSize() override { return {1, 1}; }
  void Draw(Painter& painter, Position origin) override;
  std::string Kind() const override { return "separator"; }
};
std::shared_ptr<Separator> NewSeparator();

// A coloured (or transparent) area with a settable minimum size.
class Rectangle : public Widget {
 public:
  explicit Rectangle(Color color) : color(color) {}
  Size MinSize() override { return minSize; }
  void Draw(Painter& painter, Position origin) override;
  std::string Kind() const override { return "rectangle"; }
  Color color;
  Size minSize;
};
std::shared_ptr<Rectangle> NewRectangle(Color color);

// Fills the room it gets in a box and takes none of its own.
class Spacer : public Widget {
 public:
  Size MinSize() override { return {}; }
  void Draw(Painter&, Position) override {}
  std::string Kind() const override { return "spacer"; }
};
std::shared_ptr<Spacer> NewSpacer();

class Hyperlink : public Widget {
 public:
  Hyperlink(std::string text, std::string url) : text_(std::move(text)), url_(std::move(url)) {}
  Size MinSize() override;
  void Draw(Painter& painter, Position origin) override;
  std::string Kind() const override { return "hyperlink"; }
  std::string Text() const override { return text_; }
  void Press() override;

  const std::string& URL() const { return url_; }
  void SetText(std::string text) { text_ = std::move(text); }
  void SetURL(std::string url) { url_ = std::move(url); }
  // Replaces opening the address (the app's OpenURL) when set.
  std::function<void()> OnTapped;

 private:
  std::string text_, url_;
};
std::shared_ptr<Hyperlink> NewHyperlink(std::string text, std::string url);

// Titled sections that open and close; one open at a time unless multiOpen.
class Accordion : public Widget {
 public:
  struct Item {
    std::string title;
    WidgetPtr detail;
    bool open = false;
  };
  Size MinSize() override;
  void Resize(Size size) override;
  void Draw(Painter& painter, Position origin) override;
  std::vector<WidgetPtr> Children() const override;
  std::string Kind() const override { return "accordion"; }

  void Append(std::string title, WidgetPtr detail);
  void Open(size_t index);
  void Close(size_t index);
  const std::vector<Item>& Items() const { return items_; }
  bool multiOpen = false;

 private:
  class Header;
  std::vector<Item> items_;
  std::vector<std::shared_ptr<Header>> headers_;
};
std::shared_ptr<Accordion> NewAccordion();

}  // namespace davevizida::toolkit
