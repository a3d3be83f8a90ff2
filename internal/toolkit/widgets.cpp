/*
 * Draws a retained widget tree through Dear ImGui's immediate-mode calls. A parent asks for
 * minimum sizes, hands sizes down with Resize, then calls Draw, which records the window rectangle
 * through Painter::Place before it paints or submits an ImGui item there. Clicks and edits seen
 * while drawing go to the UI queue instead of running at once, because a callback may change the
 * tree being walked. The queued lambdas hold a shared_ptr to their widget, so interactive widgets
 * must be owned by one. Setters return early on an unchanged value, which keeps change callbacks
 * from firing twice.
 */
#include "internal/toolkit/widgets.h"

#include <string.h>

#include <imgui.h>
#include <imgui_stdlib.h>
#include <stb_image.h>

#include <algorithm>
#include <cmath>

#include "internal/base/text.h"
#include "internal/toolkit/app.h"
#include "internal/toolkit/containers.h"
#include "internal/toolkit/painter.h"

namespace davevizida::toolkit {

namespace {

// Used both for measuring and as ImGui's frame padding in entries and selects, so the measured and
// the drawn heights agree.
float Pad() {
  return theme::InnerPadding();
}

// The height of a one-line control (button, entry, select).
float ControlHeight() {
  // With a line height of 20 and a padding of 8 this gives 36.
  return LineHeight() + 2 * Pad();
}

ImVec2 V(Position p) {
  return {p.X, p.Y};
}

// "…"-cut text that fits the width.
std::string Ellipsized(const std::string& text, TextStyle style, float width) {
  // Text that fits comes back whole. Otherwise runes are added as long as they fit together with
  // the dots; if not even the first one does, the result is the dots alone, which may still be
  // wider than the width.
  if (MeasureText(text, style).Width <= width) return text;
  const std::string dots = "…";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t w = 1;
    base::DecodeRune(text, i, &w);
    // A decoded width of zero would leave i where it is and loop forever.
    if (w == 0) w = 1;
    std::string next = out + text.substr(i, w);
    // The dots are measured with the candidate, so their room is already reserved when the loop
    // stops.
    if (MeasureText(next + dots, style).Width > width) break;
    out = std::move(next);
    i += w;
  }
  return out + dots;
}

// Passes both ends of the text because a string_view has no terminating zero, and wrapped lines
// point into the middle of a longer string.
void DrawText(ImDrawList* list, Position at, std::string_view text, TextStyle style, Color color) {
  ImFont* font = Font(style);
  list->AddText(font, font->FontSize, V(at), Painter::Col(color), text.data(),
                text.data() + text.size());
}

}  // namespace

// Turns a parent-relative position into window units and stores the result for Drawn(). A widget
// at (10, 5) in a parent at (100, 50) lands at (110, 55). Composite widgets pass this corner on as
// the origin of their children.
Rect Painter::Place(Widget& w, Position origin) {
  Position p = w.GetPosition();
  Size s = w.GetSize();
  Rect r{origin.X + p.X, origin.Y + p.Y, s.Width, s.Height};
  w.SetDrawn(r);
  return r;
}

ImU32 Painter::Col(Color c, float alpha) {
  // The factor scales the colour's own alpha and the product is truncated: 255 at 0.85 becomes
  // 216.
  return IM_COL32(c.R, c.G, c.B, static_cast<int>(c.A * alpha));
}

// The returned views point into text, which must outlive them. A wrapWidth of zero or less splits
// at newlines only. The result holds at least one line, so callers can use back() and count lines
// without an empty case.
std::vector<std::string_view> WrapLines(std::string_view text, TextStyle style, float wrapWidth) {
  std::vector<std::string_view> lines;
  ImFont* font = Font(style);
  const char* s = text.data();
  const char* end = text.data() + text.size();
  while (s < end) {
    const char* nl = static_cast<const char*>(std::memchr(s, '\n', static_cast<size_t>(end - s)));
    const char* lineEnd = nl != nullptr ? nl : end;
    if (wrapWidth <= 0) {
      lines.emplace_back(s, static_cast<size_t>(lineEnd - s));
    } else {
      const char* p = s;
      while (p < lineEnd) {
        // Scale 1 measures at the font's own size, the size DrawText draws with.
        const char* brk = font->CalcWordWrapPositionA(1.0f, p, lineEnd, wrapWidth);
        if (brk <= p) brk = p + 1;  // never stall on a glyph wider than the width
        // Keep whole UTF-8 sequences together.
        while (brk < lineEnd && (static_cast<unsigned char>(*brk) & 0xC0) == 0x80) brk++;
        lines.emplace_back(p, static_cast<size_t>(brk - p));
        // Spaces at a break belong to neither line, so a continuation does not start indented: "aa
        // bb" broken after "aa" gives "aa" and "bb". Spaces at the start of a paragraph are kept.
        p = brk;
        while (p < lineEnd && *p == ' ') p++;
      }
      // p has not moved when two newlines touch; the blank line still has to take up height.
      if (p == s) lines.emplace_back(s, 0);
    }
    if (nl == nullptr) break;
    s = nl + 1;
    // A trailing newline opens one more empty line: "a\n" gives "a" and "". The loop ends here, so
    // the line must be added now.
    if (s == end) lines.emplace_back(s, 0);
  }
  if (lines.empty()) lines.emplace_back(text.data(), 0);
  return lines;
}

