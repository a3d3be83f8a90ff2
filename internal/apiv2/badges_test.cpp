/*
 * Checks how badge records become ordered views, titles, amounts and JSON, and how the signed-in
 * and public endpoints carry them. The plain tests build catalogs and answers in memory from three
 * small builders, then compare texts or order exactly, so a change in wording, member order or
 * tie-breaking shows up here. The endpoint tests run against a fake account service: they set up
 * its state, call the session or client, then inspect both the decoded result and the requests the
 * fake recorded.
 */
#include "internal/apiv2/badges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "internal/apiv2/testing/signed_in.h"
#include "internal/base/json.h"
#include "internal/testkit/matchers.h"

namespace davevizida::apiv2 {
namespace {

using fixture::kEmail;
using ::testing::ElementsAre;
using testkit::account::Account;
using testkit::account::Json;

// Levels are numbered from 1 and carry no label, so their names fall back to the defaults. The
// list is set even when levels is 0, which makes it empty rather than absent.
Badge MakeBadge(std::string id, int levels, bool hidden = false, std::string name = "") {
  Badge b;
  b.ID = std::move(id);
  b.Name = std::move(name);
  b.HiddenUntilEarned = hidden;
  b.Levels.emplace();
  for (int i = 1; i <= levels; ++i) {
    BadgeLevel l;
    l.Level = i;
    l.Text = "t";
    b.Levels->push_back(l);
  }
  return b;
}

// Records start unseen, and their dates differ only by the day in March 2026, so a higher day
// means a later award.
EarnedBadge Earned(std::string id, int64_t level, int day, std::optional<std::string> period = {}) {
  EarnedBadge e;
  e.ID = std::move(id);
  e.Level = level;
  e.EarnedAt = base::Time::Date(2026, 3, day, 12, 0, 0, 0);
  e.Period = std::move(period);
  return e;
}

// The unit "count" adds no word to an amount, and next defaults to 2, which is Silver when the
// badge has no labels of its own.
BadgeProgress Progress(std::string id, int64_t current, int64_t target, std::string unit = "count",
                       int64_t next = 2) {
  return BadgeProgress{
      .ID = std::move(id), .NextLevel = next, .Current = current, .Target = target, .Unit = unit};
}

TEST(BadgeViewsTest, OrderAndChoiceOfRecords) {
  Catalog catalog;
  catalog.CatalogVersion = "7";
  // Two badges are hidden until earned but only "shown" gets an earned record, so these eight
  // badges give seven views.
  catalog.Badges = {MakeBadge("a", 3),           MakeBadge("b", 3), MakeBadge("hidden", 1, true),
                    MakeBadge("shown", 1, true), MakeBadge("c", 2), MakeBadge("d", 2),
                    MakeBadge("e", 2),           MakeBadge("f", 2)};
  BadgesResponse r;
  r.Earned = {
      Earned("a", 2, 20),    Earned("a", 3, 1),  // the higher level wins, whatever its date
      Earned("b", 1, 5),     Earned("b", 1, 9),  // same level: the later one
      Earned("b", 1, 7),     Earned("shown", 1, 10),
      Earned("gone", 5, 30),  // not in the catalog: no view
  };
  r.Progress = {Progress("c", 1, 4), Progress("d", 3, 4), Progress("e", 1, 4),
                Progress("c", 2, 4),  // a later record replaces an earlier one
                Progress("nowhere", 1, 2)};

  std::vector<BadgeView> views = Views(catalog, r);
  std::vector<std::string> order;
  for (const BadgeView& v : views) order.push_back(v.Badge.ID);
  // Earned newest first (shown 10 Mar, b 9 Mar, a 1 Mar); then by progress,
  // d (0.75), c (0.5), e (0.25), f (none); ties keep the catalog's order.
  EXPECT_THAT(order, ElementsAre("shown", "b", "a", "d", "c", "e", "f"));
  // The latest of b's three equal-level records stands in the middle of the input (days 5, 9, 7),
  // so taking simply the first or the last one would fail here.
  EXPECT_EQ(views[1].Earned->EarnedAt.Day(), 9);
  // The chosen record also decides the place: a is sorted by 1 March, the date of its level 3, and
  // so comes after b, although its level 2 dates from 20 March.
  EXPECT_EQ(views[2].Earned->Level, 3);
  // Index 4 is c. Its first record, 1 of 4, would tie with e; the later 2 of 4 gives 0.5.
  EXPECT_EQ(views[4].Progress->Current, 2);
  EXPECT_FALSE(views[6].Progress);

  // Views keep copies: they outlive the answer they came from.
  BadgeView first;
  {
    // The answer is destroyed at the end of this block, before the view is read below.
    BadgesResponse gone = r;
    first = Views(catalog, gone).front();
  }
  EXPECT_EQ(first.Earned->ID, "shown");

  // Unearned badges with equal progress keep the catalog's order.
  BadgesResponse ties;
  // The records come in reverse catalog order and all amount to one half, so only the catalog can
  // produce d, e, f. Badges without progress follow, and both hidden ones drop out because nothing
  // is earned.
  ties.Progress = {Progress("f", 1, 2), Progress("e", 2, 4), Progress("d", 1, 2)};
  order.clear();
  for (const BadgeView& v : Views(catalog, ties)) order.push_back(v.Badge.ID);
  EXPECT_THAT(order, ElementsAre("d", "e", "f", "a", "b", "c"));
}

TEST(BadgeTextsTest, LevelLabels) {
  Badge three = MakeBadge("x", 3);
  Badge one = MakeBadge("y", 1);
  Badge labelled = MakeBadge("z", 2);
  (*labelled.Levels)[1].Label = "Expert";
  // Each case points at one of the badges above, so those must stay alive and unmoved while the
  // table is in use.
  struct Case {
    const Badge* badge;
    int64_t level;
    std::string want;
  } cases[] = {
      {&three, 1, "Bronze"},
      {&three, 2, "Silver"},
      {&three, 5, "Diamond"},
      {&three, 6, "Level 6"},
      {&three, 0, "Level 0"},
      {&three, -3, "Level -3"},
      {&three, std::numeric_limits<int64_t>::min(), "Level -9223372036854775808"},
      {&three, std::numeric_limits<int64_t>::max(), "Level 9223372036854775807"},
      {&one, 1, ""},
      {&labelled, 2, "Expert"},
      {&labelled, 1, "Bronze"},
  };
  // The default name depends on the number alone: level 5 is Diamond even for a badge with three
  // levels. A single-level badge has no level name, which keeps the parentheses out of its title.
  for (const Case& c : cases) EXPECT_EQ(c.badge->LevelLabel(c.level), c.want) << c.level;
  EXPECT_EQ(three.LevelText(2), "t");
  EXPECT_EQ(three.LevelText(4), "");
}

// An award key keeps both "#" separators when the period is absent or empty, as in "r#1#", so its
// three fields stay in fixed places.
TEST(BadgeTextsTest, TitlesPeriodsAndAwardKeys) {
  struct Case {
    BadgeView view;
    std::string title, period, key;
  } cases[] = {
      {{MakeBadge("r", 3, false, "Reader"), Earned("r", 2, 1, "2026-03"), {}},
       "Reader (Silver) \u2014 March 2026",
       "March 2026",
       "r#2#2026-03"},
      {{MakeBadge("r", 3), {}, {}}, "r", "", ""},
      {{MakeBadge("r", 1, false, "Solo"), Earned("r", 1, 1), {}}, "Solo", "", "r#1#"},
      {{MakeBadge("r", 3, false, "R"), Earned("r", 1, 1, "2026-3"), {}},
       "R (Bronze) \u2014 2026-3",
       "2026-3",
       "r#1#2026-3"},
      {{MakeBadge("r", 3, false, "R"), Earned("r", 0, 1, "2026-13"), {}},
       "R (Level 0) \u2014 2026-13",
       "2026-13",
       "r#0#2026-13"},
      {{MakeBadge("r", 1, false, "R"), Earned("r", 1, 1, "abcd-01"), {}},
       "R \u2014 abcd-01",
       "abcd-01",
       "r#1#abcd-01"},
      {{MakeBadge("r", 1, false, "R"), Earned("r", 1, 1, ""), {}}, "R", "", "r#1#"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.view.Title(), c.title);
    EXPECT_EQ(c.view.PeriodText(), c.period);
    EXPECT_EQ(c.view.AwardKey(), c.key);
  }
  // Only four digits, a dash and a month from 01 to 12 are converted. "+026-01" has the right
  // length but a sign in place of a digit, and "0999-12" shows that the year keeps its leading
  // zero.
  struct Period {
    std::string in, out;
  } periods[] = {
      {"2026-01", "January 2026"}, {"0999-12", "December 0999"},
      {"2026-00", "2026-00"},      {"2026-1a", "2026-1a"},
      {"+026-01", "+026-01"},      {"2026-011", "2026-011"},
      {"2026/01", "2026/01"},      {"", ""},
  };
  for (const Period& p : periods) EXPECT_EQ(periodText(p.in), p.out) << p.in;
}

// The smallest int64 has no positive counterpart, so grouping cannot simply negate it. Bytes scale
// by 1000, and the unit is picked before rounding: 999,960 is below a million, so it becomes
// 999.96 KB and prints as "1000.0 KB". Negative byte counts are neither scaled nor grouped. Only
// exactly 1 makes weeks and years singular; an unknown unit such as "files" is appended as it is.
TEST(BadgeTextsTest, Amounts) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t amount;
    std::string unit, want;
  } cases[] = {
      {1234567, "count", "1,234,567"},
      {-1234, "", "-1,234"},
      {0, "", "0"},
      {999, "", "999"},
      {1000, "count", "1,000"},
      {-100, "count", "-100"},
      {kMax, "count", "9,223,372,036,854,775,807"},
      {kMin, "count", "-9,223,372,036,854,775,808"},
      {5, "gb", "5 GB"},
      {kMin, "gb", "-9,223,372,036,854,775,808 GB"},
      {25, "usd", "$25"},
      {1234, "usd", "$1,234"},
      {1, "weeks", "1 week"},
      {3, "weeks", "3 weeks"},
      {1, "years", "1 year"},
      {-1, "years", "-1 years"},
      {999, "bytes", "999 B"},
      {-5000, "bytes", "-5000 B"},
      {kMin, "bytes", "-9223372036854775808 B"},
      {1500, "bytes", "1.5 KB"},
      {2000, "bytes", "2 KB"},
      {2'000'000, "bytes", "2 MB"},
      {999'960, "bytes", "1000.0 KB"},
      {1'000'000'000'000'000'000, "bytes", "1 EB"},
      {kMax, "bytes", "9.2 EB"},
      {7, "files", "7 files"},
      {1, "files", "1 files"},
      {1234, "GB", "1,234 GB"},  // units are compared exactly
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatAmount(c.amount, c.unit), c.want) << c.amount << " " << c.unit;
}

// The unit is written after both amounts, and "for Silver" appears only in the case that also has
// an earned record. A "flag" unit at 0 gives "not yet" in place of numbers.
TEST(BadgeTextsTest, ProgressAndFraction) {
  Badge three = MakeBadge("x", 3);
  struct Case {
    BadgeView view;
    std::string text;
    double fraction;
    bool maxed;
  } cases[] = {
      {{three, {}, {}}, "", 0, false},
      {{three, Earned("x", 3, 1), {}}, "", 0, true},
      {{three, {}, Progress("x", 0, 1, "flag")}, "not yet", 0, false},
      {{three, {}, Progress("x", 3, 10, "files", 2)}, "3 files of 10 files", 0.3, false},
      {{three, Earned("x", 1, 1), Progress("x", 3, 10, "files", 2)},
       "3 files of 10 files for Silver",
       0.3,
       false},
      {{three, {}, Progress("x", 1500, 2000, "bytes")}, "1.5 KB of 2 KB", 0.75, false},
      {{three, {}, Progress("x", 5, 0)}, "5 of 0", 0, false},
      {{three, {}, Progress("x", 5, -3)}, "5 of -3", 0, false},
      {{three, {}, Progress("x", -5, 10)}, "-5 of 10", 0, false},
      {{three, {}, Progress("x", 50, 10, "weird unit")},
       "50 weird unit of 10 weird unit",
       1,
       false},
      {{three,
        {},
        Progress("x", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max())},
       "9,223,372,036,854,775,807 of 9,223,372,036,854,775,807",
       1,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.view.ProgressText(), c.text);
    // The fraction is clamped at both ends: 50 of 10 gives 1, -5 of 10 gives 0, and a target of 0
    // or -3 gives 0 without dividing.
    EXPECT_DOUBLE_EQ(c.view.fraction(), c.fraction) << c.text;
    EXPECT_EQ(c.view.Maxed(), c.maxed) << c.text;
  }
}

// Reading ignores the unknown member "extra", and null for the period or the progress list leaves
// that field unset.
TEST(BadgeJSONTest, ViewsLeaveOutWhatIsAbsentAndRecordsReadLeniently) {
  base::Result<base::Json> doc = base::ParseJson(R"({
    "catalog_version": "9", "extra": 1,
    "earned": [{"id": "a", "level": 2, "earned_at": "2026-03-01T10:00:00+02:00",
                "seen": false, "period": null},
               {"id": "b", "level": -4, "earned_at": "2026-03-02T10:00:00Z", "seen": true,
                "period": "2026-02"}],
    "progress": null,
    "evaluated_at": "2026-03-03T00:00:00Z"})");
  ASSERT_OK(doc);
  BadgesResponse r;
  ASSERT_OK(FromJSON(*doc, r));
  ASSERT_TRUE(r.Earned);
  EXPECT_FALSE(r.Progress);
  EXPECT_FALSE((*r.Earned)[0].Period);
  EXPECT_EQ((*r.Earned)[1].Level, -4);
  std::vector<EarnedBadge> unseen = r.Unseen();
  ASSERT_EQ(unseen.size(), 1u);
  EXPECT_EQ(unseen[0].ID, "a");

