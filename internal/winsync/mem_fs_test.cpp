#include "internal/winsync/testing/mem_fs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/winsync/testing/plan_fixtures.h"

namespace davevizida::winsync {
namespace {

using namespace fixtures;

std::vector<std::string> paths(const std::vector<LocalEntry>& list) {
  std::vector<std::string> out;
  for (const LocalEntry& e : list) out.push_back(e.Path);
  return out;
}

// The double keeps the contract of Scan and Lookup that the planner's tests
// and benchmarks rely on.
TEST(MemFSTest, ScanAndLookupKeepTheirContract) {
  memFS fs;
  LocalEntry link = plainFolder("Docs/Link");
  link.Foreign = true;
  for (LocalEntry e : {folder("Docs", "d", "folder"), file("Docs/b.txt", "b", "h"),
                       dirty(folder("Docs/Sub", "s", "folder")), file("Docs/Sub/c", "c", "h"), link,
                       plainFile("Docs/Link/inside"), folder("Docs2", "d2", "folder"),
                       file("Docs2/x", "x", "h"), plainFile("top")})
    fs.Put(e);

  auto all = fs.Scan("");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(paths(*all), (std::vector<std::string>{"Docs", "Docs2", "top", "Docs/Link", "Docs/Sub",
                                                   "Docs/b.txt", "Docs2/x", "Docs/Sub/c"}));
  for (const LocalEntry& e : *all) EXPECT_FALSE(e.Dirty) << e.Path;

  auto docs = fs.Scan("docs");
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(paths(*docs), (std::vector<std::string>{"Docs", "Docs/Link", "Docs/Sub", "Docs/b.txt",
                                                    "Docs/Sub/c"}));
  auto one = fs.Scan("DOCS/B.TXT");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(paths(*one), std::vector<std::string>{"Docs/b.txt"});

  auto missing = fs.Scan("Docs/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "Docs/none: file does not exist");

  LookupResult root = fs.Lookup("");
  EXPECT_TRUE(root.found && root.entry.IsDir && root.entry.Placeholder && root.entry.InSync);
  EXPECT_EQ(root.entry.Path, "");
  // The parent part as asked, the last element as stored.
  LookupResult b = fs.Lookup("docs/B.TXT");
  ASSERT_TRUE(b.found);
  EXPECT_FALSE(b.err);
  EXPECT_EQ(b.entry.Path, "docs/b.txt");
  EXPECT_EQ(b.entry.Identity, (Identity{"b", "h"}));
  LookupResult none = fs.Lookup("nothing/here");
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.err);

  fs.Drop("Docs");
  EXPECT_EQ(fs.Count(), 3u);
}

}  // namespace
}  // namespace davevizida::winsync
