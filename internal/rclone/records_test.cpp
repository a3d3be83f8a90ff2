/*
 * Pins the JSON that goes to rclone and the decoding of what comes back, without starting a
 * daemon. Mount parameters are checked from a nearly empty request and from a full one, and errors
 * by whether they mean that nothing is mounted. Two records are converted in both directions to
 * show that keys agree and that absent counts stay absent.
 */
#include "internal/rclone/records.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testkit/matchers.h"

namespace davevizida::rclone {
namespace {

using base::Json;
using namespace std::chrono_literals;

TEST(MountRequestTest, ParamsSendWhatIsSetAndAlwaysTheObjects) {
  MountRequest bare;
  bare.Remote = "nimbo:a@b.c";
  bare.MountPoint = "/mnt/n";
  bare.CacheMode = "full";
  // Compared as text, which also fixes the order of the members and shows that "mountOpt" is sent
  // even when empty.
  EXPECT_EQ(base::Marshal(Params(bare)),
            R"({"fs":"nimbo:a@b.c","mountPoint":"/mnt/n","mountOpt":{},)"
            R"("vfsOpt":{"CacheMode":"full","NoModTime":false}})");

  MountRequest drive = bare;
  drive.MountType = "cmount";
  drive.VolumeName = "Nimbo";
  drive.CacheMaxAge = 1h;
  drive.CacheMaxSize = "10G";
  drive.CacheMinFreeSpace = "2G";
  drive.DirCacheTime = 10min;
  drive.WriteBack = 5s;
  drive.NoModTime = true;
  drive.DiskSpaceTotalSize = "1T";
  EXPECT_EQ(Params(drive), Json::parse(R"({
    "fs": "nimbo:a@b.c", "mountPoint": "/mnt/n", "mountType": "cmount",
    "mountOpt": {"VolumeName": "Nimbo"},
    "vfsOpt": {"CacheMode": "full", "CacheMaxAge": "1h0m0s", "CacheMaxSize": "10G",
               "CacheMinFreeSpace": "2G", "DirCacheTime": "10m0s", "WriteBack": "5s",
               "NoModTime": true, "DiskSpaceTotalSize": "1T"}})"));

  // Durations of 0 or less stay out.
  MountRequest negative = bare;
  // Zero is covered by the bare request above, whose output has no durations; this adds the
  // negative side.
  negative.WriteBack = -1s;
  EXPECT_FALSE(Params(negative)["vfsOpt"].contains("WriteBack"));
}

TEST(ErrorTest, TextAndNoVFS) {
  base::Error e = MakeError("vfs/queue", 500, "no VFS active and \"fs\" parameter not supplied");
  EXPECT_EQ(e.Text(), "rclone vfs/queue: no VFS active and \"fs\" parameter not supplied");
  // The wrapped error still yields the Error inside, so callers may add context without losing the
  // status.
  const Error* re = base::As<Error>(base::Wrap(e, "pending"));
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Status, 500);

  struct Case {
    base::Error err;
    bool noVFS;
  };
  // Each false case breaks one condition: the method lies outside "vfs/", the message is a
  // different one, the right words come in an error of another type, or there is no error at all.
  std::vector<Case> cases = {
      {e, true},
      {base::Wrap(e, "poll"), true},
      {MakeError("vfs/stats", 500, "no VFS active"), true},
      {MakeError("operations/list", 500, "no VFS active"), false},
      {MakeError("vfs/queue", 404, "couldn't find method \"vfs/queue\""), false},
      {base::New("rclone vfs/queue: no VFS active"), false},
      {base::Error(), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(IsNoVFS(tc.err), tc.noVFS) << tc.err.Text();
}

TEST(RecordsTest, QueueItemKeysBothWays) {
  // Every field differs from its default, so a key missed in either direction would show. -2.5 is
  // exact in binary, which makes comparing the doubles reliable.
  QueueItem q{"Docs/a.txt", 4, 100, -2.5, 1, true};
  EXPECT_EQ(base::Marshal(ToJSON(q)),
            R"({"name":"Docs/a.txt","id":4,"size":100,"expiry":-2.5,"tries":1,"uploading":true})");
  QueueItem back;
  ASSERT_OK(FromJSON(ToJSON(q), back));
  EXPECT_EQ(back, q);
}

TEST(RecordsTest, AboutKeepsAbsentCountsAbsent) {
  About a;
  // Covers both ways of being absent: "used" is null and "free" is missing.
  ASSERT_OK(FromJSON(Json::parse(R"({"total": 10, "used": null})"), a));
  EXPECT_EQ(a, (About{10, std::nullopt, std::nullopt}));
  EXPECT_EQ(base::Marshal(ToJSON(a)), R"({"total":10})");
  // A fraction is not accepted as a count: the decode fails instead of rounding 1.5.
  EXPECT_FALSE(FromJSON(Json::parse(R"({"free": 1.5})"), a).ok());
}

}  // namespace
}  // namespace davevizida::rclone
