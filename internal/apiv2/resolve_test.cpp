/*
 * Checks how a typed storage path becomes an item: how it splits into parts, how a part is found
 * among a folder's children, and what a refusal says. The lookup tests share a fixture that adds
 * items to a fake account, runs a signed-in session against it and then reads back the requests it
 * received. Expected targets are compared in full, so a change to the query or its escaping shows
 * up here. The last test swaps the children route for a handler of its own, to feed the lookup
 * cursors that cycle or never end.
 */
#include "internal/apiv2/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apiv2/testing/signed_in.h"
#include "internal/base/text.h"
#include "internal/testkit/matchers.h"

namespace davevizida::apiv2 {
namespace {

using fixture::kEmail;
using ::testing::ElementsAre;
using testkit::account::Account;
using testkit::account::Call;
using testkit::account::FileItem;
using testkit::account::Json;
using testkit::account::Reply;

// A part is dropped only when it is exactly "." or empty, so "..." survives. Blanks belong to the
// name: " a / b " gives " a " and " b ".
TEST(SplitPathTest, NamedPartsOnly) {
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"//\\\\/./.", {}},
      {"Photos", {"Photos"}},
      {"/Photos//2024\\\\beach.jpg/", {"Photos", "2024", "beach.jpg"}},
      {"./a/./b/.", {"a", "b"}},
      {"a/../b", {"a", "..", "b"}},
      {"..", {".."}},
      {"a/.../b", {"a", "...", "b"}},
      {" a / b ", {" a ", " b "}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitPath(c.path), c.want) << c.path;
}

TEST(NotFoundErrorTest, Text) {
  EXPECT_EQ(NotFoundError("Photos/2025", "2025", "Photos").Text(),
            "\"Photos/2025\" is not in Nimbo: there is no \"2025\" in Photos. If you just added "
            "it, wait for it to upload (`davevizida uploads --wait`)");
  // An empty In switches the wording from "in Photos" to "at the top of your Nimbo storage".
  EXPECT_EQ(NotFoundError("Nope/x", "Nope", "").Text(),
            "\"Nope/x\" is not in Nimbo: there is no \"Nope\" at the top of your Nimbo storage. If "
            "you just added it, wait for it to upload (`davevizida uploads --wait`)");
  // A quote mark, a newline and a byte that is not UTF-8 must come out escaped. The escaped path
  // takes 12 characters with its quotes and " is not " takes 8, hence the 20 compared.
  EXPECT_EQ(NotFoundError("a\"b\n\xff", "a\"b\n\xff", "").Text().substr(0, 20),
            "\"a\\\"b\\n\\xff\" is not ");
}

class ResolveTest : public fixture::SignedInTest {
 protected:
  // Returns the item's ID, which the tests pass on as the parent of the next item. An ID is given
  // only where its spelling matters.
  std::string Add(std::string parent, std::string name, std::string kind = "folder",
                  std::string id = "") {
    FileItem f;
    f.id = std::move(id);
    f.parentID = std::move(parent);
    f.name = std::move(name);
    f.kind = std::move(kind);
    return fake.AddItem(kEmail, f);
  }

  base::Result<std::optional<Item>> Child(const std::string& parent, const std::string& name) {
    return session.child(ctx, parent, name);
  }

