#include "internal/apiv2/session.h"

#include <algorithm>

#include "internal/base/text.h"

namespace davevizida::apiv2 {
namespace {

// Used when the service gives no lifetime.
constexpr base::Duration kDefaultLifetime = std::chrono::seconds(900);
// A token is given up this long before the service would refuse it.
constexpr base::Duration kExpiryMargin = std::chrono::seconds(30);

// Runs the release of the outer lock hook on every exit.
struct Release {
  std::function<void()> fn;
  Release() = default;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() {
    if (fn) fn();
  }
};

}  // namespace

base::Time Session::now() const {
  return Now ? Now() : base::Now();
}

void Session::store(const Tokens& tokens) {
  access = tokens.AccessToken;
  // The lifetime comes from the service: one too long for a duration would
  // overflow into the past, so it is held at the longest there is.
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::Duration::max()).count();
  base::Duration lifetime =
      tokens.ExpiresIn > 0
          ? base::Duration(std::chrono::seconds(std::min(tokens.ExpiresIn, kMaxSeconds)))
          : kDefaultLifetime;
  expires = now().Add(lifetime - kExpiryMargin);
  if (!tokens.RefreshToken.empty()) {
    refresh = tokens.RefreshToken;
    if (SaveRefresh) SaveRefresh(refresh);
  }
}

base::Result<std::string> Session::token(const base::Context& ctx) {
  base::MutexLock lock(mu);
  if (!access.empty() && now().Before(expires)) return access;
  access.clear();
  if (Email.empty()) return base::Fail(ErrNotSignedIn);

  Release release;
  if (Lock) {
    base::Result<std::function<void()>> held = Lock(ctx);
    if (!held) return base::Fail(held.error());
    release.fn = std::move(*held);
    // Another holder of the outer lock may have renewed and saved a token.
    if (LoadRefresh) refresh = LoadRefresh();
  }
  if (refresh.empty() && LoadRefresh) refresh = LoadRefresh();

  if (!refresh.empty()) {
    base::Result<Tokens> t = Client.RefreshTokens(ctx, refresh);
    if (t && !t->AccessToken.empty()) {
      store(*t);
      return access;
    }
    // Trouble on the way keeps the refresh token for the next try; only the
    // service's refusal (or an answer without a token) ends it.
    if (!t && base::As<Problem>(t.error()) == nullptr) return base::Fail(t.error());
    refresh.clear();
    if (SaveRefresh) SaveRefresh("");
  }

  if (!Password) return base::Fail(ErrNotSignedIn);
  base::Result<std::string> password = Password();
  if (!password) return base::Fail(password.error());
  if (password->empty()) return base::Fail(ErrNotSignedIn);

  base::Result<LoginResult> result = Client.Login(ctx, Email, *password, Device);
  if (!result) {
    if (IsCode(result.error(), "invalid_credentials")) {
      return base::Fail(MakeProblem(Problem(401, "invalid_credentials",
                                            "Nimbo did not accept the saved password for " + Email,
                                            "", "Sign in again with `davevizida login`.")));
    }
    return base::Fail(result.error());
  }
  if (result->MFARequired) {
    if (!MFACode) return base::Fail(ErrNeedsTerminal);
    base::Result<std::string> code = MFACode(ctx);
    if (!code) return base::Fail(code.error());
    result = Client.CompleteMFA(ctx, result->MFAToken, base::TrimSpace(*code));
    if (!result) return base::Fail(result.error());
  }
  if (result->Tokens.AccessToken.empty()) {
    return base::Fail(MakeUnreachable(base::New("sign-in returned no access token"), kStartPage));
  }
  store(result->Tokens);
  return access;
}

base::Error Session::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                        const std::optional<base::Json>& body, const Decoder& out) {
  for (int attempt = 0;; ++attempt) {
    base::Result<std::string> tok = token(ctx);
    if (!tok) return tok.error();
    base::Error err = Client.send(ctx, method, path, body, out, kStartPage, *tok);
    const Problem* p = base::As<Problem>(err);
    if (attempt > 0 || p == nullptr || p->Status != 401 || NeverRetried(p->Code)) return err;
    // Another task may have renewed meanwhile; its token is kept.
    base::MutexLock lock(mu);
    if (access == *tok) access.clear();
  }
}

base::Error Session::AcceptTerms(const base::Context& ctx, const Legal& legal) {
  base::Json body = base::Json::object();
  body["terms_version"] = legal.Terms.Version;
  body["privacy_version"] = legal.Privacy.Version;
  base::Error err = Do(ctx, "POST", "/account/terms", body);
  if (const Problem* p = base::As<Problem>(err); p != nullptr && p->Status == 409) {
    return MakeProblem(Problem(p->Status, p->Code,
                               "The Terms of Service or Privacy Policy changed just now", "",
                               "Open them again and accept the new versions."));
  }
  return err;
}

base::Error Session::Logout(const base::Context& ctx) {
  base::MutexLock lock(mu);
  std::string current = !access.empty() && now().Before(expires) ? access : "";

  Release release;
  if (Lock) {
    base::Result<std::function<void()>> held = Lock(ctx);
    if (!held) return held.error();
    release.fn = std::move(*held);
    if (LoadRefresh) refresh = LoadRefresh();
  }
  if (refresh.empty() && LoadRefresh) refresh = LoadRefresh();

  std::string refreshToken = std::move(refresh);
  access.clear();
  refresh.clear();
  struct ForgetSaved {
    const std::function<void(const std::string&)>& save;
    ~ForgetSaved() {
      if (save) save("");
    }
  } forget{SaveRefresh};

  if (current.empty() && !refreshToken.empty()) {
    base::Result<Tokens> t = Client.RefreshTokens(ctx, refreshToken);
    // A refused refresh token means the session is over already.
    if (!t) return base::As<Problem>(t.error()) != nullptr ? base::Error() : t.error();
    current = t->AccessToken;
  }
  if (current.empty()) return {};
  // The refresh token is not sent here, but the service knows it.
  base::Error err = Client.send(ctx, "POST", "/auth/logout", std::nullopt, nullptr, kStartPage,
                                current, {refreshToken});
  if (const Problem* p = base::As<Problem>(err); p != nullptr && p->Status == 401) return {};
  return err;
}

}  // namespace davevizida::apiv2
