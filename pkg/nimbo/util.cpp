// URL forming, header and listing reading shared by the client's operations.
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "pkg/nimbo/internal.h"

namespace davevizida::nimbo {

namespace {

std::string_view trimRightSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool underTop(std::string_view name, std::string_view top) {
  return name == top ||
         (name.size() > top.size() && name.substr(0, top.size()) == top && name[top.size()] == '/');
}

// Reads exactly n digits at s[pos] into out.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool leapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// "2006-01-02T15:04:05" with an optional "." and fraction of any number of
// digits, no zone: the store's listing form.
bool parseZoneless(std::string_view s, base::Time& out) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  int64_t nanos = 0;
  size_t pos = 19;
  if (pos < s.size()) {
    if (s[pos] != '.' || pos + 1 == s.size()) return false;
    int64_t scale = 100000000;
    for (++pos; pos < s.size(); ++pos) {
      char c = s[pos];
      if (c < '0' || c > '9') return false;
      nanos += (c - '0') * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
    }
  }
  out = base::Time::Date(year, month, day, hour, minute, second, static_cast<int>(nanos));
  return true;
}

}  // namespace

std::string containerURL(std::string_view storage, std::string_view container) {
  std::string url(trimRightSlashes(storage));
  url += '/';
  url += base::PathEscape(container);
  return url;
}

std::string escapeName(std::string_view name) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    out += base::PathEscape(name.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string escapeManifest(std::string_view value) {
  std::string escaped = escapeName(value);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '&')
      out += "%26";
    else
      out += c;
  }
  return out;
}

void drain(base::Response& response) {
  response.Drain(64 * 1024);
  response.Close();
}

int64_t headerInt(const base::Headers& headers, std::string_view name) {
  std::string value = headers.Get(name);
  if (value.empty()) return 0;
  base::Result<int64_t> n = base::ParseInt(value, 10, 64);
  return n ? *n : 0;
}

base::Error decodeRowsTree(std::string_view body, std::vector<ListingRow>& rows) {
  base::Result<base::Json> doc = base::ParseJson(body);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_array()) return base::New("json: cannot unmarshal listing: not an array");
  rows.reserve(doc->size());
  for (const base::Json& item : *doc) {
    ListingRow row;
    if (!item.is_null()) {
      base::JsonReader r(item, "listing row");
      r.Get("name", row.name)
          .Get("subdir", row.subdir)
          .Get("bytes", row.bytes)
          .Get("hash", row.hash)
          .Get("last_modified", row.last_modified)
          .Get("content_type", row.content_type)
          .Get("slo_etag", row.slo_etag);
      if (base::Error err = r.Err()) return err;
    }
    rows.push_back(std::move(row));
  }
  return {};
}

namespace {

// Values inside members the rows don't use are skipped by recursion; deeper
// ones are left to the whole-document reader.
constexpr int kMaxSkipDepth = 64;

// Bytes a JSON string holds as they are: not a quote, a backslash, a control
// character or the start of a multi-byte sequence.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

// Reads a listing body in one pass straight into rows, without a document in
// between. It takes only what the store writes: a list of objects (or
// nulls) whose members of interest appear once each, spelled exactly, each
// with a string (an integer for "bytes"), in valid UTF-8 without unpaired
// surrogate escapes; other members may hold any plain JSON value. Whatever
// else it meets, valid or not, ends the reading with false, and the caller
// hands the body to the whole-document reader, whose rules (members matched
// in any case, the last of repeated ones, null members, numbers written with
// a fraction, replaced bad text, its error texts) then apply unchanged.
class RowScanner {
 public:
  RowScanner(std::string_view body, std::vector<ListingRow>& rows) : s_(body), rows_(rows) {}

  bool Body() {
    space();
    if (word("null")) return end();
    if (!eat('[')) return false;
    space();
    if (!eat(']')) {
      for (;;) {
        space();
        if (word("null"))
          rows_.emplace_back();
        else if (!row())
          return false;
        space();
        if (eat(']')) break;
        if (!eat(',')) return false;
      }
    }
    return end();
  }

