/*
 * Builds modal-style dialogs out of toolkit widgets and runs their life from showing to closing.
 * Each factory makes a Dialog, adds its buttons and gives it a starting size; the caller then
 * calls Show, which hands it to the parent window. A button press goes through Finish, which hides
 * the dialog first and reports the answer afterwards. The title, content and button row are
 * assembled once into a cached body that both measuring and display share. Button and entry
 * handlers hold the dialog weakly, because the dialog itself owns those widgets.
 */
#include "internal/toolkit/dialog.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/toolkit/app.h"
#include "internal/toolkit/containers.h"
#include "internal/toolkit/theme.h"

namespace davevizida::toolkit {

// Decodes just the first character and keeps the remaining bytes as they are, so "élan" becomes
// "Élan" although its first letter takes two bytes. Empty text, a malformed first character or one
// with no upper case comes back unchanged.
std::string CapitalizeFirst(const std::string& text) {
  if (text.empty()) return text;
  size_t width = 0;
  char32_t first = base::DecodeRune(text, 0, &width);
  if (width == 0 || !base::ValidUTF8(text.substr(0, width))) return text;
  char32_t upper = base::ToUpperRune(first);
  if (upper == first) return text;
  std::string out;
  base::AppendRune(out, upper);
  return out + text.substr(width);
}

void Dialog::Show() {
  if (showing_) return;
  showing_ = true;
  // Runs before the window gets the dialog, so a form with missing input opens with its confirm
  // button already disabled.
  UpdateValidation();
  if (parent_ != nullptr) parent_->ShowDialog(shared_from_this());
}

void Dialog::Hide() {
  if (!showing_) return;
  // Cleared before the calls below, so a nested Hide from the window or the close hook returns at
  // once and the hook runs once per closing.
  showing_ = false;
  auto self = shared_from_this();  // the parent may hold the last reference
  if (parent_ != nullptr) parent_->HideDialog(self);
  if (onClosed_) onClosed_();
}

void Dialog::Finish(bool confirmed) {
  // Hide may release the window's reference, and callback_ is a member, so this reference keeps
  // the dialog alive until the callback returns. The close hook has already run by then.
  auto self = shared_from_this();
  Hide();
  if (callback_) callback_(confirmed);
}

void Dialog::AddButton(std::string label, Importance importance, std::function<void()> action) {
  auto b = NewButton(std::move(label), std::move(action));
  b->importance = importance;
  // The high-importance button is the one UpdateValidation switches on and off; if several are
  // added, the last one counts.
  if (importance == Importance::kHigh) confirm_ = b;
  buttons_.push_back(b);
  // A cached body holds the old button row, so it is dropped and the next Body call builds a new
  // one.
  body_.reset();
}

void Dialog::UpdateValidation() {
  if (!confirm_ || validated_.empty()) return;
  // Stops at the first entry that refuses, so the entries after it are not validated in this pass.
  bool ok = std::all_of(validated_.begin(), validated_.end(),
                        [](const auto& e) { return !e->Validate(); });
  if (ok) {
    confirm_->Enable();
  } else {
    confirm_->Disable();
  }
}

WidgetPtr Dialog::Body() {
  if (body_) return body_;
  auto title = NewLabel(title_);
  title->style = TextStyle::kBold;
  // A spacer at each end shares the spare width and keeps the buttons centred.
  std::vector<WidgetPtr> row{NewSpacer()};
  row.insert(row.end(), buttons_.begin(), buttons_.end());
  row.push_back(NewSpacer());
  // Without buttons the border gets a null bottom edge, so no empty row takes up height.
  WidgetPtr buttons = buttons_.empty() ? nullptr : WidgetPtr(NewHBox(row));
  body_ = NewPadded(NewBorder(title, buttons, nullptr, nullptr, {content_}));
  return body_;
}

Size Dialog::MinSize() {
  return Body()->MinSize();
}

namespace {

std::shared_ptr<Label> Message(const std::string& text) {
  auto l = NewLabel(text);
  l->wrapping = Wrapping::kWord;
  return l;
}

// The content's size as a dialog first shows it: wide enough for a
// sentence, the rest from the content.
void DefaultSize(Dialog& d) {
  // Measuring builds the body, so factories call this after adding their buttons. A minimum of 250
  // by 120 gives 380 by 120, while a width of 500 stays 500.
  Size min = d.MinSize();
  d.Resize({std::max(min.Width, 380.0f), min.Height});
}

}  // namespace

std::shared_ptr<Dialog> NewError(const base::Error& err, Window* parent) {
  auto d = std::make_shared<Dialog>(Dialog::Type::kError, "Error",
                                    Message(CapitalizeFirst(err ? err.Text() : "")), parent);
  // A strong capture would form a cycle from dialog to button to action and back, and the dialog
  // would never be freed.
  std::weak_ptr<Dialog> weak = d;
  d->AddButton("OK", Importance::kMedium, [weak] {
    if (auto s = weak.lock()) s->Finish(false);
  });
  DefaultSize(*d);
  return d;
}

std::shared_ptr<Dialog> NewInformation(const std::string& title, const std::string& message,
                                       Window* parent) {
  auto d = std::make_shared<Dialog>(Dialog::Type::kInformation, title, Message(message), parent);
  std::weak_ptr<Dialog> weak = d;
  d->AddButton("OK", Importance::kMedium, [weak] {
    if (auto s = weak.lock()) s->Finish(false);
  });
  DefaultSize(*d);
  return d;
}

std::shared_ptr<Dialog> NewCustomConfirm(const std::string& title, const std::string& confirm,
                                         const std::string& dismiss, WidgetPtr content,
                                         std::function<void(bool)> callback, Window* parent) {
  auto d = std::make_shared<Dialog>(Dialog::Type::kConfirm, title, std::move(content), parent);
  std::weak_ptr<Dialog> weak = d;
  d->AddButton(dismiss, Importance::kMedium, [weak] {
    if (auto s = weak.lock()) s->Finish(false);
  });
  // Added after the dismiss button, which gives the order Buttons promises; its high importance
  // also registers it as the confirm button.
  d->AddButton(confirm, Importance::kHigh, [weak] {
    if (auto s = weak.lock()) s->Finish(true);
  });
  d->SetCallback(std::move(callback));
  DefaultSize(*d);
  return d;
}

std::shared_ptr<Dialog> NewConfirm(const std::string& title, const std::string& message,
                                   std::function<void(bool)> callback, Window* parent) {
  return NewCustomConfirm(title, "Yes", "No", Message(message), std::move(callback), parent);
}

std::shared_ptr<Dialog> NewForm(const std::string& title, const std::string& confirm,
                                const std::string& dismiss,
                                std::vector<std::pair<std::string, WidgetPtr>> items,
                                std::function<void(bool)> callback, Window* parent) {
  // Collected before items is moved into the form below. Rows that are not entries, or entries
  // without a validator, cannot block confirming.
  std::vector<std::shared_ptr<Entry>> entries;
  for (const auto& [label, w] : items) {
    if (auto e = std::dynamic_pointer_cast<Entry>(w); e && e->Validator) entries.push_back(e);
  }
  auto d = NewCustomConfirm(title, confirm, dismiss, NewForm(std::move(items)), std::move(callback),
                            parent);
  std::weak_ptr<Dialog> weak = d;
  for (const auto& e : entries) {
    // The caller's own handler is kept and runs first, so changes it makes are seen by the
    // validation that follows.
    auto before = e->OnChanged;
    e->OnChanged = [weak, before](const std::string& text) {
      if (before) before(text);
      if (auto s = weak.lock()) s->UpdateValidation();
    };
  }
  d->SetValidatedEntries(std::move(entries));
  return d;
}

std::shared_ptr<Dialog> NewCustom(const std::string& title, const std::string& dismiss,
                                  WidgetPtr content, Window* parent) {
  auto d = std::make_shared<Dialog>(Dialog::Type::kCustom, title, std::move(content), parent);
  std::weak_ptr<Dialog> weak = d;
  d->AddButton(dismiss, Importance::kMedium, [weak] {
    if (auto s = weak.lock()) s->Finish(false);
  });
  DefaultSize(*d);
  return d;
}

std::shared_ptr<Dialog> NewCustomWithoutButtons(const std::string& title, WidgetPtr content,
                                                Window* parent) {
  auto d = std::make_shared<Dialog>(Dialog::Type::kCustom, title, std::move(content), parent);
  DefaultSize(*d);
  return d;
}

}  // namespace davevizida::toolkit
