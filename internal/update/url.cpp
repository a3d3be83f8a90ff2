// URLs of the release feed: parsing and resolution through libcurl's URL
// API (RFC 3986), the installer's file name, and redirects checked hop by
// hop.
#include <curl/curl.h>

#include <memory>

#include "internal/base/text.h"
#include "internal/update/internal.h"

namespace davevizida::update {
namespace {

// Owning the handle this way lets the functions below return at any failure without a cleanup call
// of their own.
struct URLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLFree>;

// Any scheme parses, so that a refusal can name what was given; the request
// itself only ever speaks http and https.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

base::Error URLError(std::string_view url, CURLUcode code) {
  return base::Newf("parse {}: {}", base::Quote(url), curl_url_strerror(code));
}

// Gives one part of a parsed URL, or an empty text when the part is absent or cannot be read;
// callers cannot tell the two apart. libcurl allocates the text for the caller, so it is copied
// and then freed here.
std::string Part(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

base::Result<URLParts> Parts(CURLU* u) {
  char* text = nullptr;
  if (CURLUcode rc = curl_url_get(u, CURLUPART_URL, &text, 0); rc != CURLUE_OK)
    return base::Fail(base::Newf("url: {}", curl_url_strerror(rc)));
  URLParts out;
  out.URL = text;
  curl_free(text);
  // Lower case lets callers compare the scheme with a plain literal, as LoopbackFeed does.
  out.Scheme = base::ToLower(Part(u, CURLUPART_SCHEME));
  out.Host = Part(u, CURLUPART_HOST);
  // Read without CURLU_URLDECODE, so the path stays percent-encoded. InstallerName depends on
  // that: it splits first and unescapes afterwards.
  out.Path = Part(u, CURLUPART_PATH);
  return out;
}

bool PlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Taken as unsigned: where char is signed, the bytes of a UTF-8 name would be negative and fail
  // the test against 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// Other 3xx answers, 304 for one, are final responses to GetFollowing.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

base::Result<URLParts> ParseURL(std::string_view url) {
  URLHandle u(curl_url());
  if (!u) return base::Fail(base::New("url: out of memory"));
  // curl_url_set needs a terminating NUL, which a string_view does not promise.
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kParseFlags);
      rc != CURLUE_OK)
    return base::Fail(URLError(url, rc));
  return Parts(u.get());
}

base::Result<URLParts> ResolveURL(std::string_view base, std::string_view ref) {
  URLHandle u(curl_url());
  if (!u) return base::Fail(base::New("url: out of memory"));
  const std::string baseText(base);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, baseText.c_str(), kParseFlags);
      rc != CURLUE_OK)
    return base::Fail(URLError(base, rc));
  // Setting a URL on a handle that holds one resolves it as a reference.
  const std::string refText(ref);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, refText.c_str(), kParseFlags);
      rc != CURLUE_OK)
    return base::Fail(URLError(ref, rc));
  return Parts(u.get());
}

// Takes the last segment of the path, trailing slashes ignored: "/dl/My%20Setup.exe/" gives "My
// Setup.exe". A path of slashes alone, a failed unescape or a name PlainName refuses gives
// kFallbackName.
std::string InstallerName(const URLParts& url) {
  std::string_view path = url.Path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The name is unescaped after the split: an escaped separator or dot
  // segment ("..%5C..%5Cx.exe", "%2E%2E") must not reach the file system.
  base::Result<std::string> name = base::PathUnescape(last);
  if (!name || !PlainName(*name)) return std::string(kFallbackName);
  return *name;
}

bool LoopbackFeed(std::string_view feedURL) {
  base::Result<URLParts> u = ParseURL(feedURL);
  // An exact match of scheme and host: "localhost" and https do not count, the port does not
  // matter, and a URL that fails to parse gives false.
  return u && u->Scheme == "http" && u->Host == "127.0.0.1";
}

base::Result<Fetched> GetFollowing(const base::Context& ctx, base::HttpClient& http,
                                   std::string_view url, const base::Headers& header,
                                   const std::function<base::Error(const URLParts&)>& checkHop) {
  // Redirects are followed here, one request per hop, so that checkHop sees each address before it
  // is requested. An empty checkHop admits them all. Any answer that is not a redirect, a 404
  // included, is returned as a success together with the URL that gave it.
  constexpr int kMaxRedirects = 10;
  std::string current(url);
  if (checkHop) {
    base::Result<URLParts> first = ParseURL(current);
    if (!first) return base::Fail(first.error());
    if (base::Error err = checkHop(*first)) return base::Fail(err);
  }
  for (int hop = 0;; ++hop) {
    base::Request req;
    req.url = current;
    req.header = header;
    base::Result<std::unique_ptr<base::Response>> resp = http.Do(ctx, req);
    if (!resp) return base::Fail(resp.error());
    // A copy, because the response is closed before the text is resolved below.
    const std::string location = (*resp)->header.Get("Location");
    if (!IsRedirect((*resp)->status) || location.empty()) return Fetched{std::move(*resp), current};
    (*resp)->Drain(64 << 10);
    (*resp)->Close();
    // Hops 0 to 10 allow eleven requests; when the eleventh is answered with yet another redirect,
    // the fetch ends here.
    if (hop == kMaxRedirects)
      return base::Fail(base::Newf("Get {}: stopped after {} redirects",
                                   base::Quote(base::RedactURL(current)), kMaxRedirects));
    // Location may be relative: "c" received from "/a/b" leads to "/a/c" on the same host.
    base::Result<URLParts> next = ResolveURL(current, location);
    if (!next) return base::Fail(next.error());
    if (checkHop) {
      if (base::Error err = checkHop(*next)) return base::Fail(err);
    }
    current = next->URL;
  }
}

}  // namespace davevizida::update