// Label ---------------------------------------------------------------------

std::shared_ptr<Label> NewLabel(std::string text) {
  return std::make_shared<Label>(std::move(text));
}

// An ellipsis label asks for one line, even when it also wraps. A wrapping label asks for no
// width, since it adapts to what it gets, and its height depends on the width of the last Resize:
// three lines of 20 make 60. The width must therefore be set before the height can be relied on.
Size Label::MinSize() {
  float line = LineHeight(style);
  if (ellipsis) return {MeasureText("…", style).Width, line};
  if (wrapping == Wrapping::kWord) {
    float width = GetSize().Width;
    // Before the first Resize there is no width to wrap to, so just the newlines count.
    if (width <= 0) return {0, line * static_cast<float>(WrapLines(text_, style, 0).size())};
    return {0, line * static_cast<float>(WrapLines(text_, style, width).size())};
  }
  float w = 0;
  auto lines = WrapLines(text_, style, 0);
  for (auto l : lines) w = std::max(w, MeasureText(l, style).Width);
  return {w, line * static_cast<float>(lines.size())};
}

void Label::Draw(Painter&, Position origin) {
  Rect r = Painter::Place(*this, origin);
  ImDrawList* list = ImGui::GetWindowDrawList();
  Color color = theme::ForImportance(importance);
  std::vector<std::string_view> lines;
  // Backs the view put into lines below, so it has to live until the drawing loop is done.
  std::string cut;
  if (ellipsis && wrapping == Wrapping::kWord) {
    lines = WrapLines(text_, style, r.Width);
    // Counts whole lines: a height of 50 with lines of 20 fits 2. At least one is kept, so
    // lines.back() exists after the resize.
    size_t fit = std::max<size_t>(1, static_cast<size_t>(r.Height / LineHeight(style)));
    if (lines.size() > fit) {
      // The last line that fits takes the rest of the text, cut.
      lines.resize(fit);
      // The views point into text_, so the pointer difference is the offset at which the last
      // fitting line starts. Everything from there on is taken, not just that line, so that the
      // cut shows there is more.
      std::string rest = text_.substr(static_cast<size_t>(lines.back().data() - text_.data()));
      // The rest is measured and drawn as a single line, so its newlines become spaces.
      std::replace(rest.begin(), rest.end(), '\n', ' ');
      cut = Ellipsized(rest, style, r.Width);
      lines.back() = cut;
    }
  } else if (ellipsis) {
    cut = Ellipsized(text_, style, r.Width);
    lines.push_back(cut);
  } else {
    lines = WrapLines(text_, style, wrapping == Wrapping::kWord ? r.Width : 0);
  }
  float y = r.Y;
  for (auto line : lines) {
    float w = MeasureText(line, style).Width;
    float x = r.X;
    // The lower bound of 0 keeps a line wider than the label at its left edge instead of pushing
    // it out to the left. A 60-wide line in a width of 100 is moved by 20 here, or by 40 when
    // trailing.
    if (alignment == Alignment::kCenter) x += std::max(0.0f, (r.Width - w) / 2);
    if (alignment == Alignment::kTrailing) x += std::max(0.0f, r.Width - w);
    DrawText(list, {x, y}, line, style, color);
    y += LineHeight(style);
  }
}

// Button --------------------------------------------------------------------

std::shared_ptr<Button> NewButton(std::string text, std::function<void()> onTapped) {
  return std::make_shared<Button>(std::move(text), std::move(onTapped));
}

Size Button::MinSize() {
  // Built the same way in Draw; the two must stay alike or the measured width no longer matches
  // the drawn label.
  std::string shown = icon.empty() ? text_ : icon + (text_.empty() ? "" : "  " + text_);
  return {MeasureText(shown, TextStyle::kRegular).Width + 2 * Pad() + 8, ControlHeight()};
}

// Runs the callback at once. Draw queues this call, so the button may have been disabled in
// between, and the state is tested again here.
void Button::Press() {
  if (!disabled_ && OnTapped) OnTapped();
}

void Button::Draw(Painter&, Position origin) {
  Rect r = Painter::Place(*this, origin);
  // The address as ID keeps two buttons with the same text apart.
  ImGui::PushID(this);
  ImGui::SetCursorScreenPos({r.X, r.Y});
  int colors = 0;
  // Medium keeps the colours already in force, low gets a transparent background, and the rest are
  // filled with their importance colour under white text.
  if (importance != Importance::kMedium && importance != Importance::kLow) {
    Color c = theme::ForImportance(importance);
    ImGui::PushStyleColor(ImGuiCol_Button, Painter::Col(c));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Painter::Col(c, 0.85f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Painter::Col(c, 0.7f));
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
    // Must equal the number of colours pushed above, as PopStyleColor removes this many; a wrong
    // count would spill into the widgets drawn later.
    colors = 4;
  } else if (importance == Importance::kLow) {
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    colors = 1;
  }
  if (disabled_) ImGui::BeginDisabled();
  std::string shown = icon.empty() ? text_ : icon + (text_.empty() ? "" : "  " + text_);
  // ImGui hides what follows "##" but hashes it into the ID, so a button without text still has a
  // non-empty label.
  if (ImGui::Button((shown + "##b").c_str(), {r.Width, r.Height}) && OnTapped) {
    // After the frame: a tap may replace the page this button is on.
    auto self = std::static_pointer_cast<Button>(shared_from_this());
    // The captured pointer keeps the button alive until the queue runs, even if the tree has
    // dropped it by then.
    PostToUI([self] { self->Press(); });
  }
  if (disabled_) ImGui::EndDisabled();
  ImGui::PopStyleColor(colors);
  ImGui::PopID();
}

