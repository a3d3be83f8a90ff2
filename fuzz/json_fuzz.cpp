// The JSON reader and writer: any input is read or refused without a fault,
// and what the writer writes reads back and writes the same text again. The
// list reader that builds no tree reads as the tree does.
#include <cctype>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/base/json_list.h"

using davevizida::base::Json;
using davevizida::base::JsonReader;
using davevizida::base::Marshal;
using davevizida::base::MarshalIndent;
using davevizida::base::ParseJson;

namespace {

// The top-level members as written, or -1 when nlohmann alone cannot read
// the text.
long MembersWritten(std::string_view input) {
  long n = 0;
  auto count = [&n](int depth, Json::parse_event_t event, Json&) {
    if (depth == 1 && event == Json::parse_event_t::key) ++n;
    return true;
  };
  Json parsed = Json::parse(input.begin(), input.end(), count, false);
  return parsed.is_discarded() ? -1 : n;
}

// Reads the list under key both ways, with a decoder that takes any element
// and one that wants text.
void CompareLists(std::string_view input, const davevizida::base::Result<Json>& doc,
                  const std::string& key) {
  using davevizida::base::Error;
  auto anything = [](const Json& v, std::string& out) {
    out = Marshal(v);
    return Error();
  };
  for (int strict = 0; strict < 2; ++strict) {
    std::vector<std::string> tree = {"-"}, streamed = {"-"};
    Error treeErr;
    if (!doc) {
      treeErr = doc.error();
    } else {
      JsonReader r(*doc, "fuzz");
      if (strict)
        r.GetList(key, tree, davevizida::base::DecodeString);
      else
        r.GetList(key, tree, anything);
      treeErr = r.Err();
    }
    Error streamErr = strict ? davevizida::base::DecodeList(input, "fuzz", key, streamed,
                                                            davevizida::base::DecodeString)
                             : davevizida::base::DecodeList(input, "fuzz", key, streamed, anything);
    FUZZ_CHECK(streamErr.Text() == treeErr.Text(), "list %s: %s, the tree says %s", key.c_str(),
               streamErr.Text().c_str(), treeErr.Text().c_str());
    FUZZ_CHECK(treeErr || streamed == tree, "list %s read otherwise than the tree reads it",
               key.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input = FuzzInput(data, size);
  auto doc = ParseJson(input);
  // A name repeated in the object is where the two readers differ by design.
  const bool repeats =
      doc && doc->is_object() && MembersWritten(input) != static_cast<long>(doc->size());
  if (!repeats) {
    CompareLists(input, doc, "queue");
    if (doc && doc->is_object() && !doc->empty()) {
      std::string key = doc->begin().key();
      CompareLists(input, doc, key);
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      CompareLists(input, doc, key);
    }
  }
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
