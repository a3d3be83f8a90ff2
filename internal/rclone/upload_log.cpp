/*
 * Follows a growing log and turns some of its lines into callbacks. WatchUploadLog loops over
 * readLogFrom, which passes on complete lines and returns the offset for the next pass. A line is
 * tried as a storage refusal first, when there is a handler for one, and otherwise goes to
 * cancelParser, which remembers cancelled names until a later line explains them. That offset and
 * the parser's map are what carries over between passes, so both live as long as the loop.
 */
#include "internal/rclone/upload_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/base/text.h"

namespace davevizida::rclone {

using namespace std::chrono_literals;

namespace {

// The leading ": " belongs to the marker, so what stands before it is exactly the file name.
constexpr std::string_view kCanceled = ": vfs cache: upload canceled";
constexpr std::string_view kDeleted = ": vfs cache: removed cache file as file deleted";
constexpr std::string_view kRenamed = ": vfs cache: renamed in cache to ";
constexpr base::Duration kWindow = 60s;

std::string_view trimEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

// The result is a view into the caller's line and must not outlive it.
std::optional<std::string_view> message(std::string_view line) {
  line = trimEnd(line);
  size_t at = line.find(" : ");
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at + 3);
}

std::optional<Refusal> quotaRefusal(std::string_view line, base::Time at) {
  line = trimEnd(line);
  size_t sep = line.find(" : ");
  if (sep == std::string_view::npos) return std::nullopt;
  // Only the head before the separator is searched, so a file name containing "ERROR" does not
  // count.
  if (!contains(line.substr(0, sep), "ERROR")) return std::nullopt;
  std::string_view msg = line.substr(sep + 3);
  std::string lower = base::ToLower(msg);
  bool failed = false, full = false;
  for (std::string_view p :
       {"failed to copy", "failed to upload", "failed to transfer", "put failed"})
    failed = failed || contains(lower, p);
  for (std::string_view p :
       {"too large object", "exceeds quota", "quota exceeded", "request entity too large"})
    full = full || contains(lower, p);
  if (!failed || !full) return std::nullopt;
  // Cuts at the first ": ", so "a/b.txt: Failed to copy: put failed" gives "a/b.txt"; without one
  // the whole message is taken.
  std::string name(msg.substr(0, msg.find(": ")));
  std::string lowerName = base::ToLower(name);
  // A message without a file name starts with the failure itself, so its first piece is dropped
  // rather than reported as a name.
  if (base::HasPrefix(lowerName, "vfs cache") || base::HasPrefix(lowerName, "failed to"))
    name.clear();
  return Refusal{std::move(name), at};
}

base::Clock& cancelParser::clock() {
  return clock_ ? *clock_ : base::SystemClock();
}

void cancelParser::prune(base::Time now) {
  std::erase_if(seen_, [&](const auto& e) { return now.Sub(e.second) > kWindow; });
}

bool cancelParser::take(const std::string& name, base::Time now) {
  auto it = seen_.find(name);
  if (it == seen_.end()) return false;
  // Copied out because erasing invalidates the iterator. The entry goes even when it is too old to
  // count.
  base::Time at = it->second;
  seen_.erase(it);
  return now.Sub(at) <= kWindow;
}

std::optional<Cancellation> cancelParser::line(std::string_view line) {
  auto msg = message(line);
  if (!msg) return std::nullopt;
  base::Time now = clock().Now();
  if (base::HasSuffix(*msg, kCanceled)) {
    std::string name(msg->substr(0, msg->size() - kCanceled.size()));
    if (!name.empty()) {
      // Pruning on each new cancellation keeps names that are never explained from piling up. A
      // repeated name restarts its 60 s.
      prune(now);
      seen_[name] = now;
    }
    return std::nullopt;
  }
  if (base::HasSuffix(*msg, kDeleted)) {
    std::string name(msg->substr(0, msg->size() - kDeleted.size()));
    if (take(name, now)) return Cancellation{name, "", now};
    return std::nullopt;
  }
  if (size_t at = msg->find(kRenamed); at != std::string_view::npos) {
    std::string oldName(msg->substr(0, at));
    auto newName = base::Unquote(msg->substr(at + kRenamed.size()));
    // take comes last because it consumes the entry: a new name that cannot be unquoted, or equals
    // the old one, leaves the cancellation remembered.
    if (newName && *newName != oldName && take(oldName, now))
      return Cancellation{oldName, *newName, now};
  }
  return std::nullopt;
}

int64_t readLogFrom(std::string_view path, int64_t offset,
                    const std::function<void(std::string_view line)>& handler) {
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  // Turning -1 into 0 means a log that appears later is read from its start, not skipped to its
  // end.
  if (fd < 0) return offset < 0 ? 0 : offset;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return offset;
  }
  if (offset < 0) {
    ::close(fd);
    return st.st_size;
  }
  int64_t start = st.st_size < offset ? 0 : offset;
  if (::lseek(fd, start, SEEK_SET) < 0) {
    ::close(fd);
    return start;
  }
  offset = start;
  std::string pending;  // the start of a line not ended yet
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, nl + 1);
      if (pending.empty()) {
        // The view points into buf or pending, so it is valid only during the call.
        handler(line);
      } else {
        pending.append(line);
        handler(pending);
      }
      // Must run before pending is cleared: pending then holds the whole line, including parts
      // from earlier chunks.
      offset += static_cast<int64_t>(pending.empty() ? line.size() : pending.size());
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  // Bytes of an unfinished line are not counted, so the next call reads them again. From offset 4,
  // "two\r\nhal" gives 9 and leaves "hal".
  return offset;
}

base::Error WatchUploadLog(const base::Context& ctx, std::string_view path, base::Duration interval,
                           CancelHandler onCancel, RefusalHandler onRefusal, base::Clock* clock) {
  if (path.empty()) return ErrNoLogFile;
  base::Clock& c = clock ? *clock : base::SystemClock();
  cancelParser parser(&c);
  auto handle = [&](std::string_view line) {
    if (onRefusal) {
      if (auto r = quotaRefusal(line, c.Now())) {
        onRefusal(r->Name, r->At);
        // A refusal never reaches the parser, so one line cannot trigger both handlers.
        return;
      }
    }
    if (onCancel) {
      if (auto cancel = parser.line(line)) onCancel(cancel->Name, cancel->NewName, cancel->At);
    }
  };
  // Starts at the log's current end, so lines already there are not reported.
  int64_t offset = -1;
  for (;;) {
    offset = readLogFrom(path, offset, handle);
    if (c.Sleep(ctx, interval)) return {};
  }
}

}  // namespace davevizida::rclone
