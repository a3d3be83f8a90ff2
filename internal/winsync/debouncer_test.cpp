#include "internal/winsync/debouncer.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace davevizida::winsync {
namespace {

using namespace std::chrono_literals;

const base::Time t0 = base::Time::Unix(1767225600, 0);

class DebouncerTest : public ::testing::Test {
 protected:
  debouncer deb{2s, 300s};
};

TEST_F(DebouncerTest, TouchMergesCaseVariantsAndKeepsTheLatestCase) {
  deb.touch("A/b.txt", t0);
  deb.touch("a/B.txt", t0.Add(1s));
  EXPECT_EQ(deb.len(), 1u);
  EXPECT_EQ(deb.rels(), std::vector<std::string>{"a/B.txt"});
  EXPECT_EQ(deb.next(), t0.Add(3s));
  // NTFS's case variants are one entry too.
  deb.touch("ſ", t0);
  deb.touch("S", t0);
  EXPECT_EQ(deb.len(), 2u);
}

TEST_F(DebouncerTest, TouchHasNoUpperBound) {
  for (int i = 0; i < 1000; ++i) deb.touch("busy", t0.Add(i * 1s));
  EXPECT_EQ(deb.next(), t0.Add(1001s));
  EXPECT_TRUE(deb.due(t0.Add(1000s)).empty());
  EXPECT_EQ(deb.due(t0.Add(1001s)).size(), 1u);
}

TEST_F(DebouncerTest, RetryBacksOffAndAnEarlierDueWins) {
  struct Case {
    int attempts;
    base::Duration wait;
  };
  const std::vector<Case> cases = {{1, 4s},    {2, 8s},    {3, 16s},   {4, 32s},
                                   {5, 64s},   {6, 128s},  {7, 256s},  {8, 300s},
                                   {16, 300s}, {17, 300s}, {20, 300s}, {INT_MAX, 300s}};
  for (const Case& c : cases) {
    debouncer d(2s, 300s);
    d.retry("p", c.attempts, t0);
    auto due = d.due(t0.Add(c.wait));
    ASSERT_EQ(due.size(), 1u) << c.attempts;
    EXPECT_EQ(due[0], (debounced{"p", t0.Add(c.wait), c.attempts}));
    d.retry("p", c.attempts, t0);
    EXPECT_TRUE(d.due(t0.Add(c.wait - 1ns)).empty()) << c.attempts;
  }
  // A quiet time so long that doubling it overflows: the longest back-off.
  debouncer huge(base::Duration::max() / 3, 300s);
  huge.retry("p", 5, t0);
  EXPECT_EQ(huge.next(), t0.Add(300s));

  // Touched 1 s ago (due in 1 s): a retry's later due time changes nothing.
  deb.touch("p", t0.Add(-1s));
  deb.retry("p", 1, t0);
  EXPECT_EQ(deb.next(), t0.Add(1s));
  deb.retry("p", 20, t0);
  EXPECT_EQ(deb.next(), t0.Add(1s));
  auto due = deb.due(t0.Add(1s));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].retries, 0);

  // Waiting in a back-off, a change makes it due a quiet time later; the
  // retries stay.
  deb.retry("q", 7, t0);
  deb.touch("Q", t0.Add(10s));
  due = deb.due(t0.Add(12s));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], (debounced{"Q", t0.Add(12s), 7}));
}

TEST_F(DebouncerTest, DueTakesParentsFirstAndNextIsZeroWhenEmpty) {
  EXPECT_TRUE(deb.next().IsZero());
  for (std::string p : {"b/y", "a", "a/x/z", "a/x"}) deb.touch(p, t0);
  deb.touch("later", t0.Add(1s));
  auto due = deb.due(t0.Add(2s));
  std::vector<std::string> order;
  for (const debounced& d : due) order.push_back(d.rel);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a/x", "b/y", "a/x/z"}));
  EXPECT_EQ(deb.len(), 1u);
  EXPECT_EQ(deb.next(), t0.Add(3s));
  deb.expedite(t0.Add(2s));
  EXPECT_EQ(deb.due(t0.Add(2s)).size(), 1u);
  EXPECT_TRUE(deb.next().IsZero());
  EXPECT_EQ(deb.len(), 0u);
}

