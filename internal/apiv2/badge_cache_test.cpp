/*
 * These tests run a BadgeCache on a temporary folder against a fake service and a fake clock.
 * BadgeCacheTest sets up those parts and covers the catalog: its age, the wanted version, the
 * fallback to an old file and the removal of icons. BadgeIconTest builds on it by fetching the
 * catalog first, so its tests start with version "v1" in hand and with one request already
 * recorded. Results are judged on the returned value, the requests the fake recorded and the files
 * left in the folder.
 */
#include "internal/apiv2/badge_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/text.h"
#include "internal/config/files.h"
#include "internal/testkit/account/fake_service.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::apiv2 {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testkit::account::Fault;
using testkit::account::Json;
using testkit::account::Reply;

// The XML declaration puts "<svg" after the first line, so this passes only because the check
// searches the start of the data rather than comparing its first bytes.
constexpr const char* kSVG = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

// Each badge serves a purpose: "reader" is a plain ID with two levels, "a b/c" needs escaping in
// an address and replacing in a file name, and "far" has its icon on a foreign host.
Json CatalogJSON(const std::string& version) {
  return {{"catalog_version", version},
          {"categories", {{{"id", "c"}, {"name", "Fun & <games>"}}}},
          {"badges",
           {{{"id", "reader"}, {"name", "Reader"}, {"levels", {{{"level", 1}}, {{"level", 2}}}}},
            {{"id", "a b/c"}},
            {{"id", "far"}, {"icon", "https://elsewhere.test/x.svg"}}}}};
}

// With the error_code overload a missing folder gives an empty list instead of an exception, so a
// test may ask for the icons before anything has created their folder. The order of the names is
// unspecified; compare several with UnorderedElementsAre.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  return out;
}

class BadgeCacheTest : public ::testing::Test {
 protected:
  // The nanoseconds and the offset of 3,600 seconds are there for CatalogFileForm, which expects
  // both in the stored time: "10:00:00.123456789+01:00".
  BadgeCacheTest() : clock(base::Time::Date(2026, 3, 7, 10, 0, 0, 123456789, 3600)) {
    fake.SetBadgeCatalog(CatalogJSON("v1"));
    cache.Client = New(fake.BaseURL());
    cache.Dir = dir.path() + "/badges";
    cache.Now = [this] { return clock.Now(); };
  }

  // A catalog file of this version, fetched at that time.
  void WriteCache(const std::string& version, const base::Time& at) {
    // A failed ASSERT_OK returns from this helper only; the test that called it is marked as
    // failed but runs on.
    ASSERT_OK(config::MkdirAll(cache.Dir));
    cachedCatalog c{at, Catalog{}};
    c.Catalog.CatalogVersion = version;
    base::Result<base::Json> j = ToJSON(c);
    ASSERT_OK(j);
    ASSERT_OK(writeAtomic(cache.catalogFile(), base::Marshal(*j)));
  }

  // The fake counts by the path below its base address, so "/v2" is left out here, though
  // ServeFile wants it. ClearRequests starts the count again.
  size_t Fetches() const { return fake.Count("GET", "/badges/catalog"); }

  testkit::account::FakeService fake;
  testkit::TempDir dir;
  testkit::FakeClock clock;
  BadgeCache cache;
  base::Context ctx;
};

