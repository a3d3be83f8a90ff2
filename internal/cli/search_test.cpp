// The search command: its parsers in-process, and the command as users run
// it against the fake account service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/cli/search.h"
#include "internal/cli/testing/signed_in.h"

namespace davevizida::cli {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;
using testing::SignedIn;
using ::testing::StartsWith;
namespace fake = testkit::account;

// Sizes are worked out exactly in decimal and cut down to whole bytes, within a cap of 2^62.
// "1.0000001KB" is 1000.0001 bytes and gives 1000; the long 0.99…TiB gives 2^40 - 1, where a
// double would have rounded it up to 2^40. "4194304TiB" is 2^22 times 2^40, so it lands on the cap
// itself.
TEST(ParseSize, ExactDecimalAndBinaryUnits) {
  struct Case {
    std::string in;
    int64_t want;
  } ok[] = {
      {"10", 10},
      {"10B", 10},
      {"10K", 10'000},
      {"10kb", 10'000},
      {"1.5GB", 1'500'000'000},
      {" 2 tb ", 2'000'000'000'000},
      {"4KiB", 4096},
      {"1KiB", 1024},
      {"0.5kib", 512},
      {"1.0000001KB", 1000},
      {"0.9999999999999999999999999TiB", 1099511627775},
      {"4611686018427387904", int64_t{1} << 62},
      {"4194304TiB", int64_t{1} << 62},
  };
  for (const Case& c : ok) {
    auto got = parseSize(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Refused here are half-written units ("4Ki"), signs, exponents, hex, a point without digits on
  // both sides, and sizes above the cap. "4611686018427387904.1" shows that the cap is compared
  // before the fraction is dropped: cut first, it would have passed as 2^62.
  for (std::string bad : {"", "4Ki", "2KBB", "IB", "nan", "inf", "1e3", "0x10", "+5", "-1", "1.",
                          ".5", "1..2", "4611686018427387905", "4611686018427387904.1",
                          "4194305TiB", "99999999999999999999999999", "5PB"}) {
    auto got = parseSize(bad);
    ASSERT_FALSE(got) << bad << " gave " << *got;
    EXPECT_EQ(got.error().Text(),
              "size " + base::Quote(bad) + ": use bytes or a size like 500KB, 10MB or 1.5GB");
  }
}

TEST(ParseWhen, DaysDatesTimesAndDurations) {
  // The last argument is the zone offset in seconds, so now is 15:30 at +02:00. A bare date takes
  // that zone: 2026-03-01 means midnight at +02:00, not midnight UTC.
  const base::Time now = base::Time::Date(2026, 3, 10, 15, 30, 0, 0, 7200);
  struct Case {
    std::string in;
    base::Time want;
  } ok[] = {
      {"7d", now.Add(-std::chrono::hours(7 * 24))},
      {"2w", now.Add(-std::chrono::hours(14 * 24))},
      {"0d", now},
      {"36500d", now.Add(-std::chrono::hours(36500 * 24))},
      {"12h", now.Add(-std::chrono::hours(12))},
      {"1h30m", now.Add(-std::chrono::minutes(90))},
      {"2026-10-01T18:00:00Z", base::Time::Date(2026, 10, 1, 18, 0, 0, 0)},
      {" 2026-03-01 ", base::Time::Date(2026, 3, 1, 0, 0, 0, 0, 7200)},
  };
  for (const Case& c : ok) {
    auto got = parseWhen("modified-after", c.in, now);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    // Equal compares instants, so a result held in another zone still matches.
    EXPECT_TRUE(got->Equal(c.want)) << c.in << ": " << got->Format(base::kRFC3339);
  }
  // The day count ends at 36500, so 36501d fails while 36500d passed above. 2026-02-30 is refused
  // and not rolled over into March, a time without seconds is no valid time, and a bare "5" has no
  // unit to give it a meaning.
  for (std::string bad : {"", "36501d", "-1d", "+1d", "7x", "1.5d", "5", "-1h", "1y", "2026-13-01",
                          "2026-02-30", "2026-10-01T18:00Z", "yesterday"}) {
    auto got = parseWhen("modified-before", bad, now);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(),
              "--modified-before " + base::Quote(base::TrimSpace(bad)) +
                  ": use a date like 2026-10-01, a time like 2026-10-01T18:00:00Z, or how long "
                  "ago like 12h, 7d or 2w");
  }
}

// Runs the parser with a temporary file as its error stream, so that usage text it prints stays
// out of the test's own output.
base::Result<searchOpts> parse(std::vector<std::string> args) {
  std::FILE* sink = std::tmpfile();
  auto got = parseSearchArgs(args, sink);
  std::fclose(sink);
  return got;
}

TEST(ParseSearchArgs, WordsAndFiltersInAnyOrder) {
  // Type names are folded to one spelling and repeats are dropped, so "Photo,image,photos" leaves
  // just "photos". Extensions lose their leading dot and capitals, and the empty piece between two
  // commas is skipped. The quoted "sun set" is split at its blank and counts as two words.
  auto a = parse({"--type", "Photo,image,photos", "beach", "--ext", ".PDF,pdf,,docx", "sun set"});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->words, (std::vector<std::string>{"beach", "sun", "set"}));
  EXPECT_EQ(a->types, std::vector<std::string>{"photos"});
  EXPECT_EQ(a->exts, (std::vector<std::string>{"pdf", "docx"}));
  EXPECT_FALSE(a->limitGiven);
  // "--" protects the one argument after it; options go on behind it.
  auto b = parse({"--", "--json", "--limit", "7"});
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->words, std::vector<std::string>{"--json"});
  EXPECT_FALSE(b->json);
  EXPECT_EQ(b->limit, 7);
  // limitGiven tells a typed limit from the default of 50; the clash of --limit and --all depends
  // on it.
  EXPECT_TRUE(b->limitGiven);
  auto c = parse({"--type=docs", "--asc"});  // without words the order is not relevance
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->types, std::vector<std::string>{"documents"});
  auto d = parse({"x", "--sort", "name", "--desc"});
  ASSERT_TRUE(d) << d.error().Text();
}

// Several cases break more than one rule, and the expected text fixes which rule answers first.
// Moving a check in parseSearchArgs can therefore fail a case even when both rules are still kept.
TEST(ParseSearchArgs, RefusalsInTheirOrder) {
  std::string eleven, long201(201, 'a');
  // Eleven one-letter words in a single argument come to 22 characters, so the limit on words is
  // hit and not the limit of 200 characters. long201 is the reverse: one word that is one
  // character too long.
  for (int i = 0; i < 11; i++) eleven += "w ";
  std::string exts;
  // These are 21 different extensions, since repeats would be dropped before counting. The comma
  // at the end adds an empty piece, which is no extension.
  for (int i = 0; i < 21; i++) exts += "e" + std::to_string(i) + ",";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--type", "pics"},
       "--type \"pics\": use photos, videos, audio, documents, archives, folders, other"},
      {{"x", "--ext", exts}, "--ext takes at most 20 extensions"},
      {{"x", "--limit", "50", "--all"}, "use either --limit or --all"},
      {{"x", "--limit", "0"}, "--limit must be 1 to 1000 (or use --all)"},
      {{"x", "--limit", "1001"}, "--limit must be 1 to 1000 (or use --all)"},
      {{"x", "--asc", "--desc"}, "use either --asc or --desc"},
      {{"x", "--sort", "date"}, "--sort \"date\": use relevance, name, modified or size"},
      {{"x", "--desc"},
       "relevance order is always best match first; add --sort name, modified or size to use "
       "--asc or --desc"},
      {{"--type", "audio", "--sort", "relevance", "--asc"},
       "relevance order is always best match first; add --sort name, modified or size to use "
       "--asc or --desc"},
      {{"--type", "audio", "--sort", "relevance"}, "--sort relevance needs words to search for"},
      {{"x", "--no-shared", "--trash"},
       "--no-shared can't be combined with --in or --trash (they decide whose files are "
       "searched)"},
      {{long201}, "search for at most 200 characters"},
      {{eleven}, "search for at most 10 words"},
  };
  for (const Case& c : cases) {
    auto got = parse(c.args);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().Text(), c.err);
  }
  // --no-shared, --sort, --json and --all shape a search but do not say what to look for, so they
  // don't stand in for words or a filter. The first element spells out its type because a
  // range-for cannot deduce one from nested braces alone.
  for (std::vector<std::string> nothing :
       {std::vector<std::string>{}, {"--no-shared"}, {"--sort", "name", "--json", "--all"}}) {
    auto got = parse(nothing);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith("say what to search for\n\nUsage:\n"));
  }
}

