#include "internal/winsync/names.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace davevizida::winsync {
namespace {

TEST(FoldKeyTest, MapsEveryScriptAndJoinsWhatNTFSJoins) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"Docs/A.TXT", "docs/a.txt"},
      {"ÄÖÜ/Éclair", "äöü/éclair"},
      {"ΑΒΓ", "αβγ"},
      {"ДОМ", "дом"},
      // One upper case, one key: NTFS sees these as one name.
      {"ς", "σ"},
      {"ſ", "s"},
      {"K", "k"},  // KELVIN SIGN
      {"", ""},
      // An invalid byte keys as itself.
      {"A\xff", "a\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(foldKey(c.in), c.want) << c.in;
  EXPECT_EQ(foldKey("ΣΊΣΥΦΟΣ"), foldKey("σίσυφος"));
}

// The two-byte runes take a shortcut; every one of them must key as the case
// tables say, including those whose key is ASCII (İ, ſ) or three bytes long.
TEST(FoldKeyTest, TwoByteRunesKeyAsTheCaseTablesSay) {
  for (char32_t r = 0x80; r < 0x800; ++r) {
    std::string in = "a", want = "a";
    base::AppendRune(in, r);
    base::AppendRune(want, base::ToLowerRune(base::ToUpperRune(r)));
    in += "Z";
    want += "z";
    ASSERT_EQ(foldKey(in), want) << static_cast<uint32_t>(r);
  }
  // A key longer than its path: every Ⱥ (two bytes) keys as ⱥ (three).
  std::string longer = "x", longerKey = "x";
  for (int n = 0; n < 200; ++n) {
    longer += "Ⱥ";
    longerKey += "ⱥ";
  }
  EXPECT_EQ(foldKey(longer), longerKey);
  std::string reused = "the buffer of a key before";
  foldKeyInto(reused, longer);
  EXPECT_EQ(reused, longerKey);
  // A lead byte without its continuation keys as itself.
  EXPECT_EQ(foldKey("\xc3"), "\xc3");
  EXPECT_EQ(foldKey("\xc3"
                    "A"),
            "\xc3"
            "a");
}

