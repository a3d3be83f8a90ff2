#include "internal/apiv2/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/version/version.h"

namespace davevizida::apiv2 {
namespace {

const std::set<std::string, std::less<>> kNeverRetried = {"invalid_credentials", "password_invalid",
                                                          "password_required", "mfa_invalid"};

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A host that can only be this computer: a 127/8 or ::1 literal, or the
// name "localhost", which libcurl answers itself without asking a resolver.
bool LoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return base::ToLower(host) == "localhost";
}

std::string URLPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// Tokens, passwords and codes travel only over TLS; plain http is allowed
// for a loopback host (a local test service). The check reads the host that
// libcurl's own parser finds, so that no spelling of another host passes.
base::Error CheckAddress(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::New("cannot parse the account service address");
  if (curl_url_set(u.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
    return base::New("the account service address is not a valid URL");
  std::string scheme = base::ToLower(URLPart(u.get(), CURLUPART_SCHEME));
  std::string host = URLPart(u.get(), CURLUPART_HOST);
  if (host.empty()) return base::New("the account service address has no host");
  if (scheme == "https") return {};
  if (scheme == "http" && LoopbackHost(host)) return {};
  return base::Newf("the account service address must use https, not {}", base::Quote(scheme));
}

// A transport failure caused by the end of the request's context keeps that
// end recognisable (a deadline stays a deadline), whatever the HTTP layer
// made of it.
base::Error WithContextCause(base::Error err, const base::Context& ctx) {
  base::Error end = ctx.Err();
  if (!end || base::Is(err, end)) return err;
  return base::Errorf({err, end}, err.Text());
}

// Reads at most kMaxAnswer bytes; the rest of a longer body is not read.
base::Result<std::string> ReadAnswer(base::Response& r) {
  std::string body;
  char buf[16 * 1024];
  while (body.size() < kMaxAnswer) {
    size_t want = std::min(sizeof buf, kMaxAnswer - body.size());
    base::Result<size_t> n = r.Read(buf, want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

// The body as a problem record with a code, or nothing.
std::optional<Problem> DecodeProblem(const std::string& body) {
  base::Result<base::Json> j = base::ParseJson(body);
  if (!j || !j->is_object()) return std::nullopt;
  Problem p;
  base::JsonReader r(*j);
  r.Get("status", p.Status).Get("code", p.Code).Get("title", p.Title);
  r.Get("detail", p.Detail).Get("action", p.Action);
  if (r.Err() || p.Code.empty()) return std::nullopt;
  return p;
}

// Whether a request body's member holds a secret: "password",
// "new_password", "refresh_token", "mfa_token", "secret_key", ...
bool SecretKey(std::string_view key) {
  std::string k = base::ToLower(key);
  return base::HasSuffix(k, "password") || base::HasSuffix(k, "token") ||
         base::HasSuffix(k, "secret") || base::HasSuffix(k, "secret_key");
}

// The texts of the body that SecretKey names, at any depth.
void BodySecrets(const base::Json& j, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      if (value.is_string() && SecretKey(key))
        out.push_back(value.get<std::string>());
      else
        BodySecrets(value, out);
    }
  } else if (j.is_array()) {
    for (const base::Json& value : j) BodySecrets(value, out);
  }
}

}  // namespace

std::string BaseURL(std::string_view configured) {
  const char* env = std::getenv(kBaseURLEnv);
  for (std::string_view candidate : {std::string_view(env ? env : ""), configured}) {
    std::string_view v = base::TrimSpace(candidate);
    if (!v.empty()) return TrimSlashes(v);
  }
  return std::string(kDefaultBaseURL);
}

Client New(std::string_view base) {
  Client c;
  c.BaseURL = base.empty() ? BaseURL("") : TrimSlashes(base);
  c.HTTP = std::make_shared<base::HttpClient>();
  c.Timeout = kRequestTimeout;
  return c;
}

bool NeverRetried(std::string_view code) {
  return kNeverRetried.contains(code);
}

std::string userAgent() {
  return fmt::format("{} ({}; {})", version::UserAgent(), "windows", "amd64");
}

base::Error Client::send(const base::Context& ctx, std::string_view method, std::string_view path,
                         const std::optional<base::Json>& body, const Decoder& out,
                         std::string_view fallback, std::string_view token,
                         std::vector<std::string_view> secrets) const {
  std::string fb(fallback);
  if (base::Error err = CheckAddress(BaseURL)) return MakeUnreachable(err, fb);
  if (!HTTP) return MakeUnreachable(base::New("the account client has no HTTP client"), fb);

  base::Request req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", userAgent());
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + std::string(token));
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = base::Body::Bytes(base::Marshal(*body));
  }

  base::CancelableContext limited = base::WithTimeout(ctx, Timeout);
  struct CancelOnExit {
    base::CancelFunc& cancel;
    ~CancelOnExit() {
      if (cancel) cancel();
    }
  } cancelOnExit{limited.cancel};

  base::Result<std::unique_ptr<base::Response>> resp = HTTP->Do(limited.ctx, req);
  if (!resp) return MakeUnreachable(WithContextCause(resp.error(), limited.ctx), fb);
  base::Response& r = **resp;
  base::Result<std::string> answer = ReadAnswer(r);
  r.Close();
  if (!answer) return MakeUnreachable(WithContextCause(answer.error(), limited.ctx), fb);

  if (r.status >= 200 && r.status <= 299) {
    if (!out || r.status == 204) return {};
    base::Result<base::Json> j = base::ParseJson(*answer);
    if (!j || out(*j)) return MakeUnreachable(base::New("unexpected answer from " + BaseURL), fb);
    return {};
  }
  if (std::optional<Problem> p = DecodeProblem(*answer)) {
    p->Status = r.status;
    // The service may quote what it was sent ("password Pw-… too weak"), and
    // these texts become error messages and log lines. The code stays as it
    // came: callers compare it.
    std::vector<std::string> inBody;
    if (body) BodySecrets(*body, inBody);
    secrets.push_back(token);
    secrets.insert(secrets.end(), inBody.begin(), inBody.end());
    for (std::string* text : {&p->Title, &p->Detail, &p->Action})
      *text = base::RedactSecrets(*text, secrets);
    if (p->Code == "unavailable") return MakeUnreachable(MakeProblem(std::move(*p)), fb);
    return MakeProblem(std::move(*p));
  }
  return MakeUnreachable(base::Newf("HTTP {} from {}", r.status, BaseURL), fb);
}

base::Result<std::string> Client::get(const base::Context& ctx, std::string_view address,
                                      bool* cut) const {
  std::string fb(kStartPage);
  if (!HTTP)
    return base::Fail(MakeUnreachable(base::New("the account client has no HTTP client"), fb));
  base::Request req;
  req.method = "GET";
  req.url = std::string(address);
  req.header.Set("User-Agent", userAgent());

  base::CancelableContext limited = base::WithTimeout(ctx, Timeout);
  struct CancelOnExit {
    base::CancelFunc& cancel;
    ~CancelOnExit() {
      if (cancel) cancel();
    }
  } cancelOnExit{limited.cancel};

  base::Result<std::unique_ptr<base::Response>> resp = HTTP->Do(limited.ctx, req);
  if (!resp) return base::Fail(MakeUnreachable(WithContextCause(resp.error(), limited.ctx), fb));
  base::Response& r = **resp;
  base::Result<std::string> body = ReadAnswer(r);
  bool longer = false;
  if (body && body->size() == kMaxAnswer) {
    char more = 0;
    base::Result<size_t> n = r.Read(&more, 1);
    longer = !n || *n > 0;
  }
  r.Close();
  if (!body) return base::Fail(MakeUnreachable(WithContextCause(body.error(), limited.ctx), fb));
  if (r.status != 200)
    return base::Fail(MakeUnreachable(base::Newf("HTTP {} for {}", r.status, address), fb));
  if (cut != nullptr) *cut = longer;
  return body;
}

}  // namespace davevizida::apiv2
