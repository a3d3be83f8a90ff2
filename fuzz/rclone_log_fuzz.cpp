// rclone's log lines and the system's mount table, as the drive reads them:
// any text is taken apart without a crash, and what comes out holds to the
// shapes the callers rely on.
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/time.h"
#include "internal/platform/drives.h"
#include "internal/rclone/upload_log.h"

namespace base = davevizida::base;
namespace platform = davevizida::platform;
namespace rclone = davevizida::rclone;

namespace {

// A clock that never moves, so that a run depends on its input only.
class stillClock : public base::Clock {
 public:
  base::Time Now() override { return base::Time::Unix(1767225600, 0); }
  base::SteadyClock::time_point Steady() override { return {}; }
  base::Error Sleep(const base::Context&, base::Duration) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  std::string_view input = FuzzInput(data, size);
  stillClock clock;
  rclone::cancelParser parser(&clock);
  // Each line of the input as a log line, and the input as a whole.
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    std::string_view line =
        input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto m = rclone::message(line))
      FUZZ_CHECK(line.find(" : ") != std::string_view::npos, "a message without its separator");
    if (auto r = rclone::quotaRefusal(line, clock.Now())) {
      FUZZ_CHECK(line.find("ERROR") != std::string_view::npos, "a refusal outside an error line");
    }
    if (auto c = parser.line(line)) {
      FUZZ_CHECK(!c->Name.empty(), "a cancellation without a name");
      FUZZ_CHECK(c->Name != c->NewName, "a rename to the same name");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const platform::MountEntry& e : platform::ParseMountInfo(input))
    FUZZ_CHECK(e.MountPoint.size() <= input.size(), "a mount point longer than its line");
  std::string unescaped = platform::UnescapeMountField(input);
  FUZZ_CHECK(unescaped.size() <= input.size(), "unescaping made the field longer");
  return 0;
}
