#include "internal/base/json.h"
#include "internal/base/json_list.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "internal/base/text.h"
#include "internal/base/time_internal.h"

namespace davevizida::base {
namespace {

// Go's decoder refuses documents nested deeper than this; the limit also keeps
// callers' recursive decoders off the stack's edge.
constexpr int kMaxNestingDepth = 10000;

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes below 0x80 that Go's encoder writes as they are (HTML escaping on).
constexpr bool SafeByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

struct SafeTable {
  bool safe[128];
  constexpr SafeTable() : safe() {
    for (int c = 0; c < 128; ++c) safe[c] = SafeByte(static_cast<unsigned char>(c));
  }
};
constexpr SafeTable kSafe;

// Go's float64 text: the shortest decimal that reads back as the same value,
// in plain form for 1e-6 <= |f| < 1e21 and in exponent form otherwise.
void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // Go's encoder refuses NaN and infinities with an error; our writer never
    // fails, so such a value is written as null and the document stays valid.
    out.append("null");
    return;
  }
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1.5e-07" -> "1.5e-7", as Go trims a single-digit negative exponent.
    const size_t m = sci.size();
    if (m >= 4 && sci[m - 4] == 'e' && sci[m - 3] == '-' && sci[m - 2] == '0') {
      out.append(sci.substr(0, m - 2));
      out.push_back(sci[m - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  // Lay the shortest digits out in plain form.
  size_t p = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    p = 1;
  }
  const size_t epos = sci.find('e');
  char digits[24];
  size_t nd = 0;
  for (size_t k = p; k < epos; ++k)
    if (sci[k] != '.') digits[nd++] = sci[k];
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(dp) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(dp) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits + dp, nd - static_cast<size_t>(dp));
  }
}

template <class T>
void AppendInteger(std::string& out, T v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Go writes a []byte as standard Base64 in a string.
void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

// Walks the value with its own stack rather than by recursion, so that no
// depth of nesting can exhaust the thread's stack.
class Writer {
 public:
  Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

  void Value(const Json& root) {
    const Json* next = &root;
    for (;;) {
      if (next != nullptr) {
        Open(*next);
        next = nullptr;
      }
      if (stack_.empty()) return;
      Frame& f = stack_.back();
      if (f.index == f.size) {
        const bool isObject = f.value->is_object();
        stack_.pop_back();
        Newline(stack_.size());
        out_.push_back(isObject ? '}' : ']');
        continue;
      }
      if (f.index > 0) out_.push_back(',');
      Newline(stack_.size());
      if (f.value->is_object()) {
        const auto& member = *(f.value->get_ref<const Json::object_t&>().begin() +
                               static_cast<std::ptrdiff_t>(f.index));
        AppendJsonString(out_, member.first);
        out_.push_back(':');
        if (indent_) out_.push_back(' ');
        next = &member.second;
      } else {
        next = &f.value->get_ref<const Json::array_t&>()[f.index];
      }
      ++f.index;
    }
  }

 private:
  struct Frame {
    const Json* value;
    size_t index;
    size_t size;
  };

  // Writes a scalar or an empty container whole; opens any other container.
  void Open(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
      case Json::value_t::array:
        if (v.empty()) {
          out_.append(v.is_object() ? "{}" : "[]");
        } else {
          out_.push_back(v.is_object() ? '{' : '[');
          stack_.push_back(Frame{&v, 0, v.size()});
        }
        return;
      case Json::value_t::string:
        AppendJsonString(out_, v.get_ref<const Json::string_t&>());
        return;
      case Json::value_t::boolean:
        out_.append(v.get<bool>() ? "true" : "false");
        return;
      case Json::value_t::number_integer:
        AppendInteger(out_, v.get<Json::number_integer_t>());
        return;
      case Json::value_t::number_unsigned:
        AppendInteger(out_, v.get<Json::number_unsigned_t>());
        return;
      case Json::value_t::number_float:
        AppendFloat(out_, v.get<Json::number_float_t>());
        return;
      case Json::value_t::binary:
        AppendBase64(out_, v.get_ref<const Json::binary_t&>());
        return;
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_.append("null");
        return;
    }
  }

  void Newline(size_t depth) {
    if (!indent_) return;
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
  }

  std::string& out_;
  bool indent_;
  std::vector<Frame> stack_;
};