TEST(SearchQuery, DatesAndSizesAreCheckedTogether) {
  const base::Time now = base::Time::Date(2026, 3, 10, 15, 30, 0, 0);
  // The same options object is used to the end, with a field or two changed per step. Whatever a
  // step leaves set is still checked in the next one, which is why bad values are cleared before
  // moving on.
  searchOpts o;
  o.words = {"a"};
  o.minSize = "2MB";
  o.maxSize = "1MB";
  EXPECT_EQ(searchQuery(now, o).error().Text(), "--min-size is bigger than --max-size");
  // 2000KB and 2MB are both 2,000,000 bytes. Equal bounds are a valid range for one exact size; a
  // minimum above the maximum is not.
  o.maxSize = "2000KB";
  auto equal = searchQuery(now, o);
  ASSERT_TRUE(equal);
  EXPECT_EQ(*equal->MinSize, 2'000'000);
  o.maxSize = "lots";
  EXPECT_EQ(searchQuery(now, o).error().Text(),
            "--max-size: size \"lots\": use bytes or a size like 500KB, 10MB or 1.5GB");
  o.maxSize = "";
  o.after = "7d";
  // 1w and 7d are the same instant, 168 hours before now. Unlike sizes, equal dates are refused,
  // because the start has to be strictly earlier than the end.
  o.before = "1w";
  EXPECT_EQ(searchQuery(now, o).error().Text(),
            "--modified-after must be earlier than --modified-before");
  o.before = "";
  o.noShared = true;
  // searchQuery passes the direction on without looking at the sort order. Words with --desc and
  // no --sort are turned away earlier, in parseSearchArgs.
  o.desc = true;
  auto q = searchQuery(now, o);
  ASSERT_TRUE(q);
  // The comparison is with an optional holding false, so a field left unset would fail here:
  // leaving shared items out has to be stated in the query.
  EXPECT_EQ(q->IncludeShared, std::optional<bool>(false));
  EXPECT_EQ(q->Order, "desc");
  EXPECT_TRUE(q->ModifiedAfter.Equal(now.Add(-std::chrono::hours(168))));
}

