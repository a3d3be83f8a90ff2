// The unauthenticated operations of Client: sign-in steps, legal documents,
// sign-up, password reset and the repeated confirmation mail.
#include "internal/apiv2/client.h"

namespace davevizida::apiv2 {

// Sends the credentials with a description of the device and returns the decoded answer. The
// method is const and keeps nothing, so holding on to the result is up to the caller.
base::Result<LoginResult> Client::Login(const base::Context& ctx, std::string_view email,
                                        std::string_view password, const DeviceInfo& device) const {
  base::Json body = base::Json::object();
  body["email"] = email;
  body["password"] = password;
  body["device"] = ToJSON(device);
  LoginResult out;
  if (base::Error err = doRequest(ctx, "POST", "/auth/login", body, Into(out), kStartPage))
    return base::Fail(err);
  return out;
}

// Takes a token and a code in place of email and password, and decodes into the same LoginResult
// as Login, so callers can treat both answers alike.
base::Result<LoginResult> Client::CompleteMFA(const base::Context& ctx, std::string_view mfaToken,
                                              std::string_view code) const {
  base::Json body = base::Json::object();
  body["mfa_token"] = mfaToken;
  body["code"] = code;
  LoginResult out;
  if (base::Error err = doRequest(ctx, "POST", "/auth/mfa", body, Into(out), kStartPage))
    return base::Fail(err);
  return out;
}

// Returns the new tokens without storing them; the caller has to replace its old ones.
base::Result<Tokens> Client::RefreshTokens(const base::Context& ctx,
                                           std::string_view refreshToken) const {
  base::Json body = base::Json::object();
  body["refresh_token"] = refreshToken;
  Tokens out;
  if (base::Error err = doRequest(ctx, "POST", "/auth/refresh", body, Into(out), kStartPage))
    return base::Fail(err);
  return out;
}

base::Result<Legal> Client::LegalDocuments(const base::Context& ctx) const {
  Legal out;
  if (base::Error err =
          doRequest(ctx, "GET", "/legal/documents", std::nullopt, Into(out), kRegisterPage))
    return base::Fail(err);
  // Both documents need a version and a URL. If one of the four is empty, the answer counts as
  // unreachable even though the request succeeded.
  if (out.Terms.Version.empty() || out.Terms.URL.empty() || out.Privacy.Version.empty() ||
      out.Privacy.URL.empty()) {
    return base::Fail(MakeUnreachable(
        base::New("the Terms of Service and Privacy Policy are not available"), kRegisterPage));
  }
  return out;
}

base::Error Client::Signup(const base::Context& ctx, const SignupRequest& request) const {
  // The answer must be a JSON object, but nothing in it is used.
  Decoder ignore = [](const base::Json& j) { return base::JsonReader(j, "sign-up answer").Err(); };
  return doRequest(ctx, "POST", "/account/signup", ToJSON(request), ignore, kRegisterPage);
}

// Passes no decoder, so the caller learns only whether the request failed.
base::Error Client::ForgotPassword(const base::Context& ctx, std::string_view email) const {
  base::Json body = base::Json::object();
  body["email"] = email;
  return doRequest(ctx, "POST", "/account/password/forgot", body, nullptr, kRecoveryPage);
}

// Works like ForgotPassword, but names the register page, as LegalDocuments and Signup do, because
// confirming the address belongs to signing up.
base::Error Client::ResendConfirmation(const base::Context& ctx, std::string_view email) const {
  base::Json body = base::Json::object();
  body["email"] = email;
  return doRequest(ctx, "POST", "/account/confirmation/resend", body, nullptr, kRegisterPage);
}

}  // namespace davevizida::apiv2
