/*
 * Tests the level names, the percent arithmetic and the Notifier built on them. The tables
 * concentrate on readings just below and at a threshold, and on counts near the 64-bit limit. The
 * Notifier tests feed several readings to one object, so the order of their steps matters.
 */
#include "internal/storagelevel/level.h"

#include <gtest/gtest.h>

#include <limits>

namespace davevizida::storagelevel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Level, NamesRoundTrip) {
  for (Level l : {kOK, kWarn80, kWarn90, kWarn95, kFull}) EXPECT_EQ(Parse(String(l)), l);
  EXPECT_EQ(String(kUnknown), "");
  EXPECT_EQ(String(static_cast<Level>(6)), "");
  EXPECT_EQ(String(static_cast<Level>(-1)), "");
  EXPECT_EQ(Parse("warn_80"), kWarn80);
  EXPECT_EQ(Parse("WARN_80"), kUnknown);
  EXPECT_EQ(Parse(""), kUnknown);
}

TEST(Level, PercentAndOf) {
  struct Case {
    int64_t used, quota, percent;
    Level level;
  };
  // Remainders are dropped, so 799 of 1000 is 79 and stays ok. kMax of 10 saturates at kMax, and
  // 92233720368547759 is the smallest count whose product with 100 exceeds 64 bits.
  const Case cases[] = {
      {950, 1000, 95, kWarn95},
      {0, 0, 0, kUnknown},
      {5, -1, 0, kUnknown},
      {-5, 1000, 0, kOK},
      {799, 1000, 79, kOK},
      {800, 1000, 80, kWarn80},
      {899, 1000, 89, kWarn80},
      {900, 1000, 90, kWarn90},
      {999, 1000, 99, kWarn95},
      {1000, 1000, 100, kFull},
      {2000, 1000, 200, kFull},
      // Where use × 100 no longer fits in 64 bits the percent stays exact.
      {kMax, kMax, 100, kFull},
      {kMax - 1, kMax, 99, kWarn95},
      {kMax / 2, kMax, 49, kOK},
      {kMax, 10, kMax, kFull},
      {92233720368547759, 100000000000000000, 92, kWarn90},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Percent(c.used, c.quota), c.percent) << c.used << " of " << c.quota;
    EXPECT_EQ(Of(c.used, c.quota), c.level) << c.used << " of " << c.quota;
  }
}

TEST(Notifier, AnnouncesEachRiseOnceAndFallsOnlyPastTheSlack) {
  Notifier n;
  struct Step {
    int64_t used;
    Level announced;
    Level current;
  };
  // With a quota of 1000 the slack is 20. From warn_90, 890 is judged as 910 and holds the level,
  // while 870 is judged as 890 and falls to warn_80. From full, 979 becomes 999, just short of the
  // quota, so the level drops.
  const Step steps[] = {
      {850, kWarn80, kWarn80},  {850, kUnknown, kWarn80},
      {910, kWarn90, kWarn90},  {890, kUnknown, kWarn90},  // 89 % + 2 % still reaches 90 %
      {870, kUnknown, kWarn80},                            // 87 % + 2 % does not
      {900, kWarn90, kWarn90},  {100, kUnknown, kOK},
      {1000, kFull, kFull},     {985, kUnknown, kFull},  // 98.5 % + 2 % reaches the quota
      {979, kUnknown, kWarn95},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(n.Observe(s.used, 1000), s.announced) << s.used;
    EXPECT_EQ(n.current(), s.current) << s.used;
  }
}

TEST(Notifier, UnknownQuotaChangesNothing) {
  Notifier n;
  EXPECT_EQ(n.Observe(500, 0), kUnknown);
  EXPECT_EQ(n.current(), kUnknown);
  EXPECT_EQ(n.Observe(10, 1000), kUnknown) << "the first reading sets ok without announcing it";
  EXPECT_EQ(n.current(), kOK);
}

TEST(Notifier, FullOnlyOnce) {
  Notifier n(kWarn90);
  EXPECT_EQ(n.ObserveFull(), kFull);
  EXPECT_EQ(n.ObserveFull(), kUnknown);
  // Both ways of becoming full share the current level, so a full reading after ObserveFull is not
  // announced again.
  EXPECT_EQ(n.Observe(1000, 1000), kUnknown);
  // Near the largest counts the 2 % slack saturates instead of wrapping.
  Notifier big(kFull);
  // This reading alone is 99 %, below full; only the raised count, capped at kMax, reaches the
  // quota and keeps the level.
  EXPECT_EQ(big.Observe(kMax - 1, kMax), kUnknown);
  EXPECT_EQ(big.current(), kFull);
}

}  // namespace
}  // namespace davevizida::storagelevel
