/*
 * Exercises path cleaning, path checks, item building, stored records and ID drawing, mostly by
 * comparing results with literal expected values. The record tests hold several views of one text
 * against each other: the encoder writes it, the decoder and the tail reader take it apart, and
 * the matcher compares it with an item in memory. The general JSON writer serves as the reference
 * for the hand-written encoder. The ID tests share one process-wide source of IDs, so they check
 * properties such as form and uniqueness instead of values, first across threads and then across
 * forked processes.
 */
#include "pkg/syncengine/item.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/testkit/child_processes.h"
#include "pkg/syncengine/item_internal.h"
#include "pkg/syncengine/testing/test_util.h"

namespace davevizida::syncengine {
namespace {

// Backslashes become slashes before the lexical cleaning, so "a\b//c/" gives "a/b/c". Cleaning is
// done as if below a root, where ".." cannot climb: "a/../../b" drops "a", stays at the root for
// the second ".." and ends as "b". Only whole elements "." and ".." are special, so "..." and
// "..c" survive.
TEST(CleanPath, GivesTheStoreForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},           {".", ""},        {"/", ""},           {"\\", ""},
      {"..", ""},         {"../..", ""},    {"a", "a"},          {"a\\b//c/", "a/b/c"},
      {"/a/b/", "a/b"},   {"a/./b", "a/b"}, {"a/x/../b", "a/b"}, {"../a", "a"},
      {"a/../../b", "b"}, {"a/..", ""},     {"...", "..."},      {"a/.b/..c", "a/.b/..c"},
      {"A.txt", "A.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << base::Quote(c.in);
}

// The check judges a path as it stands and repairs nothing: "a//b" is refused although cleanPath
// would turn it into "a/b", and "a\b" passes as one element containing a backslash.
TEST(StorablePath, RefusesNamesThatAliasOtherPaths) {
  // The limit is inclusive and counted in bytes: 1024 bytes pass here, and the same path with one
  // more byte, 1025, is refused below.
  std::string longest(kMaxPathBytes, 'n');
  for (std::string ok :
       {std::string("a"), std::string("a/b.txt"), std::string("a\\b"),
        std::string(".hidden/..x/x.."), std::string("r\xc3\xa9sum\xc3\xa9"), longest})
    EXPECT_TRUE(storablePath(ok)) << base::Quote(ok);
  for (std::string bad :
       {std::string(""), std::string("/a"), std::string("a/"), std::string("a//b"),
        std::string("."), std::string(".."), std::string("a/./b"), std::string("a/../b"),
        std::string("a/.."), std::string("a\0b", 3), std::string("\xff"), longest + "n"})
    EXPECT_FALSE(storablePath(bad)) << base::Quote(bad);
}

TEST(Paths, ParentLastElementAndDepthOrder) {
  EXPECT_EQ(parentPath("a/b/c"), "a/b");
  EXPECT_EQ(parentPath("a"), "");
  EXPECT_EQ(lastElement("a/b/c"), "c");
  EXPECT_EQ(lastElement("c"), "c");
  // The length of 8 is 4 for "root", 1 for the separator and 3 for "abc". It must be given, since
  // a plain literal would end at the NUL.
  EXPECT_EQ(childKey("root", "abc"), std::string("root\0abc", 8));

  // The number of slashes decides first, so "z" comes before "a/b" and a parent always sorts ahead
  // of its descendants. Within one depth plain byte order holds, which puts "B" (0x42) before "a"
  // (0x61).
  std::vector<std::string> paths = {"b/c", "a", "z", "a/b/c", "a/b", "B"};
  std::sort(paths.begin(), paths.end(),
            [](const auto& x, const auto& y) { return depthLess(x, y); });
  EXPECT_THAT(paths, ::testing::ElementsAre("B", "a", "z", "a/b", "b/c", "a/b/c"));
}

// Only the last extension of the last element counts, in any letter case: "archive.tar.gz" goes by
// "gz", and the dot in "dir.d/README" belongs to the folder, so that file has no extension. A name
// that is all extension, such as ".pdf", still has one.
TEST(ContentType, ByExtension) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"photo.jpg", "image/jpeg"},
      {"dir.v2/PHOTO.JPG", "image/jpeg"},
      {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"archive.tar.gz", "application/gzip"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"README", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
      {".pdf", "application/pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(contentType(c.name), c.want) << c.name;
}

TEST(Items, FromObjectsAndFolders) {
  nimbo::Object o;
  o.Name = "a/b/c.bin";
  o.Size = 12;
  // The hash arrives with its double quotes. They are dropped for the version, which is then the
  // bare digits, a dash and the size 12.
  o.Hash = "\"d41d8cd98f00b204e9800998ecf8427e\"";
  o.LastModified = base::Time::Date(2026, 1, 1, 0, 0, 0, 123456000);
  o.ContentType = "application/x-thing";
  Item it = objectItem(o);
  EXPECT_EQ(it.Path, "a/b/c.bin");
  EXPECT_EQ(it.Name, "c.bin");
  EXPECT_FALSE(it.IsFolder);
  EXPECT_EQ(it.Size, 12);
  EXPECT_EQ(it.Version, "d41d8cd98f00b204e9800998ecf8427e-12");
  EXPECT_EQ(it.Modified, o.LastModified);
  EXPECT_EQ(it.ContentType, "application/x-thing");
  EXPECT_TRUE(it.ID.empty() && it.ParentID.empty());
  // Until here ModTime was zero, so the item took LastModified. Once set, the object's own time
  // wins even though it is older.
  o.ModTime = base::Time::Date(2020, 5, 5, 5, 5, 5, 5);
  EXPECT_EQ(objectItem(o).Modified, o.ModTime);
  // Taking the object's texts over makes the same item.
  for (base::Time modTime : {base::Time(), o.ModTime}) {
    // The loop's list holds copies of both times, so clearing the field in the first pass does not
    // lose the value for the second. Both sources of the modification time are thereby tried with
    // the moving overload.
    o.ModTime = modTime;
    // The move works on a copy, because the original must stay whole for the comparison.
    nimbo::Object taken = o;
    EXPECT_EQ(objectItem(std::move(taken)), objectItem(o));
  }

  Item f = folderItem("x/y");
  EXPECT_EQ(f.Name, "y");
  EXPECT_TRUE(f.IsFolder);
  EXPECT_EQ(f.Version, "folder");
  EXPECT_TRUE(f.Modified.IsZero());

  Item g = f;
  g.Modified = base::Time::Date(2020, 1, 1, 0, 0, 0, 0);
  EXPECT_FALSE(sameItem(f, g));
  g = f;
  // ID, parent and path are changed together and the items still count as the same: sameItem
  // compares content, not identity or place. Only the last path element matters, through the name,
  // which stays "y".
  g.ID = "other";
  g.ParentID = "other";
  g.Path = "elsewhere/y";
  EXPECT_TRUE(sameItem(f, g));
}

TEST(Records, JSONRoundTripAndForm) {
  record r;
  r.item.ID = "0123456789abcdef01234567";
  r.item.ParentID = "root";
  r.item.Path = "a&b.txt";
  r.item.Name = "a&b.txt";
  r.item.Size = 4;
  // The last argument is the zone in seconds east of UTC, so -18000 is written as "-05:00". The 7
  // nanoseconds need all nine fraction digits.
  r.item.Modified = base::Time::Date(2026, 2, 3, 4, 5, 6, 7, -5 * 3600);
  r.item.Version = "h-4";
  // The largest 64-bit value shows that the generation is never passed through a signed or
  // floating-point number, either of which would change it.
  r.gen = 18446744073709551615u;
  std::string text = encodeRecord(r).value();
  EXPECT_EQ(text,
            R"({"item":{"id":"0123456789abcdef01234567","parent_id":"root","path":"a\u0026b.txt",)"
            R"("name":"a\u0026b.txt","is_folder":false,"size":4,)"
            R"("modified":"2026-02-03T04:05:06.000000007-05:00","version":"h-4"},)"
            R"("gen":18446744073709551615})");
  record back;
  ASSERT_FALSE(decodeRecord(text, back));
  EXPECT_EQ(back.item, r.item);
  EXPECT_EQ(back.gen, r.gen);
  uint64_t gen = 0;
  ASSERT_TRUE(recordGen(text, gen));
  EXPECT_EQ(gen, r.gen);

  // Written by another encoder: decoded all the same, but not by its tail.
  std::string spaced = R"({ "item": {"id": "x", "path": "p", "name": "p"}, "gen": 7 })";
  ASSERT_FALSE(decodeRecord(spaced, back));
  EXPECT_EQ(back.gen, 7u);
  EXPECT_EQ(back.item.Path, "p");
  EXPECT_FALSE(recordGen(spaced, gen));
  // The last text has 20 digits, as many as the largest valid generation, so counting digits would
  // not catch the overflow. A bare "gen" member with nothing before it is refused too, although
  // its number is readable.
  for (std::string_view tail : {"", "}", R"({"gen":})", R"({"item":{},"gen":x})", "\"gen\":5}",
                                R"({"item":{},"gen":99999999999999999999})"}) {
    EXPECT_FALSE(recordGen(tail, gen)) << tail;
  }

  // Besides broken JSON these include well-formed texts with a value of the wrong kind, such as a
  // list for the item, a negative generation or a number for a flag. Each must be an error, not a
  // silent default.
  for (std::string_view bad :
       {"", "{", "[]", R"({"item":[],"gen":1})", R"({"item":{},"gen":-1})",
        R"({"item":{"modified":"yesterday"},"gen":1})", R"({"item":{"is_folder":1},"gen":1})"})
    EXPECT_TRUE(decodeRecord(bad, back)) << bad;
}

// The record writer is our own for speed; its text must be what the general
// JSON writer makes of the same values.
TEST(Records, WriterAgreesWithTheJSONWriter) {
  // These texts sit on the borders of escaping and UTF-8 checking: the line separators U+2028 and
  // U+2029, an encoded surrogate, an overlong NUL, a four-byte character, a genuine U+FFFD, a
  // stray byte and a sequence cut short. The literal with 0xff is split so that the "b" after it
  // is not read as a hex digit.
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "\xe2\x80\xa8 \xe2\x80\xa9",
                                    "\xed\xa0\x80",
                                    "\xc0\x80",
                                    "\xf0\x9f\x98\x80",
                                    "\xef\xbf\xbd",
                                    "a\xff"
                                    "b",
                                    "\xe2\x80",
                                    "tab\there",
                                    std::string("nul\0", 4)};
  // Single bytes cover all control characters and quotes, and from 128 up each one is invalid
  // UTF-8 on its own.
  for (int c = 0; c < 256; ++c) texts.push_back(std::string(1, static_cast<char>(c)));
  for (const std::string& text : texts) {
    record r;
    r.item.ID = text;
    r.item.Path = text;
    r.item.Version = text;
    r.item.ContentType = text;
    r.item.Size = -5;
    // The offset of 5400 seconds is one and a half hours, so the minutes of the zone must be
    // written as well: "+01:30".
    r.item.Modified = base::Time::Date(1999, 12, 31, 23, 59, 59, 10, 3600 + 1800);
    r.gen = 3;
    base::Json j = base::Json::object();
    j["item"] = ToJSON(r.item).value();
    j["gen"] = r.gen;
    EXPECT_EQ(encodeRecord(r).value(), base::Marshal(j)) << base::Quote(text);
  }
  // Times in UTC take a writer of their own.
  for (base::Time t : {base::Time(), base::Time::Unix(0, 0), base::Time::Unix(-1, 999999999),
                       base::Time::Unix(951782400, 100), base::Time::Unix(1767225600, 120000000),
                       base::Time::Unix(4102444799, 1), base::Time::Date(0, 1, 1, 0, 0, 0, 0),
                       base::Time::Date(1600, 2, 29, 12, 0, 0, 0),
                       base::Time::Date(9999, 12, 31, 23, 59, 59, 999999999),
                       base::Time::Date(2026, 7, 1, 0, 0, 0, 0, -8 * 3600)}) {
    // The times include instants before 1970, leap days in 1600 and 2000, both ends of the
    // encodable years and fractions of different lengths, where date arithmetic or trimming of
    // zeros would go wrong. The last one has an offset and so takes the other route.
    record r;
    r.item = folderItem("f");
    r.item.Modified = t;
    base::Json j = base::Json::object();
    j["item"] = ToJSON(r.item).value();
    j["gen"] = r.gen;
    EXPECT_EQ(encodeRecord(r).value(), base::Marshal(j)) << base::FormatRFC3339Nano(t);
  }
}

// The test of an unchanged record reads the stored text against the item
// without writing it: it must hold for exactly the text the writer makes,
// whatever the texts, times and zones, and for no text that differs.
TEST(Records, HoldsExactlyWhatTheWriterWrites) {
  std::vector<Item> items;
  Item file;
  file.Path = "folder0001/document 001.pdf";
  file.Name = "document 001.pdf";
  file.Size = 1234;
  file.Modified = base::Time::Unix(1767225600, 5000);
  file.Version = "0123456789abcdef0123456789abcdef-1234";
  file.ContentType = "application/pdf";
  items.push_back(file);
  items.push_back(folderItem("a/b"));
  for (std::string text :
       {std::string("q\"uote\\"), std::string("<&>"), std::string("tab\t"),
        std::string("\xe2\x80\xa8"), std::string("a\xff"), std::string("\xe6\x96\x87")}) {
    Item odd = file;
    odd.Path = "x/" + text;
    odd.Name = text;
    odd.Version = text;
    odd.ContentType = text;
    items.push_back(odd);
  }
  for (base::Time t :
       {base::Time(), base::Time::Unix(0, 0), base::Time::Unix(-1, 999999999),
        base::Time::Unix(951782400, 100),  // 2000-02-29, leap day
        base::Time::Unix(1767225600, 120000000),
        base::Time::Date(1999, 12, 31, 23, 59, 59, 10, 3600 + 1800),
        base::Time::Date(2026, 1, 1, 0, 0, 0, 0, -8 * 3600), base::Time::Date(0, 1, 1, 0, 0, 0, 0),
        base::Time::Date(9999, 12, 31, 23, 59, 59, 999999999)}) {
    Item timed = file;
    timed.Modified = t;
    items.push_back(timed);
  }
  // Covers the minus sign of a size and the record form in which the content type key is left out.
  Item negative = file;
  negative.Size = -5;
  negative.ContentType.clear();
  items.push_back(negative);

  // One buffer serves all the calls below, so text left in it by one item must not affect the
  // answer for the next.
  std::string scratch;
  for (const Item& item : items) {
    SCOPED_TRACE(base::Quote(item.Path) + " " + base::FormatRFC3339Nano(item.Modified));
    // The generation is not part of the question, so the match must hold for one digit as well as
    // for twenty.
    for (uint64_t gen : {uint64_t{0}, uint64_t{7}, uint64_t{18446744073709551615u}}) {
      record r{item, gen};
      // Only the record gets an ID and a parent. The item keeps its empty ones, which shows that
      // recordHolds goes by its arguments and not by the item's own fields.
      r.item.ID = "0123456789abcdef01234567";
      r.item.ParentID = "root";
      std::string text = encodeRecord(r).value();
      EXPECT_TRUE(recordHolds(text, item, r.item.ID, r.item.ParentID, scratch)) << text;
      EXPECT_FALSE(recordHolds(text, item, "0123456789abcdef01234568", "root", scratch));
      EXPECT_FALSE(recordHolds(text, item, r.item.ID, "other", scratch));
      // The whole text must be accounted for: one byte too many or a missing final brace makes it
      // a different record.
      EXPECT_FALSE(recordHolds(text + " ", item, r.item.ID, r.item.ParentID, scratch));
      EXPECT_FALSE(
          recordHolds(text.substr(0, text.size() - 1), item, r.item.ID, r.item.ParentID, scratch));
    }
    std::string text = encodeRecord(record{item, 7}).value();
    std::string padded = text;
    // With generation 7 the text ends in one digit and two closing characters at most one of which
    // follows it, so two bytes from the end is just before the digit. A leading zero has the same
    // numeric value but is never written.
    padded.insert(padded.size() - 2, "0");  // "gen":07
    EXPECT_FALSE(recordHolds(padded, item, item.ID, item.ParentID, scratch));
    EXPECT_FALSE(
        recordHolds(text.substr(0, text.size() - 2) + "}", item, item.ID, item.ParentID, scratch));
    // Changes one field of a copy and asks about the unchanged text. ID and parent still come from
    // the original item, so the changed field alone can cause the mismatch.
    auto differs = [&](auto change) {
      Item other = item;
      change(other);
      return !recordHolds(text, other, item.ID, item.ParentID, scratch);
    };
    EXPECT_TRUE(differs([](Item& i) { i.Path += "x"; }));
    EXPECT_TRUE(differs([](Item& i) { i.Name += "x"; }));
    EXPECT_TRUE(differs([](Item& i) { i.IsFolder = !i.IsFolder; }));
    EXPECT_TRUE(differs([](Item& i) { i.Size += 1; }));
    // For the item at the last nanosecond of year 9999 this step reaches year 10000. The answer is
    // then false because the time cannot be encoded, not because two texts differ.
    EXPECT_TRUE(differs([](Item& i) { i.Modified = i.Modified.Add(std::chrono::nanoseconds(1)); }));
    // The same instant in another zone is another text.
    EXPECT_TRUE(differs([](Item& i) { i.Modified = i.Modified.In(3600); }));
    EXPECT_TRUE(differs([](Item& i) { i.Version += "x"; }));
    // Toggles between present and empty, so the match must notice a key that appears as well as
    // one that is gone.
    EXPECT_TRUE(differs([](Item& i) { i.ContentType = i.ContentType.empty() ? "t" : ""; }));
  }
  // An item that cannot be written is in no stored record.
  Item bad = file;
  bad.Modified = base::Time::Date(10000, 1, 1, 0, 0, 0, 0);
  // No text can be written for the bad item itself, so a twin that differs only in its time
  // supplies a well-formed one.
  Item good = bad;
  good.Modified = base::Time::Date(2000, 1, 1, 0, 0, 0, 0);
  std::string text = encodeRecord(record{good, 1}).value();
  EXPECT_FALSE(recordHolds(text, bad, "", "", scratch));
}

// A time Go's encoder refuses fails every stored and sent form of the
// record: written, it could never be read back.
TEST(Records, ATimeOutsideYearsZeroToNineThousandFailsToEncode) {
  const std::string kYear = "Time.MarshalJSON: year outside of range [0,9999]";
  for (base::Time t :
       {base::Time::Date(10000, 1, 1, 0, 0, 0, 0), base::Time::Date(-1, 12, 31, 0, 0, 0, 0)}) {
    SCOPED_TRACE(t.Year());
    record r;
    r.item = folderItem("f");
    r.item.Modified = t;
    auto encoded = encodeRecord(r);
    // The streamed value is evaluated only when the assertion fails, that is, when there is a
    // value to read.
    ASSERT_FALSE(encoded) << *encoded;
    EXPECT_EQ(encoded.error().Text(), kYear);
    std::string head;
    EXPECT_EQ(appendRecordHead(head, r.item).Text(), kYear);
    auto json = ToJSON(r.item);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().Text(), kYear);
    // The change carries the item inside it, and the item's error must come through with its text
    // unaltered.
    auto change = ToJSON(Change{false, "f", r.item});
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().Text(), kYear);
    auto tombText = encodeTomb(tomb{1, t});
    ASSERT_FALSE(tombText);
    EXPECT_EQ(tombText.error().Text(), kYear);
  }
}