// Entry ---------------------------------------------------------------------

std::shared_ptr<Entry> NewEntry() {
  return std::make_shared<Entry>();
}
std::shared_ptr<Entry> NewPasswordEntry() {
  auto e = std::make_shared<Entry>();
  e->password = true;
  return e;
}
std::shared_ptr<Entry> NewMultiLineEntry() {
  auto e = std::make_shared<Entry>();
  e->multiLine = true;
  return e;
}

// The width is that of eight capital Ms or of the placeholder, whichever is larger, so a short
// placeholder does not shrink the field. The text typed so far has no influence.
Size Entry::MinSize() {
  float width =
      std::max(
          MeasureText(placeholder.empty() ? "MMMMMMMM" : placeholder, TextStyle::kRegular).Width,
          MeasureText("MMMMMMMM", TextStyle::kRegular).Width) +
      2 * Pad();
  // With lines at 3, a line height of 20 and a padding of 8 the height is 76. A count below 1 is
  // treated as 1.
  if (multiLine) return {width, LineHeight() * static_cast<float>(std::max(lines, 1)) + 2 * Pad()};
  return {width, ControlHeight()};
}

// Calls OnChanged synchronously, inside the caller; edits made on screen are reported from the UI
// queue instead.
void Entry::SetText(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  if (OnChanged) OnChanged(text_);
}

void Label::Wipe() {
  // The bytes must be overwritten before clear(), after which size() is 0 and would cover nothing.
  // explicit_bzero is used because a compiler may drop a plain memset on data that is not read
  // again.
  if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

void Entry::Wipe() {
  if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
  // The zeroed text still has its old length, so SetText sees a difference and reports the empty
  // text. An entry that was already empty reports nothing.
  SetText("");
}

// Appends at the end through SetText, so OnChanged fires as for a change made in code.
void Entry::Type(const std::string& text) {
  if (disabled_) return;
  SetText(text_ + text);
}

void Entry::Submit() {
  // A multi-line entry does not submit, since Enter starts a new line there. The callback gets the
  // text as it is when this runs, not as it was when Enter was pressed.
  if (!disabled_ && !multiLine && OnSubmitted) OnSubmitted(text_);
}

base::Error Entry::Validate() const {
  // Without a Validator any text passes: a default Error converts to false, which is how Draw
  // reads it.
  return Validator ? Validator(text_) : base::Error();
}

void Entry::Draw(Painter&, Position origin) {
  Rect r = Painter::Place(*this, origin);
  ImGui::PushID(this);
  ImGui::SetCursorScreenPos({r.X, r.Y});
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {Pad(), Pad()});
  // An empty entry is not marked. The answer is kept in a local because the input below may change
  // text_, and the pushes and pops must follow the same decision. The validator runs here on each
  // drawn frame with text, so it should be quick.
  bool invalid = Validator && !text_.empty() && Validate();
  if (invalid) {
    ImGui::PushStyleColor(ImGuiCol_Border, Painter::Col(theme::ForImportance(Importance::kDanger)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.5f);
  }
  if (disabled_) ImGui::BeginDisabled();
  // ImGui edits text_ in place, so a copy is needed to see afterwards whether anything changed.
  std::string before = text_;
  bool submitted = false;
  if (focusWanted) {
    // Gives focus to the next item submitted, so it has to stand before the input call. The flag
    // is cleared to request focus once rather than hold it frame after frame.
    ImGui::SetKeyboardFocusHere();
    focusWanted = false;
  }
  if (multiLine) {
    ImGui::InputTextMultiline("##e", &text_, {r.Width, r.Height});
  } else {
    ImGui::SetNextItemWidth(r.Width);
    // With this flag the call returns true on Enter and not on an edit, which is why edits are
    // found by comparing with the copy.
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (password) flags |= ImGuiInputTextFlags_Password;
    submitted = ImGui::InputTextWithHint("##e", placeholder.c_str(), &text_, flags);
  }
  if (disabled_) ImGui::EndDisabled();
  if (invalid) {
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
  }
  ImGui::PopStyleVar();
  ImGui::PopID();
  auto self = std::static_pointer_cast<Entry>(shared_from_this());
  // text_ already holds the new value, so going through SetText would see no change and skip the
  // callback. It is posted directly, with the text as this frame left it, and tested again when it
  // runs.
  if (text_ != before && OnChanged) {
    std::string now = text_;
    PostToUI([self, now] {
      if (self->OnChanged) self->OnChanged(now);
    });
  }
  // Posted after the change notice of the same frame.
  if (submitted) PostToUI([self] { self->Submit(); });
}

// Select --------------------------------------------------------------------

std::shared_ptr<Select> NewSelect(std::vector<std::string> options,
                                  std::function<void(const std::string&)> onChanged) {
  return std::make_shared<Select>(std::move(options), std::move(onChanged));
}

// Takes the widest of the placeholder and the options rather than the current choice, so picking
// another option does not alter the layout.
Size Select::MinSize() {
  float w = MeasureText(placeholder, TextStyle::kRegular).Width;
  for (const auto& o : options) w = std::max(w, MeasureText(o, TextStyle::kRegular).Width);
  return {w + 2 * Pad() + LineHeight() + 8, ControlHeight()};
}

// Accepts a string that is not among the options; it is then shown as the preview. An empty string
// brings the placeholder back. OnChanged fires for calls from code as well as for picks.
void Select::SetSelected(const std::string& option) {
  if (option == selected_) return;
  selected_ = option;
  if (OnChanged) OnChanged(selected_);
}

void Select::Draw(Painter&, Position origin) {
  Rect r = Painter::Place(*this, origin);
  ImGui::PushID(this);
  ImGui::SetCursorScreenPos({r.X, r.Y});
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {Pad(), Pad()});
  ImGui::SetNextItemWidth(r.Width);
  if (disabled_) ImGui::BeginDisabled();
  std::string preview = selected_.empty() ? placeholder : selected_;
  // Stays empty when nothing was picked in this frame.
  std::string chosen;
  if (ImGui::BeginCombo("##s", preview.c_str())) {
    for (const auto& o : options) {
      if (ImGui::Selectable(o.c_str(), o == selected_)) chosen = o;
    }
    // ImGui wants EndCombo just when BeginCombo returned true, hence inside the branch.
    ImGui::EndCombo();
  }
  if (disabled_) ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::PopID();
  if (!chosen.empty()) {
    auto self = std::static_pointer_cast<Select>(shared_from_this());
    // selected_ is left alone until this runs, so that SetSelected can tell a new choice from a
    // repeated one.
    PostToUI([self, chosen] { self->SetSelected(chosen); });
  }
}