TEST(Printable, ControlCharactersAndBadBytes) {
  // U+0085 is the two bytes C2 85 and becomes a single "?", so characters are replaced, not bytes.
  // U+00A0 lies just past the control range and stays, as does the three-byte dash. The lone FF
  // byte turns into U+FFFD.
  EXPECT_EQ(printable("a\nb\tc\x1b[0m\x7f\xc2\x85\xc2\xa0\xe2\x80\x94\xff"),
            "a?b?c?[0m??\xc2\xa0\xe2\x80\x94\xef\xbf\xbd");
}

class SearchCommand : public SignedIn {
 protected:
  void SetUp() override { signIn(); }

  // Builds one search result the way the service sends it. Fields in more are laid over the
  // defaults, so a test can add a field or set one to null, as with modified_at below.
  static fake::Json item(std::string name, std::string path, std::string kind, int64_t size,
                         fake::Json more = fake::Json::object()) {
    fake::Json i = {{"id", "i-" + name},
                    {"parent_id", "p"},
                    {"name", name},
                    {"path", path},
                    {"kind", kind},
                    {"size", size},
                    {"modified_at", "2026-03-05T12:07:00Z"},
                    {"shared", false}};
    for (auto& [k, v] : more.items()) i[k] = v;
    return i;
  }
  // state and complete move together; pending is the number of folders the warning mentions.
  static fake::Json index(bool done, int64_t pending = 0) {
    return {{"state", done ? "ready" : "indexing"},
            {"complete", done},
            {"folders_indexed", 3},
            {"folders_pending", pending}};
  }
  // Replaces the fake account's search pages. Each element is one page of the answer, in order.
  void pages(std::vector<fake::Json> list) {
    update([&](fake::Account& a) { a.searchPages = list; });
  }
};