// Together the rows fix both ends of the fresh range: an age of 1h - 1ns is fresh and 1h is not,
// while a fetch time 30 s ahead is tolerated and one 60 s ahead is not.
TEST_F(BadgeCacheTest, FreshnessOnTheClock) {
  struct Case {
    const char* name;
    base::Duration age;  // negative: a fetch time in the future
    std::string cached, wanted;
    bool fetches;
  } cases[] = {
      {"59 minutes old", 59min, "v1", "v1", false},
      {"61 minutes old", 61min, "v1", "v1", true},
      {"just under an hour", 1h - 1ns, "v1", "v1", false},
      {"exactly an hour", 1h, "v1", "v1", true},
      {"30 s ahead", -30s, "v1", "v1", false},
      {"2 min ahead", -2min, "v1", "v1", true},
      {"60 s ahead", -60s, "v1", "v1", true},
      {"any version wanted", 5min, "v0", "", false},
      {"another version wanted", 5min, "v0", "v1", true},
      {"a prefix of it is not it", 5min, "v1", "v", true},
  };
  for (const Case& c : cases) {
    fake.ClearRequests();
    // Each pass must write the file anew, since a fetch in the pass before has replaced it. An age
    // of -2min gives a fetch time two minutes after the clock's.
    WriteCache(c.cached, clock.Now().Add(-c.age));
    base::Result<Catalog> got = cache.Catalog(ctx, c.wanted);
    ASSERT_OK(got);
    // The count is needed beside the version: where "v1" is both cached and served, the version
    // alone cannot tell a cached answer from a fetched one.
    EXPECT_EQ(Fetches(), c.fetches ? 1u : 0u) << c.name;
    EXPECT_EQ(got->CatalogVersion, c.fetches ? "v1" : c.cached) << c.name;
  }
}

TEST_F(BadgeCacheTest, AnotherVersionThanWantedIsServedAndFetchedAgain) {
  base::Result<Catalog> got = cache.Catalog(ctx, "v2");
  ASSERT_OK(got);
  EXPECT_EQ(got->CatalogVersion, "v1");
  // The file written a moment ago is fresh but holds "v1", not the wanted "v2", so this call goes
  // to the service too and makes the count 2.
  got = cache.Catalog(ctx, "v2");
  ASSERT_OK(got);
  EXPECT_EQ(Fetches(), 2u);
  // The file it wrote serves every caller that takes any version.
  got = cache.Catalog(ctx, "");
  ASSERT_OK(got);
  EXPECT_EQ(Fetches(), 2u);
}