TEST(Records, TombsAndNumbers) {
  tomb t{42, base::Time::Date(2026, 1, 1, 0, 0, 0, 0)};
  EXPECT_EQ(encodeTomb(t).value(), R"({"gen":42,"at":"2026-01-01T00:00:00Z"})");
  tomb back;
  ASSERT_FALSE(decodeTomb(encodeTomb(t).value(), back));
  EXPECT_EQ(back.gen, 42u);
  EXPECT_EQ(back.at, t.at);

  // No byte of this number is zero, so a plain literal can hold all 8 bytes. The most significant
  // comes first, which makes byte order of the texts agree with numeric order.
  EXPECT_EQ(put64(0x0102030405060708), "\x01\x02\x03\x04\x05\x06\x07\x08");
  // Bytes above 0x7f would spoil the result if they were widened as signed characters.
  EXPECT_EQ(u64(put64(0xfedcba9876543210)), 0xfedcba9876543210u);
  // Lengths 0, 7 and 9 all read as 0, so a caller cannot tell a malformed value from a stored
  // zero.
  EXPECT_EQ(u64(""), 0u);
  EXPECT_EQ(u64("1234567"), 0u);
  EXPECT_EQ(u64("123456789"), 0u);
}

TEST(Changes, JSONLeavesOutWhatIsUnset) {
  Change removed{true, "abc", std::nullopt};
  EXPECT_EQ(base::Marshal(ToJSON(removed).value()), R"({"deleted":true,"id":"abc"})");
  // Size, flag and the zero time are written even at their defaults; of the item's keys only the
  // empty content type is left out.
  Item it = folderItem("f");
  it.ID = "fid";
  it.ParentID = "root";
  Change live{false, "fid", it};
  EXPECT_EQ(base::Marshal(ToJSON(live).value()),
            R"({"id":"fid","item":{"id":"fid","parent_id":"root","path":"f","name":"f",)"
            R"("is_folder":true,"size":0,"modified":"0001-01-01T00:00:00Z","version":"folder"}})");
}

