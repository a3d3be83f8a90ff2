// rclone's log as it grows: uploads cancelled by a delete or rename while
// they ran, and uploads the storage refused for lack of space.
//
// A line as rclone writes it: a date, a time, a level word, " : " and the
// message. Only the first " : " counts. File names in the messages are paths
// relative to the remote's root, separated by "/".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace davevizida::rclone {

inline const base::Error ErrNoLogFile = base::New("rclone has no log file");

// The message of a line (trailing CR and LF removed), or nothing when the
// line has no " : ".
std::optional<std::string_view> message(std::string_view line);

struct Refusal {
  std::string Name;  // may be empty
  base::Time At;
};

// A storage-full refusal in an error line: the file name and the given time.
std::optional<Refusal> quotaRefusal(std::string_view line, base::Time at);

struct Cancellation {
  std::string Name;
  std::string NewName;  // empty for a deletion
  base::Time At;
};

// Pairs "upload canceled" lines with the deletion or rename that explains
// them within 60 s. Used by one task only.
class cancelParser {
 public:
  // none means the system clock. Not owned.
  explicit cancelParser(base::Clock* clock = nullptr) : clock_(clock) {}

  // A completed cancellation, when the line makes one.
  std::optional<Cancellation> line(std::string_view line);
  // Consumes the remembered name; true when it was at most 60 s old.
  bool take(const std::string& name, base::Time now);
  // Drops the names remembered more than 60 s before now.
  void prune(base::Time now);

 private:
  base::Clock& clock();
  base::Clock* clock_;
  std::map<std::string, base::Time> seen_;
};

// Reads the complete lines after offset (-1: start at the file's current
// end) and answers the new offset. A file that cannot be opened answers the
// offset (0 when it was negative); a file now shorter than the offset is
// read from its start; a last line without its line feed waits for the next
// read.
int64_t readLogFrom(std::string_view path, int64_t offset,
                    const std::function<void(std::string_view line)>& handler);

using CancelHandler =
    std::function<void(const std::string& name, const std::string& newName, base::Time at)>;
using RefusalHandler = std::function<void(const std::string& name, base::Time at)>;

// Reads the log every interval until the context ends (then no error);
// ErrNoLogFile at once for an empty path. Either handler may be empty. The
// clock (none: the system clock) paces the reads and times the lines.
base::Error WatchUploadLog(const base::Context& ctx, std::string_view path, base::Duration interval,
                           CancelHandler onCancel, RefusalHandler onRefusal,
                           base::Clock* clock = nullptr);

}  // namespace davevizida::rclone