TEST_F(BadgeCacheTest, StaleCatalogStandsInForTheService) {
  // The fault must last beyond the first call, because the stale file further down is only used
  // while the service still fails.
  fake.Inject("GET", "/badges/catalog", Fault::Answer(Reply::Raw(502, "<html>down</html>")));
  base::Result<Catalog> none = cache.Catalog(ctx, "v1");
  ASSERT_FALSE(none);
  EXPECT_NE(base::As<Unreachable>(none.error()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(cache.catalogFile()));

  // This file is both three days old and of another version than wanted, so neither condition may
  // matter once the service has failed.
  WriteCache("v0", clock.Now().Add(-72h));
  base::Result<Catalog> stale = cache.Catalog(ctx, "v1");
  ASSERT_OK(stale);
  EXPECT_EQ(stale->CatalogVersion, "v0");

  // So does a catalog the service answers without a version.
  fake.ClearFaults();
  fake.SetBadgeCatalog({{"badges", Json::array()}});
  stale = cache.Catalog(ctx, "v1");
  ASSERT_OK(stale);
  EXPECT_EQ(stale->CatalogVersion, "v0");
}

TEST_F(BadgeCacheTest, BrokenCacheFilesCountAsAbsent) {
  // The last text is well formed and fresh by the fixture's clock, and the call below accepts any
  // version; only its catalog without a version sets it apart. Each pass has to overwrite the
  // file, as the previous pass left a good one there.
  for (std::string text : {"", "not json", "[]", R"({"fetched_at": 5})",
                           R"({"fetched_at":"2026-03-07T10:00:00+01:00","catalog":{}})"}) {
    ASSERT_OK(config::MkdirAll(cache.Dir));
    ASSERT_OK(writeAtomic(cache.catalogFile(), text));
    fake.ClearRequests();
    base::Result<Catalog> got = cache.Catalog(ctx, "");
    ASSERT_OK(got);
    EXPECT_EQ(got->CatalogVersion, "v1") << text;
    EXPECT_EQ(Fetches(), 1u) << text;
  }
}

TEST_F(BadgeCacheTest, CatalogFileForm) {
  fake.SetBadgeCatalog({{"catalog_version", "v<1>&"},
                        {"categories", {{{"id", "c"}, {"name", "Fun & <games>"}}}},
                        {"badges", {{{"id", "a"}, {"unknown", 1}}}}});
  ASSERT_OK(cache.Catalog(ctx, ""));
  base::Result<std::string> text = config::ReadFile(cache.catalogFile());
  ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"fetched_at":"2026-03-07T10:00:00.123456789+01:00","catalog":{)"
                   R"("catalog_version":"v\u003c1\u003e\u0026","categories":[{"id":"c",)"
                   R"("name":"Fun \u0026 \u003cgames\u003e"}],"badges":[{"id":"a","category":"",)"
                   R"("name":"","description":"","levels":null,"icon":"",)"
                   R"("hidden_until_earned":false}]}})");
  struct stat st {};
  ASSERT_EQ(::stat(cache.Dir.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. Folder and file are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cache.catalogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The exact list also shows that writeAtomic left no temporary file behind.
  EXPECT_THAT(Files(cache.Dir), ElementsAre("catalog.json"));
}

TEST_F(BadgeCacheTest, ConcurrentCallersWaitForOneFetch) {
  // The delay keeps the first fetch running long enough for the other callers to arrive during it.
  fake.Inject("GET", "/badges/catalog", Fault::Slow(200ms, 1));
  std::vector<std::jthread> callers;
  // The results start as failures, so a thread that never stored its own would fail the check
  // below.
  std::vector<base::Result<Catalog>> got(6, base::Fail(base::New("not run")));
  for (size_t i = 0; i < got.size(); ++i)
    callers.emplace_back([&, i] { got[i] = cache.Catalog(ctx, "v1"); });
  // Destroying a jthread joins it, so every result is in place before the next line reads them.
  callers.clear();
  for (const auto& g : got) EXPECT_OK(g);
  EXPECT_EQ(Fetches(), 1u);
}

TEST_F(BadgeCacheTest, IconsOfOtherVersionsGoWhenTheVersionChanges) {
  auto icons = [&] { return Files(cache.Dir + "/icons"); };
  auto seed = [&](std::initializer_list<std::string> names) {
    ASSERT_OK(config::MkdirAll(cache.Dir + "/icons"));
    for (const std::string& n : names) ASSERT_OK(writeAtomic(cache.Dir + "/icons/" + n, "x"));
  };
  // A first fetch with nothing on disk removes nothing.
  seed({"v0_a_l1.svg"});
  ASSERT_OK(cache.Catalog(ctx, ""));
  EXPECT_THAT(icons(), ElementsAre("v0_a_l1.svg"));

  // Of the same version, nothing either.
  WriteCache("v1", clock.Now().Add(-2h));
  seed({"v1_a_l1.svg"});
  // The two-hour-old file forces a fetch. It brings "v1" again, so even the icon of "v0" is left
  // alone: a change of version is what starts the removal, not a fetch.
  ASSERT_OK(cache.Catalog(ctx, ""));
  EXPECT_THAT(icons(), UnorderedElementsAre("v0_a_l1.svg", "v1_a_l1.svg"));

  // A new version keeps only its own.
  fake.SetBadgeCatalog(CatalogJSON("v 2"));
  WriteCache("v1", clock.Now().Add(-2h));
  // Icon names hold the cleaned version, here "v_2", and it must match up to the underscore after
  // it. So "v_2_b_l3.png" stays, while "v_2x_b_l1.svg" has a longer version and "v 2_c_l1.svg" has
  // the uncleaned one.
  seed({"v_2_b_l3.png", "v_2x_b_l1.svg", "v 2_c_l1.svg"});
  ASSERT_OK(cache.Catalog(ctx, ""));
  EXPECT_THAT(icons(), ElementsAre("v_2_b_l3.png"));
}

TEST_F(BadgeCacheTest, IconURLs) {
  std::string base = fake.BaseURL();
  std::string host = base.substr(0, base.size() - 3);
  // An icon reference resolves against the base as a folder, and its extension gives way to the
  // wanted one. A level below 1 is left out, size is added for PNG only, and v is added unless the
  // version is empty or the reference has a v of its own: "?v=9&z=1" keeps 9, while "?v=&b=2" gets
  // 12. In the last row the slash comes after "?", so "v1/x.svg" is a query key and not a path.
  struct Case {
    std::string icon, version;
    int64_t level;
    std::string ext, want;
  } cases[] = {
      {"", "12", 2, "svg", base + "/badges/icons/a%20b%2Fc.svg?level=2&v=12"},
      {"", "12", 0, "svg", base + "/badges/icons/a%20b%2Fc.svg?v=12"},
      {"", "12", 2, "png", base + "/badges/icons/a%20b%2Fc.png?level=2&size=128&v=12"},
      {"", "", -1, "svg", base + "/badges/icons/a%20b%2Fc.svg"},
      {"icons/x.svg?v=9&z=1", "12", 1, "png", base + "/icons/x.png?level=1&size=128&v=9&z=1"},
      {"icons/x.svg?v=&b=2", "12", 0, "svg", base + "/icons/x.svg?b=2&v=12"},
      {"/static/x.svg", "12", 0, "svg", host + "/static/x.svg?v=12"},
      {"../../up.svg", "", 0, "svg", host + "/up.svg"},
      {host + "/v2/full.svg#frag", "", 0, "svg", host + "/v2/full.svg#frag"},
      {"x y/\xC3\xA9.svg", "", 0, "svg", base + "/x%20y/%C3%A9.svg"},
      {"icon.svg?bad=%zz&ok=1", "", 0, "svg", base + "/icon.svg?ok=1"},
      {"HTTP://" + host.substr(7) + "/a.svg", "", 0, "svg", host + "/a.svg"},
      {"HTTP://" + host.substr(7) + "?v1/x.svg", "9", 0, "svg", host + "/?v=9&v1%2Fx.svg="},
  };
  for (const Case& c : cases) {
    Badge b;
    // The ID is used only where the reference is empty. Its slash becomes %2F, which keeps the ID
    // a single path segment.
    b.ID = "a b/c";
    b.Icon = c.icon;
    base::Result<std::string> got = cache.Client.IconURL(c.version, c.level, c.ext, b);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want) << c.icon;
  }

  // Scheme and user part count as well as the host: https on an address, or "user@" before the
  // right host, is refused. "a:b/c" is read as having the scheme "a". The rows with other texts
  // fail while the reference is parsed, before hosts are compared.
  struct Refused {
    std::string icon, text;
  } refused[] = {
      {"https://elsewhere.test/x.svg", "is not on the API server"},
      {"//elsewhere.test/x.svg", "is not on the API server"},
      {"javascript:alert(1)", "is not on the API server"},
      {"data:image/svg+xml,<svg/>", "is not on the API server"},
      {"https://127.0.0.1/x.svg", "is not on the API server"},
      {"http://user@" + host.substr(7) + "/x.svg", "is not on the API server"},
      {"icons/%zz.svg", "invalid URL escape"},
      {"icons/x\n.svg", "invalid control character"},
      {"a:b/c", "is not on the API server"},
      {":x", "missing protocol scheme"},
  };
  for (const Refused& r : refused) {
    Badge b;
    b.ID = "x";
    b.Icon = r.icon;
    base::Result<std::string> got = cache.Client.IconURL("1", 1, "svg", b);
    ASSERT_FALSE(got) << r.icon;
    EXPECT_THAT(got.error().Text(), HasSubstr(r.text)) << r.icon;
  }
  // A host is the same whatever the letter case; the address keeps the
  // base's spelling.
  Client named = New("https://api.example.test/v2");
  Badge upper;
  upper.ID = "u";
  upper.Icon = "https://API.Example.TEST/x.svg";
  base::Result<std::string> same = named.IconURL("", 0, "svg", upper);
  ASSERT_OK(same);
  EXPECT_EQ(*same, "https://api.example.test/x.svg");

  Badge far;
  far.Icon = "https://elsewhere.test/x.svg";
  base::Result<std::string> farURL = cache.Client.IconURL("1", 1, "svg", far);
  ASSERT_FALSE(farURL);
  // Compared whole, to show that the message quotes the reference as the catalog gave it.
  EXPECT_EQ(farURL.error().Text(),
            "badge icon \"https://elsewhere.test/x.svg\" is not on the API server");
}

class BadgeIconTest : public BadgeCacheTest {
 protected:
  BadgeIconTest() {
    base::Result<Catalog> c = cache.Catalog(ctx, "");
    // ASSERT_OK returns from its function and cannot be used in a constructor, so a failed fetch
    // is recorded here and the catalog stays empty.
    EXPECT_OK(c);
    if (c) catalog = *c;
  }
  Catalog catalog;
};

TEST_F(BadgeIconTest, DownloadedOnceAndStoredUnderACleanName) {
  fake.ServeFile("/v2/badges/icons/a%20b%2Fc.svg", Reply::Raw(200, kSVG, "image/svg+xml"));
  base::Result<std::string> icon = cache.Icon(ctx, "a b/c", 2, "svg", catalog);
  ASSERT_OK(icon);
  EXPECT_EQ(*icon, kSVG);
  // iconFile only builds a path, so any version will do here; the file really stored carries the
  // catalog's own version, "v1".
  EXPECT_EQ(cache.iconFile("12", "a b/c", 2, "svg"), cache.Dir + "/icons/12_a_b_c_l2.svg");
  EXPECT_THAT(Files(cache.Dir + "/icons"), ElementsAre("v1_a_b_c_l2.svg"));
  std::vector<testkit::account::Call> gets;
  // The filter is needed because the fixture's catalog fetch is in the same record.
  for (const auto& c : fake.Requests())
    if (c.path == "/badges/icons/a%20b%2Fc.svg") gets.push_back(c);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].target, "/v2/badges/icons/a%20b%2Fc.svg?level=2&v=v1");
  // Only the User-Agent: no token, no Accept. (The loopback server adds
  // the connection's addresses as headers of its own.)
  std::vector<std::string> names;
  for (const auto& [name, value] : gets[0].rawHeaders)
    if (!base::EqualFold(name, "Host") && !name.starts_with("LOCAL_") &&
        !name.starts_with("REMOTE_"))
      names.push_back(name);
  EXPECT_THAT(names, ElementsAre("User-Agent"));
  EXPECT_EQ(gets[0].Header("User-Agent"), userAgent());

  // The second time from the file, with no request.
  fake.ClearRequests();
  icon = cache.Icon(ctx, "a b/c", 2, "svg", catalog);
  ASSERT_OK(icon);
  EXPECT_EQ(*icon, kSVG);
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(BadgeIconTest, NotAnSVGIsRefusedAndNotCachedButServesAsPNG) {
  // Twelve characters of tags and 3,000 spaces put "<svg" at offset 3,012, beyond the 2,048 bytes
  // that are searched.
  std::string html = "<html><body>" + std::string(3000, ' ') + "<svg></svg></body></html>";
  fake.ServeFile("/v2/badges/icons/reader.svg", Reply::Raw(200, html, "text/html"));
  fake.ServeFile("/v2/badges/icons/reader.png", Reply::Raw(200, html, "text/html"));
  base::Result<std::string> svg = cache.Icon(ctx, "reader", 1, "svg", catalog);
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error().Text(), "badge icon reader is not an SVG image");
  EXPECT_TRUE(Files(cache.Dir + "/icons").empty());

  // The same bytes pass as PNG because only SVG content is checked, and they are kept like any
  // other icon.
  base::Result<std::string> png = cache.Icon(ctx, "reader", 1, "png", catalog);
  ASSERT_OK(png);
  EXPECT_EQ(*png, html);
  EXPECT_THAT(Files(cache.Dir + "/icons"), ElementsAre("v1_reader_l1.png"));
}

