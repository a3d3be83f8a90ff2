// The records peers and state files hand us: the account service's answers,
// the settings file, the storage levels file and the store's object
// records. A record that reads writes back, and what it writes reads as the
// same record.
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/agent/storage.h"
#include "internal/apiv2/records.h"
#include "internal/base/json.h"
#include "internal/config/settings.h"
#include "pkg/nimbo/object.h"

namespace base = davevizida::base;

namespace {

// Records whose writer may fail (a time Go's encoder refuses).
template <class T>
void WritesBack(const base::Json& doc, const char* what) {
  T record{};
  if (FromJSON(doc, record)) return;
  auto json = ToJSON(record);
  FUZZ_CHECK(json.has_value(), "a %s that was read does not write back: %s", what,
             json.error().Text().c_str());
  const std::string text = base::Marshal(*json);
  auto reread = base::ParseJson(text);
  FUZZ_CHECK(reread.has_value(), "%s text does not parse", what);
  T again{};
  FUZZ_CHECK(!FromJSON(*reread, again), "a %s written does not read: %s", what, text.c_str());
  auto json2 = ToJSON(again);
  FUZZ_CHECK(json2.has_value() && base::Marshal(*json2) == text, "a %s changes on the way: %s",
             what, text.c_str());
}

// Records whose writer cannot fail.
template <class T>
void WritesBackPlain(const base::Json& doc, const char* what) {
  T record{};
  if (FromJSON(doc, record)) return;
  const std::string text = base::Marshal(ToJSON(record));
  auto reread = base::ParseJson(text);
  FUZZ_CHECK(reread.has_value(), "%s text does not parse", what);
  T again{};
  FUZZ_CHECK(!FromJSON(*reread, again), "a %s written does not read: %s", what, text.c_str());
  FUZZ_CHECK(base::Marshal(ToJSON(again)) == text, "a %s changes on the way: %s", what,
             text.c_str());
}

// Records only read.
template <class T>
void Reads(const base::Json& doc) {
  T record{};
  base::Ignore(FromJSON(doc, record));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto doc = base::ParseJson(FuzzInput(data, size));
  if (!doc) return 0;
  namespace apiv2 = davevizida::apiv2;
  WritesBack<apiv2::Document>(*doc, "document");
  WritesBack<apiv2::Legal>(*doc, "legal record");
  WritesBackPlain<apiv2::DeviceInfo>(*doc, "device record");
  Reads<apiv2::Tokens>(*doc);
  Reads<apiv2::LoginResult>(*doc);
  WritesBackPlain<davevizida::config::Settings>(*doc, "settings file");
  WritesBackPlain<davevizida::agent::storageState>(*doc, "storage levels file");
  WritesBack<davevizida::nimbo::Object>(*doc, "object record");
  return 0;
}