// Builds one FILE_NOTIFY_INFORMATION record (next offset patched by chain).
std::string record(std::u16string name, uint32_t action = 1, int64_t lengthOverride = -1) {
  std::string r(12, '\0');
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(4, action);
  put(8, lengthOverride >= 0 ? static_cast<uint32_t>(lengthOverride)
                             : static_cast<uint32_t>(name.size() * 2));
  for (char16_t u : name) {
    r.push_back(static_cast<char>(u & 0xFF));
    r.push_back(static_cast<char>(u >> 8));
  }
  while (r.size() % 4 != 0) r.push_back('\0');
  return r;
}

std::string chain(const std::vector<std::string>& records) {
  std::string out;
  for (size_t i = 0; i < records.size(); ++i) {
    std::string r = records[i];
    uint32_t next = i + 1 < records.size() ? static_cast<uint32_t>(r.size()) : 0;
    for (int b = 0; b < 4; ++b) r[b] = static_cast<char>((next >> (8 * b)) & 0xFF);
    out += r;
  }
  return out;
}

TEST(ParseNotificationsTest, Records) {
  using Paths = std::vector<std::string>;
  EXPECT_EQ(parseNotifications(""), Paths{});
  EXPECT_EQ(parseNotifications(std::string(11, '\0')), Paths{});
  EXPECT_EQ(parseNotifications(chain({record(u"sub\\file.txt")})), Paths{"sub/file.txt"});
  // Renames give both names; repeats stay; the action is not read.
  EXPECT_EQ(parseNotifications(chain({record(u"old", 4), record(u"new", 5), record(u"new", 3)})),
            (Paths{"old", "new", "new"}));
  // Non-ASCII, a surrogate pair, an unpaired surrogate.
  EXPECT_EQ(parseNotifications(chain({record(u"Äpfel\\日本"), record(u"\U0001F600.txt"),
                                      record(std::u16string(u"x") + char16_t(0xD800) + u"y")})),
            (Paths{"Äpfel/日本", "\U0001F600.txt", "x\uFFFDy"}));
  // An odd name length, or a name past the end, ends the list there.
  EXPECT_EQ(parseNotifications(chain({record(u"a"), record(u"bb", 1, 3), record(u"c")})),
            Paths{"a"});
  EXPECT_EQ(parseNotifications(chain({record(u"a"), record(u"b", 1, 0xFFFFFFFE)})), Paths{"a"});
  std::string cut = chain({record(u"a"), record(u"long-name")});
  cut.resize(cut.size() - 8);
  EXPECT_EQ(parseNotifications(cut), Paths{"a"});
  // A next offset past the end stops the walk without reading there.
  std::string far = record(u"a");
  for (int b = 0; b < 4; ++b) far[b] = static_cast<char>(0xFF);
  EXPECT_EQ(parseNotifications(far), Paths{"a"});
  // A NUL inside a name, or an element that names the folder itself or one
  // above it, is left out; the records after it are read.
  EXPECT_EQ(parseNotifications(
                chain({record(std::u16string(u"a") + char16_t(0) + u"b"), record(u"..\\Windows\\x"),
                       record(u"sub\\.\\y"), record(u".."), record(u"ok\\..x")})),
            Paths{"ok/..x"});
  // An empty name is a path too (the watched folder itself).
  EXPECT_EQ(parseNotifications(chain({record(u"")})), Paths{""});
}

TEST(ParseNotificationsTest, EveryPrefixOfAChainIsSafe) {
  std::string full = chain({record(u"one\\two"), record(u"three"), record(u"four")});
  for (size_t n = 0; n <= full.size(); ++n) {
    auto got = parseNotifications(std::string_view(full).substr(0, n));
    EXPECT_LE(got.size(), 3u);
  }
}

}  // namespace
}  // namespace davevizida::winsync
