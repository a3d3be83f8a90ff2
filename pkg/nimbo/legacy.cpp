/*
 * Finds an account's storage quota with two HTTP requests: the email and password buy a token, and
 * the token opens the usage answer. Both go through doJSON, which hands the body of a good answer
 * to a callback. The quota may be written as a number or as a string, so rawMember cuts its text
 * out of the usage answer, and quotaSuffix turns that into digits with an optional unit letter.
 */
#include "pkg/nimbo/legacy.h"

#include <chrono>
#include <memory>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/version/version.h"
#include "pkg/nimbo/internal.h"
#include "pkg/nimbo/legacy_internal.h"

namespace davevizida::nimbo {

namespace {

constexpr auto kLegacyTimeout = std::chrono::seconds(20);

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Scanning helpers over a document that has already parsed, so they need no
// error handling of their own.
struct Scanner {
  std::string_view text;
  size_t i = 0;

  void space() {
    while (i < text.size() && isJsonSpace(text[i])) ++i;
  }
  void string() {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\')
        ++i;
      else if (text[i] == '"') {
        ++i;
        return;
      }
    }
  }
  void value() {
    if (i >= text.size()) return;
    char c = text[i];
    if (c == '"') return string();
    if (c == '{' || c == '[') {
      // One counter serves both bracket kinds, since the parse has already shown that they pair
      // up. Strings are skipped whole so that brackets in them do not count: the depth in
      // {"a":[1,"]"]} goes 1, 2, 1, 0.
      int depth = 0;
      while (i < text.size()) {
        char d = text[i];
        if (d == '"') {
          string();
          continue;
        }
        ++i;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return;
      }
      return;
    }
    while (i < text.size() && !isJsonSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
           text[i] != ']')
      ++i;
  }
};

bool isJsonNumberStart(char c) {
  return c == '-' || (c >= '0' && c <= '9');
}

}  // namespace

// decode runs only for a 200, after the response is closed, and its error is passed on as it is.
base::Error doJSON(const base::Context& ctx, base::HttpClient& http, const base::Request& req,
                   const std::function<base::Error(std::string_view body)>& decode) {
  base::Result<std::unique_ptr<base::Response>> answer = http.Do(ctx, req);
  if (!answer) return answer.error();
  std::unique_ptr<base::Response> response = std::move(*answer);
  if (response->status != 200) {
    response->Close();
    return base::Newf("HTTP {}", response->status);
  }
  base::Result<std::string> body = response->ReadAll(kLegacyAnswerLimit);
  response->Close();
  if (!body) return body.error();
  return decode(*body);
}

// Gives the value's own text, or empty text when the key is absent. An exact key beats one that
// differs in case, and among equals the last wins: {"Quota":1,"quota":"5GB","QUOTA":2} gives "5GB"
// with its quotes.
base::Result<std::string> rawMember(std::string_view document, std::string_view key) {
  base::Result<base::Json> doc = base::ParseJson(document);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return std::string();

  Scanner s{document};
  s.space();
  if (s.i >= document.size() || document[s.i] != '{') return std::string();
  ++s.i;
  std::string_view exact, folded;
  bool haveExact = false;
  for (;;) {
    s.space();
    if (s.i >= document.size() || document[s.i] != '"') break;
    size_t keyStart = s.i;
    s.string();
    base::Result<base::Json> name = base::ParseJson(document.substr(keyStart, s.i - keyStart));
    s.space();
    ++s.i;  // ':'
    s.space();
    size_t valueStart = s.i;
    s.value();
    std::string_view value = document.substr(valueStart, s.i - valueStart);
    if (name && name->is_string()) {
      const std::string& n = name->get_ref<const std::string&>();
      if (n == key) {
        exact = value;
        haveExact = true;
      } else if (!haveExact && base::AsciiEqualFold(n, key)) {
        folded = value;
      }
    }
    s.space();
    if (s.i >= document.size() || document[s.i] != ',') break;
    ++s.i;
  }
  return std::string(haveExact ? exact : folded);
}

