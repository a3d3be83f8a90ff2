// Moves and opened placeholders carried by the product's loop over the real
// engine and client against the local OpenStack Swift, with what the store
// will not do on demand made by the lossy decorator: a folder move that
// stops half way, a download cut short, an object replaced under an open.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/cloud_sim.h"
#include "internal/testkit/matchers.h"
#include "internal/winsync/names.h"
#include "internal/winsync/syncer.h"
#include "internal/winsync/testing/swift_loop_test.h"

namespace davevizida::winsync {
namespace {

namespace pf = platform;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;

class RemoteSwiftTest : public swiftLoopTest {
 protected:
  void SetUp() override {
    swiftLoopTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    explorer.emplace(*l->w.sim, 5150);
  }
  void TearDown() override {
    explorer.reset();
    swiftLoopTest::TearDown();
  }
  std::string win(std::string_view rel) { return windowsPath(kWorldRoot, rel); }
  pf::SimPlaceholderState state(std::string_view rel) {
    auto st = l->w.sim->State(win(rel));
    return st ? *st : pf::SimPlaceholderState{};
  }
  // The bytes the local file holds in [start, end).
  std::string localBytes(std::string_view rel, int64_t start, int64_t end) {
    std::string out(static_cast<size_t>(end - start), '\0');
    int fd = ::open(l->local(rel).c_str(), O_RDONLY);
    if (fd < 0) return "";
    ssize_t n = ::pread(fd, out.data(), out.size(), start);
    ::close(fd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  static std::string content(size_t n, char salt) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096 + salt) % 26);
    return s;
  }

  std::optional<pf::SimProgram> explorer;
};

// The engine moves a folder object by object, copies first, then deletes
// the sources. Cut short among the deletions, Nimbo holds the whole new tree
// and part of the old one; the move is refused, so Windows keeps the old
// name, and a full reconcile brings the folder in step with Nimbo: every
// file can still be read.
TEST_F(RemoteSwiftTest, AFolderMoveCutShortAsksForAFullReconcileAndLosesNothing) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Sub/c.txt", "sea"}, {"a.txt", "alpha"}, {"b.txt", "beta"}};
  for (const auto& [rel, data] : files) put("Tree/" + rel, data);
  start();
  // Sources go in listing order: Sub/c.txt and a.txt before b.txt.
  l->store->FailDeletes("Tree/b.txt", 1, base::ErrDeadlineExceeded);
  base::Time fullBefore = l->loop->lastFull;

  EXPECT_TRUE(explorer->Move(win("Tree"), win("Moved")));
  EXPECT_TRUE(state("Tree/b.txt").placeholder);
  for (const auto& [rel, data] : files) EXPECT_EQ(get("Moved/" + rel), data) << rel;
  EXPECT_EQ(get("Tree/b.txt"), "beta");
  EXPECT_EQ(get("Tree/a.txt"), "");

  ASSERT_TRUE(l->openGate(*prov));
  ASSERT_TRUE(l->advance(61s));
  ASSERT_TRUE(l->quietDown());
  EXPECT_TRUE(fullBefore.Before(l->loop->lastFull)) << "no full reconcile ran";
  for (const auto& [rel, data] : files) {
    auto read = explorer->ReadAll(win("Moved/" + rel));
    ASSERT_TRUE(read.has_value()) << rel << ": " << read.error();
    EXPECT_EQ(*read, data) << rel;
  }
  auto kept = explorer->ReadAll(win("Tree/b.txt"));
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(*kept, "beta");
  EXPECT_FALSE(state("Tree/a.txt").placeholder);  // gone in Nimbo, so gone here
}

// Every GET of the file breaks off after 3.5 MiB: the read fails, the
// placeholder never counts as whole and holds only bytes of the file; once
// Nimbo answers in full again, the next read gets all of it.
TEST_F(RemoteSwiftTest, ADownloadCutShortNeverEndsAsAWholeFile) {
  const std::string data = content(6 * kMiB + 1000, 3);
  put("big.bin", data);
  start();
  l->store->CutGets("big.bin", 7 * kMiB / 2);

  pf::SimProgram reader(*l->w.sim, 6160);
  auto got = reader.ReadAll(win("big.bin"));
  if (got) {
    // Only a retry that fetched the rest anew may end it, with every byte.
    EXPECT_TRUE(*got == data);
  }
  pf::SimPlaceholderState st = state("big.bin");
  if (!got) {
    EXPECT_LT(st.onDisk, static_cast<int64_t>(data.size()));
  }
  for (auto [start, end] : st.ranges)
    EXPECT_TRUE(localBytes("big.bin", start, end) == data.substr(start, end - start))
        << "bytes [" << start << ", " << end << ")";

  l->store->CutGets("big.bin", 0);
  auto again = reader.ReadAll(win("big.bin"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(*again == data);
  st = state("big.bin");
  EXPECT_EQ(st.onDisk, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(st.inSync);
}

// Replaced in Nimbo after the last poll, before the open, with content of
// the same size: the open fails as not in sync, the placeholder is brought
// to the new version, and the next open reads the new version whole.
TEST_F(RemoteSwiftTest, AnObjectReplacedBeforeTheOpenIsRefreshedAndReadAnew) {
  const std::string first = content(5 * kMiB, 1);
  const std::string second = content(5 * kMiB, 2);
  put("note.bin", first);
  start();
  put("note.bin", second);

  pf::SimProgram reader(*l->w.sim, 6160);
  auto opened = reader.ReadAll(win("note.bin"));
  if (opened) {
    EXPECT_TRUE(*opened == second) << "bytes of the old version";
  } else {
    EXPECT_EQ(pf::Win32Number(opened.error()), pf::win32::kCloudFileNotInSync);
    EXPECT_TRUE(l->eventually(
        [&] { return l->w.logs.Has("updated a file changed elsewhere as it was opened"); }));
  }
  auto next = reader.ReadAll(win("note.bin"));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(*next == second);
  EXPECT_TRUE(state("note.bin").inSync);
}

}  // namespace
}  // namespace davevizida::winsync
