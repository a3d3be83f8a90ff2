/*
 * Builds the address of a badge's icon on the API server and keeps the badge catalog and the icons
 * on disk below Dir. Catalog answers from its file while that is fresh, otherwise fetches, and
 * falls back on the old copy when the fetch fails. Icon works from the catalog its caller passes
 * in; that catalog's version goes into both the file name and the address, so a new version leads
 * to new files, and Catalog then deletes the old ones. Catalog holds the mutex for its whole run,
 * while Icon does not take it. A failed cache write does not fail either call.
 */
#include "internal/apiv2/badge_cache.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/config/files.h"

namespace davevizida::apiv2 {
namespace {

constexpr base::Duration kFreshFor = std::chrono::hours(1);
// A fetch time this far ahead of the clock is still believed (clocks of one
// machine's users and its services differ a little).
constexpr base::Duration kFutureSlack = std::chrono::seconds(60);
// The SVG test looks no further than this.
constexpr size_t kSVGSniff = 2048;

// Every run of characters outside A-Z, a-z, 0-9, ".", "_" and "-" becomes
// one "_", so that no part of a name can leave the icons folder.
std::string CleanName(std::string_view s) {
  // "a//b c" becomes "a_b_c". Dots are kept, so ".." passes unchanged; it can't climb out because
  // iconFile always joins it to other text in one file name.
  std::string out;
  bool inRun = false;
  for (char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    if (keep) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  return out;
}

// A URL or reference split as RFC 3986 does; each part keeps its escapes.
struct URLParts {
  // An optional that is unset means the part is absent, which differs from present but empty: a
  // reference "?" has an empty query, and Resolve lets that replace the base's query.
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Each "%" needs two hex digits after it. In "a%2" the "%" is at 1 and 1 + 2 reaches the size 3,
// so it is refused; "%41" passes, and the loop then jumps over both digits.
base::Error CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
      return base::Newf("invalid URL escape {}", base::Quote(s.substr(i, 3)));
    i += 2;
  }
  return {};
}

// What an authority may hold: userinfo, a host name or an IP literal in
// brackets, and a port of digits.
base::Error CheckAuthority(std::string_view authority) {
  std::string_view host = authority;
  // The last "@" ends the userinfo, so "a@b@host" leaves "host".
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  std::string_view port;
  // An IP literal has colons of its own, so its port is looked for only after the "]":
  // "[::1]:8443" splits into "[::1]" and ":8443".
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return base::New("missing ']' in host");
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':') return base::New("invalid host");
    host = host.substr(0, close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    // Skips the colon itself; a colon with nothing after it is accepted as an empty port.
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return base::Newf("invalid port {} after host", base::Quote(port));
  }
  for (char c : host) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~!$&'()*+,;=%[]:").find(c) != std::string_view::npos;
    if (!ok) return base::Newf("invalid character {} in host name", base::Quote(std::string(1, c)));
  }
  return CheckEscapes(host);
}