std::string Write(const Json& value, bool indent, bool finalNewline) {
  std::string out;
  out.reserve(256);
  Writer(out, indent).Value(value);
  if (finalNewline) out.push_back('\n');
  return out;
}

constexpr bool IsExponentMark(char c) {
  return c == 'e' || c == 'E';
}
constexpr bool ContinuesNumber(char c) {
  return (c >= '0' && c <= '9') || c == '.' || IsExponentMark(c);
}

// Before nlohmann's parser sees the text: Go's decoder reads invalid UTF-8 and
// unpaired surrogate escapes in strings as U+FFFD where nlohmann would fail,
// and Go refuses nesting beyond its depth limit. Returns the text to parse
// (a rewritten copy only when something was replaced) or an error.
Result<std::string_view> Prepare(std::string_view text, std::string& copy) {
  size_t copied = 0;
  bool rewritten = false;
  const auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!rewritten) {
      copy.reserve(text.size() + 16);
      rewritten = true;
    }
    copy.append(text.substr(copied, at - copied));
    copy.append(with);
    copied = at + len;
  };
  int depth = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      if (++depth > kMaxNestingDepth) return Fail(New("json: exceeded max nesting depth"));
      ++i;
      continue;
    }
    if (c == ']' || c == '}') {
      --depth;
      ++i;
      continue;
    }
    if (c == '\0') {
      // nlohmann takes a NUL byte for the end of the input; Go refuses it.
      return Fail(Newf("json: invalid NUL byte at offset {}", i));
    }
    if (c == '-' && i + 1 < n && text[i + 1] == '0' && (i == 0 || !IsExponentMark(text[i - 1])) &&
        (i + 2 == n || !ContinuesNumber(text[i + 2]))) {
      // nlohmann reads "-0" as the integer 0, which writes back as "0"; Go
      // reads it as the float -0 and writes "-0" again, and so do we.
      replace(i, 2, "-0.0");
      i += 2;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    ++i;
    while (i < n) {
      const unsigned char b = static_cast<unsigned char>(text[i]);
      if (b == '"') {
        ++i;
        break;
      }
      if (b == '\\') {
        const int unit = EscapedUnit(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int low = EscapedUnit(text, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 12;
          } else {
            replace(i, 6, "\\ufffd");
            i += 6;
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          replace(i, 6, "\\ufffd");
          i += 6;
        } else {
          i += 2;  // the parser checks the escape itself
        }
        continue;
      }
      if (b < 0x80) {
        ++i;
        continue;
      }
      const size_t size = ValidSequenceLength(text, i);
      if (size == 0) {
        replace(i, 1, kReplacement);
        ++i;
      } else {
        i += size;
      }
    }
  }
  if (!rewritten) return text;
  copy.append(text.substr(copied));
  return std::string_view(copy);
}

