// The clipboard as the Windows calls the product makes see it: user32's
// OpenClipboard, CloseClipboard, EmptyClipboard, SetClipboardData and
// RegisterClipboardFormatW, and kernel32's movable global memory that the
// clipboard takes over.
//
// The stand-in keeps the clipboard of the current user under the platform
// root (<root>/users/<user>/clipboard/): "items.json" holds the items in the
// order they were set, "formats.json" the registered format names (numbers
// from 0xC000, stable per name), and opening takes a non-blocking lock on
// "lock" until the close, so that another process (or thread) holding the
// clipboard makes the open fail, as another program's open clipboard does.
//
// On a Linux desktop the text also has to reach the desktop's own
// clipboard: HandToDesktop gives it to xclip (X11) or wl-copy (Wayland).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/platform/process_lifetime.h"
#include "internal/platform/win_types.h"

namespace davevizida::platform {

// A global memory handle; 0 is none.
using HGlobal = uintptr_t;
inline constexpr uint32_t kGmemMoveable = 2;
inline constexpr uint32_t kCfUnicodeText = 13;
// ERROR_CLIPBOARD_NOT_OPEN.
inline constexpr uint32_t kClipboardNotOpen = 1418;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // user32.dll. Each failure is the Win32 error the call leaves.
  virtual base::Error OpenClipboard(Handle owner) = 0;
  virtual base::Error CloseClipboard() = 0;
  virtual base::Error EmptyClipboard() = 0;
  // On success the clipboard owns the memory.
  virtual base::Error SetClipboardData(uint32_t format, HGlobal memory) = 0;
  virtual base::Result<uint32_t> RegisterClipboardFormatW(const char16_t* name) = 0;
  // kernel32.dll.
  virtual base::Result<HGlobal> GlobalAlloc(uint32_t flags, size_t bytes) = 0;
  virtual base::Result<void*> GlobalLock(HGlobal memory) = 0;
  virtual void GlobalUnlock(HGlobal memory) = 0;
  virtual void GlobalFree(HGlobal memory) = 0;
  virtual void RtlMoveMemory(void* destination, const void* source, size_t length) = 0;
};

// One clipboard item: its format number and bytes.
struct ClipboardItem {
  uint32_t format = 0;
  std::string data;
  bool operator==(const ClipboardItem&) const = default;
};

class StandInClipboard final : public Clipboard {
 public:
  StandInClipboard() = default;
  ~StandInClipboard() override;

  base::Error OpenClipboard(Handle owner) override EXCLUDES(mu_);
  base::Error CloseClipboard() override EXCLUDES(mu_);
  base::Error EmptyClipboard() override EXCLUDES(mu_);
  base::Error SetClipboardData(uint32_t format, HGlobal memory) override EXCLUDES(mu_);
  base::Result<uint32_t> RegisterClipboardFormatW(const char16_t* name) override EXCLUDES(mu_);
  base::Result<HGlobal> GlobalAlloc(uint32_t flags, size_t bytes) override EXCLUDES(mu_);
  base::Result<void*> GlobalLock(HGlobal memory) override EXCLUDES(mu_);
  void GlobalUnlock(HGlobal memory) override EXCLUDES(mu_);
  void GlobalFree(HGlobal memory) override EXCLUDES(mu_);
  void RtlMoveMemory(void* destination, const void* source, size_t length) override;

  // For tests ---------------------------------------------------------------

  // The next call of the function (by its Windows name) fails with the
  // Win32 error.
  void FailNext(std::string_view function, uint32_t code) EXCLUDES(mu_);
  // Global memory allocated and not freed nor handed to the clipboard.
  size_t Outstanding() EXCLUDES(mu_);

 private:
  base::Error takeFailure(std::string_view function) REQUIRES(mu_);
  base::Mutex mu_;
  int lockFd_ GUARDED_BY(mu_) = -1;
  std::map<HGlobal, std::string> memory_ GUARDED_BY(mu_);
  HGlobal next_ GUARDED_BY(mu_) = 0x1000;
  std::map<std::string, uint32_t> failNext_ GUARDED_BY(mu_);
};

// The clipboard's items as the stand-in holds them now, in order.
base::Result<std::vector<ClipboardItem>> ClipboardItems();

// The clipboard of the process (the stand-in).
Clipboard& SystemClipboard();

// Hands the text to the desktop's clipboard: with WAYLAND_DISPLAY set to
// wl-copy, else with DISPLAY set to "xclip -selection clipboard", the text
// on its standard input. In the background the tool serves the text by
// itself after it has read it, and the call waits for that; in the
// foreground (a secret that must not outlive its time) the tool keeps
// serving until it is ended or another program takes the clipboard, and
// the running tool is given back. Without a display there is no desktop
// clipboard: nothing is started and the result is null.
base::Result<std::unique_ptr<ChildProcess>> HandToDesktop(std::string_view text, bool foreground);

}  // namespace davevizida::platform
