#include "internal/clipboard/writer.h"

#include <signal.h>

#include <openssl/crypto.h>

#include "internal/base/text.h"
#include "internal/clipboard/clipboard.h"

namespace davevizida::clipboard {

namespace pf = platform;

namespace {

// The formats that keep a text out of clipboard history, cloud clipboard
// and clipboard monitors, with their data, in the order they are set.
struct marker {
  const char16_t* name;
  const char* label;
  std::string_view data;
};
constexpr marker kMarkers[] = {
    {u"ExcludeClipboardContentFromMonitorProcessing",
     "ExcludeClipboardContentFromMonitorProcessing", std::string_view("\0", 1)},
    {u"CanIncludeInClipboardHistory", "CanIncludeInClipboardHistory",
     std::string_view("\0\0\0\0", 4)},
    {u"CanUploadToCloudClipboard", "CanUploadToCloudClipboard", std::string_view("\0\0\0\0", 4)},
};

// A buffer that is overwritten before its memory goes back, when asked to.
class wipedBuffer {
 public:
  explicit wipedBuffer(bool wipe) : wipe_(wipe) {}
  ~wipedBuffer() {
    if (wipe_ && !bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  wipedBuffer(const wipedBuffer&) = delete;
  wipedBuffer& operator=(const wipedBuffer&) = delete;
  std::string bytes;

 private:
  bool wipe_;
};

// The text as UTF-16LE with one zero unit after it, each byte that is not
// UTF-8 as U+FFFD, into room reserved up front so that no copy is left
// behind by a growing buffer.
void utf16Text(std::string_view text, std::string& out) {
  out.reserve(2 * (text.size() + 1));
  auto unit = [&](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < text.size();) {
    size_t width = 0;
    char32_t r = base::DecodeRune(text, i, &width);
    i += width;
    if (r >= 0x10000) {
      uint32_t v = static_cast<uint32_t>(r) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<uint32_t>(r));
    }
  }
  unit(0);
}

// The text as the desktop gets it: valid UTF-8, a bad byte as U+FFFD.
void desktopText(std::string_view text, std::string& out) {
  out.reserve(3 * text.size());
  for (size_t i = 0; i < text.size();) {
    size_t width = 0;
    base::AppendRune(out, base::DecodeRune(text, i, &width));
    i += width;
  }
}

}  // namespace

writer::writer(pf::Clipboard& clipboard, base::Clock& clock, handOverFn handOver)
    : clipboard_(clipboard),
      clock_(clock),
      handOver_(std::move(handOver)),
      life_(base::WithCancel(base::Context::Background())) {}

writer::~writer() {
  life_.cancel();
  std::vector<std::jthread> running;
  {
    base::MutexLock lock(mu_);
    running.swap(expiries_);
  }
  // Joined here, each having ended its secret.
}

base::Error writer::setData(uint32_t format, std::string_view bytes) {
  base::Result<pf::HGlobal> memory = clipboard_.GlobalAlloc(pf::kGmemMoveable, bytes.size());
  if (!memory) return base::Wrapf(memory.error(), "allocate clipboard memory: {}", memory.error());
  base::Result<void*> at = clipboard_.GlobalLock(*memory);
  if (!at) {
    clipboard_.GlobalFree(*memory);
    return base::Wrapf(at.error(), "lock clipboard memory: {}", at.error());
  }
  clipboard_.RtlMoveMemory(*at, bytes.data(), bytes.size());
  clipboard_.GlobalUnlock(*memory);
  if (base::Error err = clipboard_.SetClipboardData(format, *memory)) {
    clipboard_.GlobalFree(*memory);
    return base::Wrapf(err, "set clipboard data: {}", err);
  }
  return {};
}

base::Error writer::place(std::string_view text, bool sensitive) {
  // Windows keeps the open clipboard per thread; the caller's thread does
  // the whole write, so nothing needs pinning here.
  bool opened = false;
  for (int i = 0; i < kOpenTries && !opened; ++i) {
    opened = !clipboard_.OpenClipboard(0);
    if (!opened) base::Ignore(clock_.Sleep(base::Context::Background(), kOpenWait));  // never cut
  }
  if (!opened) return base::New("the clipboard is in use by another program; try again");
  base::Error result = [&]() -> base::Error {
    if (base::Error err = clipboard_.EmptyClipboard())
      return base::Wrapf(err, "empty clipboard: {}", err);
    if (sensitive) {
      for (const marker& m : kMarkers) {
        base::Result<uint32_t> format = clipboard_.RegisterClipboardFormatW(m.name);
        if (!format)
          return base::Wrapf(format.error(), "register clipboard format {}: {}", m.label,
                             format.error());
        if (base::Error err = setData(*format, m.data)) return err;
      }
    }
    wipedBuffer wide(sensitive);
    utf16Text(text, wide.bytes);
    return setData(pf::kCfUnicodeText, wide.bytes);
  }();
  // Nothing is left to do about a clipboard that does not close.
  base::Ignore(clipboard_.CloseClipboard());
  return result;
}

base::Error writer::writeFormats(std::string_view text, bool sensitive) {
  if (base::Error err = place(text, sensitive)) return err;
  wipedBuffer piped(sensitive);
  desktopText(text, piped.bytes);
  base::Result<std::unique_ptr<pf::ChildProcess>> served = handOver_(piped.bytes, sensitive);
  if (!served)
    return base::Wrapf(served.error(), "copy to the desktop clipboard: {}", served.error());
  if (*served) expireLater(std::move(*served));
  return {};
}

void writer::expireLater(std::unique_ptr<pf::ChildProcess> child) {
  std::shared_ptr<pf::ChildProcess> served(std::move(child));
  base::MutexLock lock(mu_);
  expiries_.emplace_back([this, served] {
    // Woken early only when the writer goes; the secret ends then too.
    base::Ignore(clock_.Sleep(life_.ctx, kSensitiveLifetime));
    // A tool that lost the clipboard to another program has ended by
    // itself, and its end is no failure of ours.
    served->Signal(SIGTERM);
    base::Ignore(served->Wait());
  });
}

writer& defaultWriter() {
  static writer w(pf::SystemClipboard(), base::SystemClock());
  return w;
}

base::Error Write(std::string_view text) {
  return defaultWriter().writeFormats(text, false);
}

base::Error WriteSensitive(std::string_view text) {
  return defaultWriter().writeFormats(text, true);
}

}  // namespace davevizida::clipboard