  base::Result<base::Json> out = ToJSON(r);
  ASSERT_OK(out);
  // Comparing the whole text pins the member order and the "+02:00" offset, which must survive the
  // round trip. Unlike a view, an earned record writes its missing period as null.
  EXPECT_EQ(base::Marshal(*out),
            R"({"catalog_version":"9","earned":[{"id":"a","level":2,)"
            R"("earned_at":"2026-03-01T10:00:00+02:00","seen":false,"period":null},)"
            R"({"id":"b","level":-4,"earned_at":"2026-03-02T10:00:00Z","seen":true,)"
            R"("period":"2026-02"}],"progress":null,"evaluated_at":"2026-03-03T00:00:00Z"})");

  BadgeView plain{.Badge = MakeBadge("a", 0), .Earned = std::nullopt, .Progress = std::nullopt};
  // MakeBadge sets the list even for zero levels; resetting it makes it absent, which is written
  // as null.
  plain.Badge.Levels.reset();
  base::Result<base::Json> view = ToJSON(plain);
  ASSERT_OK(view);
  EXPECT_EQ(base::Marshal(*view),
            R"({"badge":{"id":"a","category":"","name":"","description":"","levels":null,)"
            R"("icon":"","hidden_until_earned":false}})");

  // A wrong type fails the whole record.
  base::Result<base::Json> wrong = base::ParseJson(R"({"earned": [{"level": "2"}]})");
  ASSERT_OK(wrong);
  BadgesResponse bad;
  // An error converts to true, so this expects the string "2" in a numeric level to be refused,
  // even though it sits inside a nested record.
  EXPECT_TRUE(FromJSON(*wrong, bad));
}

