// The account service's badge answers and catalog, and the badge cache's
// file: whatever reads turns into views and texts without failing, writes
// back as it read, and gives icon addresses only on the API's host.
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/apiv2/badge_cache.h"
#include "internal/apiv2/badges.h"
#include "internal/base/json.h"

namespace apiv2 = davevizida::apiv2;
namespace base = davevizida::base;

namespace {

constexpr const char* kBase = "https://api.example.test/v2";

template <class T>
std::string Written(const T& record) {
  auto json = ToJSON(record);
  if constexpr (std::is_same_v<decltype(json), base::Json>) {
    return base::Marshal(json);
  } else {
    return json ? base::Marshal(*json) : std::string();
  }
}

template <class T>
void WritesBack(const base::Json& doc, const char* what) {
  T record{};
  if (FromJSON(doc, record)) return;
  const std::string text = Written(record);
  if (text.empty()) return;  // a time Go's encoder refuses
  auto reread = base::ParseJson(text);
  FUZZ_CHECK(reread.has_value(), "%s text does not parse", what);
  T again{};
  FUZZ_CHECK(!FromJSON(*reread, again), "a %s written does not read: %s", what, text.c_str());
  FUZZ_CHECK(Written(again) == text, "a %s changes on the way: %s", what, text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto doc = base::ParseJson(FuzzInput(data, size));
  if (!doc) return 0;
  WritesBack<apiv2::Catalog>(*doc, "catalog");
  WritesBack<apiv2::BadgesResponse>(*doc, "badges answer");
  WritesBack<apiv2::cachedCatalog>(*doc, "cached catalog");

  apiv2::Catalog catalog;
  apiv2::BadgesResponse response;
  // One document may serve as both (the seeds hold both kinds of key).
  bool haveCatalog = !FromJSON(*doc, catalog);
  bool haveResponse = !FromJSON(*doc, response);
  if (!haveCatalog && !haveResponse) return 0;
  for (const apiv2::BadgeView& v : apiv2::Views(catalog, response)) {
    (void)v.Title();
    (void)v.ProgressText();
    (void)v.AwardKey();
    double f = v.fraction();
    FUZZ_CHECK(f >= 0 && f <= 1, "a fraction outside 0 … 1: %f", f);
    (void)Written(v);
  }
  apiv2::Client client;
  client.BaseURL = kBase;
  if (catalog.Badges) {
    for (const apiv2::Badge& b : *catalog.Badges) {
      for (const char* ext : {"svg", "png"}) {
        auto url = client.IconURL(catalog.CatalogVersion, 2, ext, b);
        if (!url) continue;
        FUZZ_CHECK(url->starts_with("https://api.example.test/"),
                   "an icon address off the API host: %s", url->c_str());
      }
    }
  }
  return 0;
}
