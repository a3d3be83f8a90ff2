// The clipboard writer behind Write and WriteSensitive, over a clipboard
// facility, a clock and the desktop hand-over that tests choose.
#pragma once

#ifndef DZ_PACKAGE_CLIPBOARD
#error "internal/clipboard/writer.h is private to the clipboard package"
#endif

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/time.h"
#include "internal/platform/clipboard.h"
#include "internal/platform/process_lifetime.h"

namespace davevizida::clipboard {

inline constexpr int kOpenTries = 20;
inline constexpr auto kOpenWait = std::chrono::milliseconds(25);
// How long a secret stays on the desktop's clipboard.
inline constexpr auto kSensitiveLifetime = std::chrono::seconds(45);

using handOverFn = std::function<base::Result<std::unique_ptr<platform::ChildProcess>>(
    std::string_view text, bool foreground)>;

class writer {
 public:
  writer(platform::Clipboard& clipboard, base::Clock& clock,
         handOverFn handOver = platform::HandToDesktop);
  // Ends the secrets still served on the desktop's clipboard.
  ~writer();
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  base::Error writeFormats(std::string_view text, bool sensitive);
  // Places one item; the memory goes back on every failure.
  base::Error setData(uint32_t format, std::string_view bytes);

 private:
  base::Error place(std::string_view text, bool sensitive);
  void expireLater(std::unique_ptr<platform::ChildProcess> child);

  platform::Clipboard& clipboard_;
  base::Clock& clock_;
  handOverFn handOver_;
  base::CancelableContext life_;
  base::Mutex mu_;
  std::vector<std::jthread> expiries_ GUARDED_BY(mu_);
};

// The writer of the process: the system clipboard and clock.
writer& defaultWriter();

}  // namespace davevizida::clipboard
