/*
 * Checks the texts the agent shows: sizes, counts, error messages, retry and offline notices, and
 * the test for a drive letter. Most cases are tables of input and exact output, chosen at the
 * edges where rounding, grouping or prefix removal changes. The tests share no state and need no
 * agent or drive.
 */
#include <gtest/gtest.h>

#include <limits>

#include "internal/agent/errors.h"
#include "internal/agent/internal.h"
#include "internal/agent/mount_point.h"
#include "internal/base/time.h"

namespace davevizida::agent {
namespace {

using namespace std::chrono_literals;

TEST(HumanBytes, DecimalUnitsWithOneDecimal) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1050, "1.1 KB"},
      {999949, "999.9 KB"},
      {999950, "1.0 MB"},
      {123456789, "123.5 MB"},
      {1000000000000, "1.0 TB"},
      {std::numeric_limits<int64_t>::max(), "9.2 EB"},
      {-5, "-5 B"},
      {-2000, "-2000 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(HumanBytes(n), want) << n;
}

// -123 and -123456 make sure the sign is not counted as a digit, which would give "-,123". The
// smallest value has no positive counterpart in 64 bits, so code that negated it first would
// overflow.
TEST(HumanCount, GroupsOfThree) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {-1234, "-1,234"},
      {-123, "-123"},
      {-123456, "-123,456"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
      {std::numeric_limits<int64_t>::max(), "9,223,372,036,854,775,807"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(HumanCount(n), want) << n;
}

TEST(Errors, PendingUploadsAndConfig) {
  base::Error err = base::MakeError<PendingUploadsError>(3, 1500000);
  EXPECT_EQ(err.Text(), "3 file(s) (1.5 MB) have not finished uploading to Nimbo");
  // The lookup goes through a wrapper, as callers that add context to the error rely on.
  const auto* p = base::As<PendingUploadsError>(base::Wrap(err, "sign out"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Files, 3);
  EXPECT_EQ(p->Bytes, 1500000);

  base::Error cause = base::New("rclone is too old");
  base::Error config = base::MakeError<configError>(cause);
  EXPECT_EQ(config.Text(), "rclone is too old");
  // The wrapped cause must stay reachable through Unwrap, or comparing with the original error
  // would fail.
  EXPECT_TRUE(base::Is(config, cause));
  EXPECT_TRUE(isConfigError(base::Wrap(config, "start")));
  EXPECT_FALSE(isConfigError(cause));
}

TEST(UserMessage, Forms) {
  base::Error rc = base::MakeError<rclone::Error>("mount/mount", 500, "mount point busy");
  // Two layers of context disappear here because the rclone error's own message is used.
  EXPECT_EQ(userMessage(base::Wrap(base::Wrap(rc, "start drive"), "mount")),
            "Nimbo drive error: mount point busy");
  EXPECT_EQ(userMessage(base::New("contact Nimbo: contact Nimbo: timeout")),
            "contact Nimbo: timeout")
      << "only the first occurrence at the start goes";
  // The prefix is in the middle of this text, so nothing is removed.
  EXPECT_EQ(userMessage(base::New("read Nimbo storage info: contact Nimbo: x")),
            "read Nimbo storage info: contact Nimbo: x");
  EXPECT_EQ(userMessage(base::New("not signed in to Nimbo")), "not signed in to Nimbo");
}

TEST(Texts, RetryAndOffline) {
  base::Error err = base::New("contact Nimbo: no route to host");
  // 64 s splits into 1m4s, and 1500 ms shows that waits are rounded to whole seconds.
  const std::pair<base::Duration, std::string> waits[] = {
      {2s, "2s"}, {4s, "4s"}, {32s, "32s"}, {64s, "1m4s"}, {120s, "2m0s"}, {1500ms, "2s"},
  };
  for (const auto& [wait, text] : waits)
    EXPECT_EQ(retryMessage(err, wait), "no route to host \u2014 retrying in " + text);

  Stats stats;
  stats.Offline = true;
  EXPECT_EQ(offlineMessage(stats),
            "Can't reach Nimbo: files on this computer still open, and changes upload when the "
            "connection is back");
  // The 59 seconds show that the minute is cut, not rounded up. The expected text is built from
  // the local form of the same instant, so it holds in any time zone.
  stats.OfflineSince = base::Time::Date(2026, 3, 4, 9, 5, 59, 0, 3600);
  stats.OfflineReason = "no network";
  base::Time local = stats.OfflineSince.Local();
  char hhmm[6];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", local.Hour(), local.Minute());
  EXPECT_EQ(offlineMessage(stats), std::string("Can't reach Nimbo since ") + hhmm +
                                       ": files on this computer still open, and changes "
                                       "upload when the connection is back (no network)");
}

TEST(IsZovazLetter, ExactlyALetterAndAColon) {
  for (const char* yes : {"E:", "e:", "Z:", "a:"}) EXPECT_TRUE(IsZovazLetter(yes)) << yes;
  // "@" and "[" are the ASCII neighbours of "A" and "Z", so they catch a range that is off by one.
  // In UTF-8 "é:" is three bytes long.
  for (const char* no : {"", "E", "E:\\", "1:", "@:", "[:", "EE", "nimbo:", "é:"})
    EXPECT_FALSE(IsZovazLetter(no)) << no;
}

}  // namespace
}  // namespace davevizida::agent