// Check ---------------------------------------------------------------------

std::shared_ptr<Check> NewCheck(std::string text, std::function<void(bool)> onChanged) {
  return std::make_shared<Check>(std::move(text), std::move(onChanged));
}

namespace {

// The room the box and the gap after it take before the text.
float checkBoxRoom() {
  // With a line height of 20 this is 20 + 6 + 6 = 32. Measuring, wrapping and drawing all take it
  // from here, so the text stays where it was measured.
  return LineHeight() + 6 + 2 * 3;
}

}  // namespace

// Like a wrapping label, a wrapping check asks for no width and gets its height from the last
// Resize. Three lines of 20 need 2 * 20 + 26 = 66. Without a usable width the text is split at
// newlines only.
Size Check::MinSize() {
  if (wrapping == Wrapping::kWord) {
    float width = GetSize().Width - checkBoxRoom();
    size_t lines = WrapLines(text_, TextStyle::kRegular, width > 0 ? width : 0).size();
    return {0, LineHeight() * static_cast<float>(std::max<size_t>(lines, 1) - 1) +
                   LineHeight() + 6};
  }
  return {checkBoxRoom() + MeasureText(text_, TextStyle::kRegular).Width, LineHeight() + 6};
}

void Check::SetChecked(bool checked) {
  if (checked == checked_) return;
  checked_ = checked;
  if (OnChanged) OnChanged(checked_);
}

void Check::Draw(Painter&, Position origin) {
  Rect r = Painter::Place(*this, origin);
  ImGui::PushID(this);
  ImGui::SetCursorScreenPos({r.X, r.Y});
  if (disabled_) ImGui::BeginDisabled();
  // ImGui flips a copy. If checked_ itself changed here, the posted SetChecked would find nothing
  // new and OnChanged would not fire.
  bool value = checked_;
  bool changed = false;
  if (wrapping == Wrapping::kWord) {
    changed = ImGui::Checkbox("##c", &value);
    float textX = r.X + checkBoxRoom();
    float width = std::max(1.0f, r.Width - checkBoxRoom());
    // Text put straight on the draw list is not dimmed by BeginDisabled, so the disabled colour is
    // chosen by hand.
    Color color = theme::ForImportance(disabled_ ? Importance::kLow : Importance::kMedium);
    // Half of the 6 units MinSize adds to the line height, which centres a single line.
    float y = r.Y + 3;
    for (auto line : WrapLines(text_, TextStyle::kRegular, width)) {
      DrawText(ImGui::GetWindowDrawList(), {textX, y}, line, TextStyle::kRegular, color);
      y += LineHeight();
    }
    // Lays an invisible button over the wrapped text, so a click on the text toggles the check
    // just as one on the box does. ImGui asserts on a zero size, hence the lower bounds of 1.
    ImGui::SetCursorScreenPos({textX, r.Y});
    if (ImGui::InvisibleButton("##t", {width, std::max(1.0f, r.Height)})) {
      value = !value;
      changed = true;
    }
  } else {
    // Unwrapped text is passed as ImGui's own label, which is clickable already.
    changed = ImGui::Checkbox((text_ + "##c").c_str(), &value);
  }
  if (changed) {
    auto self = std::static_pointer_cast<Check>(shared_from_this());
    PostToUI([self, value] { self->SetChecked(value); });
  }
  if (disabled_) ImGui::EndDisabled();
  ImGui::PopID();
}

// Groups --------------------------------------------------------------------