class BadgeEndpointsTest : public fixture::SignedInTest {};

TEST_F(BadgeEndpointsTest, BadgesAndMarkingThemSeen) {
  fake.SetBadgeCatalog({{"catalog_version", "v3"}, {"badges", Json::array()}});
  fake.UpdateAccount(kEmail, [](Account& a) {
    a.badges = {
        {{"id", "a"}, {"level", 1}, {"earned_at", "2026-03-01T00:00:00Z"}, {"seen", false}},
        {{"id", "b"}, {"level", 0}, {"earned_at", "2026-03-02T00:00:00Z"}, {"seen", false}},
        {{"id", "c"}, {"level", 2}, {"earned_at", "2026-03-03T00:00:00Z"}, {"seen", false}},
    };
    // A zero target and a unit that FormatAmount has no rule for must reach the caller unchanged,
    // since reading does not validate them.
    a.badgeProgress = {
        {{"id", "d"}, {"next_level", 1}, {"current", 3}, {"target", 0}, {"unit", "lightyears"}}};
  });
  base::Result<BadgesResponse> r = session.Badges(ctx);
  ASSERT_OK(r);
  EXPECT_EQ(r->CatalogVersion, "v3");
  EXPECT_EQ(r->Unseen().size(), 3u);
  ASSERT_TRUE(r->Progress);
  EXPECT_EQ((*r->Progress)[0].Unit, "lightyears");

  // A list of IDs is sent as "ids", while an empty list is sent as "all": true and marks every
  // badge. A caller with nothing selected must therefore skip the call.
  ASSERT_OK(session.MarkBadgesSeen(ctx, {"a", "c"}));
  ASSERT_OK(session.MarkBadgesSeen(ctx, {}));
  std::vector<testkit::account::Call> posts = Calls("POST", "/account/badges/seen");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].JSON(), Json({{"ids", {"a", "c"}}}));
  EXPECT_EQ(posts[1].JSON(), Json({{"all", true}}));

  // Badge b was never named, so it can be seen now only through the second call, the one with the
  // empty list.
  r = session.Badges(ctx);
  ASSERT_OK(r);
  EXPECT_TRUE(r->Unseen().empty());
}