TEST_F(SearchCommand, TableWithNotesOnStandardError) {
  // The second page is empty and is never fetched here. It exists so that the first page has a
  // successor, which brings up the "More results" note.
  pages({{{"items",
           {item("beach.jpg", "/Photos/2026/beach.jpg", "file", 1'500'000),
            item("Trips", "/Trips", "folder", 0, {{"shared", true}}),
            item("line\nbreak.txt", "/In\x1b[1mbox/line\nbreak.txt", "file", 999,
                 {{"share_id", "s1"}, {"permission", "view"}, {"modified_at", nullptr}})}},
          {"index", index(false, 12)}},
         {{"items", fake::Json::array()}, {"index", index(true)}}});
  Outcome got = run({"search", "beach", "--type", "photos"});
  EXPECT_EQ(got.code, 0) << got.err;
  // A folder's name gets a trailing slash and no size, and an item at the top shows "/" as its
  // folder. The line break and the escape character are replaced, so the row stays on one line.
  // 12:07 UTC is shown as 14:07, in local time. An item with a share_id reads "with you" and its
  // permission.
  EXPECT_EQ(got.out,
            "NAME            FOLDER       SIZE       MODIFIED          SHARED\n"
            "beach.jpg       Photos/2026  1.5 MB     2026-03-05 14:07  \n"
            "Trips/          /            -          2026-03-05 14:07  yes\n"
            "line?break.txt  In?[1mbox    999 bytes                    with you (view)\n");
  // The notes go to standard error, so a redirected table holds rows alone. The folder count comes
  // from the pending value of 12 given above.
  EXPECT_EQ(got.err,
            "More results: use --all, or --limit N for up to 1000.\n"
            "search may be incomplete: still indexing your files (12 folders to go)\n");
  auto sent = service.Requests().back();
  EXPECT_EQ(sent.Query("q"), "beach");
  EXPECT_EQ(sent.Query("type"), "photos");
  // 50 is the default limit, sent even though the user gave none.
  EXPECT_EQ(sent.Query("limit"), "50");
}

TEST_F(SearchCommand, AllPagesAsJSONKeepTheServiceTexts) {
  pages({{{"items", {item("a\x1b", "/a\x1b", "file", 1)}}, {"index", index(false)}},
         {{"items", {item("b", "/b", "file", 2)}}, {"index", index(true)}}});
  Outcome got = run({"search", "--json", "x", "--all"});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.err, "");  // the last page's index is done; no cursor with --all
  auto doc = base::ParseJson(got.out);
  ASSERT_TRUE(doc) << got.out;
  EXPECT_EQ((*doc)["items"].size(), 2u);
  // JSON keeps the escape character that a table would show as "?", so a program reading the
  // output gets the name as the service stores it.
  EXPECT_EQ((*doc)["items"][0]["name"], "a\x1b");
  EXPECT_TRUE((*doc)["next_cursor"].is_null());
  EXPECT_EQ(service.Count("GET", "/search"), 2u);
  // With --all the pages are asked for 500 at a time instead of the default 50.
  EXPECT_EQ(service.Requests().back().Query("limit"), "500");

  // A name that is not UTF-8: U+FFFD in the table and in JSON alike.
  pages({{{"items", fake::Json::array()}, {"index", index(true)}}});
  // The body is written out by hand so that the raw FF byte reaches the client.
  service.Inject("GET", "/search",
                 fake::Fault::Answer(fake::Reply::Raw(
                     200,
                     "{\"items\":[{\"id\":\"i\",\"name\":\"b\xff.txt\",\"path\":\"/b\xff.txt\","
                     "\"kind\":\"file\",\"size\":5}],\"index\":{\"state\":\"ready\","
                     "\"complete\":true}}",
                     "application/json")));
  Outcome bad = run({"search", "b"});
  EXPECT_EQ(bad.code, 0) << bad.err;
  // U+FFFD is three bytes but fills one column: the name counts as six wide and gets two blanks to
  // line up under the eight columns of NAME.
  EXPECT_EQ(
      bad.out,
      "NAME    FOLDER  SIZE     MODIFIED  SHARED\nb\uFFFD.txt  /       5 bytes            \n");
  Outcome badJSON = run({"search", "b", "--json"});
  EXPECT_THAT(badJSON.out, HasSubstr("\"name\": \"b\uFFFD.txt\""));
  // The injected answer served both runs above; it has to go before the pages set next can be
  // seen.
  service.ClearFaults();

  pages({});
  Outcome none = run({"search", "--json", "x"});
  // No results give an empty array, not null, so a reader can loop over items without a special
  // case.
  EXPECT_THAT(none.out, StartsWith("{\n  \"items\": [],\n  \"next_cursor\": null,\n"));
  Outcome text = run({"search", "nothing"});
  EXPECT_EQ(text.out, "No matches.\n");
  EXPECT_EQ(text.err, "");
}