namespace {

// Children stacked (or in a row) as a box stacks them.
Size StackMin(const std::vector<WidgetPtr>& items, bool horizontal) {
  return BoxLayoutOf(horizontal).MinSize(items);
}

void StackLayout(const std::vector<WidgetPtr>& items, bool horizontal, Size size) {
  BoxLayoutOf(horizontal).Layout(items, size);
}

}  // namespace

CheckGroup::CheckGroup(std::vector<std::string> options,
                       std::function<void(const std::vector<std::string>&)> onChanged)
    : OnChanged(std::move(onChanged)), options_(std::move(options)) {
  for (const auto& o : options_) {
    // Ignores the single check's new value and reports the whole selection. The lambda holds a
    // plain this, so the group has to outlive the toggles of its checks.
    checks_.push_back(NewCheck(o, [this](bool) {
      if (OnChanged) OnChanged(Selected());
    }));
  }
}

std::shared_ptr<CheckGroup> NewCheckGroup(
    std::vector<std::string> options,
    std::function<void(const std::vector<std::string>&)> onChanged) {
  return std::make_shared<CheckGroup>(std::move(options), std::move(onChanged));
}

std::vector<WidgetPtr> CheckGroup::Children() const {
  return {checks_.begin(), checks_.end()};
}

Size CheckGroup::MinSize() {
  return StackMin(Children(), horizontal);
}

// Children get positions relative to the group; Draw adds the group's own corner.
void CheckGroup::Resize(Size size) {
  Widget::Resize(size);
  StackLayout(Children(), horizontal, size);
}

void CheckGroup::Draw(Painter& painter, Position origin) {
  Rect r = Painter::Place(*this, origin);
  for (const auto& c : checks_) c->Draw(painter, {r.X, r.Y});
}

// The result follows the order of the options, not the order of the clicks.
std::vector<std::string> CheckGroup::Selected() const {
  std::vector<std::string> out;
  for (const auto& c : checks_) {
    if (c->Checked()) out.push_back(c->Text());
  }
  return out;
}

// Sets the checks without reporting: OnChanged is moved aside while they flip, then put back. With
// options a, b, c and the selection {b, x}, b is turned on, a and c off, and x is ignored.
// RadioGroup::SetSelected, in contrast, does report.
void CheckGroup::SetSelected(const std::vector<std::string>& selected) {
  auto saved = std::move(OnChanged);
  for (const auto& c : checks_) {
    c->SetChecked(std::find(selected.begin(), selected.end(), c->Text()) != selected.end());
  }
  OnChanged = std::move(saved);
}

// One radio button. It stores no selected state but compares its text with the group's selection,
// so choosing one option clears the others without touching them. Two options with equal text
// would show as selected together.
class RadioGroup::Option : public Widget {
 public:
  Option(RadioGroup* group, std::string text) : group_(group), text_(std::move(text)) {}
  Size MinSize() override {
    return {LineHeight() + 12 + MeasureText(text_, TextStyle::kRegular).Width, LineHeight() + 6};
  }
  void Draw(Painter&, Position origin) override {
    Rect r = Painter::Place(*this, origin);
    ImGui::PushID(this);
    ImGui::SetCursorScreenPos({r.X, r.Y});
    if (disabled_) ImGui::BeginDisabled();
    if (ImGui::RadioButton((text_ + "##r").c_str(), group_->Selected() == text_)) {
      auto self = std::static_pointer_cast<Option>(shared_from_this());
      PostToUI([self] { self->Press(); });
    }
    if (disabled_) ImGui::EndDisabled();
    ImGui::PopID();
  }
  std::string Kind() const override { return "radio"; }
  std::string Text() const override { return text_; }
  bool Disabled() const override { return disabled_; }
  void Press() override {
    // Goes through the group, so pressing the option that is already selected reports nothing.
    if (!disabled_) group_->SetSelected(text_);
  }
  // Public because the group's Disable and Enable write it directly.
  bool disabled_ = false;

 private:
  // A plain pointer: the group owns its options, and a shared_ptr back would form a cycle that is
  // never freed.
  RadioGroup* group_;
  std::string text_;
};

RadioGroup::RadioGroup(std::vector<std::string> options,
                       std::function<void(const std::string&)> onChanged)
    : OnChanged(std::move(onChanged)), options_(std::move(options)) {
  // The options point at this very object, so a copy of the group would hold options that still
  // act on the first one.
  for (const auto& o : options_) items_.push_back(std::make_shared<Option>(this, o));
}

std::shared_ptr<RadioGroup> NewRadioGroup(std::vector<std::string> options,
                                          std::function<void(const std::string&)> onChanged) {
  return std::make_shared<RadioGroup>(std::move(options), std::move(onChanged));
}

std::vector<WidgetPtr> RadioGroup::Children() const {
  return {items_.begin(), items_.end()};
}
Size RadioGroup::MinSize() {
  return StackMin(Children(), horizontal);
}
void RadioGroup::Resize(Size size) {
  Widget::Resize(size);
  StackLayout(Children(), horizontal, size);
}
void RadioGroup::Draw(Painter& painter, Position origin) {
  Rect r = Painter::Place(*this, origin);
  for (const auto& i : items_) i->Draw(painter, {r.X, r.Y});
}
// The option is not checked against the list; a text that matches none leaves the buttons all
// unselected.
void RadioGroup::SetSelected(const std::string& option) {
  if (option == selected_) return;
  selected_ = option;
  if (OnChanged) OnChanged(selected_);
}
// Blocks presses on the options; SetSelected called from code still takes effect.
void RadioGroup::Disable() {
  for (auto& i : items_) i->disabled_ = true;
}
void RadioGroup::Enable() {
  for (auto& i : items_) i->disabled_ = false;
}

