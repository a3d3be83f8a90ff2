// The request core of the account service's REST API version 2: one Client
// holds the API's base address and an HTTP client, and turns every outcome
// of a request into success, a Problem, an Unreachable or (from the
// program's own checks) an InvalidInput.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apiv2/badges.h"
#include "internal/apiv2/errors.h"
#include "internal/apiv2/records.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"

namespace davevizida::apiv2 {

// The built-in API base, used when neither the environment nor the settings
// name one; a build setting, so that a test build of the program can use a
// local peer.
inline constexpr std::string_view kDefaultBaseURL = DAVEVIZIDA_API_URL;
// The web dashboard's pages, offered as the fallback of an Unreachable.
inline constexpr std::string_view kDashboardURL = "https://dashboard.nimbo.cloud";
inline const std::string kStartPage = std::string(kDashboardURL) + "/";
inline const std::string kRegisterPage = std::string(kDashboardURL) + "/register";
inline const std::string kRecoveryPage = std::string(kDashboardURL) + "/recovery/";

// The environment variable that overrides the configured base address.
inline constexpr const char* kBaseURLEnv = "DIROZOV_OZO_VUZ";
// Every request ends within this time, from sending to the end of reading.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(30);
// Answers are read whole up to this size; a longer body is cut there.
inline constexpr size_t kMaxAnswer = 1 << 20;

// The base address for a configured value (the settings' "api_url", maybe
// empty): the environment variable, else the configured value, each
// trimmed, without trailing "/"; the built-in address when both are empty.
std::string BaseURL(std::string_view configured);

// Decodes a 2xx answer's JSON into the caller's record; an empty function
// means the answer is not read.
using Decoder = std::function<base::Error(const base::Json&)>;

// A Decoder into a record that has a FromJSON overload.
template <class T>
Decoder Into(T& out) {
  return [&out](const base::Json& j) { return FromJSON(j, out); };
}

// Whether a 401 with this problem code is final (a wrong password or code):
// signing in again would not help.
bool NeverRetried(std::string_view code);

// The User-Agent of every request: "DavevIzida/<version> (windows; amd64)".
std::string userAgent();

// Not changed after New; copies share the HTTP client and may be used from
// any number of tasks at once.
class Client {
 public:
  // Scheme, host and path prefix, never ending in "/".
  std::string BaseURL;
  std::shared_ptr<base::HttpClient> HTTP;
  // The overall limit of one request.
  base::Duration Timeout = kRequestTimeout;

  // One request, never repeated. path is appended to BaseURL as it is and
  // holds any query already. An empty token sends no Authorization. The
  // address must be https; plain http is only for a loopback host.
  //
  // The texts of a problem answer have the request's secrets replaced by
  // "[redacted]": the token, every text of the body under a key that names a
  // password, a token or a secret, and the caller's other secrets (a token
  // the caller holds beside the one it sends).
  base::Error send(const base::Context& ctx, std::string_view method, std::string_view path,
                   const std::optional<base::Json>& body, const Decoder& out,
                   std::string_view fallback, std::string_view token,
                   std::vector<std::string_view> secrets = {}) const;
  // send without a token.
  base::Error doRequest(const base::Context& ctx, std::string_view method, std::string_view path,
                        const std::optional<base::Json>& body, const Decoder& out,
                        std::string_view fallback) const {
    return send(ctx, method, path, body, out, fallback, "");
  }

  // Unauthenticated operations --------------------------------------------------
  base::Result<LoginResult> Login(const base::Context& ctx, std::string_view email,
                                  std::string_view password, const DeviceInfo& device) const;
  base::Result<LoginResult> CompleteMFA(const base::Context& ctx, std::string_view mfaToken,
                                        std::string_view code) const;
  base::Result<Tokens> RefreshTokens(const base::Context& ctx, std::string_view refreshToken) const;
  // Fails with an Unreachable when a document's version or address is
  // missing.
  base::Result<Legal> LegalDocuments(const base::Context& ctx) const;
  base::Error Signup(const base::Context& ctx, const SignupRequest& request) const;
  base::Error ForgotPassword(const base::Context& ctx, std::string_view email) const;
  base::Error ResendConfirmation(const base::Context& ctx, std::string_view email) const;
  // The plans on offer (plans.cpp); needs no sign-in.
  base::Result<std::vector<Plan>> Plans(const base::Context& ctx) const;

  // Badges (badges.cpp, badge_cache.cpp) ----------------------------------------

  // The badge catalog; needs no sign-in. One without a version is an
  // Unreachable ("the badge catalog is empty").
  base::Result<apiv2::Catalog> Catalog(const base::Context& ctx) const;
  // The download address of a badge's icon: its Icon reference (or
  // "badges/icons/<id>.svg") resolved against the API base, which it must
  // not leave for another scheme or host, with the catalog version ("v"),
  // the level and, for "png", the size in its query.
  base::Result<std::string> IconURL(std::string_view version, int64_t level, std::string_view ext,
                                    const apiv2::Badge& badge) const;
  // A plain GET of a full address with only the User-Agent: the body of a
  // 200, at most kMaxAnswer bytes of it; cut, when given, says whether the
  // body went on beyond that. Redirects are not followed.
  base::Result<std::string> get(const base::Context& ctx, std::string_view address,
                                bool* cut = nullptr) const;
};

// A client for base (empty: BaseURL("")), trailing "/" removed, with the
// 30 s limit.
Client New(std::string_view base);

}  // namespace davevizida::apiv2
