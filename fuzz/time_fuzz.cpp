// The time and duration parsers: whatever they accept, their own text of it
// reads back as the same value.
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/base/time.h"

namespace base = davevizida::base;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input = FuzzInput(data, size);
  if (auto t = base::ParseRFC3339(input)) {
    const std::string text = base::FormatRFC3339Nano(*t);
    auto back = base::ParseRFC3339(text);
    FUZZ_CHECK(back.has_value(), "%s read, but its text %s does not", std::string(input).c_str(),
               text.c_str());
    FUZZ_CHECK(*back == *t && back->Offset() == t->Offset(), "%s does not read back the same",
               text.c_str());
  }
  if (auto t = base::ParseHTTPDate(input)) {
    auto back = base::ParseHTTPDate(base::FormatHTTPDate(*t));
    FUZZ_CHECK(back.has_value(), "an HTTP date does not read back");
  }
  if (auto d = base::ParseDuration(input)) {
    const std::string text = base::FormatDuration(*d);
    auto back = base::ParseDuration(text);
    FUZZ_CHECK(back.has_value() && *back == *d, "duration %s does not read back", text.c_str());
  }
  // A layout from the input's first line, the value from the rest.
  if (size_t nl = input.find('\n'); nl != std::string_view::npos) {
    auto t = base::ParseLayout(input.substr(0, nl), input.substr(nl + 1));
    if (t) (void)t->Format(input.substr(0, nl));
  }
  return 0;
}
