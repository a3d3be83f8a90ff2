// The directory watcher: one asynchronous directory-change read open on the
// root for its whole subtree, every changed path handed to the sync loop.
// When Windows cannot say which paths changed (its record buffer overflowed)
// or watching fails, the loop rescans the whole folder instead.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/platform/win_files.h"
#include "internal/platform/win_types.h"
#include "internal/winsync/debouncer.h"
#include "internal/winsync/sync_loop.h"
#include "internal/winsync/watcher.h"

namespace davevizida::winsync {

namespace pf = platform;

namespace {

constexpr uint32_t kBufferSize = 65536;
// File name, folder name, attributes, size and last write.
constexpr uint32_t kFilter = pf::kFileNotifyChangeFileName | pf::kFileNotifyChangeDirName |
                             pf::kFileNotifyChangeAttributes | pf::kFileNotifyChangeSize |
                             pf::kFileNotifyChangeLastWrite;
// A cancel that came just before a read was issued misses it: stop cancels
// again this often until the loop has ended.
constexpr auto kCancelAgain = std::chrono::milliseconds(50);

class dirWatcher final : public watcher {
 public:
  dirWatcher(pf::Files& files, pf::Handle h, std::string root,
             std::function<void(std::string_view)> onChange, std::function<void()> onOverflow,
             std::function<void(const base::Error&)> onFail, logging::Logger log)
      : files(files),
        h(h),
        buf(std::make_unique<uint64_t[]>(kBufferSize / sizeof(uint64_t))),
        root(std::move(root)),
        onChange(std::move(onChange)),
        onOverflow(std::move(onOverflow)),
        onFail(std::move(onFail)),
        log(std::move(log)) {}

  ~dirWatcher() override { stop(); }

  // Returns once the first read is outstanding (or the loop ended), so that
  // every change after the start is seen.
  void start() {
    task = std::thread([this] { loop(); });
    std::unique_lock lock(doneMu);
    doneCond.wait(lock, [&] { return watching || done; });
  }

  void stop() override {
    if (closed) return;
    stopping = true;
    for (;;) {
      // No read outstanding (ERROR_NOT_FOUND) is what the repeat is for.
      base::Ignore(files.CancelIoEx(h));
      std::unique_lock lock(doneMu);
      if (doneCond.wait_for(lock, kCancelAgain, [&] { return done; })) break;
    }
    if (task.joinable()) task.join();
    // The facility keeps the read's state and its wait with the handle: there
    // is no event of ours to close, only the folder.
    base::Ignore(files.CloseHandle(h));  // nothing was written through it
    closed = true;
  }

 private:
  void loop() {
    while (!stopping) {
      base::Error issued = files.ReadDirectoryChanges(h, buf.get(), kBufferSize, true, kFilter);
      if (issued) {
        fail(issued);
        break;
      }
      {
        std::lock_guard lock(doneMu);
        if (!watching) {
          watching = true;
          doneCond.notify_all();
        }
      }
      auto n = files.GetOverlappedResult(h, true);
      if (stopping) break;
      if (!n) {
        uint32_t code = pf::Win32Number(n.error());
        if (code == pf::win32::kOperationAborted) break;
        if (code == pf::win32::kNotifyEnumDir) {
          onOverflow();
          continue;
        }
        fail(n.error());
        break;
      }
      if (*n == 0) {
        onOverflow();
        continue;
      }
      std::string_view filled(reinterpret_cast<const char*>(buf.get()), *n);
      for (const std::string& rel : parseNotifications(filled)) onChange(rel);
    }
    std::lock_guard lock(doneMu);
    done = true;
    doneCond.notify_all();
  }

  void fail(const base::Error& err) {
    if (stopping) return;
    log.Error(
        "watching the Nimbo folder stopped; local changes are picked up by periodic rescans "
        "only",
        {{"err", err}});
    if (onFail) onFail(err);
    onOverflow();
  }

  pf::Files& files;
  // The root folder opened for listing.
  const pf::Handle h;
  // The facility's overlapped read carries its own record and wait, so the
  // watcher keeps no overlapped record (ov) and no event of its own.
  // 8192 words of 8 bytes.
  std::unique_ptr<uint64_t[]> buf;
  const std::string root;
  const std::function<void(std::string_view)> onChange;
  const std::function<void()> onOverflow;
  const std::function<void(const base::Error&)> onFail;
  const logging::Logger log;
  std::atomic<bool> stopping{false};
  // Closed when the loop ends.
  std::mutex doneMu;
  std::condition_variable doneCond;
  bool done = false;
  // The first read has been issued.
  bool watching = false;
  std::thread task;
  // Only stop's caller touches it.
  bool closed = false;
};

}  // namespace

base::Result<std::unique_ptr<watcher>> startWatcher(pf::Files& files, std::string_view root,
                                                    std::function<void(std::string_view)> onChange,
                                                    std::function<void()> onOverflow,
                                                    std::function<void(const base::Error&)> onFail,
                                                    const logging::Logger& log) {
  auto h = files.CreateFile(
      root, pf::kFileListDirectory, pf::kFileShareRead | pf::kFileShareWrite | pf::kFileShareDelete,
      pf::kOpenExisting, pf::kFileFlagBackupSemantics | pf::kFileFlagOverlapped);
  if (!h) return base::Fail(base::Wrapf(h.error(), "watch {}: {}", root, h.error()));
  // Windows needs a manual-reset event for the overlapped read here; the
  // facility's read waits by itself, so there is none to create.
  auto w = std::make_unique<dirWatcher>(files, *h, std::string(root), std::move(onChange),
                                        std::move(onOverflow), std::move(onFail), log);
  w->start();
  return std::unique_ptr<watcher>(std::move(w));
}

}  // namespace davevizida::winsync