TEST_F(BadgeIconTest, ACutBodyIsHandedOverButNotKept) {
  // Twice the limit of 1 << 20 bytes, so the download is cut in half.
  std::string big(2 << 20, 'p');
  fake.ServeFile("/v2/badges/icons/reader.png", Reply::Raw(200, big, "image/png"));
  base::Result<std::string> png = cache.Icon(ctx, "reader", 1, "png", catalog);
  ASSERT_OK(png);
  EXPECT_EQ(png->size(), 1u << 20);
  EXPECT_TRUE(Files(cache.Dir + "/icons").empty());

  // Exactly at the limit is whole, and kept.
  fake.ServeFile("/v2/badges/icons/reader.png", Reply::Raw(200, big.substr(0, 1 << 20)));
  png = cache.Icon(ctx, "reader", 1, "png", catalog);
  ASSERT_OK(png);
  EXPECT_THAT(Files(cache.Dir + "/icons"), ElementsAre("v1_reader_l1.png"));
}

TEST_F(BadgeIconTest, RefusalsBeforeAnyRequest) {
  // A second running fake, so that a request sent to the wrong server would show up in its record.
  testkit::account::FakeService other;
  catalog.Badges->push_back(Badge{});
  catalog.Badges->back().ID = "other";
  catalog.Badges->back().Icon = other.BaseURL() + "/icon.svg";
  // Drops the fixture's catalog fetch; without this the check for no requests at the end would
  // fail.
  fake.ClearRequests();
  // The extension becomes part of a file name, so one like "../x" has to be refused before any
  // path is built from it.
  struct Case {
    std::string id, ext, text;
  } cases[] = {
      {"nobody", "svg", "unknown badge \"nobody\""},
      {"reader", "gif", "badge icons are svg or png, not \"gif\""},
      {"reader", "../x", "badge icons are svg or png, not \"../x\""},
      {"far", "svg", "badge icon \"https://elsewhere.test/x.svg\" is not on the API server"},
      {"other", "png", "badge icon \"" + other.BaseURL() + "/icon.svg\" is not on the API server"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = cache.Icon(ctx, c.id, 1, c.ext, catalog);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().Text(), c.text);
  }
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(other.Requests().empty());
  // Not even the folder exists, so the refusals come before anything is written.
  EXPECT_FALSE(std::filesystem::exists(cache.Dir + "/icons"));
}

