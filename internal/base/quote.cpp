// Go's strconv quoting: Quote ("%q") and Unquote.
#include "internal/base/text.h"

#include <string>

#include "internal/base/text_internal.h"

namespace davevizida::base {

using namespace internal;

namespace {

// One character as Go's strconv writes it between the given quotes.
void AppendQuotedRune(std::string& out, char32_t r, char quote) {
  // Only the surrounding quote and the backslash get a backslash here, so the other kind of quote
  // passes through: an apostrophe stays bare inside double quotes but becomes \' inside single
  // ones.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
  } else if (r < 0x20 || r == 0x7F) {
    out.append("\\x");
    out.push_back(kLowerHex[r >> 4]);
    out.push_back(kLowerHex[r & 15]);
  } else if (r < 0x10000) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 15]);
  } else {
    out.append("\\U");
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 15]);
  }
}

}  // namespace

// Builds the text in one pass: runs of plain ASCII are copied as blocks, other ASCII goes through
// AppendQuotedRune, and anything higher is decoded first. The two extra bytes reserved are the
// enclosing quotes; escapes may still grow the string.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      size_t j = i + 1;
      while (j < n) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      AppendQuotedRune(out, c, '"');
      ++i;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    // Here c is at least 0x80, so width 1 means the decode failed. Writing the byte itself keeps
    // it recoverable: 0xFF becomes \xff, which Unquote reads back as 0xFF, whereas quoting the
    // replacement character would lose it.
    if (w == 1) {  // an invalid byte
      out.append("\\x");
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 15]);
    } else {
      AppendQuotedRune(out, r, '"');
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  // A surrogate or a value past the Unicode limit has no UTF-8 form, so U+FFFD is quoted in its
  // place and the call needs no error result.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  AppendQuotedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

// The first and last byte must be the same quote, and that quote picks the rules: backquotes take
// the body without escapes, double quotes allow any number of characters, single quotes exactly
// one. A violation returns ErrSyntax and no partial text.
Result<std::string> Unquote(std::string_view s) {
  if (s.size() < 2 || s.front() != s.back()) return Fail(ErrSyntax);
  const char quote = s.front();
  std::string_view in = s.substr(1, s.size() - 2);
  if (quote == '`') {
    if (in.find('`') != std::string_view::npos) return Fail(ErrSyntax);
    std::string out;
    out.reserve(in.size());
    for (char c : in)
      if (c != '\r') out.push_back(c);
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(ErrSyntax);
  if (quote == '"' && in.find_first_of("\\\n\"") == std::string_view::npos && ValidUTF8(in)) {
    return std::string(in);
  }
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  int chars = 0;
  while (i < in.size()) {
    // Tested before each further character, so 'ab' fails at the b; the test after the loop
    // catches the empty ''.
    if (quote == '\'' && chars == 1) return Fail(ErrSyntax);
    ++chars;
    auto c = static_cast<unsigned char>(in[i]);
    if (c == quote || c == '\n') return Fail(ErrSyntax);
    if (c >= 0x80) {
      size_t w;
      AppendRune(out, DecodeRune(in, i, &w));
      i += w;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) return Fail(ErrSyntax);
    char e = in[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\'':
      case '"':
        if (e != quote) return Fail(ErrSyntax);
        out.push_back(e);
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (in.size() - i < digits) return Fail(ErrSyntax);
        uint32_t v = 0;
        for (size_t j = 0; j < digits; ++j) {
          int x = UnHex(in[i + j]);
          if (x < 0) return Fail(ErrSyntax);
          v = v << 4 | static_cast<uint32_t>(x);
        }
        i += digits;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else {
          if (!ValidRune(v)) return Fail(ErrSyntax);
          AppendRune(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        uint32_t v = static_cast<uint32_t>(e - '0');
        if (in.size() - i < 2) return Fail(ErrSyntax);
        for (size_t j = 0; j < 2; ++j) {
          char d = in[i + j];
          if (d < '0' || d > '7') return Fail(ErrSyntax);
          v = v << 3 | static_cast<uint32_t>(d - '0');
        }
        i += 2;
        // Three octal digits can reach 511, yet the result is one byte: \377 gives 255, while \400
        // gives 256 and is refused.
        if (v > 255) return Fail(ErrSyntax);
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        return Fail(ErrSyntax);
    }
  }
  if (quote == '\'' && chars != 1) return Fail(ErrSyntax);
  return out;
}

}  // namespace davevizida::base