// Progress ------------------------------------------------------------------

std::shared_ptr<ProgressBar> NewProgressBar() {
  return std::make_shared<ProgressBar>(false);
}
std::shared_ptr<ProgressBar> NewProgressBarEndless() {
  return std::make_shared<ProgressBar>(true);
}

Size ProgressBar::MinSize() {
  // Measured for the longest text, so the bar does not resize as the number grows.
  return {MeasureText("100%", TextStyle::kRegular).Width + 2 * Pad(), ControlHeight()};
}

std::string ProgressBar::Text() const {
  if (endless_) return "";
  double v = std::clamp(value_, 0.0, 1.0);
  // Rounds down, so 100% appears at a full 1.0 and not before: 0.999 gives 99%.
  return std::to_string(static_cast<int>(std::floor(v * 100))) + "%";
}

void ProgressBar::Draw(Painter& painter, Position origin) {
  Rect r = Painter::Place(*this, origin);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled({r.X, r.Y}, {r.X + r.Width, r.Y + r.Height},
                      Painter::Col(theme::InputBackground()), 3);
  list->AddRect({r.X, r.Y}, {r.X + r.Width, r.Y + r.Height}, Painter::Col(theme::Separator()), 3);
  ImU32 fill = Painter::Col(theme::Primary());
  if (endless_) {
    // The endless bar moves with time, so the painter is told that this frame is part of an
    // animation.
    painter.animating = true;
    double t = ImGui::GetTime();
    float part = r.Width / 3;
    // A block a third of the width moves from just left of the bar to its right end, then starts
    // over. For a width of 300 the block is 100 wide and travels 400 units at 200 per second, so a
    // round takes 2 seconds; after 1 second x is 100.
    float x = static_cast<float>(std::fmod(t * r.Width / 1.5, r.Width + part)) - part;
    // x is relative to the bar. Both ends are clipped to it, and a block wholly outside is skipped
    // by the next test.
    float x0 = std::max(r.X, r.X + x), x1 = std::min(r.X + r.Width, r.X + x + part);
    if (x1 > x0) list->AddRectFilled({x0, r.Y}, {x1, r.Y + r.Height}, fill, 3);
    return;
  }
  float v = static_cast<float>(std::clamp(value_, 0.0, 1.0));
  if (v > 0) list->AddRectFilled({r.X, r.Y}, {r.X + r.Width * v, r.Y + r.Height}, fill, 3);
  std::string text = Text();
  Size ts = MeasureText(text, TextStyle::kRegular);
  DrawText(list, {r.X + (r.Width - ts.Width) / 2, r.Y + (r.Height - ts.Height) / 2}, text,
           TextStyle::kRegular, theme::Foreground());
}

// Image ---------------------------------------------------------------------

base::Result<std::shared_ptr<Image>> NewImageFromBytes(const std::string& name,
                                                       const std::vector<uint8_t>& bytes) {
  int w = 0, h = 0, channels = 0;
  // The decoder takes the length as an int, so larger input is refused before the cast below can
  // overflow.
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) {
    return base::Fail(base::Newf("image {}: no picture", base::Quote(name)));
  }
  // The final 4 asks for RGBA output whatever the file holds; channels receives the file's own
  // count and is not used.
  unsigned char* pixels =
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) {
    return base::Fail(base::Newf("image {}: {}", base::Quote(name), stbi_failure_reason()));
  }
  auto img = std::make_shared<Image>();
  img->name_ = name;
  img->width_ = w;
  img->height_ = h;
  // Multiplies as size_t because the product can exceed an int. A 2 by 3 picture takes 24 bytes.
  // The pixels are copied, so the decoder's buffer can be freed right away.
  img->rgba_.assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  stbi_image_free(pixels);
  // One unit per pixel until the caller sets another size.
  img->minSize = {static_cast<float>(w), static_cast<float>(h)};
  return img;
}

std::shared_ptr<Image> NewThemeIcon(ThemeIcon icon, float edge) {
  auto img = std::make_shared<Image>();
  // With no pixels there is no texture, so Draw falls through to the placeholder.
  img->placeholder = icon;
  img->minSize = {edge, edge};
  return img;
}

Image::~Image() {
  ReleaseTexture();
}

void Image::ReleaseTexture() {
  if (texture_ == 0) return;
  // The image holds the bin weakly. If the bin is gone there is nobody to return the texture to,
  // and the id is simply forgotten.
  if (auto bin = bin_.lock()) bin->Release(texture_);
  texture_ = 0;
  bin_.reset();
}

void Image::SetPicture(std::string name, Picture picture) {
  // Without this TextureOf would find the old texture and go on showing the previous picture.
  // minSize is left as it was.
  ReleaseTexture();
  name_ = std::move(name);
  width_ = picture.Width;
  height_ = picture.Height;
  rgba_ = std::move(picture.RGBA);
}

