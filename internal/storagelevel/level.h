// How full the account's storage is, as a level that only moves in steps:
// below 80 %, at 80, 90 and 95 %, and full. A Notifier turns a stream of
// usage readings into the levels worth telling the user about: each rise
// once, never a fall, and no flapping while use hovers at a threshold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace davevizida::storagelevel {

// Levels compare as numbers; kUnknown means no quota is known.
enum Level : int64_t {
  kUnknown = 0,
  kOK = 1,
  kWarn80 = 2,
  kWarn90 = 3,
  kWarn95 = 4,
  kFull = 5,
};

// "ok", "warn_80", "warn_90", "warn_95", "full"; "" for anything else.
std::string String(Level level);
// The level of a name; an unknown name gives kUnknown.
Level Parse(std::string_view name);

// Whole percent of the quota in use (remainders dropped), without overflow
// for any pair; a quota of 0 or less gives 0, a negative use counts as 0.
int64_t Percent(int64_t used, int64_t quota);
// The level of a reading; a quota of 0 or less gives kUnknown.
Level Of(int64_t used, int64_t quota);

// Not safe for concurrent use.
class Notifier {
 public:
  Notifier() = default;
  explicit Notifier(Level current) : current_(current) {}

  // The level to announce for this reading, or kUnknown for nothing. A fall
  // is never announced; it lowers the current level only once use has
  // dropped more than 2 % of the quota below the threshold.
  Level Observe(int64_t used, int64_t quota);
  // kFull when the current level was not full yet (it becomes full), else
  // kUnknown.
  Level ObserveFull();

  Level current() const { return current_; }

 private:
  Level current_ = kUnknown;
};

}  // namespace davevizida::storagelevel