// Builds the document as nlohmann's own parser does, but keeps where and why
// it stopped instead of throwing. The library's message quotes the input it
// stopped at ("; last read: '...'", "number overflow parsing '...'"), which
// for a sign-in answer cut inside its token is the token itself; an error of
// outside input names the position and the reason, never the input's bytes.
std::string SaxErrorMessage(std::size_t position, const std::string& lastToken,
                            const nlohmann::detail::exception& ex) {
  std::string_view m(ex.what());
  // Without its "[json.exception.parse_error.101] " tag.
  if (!m.empty() && m[0] == '[') {
    if (size_t end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  if (ex.id == 406) return fmt::format("number overflow at offset {}", position);
  const std::string quoted = "; last read: '" + lastToken + "'";
  std::string text(m);
  if (size_t at = text.find(quoted); at != std::string::npos) text.erase(at, quoted.size());
  // The rest is the library's own wording; anything else that quotes the
  // input is cut at its first quote of it.
  if (size_t at = text.find("; last read:"); at != std::string::npos) text.resize(at);
  return text;
}

class DomBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit DomBuilder(Json& root) : json_sax_dom_parser(root, false) {}

  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) {
    message_ = SaxErrorMessage(position, lastToken, ex);
    return false;
  }

  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// Reads a document for StreamList: the members of the top-level object
// named like the list are handed to the sink, one element at a time, each
// element built alone; everything else is checked by the parser and passed
// over without being built.
class ListStreamer {
 public:
  ListStreamer(std::string_view key, ListSink& sink) : key_(key), sink_(sink) {}

  bool null() {
    if (builder_) return builder_->null();
    return scalar(Json());
  }
  bool boolean(bool v) {
    if (builder_) return builder_->boolean(v);
    return scalar(Json(v));
  }
  bool number_integer(Json::number_integer_t v) {
    if (builder_) return builder_->number_integer(v);
    return scalar(Json(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (builder_) return builder_->number_unsigned(v);
    return scalar(Json(v));
  }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    if (builder_) return builder_->number_float(v, text);
    return scalar(Json(v));
  }
  bool string(Json::string_t& v) {
    if (builder_) return builder_->string(v);
    return scalar(Json(std::move(v)));
  }
  bool binary(Json::binary_t& v) {
    if (builder_) return builder_->binary(v);
    return scalar(Json::binary(v));
  }
  bool key(Json::string_t& k) {
    if (builder_) return builder_->key(k);
    if (depth_ == 1 && topType_ == Json::value_t::object)
      rank_ = k == key_ ? kExact : AsciiEqualFold(k, key_) ? kFolded : kOther;
    return true;
  }
  bool start_object(std::size_t n) {
    if (!builder_ && !open(Json::value_t::object)) return true;
    ++built_;
    return builder_->start_object(n);
  }
  bool start_array(std::size_t n) {
    if (!builder_ && !open(Json::value_t::array)) return true;
    ++built_;
    return builder_->start_array(n);
  }
  bool end_object() {
    if (builder_) return closeBuilt(builder_->end_object());
    return close();
  }
  bool end_array() {
    if (builder_) return closeBuilt(builder_->end_array());
    return close();
  }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) {
    message_ = SaxErrorMessage(position, lastToken, ex);
    return false;
  }

  const std::string& Message() const { return message_; }
  std::optional<Json::value_t> TopType() const { return topType_; }

 private:
  enum Rank { kOther, kFolded, kExact };

  // The member's value, when it is one of the list's.
  bool member() const {
    return depth_ == 1 && topType_ == Json::value_t::object && rank_ != kOther;
  }

  Json wrap(Json v) const {
    Json doc = Json::object();
    doc[std::string(key_)] = std::move(v);
    return doc;
  }

  bool scalar(Json v) {
    if (depth_ == 0) {
      topType_ = v.type();
    } else if (member()) {
      // As JsonReader::Find, a null member is no member.
      if (!v.is_null()) {
        sink_.Begin(rank_ == kExact);
        sink_.Part(wrap(std::move(v)));
        sink_.End();
      }
      rank_ = kOther;
    } else if (streaming_ && depth_ == 2) {
      sink_.Part(wrap(Json::array({std::move(v)})));
    }
    return true;
  }

  // A container opens outside any element being built; true when it is an
  // element of the list, which is then built.
  bool open(Json::value_t type) {
    if (depth_ == 0) {
      topType_ = type;
    } else if (member()) {
      sink_.Begin(rank_ == kExact);
      rank_ = kOther;
      if (type == Json::value_t::array) {
        streaming_ = true;
      } else {
        // Only its kind matters: the list is refused for it.
        sink_.Part(wrap(Json::object()));
        sink_.End();
      }
    } else if (streaming_ && depth_ == 2) {
      element_ = Json();
      builder_.emplace(element_, false);
      return true;
    }
    ++depth_;
    return false;
  }

  bool close() {
    --depth_;
    if (streaming_ && depth_ == 1) {
      streaming_ = false;
      sink_.End();
    }
    return true;
  }

  bool closeBuilt(bool ok) {
    if (--built_ == 0) {
      builder_.reset();
      sink_.Part(wrap(Json::array({std::move(element_)})));
      element_ = Json();
    }
    return ok;
  }

  std::string_view key_;
  ListSink& sink_;
  std::optional<Json::value_t> topType_;
  int depth_ = 0;
  Rank rank_ = kOther;
  bool streaming_ = false;
  // The element being built and how deep the builder is in it.
  Json element_;
  std::optional<nlohmann::detail::json_sax_dom_parser<Json>> builder_;
  int built_ = 0;
  std::string message_;
};

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "binary";
  }
}

