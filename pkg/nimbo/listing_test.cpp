// Paged listings with the next page asked for while the rows of the current
// one are handed over, and the one-pass reader of listing rows, against
// scripted answers (cut pages, failed requests and odd bodies are what a
// real object store cannot be made to give on demand).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "internal/base/text.h"
#include "internal/testkit/matchers.h"
#include "pkg/nimbo/client.h"
#include "pkg/nimbo/internal.h"
#include "pkg/nimbo/testing/test_support.h"

namespace davevizida::nimbo {

// Drives the paged listing itself, with a per-row operation of the test's.
class PagedListing {
 public:
  static base::Error List(Client& client, const base::Context& ctx, std::string_view prefix,
                          bool folders, const std::function<base::Error(const ListingRow&)>& row) {
    return client.list(ctx, prefix, folders, row);
  }
};

namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeStore;
using testkit::RecordedRequest;
using testkit::ScriptedResponse;

base::Context ctx;

std::string Name(int i) {
  return fmt::format("n{:05d}", i);
}

// Rows named n<from> .. n<to - 1>, as the store writes them.
std::string Rows(int from, int to) {
  std::string body = "[";
  for (int i = from; i < to; ++i) {
    if (i > from) body += ',';
    body +=
        fmt::format(R"({{"name":"{}","hash":"d41d8cd98f00b204e9800998ecf8427e","bytes":{},)"
                    R"("content_type":"text/plain","last_modified":"2024-05-06T07:08:09.123456"}})",
                    Name(i), i);
  }
  return body + "]";
}

// The names handed to the per-row operation.
struct Seen {
  std::vector<std::string> names;
  std::function<base::Error(const ListingRow&)> Add() {
    return [this](const ListingRow& r) {
      names.push_back(r.name.empty() ? r.subdir : r.name);
      return base::Error();
    };
  }
};

TEST(PagedListing, FullPagesFollowOneAnotherInOrder) {
  FakeStore store;
  auto client = store.NewClient();
  store.server.Enqueue(Answer(200, Rows(0, 10000)));
  store.server.Enqueue(Answer(200, Rows(10000, 20000)));
  store.server.Enqueue(Answer(200, "[]"));
  Seen seen;
  ASSERT_OK(PagedListing::List(*client, ctx, "n", false, seen.Add()));
  ASSERT_EQ(seen.names.size(), 20000u);
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(seen.names[i], Name(i));
  std::vector<RecordedRequest> sent = store.StorageRequests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].query, "format=json&limit=10000&prefix=n");
  EXPECT_EQ(sent[1].query, "format=json&limit=10000&marker=n09999&prefix=n");
  EXPECT_EQ(sent[2].query, "format=json&limit=10000&marker=n19999&prefix=n");
}

// How a later page's answer ends the listing once every row of the first
// page has been handed over, as when the pages were asked for one by one.
TEST(PagedListing, FailedNextPageEndsTheListingAfterTheRowsBefore) {
  struct Case {
    const char* what;
    ScriptedResponse second;
    int requests;        // storage requests in all
    std::string prefix;  // of the error's text; empty: no error
    int status;          // of the HTTPError, when there is one
  };
  const Case cases[] = {
      {"server trouble is retried", Answer(503, "busy"), 4, "Nimbo storage GET", 503},
      {"refused at once", Answer(403, "no"), 2, "Nimbo storage GET", 403},
      {"unreadable page", Answer(200, "[{\"name\":"), 2, "Nimbo storage listing: ", 0},
      {"container gone in between", Answer(404), 2, "", 0},
      {"empty answer", Answer(204), 2, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStore store;
    auto client = store.NewClient();
    store.server.Route("GET", store.ContainerPath(), [&](const RecordedRequest& r) {
      return r.HasQuery("marker") ? c.second : Answer(200, Rows(0, 10000));
    });
    Seen seen;
    base::Error err = PagedListing::List(*client, ctx, "", false, seen.Add());
    EXPECT_EQ(seen.names.size(), 10000u);
    EXPECT_EQ(store.StorageRequests().size(), static_cast<size_t>(c.requests));
    if (c.prefix.empty()) {
      EXPECT_OK(err);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::HasPrefix(err.Text(), c.prefix)) << err.Text();
    if (c.status != 0) {
      ASSERT_NE(base::As<HTTPError>(err), nullptr) << err.Text();
      EXPECT_EQ(base::As<HTTPError>(err)->Status, c.status);
    }
  }
}

// The per-row operation fails while the next page's request is under way:
// its error comes back at once, without waiting for that answer, and no row
// of the next page is handed over.
TEST(PagedListing, RowErrorCancelsThePageUnderWay) {
  FakeStore store;
  auto client = store.NewClient();
  std::promise<void> secondAsked;
  std::mutex mu;
  std::condition_variable cv;
  bool listReturned = false;
  bool answeredFirst = false;  // the listing waited for the second page
  store.server.Route("GET", store.ContainerPath(), [&](const RecordedRequest& r) {
    if (!r.HasQuery("marker")) return Answer(200, Rows(0, 10000));
    secondAsked.set_value();
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 30s, [&] { return listReturned; })) answeredFirst = true;
    return Answer(200, Rows(10000, 20000));
  });
  const base::Error stop = base::New("stop here");
  std::future<void> asked = secondAsked.get_future();
  Seen seen;
  base::Error err = PagedListing::List(*client, ctx, "", false, [&](const ListingRow& r) {
    seen.names.push_back(r.name);
    if (seen.names.size() < 5000) return base::Error();
    // The second page is asked for before the first one's rows are done.
    if (asked.wait_for(30s) != std::future_status::ready) return base::New("never asked");
    return stop;
  });
  {
    std::lock_guard lock(mu);
    listReturned = true;
  }
  cv.notify_all();
  EXPECT_TRUE(base::Is(err, stop)) << err.Text();
  EXPECT_FALSE(answeredFirst);
  ASSERT_EQ(seen.names.size(), 5000u);
  EXPECT_EQ(seen.names.back(), Name(4999));
  // The cancelled request is not sent again.
  EXPECT_EQ(store.StorageRequests().size(), 2u);
}

