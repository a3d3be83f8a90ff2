// The JSON reader and writer: any input is read or refused without a fault,
// and what the writer writes reads back and writes the same text again.
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"

using davevizida::base::Json;
using davevizida::base::JsonReader;
using davevizida::base::Marshal;
using davevizida::base::MarshalIndent;
using davevizida::base::ParseJson;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input = FuzzInput(data, size);
  auto doc = ParseJson(input);
  if (!doc) {
    FUZZ_CHECK(!doc.error().Text().empty(), "an error without a text");
    return 0;
  }
  const std::string once = Marshal(*doc);
  auto again = ParseJson(once);
  FUZZ_CHECK(again.has_value(), "the writer's text does not read back: %s: %s", once.c_str(),
             again.error().Text().c_str());
  const std::string twice = Marshal(*again);
  FUZZ_CHECK(twice == once, "not stable: %s then %s", once.c_str(), twice.c_str());
  auto indented = ParseJson(MarshalIndent(*doc));
  FUZZ_CHECK(indented.has_value() && Marshal(*indented) == once, "the indented form differs");

  // The lenient record reader over whatever members there are.
  if (doc->is_object()) {
    for (const auto& [key, value] : doc->items()) {
      std::string s;
      int64_t i = 0;
      uint64_t u = 0;
      int n = 0;
      double d = 0;
      bool b = false;
      davevizida::base::Time t;
      std::vector<std::string> list;
      davevizida::base::Ignore(JsonReader(*doc).Get(key, s).Err());
      davevizida::base::Ignore(JsonReader(*doc).Get(key, i).Err());
      davevizida::base::Ignore(JsonReader(*doc).Get(key, u).Err());
      davevizida::base::Ignore(JsonReader(*doc).Get(key, n).Err());
      davevizida::base::Ignore(JsonReader(*doc).Get(key, d).Err());
      davevizida::base::Ignore(JsonReader(*doc).Get(key, b).Err());
      davevizida::base::Ignore(JsonReader(*doc).Get(key, list).Err());
      if (JsonReader(*doc).Get(key, t).Err()) continue;
      // A time that was read is written back readable.
      auto written = davevizida::base::TimeJson(t);
      FUZZ_CHECK(written.has_value(), "a time read from %s does not write back: %s",
                 value.dump().c_str(), written.error().Text().c_str());
      Json back = Json::object();
      back[key] = *written;
      davevizida::base::Time reread;
      FUZZ_CHECK(!JsonReader(back).Get(key, reread).Err() && reread == t,
                 "a time does not read back the same");
    }
  }
  return 0;
}
