// The package's pure pieces: escaping, header and listing reading, texts.
#include <gtest/gtest.h>

#include <limits>

#include "internal/base/text.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"

namespace davevizida::nimbo {
namespace {

// The two escapers agree except on '&', which a name keeps and a manifest value turns into %26.
// Slashes stay as they are, also doubled or trailing ones, and "x/../y" is not resolved, since a
// stored name is plain text and not a path to clean. Bytes outside ASCII are escaped one by one,
// so the two UTF-8 bytes of ü become %C3%BC.
TEST(Escaping, NamesKeepTheirSeparators) {
  struct Case {
    const char* in;
    const char* name;
    const char* manifest;
  };
  const Case cases[] = {
      {"a b/c?d", "a%20b/c%3Fd", "a%20b/c%3Fd"},
      {"x/../y//z/", "x/../y//z/", "x/../y//z/"},
      {"r&d/100%/#1", "r&d/100%25/%231", "r%26d/100%25/%231"},
      {"me+x@example.com/$:=,;", "me+x@example.com/$:=%2C%3B", "me+x@example.com/$:=%2C%3B"},
      {"ü", "%C3%BC", "%C3%BC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeName(c.in), c.name) << c.in;
    EXPECT_EQ(escapeManifest(c.in), c.manifest) << c.in;
  }
  // Trailing slashes of the base are dropped before the container is joined on. Unlike in object
  // names, a slash inside the container name is escaped, so "a/b" stays one path segment.
  EXPECT_EQ(containerURL("http://s/v1/AUTH_x//", "me+x@example.com"),
            "http://s/v1/AUTH_x/me+x@example.com");
  EXPECT_EQ(containerURL("http://s/v1", "a/b"), "http://s/v1/a%2Fb");
}

// headerInt takes a value only if the whole text is a decimal int64, with an optional sign. One
// past the maximum gives 0; it neither wraps nor stops at the limit. A missing header gives 0 too,
// so a caller can't tell a bad value from a real zero.
TEST(Headers, NumbersFromOutsideNeverOverflow) {
  struct Case {
    const char* value;
    int64_t want;
  };
  const Case cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-3", -3},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", 0},
      {"99999999999999999999999", 0},
      {"12abc", 0},
      {"0x10", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    base::Headers h;
    h.Set("X-Container-Bytes-Used", c.value);
    EXPECT_EQ(headerInt(h, "X-Container-Bytes-Used"), c.want) << c.value;
  }
  EXPECT_EQ(headerInt(base::Headers(), "X-Missing"), 0);
}

// The value is seconds with an optional fraction, and the fraction takes the sign of the whole:
// "-1.5" is -1 s and -500000000 ns. A value that can't be a time gives the zero Time. 1e400 is
// beyond a double, while 1e30 fits a double but not int64 seconds, so both limits are covered.
TEST(Headers, ModificationTimeFromMetadata) {
  struct Case {
    const char* value;
    base::Time want;
  };
  const Case cases[] = {
      {"1700000000.500000000", base::Time::Unix(1700000000, 500000000)},
      {"+1700000000.25", base::Time::Unix(1700000000, 250000000)},
      {"1700000000", base::Time::Unix(1700000000, 0)},
      {"-1.5", base::Time::Unix(-1, -500000000)},
      {"1e400", base::Time()},
      {"1e30", base::Time()},
      {"-1e30", base::Time()},
      {"NaN", base::Time()},
      {"inf", base::Time()},
      {"yesterday", base::Time()},
      {"", base::Time()},
  };
  for (const Case& c : cases) {
    base::Headers h;
    // The empty case leaves the header out, so it tests an object without the metadata.
    if (*c.value) h.Set("X-Object-Meta-Mtime", c.value);
    Object o = headerObject("f", h);
    EXPECT_TRUE(o.ModTime.Equal(c.want))
        << c.value << " gave " << base::FormatRFC3339Nano(o.ModTime);
  }
}

TEST(Headers, ObjectFromAnswer) {
  base::Headers h;
  h.Set("Content-Length", "12");
  // The tag arrives with doubled quotes, and both pairs have to go before it becomes Hash.
  h.Set("Etag", "\"\"0123abc\"");
  h.Set("Content-Type", "application/directory");
  h.Set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  h.Set("X-Static-Large-Object", "True");
  Object o = headerObject("docs", h);
  EXPECT_EQ(o.Name, "docs");
  EXPECT_EQ(o.Size, 12);
  EXPECT_EQ(o.Hash, "0123abc");
  // The content type alone makes this a marker, as "docs" has no trailing slash. The last check of
  // this test shows the reverse: "a/" is a marker without a content type.
  EXPECT_TRUE(o.IsDirMarker);
  EXPECT_TRUE(o.IsSLO);
  EXPECT_FALSE(o.IsLarge);
  EXPECT_TRUE(o.LastModified.Equal(base::Time::Date(1994, 11, 6, 8, 49, 37, 0)));
  EXPECT_TRUE(o.ModTime.IsZero());
  EXPECT_EQ(o.Version(), "0123abc-12");

  // The two older HTTP date forms, RFC 850 and asctime, must give the same instant as the form
  // above; the two-digit year 94 reads as 1994.
  for (const char* date : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    base::Headers old;
    old.Set("Last-Modified", date);
    EXPECT_TRUE(
        headerObject("a", old).LastModified.Equal(base::Time::Date(1994, 11, 6, 8, 49, 37, 0)))
        << date;
  }
  base::Headers none;
  none.Set("Last-Modified", "soon");
  EXPECT_TRUE(headerObject("a/", none).LastModified.IsZero());
  EXPECT_TRUE(headerObject("a/", none).IsDirMarker);
}

// A time without a zone is taken as UTC, and one with an offset is converted: 07:08:09+02:00
// becomes 05:08:09 with Offset() 0. Digits past the ninth are cut off, not rounded. Impossible
// dates such as 30 February and a bare trailing dot give the zero Time.
TEST(Listing, SwiftTimes) {
  struct Case {
    const char* text;
    base::Time want;
  };
  const Case cases[] = {
      {"2024-05-06T07:08:09.123456", base::Time::Date(2024, 5, 6, 7, 8, 9, 123456000)},
      {"2024-05-06T07:08:09", base::Time::Date(2024, 5, 6, 7, 8, 9, 0)},
      {"2024-05-06T07:08:09.1234567891", base::Time::Date(2024, 5, 6, 7, 8, 9, 123456789)},
      {"2024-05-06T07:08:09+02:00", base::Time::Date(2024, 5, 6, 5, 8, 9, 0)},
      {"2024-05-06T07:08:09.5Z", base::Time::Date(2024, 5, 6, 7, 8, 9, 500000000)},
      {"2024-02-30T07:08:09", base::Time()},
      {"2024-05-06 07:08:09", base::Time()},
      {"2024-05-06T07:08:09.", base::Time()},
      {"2024-05-06T25:08:09", base::Time()},
      {"", base::Time()},
  };
  for (const Case& c : cases) {
    base::Time t = parseSwiftTime(c.text);
    EXPECT_TRUE(t.Equal(c.want)) << c.text << " gave " << base::FormatRFC3339Nano(t);
    EXPECT_EQ(t.Offset(), 0) << c.text;
  }
}

// A reserved name counts as a whole first path element, so ".file-segmentsx" and
// "docs/.thumbnails/t.jpg" stay visible. Asking with the trash as prefix shows its content, while
// segments stay hidden even under their own prefix.
TEST(Listing, HiddenNames) {
  struct Case {
    const char* prefix;
    const char* name;
    bool hidden;
  };
  const Case cases[] = {
      {"", ".file-segments", true},
      {"", ".file-segments/a/b", true},
      {"", ".file-segmentsx", false},
      {"", ".thumbnails/t.jpg", true},
      {"", "docs/.thumbnails/t.jpg", false},
      {"", ".nimbo-trash/a", true},
      {".nimbo-trash/", ".nimbo-trash/a", false},
      {".nimbo-trash", ".nimbo-trash", false},
      {".file-segments/", ".file-segments/a", true},
      {"docs/", "docs/a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hiddenIn(c.prefix, c.name), c.hidden) << c.prefix << " " << c.name;
}

TEST(Objects, VersionAndJson) {
  Object o;
  o.Name = "a/b.txt";
  o.Size = 12;
  o.Hash = "\"abc\"";
  o.LastModified = base::Time::Date(2024, 1, 2, 3, 4, 5, 0);
  o.ContentType = "text/plain";
  // Version strips the quotes around the hash, whereas the JSON below writes Hash unchanged.
  EXPECT_EQ(o.Version(), "abc-12");
  // Comparing text also fixes the order of the keys. A false IsLarge is left out, and an unset
  // ModTime is written as year 1.
  EXPECT_EQ(
      base::Marshal(ToJSON(o).value()),
      R"({"name":"a/b.txt","size":12,"hash":"\"abc\"","last_modified":"2024-01-02T03:04:05Z",)"
      R"("mod_time":"0001-01-01T00:00:00Z","content_type":"text/plain"})");
  o.IsLarge = true;
  Object back;
  ASSERT_FALSE(FromJSON(ToJSON(o).value(), back));
  EXPECT_EQ(back.Name, o.Name);
  EXPECT_TRUE(back.IsLarge);
  EXPECT_TRUE(back.LastModified.Equal(o.LastModified));

  // An object stamped past year 9999 (a modification time header can say
  // anything) is refused, not written in a form no reader takes back.
  o.ModTime = base::Time::Date(10000, 1, 1, 0, 0, 0, 0);
  auto refused = ToJSON(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(Objects, ErrorTexts) {
  // The name is quoted with its tab escaped, and an empty message still leaves the space after the
  // status. Status 413 matches ErrStorageFull, also through Wrap; the word "full" in a message
  // does not make a 507 match.
  base::Error e = base::MakeError<HTTPError>("PUT", "a\tb", 413, "");
  EXPECT_EQ(e.Text(), "Nimbo storage PUT \"a\\tb\": HTTP 413 ");
  EXPECT_TRUE(base::Is(e, ErrStorageFull));
  EXPECT_FALSE(base::Is(e, ErrNotFound));
  EXPECT_FALSE(base::Is(base::MakeError<HTTPError>("PUT", "a", 507, "full"), ErrStorageFull));
  EXPECT_TRUE(base::Is(base::Wrap(e, "upload"), ErrStorageFull));
}

TEST(Segments, NamesAndTimes) {
  // The time is 05:06:07 at an offset of 3600 seconds, so the prefix carries 040607 in UTC.
  base::Result<std::string> p =
      SegmentPrefix("a b/c.txt", base::Time::Date(2024, 3, 4, 5, 6, 7, 0, 3600));
  ASSERT_TRUE(p);
  const std::string start = ".file-segments/a b/c.txt/2024-03-04-040607-";
  ASSERT_TRUE(base::HasPrefix(*p, start)) << *p;
  std::string random = p->substr(start.size());
  EXPECT_EQ(random.size(), 64u);
  EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Same name and same time still give different prefixes, which keeps the segments of two uploads
  // apart.
  EXPECT_NE(*SegmentPrefix("x", base::Time()), *SegmentPrefix("x", base::Time()));
  // Padding to eight digits makes names sort in number order; a longer number is written in full,
  // not cut.
  EXPECT_EQ(SegmentName("p", 7), "p/00000007");
  EXPECT_EQ(SegmentName("p", 123456789), "p/123456789");

  EXPECT_EQ(mtimeValue(base::Time::Unix(1700000000, 500000000)), "1700000000.500000000");
  EXPECT_EQ(mtimeValue(base::Time::Unix(0, 0)), "0.000000000");
}

}  // namespace
}  // namespace davevizida::nimbo
