// The Identity v2 password sign-in.
#include <chrono>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "pkg/nimbo/errors.h"
#include "pkg/nimbo/internal.h"

namespace davevizida::nimbo {

namespace {

constexpr size_t kSignInLimit = 1 << 20;
constexpr auto kSignInTimeout = std::chrono::seconds(30);

struct Endpoint {
  std::string publicURL;
};
struct CatalogEntry {
  std::string type;
  std::vector<Endpoint> endpoints;
};
struct Access {
  std::string tokenID;
  std::string tokenExpires;
  std::vector<CatalogEntry> catalog;
};

base::Error decodeEndpoint(const base::Json& v, Endpoint& out) {
  return base::JsonReader(v, "endpoint").Get("publicURL", out.publicURL).Err();
}

base::Error decodeEntry(const base::Json& v, CatalogEntry& out) {
  base::JsonReader r(v, "catalog entry");
  r.Get("type", out.type).GetList("endpoints", out.endpoints, decodeEndpoint);
  return r.Err();
}

base::Error decodeToken(const base::Json& v, Access& out) {
  base::JsonReader r(v, "token");
  r.Get("id", out.tokenID).Get("expires", out.tokenExpires);
  return r.Err();
}

// Passes the same out on to decodeToken, which fills its two token fields, while the catalog is
// filled entry by entry.
base::Error decodeAccess(const base::Json& v, Access& out) {
  base::JsonReader r(v, "access");
  r.Get("token", out, decodeToken).GetList("serviceCatalog", out.catalog, decodeEntry);
  return r.Err();
}

// Reads at most limit bytes of the body; what lies beyond is left unread.
base::Result<std::string> readPrefix(base::Response& response, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    // Asking for no more than what is left keeps out from passing limit: with 1 MiB, 64 full reads
    // of 16384 bytes end the loop. A read of 0 bytes is the end of the body.
    base::Result<size_t> got = response.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!got) return base::Fail(got.error());
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

}  // namespace

base::Result<KeystoneSession> keystone(const base::Context& ctx, std::string_view authURL,
                                       std::string_view email, std::string_view password,
                                       std::string_view userAgent, base::Clock& clock) {
  // Built from the inside out, giving {"auth": {"passwordCredentials": {...}, "tenantName":
  // "storage"}}.
  base::Json credentials = base::Json::object();
  credentials["username"] = std::string(email);
  credentials["password"] = std::string(password);
  base::Json auth = base::Json::object();
  auth["passwordCredentials"] = credentials;
  auth["tenantName"] = "storage";
  base::Json body = base::Json::object();
  body["auth"] = auth;

  // Every trailing slash goes, so a base ending in "/v2.0//" gives "/v2.0/tokens".
  std::string_view trimmed = authURL;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  base::Request req;
  req.method = "POST";
  req.url = std::string(trimmed) + "/tokens";
  if (base::Error err = checkURL(req.url)) return base::Fail(err);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", userAgent);
  req.body = base::Body::Bytes(base::Marshal(body));

  // A client of its own, bounded as a whole: the sign-in must not hang a
  // caller whose context has no limit.
  auto [signInCtx, cancel] = base::WithTimeout(ctx, kSignInTimeout);
  base::HttpClient http;
  base::Result<std::unique_ptr<base::Response>> answer = http.Do(signInCtx, req);
  if (!answer) {
    // closer does not exist yet, so this path has to cancel by itself.
    cancel();
    return base::Fail(base::Wrap(answer.error(), "contact Nimbo"));
  }
  base::Response& response = **answer;
  // Covers every return from here on. It is declared after answer and cancel and so is destroyed
  // before them, while its references are still good.
  struct Closer {
    base::Response& r;
    base::CancelFunc& cancel;
    ~Closer() {
      r.Close();
      cancel();
    }
  } closer{response, cancel};

  // Returned without wrapping, so that callers can tell refused credentials from an unreachable or
  // failing service.
  if (response.status == 401 || response.status == 403) return base::Fail(ErrBadLogin);
  if (response.status != 200)
    return base::Fail(
        base::Newf("contact Nimbo: sign-in service returned HTTP {}", response.status));

  Access access;
  base::Result<std::string> text = readPrefix(response, kSignInLimit);
  // Read, parse and decode failures meet in err and get the same wrapping below; an answer cut at
  // the limit normally fails in the parse.
  base::Error err = text ? base::Error() : text.error();
  if (!err) {
    base::Result<base::Json> doc = base::ParseJson(*text);
    if (!doc)
      err = doc.error();
    else
      err = base::JsonReader(*doc, "sign-in response").Get("access", access, decodeAccess).Err();
  }
  if (err) return base::Fail(base::Wrap(err, "contact Nimbo: unreadable sign-in response"));

  // Without a token id the catalog is not looked at, and the sign-in ends in the error at the
  // bottom.
  if (!access.tokenID.empty()) {
    for (const CatalogEntry& entry : access.catalog) {
      // The first object-store entry that has an endpoint wins, and of its endpoints the first;
      // later ones are not compared.
      if (entry.type != "object-store" || entry.endpoints.empty()) continue;
      KeystoneSession s;
      s.storage = entry.endpoints.front().publicURL;
      s.token = access.tokenID;
      // A missing or unreadable expiry does not fail the sign-in: the token then counts as good
      // for one hour from the clock's now.
      if (base::Result<base::Time> t = base::ParseRFC3339(access.tokenExpires))
        s.expires = *t;
      else
        s.expires = clock.Now().Add(std::chrono::hours(1));
      return s;
    }
  }
  return base::Fail(base::New("contact Nimbo: sign-in response has no storage endpoint"));
}

}  // namespace davevizida::nimbo