std::string NumberText(const Json& v) {
  std::string s;
  Writer(s, false).Value(v);
  return s;
}

// A decoding problem: which member (a path through nested records), what was
// wrong, and the underlying error if one was passed up from a nested decoder.
class ReaderError : public ErrorDetail {
 public:
  ReaderError(std::string what, std::string path, std::string problem, Error cause = {})
      : what_(std::move(what)),
        path_(std::move(path)),
        problem_(std::move(problem)),
        cause_(std::move(cause)) {}

  std::string Text() const override {
    std::string t = "json: ";
    if (!what_.empty()) t.append(what_).append(": ");
    if (!path_.empty()) {
      t.append("field ");
      AppendJsonString(t, path_);
      t.append(": ");
    }
    t.append(problem_);
    return t;
  }
  std::vector<Error> Unwrap() const override {
    if (cause_) return {cause_};
    return {};
  }

  const std::string& Path() const { return path_; }
  const std::string& Problem() const { return problem_; }
  const Error& Cause() const { return cause_; }

 private:
  std::string what_;
  std::string path_;
  std::string problem_;
  Error cause_;
};

Error Problem(std::string problem) {
  return MakeError<ReaderError>(std::string(), std::string(), std::move(problem));
}

std::string WantGot(std::string_view want, const Json& v) {
  return fmt::format("want {}, got {}", want, TypeName(v));
}

// An exact integer of type T from v, or the problem text.
template <class T>
std::optional<std::string> ToInteger(const Json& v, T& out, std::string_view typeName) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == 0 && std::signbit(d)) {
      out = 0;  // "-0", which Go reads into an integer as 0
      return std::nullopt;
    }
    if (d == std::trunc(d))
      return fmt::format("want integer, got number {} written with a fraction or exponent",
                         NumberText(v));
    return fmt::format("want integer, got number {}", NumberText(v));
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return fmt::format("number {} out of range for {}", u, typeName);
    out = static_cast<T>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const int64_t s = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (s < 0) return fmt::format("number {} out of range for {}", s, typeName);
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return fmt::format("number {} out of range for {}", s, typeName);
    }
    out = static_cast<T>(s);
    return std::nullopt;
  }
  return WantGot("number", v);
}

}  // namespace

int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  const size_t n = s.size();
  const auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe.safe[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    const size_t size = ValidSequenceLength(s, i);
    if (size == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (size == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out.append("\\u202");
      out.push_back(kHex[static_cast<unsigned char>(s[i + 2]) & 0xF]);
      i += 3;
      start = i;
      continue;
    }
    i += size;
  }
  flush();
  out.push_back('"');
}

Result<Json> ParseJson(std::string_view text) {
  // nlohmann skips a byte order mark; Go's decoder refuses it.
  if (text.starts_with("\xEF\xBB\xBF"))
    return Fail(New("json: invalid byte order mark at the start of the input"));
  std::string copy;
  Result<std::string_view> prepared = Prepare(text, copy);
  if (!prepared) return Fail(prepared.error());
  try {
    Json root;
    DomBuilder builder(root);
    if (!Json::sax_parse(prepared->begin(), prepared->end(), &builder))
      return Fail(New("json: " + builder.Message()));
    return root;
  } catch (const std::exception& e) {
    // Only allocation failures are left to throw; their text holds no input.
    return Fail(New(std::string("json: ") + e.what()));
  }
}

Error StreamList(std::string_view text, std::string_view what, std::string_view key,
                 ListSink& sink) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return New("json: invalid byte order mark at the start of the input");
  std::string copy;
  Result<std::string_view> prepared = Prepare(text, copy);
  if (!prepared) return prepared.error();
  try {
    ListStreamer streamer(key, sink);
    if (!Json::sax_parse(prepared->begin(), prepared->end(), &streamer))
      return New("json: " + streamer.Message());
    // A document that is no object is refused as JsonReader refuses it.
    std::optional<Json::value_t> top = streamer.TopType();
    if (top && *top != Json::value_t::object && *top != Json::value_t::null) {
      const Json kind(*top);
      return JsonReader(kind, what).Err();
    }
    return {};
  } catch (const std::exception& e) {
    // Only allocation failures are left to throw; their text holds no input.
    return New(std::string("json: ") + e.what());
  }
}