  // The name of what child found, or "" for nothing.
  std::string Found(const std::string& parent, const std::string& name) {
    // Records a failed lookup as a test failure; the "" returned for it would otherwise read as
    // nothing found.
    base::Result<std::optional<Item>> got = Child(parent, name);
    EXPECT_OK(got);
    // The ID is returned, not the name, so that two items differing only in case can be told
    // apart.
    return got && *got ? (*got)->ID : "";
  }
};

TEST_F(ResolveTest, WalksFromTheRootOneRequestPerPart) {
  std::string root = fake.RootID(kEmail);
  std::string photos = Add(root, "Photos");
  std::string y2024 = Add(photos, "2024");
  std::string beach = Add(y2024, "beach.jpg", "file");
  Add(photos, "2023");

  // Mixed separators, a doubled "/" and a "." part still give three parts, and the item's Path is
  // rebuilt from them with single slashes.
  base::Result<Item> got = session.Resolve(ctx, "\\Photos//2024/./beach.jpg");
  ASSERT_OK(got);
  EXPECT_EQ(got->ID, beach);
  EXPECT_EQ(got->Path, "Photos/2024/beach.jpg");
  EXPECT_FALSE(got->IsFolder());
  EXPECT_EQ(fake.Count("GET", "/files/root"), 1u);
  std::vector<Call> children = Calls("GET", "/files/");
  ASSERT_EQ(children.size(), 4u);  // the root, then one per part
  // A request carries the parent's ID in the path and the wanted part as the name in the query, so
  // the walk has to learn one ID before it can ask for the next part.
  EXPECT_EQ(children[1].target,
            "/v2/files/" + base::PathEscape(root) + "/children?limit=1000&name=Photos");
  EXPECT_EQ(children[3].target,
            "/v2/files/" + base::PathEscape(y2024) + "/children?limit=1000&name=beach.jpg");

  // No parts: the root itself, with one request.
  for (const char* path : {"", "/", "\\./\\"}) {
    // Cleared so that the count below covers this path alone.
    fake.ClearRequests();
    base::Result<Item> top = session.Resolve(ctx, path);
    ASSERT_OK(top);
    EXPECT_EQ(top->ID, root);
    EXPECT_TRUE(top->IsFolder());
    EXPECT_EQ(fake.Requests().size(), 1u) << path;
  }
}

TEST_F(ResolveTest, RefusalsNameThePath) {
  std::string root = fake.RootID(kEmail);
  std::string photos = Add(root, "Photos");
  Add(photos, "beach.jpg", "file");
  // Cleared so that the check after the loop sees only what the ".." paths caused.
  fake.ClearRequests();

  for (const char* path : {"../Photos", "Photos/..", "Photos/../../etc", "a\\..\\b"}) {
    base::Result<Item> got = session.Resolve(ctx, path);
    ASSERT_FALSE(got) << path;
    // This refusal quotes the path as it was typed, backslashes included, not the joined parts.
    EXPECT_EQ(got.error().Text(), base::Quote(path) + ": \"..\" is not allowed in a Nimbo path");
  }
  // Not even the root is asked for: ".." is refused before the walk starts, wherever it stands in
  // the path.
  EXPECT_TRUE(fake.Requests().empty());

  // The two refusals quote differently. A file in the middle of a path is reported with the path
  // as typed, while NotFoundError carries the joined parts, so "/Nope\x" is shown as "Nope/x".
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"Photos/beach.jpg/x",
       "\"Photos/beach.jpg/x\": \"Photos/beach.jpg\" is a file, not a folder"},
      {"\\Photos\\beach.jpg\\x\\y",
       "\"\\\\Photos\\\\beach.jpg\\\\x\\\\y\": \"Photos/beach.jpg\" is a file, not a folder"},
      {"Photos/2025/x", NotFoundError("Photos/2025/x", "2025", "Photos").Text()},
      {"/Nope\\x", NotFoundError("Nope/x", "Nope", "").Text()},
  };
  for (const Case& c : cases) {
    base::Result<Item> got = session.Resolve(ctx, c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  base::Error missing = fixture::ErrorOf(session.Resolve(ctx, "Photos/2025/x"));
  const NotFoundError* nf = base::As<NotFoundError>(missing);
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->Path, "Photos/2025/x");
  EXPECT_EQ(nf->Missing, "2025");
  EXPECT_EQ(nf->In, "Photos");

  // The service's refusal comes back as it is.
  fake.Inject("GET", "/files/root",
              testkit::account::Fault::Answer(Reply::Problem(403, "terms_required")));
  EXPECT_TRUE(TermsRequired(fixture::ErrorOf(session.Resolve(ctx, "Photos"))));
}

TEST_F(ResolveTest, ExactNameWinsElseOneMatchIgnoringCase) {
  std::string root = fake.RootID(kEmail);
  std::string docs = Add(root, "Docs");
  std::string upper = Add(docs, "REPORT", "file");
  std::string mixed = Add(docs, "Report", "file");
  std::string single = Add(docs, "Notes.TXT", "file");

  EXPECT_EQ(Found(docs, "Report"), mixed);
  EXPECT_EQ(Found(docs, "REPORT"), upper);
  EXPECT_EQ(Found(docs, "report"), "");  // two fold matches: which one was meant?
  EXPECT_EQ(Found(docs, "notes.txt"), single);
  EXPECT_EQ(Found(docs, "absent"), "");
  // "docs" finds "Docs" as its single match ignoring case, then "report" meets two, and the
  // ambiguity is reported as a NotFoundError.
  base::Result<Item> ambiguous = session.Resolve(ctx, "docs/report");
  EXPECT_NE(base::As<NotFoundError>(fixture::ErrorOf(ambiguous)), nullptr);

  // An exact name on a later page wins over a fold match on an earlier one.
  fake.SetChildrenPageSize(1);
  std::string later = Add(root, "Music");
  std::string folded = Add(later, "song.mp3", "file");
  std::string exact = Add(later, "Song.mp3", "file");
  EXPECT_EQ(Found(later, "Song.mp3"), exact);
  EXPECT_EQ(Found(later, "song.mp3"), folded);
  EXPECT_EQ(Found(later, "SONG.MP3"), "");
  // With one child on a page, "Song.mp3" takes two requests to reach the second page, "song.mp3"
  // stops at its exact match on the first, and "SONG.MP3" has to read both: 2 + 1 + 2 = 5.
  EXPECT_EQ(Calls("GET", "/files/" + base::PathEscape(later)).size(), 5u);
}