// Runs of ASCII are lowered eight bytes at a time, and pathKeys reuses the
// key of the last path's folder: every path must key as foldKey one rune at
// a time would, in whatever order the paths come.
TEST(FoldKeyTest, KeysAreTheSameInAnyOrderAndAtAnyOffset) {
  const std::vector<std::string> pieces = {"Docs",
                                           "DOCS",
                                           "docs",
                                           "A.TXT",
                                           "Ä",
                                           "ä",
                                           "Ⱥ",
                                           "\xc3",
                                           "\xe2\x82",
                                           "x",
                                           "Y",
                                           "",
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{",
                                           "ς",
                                           "İ"};
  std::mt19937 rng(46);
  pathKeys keys;
  std::string plain;
  std::string folder;
  for (int n = 0; n < 20000; ++n) {
    // Half of the paths lie in the folder of the one before.
    std::string path = pieces[rng() % pieces.size()];
    if (rng() % 2 == 0 && !folder.empty())
      path = folder + "/" + path;
    else
      for (int depth = static_cast<int>(rng() % 4); depth > 0; --depth)
        path += "/" + pieces[rng() % pieces.size()];
    folder = std::string(parentRel(path));
    std::string want;
    for (size_t i = 0; i < path.size();) {
      size_t w;
      char32_t r = base::DecodeRune(path, i, &w);
      if (r == 0xFFFD && w == 1)
        want.push_back(path[i]);
      else
        base::AppendRune(want, base::ToLowerRune(base::ToUpperRune(r)));
      i += w;
    }
    ASSERT_EQ(keys.of(path), want) << path;
    foldKeyInto(plain, path);
    ASSERT_EQ(plain, want) << path;
  }
}

TEST(KeyTableTest, FindsEveryKeyAcrossGrowthAndTellsNewFromKnown) {
  keyTable<int> t;
  EXPECT_EQ(t.find("a"), nullptr);
  for (int i = 0; i < 5000; ++i) {
    auto [v, added] = t.emplace("key " + std::to_string(i));
    EXPECT_TRUE(added);
    v = i;
  }
  auto [empty, added] = t.emplace("");
  EXPECT_TRUE(added);
  empty = -1;
  EXPECT_EQ(t.size(), 5001u);
  for (int i = 0; i < 5000; ++i) {
    const int* v = t.find("key " + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, i);
    EXPECT_FALSE(t.emplace("key " + std::to_string(i)).second);
  }
  EXPECT_EQ(*t.find(""), -1);
  EXPECT_FALSE(t.contains("key 5000"));
  EXPECT_FALSE(t.contains("key"));
  EXPECT_EQ(t.size(), 5001u);
}

TEST(PathsTest, ParentBaseAndUnder) {
  EXPECT_EQ(parentRel("a/b/c"), "a/b");
  EXPECT_EQ(parentRel("a"), "");
  EXPECT_EQ(parentRel(""), "");
  EXPECT_EQ(baseName("a/b/c.txt"), "c.txt");
  EXPECT_EQ(baseName("a/b/"), "b");
  EXPECT_EQ(baseName(""), ".");
  EXPECT_TRUE(under("docs/a", "docs"));
  EXPECT_FALSE(under("docs", "docs"));
  EXPECT_FALSE(under("docs2/a", "docs"));
  EXPECT_TRUE(atOrUnder("docs", "docs"));
}

TEST(PathsTest, SortParentsFirstByDepthThenBytesStably) {
  std::vector<std::string> paths = {"b/y", "a", "a/x/z", "a/x", "B", "a"};
  sortParentsFirst(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "a", "a/x", "b/y", "a/x/z"}));

  struct Rec {
    std::string path;
    int n;
  };
  std::vector<Rec> recs = {{"x/1", 0}, {"x", 1}, {"x/1", 2}, {"w", 3}};
  sortParentsFirst(recs, [](const Rec& r) -> const std::string& { return r.path; });
  std::vector<int> order;
  for (const Rec& r : recs) order.push_back(r.n);
  EXPECT_EQ(order, (std::vector<int>{3, 1, 0, 2}));

  // Records are moved into place in cycles: a shuffled list with repeated
  // paths comes out as a plain stable sort orders it, each record whole.
  std::vector<Rec> many, want;
  for (int i = 0; i < 500; ++i)
    many.push_back(
        {std::string(static_cast<size_t>(i * 7919 % 5), 'd') + std::to_string(i * 31 % 97), i});
  for (Rec& r : many)
    for (size_t at = 1; at < r.path.size(); at += 3) r.path[at] = '/';
  want = many;
  std::stable_sort(want.begin(), want.end(),
                   [](const Rec& a, const Rec& b) { return parentsFirstLess(a.path, b.path); });
  // The same order as positions, the list left as it was.
  std::vector<uint32_t> positions =
      parentsFirstOrder(many, [](const Rec& r) -> const std::string& { return r.path; });
  ASSERT_EQ(positions.size(), many.size());
  for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(many[positions[i]].n, want[i].n) << i;
  sortParentsFirst(many, [](const Rec& r) -> const std::string& { return r.path; });
  for (size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(many[i].path, want[i].path) << i;
    EXPECT_EQ(many[i].n, want[i].n) << i;
  }
  EXPECT_EQ(parentsFirstOrder(want, [](const Rec& r) -> const std::string& { return r.path; }),
            [&] {
              std::vector<uint32_t> same(want.size());
              for (size_t i = 0; i < same.size(); ++i) same[i] = static_cast<uint32_t>(i);
              return same;
            }());
}