uintptr_t Painter::TextureOf(Image& image) {
  // Made by a GL context that is gone.
  if (image.texture_ != 0 && image.bin_.expired()) image.texture_ = 0;
  // The texture is made on the first draw that needs it and kept afterwards. The result stays 0
  // when there are no pixels or no way to make a texture, and the caller has to handle that.
  if (image.texture_ == 0 && makeTexture && !image.rgba_.empty()) {
    image.texture_ = makeTexture(image.rgba_, image.width_, image.height_);
    image.bin_ = textures;
  }
  return image.texture_;
}

namespace {

// A theme icon in the square of edge e at (x, y).
void DrawThemeIcon(ThemeIcon icon, float x, float y, float e, float alpha) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Sizes derive from the edge, so the icon keeps its shape when scaled. At an edge of 28 the line
  // is 2 thick; below 14 it stays at 1.
  float cx = x + e / 2, cy = y + e / 2, radius = e * 0.42f;
  float line = std::max(1.0f, e / 14);
  switch (icon) {
    case ThemeIcon::kNone:
      return;
    case ThemeIcon::kQuestion: {
      ImU32 col = Painter::Col(theme::Disabled(), alpha);
      list->AddCircle({cx, cy}, radius, col, 0, line);
      ImFont* font = Font(TextStyle::kBold);
      float size = radius * 1.3f;
      ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, "?");
      list->AddText(font, size, {cx - ts.x / 2, cy - ts.y / 2}, col, "?");
      return;
    }
    case ThemeIcon::kCheck: {
      ImU32 col = Painter::Col(theme::Primary(), alpha);
      ImVec2 points[3] = {{x + e * 0.2f, y + e * 0.52f},
                          {x + e * 0.42f, y + e * 0.74f},
                          {x + e * 0.82f, y + e * 0.28f}};
      list->AddPolyline(points, 3, col, 0, line * 1.6f);
      return;
    }
    case ThemeIcon::kRadioOff:
      list->AddCircle({cx, cy}, radius * 0.8f, Painter::Col(theme::Foreground(), alpha), 0, line);
      return;
  }
}

}  // namespace

void Image::Draw(Painter& painter, Position origin) {
  Rect r = Painter::Place(*this, origin);
  uintptr_t tex = painter.TextureOf(*this);
  // Also guards the divisions by width and height below. The icon goes into the largest square
  // that fits, centred.
  if (tex == 0 || width_ == 0 || height_ == 0) {
    float e = std::min(r.Width, r.Height);
    if (e > 0)
      DrawThemeIcon(placeholder, r.X + (r.Width - e) / 2, r.Y + (r.Height - e) / 2, e,
                    1 - translucency);
    return;
  }
  // Fit inside the rectangle keeping the aspect, centred.
  float scale =
      std::min(r.Width / static_cast<float>(width_), r.Height / static_cast<float>(height_));
  // A 200 by 100 picture in a 100 by 100 square gets scale 0.5, is drawn at 100 by 50, and starts
  // 25 down.
  float w = static_cast<float>(width_) * scale, h = static_cast<float>(height_) * scale;
  float x = r.X + (r.Width - w) / 2, y = r.Y + (r.Height - h) / 2;
  // White as tint leaves the colours as they are; its alpha carries the translucency, where 0 is
  // opaque and 1 invisible.
  ImGui::GetWindowDrawList()->AddImage(
      reinterpret_cast<ImTextureID>(tex), {x, y}, {x + w, y + h}, {0, 0}, {1, 1},
      IM_COL32(255, 255, 255, static_cast<int>(255 * (1 - translucency))));
}

// Tappable -------------------------------------------------------------------

void Tappable::Draw(Painter& painter, Position origin) {
  Rect r = Painter::Place(*this, origin);
  // Gets the parent's origin, not the placed corner, just as Draw does.
  DrawContent(painter, origin);
  // An area this small is not made clickable, which also avoids ImGui's assert on a zero size. The
  // content has been drawn all the same.
  if (r.Width < 1 || r.Height < 1) return;
  ImGui::PushID(this);
  ImGui::SetCursorScreenPos({r.X, r.Y});
  if (ImGui::InvisibleButton("##tap", {r.Width, r.Height})) {
    // After the frame: a tap may replace the page this widget is on.
    auto self = std::static_pointer_cast<Tappable>(shared_from_this());
    PostToUI([self] { self->Tapped(); });
  }
  ImGui::PopID();
}

// Separator, rectangle, spacer ---------------------------------------------

std::shared_ptr<Separator> NewSeparator() {
  return std::make_shared<Separator>();
}

void Separator::Draw(Painter&, Position origin) {
  Rect r = Painter::Place(*this, origin);
  // Each side is at least 1, so a separator laid out with no thickness can still be seen.
  ImGui::GetWindowDrawList()->AddRectFilled(
      {r.X, r.Y}, {r.X + std::max(r.Width, 1.0f), r.Y + std::max(r.Height, 1.0f)},
      Painter::Col(theme::Separator()));
}

std::shared_ptr<Rectangle> NewRectangle(Color color) {
  return std::make_shared<Rectangle>(color);
}

void Rectangle::Draw(Painter&, Position origin) {
  Rect r = Painter::Place(*this, origin);
  // A fully transparent rectangle is still placed, so Drawn() stays current.
  if (color.A == 0) return;
  ImGui::GetWindowDrawList()->AddRectFilled({r.X, r.Y}, {r.X + r.Width, r.Y + r.Height},
                                            Painter::Col(color));
}

