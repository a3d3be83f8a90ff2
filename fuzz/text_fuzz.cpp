// The Go-shaped text parsers: quoting, URL escapes, queries and numbers read
// or refuse any input, and what they write reads back.
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"

namespace base = davevizida::base;

// Every parser gets the whole input, with no byte spent on picking one, so a single input
// exercises them all. What fails to parse is skipped without complaint; only a value that was read
// has to survive being written.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view input = FuzzInput(data, size);
  const std::string s(input);

  // The three escaping round trips start from raw input, so the writers must take any bytes at
  // all, and the result must match byte for byte.
  auto unquoted = base::Unquote(base::Quote(input));
  FUZZ_CHECK(unquoted.has_value() && *unquoted == s, "Quote does not unquote back");
  if (auto u = base::Unquote(input)) (void)base::Quote(*u);

  auto path = base::PathUnescape(base::PathEscape(input));
  FUZZ_CHECK(path.has_value() && *path == s, "PathEscape does not unescape back");
  auto query = base::QueryUnescape(base::QueryEscape(input));
  FUZZ_CHECK(query.has_value() && *query == s, "QueryEscape does not unescape back");
  if (auto u = base::PathUnescape(input)) (void)base::PathEscape(*u);
  if (auto q = base::ParseQuery(input)) (void)q->size();

  // Values are compared, not texts: "007" reads as 7, is written "7" and must read as 7 again at
  // the same width.
  for (int bits : {8, 32, 64}) {
    if (auto v = base::ParseInt(input, 10, bits)) {
      auto back = base::ParseInt(std::to_string(*v), 10, bits);
      FUZZ_CHECK(back.has_value() && *back == *v, "integer does not read back");
    }
    if (auto v = base::ParseUint(input, 10, bits)) {
      auto back = base::ParseUint(std::to_string(*v), 10, bits);
      FUZZ_CHECK(back.has_value() && *back == *v, "unsigned does not read back");
    }
    (void)base::ParseInt(input, 0, bits);
    (void)base::ParseInt(input, 16, bits);
  }
  (void)base::ParseFloat(input);

  if (auto hex = base::HexDecode(input)) (void)hex->size();
  if (auto b = base::Base64Decode(input)) {
    // The decoded bytes are compared, since more than one Base64 text may stand for the same
    // bytes.
    auto back = base::Base64Decode(base::Base64Encode(*b));
    FUZZ_CHECK(back.has_value() && *back == *b, "Base64 does not read back");
  }
  (void)base::Base64RawURLDecode(input);
  return 0;
}
