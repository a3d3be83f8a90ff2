// The records of sign-in, sessions, legal documents and sign-up as they
// travel to and from the account service, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace davevizida::apiv2 {

// This computer, sent with each password sign-in.
struct DeviceInfo {
  std::string InstallID;   // "install_id"
  std::string Name;        // "name"
  std::string Platform;    // "platform"
  std::string Model;       // "model", left out when empty
  std::string OSVersion;   // "os_version", left out when empty
  std::string AppVersion;  // "app_version", left out when empty
};

struct Tokens {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  std::string TokenType;     // "token_type"
  int64_t ExpiresIn = 0;     // "expires_in", seconds
};

struct LoginResult {
  bool MFARequired = false;          // "mfa_required"
  std::string MFAToken;              // "mfa_token"
  apiv2::Tokens Tokens;              // "tokens"
  bool TermsUpdateRequired = false;  // "terms_update_required"
};

struct Document {
  std::string Version;                    // "version"
  std::string Title;                      // "title"
  std::string URL;                        // "url"
  std::optional<base::Time> EffectiveAt;  // "effective_at", absent or null when none
  std::string SummaryOfChanges;           // "summary_of_changes"
};

struct Legal {
  Document Terms;    // "terms"
  Document Privacy;  // "privacy"
};

struct SignupRequest {
  std::string Email;            // "email"
  std::string Password;         // "password"
  std::string Name;             // "name"
  std::string TermsVersion;     // "terms_version"
  std::string PrivacyVersion;   // "privacy_version"
  bool MarketingOptIn = false;  // "marketing_opt_in"
};

// This computer: the install ID, the host name ("Nimbo Zovaz" when it has
// none), platform "windows" and the program version.
DeviceInfo ThisDevice(std::string_view installID);

// The sign-up form's checks, in order; the first failure is an
// InvalidInput with the text to show. Lengths count Unicode code points.
base::Error ValidateSignup(std::string_view name, std::string_view email, std::string_view password,
                           std::string_view confirmation, bool agreed);

base::Json ToJSON(const DeviceInfo& d);
base::Json ToJSON(const SignupRequest& r);
// A document whose time Go's encoder refuses fails, as json.Marshal does.
base::Result<base::Json> ToJSON(const Document& d);
base::Result<base::Json> ToJSON(const Legal& l);

// Decoders as Go's encoding/json reads: unknown keys ignored, missing or
// null keys leave the zero value, a wrong type fails.
base::Error FromJSON(const base::Json& j, DeviceInfo& out);
base::Error FromJSON(const base::Json& j, Tokens& out);
base::Error FromJSON(const base::Json& j, LoginResult& out);
base::Error FromJSON(const base::Json& j, Document& out);
base::Error FromJSON(const base::Json& j, Legal& out);

}  // namespace davevizida::apiv2