std::shared_ptr<Spacer> NewSpacer() {
  return std::make_shared<Spacer>();
}

// Hyperlink -----------------------------------------------------------------

std::shared_ptr<Hyperlink> NewHyperlink(std::string text, std::string url) {
  return std::make_shared<Hyperlink>(std::move(text), std::move(url));
}

Size Hyperlink::MinSize() {
  return MeasureText(text_, TextStyle::kRegular);
}

void Hyperlink::Press() {
  // A callback replaces opening the address. With neither a callback nor a current app the press
  // does nothing.
  if (OnTapped) {
    OnTapped();
  } else if (App* app = CurrentApp()) {
    base::Ignore(app->OpenURL(url_));  // a browser that does not start shows nothing either way
  }
}

void Hyperlink::Draw(Painter&, Position origin) {
  Rect r = Painter::Place(*this, origin);
  ImDrawList* list = ImGui::GetWindowDrawList();
  Size ts = MeasureText(text_, TextStyle::kRegular);
  DrawText(list, {r.X, r.Y}, text_, TextStyle::kRegular, theme::Primary());
  list->AddLine({r.X, r.Y + ts.Height}, {r.X + ts.Width, r.Y + ts.Height},
                Painter::Col(theme::Primary()));
  ImGui::PushID(this);
  ImGui::SetCursorScreenPos({r.X, r.Y});
  // The clickable area is the measured text, not the placed rectangle, so a link stretched by its
  // layout does not react in the blank space beside it.
  if (ImGui::InvisibleButton("##l", {std::max(ts.Width, 1.0f), std::max(ts.Height, 1.0f)})) {
    auto self = std::static_pointer_cast<Hyperlink>(shared_from_this());
    PostToUI([self] { self->Press(); });
  }
  ImGui::PopID();
}

// Accordion -----------------------------------------------------------------

class Accordion::Header : public Widget {
 public:
  // Keeps an index rather than a reference, since items_ may move its elements in memory when
  // Append grows it.
  Header(Accordion* owner, size_t index) : owner_(owner), index_(index) {}
  Size MinSize() override {
    // Measured with the same sign whether open or closed, so toggling does not change the header's
    // minimum width.
    return {MeasureText("- " + owner_->items_[index_].title, TextStyle::kBold).Width + 2 * Pad(),
            ControlHeight()};
  }
  void Draw(Painter&, Position origin) override {
    Rect r = Painter::Place(*this, origin);
    ImGui::PushID(this);
    ImGui::SetCursorScreenPos({r.X, r.Y});
    if (ImGui::InvisibleButton("##h", {std::max(r.Width, 1.0f), std::max(r.Height, 1.0f)})) {
      auto self = std::static_pointer_cast<Header>(shared_from_this());
      // Waits until after the frame because a press changes which children the accordion lays out
      // and draws.
      PostToUI([self] { self->Press(); });
    }
    ImGui::PopID();
    const auto& item = owner_->items_[index_];
    DrawText(ImGui::GetWindowDrawList(), {r.X + Pad(), r.Y + Pad()},
             (item.open ? "- " : "+ ") + item.title, TextStyle::kBold, theme::Foreground());
  }
  std::string Kind() const override { return "accordion-item"; }
  std::string Text() const override { return owner_->items_[index_].title; }
  void Press() override {
    if (owner_->items_[index_].open) {
      owner_->Close(index_);
    } else {
      owner_->Open(index_);
    }
  }

 private:
  Accordion* owner_;
  size_t index_;
};

std::shared_ptr<Accordion> NewAccordion() {
  return std::make_shared<Accordion>();
}

void Accordion::Append(std::string title, WidgetPtr detail) {
  // The item goes in first, so its index is the size minus one. items_ and headers_ must grow
  // together, as Children pairs them by index. New items start closed.
  items_.push_back({std::move(title), std::move(detail), false});
  headers_.push_back(std::make_shared<Header>(this, items_.size() - 1));
}

// Unless multiOpen is set, opening one item closes the others. An index out of range is ignored
// before anything is closed.
void Accordion::Open(size_t index) {
  if (index >= items_.size()) return;
  if (!multiOpen) {
    for (auto& i : items_) i.open = false;
  }
  items_[index].open = true;
}

void Accordion::Close(size_t index) {
  if (index < items_.size()) items_[index].open = false;
}

// A closed item contributes its header alone, so its detail is not measured, laid out or drawn.
// With two items and the second open the order is header 0, header 1, detail 1.
std::vector<WidgetPtr> Accordion::Children() const {
  std::vector<WidgetPtr> out;
  for (size_t i = 0; i < items_.size(); i++) {
    out.push_back(headers_[i]);
    if (items_[i].open) out.push_back(items_[i].detail);
  }
  return out;
}

Size Accordion::MinSize() {
  return StackMin(Children(), false);
}

void Accordion::Resize(Size size) {
  Widget::Resize(size);
  // Places just what is open now; a detail opened later gets its place at the next Resize.
  StackLayout(Children(), false, size);
}

void Accordion::Draw(Painter& painter, Position origin) {
  Rect r = Painter::Place(*this, origin);
  for (const auto& c : Children()) c->Draw(painter, {r.X, r.Y});
}

}  // namespace davevizida::toolkit