TEST_F(BadgeIconTest, DownloadFailures) {
  // A redirect is not followed but reported as a failure, with the full address that was asked
  // for.
  fake.ServeFile("/v2/badges/icons/reader.svg", Reply{302, "", "text/html"});
  base::Result<std::string> got = cache.Icon(ctx, "reader", 1, "svg", catalog);
  ASSERT_FALSE(got);
  const Unreachable* u = base::As<Unreachable>(got.error());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Err.Text(),
            "HTTP 302 for " + fake.BaseURL() + "/badges/icons/reader.svg?level=1&v=v1");
  EXPECT_EQ(u->Fallback, kStartPage);

  // A 204 is a success in HTTP but brings no image, so it fails like any other status that is not
  // 200.
  fake.ServeFile("/v2/badges/icons/reader.svg", Reply::Raw(204, ""));
  got = cache.Icon(ctx, "reader", 1, "svg", catalog);
  ASSERT_FALSE(got);
  EXPECT_THAT(base::As<Unreachable>(got.error())->Err.Text(), HasSubstr("HTTP 204 for "));

  // An over-long reference is the server's to refuse.
  catalog.Badges->front().Icon = "icons/" + std::string(20000, 'x') + ".svg";
  got = cache.Icon(ctx, "reader", 1, "svg", catalog);
  ASSERT_FALSE(got);
  EXPECT_NE(base::As<Unreachable>(got.error()), nullptr);
  EXPECT_TRUE(Files(cache.Dir + "/icons").empty());
}

}  // namespace
}  // namespace davevizida::apiv2
