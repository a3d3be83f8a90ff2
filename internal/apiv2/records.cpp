#include "internal/apiv2/records.h"

#include <unistd.h>

#include <climits>

#include "internal/apiv2/errors.h"
#include "internal/base/text.h"
#include "internal/version/version.h"

namespace davevizida::apiv2 {

DeviceInfo ThisDevice(std::string_view installID) {
  DeviceInfo d;
  d.InstallID = std::string(installID);
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) d.Name = host;
  if (d.Name.empty()) d.Name = "Nimbo Zovaz";
  d.Platform = "windows";
  d.AppVersion = version::Version();
  return d;
}

base::Error ValidateSignup(std::string_view name, std::string_view email, std::string_view password,
                           std::string_view confirmation, bool agreed) {
  if (base::RuneCount(base::TrimSpace(name)) < 2) return MakeInvalidInput("Enter your name.");
  std::string_view e = base::TrimSpace(email);
  size_t at = e.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == e.size() - 1 ||
      e.find_first_of(" \t") != std::string_view::npos) {
    return MakeInvalidInput("Enter a valid email address.");
  }
  if (base::RuneCount(password) < 8)
    return MakeInvalidInput("Choose a password of at least 8 characters.");
  if (password != confirmation) return MakeInvalidInput("The two passwords don't match.");
  if (!agreed) {
    return MakeInvalidInput(
        "To create an account, agree to the Terms of Service and Privacy Policy.");
  }
  return {};
}

base::Json ToJSON(const DeviceInfo& d) {
  base::Json j = base::Json::object();
  j["install_id"] = d.InstallID;
  j["name"] = d.Name;
  j["platform"] = d.Platform;
  base::SetOmitEmpty(j, "model", d.Model);
  base::SetOmitEmpty(j, "os_version", d.OSVersion);
  base::SetOmitEmpty(j, "app_version", d.AppVersion);
  return j;
}

base::Json ToJSON(const SignupRequest& r) {
  base::Json j = base::Json::object();
  j["email"] = r.Email;
  j["password"] = r.Password;
  j["name"] = r.Name;
  j["terms_version"] = r.TermsVersion;
  j["privacy_version"] = r.PrivacyVersion;
  j["marketing_opt_in"] = r.MarketingOptIn;
  return j;
}

base::Result<base::Json> ToJSON(const Document& d) {
  base::Json j = base::Json::object();
  j["version"] = d.Version;
  j["title"] = d.Title;
  j["url"] = d.URL;
  j["effective_at"] = nullptr;
  if (d.EffectiveAt) {
    auto at = base::TimeJson(*d.EffectiveAt);
    if (!at) return base::Fail(at.error());
    j["effective_at"] = std::move(*at);
  }
  j["summary_of_changes"] = d.SummaryOfChanges;
  return j;
}

base::Result<base::Json> ToJSON(const Legal& l) {
  auto terms = ToJSON(l.Terms);
  if (!terms) return terms;
  auto privacy = ToJSON(l.Privacy);
  if (!privacy) return privacy;
  base::Json j = base::Json::object();
  j["terms"] = std::move(*terms);
  j["privacy"] = std::move(*privacy);
  return j;
}

base::Error FromJSON(const base::Json& j, DeviceInfo& out) {
  base::JsonReader r(j, "device");
  r.Get("install_id", out.InstallID).Get("name", out.Name).Get("platform", out.Platform);
  r.Get("model", out.Model).Get("os_version", out.OSVersion).Get("app_version", out.AppVersion);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Tokens& out) {
  base::JsonReader r(j, "tokens");
  r.Get("access_token", out.AccessToken).Get("refresh_token", out.RefreshToken);
  r.Get("token_type", out.TokenType).Get("expires_in", out.ExpiresIn);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, LoginResult& out) {
  base::JsonReader r(j, "login result");
  r.Get("mfa_required", out.MFARequired).Get("mfa_token", out.MFAToken);
  r.Get("tokens", out.Tokens, [](const base::Json& v, Tokens& t) { return FromJSON(v, t); });
  r.Get("terms_update_required", out.TermsUpdateRequired);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Document& out) {
  base::JsonReader r(j, "document");
  r.Get("version", out.Version).Get("title", out.Title).Get("url", out.URL);
  if (r.Has("effective_at")) {
    base::Time t;
    r.Get("effective_at", t);
    if (!r.Err()) out.EffectiveAt = t;
  }
  r.Get("summary_of_changes", out.SummaryOfChanges);
  return r.Err();
}

base::Error FromJSON(const base::Json& j, Legal& out) {
  base::JsonReader r(j, "legal documents");
  auto doc = [](const base::Json& v, Document& d) { return FromJSON(v, d); };
  r.Get("terms", out.Terms, doc).Get("privacy", out.Privacy, doc);
  return r.Err();
}

}  // namespace davevizida::apiv2
