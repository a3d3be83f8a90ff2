// Dialogs over a window's content: error, information, Yes/No, custom
// confirmations, forms and custom content with or without buttons.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/toolkit/widget.h"
#include "internal/toolkit/widgets.h"

namespace davevizida::toolkit {

class Window;

class Dialog : public std::enable_shared_from_this<Dialog> {
 public:
  enum class Type { kError, kInformation, kConfirm, kForm, kCustom };

  Dialog(Type type, std::string title, WidgetPtr content, Window* parent)
      : type_(type), title_(std::move(title)), content_(std::move(content)), parent_(parent) {}

  void Show();
  void Hide();
  // The dialog's size in units (its content gets what the title and the
  // buttons leave).
  void Resize(Size size) { size_ = size; }
  Size GetSize() const { return size_; }
  // The smallest size that shows the title, the content and the buttons.
  Size MinSize();
  // Runs once each time the dialog closes, however it closes.
  void SetOnClosed(std::function<void()> fn) { onClosed_ = std::move(fn); }
  const std::function<void()>& OnClosedHook() const { return onClosed_; }

  Type GetType() const { return type_; }
  const std::string& Title() const { return title_; }
  const WidgetPtr& Content() const { return content_; }
  // The buttons at the bottom, dismiss first.
  const std::vector<std::shared_ptr<Button>>& Buttons() const { return buttons_; }
  // The whole dialog as one widget (title, content, buttons), as drawn.
  WidgetPtr Body();
  bool Showing() const { return showing_; }

  // Parts of the New functions below.
  void AddButton(std::string label, Importance importance, std::function<void()> action);
  // Ends the dialog with the choice (true: confirm) and hides it.
  void Finish(bool confirmed);
  void SetCallback(std::function<void(bool)> fn) { callback_ = std::move(fn); }
  // A form's confirm button is enabled only while every entry validates.
  void SetValidatedEntries(std::vector<std::shared_ptr<Entry>> entries) {
    validated_ = std::move(entries);
  }
  void UpdateValidation();

 private:
  Type type_;
  std::string title_;
  WidgetPtr content_;
  Window* parent_;
  Size size_;
  bool showing_ = false;
  std::vector<std::shared_ptr<Button>> buttons_;
  std::shared_ptr<Button> confirm_;
  std::function<void()> onClosed_;
  std::function<void(bool)> callback_;
  std::vector<std::shared_ptr<Entry>> validated_;
  WidgetPtr body_;
};

// "Error", the error's text with its first letter in upper case, "OK".
std::shared_ptr<Dialog> NewError(const base::Error& err, Window* parent);
// The title, the message, "OK".
std::shared_ptr<Dialog> NewInformation(const std::string& title, const std::string& message,
                                       Window* parent);
// "Yes" and "No"; the callback gets the answer.
std::shared_ptr<Dialog> NewConfirm(const std::string& title, const std::string& message,
                                   std::function<void(bool)> callback, Window* parent);
// Two buttons with the caller's labels around the caller's content.
std::shared_ptr<Dialog> NewCustomConfirm(const std::string& title, const std::string& confirm,
                                         const std::string& dismiss, WidgetPtr content,
                                         std::function<void(bool)> callback, Window* parent);
// Form rows; confirm stays disabled while an entry's validator refuses.
std::shared_ptr<Dialog> NewForm(const std::string& title, const std::string& confirm,
                                const std::string& dismiss,
                                std::vector<std::pair<std::string, WidgetPtr>> items,
                                std::function<void(bool)> callback, Window* parent);
// The content and one dismiss button.
std::shared_ptr<Dialog> NewCustom(const std::string& title, const std::string& dismiss,
                                  WidgetPtr content, Window* parent);
// The content only; the caller hides it.
std::shared_ptr<Dialog> NewCustomWithoutButtons(const std::string& title, WidgetPtr content,
                                                Window* parent);

// The error's text with its first letter upper-cased (UTF-8 aware).
std::string CapitalizeFirst(const std::string& text);

}  // namespace davevizida::toolkit