TEST_F(BadgeEndpointsTest, MarkingSomeLeavesTheOthersUnseen) {
  fake.UpdateAccount(kEmail, [](Account& a) {
    // These records leave out the level and the date, and reading them must still succeed.
    a.badges = {{{"id", "a"}, {"seen", false}}, {{"id", "b"}, {"seen", false}}};
  });
  ASSERT_OK(session.MarkBadgesSeen(ctx, {"b"}));
  base::Result<BadgesResponse> r = session.Badges(ctx);
  ASSERT_OK(r);
  std::vector<EarnedBadge> unseen = r->Unseen();
  ASSERT_EQ(unseen.size(), 1u);
  EXPECT_EQ(unseen[0].ID, "a");
}

TEST_F(BadgeEndpointsTest, CatalogNeedsNoSignInAndMustHaveAVersion) {
  fake.SetBadgeCatalog(
      {{"catalog_version", "12"},
       {"categories", {{{"id", "read"}, {"name", "Reading"}}}},
       {"badges",
        {{{"id", "a"}, {"levels", {{{"level", 0}, {"threshold", -1}, {"unit", "parsecs"}}}}},
         {{"id", "a"}, {"name", "duplicate"}}}}});
  // This client is built apart from the fixture's session and holds no sign-in, so its request
  // must go out without an Authorization header.
  Client client = New(fake.BaseURL());
  base::Result<Catalog> c = client.Catalog(ctx);
  ASSERT_OK(c);
  EXPECT_EQ(c->CatalogVersion, "12");
  ASSERT_TRUE(c->Badge("a"));
  EXPECT_EQ(c->Badge("a")->Name, "");  // the first of two with one ID
  EXPECT_FALSE(c->Badge("zz"));
  std::vector<testkit::account::Call> gets = Calls("GET", "/badges/catalog");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Header("Authorization"), "");
  EXPECT_EQ(gets[0].target, "/v2/badges/catalog");

  // The answer is well-formed and lacks only the version, yet the call must fail as unreachable,
  // with the start page as fallback, rather than hand back an empty catalog.
  fake.SetBadgeCatalog({{"badges", Json::array()}});
  c = client.Catalog(ctx);
  ASSERT_FALSE(c);
  const Unreachable* u = base::As<Unreachable>(c.error());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Err.Text(), "the badge catalog is empty");
  EXPECT_EQ(u->Fallback, kStartPage);
}

}  // namespace
}  // namespace davevizida::apiv2
