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

// The whole-document reader refuses deeper nesting, as Go's decoder does.
constexpr int kMaxRowNesting = 10000;

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Fills rows straight from the parser's events, without a document in
// between. It takes only what the store writes: a list of objects (or
// nulls) whose members of interest appear once each, spelled exactly, each
// with a string (an integer for "bytes"); other members may hold anything.
// Whatever else it meets makes an event return false, and the caller hands
// the body to the whole-document reader, whose rules (members matched in
// any case, the last of repeated ones, null members, numbers written with a
// fraction, its error texts) then apply unchanged.
class RowEvents {
 public:
  explicit RowEvents(std::vector<ListingRow>& rows) : rows_(rows) {}

  bool null() {
    if (depth_ == 1) rows_.emplace_back();
    return depth_ != 2 || field_ == nullptr;
  }
  bool boolean(bool) { return unused(); }
  bool number_integer(int64_t v) {
    if (!wanted()) return unused();
    if (field_->text != nullptr) return false;
    rows_.back().bytes = v;
    return true;
  }
  bool number_unsigned(uint64_t v) {
    if (!wanted()) return unused();
    if (field_->text != nullptr || v > static_cast<uint64_t>(INT64_MAX)) return false;
    rows_.back().bytes = static_cast<int64_t>(v);
    return true;
  }
  bool number_float(double, const std::string&) { return unused(); }
  bool string(std::string& v) {
    if (!wanted()) return unused();
    if (field_->text == nullptr) return false;
    rows_.back().*(field_->text) = std::move(v);
    return true;
  }
  bool binary(base::Json::binary_t&) { return false; }

  bool start_object(size_t) {
    if (!open(false)) return false;
    if (depth_ == 2) {
      rows_.emplace_back();
      seen_ = 0;
      field_ = nullptr;
    }
    return true;
  }
  bool key(std::string& k) {
    if (depth_ != 2) return true;
    field_ = nullptr;
    for (const Field& f : kFields) {
      if (k == f.name) {
        if ((seen_ & f.bit) != 0) return false;  // repeated: the last would count
        seen_ |= f.bit;
        field_ = &f;
        return true;
      }
      if (asciiEqualFold(k, f.name)) return false;
    }
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(size_t) { return open(true); }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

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

  // Whether a value is part of nothing the rows take: inside a member they
  // don't use. A scalar as the whole body (null aside) or as a row is odd.
  bool unused() const { return depth_ > 2 || (depth_ == 2 && field_ == nullptr); }
  // Whether a value is that of a row's member of interest.
  bool wanted() const { return depth_ == 2 && field_ != nullptr; }

  // A list or object begins: the body must be a list, each row an object or
  // null, and a member of interest holds no list or object.
  bool open(bool array) {
    ++depth_;
    if (depth_ > kMaxRowNesting) return false;
    if (depth_ == 1) return array;
    if (depth_ == 2) return !array;
    if (depth_ == 3) return field_ == nullptr;
    return true;
  }

  std::vector<ListingRow>& rows_;
  int depth_ = 0;
  unsigned seen_ = 0;
  const Field* field_ = nullptr;
};

}  // namespace

bool streamRows(std::string_view body, std::vector<ListingRow>& rows) {
  // The whole-document reader refuses a byte order mark and NUL bytes, and
  // replaces invalid UTF-8; the event parser would skip, stop at or refuse
  // them.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) return false;
  const size_t before = rows.size();
  RowEvents events(rows);
  bool ok = false;
  try {
    ok = base::Json::sax_parse(body.begin(), body.end(), &events);
  } catch (const std::exception&) {
    ok = false;  // only allocation failures throw; the other reader decides
  }
  if (!ok) rows.resize(before);
  return ok;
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
