#include "internal/storagelevel/level.h"

#include <array>
#include <limits>
#include <utility>

namespace davevizida::storagelevel {
namespace {

// Searched in order; the first percent reached wins.
constexpr std::array<std::pair<int64_t, Level>, 4> kThresholds = {{
    {100, kFull},
    {95, kWarn95},
    {90, kWarn90},
    {80, kWarn80},
}};

// The level as if 2 % more of the quota were used, saturating instead of
// overflowing near the largest counts.
Level WithSlack(int64_t used, int64_t quota) {
  int64_t slack = 2 * (quota / 100);
  int64_t raised = used > std::numeric_limits<int64_t>::max() - slack
                       ? std::numeric_limits<int64_t>::max()
                       : used + slack;
  return Of(raised, quota);
}

}  // namespace

std::string String(Level level) {
  switch (level) {
    case kOK:
      return "ok";
    case kWarn80:
      return "warn_80";
    case kWarn90:
      return "warn_90";
    case kWarn95:
      return "warn_95";
    case kFull:
      return "full";
    default:
      return "";
  }
}

Level Parse(std::string_view name) {
  for (Level l : {kOK, kWarn80, kWarn90, kWarn95, kFull})
    if (String(l) == name) return l;
  return kUnknown;
}

int64_t Percent(int64_t used, int64_t quota) {
  if (quota <= 0) return 0;
  if (used < 0) used = 0;
  // In 128 bits the product cannot overflow, so even the largest counts get
  // their exact whole percent (dividing first would make 99.9 % read as 0).
  __int128 percent = static_cast<__int128>(used) * 100 / quota;
  if (percent > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(percent);
}

Level Of(int64_t used, int64_t quota) {
  if (quota <= 0) return kUnknown;
  if (used >= quota) return kFull;
  int64_t percent = Percent(used, quota);
  for (const auto& [min, level] : kThresholds)
    if (percent >= min) return level;
  return kOK;
}

Level Notifier::Observe(int64_t used, int64_t quota) {
  Level l = Of(used, quota);
  if (l == kUnknown) return kUnknown;
  if (current_ == kUnknown) current_ = kOK;
  if (l > current_) {
    current_ = l;
    return l;
  }
  if (l < current_) {
    Level h = WithSlack(used, quota);
    if (h < current_) current_ = h;
  }
  return kUnknown;
}

Level Notifier::ObserveFull() {
  if (current_ == kFull) return kUnknown;
  current_ = kFull;
  return kFull;
}

}  // namespace davevizida::storagelevel
