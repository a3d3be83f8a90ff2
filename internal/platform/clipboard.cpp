/*
 * Keeps a Windows-style clipboard in files of the current user's platform folder and, separately,
 * passes text to the Linux desktop's clipboard tool. A caller allocates global memory, locks it to
 * get a pointer, copies its bytes in, then opens, empties, sets and closes the clipboard. Memory
 * lives in a map inside the object until SetClipboardData writes it to the items file. The mutex
 * guards the object's own state, while file locks keep other processes apart. HandToDesktop uses
 * none of that state and only starts a child process.
 */
#include "internal/platform/clipboard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/platform/root.h"

// POSIX leaves the declaration of environ to the program; HandToDesktop copies it for the child.
extern char** environ;

namespace davevizida::platform {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr uint32_t kFirstRegisteredFormat = 0xC000;
constexpr uint32_t kNotEnoughMemory = 8;

std::string ClipboardDir() {
  return (fs::path(UserDir(CurrentUser())) / "clipboard").string();
}
std::string ItemsFile() {
  return ClipboardDir() + "/items.json";
}
std::string FormatsFile() {
  return ClipboardDir() + "/formats.json";
}

// Replaces the whole list, so callers that add an item must pass the old ones too. Data is
// hex-encoded because clipboard bytes can be anything, while JSON strings have to be valid UTF-8.
base::Error WriteItems(const std::vector<ClipboardItem>& items) {
  Json list = Json::array();
  for (const ClipboardItem& item : items)
    list.push_back({{"format", item.format}, {"data", base::HexEncode(item.data)}});
  if (base::Error err = config::MkdirAll(ClipboardDir(), 0700)) return err;
  return config::WriteFileAtomic(ItemsFile(), Json{{"items", list}}.dump(2) + "\n", 0600);
}

// Reverses HexEncode: "4a" becomes 4 * 16 + 10 = 74, the letter J. Only lowercase digits are
// accepted, and empty input gives empty data.
base::Result<std::string> Unhex(std::string_view hex) {
  std::string out;
  if (hex.size() % 2 != 0) return base::Fail(base::New("odd number of hexadecimal digits"));
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail(base::New("not hexadecimal"));
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A lock held on a file of the clipboard folder while the value lives.
class FolderLock {
 public:
  // A constructor cannot return an error, so a failure to create the folder or open the file
  // leaves fd_ at -1 and callers must ask Held.
  explicit FolderLock(const std::string& name) {
    if (config::MkdirAll(ClipboardDir(), 0700)) return;
    fd_ = ::open((ClipboardDir() + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks until the holder lets go; the loop repeats only when a signal interrupts the wait.
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

// Takes neither mu_ nor a file lock, which is what lets SetClipboardData call it while holding
// both. A missing file counts as an empty clipboard, but one malformed item makes the whole read
// fail.
base::Result<std::vector<ClipboardItem>> ClipboardItems() {
  base::Result<std::string> text = config::ReadFile(ItemsFile());
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::vector<ClipboardItem>{};
    return base::Fail(text.error());
  }
  base::Result<base::Json> doc = base::ParseJson(*text);
  auto damaged = [&] {
    return base::Fail(base::Newf("clipboard file {} is damaged", ItemsFile()));
  };
  if (!doc || !doc->is_object() || !doc->contains("items") || !(*doc)["items"].is_array())
    return damaged();
  std::vector<ClipboardItem> items;
  for (const auto& it : (*doc)["items"]) {
    if (!it.is_object() || !it.contains("format") || !it["format"].is_number_unsigned() ||
        !it.contains("data") || !it["data"].is_string())
      return damaged();
    base::Result<std::string> data = Unhex(it["data"].get<std::string>());
    if (!data) return damaged();
    items.push_back({it["format"].get<uint32_t>(), *data});
  }
  return items;
}

// Closing the descriptor drops the file lock, so a clipboard still open when the object dies does
// not stay blocked for others.
StandInClipboard::~StandInClipboard() {
  base::MutexLock lock(mu_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

// Uses up the failure planned for the function, if there is one. Callers ask before doing any
// work, so a planned failure changes nothing else: a failed CloseClipboard, for example, still
// holds the lock.
base::Error StandInClipboard::takeFailure(std::string_view function) {
  auto it = failNext_.find(std::string(function));
  if (it == failNext_.end()) return {};
  uint32_t code = it->second;
  failNext_.erase(it);
  return Win32(code);
}

void StandInClipboard::FailNext(std::string_view function, uint32_t code) {
  base::MutexLock lock(mu_);
  // A second plan for the same function replaces the first one.
  failNext_[std::string(function)] = code;
}

size_t StandInClipboard::Outstanding() {
  base::MutexLock lock(mu_);
  return memory_.size();
}

base::Error StandInClipboard::OpenClipboard(Handle) {
  base::MutexLock lock(mu_);
  if (base::Error err = takeFailure("OpenClipboard")) return err;
  // Opening does not nest: one close ends it. A second descriptor would even collide with our own
  // lock, as flock treats separate opens as separate holders.
  if (lockFd_ >= 0) return {};  // already open on this caller, as Windows allows
  if (base::Error err = config::MkdirAll(ClipboardDir(), 0700)) return err;
  std::string path = ClipboardDir() + "/lock";
  // O_CLOEXEC matters because the lock belongs to the open file: a child that inherited the
  // descriptor would keep the clipboard locked after our close.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathErrorFromErrno("open", path, errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    // What Windows answers while another window has the clipboard open.
    return Win32(win32::kAccessDenied);
  }
  lockFd_ = fd;
  return {};
}

base::Error StandInClipboard::CloseClipboard() {
  base::MutexLock lock(mu_);
  if (base::Error err = takeFailure("CloseClipboard")) return err;
  if (lockFd_ < 0) return Win32(kClipboardNotOpen);
  ::close(lockFd_);
  lockFd_ = -1;
  return {};
}

base::Error StandInClipboard::EmptyClipboard() {
  base::MutexLock lock(mu_);
  if (base::Error err = takeFailure("EmptyClipboard")) return err;
  if (lockFd_ < 0) return Win32(kClipboardNotOpen);
  // The old file is not read, so emptying also replaces one that is damaged.
  return WriteItems({});
}

base::Error StandInClipboard::SetClipboardData(uint32_t format, HGlobal memory) {
  base::MutexLock lock(mu_);
  if (base::Error err = takeFailure("SetClipboardData")) return err;
  if (lockFd_ < 0) return Win32(kClipboardNotOpen);
  auto m = memory_.find(memory);
  if (m == memory_.end()) return Win32(win32::kInvalidHandle);
  // Reading, appending and writing back is one step for other processes, since the clipboard lock
  // is held throughout. The item goes to the end even if its format is already present.
  base::Result<std::vector<ClipboardItem>> items = ClipboardItems();
  if (!items) return items.error();
  items->push_back({format, m->second});
  // The write comes before the erase, so on failure the memory still belongs to the caller, who
  // has to free it.
  if (base::Error err = WriteItems(*items)) return err;
  // The clipboard owns the memory now.
  memory_.erase(m);
  return {};
}

base::Result<uint32_t> StandInClipboard::RegisterClipboardFormatW(const char16_t* name) {
  base::MutexLock lock(mu_);
  if (base::Error err = takeFailure("RegisterClipboardFormatW")) return base::Fail(err);
  std::string text = UTF16PtrToString(name);
  if (text.empty()) return base::Fail(Win32(win32::kInvalidParameter));
  // Registering does not need an open clipboard, so it has a lock of its own. This one waits
  // instead of failing, and it keeps two processes from giving the same number to different names.
  FolderLock formatsLock("formats.lock");
  if (!formatsLock.Held()) return base::Fail(Win32(win32::kAccessDenied));
  Json names = Json::object();
  if (base::Result<std::string> old = config::ReadFile(FormatsFile())) {
    base::Result<base::Json> doc = base::ParseJson(*old);
    if (!doc || !doc->is_object())
      return base::Fail(base::Newf("clipboard file {} is damaged", FormatsFile()));
    names = *doc;
  } else if (!base::Is(old.error(), base::ErrNotExist)) {
    return base::Fail(old.error());
  }
  // Names compare without regard to case, as Windows compares them.
  const std::string key = base::ToLower(text);
  // A new name gets one more than the highest number on file: the first gets 0xC000, and after
  // 0xC000 and 0xC001 the next is 0xC002. Gaps are not filled.
  uint32_t next = kFirstRegisteredFormat;
  for (const auto& [k, v] : names.items()) {
    if (!v.is_number_unsigned()) continue;
    if (k == key) return v.get<uint32_t>();
    next = std::max(next, v.get<uint32_t>() + 1);
  }
  names[key] = next;
  if (base::Error err = config::WriteFileAtomic(FormatsFile(), names.dump(2) + "\n", 0600))
    return base::Fail(err);
  return next;
}

base::Result<HGlobal> StandInClipboard::GlobalAlloc(uint32_t, size_t bytes) {
  base::MutexLock lock(mu_);
  if (base::Error err = takeFailure("GlobalAlloc")) return base::Fail(err);
  if (bytes == 0) return base::Fail(Win32(kNotEnoughMemory));
  // Handles are counters, not addresses: 0x1000, then 0x1010, and so on. They start above 0
  // because 0 means no handle.
  HGlobal h = next_;
  next_ += 0x10;
  memory_[h] = std::string(bytes, '\0');
  return h;
}

base::Result<void*> StandInClipboard::GlobalLock(HGlobal memory) {
  base::MutexLock lock(mu_);
  if (base::Error err = takeFailure("GlobalLock")) return base::Fail(err);
  auto m = memory_.find(memory);
  if (m == memory_.end()) return base::Fail(Win32(win32::kInvalidHandle));
  // The pointer stays good until the handle is freed or handed to the clipboard, because map
  // entries do not move and the string is not resized.
  return static_cast<void*>(m->second.data());
}

void StandInClipboard::GlobalUnlock(HGlobal) {}

void StandInClipboard::GlobalFree(HGlobal memory) {
  base::MutexLock lock(mu_);
  // An unknown handle, or one the clipboard has already taken, erases nothing.
  memory_.erase(memory);
}

void StandInClipboard::RtlMoveMemory(void* destination, const void* source, size_t length) {
  // The length is not checked against the allocation, so the caller must keep within the size it
  // asked for.
  std::memmove(destination, source, length);
}

Clipboard& SystemClipboard() {
  static StandInClipboard clipboard;
  return clipboard;
}

base::Result<std::unique_ptr<ChildProcess>> HandToDesktop(std::string_view text, bool foreground) {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  std::string tool;
  std::vector<std::string> args;
  if (set("WAYLAND_DISPLAY")) {
    tool = "wl-copy";
    if (foreground) args.push_back("--foreground");
  } else if (set("DISPLAY")) {
    tool = "xclip";
    if (foreground) args.push_back("-quiet");
    args.insert(args.end(), {"-selection", "clipboard"});
  } else {
    // A null child is a success. Background mode also ends with null, so the result alone does not
    // tell whether a tool ran.
    return std::unique_ptr<ChildProcess>();
  }
  base::Result<std::string> path = LookPath(tool);
  if (!path) return base::Fail(path.error());
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  auto child = StartChild({.Path = *path, .Args = args, .Env = env, .PipeStdin = true});
  if (!child) return base::Fail(child.error());
  ChildProcess& c = **child;
  if (base::Error err = WriteToChild(c.StdinFd(), text)) {
    c.Kill();
    // Waiting after the kill collects the ended child, which would otherwise remain as a zombie.
    base::Ignore(c.Wait());  // killed on purpose; the write failure says what happened
    return base::Fail(base::Wrap(err, "write " + tool));
  }
  // End of input tells the tool that the text is complete; without it, the background wait below
  // could last forever.
  c.CloseStdin();
  if (foreground) return std::move(*child);
  if (base::Error err = c.Wait()) return base::Fail(base::Wrap(err, tool));
  return std::unique_ptr<ChildProcess>();
}

}  // namespace davevizida::platform