 private:
  struct Field {
    std::string_view name;
    unsigned bit;
    std::string ListingRow::*text;  // null for "bytes", a number
  };
  static constexpr Field kFields[] = {
      {"name", 1u << 0, &ListingRow::name},
      {"subdir", 1u << 1, &ListingRow::subdir},
      {"bytes", 1u << 2, nullptr},
      {"hash", 1u << 3, &ListingRow::hash},
      {"last_modified", 1u << 4, &ListingRow::last_modified},
      {"content_type", 1u << 5, &ListingRow::content_type},
      {"slo_etag", 1u << 6, &ListingRow::slo_etag},
  };

  bool row() {
    if (!eat('{')) return false;
    ListingRow& r = rows_.emplace_back();
    unsigned seen = 0;
    space();
    if (eat('}')) return true;
    for (;;) {
      space();
      key_.clear();
      if (!string(key_)) return false;
      space();
      if (!eat(':')) return false;
      space();
      const Field* field = nullptr;
      for (const Field& f : kFields) {
        if (key_ == f.name) {
          field = &f;
          break;
        }
        if (base::AsciiEqualFold(key_, f.name)) return false;
      }
      if (field == nullptr) {
        if (!skip(3)) return false;
      } else {
        if ((seen & field->bit) != 0) return false;  // repeated: the last would count
        seen |= field->bit;
        if (field->text != nullptr) {
          std::string& out = r.*(field->text);
          out.clear();
          if (!string(out)) return false;
        } else if (!integer(r.bytes)) {
          return false;
        }
      }
      space();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  // One JSON string, its escapes decoded, appended to out.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    const size_t n = s_.size();
    for (;;) {
      size_t start = p_;
      while (p_ < n && kPlain.plain[static_cast<unsigned char>(s_[p_])]) ++p_;
      out.append(s_.data() + start, p_ - start);
      if (p_ >= n) return false;
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return false;
      const size_t size = base::ValidSequenceLength(s_, p_);
      if (size == 0) return false;
      out.append(s_.data() + p_, size);
      p_ += size;
    }
  }

  bool escape(std::string& out) {
    if (p_ + 1 >= s_.size()) return false;
    const char e = s_[p_ + 1];
    p_ += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    int unit = hex4();
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (p_ + 1 >= s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u') return false;
      p_ += 2;
      int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
    }
    base::AppendRune(out, static_cast<char32_t>(cp));
    return true;
  }

  // The unit of the escape that p_ stands just after the "\u" of.
  int hex4() {
    const int v = base::EscapedUnit(s_, p_ - 2);
    if (v >= 0) p_ += 4;
    return v;
  }

  // A JSON integer without fraction or exponent that fits 64 signed bits.
  bool integer(int64_t& out) {
    const bool negative = eat('-');
    const size_t start = p_;
    uint64_t v = 0;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') {
      const uint64_t d = static_cast<uint64_t>(s_[p_] - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++p_;
    }
    const size_t digits = p_ - start;
    if (digits == 0 || (digits > 1 && s_[start] == '0')) return false;
    if (p_ < s_.size() && (s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E')) return false;
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    if (v > limit) return false;
    out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
  }

  // Passes over one value of a member the rows don't use.
  bool skip(int depth) {
    if (p_ >= s_.size()) return false;
    switch (s_[p_]) {
      case '"':
        scratch_.clear();
        return string(scratch_);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      case '[':
      case '{': {
        if (depth > kMaxSkipDepth) return false;
        const bool object = s_[p_] == '{';
        const char close = object ? '}' : ']';
        ++p_;
        space();
        if (eat(close)) return true;
        for (;;) {
          space();
          if (object) {
            scratch_.clear();
            if (!string(scratch_)) return false;
            space();
            if (!eat(':')) return false;
            space();
          }
          if (!skip(depth + 1)) return false;
          space();
          if (eat(close)) return true;
          if (!eat(',')) return false;
        }
      }
      default: {
        // Integers only, short enough to stay exact in any reader.
        int64_t ignored = 0;
        const size_t start = p_;
        return integer(ignored) && p_ - start <= 18;
      }
    }
  }

  bool end() {
    space();
    return p_ == s_.size();
  }
  void space() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r'))
      ++p_;
  }
  bool eat(char c) {
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (s_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  std::string_view s_;
  size_t p_ = 0;
  std::vector<ListingRow>& rows_;
  std::string key_;
  std::string scratch_;
};

}  // namespace

bool streamRows(std::string_view body, std::vector<ListingRow>& rows) {
  const size_t before = rows.size();
  if (RowScanner(body, rows).Body()) return true;
  rows.resize(before);
  return false;
}

base::Error decodeRows(std::string_view body, std::vector<ListingRow>& rows) {
  if (streamRows(body, rows)) return {};
  return decodeRowsTree(body, rows);
}

base::Time parseSwiftTime(std::string_view text) {
  base::Time t;
  if (parseZoneless(text, t)) return t;
  if (base::Result<base::Time> r = base::ParseRFC3339(text)) return r->UTC();
  return base::Time();
}

bool isSegment(std::string_view name) {
  return underTop(name, ".file-segments");
}
bool isThumbs(std::string_view name) {
  return underTop(name, ".thumbnails");
}
bool inTrash(std::string_view name) {
  return underTop(name, ".nimbo-trash");
}

bool hiddenIn(std::string_view listingPrefix, std::string_view name) {
  if (isSegment(name) || isThumbs(name)) return true;
  return inTrash(name) && !inTrash(listingPrefix);
}

static bool dirMarker(std::string_view name, std::string_view contentType) {
  return (!name.empty() && name.back() == '/') || contentType == "application/directory";
}

namespace {

std::string trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Object entryObject(const ListingRow& row) {
  Object o;
  o.Name = row.name;
  o.Size = row.bytes;
  // HEAD and GET give a static large object's content ETag, not the hash of
  // its manifest: one object has one version whichever request read it.
  o.Hash = row.slo_etag.empty() ? row.hash : trimQuotes(row.slo_etag);
  o.IsSLO = !row.slo_etag.empty();
  o.ContentType = row.content_type;
  o.LastModified = parseSwiftTime(row.last_modified);
  o.IsDirMarker = dirMarker(o.Name, o.ContentType);
  return o;
}

namespace {

// X-Object-Meta-Mtime read as seconds since 1970. Values outside years 1 to
// 9999, NaN and infinities count as unreadable rather than being converted.
base::Time parseMtime(std::string_view text) {
  if (text.empty()) return base::Time();
  base::Result<double> f = base::ParseFloat(text);
  if (!f || !std::isfinite(*f)) return base::Time();
  constexpr double kMin = -62135596800.0;  // 0001-01-01
  constexpr double kMax = 253402300800.0;  // 10000-01-01
  if (*f < kMin || *f >= kMax) return base::Time();
  double whole = 0;
  double frac = std::modf(*f, &whole);
  return base::Time::Unix(static_cast<int64_t>(whole), static_cast<int64_t>(frac * 1e9)).UTC();
}

}  // namespace

Object headerObject(std::string_view name, const base::Headers& headers) {
  Object o;
  o.Name = std::string(name);
  o.Size = headerInt(headers, "Content-Length");
  o.Hash = trimQuotes(headers.Get("Etag"));
  o.ContentType = headers.Get("Content-Type");
  o.IsLarge = !headers.Get("X-Object-Manifest").empty();
  o.IsSLO = base::EqualFold(headers.Get("X-Static-Large-Object"), "true");
  if (base::Result<base::Time> t = base::ParseHTTPDate(headers.Get("Last-Modified")))
    o.LastModified = t->UTC();
  o.ModTime = parseMtime(headers.Get("X-Object-Meta-Mtime"));
  o.IsDirMarker = dirMarker(o.Name, o.ContentType);
  return o;
}

std::string mtimeValue(const base::Time& t) {
  double seconds = static_cast<double>(t.UnixNano()) / 1e9;
  return fmt::format("{:.9f}", seconds);
}

base::Result<size_t> ExactReader::Read(char* buf, size_t n) {
  if (left_ <= 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
  base::Result<size_t> got = source_.Read(buf, want);
  if (!got) return got;
  if (*got == 0) return base::Fail(base::New("unexpected EOF"));
  left_ -= static_cast<int64_t>(*got);
  return got;
}

base::Error checkURL(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return base::Newf("parse {}: net/url: invalid control character in URL",
                        base::Quote(base::RedactURL(url)));
  }
  return {};
}

}  // namespace davevizida::nimbo