TEST_F(SearchCommand, InNarrowsToAFolderOfTheStorage) {
  // AddItem returns the new item's ID. It is the parent of a.jpg below and the value the search
  // has to send as its folder.
  std::string photos = service.AddItem(testing::kEmail, {"", "", "Photos", "folder"});
  service.AddItem(testing::kEmail, {"", photos, "a.jpg"});
  Outcome in = run({"search", "--in", "nimbo:Photos", "sea"});
  EXPECT_EQ(in.code, 0) << in.err;
  EXPECT_EQ(service.Requests().back().Query("folder"), photos);

  Outcome file = run({"search", "sea", "--in", "nimbo:Photos/a.jpg"});
  EXPECT_EQ(file.code, 1);
  EXPECT_EQ(file.err, "davevizida: --in nimbo:Photos/a.jpg is a file; give a folder\n");

  // The first search of this test did reach the service, so the log is emptied to let the count of
  // zero below speak for this run alone.
  service.ClearRequests();
  // --in gets past the argument check as a filter, but the top folder narrows nothing. With no
  // words either, the command stops before it sends a search.
  Outcome top = run({"search", "--in", "nimbo:"});
  EXPECT_EQ(top.code, 1);
  EXPECT_EQ(top.err,
            "davevizida: Give words to search for, or a filter such as a type or a size.\n");
  EXPECT_EQ(service.Count("GET", "/search"), 0u);

  Outcome missing = run({"search", "sea", "--in", "nimbo:Nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, HasSubstr("\"Nope\" is not in Nimbo"));
}

TEST_F(SearchCommand, ServiceRefusals) {
  struct Case {
    fake::Reply reply;
    std::string err;
  } cases[] = {
      {fake::Reply::Problem(429, "rate_limited", "", "Slow down."),
       "davevizida: too many searches in a short time; wait a minute and try again: Slow "
       "down.\n"},
      {fake::Reply::Problem(401, "session_revoked", "", "Signed out."),
       "davevizida: Nimbo Zovaz could not sign in to search: Signed out.\n"},
  };
  for (const Case& c : cases) {
    // Without this the answer injected for the previous case could still be served to this one.
    service.ClearFaults();
    service.Inject("GET", "/search", fake::Fault::Answer(c.reply));
    Outcome got = run({"search", "x"});
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  service.ClearFaults();
  // A connection that breaks off has no problem code to reword, so it is reported as the service
  // being out of reach.
  service.Inject("GET", "/search", fake::Fault::Cut(10));
  Outcome cut = run({"search", "x"});
  EXPECT_EQ(cut.code, 1);
  EXPECT_THAT(cut.err,
              StartsWith("davevizida: Nimbo's account service can't be reached right now"));
}

TEST_F(SearchCommand, UsageAndHelp) {
  // Asked-for help exits with 0, while the same usage text after a missing search exits with 1 and
  // carries the program's error prefix. Both go to standard error.
  Outcome help = run({"search", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, StartsWith("Usage:\n  nimbodrive search <words\u2026> [--type "
                                   "photos,videos,documents,audio,folders,archives,other]\n"));
  EXPECT_THAT(help.err, HasSubstr("--trash searches only the trash.\n  -all\n    \tshow every "
                                  "result (reads every page)\n"));
  EXPECT_THAT(help.err, HasSubstr("  -limit int\n    \tshow at most this many results (1-1000) "
                                  "(default 50)\n"));
  Outcome nothing = run({"search"});
  EXPECT_EQ(nothing.code, 1);
  EXPECT_THAT(nothing.err, StartsWith("davevizida: say what to search for\n\nUsage:\n"));
  // Neither run needs the network: help and the refusal are both settled while the arguments are
  // parsed.
  EXPECT_EQ(service.Requests().size(), 0u);
}

}  // namespace
}  // namespace davevizida::cli