TEST(PathsTest, ParentsFirstOrderByDepthIsTheStableSortWhateverDepthsAreInOrder) {
  // Lists in order at some depths and not at others, as a tree's listing
  // given folder by folder (each folder's files after it) is at every
  // depth but the list as a whole is not; repeated paths keep their order.
  auto folderByFolder = [](bool shuffledFiles, bool deeper, bool unpadded = false) {
    std::vector<std::string> list;
    for (int f = 0; f < 30; ++f) {
      std::string folder = fmt::format("F{:02}", f);
      list.push_back(folder);
      for (int i = 0; i < 20; ++i) {
        int n = shuffledFiles ? (i * 7 + f) % 20 : i;
        // Unpadded, f10 to f19 sort before f2: two runs in order a folder.
        list.push_back(unpadded ? fmt::format("{}/f{}", folder, n)
                                : fmt::format("{}/f{:02}", folder, n));
        if (deeper && i % 5 == 0) list.push_back(fmt::format("{}/f{:02}/g", folder, n));
      }
      if ((shuffledFiles || unpadded) && f % 10 == 0)
        list.push_back(folder + (unpadded ? "/f3" : "/f03"));  // once more
    }
    return list;
  };
  std::vector<std::vector<std::string>> lists = {
      folderByFolder(false, false),
      folderByFolder(true, false),
      folderByFolder(false, true),
      folderByFolder(true, true),
      folderByFolder(false, false, true),
      folderByFolder(false, true, true),
      {"b", "a/x", "a"},
      {"a/x", "b", "a"},
      {"a", "a", "A/x", "a/x"},
      {},
  };
  for (const std::vector<std::string>& list : lists) {
    std::vector<uint32_t> want(list.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint32_t>(i);
    std::stable_sort(want.begin(), want.end(),
                     [&](uint32_t a, uint32_t b) { return parentsFirstLess(list[a], list[b]); });
    auto self = [](const std::string& p) -> const std::string& { return p; };
    EXPECT_EQ(parentsFirstOrderByDepth(list, self), want)
        << (list.empty() ? "" : list.front()) << ", " << list.size() << " paths";
    EXPECT_EQ(parentsFirstOrder(list, self), want);
  }
}

TEST(RelFromWindowsTest, Cases) {
  struct Case {
    std::string root, path, want;
    bool outside = false;
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\Ann\\Nimbo\\", "c:\\users\\ann\\NIMBO", ""},
      {"C:\\Users\\Ann\\Nimbo", "\\\\?\\C:\\Users\\Ann\\Nimbo\\Docs\\a.txt", "Docs/a.txt"},
      {"C:\\Users\\Ann\\Nimbo", "C:\\Users\\Ann\\Nimbo\\Docs\\", "Docs"},
      {"\\\\?\\C:/Users/Ann/Nimbo/", "C:/Users/Ann/Nimbo/Docs/x", "Docs/x"},
      {"C:\\Users\\Ann\\Nimbo", "C:\\Users\\Ann\\NimboOld\\a", "", true},
      {"C:\\Users\\Ann\\Nimbo", "C:\\Users", "", true},
      // Case variants that differ in UTF-8 length: "ſ" (2 bytes) folds to
      // "S" (1 byte), KELVIN SIGN (3 bytes) to "k".
      {"C:\\Nimbo\\ſtuff", "C:\\NIMBO\\Stuff\\a", "a"},
      {"C:\\Kelvin", "C:\\kelvin\\x\\y", "x/y"},
      {"C:\\Nimbo\\Stuff", "C:\\Nimbo\\ſtuff", ""},
      // Elements that name the root itself or a folder above it, and a NUL
      // at which the name would be cut, are not inside.
      {"C:\\Nimbo", "C:\\Nimbo\\..\\Windows\\x", "", true},
      {"C:\\Nimbo", "C:\\Nimbo\\..", "", true},
      {"C:\\Nimbo", "C:\\Nimbo\\a\\..\\..\\b", "", true},
      {"C:\\Nimbo", "C:\\Nimbo\\.\\a", "", true},
      {"C:\\Nimbo", "C:\\Nimbo\\a\\.", "", true},
      {"C:\\Nimbo", std::string("C:\\Nimbo\\a\0b", 12), "", true},
      // Dots inside a name are a name.
      {"C:\\Nimbo", "C:\\Nimbo\\...\\..a\\b..", ".../..a/b.."},
  };
  for (const Case& c : cases) {
    auto got = relFromWindows(c.root, c.path);
    if (c.outside) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_TRUE(base::Is(got.error(), ErrOutsideRoot));
      EXPECT_NE(got.error().Text().find(c.path), std::string::npos) << got.error().Text();
      EXPECT_TRUE(got.error().Text().starts_with("path is outside the Nimbo folder: "));
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
  // The message names the path as changed (prefix gone, "\" separators).
  auto got = relFromWindows("C:\\Nimbo", "\\\\?\\D:/x");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "path is outside the Nimbo folder: D:\\x");
}

TEST(WindowsPathTest, JoinsWithBackslashes) {
  EXPECT_EQ(windowsPath("C:\\Nimbo\\", "a/b"), "C:\\Nimbo\\a\\b");
  EXPECT_EQ(windowsPath("C:\\Nimbo", ""), "C:\\Nimbo");
  EXPECT_EQ(windowsPath("C:\\Nimbo/", "x"), "C:\\Nimbo\\x");
}

TEST(CheckWindowsNameTest, OrderAndTexts) {
  const std::string p = "name cannot be used on Windows: ";
  struct Case {
    std::string name, want;  // want "" = usable
  };
  const std::vector<Case> cases = {
      {"", p + "\"\""},
      {".", p + "\".\""},
      {"..", p + "\"..\""},
      // Length before characters; bytes, not characters.
      {std::string(300, 'a') + ":", p + "longer than 255 characters"},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), p + "longer than 255 characters"},
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "é";
         return s;
       }(),
       p + "longer than 255 characters"},
      {"a:b", p + "\"a:b\" contains ':'"},
      {"a\tb", p + "\"a\\tb\" contains '\\t'"},
      {std::string("a\x01") + "b", p + "\"a\\x01b\" contains '\\x01'"},
      {"a*", p + "\"a*\" contains '*'"},
      {"x\\y", p + "\"x\\\\y\" contains '\\\\'"},
      {"q?", p + "\"q?\" contains '?'"},
      {"a<b>", p + "\"a<b>\" contains '<'"},
      {"say \"hi\"", p + "\"say \\\"hi\\\"\" contains '\"'"},
      {"pipe|", p + "\"pipe|\" contains '|'"},
      // Invalid UTF-8 passes as U+FFFD.
      {"bad\xffname", ""},
      {"end.", p + "\"end.\" ends with a dot or space"},
      {"end ", p + "\"end \" ends with a dot or space"},
      {"con", p + "\"con\" is a reserved device name"},
      {"Con.txt", p + "\"Con.txt\" is a reserved device name"},
      {"NUL.tar.gz", p + "\"NUL.tar.gz\" is a reserved device name"},
      {"com1 .log", p + "\"com1 .log\" is a reserved device name"},
      {"lpt9.txt", p + "\"lpt9.txt\" is a reserved device name"},
      {"lpt10", ""},
      {"COM0", ""},
      {"CONSOLE", ""},
      {"xcon", ""},
      {"Budget 2025.xlsx", ""},
  };
  for (const Case& c : cases) {
    base::Error err = checkWindowsName(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(base::Is(err, ErrBadWindowsName)) << c.name;
      EXPECT_EQ(err.Text(), c.want);
    }
  }
}