std::string Marshal(const Json& value) {
  return Write(value, false, false);
}
std::string MarshalIndent(const Json& value) {
  return Write(value, true, true);
}
std::string MarshalIndentNoNewline(const Json& value) {
  return Write(value, true, false);
}

// JsonReader ----------------------------------------------------------------

JsonReader::JsonReader(const Json& object, std::string_view what) : object_(&object), what_(what) {
  if (!object.is_object() && !object.is_null())
    err_ = MakeError<ReaderError>(what_, std::string(), WantGot("object", object));
}

const Json* JsonReader::Find(std::string_view key) const {
  if (!object_->is_object()) return nullptr;
  // As Go's decoder: the member named exactly so fills the field, else one
  // whose name differs only in ASCII case; of several, the last; null leaves
  // the field. (A record with two keys differing only in case keeps each.)
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  for (const auto& [name, value] : object_->get_ref<const Json::object_t&>()) {
    if (name == key) {
      if (!value.is_null()) exact = &value;
    } else if (exact == nullptr && AsciiEqualFold(name, key) && !value.is_null()) {
      folded = &value;
    }
  }
  return exact != nullptr ? exact : folded;
}

Error JsonReader::TypeError(std::string_view key, std::string_view want) const {
  const Json* v = Find(key);
  std::string problem = v != nullptr ? WantGot(want, *v) : fmt::format("want {}", want);
  return MakeError<ReaderError>(what_, std::string(key), std::move(problem));
}

Error JsonReader::Field(std::string_view key, const Error& cause) const {
  if (!cause) return Error();
  // A nested record's problem keeps its own path below this member.
  if (const auto* inner = dynamic_cast<const ReaderError*>(cause.Detail())) {
    std::string path(key);
    if (!inner->Path().empty()) {
      if (!inner->Path().starts_with('[')) path.push_back('.');
      path.append(inner->Path());
    }
    return MakeError<ReaderError>(what_, std::move(path), inner->Problem(),
                                  inner->Cause() ? inner->Cause() : Error());
  }
  return MakeError<ReaderError>(what_, std::string(key), cause.Text(), cause);
}

JsonReader& JsonReader::Get(std::string_view key, std::string& out) {
  return Get(key, out, DecodeString);
}

JsonReader& JsonReader::Get(std::string_view key, bool& out) {
  if (err_) return *this;
  const Json* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_boolean()) {
    err_ = TypeError(key, "bool");
    return *this;
  }
  out = v->get<bool>();
  return *this;
}

JsonReader& JsonReader::Get(std::string_view key, int64_t& out) {
  return Get(key, out, DecodeInt64);
}

JsonReader& JsonReader::Get(std::string_view key, int& out) {
  if (err_) return *this;
  const Json* v = Find(key);
  if (v == nullptr) return *this;
  int value = 0;
  if (auto problem = ToInteger(*v, value, "int")) {
    err_ = MakeError<ReaderError>(what_, std::string(key), std::move(*problem));
    return *this;
  }
  out = value;
  return *this;
}

JsonReader& JsonReader::Get(std::string_view key, uint64_t& out) {
  if (err_) return *this;
  const Json* v = Find(key);
  if (v == nullptr) return *this;
  uint64_t value = 0;
  if (auto problem = ToInteger(*v, value, "uint64")) {
    err_ = MakeError<ReaderError>(what_, std::string(key), std::move(*problem));
    return *this;
  }
  out = value;
  return *this;
}

JsonReader& JsonReader::Get(std::string_view key, double& out) {
  if (err_) return *this;
  const Json* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_number()) {
    err_ = TypeError(key, "number");
    return *this;
  }
  out = v->get<double>();
  return *this;
}

JsonReader& JsonReader::Get(std::string_view key, Time& out) {
  if (err_) return *this;
  const Json* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_string()) {
    err_ = TypeError(key, "string (RFC 3339 time)");
    return *this;
  }
  Result<Time> t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    err_ = Field(key, t.error());
    return *this;
  }
  out = *t;
  return *this;
}