// A full page: 9,999 rows from n<from>, then the given row.
std::string FullPageEndingWith(int from, const std::string& lastRow) {
  std::string rows = Rows(from, from + 9999);
  rows.pop_back();
  return rows + "," + lastRow + "]";
}

// The marker rule holds before the next request would be sent: a full page
// that does not move past the previous marker ends the listing once its rows
// are handed over, without another request.
TEST(PagedListing, PageThatDoesNotMoveOnIsNotFollowed) {
  struct Case {
    const char* what;
    std::vector<std::string> pages;
    size_t rows;
    size_t requests;
    std::string err;         // empty: no error
    std::string lastMarker;  // of the last request
  };
  const Case cases[] = {
      {"last row without a name",
       {FullPageEndingWith(0, R"({"bytes":1})")},
       10000,
       1,
       R"(Nimbo storage listing: page ends at "", not after "")",
       ""},
      {"the same page again",
       {Rows(0, 10000), Rows(0, 10000)},
       20000,
       2,
       R"(Nimbo storage listing: page ends at "n09999", not after "n09999")",
       "n09999"},
      {"a page that goes back",
       {Rows(0, 10000), FullPageEndingWith(10000, R"({"name":"a"})")},
       20000,
       2,
       R"(Nimbo storage listing: page ends at "a", not after "n09999")",
       "n09999"},
      {"a folder row's subdir is the marker",
       {FullPageEndingWith(0, R"({"subdir":"n09999/"})"), "[]"},
       10000,
       2,
       "",
       "n09999/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStore store;
    auto client = store.NewClient();
    for (const std::string& page : c.pages) store.server.Enqueue(Answer(200, page));
    Seen seen;
    base::Error err = PagedListing::List(*client, ctx, "", true, seen.Add());
    EXPECT_EQ(seen.names.size(), c.rows);
    if (c.err.empty())
      EXPECT_OK(err);
    else
      EXPECT_EQ(err.Text(), c.err);
    std::vector<RecordedRequest> sent = store.StorageRequests();
    ASSERT_EQ(sent.size(), c.requests);
    EXPECT_EQ(sent.back().Query("marker"), c.lastMarker);
  }
}

void ExpectSameRows(const std::vector<ListingRow>& got, const std::vector<ListingRow>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].subdir, want[i].subdir);
    EXPECT_EQ(got[i].bytes, want[i].bytes);
    EXPECT_EQ(got[i].hash, want[i].hash);
    EXPECT_EQ(got[i].last_modified, want[i].last_modified);
    EXPECT_EQ(got[i].content_type, want[i].content_type);
    EXPECT_EQ(got[i].slo_etag, want[i].slo_etag);
  }
}

std::string Nested(int depth) {
  return R"([{"name":"deep","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}]";
}