// Cuts the parts off in a fixed order. The fragment goes first because a "?" after "#" belongs to
// it: "a/b?c#d?e" gives the path "a/b", the query "c" and the fragment "d?e". Only then can the
// scheme and the authority be looked for without meeting characters of the later parts.
base::Result<URLParts> ParseURL(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::Fail(base::New("invalid control character in URL"));
  URLParts u;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  // A scheme starts with a letter and holds letters, digits, "+", "-" and
  // "."; a ":" that ends anything else belongs to the path.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign in front rules out a scheme. "1a:b" therefore has none, and is refused
      // below for the colon in its first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail(base::New("missing protocol scheme"));
      u.scheme = base::ToLower(s.substr(0, i));
      s.remove_prefix(i + 1);
    }
    break;
  }
  if (base::HasPrefix(s, "//")) {
    s.remove_prefix(2);
    size_t end = s.find('/');
    if (end == std::string_view::npos) end = s.size();
    u.authority = std::string(s.substr(0, end));
    if (base::Error err = CheckAuthority(*u.authority)) return base::Fail(err);
    // What remains is the path, which is now either empty or starts with "/".
    s.remove_prefix(end);
  } else if (!u.scheme) {
    // Without a scheme such a colon would make the reference ambiguous. "a_b:c" is refused, while
    // "./a_b:c" passes because its first segment is ".".
    std::string_view first = s.substr(0, s.find('/'));
    if (first.find(':') != std::string_view::npos)
      return base::Fail(base::New("first path segment in URL cannot contain colon"));
  }
  u.path = std::string(s);
  // The query's escapes are not checked here; QueryValues later drops the pairs that don't parse.
  if (base::Error err = CheckEscapes(u.path)) return base::Fail(err);
  if (u.fragment)
    if (base::Error err = CheckEscapes(*u.fragment)) return base::Fail(err);
  return u;
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  // Moves one segment at a time from in to out. For "/a/b/../c", out grows to "/a/b", the "/../"
  // takes it back to "/a", and "/c" is added to give "/a/c".
  while (!in.empty()) {
    if (base::HasPrefix(in, "../")) {
      in.remove_prefix(3);
    } else if (base::HasPrefix(in, "./")) {
      in.remove_prefix(2);
    } else if (base::HasPrefix(in, "/./")) {
      // Removes "/." and leaves the second slash to start the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (base::HasPrefix(in, "/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment of out along with its slash. When out is already empty it stays so,
      // and ".." can't climb above the root: "/../x" gives "/x".
      size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A leading slash belongs to the segment after it, so the search for the next one starts
      // behind it.
      size_t start = in.front() == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// RFC 3986, 5.2.2 (the reference's parts over the base's).
URLParts Resolve(const URLParts& base, const URLParts& ref) {
  // Goes from the most complete reference to the least: the first part the reference has of its
  // own ends the borrowing from the base. The fragment comes from the reference in every case.
  URLParts t;
  if (ref.scheme) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  t.fragment = ref.fragment;
  if (ref.authority) {
    t.authority = ref.authority;
    t.path = RemoveDotSegments(ref.path);
    t.query = ref.query;
    return t;
  }
  t.authority = base.authority;
  // An empty path means the base's document itself, so its query is kept too unless the reference
  // brings one.
  if (ref.path.empty()) {
    t.path = base.path;
    t.query = ref.query ? ref.query : base.query;
    return t;
  }
  if (ref.path.front() == '/') {
    t.path = RemoveDotSegments(ref.path);
  } else if (base.authority && base.path.empty()) {
    // The slash is needed here; without it the path would run straight into the host.
    t.path = RemoveDotSegments("/" + ref.path);
  } else {
    // Keeps the base's path up to its last slash: "/v2/" with "badges/x.svg" gives
    // "/v2/badges/x.svg", but "/v2" would give "/badges/x.svg".
    size_t slash = base.path.rfind('/');
    std::string merged = slash == std::string::npos ? "" : base.path.substr(0, slash + 1);
    t.path = RemoveDotSegments(merged + ref.path);
  }
  t.query = ref.query;
  return t;
}

// The path as it goes on the wire: escapes kept, every byte a path cannot
// hold as it is escaped.
std::string WirePath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/%";
  std::string out;
  // "%" is among the kept characters so that existing escapes are not escaped twice: "a%20b c"
  // becomes "a%20b%20c". The cast to unsigned char makes a byte above 0x7F print as two hex
  // digits.
  for (char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 kKept.find(c) != std::string_view::npos;
    if (plain)
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// The query's pairs that read; one that does not is dropped alone.
base::Values QueryValues(std::string_view query) {
  base::Values values;
  for (const std::string& pair : base::Split(query, "&")) {
    base::Result<base::Values> one = base::ParseQuery(pair);
    if (!one) continue;
    // Values of a repeated key are appended in order: "a=1&a=2" gives a the list 1, 2.
    for (auto& [key, list] : *one)
      for (std::string& v : list) values[key].push_back(std::move(v));
  }
  return values;
}

}  // namespace

base::Result<std::string> Client::IconURL(std::string_view version, int64_t level,
                                          std::string_view ext, const apiv2::Badge& badge) const {
  // The added slash makes the last segment of BaseURL count as a folder; Resolve would otherwise
  // replace it with the reference.
  base::Result<URLParts> base = ParseURL(BaseURL + "/");
  if (!base) return base::Fail(base.error());
  std::string reference =
      badge.Icon.empty() ? "badges/icons/" + base::PathEscape(badge.ID) + ".svg" : badge.Icon;
  base::Result<URLParts> ref = ParseURL(reference);
  if (!ref) return base::Fail(ref.error());
  URLParts u = Resolve(*base, *ref);
  // Tested after resolving, so a relative reference passes by taking over the base's scheme and
  // host, while one that names its own must match. ParseURL has lowered the schemes, and the hosts
  // are compared without case. The authorities are compared as text, so a port written in only one
  // of them makes them differ.
  if (u.scheme != base->scheme || !u.authority || !base->authority ||
      base::ToLower(*u.authority) != base::ToLower(*base->authority))
    return base::Fail(
        base::Newf("badge icon {} is not on the API server", base::Quote(badge.Icon)));
  // "https://host?q" asks for the host's root; written without the "/" the
  // address would run the host into the query for anyone who reads it.
  if (u.path.empty()) u.path = "/";

  // Swaps the ending: "a.svg" becomes "a.png", and a path without ".svg" just gets ".png" added.
  if (ext == "png") {
    if (base::HasSuffix(u.path, ".svg")) u.path.resize(u.path.size() - 4);
    u.path += ".png";
  }
  base::Values query = QueryValues(u.query.value_or(""));
  // A non-empty "v" in the badge's own reference wins over the catalog's version. The level and
  // the size below replace whatever the reference had for them.
  auto v = query.find("v");
  if (!version.empty() && (v == query.end() || v->second.empty() || v->second.front().empty()))
    query["v"] = {std::string(version)};
  if (level > 0) query["level"] = {std::to_string(level)};
  if (ext == "png") query["size"] = {"128"};

  // Written with the base's own spelling of the host, which it matched.
  std::string out = *base->scheme + "://" + *base->authority + WirePath(u.path);
  if (std::string q = base::EncodeQuery(query); !q.empty()) out += "?" + q;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

base::Result<base::Json> ToJSON(const cachedCatalog& c) {
  base::Result<base::Json> at = base::TimeJson(c.FetchedAt);
  if (!at) return at;
  base::Json j = base::Json::object();
  j["fetched_at"] = std::move(*at);
  j["catalog"] = ToJSON(c.Catalog);
  return j;
}

base::Error FromJSON(const base::Json& j, cachedCatalog& out) {
  base::JsonReader r(j, "cached badge catalog");
  r.Get("fetched_at", out.FetchedAt);
  r.Get("catalog", out.Catalog,
        [](const base::Json& v, apiv2::Catalog& c) { return FromJSON(v, c); });
  return r.Err();
}

base::Error writeAtomic(std::string_view path, std::string_view data) {
  return config::WriteFileAtomic(path, data, 0600);
}

base::Time BadgeCache::now() const {
  return Now ? Now() : base::Now();
}

std::string BadgeCache::catalogFile() const {
  return Dir + "/catalog.json";
}

// The version comes first so that pruneIcons can sort files by prefix. Version "v 3", badge
// "gold", level 2 and "png" give "v_3_gold_l2.png". ext goes in as it is, so it has to be checked
// beforehand, as Icon does.
std::string BadgeCache::iconFile(std::string_view version, std::string_view id, int64_t level,
                                 std::string_view ext) const {
  return fmt::format("{}/icons/{}_{}_l{}.{}", Dir, CleanName(version), CleanName(id), level, ext);
}

void BadgeCache::pruneIcons(std::string_view version) const {
  std::string folder = Dir + "/icons";
  // The "_" ends the version in the prefix, so that version "1" does not keep the files of version
  // "10".
  std::string kept = CleanName(version) + "_";
  // Names are gathered first and deleted after the walk, so the folder does not change under the
  // iterator. With the error code a missing folder ends the loop instead of throwing.
  std::vector<std::string> gone;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!base::HasPrefix(name, kept)) gone.push_back(std::move(name));
  }
  // An icon that stays only takes room until the next change of version.
  for (const std::string& name : gone) ::unlink((folder + "/" + name).c_str());
}

base::Result<apiv2::Catalog> BadgeCache::Catalog(const base::Context& ctx,
                                                 std::string_view wanted) {
  // Held during the fetch as well, so callers that arrive together wait and can then read the file
  // the first one wrote.
  base::MutexLock lock(mu);
  std::optional<apiv2::Catalog> stale;
  if (base::Result<std::string> text = config::ReadFile(catalogFile())) {
    cachedCatalog cached;
    base::Result<base::Json> doc = base::ParseJson(*text);
    // A file that does not parse, lacks readable fields or has no version counts as no cache at
    // all and is not kept as the stale copy either.
    if (doc && !FromJSON(*doc, cached) && !cached.Catalog.CatalogVersion.empty()) {
      base::Time at = now();
      // For a catalog fetched at 12:00:00, 12:59:59 is fresh and 13:00:00 is not. A clock behind
      // the fetch time is accepted down to just after 11:59:00; beyond that the stored time is not
      // believed. A wanted version that differs makes it stale at any age.
      bool fresh = at.Sub(cached.FetchedAt) < kFreshFor &&
                   at.After(cached.FetchedAt.Add(-kFutureSlack)) &&
                   (wanted.empty() || wanted == cached.Catalog.CatalogVersion);
      if (fresh) return std::move(cached.Catalog);
      stale = std::move(cached.Catalog);
    }
  }

  base::Result<apiv2::Catalog> fetched = Client.Catalog(ctx);
  if (!fetched) {
    // An old catalog is better than none, even when its version is not the wanted one.
    if (stale) return std::move(*stale);
    return fetched;
  }
  // The cache only spares requests: a catalog that can't be kept is served
  // all the same.
  if (!config::MkdirAll(Dir, 0700)) {
    if (base::Result<base::Json> record = ToJSON(cachedCatalog{now(), *fetched}))
      base::Ignore(writeAtomic(catalogFile(), base::Marshal(*record)));
  }
  // Prunes only on a known change of version; without a readable earlier catalog there is nothing
  // to compare, and the icons stay.
  if (stale && stale->CatalogVersion != fetched->CatalogVersion)
    pruneIcons(fetched->CatalogVersion);
  return fetched;
}

base::Result<std::string> BadgeCache::Icon(const base::Context& ctx, std::string_view id,
                                           int64_t level, std::string_view ext,
                                           const apiv2::Catalog& catalog) {
  // Checked before iconFile is called, because ext becomes part of the file name without being
  // cleaned.
  if (ext != "svg" && ext != "png")
    return base::Fail(base::Newf("badge icons are svg or png, not {}", base::Quote(ext)));
  std::optional<apiv2::Badge> badge = catalog.Badge(id);
  if (!badge) return base::Fail(base::Newf("unknown badge {}", base::Quote(id)));
  std::string file = iconFile(catalog.CatalogVersion, id, level, ext);
  // An empty file counts as missing and is fetched again.
  if (base::Result<std::string> cached = config::ReadFile(file); cached && !cached->empty())
    return cached;

  base::Result<std::string> address = Client.IconURL(catalog.CatalogVersion, level, ext, *badge);
  if (!address) return base::Fail(address.error());
  bool cut = false;
  base::Result<std::string> data = Client.get(ctx, *address, &cut);
  if (!data) return data;
  // Keeps an answer that is some other kind of document, such as an HTML page, from being stored
  // as the icon. The "<svg" must lie within the first 2048 bytes, which leaves room for an XML
  // header and comments.
  if (ext == "svg" &&
      std::string_view(*data).substr(0, kSVGSniff).find("<svg") == std::string_view::npos)
    return base::Fail(base::Newf("badge icon {} is not an SVG image", id));
  // A body cut at the size limit is handed over as it came, but kept it
  // would stand for the icon until the catalog's version changes.
  if (!cut && !config::MkdirAll(Dir + "/icons", 0700)) base::Ignore(writeAtomic(file, *data));
  return data;
}

}  // namespace davevizida::apiv2
