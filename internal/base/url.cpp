// URL escapes and query strings as Go's net/url writes and reads them.
#include "internal/base/text.h"

#include <array>

#include "internal/base/text_internal.h"

namespace davevizida::base {

using namespace internal;

namespace {

// The part of a URL a text is meant for. It decides which reserved characters stay as they are and
// whether a space is written as a plus sign.
enum class Encoding { kPath, kPathSegment, kQueryComponent };

// Letters, digits and -_.~ pass in every mode, and the reserved characters depend on the mode.
// Anything else, including space, the percent sign and bytes from 0x80 up, is escaped.
constexpr bool ShouldEscape(unsigned char c, Encoding mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A whole path keeps its slashes and escapes only the question mark, which would begin the
      // query. A single segment also escapes the slash, so a/b becomes a%2Fb and stays one
      // segment.
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kQueryComponent:
          return true;
      }
  }
  return true;
}

struct EscapeTable {
  std::array<bool, 256> escape{};
};

constexpr EscapeTable MakeTable(Encoding mode) {
  EscapeTable t;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) t.escape[c] = ShouldEscape(static_cast<unsigned char>(c), mode);
  return t;
}

// The tables are built at compile time and have static storage, so the reference stays valid.
const EscapeTable& TableFor(Encoding mode) {
  static constexpr EscapeTable kPath = MakeTable(Encoding::kPath);
  static constexpr EscapeTable kSegment = MakeTable(Encoding::kPathSegment);
  static constexpr EscapeTable kQuery = MakeTable(Encoding::kQueryComponent);
  switch (mode) {
    case Encoding::kPath:
      return kPath;
    case Encoding::kPathSegment:
      return kSegment;
    case Encoding::kQueryComponent:
      break;
  }
  return kQuery;
}

std::string Escape(std::string_view s, Encoding mode) {
  const EscapeTable& table = TableFor(mode);
  // Counts the bytes that grow from one to three, so that one reservation fits the result. In
  // query mode "a b/c" has 5 bytes and one such byte, giving the 7 of "a+b%2Fc"; the space is left
  // out because a plus takes one byte.
  size_t hexCount = 0;
  for (unsigned char c : s) {
    if (table.escape[c] && !(c == ' ' && mode == Encoding::kQueryComponent)) ++hexCount;
  }
  std::string out;
  out.reserve(s.size() + 2 * hexCount);
  for (unsigned char c : s) {
    if (!table.escape[c]) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

// The first pass checks every escape, so the second can read two digits after each percent sign
// without a bounds check. The two path modes behave alike here; only query mode turns a plus into
// a space.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // An escape cut off by the end is refused too. The error quotes at most three bytes, so
      // "abc%4" reports "%4".
      if (i + 2 >= s.size() || UnHex(s[i + 1]) < 0 || UnHex(s[i + 2]) < 0) {
        return Fail(Newf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      i += 3;
    } else {
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // For %2F this is 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(UnHex(s[i + 1]) << 4 | UnHex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) {
  return Escape(s, Encoding::kPathSegment);
}
std::string QueryEscape(std::string_view s) {
  return Escape(s, Encoding::kQueryComponent);
}
std::string EscapePath(std::string_view path) {
  // A lone star would otherwise come out as %2A.
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}
Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, Encoding::kPathSegment);
}
Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Encoding::kQueryComponent);
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    // A key without values leaves no trace, while a key with several is repeated: a=1&a=2.
    if (list.empty()) continue;
    std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      out.append(k);
      out.push_back('=');
      out.append(QueryEscape(v));
    }
  }
  return out;
}

// A bad pair is skipped and only the first error is kept. If there was one, the caller gets that
// error and none of the values.
Result<Values> ParseQuery(std::string_view query) {
  Values values;
  Error first;
  while (!query.empty()) {
    std::string_view pair = query;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    }
    // Looks at the raw text, so an escaped semicolon (%3B) is accepted.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::string_view rawKey = pair, rawValue;
    // Only the first equals sign splits: a=b=c has the value "b=c", and a pair without one has an
    // empty value.
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    Result<std::string> key = QueryUnescape(rawKey);
    if (!key) {
      if (!first) first = key.error();
      continue;
    }
    Result<std::string> value = QueryUnescape(rawValue);
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    values[*key].push_back(std::move(*value));
  }
  if (first) return Fail(first);
  return values;
}

}  // namespace davevizida::base