JsonReader& JsonReader::Get(std::string_view key, std::vector<std::string>& out) {
  if (err_) return *this;
  const Json* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->is_array()) {
    err_ = TypeError(key, "array");
    return *this;
  }
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& e : *v) {
    std::string s;
    if (!e.is_null()) {
      if (!e.is_string()) {
        err_ = MakeError<ReaderError>(what_, fmt::format("{}[{}]", key, list.size()),
                                      WantGot("string", e));
        return *this;
      }
      s = e.get_ref<const std::string&>();
    }
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return *this;
}

Error DecodeString(const Json& v, std::string& out) {
  if (!v.is_string()) return Problem(WantGot("string", v));
  out = v.get_ref<const std::string&>();
  return Error();
}

Error DecodeInt64(const Json& v, int64_t& out) {
  int64_t value = 0;
  if (auto problem = ToInteger(v, value, "int64")) return Problem(std::move(*problem));
  out = value;
  return Error();
}

// Writing helpers -------------------------------------------------------------

void SetOmitEmpty(Json& object, std::string_view key, const std::string& value) {
  if (!value.empty()) object[std::string(key)] = value;
}

void SetOmitEmpty(Json& object, std::string_view key, int64_t value) {
  if (value != 0) object[std::string(key)] = value;
}

void SetOmitEmpty(Json& object, std::string_view key, bool value) {
  if (value) object[std::string(key)] = value;
}

void SetOmitEmpty(Json& object, std::string_view key, const char* value) {
  if (value != nullptr && *value != '\0') object[std::string(key)] = value;
}

void SetOmitEmpty(Json& object, std::string_view key, int value) {
  SetOmitEmpty(object, key, static_cast<int64_t>(value));
}

Json StringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Json();
  Json arr = Json::array();
  for (const std::string& s : *list) arr.push_back(s);
  return arr;
}

namespace {

// Go's Time.MarshalJSON checks the text it wrote the same way.
Result<std::string> JsonTimeText(const Time& t) {
  std::string text = FormatRFC3339Nano(t);
  // The year must be exactly four digits: 0 to 9999.
  if (text.size() < 5 || text[4] != '-')
    return Fail(New("Time.MarshalJSON: year outside of range [0,9999]"));
  if (text.back() != 'Z') {
    // "+hh:mm" at the end; a longer hour or one past 23 is no RFC 3339 zone.
    char c = text[text.size() - 6];
    int hour = (text[text.size() - 5] - '0') * 10 + (text[text.size() - 4] - '0');
    if ((c >= '0' && c <= '9') || hour >= 24)
      return Fail(New("Time.MarshalJSON: timezone hour outside of range [0,23]"));
  }
  return text;
}

}  // namespace

Result<Json> TimeJson(const Time& t) {
  auto text = JsonTimeText(t);
  if (!text) return Fail(text.error());
  return Json(std::move(*text));
}

namespace {

void AppendDigits(std::string& out, int64_t v, int n) {
  char buf[9];
  for (int i = n - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(n));
}

// The text of a UTC time of years 0 to 9999, which stores write by the
// hundred thousand, laid out without the layout machinery; false for any
// other time.
bool AppendUTCJsonTime(std::string& out, const Time& t) {
  if (t.Offset() != 0) return false;
  internal::Civil c = internal::CivilFromSeconds(t.AbsSeconds(), 0);
  if (c.year < 0 || c.year > 9999) return false;
  out.push_back('"');
  AppendDigits(out, c.year, 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
  if (int64_t ns = t.Nanosecond(); ns != 0) {
    int n = 9;
    for (; ns % 10 == 0; ns /= 10) --n;
    out.push_back('.');
    AppendDigits(out, ns, n);
  }
  out.append("Z\"");
  return true;
}

}  // namespace

Error AppendJsonTime(std::string& out, const Time& t) {
  if (AppendUTCJsonTime(out, t)) return Error();
  auto text = JsonTimeText(t);
  if (!text) return text.error();
  AppendJsonString(out, *text);
  return Error();
}

}  // namespace davevizida::base