base::Result<std::string> quotaSuffix(std::string_view raw) {
  // Only a whole number that fits 64 bits is returned as written; 1.5 or 1e3 without quotes falls
  // through and is refused below.
  if (!raw.empty() && isJsonNumberStart(raw.front())) {
    base::Result<base::Json> number = base::ParseJson(raw);
    if (number && number->is_number() && base::ParseInt(raw, 10, 64)) return std::string(raw);
  }

  std::string text;
  bool isString = false;
  if (base::Result<base::Json> value = base::ParseJson(raw)) {
    if (value->is_string()) {
      text = value->get<std::string>();
      isString = true;
    } else if (value->is_null()) {
      // null is treated as an empty string, so it ends in "empty quota" and not in "unexpected
      // quota value".
      isString = true;
    }
  }
  if (!isString) return base::Fail(base::Newf("unexpected quota value {}", raw));

  // Spaces and capital B go before the upper-casing: "5 GB" becomes "5G" and "20 g" becomes "20G".
  std::string kept;
  for (char c : text)
    if (c != ' ' && c != 'B') kept += c;
  std::string normalised = base::ToUpper(kept);
  if (normalised.empty()) return base::Fail(base::New("empty quota"));

  for (size_t i = 0; i < normalised.size(); ++i) {
    char c = normalised[i];
    if ((c >= '0' && c <= '9') || c == '.') continue;
    bool unit = c == 'K' || c == 'M' || c == 'G' || c == 'T' || c == 'P' || c == 'E';
    // A unit may stand only at the end and after something else: "5G" passes, "G" and "5G1" do
    // not.
    if (unit && i > 0 && i == normalised.size() - 1) continue;
    return base::Fail(base::Newf("unexpected quota value {}", base::Quote(normalised)));
  }
  return normalised;
}

base::Result<std::string> LegacyQuota(const base::Context& ctx, std::string_view apiBase,
                                      const Account& account) {
  const std::string userAgent = version::UserAgent();
  base::HttpClient http;

  // The API takes the password only in the query. Every error below is
  // built without the URL's query: base::TransportError drops it, and the
  // texts made here never show the URL.
  base::Request tokenReq;
  tokenReq.method = "POST";
  // Escaping keeps an & or + in the password from being read as query syntax.
  tokenReq.url = std::string(apiBase) + "/users/tokens?email=" + base::QueryEscape(account.Email) +
                 "&password=" + base::QueryEscape(account.Password);
  if (base::Error err = checkURL(tokenReq.url)) return base::Fail(err);
  tokenReq.header.Set("User-Agent", userAgent);

  std::string token;
  {
    // Each request has its own 20 seconds, so the two can take up to about 40 together.
    auto [tokenCtx, cancel] = base::WithTimeout(ctx, kLegacyTimeout);
    base::Error err = doJSON(tokenCtx, http, tokenReq, [&](std::string_view body) {
      base::Result<base::Json> doc = base::ParseJson(body);
      if (!doc) return doc.error();
      return base::JsonReader(*doc, "token answer").Get("token", token).Err();
    });
    cancel();
    if (err) return base::Fail(base::Wrap(err, "Nimbo API token"));
  }
  if (token.empty()) return base::Fail(base::New("Nimbo API token: empty token"));

  base::Request usageReq;
  usageReq.method = "GET";
  usageReq.url = std::string(apiBase) + "/users/usage/" + base::PathEscape(account.Email);
  usageReq.header.Set("Content-Type", "application/json");
  usageReq.header.Set("Token", token);
  usageReq.header.Set("User-Agent", userAgent);

  std::string quota;
  {
    auto [usageCtx, cancel] = base::WithTimeout(ctx, kLegacyTimeout);
    base::Error err = doJSON(usageCtx, http, usageReq, [&](std::string_view body) {
      base::Result<base::Json> doc = base::ParseJson(body);
      if (!doc) return doc.error();
      if (base::Error e = base::JsonReader(*doc, "usage answer").Err()) return e;
      // Taken from the body's text and not from doc, so that quotaSuffix sees whether the value
      // was quoted and gets its digits unchanged.
      base::Result<std::string> raw = rawMember(body, "quota");
      if (!raw) return raw.error();
      quota = std::move(*raw);
      return base::Error();
    });
    cancel();
    if (err) return base::Fail(base::Wrap(err, "Nimbo API usage"));
  }
  // A missing quota member arrives here as empty text and is refused as an unexpected value.
  return quotaSuffix(quota);
}

}  // namespace davevizida::nimbo