TEST(IgnoredLocalTest, Cases) {
  for (std::string name :
       {"Desktop.INI", "thumbs.db", "~$report.docx", "~WRL0003.tmp", ".~lock.plan.ods#", "~.TMP"})
    EXPECT_TRUE(ignoredLocal(name)) << name;
  for (std::string name :
       {"~notes.txt", "thumbs.db.bak", ".~lock.plan.ods", "desktop.ini.txt", "report.tmp", "$~x"})
    EXPECT_FALSE(ignoredLocal(name)) << name;
}

TEST(ConflictNameTest, StemDeviceTimeExtension) {
  base::Time at = base::Time::Date(2025, 3, 5, 14, 7, 9, 0, 3600);
  EXPECT_EQ(conflictName("Budget.xlsx", "DESK-7", at),
            "Budget (conflicted copy from DESK-7 2025-03-05 140709).xlsx");
  EXPECT_EQ(conflictName("archive.tar.gz", "D", at),
            "archive.tar (conflicted copy from D 2025-03-05 140709).gz");
  EXPECT_EQ(conflictName(".profile", "D", at),
            ".profile (conflicted copy from D 2025-03-05 140709)");
  EXPECT_EQ(conflictName("README", "D", at), "README (conflicted copy from D 2025-03-05 140709)");
  // In the time's own zone, not UTC.
  EXPECT_EQ(conflictName("a.txt", "D", base::Time::Date(2025, 12, 31, 23, 30, 0, 0, -5 * 3600)),
            "a (conflicted copy from D 2025-12-31 233000).txt");
}

TEST(ConflictNameTest, LongNamesAreShortenedInTheStemAtACharacterBoundary) {
  base::Time at = base::Time::Date(2025, 3, 5, 14, 7, 9, 0, 0);
  const std::string tail = " (conflicted copy from DESK-7 2025-03-05 140709).docx";
  // A stem of two-byte letters: the cut must not split one.
  std::string stem;
  while (stem.size() < 250) stem += "ä";
  std::string got = conflictName(stem + ".docx", "DESK-7", at);
  EXPECT_LE(got.size(), kMaxNameBytes);
  EXPECT_TRUE(got.ends_with(tail)) << got;
  EXPECT_FALSE(checkWindowsName(got)) << checkWindowsName(got).Text();
  std::string kept = got.substr(0, got.size() - tail.size());
  EXPECT_TRUE(stem.starts_with(kept));
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_GE(kept.size(), kMaxNameBytes - tail.size() - 1);

  // A name that fits is left whole.
  std::string fits(kMaxNameBytes - tail.size(), 'x');
  EXPECT_EQ(conflictName(fits + ".docx", "DESK-7", at), fits + tail);
}

TEST(VersionTest, SplitAndSameContent) {
  auto v = splitVersion("abc-10-x-y");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.hash, "abc");
  EXPECT_EQ(v.size, "10");
  EXPECT_FALSE(splitVersion("abc").ok);
  EXPECT_FALSE(splitVersion("-10").ok);
  EXPECT_FALSE(splitVersion("folder").ok);
  EXPECT_TRUE(splitVersion("abc-").ok);

  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"abc-10", "abc-10", true}, {"abc-10", "abc-10-x", true}, {"abc-10", "abc-11", false},
      {"abc", "abc-10", false},   {"-10", "-10", true},         {"-10", "-10-x", false},
      {"folder", "folder", true}, {"abd-10", "abc-10", false},  {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameContent(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(sameContent(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace davevizida::winsync
