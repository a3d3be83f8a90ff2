/*
 * Stands in for the app, its windows and the desktop by keeping what it is told in plain members
 * that a test reads back. Posted functions wait in a queue under mu_ until RunPosted, called by
 * the test or by Run, takes them on the calling thread. cv_ wakes both Run and WaitForPost.
 */
#include "internal/toolkit/testing/fake_toolkit.h"

#include <chrono>

namespace davevizida::toolkit {

void FakeWindow::SetContent(WidgetPtr content) {
  content_ = std::move(content);
  // The title is noted as it stands now, so a page is logged under its own name if SetTitle came
  // before.
  pages.push_back(title_);
}

void FakeWindow::Resize(Size size) {
  size_ = size;
  resizes.push_back(size);
}

void FakeWindow::ShowDialog(const std::shared_ptr<Dialog>& dialog) {
  dialog_ = dialog;
  dialogs.push_back(dialog);
}

void FakeWindow::HideDialog(const std::shared_ptr<Dialog>& dialog) {
  // Hiding a dialog that another has since replaced leaves the newer one up.
  if (dialog_ == dialog) dialog_.reset();
}

void FakeWindow::Close() {
  // A copy: the intercept may replace itself.
  if (auto intercept = intercept_) {
    intercept();
  } else {
    Hide();
  }
}

void FakeWindow::LayoutPass() {
  if (!content_) return;
  content_->MinSize();
  content_->Resize(size_);
}

FakeToolkit::FakeToolkit() {
  SetCurrentApp(this);
}

FakeToolkit::~FakeToolkit() {
  // A toolkit made later may have taken the place; it is left alone.
  if (CurrentApp() == this) SetCurrentApp(nullptr);
}

std::shared_ptr<Window> FakeToolkit::NewWindow(const std::string& title) {
  auto w = std::make_shared<FakeWindow>(title);
  windows_.push_back(w);
  return w;
}

void FakeToolkit::Run() {
  Start();
  for (;;) {
    {
      base::MutexLock lock(mu_);
      // Quit wins over waiting work: functions still queued when Run sees quit_ are not run.
      cv_.wait(lock, [this]() REQUIRES(mu_) { return quit_ || !queue_.empty(); });
      if (quit_) return;
    }
    RunPosted();
  }
}

void FakeToolkit::Quit() {
  base::MutexLock lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

bool FakeToolkit::Quitting() const {
  base::MutexLock lock(mu_);
  return quit_;
}

void FakeToolkit::Post(std::function<void()> fn) {
  base::MutexLock lock(mu_);
  queue_.push_back(std::move(fn));
  cv_.notify_all();
}

void FakeToolkit::SendNotification(const Notification& n) {
  base::MutexLock lock(mu_);
  notifications_.push_back(n);
}

base::Error FakeToolkit::OpenURL(const std::string& url) {
  base::MutexLock lock(mu_);
  urls_.push_back(url);
  return {};
}

std::optional<MonitorInfo> FakeToolkit::MonitorOf(uintptr_t) {
  return monitor;
}

std::optional<WindowGeometry> FakeToolkit::GeometryOf(uintptr_t window) {
  if (window == 0) return std::nullopt;
  return geometry;
}

int FakeToolkit::RunPosted() {
  int n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      base::MutexLock lock(mu_);
      if (queue_.empty()) return n;
      // Taken out under the lock but run after it, since fn may call Post, which locks mu_ too. If
      // one function posts another, the count is 2.
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    n++;
  }
}

bool FakeToolkit::WaitForPost() {
  base::MutexLock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10),
                      [this]() REQUIRES(mu_) { return !queue_.empty(); });
}

void FakeToolkit::Start() {
  if (onStarted_) onStarted_();
}

std::vector<Notification> FakeToolkit::Notifications() const {
  base::MutexLock lock(mu_);
  return notifications_;
}

std::vector<std::string> FakeToolkit::OpenedURLs() const {
  base::MutexLock lock(mu_);
  return urls_;
}

}  // namespace davevizida::toolkit