// The one-pass reader gives the rows and errors of the whole-document reader
// for every body; it reads the bodies the store writes itself and leaves
// the odd ones to the other.
TEST(ListingRows, OnePassReaderAgreesWithTheDocumentReader) {
  struct Case {
    const char* what;
    std::string body;
    bool streamed;  // read by the one-pass reader itself
    bool fails;
  };
  const Case cases[] = {
      {"store rows", Rows(0, 3), true, false},
      {"empty list", " [ ]\n", true, false},
      {"null body", "null", true, false},
      {"large object row",
       R"([{"name":"s","bytes":10,"hash":"m","slo_etag":"\"abc\"","symlink_path":"x"}])", true,
       false},
      {"folder rows", R"([{"subdir":"photos/"},{"name":"photos/","bytes":0}])", true, false},
      {"null row", R"([null,{"name":"a"}])", true, false},
      {"unknown members of every kind",
       R"([{"a":true,"b":false,"c":null,"e":-2,"f":"s","g":[],"h":{},"i":[{"j":[1,"k"]}],)"
       R"("name":"x"}])",
       true, false},
      {"nested values in unknown members",
       R"([{"x":{"name":5,"bytes":"s","y":[1,{"hash":[]},null]},"name":"a","bytes":3}])", true,
       false},
      {"escapes", R"([{"name":"a\"b\\c\/d\u00e9\ud83d\ude00\n\t\b\f\r","hash":"\u0041\u0000"}])",
       true, false},
      {"escaped member name", R"([{"n\u0061me":"a"}])", true, false},
      {"non-ASCII names", "[{\"name\":\"\xC3\xA9t\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80\"}]", true,
       false},
      {"white space everywhere", " [ { \"name\" : \"a\" ,\n\"bytes\"\t:\r1 } , null ] ", true,
       false},
      {"negative and zero sizes", R"([{"bytes":-5},{"bytes":-0},{"bytes":0}])", true, false},
      {"largest size", R"([{"bytes":9223372036854775807}])", true, false},
      {"smallest size", R"([{"bytes":-9223372036854775808}])", true, false},
      {"some nesting", Nested(20), true, false},
      // Left to the document reader.
      {"size beyond 64 bits", R"([{"bytes":9223372036854775808}])", false, true},
      {"size below 64 bits", R"([{"bytes":-9223372036854775809}])", false, true},
      {"size with a leading zero", R"([{"bytes":01}])", false, true},
      {"lone minus", R"([{"bytes":-}])", false, true},
      {"size with a fraction", R"([{"bytes":1.5}])", false, true},
      {"size as 1.0", R"([{"bytes":1.0}])", false, true},
      {"size with an exponent", R"([{"bytes":1e3}])", false, true},
      {"negative zero with a fraction", R"([{"bytes":-0.0}])", false, false},
      {"size as text", R"([{"name":"a","bytes":"12"}])", false, true},
      {"name as a number", R"([{"name":5}])", false, true},
      {"name as an object", R"([{"name":{"a":1}}])", false, true},
      {"name as a list", R"([{"name":["a"]}])", false, true},
      {"name as true", R"([{"name":true}])", false, true},
      {"null member", R"([{"name":null,"bytes":null}])", false, false},
      {"member in another case", R"([{"Name":"a","BYTES":2}])", false, false},
      {"both cases", R"([{"NAME":"b","name":"a"}])", false, false},
      {"repeated member", R"([{"name":"a","name":"b"}])", false, false},
      {"repeated, then null", R"([{"name":"a","name":null}])", false, false},
      {"row as a list", R"([[1]])", false, true},
      {"row as text", R"(["x"])", false, true},
      {"row as a number", R"([1])", false, true},
      {"object body", R"({"name":"a"})", false, true},
      {"number body", "5", false, true},
      {"text body", R"("x")", false, true},
      {"invalid UTF-8", "[{\"name\":\"a\xFF\"}]", false, false},
      {"unpaired surrogate", R"([{"name":"a\ud800b"}])", false, false},
      {"byte order mark", "\xEF\xBB\xBF[]", false, true},
      {"NUL byte", std::string("[{\"x\":1}]\0", 10), false, true},
      {"cut short", R"([{"name":"a"})", false, true},
      {"trailing text", "[] x", false, true},
      {"empty body", "", false, true},
      {"comment", "[/* no */]", false, true},
      {"fraction in an unknown member", R"([{"x":1.5,"name":"a"}])", false, false},
      {"long number in an unknown member", R"([{"x":12345678901234567890123}])", false, false},
      {"huge number in an unknown member", R"([{"x":1e999}])", false, true},
      {"leading zero in an unknown member", R"([{"x":01}])", false, true},
      {"trailing comma in a row", R"([{"name":"a",}])", false, true},
      {"trailing comma in the list", R"([{"name":"a"},])", false, true},
      {"missing colon", R"([{"name" "a"}])", false, true},
      {"unknown escape", R"([{"name":"\x41"}])", false, true},
      {"short escape", R"([{"name":"\u12"}])", false, true},
      {"control character", "[{\"name\":\"a\x01\"}]", false, true},
      {"overlong UTF-8", "[{\"name\":\"\xC0\xAF\"}]", false, false},
      {"surrogate in UTF-8", "[{\"name\":\"\xED\xA0\x80\"}]", false, false},
      {"low surrogate first", R"([{"name":"\udc00\ud800"}])", false, false},
      {"deep nesting", Nested(9998), false, false},
      {"nesting beyond the limit", Nested(9999), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ListingRow> streamed;
    EXPECT_EQ(streamRows(c.body, streamed), c.streamed);
    if (!c.streamed) {
      EXPECT_TRUE(streamed.empty());
    }
    std::vector<ListingRow> got, want;
    base::Error gotErr = decodeRows(c.body, got);
    base::Error wantErr = decodeRowsTree(c.body, want);
    EXPECT_EQ(static_cast<bool>(wantErr), c.fails) << wantErr.Text();
    EXPECT_EQ(gotErr.Text(), wantErr.Text());
    ExpectSameRows(got, want);
    if (c.streamed) ExpectSameRows(streamed, want);
  }
}

}  // namespace
}  // namespace davevizida::nimbo