bool wellFormed(std::string_view id) {
  return id.size() == 24 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// IDs come from a pool of random bytes: whatever the pool does, every ID is 24
// lower-case hexadecimal digits and none comes twice, however many threads
// draw at once and however many times the pool is refilled.
TEST(NewID, WellFormedAndUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  // Each thread writes only to the slots of its own number, and both vectors have their full size
  // before any thread starts, so no lock is needed.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::string> failures(kThreads);
  {
    // The threads join when this vector goes out of scope, so the enclosing block must end before
    // the results are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, because the loop goes on changing it while the
      // threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto id = newID();
          if (!id) {
            failures[t] = id.error().Text();
            return;
          }
          drawn[t].push_back(std::move(*id));
        }
      });
    }
  }
  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "");
    for (const std::string& id : drawn[t]) {
      EXPECT_TRUE(wellFormed(id)) << id;
      EXPECT_TRUE(all.insert(id).second) << "drawn twice: " << id;
    }
  }
  // 8 threads of 5000 draws must leave 40000 different IDs. The total also catches a thread that
  // stopped early.
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach);
}

// A forked process must not hand out the IDs that the parent has drawn but
// not used yet: the parent and each child draw on after the fork, and no ID
// comes twice among them.
TEST(NewID, ForkedProcessesDrawOtherIDs) {
  ASSERT_TRUE(newID());  // the pool now holds bytes the children inherit
  TempDir dir;
  constexpr int kEach = 1000;
  // The children share no memory with the parent after the fork, so their IDs come back through
  // one file each.
  ASSERT_TRUE(testkit::RunInChildren(2, [&](int child) {
    std::ofstream out(dir.file("ids-" + std::to_string(child)));
    for (int i = 0; i < kEach; ++i) {
      auto id = newID();
      // Failure is reported through the return value, since an assertion failing in a child would
      // not be recorded in the parent's test.
      if (!id) return false;
      out << *id << "\n";
    }
    // Flushing here brings a failed write into the result; left to the destructor, it would go
    // unnoticed.
    return static_cast<bool>(out.flush());
  }));
  // The parent draws on from the state it had at the fork. Had a child used the bytes it
  // inherited, the same IDs would turn up in this set.
  std::set<std::string> all;
  for (int i = 0; i < kEach; ++i) {
    auto id = newID();
    ASSERT_TRUE(id);
    all.insert(*id);
  }
  for (int child = 0; child < 2; ++child) {
    std::ifstream in(dir.file("ids-" + std::to_string(child)));
    std::string id;
    int n = 0;
    while (std::getline(in, id)) {
      ++n;
      EXPECT_TRUE(wellFormed(id)) << id;
      EXPECT_TRUE(all.insert(id).second) << "child " << child << " drew " << id << " again";
    }
    // A missing or short file would pass the uniqueness check with nothing to compare, so the
    // count must be exactly 1000.
    EXPECT_EQ(n, kEach);
  }
}

}  // namespace
}  // namespace davevizida::syncengine