TEST_F(ResolveTest, FoldingIsSimpleUnicodeFoldingWithoutNormalisation) {
  fake.SetNameFilter(false);  // every child comes back; the client decides
  std::string root = fake.RootID(kEmail);
  std::string kelvin = Add(root, "\u212A");      // KELVIN SIGN folds to k
  std::string sharp = Add(root, "stra\u00DFe");  // ß does not become ss
  std::string composed = Add(root, "caf\u00E9");
  std::string greek = Add(root, "\u03A3\u03C3");
  // Folding maps one code point to one code point. U+03A3 and the final sigma U+03C2 both fold to
  // U+03C3, so the Greek names match. "e" followed by U+0301 stays two code points and cannot
  // equal the stored U+00E9.
  struct Case {
    std::string wanted, want;
  } cases[] = {
      {"k", kelvin},      {"K", kelvin},           {"strasse", ""},
      {"STRASSE", ""},    {"STRA\u1E9Ee", sharp},  // capital sharp s folds to ß
      {"cafe\u0301", ""}, {"CAF\u00C9", composed}, {"\u03C3\u03C2", greek},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(root, c.wanted), c.want) << c.wanted;
}

TEST_F(ResolveTest, NamesWithSeparatorsAreFoundByChildNeverByAPath) {
  std::string root = fake.RootID(kEmail);
  std::string slashed = Add(root, "a/b", "file");
  std::string backslashed = Add(root, "c\\d", "file");
  EXPECT_EQ(Found(root, "a/b"), slashed);
  EXPECT_EQ(Found(root, "c\\d"), backslashed);
  EXPECT_EQ(Calls("GET", "/files/").back().target,
            "/v2/files/" + base::PathEscape(root) + "/children?limit=1000&name=c%5Cd");
  // Resolve splits these first, so it looks for "a" or "c" at the root and finds neither.
  for (const char* path : {"a/b", "c\\d"}) {
    base::Result<Item> got = session.Resolve(ctx, path);
    EXPECT_NE(base::As<NotFoundError>(fixture::ErrorOf(got)), nullptr) << path;
  }
}

TEST_F(ResolveTest, AnIDTravelsAsOnePathSegment) {
  std::string root = fake.RootID(kEmail);
  // The ID contains "%2F" as plain text. Its percent sign has to be escaped again, to "%252F", or
  // the ID would decode to one with a slash in that place.
  const std::string odd = "fo/x?y#z%2F w";
  Add(root, "odd", "folder", odd);
  std::string inside = Add(odd, "inside.txt", "file");
  EXPECT_EQ(Found(odd, "inside.txt"), inside);
  EXPECT_EQ(Calls("GET", "/files/").back().target,
            "/v2/files/fo%2Fx%3Fy%23z%252F%20w/children?limit=1000&name=inside.txt");
  // The same holds inside a walk: the ID found for "odd" becomes the parent of the next request.
  base::Result<Item> got = session.Resolve(ctx, "odd/inside.txt");
  ASSERT_OK(got);
  EXPECT_EQ(got->ParentID, odd);
}

// The lookups that page: each stops on a cursor seen before in the same call,
// and after 1,000 pages.
TEST_F(ResolveTest, CursorsThatCycleOrNeverEndStopTheLookup) {
  struct Case {
    std::string name;
    std::function<std::string(size_t)> next;  // the cursor answered to request n
    // Counted up to the answer that repeats a cursor. In "A, B, A" the third answer brings A back,
    // so there are 3 requests; comparing with the previous cursor alone would miss it.
    size_t wantRequests;
  } cases[] = {
      {"the cursor just used", [](size_t n) { return n == 0 ? "A" : "A"; }, 2},
      {"A, B, A", [](size_t n) { return std::string(n % 2 ? "B" : "A"); }, 3},
      {"A, B, C, B", [](size_t n) { return std::string(1, "ABCB"[std::min<size_t>(n, 3)]); }, 4},
      {"a new one every time", [](size_t n) { return "c" + std::to_string(n); }, 1000},
  };
  for (const Case& c : cases) {
    fake.ClearRequests();
    // A fresh counter for this case, held by pointer because a lambda that is not mutable cannot
    // change a value it captured by copy.
    auto n = std::make_shared<size_t>(0);
    fake.RouteSignedIn("GET", "/files/{}/children", [&c, n](const Call&, Account&) {
      // "Match" equals "match" only when case is ignored, so no page can end the lookup early with
      // an exact name.
      Json page = {
          {"items",
           Json::array({{{"id", "x" + std::to_string(*n)}, {"name", "Match"}, {"kind", "file"}}})}};
      std::string next = c.next((*n)++);
      if (!next.empty()) page["next_cursor"] = next;
      return Reply::JSON(200, page);
    });
    base::Result<std::optional<Item>> got = session.child(ctx, "p", "match");
    // Giving up on the cursors is not an error: the lookup succeeds and holds no item.
    ASSERT_OK(got);
    // Every page held a fold match: several of them count as none.
    EXPECT_FALSE(*got) << c.name;
    EXPECT_EQ(Calls("GET", "/files/").size(), c.wantRequests) << c.name;
  }
}

}  // namespace
}  // namespace davevizida::apiv2
