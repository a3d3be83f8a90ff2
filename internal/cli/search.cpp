#include "internal/cli/search.h"

#include "internal/base/text.h"

namespace davevizida::cli {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t width = 0;
    char32_t r = base::DecodeRune(text, i, &width);
    i += width;
    // An invalid byte decodes as U+FFFD of width 1: one replacement each.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      out += '?';
    } else {
      base::AppendRune(out, r);
    }
  }
  return out;
}

std::string localMinute(const base::Time& t) {
  return t.Local().Format("2006-01-02 15:04");
}

}  // namespace davevizida::cli
