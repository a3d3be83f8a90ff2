/*
 * Exercises the logger from level parsing and record text through to files on disk that are
 * rotated, compressed and pruned. The format and level tests work in memory, through FormatRecord
 * and a Capture, while the rotation tests write into a temporary folder and read back the live log
 * together with the unpacked old files. They close the writer before reading its files, because
 * compression and pruning run on a background thread that Close joins. Size limits are tiny, so
 * that a few short records are enough to force a rotation.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/logging/logger.h"
#include "internal/logging/rotating_file.h"
#include "internal/testkit/child_processes.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LevelTest, ParseLevel) {
  // Only the four level words count. "warning" is no alias of "warn", and "-4" falls back to info
  // although it is the numeric value of kDebug.
  const std::pair<const char*, Level> cases[] = {
      {"debug", Level::kDebug}, {" DEBUG\t", Level::kDebug}, {"Info", Level::kInfo},
      {"warn", Level::kWarn},   {"WaRn", Level::kWarn},      {"error", Level::kError},
      {"", Level::kInfo},       {"warning", Level::kInfo},   {"verbose", Level::kInfo},
      {"-4", Level::kInfo},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseLevel(text), want) << text;

  ::setenv("DAVEVIZIDA_LOG_LEVEL", " error ", 1);
  EXPECT_EQ(LevelFromEnv(), Level::kError);
  ::unsetenv("DAVEVIZIDA_LOG_LEVEL");
  // With the variable gone the result is info, the same as for an empty text.
  EXPECT_EQ(LevelFromEnv(), Level::kInfo);
}

TEST(FormatTest, OneLinePerRecordWithQuotedValuesWhereNeeded) {
  // The 123456789 nanoseconds must come out as .123: the digits past the millisecond are cut off.
  base::Time t = base::Time::Unix(1767225600, 123456789);  // 2026-01-01 UTC
  std::string line = FormatRecord(t, Level::kWarn, "mount failed",
                                  {{"err", base::New("rclone: \"mount\" refused\nsee log")},
                                   {"path", "/plain/path"},
                                   {"empty", ""},
                                   {"eq", "a=b"},
                                   {"ok", true},
                                   {"n", int64_t{-42}},
                                   {"wait", std::chrono::milliseconds(1500)},
                                   {"none", base::Error()},
                                   {"ids", std::vector<std::string>{"a", "b"}},
                                   {"bad", std::string("x\xff")}});
  // The empty text is quoted so that the key does not look valueless, and the list is quoted for
  // the blank inside it, while <nil> needs no quotes. The byte 0xff is not valid UTF-8 and
  // therefore appears as the escape \xff.
  EXPECT_EQ(line,
            "time=2026-01-01T00:00:00.123Z level=WARN msg=\"mount failed\" "
            "err=\"rclone: \\\"mount\\\" refused\\nsee log\" path=/plain/path empty=\"\" "
            "eq=\"a=b\" ok=true n=-42 wait=1.5s none=<nil> ids=\"[a b]\" bad=\"x\\xff\"");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(FormatRecord(t, Level::kInfo, "started", {}),
            "time=2026-01-01T00:00:00.123Z level=INFO msg=started");
}

TEST(LoggerTest, LevelsWithAndDiscarding) {
  // The minimum is given because a Capture keeps debug records by default, and "hidden" has to be
  // dropped.
  Capture capture(Level::kInfo);
  Logger log = capture.logger();
  log.Debug("hidden");
  log.Info("shown", {{"k", 1}});
  // Pairs added by With stand between the message and the record's own pairs, hence root=r1 before
  // err=boom.
  log.With({{"root", "r1"}}).Error("failed", {{"err", base::New("boom")}});
  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=INFO msg=shown k=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=ERROR msg=failed root=r1 err=boom"), std::string::npos)
      << lines[1];
  // With returns a new logger and leaves log as it was. The ends_with check on this line would
  // fail if root=r1 had leaked into it.
  log.Log(Level::kWarn, "plain");
  // A vector built beforehand takes the other Log overload. The 90 seconds read as 1m30s, in Go's
  // form.
  std::vector<Field> built{{"a", 1}, {"b", std::chrono::seconds(90)}};
  log.Log(Level::kWarn, "built", built);
  lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[2].ends_with("level=WARN msg=plain")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("level=WARN msg=built a=1 b=1m30s")) << lines[3];
  EXPECT_TRUE(capture.Has("shown"));
  EXPECT_FALSE(capture.Has("hidden"));
  EXPECT_FALSE(log.Enabled(Level::kDebug));

  Logger none;  // discards, never crashes
  none.Error("nobody hears this", {{"err", base::New("x")}});
  EXPECT_FALSE(none.Enabled(Level::kError));
}

// Gives each rotation test a log path in a fresh temporary folder, plus helpers to list and unpack
// the old files.
class RotationTest : public ::testing::Test {
 protected:
  // Returns whatever lies beside the live log, including names the writer itself would not count
  // as backups. Stamps have a fixed width with the largest unit first, so sorting by path puts
  // real backups oldest first. The folder must exist, or the iterator throws.
  std::vector<fs::path> Backups() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != "davevizida.log") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // gzread gives 0 at the end of the data and a negative number on an error, so the final n tells
  // a complete archive from a damaged one. zlib also passes plain files through unchanged, so a
  // good read alone does not prove compression; the tests check the .gz name for that.
  static std::string Gunzip(const fs::path& p) {
    gzFile gz = ::gzopen(p.c_str(), "rb");
    EXPECT_NE(gz, nullptr) << p;
    std::string out;
    char buf[65536];
    int n;
    while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << p;
    ::gzclose(gz);
    return out;
  }

  // The three members are initialized in this order and each builds on the one before, so they
  // must not be rearranged.
  testkit::TempDir tmp_;
  // Not there yet: the log makes its folder.
  fs::path dir_ = tmp_.file("logs");
  std::string path_ = (dir_ / "davevizida.log").string();
};

TEST_F(RotationTest, ConcurrentWritersLoseNoRecordAcrossRotations) {
  // A record takes 112 to 114 bytes with its line break, so the 3200 records come to about 364,000
  // bytes. At 65,536 bytes a file that needs at least six files, which means five rotations. The
  // limit of 100 backups keeps pruning from removing records that are counted later.
  constexpr int kThreads = 8, kEach = 400;
  auto file = std::make_shared<RotatingFile>(
      RotatingFile::Options{.Path = path_, .MaxBytes = 64 * 1024, .MaxBackups = 100});
  Opened opened = NewOn(file, false, Level::kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run. The rest is captured by
    // reference and stays valid until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        opened.logger.Info("record", {{"thread", t}, {"seq", i}, {"pad", std::string(40, 'p')}});
    });
  }
  for (auto& th : threads) th.join();
  // Waits for the background compression; without it some old files could still be plain or half
  // done when they are listed.
  ASSERT_FALSE(opened.file->Close());

  std::vector<fs::path> backups = Backups();
  ASSERT_GE(backups.size(), 5u) << "the test must cross several rotations";
  std::string all;
  for (const fs::path& b : backups) {
    ASSERT_TRUE(b.string().ends_with(".log.gz")) << b;
    std::string text = Gunzip(b);
    // The limit holds for the unpacked size, since Write rotates before a record would take the
    // file past it.
    EXPECT_LE(text.size(), 64u * 1024) << b;
    all += text;
  }
  std::string current = *config::ReadFile(path_);
  EXPECT_LE(current.size(), 64u * 1024);
  all += current;

  std::set<std::pair<int, int>> seen;
  std::istringstream lines(all);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    // time=<stamp> level=INFO msg=record thread=<t> seq=<i> pad=ppp...
    int thread = -1, seq = -1, padStart = 0, end = 0;
    char stamp[64];
    // %n is not counted in the result, so a full match gives 3. If "pad=" is missing, the result
    // is still 3 but padStart stays 0, and the check of the padding below then fails.
    int fields =
        std::sscanf(line.c_str(), "time=%63s level=INFO msg=record thread=%d seq=%d pad=%n", stamp,
                    &thread, &seq, &padStart);
    ASSERT_EQ(fields, 3) << "torn record: " << line;
    end = padStart;
    while (end < static_cast<int>(line.size()) && line[end] == 'p') ++end;
    // Exactly 40 letters up to the end of the line: a record cut short gives fewer, and one with
    // another spliced into it leaves text over.
    ASSERT_TRUE(end - padStart == 40 && end == static_cast<int>(line.size()))
        << "torn record: " << line;
    EXPECT_TRUE(seen.insert({thread, seq}).second) << "twice: " << line;
    ++count;
  }
  // The count of lines and the count of distinct pairs must both be 3200, which rules out losses
  // and repeats together.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(RotationTest, WritersInSeveralProcessesShareOneLogWithoutLoss) {
  constexpr int kProcesses = 3, kEach = 600;
  EXPECT_TRUE(testkit::RunInChildren(kProcesses, [&](int p) {
    // Each run builds its own writer, so the mutex inside RotatingFile is no help between them.
    // They coordinate only through flock on the log file and the check that the path still names
    // the open file.
    RotatingFile file({.Path = path_, .MaxBytes = 16 * 1024, .MaxBackups = 1000});
    // Errors are counted and handed back as the return value, because a gtest failure recorded in
    // a child process would not reach the parent.
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      std::string record =
          "p" + std::to_string(p) + " " + std::to_string(i) + " " + std::string(30, 'x') + "\n";
      if (file.Write(record)) ++failures;
    }
    if (file.Close()) ++failures;
    return failures == 0;
  }));
  // The live file is put before the older ones, which does no harm: the records are compared as a
  // set, not in order.
  std::string all = *config::ReadFile(path_);
  for (const fs::path& b : Backups()) {
    ASSERT_TRUE(b.string().ends_with(".log.gz")) << b;
    all += Gunzip(b);
  }
  std::set<std::string> seen;
  std::istringstream lines(all);
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(line.ends_with(std::string(30, 'x'))) << "torn record: " << line;
    EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
  }
  // 3 writers times 600 records gives 1800 distinct lines, about 68,000 bytes against a limit of
  // 16,384 per file.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kEach));
}

TEST_F(RotationTest, KeepsAtMostTheNewestBackupsCompressed) {
  RotatingFile file({.Path = path_, .MaxBytes = 100, .MaxBackups = 5});
  // Each record fills a file, so every write after the first rotates.
  for (int i = 0; i < 9; ++i) {
    // A record has 90 bytes. The first fits, and the next would make 180, over the limit of 100,
    // so it goes to a new file.
    std::string record = "record " + std::to_string(i) + " " + std::string(80, 'x') + "\n";
    ASSERT_FALSE(file.Write(record));
  }
  // Pruning runs in the background, so more than five old files may exist until Close has waited
  // for the last pass.
  ASSERT_FALSE(file.Close());
  std::vector<fs::path> backups = Backups();
  ASSERT_EQ(backups.size(), 5u);
  for (size_t i = 0; i < backups.size(); ++i) {
    EXPECT_TRUE(backups[i].filename().string().starts_with("davevizida-")) << backups[i];
    // Nine records cause eight rotations, which move records 0 to 7 away. The newest five are 3 to
    // 7, so backup i holds record i + 3, and record 8 stays in the live file.
    EXPECT_TRUE(base::HasPrefix(Gunzip(backups[i]), "record " + std::to_string(i + 3) + " "))
        << "the oldest were removed: " << backups[i];
  }
  EXPECT_TRUE(base::HasPrefix(*config::ReadFile(path_), "record 8 "));
}

TEST_F(RotationTest, OversizedRecordIsWrittenAloneNotDropped) {
  RotatingFile file({.Path = path_, .MaxBytes = 50, .MaxBackups = 5});
  ASSERT_FALSE(file.Write("small\n"));
  std::string big(200, 'B');
  // 6 + 201 bytes exceed 50, so "small" is rotated away first. The size check is skipped for an
  // empty file, so the big record then goes in whole, and "after" rotates it away in turn.
  ASSERT_FALSE(file.Write(big + "\n"));
  ASSERT_FALSE(file.Write("after\n"));
  ASSERT_FALSE(file.Close());
  EXPECT_EQ(*config::ReadFile(path_), "after\n");
  std::string all;
  for (const fs::path& b : Backups()) all += Gunzip(b);
  // The joined text also proves the order: rotations within one millisecond get rising stamps, so
  // sorting by name keeps the order of writing.
  EXPECT_EQ(all, "small\n" + big + "\n");
}

TEST_F(RotationTest, LeftoverUncompressedBackupIsCompressedOnOpen) {
  fs::create_directories(dir_);
  fs::path left = dir_ / "davevizida-2026-01-01T00-00-00.000.log";
  ASSERT_FALSE(config::WriteFileAtomic(left.string(), "from before\n", 0600));
  {
    // Nothing is written here. The constructor finds the leftover and starts the compressor, and
    // Close waits for it to finish.
    RotatingFile file({.Path = path_, .MaxBytes = 1000, .MaxBackups = 5});
    ASSERT_FALSE(file.Close());
  }
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(Gunzip(left.string() + ".gz"), "from before\n");
}

TEST_F(RotationTest, OldFileFromAClockFarAheadDoesNotStallRotation) {
  // Left by a run whose clock was set centuries ahead; the next old file
  // must still sort after it, and the writer must not walk there in steps.
  fs::create_directories(dir_);
  // Only the name matters; the file is empty and is not unpacked.
  fs::path ahead = dir_ / "davevizida-2999-12-31T23-59-59.998.log.gz";
  ASSERT_FALSE(config::WriteFileAtomic(ahead.string(), "", 0600));
  // 13 + 14 bytes exceed 20, so the second and third writes each rotate. The first old file takes
  // the newest stamp plus one millisecond, .998 to .999, and the next carries over into the year
  // 3000.
  RotatingFile file({.Path = path_, .MaxBytes = 20, .MaxBackups = 5});
  ASSERT_FALSE(file.Write("first record\n"));
  ASSERT_FALSE(file.Write("second record\n"));
  ASSERT_FALSE(file.Write("third record\n"));
  ASSERT_FALSE(file.Close());
  std::vector<fs::path> backups = Backups();
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(backups[0], ahead);
  EXPECT_EQ(backups[1].filename(), "davevizida-2999-12-31T23-59-59.999.log.gz");
  EXPECT_EQ(Gunzip(backups[1]), "first record\n");
  EXPECT_EQ(backups[2].filename(), "davevizida-3000-01-01T00-00-00.000.log.gz");
  EXPECT_EQ(Gunzip(backups[2]), "second record\n");
  EXPECT_EQ(*config::ReadFile(path_), "third record\n");
}

// Files with the log's name and no stamp of ours in it are not backups: kept
// as the newest, they made pruning delete every real one.
TEST_F(RotationTest, OddNamesAreLeftAloneAndNotCounted) {
  fs::create_directories(dir_);
  // The first name has the last possible stamp and the second sorts after it, so both are refused.
  // The third has a month 13. The fourth has the right length, but its month has one digit and its
  // fraction four, so it does not read back as itself.
  const std::vector<std::string> odd = {
      "davevizida-9999-12-31T23-59-59.999.log",
      "davevizida-zzzzzzzzzzzzzzzzzzzzzzz.log",
      "davevizida-2026-13-01T00-00-00.000.log.gz",
      "davevizida-2026-1-01T00-00-00.0000.log",
  };
  for (const std::string& name : odd)
    ASSERT_FALSE(config::WriteFileAtomic((dir_ / name).string(), "not ours\n", 0600));
  RotatingFile file({.Path = path_, .MaxBytes = 20, .MaxBackups = 2});
  // Each record has 16 bytes and two exceed 20, so five records leave 0 to 3 as old files. With a
  // limit of two, 2 and 3 remain; had the odd names been counted, they would have taken up those
  // places.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(file.Write("record " + std::to_string(i) + " 123456\n"));
  ASSERT_FALSE(file.Close());
  std::vector<std::string> real;
  for (const fs::path& b : Backups()) {
    const std::string name = b.filename().string();
    if (std::find(odd.begin(), odd.end(), name) != odd.end()) {
      EXPECT_EQ(*config::ReadFile(b.string()), "not ours\n") << name;
    } else {
      real.push_back(Gunzip(b));
    }
  }
  EXPECT_EQ(real, (std::vector<std::string>{"record 2 123456\n", "record 3 123456\n"}));
  for (const std::string& name : odd) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
}

// A compressor killed half-way leaves "<old file>.gz.tmp<pid>"; the next start
// removes it, unless a live compressor holds it or it is newer than the start.
TEST_F(RotationTest, KilledCompressorsTemporariesGoAtTheNextStart) {
  fs::create_directories(dir_);
  const fs::path stale = dir_ / "davevizida-2026-01-01T00-00-00.000.log.gz.tmp4242";
  const fs::path held = dir_ / "davevizida-2026-01-02T00-00-00.000.log.gz.tmp4243";
  const fs::path fresh = dir_ / "davevizida-2026-01-03T00-00-00.000.log.gz.tmp4244";
  // Differs from the stale one in its stem, which is not this log's, so it must survive even
  // though it is old and unlocked.
  const fs::path other = dir_ / "other-2026-01-01T00-00-00.000.log.gz.tmp4245";
  const timespec hourAgo{::time(nullptr) - 3600, 0};
  // utimensat takes the access time first and the modification time second.
  const timespec times[2] = {hourAgo, hourAgo};
  for (const fs::path& p : {stale, held, fresh, other}) {
    ASSERT_FALSE(config::WriteFileAtomic(p.string(), "half an archive", 0600));
    if (p != fresh) {
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
  }
  // Plays the live compressor. A flock belongs to the open file description, so it also blocks
  // another open of the same file within this process. It is released only after the writer below
  // is gone.
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  {
    RotatingFile file({.Path = path_, .MaxBytes = 1000, .MaxBackups = 5});
    ASSERT_FALSE(file.Close());
  }
  ::close(fd);
  EXPECT_FALSE(fs::exists(stale));
  for (const fs::path& p : {held, fresh, other}) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(RotationTest, OldFilesAreNamedInUTCAfterTheGivenClock) {
  // 2026-12-18 20:44:05.123 at +01:00, so the name shows 19:44 UTC.
  testkit::FakeClock clock(base::Time::Unix(1797623045, 123456789, 3600));
  // The writer keeps only a pointer to the clock, so the clock is declared first and outlives it.
  RotatingFile file({.Path = path_, .MaxBytes = 20, .MaxBackups = 5, .Clock = &clock});
  ASSERT_FALSE(file.Write("first record\n"));
  ASSERT_FALSE(file.Write("second record\n"));  // rotates the first away
  ASSERT_FALSE(file.Write("third record\n"));   // same instant: a millisecond on
  clock.Advance(std::chrono::hours(24 * 365));
  // This write rotates "third record" away, so that file is stamped a year later although its
  // record was written before the clock moved: the name tells the time of rotation.
  ASSERT_FALSE(file.Write("fourth record\n"));
  ASSERT_FALSE(file.Close());
  std::vector<std::string> names;
  for (const fs::path& b : Backups()) names.push_back(b.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "davevizida-2026-12-18T19-44-05.123.log.gz",
                       "davevizida-2026-12-18T19-44-05.124.log.gz",
                       "davevizida-2027-12-18T19-44-05.123.log.gz",
                   }));
  EXPECT_EQ(*config::ReadFile(path_), "fourth record\n");
}

TEST_F(RotationTest, NewLogFileIsPrivateAndOpenedAtTheFirstRecord) {
  Opened opened = New(path_, false, Level::kDebug);
  EXPECT_FALSE(fs::exists(path_));
  opened.logger.Debug("hello", {{"path", "/x y"}});
  ASSERT_FALSE(opened.file->Close());
  std::string text = *config::ReadFile(path_);
  EXPECT_NE(text.find("level=DEBUG msg=hello path=\"/x y\"\n"), std::string::npos) << text;
  // Mode 0600, read and write for the owner alone; the mask leaves out the file type and compares
  // just the permission bits.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(opened.file->options().MaxBytes, 5 * 1048576);
  EXPECT_EQ(opened.file->options().MaxBackups, 5);
}

TEST_F(RotationTest, CopyToStandardError) {
  Opened opened = New(path_, true, Level::kInfo);
  ::testing::internal::CaptureStderr();
  opened.logger.Info("to both", {{"k", "v"}});
  // Read before Close, so the copy must reach standard error by the time Info returns and cannot
  // depend on closing to flush it.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(opened.file->Close());
  EXPECT_NE(err.find("msg=\"to both\" k=v\n"), std::string::npos) << err;
  EXPECT_NE(config::ReadFile(path_)->find("msg=\"to both\" k=v\n"), std::string::npos);
}

}  // namespace
}  // namespace davevizida::logging
