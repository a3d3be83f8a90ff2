/*
 * Pins down the JSON form of Status and the arithmetic behind its storage level. The JSON tests go
 * through base::Marshal and base::ParseJson, so they cover the text a client sees as well as the
 * two conversion functions. The rest build a Status by hand and check its derived values.
 */
#include <gtest/gtest.h>

#include "internal/agent/internal.h"
#include "internal/agent/status.h"
#include "internal/base/json.h"

namespace davevizida::agent {
namespace {

TEST(Status, JSONKeysInOrderAndOmittedWhenEmpty) {
  Status s;
  s.State = kStateStopped;
  s.Version = "3.2.3";
  // The last argument is the zone offset in seconds: 3600 appears as +01:00 in the expected text.
  s.Since = base::Time::Date(2026, 12, 19, 6, 30, 15, 123456789, 3600);
  // Zero counts such as uploads_queued are still written, while transfers, deletes_failed and the
  // false flags vanish. Comparing the whole text also fixes the key order.
  EXPECT_EQ(base::Marshal(ToJSON(s)),
            R"({"state":"stopped","uploads_queued":0,"uploads_in_progress":0,"pending_bytes":0,)"
            R"("errored_files":0,"version":"3.2.3","since":"2026-12-19T06:30:15.123456789+01:00",)"
            R"("deletes_queued":0,"deletes_done":0})");

  // The numbers differ from field to field, so two swapped keys would show up in the round trip
  // below. They need not make sense together: 9 deletions done out of 8 is fine here, as neither
  // direction checks it.
  s.Email = "ana@example.com";
  s.MountPoint = "Z:";
  s.UploadsQueued = 1;
  s.UploadsInProgress = 2;
  s.PendingBytes = 3;
  s.ErroredFiles = 4;
  s.Transfers = 5;
  s.QuotaBytes = 6;
  s.UsedBytes = 7;
  s.CacheOutOfSpace = true;
  s.Message = "m";
  s.Backend = "rclone 1.67.0";
  s.DeletesQueued = 8;
  s.DeletesDone = 9;
  s.DeletesFailed = 10;
  s.StorageFull = true;
  s.StorageLevel = "full";
  std::vector<std::string> keys;
  // Held in a variable so that it outlives the loop over its items.
  base::Json full = ToJSON(s);
  for (const auto& [k, v] : full.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state",
                                            "email",
                                            "mount_point",
                                            "uploads_queued",
                                            "uploads_in_progress",
                                            "pending_bytes",
                                            "errored_files",
                                            "transfers",
                                            "quota_bytes",
                                            "used_bytes",
                                            "cache_out_of_space",
                                            "message",
                                            "version",
                                            "backend",
                                            "since",
                                            "deletes_queued",
                                            "deletes_done",
                                            "deletes_failed",
                                            "storage_full",
                                            "storage_level"}));

  Status back;
  // An error tests as true, so ASSERT_FALSE means the read succeeded.
  ASSERT_FALSE(FromJSON(*base::ParseJson(base::Marshal(ToJSON(s))), back));
  EXPECT_EQ(back, s) << "the reader takes back what the writer wrote, offset included";
}

TEST(Status, BadBytesNeverThrow) {
  // Go writes each bad byte as the escape of U+FFFD.
  Status s;
  s.State = kStateRetrying;
  // The bytes ff and fe never occur in valid UTF-8. Each one must give its own replacement, and
  // the angle brackets must come out escaped too.
  s.Message = "can't open \xff\xfe<x>";
  std::string text = base::Marshal(ToJSON(s));
  EXPECT_NE(text.find("can't open \\ufffd\\ufffd\\u003cx\\u003e"), std::string::npos) << text;
}

TEST(Status, ReaderIsLenientButTyped) {
  Status s;
  // An unknown key is skipped, and null for a text is accepted and leaves it empty.
  ASSERT_FALSE(FromJSON(*base::ParseJson(R"({"state":"mounted","extra":[1],"email":null})"), s));
  EXPECT_EQ(s.State, kStateMounted);
  EXPECT_EQ(s.Email, "");
  // A number in quotes is an error and is not converted, and a time must parse.
  EXPECT_TRUE(FromJSON(*base::ParseJson(R"({"state":"mounted","uploads_queued":"3"})"), s));
  EXPECT_TRUE(FromJSON(*base::ParseJson(R"({"state":"mounted","since":"yesterday"})"), s));
}

TEST(Status, UpAndCounts) {
  EXPECT_TRUE(kStateMounted.Up());
  EXPECT_TRUE(kStateReconnecting.Up());
  // The six states in which nothing is presented as usable.
  for (const State& s : {kStateRetrying, kStateStarting, kStateStopped, kStateStopping,
                         kStateSignedOut, kStateNeedsLogin})
    EXPECT_FALSE(s.Up()) << s.String();
  Status st;
  st.UploadsQueued = 2;
  st.UploadsInProgress = 3;
  st.DeletesQueued = 10;
  st.DeletesDone = 4;
  EXPECT_EQ(st.Pending(), 5);
  EXPECT_EQ(st.Deleting(), 6);
}

TEST(Status, LevelAndUsage) {
  Status s;
  // A fresh Status has a quota of 0, which gives the unknown level.
  EXPECT_EQ(s.Level(), storagelevel::kUnknown);
  s.StorageFull = true;
  EXPECT_EQ(s.Level(), storagelevel::kFull) << "a refusal is full even without a quota";

  // The flag set above carries into this call and the next, so the order of the steps matters.
  applyUsage(s, 985, 1000);
  EXPECT_TRUE(s.StorageFull) << "985 + 2 % of 1000 still reaches the quota";
  EXPECT_EQ(s.StorageLevel, "full");
  // 979 + 20 is 999, just short of the quota, so the flag falls. The level is then taken from the
  // plain 979, without the slack.
  applyUsage(s, 979, 1000);
  EXPECT_FALSE(s.StorageFull);
  EXPECT_EQ(s.StorageLevel, "warn_95");
  EXPECT_EQ(s.UsedBytes, 979);
  EXPECT_EQ(s.QuotaBytes, 1000);

  Status none;
  // An unknown level has an empty name, which ToJSON leaves out.
  applyUsage(none, 500, 0);
  EXPECT_EQ(none.StorageLevel, "");
}

}  // namespace
}  // namespace davevizida::agent
