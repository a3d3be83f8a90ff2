/*
 * Tests the search from the query's own checks up to paging through the answers. The plain tests
 * cover which fields count as a filter, the order of the type names and when an index is done. The
 * fixture tests then send queries through a signed-in session to a fake server: refused queries
 * must leave no request behind, accepted ones must give an exact raw target, and a chain of pages
 * must be followed by handing each answered cursor to the next call.
 */
#include "internal/apiv2/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apiv2/testing/signed_in.h"
#include "internal/testkit/matchers.h"

namespace davevizida::apiv2 {
namespace {

using fixture::kEmail;
using testkit::account::Json;

TEST(SearchQueryTest, HasFilter) {
  // The rows set one field at a time on an empty query, apart from the row for sort, order, cursor
  // and limit, which together still make no filter. "Min size 0" guards against testing the value
  // in place of its presence, and the root folder must not pass as a filter where "fo_1" does.
  struct Case {
    std::string name;
    std::function<void(SearchQuery&)> set;
    bool want;
  } cases[] = {
      {"nothing", [](SearchQuery&) {}, false},
      {"words only", [](SearchQuery& q) { q.Text = "report"; }, false},
      {"folder root", [](SearchQuery& q) { q.FolderID = "root"; }, false},
      {"include shared", [](SearchQuery& q) { q.IncludeShared = true; }, false},
      {"sort, order, cursor, limit",
       [](SearchQuery& q) {
         q.Sort = "name";
         q.Order = "asc";
         q.Cursor = "c";
         q.Limit = 5;
       },
       false},
      {"a folder", [](SearchQuery& q) { q.FolderID = "fo_1"; }, true},
      {"a type", [](SearchQuery& q) { q.Types = {"photos"}; }, true},
      {"an extension", [](SearchQuery& q) { q.Exts = {"pdf"}; }, true},
      {"modified after", [](SearchQuery& q) { q.ModifiedAfter = base::Time::Unix(1, 0); }, true},
      {"modified before", [](SearchQuery& q) { q.ModifiedBefore = base::Time::Unix(1, 0); }, true},
      {"min size 0", [](SearchQuery& q) { q.MinSize = 0; }, true},
      {"max size", [](SearchQuery& q) { q.MaxSize = 10; }, true},
      {"trashed", [](SearchQuery& q) { q.Trashed = true; }, true},
  };
  for (const Case& c : cases) {
    SearchQuery q;
    c.set(q);
    EXPECT_EQ(q.HasFilter(), c.want) << c.name;
  }
}

TEST(SearchQueryTest, TypesInOrder) {
  EXPECT_THAT(SearchTypes(), ::testing::ElementsAre("photos", "videos", "audio", "documents",
                                                    "archives", "folders", "other"));
}

TEST(SearchIndexTest, DoneOnlyWhenCompleteAndReady) {
  // Both conditions are needed: each of the two lines below drops one of them and must give false.
  EXPECT_TRUE((SearchIndex{"ready", true, 0, 0, std::nullopt}).Done());
  EXPECT_FALSE((SearchIndex{"ready", false, 0, 0, std::nullopt}).Done());
  EXPECT_FALSE((SearchIndex{"building", true, 0, 0, std::nullopt}).Done());
}

class SearchTest : public fixture::SignedInTest {};

TEST_F(SearchTest, RefusedWithoutARequest) {
  // U+3000 is the wide blank of East Asian text, three bytes in UTF-8. Trimming must know Unicode
  // blanks, or this query would count as having words.
  const std::string blank = " \t\u3000 ";
  // The length rows show that the limit applies to the untrimmed text, 1 + 200 = 201 characters,
  // and that an invalid byte counts as one character.
  struct Case {
    std::string name;
    std::function<void(SearchQuery&)> set;
    std::string want;
  } cases[] = {
      {"no words", [](SearchQuery&) {},
       "Give words to search for, or a filter such as a type or a size."},
      {"blank words", [&](SearchQuery& q) { q.Text = blank; },
       "Give words to search for, or a filter such as a type or a size."},
      {"root folder and shared only",
       [](SearchQuery& q) {
         q.FolderID = "root";
         q.IncludeShared = false;
       },
       "Give words to search for, or a filter such as a type or a size."},
      {"201 characters", [](SearchQuery& q) { q.Text = std::string(201, 'a'); },
       "Search for at most 200 characters."},
      {"200 characters and blanks around them",
       [](SearchQuery& q) { q.Text = " " + std::string(200, 'a'); },
       "Search for at most 200 characters."},
      {"an invalid byte counts one",
       [](SearchQuery& q) { q.Text = std::string(200, 'a') + "\xff"; },
       "Search for at most 200 characters."},
  };
  for (const Case& c : cases) {
    SearchQuery q;
    c.set(q);
    base::Result<SearchPage> page = session.Search(ctx, q);
    ASSERT_FALSE(page) << c.name;
    const InvalidInput* in = base::As<InvalidInput>(page.error());
    ASSERT_NE(in, nullptr) << c.name << ": " << page.error().Text();
    EXPECT_EQ(in->Message, c.want) << c.name;
  }
  // Covers requests of any kind, so a refused query doesn't even cause a sign-in.
  EXPECT_TRUE(fake.Requests().empty());

  // Counted in characters, not bytes: 200 two-byte letters go.
  SearchQuery wide;
  wide.Text = "";
  // Ends at 400 bytes but 200 characters, exactly at the limit; a count of bytes would refuse it.
  for (int i = 0; i < 200; ++i) wide.Text += "\u00E9";
  EXPECT_OK(session.Search(ctx, wide));
}

TEST_F(SearchTest, EachKeyOnlyUnderItsCondition) {
  struct Case {
    std::string name;
    std::function<void(SearchQuery&)> set;
    std::string want;  // the raw target
  } cases[] = {
      {"trimmed words", [](SearchQuery& q) { q.Text = "  two words\t"; }, "/v2/search?q=two+words"},
      {"a folder alone", [](SearchQuery& q) { q.FolderID = "fo/1 x"; },
       "/v2/search?folder=fo%2F1+x"},
      {"root with words",
       [](SearchQuery& q) {
         q.Text = "a";
         q.FolderID = "root";
         q.IncludeShared = false;
       },
       "/v2/search?folder=root&include_shared=false&q=a"},
      {"empty lists and zero limit send nothing",
       [](SearchQuery& q) {
         q.Text = "a";
         q.Types = {};
         // One empty extension joins to an empty text, so no ext key may appear.
         q.Exts = {""};
         q.Limit = -3;
       },
       "/v2/search?q=a"},
      {"everything",
       [](SearchQuery& q) {
         q.Text = "tax & fees";
         q.Types = {"documents", "archives"};
         q.Exts = {"pdf", "zip"};
         q.FolderID = "fo_1";
         // In UTC, to the whole second: the fraction is cut, not rounded.
         q.ModifiedAfter = base::Time::Date(2026, 3, 5, 15, 4, 5, 999999999, 3600);
         // Midnight five hours west of UTC is 05:00 UTC on the same day.
         q.ModifiedBefore = base::Time::Date(2026, 3, 6, 0, 0, 0, 0, -5 * 3600);
         q.MinSize = 0;
         q.MaxSize = 1'000'000;
         q.Trashed = true;
         q.IncludeShared = true;
         q.Sort = "modified";
         q.Order = "desc";
         q.Cursor = "sp_1";
         q.Limit = 50;
       },
       "/v2/search?cursor=sp_1&ext=pdf%2Czip&folder=fo_1&include_shared=true&limit=50"
       "&max_size=1000000&min_size=0&modified_after=2026-03-05T14%3A04%3A05Z"
       "&modified_before=2026-03-06T05%3A00%3A00Z&order=desc&q=tax+%26+fees&sort=modified"
       "&trashed=true&type=documents%2Carchives"},
  };
  for (const Case& c : cases) {
    // Forgets the requests of earlier rows, so the target read below belongs to this one.
    fake.ClearRequests();
    SearchQuery q;
    c.set(q);
    base::Result<SearchPage> page = session.Search(ctx, q);
    if (c.name == "everything") {
      // The fake answers its own pages; this cursor is none of them.
      EXPECT_TRUE(IsCode(fixture::ErrorOf(page), "invalid_cursor")) << c.name;
    } else {
      EXPECT_OK(page);
    }
    // Compares the whole target, so a key sent without its condition fails too. This works because
    // the keys come out in alphabetical order, whatever order they were set in. The row refused
    // for its cursor is checked as well, as its request was still sent.
    EXPECT_EQ(Target("GET", "/search"), c.want) << c.name;
  }
}

TEST_F(SearchTest, TheCallerPagesWithTheAnsweredCursor) {
  fake.UpdateAccount(kEmail, [](testkit::account::Account& a) {
    Json building = {{"state", "building"},
                     {"complete", false},
                     {"folders_indexed", 3},
                     {"folders_pending", 2},
                     {"updated_at", nullptr}};
    Json ready = {{"state", "ready"}, {"complete", true}, {"folders_indexed", 5}};
    auto item = [](std::string id, std::string kind) {
      return Json{{"id", id},
                  {"parent_id", "fo_1"},
                  {"name", id + ".txt"},
                  {"path", "a/" + id},
                  {"kind", kind},
                  {"size", 12},
                  {"modified_at", "2026-02-01T08:00:00Z"},
                  {"shared", true},
                  {"share_id", "sh_" + id}};
    };
    // The middle page has null for its items but is not the last one. A caller that stops at the
    // first page without items would miss i3.
    a.searchPages = {
        {{"items", Json::array({item("i1", "file"), item("i2", "folder")})}, {"index", building}},
        {{"items", nullptr}, {"index", building}},
        {{"items", Json::array({item("i3", "file")})}, {"index", ready}}};
  });

  std::vector<std::string> ids;
  std::vector<bool> done;
  SearchQuery q;
  q.Text = "txt";
  // The bound turns a cursor that never ends into a failed check instead of a test that hangs.
  for (int round = 0; round < 10; ++round) {
    base::Result<SearchPage> page = session.Search(ctx, q);
    ASSERT_OK(page);
    // Null items arrive as an empty optional, which is read here as an empty list.
    for (const Item& i : page->Items.value_or(std::vector<Item>{})) ids.push_back(i.ID);
    done.push_back(page->Index.Done());
    // The last page may leave the cursor out or send it empty; both end the loop.
    if (!page->NextCursor || page->NextCursor->empty()) break;
    q.Cursor = *page->NextCursor;
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("i1", "i2", "i3"));
  EXPECT_THAT(done, ::testing::ElementsAre(false, false, true));
  EXPECT_EQ(fake.Count("GET", "/search"), 3u);

  // An empty cursor starts over at the first page, which the fake can give again.
  q.Cursor = "";
  base::Result<SearchPage> first = session.Search(ctx, q);
  ASSERT_OK(first);
  const Item& folder = (*first->Items)[1];
  EXPECT_TRUE(folder.IsFolder());
  EXPECT_FALSE((*first->Items)[0].IsFolder());
  EXPECT_EQ(folder.ShareID, "sh_i2");
  // The figures come from the first page's index, which was still building; its null updated_at
  // must arrive as unset.
  EXPECT_EQ(first->Index.FoldersPending, 2);
  EXPECT_FALSE(first->Index.UpdatedAt);
}

}  // namespace
}  // namespace davevizida::apiv2
